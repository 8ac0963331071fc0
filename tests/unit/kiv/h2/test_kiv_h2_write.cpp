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
#include <tuple>
#include <utility>
#include <vector>

#include "kiv_h2_fixture.h"
#include "ovalog.h"
#include "ovhttp_packet.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "core/kiv_core_reply_head.h"

namespace {

using h2test::Conn;
using h2test::Encoder;
using h2test::frame;
using h2test::Frame;

using KivH2Write = Conn;

struct Peer {
  int fd[2] = {-1, -1};
  ~Peer() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

// The connection writes into one end of a socket pair; the test reads the other without waiting.
void attach(cli_t *c, Peer &peer) {
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, peer.fd), 0);
  ASSERT_EQ(fcntl(peer.fd[1], F_SETFL, O_NONBLOCK), 0);
  c->fd = peer.fd[0];
}

using h2test::reply_packet;

// Everything readable now, without waiting.
// A reader's pass that leaves the connection going: neither an error nor an error reply.
bool read_goes_on(kiv_read r) { return r != kiv_read::failed && r != kiv_read::refused; }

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
  std::vector<std::pair<std::string, std::string>> list;  // the decoded fields in order
  bool whole = true;  // no cut frame at the end
  std::string first_block;  // the payload of the first HEADERS frame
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
      if (h[3] == H2_HEADERS && p.headers == 0) p.first_block.assign(reinterpret_cast<const char *>(payload), len);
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
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
          p.list.emplace_back(std::string(reinterpret_cast<char *>(nv.name), nv.namelen),
                              std::string(reinterpret_cast<char *>(nv.value), nv.valuelen));
          p.fields[p.list.back().first] = p.list.back().second;
        }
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

