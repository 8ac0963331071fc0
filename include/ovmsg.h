#pragma once
// The 96-byte message header that starts every message between two processes of the system,
// the process kinds it carries, the reply rule, the reply error codes and the message catalogue.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#define OV_MAGIC 9999

struct xid1_s {
  int32_t nkivno;   // handler number
  int32_t seqno;
  int32_t bqualno;
};

struct hsvcinfo {
  char name[16];  // service or server name: at most 15 characters and a NUL
  int32_t len;    // body length in bytes; every reader uses it
  int32_t flags;
  int32_t cd;     // second data word (data2 of the send operations)
};

struct header {
  int32_t magic;    // OV_MAGIC; readers refuse any other value
  int32_t seqno;
  int32_t type;     // process kind of the sender; in node messages its node number
  int32_t asize;    // sent: body length; returned by a reader: body capacity of the buffer
  int32_t msgtype;  // message number (catalogue below)
  int32_t rcode;    // first data word (data1); in an error reply the error code
  int32_t clid;
  int32_t etc;
  int32_t clen;
  int32_t txclii;   // also the high half of a 64-bit flag word
  xid1_s xid;
  char subtype[16];
  hsvcinfo svci;
};
typedef struct header header_t;

static_assert(std::is_standard_layout_v<header_t>);
static_assert(sizeof(xid1_s) == 12);
static_assert(sizeof(hsvcinfo) == 28);
static_assert(offsetof(hsvcinfo, len) == 16);
static_assert(offsetof(hsvcinfo, flags) == 20);
static_assert(offsetof(hsvcinfo, cd) == 24);
static_assert(sizeof(header_t) == 96);
static_assert(offsetof(header_t, magic) == 0);
static_assert(offsetof(header_t, seqno) == 4);
static_assert(offsetof(header_t, type) == 8);
static_assert(offsetof(header_t, asize) == 12);
static_assert(offsetof(header_t, msgtype) == 16);
static_assert(offsetof(header_t, rcode) == 20);
static_assert(offsetof(header_t, clid) == 24);
static_assert(offsetof(header_t, etc) == 28);
static_assert(offsetof(header_t, clen) == 32);
static_assert(offsetof(header_t, txclii) == 36);
static_assert(offsetof(header_t, xid) == 40);
static_assert(offsetof(header_t, xid.nkivno) == 40);
static_assert(offsetof(header_t, xid.seqno) == 44);
static_assert(offsetof(header_t, xid.bqualno) == 48);
static_assert(offsetof(header_t, subtype) == 52);
static_assert(offsetof(header_t, svci) == 68);
static_assert(offsetof(header_t, svci.name) == 68);
static_assert(offsetof(header_t, svci.len) == 84);
static_assert(offsetof(header_t, svci.flags) == 88);
static_assert(offsetof(header_t, svci.cd) == 92);

// Bytes of the header in front of every body; lengths on the wire and buffer sizes count from it.
constexpr int OVMSG_HDR_SIZE = 96;
static_assert(sizeof(header_t) == OVMSG_HDR_SIZE);

// A message buffer that grows is made this many bytes roomier than asked, so that a run of
// small appends does not reallocate each time.
constexpr int OVMSG_GROW_SLACK = 2048;

// Process kinds (the header's type and the kind a process registers as).
enum {
  TPROC_MOX = 0,      // system manager
  TPROC_PYL = 1,      // listener
  TPROC_KIV = 2,      // handler
  TPROC_ZSV = 3,      // Java application-server engine (a peer outside the system)
  TPROC_SVR = 4,      // server process: CGI, PHP, SSI and application servers
  TPROC_ADM = 5,      // administration client: console, web back end, administration library
  TPROC_BOOT = 6,     // boot tool
  TPROC_DOWN = 7,     // shutdown tool
  TPROC_CFL = 8,      // compiler and de-compiler
  TPROC_GST = 9,      // service-table generator; also the kind a freshly made header carries
  TPROC_RAC = 10,     // remote administration daemon
  TPROC_MKPW = 11,    // password-file tool
  TPROC_UNCFL = 12,   // (no program sends it)
  TPROC_UNKNOWN = 13,
  TPROC_COUNT = 14,
};

