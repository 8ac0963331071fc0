#pragma once
// HTTP/2 on client connections: the connection record and its stream table, the frame reader
// with the control frames, request headers through the HPACK decoder, request bodies with the
// receive windows, and the framing of HTTP/1-style reply packets into HEADERS and DATA frames.
//
// A stream whose request is complete is handed to the connection's client record (rhp, sid,
// stream_pending) when the record is idle, else to a stream slot of its own (kiv_h2_slot.cpp), so
// that the streams of a connection are served side by side; one waits in the completed-stream
// queue only while no slot can be made. Everything here runs on the event-loop thread.
//
// Results follow the frame layer's codes: below 1 the connection fails (status and text set, a
// GOAWAY queued), 1 nothing further, 2 done, 4 the frame was ignored or its stream reset.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_core_body.h"
#include "kiv_core_read.h"
#include "kiv_core_tables.h"
#include "kiv_core_transport.h"
#include "ovmsg_queue.h"
#include "ovreply_head.h"

struct nghttp2_hd_inflater;
struct nghttp2_hd_deflater;

// ---- Wire ----

enum h2_frame_type : uint8_t {
  H2_DATA = 0,
  H2_HEADERS = 1,
  H2_PRIORITY = 2,
  H2_RST_STREAM = 3,
  H2_SETTINGS = 4,
  H2_PUSH_PROMISE = 5,
  H2_PING = 6,
  H2_GOAWAY = 7,
  H2_WINDOW_UPDATE = 8,
  H2_CONTINUATION = 9,
  H2_FRAME_TYPES = 10,
};
enum : uint8_t {
  H2_FLAG_END_STREAM = 0x1,
  H2_FLAG_ACK = 0x1,
  H2_FLAG_END_HEADERS = 0x4,
  H2_FLAG_PADDED = 0x8,
  H2_FLAG_PRIORITY = 0x20,
};
enum h2_error : uint32_t {
  H2_NO_ERROR = 0,
  H2_PROTOCOL_ERROR = 1,
  H2_INTERNAL_ERROR = 2,
  H2_FLOW_CONTROL_ERROR = 3,
  H2_STREAM_CLOSED = 5,
  H2_FRAME_SIZE_ERROR = 6,
  H2_REFUSED_STREAM = 7,
  H2_CANCEL = 8,
  H2_COMPRESSION_ERROR = 9,
  H2_ENHANCE_YOUR_CALM = 11,
  H2_LAST_ERROR_CODE = 13,
};

// The 9-byte frame header as it travels (big-endian fields).
struct h2_frame_hdr_wire {
  uint8_t length[3];
  uint8_t type;
  uint8_t flags;
  uint8_t sid[4];  // reserved bit and 31-bit stream id
};
static_assert(sizeof(h2_frame_hdr_wire) == 9);
static_assert(offsetof(h2_frame_hdr_wire, type) == 3);
static_assert(offsetof(h2_frame_hdr_wire, flags) == 4);
static_assert(offsetof(h2_frame_hdr_wire, sid) == 5);

// One SETTINGS parameter.
struct h2_setting_wire {
  uint8_t id[2];
  uint8_t value[4];
};
static_assert(sizeof(h2_setting_wire) == 6);
static_assert(offsetof(h2_setting_wire, value) == 2);

enum {
  H2_FRAME_HDR = 9,
  H2_PREFACE_LEN = 24,
  H2_DEFAULT_WINDOW = 65535,
  H2_MAX_WINDOW = 0x7fffffff,
  H2_DEFAULT_FRAME = 16384,
  H2_MAX_FRAME = 16777215,
  H2_TABLE_BUCKETS = 128,
  H2_SETTINGS_FRAME_LEN = 45,  // our SETTINGS: header + six parameters
  // Streams one connection may have open at once (advertised as MAX_CONCURRENT_STREAMS).
  H2_STREAM_LIMIT = 100,
  // Largest body one request may buffer when the node sets no LimitRequestBody.
  H2_BODY_MAX = 16 * 1024 * 1024,
  // Ceiling of the header list we advertise (derived from the HTTP/1 head limits below it): a
  // header block, compressed or decoded, beyond it is refused.
  H2_HEADER_LIST_MAX = 1024 * 1024,
  // Streams a client may reset in one second. Cancelling is normal (a browser leaving a page
  // cancels its loads), but opening and resetting streams faster than this is the rapid-reset
  // flood: each stream costs us a request while never counting against the stream limit.
  H2_RESETS_PER_SECOND = 2 * H2_STREAM_LIMIT,
};
extern const char H2_PREFACE[H2_PREFACE_LEN + 1];

