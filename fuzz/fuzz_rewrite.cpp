// URL-rewrite rule files: the argument splitter on any line, and the reader of a whole rule file
// (RewriteEngine, RewriteCond, RewriteRule, flag fields, regular expressions). The splitter's
// arguments are terminated texts inside the line; the reader either takes the file or reports
// why not, and every rule it keeps (also before a refused line) has its pattern, substitution and
// conditions inside its own copy of the text.
//
// Input: the bytes of a rule file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "ovrewrite.h"

namespace {

int reports = 0;
void count(const ovrw_report *) { ++reports; }

// The splitter cuts the copy with NULs, so the copy's length is no longer known: a field must
// start within one line's length of the copy.
void check_inside(const char *p, const char *text, const char *what) {
  if (p == nullptr) return;
  FUZZ_CHECK(p >= text && p <= text + OVRW_MAX_LINE, "%s outside its rule text", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size > 65536) return 0;
  // The splitter on the first line.
  const std::string all(reinterpret_cast<const char *>(data), size);
  std::string line = ovfuzz::c_text(all.substr(0, all.find('\n')));
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  char *a1 = nullptr, *a2 = nullptr, *a3 = nullptr;
  if (parseargline(buf.data(), &a1, &a2, &a3) == 0) {
    const char *end = buf.data() + buf.size();
    for (const char *a : {a1, a2, a3}) {
      if (a == nullptr) continue;
      FUZZ_CHECK(a >= buf.data() && a < end && std::memchr(a, '\0', static_cast<size_t>(end - a)) != nullptr,
                 "an argument outside the line");
    }
    FUZZ_CHECK(a1 != nullptr && a2 != nullptr, "two arguments promised");
  }

  // The reader on the whole file.
  static int fd = memfd_create("rules", 0);
  FUZZ_CHECK(fd >= 0, "memfd");
  FUZZ_CHECK(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == (ssize_t)size, "memfd write");
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  url_rewrite_config conf{};
  reports = 0;
  const int rc = url_rewrite_read_config(&conf, path, count);
  FUZZ_CHECK(rc == 0 || rc == -1, "result %d", rc);
  if (rc == -1) FUZZ_CHECK(reports > 0, "refused without a report");
  FUZZ_CHECK(conf.rewriterules_len >= 0 && (conf.rewriterules_len == 0 || conf.rewriterules != nullptr),
             "%d rules", conf.rewriterules_len);
  for (int i = 0; i < conf.rewriterules_len; ++i) {
    const rewriterule_entry &r = conf.rewriterules[i];
    FUZZ_CHECK(r.text != nullptr && r.pattern != nullptr && r.output != nullptr, "rule %d incomplete", i);
    check_inside(r.pattern, r.text, "pattern");
    check_inside(r.output, r.text, "substitution");
    FUZZ_CHECK(r.num_rewriteconds >= 0 && (r.num_rewriteconds == 0 || r.rewriteconds != nullptr), "conditions");
    for (int k = 0; k < r.num_rewriteconds; ++k) {
      const rewritecond_entry &c = r.rewriteconds[k];
      FUZZ_CHECK(c.text != nullptr, "condition without text");
      check_inside(c.input, c.text, "condition input");
      check_inside(c.pattern, c.text, "condition pattern");
      FUZZ_CHECK(c.ptype == CONDPAT_REGEX || c.ptype == CONDPAT_FILE_EXISTS || c.ptype == CONDPAT_FILE_DIR ||
                     c.ptype == CONDPAT_STR_EQ,
                 "condition kind %d kept", c.ptype);
      FUZZ_CHECK((c.ptype == CONDPAT_REGEX) == (c.regexp != nullptr), "condition regex compiled for kind %d",
                 c.ptype);
    }
    for (const data_item *d : {r.env, r.cookie})
      for (; d != nullptr; d = d->next) check_inside(d->data, r.text, "env or cookie");
  }
  url_rewrite_config_free(&conf);
  FUZZ_CHECK(conf.rewriterules == nullptr && conf.rewriterules_len == 0, "free left rules");
  return 0;
}
