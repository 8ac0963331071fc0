#pragma once
// Dynamic back ends that join the handler at run time over CQP: the 8-byte frame, the key:value
// registration that describes the path they serve, the dynamic route each one gets, and the
// push broadcasts and upgrade answers of push servers.
#include <cstddef>
#include <cstdint>

#include "kiv.h"
#include "ovconfig_tls.h"

// ---- Frames ----

enum { CQP_HDR_SIZE = 8, CQP_MAGIC0 = 8, CQP_MAGIC_V8 = 21, CQP_MAGIC_V9 = 22 };
// Frame types.
enum {
  CQP_T_REGISTER = 1,
  CQP_T_PING = 2,
  CQP_T_PRESERVICE = 3,
  CQP_T_UNREGISTER = 11,
  CQP_T_PONG = 12,
  CQP_T_UPGRADE = 13,
  CQP_T_BROADCAST = 20,
};

struct cqp_t {
  uint8_t magic[2];
  uint8_t type;
  uint8_t data;
  int32_t msglen;  // big-endian on the wire
};
static_assert(sizeof(cqp_t) == CQP_HDR_SIZE);
static_assert(offsetof(cqp_t, type) == 2);
static_assert(offsetof(cqp_t, data) == 3);
static_assert(offsetof(cqp_t, msglen) == 4);

// Second magic byte of a protocol version (8 or 9).
constexpr int cqp_magic1(int version) { return version == 8 ? CQP_MAGIC_V8 : CQP_MAGIC_V9; }

// What the bytes at the start of a registered link's buffer hold.
enum {
  CQP_CUT_WAIT = 1,       // fewer bytes than the frame; *need says how many it takes
  CQP_CUT_FRAME = 2,      // one whole frame of *need bytes
  CQP_CUT_BAD_MAGIC = -1,
  CQP_CUT_BAD_LEN = -2,   // a negative length, or one above the handler's message cap
};
// Looks at the n bytes at b of a link speaking `version`. *msglen is the frame's length field
// once the 8 header bytes are there; *need the bytes the whole frame takes. Reads only.
int cqp_cut(const unsigned char *b, int n, int version, int32_t *msglen, int *need);
// The handler message number of a frame type; -1 for a type the handler does not take.
int cqp_msgtype(int type);
// Writes an 8-byte frame header.
void cqp_put_header(void *out, int version, int type, int data, int32_t msglen);

// ---- Registration payload ----

// What a registration payload says, each text cut or refused at the protocol's limit.
struct cqp_reg_t {
  char path[256];
  char sid[32];
  char routingid[64];  // the key as it was sent, '=', the sid
  char ip[96];
  char port[8];
  char regid[16];
  char pushidkey[64];
  char preservice[64];
  int connectionpool;
  int pingtime;
  bool addr_too_long;  // an ip or port text that does not fit: the address is unusable
};
// Parses the key:value items of a payload (len bytes, no NUL needed). Always fills r; regid
// defaults to "MyGroup".
void cqp_parse_payload(const char *payload, int len, cqp_reg_t *r);

// ---- Dynamic routes ----

// The route of one CQP back end, linked into the reverse proxy's route table.
typedef struct dy_rpinfo_s {
  int running_cnt;  // reverse-proxy requests in progress on it
  int pingchktime;
  char routingid[64];
  spr_t *sprp;  // the CQP link's slot; null once it closed
  reverse_proxy_info_t *rpinfo;  // in the route's own block, right behind it
  char pushid_key[64];
  char websocket_pre_service_name[64];
  struct dy_rpinfo_s *e_prev, *e_next, *e_up, *e_down;
} dy_rpinfo_t;
static_assert(sizeof(dy_rpinfo_t) == 248);
static_assert(offsetof(dy_rpinfo_t, routingid) == 8);
static_assert(offsetof(dy_rpinfo_t, sprp) == 72);
static_assert(offsetof(dy_rpinfo_t, rpinfo) == 80);
static_assert(offsetof(dy_rpinfo_t, pushid_key) == 88);
static_assert(offsetof(dy_rpinfo_t, websocket_pre_service_name) == 152);
static_assert(offsetof(dy_rpinfo_t, e_prev) == 216);
static_assert(offsetof(dy_rpinfo_t, e_down) == 240);

