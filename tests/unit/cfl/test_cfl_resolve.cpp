// Name resolvers and the ACCESS Allow/Deny expansion, over records put in the real section
// chains the way the reader leaves them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>

#include "cfl.h"
#include "test_cfl_parse_util.h"

namespace {

using ovtest::capture_stdout;

// Appends a zeroed record of kind `sec` with this name and number.
template <typename Rec>
Rec *add(int sec, const char *name, int no) {
  Rec *r = static_cast<Rec *>(CFL_ALLOC(sizeof(Rec), "test record"));
  // Zeroing replaces the kind's own defaults: fields other than name and no start at 0, so a test
  // must set whatever else its resolver reads.
  std::memset(r, 0, sizeof(Rec));
  std::snprintf(r->name, sizeof r->name, "%s", name);
  r->no = no;
  list_s *l = static_cast<list_s *>(CFL_ALLOC(sizeof(list_s), "test list"));
  l->secp = r;
  l->next = nullptr;
  // A null tail means an empty chain, so the first record becomes the head and later ones are
  // linked behind the tail. This relies on SetUp's init_section call for a known start.
  if (section[sec].tail != nullptr)
    section[sec].tail->next = l;
  else
    section[sec].head = l;
  section[sec].tail = l;
  section[sec].count++;
  return r;
}

// The chains and errsw are globals shared by the whole program, so they are set up before each
// test and the records freed after it. Otherwise names added by one test could be found by the
// next.
class CflResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    errsw = 0;
    ASSERT_EQ(init_section(), 1) << "the keyword tables must be consistent";
  }
  void TearDown() override { cfl_free_sections(); }
};

TEST_F(CflResolve, VhostNames) {
  add<vhost_config_s>(SEC_VHOST, "a", 0);
  // The number is above 16 bits and differs from the record's place in the chain, so the test
  // shows that the full no is returned and not a position.
  add<vhost_config_s>(SEC_VHOST, "b", 65536 + 1);
  int ind[2] = {-1, -1};
  // Each name carries its own NUL and the literal adds one more, which forms the empty string that
  // ends the list. The result is the number of names resolved.
  EXPECT_EQ(update_vhost_ind("b\0a\0", ind, 2, 9), 2);
  EXPECT_EQ(ind[0], 65537);
  EXPECT_EQ(ind[1], 0);
  EXPECT_EQ(update_vhost_ind("a\0b\0a\0", ind, 2, 9), -2) << "more names than the array";
  std::string out = capture_stdout([&] { EXPECT_EQ(update_vhost_ind("a\0zz\0", ind, 2, 9), -1); });
  EXPECT_EQ(out, "[CFL-00360] Cannot find VHOST named zz. line=9 \n");
  out = capture_stdout([&] { EXPECT_EQ(update_vhost_ind("A\0", ind, 2, 9), -1); });
  EXPECT_NE(out.find("[CFL-00360]"), std::string::npos) << "names compare exactly";
}

TEST_F(CflResolve, MissingNamesAreReportedAndSkipped) {
  add<log_config_s>(SEC_LOGGING, "acc", 0);
  add<log_config_s>(SEC_LOGGING, "err", 1);
  int ind[5];
  // The resolver leaves the slot of a missing name untouched, so the -1 checked below has to be
  // there beforehand.
  std::fill(std::begin(ind), std::end(ind), -1);
  std::string out = capture_stdout([&] { EXPECT_EQ(update_logging_ind("err\0nope\0acc\0", ind, 4), 1); });
  EXPECT_EQ(out, "[CFL-00323] Cannot find LOGGING (nope) referenced in the string. line=4\n");
  EXPECT_EQ(errsw, 1) << "a missing name fails the run";
  EXPECT_EQ(ind[0], 1);
  EXPECT_EQ(ind[1], -1);
  EXPECT_EQ(ind[2], 0);

  // The sixth name: its not-found message comes before the too-many message.
  out = capture_stdout([&] { EXPECT_EQ(update_logging_ind("acc\0acc\0acc\0acc\0acc\0x\0", ind, 4), -1); });
  // Five names fill the array. The sixth is looked up before the limit is applied, so both
  // messages appear, in this order.
  EXPECT_EQ(out,
            "[CFL-00323] Cannot find LOGGING (x) referenced in the string. line=4\n"
            "[CFL-00322] Too many LOGGING names in the string at line 4. The maximum number allowed is 5.\n");
}

