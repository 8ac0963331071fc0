// The service-table source byte for byte, and the names it accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "gaund.h"
#include "ovsvrtype.h"

namespace {

// Checks the C source that gaund_svctab generates against stored golden files, and which names
// gaund_c_identifier accepts. golden() reads in binary mode, so tabs, trailing blanks and line
// ends all count in the comparison. A golden file that cannot be opened comes back as an empty
// string and shows up as a mismatch, not as a read error.
std::string golden(const char *name) {
  std::ifstream f(std::string(OV_TEST_UNIT_DIR) + "/golden/gaund/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(GaundSvctab, WebstdServerWithTwoServicesMatchesTheGoldenFile) {
  EXPECT_EQ(gaund_svctab(SVRTYPE_WEBSTD, "/opt/ov/usrinc", {"a", "b"}), golden("webstd_a_b_svctab.c"));
}

// C has no arrays of length zero, so the empty table still declares one row and _svc_tab_size = 0
// says that none is filled.
TEST(GaundSvctab, ServerWithoutServicesGetsAOneRowTableOfSizeZeroAndNoApiHeader) {
  EXPECT_EQ(gaund_svctab(0x800, "/opt/ov/usrinc", {}), golden("user_empty_svctab.c"));
}

TEST(GaundSvctab, OnlyTheApiTypesIncludeTheApiHeader) {
  struct Case {
    int svrtype;
    bool api;
  } cases[] = {{0x100, true}, {0x400, true}, {0x1000, true}, {0x200, false}, {0x800, false}, {0x2000, false}};
  for (const Case &c : cases)
    EXPECT_EQ(gaund_svctab(c.svrtype, "/x/usrinc", {"s"}).find("/x/usrinc/ovapi.h") != std::string::npos, c.api)
        << std::hex << c.svrtype;
}

// A name lands in the table twice, quoted and as a function symbol, as in {"a", a, 0}, so a quote,
// blank or bracket in it would break the generated source.
TEST(GaundSvctab, OnlyCIdentifiersAreServiceNames) {
  struct Case {
    const char *name;
    bool ok;
  } cases[] = {
      {"a", true},       {"_svc", true},    {"svc_01", true}, {"A9", true},     {"a-b", false},
      {"9a", false},     {"", false},       {"a b", false},   {"a;b", false},   {"a(", false},
      {"x\"y", false},   {"\xc3\xa9", false},
  };
  for (const Case &c : cases) EXPECT_EQ(gaund_c_identifier(c.name), c.ok) << c.name;
}

}  // namespace
