// The manager's commands about a server's processes and its queue: resumption, queue purges, and
// the answers to a boot that failed or a scale-down that was called off. Core's command table
// reaches them through kiv_core_hooks.area_commands. Every index in a command comes from another
// process and is checked before it touches a table.
#include <cstdio>

#include "core/kiv_core_cmd.h"
#include "kiv.h"
#include "ovadmrec.h"
#include "ovlog.h"
#include "ovmsg.h"
#include "ovown.h"
#include "spr/kiv_spr.h"

namespace {

int service_slots() { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->svc_alloc_count : 0; }

// The server index in rcode of a message that gets no answer; the message is released. -1 when
// the index names no server.
int take_server_index(header_t *hp, const char *what) {
  const ov_msg own(hp);
  const int svri = hp->rcode;
  if (kiv_valid_server(svri)) return svri;
  kiv_log_bad_index(what, svri);
  return -1;
}

// Every taken entry is counted as purged and its client answered 503 naming what was purged.
template <class Take>
int purge_queue(int svri, const char *name, Take &&take) {
  int n = 0;
  while (svr[svri].head != nullptr) {
    smsg_t *e = take();
    if (e == nullptr) break;
    spr_purge_entry(svri, name, e);
    n++;
  }
  return n;
}

// Each purge is logged once, with its count, where it is done.
int purge_server_queue(int svri) {
  const char *name = _shmc.svr[svri].name;
  const int n = purge_queue(svri, name, [&] { return dequeue_svr_sq(svri); });
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00257] qpurge request. Server queue is purged. server=%s, count=%d ", name, n);
  return n;
}

int purge_service_queue(int svci) {
  const svc_info_t &v = _shmc.svc[svci];
  int n = 0;
  if (v.svri >= 0 && v.svri < _shmc.node->svr_count) n = purge_queue(v.svri, v.name, [&] { return dequeue_svc_q(svci); });
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00258] qpurge request. Service queue is purged. svc=%s, count=%d ", v.name, n);
  return n;
}

}  // namespace

int resume_request_msg(int, header_t *hp) {
  const ov_msg own(hp);
  const int svri = hp->svci.cd;
  if (!kiv_valid_server(svri)) {
    kiv_log_bad_index("RESUME", svri);
    return -1;
  }
  bool active = false;
  kiv_for_each_server_slot(svri, [&](spr_t &p) {
    if (p.status == ST_READY || kiv_spr_busy(p)) active = true;
    if (p.status != ST_READY || svr[svri].head == nullptr) return;
    const int s = static_cast<int>(&p - spr);
    if (smsg_t *e = dequeue_svr_q(svri, s)) kiv_start_queued(s, e);
  });
  kiv_set_server_status(svri, active ? ST_READY : ST_NOT_READY);
  return 1;
}

int qpurge_request_msg(int i, header_t *hp) {
  const int option = hp->rcode;
  const int index = hp->svci.cd;
  int purged = 0;
  if (option == OVADM_KIND_SERVER) {
    if (!kiv_valid_server(index)) {
      kiv_log_bad_index("QPURGE", index);
      return kiv_answer_link(i, hp, ovmsg_reply_err(QPURGE));
    }
    purged = purge_server_queue(index);
  } else if (option == OVADM_KIND_SERVICE) {
    if (index < 0 || index >= service_slots() || _shmc.svc == nullptr) {
      kiv_log_bad_index("QPURGE", index);
      return kiv_answer_link(i, hp, ovmsg_reply_err(QPURGE));
    }
    purged = purge_service_queue(index);
  } else {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00259] qpurge request has an unknown option. code=%d ", option);
    return kiv_answer_link(i, hp, ovmsg_reply_err(QPURGE));
  }
  hp->etc = purged;
  return kiv_answer_link(i, hp, ovmsg_reply_ok(QPURGE));
}

int sprboot_fail_msg(int, header_t *hp) {
  const int svri = take_server_index(hp, "AUTO_SPRBOOT_CANCEL");
  if (svri < 0) return -1;
  if (svr[svri].status != ST_NOT_READY || _shmc.svr[svri].minproc != 0) return -1;
  char text[128];
  snprintf(text, sizeof text, "[ERR-00136] The server (%s) boot failed: error sent.", _shmc.svr[svri].name);
  while (smsg_t *e = svr[svri].head != nullptr ? dequeue_svr_sq(svri) : nullptr) kiv_answer_dequeued(e, 503, text);
  return 1;
}

int sprdown_cancel_msg(int, header_t *hp) {
  const int svri = take_server_index(hp, "AUTO_SPRDOWN_CANCEL");
  if (svri < 0) return -1;
  if (svr[svri].status != ST_BLOCKED) return 1;
  kiv_set_server_status(svri, ST_READY);
  smsg_t *e = svr[svri].head != nullptr ? dequeue_svr_sq(svri) : nullptr;
  if (e == nullptr) return 1;
  char text[128];
  const int svci = e->svci;
  const bool service_ready = svci >= 0 && svci < service_slots() && _shmc.svc[svci].status == 1;
  if (!service_ready) {
    snprintf(text, sizeof text, "[ERR-00049] The service is not available. {SVC name=%s}", svci >= 0 && svci < service_slots() ? _shmc.svc[svci].name : "");
    kiv_answer_dequeued(e, 503, text);
    return 1;
  }
  const int s = spr_schedule(e->cindex, svri);
  if (s >= 0) {
    kiv_start_queued(s, e);
    return 1;
  }
  snprintf(text, sizeof text, "[ERR-00137] The server is not available. {Server name=%s}", _shmc.svr[svri].name);
  kiv_answer_dequeued(e, 503, text);
  return 1;
}

const kiv_command_row spr_commands[4] = {
    {RESUME, resume_request_msg},
    {QPURGE, qpurge_request_msg},
    {2106,   sprboot_fail_msg},  // AUTO_SPRBOOT_CANCEL
    {2107,   sprdown_cancel_msg},  // AUTO_SPRDOWN_CANCEL
};
