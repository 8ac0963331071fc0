// Reading a server-process link: protocol detection on the first bytes, the receive buffer, and
// the cutting of native messages into records, merging the reply pieces that arrive together.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cqp/kiv_cqp.h"
#include "kiv_spr.h"
#include "zsv/kiv_zsv.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovsvrtype.h"
#include "tls/kiv_tls.h"

namespace {

char *rbuf(spr_t &p) { return reinterpret_cast<char *>(p.rhp); }

// The body length of an OZP v2 frame header (bytes 4..7, big-endian).
uint32_t frame_len(const unsigned char *b) {
  return static_cast<uint32_t>(b[4]) << 24 | static_cast<uint32_t>(b[5]) << 16 | static_cast<uint32_t>(b[6]) << 8 | b[7];
}

const char *svr_name_of(int svri) {
  return svri >= 0 && _shmc.node != nullptr && svri < _shmc.node->svr_count ? _shmc.svr[svri].name : "unknown";
}

void free_rbuf(spr_t &p) {
  if (p.rhp != nullptr) OVMEM_FREE(p.rhp);
  p.rhp = nullptr;
  p.asize = p.rlength = 0;
}

// The OZP v2 reply's attributes kept for its later pieces.
void drop_template(spr_t &p) {
  if (p.fhp != nullptr) OVMEM_FREE(p.fhp);
  p.fhp = nullptr;
}

// The OZP v2 message being merged from frames.
void drop_merge(spr_t &p) {
  if (p.mhp != nullptr) OVMEM_FREE(p.mhp);
  p.mhp = nullptr;
}

// Grows the receive buffer to exactly size bytes (it only ever grows). 1, or -1 with the buffer
// dropped.
int grow_rbuf(spr_t &p, int size) {
  if (size <= p.asize) return 1;
  void *n = OVMEM_REALLOC(p.rhp, static_cast<size_t>(size), "server response", OVMEM_SERVER);
  if (n == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    free_rbuf(p);
    return -1;
  }
  p.rhp = static_cast<header_t *>(n);
  p.asize = size;
  return 1;
}

bool client_frames_body(const spr_t &p) {
  return p.cindex >= 0 && p.cindex < max_clii && cli != nullptr && kiv_cli_transport(&cli[p.cindex]).body_framed;
}

// Appends len body bytes to the record being assembled, through the chunk conversion when the
// reply goes to an HTTP/2 client.
int append_body(int s, const char *data, int len) {
  spr_t &p = spr[s];
  if (client_frames_body(p) && p.http2_chunk_status != SPR_CHUNK_PLAIN) {
    int n = len;
    return convert_chunked_for_http_v2(s, data, &n, len) == 2 ? 1 : -1;
  }
  memcpy(reinterpret_cast<char *>(p.mhp + 1) + p.mhp->svci.len, data, static_cast<size_t>(len));
  p.mhp->svci.len += len;
  return 1;
}

// The refusal of a frame header (size bytes at head) with the slot it came on; msglen INT_MIN
// leaves the length out.
void bad_header(int s, const void *head, int size, const char *code_text, int msglen) {
  const spr_t &p = spr[s];
  if (msglen == INT_MIN)
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%s spri=%d, svri=%d, svr=%s ", code_text, s, p.svri, svr_name_of(p.svri));
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%s spri=%d, svri=%d, svr=%s, msglen=%d ", code_text, s, p.svri,
          svr_name_of(p.svri), msglen);
  ovlog_dump_data(head, 0, size, OVLOGGER_KIV, OVLOG_WARN, "header");
}

void bad_frame(int s, const header_t &h, const char *code_text, int msglen) {
  bad_header(s, &h, OVMSG_HDR_SIZE, code_text, msglen);
}

bool body_len_ok(int len) { return len >= 0 && len <= OVPROCMSG_MAX_BODY; }

