#pragma once
// Java application-server engines: the handler's engine table (engine ids, their numbers local to
// this handler, statistics rows), the slot a registering engine connection takes, and the two
// protocols engines speak (OZP version 1 records and OZP version 2 frames).
#include <cstddef>
#include <cstdint>
#include <string>

#include "kiv.h"

// ---- Engine table (kiv_zsv_table.cpp) ----

// One engine seen by this handler. Newest first in the list at _zengine_head.
typedef struct zengineid_s {
  int no;               // unique in this handler while the record exists
  char *zengineid;      // len bytes + NUL, in the record's own block right behind it
  char *zenginenm;      // NUL-terminated, owned; null until a name registers
  int len;
  int connections;      // registered connections of the engine in this handler
  char addrstr[96];     // peer address of the connection that created the record
  struct zengineid_s *next;
} zengineid_t;

extern zengineid_t *_zengine_head;
// Set once an OZP v2 engine announces dynamic host routing; never reset.
extern int _dynamic_routing_support;

// Takes an engine link the listener passed (CLIENT_ZSV, or CLIENT_ZSV_TLS: its TLS handshake is
// prepared). The slot, or a negative value; the caller closes the descriptor then.
int zsv_add(int fd, int msgtype);
char *get_zengineid(int version, header_t *hp, int *zengineno, int fd);
char *get_zenginename(int version, header_t *hp, int zengineno);
char *create_zengineid(const char *id, int len, int *zengineno, int fd);
char *set_zenginename(const char *name, int len, int zengineno);
int get_zsv_svri_spri(int s, header_t *hp, int zengineno, int websocket);
int update_zsv_stat_in(int svri, int zengineno, const char *id, const char *name, int announced, int s);
void update_zsv_stat_out(int svri, int zengineno);
zengineid_t *get_zengineid_by_no(int no);
const char *get_name_by_zengineno(int no);
const char *get_addrstr_by_zengineno(int no);
int get_zengineno_by_id(const char *id);
int get_zengineno_by_addrstr(const char *addrstr);
// Slot s joins the group of engine e in server i (a new group for the engine's first slot).
// 1, or -1 (KIV-00048 full group, KIV-00038).
int zsv_join_group(int i, int s, int e, int threshold);
// The group of engine e in server i, a new empty one appended when it has none; null after
// KIV-00038.
grp_spr_t *zsv_group(int i, int e);
// Drops the group of engine e in server i when neither a link nor a channel is left in it.
void zsv_release_empty_group(int i, int e);
// Slot s leaves its engine group; a running request leaves the group's count with it.
void zsv_leave_group(int s);
// The engine group of server v that slot s is in, or null.
grp_spr_t *zsv_group_of_slot(const svr_t &v, int s);
// The engine group slot s belongs to, or null.
grp_spr_t *get_grp_spr_by_sprp(int s);
// This handler's statistics row r (0 .. zsv_count - 1), or null.
zsv_stat_t *kiv_zsv_row(int r);
// Frees every engine record (handler end, tests).
void kiv_zsv_table_clear();

// ---- Balancing in a cloud (kiv_zsv_balance.cpp) ----

// The number of friend web servers changed: engines keep their share of links ("Auto Scale"
// DOWNs to the rest) and a share of idle clients is closed. 1.
int process_connection_balance();
// DOWN in engine link s's own framing (value in rcode, flag 1 "Auto Scale"), written at once; a
// DOWN that cannot be written is not retried.
void zsv_send_down(int s, int value, int flag);
// Tells engine link s to go down ("Auto Scale": DOWN with value 0 and flag 1): its statistics row
// goes idle and the link UNREGISTERED, so that it leaves the schedule.
void zsv_auto_scale_down(int s);
// ZSV_ENGINE_REMOVED 177 from the manager: every link of the engine named (by the id in the
// body, else by rcode) is closed; its channel is not touched. 1, or -1 for a null message.
int zsvconnections_close_request_msg(int i, header_t *hp);
// Average session count per engine of server i (DOMAIN CloudFriendZsvServers), at least 1.
int process_session_balance(int i);
// 1 while the session counts of the engines are watched after a scale-out (set by a change of
// the cloud settings, ended by the readers).
extern int cloud_zsv_state;
// SET: a change of the DOMAIN cloud settings starts the watch (engines) or the balance of the
// connections (friend web servers).
void zsv_setting_changed(int section, int field);

// ---- The engine of a session (kiv_zsv_session.cpp) ----

// The engine the routing suffix of a JSESSIONID (engine, engine_len bytes) names goes into
// c->zengineno (-1 none). While engines are added and the server has all of them, the session
// part (session, session_len bytes) is hashed onto the server's engines instead. false
// (KIV-00525) for a session part too long to hash.
bool zsv_session_engine(cli_t *c, const char *engine, int engine_len, const char *session, int session_len);

// ---- OZP version 1 (kiv_zsv_v1.cpp) ----

// Longest value a record's four-digit length can state.
constexpr int ZSV_V1_MAX_VALUE = 9999;
// The value of the record whose name (before its TAB) is `name`, walking from the record
// `first` (0-based). The value after the TAB and its length in *len; null when the walk ends
// without it (a bad length, a record past the body, a record without TAB). Reads only.
const char *zsv_v1_find_record(const header_t *hp, int first, const char *name, int *len);
// The request in the engine's records, as a new message (the request keeps its own). Null on
// failure; a refusal with its own status (400 for a value the length field cannot state, 500 for
// no memory) is left in the client's http_status and errmsg for the caller to send.
header_t *transform_to_zsv_format(cli_t *c, header_t *rq);
int send_nmsg_nodata(int fd, int msgtype, int v1, int v2, int flag, int s);
// Writes a control message of n bytes at once on descriptor fd of engine link s: through the
// link's TLS object when it has one (s outside the table: plain). The bytes written, or -1.
ssize_t zsv_write_control(int fd, int s, const void *buf, int n);

