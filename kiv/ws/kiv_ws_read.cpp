// Reading upgraded client connections. A relayed WebSocket collects whole messages into one
// message-501 packet each, frames kept as received (masking and headers included), so the server
// process sees exactly what the client sent; push and plug-in WebSockets take no client data.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ws/kiv_ws.h"

namespace {

constexpr char kPacketLabel[] = "client request";
constexpr char kCarryLabel[] = "websocket message";

// A packet must stay addressable with 32-bit signed sizes: its 96-byte header, the bytes held
// and the growth slack all counted.
constexpr int64_t kMaxPacketBody = INT_MAX - 2 * OVMSG_HDR_SIZE;

int ring_size() { return node() != nullptr && node()->request_ring_buf_size > 0 ? node()->request_ring_buf_size : 16384; }
unsigned char *payload(header_t *hp) { return reinterpret_cast<unsigned char *>(hp + 1); }

int malloc_failed(cli_t *c, int size) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
  kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
  return -1;
}

void stamp(cli_t *c, header_t *hp) {
  hp->magic = OV_MAGIC;
  hp->msgtype = WEBSOCKET_DATA;
  hp->clid = c->clid;
}

// A message packet of capacity cap holding nothing yet.
header_t *new_packet(cli_t *c, int cap, const char *label) {
  header_t *hp = ovmsg_alloc(TPROC_KIV, WEBSOCKET_DATA, cap, label, OVMEM_HEADER);
  if (hp == nullptr) return nullptr;
  hp->clid = c->clid;
  hp->asize = cap;
  hp->svci.len = 0;
  return hp;
}

// The bytes behind the end of a complete message start the next one.
int carry_over(cli_t *c, int end) {
  header_t *hp = c->rhp;
  const int rest = c->rlength - end;
  if (rest <= 0) return 1;
  const int cap = rest > ring_size() ? rest : ring_size();
  auto next = ov_own(new_packet(c, cap, kCarryLabel));
  if (!next) return malloc_failed(c, cap + OVMSG_HDR_SIZE);
  std::memcpy(payload(next.get()), payload(hp) + end, static_cast<size_t>(rest));
  next->svci.len = rest;
  if (!kiv_rare_set(c, &cli_rare_s::ws_rhp, next.get())) return malloc_failed(c, static_cast<int>(sizeof(cli_rare_s)));
  next.release();
  return 1;
}

// The frame walk over the bytes held in c->rhp.
int walk(cli_t *c) {
  const ws_scan_t w = ws_scan_message(payload(c->rhp), c->rlength);
  if (w.status == WS_SCAN_TOO_LONG) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00039] Unexpected message from client. msgtype=%d ", WEBSOCKET_DATA);
    return -1;
  }
  if (w.status == WS_SCAN_WAIT) {
    if (w.need > c->rhp->asize) {
      // A frame longer than the packet: the packet grows to hold exactly that frame's end.
      if (ovmsg_grow_slack(&c->rhp, w.need, 0, kPacketLabel, OVMEM_HEADER) < 0)
        return malloc_failed(c, w.need + OVMSG_HDR_SIZE);
    }
    return 1;
  }
  if (carry_over(c, w.end) < 0) return -1;
  c->rlength = 0;
  c->rhp->svci.len = w.end;
  if (_shms.kiv != nullptr) _shms.kiv[my_kivi].requests++;
  if (cli_stat_t *st = stat_of(c)) st->requests++;
  return 2;
}

// Drops what the HTTP/1 intake kept: no HTTP request is read on this connection again.
void drop_ring(cli_t *c) {
  if (c->rdata == nullptr) return;
  const int rlength = c->rlength;
  kiv_cli_ring_give(c);
  c->rlength = rlength;
}

}  // namespace