// The record that pieces cut from a buffer of entry_bytes bytes merge into: room for all of them,
// its header zeroed. Null after KIV-00038.
header_t *new_merge_record(int entry_bytes, const char *purpose) {
  const size_t size = static_cast<size_t>(entry_bytes) + SPR_MERGE_SLACK;
  auto *m = static_cast<header_t *>(OVMEM_ALLOC(size, purpose, OVMEM_SERVER));
  if (m == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  memset(m, 0, sizeof(header_t));
  return m;
}

// After a cut: the unconsumed bytes move to the start of the buffer, an empty buffer goes (the
// next message starts in one sized for it), and an incomplete message of next_size(buffer)
// bytes gets exactly that room. 1, or -1 with the buffer dropped.
template <typename NextSize>
int keep_rest(spr_t &p, int off, bool incomplete, int header_size, NextSize next_size) {
  p.rlength -= off;
  if (p.rlength > 0 && off > 0) memmove(rbuf(p), rbuf(p) + off, static_cast<size_t>(p.rlength));
  if (p.rembyte == -1 && (incomplete || p.rlength < header_size)) p.rlength = 0;
  p.rembyte = 0;
  if (p.rlength == 0) {
    free_rbuf(p);
    return 1;
  }
  return incomplete ? grow_rbuf(p, next_size(rbuf(p))) : 1;
}

// The first message of a link: its protocol, and for native links the registration itself.
int first_message(int s) {
  spr_t &p = spr[s];
  const auto *b = reinterpret_cast<const unsigned char *>(rbuf(p));
  // A CQP frame is 8 bytes: a short registration must not wait for the 12 an OZP v2 frame needs.
  if (p.rlength >= 2 && b[0] == CQP_MAGIC0 && (b[1] == CQP_MAGIC_V8 || b[1] == CQP_MAGIC_V9))
    return spr_cqp_first_frame(s, b[1] == CQP_MAGIC_V8 ? SPR_V_CQP8 : SPR_V_CQP9);
  if (p.rlength < 12) return SPR_RD_WAIT;
  if (((b[0] == 0x16 && b[1] == 0x2E) || (b[0] == 0x2E && b[1] == 0x16)) && b[2] == 2) return spr_ozp2_first_frame(s);
  if (p.rlength < OVMSG_HDR_SIZE) return SPR_RD_WAIT;
  header_t h;
  memcpy(&h, b, sizeof h);
  if (p.cindex == SPR_CINDEX_ENGINE_PORT) _ovntoh_header(&h, &h);
  // A registration that does not fit the first buffer is refused rather than grown for: the
  // peer has not shown yet that it is one of ours.
  const bool fits = body_len_ok(h.svci.len) && OVMSG_HDR_SIZE + h.svci.len <= p.asize;
  if (h.magic != OV_MAGIC || (h.msgtype != REGISTER && h.msgtype != REGISTER_CPC) || !fits) {
    ov_sockaddr_t peer;
    const bool known = ov_sockaddr_getpeername(&peer, p.fd) >= 0 && ov_sockaddr_resolve_addrstr(&peer) != nullptr;
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00539] Invalid message received from a server. v=%d, remote ip=%s", 1,
          known ? peer.addrstr : "(null)");
    return SPR_RD_ERROR;
  }
  if (p.rlength < OVMSG_HDR_SIZE + h.svci.len) return SPR_RD_WAIT;
  // The buffer becomes the record; what came after it is dropped, since a peer sends nothing
  // more before it has its answer.
  memcpy(rbuf(p), &h, sizeof h);
  p.mhp = p.rhp;
  p.mhp->asize = p.asize - OVMSG_HDR_SIZE;
  p.rhp = nullptr;
  p.asize = p.rlength = 0;
  p.version = SPR_V_NATIVE;
  return SPR_RD_READY;
}

// Cuts native messages from the buffer into one record.
int native_messages(int s) {
  spr_t &p = spr[s];
  const int entry_bytes = p.rlength;
  int off = 0;
  bool incomplete = false;
  const bool network_order = spr_wire_is_network_order(p);
  while (p.rlength - off >= OVMSG_HDR_SIZE) {
    header_t h;
    memcpy(&h, rbuf(p) + off, sizeof h);
    if (network_order) _ovntoh_header(&h, &h);
    if (h.magic != OV_MAGIC) {
      bad_frame(s, h, "[KIV-00206] Invalid magic number in the message received from a server.", INT_MIN);
      return SPR_RD_ERROR;
    }
    // The runtime's readers never allocate a body above their cap; neither does this one.
    if (!body_len_ok(h.svci.len)) {
      bad_frame(s, h, "[KIV-00497] Invalid message length in OZP header received from a server.", h.svci.len);
      return SPR_RD_ERROR;
    }
    const int need = OVMSG_HDR_SIZE + h.svci.len;
    if (p.rlength - off < need) {
      incomplete = true;
      break;
    }
    const bool one_shot = spr_one_msg_yn(h.msgtype) == 1;
    if (one_shot && p.mhp != nullptr) {
      ovev_inject_read_event(p.ev);
      break;
    }
    if (p.mhp == nullptr && (p.mhp = new_merge_record(entry_bytes, "server(v1) msg")) == nullptr) return SPR_RD_ERROR;
    const int body_so_far = p.mhp->svci.len;
    memcpy(p.mhp, &h, sizeof h);  // the last header of a merged series wins
    p.mhp->asize = entry_bytes + SPR_MERGE_ROOM;
    p.mhp->svci.len = body_so_far;
    if (append_body(s, rbuf(p) + off + OVMSG_HDR_SIZE, h.svci.len) < 0) return SPR_RD_ERROR;
    off += need;
    if (one_shot) {
      if (p.rlength > off) ovev_inject_read_event(p.ev);
      break;
    }
  }
  // Keep the unconsumed bytes at the start; an empty buffer goes, so the next message starts in
  // a buffer sized for it.
  const int kept = keep_rest(p, off, incomplete, OVMSG_HDR_SIZE, [network_order](const char *b) {
    header_t h;
    memcpy(&h, b, sizeof h);
    if (network_order) _ovntoh_header(&h, &h);
    return OVMSG_HDR_SIZE + h.svci.len;
  });
  if (kept < 0) return SPR_RD_ERROR;
  return p.mhp == nullptr ? SPR_RD_WAIT : SPR_RD_READY;
}

bool benign_errno(int e) { return e == ECONNABORTED || e == ECONNRESET || e == ETIMEDOUT || e == ECONNREFUSED; }

}  // namespace

int spr_one_msg_yn(int msgtype) {
  switch (msgtype) {
    case WEBSOCKET_PUSH:
    case WEBSOCKET_CLOSE:
    case HTTP_REPLY:
    case WEBSOCKET_REPLY:
    case WEBSOCKET_UPGRADE:
    case ovmsg_reply_err(HTTP_REQUEST):
    case ovmsg_reply_err(311):
    case HTTP_REPLY_PART:
    case HTTP_REPLY_LAST:
    case 5360:
    case 5361:
    case 5362: return 0;
    default: return 1;
  }
}

