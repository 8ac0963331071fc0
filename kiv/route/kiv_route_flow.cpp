// Flow control of server processes: reading from a process stops while its client's output queue
// is long or while the client's reply is being compressed, and resumes once the queue drained.
// The state lives in the process's statistics row, where the process itself reads it.
#include "core/kiv_core_access.h"
#include "gzip/kiv_gzip.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovsvrtype.h"
#include "route/kiv_route_relay.h"

namespace {

constexpr int kFlowDivisor = 15;

const char *svr_name(int svri) {
  return svri >= 0 && _shmc.node != nullptr && svri < _shmc.node->svr_count ? _shmc.svr[svri].name : "unknown";
}

// Method and path of the request for the log lines: the path before rewriting when there is one.
void request_words(header_t *rhp, const char **method, const char **path) {
  *method = "";
  *path = "";
  if (rhp == nullptr) return;
  const http_hdr *h = reinterpret_cast<const http_hdr *>(rhp + 1);
  *method = get_method_name(h->method);
  const char *orig = h->orig_uri[0] > 0 ? kivp_str_at(rhp, h->orig_uri[0]) : nullptr;
  const char *cur = kivp_str_at(rhp, h->uri[KIVP_URI_PATH]);
  *path = orig != nullptr ? orig : cur != nullptr ? cur : "";
}

void log_flow(const char *code_text, const cli_t *c, header_t *rhp, int s) {
  const char *method = nullptr, *path = nullptr;
  request_words(rhp, &method, &path);
  const spr_t &p = spr[s];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The three lines share their fields and differ only in their coded text.
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, code_text, kiv_cli_remote(c).addrstr, method, path, s, st_str(p.svrtype), svr_name(p.svri));
#pragma GCC diagnostic pop
}

constexpr const char *kBlock =
    "[KIV-00477] FlowControl(BRUN). Trying to block reading from server. client ip=%s, request=%s %s, server(%d)=%s(%s) ";
constexpr const char *kResume =
    "[KIV-00478] FlowControl(RUN). Trying to read from server. client ip=%s, request=%s %s, server(%d)=%s(%s) ";
constexpr const char *kResumeCompressed =
    "[KIV-00479] FlowControl(RUN). Trying to read from server. client ip=%s, request=%s %s, server(%d)=%s(%s) (compression) ";

void block(int s, spr_stat_t *st) {
  st->client_status = ST_BLOCKED;
  if (spr[s].ev != nullptr) ovev_clear_read(spr[s].ev);
}

void resume(int s, spr_stat_t *st) {
  spr_t &p = spr[s];
  st->client_status = ST_RUNNING;
  if (p.ev == nullptr) return;
  ovev_set_read(p.ev, kiv_spr_read_event, reinterpret_cast<void *>(static_cast<intptr_t>(s)));
  if (p.ssl_read_pending) ovev_inject_read_event(p.ev);
}

// While a piece of the client's reply is on a compression worker the process stays stopped,
// whatever the queue says: the relay takes one piece at a time.
bool compressing(const cli_t *c) { return c->compress == COMPRESS_ON_WORKER; }
header_t *compressed_request(const cli_t *c) { return kiv_gzip_saved_req(c); }

}  // namespace

void check_flow_control(int s, cli_t *c, int mode) {
  if (c == nullptr || s < 0 || s >= spr_size) return;
  spr_t &p = spr[s];
  spr_stat_t *st = kiv_spr_row(s);
  if (st == nullptr || p.svri < 0 || _shmc.node == nullptr || p.svri >= _shmc.node->svr_count) return;
  if (mode == FLOW_COMPRESS_START) {
    log_flow(kBlock, c, compressed_request(c), s);
    block(s, st);
    return;
  }
  if (mode == FLOW_COMPRESS_END) {
    if (st->client_status != ST_BLOCKED) return;
    log_flow(kResumeCompressed, c, compressed_request(c), s);
    resume(s, st);
    return;
  }
  const int f = _shmc.svr[p.svri].flow_control / kFlowDivisor;
  if (f < 0) return;
  if (st->client_status != ST_BLOCKED) {
    if (f > 0 && kiv_cli_wq_of(c).count + 1 >= f) {
      log_flow(kBlock, c, p.saved_rhp, s);
      block(s, st);
    }
    return;
  }
  if (compressing(c)) return;
  if (f > 0 && kiv_cli_wq_of(c).count > f * 0.5) return;
  log_flow(kResume, c, p.saved_rhp, s);
  resume(s, st);
}

void rproxy_check_flow_control(const reverse_proxy_info_t *rp, cli_t *c, cli_t *up, header_t *request, int mode) {
  if (rp == nullptr || c == nullptr || up == nullptr || rp->no < 0) return;
  if (mode != FLOW_COMPRESS_START && mode != FLOW_COMPRESS_END) return;
  const char *method = nullptr, *path = nullptr;
  request_words(request, &method, &path);
  const bool stop = mode == FLOW_COMPRESS_START;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
        stop ? "[KIV-00477] FlowControl(BRUN). Trying to block reading from server. client ip=%s, request=%s %s, server(%d)=%s(%s) "
             : "[KIV-00479] FlowControl(RUN). Trying to read from server. client ip=%s, request=%s %s, server(%d)=%s(%s) (compression) ",
        kiv_cli_remote(c).addrstr, method, path, rp->no, "RPROXY", rp->name);
  if (up->ev == nullptr) return;
  if (stop) {
    ovev_clear_read(up->ev);
    return;
  }
  ovev_set_read(up->ev, kiv_cli_reader(up), up);
  if (up->ssl_read_pending) ovev_inject_read_event(up->ev);
}
