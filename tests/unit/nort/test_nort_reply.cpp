// The reply as the handler receives it: status-line rewrites, ignored headers, one final reply
// with Content-Length, and chunked pieces once the body passes HttpOutbufSize on HTTP/1.1. The
// connection is one end of a socket pair; the test reads the messages from the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "ovapi.h"
#include "nort.h"
#include "nort_test_program.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovreply.h"
#include "skbuf.h"

namespace {

// One message as the handler end received it. For a reply, rcode carries the HTTP status and body
// holds the header text as well as the content.
struct msg {
  int msgtype, rcode;
  std::string body;
};

class NortReply : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    // Clears the plain kivc_s part only; the fields below then get the values that differ from
    // zero.
    std::memset(static_cast<kivc_s *>(&c_), 0, sizeof(kivc_s));
    c_.fd = sv_[0];
    c_.kivno = 0;
    c_.clifd = -1;
    c_.vhosti = c_.diri = -1;
    nort_web = 1;
    nort_rq.c = &c_;
  }
  void TearDown() override {
    nort_rq.form.clear();
    if (nort_rq.ohp != nullptr) OVMEM_FREE(nort_rq.ohp);
    nort_rq.ohp = nullptr;
    nort_rq.body.clear();
    nort_rq.c = nullptr;
    // nort_rq is global and outlives the fixture. A finished reply refuses further output, so its
    // state must not reach the next test.
    nort_rq.flush = nort_rq.finished = nort_rq.ctype = nort_rq.header_written = 0;
    if (c_.rhp != nullptr) OVMEM_FREE(c_.rhp);
    kivc_paths_release(&c_);
    close(sv_[0]);
    close(sv_[1]);
  }
  // A GET (or HEAD) for /app/svc with the given protocol, and fresh reply blocks.
  void start(int protono, int method = 1, int outbuf = 4096) {
    const std::string path = "/app/svc";
    // The 64 bytes behind the record hold the request's strings. The path needs 9 of them with its
    // NUL.
    const int size = (int)sizeof(http_hdr) + 64;
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + size, "test rq", OVMEM_INIT));
    hp->magic = OV_MAGIC;
    hp->type = 6;
    hp->svci.len = hp->asize = size;
    auto *rq = reinterpret_cast<http_hdr *>(hp + 1);
    rq->protono = protono;
    rq->method = method;
    rq->vhosti = -1;
    std::memcpy(reinterpret_cast<char *>(rq) + sizeof(http_hdr), path.c_str(), path.size() + 1);
    // Strings are named by their offset from the start of the http_hdr, not by a pointer, so the
    // record stays valid when it is copied or sent. The path lies directly behind the record.
    rq->uri[KIVP_URI_PATH] = (int)sizeof(http_hdr);
    c_.rhp = hp;
    c_.protono = protono;
    c_.method = method;
    c_.http_status = 200;
    nort_rq.outbuf_size = outbuf;
    ASSERT_EQ(nort_alloc_outbuf(), 1);
  }
  std::vector<msg> read_all() {
    std::vector<msg> out;
    for (;;) {
      header_t h{};
      // The library has written its messages by the time this runs, so an empty socket means there
      // are no more. Without MSG_DONTWAIT the last round would block.
      if (recv(sv_[1], &h, sizeof h, MSG_DONTWAIT) != (ssize_t)sizeof h) break;
      std::string body((size_t)h.svci.len, '\0');
      if (h.svci.len > 0) {
        EXPECT_EQ(_ovreadn(sv_[1], body.data(), h.svci.len), h.svci.len);
      }
      out.push_back({h.msgtype, h.rcode, body});
    }
    return out;
  }
  int sv_[2] = {-1, -1};
  srv_kivc_t c_{};
};

