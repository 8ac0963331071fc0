// Writing to a server-process link: the wire image of a record in the link's form, written
// without blocking, with the record always handed back in the form the handler gave it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/kiv_core_timer.h"
#include "hostroute/kiv_hostroute.h"
#include "kiv_spr.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovsvrtype.h"
#include "tls/kiv_tls.h"

namespace {

// What the wire form changes in a record, kept so the record can be put back after each write.
struct saved_form_t {
  int32_t msgtype, len, asize, txclii, bqualno;
};

saved_form_t save_form(const header_t &h) {
  return saved_form_t{h.msgtype, h.svci.len, h.asize, h.txclii, h.xid.bqualno};
}

void restore_form(header_t &h, const saved_form_t &f) {
  h.msgtype = f.msgtype;
  h.svci.len = f.len;
  h.asize = f.asize;
  h.txclii = f.txclii;
  h.xid.bqualno = f.bqualno;
}

// A streamed request goes out as HTTP_REQUEST whose length is the whole body; engines that
// take 64-bit lengths get the high half in xid.bqualno.
void stream_to_request_form(const spr_t &p, header_t &h) {
  h.msgtype = HTTP_REQUEST;
  if (p.version == SPR_V_OZP2) return;
  if (p.svrtype == SVRTYPE_ZSV && (p.svc_flags & 0x800000)) {
    const int64_t a = h.asize;
    const int64_t total = (a << 32) + static_cast<uint32_t>(h.clen) + static_cast<int64_t>(h.txclii);
    const int32_t t = h.txclii;
    h.svci.len = static_cast<int32_t>(total & 0xffffffff);
    h.xid.bqualno = static_cast<int32_t>(total >> 32);
    h.txclii = h.asize;
    h.asize = t;
    return;
  }
  h.svci.len = h.clen + h.txclii;
}

// Authorization and Cookie values never reach a dump.
void dump_written(const header_t *hp, int from, int n) {
  if (!ovlog_level_enabled(OVLOG_TRACE)) return;
  std::string copy(reinterpret_cast<const char *>(hp) + from, static_cast<size_t>(n));
  for (const char *name : {"\nAuthorization:", "\nCookie:"}) {
    for (size_t at = 0; (at = copy.find(name, at)) != std::string::npos;) {
      size_t v = at + strlen(name);
      while (v < copy.size() && copy[v] != '\r' && copy[v] != '\n' && copy[v] != '\0') copy[v++] = '*';
      at = v;
    }
  }
  ovlog_dump_data(copy.data(), 0, n, OVLOGGER_KIV, OVLOG_TRACE, "dsW");
}

}  // namespace

bool spr_wire_is_network_order(const spr_t &p) {
  if (p.version == SPR_V_OZP2 || p.version == SPR_V_CQP8 || p.version == SPR_V_CQP9) return false;
  if (htonl(1) == 1) return false;
  return p.svrtype == SVRTYPE_ZSV || (p.svri < 0 && p.cindex == SPR_CINDEX_ENGINE_PORT);
}