// The route table and the push users a CQP link reaches. Null members keep the built-in forms;
// kiv_cqp_set_ops({}) restores them all.
struct kiv_cqp_ops_t {
  int (*add_dy_rpinfo)(dy_rpinfo_t *);  // 0 or above, or -1 (refused, logged)
  void (*remove_dy_rpinfo)(dy_rpinfo_t *);
  dy_rpinfo_t *(*get_dy_rpinfo_by_routingid)(const char *);
  dy_rpinfo_t *(*get_dy_rpinfo_by_pushid)(const char *);
  // A push message: ids ("ALL" or a ','-separated list, each to be prefixed "key=") and content.
  void (*websocket_broadcast_for_cqp)(dy_rpinfo_t *, const char *ids, const char *content, int len);
  // A push server's answer 1508 to a pre-service request (the record is the callee's).
  void (*websocket_upgrade_for_cqp)(int s, header_t *hp);
  // The push users bound to slot s go with its link.
  void (*vqms_user_del_by_spri)(int s);
};
void kiv_cqp_set_ops(const kiv_cqp_ops_t &ops);

// ---- The route table (kiv_cqp_table.cpp) ----

// Links route r in as the head of the group its path prefix matches, or as a new group at the
// top. 0, or -1 (KIV-00540: the group and r differ in having a routing id; r is not linked).
int add_dy_rpinfo(dy_rpinfo_t *r);
// Unlinks r; it is not released.
void remove_dy_rpinfo(dy_rpinfo_t *r);
// The head of the first (newest) group whose head's prefix covers path, or null.
dy_rpinfo_t *get_dy_rpinfo_by_path(const char *path);
// The group's servers take requests in turn: its head goes to the tail.
void move_dy_rpinfo_head_to_tail(dy_rpinfo_t *head);
// The first route whose non-empty push-id key, or routing id, equals the text; null when none.
dy_rpinfo_t *get_dy_rpinfo_by_pushid(const char *key);
dy_rpinfo_t *get_dy_rpinfo_by_routingid(const char *id);
// The newest group's head (walk: e_down between groups, e_next within one).
dy_rpinfo_t *dy_rpinfo_first_group();
// 1 when the first occurrence of item in query is a whole '&'-separated item.
int query_has_item(const char *query, const char *item);
// The route a request for path (query null or "" when none) takes, or null: a group without
// routing ids gives its head and rotates; one with routing ids the first member named as a
// whole item of the query.
const reverse_proxy_info_t *dy_rpinfo_choose(const char *path, const char *query);

// The CQP registration behind a route record, or null for any other kind of route.
inline dy_rpinfo_t *cqp_route_of(const reverse_proxy_info_t *rp) { return rp != nullptr && rp->no == -3 ? rp->dyrp : nullptr; }

// A new route with the built-in defaults (its reverse_proxy_info_t too); null after KIV-00038.
dy_rpinfo_t *kiv_cqp_new_route();
void kiv_cqp_free_route(dy_rpinfo_t *r);
// Fills route r from the payload and checks it against the routes already registered; fd is
// the link (its peer is the default address). 1, or -1 (logged; r is then released).
int parse_payload_for_dy_rpinfo(dy_rpinfo_t *r, const char *payload, header_t *reg, int len, int fd);

// Links route r into the route table. 1, or -1 (refused, logged; r is then released).
int kiv_cqp_add_route(dy_rpinfo_t *r);
// The route of slot s, or null. A route is bound to its link's slot from the registration
// frame until the link closes.
dy_rpinfo_t *kiv_cqp_route(int s);
void kiv_cqp_bind(int s, dy_rpinfo_t *r);
// The route follows its link into another slot.
void kiv_cqp_move(int from, int to);
// The link of slot s ends: its route leaves the table (and is freed unless the reverse proxy
// still runs requests on it) and its push users go. Nothing for a slot without route.
void kiv_cqp_withdraw(int s);

// ---- The link (kiv_cqp_link.cpp; its frames are cut by the server-process reader) ----

// The REGISTER record a registration frame becomes (the frame's 8 bytes as its body, the
// server "MyGroup" until the payload names another); null after KIV-00038.
header_t *kiv_cqp_register_record(const void *frame);
// A ping (type 2, length 0) behind a native header of message msgtype; null after COM-00006.
header_t *make_cqp_ping_msg(int msgtype, int version);
// Turns a record (a REGISTER, a ping) into the 8-byte answer frame of type 12 as 1203.
void kiv_cqp_answer_frame(header_t *hp, int version);
// Whether a CQP registration from this link's peer is admitted: a peer on this host only when it
// runs as the node's user or root; a peer on another host only when NODE ZsvAccessName (checked
// at the engine port) is set.
bool kiv_cqp_peer_admitted(int fd);
// Keeps the recipients (len bytes) of the push message being read on slot s. 1, or -1.
int kiv_cqp_set_push_ids(int s, const char *ids, int len);
// What a CQP link sends that only CQP has: its own pings (answered 1203), push broadcasts and
// upgrade answers. true when the record was taken.
bool kiv_cqp_msg(int s, header_t *hp);