int spr_recv_buf_size(int s) {
  const spr_t &p = spr[s];
  if (p.websocket_conn == 1 || (p.cindex >= 0 && p.svri >= 0)) {
    const svr_info_t &si = _shmc.svr[p.svri];
    const int64_t n = static_cast<int64_t>(si.http_outbuf_size / 2) * si.flow_control;
    if (n >= 16384 && n <= 16777216) return static_cast<int>(n) + OVMSG_HDR_SIZE;
    return SPR_DEFAULT_BUF_SIZE;
  }
  return SPR_FIRST_BUF_SIZE;
}

int check_spr_msg_remained(int s) {
  spr_t &p = spr[s];
  p.rembyte = -1;
  const int frame = p.version == SPR_V_OZP2 ? 12 : (p.version == SPR_V_CQP8 || p.version == SPR_V_CQP9) ? 8 : 96;
  return p.rlength >= frame ? 1 : 0;
}

void spr_drop_read_state(spr_t &p) {
  free_rbuf(p);
  drop_template(p);
  drop_merge(p);
}

// A client bound to this slot must still name it; a slot serving a client that moved on is a
// stale link and is closed.
static bool stale_link(int s) {
  spr_t &p = spr[s];
  if (!(p.cindex >= 0 && p.cindex < max_clii && p.client_status == OVST_CLIENT_CONNECT && p.version != SPR_V_CQP8))
    return false;
  const cli_t &c = cli[p.cindex];
  const bool internal_pass = c.nodespri < 0 && p.internal_req != 0 &&
                             !(p.saved_rhp != nullptr && (p.saved_rhp->svci.flags & 0x02000000));
  if (internal_pass) return false;
  if (c.nodespri >= 0 && (c.nodespri & 0xffff) - max_cindex == s) return false;
  return true;
}

namespace {

constexpr int kRegFlagSessionCount = 0x2000000;

// A read of up to n bytes into at for a link in WebSocket mode: the bytes read, 0 at end of file,
// -2 when nothing is there now, -1 on an error.
int ws_read(spr_t &p, char *at, int n) {
  if (p.ssl_yn && p.ssl != nullptr) {
    // A worker reads into `at`; the frame reader returns and calls again with the same place once
    // the worker is done, and moves nothing in between.
    errno = 0;
    const ssize_t r = ovSSL_read_from_zsv(&p, at, n);
    if (r >= 0) return static_cast<int>(r);
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
  for (;;) {
    const ssize_t r = read(p.fd, at, static_cast<size_t>(n));
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
  }
}

// A link dedicated to one WebSocket session takes one OZP v2 frame at a time, its header first.
// The buffer is a record header followed by the frame; asize is the frame's full size (12 while
// its header is incomplete), rlength the frame bytes held.
int read_websocket_frame(int s) {
  spr_t &p = spr[s];
  if (p.status != OVST_CHECK_PING) p.status = OVST_RUNNING;
  if (p.rhp == nullptr) {
    constexpr size_t kFirst = OVMSG_HDR_SIZE + OZP2_HDR_SIZE;
    p.rhp = static_cast<header_t *>(OVMEM_ALLOC(kFirst, "websocket message", OVMEM_SERVER));
    if (p.rhp == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(kFirst), OVLOG_POS);
      return SPR_RD_ERROR;
    }
    memset(p.rhp, 0, kFirst);
    p.asize = OZP2_HDR_SIZE;
    p.rlength = 0;
  }
  auto frame = [&p] { return reinterpret_cast<char *>(p.rhp + 1); };
  if (p.asize == OZP2_HDR_SIZE) {
    while (p.rlength < OZP2_HDR_SIZE) {
      const int n = ws_read(p, frame() + p.rlength, OZP2_HDR_SIZE - p.rlength);
      if (n == 0) return SPR_RD_CLOSED;
      if (n == -2) return SPR_RD_WAIT;
      if (n < 0) {
        p.rlength = 0;
        return SPR_RD_ERROR;
      }
      p.rlength += n;
    }
    const auto *b = reinterpret_cast<const unsigned char *>(frame());
    if (b[0] != OZP2_MAGIC0 || b[1] != OZP2_MAGIC1 || b[2] != OZP2_VERSION) {
      bad_header(s, b, OZP2_HDR_SIZE, "[KIV-00206] Invalid magic number in the message received from a server.", INT_MIN);
      return SPR_RD_ERROR;
    }
    ozpv2_header f;
    memcpy(&f, b, sizeof f);
    const int64_t len = (f.bodytype & OZP2_BT_MASK) == OZP2_BT_CONTROL ? 0 : frame_len(b);
    if (len > OVPROCMSG_MAX_BODY - OZP2_HDR_SIZE) {
      bad_header(s, b, OZP2_HDR_SIZE, "[KIV-00497] Invalid message length in OZP header received from a server.",
                 static_cast<int>(len > INT_MAX ? INT_MAX : len));
      return SPR_RD_ERROR;
    }
    f.msg = static_cast<uint32_t>(len);
    memcpy(frame(), &f, sizeof f);
    ozpv2_header probe = f;
    p.rhp->type = TPROC_ZSV;
    p.rhp->magic = SPR_MAGIC_OZP2;
    p.rhp->msgtype = get_ozpv2_msgtype(&probe);
    if (p.rhp->msgtype == ovmsg_reply_ok(NPING)) {
      // A ping answer has no body: the frame header is the whole message.
      p.rhp->svci.len = 0;
      p.rhp->asize = 0;
      p.mhp = p.rhp;
      p.rhp = nullptr;
      p.asize = p.rlength = 0;
      return SPR_RD_READY;
    }
    const size_t size = OVMSG_HDR_SIZE + OZP2_HDR_SIZE + static_cast<size_t>(len);
    void *grown = OVMEM_REALLOC(p.rhp, size, "websocket msg", OVMEM_SERVER);
    if (grown == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
      return SPR_RD_ERROR;
    }
    p.rhp = static_cast<header_t *>(grown);
    p.asize = OZP2_HDR_SIZE + static_cast<int>(len);
  }
  while (p.rlength < p.asize) {
    const int n = ws_read(p, frame() + p.rlength, p.asize - p.rlength);
    if (n == 0) return SPR_RD_CLOSED;
    if (n == -2) return SPR_RD_WAIT;
    if (n < 0) return SPR_RD_ERROR;
    p.rlength += n;
  }
  const int len = p.asize - OZP2_HDR_SIZE;
  int attr = p.rlength;
  const int got = get_ozpv2_attrs(p.rhp, reinterpret_cast<const ozpv2_header *>(frame()), len, &attr);
  if (got != OZP2_ATTRS_DONE) {
    if (got < 0) bad_header(s, frame(), OZP2_HDR_SIZE, "[KIV-00206] Invalid attributes in the message received from a server.", len);
    return got < 0 ? SPR_RD_ERROR : got;
  }
  const int data = len - attr;
  memmove(frame(), frame() + OZP2_HDR_SIZE + attr, static_cast<size_t>(data));
  p.rhp->svci.len = data;
  p.rhp->asize = p.asize;
  p.mhp = p.rhp;
  p.rhp = nullptr;
  p.asize = p.rlength = 0;
  return SPR_RD_READY;
}

// A reply piece of an engine that counts its sessions carries the count; the engine's statistics
// row keeps it, and while a scale-out is watched, the newest engine reaching 90 % of the average
// ends the watch.
int session_count_tail(int s) {
  spr_t &p = spr[s];
  const header_t *m = p.mhp;
  if (m == nullptr || spr_one_msg_yn(m->msgtype) == 1 || p.svrtype != SVRTYPE_ZSV || (p.svc_flags & kRegFlagSessionCount) == 0)
    return SPR_RD_READY;
  const int rows = _shmc.node != nullptr && _shms.zsv != nullptr ? _shmc.node->zsv_count : 0;
  zsv_stat_t *row = nullptr;
  for (int r = 0; r < rows && row == nullptr; r++) {
    zsv_stat_t *z = kiv_zsv_row(r);
    if (z != nullptr && z->svri == p.svri && z->zengineno == p.zengineno) row = z;
  }
  if (row == nullptr) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00524] Internal Error. Failed to find current zsv index. ");
    return SPR_RD_ERROR;
  }
  row->cur_session_cnt = m->xid.seqno;
  const svr_t &v = svr[p.svri];
  if (cloud_zsv_state == 1 && _shmc.domain != nullptr && v.grp_spr_count == _shmc.domain->cloud_friend_zsv_servers &&
      v.grp_spr_tail != nullptr && v.grp_spr_tail->zengineno == p.zengineno) {
    const int avg = process_session_balance(p.svri);
    if (avg <= 0) return SPR_RD_ERROR;
    if (m->xid.seqno * 10 >= avg * 9) cloud_zsv_state = 0;
  }
  return SPR_RD_READY;
}

}  // namespace

