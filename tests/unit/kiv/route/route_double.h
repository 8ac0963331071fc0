#pragma once
// A server-process double: a socket pair entered into the server-process table as registration
// would leave it, speaking the native framing from its own end; a real client slot on a loopback
// TCP pair whose far end reads what the handler relays.
#include <poll.h>

#include <string>
#include <vector>

#include "kiv/core/kiv_tables_fixture.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "route/kiv_route_relay.h"
#include "spr/kiv_spr.h"
#include "route_rules.h"

namespace routetest {

using namespace kivtest;

// One framed message as the handler writes it to a process: its header and body.
struct Frame {
  header_t h;
  std::string body;
};
inline std::vector<Frame> frames(const std::string &bytes) {
  std::vector<Frame> out;
  size_t at = 0;
  while (at + OVMSG_HDR_SIZE <= bytes.size()) {
    Frame f;
    std::memcpy(&f.h, bytes.data() + at, OVMSG_HDR_SIZE);
    at += OVMSG_HDR_SIZE;
    const size_t n = static_cast<size_t>(f.h.svci.len);
    f.body = bytes.substr(at, n);
    at += n;
    out.push_back(f);
  }
  return out;
}

// A request packet for path?query with the given method and request line.
inline header_t *request_packet(const char *path, const char *query = nullptr, int method = OV_METHOD_GET) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, "test", OVMEM_HEADER));
  init_kivp(hp, 0, nullptr, nullptr, nullptr);
  http_hdr *h = reinterpret_cast<http_hdr *>(hp + 1);
  h->method = method;
  h->protono = HTTP_PROTO_11;
  __put_kivp_uri(&hp, KIVP_URI_PATH, path, static_cast<int>(std::strlen(path)));
  if (query != nullptr) __put_kivp_uri(&hp, KIVP_URI_QUERY, query, static_cast<int>(std::strlen(query)));
  return hp;
}