// ---- OZP version 2 (kiv_zsv_v2.cpp) ----

enum { OZP2_MAGIC0 = 0x16, OZP2_MAGIC1 = 0x2E, OZP2_VERSION = 2, OZP2_HDR_SIZE = 12 };
// Body types (low 4 bits of bodytype) and its two flag bits.
enum {
  OZP2_BT_CONTROL = 0,
  OZP2_BT_REGISTER = 1,
  OZP2_BT_PING = 2,
  OZP2_BT_PONG = 3,
  OZP2_BT_REQUEST = 4,
  OZP2_BT_REPLY_HEAD = 8,
  OZP2_BT_REPLY_DATA = 9,
  OZP2_BT_WS_DATA = 10,
  OZP2_BT_WS_ANSWER = 11,
  OZP2_BT_WS_PUSH = 12,
  OZP2_BT_WS_CLOSE = 13,
  OZP2_BT_WS_ATTRS = 15,
  OZP2_BT_MASK = 0x0f,
  OZP2_BT_ERROR = 0x40,
  OZP2_BT_LAST = 0x80,
};
// Attribute value types.
enum { OZP2_AT_STRING = 0, OZP2_AT_U8 = 1, OZP2_AT_U16 = 2, OZP2_AT_U32 = 3, OZP2_AT_U64 = 4, OZP2_AT_FLAG = 5 };
// Control codes, handler to engine.
enum {
  OZP2_CTL_ANSWER = 0,
  OZP2_CTL_DOWN = 1,
  OZP2_CTL_CLIENT_CLOSED = 3,
  OZP2_CTL_UNREG_OK = 5,
  OZP2_CTL_UNREG_NO = 6,
  OZP2_CTL_SUSPEND = 7,
  OZP2_CTL_SUSPEND_OK = 8,
  OZP2_CTL_SUSPEND_NO = 9,
  OZP2_CTL_RESUME = 10,
};

struct ozpv2_header {
  uint8_t magic[2];
  uint8_t version;
  uint8_t bodytype;
  uint32_t msg;       // big-endian on the wire
  uint32_t reserved;  // big-endian, but for the handler's DOWN
};
static_assert(sizeof(ozpv2_header) == OZP2_HDR_SIZE);
static_assert(offsetof(ozpv2_header, bodytype) == 3);
static_assert(offsetof(ozpv2_header, msg) == 4);
static_assert(offsetof(ozpv2_header, reserved) == 8);

// Results of get_ozpv2_attrs besides the reader's SPR_RD_* values.
enum { OZP2_ATTRS_DONE = 2, OZP2_ATTRS_MORE = 1, OZP2_ATTRS_BAD = -1 };

int get_ozpv2_msgtype(ozpv2_header *f);
// Decodes the attributes of frame f (its body of len bytes follows it) into hp's header. In
// *bytes: the bytes buffered, the 12-byte frame header included; out: the attribute bytes.
int get_ozpv2_attrs(header_t *hp, const ozpv2_header *f, int len, int *bytes);
const char *get_v2attrp_from_regmsg(const header_t *hp, int id, int *len);
header_t *make_ozpv2_regres_msg(header_t *hp, int error);
header_t *make_ozpv2_ctrlres_msg(header_t *hp, int error);
header_t *make_ozpv2_hdr_msg(int msgtype);
int send_v2nmsg_nodata(int fd, int msgtype, int v1, int v2, int flag, int s);
// The request as a version 2 frame behind a copy of its native header; null on failure, with
// the refusal left in the client as for version 1.
header_t *transform_to_ozpv2_format(cli_t *c, header_t *rq);
header_t *transform_to_ozpv2_format_websocket(cli_t *c, header_t *rq);
int get_ozpv2_method_no(int method);
int get_ozpv2_httpversion_no(int protono);
int get_ozpv2_reqshdr_no(int slot);
int get_ozpv2_reqdhdr_no(const char *name);
// The frame behind a native header (OZP v2 records are kept with one in front).
inline ozpv2_header *ozp2_frame(header_t *hp) { return reinterpret_cast<ozpv2_header *>(hp + 1); }
inline const ozpv2_header *ozp2_frame(const header_t *hp) { return reinterpret_cast<const ozpv2_header *>(hp + 1); }

// ---- Shared by both request converters (kiv_zsv_v1.cpp) ----

// The 64-bit body length of a message: clen low, txclii high.
int64_t zsv_body_length(const header_t *hp);
// URI slot 3 in environment form (upper case, '-' as '_'), or "HTTP".
std::string zsv_request_scheme(const header_t *rq);

// The engine link's protocol cap on the client's version: HTTP/2 goes out as 1.1.
int zsv_request_protono(const cli_t *c, const header_t *rq);
// Host name of the request: absolute-URI host, the virtual host's name, else the node's.
const char *zsv_request_host(const header_t *rq);
// Whether the request takes its original URI (the request line's) rather than its current path;
// clears the filter-return mark when it does.
bool zsv_use_original_uri(header_t *rq, int svri);
// The original URI without scheme and host, in out (size bytes). Its length, or -1.
int zsv_original_uri(const header_t *rq, char *out, int size);
// Whether UseHiddenPath drops the body of this request.
bool zsv_hidden_path(const cli_t *c, const header_t *rq);
// Whether REMOTE_USER (v1) / the user attribute (v2) may be sent: the handler itself checked
// the credentials of this request.
bool zsv_user_verified(const header_t *rq);
// Client-sent headers that only the handler's own TLS values may fill.
bool zsv_reserved_header(const char *name);