int read_svrmsg_async(int s) {
  spr_t &p = spr[s];
  if (p.websocket_conn == 1) {
    const int r = read_websocket_frame(s);
    return r == SPR_RD_READY ? session_count_tail(s) : r;
  }
  if (p.rhp != nullptr) return read_svrmsg_rest(s);
  if (stale_link(s)) {
    p.client_status = OVST_CLIENT_ABEND;
    p.cindex = -1;
    return SPR_RD_CLOSED;
  }
  if (p.ssl_yn && p.ssl != nullptr) {
    const int r = zsv_ssl_handshake(s);
    if (r != 2) return r;
  }
  const int size = spr_recv_buf_size(s);
  p.rhp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "server response", OVMEM_SERVER));
  if (p.rhp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return SPR_RD_ERROR;
  }
  memset(p.rhp, 0, sizeof(header_t));
  p.asize = size;
  p.rlength = 0;
  return read_svrmsg_rest(s);
}

int read_svrmsg_rest(int s) {
  spr_t &p = spr[s];
  const int limit = _shmc.node != nullptr ? _shmc.node->repeatable_read_cnt_from_svr : 0;
  int reads = 0;
  const bool tls = p.ssl_yn && p.ssl != nullptr;
  while (p.rlength < p.asize) {
    ssize_t n;
    if (tls) {
      n = ovSSL_read_from_zsv(&p, rbuf(p) + p.rlength, p.asize - p.rlength);
      // A worker now reads into the buffer: nothing in it may move until its completion calls
      // again (with the same buffer).
      if (n < 0 && errno == EAGAIN && (p.aworker.in.status & INOUT_SUBMITTED)) return SPR_RD_WAIT;
    } else {
      errno = 0;
      n = read(p.fd, rbuf(p) + p.rlength, static_cast<size_t>(p.asize - p.rlength));
    }
    if (n > 0) {
      p.rlength += static_cast<int>(n);
      // One TLS read per event: the next would hand the buffer to a worker while it is cut.
      if (tls || ++reads == limit) break;
      continue;
    }
    if (n == 0) {
      if (check_spr_msg_remained(s)) break;
      return SPR_RD_CLOSED;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (check_spr_msg_remained(s)) break;
    return benign_errno(errno) ? SPR_RD_CLOSED : SPR_RD_ERROR;
  }
  if (p.rlength == 0) return SPR_RD_WAIT;
  return get_msg_from_spr(s);
}

int get_msg_from_spr(int s) {
  spr_t &p = spr[s];
  switch (p.version) {
    case SPR_V_UNKNOWN: return first_message(s);
    case SPR_V_OZP2: {
      const int r = spr_ozp2_frames(s);
      return r == SPR_RD_READY ? session_count_tail(s) : r;
    }
    case SPR_V_CQP8:
    case SPR_V_CQP9: return spr_cqp_frames(s);
    default: {
      const int r = native_messages(s);
      return r == SPR_RD_READY ? session_count_tail(s) : r;
    }
  }
}

namespace {

// Appends n bytes to the record's body.
void put(spr_t &p, const char *data, int n) {
  if (n <= 0) return;
  memcpy(reinterpret_cast<char *>(p.mhp + 1) + p.mhp->svci.len, data, static_cast<size_t>(n));
  p.mhp->svci.len += n;
}

const char *find_ci(const char *hay, int hlen, const char *needle) {
  const int nlen = static_cast<int>(strlen(needle));
  for (int i = 0; i + nlen <= hlen; i++)
    if (strncasecmp(hay + i, needle, static_cast<size_t>(nlen)) == 0) return hay + i;
  return nullptr;
}

const char *find_cs(const char *hay, int hlen, const char *needle) {
  const void *r = memmem(hay, static_cast<size_t>(hlen), needle, strlen(needle));
  return static_cast<const char *>(r);
}

// The CR LF that starts the Transfer-Encoding field among the first len bytes, or null.
const char *transfer_encoding_field(const char *data, int len) {
  constexpr char kName[] = "\r\nTransfer-Encoding";
  constexpr int kNameLen = sizeof kName - 1;
  for (const char *at = data; (at = find_ci(at, static_cast<int>(data + len - at), kName)) != nullptr; at += 2) {
    const char next = at + kNameLen < data + len ? at[kNameLen] : '\0';
    if (next == ':' || next == ' ' || next == '\t') return at;
  }
  return nullptr;
}

}  // namespace

namespace {

void bad_chunk_size(const char *line, int line_len) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00552] Internal error. Invalid chunk size in HTTP response with http/2.0 from ZSV. "
        "string_chunk_size=%.8s, max_digit=%d, chunk_size_max_digit=%d ",
        line, SPR_CHUNK_SIZE_DIGITS + 1, line_len);
}

}  // namespace

