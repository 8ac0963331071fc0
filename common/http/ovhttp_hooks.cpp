// The HTTP library's hook table and its own forms of the handler services it calls: the client
// writer, the per-request clean-up and the access-log buffer slots. The handler replaces them;
// these forms let the library and its tests link and behave sensibly in programs without a
// client event loop.
#include "ovhttp_hooks.h"

#include <cerrno>

#include "ovalloc_list.h"
#include "ovalog.h"
#include "ovconfig.h"
#include "ovhooks.h"
#include "ovipc.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovhttp_packet.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovshm.h"
#include "skbuf.h"

// What the library hangs on a connection for one request, released.
int ovhttp_clear_request(kivc_t *c) {
  if (c == nullptr) return 1;
  if (c->hdrs_out != nullptr) OVMEM_FREE(c->hdrs_out);
  if (c->err_hdrs_out != nullptr) OVMEM_FREE(c->err_hdrs_out);
  if (c->notes != nullptr) skbfree(reinterpret_cast<SKBUF *>(c->notes + 1));
  kivp_packet_free(c->rhp);
  kivp_packet_free(c->saved_rhp);
  kivc_set_errmsg(c, nullptr);
  c->hdrs_out = c->err_hdrs_out = c->notes = nullptr;
  c->rhp = c->saved_rhp = nullptr;
  kivc_req_release(c);
  kivc_paths_release(c);
  return 1;
}

namespace {

// Programs without a client event loop (the script servers, tools, tests) write the reply to the
// client socket at once, blocking, and release it; the handler queues it instead.
int lib_ready_for_send_to_cli(kivc_t *c, header_t *hp) {
  const ov_msg own(hp);
  if (hp == nullptr) return 1;
  if (c == nullptr || c->fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[KIV-00097] Writing to closed client. Discard message. clii=%d ", -1);
    return 1;
  }
  _ovwriten(c->fd, hp + 1, hp->svci.len);
  return 0;
}

int lib_clear_cli(kivc_t *c) { return ovhttp_clear_request(c); }

// The library's own slot table, made on first use by a program that set none of its own.
alog_msg_t *own_alog_msg = nullptr;

int lib_get_htlog_buf(int logind) {
  if (alog_msg == nullptr) {
    const int logs = _shmc.sysinfo != nullptr && _shmc.sysinfo->log_count > 0 ? _shmc.sysinfo->log_count : 1;
    const int n = logs * ALOG_SLOTS_PER_LOG;
    own_alog_msg = static_cast<alog_msg_t *>(OVMEM_ALLOC(sizeof(alog_msg_t) * n, "alog_msg", OVMEM_ACCESSLOG));
    if (own_alog_msg == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d etc.c:2564",
            static_cast<int>(sizeof(alog_msg_t) * n));
      return -1;
    }
    for (int i = 0; i < n; i++) own_alog_msg[i] = alog_msg_t{i, 0, -1, -1, -1, nullptr};
    alog_msg = own_alog_msg;
    alog_msg_count = n;
  }
  for (int i = 0; i < alog_msg_count; i++)
    if (alog_msg[i].status == 1 && alog_msg[i].logid == logind) return i;
  for (int i = 0; i < alog_msg_count; i++) {
    alog_msg_t &s = alog_msg[i];
    if (s.status != 0) continue;
    if (s.log_hp == nullptr && (s.log_hp = new_alog_buffer()) == nullptr) return -1;
    s.status = 1;
    s.logid = logind;
    return i;
  }
  return -1;
}

// Programs without an access-log thread: every collecting slot goes to the delivery at once.
void lib_wtask_request_accesslog() {
  for (int i = 0; i < alog_msg_count; i++) {
    alog_msg_t &s = alog_msg[i];
    if (s.status != 1) continue;
    s.status = 2;
    header_t *hp = s.log_hp;
    s.log_hp = nullptr;
    _send_htlog_buffered_msg(s.logid, hp);
    s.status = 0;
  }
}

void lib_keep_reply_head(kivc_t *, const ov_reply_head &) {}

// Constant-initialised, so a hook called by another file's static initialiser finds it set.
constexpr ovhttp_hooks_t LIB_HOOKS = {
    .ready_for_send_to_cli = lib_ready_for_send_to_cli,
    .clear_cli = lib_clear_cli,
    .get_htlog_buf = lib_get_htlog_buf,
    .wtask_request_accesslog = lib_wtask_request_accesslog,
    .keep_reply_head = lib_keep_reply_head,
};

ovhttp_hooks_t hooks = LIB_HOOKS;

}  // namespace

void ovhttp_hooks_install(const ovhttp_hooks_t &h) {
  hooks = {
      .ready_for_send_to_cli = ovhook_or(h.ready_for_send_to_cli, LIB_HOOKS.ready_for_send_to_cli),
      .clear_cli = ovhook_or(h.clear_cli, LIB_HOOKS.clear_cli),
      .get_htlog_buf = ovhook_or(h.get_htlog_buf, LIB_HOOKS.get_htlog_buf),
      .wtask_request_accesslog = ovhook_or(h.wtask_request_accesslog, LIB_HOOKS.wtask_request_accesslog),
      .keep_reply_head = ovhook_or(h.keep_reply_head, LIB_HOOKS.keep_reply_head),
  };
}

int ready_for_send_to_cli(kivc_t *c, header_t *hp) { return hooks.ready_for_send_to_cli(c, hp); }
int _clear_cli(kivc_t *c) { return hooks.clear_cli(c); }
int get_htlog_buf(int logind) { return hooks.get_htlog_buf(logind); }
void wtask_request_accesslog() { hooks.wtask_request_accesslog(); }
void keep_reply_head(kivc_t *c, const ov_reply_head &h) { hooks.keep_reply_head(c, h); }

void ovalog_free_own_slots() {
  if (own_alog_msg == nullptr || alog_msg != own_alog_msg) return;
  for (int i = 0; i < alog_msg_count; i++)
    if (own_alog_msg[i].log_hp != nullptr) OVMEM_FREE(own_alog_msg[i].log_hp);
  OVMEM_FREE(own_alog_msg);
  own_alog_msg = nullptr;
  alog_msg = nullptr;
  alog_msg_count = 0;
}
