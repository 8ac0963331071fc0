#pragma once
// The steps of the request dispatch. Route runs them in one fixed order (`kSteps` in
// kiv_route_dispatch.cpp); a step that belongs to an area above route is that area's function,
// placed in kiv_dispatch_steps at start (kiv_hooks.cpp, above every area), so route never names
// those areas. The same table carries the two takers of a request's later body pieces.

#include "kiv_core_tables.h"
#include "ovmsg.h"

// What a dispatch step decides: the request goes on to the next step, jumps to the engine step,
// or the dispatch ends with value (the result of http_request_msg: non-zero when a receiver took
// the message over).
struct step_result {
  enum class next { go_on, to_engine, stop };
  next what;
  int value;
};
inline constexpr step_result kGoOn{step_result::next::go_on, 0};
inline constexpr step_result kToEngine{step_result::next::to_engine, 0};
constexpr step_result step_stop(int value) { return {step_result::next::stop, value}; }

using kiv_step_fn = step_result (*)(cli_t *c);

// An area's places in the dispatch. A step left null lets the request go on to the next one,
// except schedule, whose absence refuses the request (500): nobody else would take it.
struct kiv_dispatch_steps_t {
  kiv_step_fn rproxy = nullptr;        // a request a proxy route claimed goes to the proxy
  kiv_step_fn push_key = nullptr;      // a push server's key in the query makes a push client
  kiv_step_fn cache = nullptr;         // an answer from the response cache
  kiv_step_fn session = nullptr;       // the session the request belongs to
  kiv_step_fn svg_auth = nullptr;      // the server group's authentication
  kiv_step_fn availability = nullptr;  // the server is up, or is started while the request waits
  kiv_step_fn filters = nullptr;       // ISAPI filters and the engine's authentication
  kiv_step_fn worker_auth = nullptr;   // credentials checked on a worker
  kiv_step_fn plugins = nullptr;       // a request for the static server: its plug-ins
  kiv_step_fn server_state = nullptr;  // any other request: its server's suspension
  kiv_step_fn static_file = nullptr;   // the static server takes the request
  kiv_step_fn host_routing = nullptr;  // an engine request bound to an engine of its host
  kiv_step_fn schedule = nullptr;      // a process of the server, or its queue
  // A body piece of an upload the static server is writing: < 0 it was not taken (the piece is
  // freed and the connection closed; null: the same).
  int (*upload_piece)(cli_t *c, header_t *piece) = nullptr;
  // A body piece of a request a process of this node is serving: true it took the piece; false
  // the piece belongs to nobody, and route drops it (freed; the connection closed at the last
  // one). Null: false.
  bool (*process_piece)(cli_t *c, header_t *piece, bool last) = nullptr;
};

extern kiv_dispatch_steps_t kiv_dispatch_steps;

// The refusal of a step: the error reply for status and text (text may be null), -1.
int kiv_step_refuse(cli_t *c, int status, const char *text);
// The error reply for the status and text already set in the client, -1.
int kiv_step_refuse_set(cli_t *c);
