#pragma once
// What route/ calls in the areas above it (the hook tables: kiv/core/kiv_core_hooks.h; the
// dispatch steps have their own table, kiv_route_steps.h). kiv/kiv_hooks.cpp fills it at
// start-up, and start-up checks that every member is set.
#include "http_hdr.h"
#include "kiv_core_tables.h"

// A route's claim of a request (rproxy_claim): no route of the area's fits; taken by one; one
// fits but the claim failed and the request is refused with the status set.
enum class kiv_claim { not_mine, taken, failed };

struct kiv_route_hooks_t {
  // A reverse-proxy route of virtual host vhosti claims the request's path, before the URI and
  // extension sections are looked at.
  kiv_claim (*rproxy_claim)(cli_t *c, header_t *hp, int vhosti) = nullptr;
  // A session cookie's id becomes the request's session: from the store for an own session, a
  // placeholder for another handler's.
  void (*session_take_cookie)(cli_t *c, session_id_t sid) = nullptr;
  // The URL rewriting rules of the request's host: true the request goes on, false it is refused
  // (the rules' reply is sent, or the service choice failed).
  bool (*rewrite_url)(cli_t *c) = nullptr;
  // The engine a JSESSIONID's routing suffix (engine, engine_len) names goes into c->zengineno;
  // while engines are added the session part (session, session_len) is hashed onto the server's
  // engines instead. false refuses a session part too long to hash.
  bool (*session_engine)(cli_t *c, const char *engine, int engine_len, const char *session, int session_len) = nullptr;
  // The hand-off of a request its reader read whole: a later body piece of a proxied request
  // goes upstream, taking hp; the reply the URL rewriting rules decided.
  void (*rproxy_body_piece)(cli_t *c, header_t *hp) = nullptr;
  void (*rewrite_reply)(cli_t *c) = nullptr;
};

extern kiv_route_hooks_t kiv_route_hooks;
