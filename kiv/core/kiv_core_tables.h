#pragma once
// The handler's tables: clients, server-process connections, servers, server groups, peer links
// and access logs, with the numbering that ties them to shared memory.

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <type_traits>

#include "kivc.h"
#include "ovalog.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovmsg.h"
#include "ovmsg_queue.h"
#include "ovshm.h"
#include "ovsockaddr.h"
#include "ovstatus.h"
#include "ovsvrtype.h"

struct ovev;
struct wtask_s;
struct ssl_csi_t;

// --- Hand-off state of a connection with helper-thread tasks ---
// One direction of a hand-off: the bytes a task reads into or writes from, and its outcome.
// status bits of a TLS read or write: handed to a worker, and the worker's result is in.
enum { INOUT_SUBMITTED = 0x1, INOUT_DONE = 0x2 };
struct inout_t {
  header_t *hp;
  char *buf;
  int roffset, woffset;
  int status;
  int len;
  int ssl_errno, socket_errno;
};
// The static reply's write-out state.
struct cli_whtml_s {
  header_t *request, *response;
  int64_t total_write;
  int file_fd;  // -1 not open
  int read_unit, fread_size, use_sendfile, hdrlen;
  int64_t rem_fsize;
  int large_file, cache;
  header_t *cache_hp;
  void *ctx;
};
// A client's hand-off: only engine links hand their reads to a worker, so a client keeps the
// write side alone. A connection holds one only while it has something handed off or a static
// reply in progress (kiv_aworker): an idle keep-alive connection has none.
struct cli_aworker_s {
  inout_t out;
  cli_whtml_s whtml;
  wtask_s *task;  // the task in flight, null when none
  volatile int status;
};
// Hand-off status of a connection (aworker.status) and pending-event bits (next_ev_pending).
enum : int {
  AWORKER_COMPRESS = 16,
  AWORKER_STATIC = 0x1000000,
  NEXT_EV_CLOSE = 0x1,
  NEXT_EV_WRITE = 0x4,
  AWORKER_RESET_IN = 0x1,
  AWORKER_RESET_OUT = 0x10,
};
static_assert((NEXT_EV_CLOSE | NEXT_EV_WRITE) <= UINT8_MAX, "a client's next_ev_pending is one byte");

// What a connection without a hand-off record reads: nothing on a worker, no file, no buffer.
extern const cli_aworker_s kiv_aworker_none;
struct spr_aworker_s {
  volatile int status;
  inout_t in, out;
  wtask_s *task;
};

// --- Client ids and unified indexes ---
//
// A client id packs node (bits 21 and up), handler (bits 14 to 20) and slot (bits 0 to 13). In
// a handler, indexes below max_cindex name clients and max_cindex + s names server-process slot s.
enum {
  KIV_CLID_NODE_SHIFT = 21,
  KIV_CLID_KIV_SHIFT = 14,
  KIV_CLID_SLOT_MASK = 0x3fff,
  KIV_CLID_KIV_MASK = 0x7f,
};
constexpr int kiv_make_clid(int nodeno, int kivi, int slot) {
  return (nodeno << KIV_CLID_NODE_SHIFT) + (kivi << KIV_CLID_KIV_SHIFT) + slot;
}
constexpr int kiv_clid_slot(int clid) { return clid & KIV_CLID_SLOT_MASK; }
constexpr int kiv_clid_kivi(int clid) { return (clid >> KIV_CLID_KIV_SHIFT) & KIV_CLID_KIV_MASK; }
constexpr int kiv_clid_node(int clid) { return clid >> KIV_CLID_NODE_SHIFT; }

// Connection kind bits of clitype.
enum {
  CLITYPE_HTTP = 0x1,
  CLITYPE_ADMIN = 0x2,
  CLITYPE_TCPGW = 0x20,
  CLITYPE_TCPGW_SVR = 0x40,
  CLITYPE_INTERNAL = 0x80,
  CLITYPE_TLS = KIVC_CLITYPE_TLS,
  // Upgraded connections.
  CLITYPE_WS_RELAYED = 0x100,     // WebSocket relayed through a server process
  CLITYPE_WS_CLOSING = 0x200,     // that WebSocket is closing
  CLITYPE_WS_PLUGIN = 0x1000,     // plug-in WebSocket
  CLITYPE_WS_PUSH = 0x2000,       // push-user WebSocket
  CLITYPE_WS_NO_INPUT = 0x10000,  // push or plug-in WebSocket after its 101: takes no client data
  // 0x4000000 is h2/'s: a stream slot (the record's carriage tells the others, kiv_core_transport.h).
};
// What the relay found in the status line of the server reply in progress (cli_t.reply_head):
// not seen yet, relayed, or refused and answered 502 (the connection then kept or closed as that
// error reply says).
enum { KIV_REPLY_HEAD_UNSEEN = 0, KIV_REPLY_HEAD_PASSED = 1, KIV_REPLY_HEAD_REFUSED_KEEP = 2, KIV_REPLY_HEAD_REFUSED_CLOSE = 3 };
// Request state bits of cli_t.flags: the readers set them, the sweep and the areas that take a
// request read them.
enum {
  CLI_BODY_FORWARDED = 0x1,
  CLI_REQ_CONT = 0x4,
  CLI_NEXT_REQ = 0x8,
  CLI_CHUNKED = 0x10,
  CLI_HEADER_DONE = 0x20,
  CLI_PIPELINED_REQ = 0x40,
  CLI_FLOW_BLOCKED = 0x80,
  CLI_BODY_PENDING = 0x100,
  CLI_BODY_DONE = 0x200,
  CLI_RPROXY_WEBSOCKET = 0x400,
  CLI_RPROXY_WS_CLOSE_WAIT = 0x800,  // a proxied websocket side whose peer left waits out its close wait
  CLI_CLOSE_BY_RULE = 0x2000,
  CLI_PROBE_READ = 0x4000,
  CLI_HOLD_WRITE = 0x10000,
  CLI_BODY_UNREAD = 0x20000,  // answered from its head: the body was never read, the close lingers
  CLI_BODY_CLOCK_PAUSED = 0x40000,  // the body clock waits while the body's taker holds reading back
};