// Names of the process kinds, indexed by kind.
extern const char *const _ovtproc_name[TPROC_COUNT];

// This program's own kind; every program sets it at start.
extern int _orvane_my_tproc;

// Reply rule: a request N is answered N + 1000 on success and N + 2000 when it was refused or
// failed (an EREPLY, normally header-only with the error code in rcode); a reply sent in pieces
// uses N + 5000 for every piece with more to follow. The application-server library's reply
// reader also takes N + 3000 as a reply.
enum {
  OVMSG_REPLY_OK = 1000,
  OVMSG_REPLY_ERR = 2000,
  OVMSG_REPLY_ALT = 3000,
  OVMSG_REPLY_PIECE = 5000,
};
static_assert(OVMSG_REPLY_OK == 1000 && OVMSG_REPLY_ERR == 2000 && OVMSG_REPLY_PIECE == 5000, "reply numbers are on the wire");
constexpr int ovmsg_reply_ok(int msgtype) { return msgtype + OVMSG_REPLY_OK; }
constexpr int ovmsg_reply_err(int msgtype) { return msgtype + OVMSG_REPLY_ERR; }
constexpr int ovmsg_reply_piece(int msgtype) { return msgtype + OVMSG_REPLY_PIECE; }

// A server process's compressed reply piece carries the reply's byte counts before and after
// compression in xid.seqno and xid.bqualno. Those words are 32 bits and no word of the header is
// free to hold their high halves (the words around them are read by the handler, subtype is text
// a byte-order conversion never swaps), so a count is sent as its low 32 bits and read back
// unsigned: exact up to 4 GiB, where a signed read turned 2 GiB and more into negative numbers.
inline void ovmsg_put_compress_counts(header_t *hp, int64_t in, int64_t out) {
  hp->xid.seqno = static_cast<int32_t>(static_cast<uint32_t>(in));
  hp->xid.bqualno = static_cast<int32_t>(static_cast<uint32_t>(out));
}
inline int64_t ovmsg_compress_in(const header_t *hp) { return static_cast<uint32_t>(hp->xid.seqno); }
inline int64_t ovmsg_compress_out(const header_t *hp) { return static_cast<uint32_t>(hp->xid.bqualno); }

// Error codes carried in rcode of replies. One number space for the whole system: a receiving
// subsystem that adds a code must not reuse one of these.
enum {
  OVRC_SESSION_UNKNOWN = 6,        // 1159: session id unknown
  OVRC_CLOSE_CLIENT = 32,          // 146: the server process asks the handler to close the client
  OVRC_UNHANDLED_MSG = 101,        // 2101 from the listener: a message it does not handle
  OVRC_BAD_TPROC = 102,            // 2101 from the manager: unknown process kind in REGISTER
  OVRC_INDEX_RANGE = 103,          // 2133: handler or client index out of range
  OVRC_NO_SUCH_KIV = 113,          // 2133: no handler with that number
  OVRC_NO_KIV_SLOT = 122,          // 2101: no handler slot
  OVRC_SVR_SLOTS_TAKEN = 123,      // 2101: every process slot of the server is taken
  OVRC_ADM_TABLE_FULL = 125,       // 2101: administration-client table full
  OVRC_ALREADY_REGISTERED = 131,   // 2101: a listener, or a boot tool, is registered already
  OVRC_NO_SUCH_SVR = 132,          // 2101: the server is not in the configuration
  OVRC_NO_FREE_SLOT = 139,         // 2101, 2137: no free slot (peer table, service table)
  OVRC_SVC_EXISTS = 140,           // 2137: service exists already
  OVRC_ADM_KIND_REGISTERED = 141,  // 2101: an administration client of that kind is registered
  OVRC_SHUTTING_DOWN = 142,        // 2101: the node is shutting down
  OVRC_NOTHING_TO_STOP = 151,      // 2108: no process to stop
  OVRC_CLIENT_NOT_IN_USE = 153,    // 2133: client slot not in use
  OVRC_CLIENT_NEEDS_FORCE = 154,   // 2133: client may not be disconnected without the force flag
  OVRC_DOWN_REPLACED = 155,        // 2108: the shutdown tool was replaced by a newer one
};