// The connection writes into one end of a socket pair (both ends non-blocking) with a send
// buffer of sndbuf bytes (0: the system's), so that a small one takes the frames in parts.
void attach_paced(cli_t *c, Peer &peer, int sndbuf) {
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, peer.fd), 0);
  ASSERT_EQ(fcntl(peer.fd[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(peer.fd[1], F_SETFL, O_NONBLOCK), 0);
  if (sndbuf > 0) {
    ASSERT_EQ(setsockopt(peer.fd[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  }
  c->fd = peer.fd[0];
}

// Stream sid opened and served by the connection record t, its request ended: it is served.
// The body fits the stream's window: the cases are the framing, not flow control.
void serve_stream(Conn &t, uint32_t sid) {
  stream_s *s = init_stream(t.h2c(), sid);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(add_current_stream(t.h2c(), s), 1) << t.last_error;
  s->node->state |= H2_NODE_END_STREAM;
  s->send_window = t.h2c()->send_window = H2_MAX_WINDOW;
  t.h2c()->served.sid = sid;
  t.h2c()->served.stream_pending = 1;
  t.h2c()->served.headers_send = 0;
}

// n header lines of 8000 visible bytes each with no pattern Huffman codes shrink much: a block
// over one frame.
std::string big_lines(int n) {
  std::string lines;
  for (int f = 0; f < n; ++f) {
    std::string v(8000, '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(f);
    for (char &ch : v) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      ch = static_cast<char>(0x21 + x % 94);
    }
    lines += "X-Big-" + std::to_string(f) + ": " + v + "\r\n";
  }
  return lines;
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
    ASSERT_NO_FATAL_FAILURE(attach_paced(c, peer, k.sndbuf));
    ASSERT_NO_FATAL_FAILURE(serve_stream(*this, sid));

    std::string body(k.body, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(k.body) +
                             "\r\nConnection: keep-alive\r\n";
    head += big_lines(k.big_fields) + "\r\n";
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

// One shared answer written on a fresh stream, announced with f (null: not announced), as the
// peer reads it. The packet's hold is given back once by the writer and once by the announcement.
Parsed frame_answer(Conn &t, const std::string &text, h2_head_fields *f, uint32_t sid, nghttp2_hd_inflater *inf) {
  Parsed p;
  Peer peer;
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, peer.fd), 0);
  fcntl(peer.fd[0], F_SETFL, O_NONBLOCK);
  fcntl(peer.fd[1], F_SETFL, O_NONBLOCK);
  cli_t *c = t.c;
  c->fd = peer.fd[0];
  stream_s *s = init_stream(t.h2c(), sid);
  EXPECT_EQ(add_current_stream(t.h2c(), s), 1);
  s->node->state |= H2_NODE_END_STREAM;  // the request ended: it is served
  s->send_window = t.h2c()->send_window = H2_MAX_WINDOW;
  t.h2c()->served.sid = sid;
  t.h2c()->served.stream_pending = 1;
  t.h2c()->served.headers_send = 0;
  header_t *hp = reply_packet(text);
  hp->svci.flags |= HP_FLAG_SHARED;
  hp->etc = 2;  // the cache's element and this client
  if (f != nullptr) {
    h2_announce_head_fields(c, hp, f);
    EXPECT_EQ(hp->etc, 3);
  }
  c->whp = hp;
  c->wlength = 0;
  std::string wire;
  for (int r = kiv_h2_reply_to_client(c), rounds = 0; c->whp != nullptr && r >= 0 && rounds < 1000; ++rounds) {
    wire += drain(peer.fd[1]);
    r = kiv_h2_reply_to_client(c);
  }
  wire += drain(peer.fd[1]);
  EXPECT_EQ(c->whp, nullptr);
  EXPECT_EQ(t.h2c()->announced, nullptr) << "the announcement outlived its stream";
  EXPECT_EQ(hp->etc, 1) << "the answer's holds were not given back once each";
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len)), text)
      << "the shared answer was written into";
  OVMEM_FREE(hp);
  c->fd = -1;
  return parse(wire, inf);
}

// An answer of the cache announced with the fields of its stored block (parsed once, when the
// reply was stored) reaches the peer with exactly the header list and body it has when its whole
// head is parsed; the lines made per answer (status, Date, Age, the connection lines) still come
// from the answer itself.
TEST_F(KivH2Write, AnnouncedStoredFieldsGiveTheSameHeaderList) {
  handshake();
  nghttp2_hd_inflater *inf = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
  const std::string date = "Date: Sun, 20 Dec 2026 04:00:00 GMT\r\n";
  std::string fifty;
  for (int i = 0; i < 47; ++i) fifty += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char *what;
    std::string status, block, tail;
    size_t body;
  };
  const Case cases[] = {
      {"static file", "HTTP/1.1 200 OK\r\n",
       "Content-Type: text/html\r\nLast-Modified: Thu, 17 Dec 2026 11:00:00 GMT\r\nETag: \"1b-264\"\r\n"
       "Accept-Ranges: bytes\r\nContent-Length: 612\r\n",
       date + "Age: 0\r\n", 612},
      {"gzip variant with keep-alive lines", "HTTP/1.1 200 OK\r\n",
       "Content-Type: text/css\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\nContent-Length: 4096\r\n",
       date + "Age: 7\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=300, max=100\r\n", 4096},
      {"cookies, mixed case, no blank, a tab", "HTTP/1.0 200 OK\r\n",
       "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\nX-Mixed-CASE:tight\r\nX-Tab:\tv\r\nContent-Length: 20\r\n",
       date + "Age: 120\r\nConnection: close\r\n", 20},
      {"hop fields in the block", "HTTP/1.1 200 OK\r\n",
       "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\nProxy-Connection: x\r\nServer: s\r\n", date + "Age: 0\r\n",
       40000},
      {"empty block", "HTTP/1.1 200 OK\r\n", "", date + "Age: 0\r\n", 1},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n", "ETag: \"x\"\r\n", date + "Age: 0\r\n", 0},
      {"head only", "HTTP/1.1 200 OK\r\n", "Content-Type: text/plain\r\nContent-Length: 612\r\n", date + "Age: 0\r\n", 0},
      {"partial", "HTTP/1.1 206 Partial Content\r\n", "Content-Range: bytes 0-9/612\r\nContent-Length: 10\r\n",
       date + "Age: 3\r\n", 10},
      {"as many fields as a head may have", "HTTP/1.1 200 OK\r\n", fifty + "Content-Length: 5\r\n", date + "Age: 0\r\n", 5},
  };
  uint32_t sid = 1;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    std::string body(k.body, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    const std::string text = k.status + k.block + k.tail + "\r\n" + body;
    const Parsed parsed = frame_answer(*this, text, nullptr, sid, inf);
    sid += 2;
    h2_head_fields *f = h2_head_fields_make(k.block.data(), static_cast<int>(k.block.size()));
    ASSERT_NE(f, nullptr);
    const Parsed announced = frame_answer(*this, text, f, sid, inf);
    sid += 2;
    h2_head_fields_drop(f);
    ASSERT_FALSE(parsed.list.empty());
    EXPECT_EQ(announced.list, parsed.list);
    EXPECT_TRUE(announced.body == parsed.body);
    EXPECT_TRUE(parsed.body == body);
    EXPECT_EQ(announced.headers, 1);
    EXPECT_EQ(announced.end_stream, 1);
    EXPECT_EQ(parsed.fields.count("date"), 1u);
  }
  // The announced fields are what the frame carries for the block: a block told apart from the
  // packet's by one value shows which of the two was sent.
  const std::string text = "HTTP/1.1 200 OK\r\nETag: \"x\"\r\n" + date + "\r\nbody";
  const std::string told = "ETag: \"y\"\r\n";
  h2_head_fields *f = h2_head_fields_make(told.data(), static_cast<int>(told.size()));
  ASSERT_NE(f, nullptr);
  Parsed p = frame_answer(*this, text, f, sid, inf);
  sid += 2;
  h2_head_fields_drop(f);
  EXPECT_EQ(p.fields["etag"], "\"y\"");
  EXPECT_EQ(p.fields["date"], "Sun, 20 Dec 2026 04:00:00 GMT");
  // An announcement for another packet is not taken for this one.
  f = h2_head_fields_make(told.data(), static_cast<int>(told.size()));
  header_t *other = reply_packet("HTTP/1.1 200 OK\r\n\r\n");
  other->svci.flags |= HP_FLAG_SHARED;
  other->etc = 1;
  h2_announce_head_fields(c, other, f);
  h2_head_fields_drop(f);
  Parsed q = frame_answer(*this, text, nullptr, sid, inf);
  EXPECT_EQ(q.fields["etag"], "\"x\"");
  EXPECT_EQ(other->etc, 1) << "the other packet's hold was not given back";
  OVMEM_FREE(other);
  nghttp2_hd_inflate_del(inf);
}