// Common status codes the tables use.
enum {
  ST_NOT_READY = 0,
  ST_READY = 1,
  ST_RUNNING = 2,
  ST_BLOCKED = 3,
  ST_REGISTERED = 4,
  ST_UNREGISTERED = 5,
  ST_DOWN_WAIT = 6,
  ST_CLIENT_END = 7,
  ST_CLIENT_ABEND = 8,
  ST_QUEUED = 11,
  ST_TRYING_TO_CONNECT = 14,
  ST_LISTEN = 21,
};

// Message header flags the handler reads. Only this process sets them: CACHED marks a reply the
// response cache holds (svci.cd then its time of entry), SHARED one packet queued to several
// holders, both with their holder count in etc, and INTERNAL a message the handler made for
// itself. free_cache_hp believes them, so none may come from another process.
enum {
  HP_FLAG_CACHED = 0x10000,
  HP_FLAG_SHARED = 0x20000000,
  HP_FLAG_INTERNAL = 0x40000000,
};
constexpr int HP_FLAGS_LOCAL = HP_FLAG_CACHED | HP_FLAG_SHARED | HP_FLAG_INTERNAL;
// Every reader of a message from another process (server processes, engine channels, the manager,
// the listener and the other handlers) passes it here as it takes it, before anything looks at
// it: the local bits a peer set are cleared, so that the message is the handler's own, plain one.
// A cache refresh names cache types in that word, the reverse-proxy type in the bit of CACHED:
// its word stays, and its holder count and svci.cd, which that request does not use, are zeroed,
// so that free_cache_hp frees it all the same.
void kiv_msg_from_peer(header_t *hp);

// --- Client table ---
// A request's compression state (cli_t::compress): what the client offered, what was decided for
// the reply, and where its compression stands.
enum {
  COMPRESS_UNDECIDED = 0,
  COMPRESS_NO = 1,           // no gzip offered, or the reply goes out as it is
  COMPRESS_YES = 2,          // the reply is compressed (the gzip record holds the context)
  COMPRESS_ON_WORKER = 3,    // a piece is on a worker
  COMPRESS_RESULT_BACK = 4,  // a worker's result is back
  COMPRESS_OFFERED = 5,      // the request's Accept-Encoding names gzip; the decision is pending
  COMPRESS_RPROXY_DONE = 6,  // a proxied reply's last piece was compressed
};
// Where the chunked request-body decoder stands (cli_t::chunk_status).
enum {
  CHUNK_AT_SIZE = 0,      // a chunk-size line is next
  CHUNK_IN_DATA = 1,      // inside a chunk's data (chunk_size bytes of it)
  CHUNK_AT_TRAILER = 2,   // the last (zero) chunk was read: trailer lines and the empty line follow
  CHUNK_AFTER_CR = 3,     // a chunk's CR was the last byte of a read: only its LF may follow
};

// The reverse-proxy fields of a connection slot (kiv/rproxy/): its kind in an exchange, the
// exchange it belongs to and the route that serves it.
struct reverse_proxy_context;
struct reverse_proxy_group_info_t;
// Connection kinds of cli_rproxy_s::type.
enum {
  RPROXY_NONE = 0,
  RPROXY_CLIENT = 1,    // client side of a proxied exchange
  RPROXY_SERVER = 2,    // upstream connection in use or connecting
  RPROXY_WS_SERVER = 3, // upstream relaying a websocket
  RPROXY_POOLED = 4,    // idle upstream connection kept in the pool
};

struct cli_rproxy_s {
  int type;                                   // RPROXY_*
  reverse_proxy_context *ctx;
  const reverse_proxy_info_t *rp_shminfo;     // chosen route
  const reverse_proxy_group_info_t *rpg_shminfo;  // matched group, null when none
  int ping_cnt;
  time_t ping_sent;                           // when the outstanding health ping went out
  int lb_status, lb_primary_scheduled_count;
  int allowed_check;                          // 0x1 method checked, 0x10 access checked
  int auth_type, deployed;
  int rproxy_old_index;
  header_t *pending;                          // request waiting for its upstream connection
};
// What a connection without a proxy record reads: no part in an exchange, no route, no retry.
inline constexpr cli_rproxy_s kiv_rproxy_none{.type = RPROXY_NONE,
                                              .ctx = nullptr,
                                              .rp_shminfo = nullptr,
                                              .rpg_shminfo = nullptr,
                                              .ping_cnt = 0,
                                              .ping_sent = 0,
                                              .lb_status = 0,
                                              .lb_primary_scheduled_count = 0,
                                              .allowed_check = 0,
                                              .auth_type = 0,
                                              .deployed = 0,
                                              .rproxy_old_index = -1,
                                              .pending = nullptr};
// The local address of a connection that has none: all zero.
extern const ov_sockaddr_t kiv_no_local_sa;
// Addresses a connection learns beyond its socket's: the source a PROXY line gives, the client a
// trusted proxy names, and the TCP peer they may replace in remote_sa. The record lives as long
// as the connection, and so do the PROXY source (the line comes once) and the TCP peer; the
// client a proxy names holds for one request only, since a proxy sends many clients' requests
// over one connection (kiv_cli_fwd_reset).
struct cli_fwd_s {
  ov_sockaddr_t direct_remote_sa;   // the TCP peer (remote_sa when the record was made)
  ov_sockaddr_t xff_client_sa;      // first X-Forwarded-For address; port 1 when set
  ov_sockaddr_t rpaf_header_sa;     // address of the configured forwarding header; port 1 when set
  ov_sockaddr_t proxy_protocol_sa;  // a PROXY line's source, its port the client's, for every request
};
// Request-level pings of a client's engine requests: pings sent and rounds retried for the
// request in progress, and the engines already tried. Kept with the slot: a request's first
// ping starts the tried list over, so the list may outlive the request that made it.
enum { KIV_RLPING_TRIED = 16 };
struct cli_rlping_s {
  int request_level_ping_count, request_level_ping_retry_count;
  int request_level_ping_zengineno[KIV_RLPING_TRIED];  // -1 ends the list
};
// What a connection never pinged for reads: no pings, no retries, no engine tried.
inline constexpr cli_rlping_s kiv_rlping_none = [] {
  cli_rlping_s r{};
  for (int &e : r.request_level_ping_zengineno) e = -1;
  return r;
}();
// A connection's peer address without its text: 32 bytes where the full address takes 132, and
// every idle connection holds one. The text is made from the number when asked (kiv_cli_remote);
// a peer whose text is not its number (an upstream named by its host, whose name the TLS peer
// check and the upstream pools use) keeps that text apart (KIV_TEXT_REMOTE_NAME).
struct kiv_remote_sa_t {
  uint16_t family;  // as ov_sockaddr_t: 0 none, AF_INET, AF_INET6
  uint16_t port;    // host byte order: a TCP port, which 16 bits hold (kiv_cli_set_remote refuses others)
  union {
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
  } sa;
};
static_assert(sizeof(kiv_remote_sa_t) == 32 && sizeof(kiv_remote_sa_t::sa) == sizeof(ov_sockaddr_t::sa),
              "the number of an ov_sockaddr_t, its family and port in 16 bits each");
