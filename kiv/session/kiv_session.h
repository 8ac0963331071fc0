#pragma once
// The handler's session store: the authoritative copy of every session created through this
// handler, and reference elements for sessions that live in another handler of the node. Only
// the event-loop thread touches it.
#include <cstdint>
#include <ctime>

#include "kiv.h"
#include "ovsession.h"

// Element flags.
constexpr int SELEM_OWNED = 0;
constexpr int SELEM_PLACEHOLDER = 0x200;  // a foreign id seen in a cookie; its owner not asked yet
constexpr int SELEM_REFERENCE = 0x400;    // the session lives in another handler

struct session_celem_s {
  header_t *shp;            // the stored SESSION_MSG when owned here; null for references
  uint32_t ipaddr;          // client address hash; its low byte picks the bucket
  session_id_t id;
  int64_t last_access_time;
  int32_t max_inactive_interval;
  session_celem_s *next;
  int flags;
  int clid;                 // the client the element is attached to; -1 none
};
typedef struct session_celem_s session_celem_t;

struct sess_hdr_t {
  int qcount;
  session_celem_t *head, *tail;
};

enum { SESS_BUCKETS = 256 };
extern sess_hdr_t *sess_hdr;

// How the store hands messages on; a seam for tests. Each takes ownership of hp.
struct kiv_session_io_t {
  int (*to_slot)(int s, header_t *hp);  // a server-process slot; 1, or -1 when not in use (hp freed)
  int (*to_kiv)(int k, header_t *hp);   // handler k of this node; 1, or -1 when its link is down (hp freed)
};
// Null members keep the handler's own forms.
void kiv_session_io_install(const kiv_session_io_t &io);
int kiv_session_io_to_slot(int s, header_t *hp);
int kiv_session_io_to_kiv(int k, header_t *hp);

// ---- Store (kiv_session_store.cpp) ----
int init_sess_hdr();
// Frees every element and stored message and the buckets (shutdown, tests).
void kiv_session_free_all();
session_celem_t *make_session_celem(uint32_t ipaddr);
// The element of (ipaddr, sid.node_kivno, sid.seqno); ipaddr 0 matches any client and copies
// nothing back, otherwise the element's id is copied into *sid.
session_celem_t *get_selem_for_session(uint32_t ipaddr, session_id_t *sid);
// Unlinks and frees e with its stored message, detaching its client. 1, or -1 when not stored.
int delete_session_celem(session_celem_t *e);
// Gives up a stored message: freed now, or left to the writer when a send of it is in flight.
void kiv_session_release(header_t *shp);
// Sends the stored message of e (msgtype set to msgtype) to slot s or handler k (one of them
// -1) as a kept message; a copy when a send of it is already queued. 1 or -1.
int kiv_session_send_stored(session_celem_t *e, int msgtype, int clid, int s, int k);
// A head-only delete notice for (id, hash); null when out of memory.
header_t *kiv_session_notice(const session_id_t &id, uint32_t hash);
// Drops owned sessions idle past their interval, telling their holder slots. How many went.
int kiv_session_expire(time_t now);
// A client closes: its reference or placeholder element goes, an owned one is detached.
void kiv_session_client_closed(cli_t *c);

// ---- Messages (kiv_session_msg.cpp) ----
enum { SESS_ISSUER_SPR = 0, SESS_ISSUER_KIV = 2 };
int session_process(cli_t *c, header_t *rq);
// The dispatch step that binds a request to its session (kiv_session_step.cpp).
struct step_result;
step_result session_step(cli_t *c);
int session_msg(int index, header_t *hp, int issuer);
int session_svr_msg(int s, header_t *hp);
int session_kiv_msg(int link, header_t *hp);
int sid_req_msg(int link, header_t *hp);
int sid_reply_msg(header_t *hp);
// Any of the session messages and replies from handler k of this node.
int kiv_session_peer_msg(int k, header_t *hp);
// 1158 or 2158 from another handler for one of this handler's processes.
int session_get_reply_msg(header_t *hp);
// A session cookie's id: the request's sid from the store (own sessions), or a placeholder for
// another handler's. Leaves sid.node_kivno -1 when the session is unknown here.
void kiv_session_take_cookie(cli_t *c, session_id_t sid);