// A head its producer kept as a record (kiv_reply_head_put) is encoded from the record: the
// client decodes the same header list as from the packet's text alone (":status" first, names
// lower-cased, the connection's fields left out, the order kept), and the record is taken with
// its frame. A packet whose head no longer is the record's text (a rule rewrote it) is framed
// from its text.
TEST_F(KivH2Write, KeptHeadRecordGivesTheTextsHeaderList) {
  handshake();
  nghttp2_hd_inflater *inf = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
  const std::string heads[] = {
      "HTTP/1.1 200 OK\r\nDate: Sun, 20 Dec 2026 04:00:00 GMT\r\nServer: Orvane/1.0\r\nConnection: Keep-Alive\r\n"
      "Keep-Alive: timeout=5, max=100\r\nETag: \"1b-264\"\r\nLast-Modified: Thu, 17 Dec 2026 11:00:00 GMT\r\n"
      "Accept-Ranges: bytes\r\nContent-Length: 10\r\nContent-Type: text/html\r\n\r\n",
      "HTTP/1.1 304 Not Modified\r\nDate: Sun, 20 Dec 2026 04:00:00 GMT\r\nConnection: close\r\nETag: \"x\"\r\n\r\n",
      "HTTP/1.0 206 Partial Content\r\nX-Mixed-CASE:tight\r\nContent-Range: bytes 0-9/612\r\nContent-Length: 10\r\n"
      "Transfer-Encoding: chunked\r\nProxy-Connection: x\r\n\r\n",
  };
  uint32_t sid = 1;
  for (const std::string &head : heads) {
    SCOPED_TRACE(head.substr(0, 24));
    const std::string body = head.find(" 304 ") != std::string::npos ? "" : "0123456789";
    const Parsed from_text = frame_answer(*this, head + body, nullptr, sid, inf);
    sid += 2;
    ov_reply_head rec;
    ASSERT_EQ(ov_reply_head_parse(head.data(), head.size(), ov_head_form::status_line, &rec, nullptr),
              static_cast<int>(head.size()));
    header_t *hp = reply_packet("");
    ASSERT_EQ(kiv_reply_head_put(c, rec, &hp), 1);
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len)), head)
        << "the HTTP/1 writer changed the text";
    OVMEM_FREE(hp);
    EXPECT_TRUE(h2c()->head_kept);
    const Parsed from_record = frame_answer(*this, head + body, nullptr, sid, inf);
    sid += 2;
    ASSERT_FALSE(from_text.list.empty());
    EXPECT_EQ(from_record.list, from_text.list);
    EXPECT_EQ(from_record.list.front(), std::make_pair(std::string(":status"), head.substr(9, 3)));
    EXPECT_EQ(from_record.fields.count("connection") + from_record.fields.count("keep-alive") +
                  from_record.fields.count("transfer-encoding") + from_record.fields.count("proxy-connection"),
              0u);
    EXPECT_TRUE(from_record.body == body);
  }
  // A value the text reader refuses (a control byte) but the producer's record holds: the frame
  // comes from the record, the text is never read.
  {
    ov_reply_head rec;
    rec.clear();
    ASSERT_TRUE(rec.set_status("HTTP/1.1", 200, "OK"));
    ASSERT_TRUE(rec.add("X-Ctl", "a\x01" "b"));
    const std::string head(rec.http1_text());
    ASSERT_EQ(ov_reply_head_parse(head.data(), head.size(), ov_head_form::status_line, &rec, nullptr), -1);
    ASSERT_TRUE(rec.set_status("HTTP/1.1", 200, "OK"));
    ASSERT_TRUE(rec.add("X-Ctl", "a\x01" "b"));
    h2_keep_head(c, rec);
    const Parsed p = frame_answer(*this, head + "body", nullptr, sid, inf);
    sid += 2;
    EXPECT_EQ(p.fields.at("x-ctl"), "a\x01" "b");
    EXPECT_TRUE(p.body == "body");
  }
  // A shared answer whose stored block is announced: the record kept for its own lines (status
  // line, Date, Age) is taken for them, the block's fields come between.
  {
    ov_reply_head rest;
    rest.clear();
    ASSERT_TRUE(rest.set_status("HTTP/1.1", 200, "OK"));
    ASSERT_TRUE(rest.add("Date", "Sun, 20 Dec 2026 04:00:00 GMT"));
    ASSERT_TRUE(rest.add("X-Ctl", "a\x01" "b"));
    const std::string block = "Content-Type: text/plain\r\nETag: \"s\"\r\n";
    const std::string own(rest.http1_text());
    const std::string text = own.substr(0, 17) + block + own.substr(17) + "body";
    h2_head_fields *f = h2_head_fields_make(block.data(), static_cast<int>(block.size()));
    ASSERT_NE(f, nullptr);
    h2_keep_head(c, rest);
    const Parsed p = frame_answer(*this, text, f, sid, inf);
    sid += 2;
    h2_head_fields_drop(f);
    const std::vector<std::pair<std::string, std::string>> want = {
        {":status", "200"}, {"content-type", "text/plain"}, {"etag", "\"s\""}, {"date", "Sun, 20 Dec 2026 04:00:00 GMT"},
        {"x-ctl", "a\x01" "b"}};
    EXPECT_EQ(p.list, want);
    EXPECT_TRUE(p.body == "body");
  }
  // The record says ETag "y", the packet (rewritten since) "x": the packet's text is sent.
  ov_reply_head rec;
  rec.clear();
  ASSERT_TRUE(rec.set_status("HTTP/1.1", 200, "OK"));
  ASSERT_TRUE(rec.add("ETag", "\"y\""));
  h2_keep_head(c, rec);
  const Parsed p = frame_answer(*this, "HTTP/1.1 200 OK\r\nETag: \"x\"\r\n\r\nbody", nullptr, sid, inf);
  EXPECT_EQ(p.fields.at("etag"), "\"x\"");
  EXPECT_FALSE(h2c()->head_kept) << "the stream's end forgets a record never taken";
  nghttp2_hd_inflate_del(inf);
}

