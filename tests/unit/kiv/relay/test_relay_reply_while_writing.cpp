// A script process that answers before it has read its whole request: the request the slot
// keeps is then still the writer's message (being written, or queued behind one), and the end
// of the reply must neither free it under the writer nor hand the writer's copy to the access
// log.
#include "kiv/route/route_double.h"
#include "relay/kiv_relay.h"

namespace {

using namespace routetest;

constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr char kError[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Where the writer has the kept request when the reply ends.
enum class held { partly_written, unwritten, queued };

struct Case {
  const char *what;
  held where;
  int written;          // bytes of the message being written already out
  int rcode;
  const char *reply;
};

const Case kCases[] = {
    {"final reply while the request is half out", held::partly_written, 10, 200, kReply},
    {"error reply while the request is half out", held::partly_written, OVMSG_HDR_SIZE + 4, 404, kError},
    {"final reply before any byte of the request", held::unwritten, 0, 200, kReply},
    {"final reply while the request waits behind a message", held::queued, 10, 200, kReply},
};

std::string path_of(const header_t *rq) {
  const char *s = rq != nullptr ? kivp_str_at(rq, request_of(rq)->uri[KIVP_URI_PATH]) : nullptr;
  return s != nullptr ? s : "<none>";
}

class KivRelayReplyWhileWriting : public Double, public ::testing::WithParamInterface<Case> {
 protected:
  // What the process must still read: the rest of the message being written. A message of
  // which nothing went out is dropped with the reply's end, as every unwritten one.
  std::string hold_request(int s, const Case &k) {
    if (k.where == held::queued) {
      // The release drops what waits behind the message being written, the request with it.
      queued_request(s, k.written);
      return std::string(static_cast<size_t>(OVMSG_HDR_SIZE - k.written), '?');
    }
    const std::string body = writing_request(s, k.written);
    if (k.where == held::unwritten) return "";
    std::string rest(static_cast<size_t>(OVMSG_HDR_SIZE - std::min(k.written, OVMSG_HDR_SIZE)), '?');
    return rest + body.substr(static_cast<size_t>(std::max(0, k.written - OVMSG_HDR_SIZE)));
  }
};

TEST_P(KivRelayReplyWhileWriting, WriterKeepsItsMessageAndTheAccessLogKeepsTheRequest) {
  const Case &k = GetParam();
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  spr_t &p = spr[s];
  const std::string want = hold_request(s, k);
  c->flags |= CLI_HOLD_WRITE;  // the reply waits with the request its log line names
  send(s, HTTP_REPLY, k.reply, k.rcode);
  EXPECT_EQ(p.status, ST_READY) << k.what << ": the process's turn ended";
  EXPECT_EQ(p.saved_rhp, nullptr) << k.what;
  EXPECT_EQ(path_of(c->saved_rhp), "/cgi/x") << k.what << ": the access log names the request";
  EXPECT_EQ(c->http_status, k.rcode) << k.what;

  // The writer goes on with what it holds: the process reads the rest of its stream whole.
  reply_to_server(s);
  EXPECT_EQ(p.whp, nullptr) << k.what << ": the write finished";
  const std::string got = drain(far[static_cast<size_t>(s)], nullptr, 50);
  ASSERT_EQ(got.size(), want.size()) << k.what;
  const size_t head = std::min(got.size(), static_cast<size_t>(OVMSG_HDR_SIZE - std::min(k.written, OVMSG_HDR_SIZE)));
  EXPECT_EQ(got.substr(head), want.substr(head)) << k.what << ": the request's bytes, not freed memory";

  // The reply goes out and ends the request with its access-log line.
  c->flags &= ~CLI_HOLD_WRITE;
  c->whp = dequeue_cli_q(c);
  reply_to_client(c->no);
  EXPECT_EQ(drain(tcp.b, nullptr, 50), k.reply) << k.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, KivRelayReplyWhileWriting, ::testing::ValuesIn(kCases));

}  // namespace
