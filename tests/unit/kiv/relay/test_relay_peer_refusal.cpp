// A message handed to a peer link (the manager's, another handler's) belongs to the link from
// then on, sent or not: a link that cannot queue it frees it itself, and the sender must not
// free it again. The link here has a message pending, so the new one must be queued, and the
// queue's cell is refused.
#include "kiv/route/route_double.h"
#include "relay/kiv_relay.h"
#include "session/kiv_session.h"
#include "test_alloc_refusal.h"

namespace {

using namespace routetest;

constexpr int kPeerKivi = 1;
constexpr int kPeerLink = TPROC_SLOT_KIV0 + kPeerKivi;

class KivPeerRefusal : public Double {
 protected:
  // Link i holds a pending message, as when a write is under way.
  void busy(int i) {
    if (tproc[i].fd < 0) {
      ASSERT_EQ(tproc_add(peer.a, TPROC_KIV, i, nullptr), 1);
      peer.a = -1;
    }
    if (tproc[i].whp == nullptr) tproc[i].whp = _ovheader_msg_make(NPING, 0);
    ASSERT_NE(tproc[i].whp, nullptr);
    tproc[i].wlength = 0;
  }
  ovtest::SocketPair peer;
};

TEST_F(KivPeerRefusal, MessageALinkCannotQueueIsFreedOnce) {
  if (!ovtest::refuse_allocs(0)) GTEST_SKIP() << "the release build has no allocation seam";
  struct Case {
    const char *what;
    int link;
    int want;
    // Builds what is sent (every allocation before the refused one) and sends it.
    int (*send)(int s);
  };
  const Case cases[] = {
      {"the answer to a pending suspend, to the manager", TPROC_SLOT_MOX, 1,
       [](int s) {
         svr[0].status = ST_BLOCKED;
         svr[0].hp = _ovheader_msg_make(SUSPEND, 0);
         ovtest::refuse_allocs(1);
         return kiv_spr_after_release(s, false);
       }},
      {"a reply forwarded to the handler its client belongs to", kPeerLink, -1,
       [](int s) {
         header_t *hp = _ovheader_msg_make(HTTP_REPLY, 200);
         hp->clid = kiv_make_clid(my_nodeno, kPeerKivi, 1);
         ovtest::refuse_allocs(1);
         return process_return_msg_with_forward(s, hp);
       }},
      {"a session message for the handler that owns the session", kPeerLink, -1,
       [](int) {
         header_t *hp = _ovheader_msg_make(SESSION_MSG, 0);
         ovtest::refuse_allocs(1);
         return kiv_session_io_to_kiv(kPeerKivi, hp);
       }},
  };
  const int s = add_process(0, SVRTYPE_CGI);
  for (const Case &k : cases) {
    busy(k.link);
    EXPECT_EQ(k.send(s), k.want) << k.what;
    EXPECT_EQ(ovtest::alloc_refusals_left(), 0) << k.what << ": the queue's cell was asked for";
    EXPECT_EQ(tproc[k.link].q.count, 0) << k.what;
    ovtest::refuse_allocs(0);
  }
}

}  // namespace
