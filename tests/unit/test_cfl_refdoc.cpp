// The keyword reference and the NODE field table it reads: the documented defaults are the ones
// the compiler starts a NODE with, and every keyword of every kind is listed under its kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cfl_kw.h"
#include "cfl_refdoc.h"

namespace {

// The text of the reference between the heading of kind `sec` and the next heading.
std::string kind_text(const std::string &doc, int sec) {
  const std::string head = "\n## " + std::string(section[sec].name) + "\n";
  const size_t at = doc.find(head);
  if (at == std::string::npos) return "";
  const size_t end = doc.find("\n## ", at + head.size());
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(CflRefdoc, NodeDefaultsAreTheOnesTheCompilerStartsWith) {
  // Defaults the checks after reading apply (the record holds "unset" until then).
  const std::set<std::string> after_reading = {
      "TimeOutStatus",        "CheckPingTimeoutStatus", "DOSBlockTableSize", "DOSBlockPageCount",
      "DOSBlockPageInterval", "DOSBlockSiteCount",      "DOSBlockSiteInterval", "DOSBlockPeriod",
  };
  std::vector<char> rec((size_t)section_size[SEC_NODE], 0);
  cur_section = SEC_NODE;
  ASSERT_EQ(node_init_param(rec.data()), 1);
  int checked = 0;
  for (int i = 0; i < NODE_EOF; i++) {
    const param_info_s &r = node_param_info[i];
    const std::string documented = cfl_node_default(i);
    if (r.field.size == 0 || r.store == KS_LIST || documented.starts_with("(") || after_reading.count(r.name)) continue;
    EXPECT_EQ(cfl_default_text(r, rec.data()), documented) << "NODE " << r.name << ": the reference's default";
    checked++;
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

TEST(CflRefdoc, NodeRowsCarryTheirMeaningAndDefault) {
  const std::string text = kind_text(cfl_reference_markdown(), SEC_NODE);
  struct row {
    const char *line;
  };
  const row rows[] = {
      {"| `ReusePortFlag` | Y or N | Y, YES, N, NO | `N` | Y gives every handler its own listening socket so the "
       "kernel spreads connections. |"},
      {"| `ShmKey` | number | required |  | Key of the shared memory segment holding the running configuration, "
       "32768 to 262143. |"},
      {"| `KeepAliveTimeout` | number | 1 or more | `60` | Seconds an idle kept-alive connection stays open. |"},
      {"| `DocRoot` | \"text\" | at most 255 characters |  | Directory the site's documents are served from. |"},
  };
  for (const row &r : rows) EXPECT_NE(text.find(r.line), std::string::npos) << r.line;
}

}  // namespace
