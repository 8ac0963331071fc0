// Control messages a server process sends on its own connection: SUSPEND and RESUME of itself,
// and DISCON of a client, answered on that connection.
#include "kiv/route/route_double.h"

namespace {

using namespace routetest;

class KivSprControl : public Double {
 protected:
  std::vector<Frame> written(int s) { return frames(drain(far[static_cast<size_t>(s)])); }
};

TEST_F(KivSprControl, SuspendBlocksTheSlotAndResumeTakesTheNextQueuedRequest) {
  const int s = add_process(0, SVRTYPE_CGI);
  svr[0].status = ST_READY;
  send(s, SUSPEND, "");
  EXPECT_EQ(spr[s].status, ST_BLOCKED);
  auto got = written(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.msgtype, ovmsg_reply_ok(SUSPEND));

  header_t *next = request_packet("/cgi/next");
  next->clid = c->clid;
  next->seqno = 3;
  ASSERT_EQ(enqueue_svr_q_spri(0, next, c->no, -1, -1), 1);
  send(s, RESUME, "");
  EXPECT_EQ(spr[s].status, ST_RUNNING) << "the resumed process took the queued request";
  EXPECT_EQ(svr[0].head, nullptr);
  got = written(s);
  ASSERT_EQ(got.size(), 1u) << "RESUME has no answer; the request is written";
  EXPECT_EQ(got[0].h.msgtype, HTTP_REQUEST);
  EXPECT_EQ(got[0].h.seqno, 3);
}

TEST_F(KivSprControl, ResumeOfASlotThatIsNotBlockedChangesNothing) {
  const int s = add_process(0, SVRTYPE_CGI);
  send(s, RESUME, "");
  EXPECT_EQ(spr[s].status, ST_READY);
  EXPECT_TRUE(written(s).empty());
}

// DISCON from a process: rcode names the handler, svci.cd the client slot; the answer goes back
// on the process's own connection.
TEST_F(KivSprControl, DisconFromAProcessIsAnsweredOnItsConnection) {
  struct Case {
    const char *what;
    int rcode;        // handler index; kiv stands for the node's handler count
    int client;       // client slot; -2 the fixture's client
    int reply;
    int reply_rcode;
    bool closed;
  };
  const int kiv = img.node->kiv;
  const Case cases[] = {
      {"handler index beyond the node", kiv, -2, ovmsg_reply_err(DISCON), OVRC_INDEX_RANGE, false},
      {"negative handler index",        -1,  -2, ovmsg_reply_err(DISCON), OVRC_INDEX_RANGE, false},
      {"client slot out of range",      0,   99, ovmsg_reply_err(DISCON), OVRC_INDEX_RANGE, false},
      {"idle client of this handler",   0,   -2, ovmsg_reply_ok(DISCON),  0,                true},
  };
  const int s = add_process(0, SVRTYPE_CGI);
  c->status = ST_READY;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    header_t h = ovtest::make_header(DISCON, 0);
    h.rcode = k.rcode;
    h.svci.cd = k.client == -2 ? c->no : k.client;
    ovtest::write_all(far[static_cast<size_t>(s)], &h, sizeof h);
    readable(s);
    const auto got = written(s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.msgtype, k.reply);
    EXPECT_EQ(got[0].h.rcode, k.reply_rcode);
    EXPECT_EQ(c->fd < 0, k.closed);
  }
}

}  // namespace
