// The blocker driven by a node's settings: start-up, the white list, and the request path's
// answer with the texts of its refusals.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dos/kiv_dos.h"
#include "ovconfig.h"
#include "ovmem.h"

namespace {

// The port is left at 0, as neither the white list nor the blocker's key depends on it. A text
// that does not parse is reported, but the test goes on with the zeroed address.
ov_sockaddr_t addr(const char *text) {
  ov_sockaddr_t sa;
  std::memset(&sa, 0, sizeof sa);
  EXPECT_EQ(ov_sockaddr_info_get_numeric(&sa, text, 0, 0), 0) << text;
  return sa;
}

// Clears the row first, so a host entry carries no subnet left from earlier use. The mask is given
// as a prefix length in text, such as "8". A failed assertion ends only this helper, not the test
// that called it.
void set_entry(allowdeny_s *e, allowdeny_type type, const char *net, const char *mask) {
  std::memset(e, 0, sizeof *e);
  e->type = type;
  if (type == T_IP) {
    ASSERT_EQ(ov_ipsubnet_create(&e->ipsub, net, mask), 0) << net;
  }
}

class DosNode : public ::testing::Test {
 protected:
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  void SetUp() override {
    // The rest of the node, its white list included, starts as zeros, so a test fills in only the
    // rows it needs.
    std::memset(node.get(), 0, sizeof(node_info_t));
    node->dos_block = 1;
    node->dos_block_table_size = 3097;
    node->dos_block_page_count = 0;
    node->dos_block_page_interval = 1;
    // With page counting off and a site limit of two, a client's second request within 10 s is the
    // first to be refused.
    node->dos_block_site_count = 2;
    node->dos_block_site_interval = 10;
    node->dos_block_period = 60;
    node->vhost_count = 3;
  }
  void TearDown() override { ov_dos_block_release(); }
  // The request path's result for one request, with the refusal's text ("" for none).
  int ask(const ov_sockaddr_t &client, time_t now, std::string *text) {
    char *errmsg = nullptr;
    const int rc = kiv_dos_request_check(node.get(), &client, 0, "/", now, &errmsg);
    *text = errmsg != nullptr ? errmsg : "";
    // The refusal text belongs to the caller, so it is copied before being freed. Requests without
    // a text come through here as well, with a null pointer.
    OVMEM_FREE(errmsg);
    return rc;
  }
};

// With blocking switched off the start succeeds without looking at the table size, so even the
// oversized 25165843 returns 0; switched on, the same size fails. The second half checks that the
// node's own settings reach the blocker.
TEST_F(DosNode, StartUpFollowsDosBlockAndRefusesAnOversizedTable) {
  struct Case {
    int dos_block, table_size, rc, buckets;
  };
  const Case cases[] = {
      {0, 25165843, 0, 0}, {1, 52, 0, 53}, {1, 53, 0, 97}, {1, 3097, 0, 6151}, {1, 25165843, -1, 0},
  };
  for (const Case &c : cases) {
    node->dos_block = c.dos_block;
    node->dos_block_table_size = c.table_size;
    EXPECT_EQ(kiv_dos_block_start(node.get()), c.rc) << "DOSBlock " << c.dos_block << ", size " << c.table_size;
    EXPECT_EQ(ahp_size, c.buckets) << "DOSBlock " << c.dos_block << ", size " << c.table_size;
    ov_dos_block_release();
  }
  node->dos_block = 1;
  node->dos_block_table_size = 52;
  ASSERT_EQ(kiv_dos_block_start(node.get()), 0);
  EXPECT_EQ(ahp_vhost_count, 3);
  EXPECT_EQ(ahp_site_count, 2);
  EXPECT_EQ(ahp_site_interval, 10);
  EXPECT_EQ(ahp_block_period, 60);
}

TEST_F(DosNode, WhiteListHoldsLeadingSubnetEntriesOnly) {
  allowdeny_s *wl = node->dos_block_white_list;
  set_entry(&wl[0], T_IP, "10.0.0.0", "8");
  set_entry(&wl[1], T_IP, "2001:db8::", "32");
  set_entry(&wl[2], T_HOST, nullptr, nullptr);
  set_entry(&wl[3], T_IP, "192.168.0.0", "16");  // after a host entry: never reached
  struct Case {
    const char *client;
    int want;
  };
  const Case cases[] = {
      {"10.1.2.3", 1}, {"::ffff:10.9.9.9", 1}, {"2001:db8::1", 1}, {"11.0.0.1", 0}, {"2001:db9::1", 0},
      {"192.168.1.1", 0},
  };
  for (const Case &c : cases) {
    const ov_sockaddr_t sa = addr(c.client);
    EXPECT_EQ(kiv_dos_whitelisted(node.get(), &sa), c.want) << c.client;
  }
}

// With all 256 rows filled, no other entry ends the list, so the reading has to stop at the
// array's size. Only the last row covers this client, which shows that stopping there does not cut
// that row off.
TEST_F(DosNode, FullWhiteListIsReadToItsLastRow) {
  allowdeny_s *wl = node->dos_block_white_list;
  for (int i = 0; i < 255; i++) set_entry(&wl[i], T_IP, "198.51.100.0", "24");
  set_entry(&wl[255], T_IP, "203.0.113.0", "24");
  const ov_sockaddr_t in_last = addr("203.0.113.5");
  EXPECT_EQ(kiv_dos_whitelisted(node.get(), &in_last), 1);
}

// The limit is two, so without the white list the second of these ten requests would be refused.
// The list is consulted before anything is counted, hence no record.
TEST_F(DosNode, WhitelistedClientIsNeverCountedNorRefused) {
  set_entry(&node->dos_block_white_list[0], T_IP, "192.0.2.0", "24");
  ASSERT_EQ(kiv_dos_block_start(node.get()), 0);
  const ov_sockaddr_t listed = addr("192.0.2.9");
  std::string text;
  for (int i = 0; i < 10; i++) EXPECT_EQ(ask(listed, 100, &text), 1);
  EXPECT_EQ(ahp_total_clients, 0) << "a white-listed address takes no record";
}

// A result of 1 lets the request through and -2 refuses it. A text comes only when a block begins
// or is renewed, so further refusals in the same second stay silent; with period 0 there are no
// renewals and just the first refusal has one.
TEST_F(DosNode, RefusalsCarryTheirTexts) {
  struct Step {
    time_t now;
    int rc;
    const char *text;
  };
  struct Case {
    int period;
    Step steps[4];
  };
  const Case cases[] = {
      {60,
       {{100, 1, ""},
        {100, -2, "[ERR-00059] [DOSBlock] blacklisting for 60 seconds: possible DoS attack."},
        {100, -2, ""},
        {101, -2, "[ERR-00060] [DOSBlock] another request arrived as blacklisted : Blocked again for 60 seconds."}}},
      {0,
       {{100, 1, ""},
        {100, -2, "[ERR-00061] [DOSBlock] Blacklisting until the server restarts: possible DoS attack."},
        {101, -2, ""},
        {102, -2, ""}}},
  };
  for (const Case &c : cases) {
    node->dos_block_period = c.period;
    ASSERT_EQ(kiv_dos_block_start(node.get()), 0);
    // Both cases use the same client, so the second relies on the first one's block being gone
    // after the release.
    const ov_sockaddr_t client = addr("203.0.113.77");
    for (const Step &st : c.steps) {
      std::string text;
      EXPECT_EQ(ask(client, st.now, &text), st.rc) << "period " << c.period << " at " << st.now;
      EXPECT_EQ(text, st.text) << "period " << c.period << " at " << st.now;
    }
    ov_dos_block_release();
  }
}

}  // namespace