TEST_F(NortReply, StatusLineRewriteAndIgnoredHeaders) {
  start(HTTP_PROTO_11);
  ASSERT_EQ(ovSetStatus(&nort_svcinfo, 404, nullptr), 1);
  // This text must vanish with the 404 reply. The final Content-Length of 2 shows that only "hi"
  // was counted.
  ovPutStr(&nort_svcinfo, "discarded by the next status");
  ASSERT_EQ(ovSetStatus(&nort_svcinfo, 200, "OK"), 1);
  // Cleared so that the number checked below can only come from the refused status.
  nort_tperrno = 0;
  EXPECT_EQ(ovSetStatus(&nort_svcinfo, 418, nullptr), -1);
  EXPECT_EQ(nort_tperrno, NORT_EINVAL);
  // The call reports success although the header is dropped, so a service that sets its own length
  // does not see an error.
  EXPECT_EQ(ovPutHdr(&nort_svcinfo, "content-length", "5"), 1);
  ASSERT_EQ(ovPutHdr(&nort_svcinfo, "X-A", "1"), 1);
  ASSERT_EQ(ovSetHdr(&nort_svcinfo, "X-A", "2"), 1);
  ASSERT_EQ(ovPutHdr(&nort_svcinfo, "Content-Type", "text/plain"), 1);
  ovPutStr(&nort_svcinfo, "hi");
  ASSERT_EQ(nort_send_final(), 1);
  const auto m = read_all();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].msgtype, HTTP_REPLY);
  EXPECT_EQ(m[0].rcode, 200);
  const std::string &t = m[0].body;
  // "HTTP/1.1 404 Not Found" shrank to "HTTP/1.1 200 OK" padded with blanks to the old CR LF.
  EXPECT_EQ(t.substr(0, t.find("\r\n")), "HTTP/1.1 200 OK       ") << t;
  // The true length is 2, so a "5" before a line end could only be the service's value.
  EXPECT_EQ(t.find("5\r\n"), std::string::npos) << "Content-Length from the service must be ignored: " << t;
  EXPECT_EQ(t.find("X-A: 1"), std::string::npos) << t;
  EXPECT_NE(t.find("X-A: 2\r\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Content-Type: text/plain"), std::string::npos) << t;
  // The tail is 17 characters of header, two line ends of 2 each and the 2 bytes of body, 23
  // together. It also shows that Content-Length is the last header.
  EXPECT_EQ(t.substr(t.size() - 23), "Content-Length: 2\r\n\r\nhi") << t;
  nort_tperrno = 0;
  EXPECT_EQ(ovPutStr(&nort_svcinfo, "late"), -1) << "output after the final reply";
  EXPECT_EQ(nort_tperrno, NORT_EINVAL);
}

// Decodes a chunked body; false when it is malformed or has no last chunk.
bool dechunk(const std::string &in, std::string *out) {
  size_t pos = 0;
  for (;;) {
    const size_t eol = in.find("\r\n", pos);
    if (eol == std::string::npos) return false;
    // Chunk sizes are hexadecimal: "1000" stands for 4096 bytes.
    const size_t n = std::stoul(in.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    // After the zero chunk exactly one empty line may remain; anything behind it makes the body
    // invalid.
    if (n == 0) return in.substr(pos) == "\r\n";
    if (in.compare(pos + n, 2, "\r\n") != 0) return false;
    *out += in.substr(pos, n);
    // Steps over the data and the line end that closes the chunk, to the next size line.
    pos += n + 2;
  }
}

TEST_F(NortReply, ChunkedAfterTheFirstFlushOnHttp11) {
  start(HTTP_PROTO_11);
  const std::string block(512, 'x');
  // 19 puts of 512 make 9728 bytes, and the put below adds the remaining 272. Eight puts fill the
  // 4096-byte limit exactly, which gives the first chunk its size of 1000 hex.
  for (int i = 0; i < 10000 / 512; ++i) ASSERT_EQ(ovPut(&nort_svcinfo, block.data(), 512), 1);
  ASSERT_EQ(ovPut(&nort_svcinfo, block.data(), 10000 % 512), 1);
  ASSERT_EQ(nort_send_final(), 1);
  const auto m = read_all();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].msgtype, HTTP_REPLY_PART);
  EXPECT_EQ(m[1].msgtype, HTTP_REPLY_PART);
  EXPECT_EQ(m[2].msgtype, HTTP_REPLY);
  const size_t head_end = m[0].body.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  // Keeps the line end of the last header, so the search for a whole header line also works when
  // that header comes last.
  const std::string head = m[0].body.substr(0, head_end + 2);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  // The chunks run on across messages: only the first message has headers to skip, and the last
  // one brings the zero chunk.
  const std::string stream = m[0].body.substr(head_end + 4) + m[1].body + m[2].body;
  EXPECT_EQ(stream.substr(0, 6), "1000\r\n");
  std::string body;
  ASSERT_TRUE(dechunk(stream, &body)) << stream.substr(stream.size() - 20);
  EXPECT_EQ(body, std::string(10000, 'x'));
}