int convert_chunked_for_http_v2(int s, const char *data, int *len, int dlen) {
  spr_t &p = spr[s];
  const char *cur = data;
  const char *end = data + dlen;
  if (p.http2_chunk_status == SPR_CHUNK_UNSEEN) {
    p.http2_chunk_status = SPR_CHUNK_PLAIN;
    p.chunk_owed = p.chunk_crlf_owed = p.chunk_line_len = 0;
    // Only the head's own Transfer-Encoding field counts: the same words in the body, or
    // "chunked" in another field, leave the reply as it is.
    const char *head_end = find_cs(data, dlen, "\r\n\r\n");
    const int head_len = head_end != nullptr ? static_cast<int>(head_end + 2 - data) : dlen;
    const char *te = transfer_encoding_field(data, head_len);
    const char *te_end = te != nullptr ? find_cs(te + 2, static_cast<int>(end - te - 2), "\r\n") : nullptr;
    const int te_len = te == nullptr ? 0 : te_end != nullptr ? static_cast<int>(te_end - te) : static_cast<int>(end - te);
    const char *ch = te != nullptr ? find_cs(te, te_len, "chunked") : nullptr;
    if (ch == nullptr) {
      put(p, data, dlen);
      return 2;
    }
    const char *after = ch + 7;
    const char *hend = find_cs(after, static_cast<int>(end - after), "\r\n\r\n");
    if (hend == nullptr) return -1;
    p.http2_chunk_status = SPR_CHUNK_CHUNKED;
    put(p, data, static_cast<int>(te - data));
    put(p, after, static_cast<int>(hend + 4 - after));
    cur = hend + 4;
  }
  if (p.http2_chunk_status == SPR_CHUNK_PLAIN) {
    put(p, cur, static_cast<int>(end - cur));
    return 2;
  }
  // Past the last chunk only trailers and the final CRLF come, possibly in later messages; they
  // are not relayed.
  if (p.http2_chunk_status == SPR_CHUNK_DONE) {
    *len = p.mhp->svci.len;
    return 2;
  }
  while (cur < end) {
    // Bytes a chunk owes from an earlier message come first, then its closing CRLF.
    if (p.chunk_owed > 0) {
      const int n = std::min<int64_t>(p.chunk_owed, end - cur);
      put(p, cur, n);
      cur += n;
      p.chunk_owed -= n;
      continue;
    }
    if (p.chunk_crlf_owed > 0) {
      const int n = std::min<int64_t>(p.chunk_crlf_owed, end - cur);
      cur += n;
      p.chunk_crlf_owed -= n;
      continue;
    }
    // The size line, joined with its start when the previous message ended inside it: a server
    // process cuts its reply into messages wherever its buffer fills.
    char line[sizeof p.chunk_line + 1];
    int n = p.chunk_line_len;
    std::memcpy(line, p.chunk_line, static_cast<size_t>(n));
    int line_len = -1;
    while (cur < end && n < static_cast<int>(sizeof p.chunk_line)) {
      line[n++] = *cur++;
      if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
        line_len = n - 2;
        break;
      }
    }
    if (line_len < 0 && n < static_cast<int>(sizeof p.chunk_line)) {
      std::memcpy(p.chunk_line, line, static_cast<size_t>(n));
      p.chunk_line_len = n;
      break;
    }
    p.chunk_line_len = 0;
    if (line_len < 0 || line_len > SPR_CHUNK_SIZE_DIGITS) {
      bad_chunk_size(line, line_len < 0 ? n : line_len);
      return -1;
    }
    line[line_len] = '\0';
    char *semi = strchr(line, ';');
    if (semi != nullptr) *semi = '\0';
    char *stop = nullptr;
    const long size = strtol(line, &stop, 16);
    // The owed count is an int: a chunk above 2 GiB is refused rather than read as a negative.
    if (stop == line || size < 0 || size > INT_MAX) {
      bad_chunk_size(line, line_len);
      return -1;
    }
    if (size == 0) {  // the last chunk: trailers are not relayed
      p.http2_chunk_status = SPR_CHUNK_DONE;
      break;
    }
    p.chunk_owed = static_cast<int>(size);
    p.chunk_crlf_owed = 2;
  }
  *len = p.mhp->svci.len;
  return 2;
}