// The abuse account of a connection (overhead_count). Frames that make us work without serving
// anything are charged to it; the work the connection gets done pays them back, whichever of its
// streams the work belongs to; the connection ends with GOAWAY ENHANCE_YOUR_CALM once the charges
// reach 0. A new connection starts at H2_OVERHEAD_START.
//   charged: a SETTINGS frame (not its ACK) H2_OVERHEAD_SETTINGS, a PRIORITY frame
//     H2_OVERHEAD_PRIORITY, a PING,
//     an empty DATA or CONTINUATION frame that ends nothing, and a WINDOW_UPDATE while no stream
//     of the connection has anything to send (none served, none waiting), H2_OVERHEAD_FRAME each;
//   paid back: H2_OVERHEAD_REQUEST_CREDIT per request completed and per final reply written, and
//     one per H2_OVERHEAD_CREDIT_BYTES of DATA sent or request body received;
//   banked at most down to H2_OVERHEAD_BANK, so that a long polite run buys a later flood no more
//     than a couple of thousand frames.
// The figures that pick them: a browser loading 100 resources spends its first SETTINGS, a
// WINDOW_UPDATE and up to five PRIORITY frames (61 of the 100) before its first request
// completes, and every request then pays 20 back; `h2load -m 100` spends 11 (SETTINGS and one
// WINDOW_UPDATE, acking in bulk). A client that acks every DATA frame sends two WINDOW_UPDATEs per
// frame: free while any stream still sends, and after the last reply's end (the acks of the frames
// still in flight then: 100 streams of 64 KiB windows hold up to 400 frames of 16 KiB, 800 acks)
// paid from what those frames earned, two per 16 KiB frame, banked up to 2,048 (twice 800, and
// more). A flood (SETTINGS or PING not read, empty frames) spends 1 or 10 per frame and earns
// nothing: the connection ends at its tenth SETTINGS frame (its first included), or at its
// ninetieth PING after that first SETTINGS, or some 2,100 frames after the most polite run. Resets are judged by their rate instead (H2_RESETS_PER_SECOND).
enum {
  H2_OVERHEAD_START = -100,
  H2_OVERHEAD_SETTINGS = 10,
  H2_OVERHEAD_PRIORITY = 10,
  H2_OVERHEAD_FRAME = 1,
  H2_OVERHEAD_REQUEST_CREDIT = 20,
  H2_OVERHEAD_CREDIT_BYTES = 8192,
  H2_OVERHEAD_BANK = -2048,
};

// Connection kind bits of clitype.
enum : uint32_t {
  CLITYPE_H2_PRIOR_KNOWLEDGE = 0x100000,
  CLITYPE_H2_UPGRADE = 0x1000000,
  // A stream slot (kiv_h2_slot.cpp): its carriage is kiv_transport_kind::stream.
  CLITYPE_H2_STREAM = 0x4000000,
};

// The carriages HTTP/2 installs (kiv_core_hooks.transports): the connection's own record
// (kiv_transport_kind::frames, from ALPN, prior knowledge or an upgrade on) and a stream slot's
// (kiv_transport_kind::stream). Before the connection's HTTP/2 state exists, and after it went,
// each step is the byte stream's.
extern const kiv_transport_t kiv_h2_transport;
extern const kiv_transport_t kiv_h2_stream_transport;

// settings_flag bits.
enum {
  H2_SF_PREFACE = 0x1,
  H2_SF_OURS_SENT = 0x10,
  H2_SF_OURS_ACKED = 0x100,
  H2_SF_ACK_SENT = 0x1000,
  H2_SF_DONE = 0x10000,
};

// Node state bits.
enum {
  H2_NODE_OPEN = 0x1,
  H2_NODE_END_STREAM = 0x10,
  H2_NODE_CLEARED = 0x100,
  H2_NODE_RESET = 0x1000,
};

// Stream state bits.
enum {
  H2_SS_REGULAR_SEEN = 0x1,
  H2_SS_REQLINE = 0x10,
  H2_SS_TRAILERS = 0x100,   // the header block being decoded is the request's trailer section
  H2_SS_TOO_LARGE = 0x1000, // the body passed LimitRequestBody (answered 413), or a piped body
                            // was refused: its DATA dropped
  H2_SS_HEAD_TOO_LARGE = 0x10000,  // a field, or the header list, passed its limit (answered 431
                                   // when the request can still be answered, else reset)
};

// ---- HPACK skimming ----
//
// The HPACK decoder refuses a string longer than it holds (64 KiB) as a broken block, which would
// end the connection with COMPRESSION_ERROR although the block decodes: the client's encoder is
// fine, the field is only too large. A block that spans frames is therefore walked field by field
// before the decoder sees it: each whole representation goes on to the decoder, and one carrying
// a string beyond H2_HPACK_STRING_MAX is dropped, its bytes skipped as they come, and replaced by
// a small representation of the same effect on the dynamic table (an entry of a literal with
// incremental indexing larger than the table empties it, RFC 7541 section 4.4). Its stream is
// then refused as a head over the limits, and the connection goes on in step with the client. A
// block in one frame (16 KiB) cannot hold such a string: it goes to the decoder as it is.
enum { H2_HPACK_STRING_MAX = 65536 };
// One representation at the start of some bytes: whole (len bytes), partial (more bytes are
// needed to tell), oversized (a string beyond the bound: its bytes start at string_at, string_len
// of them, name says whether it is the name, a value string following), malformed (an integer
// beyond 32 bits: the decoder refuses the block).
enum class h2_hpack_scan { whole, partial, oversized, malformed };
struct h2_hpack_rep {
  bool incremental = false;  // a literal with incremental indexing
  size_t len = 0;
  size_t string_at = 0, string_len = 0;
  bool name = false;
};
h2_hpack_scan h2_hpack_next(const unsigned char *p, size_t n, size_t max_string, h2_hpack_rep *rep);
// The head of an HPACK string (the Huffman bit and its length, RFC 7541 section 5.2) at p: 1 with
// its length and the head's bytes, 0 when more bytes are needed, -1 for a length beyond 32 bits.
int h2_hpack_string_head(const unsigned char *p, size_t n, size_t *len, size_t *used);
// The skimmer's state across the fragments of one block.
struct h2_hpack_skim {
  bool active = false;       // the block spans frames
  bool dropping = false;     // a representation is being dropped (skip, strings_after)
  std::string carry;         // the first bytes of a representation, whole once more come
  size_t skip = 0;           // bytes of a dropped representation's string still to come
  int strings_after = 0;     // strings of it still to come after those (a value after a name)
  bool incremental = false;  // the dropped representation would have entered the table
  bool placeholder = false;  // the decoder's next field is the one standing for a dropped field
};