// Blocks that cannot stand for the lines of a head make no fields: their answers are parsed.
// A reply head like the one before takes the header block the encoder gave that one, once
// encoding it a second time left the encoder's table as it was; the peer's decoder, one for the
// whole connection, reads every block to its head's fields. A head whose block changes the table
// every time (fields the table does not hold together, leaving it in one of two states by turns)
// is always encoded, and a change of the client's table size reaches the next block as a size
// update.
TEST_F(KivH2Write, RepeatedHeadTakesTheLastBlockOnlyWhileTheTableStays) {
  handshake();
  nghttp2_hd_inflater *inf = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
  const std::string a = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nETag: \"a1\"\r\nContent-Length: 3\r\n"
                        "Server: t\r\n\r\nabc";
  const std::string b = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nno";
  std::string big[3];
  for (int f = 0; f < 3; ++f) {
    big[f].assign(400, '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(f);
    for (char &ch : big[f]) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      ch = static_cast<char>(0x21 + x % 94);
    }
  }
  auto line = [&](int f) { return "X-Big-" + std::to_string(f) + ": " + big[f] + "\r\n"; };
  // Three fields of which the table (1 KB below) holds two: after the two last ones in reverse
  // order, encoding the three puts the table in one of two states by turns.
  const std::string before = "HTTP/1.1 200 OK\r\n" + line(2) + line(1) + "Content-Length: 1\r\n\r\nc";
  const std::string cycling = "HTTP/1.1 200 OK\r\n" + line(0) + line(1) + line(2) + "Content-Length: 1\r\n\r\nc";
  uint32_t sid = 1;
  auto check = [&](const std::string &text, const char *what, int round) {
    SCOPED_TRACE(std::string(what) + " round " + std::to_string(round));
    Parsed p = frame_answer(*this, text, nullptr, sid, inf);
    sid += 2;
    EXPECT_EQ(p.fields.count("(inflate error)"), 0u);
    if (&text == &a) {
      EXPECT_EQ(p.list.size(), 5u);
      EXPECT_EQ(p.fields[":status"], "200");
      EXPECT_EQ(p.fields["etag"], "\"a1\"");
      EXPECT_EQ(p.fields["server"], "t");
      EXPECT_EQ(p.body, "abc");
    } else if (&text == &b) {
      EXPECT_EQ(p.list.size(), 3u);
      EXPECT_EQ(p.fields[":status"], "404");
      EXPECT_EQ(p.fields["content-type"], "text/html");
      EXPECT_EQ(p.body, "no");
    } else if (&text == &before) {
      EXPECT_EQ(p.list.size(), 4u);
      EXPECT_EQ(p.fields["x-big-1"], big[1]);
      EXPECT_EQ(p.fields["x-big-2"], big[2]);
    } else {
      EXPECT_EQ(p.list.size(), 5u);
      for (int f = 0; f < 3; ++f) EXPECT_EQ(p.fields["x-big-" + std::to_string(f)], big[f]) << f;
      EXPECT_EQ(p.body, "c");
    }
    return p;
  };
  for (int i = 0; i < 4; ++i) check(a, "a", i);
  EXPECT_EQ(h2c()->reply_memo.state, h2_block_memo::repeatable) << "the same head is encoded every time";
  for (int i = 0; i < 2; ++i) check(b, "b", i);
  for (int i = 0; i < 2; ++i) check(a, "a again", i);
  // A table of 1 KB, which the three fields of 400 bytes do not fit together.
  feed(frame(H2_SETTINGS, 0, 0, h2test::setting(1, 1024)));
  ASSERT_EQ(h2c()->settings_client.max_header_table_size, 1024u) << last_error;
  sent();
  check(before, "before", 0);
  for (int i = 0; i < 4; ++i) {
    check(cycling, "cycling", i);
    EXPECT_NE(h2c()->reply_memo.state, h2_block_memo::repeatable) << "a block that changes the table was taken again";
  }
  for (int i = 0; i < 3; ++i) check(a, "a after cycling", i);
  // The client's decoder keeps no table now: the next block says so first.
  feed(frame(H2_SETTINGS, 0, 0, h2test::setting(1, 0)));
  ASSERT_EQ(h2c()->settings_client.max_header_table_size, 0u) << last_error;
  sent();
  const Parsed p = check(a, "a after the table size change", 0);
  ASSERT_FALSE(p.first_block.empty());
  EXPECT_EQ(static_cast<unsigned char>(p.first_block[0]) & 0xe0, 0x20) << "no table size update opens the block";
  for (int i = 0; i < 3; ++i) check(a, "a with no table", i);
  nghttp2_hd_inflate_del(inf);
}

