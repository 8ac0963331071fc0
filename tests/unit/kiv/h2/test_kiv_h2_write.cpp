// Reply packets written by the HTTP/2 writer to a real socket without TLS: what the peer reads is
// one HEADERS frame (with CONTINUATION frames for a head over the client's frame size) that
// decodes to the reply head, then DATA frames within that frame size that carry the body whole
// and in order, the last ending the stream, whether the socket
// takes the frames at once or a little at a time. A shared packet (a cached reply) is never
// written into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "kiv_h2_fixture.h"
#include "ovhttp_packet.h"
#include "ovreply.h"

namespace {

using h2test::Conn;

using KivH2Write = Conn;

struct Peer {
  int fd[2] = {-1, -1};
  ~Peer() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

header_t *reply_packet(const std::string &text) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + text.size(), "test reply", OVMEM_HEADER));
  set_http_hp(hp, static_cast<int>(OVMSG_HDR_SIZE + text.size()));
  hp->msgtype = HTTP_REPLY;
  hp->svci.len = static_cast<int>(text.size());
  std::memcpy(hp + 1, text.data(), text.size());
  return hp;
}

// Everything readable now, without waiting.
std::string drain(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else break;
  }
  return got;
}

struct Parsed {
  int headers = 0, continuations = 0, data = 0, end_stream = 0, other = 0;
  bool block_ended = false;  // END_HEADERS on the last frame of the header block
  size_t biggest = 0;
  bool ended_last = false;
  std::string body;
  std::map<std::string, std::string> fields;
  bool whole = true;  // no cut frame at the end
};

Parsed parse(const std::string &wire, nghttp2_hd_inflater *inf) {
  Parsed p;
  size_t at = 0;
  while (at + H2_FRAME_HDR <= wire.size()) {
    const auto *h = reinterpret_cast<const unsigned char *>(wire.data() + at);
    const size_t len = static_cast<size_t>(h[0]) << 16 | static_cast<size_t>(h[1]) << 8 | h[2];
    if (at + H2_FRAME_HDR + len > wire.size()) break;
    const auto *payload = h + H2_FRAME_HDR;
    p.biggest = std::max(p.biggest, len);
    p.ended_last = (h[4] & H2_FLAG_END_STREAM) != 0;
    if (p.ended_last) p.end_stream++;
    if (h[3] == H2_HEADERS || h[3] == H2_CONTINUATION) {
      (h[3] == H2_HEADERS ? p.headers : p.continuations)++;
      p.block_ended = (h[4] & H2_FLAG_END_HEADERS) != 0;
      const unsigned char *in = payload;
      size_t left = len;
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        const ssize_t r = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, p.block_ended ? 1 : 0);
        if (r < 0) {
          p.fields["(inflate error)"] = std::to_string(r);
          break;
        }
        in += r;
        left -= static_cast<size_t>(r);
        if (flags & NGHTTP2_HD_INFLATE_EMIT)
          p.fields[std::string(reinterpret_cast<char *>(nv.name), nv.namelen)] =
              std::string(reinterpret_cast<char *>(nv.value), nv.valuelen);
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inf);
          break;
        }
        if (left == 0 && !p.block_ended) break;
        if (r == 0 && left == 0) break;
      }
    } else if (h[3] == H2_DATA) {
      p.data++;
      p.body.append(reinterpret_cast<const char *>(payload), len);
    } else {
      p.other++;
    }
    at += H2_FRAME_HDR + len;
  }
  p.whole = at == wire.size();
  return p;
}

