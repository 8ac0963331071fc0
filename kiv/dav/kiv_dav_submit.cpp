// The event-loop side of WebDAV: write and PROPFIND tasks submitted for a client, and their
// completions, which send the worker's reply, the error reply for the status the worker set, or
// hand a file-gateway upload on to its post- or error-processing service.
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/kiv_core_reply_head.h"
#include "htmls/kiv_htmls.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_dav_int.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_hooks.h"
#include "ovhttp_sections.h"
#include "ovisapi.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "route/kiv_route.h"
#include "route/kiv_route_relay.h"
#include "thread/kiv_thread.h"

namespace {

bool close_pending(const cli_t *c) { return (c->next_ev_pending & NEXT_EV_CLOSE) != 0; }

wtask_s *bound_task(cli_t *c, int kind, wtask_callback_t done) {
  wtask_s *task = htmls_take_task();
  if (task == nullptr) return nullptr;
  htmls_bind_cli_task(task, c, kind, done);
  kiv_aworker(c).status = AWORKER_STATIC;
  return task;
}

const char *errstr(const wtask_s *task, const char *none) {
  return task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : none;
}

void log_failure(const wtask_s *task, const char *none) {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00317] Worker thread returns an error. errno=%d, error_string=%s ",
        task->wtask_errno, errstr(task, none));
}

void errlog(cli_t *c, header_t *rhp, const std::string &text) {
  if (rhp == nullptr) return;
  const auto *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
  if (header_t *log = _make_http_errlog(c->vhosti, rq->remote_sa.addrstr, rhp, "E", text.c_str()); log != nullptr)
    ovsend_log_to_mox(log);
}

// The request goes back to the client, so that the reply and the access log see it.
header_t *take_request(cli_t *c) {
  header_t *rhp = kiv_aworker_of(c).whtml.request;
  kiv_aworker(c).whtml.request = nullptr;
  kiv_aworker_set_status(c, 0);
  kiv_aworker(c).out.status = 0;
  kivc_set_request(c, rhp);
  return rhp;
}

void send_error(cli_t *c, const wtask_s *task) {
  take_request(c);
  const int status = c->http_status >= 400 ? c->http_status : 500;
  kivc_http_error(c, status, "%s", errstr(task, "[ERR-00120] Worker error."));
  send_http_error(c);
}

void redispatch(cli_t *c) {
  take_request(c);
  if (http_request_msg(c) != 0) c->rhp = nullptr;
}

// A connection that leaves mid-upload: the temporary file goes, the target stays as it was.
void drop_upload(cli_t *c) {
  int &fd = kiv_aworker(c).whtml.file_fd;
  if (fd < 0) return;
  close(fd);
  fd = -1;
  unlink(dav_upload_temp_path(c).c_str());
}

// COPY and MOVE write at their Destination, so it must pass what a request for it would have
// to pass: its server type and the method there, then the TLS, ACCESS and AUTHENT rules of its
// DIRECTORY, URI and EXT entries. Otherwise a client could replace a page it may not write by
// naming it as the target. 0 go on (also for a Destination the worker refuses in its header
// checks), 1 answered here (refused, challenged, or handed to a worker credentials check whose
// completion serves the request again).
int judge_destination(cli_t *c, header_t *rhp) {
  const auto *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
  const dav_destination_t dest = dav_parse_destination(get_http_dhdrin(rhp, "Destination"),
                                                       kivp_str_at(rhp, rq->uri[KIVP_URI_SCHEME]),
                                                       kivp_str_at(rhp, rq->uri[KIVP_URI_HOST]));
  if (dest.status != 0) return 0;
  // The Destination comes through the door as a target of its own: its canonical path and the
  // server a request for it would reach.
  std::string target = dest.path;
  int svrtype = 0;
  if (kiv_resolve_target(c, kiv_entry::destination, &target, &svrtype) < 0) {
    send_http_error(c);
    return 1;
  }
  std::string path, root;
  if (!dav::map_uri(c, rhp, target, &path, &root)) return 0;
  if ((kiv_configured_methods(c->vhosti) & kiv_dispatch_method_mask(svrtype) & rq->method) == 0) {
    kivc_http_error(c, 405, "[ERR-00040] The method is not allowed. {method = %s}", get_method_name(rq->method));
    send_http_error(c);
    return 1;
  }
  // Another server's path (an application server's, say) is not the static tree's to write.
  if (svrtype != SVRTYPE_HTML) {
    kivc_http_error(c, 502, "%s", "[ERR-05055] \"Destination\" must have the same repository with a source.");
    send_http_error(c);
    return 1;
  }
  if (dest.collection) path += '/';
  int diri = -1, urii = -1, exti = -1;
  ov_find_sections(c->vhosti, rq->method, path.c_str(), target.c_str(), &diri, &urii, &exti);
  std::string refusal;
  if (const int status = htmls_section_refusal(rhp, diri, urii, exti, &refusal); status != 0) {
    kivc_http_error(c, status, "%s", refusal.c_str());
    send_http_error(c);
    return 1;
  }
  const int authi = htmls_section_authent(rhp, diri, urii, exti);
  if (authi < 0 || htmls_authent_passed(rhp, authi)) return 0;
  htmls_require_authent(c, rhp, authi);
  return 1;
}

}  // namespace

