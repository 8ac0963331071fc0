// URL decoding of a request path as the request-line parser does it on every request: the path is
// copied into a work buffer and decoded in place, then normalised.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "ovescape.h"

namespace {

const char *const kPaths[] = {
    "/index.html",
    "/static/js/app.3f9c2b1e.min.js",
    "/docs/user%20guide/chapter%2003/section-1.html",
    "/%E6%96%87%E6%9B%B8/%E3%83%86%E3%82%B9%E3%83%88/report%202024.pdf",
};

void BM_UnescapeUrl(benchmark::State &state) {
  const char *path = kPaths[state.range(0)];
  const size_t len = std::strlen(path) + 1;
  char buf[1024];
  for (auto _ : state) {
    std::memcpy(buf, path, len);
    int rc = unescape_url_with_slash(buf, 0);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len - 1));
}
BENCHMARK(BM_UnescapeUrl)->DenseRange(0, 3);

void BM_UnescapeAndNormalise(benchmark::State &state) {
  const char *path = "/docs/./user%20guide/../user%20guide/chapter%2003/section-1.html";
  const size_t len = std::strlen(path) + 1;
  char buf[1024];
  for (auto _ : state) {
    std::memcpy(buf, path, len);
    int rc = unescape_url_with_slash(buf, 0);
    rc += _uripath_check(buf);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_UnescapeAndNormalise);

}  // namespace

BENCHMARK_MAIN();
