// A client that goes away while a server process works for it: the process is told, and the
// request the slot keeps is freed exactly once, even while it is still being written.
#include "kiv/route/route_double.h"

namespace {

using namespace routetest;

// The base fixture supplies client c, the slots and the far ends. Each test ends the client with
// kiv_spr_client_closed(c) and then checks two places that can point at the same request:
// saved_rhp, the slot's copy, and the writer's whp or wq.
class KivSprClientGone : public Double {
 protected:
  // A CGI process working for the client, its request (kept by the slot) on the wire.
  int writing_process(int written, std::string *body = nullptr) {
    const int s = add_process(0, SVRTYPE_CGI);
    bind(s, c);
    const std::string b = writing_request(s, written);
    if (body != nullptr) *body = b;
    return s;
  }
};

// Ten bytes of the header are already out when the client leaves. The writer must then send the
// remaining OVMSG_HDR_SIZE - 10 header bytes and the whole body, or the process would be left with
// half a message.
TEST_F(KivSprClientGone, RequestStillBeingWrittenGoesOutWholeAndIsFreedOnce) {
  constexpr int kWritten = 10;
  std::string body;
  const int s = writing_process(kWritten, &body);
  spr_t &p = spr[s];
  kiv_spr_client_closed(c);
  EXPECT_EQ(p.client_status, ST_CLIENT_ABEND) << "the process is told its client left";
  EXPECT_EQ(p.saved_rhp, nullptr) << "the slot no longer keeps the request";
  ASSERT_NE(p.whp, nullptr) << "the request being written stays the writer's";
  reply_to_server(s);
  EXPECT_EQ(p.whp, nullptr) << "the write finished";
  const std::string got = drain(far[static_cast<size_t>(s)]);
  ASSERT_EQ(got.size(), OVMSG_HDR_SIZE - kWritten + body.size()) << "the process reads the rest of the request";
  EXPECT_EQ(got.substr(OVMSG_HDR_SIZE - kWritten), body) << "the request's bytes, not freed memory";
}

// Here whp holds another message and the request sits in wq, so the writer's claim must be found
// in the queue too. The expected size is the first message's header less 10 bytes, then a full
// header and the body.
TEST_F(KivSprClientGone, RequestQueuedBehindAnotherMessageStillGoesOutWhole) {
  constexpr int kWritten = 10;
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  const std::string body = queued_request(s, kWritten);
  spr_t &p = spr[s];
  kiv_spr_client_closed(c);
  EXPECT_EQ(p.saved_rhp, nullptr) << "the slot no longer keeps the request";
  ASSERT_EQ(p.wq.count, 1) << "the queued request stays the writer's";
  reply_to_server(s);
  EXPECT_EQ(p.whp, nullptr) << "the writes finished";
  const std::string got = drain(far[static_cast<size_t>(s)]);
  ASSERT_EQ(got.size(), OVMSG_HDR_SIZE - kWritten + OVMSG_HDR_SIZE + body.size())
      << "the rest of the first message, then the whole request";
  EXPECT_EQ(got.substr(got.size() - body.size()), body) << "the request's bytes, not freed memory";
}

// The client leaves first, so the writer alone still holds the request, and spr_close has to let
// go of it without finishing the write.
TEST_F(KivSprClientGone, RequestStillBeingWrittenIsFreedOnceWhenTheLinkCloses) {
  const int s = writing_process(10);
  kiv_spr_client_closed(c);
  EXPECT_EQ(spr_close(s), kiv_spr_close_result::closed);
  EXPECT_EQ(spr[s].whp, nullptr);
  EXPECT_EQ(spr[s].saved_rhp, nullptr);
}

// With no write under way, no later step would release the request, so the client's leaving must
// do it.
TEST_F(KivSprClientGone, WrittenRequestIsFreedWhenTheClientLeaves) {
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  kiv_spr_client_closed(c);
  EXPECT_EQ(spr[s].saved_rhp, nullptr) << "nothing writes it: it goes at once";
  EXPECT_EQ(spr[s].status, ST_CLIENT_ABEND);
}

}  // namespace