TEST_F(NortReply, Http10GetsOneReplyWithContentLength) {
  start(HTTP_PROTO_10);
  const std::string block(512, 'x');
  // 20 puts of 500 bytes make 10000, more than twice the 4096-byte limit. HTTP/1.0 has no chunked
  // encoding, so everything must be held back until the length is known.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ovPut(&nort_svcinfo, block.data(), 500), 1);
  EXPECT_EQ(ovFlush(&nort_svcinfo), 1) << "a flush does nothing below HTTP/1.1";
  ASSERT_EQ(nort_send_final(), 1);
  const auto m = read_all();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].msgtype, HTTP_REPLY);
  const std::string &t = m[0].body;
  ASSERT_NE(t.find("Content-Length: 10000\r\n\r\n"), std::string::npos) << t.substr(0, 200);
  EXPECT_EQ(t.substr(t.find("\r\n\r\n") + 4), std::string(10000, 'x'));
}

TEST_F(NortReply, HeadFlushSendsHeadersThenOnlyTheClosingLine) {
  // Method 4 makes this a HEAD request: the output calls work as usual, but none of their text may
  // reach the handler.
  start(HTTP_PROTO_11, 4);
  ovPutStr(&nort_svcinfo, "body of a HEAD");
  ASSERT_EQ(ovFlush(&nort_svcinfo), 1);
  ovPutStr(&nort_svcinfo, "more");
  ASSERT_EQ(nort_send_final(), 1);
  const auto m = read_all();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].body.find("body"), std::string::npos);
  // The flushed headers end with the line end of the last one. The empty line that closes them is
  // the whole body of the final message.
  EXPECT_EQ(m[0].body.substr(m[0].body.size() - 2), "\r\n");
  EXPECT_EQ(m[1].msgtype, HTTP_REPLY);
  EXPECT_EQ(m[1].body, "\r\n");
}

TEST_F(NortReply, InternalRedirectCarriesHeaderLinesAndNotes) {
  start(HTTP_PROTO_11);
  std::snprintf(kivc_paths(&c_)->virtualpath, sizeof kivc_paths(&c_)->virtualpath, "/app/svc");
  ASSERT_GE(write_str_to_obuf("X-Kept: 1\r\n", &c_.hdrs_out), 0);
  ASSERT_GE(write_str_to_obuf("Set-Cookie: e=1\r\n", &c_.err_hdrs_out), 0);
  SKBUF *notes = skbcreate(0);
  ASSERT_NE(notes, nullptr);
  ASSERT_EQ(skbput(notes, "trail", "first-hop"), 1);
  // The connection only points at the block inside the SKBUF. The notes must therefore live until
  // the comparison below and be freed through skbfree.
  c_.notes = skb_header(notes);
  SKBUF *params = skbcreate(0);
  ASSERT_EQ(skbput(params, "k", "v"), 1);

  ASSERT_EQ(ovInclude(&nort_svcinfo, "other", params), 1);
  // The message has been written by now, and the parameters still belong to the caller.
  skbfree(params);
  const auto m = read_all();
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].msgtype, REDIRECT);
  const std::string &b = m[0].body;
  const auto *rq = reinterpret_cast<const http_hdr *>(b.data());
  // These are offsets from the start of the record. The checks for more than 0 come first because
  // an unset offset would point at the record itself.
  ASSERT_GT(rq->hdrs_out, 0);
  ASSERT_GT(rq->err_hdrs_out, 0);
  ASSERT_GT(rq->notes, 0);
  EXPECT_STREQ(b.data() + rq->hdrs_out, "X-Kept: 1\r\n");
  EXPECT_STREQ(b.data() + rq->err_hdrs_out, "Set-Cookie: e=1\r\n");
  const header_t *nh = c_.notes;
  // Checks that the carried block ends inside the message before memcmp reads it.
  ASSERT_LE((size_t)rq->notes + OVMSG_HDR_SIZE + (size_t)nh->svci.len, b.size());
  EXPECT_EQ(std::memcmp(b.data() + rq->notes + OVMSG_HDR_SIZE, nh + 1, (size_t)nh->svci.len), 0)
      << "the notes travel whole, behind their message header";
  EXPECT_EQ(rq->used, (int)b.size()) << "the record's used length covers the carried blocks";

  // TearDown does not release these blocks, so the test does, and then clears the pointers so that
  // the connection keeps none to freed memory.
  OVMEM_FREE(c_.hdrs_out);
  OVMEM_FREE(c_.err_hdrs_out);
  skbfree(notes);
  c_.hdrs_out = c_.err_hdrs_out = c_.notes = nullptr;
}

}  // namespace