// ---- Records ----

struct settings_s {
  uint32_t max_header_table_size, enable_push, max_concurrent_streams, window_size, max_frame_size,
      max_header_list_size;
};
struct current_s {
  uint32_t len;
  int type;
  int flag;
  uint32_t sid;
};

struct http_v2_connection;
struct stream_node_s;
struct h2_head_fields;

// The plain members of a stream record, apart from its strings: a record let go is made fresh
// by one assignment of these (see stream_s).
struct stream_values_s {
  http_v2_connection *h2c;
  stream_node_s *node;
  uint32_t sid;
  int state;             // H2_SS_*
  int end_headers;       // 1 once the header block ended
  int refused;           // fields are decoded to keep HPACK in step, then dropped
  char method[16];       // ":method", at most 15 characters
  char scheme[16];       // protocol word of the request line ("HTTP/2.0" for http and https)
  int piped;             // 1 the head went to a reverse proxy and DATA follows as pieces, 2 the
                         // client ended the stream, 3 the last piece was handed over
  int chunked;           // a body without content-length piped to a reverse proxy: its pieces
                         // carry the chunked framing, as an HTTP/1 client's chunked body does
  int http_req_fields;   // header fields decoded
  int control_seen;      // a field's value holds a control byte other than tab, or DEL
  int64_t clength;       // content-length, -1 none
  int64_t read_byte;     // DATA bytes received (padding excluded)
  int64_t recv_window, send_window;
  int64_t list_bytes;    // decoded header list size (name + value + 32 per field)
  time_t req_stime;
};

struct stream_s : stream_values_s {
  std::string path;      // ":path"
  std::string authority;
  std::string fields;    // regular fields as name NUL value NUL, in arrival order
  std::string cookie;    // "cookie" fields joined with "; "
  std::string body;      // DATA bytes (not yet handed over, for a piped stream)
};

// The node of a stream not yet cleared: clearing the stream frees it, so that the table holds no
// more nodes than open streams however long the connection lives.
struct stream_node_s {
  int state;
  uint32_t sid;
  stream_s *stream;
  stream_node_s *next, *prev;  // bucket chain, newest first
};

// What one record serving a stream keeps of its reply's write-out: the stream it serves, its
// reply's progress through the writer, a static body framed from its file, and the shared answer
// announced with its stored fields. The connection record has one for the stream it serves
// itself (http_v2_connection derives from it); each stream slot has its own.
struct h2_out_s {
  // The stream whose request the record holds (0 none), whether that request is being served,
  // whether its reply's HEADERS frame went out, and a completed stream waiting to be taken up
  // without a read (the connection record's only).
  struct {
    uint32_t sid;
    int stream_pending;
    int headers_send;
    int processing_completed_stream;
  } served;
  header_t *framed_hp;  // the reply packet already turned into frames
  // A static reply's body framed by the writer, taken from its source (the static server's
  // descriptor: the reply's own, or the open-file cache's while the reply's first pass runs, and
  // the cache's mapping during that pass alone); left 0 when there is none.
  kiv_body body;
  header_t *body_chunk;  // the chunk being written, recycled once it is out
  header_t *framed_end;  // the framed packet of a reply that went out whole (no bytes left), recycled once out
  // The shared answer whose stored header lines were announced as parsed already, held with
  // those fields until it is framed (see h2_announce_head_fields).
  header_t *announced_hp;
  h2_head_fields *announced;
  // The head record of the reply about to be framed, kept by its producer (kiv_reply_head_put)
  // with the packet's text: the HEADERS frame is encoded from it while the packet's head is
  // still that text exactly. Made with the first kept head and reused by the next.
  std::unique_ptr<ov_reply_head> head;
  bool head_kept = false;
  // A reply waits for send window (kept among the small members, where it takes no padding of
  // its own in a record every connection and every slot holds).
  int send_blocked;
  // A stream slot's stream handed over at the end of its header block (its body follows as
  // pieces): its dispatch is due after the read pass; and whether its back end takes the next
  // piece (the reverse proxy arms and stops the slot's reading as it would a connection's, an
  // engine's link wants pieces once its process has the request, until it falls behind).
  int early;
  int body_wanted;
};

