// The replies the handler makes itself, as packets ready to queue: the interim 100 Continue and
// the error reply for the connection's status. Queueing and writing them is the write-out's job.

#include <cstring>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_core_cmd.h"
#include "kiv_core_hooks.h"
#include "kiv_core_conn.h"
#include "kiv_core_reply_head.h"
#include "ovhttp_packet.h"
#include "ovmem.h"
#include "ovhttp_hooks.h"
#include "ovisapi.h"
#include "ovipc.h"
#include "ovreply.h"
#include "ovreply_head.h"

header_t *kiv_make_100_continue(cli_t *c) {
  if (c->rhp == nullptr) return nullptr;
  c->rhp->svci.flags &= ~KIVP_RQ_EXPECT_CONTINUE;
  // The interim head as a record: HTTP/1 gets its text, an HTTP/2 stream its HEADERS frame
  // encoded from it.
  ov_reply_head &h = kiv_reply_head_start();
  if (!h.set_status("HTTP/1.1", 100, "Continue")) return nullptr;
  // The text is followed by a NUL, as a reply packet's text has always been here.
  const int size = OVMSG_HDR_SIZE + static_cast<int>(h.http1_size()) + 1;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "response", OVMEM_HEADER));
  if (hp == nullptr) return nullptr;
  set_http_hp(hp, size);
  hp->msgtype = CONTINUE_100;
  if (kiv_reply_head_put(c, h, &hp) < 0) return nullptr;  // the writer released the packet
  reinterpret_cast<char *>(hp + 1)[hp->svci.len] = '\0';
  hp->clid = c->clid;
  hp->seqno = c->seqno;
  return hp;
}

int kiv_rqline_without_userinfo(const char *line, char *out, int size) {
  // Only the URI word of the line can hold an absolute URI's "user:password@".
  const char *uri = std::strchr(line, ' ');
  while (uri != nullptr && *uri == ' ') ++uri;
  const char *cut_from = nullptr;
  const char *cut_to = nullptr;
  if (uri != nullptr) {
    const size_t ulen = std::strcspn(uri, " ");
    const char *sep = static_cast<const char *>(std::memchr(uri, ':', ulen));
    if (sep != nullptr && sep > uri && std::strncmp(sep, "://", 3) == 0) {
      const char *info = sep + 3;
      const size_t ilen = std::strcspn(info, "/?# ");
      for (const char *p = info; p < info + ilen; ++p)
        if (*p == '@') cut_to = p + 1;
      if (cut_to != nullptr) cut_from = info;
    }
  }
  if (cut_from == nullptr) {  // nearly every line: copied whole
    const size_t n = size > 0 ? strnlen(line, static_cast<size_t>(size) - 1) : 0;
    std::memcpy(out, line, n);
    if (size > 0) out[n] = '\0';
    return static_cast<int>(n);
  }
  int o = 0;
  for (const char *p = line; *p != '\0' && o < size - 1; ++p) {
    if (p == cut_from) p = cut_to;
    out[o++] = *p;
  }
  if (size > 0) out[o] = '\0';
  return o;
}

int kiv_keep_raw_rqline(cli_t *c) {
  if (c->rhp == nullptr || c->rembyte <= 0 || c->line_start == nullptr || c->rdata == nullptr) return 0;
  if (kivp_str_at(c->rhp, request_of(c->rhp)->orig_rqline) != nullptr) return 0;
  // Only the request line: the header lines behind it may carry credentials and cookies, which
  // never reach a log.
  char raw[KIV_LINE_SIZE];
  int n = 0;
  while (n < c->rembyte && n < KIV_LINE_SIZE - 1) {
    const char ch = kiv_ring_byte(c, n);
    if (ch == '\r' || ch == '\n') break;
    raw[n++] = ch == '\0' ? ' ' : ch;
  }
  raw[n] = '\0';
  char logged[KIV_LINE_SIZE];
  const int len = kiv_rqline_without_userinfo(raw, logged, sizeof logged);
  const int off = put_kivp_str(c, logged, len);
  if (off < 0) return 0;
  request_of(c->rhp)->orig_rqline = off;
  return 1;
}