static_assert(AF_INET6 <= UINT16_MAX);
// The texts a connection may keep, each null when it keeps none (kiv_cli_keep_text, kiv_cli_text).
enum {
  // A path a file-gateway pre-processing service named for the request (at most
  // KIV_FOUND_PATH_SIZE - 1 bytes). Dropped when the request ends.
  KIV_TEXT_FOUND_URIPATH = 0,
  // The connection's context path: a relayed WebSocket's path, an API gateway request's API
  // name, a push or plug-in WebSocket user's id (at most KIV_CONTEXT_PATH_SIZE - 1 bytes;
  // kiv_cli_context_path reads "" for none). Kept as long as the slot.
  KIV_TEXT_CONTEXT_PATH = 1,
  // The peer's text when it is not the text of its number (kiv_cli_set_remote): an upstream's
  // host name, mostly; none for a client. Kept as long as the slot.
  KIV_TEXT_REMOTE_NAME = 2,
  // A CONNECT target as the request line gave it, until connect/ resolves it (or the request
  // or the connection ends first).
  KIV_TEXT_CONNECT_URI = 3,
  KIV_TEXT_KINDS = 4,
};
struct cli_texts_s {
  char *text[KIV_TEXT_KINDS];
};
// Where a target comes into the handler's one door (route's kiv_resolve_target): a client's
// request line or :path, a URL-rewrite result, a script's local redirect, an SSI include, the
// static server's own redirect to an index file, a plug-in's re-targeted request, a WebDAV
// Destination. The entry decides the form the path comes in.
enum class kiv_entry : uint8_t { client, rewrite, redirect, include, index, plugin, destination };
// The request the door resolved last: the dispatch serves a request only while this holds for
// its path slot, so no step reads a path the door did not judge. What the door chose (virtual
// host, URI and EXT entries, server type, server) is in the record's vhosti, urii, exti, svrtype,
// svri and svgno; a request record of its own will take both.
struct kiv_target_s {
  int32_t seqno;  // the request (cli_s::seqno) it was resolved for; 0 none
  int32_t path;   // the offset of the path slot it resolved; 0 none
};
struct cli_s : kivc_t {
  int no;                // slot index; kept across resets
  // The next slot of the table's free list (kiv_cli_table), meaningful only while this one is free.
  int free_next;
  ovev *ev;
  int svri, svci, urii, exti;
  int seqno;
  kiv_target_s target;  // what the door resolved the request to (route/)
  int nodespri;
  int pcount;
  int clid;
  // Flags and small states, side by side: a byte each rather than an int.
  // The kind whose reader the connection's reads run (kiv_cli_set_reader, kiv_cli_reader).
  uint8_t reader;
  uint8_t status;  // ST_* or OVST_* (both below 256, static_asserted below)
  uint8_t tls_sni_check;
  uint8_t ssl_read_pending;
  // How the connection's protocol carries it (kiv_transport_kind, kiv_core_transport.h): set by the
  // protocol that takes it (ALPN, prior knowledge or an upgrade may set it before that protocol's
  // state exists); ask kiv_cli_transport.
  uint8_t transport;
  // Bits of one byte, written by the event-loop thread alone (a worker's write to a neighbouring
  // bit would race): every idle connection holds them.
  uint8_t proxy_protocol_received : 1;
  uint8_t url_rewrite_return : 1;
  uint8_t headers_applied : 1;  // 1 once the reply rules ran for the current reply
  uint8_t range_flag : 1;       // 1 when Range or Request-Range came
  uint8_t unsent_bounded : 1;   // 1 while a static body bounds the socket's unsent bytes
  uint8_t reply_head : 2;       // KIV_REPLY_HEAD_*: the relay's verdict on a server reply's status line
  uint8_t compress;            // COMPRESS_*
  uint8_t chunk_status;        // CHUNK_*
  uint8_t ring_pooled;         // 1 when rdata is a ring the pool handed out (kiv_cli_ring_take)
  uint8_t next_ev_pending;     // NEXT_EV_* bits (thread/): what waits for the task in flight
  // The server kind the request goes to (SVRTYPE_*, the largest static_asserted below), in the
  // byte pair beside the flags rather than an int of its own.
  int16_t svrtype;
  // Process-clock seconds (_current_time) of the last read, the last write, the connection's
  // start, and the current request's head and body starts (0 none): 32 unsigned bits hold them
  // until 2106 at half a time_t's room, and a difference is taken against a time_t.
  uint32_t litime, lotime, connect_time;
  uint32_t req_stime, req_body_stime;
  // The peer (kiv_cli_set_remote, kiv_cli_remote): the client, or the server an outbound
  // connection goes to; a forwarded client address replaces it for a request.
  kiv_remote_sa_t remote_sa;
  int flags;
  int processing_on_worker;  // tasks of the connection on a worker (thread/)
  // Where the connection arrived (its port the listener's port number): a copy shared with the
  // connections that arrived on the same address, since a handler sees few (kiv_cli_set_local).
  // Never null; a connection that has none reads an empty address.
  const ov_sockaddr_t *local_sa = &kiv_no_local_sa;
  int rlength, wlength;
  int64_t request_byte, response_byte;  // access-log byte counts: a connection may pass 4 GiB
  header_t *whp;
  header_t *saved_ohp;
  // Reply messages waiting behind whp: made by the first message queued and given back when the
  // queue empties, null while it is empty (kiv_cli_wq_of reads an empty queue).
  ovmsg_queue_t *wq;
  ssl_csi_t *cli_sct;    // TLS facts of the handshake, null until one ran
  int ssl_ind;
  int zengineno;  // the engine a session cookie routes the request to (zsv/), -1 none
  // Hand-off state (thread/, htmls/): made by the first writer (kiv_aworker) and given back
  // once it reads as kiv_aworker_none again (kiv_aworker_release_idle); readers use
  // kiv_aworker_of, which allocates nothing.
  cli_aworker_s *aworker;
  // HTTP/2 (h2/): the connection's state, with the stream the record serves; null until the
  // connection speaks HTTP/2.
  struct http_v2_connection *h2c;
  // Request intake (http1/): the client ring buffer and the parse state of the current request.
  char *rdata;                 // ring of RequestRingBufSize bytes, allocated on the first read
  char *line_start;            // first unconsumed byte; null while a body is read into the packet
  int rembyte;                 // unconsumed bytes (body bytes still to come while reading into the packet)
  int http_req_fields;         // header lines accepted for this request
  int64_t lcont_rembyte;       // body bytes still to come in pieces; 1 while a chunked length is unknown
  // The decoder of a chunked request body (http1/): made as the body starts, freed when the
  // connection idles or closes (kiv_cli_intake_clear); null for every other request.
  struct kiv_chunked_s *chunked;
  // The connection's part in a proxied exchange (rproxy/), made when it first takes one (a
  // proxied request, an upstream connection) and freed with the slot; null never proxied.
  // Readers use kiv_rproxy_of, which allocates nothing.
  cli_rproxy_s *reverse_proxy;
  // The records of areas that hold state for this connection, each made by its area on first
  // use and freed by it (through kiv_core_hooks) when the slot is released; null while unused.
  struct kiv_gzip_s *gzip;     // the reply being compressed, for the request (gzip/)
  struct dcache_s *dcache;     // the disk-cache copy of the file being served, for the request (cache/)
  struct htmls_reply_s *htmls;  // what the file server decided for the static reply, for the request (htmls/)
  // The texts a few connections keep (cli_texts_s, kiv_cli_text): made with the first and freed
  // with the last, so a connection that keeps none holds a null pointer alone.
  struct cli_texts_s *texts;
  // The records few connections hold (cli_rare_s, kiv_rare_of, kiv_rare_set): made with the
  // first, given back with the last, so a connection that holds none has one null pointer.
  struct cli_rare_s *rare;
};
static_assert(SVRTYPE_RPROXY <= INT16_MAX, "cli_s::svrtype holds every server kind");
static_assert(ST_LISTEN <= UINT8_MAX && OVST_STR_COUNT <= UINT8_MAX, "cli_s::status holds every status");
typedef struct cli_s cli_t;