class Double : public Links {
 protected:
  void SetUp() override {
    Links::SetUp();
    img.node->maxsprs = 4;
    img.node->keep_alive = 1;
    for (int k = 0; k < 2; k++) {
      svr_info_t &v = img.add_server(k == 0 ? SVRTYPE_CGI : SVRTYPE_SSI);
      v.maxproc = 2;
      v.starti = 0;
      for (int32_t &x : v.headers_ind) x = -1;
    }
    for (int32_t &x : img.node->headers_ind) x = -1;
    img.publish();
    ASSERT_EQ(init_cli(4), 1);
    ASSERT_EQ(init_spr(), 1);
    ASSERT_EQ(init_svr(), 1);
    ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli, .clear_cli = kiv_clear_cli});
    const int i = cli_add_for_cli(1, tcp.give(), CLIENT_HTTP, ST_RUNNING, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    c->protono = HTTP_PROTO_11;
  }
  void TearDown() override {
    for (int k = 0; svr != nullptr && k < 2; k++)
      while (smsg_t *e = svr[k].head != nullptr ? dequeue_svr_sq(k) : nullptr) {
        OVMEM_FREE(e->hp);
        free_smsg(e);
      }
    kiv_dispatch_install({});
    for (int k = 0; k < spr_size; k++)
      if (spr[k].fd >= 0) {
        if (spr[k].saved_rhp != nullptr) OVMEM_FREE(spr[k].saved_rhp);
        spr[k].saved_rhp = nullptr;
        spr_close(k);
      }
    for (int k = 0; k < max_clii; k++)
      if (cli[k].fd >= 0 || (cli[k].clitype & CLITYPE_INTERNAL) != 0) connectionCloseWithCaller(&cli[k], 0);
    ovhttp_hooks_install({});
    _shmc.headers = nullptr;
    Links::TearDown();
  }

  // A registered process of server svri on a new socket pair; its slot. The far end is kept.
  int add_process(int svri, int svrtype) {
    auto &sp = pairs.emplace_back(std::make_unique<ovtest::SocketPair>());
    const int s = spr_add(sp->a, nullptr);
    sp->a = -1;
    spr[s].svri = svri;
    spr[s].svrtype = svrtype;
    spr[s].status = ST_READY;
    spr[s].version = 1;  // native framing, past its registration
    far.resize(static_cast<size_t>(s) + 1, -1);
    far[static_cast<size_t>(s)] = sp->b;
    return s;
  }
  // The process on slot s starts working for client k: as the dispatch leaves it.
  void bind(int s, cli_t *k, int seqno = 7, header_t *rhp = nullptr) {
    spr_t &p = spr[s];
    p.status = ST_RUNNING;
    p.cindex = k->no;
    p.fclid = k->clid;
    p.seqno = seqno;
    if (rhp == nullptr) rhp = request_packet("/cgi/x");
    rhp->clid = k->clid;
    rhp->seqno = seqno;
    p.saved_rhp = rhp;
    k->nodespri = (my_nodeno << 16) | (max_cindex + s);
    k->status = ST_RUNNING;
  }
  // The kept request of slot s is on the wire with only its first `written` bytes out, as
  // make_spr_running leaves a slot whose socket took no more. The request packet (behind its
  // message header, which goes in its wire form) is returned, to compare with what the process
  // reads.
  std::string writing_request(int s, int written) {
    spr_t &p = spr[s];
    p.whp = p.saved_rhp;
    p.wlength = written;
    return packet_of(p.saved_rhp);
  }
  // The kept request of slot s waits in the writer's queue behind a message of which only the
  // first `written` header bytes are out; its request packet, as above.
  std::string queued_request(int s, int written) {
    spr_t &p = spr[s];
    p.whp = _ovheader_msg_make(CLIENT_CLOSED, 0);
    p.wlength = written;
    EXPECT_EQ(ovmsg_queue_push(&p.wq, p.saved_rhp), 1);
    p.qcount = p.wq.count;
    return packet_of(p.saved_rhp);
  }
  static std::string packet_of(const header_t *rq) {
    return std::string(reinterpret_cast<const char *>(rq + 1), static_cast<size_t>(rq->svci.len));
  }
  // As bind, on a request for path that carries one header line, parsed as the intake would.
  void bind_with_header(int s, cli_t *k, const char *path, const char *header_line) {
    bind(s, k, 7, request_packet(path));
    k->rhp = spr[s].saved_rhp;
    std::string line = header_line;
    ASSERT_GE(parse_mime_header(k, line.data()), 0);
    spr[s].saved_rhp = k->rhp;
    k->rhp = nullptr;
  }
  // The double sends one framed message; the handler reads it as the loop would.
  void send(int s, int msgtype, const std::string &body, int rcode = 200, int seqno = 7) {
    header_t h = ovtest::make_header(msgtype, static_cast<int>(body.size()));
    h.rcode = rcode;
    h.seqno = seqno;
    // Engine links carry their headers in network byte order.
    if (spr_wire_is_network_order(spr[s])) _ovhton_header(&h, &h);
    std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
    bytes += body;
    ovtest::write_all(far[static_cast<size_t>(s)], bytes.data(), bytes.size());
    readable(s);
  }
  // The double sends a whole packet (request packets of 351, 306, 1311, 1392).
  void send_packet(int s, header_t *hp) {
    hp->magic = OV_MAGIC;
    hp->asize = hp->svci.len;
    ovtest::write_all(far[static_cast<size_t>(s)], hp, OVMSG_HDR_SIZE + static_cast<size_t>(hp->svci.len));
    OVMEM_FREE(hp);
    readable(s);
  }
  void readable(int s) {
    if (spr[s].ev != nullptr) spr_read_event_cb(spr[s].ev, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
  }
  // Rules on the node's list.
  void node_rules(std::vector<headers_info> rs) {
    rules = std::move(rs);
    for (size_t k = 0; k < rules.size(); k++) {
      rules[k].no = static_cast<int>(k);
      img.node->headers_ind[k] = static_cast<int>(k);
    }
    _shmc.headers = rules.data();
    img.sys->headers_count = static_cast<int>(rules.size());
  }

  TcpPair tcp;
  cli_t *c = nullptr;
  std::vector<std::unique_ptr<ovtest::SocketPair>> pairs;
  std::vector<int> far;
  std::vector<headers_info> rules;
};

}  // namespace routetest
