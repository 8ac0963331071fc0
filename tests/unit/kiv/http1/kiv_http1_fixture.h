#pragma once
// A client slot of the intake tests: a node and system record in place of the image, a ring of
// RequestRingBufSize bytes that test bytes are written into (wrapping as the socket reads would),
// and a fresh request packet.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kiv.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "ovhttp_packet.h"
#include "ovmem.h"

namespace http1_test {

inline http_hdr *rq(header_t *hp) { return reinterpret_cast<http_hdr *>(hp + 1); }

inline std::string str(header_t *hp, int off) {
  const char *s = kivp_str_at(hp, off);
  return s != nullptr ? s : "<absent>";
}

struct Slot {
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  std::unique_ptr<system_info_t> sys = std::make_unique<system_info_t>();
  std::unique_ptr<cli_t> cp = std::make_unique<cli_t>();
  std::vector<char> ring;
  long written = 0;  // bytes written into the ring so far (the socket reader's rlength)

  explicit Slot(int ring_size = 4096) {
    std::memset(node.get(), 0, sizeof(node_info_t));
    std::memset(sys.get(), 0, sizeof(system_info_t));
    node->request_ring_buf_size = ring_size;
    node->limit_reqline = 8190;
    node->limit_reqfieldsize = 8190;
    node->limit_reqfields = 100;
    std::snprintf(node->hostname, sizeof node->hostname, "node.example");
    _shmc = shm_config_t{};
    _shmc.node = node.get();
    _shmc.sysinfo = sys.get();
    ring.assign(static_cast<size_t>(ring_size), '\0');
    cli_t *c = cp.get();
    c->method = -1;
    c->protono = HTTP_PROTO_11;
    c->http_status = 200;
    c->rdata = ring.data();
    kiv_cli_set_local_port(c, 8080);
    peer("198.51.100.9");
    c->rhp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, "test", OVMEM_GENERAL));
    fillin_header_for_http(c, c->rhp);
  }
  ~Slot() {
    cli_t *c = cp.get();
    if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
    if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
    kiv_cli_drop_texts(c);
    kiv_cli_intake_clear(c);
    kiv_cli_release_areas(c);
    kivc_paths_release(c);
    kivc_user_release(c);
    _shmc = shm_config_t{};
  }
  cli_t *c() { return cp.get(); }
  header_t *hp() { return cp->rhp; }
  http_hdr *r() { return rq(cp->rhp); }
  std::string err() { return cp->errmsg != nullptr ? cp->errmsg : ""; }

  // The directly connected peer (IPv4).
  void peer(const char *addr) {
    cli_t *c = cp.get();
    ov_sockaddr_t sa{};
    sa.family = AF_INET;
    sa.sa.sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sa.sa.sin.sin_addr);
    std::snprintf(sa.addrstr, sizeof sa.addrstr, "%s", addr);
    kiv_cli_set_remote(c, sa);
  }

  // RPAFHeader as the compiler stores it: NUL-separated items.
  void rpaf(const std::vector<std::string> &items) {
    std::memset(node->rpaf_header, 0, sizeof node->rpaf_header);
    size_t pos = 0;
    for (const std::string &it : items) {
      std::memcpy(node->rpaf_header + pos, it.c_str(), it.size() + 1);
      pos += it.size() + 1;
    }
  }

  // Starts the unconsumed text at ring offset at (to make lines wrap the ring's end).
  void start_at(int at) {
    written = at;
    cp->line_start = cp->rdata + at;
    cp->rembyte = 0;
  }

  // Bytes as a read would leave them: behind the unconsumed ones, wrapping at the ring's end.
  void feed(const std::string &bytes) {
    cli_t *c = cp.get();
    if (c->line_start == nullptr) c->line_start = c->rdata;
    const long size = static_cast<long>(ring.size());
    long at = (c->line_start - c->rdata) + c->rembyte;
    for (char ch : bytes) {
      ring[static_cast<size_t>(at % size)] = ch;
      ++at;
    }
    c->rembyte += static_cast<int>(bytes.size());
    written += static_cast<long>(bytes.size());
  }
};

}  // namespace http1_test
