#pragma once
// One HTTP/2 connection without a socket: bytes are fed to the frame reader as a read would
// leave them, and the frames the handler queued are read back from its control queue.
#include <nghttp2/nghttp2.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/core/kiv_tables_fixture.h"
#include "h2/kiv_h2.h"
#include "kiv_http1.h"
#include "ovhttp_packet.h"
#include "ovmem.h"
#include "ovreply.h"

namespace h2test {

struct Frame {
  uint8_t type, flags;
  uint32_t sid;
  std::string payload;
  uint32_t word(size_t at = 0) const {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(payload[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  }
};

inline std::string frame(uint8_t type, uint8_t flags, uint32_t sid, const std::string &payload) {
  unsigned char h[H2_FRAME_HDR];
  h2_put_frame_hdr(h, static_cast<uint32_t>(payload.size()), type, flags, sid);
  return std::string(reinterpret_cast<char *>(h), sizeof h) + payload;
}
inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string setting(uint16_t id, uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + be32(value);
}
inline std::string preface() { return std::string(H2_PREFACE, H2_PREFACE_LEN); }
// A whole reply packet (status line, header lines, body) as a back end's reply reaches the writer.
inline header_t *reply_packet(const std::string &text) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + text.size(), "test reply", OVMEM_HEADER));
  set_http_hp(hp, static_cast<int>(OVMSG_HDR_SIZE + text.size()));
  hp->msgtype = HTTP_REPLY;
  hp->svci.len = static_cast<int>(text.size());
  std::memcpy(hp + 1, text.data(), text.size());
  return hp;
}

// The client's HPACK encoder, so that header blocks share one dynamic table as a real client's.
struct Encoder {
  nghttp2_hd_deflater *d = nullptr;
  Encoder() { nghttp2_hd_deflate_new(&d, 4096); }
  ~Encoder() { nghttp2_hd_deflate_del(d); }
  std::string block(const std::vector<std::pair<std::string, std::string>> &fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto &[n, v] : fields)
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(n.data())),
                               reinterpret_cast<uint8_t *>(const_cast<char *>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(d, reinterpret_cast<uint8_t *>(out.data()), out.size(), nva.data(), nva.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  static std::vector<std::pair<std::string, std::string>> get(const std::string &path = "/a") {
    return {{":method", "GET"}, {":scheme", "http"}, {":path", path}, {":authority", "h2.test"}};
  }
};

// The connection itself, also used by the fuzz targets (no test framework in it).
struct Link {
  kivtest::Image img;
  cli_t *c = nullptr;
  Encoder enc;
  std::string last_error;  // the connection's error text after the last pass

  void open() {
    c = static_cast<cli_t *>(std::calloc(1, sizeof(cli_t)));
    init_cli_elem(c);
    c->clitype = static_cast<uint32_t>(CLITYPE_HTTP) | CLITYPE_H2_PRIOR_KNOWLEDGE;
    init_http_v2_connection(c);
  }
  void close() {
    clear_h2c(c->h2c);
    if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
    if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
    kiv_cli_release_areas(c);  // the forwarded addresses a request made, among others
    kivc_user_release(c);      // the user name of a request's credentials
    std::free(c);
    c = nullptr;
  }
  http_v2_connection *h2c() { return c->h2c; }
  // Appends bytes to the connection buffer and runs one read pass; -99 when they do not fit.
  int feed(const std::string &bytes) {
    http_v2_connection *h = c->h2c;
    if (h->buf == nullptr) {
      h->bcap = 4 * (H2_FRAME_HDR + H2_DEFAULT_FRAME);
      h->buf = static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(h->bcap), "test buffer", OVMEM_CLIENT));
    }
    if (h->blen + static_cast<int>(bytes.size()) > h->bcap) return -99;
    std::memcpy(h->buf + h->blen, bytes.data(), bytes.size());
    h->blen += static_cast<int>(bytes.size());
    h->in_read = 1;
    const int r = http_v2_read_handler(c);
    h->in_read = 0;
    last_error = c->errmsg != nullptr ? c->errmsg : "";
    return r;
  }
  // The preface and an empty SETTINGS: the connection then takes every frame type.
  int handshake() {
    const int r = feed(preface() + frame(H2_SETTINGS, 0, 0, ""));
    sent();
    return r;
  }
  // The frames queued since the last call.
  std::vector<Frame> sent() {
    std::vector<Frame> out;
    while (header_t *hp = ovmsg_queue_pop(&c->h2c->ctl)) {
      const auto *p = reinterpret_cast<const unsigned char *>(hp + 1);
      for (int at = 0; at + H2_FRAME_HDR <= hp->svci.len;) {
        const uint32_t len = static_cast<uint32_t>(p[at]) << 16 | static_cast<uint32_t>(p[at + 1]) << 8 | p[at + 2];
        Frame f{p[at + 3], p[at + 4],
                (static_cast<uint32_t>(p[at + 5]) << 24 | static_cast<uint32_t>(p[at + 6]) << 16 |
                 static_cast<uint32_t>(p[at + 7]) << 8 | p[at + 8]) & 0x7fffffff,
                std::string(reinterpret_cast<const char *>(p + at + H2_FRAME_HDR), len)};
        out.push_back(f);
        at += H2_FRAME_HDR + static_cast<int>(len);
      }
      OVMEM_FREE(hp);
    }
    return out;
  }
  // The code of the GOAWAY or RST_STREAM among frames, -1 when there is none.
  static long code_of(const std::vector<Frame> &fs, uint8_t type) {
    for (const Frame &f : fs)
      if (f.type == type) return f.word(type == H2_GOAWAY ? 4 : 0);
    return -1;
  }
};

class Conn : public ::testing::Test, public Link {
 protected:
  void SetUp() override {
    open();
    ASSERT_NE(c->h2c, nullptr);
  }
  void TearDown() override {
    close();
    dflt_html_svci = -1;  // a test that routed to the static service leaves no trace for the next
  }
  void handshake() { ASSERT_EQ(Link::handshake(), 1); }
  // The connection arrives on the address the node listens on and requests go to the node's
  // static service: a request that passes its checks is routed, and so handed over whole.
  void route_to_the_node() {
    img.route_to_static_service();
    ov_sockaddr_t at{};
    ASSERT_EQ(ov_sockaddr_info_get_numeric(&at, "127.0.0.1", AF_INET, 8080), 0);
    kiv_cli_set_local(c, at);
    img.node->listen[0] = at;
  }
};

}  // namespace h2test