namespace {

void refuse_v2(int s) {
  ov_sockaddr_t peer;
  const bool known = ov_sockaddr_getpeername(&peer, spr[s].fd) >= 0 && ov_sockaddr_resolve_addrstr(&peer) != nullptr;
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00539] Invalid message received from a server. v=%d, remote ip=%s", 2,
        known ? peer.addrstr : "(null)");
}

void bad_v2_frame(int s, const unsigned char *b, const char *code_text, int64_t msglen) {
  const spr_t &p = spr[s];
  if (msglen < 0)
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%s spri=%d, svri=%d, svr=%s ", code_text, s, p.svri, svr_name_of(p.svri));
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "%s spri=%d, svri=%d, svr=%s, msglen=%lld ", code_text, s, p.svri,
          svr_name_of(p.svri), static_cast<long long>(msglen));
  ovlog_dump_data(b, 0, OZP2_HDR_SIZE, OVLOGGER_KIV, OVLOG_WARN, "header");
}

// The record that keeps the HTTP response header of a reply (the relay answers from it).
int keep_response_header(spr_t &p, int hlen) {
  const int size = OVMSG_HDR_SIZE + hlen;
  auto *o = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "server(v2) response", OVMEM_SERVER));
  if (o == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return -1;
  }
  memcpy(o, p.mhp, OVMSG_HDR_SIZE);
  o->clen = 0;
  o->asize = size;
  o->svci.len = hlen;
  if (p.saved_ohp != nullptr) OVMEM_FREE(p.saved_ohp);
  p.saved_ohp = o;
  return 1;
}

void set_body_length(header_t *h, int64_t v) {
  h->clen = static_cast<int32_t>(v & 0xffffffff);
  h->txclii = static_cast<int32_t>(static_cast<uint64_t>(v) >> 32);
}

}  // namespace

int spr_ozp2_first_frame(int s) {
  spr_t &p = spr[s];
  const auto *b = reinterpret_cast<const unsigned char *>(rbuf(p));
  const uint32_t len = frame_len(b);
  // A registration must fit the first buffer: the peer has not shown yet that it is an engine.
  if ((b[3] & OZP2_BT_MASK) != OZP2_BT_REGISTER || len > static_cast<uint32_t>(p.asize - OZP2_HDR_SIZE)) {
    refuse_v2(s);
    return SPR_RD_ERROR;
  }
  const int total = OZP2_HDR_SIZE + static_cast<int>(len);
  if (p.rlength < total) return SPR_RD_WAIT;
  const int room = total > 1904 ? total : 1904;
  const size_t size = static_cast<size_t>(OVMSG_HDR_SIZE + room);
  auto r = ov_own(static_cast<header_t *>(OVMEM_ALLOC(size, "server(v2) msg", OVMEM_SERVER)));
  if (!r) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", OVMSG_HDR_SIZE + room, OVLOG_POS);
    return SPR_RD_ERROR;
  }
  memset(r.get(), 0, sizeof(header_t));
  r->asize = room;
  r->type = TPROC_ZSV;
  r->magic = SPR_MAGIC_OZP2;
  r->msgtype = REGISTER;
  memcpy(ozp2_frame(r.get()), b, static_cast<size_t>(total));
  ozp2_frame(r.get())->msg = len;
  int bytes = p.rlength;
  const int got = get_ozpv2_attrs(r.get(), ozp2_frame(r.get()), static_cast<int>(len), &bytes);
  if (got != OZP2_ATTRS_DONE) {
    if (got < 0) refuse_v2(s);
    return got < 0 ? SPR_RD_ERROR : SPR_RD_WAIT;
  }
  r->svci.len = total;
  free_rbuf(p);
  p.mhp = r.release();
  p.version = SPR_V_OZP2;
  return SPR_RD_READY;
}