// The last header block the connection's HPACK encoder made (reply heads) or its decoder read
// (request blocks), with what it stood for, so that the same block once more costs no HPACK
// work: a reply head of the same text takes the bytes the encoder gave the last one, a request
// block of the same bytes the fields the decoder gave. A block is taken again only once making
// or reading it a second time was seen to leave the dynamic table exactly as it was: the table
// is then still in the state the block was made in, and making it again would give the same
// bytes (or fields) and the same table. Any other block the encoder or decoder handles takes
// the memo's place. Blocks above H2_MEMO_MAX bytes are not kept.
enum { H2_MEMO_MAX = 2048 };
struct h2_block_memo {
  enum : uint8_t { none, once, repeatable, changing };
  std::string key;    // reply: the head's text up to its empty line; request: the block's bytes
  std::string value;  // reply: the encoded block; request: the decoded fields (h2_memo_fields)
  int look = 0;       // reply: where the head's end was searched from (an announced block's end)
  int line = -1;      // reply: where the head's status line ends (its CR), -1 none
  int status = 0;     // reply: the head's status; request: 1 when its stream took every field,
                      // 2 when a value held a control byte (stream_s::control_seen)
  uint8_t state = none;
};
// What a new stream's record held once it had taken every field of the request memo's block
// (each through the checks), and the limits it took them under: a new stream whose block is the
// memo's again, read under the same limits, starts from this instead of taking the fields one
// by one. Set each time the memo becomes repeatable, from the stream that made it so.
struct h2_block_outcome {
  bool usable = false;
  int size_limit = 0, count_limit = 0;  // LimitRequestFieldSize, LimitRequestFields
  uint32_t list_limit = 0;              // settings_server.max_header_list_size
  int state = 0;
  int http_req_fields = 0;
  int control_seen = 0;
  int64_t clength = -1;
  int64_t list_bytes = 0;
  char method[16] = {};
  char scheme[16] = {};
  std::string path, authority, fields, cookie;
};

// The dynamic table of the encoder or decoder as text (its size and limit, then each entry's
// name and value with their lengths): equal texts are equal tables.
void h2_deflate_table(nghttp2_hd_deflater *d, std::string *out);
void h2_inflate_table(nghttp2_hd_inflater *i, std::string *out);

struct http_v2_connection : h2_out_s {
  cli_t *clip;
  int settings_flag;
  int overhead_count;  // abuse account (see H2_OVERHEAD_START): the connection closes at 0
  int64_t credit_bytes;  // DATA bytes sent and body bytes received not yet paid back as a unit
  time_t window_stall_since;  // since when every stream with something to send waits for window, 0 none
  int close;           // 1 once the client sent GOAWAY
  int no_process_flag;
  int goaway_sent;
  uint32_t sid;        // stream handed to the client record in this read pass, 0 none
  uint32_t hb_sid;     // stream whose header block is open
  uint32_t hb_bytes;   // compressed bytes of the open header block so far
  time_t reset_second;  // the second in which resets_in_second were counted
  int resets_in_second;
  uint32_t last_sid, send_last_sid, recv_last_sid;
  settings_s settings_client, settings_server;
  current_s current;
  nghttp2_hd_inflater *inflater;
  nghttp2_hd_deflater *deflater;
  h2_block_memo reply_memo, request_memo;
  h2_block_outcome request_outcome;  // of request_memo's block, while it is repeatable
  h2_hpack_skim skim;                // of the open header block, when it spans frames
  int64_t recv_window, send_window;  // connection windows; sums are taken in 64 bits
  stream_node_s *stream_table[H2_TABLE_BUCKETS];
  int open_streams;                  // streams not yet cleared
  int refill_due;                    // a stream's receive window fell below a quarter: the
                                     // refill looks at the streams until none waits for it
  std::deque<uint32_t> completed;    // streams whose request is complete, waiting to be served
  // Read buffer: linear, consumed from its start.
  char *buf;
  int blen, bcap;
  // Control frames (packets of type 314) waiting to be written ahead of reply packets.
  ovmsg_queue_t ctl;
  int resume_write;     // a WINDOW_UPDATE opened the window for a waiting reply
  int handed_result;   // -2 when the request handed over in this pass failed its HTTP checks
  uint32_t engine_gone_sid;  // the client reset the stream whose body the connection record pipes
                             // to an engine: ended after the read pass (h2_end_engine_stream)
  int in_read;          // a read pass runs: frames are queued, the writer runs after the pass
  int upgrade_dispatched;
  // The stream slots serving streams beside the one the connection record serves, each its own
  // client record (request, paths, reply state, task, exchange, server process, timers) with its
  // own reply queue; the writer takes their replies in turn, starting after the one it served
  // last (turn).
  std::vector<cli_t *> slots;
  uint32_t turn;
  int writer_runs;  // the writer's loop runs: a slot's new reply waits for it
  int serving_in_record;  // the read pass serves its completed streams in the connection record
  // Head records of slots that ended, for the next slots' replies (a slot serves one stream:
  // without these each stream's reply would make its record anew).
  std::vector<std::unique_ptr<ov_reply_head>> spare_heads;
  // The record whose framed packet the connection record is writing (null: its own, or one
  // whose slot ended meanwhile: the frames still go out whole, nothing follows them).
  cli_t *writing_for;
  header_t *moved_hp;  // that framed packet, in the connection record's whp
  // The frames of the connection's records gathered for one socket write (see h2_gather_hold):
  // gathered[gather_from, gather_len) waits. gather_blocked once a write of them met a full
  // socket (the write event goes on with them, nothing joins them meanwhile); gather_due while
  // the end of the loop's pass is to write them.
  unsigned char *gathered;
  int gather_from, gather_len;
  bool gather_blocked, gather_due;
};
// Lets go of the announced answer and its fields.
void h2_drop_announced(h2_out_s *o);

