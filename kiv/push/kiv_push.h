#pragma once
// Push users: browsers holding an upgraded WebSocket to the handler on behalf of a push back end
// (a CQP push server or a WEBSOCKET plug-in), kept by user id ("key=value", the client's
// context_path) so that a back end can send them messages. The map is private to the handler and
// lives on the event-loop thread.
#include "kiv_core_tables.h"
#include "ovmsg.h"

enum { VQMS_BUCKETS = 512 };

// One push user; the id is the client's own context_path, not a copy.
struct vqms_user_elem_s {
  const char *userid;
  cli_t *client;
  vqms_user_elem_s *e_prev, *e_next;
};
static_assert(sizeof(vqms_user_elem_s) == 32);

// Creates the map. 1 (also when it exists), -1 (KIV-00038).
int vqms_user_init();
// Releases the map and its elements (the clients stay as they are).
void vqms_user_free();
// Registers client c under its context_path: status RUNNING, statistics row "plugin-ws-c".
// 1; -2 without a map; -1 out of memory (500 and ERR-00006 set on the client).
int vqms_user_add(cli_t *c);
// Forgets client c when it is a push or plug-in WebSocket client.
void vqms_user_del(cli_t *c);
// A closing client leaves the push users; a push server still asked about its upgrade learns
// that nobody waits for the answer any more.
void kiv_push_client_closed(cli_t *c);
// Forgets and closes every upgraded push user accepted by server-process slot s.
void vqms_user_del_by_spri(int s);
// Delivers len bytes to the users whose id equals userid, or, for an id ending in '=', whose id
// starts with it. Only clients past their 101 receive it. Returns the number of clients reached.
int send_to_vqms_user(const char *userid, const char *msg, int len);
// One push of a back end whose users are "key=...": ids "ALL" (any case) reach every user of the
// key, otherwise each ','-separated id reaches the users "key=id". Returns the clients reached.
int vqms_push_to_ids(const char *key, const char *ids, const char *msg, int len);
// The users under id in the map (tests and statistics).
int vqms_user_count(const char *userid);

// The 505 packet carrying push bytes to a client; null after KIV-00038.
header_t *make_vqms_msg(const char *bytes, int len);

// Registers c as a push user (creating the map on demand) and sends its 101 reply. The reply's
// result, or the negative result of the registration (status and text set for the error reply).
int add_client_for_vqms(cli_t *c);

// ---- Push clients of CQP push servers (kiv_push_cqp.cpp) ----

struct dy_rpinfo_s;
// The push-key step of a request: when the path has a push server's route group and the query
// names one of its keys ("key=value" as the first occurrence, at the start or after '&', with
// a value), the client becomes that server's push client. 0 not a push request; otherwise the
// result of the registration (1 answered or waiting, -1 error reply sent).
int vqms_push_key_match(cli_t *c);
// The push-key match as a dispatch step (kiv_push_step.cpp).
struct step_result;
step_result push_key_step(cli_t *c);
// The value of key=... in the query when the first occurrence of "key=" starts the query or
// follows '&'; its length, -1 when not there.
int vqms_query_value(const char *query, const char *key, const char **value);
// Registers client c with its push server: a pre-service question first when the route names
// one, else the 101 at once. 1, or -1 with the error reply sent.
int preprocess_vqms_client_for_cqp(cli_t *c, const struct dy_rpinfo_s *r);
// The 508 question for service (JSON of the client and its request behind an 8-byte frame);
// null (logged) on failure.
header_t *make_preprocess_hp_for_cqp(cli_t *c, const char *service);
// The push server's answer 1508 on slot s (hp is taken): the waiting client is admitted, or
// refused with 401 when the frame's data byte has its top bit set; the next question goes out.
void websocket_upgrade_for_cqp(int s, header_t *hp);
// The push server on slot s is gone: its questions, the client it was asked about and its push
// users are closed.
void vqms_push_server_gone(int s);
// The handler's identity for push back ends (start time, outside address and pid), made once.
const char *get_orvane_id_for_vqms();
