// The guide's list of what the console's `set` changes on a running node is the set table: a
// setting added to the table and left out of the guide (or listed under another kind) fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "korad.h"
#include "ovsection.h"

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
                                            {SEC_TCPGW, "TCPGW"}};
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
}

}  // namespace