TEST_F(KivH2Write, ReplyFramesReachThePeerWholeAtEverySocketPace) {
  handshake();
  nghttp2_hd_inflater *inf = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
  struct Case {
    size_t body;
    int sndbuf;  // 0: the system's, else a small send buffer so the socket takes the frames in parts
    bool shared;
    int big_fields;  // header lines of 8000 bytes each that do not compress: a block over one frame
  };
  const Case cases[] = {{1, 0, false, 0},      {612, 0, false, 0},      {4096, 0, true, 0},     {16384, 0, false, 0},
                        {16385, 0, false, 0},  {40000, 0, true, 0},     {4096, 4096, true, 0},  {40000, 4096, false, 0},
                        {200000, 4096, true, 0}, {300000, 0, false, 0}, {612, 0, false, 3},     {40000, 4096, true, 5}};
  uint32_t sid = 1;
  for (const Case &k : cases) {
    SCOPED_TRACE("body " + std::to_string(k.body) + " sndbuf " + std::to_string(k.sndbuf) + (k.shared ? " shared" : "") +
                 " big fields " + std::to_string(k.big_fields));
    Peer peer;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, peer.fd), 0);
    ASSERT_EQ(fcntl(peer.fd[0], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(peer.fd[1], F_SETFL, O_NONBLOCK), 0);
    if (k.sndbuf > 0) {
      ASSERT_EQ(setsockopt(peer.fd[0], SOL_SOCKET, SO_SNDBUF, &k.sndbuf, sizeof k.sndbuf), 0);
    }
    c->fd = peer.fd[0];

    stream_s *s = init_stream(h2c(), sid);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(add_current_stream(h2c(), s), 1) << last_error;
    // The body fits the stream's window: the case is the framing, not flow control.
    s->send_window = h2c()->send_window = H2_MAX_WINDOW;
    h2c()->served.sid = sid;
    h2c()->served.stream_pending = 1;
    h2c()->served.headers_send = 0;

    std::string body(k.body, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(k.body) +
                             "\r\nConnection: keep-alive\r\n";
    std::string big;
    for (int f = 0; f < k.big_fields; ++f) {
      std::string v(8000, '\0');
      uint32_t x = 2463534242u + static_cast<uint32_t>(f);
      for (char &ch : v) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = static_cast<char>(0x21 + x % 94);  // visible bytes, no pattern Huffman codes shrink much
      }
      big += "X-Big-" + std::to_string(f) + ": " + v + "\r\n";
    }
    head += big + "\r\n";
    header_t *hp = reply_packet(head + body);
    std::string before;
    if (k.shared) {
      // A cached reply: shared by its clients, freed by its cache, never written into.
      hp->svci.flags |= HP_FLAG_SHARED;
      hp->etc = 2;
      before.assign(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
    }
    c->whp = hp;
    c->wlength = 0;
    std::string wire;
    int rounds = 0;
    for (int r = kiv_h2_reply_to_client(c); c->whp != nullptr && rounds < 10000; ++rounds) {
      ASSERT_GE(r, 0);
      wire += drain(peer.fd[1]);
      r = kiv_h2_reply_to_client(c);
    }
    wire += drain(peer.fd[1]);
    EXPECT_EQ(c->whp, nullptr) << "the writer did not finish";
    if (k.sndbuf > 0 && k.body >= 40000) {
      EXPECT_GT(rounds, 0) << "the socket took everything at once: no part was queued";
    }

    Parsed p = parse(wire, inf);
    EXPECT_TRUE(p.whole);
    EXPECT_EQ(p.headers, 1);
    EXPECT_TRUE(p.block_ended);
    if (k.big_fields > 0) {
      EXPECT_GT(p.continuations, 0) << "a header block over the frame size needs CONTINUATION frames";
      EXPECT_EQ(p.fields["x-big-0"].size(), 8000u);
    }
    EXPECT_EQ(p.other, 0);
    EXPECT_EQ(p.fields[":status"], "200");
    EXPECT_EQ(p.fields["content-length"], std::to_string(k.body));
    EXPECT_EQ(p.fields["content-type"], "text/plain");
    EXPECT_EQ(p.fields.count("connection"), 0u);
    EXPECT_EQ(p.data, static_cast<int>((k.body + H2_DEFAULT_FRAME - 1) / H2_DEFAULT_FRAME));
    EXPECT_LE(p.biggest, static_cast<size_t>(H2_DEFAULT_FRAME)) << "a frame over the client's frame size";
    EXPECT_EQ(p.end_stream, 1);
    EXPECT_TRUE(p.ended_last);
    EXPECT_TRUE(p.body == body) << "body of " << p.body.size() << " bytes differs";
    EXPECT_EQ(h2c()->served.sid, 0u) << "the stream did not pass its end steps";
    EXPECT_EQ(get_stream_by_id(sid, h2c()), nullptr);
    if (k.shared) {
      EXPECT_EQ(hp->etc, 1) << "the shared packet's hold was not given back once";
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len)), before);
      OVMEM_FREE(hp);
    }
    c->fd = -1;
    sid += 2;
  }
  nghttp2_hd_inflate_del(inf);
}

}  // namespace
