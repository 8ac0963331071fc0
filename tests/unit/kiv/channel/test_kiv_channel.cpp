// Engine administration channels on real sockets: registration out of a slot and its 1101,
// replacement by a newer channel, UNREGISTER, ping answers, the close on bad input, a header
// that stays in network order across a partial write, CLIENT_CLOSED, and the close with the
// engine's last link.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "channel/kiv_channel.h"
#include "kiv/zsv/zsv_fixture.h"
#include "test_alloc_refusal.h"
#include "test_peer_flag_cases.h"

namespace zsvtest {
namespace {

constexpr int kChannelFlag = 0x80000;

std::string records(const char *id) { return v1_record('X', std::string("ZENGINEID\t") + id); }

// A native message as an engine sends it: header in network byte order.
std::string wire(int msgtype, const std::string &body, int magic = OV_MAGIC, int len = INT_MIN) {
  header_t h{};
  h.magic = magic;
  h.type = TPROC_ZSV;
  h.msgtype = msgtype;
  h.svci.len = len != INT_MIN ? len : static_cast<int>(body.size());
  _ovhton_header(&h, &h);
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + body;
}

class Channel : public Zsv {
 protected:
  static channel_t *any_channel() {
    for (int i = 0; i < _shmc.node->svr_count; i++)
      for (grp_spr_t *g = svr[i].grp_spr_head; g != nullptr; g = g->next)
        if (g->adm_ch != nullptr) return static_cast<channel_t *>(g->adm_ch);
    return nullptr;
  }
  void TearDown() override {
    // A channel's close may take its group with it: the walk starts again after each.
    while (channel_t *ch = any_channel()) channel_close(ch);
    Zsv::TearDown();
    _maxchanni = 0;
  }
  // Opens a channel of engine id on server name; the answer header (host order) in *h.
  std::unique_ptr<ovtest::SprLink> open_channel(const char *name, const char *id, header_t *h, int flags = kChannelFlag) {
    int s = -1;
    auto link = engine_link(&s);
    EXPECT_TRUE(link->send_raw(v1_register(name, records(id), flags)));
    turn(s);
    EXPECT_LT(spr[s].fd, 0) << "the connection left the slot table";
    if (h != nullptr) {
      EXPECT_EQ(recv(link->fd, h, sizeof *h, MSG_WAITALL), static_cast<ssize_t>(sizeof *h));
      _ovntoh_header(h, h);
    }
    return link;
  }
  channel_t *channel(const char *id) { return kiv_channel_of(kAlpha, get_zengineno_by_id(id)); }
  // Delivers bytes and lets the channel read them once.
  void deliver(ovtest::SprLink &link, channel_t *ch, const std::string &bytes) {
    ASSERT_TRUE(link.send_raw(bytes));
    channel_read_event_cb(ch->ev, ch);
  }
};

TEST_F(Channel, ARegisteringChannelIsAnswered1101AndMakesAnEmptyGroup) {
  header_t h{};
  auto link = open_channel("alpha", "eng-1", &h, kChannelFlag | 0x4 | 0x1);
  EXPECT_EQ(h.magic, OV_MAGIC);
  EXPECT_EQ(h.type, 9);
  EXPECT_EQ(h.msgtype, 1101);
  EXPECT_EQ(h.rcode, kAlpha);
  EXPECT_EQ(h.svci.cd, 0) << "the server's first slot";
  EXPECT_EQ(h.clid, kiv_make_clid(kNode, 0, kMaxCindex + 0));
  EXPECT_EQ(h.svci.flags, (kChannelFlag | 0x4 | 0x1) & SPR_REPLY_FLAG_MASK);
  EXPECT_EQ(h.svci.len, 0);
  channel_t *ch = channel("eng-1");
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->status, OVST_READY) << "READY once the answer is out";
  EXPECT_EQ(_maxchanni, 1);
  ASSERT_NE(svr[kAlpha].grp_spr_head, nullptr);
  EXPECT_EQ(svr[kAlpha].grp_spr_head->count, 0) << "no request link in the group";
  for (int k = 0; k < svr[kAlpha].grp_spr_head->maxindex; k++) EXPECT_EQ(svr[kAlpha].grp_spr_head->spri[k], -1);
}

TEST_F(Channel, ASecondChannelOfTheEngineReplacesTheFirst) {
  header_t h{};
  auto first = open_channel("alpha", "eng-1", &h);
  auto second = open_channel("alpha", "eng-1", &h);
  EXPECT_TRUE(first->closed_within(2000)) << "the first descriptor is closed";
  EXPECT_NE(channel("eng-1"), nullptr);
  EXPECT_EQ(_maxchanni, 1);
  EXPECT_EQ(svr[kAlpha].grp_spr_count, 1) << "one group for the engine";
}

TEST_F(Channel, AnUnknownServerIsClosedWithoutAnswer) {
  int s = -1;
  auto link = engine_link(&s);
  ASSERT_TRUE(link->send_raw(v1_register("nosuch", records("e"), kChannelFlag)));
  turn(s);
  EXPECT_TRUE(link->closed_within(2000));
  EXPECT_EQ(_maxchanni, 0);
}

TEST_F(Channel, UnregisterIsAnsweredWithItsOwnBodyAndTheChannelStaysOpen) {
  header_t h{};
  auto link = open_channel("alpha", "eng-1", &h);
  channel_t *ch = channel("eng-1");
  // A body larger than the first buffer makes it grow to exactly header + body.
  const std::string body(5000, 'b');
  deliver(*link, ch, wire(UNREGISTER, body));
  header_t a{};
  ASSERT_EQ(recv(link->fd, &a, sizeof a, MSG_WAITALL), static_cast<ssize_t>(sizeof a));
  _ovntoh_header(&a, &a);
  EXPECT_EQ(a.msgtype, 1105);
  ASSERT_EQ(a.svci.len, 5000);
  std::string got(5000, '\0');
  ASSERT_EQ(recv(link->fd, got.data(), got.size(), MSG_WAITALL), 5000);
  EXPECT_EQ(got, body);
  EXPECT_EQ(channel("eng-1"), ch) << "the engine closes it, not the handler";
  EXPECT_EQ(ch->status, OVST_UNREGISTERED);
}

TEST_F(Channel, APingAnswerClearsTheUnansweredCount) {
  header_t h{};
  auto link = open_channel("alpha", "eng-1", &h);
  channel_t *ch = channel("eng-1");
  ch->nping_cnt = 2;
  // Cut in two: the header arrives in pieces.
  const std::string m = wire(1203, "");
  deliver(*link, ch, m.substr(0, 40));
  EXPECT_EQ(ch->nping_cnt, 2);
  deliver(*link, ch, m.substr(40));
  EXPECT_EQ(ch->nping_cnt, 0);
}

TEST_F(Channel, BadInputClosesTheChannelOnly) {
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"a magic other than 9999", wire(1203, "", 1234)},
      {"a negative body length", wire(1203, "", OV_MAGIC, -5)},
      {"the engine closes", ""},
  };
  for (const Case &c : cases) {
    header_t h{};
    auto link = open_channel("alpha", "eng-1", &h);
    channel_t *ch = channel("eng-1");
    ASSERT_NE(ch, nullptr) << c.what;
    if (c.bytes.empty()) {
      shutdown(link->fd, SHUT_WR);
      channel_read_event_cb(ch->ev, ch);
    } else {
      deliver(*link, ch, c.bytes);
    }
    EXPECT_TRUE(link->closed_within(2000)) << c.what;
    EXPECT_EQ(channel("eng-1"), nullptr) << c.what;
    EXPECT_EQ(_maxchanni, 0) << c.what;
  }
}