// ---- Gathered writes (kiv_h2_reply.cpp) ----
//
// The writer copies small frames (control frames, a reply's HEADERS and DATA up to a frame and a
// head) into the connection's gathering buffer instead of writing each: the frames of every
// stream that had something ready leave in one write (one TLS write, records of up to 16 KB,
// over TLS). A frame too large for the buffer goes out by itself after what was gathered. The
// writer writes the buffer as it returns, or, while the handler's loop holds the writes, at the
// end of the loop's event, so that the replies of all the requests one read brought in (and of
// all the tasks the workers handed back together) share one write, and none waits for the other
// connections the same pass serves.

// The loop's pass begins: writers leave their gathered frames for h2_gather_release.
void h2_gather_hold();
// The pass ends: every connection's gathered frames are written (a full socket: the write event
// goes on); writers write their own from then on.
void h2_gather_release();
// An event of the pass ends: the frames it gathered are written as h2_gather_release writes
// them, and the hold stays for the rest of the pass.
void h2_gather_flush();
// Whether gathered bytes of the connection wait to be written.
inline bool h2_gather_waits(const http_v2_connection *h2c) { return h2c->gather_len > h2c->gather_from; }
// The same for the sweep, of a client record (h2c set): a slot has none of its own.
bool h2_output_waits(const cli_t &c);
// The connection record c closes: what it gathered goes out first, as far as the socket takes it
// at once (a close step of the connection record; nothing for a slot).
void kiv_h2_client_closing(cli_t *c);
// The gathered bytes of the connection record c written as far as the socket takes them now
// (a failure is logged; the caller closes): true when none wait any more.
bool h2_gather_out(cli_t *c);
// The connection's record goes: its gathered bytes with it.
void h2_gather_forget(http_v2_connection *h2c);

// ---- Stream slots (kiv_h2_slot.cpp) ----
//
// A stream whose request is complete while the connection record serves another one is served
// at once by a stream slot: a client record of its own (CLITYPE_H2_STREAM) that names the
// connection's socket without reading or writing it. The slot's replies wait in its own queue;
// the connection's writer frames them in turn with the others. The slot ends with its stream:
// when its last frame is out, when the client resets the stream, when the connection ends.

inline bool h2_is_slot(const cli_t *c) { return (c->clitype & CLITYPE_H2_STREAM) != 0; }
// The write-out state of the record c (the connection record's own, or a slot's). c->h2c set.
inline h2_out_s &h2_out(cli_t *c) { return h2_is_slot(c) ? *kiv_rare_of(c).h2_out : *c->h2c; }
inline const h2_out_s &h2_out(const cli_t *c) { return h2_is_slot(c) ? *kiv_rare_of(c).h2_out : *c->h2c; }
// The record serving stream sid (the connection record or a slot), null when none does.
cli_t *h2_record_of(http_v2_connection *h2c, uint32_t sid);
// The completed streams waiting for a record go to stream slots, as many as slots can be made
// (the stream limit bounds them); a stream no slot could be made for waits for the connection
// record. Called after each read pass, outside it.
void h2_serve_in_slots(cli_t *c);
// A slot's reply is queued: the connection's writer takes it when it is idle. 1.
int h2_slot_reply(cli_t *slot);
// A stream slot for a stream of h2c (null when no slot can be made now), and its release unused:
// the stream it was given stays the connection's, as if no slot had taken it.
cli_t *h2_open_slot(http_v2_connection *h2c);
void h2_release_slot(cli_t *slot);
// The back end of a slot's piped stream takes the next piece (wanted) or does not yet: a piece
// waiting goes from the connection's next read pass.
void h2_slot_body_wanted(cli_t *slot, bool wanted);
// The slots' streams handed over early are dispatched, and the slots whose back ends want the
// next piece of their stream's body get it. After each read pass, outside it.
void h2_feed_slots(cli_t *c);
// The slot c ends (its close steps): its stream is reset when its reply did not end it, and the
// connection forgets the slot.
void h2_slot_closed(cli_t *c);
// The connection ends: every slot ends first.
void h2_close_slots(http_v2_connection *h2c);
// Whether any record of the connection waits for send window.
bool h2_any_blocked(const http_v2_connection *h2c);
// ---- The per-second watch (kiv_h2_watch.cpp) ----

// Whether every stream of the connection that has a reply to send waits for send window (and one
// does).
bool h2_all_streams_wait_window(const http_v2_connection *h2c);
// A reply of the connection began to wait for window: when every stream now waits, the wait is
// timed (h2_stall_limit). The connection's record goes: it is no longer watched.
void h2_note_window_wait(http_v2_connection *h2c);
void h2_forget_window_wait(http_v2_connection *h2c);
// Seconds a connection may keep every stream waiting on a closed send window before it is ended
// with GOAWAY: the smaller positive of the TimeOut and KeepAliveTimeout of c (its virtual host's,
// else the node's, as the idle sweep takes them); 0 is no limit.
int h2_stall_limit(const cli_t &c);
// Records of streams were let go: their memory goes back to the system at the next watch.
void h2_note_released(int streams);
// The watch (a once-a-second check of kiv_core_hooks).
void h2_second_check(time_t now);
// Whether the connection record idles between requests while its slots serve streams: the
// sweep judges the slots, not the connection.
bool h2_slots_busy(const cli_t &c);