int write_to_svr_async(int s) {
  spr_t &p = spr[s];
  header_t &h = *p.whp;
  if (p.wlength == 0 && (h.msgtype == HTTP_BODY_CONT || h.msgtype == HTTP_BODY_CONT_LAST)) p.wlength = OVMSG_HDR_SIZE;
  const saved_form_t form = save_form(h);
  if (h.msgtype == HTTP_REQUEST_STREAM) stream_to_request_form(p, h);
  // A native header announces its body length in asize too; the 64-bit form uses asize itself.
  if (p.version != SPR_V_OZP2 && !(form.msgtype == HTTP_REQUEST_STREAM && (p.svc_flags & 0x800000) && p.svrtype == SVRTYPE_ZSV))
    h.asize = h.svci.len;
  // The header may announce more (a streamed request's whole length); what goes out now is the
  // record itself, never bytes beyond it.
  const int64_t total = OVMSG_HDR_SIZE + static_cast<int64_t>(form.len > 0 ? form.len : 0);
  const bool swap = spr_wire_is_network_order(p);
  if (swap) _ovhton_header(&h, &h);
  ssize_t n = 0;
  if (total > p.wlength) {
    errno = 0;
    char *from = reinterpret_cast<char *>(&h) + p.wlength;
    const int64_t len = total - p.wlength;
    if (p.ssl_yn && p.ssl != nullptr)
      // An image with a header (native links) is written at once: the header is in wire form
      // only during this call. A frame image stays as it is while a worker writes it.
      n = p.wlength < OVMSG_HDR_SIZE ? zsv_ssl_write_now(&p, from, static_cast<int>(len))
                                     : ovSSL_write_to_zsv(&p, from, static_cast<int>(len));
    else
      n = send(p.fd, from, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  const int err = errno;
  if (swap) _ovntoh_header(&h, &h);
  restore_form(h, form);
  if (n < 0) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return 1;
    p.wlength = 0;
    errno = err;
    return -1;
  }
  if (n > 0) dump_written(&h, p.wlength, static_cast<int>(n));
  if (p.wlength + n >= total) {
    p.wlength = 0;
    return 2;
  }
  p.wlength += static_cast<int>(n);
  return 1;
}

namespace {

// The message being written goes, unless it is the request the slot keeps for its reply
// (saved_rhp), which goes with the reply.
void drop_written(spr_t &p) {
  if (p.whp != nullptr && p.whp != p.saved_rhp) free_cache_hp(p.whp);
  p.whp = nullptr;
}

}  // namespace

void spr_drop_request(spr_t &p) {
  if (!spr_writer_holds(p, p.saved_rhp)) OVMEM_FREE(p.saved_rhp);
  p.saved_rhp = nullptr;
}

header_t *spr_take_request(spr_t &p) {
  header_t *rq = p.saved_rhp;
  p.saved_rhp = nullptr;
  if (!spr_writer_holds(p, rq)) return rq;
  // A process may answer before it has read all of its request: the rest still goes out from
  // the writer's block, so the taker, who may free it or edit it at once, gets its own.
  const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(rq->svci.len > 0 ? rq->svci.len : 0);
  auto *copy = static_cast<header_t *>(OVMEM_ALLOC(size, "client request", OVMEM_CLIENT));
  if (copy == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  std::memcpy(copy, rq, size);
  copy->asize = copy->svci.len;
  copy->svci.flags &= ~(HP_FLAG_CACHED | HP_FLAG_SHARED);
  return copy;
}

int spr_drop_writes(spr_t &p) {
  drop_written(p);
  p.wlength = 0;
  const int n = ovmsg_queue_drop_all(&p.wq, free_cache_hp);
  p.qcount = 0;
  return n;
}

int make_spr_wdata_invalid(int s) {
  spr_t &p = spr[s];
  ovmsg_queue_drop_all(&p.wq, free_hp);
  p.qcount = 0;
  // A record a worker is writing stays until its completion.
  if (p.whp != nullptr && p.wlength == 0 && !(p.aworker.out.status & INOUT_SUBMITTED)) {
    if (p.whp != p.saved_rhp) free_hp(p.whp);
    p.whp = nullptr;
    if (p.ev != nullptr) ovev_clear_write(p.ev);
  }
  return 1;
}

int ready_for_send_to_svr(int s, header_t *hp, int clii) {
  spr_t &p = spr[s];
  kiv_hp own(hp);
  if (p.fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00201] Sending message to a closed server connection. Discard the message. index=%d ", clii);
    return 1;
  }
  if (p.whp != nullptr) {
    // A queue that cannot take the message leaves it here.
    if (ovmsg_queue_push(&p.wq, hp) < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(cmsg_t)),
            OVLOG_POS);
      return 1;
    }
    own.release();
    p.qcount = p.wq.count;
    return 1;
  }
  p.whp = own.release();
  p.wlength = 0;
  reply_to_server(s);
  return 1;
}

int ready_for_send_to_cs(int index, header_t *hp, int clii) {
  if (index >= 0 && index < max_clii) return ready_for_send_to_cli(&cli[index], hp);
  if (index >= max_cindex && index < max_cindex + spr_size) return ready_for_send_to_svr(index - max_cindex, hp, clii);
  const ov_msg own(hp);
  ovlog(OVLOGGER_KIV, OVLOG_FATAL,
        "[KIV-00200] Internal error. Invalid index while trying to send message. Discard message. index=%d, type=%d, "
        "msgtype=%d, max_clii=%d, max_cindex=%d, spr_size=%d ",
        index, hp->type, hp->msgtype, max_clii, max_cindex, spr_size);
  return -1;
}