// Pointers to state, and four numbers, that few connections ever hold, kept apart from the slot so
// that every other connection pays one pointer for all of them. Each member is made, used and
// freed by its area as before (reading as kiv_rare_none while unused); only its home is here. Written by the event-loop thread alone: no
// worker task reads or writes a member, so making or giving back the record races with nothing.
struct cli_rare_s {
  // Addresses beyond the socket's, made when a PROXY line or a trusted proxy first names one
  // (kiv_cli_fwd_take, kiv_cli_direct_remote).
  struct cli_fwd_s *fwd;
  // Request-level pings to the engines (spr/): made by the first ping (kiv_rlping_of,
  // kiv_rlping_take).
  struct cli_rlping_s *rlping;
  struct _OV_HTTP_REQ_CONTEXT *plugin_info;  // the request record while a plug-in has the request
  header_t *ws_rhp;  // bytes of the next WebSocket message read behind a complete one
  // Sessions: the store element of the session the client's cookie names.
  struct session_celem_s *selem;
  struct tcpgw_conn_s *tcpgw;                  // TCP gateway side (tcpgw/)
  struct connect_method_state *connect_state;  // CONNECT target and tunnel end (connect/)
  // The reply write-out of an HTTP/2 stream slot (h2/): made with the slot, freed with it.
  struct h2_out_s *h2_out;
  // A kind that keeps its own idle limit (either side of a TCP gateway pair): seconds, 0 none.
  int idle_limit;
  // The server process the connection's request came from or registered with: an internal
  // client's (an include), a push user's; its index, -1 none.
  int internal_requester_spri;
  // The plug-in the request matched (its index), -1 none: set by the plug-ins' step of the
  // dispatch, kept by a plug-in WebSocket for its life.
  int plugini;
  // The section whose check the client's current request passed on a worker (high 32 bits) and a
  // digest of the credentials it passed with (low 32 bits, never 0; 0 none): a second request the
  // handler makes of that request (a script's local redirect) to a page of the same section
  // carries the same credentials, and their check is not made again, for the Digest nonce count
  // they took would call the second one a replay (htmls/). Cleared with every new request.
  uint64_t auth_pass;
  // Member by member: the padding behind the odd int is no member and holds nothing.
  friend bool operator==(const cli_rare_s &, const cli_rare_s &) = default;
};
// What a connection that holds none of them reads.
inline constexpr cli_rare_s kiv_rare_none = [] {
  cli_rare_s r{};
  r.internal_requester_spri = r.plugini = -1;
  return r;
}();
// The connection's rare pointers for reading (a member's pointee stays writable); allocates
// nothing. Read a member at a time: a reference kept across kiv_rare_set may name a freed record.
inline const cli_rare_s &kiv_rare_of(const cli_t *c) { return c->rare != nullptr ? *c->rare : kiv_rare_none; }
// The record, made (reading as kiv_rare_none) when there is none; null when memory ran out
// (logged).
cli_rare_s *kiv_rare_take(cli_t *c);
#ifndef NDEBUG
// Checked builds only: the next this many makes of the record fail as when memory runs out
// (logged alike), so that every caller's way out can be driven. The release build has no such
// count and no check.
extern int kiv_rare_refuse_makes;
#endif
// Gives the record back when it reads as kiv_rare_none.
void kiv_rare_release_empty(cli_t *c);
// Frees the record whatever it holds: the slot's release, after every area freed its own.
void kiv_rare_drop(cli_t *c);
// Sets one member. Its kiv_rare_none value (null, or -1 for an index) makes no record,
// and gives the record back once every member reads as none; false when the record could not be
// made (logged), the member then reading as none.
template <typename T>
bool kiv_rare_set(cli_t *c, T cli_rare_s::*member, std::type_identity_t<T> value) {
  if (value == kiv_rare_none.*member) {
    if (c->rare == nullptr) return true;
    c->rare->*member = value;
    kiv_rare_release_empty(c);
    return true;
  }
  cli_rare_s *r = kiv_rare_take(c);
  if (r == nullptr) return false;
  r->*member = value;
  return true;
}
// Either side of a TCP-gateway pair.
inline bool tcpgw_conn(const cli_t *c) { return (c->clitype & (CLITYPE_TCPGW | CLITYPE_TCPGW_SVR)) != 0; }

