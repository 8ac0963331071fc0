// The configuration compiler's front end: the section-language reader (headers, subsection
// names, keywords, values, quoting, continuations, variable references) and the storing rules of
// every keyword table, on any source text. The blocks the reader allocates are tracked (the
// allocator's debug mode), so that besides faults the target finds blocks a parse leaves behind
// once its sections are released. The compiler ends its run on a few fatal errors (a keyword
// given twice); that end is turned into an exception (so that the reader's own objects unwind)
// and the blocks of the abandoned run released.
//
// Input: the configuration source.
#include <cstdio>
#include <cstring>
#include <set>

#include "cfl.h"
#include "fuzz_util.h"
#include "ovhooks.h"
#include "ovmem.h"

namespace {

struct compiler_quit {};
bool parsing = false;

int quit_hook() {
  if (parsing) throw compiler_quit{};
  return 1;
}

// Live tracked blocks, by address.
std::set<void *> live_blocks() {
  std::set<void *> s;
  for (int i = 0; i < ovmem_table_top; i++)
    if (ovmem_table[i] != nullptr) s.insert(reinterpret_cast<char *>(ovmem_table[i]) + sizeof(ovmem_meta));
  return s;
}

void init_once() {
  static bool done = false;
  if (done) return;
  done = true;
  ovfuzz::quiet_once();
  debug_memory = 1;
  ovmem_init();
  ovhooks_install({.abend_control = quit_hook});
  setenv("CFLFUZZ_HOME", "/home/fuzz", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  init_once();
  ovlog_set_profile(OVLOG_PROFILE_COMPILER, -1);
  errsw = 0;
  FUZZ_CHECK(init_section() == 1, "init_section failed");
  std::snprintf(cfl_hostname, sizeof cfl_hostname, "web1.example");
  std::snprintf(cfl_short_hostname, sizeof cfl_short_hostname, "web1");
  const std::set<void *> before = live_blocks();

  // fmemopen needs a non-empty buffer; a copy of exactly the input keeps reads past it visible.
  std::vector<char> src(data, data + size);
  FILE *fp = size > 0 ? fmemopen(src.data(), size, "r") : fmemopen(nullptr, 1, "r");
  FUZZ_CHECK(fp != nullptr, "fmemopen failed");
  size_t newlines = 0;
  for (size_t i = 0; i < size; i++) newlines += data[i] == '\n';

  parsing = true;
  try {
    int rc = cfl_parse(fp);
    parsing = false;
    FUZZ_CHECK(rc == 1 || rc == -1, "cfl_parse returned %d", rc);
    FUZZ_CHECK(linenum >= 0 && (size_t)linenum <= newlines + 1, "line %d of %zu", linenum, newlines + 1);
    for (int s = 0; s < SEC_EOF; s++) {
      int n = 0;
      for (list_s *l = section[s].head; l != nullptr; l = l->next, n++)
        FUZZ_CHECK(l->secp != nullptr, "empty record in kind %d", s);
      FUZZ_CHECK(n == 0 || section[s].tail != nullptr, "kind %d without a tail", s);
    }
    cfl_free_sections();
    const std::set<void *> after = live_blocks();
    for (void *b : after) {
      const auto *m = reinterpret_cast<const ovmem_meta *>(static_cast<char *>(b) - sizeof(ovmem_meta));
      FUZZ_CHECK(before.count(b) == 1, "the parse left a block of %u bytes (%s:%u) behind", m->alloc_size,
                 m->alloc_file, m->alloc_line);
    }
  } catch (const compiler_quit &) {
    // The compiler's fatal end: release the sections and whatever the abandoned parse held.
    parsing = false;
    cfl_free_sections();
    for (void *b : live_blocks())
      if (before.count(b) == 0) ovmem_free(b, __FILE__, __LINE__);
  }
  std::fclose(fp);
  return 0;
}