// A connection holds its read buffer only while a frame waits in it: a read that leaves nothing
// behind gives the buffer back (an idle connection holds none), one that leaves part of a frame
// keeps it with those bytes, and the rest of the frame completes them.
TEST_F(KivH2Write, ReadBufferIsHeldOnlyWhileAFrameWaits) {
  Peer peer;
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, peer.fd), 0);
  ASSERT_EQ(fcntl(peer.fd[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(peer.fd[1], F_SETFL, O_NONBLOCK), 0);
  c->fd = peer.fd[0];
  auto send = [&](const std::string &bytes) {
    ASSERT_EQ(::write(peer.fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  send(h2test::preface() + frame(H2_SETTINGS, 0, 0, ""));
  EXPECT_TRUE(read_goes_on(read_climsg_http2_async(c))) << last_error;
  ASSERT_EQ(c->h2c, h2c());
  EXPECT_EQ(h2c()->buf, nullptr) << "an empty buffer stayed with the connection";
  EXPECT_FALSE(drain(peer.fd[1]).empty()) << "our SETTINGS and the ACK were not written";
  // A PING cut after five bytes: they wait in a buffer of the connection.
  const std::string ping = frame(H2_PING, 0, 0, "12345678");
  send(ping.substr(0, 5));
  EXPECT_TRUE(read_goes_on(read_climsg_http2_async(c))) << last_error;
  ASSERT_NE(h2c()->buf, nullptr);
  EXPECT_EQ(h2c()->blen, 5);
  send(ping.substr(5));
  EXPECT_TRUE(read_goes_on(read_climsg_http2_async(c))) << last_error;
  EXPECT_EQ(h2c()->buf, nullptr);
  const std::string back = drain(peer.fd[1]);
  ASSERT_EQ(back.size(), static_cast<size_t>(H2_FRAME_HDR + 8));
  EXPECT_EQ(back[3], static_cast<char>(H2_PING));
  EXPECT_EQ(back[4], static_cast<char>(H2_FLAG_ACK));
  EXPECT_EQ(back.substr(H2_FRAME_HDR), "12345678");
  c->fd = -1;
}

TEST(KivH2StoredFields, BrokenBlocksMakeNone) {
  std::string many;
  for (int i = 0; i < 51; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  const std::string rows[] = {"Broken\r\n", "X: a\r\n\r\nY: b\r\n", "X: a", ": v\r\n", many};
  for (const std::string &b : rows) EXPECT_EQ(h2_head_fields_make(b.data(), static_cast<int>(b.size())), nullptr) << b;
  EXPECT_EQ(h2_head_fields_make(nullptr, 0), nullptr);
  h2_head_fields *f = h2_head_fields_make("A: b\r\n", 6);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(h2_head_fields_block(f), 6);
  h2_head_fields_drop(f);
}

// The client reset the stream whose reply is a shared answer: the reply is dropped unwritten and
// the answer stays whole for its other clients.
TEST_F(KivH2Write, ResetStreamLeavesItsSharedAnswerWhole) {
  handshake();
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(attach(c, peer));
  stream_s *s = init_stream(h2c(), 1);
  ASSERT_EQ(add_current_stream(h2c(), s), 1);
  h2c()->served.sid = 1;
  h2c()->served.stream_pending = 1;
  s->node->state |= H2_NODE_RESET;
  const std::string text = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  header_t *hp = reply_packet(text);
  hp->svci.flags |= HP_FLAG_SHARED;
  hp->etc = 2;
  c->whp = hp;
  c->wlength = 0;
  EXPECT_GE(kiv_h2_reply_to_client(c), 0);
  EXPECT_EQ(c->whp, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len)), text);
  EXPECT_EQ(hp->etc, 1);
  EXPECT_EQ(drain(peer.fd[1]).find("body"), std::string::npos) << "a reset stream's reply was written";
  OVMEM_FREE(hp);
  c->fd = -1;
}

// A body piece handed on outside a read pass opens its stream's window again: the WINDOW_UPDATE
// is queued for the loop to write, never written under the hand-over, where a client that reset
// the connection would make the write close it and free the records the hand-over goes on with.
TEST_F(KivH2Write, WindowOpenedOutsideAPassIsQueuedNotWritten) {
  handshake();
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(attach(c, peer));
  auto f = Encoder::get();
  f[0].second = "POST";
  f.push_back({"content-length", "60000"});
  ASSERT_EQ(feed(frame(H2_HEADERS, H2_FLAG_END_HEADERS, 1, enc.block(f))), 1) << last_error;
  stream_s *s = get_stream_by_id(1, h2c());
  ASSERT_NE(s, nullptr);
  // The head went on to a back end with the client record; DATA follows as pieces.
  s->piped = 1;
  h2c()->served.sid = 1;
  h2c()->served.stream_pending = 1;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(feed(frame(H2_DATA, 0, 1, std::string(13000, 'd'))), 1) << last_error;
  sent();
  drain(peer.fd[1]);
  ASSERT_EQ(h2_take_piece(c), 1);
  EXPECT_EQ(drain(peer.fd[1]), "") << "a frame was written under the hand-over";
  const std::vector<Frame> fs = sent();
  ASSERT_FALSE(fs.empty()) << "no WINDOW_UPDATE for the stream";
  EXPECT_EQ(fs[0].type, H2_WINDOW_UPDATE);
  EXPECT_EQ(fs[0].sid, 1u);
  c->fd = -1;
}

// The frames (type, stream, payload length) of wire in their order.
std::vector<std::tuple<int, uint32_t, size_t>> frames_of(const std::string &wire) {
  std::vector<std::tuple<int, uint32_t, size_t>> out;
  for (size_t at = 0; at + H2_FRAME_HDR <= wire.size();) {
    const auto *h = reinterpret_cast<const unsigned char *>(wire.data() + at);
    const size_t len = static_cast<size_t>(h[0]) << 16 | static_cast<size_t>(h[1]) << 8 | h[2];
    const uint32_t sid = (static_cast<uint32_t>(h[5]) << 24 | static_cast<uint32_t>(h[6]) << 16 |
                          static_cast<uint32_t>(h[7]) << 8 | h[8]) & 0x7fffffff;
    out.emplace_back(h[3], sid, len);
    at += H2_FRAME_HDR + len;
  }
  return out;
}

// An answer announced with its stored block and framed again takes the block the connection's
// memo holds (seen here by a marker put in the memo's place), and only while the packet's text
// and where its stored block ends are the memo's: the same text not announced, announced with a
// block that ends elsewhere, or another status line is encoded from its own fields.
TEST_F(KivH2Write, MemoBlockGoesOnlyWithItsTextAndAnnouncedBlock) {
  handshake();
  nghttp2_hd_inflater *inf = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
  const std::string block = "Content-Type: text/html\r\nETag: \"1b-264\"\r\nContent-Length: 4\r\n";
  const std::string tail = "Date: Sun, 20 Dec 2026 04:00:00 GMT\r\nAge: 0\r\n";
  const std::string text = "HTTP/1.1 200 OK\r\n" + block + tail + "\r\nbody";
  const std::string other = "HTTP/1.1 203 Non-Authoritative Information\r\n" + block + tail + "\r\nbody";
  using List = std::vector<std::pair<std::string, std::string>>;
  uint32_t sid = 1;
  auto frame = [&](const std::string &t, const std::string *announced) {
    h2_head_fields *f = announced != nullptr ? h2_head_fields_make(announced->data(), static_cast<int>(announced->size())) : nullptr;
    EXPECT_TRUE(announced == nullptr || f != nullptr);
    Parsed p = frame_answer(*this, t, f, sid, inf);
    sid += 2;
    h2_head_fields_drop(f);
    EXPECT_EQ(p.fields.count("(inflate error)"), 0u);
    EXPECT_EQ(p.body, "body");
    return p.list;
  };
  const List plain = frame(text, nullptr);
  const List plain_other = frame(other, nullptr);
  ASSERT_EQ(plain.size(), 6u);
  // ":status: 404" from the static table: a block that leaves the tables as they are.
  const List marker = {{":status", "404"}};
  auto memo_marked = [&]() {
    EXPECT_EQ(frame(other, nullptr), plain_other) << "another head in the memo's place";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(frame(text, &block), plain) << "round " << i;
    ASSERT_EQ(h2c()->reply_memo.state, h2_block_memo::repeatable) << "the announced answer was not seen to repeat";
    h2c()->reply_memo.value.assign("\x8d", 1);
  };
  ASSERT_NO_FATAL_FAILURE(memo_marked());
  EXPECT_EQ(frame(text, &block), marker) << "the repeated announced answer was encoded again";
  struct Case {
    const char *what;
    const std::string &text;
    const std::string *announced;
    const List &want;
  };
  const std::string shorter = "Content-Type: text/html\r\n";
  const Case cases[] = {
      {"the same text not announced", text, nullptr, plain},
      {"another status line", other, &block, plain_other},
      {"another status line not announced", other, nullptr, plain_other},
      {"a stored block that ends elsewhere", text, &shorter, plain},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(memo_marked());
    EXPECT_EQ(frame(k.text, k.announced), k.want);
  }
  nghttp2_hd_inflate_del(inf);
}

// While the loop holds the writes, the frames of several replies and a control frame wait in the
// connection's gathering buffer, nothing reaching the socket, and leave together, in the order
// they were made, when the pass ends. A reply too large to join them goes out after them without
// waiting for the pass's end.
TEST_F(KivH2Write, GatheredFramesLeaveTogetherAtThePassEndInOrder) {
  handshake();
  Peer peer;
  ASSERT_NO_FATAL_FAILURE(attach(c, peer));
  ASSERT_EQ(fcntl(peer.fd[0], F_SETFL, O_NONBLOCK), 0);
  drain(peer.fd[1]);
  auto reply = [&](uint32_t sid, size_t body) {
    stream_s *s = init_stream(h2c(), sid);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(add_current_stream(h2c(), s), 1) << last_error;
    s->node->state |= H2_NODE_END_STREAM;
    s->send_window = h2c()->send_window = H2_MAX_WINDOW;
    h2c()->served.sid = sid;
    h2c()->served.stream_pending = 1;
    h2c()->served.headers_send = 0;
    c->whp = reply_packet("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'b'));
    c->wlength = 0;
    ASSERT_GE(kiv_h2_reply_to_client(c), 0);
  };
  h2_gather_hold();
  for (uint32_t sid : {1u, 3u, 5u}) ASSERT_NO_FATAL_FAILURE(reply(sid, 612));
  const unsigned char ping[17] = {0, 0, 8, H2_PING, H2_FLAG_ACK, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(http_v2_send_admin_frame(c, ping, sizeof ping), 1);
  EXPECT_EQ(drain(peer.fd[1]), "") << "a frame reached the socket while the writes were held";
  EXPECT_TRUE(h2_output_waits(*c));
  h2_gather_release();
  EXPECT_FALSE(h2_output_waits(*c));
  using F = std::tuple<int, uint32_t, size_t>;
  const std::vector<F> want = {F{H2_DATA, 1, 612}, F{H2_DATA, 3, 612}, F{H2_DATA, 5, 612}, F{H2_PING, 0, 8}};
  std::vector<F> got;
  for (const F &f : frames_of(drain(peer.fd[1])))
    if (std::get<0>(f) != H2_HEADERS) got.push_back(f);
  EXPECT_EQ(got, want);

  // A small reply waits; a large one sends it first, then itself.
  h2_gather_hold();
  ASSERT_NO_FATAL_FAILURE(reply(7, 100));
  EXPECT_EQ(drain(peer.fd[1]), "");
  std::string wire;
  ASSERT_NO_FATAL_FAILURE(reply(9, 40000));
  for (int rounds = 0; c->whp != nullptr && rounds < 1000; ++rounds) {
    wire += drain(peer.fd[1]);
    ASSERT_GE(kiv_h2_reply_to_client(c), 0);
  }
  h2_gather_release();
  wire += drain(peer.fd[1]);
  const std::vector<F> fs = frames_of(wire);
  ASSERT_GE(fs.size(), 4u);
  EXPECT_EQ(fs[0], (F{H2_HEADERS, 7, std::get<2>(fs[0])}));
  EXPECT_EQ(fs[1], (F{H2_DATA, 7, 100}));
  size_t body = 0;
  for (size_t i = 2; i < fs.size(); ++i) {
    EXPECT_EQ(std::get<1>(fs[i]), 9u);
    if (std::get<0>(fs[i]) == H2_DATA) body += std::get<2>(fs[i]);
  }
  EXPECT_EQ(body, 40000u);
  c->fd = -1;
}

// The bytes a reply's access log line counts are the bytes of its frames on the wire, whether its
// frames join the gathered ones (framed straight into them), go to the socket from where the body
// lies, or wait in part for a small send buffer; a head over one frame and a head the connection's
// memo repeats count the same way. Each reply's end passes once, with nothing of the last reply's
// frames in the next one's.
TEST_F(KivH2Write, CountedReplyBytesAreTheBytesOnTheWire) {
  handshake();
  nghttp2_hd_inflater *inf = nullptr;
  ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
  struct Case {
    size_t body;
    int sndbuf;  // 0: the system's
    bool held;   // the loop holds the writes: the frames wait in the gathering buffer
    bool shared;
    int big_fields;  // header lines of 8000 bytes: a block over one frame, beyond the gathered room
  };
  const Case cases[] = {{612, 0, true, true, 0},    {612, 0, true, true, 0},    {612, 0, false, false, 0},
                        {1, 0, true, false, 0},     {4096, 0, true, true, 0},   {16384, 0, true, false, 0},
                        {16385, 0, false, true, 0}, {40000, 0, false, false, 0}, {40000, 4096, false, true, 0},
                        {612, 0, true, false, 3},   {612, 0, true, true, 0},    {4096, 4096, false, false, 0}};
  uint32_t sid = 1;
  for (const Case &k : cases) {
    SCOPED_TRACE("body " + std::to_string(k.body) + " sndbuf " + std::to_string(k.sndbuf) + (k.held ? " held" : "") +
                 (k.shared ? " shared" : "") + " big fields " + std::to_string(k.big_fields));
    Peer peer;
    ASSERT_NO_FATAL_FAILURE(attach_paced(c, peer, k.sndbuf));
    ASSERT_NO_FATAL_FAILURE(serve_stream(*this, sid));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(k.body) +
                             "\r\n" + big_lines(k.big_fields);
    std::string body(k.body, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 11 + sid) % 26);
    header_t *hp = reply_packet(head + "\r\n" + body);
    if (k.shared) {
      hp->svci.flags |= HP_FLAG_SHARED;
      hp->etc = 2;
    }
    response_byte = -1;
    c->response_byte = 0;
    if (k.held) h2_gather_hold();
    c->whp = hp;
    c->wlength = 0;
    std::string wire;
    for (int r = kiv_h2_reply_to_client(c), rounds = 0; c->whp != nullptr && rounds < 10000; ++rounds) {
      ASSERT_GE(r, 0);
      wire += drain(peer.fd[1]);
      r = kiv_h2_reply_to_client(c);
    }
    if (k.held) h2_gather_release();
    wire += drain(peer.fd[1]);
    EXPECT_EQ(c->whp, nullptr) << "the writer did not finish";
    EXPECT_EQ(h2c()->served.sid, 0u) << "the stream did not pass its end steps";
    Parsed p = parse(wire, inf);
    EXPECT_TRUE(p.whole);
    EXPECT_EQ(p.headers, 1);
    EXPECT_EQ(p.end_stream, 1);
    EXPECT_TRUE(p.body == body) << "body of " << p.body.size() << " bytes differs";
    EXPECT_EQ(p.fields["content-length"], std::to_string(k.body));
    EXPECT_EQ(response_byte, static_cast<int64_t>(wire.size())) << "the logged bytes are not the frames' bytes";
    if (k.shared) {
      EXPECT_EQ(hp->etc, 1) << "the shared packet's hold was not given back once";
      OVMEM_FREE(hp);
    }
    c->fd = -1;
    sid += 2;
  }
  nghttp2_hd_inflate_del(inf);
}

}  // namespace