// The connection's proxy state for reading: its record, or kiv_rproxy_none when it never took
// part in a proxied exchange.
inline const cli_rproxy_s &kiv_rproxy_of(const cli_t *c) {
  return c->reverse_proxy != nullptr ? *c->reverse_proxy : kiv_rproxy_none;
}
inline int kiv_rproxy_type(const cli_t *c) { return kiv_rproxy_of(c).type; }
// The connection's proxy record, made (reading as kiv_rproxy_none) when it has none; null when
// memory ran out (logged).
cli_rproxy_s *kiv_rproxy_take(cli_t *c);

// Makes sa the connection's local address, shared with every connection that has the same one
// (a bounded number are shared; past them a connection keeps a copy of its own). An outbound
// connection's address (own) names its ephemeral port, which no other connection has: it keeps
// a copy of its own rather than filling the shared table.
void kiv_cli_set_local(cli_t *c, const ov_sockaddr_t &sa, bool own = false);
// The same address with another port.
void kiv_cli_set_local_port(cli_t *c, int port);
// Back to no local address (a copy of the connection's own is freed).
void kiv_cli_drop_local(cli_t *c);
// Distinct local addresses shared so far (for tests).
int kiv_local_addr_count();

// The connection's forwarded addresses, made when it has none (the direct peer taken from
// remote_sa, which nothing has replaced yet); null when memory ran out (logged).
cli_fwd_s *kiv_cli_fwd_take(cli_t *c);
// Makes sa the connection's peer: its number, and its text apart when the text is not the
// number's (a host name, or a text as a sender wrote it), so kiv_cli_remote gives sa back as it
// was. -1 when that text could not be kept (logged; the number's text is read instead).
int kiv_cli_set_remote(cli_t *c, const ov_sockaddr_t &sa);
// The peer with its text (the text the number reads unless another was kept).
ov_sockaddr_t kiv_cli_remote(const cli_t *c);
// The peer's number alone (its text empty): for checks that need no text.
ov_sockaddr_t kiv_cli_remote_number(const cli_t *c);
// The TCP peer: remote_sa until a forwarded address replaced it; empty for an internal client.
ov_sockaddr_t kiv_cli_direct_remote(const cli_t *c);
// A new request on the connection: remote_sa is the TCP peer again and no forwarded client is
// set, so a request that names none is not taken for the previous request's client.
void kiv_cli_fwd_reset(cli_t *c);
// The client address X-Forwarded-For (or a PROXY line) gave, or null when none did.
inline const ov_sockaddr_t *kiv_cli_xff(const cli_t *c) {
  const cli_fwd_s *f = kiv_rare_of(c).fwd;
  return f != nullptr && f->xff_client_sa.port == 1 ? &f->xff_client_sa : nullptr;
}

// The connection's ping state for reading: its record, or kiv_rlping_none.
inline const cli_rlping_s &kiv_rlping_of(const cli_t *c) {
  const cli_rlping_s *r = kiv_rare_of(c).rlping;
  return r != nullptr ? *r : kiv_rlping_none;
}
// The record, made (reading as kiv_rlping_none) when there is none; null when memory ran out
// (logged).
cli_rlping_s *kiv_rlping_take(cli_t *c);
// A new request to an engine: no pings sent for it yet (the tried list stays until its first).
inline void kiv_rlping_restart(cli_t *c) {
  if (cli_rlping_s *r = kiv_rare_of(c).rlping; r != nullptr)
    r->request_level_ping_count = r->request_level_ping_retry_count = 0;
}

// The connection's reply queue for reading: its queue, or an empty one.
inline constexpr ovmsg_queue_t kiv_no_wq{};
inline const ovmsg_queue_t &kiv_cli_wq_of(const cli_t *c) { return c->wq != nullptr ? *c->wq : kiv_no_wq; }
// The queue to add to, made when there is none; null when memory ran out (logged).
ovmsg_queue_t *kiv_cli_wq_take(cli_t *c);
// Gives the queue back when it holds no message.
void kiv_cli_wq_release_empty(cli_t *c);
// A record's member that owns a message takes next (null for none), and the message it held is
// released (kept for its other holders when shared or cached): the one release of the message
// members of the handler's records, which stay plain pointers.
inline void kiv_msg_hold(header_t *&member, header_t *next) {
  header_t *const done = member;
  member = next;
  if (done != nullptr && done != next) free_cache_hp(done);
}
// The connection's messages, each owned by the connection through its member: the member takes
// hp (null for none) and the message it held before is released.
// The reply being written (whp): the one replaced was written out, dropped, or framed anew into
// hp. wlength is the caller's to set.
inline void kiv_cli_set_reply(cli_t *c, header_t *hp) { kiv_msg_hold(c->whp, hp); }
// The access log's copy of the reply (saved_ohp) is kiv_keep_reply's; the request (rhp) and the
// request kept for the logs (saved_rhp) are kivc_set_request's and kivc_keep_request's (kivc.h).

