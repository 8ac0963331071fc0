// The keyword reference and the rows it reads: a documented default is the one the compiler
// starts an entry with, and every keyword of every kind is listed under its kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cfl_kw.h"
#include "cfl_refdoc.h"
#include "ovalog.h"

namespace {

// The text of the reference between the heading of kind `sec` and the next heading.
std::string kind_text(const std::string &doc, int sec) {
  const std::string head = "\n## " + std::string(section[sec].name) + "\n";
  const size_t at = doc.find(head);
  if (at == std::string::npos) return "";
  const size_t end = doc.find("\n## ", at + head.size());
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(CflRefdoc, DocumentedDefaultsAreTheOnesTheCompilerStartsWith) {
  // NODE defaults the checks after reading apply (the record holds "unset" until then).
  const std::set<std::string> after_reading = {
      "TimeOutStatus",        "CheckPingTimeoutStatus", "DOSBlockTableSize", "DOSBlockPageCount",
      "DOSBlockPageInterval", "DOSBlockSiteCount",      "DOSBlockSiteInterval", "DOSBlockPeriod",
  };
  int checked = 0;
  for (int k = 0; k < SEC_EOF; k++) {
    std::vector<char> rec((size_t)section_size[k], 0);
    cur_section = k;
    ASSERT_EQ(section[k].init(rec.data()), 1) << section[k].name;
    for (int i = 0; i < section[k].eof; i++) {
      const param_info_s &r = section[k].param[i];
      if (r.def == nullptr || r.field.size == 0 || r.store == KS_LIST) continue;
      const std::string documented = r.def;
      if (documented.starts_with("(") || (k == SEC_NODE && after_reading.count(r.name))) continue;
      EXPECT_EQ(cfl_default_text(r, rec.data()), documented) << section[k].name << " " << r.name;
      checked++;
    }
  }
  EXPECT_GT(checked, 60) << "most NODE keywords are stored generically and checked here";
}

TEST(CflRefdoc, EveryKeywordOfEveryKindIsListedUnderItsKind) {
  const std::string doc = cfl_reference_markdown();
  for (int k = 0; k < SEC_EOF; k++) {
    const std::string text = kind_text(doc, k);
    ASSERT_FALSE(text.empty()) << "no heading for " << section[k].name;
    for (int i = 0; i < section[k].eof; i++)
      EXPECT_NE(text.find("| `" + std::string(section[k].param[i].name) + "` |"), std::string::npos)
          << section[k].name << " " << section[k].param[i].name;
  }
}

TEST(CflRefdoc, RowsCarryTheirMeaningAndDefault) {
  const std::string doc = cfl_reference_markdown();
  struct row {
    int sec;
    const char *line;
  };
  const row rows[] = {
      {SEC_NODE, "| `ReusePortFlag` | Y or N | Y, YES, N, NO | `N` | Y gives every handler its own listening socket so the "
       "kernel spreads connections. |"},
      {SEC_NODE, "| `ShmKey` | number | required |  | Key of the shared memory segment holding the running configuration, "
       "32768 to 262143. |"},
      {SEC_NODE, "| `KeepAliveTimeout` | number | 1 or more | `60` | Seconds an idle kept-alive connection stays open. |"},
      {SEC_NODE, "| `DocRoot` | \"text\" | at most 255 characters |  | Directory the site's documents are served from. |"},
      {SEC_KIV_THREAD, "| `WorkerThreads` | number | required | `8` | Threads per handler that run request work "
                       "beside its event loop. |"},
      {SEC_KIV_THREAD, "| `AccessLogThread` | Y or N | Y, YES, N, NO | `Y` | Y writes access log lines from a thread "
                       "of their own. |"},
      {SEC_ADMIN, "| `AllowIp` | \"text\" | at most 8959 characters |  | Addresses or subnets allowed to connect; set "
                  "it, and keep the port private. |"},
      {SEC_SSL, "| `CertificateChainFile` | \"text\" | at most 255 characters |  | Intermediate certificates sent after "
                "the server's; without it clients get the leaf only. |"},
  };
  for (const row &r : rows) EXPECT_NE(kind_text(doc, r.sec).find(r.line), std::string::npos) << r.line;
}

}  // namespace

// The Format fields the reference lists are exactly the letters the access-log writers know, so
// the list cannot name a field that writes nothing or miss one that works.
TEST(CflRefdoc, FormatFieldsAreTheWritersLetters) {
  init_directive_table();
  std::set<char> listed;
  for (const cfl_log_field_doc *f = cfl_log_field_docs; f->letter != 0; f++) {
    EXPECT_TRUE(listed.insert(f->letter).second) << "listed twice: %" << f->letter;
    EXPECT_NE(log_directive_table[static_cast<unsigned char>(f->letter)].func, nullptr)
        << "listed but written by no writer: %" << f->letter;
  }
  for (int c = 1; c < 256; c++) {
    if (log_directive_table[c].func == nullptr) continue;
    EXPECT_EQ(listed.count(static_cast<char>(c)), 1u) << "a writer's field is not listed: %" << static_cast<char>(c);
  }
  const std::string logging = kind_text(cfl_reference_markdown(), SEC_LOGGING);
  EXPECT_NE(logging.find("| `%D` | time taken by the request, in milliseconds"), std::string::npos)
      << "the LOGGING part lists the fields with their units";
  EXPECT_NE(logging.find("| `%h%` |"), std::string::npos) << "the LOGGING part lists the file-name fields";
}