// ---- Connection and streams (kiv_h2_conn.cpp) ----

// The header list size we advertise and enforce: the HTTP/1 head limits of the node (fields
// times field size), within H2_HEADER_LIST_MAX.
uint32_t h2_header_list_limit();
// Creates the connection record (and stream 1 of an h2c upgrade). 2, or below 1 on failure.
int init_http_v2_connection(cli_t *c);
void clear_h2c(http_v2_connection *h2c);
// A closing client's HTTP/2 state goes with it.
void kiv_h2_client_closed(cli_t *c);
inline int get_hashi(uint32_t sid) { return static_cast<int>((sid >> 1) & (H2_TABLE_BUCKETS - 1)); }
stream_node_s *get_node_by_id(uint32_t sid, http_v2_connection *h2c);
stream_s *get_stream_by_id(uint32_t sid, http_v2_connection *h2c);
stream_s *init_stream(http_v2_connection *h2c, uint32_t sid);
// 1, or -1 with the connection failed (id not above the highest, already used, no memory).
int add_current_stream(http_v2_connection *h2c, stream_s *s);
int clear_stream(uint32_t sid, http_v2_connection *h2c);
// The same for the node get_node_by_id gave for this connection just before (nothing between
// that may have let it go).
int clear_stream_node(stream_node_s *n, http_v2_connection *h2c);
// 1 when the reply for the client record's stream must be dropped (the client reset it).
int is_closed_by_rst_stream(cli_t *c);
// What the client sweep asks of an HTTP/2 connection (h2c set): whether a stream was opened and
// its header block ended, so that the initial time-out no longer applies; and whether a reply is
// under way on it (its HEADERS went out, or a reply packet is being written or queued: the
// queue also holds the connection's control frames, which are no reply).
bool h2_head_read(const cli_t &c);
bool h2_reply_under_way(const cli_t &c);