// The message catalogue. Channels: A process and manager (moxd), B listener and handler (pyld,
// descriptor records), C server process and handler (kivd), D handler and handler (kivd),
// E manager and manager (NodePort, node byte order), F tools to the remote administration
// daemon (RacPort), G packet types used only inside the handler. Replies follow the reply rule.
enum ovmsgno {
  //  name                      number    ch       replies
  REGISTER                  =  101,   // A B C D  1101 / 2101
  CLIENT_FD                 =  102,   // B C      none: descriptor record carrying a client socket
  UNREGISTER                =  105,   // A C      1105 / 2105
  AUTO_SPRBOOT              =  106,   // A        none
  AUTO_SPRDOWN              =  107,   // A        none
  DOWN                      =  108,   // A C      1108 per stopped process, the last with rcode -1; 2108
  KIV_REGISTER_NOTIFY       =  109,   // A        none
  NODE_KIV_START            =  118,   // A E      none
  NODE_KIV_DOWN             =  119,   // A E      none
  NODE_DEAD                 =  120,   // A        none
  USERLOG                   =  121,   // A        none
  SYSLOG_LINE               =  122,   // A        none
  USRLOG_SYNC               =  123,   // A        none
  SUSPEND                   =  124,   // A C      1124 / 2124
  RESUME                    =  125,   // A        1125 / 2125
  INFO                      =  129,   // A        1129 / 2129, collected into one reply
  SET                       =  130,   // A        1130 / 2130
  QPURGE                    =  131,   // A        1131 / 2131
  DISCON                    =  133,   // A        1133 / 2133
  REGISTER_CPC              =  135,   // C        1135 / 2135
  CFGADD                    =  137,   // A        1137 / 2137
  SVRDOWN_PREPARE           =  139,   // A        1139 ready / 2139 not ready
  CLIENT_CLOSED             =  140,   // C        none
  HTTPLOG                   =  141,   // A        none
  HTTPLOG_ISO               =  142,   // A        none
  CLILISTEN                 =  143,   // A B      1143 / 2143
  CACHEREFRESH              =  144,   // A        1144 / 2144
  LOGSYNC                   =  145,   // A        1145 / 2145
  CLIENT_RETURN             =  146,   // C        none
  CLIENT_HTTP               =  147,   // B        none: descriptor record, plain client
  CLIENT_HTTPS              =  148,   // B        none: descriptor record, TLS client
  ACCESSLOG_FD              =  149,   // B        none: descriptor record, access-log file
  CLIENT_HTTPS_SNI          =  150,   // B        none: descriptor record, TLS client with SNI check
  CLIENT_TYPE4              =  151,   // B        none: descriptor record, listening-point type 4, plain
  CLIENT_TYPE4_TLS          =  152,   // B        none: the same, TLS
  KIV_READY                 =  153,   // A        none
  PYL_REGISTER_NOTIFY       =  154,   // A        none
  SESSION_MSG               =  157,   // C D      none
  SESSION_GET               =  158,   // C D      1158 / 2158
  SID_REQUEST               =  159,   // D        1159 / 2159
  CLEAR                     =  160,   // A        1160 / 2160
  SPRREBOOT                 =  162,   // A        none (accepted and ignored)
  CLIENT_ZSV                =  163,   // B        none: descriptor record, Java engine, plain
  CLIENT_TCPGW              =  164,   // B        none: descriptor record, TCP-gateway client, plain
  CLIENT_TCPGW_TLS          =  165,   // B        none: the same, TLS
  BLOCKLISTEN               =  167,   // A        1167
  CLIENT_ZSV_TLS            =  168,   // B        none: descriptor record, Java engine, TLS
  CLIENT_ADMIN              =  169,   // B        none: descriptor record, ADMIN client, plain
  CLIENT_ADMIN_TLS          =  170,   // B        none: the same, TLS
  SVC_REGISTER              =  171,   // A        1171 / 2171
  NODE_SVC_ENTRY            =  172,   // E        none
  NODE_SVC_TABLE            =  173,   // E        none
  ZSV_PORT_READY            =  175,   // A        none
  ZSV_ENGINE_REMOVED        =  177,   // A        none
  NODE_REGISTER             =  201,   // E        1201 / 2201
  NODE_UNREGISTER           =  202,   // E        none
  NPING                     =  203,   // A C E    1203: keep-alive ping
  CPING                     =  203,   // C        1203: per-request ping of a server connection
  NODE_LIVE                 =  204,   // E        none
  NODE_DEAD_NOTICE          =  205,   // E        none
  RBOOT                     =  208,   // F        output streamed as 1208
  RDOWN                     =  209,   // F        output as 1209
  RCFL                      =  210,   // F        1210 / 2210
  RADMIN_REGISTER           =  211,   // F        1211 / 2211
  RADMIN_UNREGISTER         =  212,   // F        1212 / 2212
  RADMIN_REQUEST            =  213,   // F        1213 with the output / 2213
  NODE_CFGADD               =  214,   // E        none
  WEBMANAGER_REGISTER       =  220,   // F        1220 / 2220
  WEBMANAGER_UNREGISTER     =  221,   // F        1221 / 2221
  WEBMANAGER_REQUEST        =  222,   // F        1222 with a JSON body
  WEBMANAGER_GET_CONFIG     =  223,   // F        1223 / 2223
  WEBMANAGER_PUT_CONFIG     =  224,   // F        1224 / 2224
  WEBMANAGER_CFL            =  225,   // F        1225 / 2225
  WEBADMIN_REGISTER         =  230,   // F        1230 / 2230
  WEBADMIN_UNREGISTER       =  231,   // F        1231 / 2231
  WEBADMIN_REQUEST          =  232,   // F        1232 / 2232
  RAC_SHUTDOWN              =  240,   // F        none
  HTTP_REQUEST              =  301,   // C        1301, 2301, 5301 pieces, 5302 last piece
  HTTP_REQUEST_FD           =  302,   // C        as 301
  HTTP_REQUEST_STREAM       =  303,   // C        as 301
  HTTP_BODY_CONT            =  304,   // C        none: request-body piece
  HTTP_BODY_CONT_LAST       =  305,   // C        none: last request-body piece
  REDIRECT                  =  306,   // C        none
  AUTHENT_CHECK             =  307,   // C        1307
  CACHE_UPDATE              =  308,   // C D      none
  TCPGW_REQUEST             =  310,   // C        2310 on error
  FILTER_CHECK              =  311,   // C        1311 / 2311
  FILTER_RESHDR             =  312,   // C        none
  PLUGIN_MSG                =  313,   // D        none
  H2_CONTROL                =  314,   // G        none
  INTERNAL_REQUEST          =  351,   // C        1351, 2351, pieces 5351 and 5352
  SYSLOG_TEXT               =  365,   // A        none
  DUMP_KIVINFO              =  370,   // A        1370 / 2370
  DUMP_LOG                  =  371,   // A        1371 / 2371
  ACCESSLOG_OPEN            =  391,   // A        1391 / 2391
  DNS_RESOLVE               =  400,   // A        none
  DNS_RESOLVE_RESULT        =  401,   // A        none
  WEBSOCKET_DATA            =  501,   // C        1501
  WEBSOCKET_PUSH            =  505,   // C        none
  WEBSOCKET_BROADCAST       =  506,   // C        none
  WEBSOCKET_CLOSE           =  507,   // C        none
  WEBSOCKET_PRESERVICE      =  508,   // C        1508
  HTTP_REPLY                = 1301,   // C        none: final reply to 301 to 303 (2301 = error reply)
  CONTINUE_100              = 1381,   // G        none
  REROUTE                   = 1392,   // C        none
  WEBSOCKET_REPLY           = 1501,   // C        none
  WEBSOCKET_UPGRADE         = 1508,   // C        none
  AUTO_SPRBOOT_CANCEL       = 2106,   // A        none
  AUTO_SPRDOWN_CANCEL       = 2107,   // A        none
  HTTP_REPLY_PART           = 5301,   // C        none: reply piece with more to follow
  HTTP_REPLY_LAST           = 5302,   // C        none: last piece of a reply sent in pieces
};