namespace {

// The client descriptor follows an HTTP_REQUEST_FD once the request itself is out, never in
// the middle of a record.
void pass_client_fd(spr_t &p) {
  if (p.cindex < 0 || p.cindex >= max_clii) return;
  cli_t &c = cli[p.cindex];
  if (!(c.flags & 0x1)) return;
  const int fl = fcntl(p.fd, F_GETFL);
  fcntl(p.fd, F_SETFL, fl & ~O_NONBLOCK);
  const int r = send_fd(p.fd, c.fd, p.pid, 102, 0);
  fcntl(p.fd, F_SETFL, fl | O_NONBLOCK);
  if (r != 1) {
    ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
                "[KIV-00037] Error while sending file descriptor to server. Closing client connection. ");
    connectionCloseWithCaller(&c, 1);
    return;
  }
  c.flags |= 0x2;
}

// After a write error: an engine link only stops being chosen; any other link is closed.
void write_to_server_error(int s) {
  spr_t &p = spr[s];
  if (p.svrtype == SVRTYPE_ZSV) {
    drop_written(p);
    p.wlength = 0;
    p.status = OVST_UNREGISTERED;
    return;
  }
  ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00036] Error while writing to server. Closing connection. spri=%d ", s);
  spr_close(s);
}

// An engine link that kept up again lets its client's reading resume.
void resume_paused_client(int s) {
  spr_t &p = spr[s];
  if (p.svrtype != SVRTYPE_ZSV || p.cindex < 0 || p.cindex >= max_clii) return;
  cli_t &c = cli[p.cindex];
  if (c.fd <= 0 || !(c.flags & 0x80)) return;
  c.flags &= ~0x80;
  kiv_cli_transport(&c).read_on(&c);
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00482] FlowControl to ZSV server. Trying to read from client. clii=%d, spri=%d(%s) ",
        p.cindex, s, p.svri >= 0 ? _shmc.svr[p.svri].name : "unknown");
  kiv_body_clock_resume(&c);
}

}  // namespace

void reply_to_server(int s) {
  for (;;) {
    spr_t &p = spr[s];
    p.lotime = _current_time;
    if (p.wlength == 0 && p.version != SPR_V_NATIVE && p.version != SPR_V_UNKNOWN) p.wlength = OVMSG_HDR_SIZE;
    if (p.whp == nullptr) return;
    if (p.fd < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00035] Sending message to server, but the server connection is already closed. Discard the message. ");
      drop_written(p);
      return;
    }
    const int r = write_to_svr_async(s);
    if (r < 0) {
      write_to_server_error(s);
      return;
    }
    p.trycount = 0;
    if (r == 1) {
      // A worker writing for the link resumes the write from its completion.
      if (!(p.aworker.out.status & INOUT_SUBMITTED)) ovev_set_write(p.ev, spr_write_event_cb, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
      return;
    }
    header_t *done = p.whp;
    p.whp = nullptr;
    p.wlength = 0;
    if (done->msgtype == HTTP_REQUEST_FD) pass_client_fd(p);
    if (done != p.saved_rhp) free_cache_hp(done);
    resume_paused_client(s);
    if (p.status == OVST_REGISTERED && p.version != SPR_V_CQP8) {
      p.status = OVST_READY;
      // A freshly READY process takes what waited for it; that write continues on its own.
      if (p.wq.count == 0 && p.svri >= 0 && svr[p.svri].head != nullptr) {
        while (smsg_t *e = dequeue_svr_q(p.svri, s)) {
          if (p.svrtype == SVRTYPE_ZSV && host_routing_active() && host_routing_check_dequeued_request(e) < 0) continue;
          kiv_start_queued(s, e);
          return;
        }
      }
    }
    if (p.status == OVST_BLOCKED) return;
    if (p.wq.count == 0) {
      if (p.graceful_spr_close) {
        p.graceful_spr_close = 0;
        spr_close(s);
      }
      return;
    }
    p.whp = ovmsg_queue_pop(&p.wq);
    p.qcount = p.wq.count;
  }
}

void spr_write_event_cb(ovev *ev, void *arg) {
  ovev_clear_write(ev);
  reply_to_server(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
}