// The connection's hand-off state for reading: its record, or kiv_aworker_none.
inline const cli_aworker_s &kiv_aworker_of(const cli_t *c) { return c->aworker != nullptr ? *c->aworker : kiv_aworker_none; }
// The record for writing, made (reading as kiv_aworker_none) when there is none. Running out of
// memory here ends the process (logged), as it did when the state was part of the slot.
cli_aworker_s &kiv_aworker(cli_t *c);
// Sets the hand-off status; clearing it makes no record.
inline void kiv_aworker_set_status(cli_t *c, int status) {
  if (status != 0 || c->aworker != nullptr) kiv_aworker(c).status = status;
}
// Gives the record back (to a bounded pool) when it reads as kiv_aworker_none: nothing handed
// off, no file open, no buffer held. A record that still holds anything stays.
void kiv_aworker_release_idle(cli_t *c);
// Clears the hand-off state of a request that ended: the static reply's packets, file and
// context, the write side's packet too with AWORKER_RESET_OUT, and the request's disk-cache
// record; then the record goes back as kiv_aworker_release_idle gives it.
void cli_aworker_reset_state(cli_t *c, int reset_bits);
// Hand-off records waiting in the pool (for tests).
int kiv_aworker_pooled();

// The client table: one index per client the handler may hold (the slot number of client ids and
// of this handler's statistics rows in shared memory). The records sit side by side in one
// reservation made at start and never written there, so a slot costs memory only once it is
// used, and then its record's bytes rather than a page of its own; a released record is zeroed
// in place. A record stays at its address for the life of the process: code that still holds a
// pointer to a closed client reads a closed slot, as it always did.
class kiv_cli_table {
 public:
  // The slot's record; an index never used before gets a closed one (fd -1).
  cli_t &operator[](int i) { return used(i) ? records_[i] : map(i); }
  // The record of slot i when the slot was ever used, else null (nothing is mapped).
  cli_t *find(int i) const { return used_ != nullptr && i >= 0 && i < size_ && used(i) ? &records_[i] : nullptr; }
  // True when c is the record of one of the table's slots.
  bool holds(const cli_t *c) const;
  bool operator==(std::nullptr_t) const { return used_ == nullptr; }
  int mapped() const { return mapped_; }

  int open(int size);
  void close();
  // Takes the next never-used slot into the head of the free list; false when every slot was used.
  bool map_fresh();
  // Zeroes a released record and sets the closed-slot values.
  void zero(cli_t *c);
  // The free list: slots in the order they were released (fresh ones may go first); a slot
  // number links them, since a slot is free or in use, never both.
  cli_t *free_first() const { return free_head_ >= 0 ? &records_[free_head_] : nullptr; }
  void free_push(cli_t *c, bool front = false);
  void free_pop_front();

 private:
  cli_t &map(int i, bool front = false);
  bool used(int i) const { return (used_[i >> 6] >> (i & 63) & 1) != 0; }
  cli_t *records_ = nullptr;  // size_ records, untouched until a slot is first used
  size_t reserved_ = 0;       // bytes of the reservation
  // One bit a slot, set once its record was first used: a bit rather than a pointer, since
  // every connection's slot is used.
  std::unique_ptr<uint64_t[]> used_;
  int size_ = 0;
  int mapped_ = 0;
  int next_fresh_ = 0;
  int free_head_ = -1, free_tail_ = -1;
};

extern kiv_cli_table cli;
extern int cli_free_count;  // records in the table's free list
extern int cli_size;
extern int max_clii;
extern int max_cindex;
extern int kiv_maxuser;
extern cli_stat_t *cli_stat_base;  // this handler's first client statistics row