// Node byte order: 1 when host order is network order; any other value converts. Starts at 0 in
// every program, so every program of a little-endian host converts.
extern int _endian;
extern int _node_type;

// The one header set-up every message maker uses: clears all 96 bytes, sets magic, the sender's
// kind (in node messages its node number) and the message number.
void ovmsg_init(header_t *hp, int kind, int msgtype);
// A message block of 96 + body bytes from the tracking allocator (label and purpose for its
// books), its header set up by ovmsg_init; the body is left as allocated and the lengths to the
// caller. Null, not logged (the caller knows the context), when memory runs out or body < 0.
header_t *ovmsg_alloc(int kind, int msgtype, int body, const char *label, int purpose);
// Grows *hpp so that need body bytes fit: the block becomes 96 + need + OVMSG_GROW_SLACK bytes
// and asize need + OVMSG_GROW_SLACK. 1 (also when it is roomy enough already); -1 need is past
// what a message can hold (errno ENOMEM); -2 the allocator failed. *hpp is unchanged on failure.
int ovmsg_grow(header_t **hpp, int64_t need, const char *label, int purpose);
// The same with slack bytes to spare instead of OVMSG_GROW_SLACK (0: exactly need).
int ovmsg_grow_slack(header_t **hpp, int64_t need, int slack, const char *label, int purpose);