void htmls_dav_drop_upload(cli_t *c) {
  const header_t *rq = kiv_aworker_of(c).whtml.request;
  if (rq == nullptr || reinterpret_cast<const http_hdr *>(rq + 1)->method != OV_METHOD_PUT) return;
  drop_upload(c);
}

int htmls_dav_cud_request_to_worker(cli_t *c, header_t *rhp) {
  cli_aworker_s &a = kiv_aworker(c);
  // A body piece of an upload under way: the request it belongs to stays with the client (for
  // the reply, the access log and its flags); the piece is the task's data and goes with it.
  const bool piece = rhp->msgtype == HTTP_BODY_CONT || rhp->msgtype == HTTP_BODY_CONT_LAST;
  if (piece) {
    if (a.whtml.request == nullptr) return -1;
    rhp->svci.flags = a.whtml.request->svci.flags;
  }
  const header_t *request = piece ? a.whtml.request : rhp;
  const int method = reinterpret_cast<const http_hdr *>(request + 1)->method;
  const int kind = method == OV_METHOD_MKCOL                                ? WTASK_DAV_MKCOL
                   : (method == OV_METHOD_COPY || method == OV_METHOD_MOVE) ? WTASK_DAV_COPY
                                                                            : WTASK_DAV_PUT;
  if (!piece && kind == WTASK_DAV_COPY && judge_destination(c, rhp) != 0) return 1;
  wtask_s *task = bound_task(c, kind, htmls_dav_cud_complete);
  if (task == nullptr) return -1;
  task->whtml.request = rhp;
  task->whtml.file_fd = a.whtml.file_fd;
  task->whtml.total_write = a.whtml.total_write;
  task->whtml.rem_fsize = a.whtml.rem_fsize;
  task->whp = nullptr;
  a.whtml.file_fd = -1;
  if (!piece) a.whtml.request = rhp;
  if (c->rhp == rhp) c->rhp = nullptr;
  wtask_submit_request(task);
  return 1;
}

void htmls_dav_cud_complete(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(task->object);
  htmls_task_done(c, task);
  cli_aworker_s &a = kiv_aworker(c);
  // A body piece is written: it is no longer needed.
  if (task->whtml.request != nullptr && task->whtml.request != a.whtml.request) OVMEM_FREE(task->whtml.request);
  task->whtml.request = nullptr;
  a.whtml.file_fd = task->whtml.file_fd;
  a.whtml.total_write = task->whtml.total_write;
  a.whtml.rem_fsize = task->whtml.rem_fsize;
  // The worker's reply, when it made one, and its head's record.
  ov_owned<header_t> reply = ov_own(task->whp);
  const std::unique_ptr<ov_reply_head> head = dav::take_handed_head(task);
  task->whp = nullptr;
  const int result = task->wtask_result;
  header_t *rhp = a.whtml.request;
  const bool put = rhp != nullptr && reinterpret_cast<const http_hdr *>(rhp + 1)->method == OV_METHOD_PUT;
  if (close_pending(c)) {
    drop_upload(c);
    wtask_free_descriptor(task);
    connectionCloseWithCaller(c, 1);
    return;
  }
  if (result == 0) {
    // More body to come: the request waits with the client, which is read again for the next
    // piece.
    wtask_free_descriptor(task);
    if (c->ev != nullptr) {
      ovev_set_read(c->ev, kiv_cli_reader(c), c);
      // Bytes of a chunked body already in the client ring raise no read event of their own.
      if (c->ssl_read_pending == 1 || c->rembyte > 0) ovev_inject_read_event(c->ev);
    }
    return;
  }
  const int flags = rhp != nullptr ? rhp->svci.flags : 0;
  if (result < 0) {
    log_failure(task, "none(DAV)");
    errlog(c, rhp,
           std::string(put ? "[ERR-00121] Worker error. {PUT, err=" : "[ERR-00122] Worker error. {DELETE, err=") +
               errstr(task, "none") + ", realpath=" + kivc_paths(c)->realpath + "}");
    constexpr int ERRPROC = KIVP_RQ_POSVC_SECTION | KIVP_RQ_POSVC_ERRPROC;
    if (reply == nullptr && (flags & ERRPROC) == ERRPROC) {
      rhp->svci.flags &= ~KIVP_RQ_POSVC_POSTPROC;
      wtask_free_descriptor(task);
      if (c->ev != nullptr) ovev_clear_read(c->ev);
      redispatch(c);
      return;
    }
    send_error(c, task);
    wtask_free_descriptor(task);
    return;
  }
  wtask_free_descriptor(task);
  constexpr int POSTPROC = KIVP_RQ_POSVC_SECTION | KIVP_RQ_POSVC_POSTPROC;
  if ((flags & POSTPROC) == POSTPROC) {
    rhp->svci.flags &= ~KIVP_RQ_POSVC_ERRPROC;
    redispatch(c);
    return;
  }
  if (reply == nullptr) {
    c->http_status = 500;
    send_error(c, task);
    return;
  }
  a.whtml.request = nullptr;
  a.status = 0;
  // The header rules may move the packet (they grow it in place).
  header_t *hp = reply.release();
  if (head != nullptr) kiv_reply_head_keep(c, *head);
  applyHeadersConfigOnResponse(c, &hp);
  if (hp == nullptr) {
    c->rhp = rhp;
    c->http_status = 500;
    send_http_error(c);
    return;
  }
  htmls_keep_for_log(c, rhp, hp);
  ready_for_send_to_cli(c, hp);
}