// Table size from MaxUser, the handler count and the descriptor limit (fd_limit < 0: read the
// hard RLIMIT_NOFILE). 1, or -1 when no slot would be left.
int maxuser_check(int fd_limit);
// Grows the process's descriptor table at start to hold `fds` descriptors (at most the soft
// RLIMIT_NOFILE). The kernel otherwise doubles it when a new descriptor does not fit, and while
// threads share the table each growth waits for an RCU grace period, tens of milliseconds with
// the event loop stopped: a first burst of clients (and of their upstream connections) met one
// stall at 128 descriptors, another at 256, and so on. 1 grown, 0 nothing to do, -1 failed.
int kiv_reserve_fd_table(int fds);
int init_cli(int maxcli);
int init_cli_elem(cli_t *c);
// What the taker of a socket already knows of it, so that the client's set-up asks the kernel
// only for the rest: each system call saved counts once per connection.
struct kiv_sock_known_t {
  const ov_sockaddr_t *peer = nullptr;   // from accept; null: asked of the socket
  const ov_sockaddr_t *local = nullptr;  // the listening address when it names one; null: asked
  bool nonblock_cloexec = false;         // both flags set when the socket was made
  // Passed by another process, received close-on-exec: what the descriptor is and whether it
  // blocks are the sender's word, so both are made sure of (kiv_passed_socket_usable) before it
  // becomes a client.
  bool passed = false;
};
// Whether a descriptor another process passed as a client or engine connection is one the loop
// can serve: a connected TCP socket (so a stream of IPv4 or IPv6; not listening, not connecting),
// its peer address in *peer, and non-blocking (made so, and logged as KIV-00905, when it was
// not). Three system calls, the peer look-up among them. A refusal is logged as KIV-00904, or
// as KIV-00081 at DEBUG for a client gone before it was taken; each WARN line comes at most once
// a minute with the count of events it stands for. The caller closes a refused descriptor.
bool kiv_passed_socket_usable(int fd, int msgtype, ov_sockaddr_t *peer);
// Slot index, or -1 table full, -2 descriptor too large, -3 peer address unknown, -4 no event
// record; the descriptor is closed on every refusal. known may be null.
int cli_add_for_cli(int calltype, int fd, int msgtype, int status, const kiv_sock_known_t *known);
// Logs a refusal of cli_add_for_cli (its negative result n): an abnormal socket at DEBUG, any
// other cause at WARN.
void cli_add_refused(int n);
int cli_del(cli_t *c);
// Frees the records areas made for the connection, each through its area's release; cli_del
// does it before the slot is zeroed.
void kiv_cli_release_areas(cli_t *c);
// A zeroed record of size bytes for an area's state of a connection; null when memory ran out
// (logged).
void *kiv_cli_record_alloc(size_t size, const char *purpose);
// The client request rings (RequestRingBufSize bytes, cli_t::rdata). A connection takes one when
// it reads with none and gives it back when it idles between requests with nothing buffered, or
// closes, so idle keep-alive connections hold no ring. A bounded pool keeps a few given-back rings
// for the next reader. Main thread only.
// A ring of size bytes becomes c->rdata (ring_pooled set; the ring's block records its size in
// front of it): 1, or -1 when memory ran out (logged).
int kiv_cli_ring_take(cli_t *c, int size);
// c->rdata back to the pool when it is a pooled ring of the current size, else freed (other
// buffers kept in rdata, as the reverse proxy's upstream ones, are freed); rdata and line_start
// become null and nothing stays buffered.
void kiv_cli_ring_give(cli_t *c);
// Rings waiting in the pool (for tests).
int kiv_cli_ring_pooled();
// Clears what the last request's intake left in the slot (the header-line count; the chunked
// body's decoder, which is freed), so a connection between requests or closing holds none of
// it: the next request sets each again as it needs it. The client ring and its unconsumed bytes are kiv_cli_ring_give's.
void kiv_cli_intake_clear(cli_t *c);
// Bound of the path a file-gateway service may name, with its NUL.
enum { KIV_FOUND_PATH_SIZE = 8196 };
// Bound of a connection's context path, with its NUL: a push user's id is matched against it,
// so an id that does not fit names no user.
enum { KIV_CONTEXT_PATH_SIZE = 256 };
// The connection's text of a kind (KIV_TEXT_*), null when it keeps none.
inline const char *kiv_cli_text(const cli_t *c, int kind) { return c->texts != nullptr ? c->texts->text[kind] : nullptr; }
inline const char *kiv_cli_context_path(const cli_t *c) {
  const char *t = kiv_cli_text(c, KIV_TEXT_CONTEXT_PATH);
  return t != nullptr ? t : "";
}
// Replaces the connection's text of a kind with a copy of at most size - 1 bytes of text (a
// longer one is cut there); the old text is freed. 1, or -1 when memory ran out (logged; the
// connection then keeps none of that kind).
int kiv_cli_keep_text(cli_t *c, int kind, const char *text, size_t size);
// Frees the connection's text of a kind, and the texts' record with its last text.
void kiv_cli_drop_text(cli_t *c, int kind);
// Frees every text of the connection.
void kiv_cli_drop_texts(cli_t *c);
void free_cli_table();
// Starts a connection the listener passed (slot clii, the listening port, its descriptor
// message): kind bits, TLS, counters, and a first read. 0, or -1 when it was refused.
int start_for_new_cli(int clii, int port, int msgtype, int fd);
int free_clibuf(cli_t *c);
// The access log's copy of the reply becomes copy (null: none); the copy kept before is let go
// (free_cache_hp: a cached reply stays for its other holders) unless it is copy.
inline void kiv_keep_reply(cli_t *c, header_t *copy) { kiv_msg_hold(c->saved_ohp, copy); }
// Request rhp waits as saved_rhp (for a later answer and the access log); the message that waited
// before goes through free_hp, which leaves a shared one to its other holders.
void kiv_park_request(cli_t *c, header_t *rhp);
// Request rhp (the worker's or the parked one) is the client's again; the message held as its
// request before goes through free_hp.
void kiv_resume_request(cli_t *c, header_t *rhp);
// Lowers the process-wide client time-out marks (_timeout, _cli_expire_time) to seconds from now.
void kiv_fold_timeout(int seconds);
// The kinds of client connection by what reads their bytes; the one who changes a connection's
// kind sets its reader.
enum kiv_cli_kind {
  KIV_READ_HTTP1,             // HTTP/1 requests (every client until it is known as another kind)
  KIV_READ_HTTP2,             // HTTP/2 frames (prior knowledge, upgrade or ALPN)
  KIV_READ_ADMIN,             // the administration interface's requests
  KIV_READ_WS,                // WebSocket relayed through a server process, push or plug-in
  KIV_READ_RPROXY_WS_CLIENT,  // the client of a proxied WebSocket
  KIV_READ_CONNECT_TUNNEL,    // either end of a CONNECT tunnel
  KIV_READ_RPROXY_UPSTREAM,   // a reverse-proxy back-end connection
  KIV_READ_TCPGW,             // either side of a TCP gateway pair
  KIV_READ_KINDS
};
void kiv_cli_set_reader(cli_t *c, kiv_cli_kind kind);
// The reader of the connection's kind: what a read event, or a read the handler starts itself
// (kiv_cli_read), runs. Never null: start-up checks every kind's reader (kiv_hooks_check), and
// a kind past the table closes the connection.
using kiv_cli_reader_t = void (*)(ovev *ev, void *arg);  // an event loop read callback
kiv_cli_reader_t kiv_cli_reader(const cli_t *c);
// Back to the reader of the connection's own protocol, when a tunnel or relay it was part of
// ends and the connection stays.
void kiv_cli_reset_reader(cli_t *c);
// Reads the connection now, as a read event would.
void kiv_cli_read(cli_t *c);
void cli_write_event_cb(ovev *ev, void *arg);
kivc_t *kiv_get_kivc(int clii);

// --- Server-process connections, servers, groups ---
// Protocol of a link (spr_t's version): every area that frames for a link asks this.
enum { SPR_V_UNKNOWN = 0, SPR_V_NATIVE = 1, SPR_V_OZP2 = 2, SPR_V_CQP8 = 8, SPR_V_CQP9 = 9 };
// Slot of an unregistered link that came from the listener's engine port (spr_t's cindex).
constexpr int SPR_CINDEX_ENGINE_PORT = 16;
// Flags of a REGISTER that its answer 1101 gives back, on a link or an engine's channel.
constexpr int SPR_REPLY_FLAG_MASK = 0x3ae0004;
struct spr_t {
  int fd;
  int version;
  ovev *ev;
  int pid;
  int nodespri, seqno;
  int svri, svrtype;
  int pcount, qcount, trycount;
  int status, client_status;
  int msgtype, cd;
  int flags;
  int cindex;
  int fclid;
  int rlength, wlength;
  header_t *whp, *chp;
  void *head, *tail;
  int vhosti;
  char url[16392];
  int zengineno;
  int svc_flags;
  int prev_sched_cpci;
  time_t last_time, litime, lotime;
  int nping_cnt;
  header_t *saved_rhp, *saved_ohp;
  int internal_req, internal_req_cli;
  // The outstanding internal request is an SSI exec cgi: only a CGI program's reply answers it.
  bool internal_req_cgi_only;
  int ssl_yn, ssl_ind;
  void *ssl;
  ssl_csi_t *zsv_sct;  // TLS facts of an engine link's handshake, null until one ran
  int ssl_read_pending;
  int rembyte, asize;
  header_t *rhp, *mhp;
  header_t *fhp;  // OZP v2: the reply's attributes, kept for its later pieces
  int request_level_ping_clii, request_level_ping_seqno;
  int zsvno;
  int closing, graceful_spr_close;
  // An UNREGISTER held during a graceful shutdown until the requests this handler queued for
  // the process's server are served; answered by the release that finds the queue empty.
  header_t *unreg_hp;
  int processing_on_worker, next_ev_pending;
  spr_aworker_s aworker;
  int threshold, websocket_conn, no_clen;
  int http_protono;
  int http2_chunk_status;
  // Chunked-reply conversion across messages: data bytes the current chunk still owes, then
  // the CRLF bytes that close it.
  int chunk_owed, chunk_crlf_owed;
  // The start of a chunk-size line cut by the end of a message (digits, extension, CR).
  char chunk_line[10];
  int chunk_line_len;
  ovmsg_queue_t wq;  // messages waiting behind whp
};

