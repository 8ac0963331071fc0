// The task kit every request adapter and completion goes through: an adapter fills a task on the
// loop, counts it on its object and submits it; the completion counts it off, re-arms the
// object's events, honours a close that arrived meanwhile, applies the outcome and resumes the
// object. The adapters and completions of each kind live in the area that owns the kind. Here
// too: the reset routines of a connection's hand-off state and a failed write to a server process.
//
// While processing_on_worker is above 0 the loop leaves alone the buffers the task uses and a
// close only sets NEXT_EV_CLOSE; the completion of the last task performs it.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/kiv_core_hooks.h"
#include "kiv.h"
#include "kiv_thread.h"
#include "ovlog.h"
#include "ovsvrtype.h"

namespace {

constexpr int CLI_READ_SUSPENDED = 0x8 | 0x40;

void rearm_cli_read(cli_t *c) {
  if (c->ev == nullptr) return;
  ovev_set_read(c->ev, kiv_cli_reader(c), c);
  if (c->ssl_read_pending == 1) ovev_inject_read_event(c->ev);
}

int spr_index(const spr_t *s) { return static_cast<int>(s - spr); }

void rearm_spr_read(spr_t *s) {
  if (s->ev == nullptr) return;
  ovev_set_read(s->ev, kiv_spr_read_event, reinterpret_cast<void *>(static_cast<intptr_t>(spr_index(s))));
  if (s->ssl_read_pending == 1) ovev_inject_read_event(s->ev);
}

cli_aworker_s &aworker_of(cli_s *c) { return kiv_aworker(c); }
spr_aworker_s &aworker_of(spr_t *s) { return s->aworker; }

// Fills a task for one connection (a client or a server-process link: both carry their TLS
// object, descriptor and hand-off state alike) and counts it on the connection.
template <typename Conn>
void bind_task(wtask_s *task, Conn *o, int object_type, int kind, wtask_callback_t done) {
  task->type = kind;
  task->object = o;
  task->object_type = object_type;
  task->object_fd = o->fd;
  task->wssl.ssl = o->ssl;
  task->wssl.ssl_ind = o->ssl_ind;
  task->callback = done;
  aworker_of(o).task = task;
  o->processing_on_worker++;
}

}  // namespace

// --- The task kit of the adapters ---

cli_s *wtask_cli(const wtask_s *task) {
  return task->object_type == WTASK_OBJ_CLI ? static_cast<cli_s *>(task->object) : nullptr;
}

wtask_s *wtask_take() {
  wtask_s *task = wtask_get_descriptor();
  if (task == nullptr) ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00318] Failed to allocate async task descriptor. ");
  return task;
}

void wtask_bind_cli(wtask_s *task, cli_s *c, int kind, wtask_callback_t done) {
  bind_task(task, c, WTASK_OBJ_CLI, kind, done);
}

void wtask_cli_done(cli_s *c) {
  c->processing_on_worker--;
  if ((c->flags & CLI_READ_SUSPENDED) == 0) rearm_cli_read(c);
}

void wtask_release_cli(cli_s *c, wtask_s *task) {
  wtask_free_descriptor(task);
  if (c->aworker != nullptr && c->aworker->task == task) c->aworker->task = nullptr;
  // A task that was all the record held (a handshake) leaves the connection none.
  kiv_aworker_release_idle(c);
}

bool wtask_close_pending(const cli_s *c) { return (c->next_ev_pending & NEXT_EV_CLOSE) != 0; }

bool wtask_collect_cli(cli_s *c) {
  if (c->processing_on_worker <= 0 || c->aworker == nullptr) return false;
  return wtask_collect_parked(c->aworker->task);
}

void wtask_log_error(const wtask_s *task) {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00317] Worker thread returns an error. errno=%d, error_string=%s ",
        task->wtask_errno, task->wtask_result_errstr != nullptr ? task->wtask_result_errstr : "none");
}

void wtask_fail(wtask_s *task, int err, const char *text) {
  task->wtask_result = -1;
  task->wtask_errno = err;
  task->wtask_result_errstr = text;
}

void wtask_bind_spr(wtask_s *task, spr_t *s, int kind, wtask_callback_t done) {
  bind_task(task, s, WTASK_OBJ_SPR, kind, done);
}

void wtask_spr_done(spr_t *s) {
  s->processing_on_worker--;
  rearm_spr_read(s);
}

void wtask_release_spr(spr_t *s, wtask_s *task) {
  wtask_free_descriptor(task);
  s->aworker.task = nullptr;
}

bool wtask_close_pending(const spr_t *s) { return (s->next_ev_pending & NEXT_EV_CLOSE) != 0; }

// --- Closing a client with tasks in flight ---

void wtask_close_cli(cli_s *c) { connectionCloseWithCaller(c, 1); }

// --- Reset routines ---

void spr_aworker_reset_state(spr_t *s) {
  free_hp(s->aworker.in.hp);
  free_hp(s->aworker.out.hp);
  s->aworker.status = 0;
  s->aworker.in = inout_t{};
  s->aworker.out = inout_t{};
  s->aworker.task = nullptr;
}

// --- A failed write towards a server process ---

int write_to_server_error(spr_t *s) {
  const int err = errno;
  if (s->whp != s->saved_rhp) free_hp(s->whp);
  s->whp = nullptr;
  s->wlength = 0;
  if (s->svrtype == SVRTYPE_ZSV) {
    // An engine link stays open for its replies; it only takes no more requests.
    s->status = ST_UNREGISTERED;
    if (s->ev != nullptr) ovev_clear_write(s->ev);
    rearm_spr_read(s);
    return -1;
  }
  errno = err;
  ovlog_errno(OVLOGGER_KIV, OVLOG_WARN,
              "[KIV-00036] Error while writing to server. Closing connection. svri=%d, spri=%d, pid=%d, type=%s ",
              s->svri, spr_index(s), s->pid, st_str(s->svrtype));
  kiv_spr_close(spr_index(s));
  return -1;
}