header_t *kiv_make_error_reply(cli_t *c, const char *extra, int vhosti) {
  const char *url = "";
  if (c->rhp != nullptr && c->rhp->msgtype <= HTTP_REQUEST_STREAM) {
    const char *path = kivp_str_at(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]);
    if (path != nullptr) url = path;
  }
  header_t *hp = _make_http_error_msg(vhosti, c->diri, &c->http_status, url, c->protono, c->connection & OVCONN_MASK,
                                      c->err_hdrs_out, extra, c->method);
  if (hp == nullptr) return nullptr;
  kiv_reply_head_keep(c, _last_http_error_head());
  hp->clid = c->clid;
  hp->seqno = c->seqno;
  if (c->rhp != nullptr) kiv_keep_raw_rqline(c);
  return hp;
}

const char *kiv_request_path(cli_t *c) {
  if (c->rhp == nullptr || c->rhp->msgtype > HTTP_REQUEST_STREAM) return "";
  const char *path = kivp_str_at(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]);
  return path != nullptr ? path : "";
}

int make_and_send_msg(cli_t *c, const char *extra, int vhosti) {
  // Part of a reply is already out: a second status line would corrupt it.
  if (c->whp != nullptr || (kiv_aworker_of(c).out.status & 0x1) != 0) {
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  header_t *hp = kiv_make_error_reply(c, extra, vhosti);
  if (hp == nullptr) {
    kivc_set_request(c, nullptr);
    return -1;
  }
  if (c->rhp != nullptr) {
    kivc_keep_request(c, c->rhp);
    c->rhp = nullptr;
  }
  if (_shms.kiv != nullptr) _shms.kiv[my_kivi].requests_served_by_kiv_thread++;
  if (cli_stat_base != nullptr) cli_stat_base[c->no].pcount++;
  // The access log's copy of the reply.
  const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(hp->svci.len);
  kiv_keep_reply(c, static_cast<header_t *>(OVMEM_ALLOC(size, "error", OVMEM_HEADER)));
  if (c->saved_ohp != nullptr) std::memcpy(c->saved_ohp, hp, size);
  kiv_core_hooks.headers_on_response(c, &hp);
  ready_for_send_to_cli(c, hp);
  return 1;
}

int send_http_error(cli_t *c) { return send_http_hdr_error(c, nullptr); }

namespace {

// The error reply's two steps: the client's error text goes to the error log (as a record of
// request req from address client) and is released, then the reply is queued.
int log_error_and_reply(cli_t *c, const char *client, header_t *req, const char *extra) {
  if (c->errmsg != nullptr) {
    header_t *log = _make_http_errlog(c->vhosti, client, req, "E", c->errmsg);
    if (log != nullptr) ovsend_log_to_mox(log);
    kivc_set_errmsg(c, nullptr);
  }
  make_and_send_msg(c, extra, c->vhosti);
  return 1;
}

}  // namespace

int send_http_hdr_error(cli_t *c, const char *extra) {
  const char *client = c->rhp != nullptr ? request_of(c->rhp)->remote_sa.addrstr : nullptr;
  return log_error_and_reply(c, client, c->rhp, extra);
}

int send_http_error_client_timeout(cli_t *c) {
  bool valid = c->rhp == nullptr;
  if (!valid && c->rhp->magic == OV_MAGIC && c->rhp->seqno == c->seqno) {
    // A request a server process still holds may have been answered or taken back meanwhile.
    const int spri = cli_stat_base != nullptr ? cli_stat_base[c->no].spri : -1;
    valid = spri < 0 || spr == nullptr || spri >= spr_size || (spr[spri].fd >= 0 && spr[spri].version != 0);
  }
  if (!valid) {
    ovlog(OVLOGGER_KIV, OVLOG_INFO,
          "[KIV-00529] Error while processing queued reuqest after timeout. Close the invalid client. (cindex=%d)",
          c->no);
    c->rhp = nullptr;  // it is not this client's any more
    connectionCloseWithCaller(c, KIV_CLOSE_TIMEOUT);
    return -1;
  }
  return log_error_and_reply(c, kiv_cli_remote(c).addrstr, c->saved_rhp != nullptr ? c->saved_rhp : c->rhp, nullptr);
}

int send_http_100_continue(cli_t *c) {
  header_t *hp = kiv_make_100_continue(c);
  if (hp == nullptr) return -1;
  c->http_status = 100;
  ready_for_send_to_cli(c, hp);
  return c->status == ST_NOT_READY ? -1 : 0;
}