// Whether the slot's writer holds hp: the message being written or one queued behind it. The
// writer owns what it holds, also when the slot keeps it as its request (saved_rhp): it frees it
// once written or dropped, unless the slot still keeps it then.
inline bool spr_writer_holds(const spr_t &p, const header_t *hp) {
  if (hp == nullptr) return false;
  if (p.whp == hp) return true;
  for (const cmsg_t *m = p.wq.head; m != nullptr; m = m->next)
    if (m->hp == hp) return true;
  return false;
}

struct ovlb_server {
  int svri;
  int lb_value;
};
struct ovlb {
  ovlb_server *servers;
  int num_of_servers;
  int next_offset;
  int type;
  int backup_svri;
};

struct smsg_t;  // a queued request (spr/kiv_spr.h)

// The connections of one engine of a Java application server: registration fills the entries,
// the scheduler takes turns over the groups of a server.
struct grp_spr_t {
  int zengineno;
  int count;             // connections registered in the group
  int maxindex;          // entries of spri
  int lcount;            // turns taken in the current round of groups
  void *adm_ch;          // the engine's administration channel
  int *spri;             // slot numbers, -1 an empty entry
  int run_count;         // requests in progress
  int threshold;         // first-pass limit on run_count; < 0 none
  int prev_sched_index;  // entry chosen last
  grp_spr_t *next;
};

struct svr_t {
  int svrtype;
  int qcount, qpcount, emaxcount, asqcount;
  int fprio;
  int status;
  smsg_t *head, *tail;
  header_t *hp;
  int nodeno;
  int load;
  int next;
  int prev_sched_spri;
  int flags;
  int grp_spr_count;
  grp_spr_t *grp_spr_head, *grp_spr_tail, *prev_sched_grp;
};

struct svg_t {
  int qcount;
  int status;
  ovlb *lb;
};

extern spr_t *spr;
extern int spr_size;
extern int _max_sprs_cpc;
extern int cpc_starti;
extern int start_spri;
extern int _maxspri;
extern svr_t *svr;
extern svg_t *svg;
extern svr_stat_t *_shms_svr;

int init_spr();
int init_spr_elem(int s);
// The client id of slot s (its unified index max_cindex + s), as registration answers carry it.
int spr_clid(int s);
int spr_add(int fd, ovev *ev);
int spr_del(int s);
// What a server-process connection's close found: a registered link closed (or its close under
// way, or deferred while a worker holds the slot); a link that never registered, its slot only
// released; a slot already closed.
enum class kiv_spr_close_result { closed, released, already_closed };
// Closes a server-process connection and releases its slot, as the server-process area does it
// (kiv_core_hooks.spr_close).
kiv_spr_close_result kiv_spr_close(int s);
int init_svr();
int init_svg();
int init_svg_lb_servers(int svgi);
int init_node();
void free_server_tables();
int get_dflt_svr(int svrtype, int vhosti, int *svri_out, int *svgno_out, const header_t *rhp);
int get_dflt_svci(int flag);
int auto_server_start(int svri);
int auto_server_down(int svri, int spri);
const char *st_str(int svrtype);
int free_hp(header_t *hp);
// A handler message owned by one scope: free_hp keeps a shared one for its other holders.
struct kiv_hp_deleter {
  void operator()(header_t *hp) const noexcept { free_hp(hp); }
};
using kiv_hp = std::unique_ptr<header_t, kiv_hp_deleter>;
// The read event of a server-process link, the server-process area's reader (kiv_core_hooks.spr_read).
void kiv_spr_read_event(ovev *ev, void *arg);

// --- Peer links ---
enum { TPROC_SLOT_MOX = 0, TPROC_SLOT_PYL = 1, TPROC_SLOT_KIV0 = 2, TPROC_EXTRA_SLOTS = 6 };
int init_tproc();
int init_tproc_elem(tproc_t *t);
int tproc_add(int fd, int type, int index, ovev *ev);
int tproc_close(int i);
void tproc_read_event_cb(ovev *ev, void *arg);
void tproc_write_event_cb(ovev *ev, void *arg);
int _pyl_connect_nb();
int _register_to_kiv();
void free_tproc_table();
// Index of a link record in the table, -1 for one outside it.
int tproc_index(const tproc_t *t);

// --- Access logs, port flags, memory dump ---
struct alog_t {
  int logid;
  int filefd;
  int close_oldfd;
};
struct aloghandler_t {
  const loghandler_info_t *loghandler;
  int fd;
  int so_error;
  time_t ltime;
};
extern alog_t *alog;
extern int alog_cnt;
extern aloghandler_t *aloghandler;
extern int aloghandler_cnt;
extern int aloghandler_min_timeout;
int init_accesslog();
int init_alog_msgbuf();
int accesslogfilefd_add(int fd, int logid);
int port_info_init();
int kivmem_dump();
// A dump file log/<kind>/<kind>-kiv-N-YYYYMMDD-hhmmss.txt under ORVANEDIR, opened for writing from
// its start (directories made as needed); null after "Failed to open dump file" on standard output.
FILE *kiv_open_dump_file(const char *kind);
void free_accesslog_tables();