TEST_F(CflResolve, LbServersAndHeaders) {
  add<svr_config_s>(SEC_SERVER, "s1", 0);
  int ind[32];
  std::fill(std::begin(ind), std::end(ind), -1);
  std::string out = capture_stdout([&] { EXPECT_EQ(update_lb_servers_ind("s2\0s1\0", ind, 3), 1); });
  EXPECT_EQ(out, "[CFL-00016] Cannot find SERVER (s2) referenced by LBServers at line 3.\n");
  // s1 keeps the second slot although s2 was not found: slots follow the places in the string.
  EXPECT_EQ(ind[1], 0);

  add<headers_config_s>(SEC_HEADERS, "h", 0);
  int h[16];
  // Headers are stricter than LBServers: a missing name gives -1 here, where the call above still
  // returned 1.
  out = capture_stdout([&] { EXPECT_EQ(update_headers_ind("h\0g\0", h, 5), -1); });
  EXPECT_EQ(out, "[CFL-00462] Cannot find HEADERS (g) referenced by Headers at line 5. \n");
  std::string many;
  // Two bytes are copied, the letter and its NUL, so 17 names take 34 bytes before the closing
  // NUL.
  for (int i = 0; i < 17; i++) many.append("h", 2);
  many.push_back('\0');
  out = capture_stdout([&] { EXPECT_EQ(update_headers_ind(many.c_str(), h, 5), -1); });
  EXPECT_EQ(out, "[CFL-00463] Too many HEADERS names in Headers at line 5. The maximum number allowed is 16.\n");
}

TEST_F(CflResolve, AllowDenyExpandsGroups) {
  ipgroup_config_s *g = add<ipgroup_config_s>(SEC_IPGROUP, "office", 0);
  std::snprintf(g->ip, sizeof g->ip, "%s", "10.1.0.0/16, 10.2.0.1");
  allowdeny_s e[256];
  std::memset(e, 0, sizeof e);
  // Five entries result: ALL, the subnet and localhost from the list itself, then the two
  // addresses of the group.
  EXPECT_EQ(access_allowdeny_check("ALL, office, 192.168.0.0/255.255.0.0, localhost", e), 5);
  EXPECT_EQ(e[0].type, T_ALL);
  EXPECT_EQ(e[1].type, T_IP);
  EXPECT_STREQ(e[1].ipsubstr, "192.168.0.0/255.255.0.0");
  EXPECT_STREQ(e[2].ipsubstr, "localhost") << "a host name becomes an address entry";
  // The address is kept in network byte order, as inet_addr gives it, and a single host gets a
  // full mask. The host running the test must resolve localhost to 127.0.0.1.
  EXPECT_EQ(e[2].ipsub.sub[0], inet_addr("127.0.0.1"));
  EXPECT_EQ(e[2].ipsub.mask[0], 0xffffffffu);
  EXPECT_STREQ(e[3].ipsubstr, "10.1.0.0/16") << "group addresses follow the list";
  EXPECT_STREQ(e[4].ipsubstr, "10.2.0.1");

  std::string out = capture_stdout([&] { EXPECT_EQ(access_allowdeny_check("a b", e), -1); });
  EXPECT_EQ(out, "[CFL-00282] Incorrect Allow/Deny string (a b). Allow/Denys must be comma-separated.\n");
  // The top-level name .invalid is reserved and never resolves, so the lookup fails on a normal
  // network.
  out = capture_stdout([&] { EXPECT_EQ(access_allowdeny_check("no-such-host.invalid", e), -1); });
  EXPECT_EQ(out, "[CFL-00285] Incorrect address string (no-such-host.invalid). It should be IP address/netmask.\n");

  // An IPGROUP of 300 addresses overflows the 256 entries.
  ipgroup_config_s *big = add<ipgroup_config_s>(SEC_IPGROUP, "big", 1);
  std::string ips;
  for (int i = 0; i < 300; i++) ips += (i ? "," : "") + std::string("10.9.") + std::to_string(i / 256) + "." +
                                       std::to_string(i % 256);
  std::snprintf(big->ip, sizeof big->ip, "%s", ips.c_str());
  out = capture_stdout([&] { EXPECT_EQ(access_allowdeny_check("big", e), -1); });
  EXPECT_EQ(out, "[CFL-00283] Too many elements in Allow/Deny string. The maximum number allowed is 256.\n");
}

}  // namespace