// A write that stops inside the header: the rest of the header still goes out in network order.
TEST_F(Channel, AHalfWrittenHeaderStaysInNetworkOrder) {
  int pfd[2];
  ASSERT_EQ(pipe2(pfd, O_NONBLOCK | O_CLOEXEC), 0);
  const int cap = fcntl(pfd[1], F_GETPIPE_SZ);
  const std::string filler(static_cast<size_t>(cap - 40), 'f');
  ASSERT_EQ(write(pfd[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  channel_t ch;
  init_channel_elem(&ch);
  ch.fd = pfd[1];
  ch.svrtype = SVRTYPE_ZSV;
  // Longer than the pipe's atomic size, and 40 bytes past a page: the pipe takes exactly the 40
  // bytes that fit its last page, then is full.
  const std::string body(4096 + 40 - sizeof(header_t), 'z');
  ch.whp = _ovheader_msg_make_with_data(CLIENT_CLOSED, 0, static_cast<int>(body.size()), body.data());
  ASSERT_NE(ch.whp, nullptr);
  ch.whp->clid = 0x01020304;
  ch.whp->seqno = 77;
  EXPECT_EQ(write_to_channel_async(&ch), 1);
  EXPECT_EQ(ch.wlength, 40);
  EXPECT_EQ(ch.whp->msgtype, CLIENT_CLOSED) << "the record stays readable between attempts";
  std::string drained(filler.size(), '\0');
  ASSERT_EQ(read(pfd[0], drained.data(), drained.size()), static_cast<ssize_t>(drained.size()));
  EXPECT_EQ(write_to_channel_async(&ch), 2);
  char out[sizeof(header_t) + 4040];
  ASSERT_EQ(read(pfd[0], out, sizeof out), static_cast<ssize_t>(sizeof out));
  header_t got;
  memcpy(&got, out, sizeof got);
  _ovntoh_header(&got, &got);
  EXPECT_EQ(got.magic, OV_MAGIC);
  EXPECT_EQ(got.msgtype, CLIENT_CLOSED);
  EXPECT_EQ(got.clid, 0x01020304);
  EXPECT_EQ(got.seqno, 77);
  EXPECT_EQ(got.svci.len, static_cast<int>(body.size()));
  EXPECT_EQ(std::string(out + sizeof got, body.size()), body);
  OVMEM_FREE(ch.whp);
  close(pfd[0]);
  close(pfd[1]);
}

TEST_F(Channel, AClientThatLeftIsAnnouncedOnItsEnginesChannel) {
  header_t h{};
  auto chan = open_channel("alpha", "eng-1", &h);
  int s = -1;
  auto req = engine_link(&s);
  ASSERT_TRUE(req->send_raw(v1_register("alpha", records("eng-1"), 0, 0, 0, 1, 4242)));
  turn(s);
  header_t a{};
  ASSERT_EQ(recv(req->fd, &a, sizeof a, MSG_WAITALL), static_cast<ssize_t>(sizeof a));
  const int slot = _ovntoh_header(&a, &a)->svci.cd;
  spr[slot].fclid = 0x0a0b0c0d;  // the request it runs
  spr[slot].seqno = 5;
  EXPECT_EQ(kiv_channel_client_closed(slot), 1);
  header_t m{};
  ASSERT_EQ(recv(chan->fd, &m, sizeof m, MSG_WAITALL), static_cast<ssize_t>(sizeof m));
  _ovntoh_header(&m, &m);
  EXPECT_EQ(m.msgtype, CLIENT_CLOSED);
  EXPECT_EQ(m.clid, 0x0a0b0c0d);
  EXPECT_EQ(m.seqno, 5);
  EXPECT_EQ(m.etc, spr[slot].pid) << "the process id of the link that ran the request";
}

// The engine's number goes with its last request link in this handler, and its group with it:
// the channel that hung off the group must close too, or it would stay open where no keepalive
// check reaches it.
TEST_F(Channel, AnEnginesLastLinkTakesItsChannelWithIt) {
  header_t h{};
  auto chan = open_channel("alpha", "eng-1", &h);
  int s = -1;
  auto req = engine_link(&s);
  ASSERT_TRUE(req->send_raw(v1_register("alpha", records("eng-1"), 0)));
  turn(s);
  header_t a{};
  ASSERT_EQ(recv(req->fd, &a, sizeof a, MSG_WAITALL), static_cast<ssize_t>(sizeof a));
  const int slot = _ovntoh_header(&a, &a)->svci.cd;
  ASSERT_NE(channel("eng-1"), nullptr);
  const int engine = get_zengineno_by_id("eng-1");
  spr_close(slot);
  EXPECT_EQ(kiv_channel_of(kAlpha, engine), nullptr) << "the channel left with the group";
  EXPECT_EQ(svr[kAlpha].grp_spr_count, 0);
  EXPECT_EQ(_maxchanni, 0);
  EXPECT_TRUE(chan->closed_within(2000)) << "the engine sees its channel close";
}

// The bits only the handler sets (cached, shared, internal), sent by an engine with a holder
// count and svci.cd of its choosing: the message is answered and freed as a clean one is. Blocks
// are counted in the allocator's live table.
class ChannelPeerFlags : public Channel {
 protected:
  ovtest::counted_blocks counted_;
  // A message with the given header words, in the engine's byte order.
  static std::string flagged(int msgtype, int flags, int etc, int cd) {
    header_t h{};
    h.magic = OV_MAGIC;
    h.type = TPROC_ZSV;
    h.msgtype = msgtype;
    h.svci.flags = flags;
    h.etc = etc;
    h.svci.cd = cd;
    _ovhton_header(&h, &h);
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
  }
};

TEST_F(ChannelPeerFlags, AMessageWithTheHandlersOwnBitsIsAnsweredAndFreedLikeACleanOne) {
  for (const auto &c : ovtest::kPeerFlagCases) {
    SCOPED_TRACE(c.what);
    header_t h{};
    auto link = open_channel("alpha", "eng-1", &h);
    channel_t *ch = channel("eng-1");
    ASSERT_NE(ch, nullptr);
    const int live = ovmem_table_top;
    ch->nping_cnt = 2;
    deliver(*link, ch, flagged(ovmsg_reply_ok(NPING), c.flags, c.etc, c.cd));
    EXPECT_EQ(ch->nping_cnt, 0);
    EXPECT_EQ(ovmem_table_top, live) << "the ping answer is freed";
    // UNREGISTER is answered in its own buffer, which is freed once the answer is out.
    deliver(*link, ch, flagged(UNREGISTER, c.flags, c.etc, c.cd));
    header_t a{};
    ASSERT_EQ(recv(link->fd, &a, sizeof a, MSG_WAITALL), static_cast<ssize_t>(sizeof a));
    _ovntoh_header(&a, &a);
    EXPECT_EQ(a.msgtype, 1105);
    EXPECT_EQ(a.svci.flags & HP_FLAGS_LOCAL, 0) << "no local bit goes back to the engine";
    EXPECT_EQ(ovmem_table_top, live) << "the answered UNREGISTER is freed";
    EXPECT_EQ(channel("eng-1"), ch) << "the channel stays";
    channel_close(ch);
  }
}

}  // namespace
}  // namespace zsvtest