// --- PROPFIND ---

int htmls_dav_propfind_request_to_worker(cli_t *c, header_t *rhp) {
  cli_aworker_s &a = kiv_aworker(c);
  if (a.whtml.ctx == nullptr) {
    a.whtml.ctx = OVMEM_ALLOC(sizeof(dav_propfind_ctx_t), "propfind selection", OVMEM_WORKER);
    if (a.whtml.ctx == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(dav_propfind_ctx_t)),
            OVLOG_POS);
      return -1;
    }
    std::memset(a.whtml.ctx, 0, sizeof(dav_propfind_ctx_t));
  }
  wtask_s *task = bound_task(c, WTASK_DAV_PROPFIND, htmls_dav_ext_complete);
  if (task == nullptr) return -1;
  if (a.whtml.read_unit == 0 && c->protono < HTTP_PROTO_11) {
    // The document has no length and no chunks for this client: its end is the connection's.
    c->http_flags &= ~HTTP_HDR_CONN_KEEPALIVE;
    c->connection = OVCONN_CLOSE;
  }
  task->whtml.request = rhp;
  task->whtml.read_unit = a.whtml.read_unit;
  task->whtml.ctx = a.whtml.ctx;
  task->whtml.file_fd = -1;
  task->whp = a.out.hp;
  task->roffset = task->woffset = 0;
  a.out.hp = nullptr;
  a.out.roffset = a.out.woffset = 0;
  a.whtml.request = rhp;
  if (c->rhp == rhp) c->rhp = nullptr;
  wtask_submit_request(task);
  return 1;
}

int htmls_dav_propfind_next(cli_t *c) {
  if (htmls_dav_propfind_request_to_worker(c, kiv_aworker_of(c).whtml.request) < 0) {
    connectionCloseWithCaller(c, 1);
    return -1;
  }
  return 1;
}

void htmls_dav_release_ctx(void *ctx) {
  if (ctx != nullptr) OVMEM_FREE(ctx);
}

void htmls_dav_ext_complete(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(task->object);
  htmls_task_done(c, task);
  cli_aworker_s &a = kiv_aworker(c);
  const bool first = a.whtml.read_unit == 0;
  a.out.hp = task->whp;
  const std::unique_ptr<ov_reply_head> head = dav::take_handed_head(task);
  if (task->wtask_result != 1 || close_pending(c)) {
    log_failure(task, "none");
    errlog(c, a.whtml.request,
           "[ERR-00123] Worker error. {PROPFIND, err=(" + std::to_string(task->wtask_errno) + ")" +
               errstr(task, "none") + ", realpath=" + kivc_paths(c)->realpath);
    wtask_free_descriptor(task);
    // Once part of the document is out, only closing tells the client it is cut short.
    if (close_pending(c) || !first) {
      connectionCloseWithCaller(c, 1);
      return;
    }
    if (a.out.hp != nullptr) OVMEM_FREE(a.out.hp);
    a.out.hp = nullptr;
    htmls_dav_release_ctx(a.whtml.ctx);
    a.whtml.ctx = nullptr;
    send_error(c, task);
    return;
  }
  a.whtml.rem_fsize = task->whtml.rem_fsize;
  a.whtml.read_unit = task->whtml.read_unit;
  a.whtml.fread_size = 0;
  a.whtml.use_sendfile = 0;
  a.out.roffset = task->roffset;
  a.out.woffset = 0;
  wtask_free_descriptor(task);
  if (first && a.whtml.response == nullptr) {
    // The access log's copy of the reply: its header part.
    const char *text = reinterpret_cast<const char *>(a.out.hp + 1);
    const char *end = static_cast<const char *>(memmem(text, static_cast<size_t>(a.out.roffset), "\r\n\r\n", 4));
    const int hdrlen = end != nullptr ? static_cast<int>(end - text) + 4 : 0;
    a.whtml.response =
        static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(hdrlen), "propfind log", OVMEM_HEADER));
    if (a.whtml.response != nullptr) {
      std::memcpy(a.whtml.response, a.out.hp, OVMSG_HDR_SIZE + static_cast<size_t>(hdrlen));
      a.whtml.response->svci.len = hdrlen;
    }
  }
  if (a.whtml.rem_fsize == 0) {
    // The last batch: nothing to carry to a next one, and the next request starts clean.
    htmls_dav_release_ctx(a.whtml.ctx);
    a.whtml.ctx = nullptr;
  }
  if (head != nullptr) kiv_reply_head_keep(c, *head);
  htmls_transfer_content(c);
}