// Connection error: status, coded text, GOAWAY with code. Returns result.
int h2_conn_error(http_v2_connection *h2c, int status, uint32_t code, int result, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

// ---- Frames sent (kiv_h2_conn.cpp) ----

// Queues a frame as a type-314 packet ahead of reply packets, and writes the queue when nothing
// else will (no read pass runs, no write is under way). 1, or -1. The write may end the
// connection (a client that reset it): outside a read pass, a caller that goes on with the
// connection's records afterwards queues with in_read set and writes with h2_write_queued.
int http_v2_send_admin_frame(cli_t *c, const void *frame, int len);
// Writes what is queued unless a read pass runs or a write is under way. false when the write
// ended the connection: c->h2c and everything it held are gone.
bool h2_write_queued(cli_t *c);
// The same write from the event loop, for a caller that goes on with the connection's records.
void h2_write_soon(cli_t *c);
int http_v2_send_frame_settings(http_v2_connection *h2c, int ack);
int http_v2_send_frame_goaway(http_v2_connection *h2c, uint32_t code);
// The handler stops gracefully: once, GOAWAY (no error) naming the last stream the connection
// will serve, and no new stream taken. Then true when those streams are done and nothing waits
// to be written, so that the caller may close the connection; false while they run, or when the
// write ended the connection.
bool h2_stop(cli_t *c);
// RST_STREAM on current.sid, then the stream is cleared. 2, or -1.
int http_v2_send_frame_rst_stream(http_v2_connection *h2c, uint32_t code);
// RST_STREAM with code on stream sid, queued behind what the writer sends next rather than
// written now (the caller is inside the writer or about to end the stream's record), the
// stream being served left as it was. 2, or -1 when it could not be queued.
int h2_queue_rst_stream(http_v2_connection *h2c, uint32_t sid, uint32_t code);
int http_v2_send_frame_window_update(http_v2_connection *h2c, uint32_t sid, uint32_t increment);
void h2_put_frame_hdr(unsigned char *out, uint32_t len, uint8_t type, uint8_t flags, uint32_t sid);

// ---- Frame reader (kiv_h2_frame.cpp) ----

// Frames out of h2c->buf. Below 1 failure, 1 nothing to serve, 2 a request stands in the client
// record (unless no_process_flag).
int http_v2_read_handler(cli_t *c);
int check_overhead_limit_exceed(http_v2_connection *h2c);
// The abuse account (H2_OVERHEAD_START): a charge of cost, a credit of units, and the credit of
// bytes of useful work (DATA sent, request body received).
void h2_overhead(http_v2_connection *h2c, int cost);
void h2_overhead_credit(http_v2_connection *h2c, int units);
void h2_overhead_work(http_v2_connection *h2c, int64_t bytes);
// Whether a stream of the connection has something to send: one is served (its reply is due or
// under way) or waits for a record.
bool h2_streams_to_send(const http_v2_connection *h2c);
using h2_frame_fn = int (*)(http_v2_connection *h2c, const unsigned char *payload);
struct h2_frame_row {
  int type;
  const char *type_name;
  h2_frame_fn func;
};
extern const h2_frame_row read_frame_tab[H2_FRAME_TYPES];

// ---- Requests (kiv_h2_request.cpp) ----

int http_v2_read_frame_headers(http_v2_connection *h2c, const unsigned char *payload);
int http_v2_read_frame_continuation(http_v2_connection *h2c, const unsigned char *payload);
int http_v2_read_frame_data(http_v2_connection *h2c, const unsigned char *payload);
// Opens the receive windows of the streams whose bodies were consumed (see may_refill): called
// after each read pass and whenever bodies leave the connection. 1, or -1.
int h2_refill_windows(http_v2_connection *h2c);
// One decoded field of a stream: the malformed-request checks and the stream fields. 1 kept,
// 4 the stream was reset.
int h2_request_field(stream_s *s, const char *name, size_t nlen, const char *value, size_t vlen);
// One decoded field of a trailer section: checked as every field is (and no pseudo-field or
// connection-specific one), then dropped. 1 kept, 4 malformed.
int h2_trailer_field(stream_s *s, const char *name, size_t nlen, const char *value, size_t vlen);
// 1 pad length, or -2 when it does not fit the payload.
int check_padding(int body_len, int pad_len);
// Takes up the next completed stream when the client record is idle: 2 a request stands in the
// client record, 1 none waiting, -2 an HTTP error for that stream (status and text set), -1.
int check_completed_stream(cli_t *c);
// The complete stream s handed to the stream slot's record as its request: the reader's codes
// (2 to dispatch, -2 an HTTP error for the stream, -1 failure).
int h2_hand_over_slot(cli_t *slot, stream_s *s);
// Whether the client record is serving a request or still writing one.
bool h2_client_busy(const cli_t *c);
// The DATA gathered for the client record's stream whose head went to a reverse proxy, as the
// next body piece in the client record (304, or 305 once the client ended the stream): 1 a piece
// stands in c->rhp, 0 none. A body without content-length goes to a reverse proxy in the chunked
// framing (h2_frame_chunk), to an engine as its bytes; the bytes of one with a content-length that
// reach that length wait for the end of the stream.
int h2_take_piece(cli_t *c);
// len bytes of body as one chunk in out (a size line of lower-case hex digits and CR LF, the
// bytes, CR LF; nothing for no bytes), followed by the last chunk and the empty line when last.
// out has room for len + H2_CHUNK_FRAMING bytes. The bytes written.
enum { H2_CHUNK_FRAMING = 16 + 2 + 2 + 5 };
size_t h2_frame_chunk(const char *in, size_t len, bool last, char *out);
// Whether the stream the record c serves passes its body on in pieces (a proxied or engine
// upload): reading the connection waits for its back end then.
bool h2_piping_body(const cli_t *c);
// The upstream connection proxying the client record's current request is closed (the client
// gave up the stream).
void h2_close_proxied_upstream(cli_t *c);
// RequestBodyTimeOut passed while the client record's piped stream still took its body (the
// record's req_body_stime, set while such a body comes): a body for a reverse proxy whose reply
// has not begun is refused 408, as HTTP/1 refuses one, its upstream exchange ended; any other
// such stream is cancelled (an engine told that its client left). Only that stream ends.
void h2_body_timed_out(cli_t *c);
// After a read pass in which the client reset the stream whose body the client record pipes to
// an engine (engine_gone_sid): the engine is told that its client is gone, and the stream passes
// through its end steps so that the record serves the next one.
void h2_end_engine_stream(cli_t *c);
// The reply of the client record's stream broke after it started (its back end failed mid-body):
// RST_STREAM with code ends that stream only. What of its reply is still queued is dropped, and
// the stream passes through its end steps so that the connection serves its next stream. 1, or
// -1 when the connection failed.
int h2_abort_served_stream(cli_t *c, uint32_t code);

// ---- Texts put together per request ----

// Pieces joined into one NUL-terminated, writable text for one call: on the stack when short, as
// the request line, the header lines and the reply head of nearly every request are (each would
// be an allocation per request otherwise), on the heap when longer.
class h2_joined {
 public:
  h2_joined(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (const std::string_view p : parts) n += p.size();
    if (n >= sizeof small_) {
      large_.resize(n);
      at_ = large_.data();
    }
    char *w = at_;
    for (const std::string_view p : parts) {
      if (!p.empty()) std::memcpy(w, p.data(), p.size());
      w += p.size();
    }
    *w = '\0';
    len_ = n;
  }
  h2_joined(const h2_joined &) = delete;
  h2_joined &operator=(const h2_joined &) = delete;
  char *data() { return at_; }
  size_t size() const { return len_; }

 private:
  char small_[1024];
  std::string large_;
  char *at_ = small_;
  size_t len_ = 0;
};

// ---- Replies (kiv_h2_reply.cpp) ----

// The response-header list of an HTTP/1-style head (read by ov_reply_head_parse): entry 0
// ":status", then one per field (lower-cased names, connection-specific ones left out). The
// entries point into this thread's copy of the head, valid until the next call. The count, or -1.
struct h2_nv {
  const char *name;
  size_t nlen;
  const char *value;
  size_t vlen;
};
enum { H2_RESPONSE_FIELDS = 51 };
int parse_headers(const char *plain, int len, h2_nv *list);

// The response-header list of a stored reply's header block, made once when the cache stores the
// reply and kept with its entry, so that an HTTP/2 answer from the cache takes these fields
// instead of parsing the same lines again for every request. Shared by the entry and the answers
// being framed (counted holders); the lines that change per answer (status, Date, Age, the
// connection lines) are still parsed from each answer.
struct h2_head_fields;
// The fields of block (len bytes of whole header lines, no empty line), or null when the block
// does not parse or has no room: such a reply takes the ordinary road.
h2_head_fields *h2_head_fields_make(const char *block, int len);
void h2_head_fields_drop(h2_head_fields *f);
// The bytes f holds (counted in its cache entry's memory).
size_t h2_head_fields_bytes(const h2_head_fields *f);
// The length of the block f was made from.
int h2_head_fields_block(const h2_head_fields *f);
// hp, a shared answer about to be queued for the HTTP/2 client c, carries f's block right after
// its status line: its HEADERS frame takes f's fields for those lines. The connection holds hp
// and f until hp is framed, another answer is announced, or the stream ends.
void h2_announce_head_fields(cli_t *c, header_t *hp, h2_head_fields *f);
// The lines of plain (hdrlen bytes of head) an announced block leaves to read: the status line
// and the lines from `from` on, read into this thread's record (valid until the next read); null
// (logged) when they are refused.
const ov_reply_head *h2_head_rest(const char *plain, int hdrlen, int from);
// The header list of a head whose lines after its status line f announced: ":status" and the
// fields of rest (names lower-cased in text, a writable copy of rest.http1_text()), f's fields
// between the two. The count, or -1.
int h2_head_list(const ov_reply_head &rest, char *text, const h2_head_fields *f, h2_nv *list);
// The header list of head record h, the names lower-cased in text, a writable copy of
// h.http1_text() that the entries point into: ":status", then the fields but the
// connection-specific ones. The count, or -1 (logged) for a status HTTP/2 cannot carry, a line
// that is no field, or more than H2_RESPONSE_FIELDS entries.
int h2_head_record_list(const ov_reply_head &h, char *text, h2_nv *list);
// Keeps head h of the reply c's stream is about to send (kiv_core_hooks.h2_keep_head).
void h2_keep_head(cli_t *c, const ov_reply_head &h);
// The head record kept for the reply c's stream is about to send, or null (kiv_cli_transport's
// pending_head).
ov_reply_head *h2_pending_head(cli_t *c);
// The head record of c's stream (made on first use; the kept head, if any, is forgotten), or
// null (kiv_core_hooks.h2_head_record).
ov_reply_head *h2_head_record(cli_t *c);
// The length of the status line of buf (len bytes) up to its first CR LF, or -1.
int response_headers_getline(const char *buf, int len);
// The length of the head of plain (len bytes) up to and including the empty line that ends it,
// its "\r\n\r\n" searched from offset from on; -1 when the head has no end within len.
int h2_head_end(const char *plain, int from, int len);
int get_send_window_for_h2(cli_t *c);
// The writer of an HTTP/2 client: control frames first, then reply packets framed within the
// windows. The same results as reply_to_client.
int kiv_h2_reply_to_client(cli_t *c);
// Lifts the wait for send window once a WINDOW_UPDATE (or a larger initial window) came.
void kiv_h2_resume_write(cli_t *c);
// The reply of record c whose head packet is head (an HTTP/1-style head, taken over) and whose
// body comes from body, the rest of a static file: the head goes out as HEADERS, and the writer
// makes the body into DATA frames as the windows allow, a chunk at a time into buffers it
// reuses. body.map is lent for this call only: without TLS the frames written during the call
// take their payloads from where they lie in it, so that the socket copies them from the page
// cache, and only what the socket does not take at once is read into a chunk. The body's source
// while bytes of it remain to be framed (its descriptor is the caller's to replace, with one
// that outlasts the call), else null: all framed, or the connection ended.
kiv_body *kiv_h2_frame_body(cli_t *c, header_t *head, const kiv_body &body);
// Bytes of file a chunk of DATA frames carries at most.
enum { H2_FILE_CHUNK = 256 * 1024 };

// ---- Intake (kiv_h2_read.cpp) ----

// The reader of HTTP/2 connections: ready (dispatch), wait, quiet (nothing to dispatch), closed,
// failed, refused (an HTTP error).
kiv_read read_climsg_http2_async(cli_t *c);
// The first bytes of a plain connection are the client preface: the connection turns HTTP/2.
// bytes/len are what the HTTP/1 reader buffered. Reader result codes.
int process_prior_knowledge(cli_t *c, const char *bytes, int len);
// 1 when len bytes at p are the preface (2) or a proper prefix of it (1); 0 otherwise.
int h2_preface_match(const char *p, int len);
// The h2c upgrade of an HTTP/1.1 request whose head is complete: 1 taken (101 queued, the
// request is stream 1), 0 not asked, -1 failure.
int h2c_upgrade(cli_t *c);
// The first bytes an HTTP/1 reader holds on a plain connection (at line_start, rembyte of them):
// true when they are the preface or its start, *r the reader's result (wait for the rest, or the
// HTTP/2 pass over them); false when they are an HTTP/1 request.
bool h2_take_preface(cli_t *c, kiv_read *r);
// After a handshake that negotiated "h2": false when the connection's HTTP/2 state could not be
// made.
bool h2_after_alpn(cli_t *c);