ws_scan_t ws_scan_message(const unsigned char *p, int held) {
  int64_t at = 0;
  for (;;) {
    if (held - at < 2) return {WS_SCAN_WAIT, 0, 0};
    const unsigned char b0 = p[at], b1 = p[at + 1];
    const int len7 = b1 & 0x7f;
    const int ext = len7 == WS_LEN_16 ? 2 : len7 == WS_LEN_64 ? 8 : 0;
    const int hdr = 2 + ext + ((b1 & WS_MASKED) != 0 ? 4 : 0);
    if (held - at < hdr) return {WS_SCAN_WAIT, 0, 0};
    uint64_t len = static_cast<uint64_t>(len7);
    if (ext > 0) {
      len = 0;
      for (int k = 0; k < ext; k++) len = (len << 8) | p[at + 2 + k];
    }
    // The 64-bit form may announce more than any packet holds: the connection ends rather than
    // letting a size wrap.
    if (len > static_cast<uint64_t>(kMaxPacketBody)) return {WS_SCAN_TOO_LONG, 0, 0};
    const int64_t end = at + hdr + static_cast<int64_t>(len);
    if (end > kMaxPacketBody) return {WS_SCAN_TOO_LONG, 0, 0};
    if (end > held) return {WS_SCAN_WAIT, 0, static_cast<int>(end)};
    if ((b0 & WS_FIN) != 0) return {WS_SCAN_MESSAGE, static_cast<int>(end), 0};
    at = end;
  }
}

int read_climsg_websocket_async(cli_t *c) {
  drop_ring(c);
  bool carried = false;
  if (c->rhp == nullptr) {
    if (kiv_rare_of(c).ws_rhp != nullptr) {
      // The next message's first bytes are already here: walk them before reading more.
      c->rhp = kiv_rare_of(c).ws_rhp;
      kiv_rare_set(c, &cli_rare_s::ws_rhp, nullptr);
      stamp(c, c->rhp);
      c->rlength = c->rhp->svci.len;
      carried = true;
    } else {
      c->rhp = new_packet(c, ring_size(), kPacketLabel);
      if (c->rhp == nullptr) return malloc_failed(c, ring_size() + OVMSG_HDR_SIZE);
      c->rlength = 0;
    }
  }
  if (!carried) {
    const int room = c->rhp->asize - c->rlength;
    errno = 0;
    const ssize_t n = room > 0 ? read(c->fd, payload(c->rhp) + c->rlength, static_cast<size_t>(room)) : 0;
    if (room > 0 && n < 1) {
      const int r = read_error_or_close(c, n);
      if (r != 1 || c->rlength == 0) return r;
    } else if (n > 0) {
      c->rlength += static_cast<int>(n);
      c->request_byte += static_cast<int>(n);
      c->litime = _current_time;
    }
    c->rhp->svci.len = c->rlength;
  }
  return walk(c);
}

int read_climsg_websocket_noinput(cli_t *c) {
  drop_ring(c);
  char buf[512];
  errno = 0;
  const ssize_t n = read(c->fd, buf, sizeof buf);
  if (n > 0) {
    // A push or plug-in WebSocket only sends: a client that talks back is cut off.
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00039] Unexpected message from client. msgtype=%d ", WEBSOCKET_DATA);
    return 0;
  }
  const int r = read_error_or_close(c, n);
  return r == 1 ? 1 : 0;
}

void ws_client_readable(cli_t *c) {
  if ((c->clitype & CLITYPE_WS_NO_INPUT) != 0) {
    if (read_climsg_websocket_noinput(c) != 1) connectionCloseWithCaller(c, 0);
    return;
  }
  if ((c->flags & CLI_PIPELINED_REQ) != 0) {
    // A message is with the server: the next one waits for its acknowledgement.
    if (c->ev != nullptr) ovev_clear_read(c->ev);
    return;
  }
  const int r = read_climsg_websocket_async(c);
  if (r == 1) return;
  if (r != 2) {
    connectionCloseWithCaller(c, r == 0 ? 0 : 1);
    return;
  }
  header_t *hp = c->rhp;
  c->rhp = nullptr;
  if (websocket_request_msg(c, hp) < 0) connectionCloseWithCaller(c, 1);
}

void ws_read_event(ovev *ev, void *arg) {
  cli_t *c = static_cast<cli_t *>(arg);
  if (!kiv_cli_may_read(ev, c)) return;
  kiv_cli_note_input(c);
  if (kiv_ev_error(ev)) {
    connectionCloseWithCaller(c, 1);
    return;
  }
  ws_client_readable(c);
}