int spr_ozp2_frames(int s) {
  spr_t &p = spr[s];
  const int entry_bytes = p.rlength;
  int off = 0;
  bool incomplete = false;
  while (p.rlength - off >= OZP2_HDR_SIZE) {
    const auto *b = reinterpret_cast<const unsigned char *>(rbuf(p) + off);
    if (b[0] != OZP2_MAGIC0 || b[1] != OZP2_MAGIC1 || b[2] != OZP2_VERSION) {
      bad_v2_frame(s, b, "[KIV-00206] Invalid magic number in the message received from a server.", -1);
      return SPR_RD_ERROR;
    }
    const int64_t len = (b[3] & OZP2_BT_MASK) == OZP2_BT_CONTROL ? 0 : frame_len(b);
    if (len > OVPROCMSG_MAX_BODY) {
      bad_v2_frame(s, b, "[KIV-00497] Invalid message length in OZP header received from a server.", len);
      return SPR_RD_ERROR;
    }
    const int need = OZP2_HDR_SIZE + static_cast<int>(len);
    if (p.rlength - off < need) {
      incomplete = true;
      break;
    }
    ozpv2_header f;
    memcpy(&f, b, sizeof f);
    f.msg = static_cast<uint32_t>(len);
    ozpv2_header probe = f;
    const bool one_shot = spr_one_msg_yn(get_ozpv2_msgtype(&probe)) == 1;
    if (one_shot && p.mhp != nullptr) {
      ovev_inject_read_event(p.ev);
      break;
    }
    if (p.mhp == nullptr) {
      if ((p.mhp = new_merge_record(entry_bytes, "server(v2) msg")) == nullptr) return SPR_RD_ERROR;
      // The reply's attributes sent with an earlier piece hold for this one.
      if (p.fhp != nullptr) memcpy(p.mhp, p.fhp, sizeof(header_t));
      p.mhp->type = TPROC_ZSV;
      p.mhp->magic = SPR_MAGIC_OZP2;
      p.mhp->asize = entry_bytes + SPR_MERGE_ROOM;
      p.mhp->svci.len = 0;
    }
    // The frame is decoded from a copy whose length is in host order, its body right behind it.
    const int body_so_far = p.mhp->svci.len;
    int attr = p.rlength - off;
    memcpy(rbuf(p) + off, &f, sizeof f);
    const int got = get_ozpv2_attrs(p.mhp, reinterpret_cast<const ozpv2_header *>(rbuf(p) + off), static_cast<int>(len), &attr);
    if (got != OZP2_ATTRS_DONE) {
      drop_merge(p);
      if (got < 0) bad_v2_frame(s, b, "[KIV-00206] Invalid attributes in the message received from a server.", len);
      return got < 0 ? SPR_RD_ERROR : SPR_RD_WAIT;
    }
    p.mhp->svci.len = body_so_far;
    if (attr > 0) {
      if (p.fhp == nullptr) p.fhp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "server(v2) template", OVMEM_SERVER));
      if (p.fhp != nullptr) memcpy(p.fhp, p.mhp, sizeof(header_t));
    }
    const int data = static_cast<int>(len) - attr;
    const char *at = rbuf(p) + off + OZP2_HDR_SIZE + attr;
    if ((f.bodytype & OZP2_BT_MASK) == OZP2_BT_REPLY_HEAD) {
      // The response header lies inside this piece's data; a length past it closes the link.
      const int hlen = p.mhp->xid.bqualno;
      if (hlen < 0 || hlen > data) {
        bad_v2_frame(s, b, "[KIV-00206] Invalid response header length in the message received from a server.", hlen);
        return SPR_RD_ERROR;
      }
      p.no_clen = zsv_body_length(p.mhp) == 0 ? 1 : 0;
      if (keep_response_header(p, hlen) < 0) return SPR_RD_ERROR;
      memcpy(p.saved_ohp + 1, at, static_cast<size_t>(hlen));
    }
    if (data > 0 && append_body(s, at, data) < 0) return SPR_RD_ERROR;
    off += need;
    if (one_shot) {
      if (p.rlength > off) ovev_inject_read_event(p.ev);
      break;
    }
  }
  const int kept = keep_rest(p, off, incomplete, OZP2_HDR_SIZE, [](const char *b) {
    return OZP2_HDR_SIZE + static_cast<int>(frame_len(reinterpret_cast<const unsigned char *>(b)));
  });
  if (kept < 0) return SPR_RD_ERROR;
  if (p.mhp == nullptr) return SPR_RD_WAIT;
  header_t *m = p.mhp;
  if (m->msgtype == HTTP_REPLY_PART && m->rcode == 200 && p.saved_rhp != nullptr && (p.saved_rhp->svci.flags & 0x10))
    return SPR_RD_WAIT;
  if (p.no_clen && p.fhp != nullptr) {
    // Each piece carries the body bytes relayed so far, the reply having announced no length.
    int64_t n = zsv_body_length(p.fhp) + m->svci.len;
    if (m->msgtype == HTTP_REPLY_LAST) n -= m->xid.bqualno;
    set_body_length(p.fhp, n);
    set_body_length(m, n);
  }
  if (m->msgtype != HTTP_REPLY_PART) drop_template(p);
  return SPR_RD_READY;
}

namespace {

void refuse_cqp(int s, int version) {
  ov_sockaddr_t peer;
  const bool known = ov_sockaddr_getpeername(&peer, spr[s].fd) >= 0 && ov_sockaddr_resolve_addrstr(&peer) != nullptr;
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00539] Invalid message received from a server. v=%d, remote ip=%s", version,
        known ? peer.addrstr : "(null)");
}

