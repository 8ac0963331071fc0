// The guide's claims about the console checked against the tables its commands use: the list of
// what `set` changes on a running node is the set table (a setting added to the table and left
// out of the guide, or listed under another kind, fails here), `help set` shows every field with
// its short name and keyword and every section option, and every `st` report the guide names is
// one that `help stat` and `stat` know.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "korad.h"
#include "ovsection.h"
#include "test_korad_collect.h"

namespace {

std::string guide_text() {
  std::ifstream in(std::string(OV_TEST_UNIT_DIR) + "/../../docs/guide.md");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The guide's bullet of one section kind: from "- KIND (" to the next bullet or blank line.
std::string bullet(const std::string &doc, const std::string &kind) {
  const std::string head = "\n- " + kind + " (";
  const size_t at = doc.find(head, doc.find("## Change the configuration of a running node"));
  if (at == std::string::npos) return "";
  size_t end = doc.find("\n- ", at + 1);
  const size_t blank = doc.find("\n\n", at + 1);
  if (end == std::string::npos || (blank != std::string::npos && blank < end)) end = blank;
  return doc.substr(at, end - at);
}

TEST(KoradSetDoc, TheGuideListsEverySettingSetChanges) {
  const std::map<int, std::string> kinds = {{SEC_DOMAIN, "DOMAIN"},   {SEC_NODE, "NODE"},
                                            {SEC_VHOST, "VHOST"},     {SEC_SVRGROUP, "SVRGROUP"},
                                            {SEC_SERVER, "SERVER"},   {SEC_SERVICE, "SERVICE"},
                                            {SEC_URI, "URI"},         {SEC_TCPGW, "TCPGW"}};
  const std::string doc = guide_text();
  ASSERT_FALSE(doc.empty()) << "docs/guide.md not found";
  int count = 0;
  const set_field_s *rows = set_field_rows(&count);
  ASSERT_GT(count, 40);
  for (int i = 0; i < count; i++) {
    const auto k = kinds.find(rows[i].section);
    ASSERT_NE(k, kinds.end()) << rows[i].label << ": a kind the guide's list does not have";
    const std::string text = bullet(doc, k->second);
    ASSERT_FALSE(text.empty()) << "the guide has no line for " << k->second;
    EXPECT_NE(text.find("`" + std::string(rows[i].label) + "`"), std::string::npos)
        << k->second << " " << rows[i].label << " is changed by set but not listed in the guide";
  }
  for (const char *text_field : {"SvrName", "LBSvgName"}) {
    ASSERT_NE(set_text_field_find(SEC_URI, text_field), nullptr) << text_field;
    EXPECT_NE(bullet(doc, "URI").find(std::string("`") + text_field + "`"), std::string::npos)
        << "URI " << text_field << " is changed by set but not listed in the guide";
  }
  EXPECT_NE(bullet(doc, "PLUGIN").find("`-plg`"), std::string::npos) << "the guide's list has no -plg line";
}

std::string console_output(int (*fn)(int, char **, const char *), std::string line, const char *usage) {
  collect out;
  char *words[16];
  const int argc = adm_split(line.data(), words, 16);
  fn(argc, words, usage);
  return out.take();
}

// What the guide says `help set` shows (the backquoted example after "`help set` lists") is there,
// with every field's short name and keyword, every text field and every section option of set.
TEST(KoradSetDoc, HelpSetShowsEveryFieldAndSectionOption) {
  const std::string help = console_output(cmd_help, "help set", adm_usage(25));
  const std::string head = std::string("Summary: ") + admcmd[5].summary + admcmd[5].usage;
  EXPECT_EQ(help.rfind(head, 0), 0u) << "help set begins with the summary and set's own usage: " << help;
  int count = 0;
  const set_field_s *rows = set_field_rows(&count);
  for (int i = 0; i < count; i++) {
    const std::string pair = std::string(rows[i].sname) + " " + rows[i].label;
    EXPECT_NE(help.find(pair), std::string::npos) << "help set does not show " << pair << ": " << help;
  }
  for (const char *word : {"SvrName", "LBSvgName", "-d, -domain DOMAIN:", "-u, -uri URI:", "-tcpgw TCPGW:", "-plg PLUGIN:"})
    EXPECT_NE(help.find(word), std::string::npos) << "help set does not show " << word << ": " << help;
  const std::string doc = guide_text();
  const std::smatch m = [&] {
    std::smatch r;
    std::regex_search(doc, r, std::regex("`help set` lists[^`]*`([^`]+)`"));
    return r;
  }();
  ASSERT_TRUE(m.ready() && !m.empty()) << "the guide no longer says what help set lists";
  EXPECT_NE(help.find(m[1].str()), std::string::npos) << "the guide's example " << m[1] << " is not in help set";
  // An error of set still prints set's own usage, not the field list.
  const std::string refused = console_output(cmd_set, "set -n", adm_usage(5));
  EXPECT_EQ(refused, admcmd[5].usage);
}

// Every `st -X` (or `stat -X`) the guide names is a report of stat, shown by help stat; stat with
// no option says so and prints that usage.
TEST(KoradSetDoc, TheGuidesStatReportsAreInHelpStat) {
  const std::string doc = guide_text();
  const std::string help = console_output(cmd_help, "help stat", adm_usage(25));
  EXPECT_EQ(help.rfind(std::string("Summary: ") + admcmd[2].summary + "Usage: stat (st) ", 0), 0u) << help;
  std::set<std::string> named;
  const std::regex claim("`(?:st|stat) (-[A-Za-z]+)");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), claim); it != std::sregex_iterator(); ++it)
    named.insert((*it)[1].str());
  ASSERT_GE(named.size(), 8u) << "the guide names fewer st reports than it did";
  // The option words of help stat's lines: "            -v, -svr [names] : servers ...".
  std::set<std::string> listed;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("            -", 0) != 0) continue;
    const std::string words = line.substr(12, line.find_first_of("[:") - 12);
    std::istringstream split(words);
    for (std::string w; split >> w;) listed.insert(w.back() == ',' ? w.substr(0, w.size() - 1) : w);
  }
  for (const std::string &word : named) {
    EXPECT_EQ(listed.count(word), 1u) << "the guide's st " << word << " is not a report help stat lists: " << help;
    EXPECT_GE(adm_option_code(word.c_str()), 0) << word;
  }
  const std::string bare = console_output(cmd_stat, "st", adm_usage(2));
  EXPECT_EQ(bare, std::string("No option field\n") + adm_usage(2));
  EXPECT_NE(std::string(adm_usage(2)).find("-tcpgw [names] : TCP gateways"), std::string::npos) << adm_usage(2);
}

}  // namespace
