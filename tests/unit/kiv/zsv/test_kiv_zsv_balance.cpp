// Engine balancing: the share of links each engine keeps when friend web servers are added
// ("Auto Scale" DOWNs from the highest slot down, busy links skipped), the removal of an engine
// named by its id, and the session average.
#include <sys/socket.h>
#include <unistd.h>

#include "kiv/zsv/zsv_fixture.h"

namespace zsvtest {
namespace {

class Balance : public Zsv {
 protected:
  std::vector<std::unique_ptr<ovtest::SprLink>> links;
  // Registers a v1 link of engine id into server alpha; its slot.
  int link_of(const char *id) {
    int s = -1;
    auto l = engine_link(&s);
    EXPECT_TRUE(l->send_raw(v1_register("alpha", v1_record('X', std::string("ZENGINEID\t") + id))));
    turn(s);
    header_t h{};
    EXPECT_EQ(recv(l->fd, &h, sizeof h, MSG_WAITALL), static_cast<ssize_t>(sizeof h));
    links.push_back(std::move(l));
    return _ovntoh_header(&h, &h)->svci.cd;
  }
  // The DOWN a link was told, if any, within a short wait.
  static bool told_down(ovtest::SprLink &l) {
    header_t h{};
    std::string body;
    if (l.recv(&h, &body, 200) != 1) return false;
    _ovntoh_header(&h, &h);
    return h.msgtype == DOWN && h.rcode == 0 && h.svci.flags == 1 && strcmp(h.svci.name, "Auto Scale") == 0;
  }
};

TEST_F(Balance, EachEngineKeepsItsShareOfLinks) {
  struct Case {
    int friends;
    std::vector<bool> down;  // per slot 0..3, slot 2 busy
  } cases[] = {
      {3, {false, true, false, true}},   // announced 4: keep 2, two READY links go from the top
      {1, {false, false, false, false}},  // keep all
      {0, {false, false, false, false}},  // a SET that stored 0 divides nothing
  };
  for (const Case &c : cases) {
    links.clear();
    for (int k = 0; k < 4; k++) ASSERT_EQ(link_of("e1"), k);
    zrows[0].recved_max_zsvcnt = 4;
    spr[2].status = OVST_RUNNING;
    img.domain->cloud_friend_web_servers = c.friends;
    EXPECT_EQ(process_connection_balance(), 1);
    for (int k = 0; k < 4; k++) {
      EXPECT_EQ(told_down(*links[static_cast<size_t>(k)]), c.down[static_cast<size_t>(k)]) << c.friends << " slot " << k;
      if (c.down[static_cast<size_t>(k)]) {
        EXPECT_EQ(spr[k].status, OVST_UNREGISTERED);
      }
    }
    for (int k = 0; k < 4; k++) spr_close(k);
  }
}

TEST_F(Balance, ARemovedEngineLosesEveryLinkWhateverItsNumberHere) {
  const int a0 = link_of("gone"), a1 = link_of("gone"), b0 = link_of("stays");
  const int gone = get_zengineno_by_id("gone");
  const int stays = get_zengineno_by_id("stays");
  ASSERT_NE(gone, stays);
  // The manager sends the number of another handler's row (here: this one's "stays") and the id.
  header_t *m = _ovheader_msg_make_with_data(177, stays, 4, "gone");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(zsvconnections_close_request_msg(0, m), 1);
  EXPECT_LT(spr[a0].fd, 0);
  EXPECT_LT(spr[a1].fd, 0);
  EXPECT_GE(spr[b0].fd, 0) << "the number alone does not name the engine";
  // Without an id the number is this handler's.
  m = _ovheader_msg_make(177, stays);
  EXPECT_EQ(zsvconnections_close_request_msg(0, m), 1);
  EXPECT_LT(spr[b0].fd, 0);
  EXPECT_EQ(zsvconnections_close_request_msg(0, nullptr), -1);
}

TEST_F(Balance, TheSessionAverageIsPerEngineAndAtLeastOne) {
  struct Case {
    int friends;
    std::vector<int> sessions;  // rows of alpha; a beta row holds 100
    int want;
  } cases[] = {{2, {5, 4}, 4}, {2, {}, 1}, {3, {1, 1}, 1}, {0, {9}, 1}};
  for (const Case &c : cases) {
    for (zsv_stat_t &z : zrows) z.svri = -1, z.cur_session_cnt = 0;
    zrows[3].svri = kBeta;
    zrows[3].cur_session_cnt = 100;
    for (size_t k = 0; k < c.sessions.size(); k++) zrows[k].svri = kAlpha, zrows[k].cur_session_cnt = c.sessions[k];
    img.domain->cloud_friend_zsv_servers = c.friends;
    EXPECT_EQ(process_session_balance(kAlpha), c.want) << c.friends;
  }
}

}  // namespace
}  // namespace zsvtest