// Clears all 96 bytes, sets magic and type TPROC_GST; returns 1.
int _ovinit_header(header_t *hp);
// A header-only message (allocator purpose "msg"): msgtype and rcode = err_no; null on failure.
header_t *_ovheader_msg_make(int msgtype, int err_no);
// A message of 96 + size bytes: header as above, svci.len = size, size bytes of data behind it.
header_t *_ovheader_msg_make_with_data(int msgtype, int err_no, int size, const void *data);
// Write hp in node byte order into hp2 (hp2 may be hp); return hp2. Exactly the 16 numeric
// fields are swapped; subtype and svci.name are never converted.
header_t *_ovhton_header(header_t *hp, header_t *hp2);
header_t *_ovntoh_header(header_t *hp, header_t *hp2);
// Sets _endian 2 and _node_type 4; returns 1.
int _ovcheck_node();

// What a SUSPEND, RESUME or QPURGE request names (its rcode), and the CLEAR kinds (svci.cd).
enum { OVADM_KIND_SERVER = 4, OVADM_KIND_SERVICE = 6 };
static_assert(OVADM_KIND_SERVER == 4 && OVADM_KIND_SERVICE == 6, "the kinds travel in rcode");
// DISCON flags (data2): which clients to close (all, idle past svci.cd seconds, or the one client
// svci.cd), and whether busy ones go too.
enum { OVADM_DISCON_ALL = 0x1, OVADM_DISCON_IDLE = 0x2, OVADM_DISCON_CLIENT = 0x8, OVADM_DISCON_FORCE = 0x80 };
static_assert(OVADM_DISCON_ALL == 1 && OVADM_DISCON_IDLE == 2 && OVADM_DISCON_CLIENT == 8 && OVADM_DISCON_FORCE == 0x80,
              "the flags travel in the message");
enum { OVADM_CLEAR_SERVER = 1, OVADM_CLEAR_ALL = 4 };
