// Logger costs: a call whose level is switched off (it must stay one inline comparison, the
// arguments untouched) and an enabled line written to a trace file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ovlog.h"
#include "ovmem.h"

namespace {

time_t g_clock = 1704110400;

void setup_logger(int boot_level) {
  ovlog_init("KIV", 1234);
  ovlog_set_profile(OVLOG_PROFILE_HANDLER, OVLOGGER_KIV);
  ovlog_set_boot_loglevel(boot_level);
  ovlog_set_time_ptr(&g_clock);
  ovlog_rows = nullptr;
}

void BM_DisabledLevelBeforeAttachment(benchmark::State &state) {
  setup_logger(OVLOG_INFO);
  int i = 0;
  for (auto _ : state) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00001] request %d from %s", i, "client");
    benchmark::ClobberMemory();
    ++i;
  }
}
BENCHMARK(BM_DisabledLevelBeforeAttachment);

void BM_DisabledLevelAttached(benchmark::State &state) {
  setup_logger(OVLOG_INFO);
  loglevel_info *rows = ovlog_make_default_loggers();
  rows[OVLOGGER_KIV].level = OVLOG_WARN;
  ovlog_rows = rows;
  int i = 0;
  for (auto _ : state) {
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00001] request %d from %s", i, "client");
    ovlog_trace("request %d", i);
    benchmark::ClobberMemory();
    ++i;
  }
  ovlog_rows = nullptr;
  ovmem_free(rows, __FILE__, __LINE__);
}
BENCHMARK(BM_DisabledLevelAttached);

// Enabled lines down the trace-file road (boot level TRACE, file under a temporary ORVANEDIR).
template <bool kTraceWriter>
void BM_EnabledLineToTraceFile(benchmark::State &state) {
  char dir[] = "/tmp/ovlog_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  setenv("ORVANEDIR", dir, 1);
  unsetenv("ORVANE_TRACE");
  setup_logger(OVLOG_TRACE);
  int i = 0;
  for (auto _ : state) {
    if (kTraceWriter)
      ovlog_trace("request %d from %s", i, "client");
    else
      ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00001] request %d from %s", i, "client");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  ovlog_init("KIV", 1234);  // closes the trace file
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  unsetenv("ORVANEDIR");
}
BENCHMARK_TEMPLATE(BM_EnabledLineToTraceFile, false)->Name("BM_EnabledLineToTraceFile/ovlog");
BENCHMARK_TEMPLATE(BM_EnabledLineToTraceFile, true)->Name("BM_EnabledLineToTraceFile/ovlog_trace");

}  // namespace

BENCHMARK_MAIN();