void bad_cqp_frame(int s, const unsigned char *b, const char *code_text, int msglen) {
  bad_header(s, b, CQP_HDR_SIZE, code_text, msglen);
}

constexpr char kCqpBadLen[] = "[KIV-00532] Invalid message length in CQP header received from a server.";

// The frame of `need` bytes at the start of the buffer is used up; what follows it is read next.
void consume_cqp_frame(spr_t &p, int need) {
  keep_rest(p, need, false, CQP_HDR_SIZE, [](const char *) { return 0; });
  if (p.rlength > 0) ovev_inject_read_event(p.ev);
}

}  // namespace

int spr_cqp_first_frame(int s, int version) {
  spr_t &p = spr[s];
  const auto *b = reinterpret_cast<const unsigned char *>(rbuf(p));
  if (p.rlength < CQP_HDR_SIZE) return SPR_RD_WAIT;
  if (b[2] != CQP_T_REGISTER) {
    refuse_cqp(s, version);
    return SPR_RD_ERROR;
  }
  int32_t msglen = 0;
  int need = 0;
  const int cut = cqp_cut(b, p.rlength, version, &msglen, &need);
  // The whole registration must fit the first buffer: the peer has not shown yet what it is.
  if (cut == CQP_CUT_BAD_LEN || need > p.asize) {
    bad_cqp_frame(s, b, kCqpBadLen, msglen);
    return SPR_RD_ERROR;
  }
  if (cut == CQP_CUT_WAIT) return SPR_RD_WAIT;
  if (msglen == 0 || !kiv_cqp_peer_admitted(p.fd)) return SPR_RD_ERROR;
  auto reg = ov_own(kiv_cqp_register_record(b));
  if (!reg) return SPR_RD_ERROR;
  dy_rpinfo_t *route = kiv_cqp_new_route();
  if (route == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00533] Internal Error. Failed to make dynamic ReverseProxy. %s", OVLOG_POS);
    return SPR_RD_ERROR;
  }
  // Either step frees the route when it fails.
  if (parse_payload_for_dy_rpinfo(route, rbuf(p) + CQP_HDR_SIZE, reg.get(), msglen, p.fd) < 0 ||
      kiv_cqp_add_route(route) < 0)
    return SPR_RD_ERROR;
  // Bytes behind the registration are dropped: a back end sends nothing before its answer.
  free_rbuf(p);
  p.mhp = reg.release();
  kiv_cqp_bind(s, route);
  p.version = version;
  return SPR_RD_READY;
}

int spr_cqp_frames(int s) {
  spr_t &p = spr[s];
  const auto *b = reinterpret_cast<const unsigned char *>(rbuf(p));
  int32_t msglen = 0;
  int need = 0;
  const int cut = cqp_cut(b, p.rlength, p.version, &msglen, &need);
  if (cut == CQP_CUT_BAD_MAGIC) {
    bad_cqp_frame(s, b, "[KIV-00206] Invalid magic number in the message received from a server.", INT_MIN);
    return SPR_RD_ERROR;
  }
  if (cut == CQP_CUT_BAD_LEN) {
    bad_cqp_frame(s, b, kCqpBadLen, msglen);
    return SPR_RD_ERROR;
  }
  if (cut == CQP_CUT_WAIT) return need > p.asize && grow_rbuf(p, need) < 0 ? SPR_RD_ERROR : SPR_RD_WAIT;
  const int type = b[2];
  const int msgtype = cqp_msgtype(type);
  if (msgtype < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00544] Drop unknown message(type=%d) from CQP server.", type);
    consume_cqp_frame(p, need);
    return SPR_RD_DROPPED;
  }
  const char *body = rbuf(p);
  int body_len = need;
  if (type == CQP_T_BROADCAST) {
    // Recipients, ';', content: the recipients stay with the link, the content is the body.
    const char *payload = rbuf(p) + CQP_HDR_SIZE;
    const char *semi = static_cast<const char *>(memchr(payload, ';', static_cast<size_t>(msglen)));
    if (semi == nullptr || semi + 1 == payload + msglen) {
      const dy_rpinfo_t *r = kiv_cqp_route(s);
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
            "[KIV-00546] WebSocket Push message from CQP server is not contain gid or contents. Drop this message. sid=%s",
            r != nullptr ? r->rpinfo->name : "");
      consume_cqp_frame(p, need);
      return SPR_RD_DROPPED;
    }
    if (kiv_cqp_set_push_ids(s, payload, static_cast<int>(semi - payload)) < 0) return SPR_RD_ERROR;
    body = semi + 1;
    body_len = static_cast<int>(payload + msglen - body);
  }
  auto *m = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(OVMSG_HDR_SIZE + need), "server(v8) msg", OVMEM_SERVER));
  if (m == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", OVMSG_HDR_SIZE + need, OVLOG_POS);
    return SPR_RD_ERROR;
  }
  memset(m, 0, sizeof(header_t));
  m->magic = p.version == SPR_V_CQP8 ? SPR_MAGIC_CQP8 : SPR_MAGIC_CQP9;
  m->type = TPROC_ZSV;
  m->asize = need;
  m->msgtype = msgtype;
  m->svci.len = body_len;
  memcpy(m + 1, body, static_cast<size_t>(body_len));
  p.mhp = m;
  consume_cqp_frame(p, need);
  return SPR_RD_READY;
}
