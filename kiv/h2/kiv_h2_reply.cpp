// HTTP/2 replies: reply packets (HTTP/1-style status line, header lines, body) become one HEADERS
// frame through the HPACK encoder and DATA frames within the send windows and the client's
// frame size; the writer puts the control frames ahead of them and ends each stream.
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kiv.h"
#include "core/kiv_core_hooks.h"
#include "core/kiv_core_pool.h"
#include "h2/kiv_h2_hooks.h"
#include "kiv_h2.h"
#include "kiv_http1.h"
#include "tls/kiv_tls.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovnet.h"
#include "ovreply.h"
#include "thread/kiv_thread.h"

namespace {

// Puts hp at the head of the connection's reply queue (made for it when the queue is empty).
int queue_first(cli_t *c, header_t *hp) {
  ovmsg_queue_t *q = kiv_cli_wq_take(c);
  return q != nullptr ? ovmsg_queue_push_urgent(q, hp) : -1;
}

bool final_reply(int msgtype) {
  return msgtype == HTTP_REPLY || msgtype == OVREPLY_CLOSE || msgtype == HTTP_REPLY_LAST;
}

// Fields that belong to one HTTP/1 hop and must not appear in an HTTP/2 response.
bool hop_field(const char *name, size_t len) {
  auto is = [&](const char *w) { return len == std::strlen(w) && std::memcmp(name, w, len) == 0; };
  if (len >= 10 && std::memcmp(name, "connection", 10) == 0) return true;
  return is("keep-alive") || is("transfer-encoding") || is("upgrade") || is("proxy-connection");
}

int keep_alive_timeout(const cli_t *c) {
  if (c->vhosti >= 0 && _shmc.vhost != nullptr) return _shmc.vhost[c->vhosti].keep_alive_timeout;
  return _shmc.node != nullptr ? _shmc.node->keep_alive_timeout : 0;
}

void arm_read(cli_t *c) {
  if (c->ev == nullptr) return;
  ovev_set_read(c->ev, kiv_cli_reader(c), c);
  if (c->ssl_read_pending == 1) ovev_inject_read_event(c->ev);
}

// The reply waits for the client's WINDOW_UPDATE, which only a read of the connection brings:
// the read may have been stopped for the request being served (a proxied exchange stops it while
// the upstream answers).
void block_for_window(cli_t *c) {
  h2_out(c).send_blocked = 1;
  c->flags |= CLI_HOLD_WRITE;
  h2_note_window_wait(c->h2c);
  arm_read(c->h2c->clip);
}

// A reply head made ready for the HPACK encoder: a copy of its record's text (the record may be
// the stream's kept one; names are lower-cased in the copy), where the packet's lines after an
// announced block start (0 none), and the field list.
struct reply_head {
  reply_head(std::string_view head, int at) : text{head}, from{at} {}
  h2_joined text;
  int from;
  nghttp2_nv nva[H2_RESPONSE_FIELDS];
  int n = 0;
};

// Room for the reply_head of a reply that has a head: made only then, and left as it is
// otherwise (an optional would clear its kilobytes of room for every packet framed).
class head_room {
 public:
  head_room() = default;
  ~head_room() {
    if (made_) get().~reply_head();
  }
  head_room(const head_room &) = delete;
  head_room &operator=(const head_room &) = delete;
  void emplace(std::string_view head, int at) {
    new (store_) reply_head(head, at);
    made_ = true;
  }
  explicit operator bool() const { return made_; }
  reply_head &operator*() { return get(); }

 private:
  reply_head &get() { return *std::launder(reinterpret_cast<reply_head *>(store_)); }
  alignas(reply_head) unsigned char store_[sizeof(reply_head)];
  bool made_ = false;
};

// What names a reply head to the connection's reply memo (h2_block_memo): the packet's text up to
// its empty line, where its end was searched from (an announced block's end, or 0), its status,
// and whether the memo holds its block (repeat: the encoder is not asked again).
struct head_key {
  std::string_view text;
  int look = 0;
  int status = 0;
  bool repeat = false;
};

// Where the lines of an answer after its stored block start, when hp is the answer announced with
// its block's fields (h2_announce_head_fields) and holds that block after its status line, which
// ends at `at` (-1: no line ends); else 0.
int announced_after(const h2_out_s &o, const header_t *hp, int at) {
  if (o.announced == nullptr || o.announced_hp != hp) return 0;
  const int from = at < 0 ? -1 : at + 2 + h2_head_fields_block(o.announced);
  return from > 0 && from + 2 <= hp->svci.len ? from : 0;
}

// The same, the end of hp's status line looked for.
int announced_from(const h2_out_s &o, const header_t *hp) {
  if (o.announced == nullptr || o.announced_hp != hp) return 0;
  return announced_after(o, hp, response_headers_getline(reinterpret_cast<const char *>(hp + 1), hp->svci.len));
}

// The record its producer kept for the head of plain (hdrlen bytes), taken once, when the
// packet still holds exactly that head's text (the reply rules or the compressor may have
// rewritten it since); else null.
const ov_reply_head *kept_head(h2_out_s &o, const char *plain, int hdrlen) {
  if (!o.head_kept || !o.head->is_http1_text(plain, static_cast<size_t>(hdrlen))) return nullptr;
  o.head_kept = false;
  return o.head.get();
}

// The record kept for the lines of plain (hdrlen bytes) an announced block leaves: its status
// line and the lines from `from` on, taken once when they are exactly the record's text.
const ov_reply_head *kept_rest(h2_out_s &o, const char *plain, int hdrlen, int from) {
  if (!o.head_kept) return nullptr;
  const std::string_view text = o.head->http1_text();
  const size_t status = o.head->status_line().size() + 2;
  const auto tail = static_cast<size_t>(hdrlen - from);
  if (static_cast<size_t>(from) < status || text.size() != status + tail || std::memcmp(plain, text.data(), status) != 0 ||
      std::memcmp(plain + from, text.data() + status, tail) != 0)
    return nullptr;
  o.head_kept = false;
  return o.head.get();
}

// The head of plain (hdrlen bytes, up to its empty line) read into this thread's record, or null
// (logged) when it is refused.
const ov_reply_head *parsed_head(const char *plain, int hdrlen) {
  thread_local ov_reply_head h;
  const char *why = "";
  const int n = ov_reply_head_parse(plain, static_cast<size_t>(hdrlen), ov_head_form::status_line, &h, &why);
  if (n == hdrlen) return &h;
  if (n < 0 && std::strncmp(why, "no status", 9) != 0 && std::strncmp(why, "a bad status", 12) != 0)
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00604] Failed to get response header. (%s)", why);
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00603] Failed to get status line.");
  return nullptr;
}

// The room the HEADERS frame (and its CONTINUATION frames) of a block of len bytes takes at most.
int frames_room(const http_v2_connection *h2c, size_t len) {
  const size_t frames = 1 + len / h2c->settings_client.max_frame_size;
  return static_cast<int>(frames * H2_FRAME_HDR + len);
}

// Lists the head's fields from record rec (with the fields of an announced block when h.from is
// where the lines after that block start) and makes the connection's encoder on its first
// reply. The most bytes the HEADERS frame may take (frame header included), or -1.
int headers_bound(cli_t *c, reply_head &h, const ov_reply_head *rec) {
  http_v2_connection *h2c = c->h2c;
  h2_nv list[H2_RESPONSE_FIELDS];
  h.n = h.from > 0 ? h2_head_list(*rec, h.text.data(), h2_out(c).announced, list) : h2_head_record_list(*rec, h.text.data(), list);
  if (h.n < 0) return -1;
  if (h2c->deflater == nullptr) {
    const int rv = nghttp2_hd_deflate_new(&h2c->deflater, 4096);
    if (rv != 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00601] Failed to process nghttp2_hd_deflate_new(). result=%d", rv);
      return -1;
    }
    const uint32_t table = h2c->settings_client.max_header_table_size;
    if (table < 4096) nghttp2_hd_deflate_change_table_size(h2c->deflater, table);
  }
  for (int i = 0; i < h.n; ++i)
    h.nva[i] = nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(list[i].name)),
                          reinterpret_cast<uint8_t *>(const_cast<char *>(list[i].value)), list[i].nlen, list[i].vlen,
                          NGHTTP2_NV_FLAG_NONE};
  // A block over the client's frame size leaves in a HEADERS frame and CONTINUATION frames.
  return frames_room(h2c, nghttp2_hd_deflate_bound(h2c->deflater, h.nva, static_cast<size_t>(h.n)));
}

// The header block of head k at out (room bytes): the memo's bytes when k repeats the head the
// memo holds, else the encoder's from h's list, the memo following the encoder (see
// h2_block_memo: a head seen once is encoded again once, with the table compared around it). The
// block's length, or below 0 (logged).
ssize_t header_block(cli_t *c, const head_key &k, reply_head *h, unsigned char *out, size_t room) {
  http_v2_connection *h2c = c->h2c;
  h2_block_memo &m = h2c->reply_memo;
  if (k.repeat) {
    if (m.value.size() > room) return -1;
    std::memcpy(out, m.value.data(), m.value.size());
    return static_cast<ssize_t>(m.value.size());
  }
  const bool kept = k.text.size() <= H2_MEMO_MAX;
  const bool same = kept && m.state != h2_block_memo::none && m.look == k.look && m.key == k.text;
  const bool prove = same && m.state == h2_block_memo::once;
  thread_local std::string before, after;
  if (prove) h2_deflate_table(h2c->deflater, &before);
  const ssize_t rv = nghttp2_hd_deflate_hd(h2c->deflater, out, room, h->nva, static_cast<size_t>(h->n));
  if (rv < 0) {
    m.state = h2_block_memo::none;
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00602] Failed to process nghttp2_hd_deflate_hd(). result=%d", static_cast<int>(rv));
    return rv;
  }
  if (!kept) {
    m.state = h2_block_memo::none;
  } else if (!same) {
    m.key.assign(k.text);
    m.line = response_headers_getline(m.key.data(), static_cast<int>(m.key.size()));
    m.look = k.look;
    m.status = k.status;
    m.state = h2_block_memo::once;
  } else if (prove) {
    h2_deflate_table(h2c->deflater, &after);
    if (before == after) {
      m.value.assign(reinterpret_cast<const char *>(out), static_cast<size_t>(rv));
      m.state = h2_block_memo::repeatable;
    } else {
      m.state = h2_block_memo::changing;
    }
  }
  return rv;
}

// The header block of head k (h its list, null when the memo holds the block) written at frame,
// within room bytes (headers_bound's or frames_room's): a HEADERS frame, followed by
// CONTINUATION frames when the block is larger than the client's frame size (a larger frame
// would be a connection error for the client). The bytes written, or -1.
int put_headers(cli_t *c, const head_key &k, reply_head *h, bool end_stream, unsigned char *frame, int room) {
  http_v2_connection *h2c = c->h2c;
  const uint32_t sid = h2_out(c).served.sid;
  const ssize_t rv = header_block(c, k, h, frame + H2_FRAME_HDR, static_cast<size_t>(room - H2_FRAME_HDR));
  if (rv < 0) return -1;
  const auto block = static_cast<size_t>(rv);
  const size_t frame_max = h2c->settings_client.max_frame_size;
  const size_t frames = block == 0 ? 1 : (block + frame_max - 1) / frame_max;
  // The pieces after the first move up to make room for their frame headers, the last first so
  // that no piece is overwritten before it moved.
  for (size_t j = frames - 1; j > 0; --j) {
    const size_t piece = std::min(frame_max, block - j * frame_max);
    unsigned char *to = frame + j * (H2_FRAME_HDR + frame_max);
    std::memmove(to + H2_FRAME_HDR, frame + H2_FRAME_HDR + j * frame_max, piece);
    h2_put_frame_hdr(to, static_cast<uint32_t>(piece), H2_CONTINUATION, j == frames - 1 ? H2_FLAG_END_HEADERS : 0,
                     sid);
  }
  const uint8_t flags = (frames == 1 ? H2_FLAG_END_HEADERS : 0) | (end_stream ? H2_FLAG_END_STREAM : 0);
  h2_put_frame_hdr(frame, static_cast<uint32_t>(std::min(frame_max, block)), H2_HEADERS, flags, sid);
  return static_cast<int>(frames * H2_FRAME_HDR + block);
}

// Every DATA byte framed passes here: it takes the windows and pays back the connection's
// overhead (see H2_OVERHEAD_START).
// DATA going out also ends a wait on window: only a wait without any progress is timed.
void take_window(cli_t *c, int n) {
  c->h2c->send_window -= n;
  h2_overhead_work(c->h2c, n);
  if (n > 0 && c->h2c->window_stall_since != 0) h2_forget_window_wait(c->h2c);
  if (stream_s *s = get_stream_by_id(h2_out(c).served.sid, c->h2c)) s->send_window -= n;
}

// The same for the served stream's record s, found when its window was read (a reply framed
// whole in one pass: nothing between lets the stream go).
void take_window(cli_t *c, stream_s *s, int n) {
  c->h2c->send_window -= n;
  h2_overhead_work(c->h2c, n);
  if (n > 0 && c->h2c->window_stall_since != 0) h2_forget_window_wait(c->h2c);
  if (s != nullptr) s->send_window -= n;
}

// The window of the served stream, whose record s was looked up for it (null when there is none),
// as get_send_window_for_h2 gives it.
int stream_send_window(cli_t *c, const stream_s *s) {
  http_v2_connection *h2c = c->h2c;
  if (s == nullptr)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, -1, "[ERR-05236] Cannot find the HTTP/2 stream for sid(%d).",
                         static_cast<int>(h2_out(c).served.sid));
  if (s->send_window <= 0 || h2c->send_window <= 0) return 0;
  return static_cast<int>(std::min(s->send_window, h2c->send_window));
}

// get_send_window_for_h2, with the served stream's record in *found (null when there is none).
int served_send_window(cli_t *c, stream_s **found) {
  *found = get_stream_by_id(h2_out(c).served.sid, c->h2c);
  return stream_send_window(c, *found);
}

// Chunk buffers of file bodies kept for the next chunk, so that a body allocates none of its own:
// each is a packet of kChunkBytes, owned by the connection while it is written.
constexpr int kChunkFrames = static_cast<int>(H2_FILE_CHUNK) / static_cast<int>(H2_DEFAULT_FRAME) + 1;
constexpr size_t kChunkBytes = OVMSG_HDR_SIZE + H2_FILE_CHUNK + H2_FRAME_HDR * kChunkFrames;
// Over TLS a chunk goes to the socket in one write only if its records fit the gathering buffer:
// each record of at most 16 KB adds a 5-byte head, a content type byte and a 16-byte tag.
constexpr size_t kChunkSealed = kChunkBytes - OVMSG_HDR_SIZE + (kChunkBytes / 16384 + 1) * 22;
static_assert(kChunkSealed <= TLS_GATHER_MAX, "an HTTP/2 file chunk over TLS leaves in one write");
// A reply's HEADERS frame up to this size goes out in one write with the first chunk of its body.
constexpr size_t kLeadMax = 4096;
// What a write in place returns when the body's file was found cut short and nothing of the write
// went out (the connection's frames are whole, unlike a failed connection's -1).
constexpr ssize_t kSourceCut = -2;
// The lead, then a header and a payload per frame.
constexpr int kChunkPieces = 1 + 2 * kChunkFrames;
kiv_spare<2> spare_chunks;

header_t *take_chunk() {
  if (void *kept = spare_chunks.take()) return static_cast<header_t *>(kept);
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(kChunkBytes, "HTTP/2 file chunk", OVMEM_HEADER));
  if (hp == nullptr) ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(kChunkBytes), OVLOG_POS);
  return hp;
}

void recycle_chunk(header_t *hp) { spare_chunks.give(hp); }

// Empty packets that carry a reply whose frames all went out (joined the gathered ones, or taken by
// the socket at once) through the writer's end steps, kept for the next such reply: a small reply
// then allocates no packet of its own. Made whole once; each use sets its kind, type, length and
// flags only, as nothing else of such a packet is read or written on its way through the writer.
kiv_spare<4> spare_ends;

// The empty packet standing for hp in the writer's end steps, or null (logged).
header_t *take_end(const header_t *hp) {
  auto *e = static_cast<header_t *>(spare_ends.take());
  if (e == nullptr) {
    e = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE, "HTTP/2 frames", OVMEM_HEADER));
    if (e == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(OVMSG_HDR_SIZE), OVLOG_POS);
      return nullptr;
    }
    set_http_hp(e, OVMSG_HDR_SIZE);
  }
  e->msgtype = hp->msgtype;
  e->type = hp->type;
  e->svci.len = 0;
  e->svci.flags = 0;
  return e;
}

void recycle_end(header_t *hp) { spare_ends.give(hp); }

// The gathering buffer of a connection: at most kGatherBytes wait, and a packet larger than
// kGatherPiece (a file chunk, a large body) goes to the socket by itself. Over TLS the bytes leave
// as records of 16 KB in one socket write (the TLS layer gathers a write's records). The replies
// of ten requests of a few kilobytes each (as a client keeping ten streams open asks for them)
// leave in one write: each write also wakes the reader once.
constexpr int kGatherBytes = 64 * 1024;
constexpr int kGatherPiece = static_cast<int>(H2_DEFAULT_FRAME + kLeadMax) + 4 * H2_FRAME_HDR;
static_assert(kGatherBytes + (kGatherBytes / 16384 + 1) * 22 <= TLS_GATHER_MAX, "gathered frames leave in one TLS write");
// A connection holds a buffer only while bytes wait in it; buffers written out wait here for
// the next connection, so that the connections of one pass reuse a few.
kiv_spare<8> spare_gathers;
// Set while the loop's pass holds the writes; the connections whose gathered bytes wait for
// the pass's end.
bool gather_held = false;
std::vector<http_v2_connection *> gather_list;

void gather_give_back(http_v2_connection *h2c) {
  if (h2c->gathered != nullptr) spare_gathers.give(h2c->gathered);
  h2c->gathered = nullptr;
  h2c->gather_from = h2c->gather_len = 0;
  h2c->gather_blocked = false;
}

// Room for len bytes more at the end of the connection's gathered ones, or null when they do
// not join them (too large, no room left, a write of them waits for the socket, no memory).
unsigned char *gather_room(http_v2_connection *h2c, size_t len) {
  if (h2c->gather_blocked || len > static_cast<size_t>(kGatherPiece) ||
      static_cast<size_t>(h2c->gather_len) + len > static_cast<size_t>(kGatherBytes))
    return nullptr;
  if (h2c->gathered == nullptr) {
    h2c->gathered = static_cast<unsigned char *>(spare_gathers.take());
    if (h2c->gathered == nullptr)
      h2c->gathered = static_cast<unsigned char *>(OVMEM_ALLOC(kGatherBytes, "HTTP/2 gathered frames", OVMEM_CLIENT));
    if (h2c->gathered == nullptr) return nullptr;  // each packet goes out by itself
    h2c->gather_from = h2c->gather_len = 0;
  }
  unsigned char *at = h2c->gathered + h2c->gather_len;
  h2c->gather_len += static_cast<int>(len);
  return at;
}

// Writes the gathered bytes of the connection record c. 2 all out (the buffer goes back), 1 the
// socket is full (the rest waits, gather_blocked), 0 the client closed, -1 a write error (both
// logged, the bytes dropped; the caller closes the connection).
int gather_write(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  const kiv_send_end end =
      kiv_send_bytes(c, reinterpret_cast<const char *>(h2c->gathered), h2c->gather_len, &h2c->gather_from);
  if (end == kiv_send_end::socket_full) {
    h2c->gather_blocked = true;
    return 1;
  }
  gather_give_back(h2c);
  if (end == kiv_send_end::client_closed) return 0;
  return end == kiv_send_end::failed ? -1 : 2;
}

// The gathered bytes go out now; a full socket leaves them to the write event. false when the
// write failed: the connection is closed (with what c->whp held).
bool gather_flush(cli_t *c) {
  const int r = gather_write(c);
  if (r == 2) return true;
  if (r == 1) {
    if (c->ev != nullptr) ovev_set_write(c->ev, cli_write_event_cb, c);
    return true;
  }
  kiv_cli_set_reply(c, nullptr);
  c->wlength = 0;
  c->h2c->moved_hp = nullptr;
  connectionCloseWithCaller(c, r == 0 ? 0 : 1);
  return false;
}

// hp, nothing of it written yet, joins the gathered bytes as if it had been written for the
// record of (its bytes counted, a reply's end logged). false when it does not fit.
bool gather_packet(cli_t *c, header_t *hp, cli_t *of) {
  const auto len = static_cast<size_t>(hp->svci.len);
  if (len > 0) {
    unsigned char *at = gather_room(c->h2c, len);
    if (at == nullptr) return false;
    std::memcpy(at, hp + 1, len);
  }
  of->response_byte += static_cast<int>(len);
  c->wlength = hp->svci.len;
  if (hp->msgtype != WEBSOCKET_CLOSE && hp->msgtype != WEBSOCKET_PUSH && hp->msgtype != H2_CONTROL)
    accesslog_and_init_status(of, hp);
  return true;
}

// The buffers of one write (total bytes in all) written where they lie: joined to the other
// streams' gathered frames when they are small enough (with TLS or without), else, on a
// connection without TLS, to the socket at once, a body's bytes from its file's mapping (the
// socket copies them from the page cache, which spares reading them into a chunk first). The
// bytes taken (0 with TLS, or a full socket), kSourceCut when the body's file was found cut short
// and nothing was written (logged), or -1 when the connection failed (logged).
ssize_t write_in_place(cli_t *c, iovec *iov, int n, size_t total) {
  // Joined, the body's mapped bytes are copied by the process itself, in the pass whose status
  // of the file found it whole (one write of many small replies instead of a read each). A file
  // cut short in that moment faults the copy, which the guard turns into a failed copy: the room
  // goes back unwritten and the connection ends, as for a file found short by a read.
  if (unsigned char *at = gather_room(c->h2c, total)) {
    if (!kiv_body_copy_mapped(at, iov, n)) {
      c->h2c->gather_len -= static_cast<int>(total);
      ovlog(OVLOGGER_KIV, OVLOG_INFO, "[ERR-05007] An unexpected file size occurred. path=%s", kivc_paths(c)->realpath);
      return kSourceCut;
    }
    c->response_byte += static_cast<int64_t>(total);
    return static_cast<ssize_t>(total);
  }
  if (c->ssl != nullptr) return 0;
  // What was gathered goes first; a full socket takes none of these now.
  cli_t *conn = c->h2c->clip;
  if (h2_gather_waits(c->h2c)) {
    const int g = gather_write(conn);
    if (g == 1) {
      if (conn->ev != nullptr) ovev_set_write(conn->ev, cli_write_event_cb, conn);
      return 0;
    }
    if (g < 1) return -1;
  }
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<size_t>(n);
  for (;;) {
    const ssize_t r = sendmsg(c->fd, &m, MSG_NOSIGNAL);
    if (r >= 0) {
      c->response_byte += r;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // EFAULT: the file was cut short under the mapping, and the socket took none of the write.
    if (errno == EFAULT) {
      ovlog(OVLOGGER_KIV, OVLOG_INFO, "[ERR-05007] An unexpected file size occurred. path=%s", kivc_paths(c)->realpath);
      return kSourceCut;
    }
    if (errno == EPIPE || errno == ECONNRESET) ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00095] WRITE_CLOSE %s", std::strerror(errno));
    else ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00096] WRITE_ERROR %s", std::strerror(errno));
    return -1;
  }
}

// The pieces of a write (n at most kChunkPieces, total bytes in all) written where they lie, the
// body's from its source's mapping: the bytes taken, 0 when a body piece is not mapped (it is
// read into the chunk), or kSourceCut or -1 as write_in_place.
ssize_t write_pieces(cli_t *c, const kiv_body &body, const kiv_body_piece *pieces, int n, size_t total) {
  iovec iov[kChunkPieces];
  if (n == 0 || n > kChunkPieces || !kiv_body_in_place(body, pieces, n, iov)) return 0;
  return write_in_place(c, iov, n, total);
}

// The reply packet c->whp, whose frames all went out (send bytes of body, stream its record),
// becomes an empty packet that carries it through the writer's end steps. 1, or -1 (no memory).
int whole_reply_out(cli_t *c, stream_s *stream, int send) {
  header_t *hp = c->whp;
  header_t *end = take_end(hp);
  if (end == nullptr) return -1;
  take_window(c, stream, send);
  kiv_cli_set_reply(c, end);
  h2_out_s &o = h2_out(c);
  o.framed_hp = o.framed_end = end;
  return 1;
}

// The DATA frames of send bytes of a reply's len from off, frame_max at most each: emit(at,
// piece, flags) for each in turn, END_STREAM on the one that ends a final reply. Both ways a
// whole reply leaves (joined to the gathered frames, or written from where it lies) cut it so.
template <typename Emit>
void data_frames(int off, int send, int len, int frame_max, bool final, Emit emit) {
  for (int at = off, left = send; left > 0;) {
    const int piece = std::min(frame_max, left);
    left -= piece;
    emit(at, piece, static_cast<uint8_t>(final && at + piece == len ? H2_FLAG_END_STREAM : 0));
    at += piece;
  }
}

// The rest of frame_reply for a reply whose body (send bytes at off of c->whp) is framed whole
// on a connection without TLS (stream: the served stream's record its window was read from):
// the HEADERS frame of head key (h its list; bound bytes at most, none when key is null) and the DATA frames are written at once from their places; the framed packet keeps
// what the socket did not take (nothing, when it took all: the packet then only carries the
// reply through the writer's end steps). 1, or -1 failure.
int frame_whole_reply(cli_t *c, stream_s *stream, const head_key *key, reply_head *head, int bound, int off, int send) {
  http_v2_connection *h2c = c->h2c;
  header_t *hp = c->whp;
  const auto *plain = reinterpret_cast<const unsigned char *>(hp + 1);
  const int len = hp->svci.len;
  const bool final = final_reply(hp->msgtype);
  const int frame_max = static_cast<int>(h2c->settings_client.max_frame_size);
  const uint32_t sid = h2_out(c).served.sid;
  // A reply that joins the gathered frames is framed straight into them, room taken for its
  // HEADERS frame's bound and given back past what the frame took: no head buffer or piece list
  // is made for it first.
  const int frames = (send + frame_max - 1) / frame_max;
  const size_t most =
      static_cast<size_t>(key != nullptr ? bound : 0) + static_cast<size_t>(frames) * H2_FRAME_HDR + static_cast<size_t>(send);
  if (unsigned char *const at = gather_room(h2c, most)) {
    unsigned char *w = at;
    if (key != nullptr) {
      const int l = put_headers(c, *key, head, false, w, bound);
      if (l < 0) {
        h2c->gather_len -= static_cast<int>(most);
        return -1;
      }
      w += l;
    }
    data_frames(off, send, len, frame_max, final, [&](int from, int piece, uint8_t flags) {
      h2_put_frame_hdr(w, static_cast<uint32_t>(piece), H2_DATA, flags, sid);
      std::memcpy(w + H2_FRAME_HDR, plain + from, static_cast<size_t>(piece));
      w += H2_FRAME_HDR + piece;
    });
    const auto used = static_cast<size_t>(w - at);
    h2c->gather_len -= static_cast<int>(most - used);
    c->response_byte += static_cast<int64_t>(used);
    return whole_reply_out(c, stream, send);
  }
  unsigned char lead[kLeadMax];
  unsigned char hdrs[kChunkFrames][H2_FRAME_HDR];
  kiv_body_piece pieces[kChunkPieces];
  int n = 0;
  size_t total = 0;
  if (key != nullptr) {
    const int l = put_headers(c, *key, head, false, lead, bound);
    if (l < 0) return -1;
    pieces[n++] = kiv_body_piece{lead, static_cast<size_t>(l)};
    total += static_cast<size_t>(l);
  }
  int i = 0;
  data_frames(off, send, len, frame_max, final, [&](int at, int piece, uint8_t flags) {
    h2_put_frame_hdr(hdrs[i], static_cast<uint32_t>(piece), H2_DATA, flags, sid);
    pieces[n++] = kiv_body_piece{hdrs[i++], H2_FRAME_HDR};
    pieces[n++] = kiv_body_piece{plain + at, static_cast<size_t>(piece)};
    total += H2_FRAME_HDR + static_cast<size_t>(piece);
  });
  // Every piece is in memory: no file is read for what the socket leaves.
  const kiv_body none{};
  const ssize_t taken = write_pieces(c, none, pieces, n, total);
  if (taken < 0) return -1;
  const size_t rest = total - static_cast<size_t>(taken);
  if (rest == 0) return whole_reply_out(c, stream, send);
  auto *framed = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + rest, "HTTP/2 frames", OVMEM_HEADER));
  if (framed == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(rest + OVMSG_HDR_SIZE), OVLOG_POS);
    return -1;
  }
  set_http_hp(framed, static_cast<int>(OVMSG_HDR_SIZE + rest));
  framed->msgtype = hp->msgtype;
  framed->type = hp->type;
  framed->svci.len = static_cast<int>(kiv_body_rest(none, pieces, n, static_cast<size_t>(taken), reinterpret_cast<unsigned char *>(framed + 1)));
  take_window(c, stream, send);
  kiv_cli_set_reply(c, framed);
  h2_out(c).framed_hp = framed;
  return 1;
}

// What leads a reply's DATA frames (lead bytes of room): the HEADERS frame (encoded straight
// into the packet that goes out, sized by its bound), or the empty DATA frame that ends a body
// sent earlier; off is where the body starts in the packet's text.
struct reply_lead {
  head_room head;
  head_key key;
  bool has_head = false;
  bool head_ends = false;
  int lead = 0;
  int off = 0;
};

// The lead of reply hp, its head read once (or the memo's). 1, or -1 (logged: a head that is no
// HTTP/1 head, or a block that cannot be made).
int lead_of_reply(cli_t *c, const header_t *hp, reply_lead &r) {
  http_v2_connection *h2c = c->h2c;
  h2_out_s &o = h2_out(c);
  const char *plain = reinterpret_cast<const char *>(hp + 1);
  const int len = hp->svci.len;
  const bool final = final_reply(hp->msgtype);
  if (!o.served.headers_send) {
    // The packet starts with the text of the head the reply memo holds: its status line ends
    // where that head's did, and is not read again.
    const h2_block_memo &m = h2c->reply_memo;
    const bool memo_text = m.state == h2_block_memo::repeatable && m.line >= 0 && m.key.size() <= static_cast<size_t>(len) &&
                           std::memcmp(plain, m.key.data(), m.key.size()) == 0;
    // A stored block has no empty line: the head's end is searched for after it.
    const int from = memo_text ? announced_after(o, hp, m.line) : announced_from(o, hp);
    const int look = from > 0 ? from - 2 : 0;
    // The head the memo holds, once more: its end was searched from the same place (so the
    // search would end where it ended then).
    r.key.repeat = memo_text && m.look == look;
    const int hdrlen = r.key.repeat ? static_cast<int>(m.key.size()) : h2_head_end(plain, look, len);
    if (hdrlen < 0 || len < 12 || std::memcmp(plain, "HTTP/", 5) != 0) {
      h2_drop_announced(&o);
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00642] Failed to make HTTP/2 HEADERS frame because of invalid status line. ");
      return -1;
    }
    r.key.text = std::string_view(plain, static_cast<size_t>(hdrlen));
    r.key.look = look;
    // The head's record: the one its producer kept while the packet holds its text unchanged,
    // else the text read once into a record (an announced block keeps its own road). A head
    // the memo holds needs none, but its kept record is used up all the same; a final head's
    // without a look at it, as nothing reads the kept record again before the reply ends.
    const bool memo_final = r.key.repeat && hp->msgtype != CONTINUE_100 && m.status >= 200;
    if (memo_final) o.head_kept = false;
    const ov_reply_head *rec = memo_final ? nullptr
                               : from > 0 ? kept_rest(o, plain, hdrlen, from)
                                          : kept_head(o, plain, hdrlen);
    if (r.key.repeat) {
      r.key.status = m.status;
      r.lead = frames_room(h2c, m.value.size());
    } else {
      if (rec == nullptr) rec = from > 0 ? h2_head_rest(plain, hdrlen, from) : parsed_head(plain, hdrlen);
      if (rec == nullptr) {
        h2_drop_announced(&o);
        return -1;
      }
      r.key.status = rec->status();
      r.head.emplace(rec->http1_text(), from);
      r.lead = headers_bound(c, *r.head, rec);
      if (r.lead < 0) {
        h2_drop_announced(&o);
        return -1;
      }
    }
    r.has_head = true;
    const bool interim = hp->msgtype == CONTINUE_100 || r.key.status < 200;
    r.head_ends = final && hdrlen == len && !interim;
    if (!interim) o.served.headers_send = 1;
    r.off = hdrlen;
    if (final && hdrlen == len) r.off = len;
  } else if (len == 0 && final) {
    r.lead = H2_FRAME_HDR;
  }
  return 1;
}

// What of a reply the window does not allow now (from off + send on) waits in a packet of its
// own at the front of the queue, and the stream waits for its window. 1, or -1 (no memory).
int keep_for_window(cli_t *c, const header_t *hp, int from) {
  const char *plain = reinterpret_cast<const char *>(hp + 1);
  const int rest = hp->svci.len - from;
  ov_owned<header_t> kept =
      ov_own(static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(rest), "HTTP/2 reply rest", OVMEM_HEADER)));
  if (kept == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", rest + OVMSG_HDR_SIZE, OVLOG_POS);
    return -1;
  }
  header_t *remain = kept.get();
  std::memcpy(remain, hp, OVMSG_HDR_SIZE);
  std::memcpy(remain + 1, plain + from, static_cast<size_t>(rest));
  remain->svci.len = remain->asize = rest;
  remain->svci.flags &= ~(HP_FLAG_CACHED | HP_FLAG_SHARED);
  if (queue_first(c, remain) < 0) return -1;  // a refused push leaves it to us
  (void)kept.release();
  block_for_window(c);
  return 1;
}

// The reply's lead and its send bytes from r.off framed into a packet of their own, which becomes
// c->whp (msgtype the reply's, or a part when the rest waits). 1, or -1 (logged).
int frame_into_packet(cli_t *c, reply_lead &r, int send, int frames, int msgtype) {
  http_v2_connection *h2c = c->h2c;
  h2_out_s &o = h2_out(c);
  header_t *hp = c->whp;
  const char *plain = reinterpret_cast<const char *>(hp + 1);
  const int len = hp->svci.len;
  const bool final = final_reply(hp->msgtype);
  const int frame_max = static_cast<int>(h2c->settings_client.max_frame_size);
  int off = r.off;
  const int room = r.lead + send + frames * H2_FRAME_HDR;
  ov_owned<header_t> own =
      ov_own(static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(room), "HTTP/2 frames", OVMEM_HEADER)));
  if (own == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", room + OVMSG_HDR_SIZE, OVLOG_POS);
    return -1;
  }
  header_t *framed = own.get();
  set_http_hp(framed, OVMSG_HDR_SIZE + room);
  framed->msgtype = msgtype;
  framed->type = hp->type;
  auto *w = reinterpret_cast<unsigned char *>(framed + 1);
  if (r.has_head) {
    const int n = put_headers(c, r.key, r.head ? &*r.head : nullptr, r.head_ends, w, r.lead);
    if (n < 0) return -1;
    w += n;
  } else if (r.lead > 0) {
    h2_put_frame_hdr(w, 0, H2_DATA, H2_FLAG_END_STREAM, o.served.sid);
    w += H2_FRAME_HDR;
  }
  for (int left = send; left > 0;) {
    const int piece = std::min(frame_max, left);
    left -= piece;
    const bool last = off + piece == len;
    h2_put_frame_hdr(w, static_cast<uint32_t>(piece), H2_DATA, final && last ? H2_FLAG_END_STREAM : 0, o.served.sid);
    std::memcpy(w + H2_FRAME_HDR, plain + off, static_cast<size_t>(piece));
    w += H2_FRAME_HDR + piece;
    take_window(c, piece);
    off += piece;
  }
  framed->svci.len = static_cast<int>(w - reinterpret_cast<unsigned char *>(framed + 1));
  kiv_cli_set_reply(c, own.release());
  o.framed_hp = framed;
  return 1;
}

// Turns c->whp into frames (stream: the served stream's record, looked up by the caller, null
// when there is none). 1 framed (c->whp is the framed packet; what the window did not allow
// waits at the front of the queue), 0 nothing could be framed (window 0), -1 failure.
int frame_reply(cli_t *c, stream_s *stream) {
  http_v2_connection *h2c = c->h2c;
  header_t *hp = c->whp;
  const int len = hp->svci.len;
  reply_lead r;
  if (lead_of_reply(c, hp, r) < 0) return -1;
  // The DATA frames are written straight into the packet that goes out, sized once: a large
  // body is copied a single time, never through a growing buffer.
  const int frame_max = static_cast<int>(h2c->settings_client.max_frame_size);
  int send = 0;
  if (r.off < len) {
    const int win = stream_send_window(c, stream);
    if (win < 0) return -1;
    send = std::min(win, len - r.off);
  }
  const int frames = send > 0 ? (send + frame_max - 1) / frame_max : 0;
  int msgtype = hp->msgtype;
  if (r.off + send < len) {
    if (r.lead == 0 && send == 0) return 0;
    if (keep_for_window(c, hp, r.off + send) < 0) return -1;
    msgtype = HTTP_REPLY_PART;
  }
  // A reply framed whole joins the gathered frames, or without TLS goes to the socket from where
  // its body lies (a cached reply's packet, shared by every client it answers): only what the
  // socket does not take at once is copied into the framed packet.
  if (r.off + send == len && send > 0 && r.lead <= static_cast<int>(kLeadMax) && frames <= kChunkFrames)
    return frame_whole_reply(c, stream, r.has_head ? &r.key : nullptr, r.head ? &*r.head : nullptr, r.lead, r.off, send);
  return frame_into_packet(c, r, send, frames, msgtype);
}

int body_chunk(cli_t *c, kiv_body_piece lead = {nullptr, 0});

// The body's file failed between two chunks (cut short, or its read failed), nothing of the next
// chunk written: RST_STREAM INTERNAL_ERROR tells the client its stream will not complete, and the
// stream's empty last chunk carries it through its end steps, while the connection's other streams
// go on. 1, or -1 when the reset could not be queued.
int source_failed(cli_t *c) {
  if (h2_queue_rst_stream(c->h2c, h2_out(c).served.sid, H2_INTERNAL_ERROR) < 0) return -1;
  // No byte is read again: the chunk made now is empty.
  h2_out(c).body.left = 0;
  return body_chunk(c);
}

// The next chunk of the body as c->whp: DATA frames of the client's frame size within the
// windows, the stream ended by the last, after the lead bytes (at most kLeadMax). What of it the
// socket takes from where the body's bytes lie at once is left out; the rest (all of it when the
// body's source lends no mapping) is copied into the chunk, the body's bytes read from its file.
// A reset stream gets an empty last chunk that carries it through its end steps. 1 made, 0 the
// window is shut (the writer waits for it), -1 failure.
int body_chunk(cli_t *c, kiv_body_piece lead) {
  http_v2_connection *h2c = c->h2c;
  h2_out_s &o = h2_out(c);
  const bool reset = is_closed_by_rst_stream(c) != 0;
  int64_t send = 0;
  // A body with nothing left (its file failed: source_failed) needs no window for its empty end.
  if (!reset && o.body.left > 0) {
    const int win = get_send_window_for_h2(c);
    if (win < 0) return -1;
    if (win == 0) {
      block_for_window(c);
      return 0;
    }
    // The lead shares the chunk's buffer with the frames.
    send = std::min<int64_t>({win, o.body.left, H2_FILE_CHUNK - static_cast<int64_t>(lead.len)});
  }
  const bool last = reset || send == o.body.left;
  const int64_t frame_max = h2c->settings_client.max_frame_size;
  unsigned char hdrs[kChunkFrames][H2_FRAME_HDR];
  kiv_body_piece pieces[kChunkPieces];
  int n = 0;
  size_t total = lead.len;
  if (lead.len > 0) pieces[n++] = lead;
  for (int64_t left = send, frames = 0; left > 0; ++frames) {
    const auto piece = static_cast<uint32_t>(std::min(frame_max, left));
    left -= piece;
    h2_put_frame_hdr(hdrs[frames], piece, H2_DATA, last && left == 0 ? H2_FLAG_END_STREAM : 0, o.served.sid);
    pieces[n++] = kiv_body_piece{hdrs[frames], H2_FRAME_HDR};
    pieces[n++] = kiv_body_piece{nullptr, piece};
    total += H2_FRAME_HDR + piece;
  }
  const ssize_t taken = send > 0 ? write_pieces(c, o.body, pieces, n, total) : 0;
  // Nothing of the chunk left, so the frames on the connection are whole: the stream alone ends.
  if (taken == kSourceCut && lead.len == 0) return source_failed(c);
  if (taken < 0) return -1;
  header_t *hp = take_chunk();
  if (hp == nullptr) return -1;
  const ssize_t size = kiv_body_rest(o.body, pieces, n, static_cast<size_t>(taken), reinterpret_cast<unsigned char *>(hp + 1));
  if (size < 0) {
    // A file shorter than when its reply was planned cannot give the length the header named.
    if (errno == 0) ovlog(OVLOGGER_KIV, OVLOG_INFO, "[ERR-05007] An unexpected file size occurred. path=%s", kivc_paths(c)->realpath);
    else ovlog(OVLOGGER_KIV, OVLOG_INFO, "[ERR-05006] File read failed. errno=%d path=%s", errno, kivc_paths(c)->realpath);
    recycle_chunk(hp);
    // A frame the socket took in part can only be ended with the connection; a HEADERS frame
    // encoded for the lead and never sent would leave the client's header table behind ours.
    return taken == 0 && lead.len == 0 ? source_failed(c) : -1;
  }
  take_window(c, static_cast<int>(send));
  kiv_body_taken(o.body, send);
  if (last) o.body.left = 0;
  set_http_hp(hp, static_cast<int>(OVMSG_HDR_SIZE + static_cast<size_t>(size)));
  hp->msgtype = last ? static_cast<int>(OVREPLY_KEEP) : static_cast<int>(HTTP_REPLY_PART);
  hp->type = KIVP_HDR_TYPE;
  hp->svci.len = static_cast<int>(size);
  // A HEADERS packet that led the chunk went out in it.
  kiv_cli_set_reply(c, hp);
  c->wlength = 0;
  o.framed_hp = o.body_chunk = hp;
  return 1;
}

// Whether hp, the framed packet about to be written, is the HEADERS frame of a file body whose
// first chunk may be made now: nothing of it is out, nothing waits to go before the body, the
// stream is open and its window too. The two then go out in one write (one TLS record for a
// small body).
bool head_leads_chunk(cli_t *c, const header_t *hp) {
  http_v2_connection *h2c = c->h2c;
  if (h2_out(c).body.left <= 0 || h2_out(c).send_blocked) return false;
  if (hp->msgtype != HTTP_REPLY_PART || c->wlength != 0 || hp->svci.len <= 0 || static_cast<size_t>(hp->svci.len) > kLeadMax) return false;
  if (kiv_cli_wq_of(c).head != nullptr || h2c->ctl.head != nullptr) return false;
  // One look in the table for what is_closed_by_rst_stream and the stream's window both need.
  const uint32_t sid = h2_out(c).served.sid;
  const stream_node_s *n = get_node_by_id(sid, h2c);
  const bool upgraded_first = sid == 1 && (c->clitype & CLITYPE_H2_UPGRADE) != 0;
  if (!upgraded_first && (n == nullptr || (n->state & H2_NODE_RESET) != 0)) return false;
  const stream_s *s = n != nullptr ? n->stream : nullptr;
  return s != nullptr && s->send_window > 0 && h2c->send_window > 0;
}

// A final reply is out: the stream ends and the next completed one may start.
void end_of_reply(cli_t *c, int msgtype) {
  http_v2_connection *h2c = c->h2c;
  if (msgtype == HTTP_REPLY_LAST) h2_overhead_credit(h2c, H2_OVERHEAD_REQUEST_CREDIT);
  const uint32_t sid = h2_out(c).served.sid;
  stream_node_s *n = get_node_by_id(sid, h2c);
  if (n != nullptr && n->stream != nullptr && (n->state & (H2_NODE_END_STREAM | H2_NODE_RESET)) == 0) {
    // Answered before the client ended its request (a body refused, a back end that replied
    // early): RST_STREAM NO_ERROR tells it to stop sending the rest. Queued only: this writer
    // sends it next.
    h2_queue_rst_stream(h2c, sid, H2_NO_ERROR);
    // Queuing the reset may have changed the table: the node is looked up again.
    n = get_node_by_id(sid, h2c);
  }
  if (n != nullptr && n->stream != nullptr) clear_stream_node(n, h2c);
  h2_out_s &o = h2_out(c);
  h2_drop_announced(&o);
  o.head_kept = false;
  o.body = kiv_body{};
  o.framed_end = nullptr;
  o.served.stream_pending = 0;
  o.served.headers_send = 0;
  o.served.sid = 0;
  kiv_fold_timeout(keep_alive_timeout(c));
  cli_t *conn = h2c->clip;
  // A slot ends with its stream; the connection record waits for its next one.
  if (h2_is_slot(c)) connectionCloseWithCaller(c, 0);
  arm_read(conn);
  // The read pass that serves its streams in the connection record takes the next one itself
  // (its mark is read first: it costs no look at the record).
  if (!h2c->completed.empty() && conn->ev != nullptr && (h2_is_slot(c) || (!h2c->serving_in_record && !h2_client_busy(conn)))) {
    // Started from the loop rather than from inside this writer: the connection record takes
    // the next stream when it is free, slots take the others.
    h2c->served.processing_completed_stream = 1;
    ovev_inject_read_event(conn->ev);
  }
}

}  // namespace

int h2_head_end(const char *plain, int from, int len) {
  // Each line has one CR: a search for it runs at memchr's pace, where a general substring
  // search sets up its tables anew for every reply.
  const char *p = plain + from;
  const char *const end = plain + len;
  while (end - p >= 4) {
    p = static_cast<const char *>(std::memchr(p, '\r', static_cast<size_t>(end - p - 3)));
    if (p == nullptr) return -1;
    if (p[1] == '\n' && p[2] == '\r' && p[3] == '\n') return static_cast<int>(p - plain) + 4;
    ++p;
  }
  return -1;
}

int response_headers_getline(const char *buf, int len) {
  // A search for the CR alone runs at memchr's pace; a general substring search costs more per
  // line than the rest of the head's conversion, and this runs for every line of every reply.
  const char *last = buf + len - 1;  // a CR here has no LF after it
  for (const char *p = buf; p < last; ++p) {
    p = static_cast<const char *>(std::memchr(p, '\r', static_cast<size_t>(last - p)));
    if (p == nullptr) return -1;
    if (p[1] == '\n') return static_cast<int>(p - buf);
  }
  return -1;
}

int parse_headers(const char *plain, int len, h2_nv *list) {
  const ov_reply_head *h = parsed_head(plain, len);
  if (h == nullptr) return -1;
  thread_local std::string copy;
  copy.assign(h->http1_text());
  return h2_head_record_list(*h, copy.data(), list);
}

// One allocation: this record, the n entries, then the block with its names lower-cased (the
// entries point into it).
struct h2_head_fields {
  int holders;
  int block_len;
  int n;
  size_t bytes;
  h2_nv *list() { return reinterpret_cast<h2_nv *>(this + 1); }
  const h2_nv *list() const { return reinterpret_cast<const h2_nv *>(this + 1); }
};

h2_head_fields *h2_head_fields_make(const char *block, int len) {
  if (block == nullptr || len < 0) return nullptr;
  // The block read as the head it stands in: a status line of its own before it, the empty
  // line after it (a block with an empty line in it would end the head early: none has one).
  h2_joined whole{"HTTP/1.1 200 OK\r\n", std::string_view(block, static_cast<size_t>(len)), "\r\n"};
  thread_local ov_reply_head h;
  if (ov_reply_head_parse(whole.data(), whole.size(), ov_head_form::status_line, &h, nullptr) != static_cast<int>(whole.size()))
    return nullptr;
  std::string copy(h.http1_text());
  h2_nv scratch[H2_RESPONSE_FIELDS];
  const int n = h2_head_record_list(h, copy.data(), scratch);
  if (n < 0) return nullptr;
  // Entry 0 (":status") is the stand-in's: each answer gives its own.
  const int count = n - 1;
  const size_t bytes = sizeof(h2_head_fields) + static_cast<size_t>(count) * sizeof(h2_nv) + copy.size();
  auto *f = static_cast<h2_head_fields *>(OVMEM_ALLOC(bytes, "HTTP/2 stored fields", OVMEM_HTTPCACHE));
  if (f == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(bytes), OVLOG_POS);
    return nullptr;
  }
  *f = h2_head_fields{1, len, count, bytes};
  char *own = reinterpret_cast<char *>(f->list() + count);
  std::memcpy(own, copy.data(), copy.size());
  for (int i = 0; i < count; ++i) {
    const h2_nv &from = scratch[i + 1];
    f->list()[i] = h2_nv{own + (from.name - copy.data()), from.nlen, own + (from.value - copy.data()), from.vlen};
  }
  return f;
}

void h2_head_fields_drop(h2_head_fields *f) {
  if (f != nullptr && --f->holders == 0) OVMEM_FREE(f);
}

size_t h2_head_fields_bytes(const h2_head_fields *f) { return f != nullptr ? f->bytes : 0; }

int h2_head_fields_block(const h2_head_fields *f) { return f != nullptr ? f->block_len : 0; }

void h2_drop_announced(h2_out_s *o) {
  kiv_msg_hold(o->announced_hp, nullptr);
  h2_head_fields_drop(o->announced);
  o->announced = nullptr;
}

void h2_announce_head_fields(cli_t *c, header_t *hp, h2_head_fields *f) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr) return;
  h2_drop_announced(&h2_out(c));
  // Only a shared packet can be held; the hold keeps its address from being reused by another
  // packet while the announcement stands.
  if (f == nullptr || hp == nullptr || (hp->svci.flags & HP_FLAG_SHARED) == 0 || hp->msgtype >= OVMSG_REPLY_ERR) return;
  hp->etc++;
  f->holders++;
  h2_out(c).announced_hp = hp;
  h2_out(c).announced = f;
}

const ov_reply_head *h2_head_rest(const char *plain, int hdrlen, int from) {
  const int at = response_headers_getline(plain, hdrlen);
  if (at < 0 || from < at + 2 || from > hdrlen) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00603] Failed to get status line.");
    return nullptr;
  }
  h2_joined rest{std::string_view(plain, static_cast<size_t>(at) + 2),
                 std::string_view(plain + from, static_cast<size_t>(hdrlen - from))};
  return parsed_head(rest.data(), static_cast<int>(rest.size()));
}

int h2_head_list(const ov_reply_head &rest, char *text, const h2_head_fields *f, h2_nv *list) {
  h2_nv own[H2_RESPONSE_FIELDS];
  const int n = h2_head_record_list(rest, text, own);
  if (n < 0) return -1;
  const int stored = f != nullptr ? f->n : 0;
  if (n + stored > H2_RESPONSE_FIELDS) return -1;
  list[0] = own[0];
  if (stored > 0) std::copy(f->list(), f->list() + stored, list + 1);
  std::copy(own + 1, own + n, list + 1 + stored);
  return n + stored;
}

int h2_head_record_list(const ov_reply_head &h, char *text, h2_nv *list) {
  const std::string_view digits = h.status_digits();
  if (digits.size() != 3 || h.status() < 100 || h.status() > 599) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00603] Failed to get status line.");
    return -1;
  }
  const char *const base = h.http1_text().data();
  list[0] = h2_nv{":status", 7, text + (digits.data() - base), 3};
  int n = 1;
  for (int i = 0; i < h.count(); ++i) {
    if (h.raw(i)) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00604] Failed to get response header.");
      return -1;
    }
    const std::string_view name = h.name(i);
    const std::string_view value = h.value(i);
    char *lower = text + (name.data() - base);
    for (size_t k = 0; k < name.size(); ++k)
      if (lower[k] >= 'A' && lower[k] <= 'Z') lower[k] = static_cast<char>(lower[k] - 'A' + 'a');
    if (hop_field(lower, name.size())) continue;
    if (n == H2_RESPONSE_FIELDS) return -1;
    list[n++] = h2_nv{lower, name.size(), text + (value.data() - base), value.size()};
  }
  return n;
}

namespace {

// The stream's head record, taken from the connection's spares or made (null: no memory).
ov_reply_head *own_record(cli_t *c, h2_out_s &o) {
  if (o.head != nullptr) return o.head.get();
  auto &spares = c->h2c->spare_heads;
  if (!spares.empty()) {
    o.head = std::move(spares.back());
    spares.pop_back();
  } else {
    o.head.reset(new (std::nothrow) ov_reply_head);
  }
  return o.head.get();
}

}  // namespace

ov_reply_head *h2_head_record(cli_t *c) {
  if (c->h2c == nullptr) return nullptr;
  h2_out_s &o = h2_out(c);
  o.head_kept = false;
  return own_record(c, o);
}

ov_reply_head *h2_pending_head(cli_t *c) {
  if (c->h2c == nullptr) return nullptr;
  h2_out_s &o = h2_out(c);
  return o.head_kept ? o.head.get() : nullptr;
}

void h2_keep_head(cli_t *c, const ov_reply_head &h) {
  if (c->h2c == nullptr) return;
  h2_out_s &o = h2_out(c);
  // A head built in the stream's own record is kept as it is; one the record holds already (the
  // same shared answer again) is not copied again.
  if (&h != o.head.get()) {
    // Without the record the frame is encoded from the text.
    if (own_record(c, o) == nullptr) return;
    if (!o.head->same_as(h)) *o.head = h;
  }
  o.head_kept = true;
}

int get_send_window_for_h2(cli_t *c) {
  stream_s *s = nullptr;
  return served_send_window(c, &s);
}

namespace {

// A reply packet of record r (the connection record, or a slot) is at r->whp: r->whp becomes
// the frames that go out for it. 1 framed, 0 it waits for the window (back at the head of r's
// queue), -1 failure (r->whp released).
int frame_packet(cli_t *r) {
  h2_out_s &o = h2_out(r);
  header_t *hp = r->whp;
  if (hp != o.framed_hp) {
    // One look in the table for what is_closed_by_rst_stream and the stream's window both need.
    const uint32_t sid = o.served.sid;
    stream_node_s *n = get_node_by_id(sid, r->h2c);
    const bool upgraded_first = sid == 1 && (r->clitype & CLITYPE_H2_UPGRADE) != 0;
    if (!upgraded_first && (n == nullptr || (n->state & H2_NODE_RESET) != 0)) {
      // The client reset the stream: the reply passes through its end steps unwritten. A
      // shared answer is left as it is for its other clients: an empty packet of its own kind
      // stands in for it.
      if ((hp->svci.flags & (HP_FLAG_CACHED | HP_FLAG_SHARED)) != 0) {
        auto *empty = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE, "HTTP/2 stream end", OVMEM_HEADER));
        if (empty == nullptr) {
          ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(OVMSG_HDR_SIZE), OVLOG_POS);
          kiv_cli_set_reply(r, nullptr);
          return -1;
        }
        set_http_hp(empty, OVMSG_HDR_SIZE);
        empty->msgtype = hp->msgtype;
        empty->type = hp->type;
        kiv_cli_set_reply(r, empty);
        hp = empty;
      }
      hp->svci.len = 0;
      o.framed_hp = hp;
    } else {
      const int f = frame_reply(r, n != nullptr ? n->stream : nullptr);
      if (f < 0) {
        kiv_cli_set_reply(r, nullptr);
        return -1;
      }
      if (f == 0) {
        // The reply waits for the window at the head of the queue; without a cell for it the
        // stream cannot be answered, so the connection ends rather than losing the reply.
        if (queue_first(r, hp) < 0) {
          ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof(cmsg_t)), OVLOG_POS);
          kiv_cli_set_reply(r, nullptr);
          return -1;
        }
        r->whp = nullptr;
        block_for_window(r);
        return 0;
      }
      hp = r->whp;
    }
  }
  if (hp == o.framed_hp && head_leads_chunk(r, hp)) {
    // The HEADERS frame of a file body goes out with its first chunk.
    const int f = body_chunk(r, kiv_body_piece{reinterpret_cast<const unsigned char *>(hp + 1), static_cast<size_t>(hp->svci.len)});
    if (f < 0) {
      o.framed_hp = nullptr;
      kiv_cli_set_reply(r, nullptr);
      return -1;
    }
  }
  return 1;
}

// Whether record r has a reply packet to frame now: one waiting, or a file body with window.
bool has_output(const cli_t *r) {
  const h2_out_s &o = h2_out(r);
  if (r->whp != nullptr) return true;
  return !o.send_blocked && (kiv_cli_wq_of(r).head != nullptr || o.body.left > 0);
}

// The next frames of the records with output, taken in turn from the one after the record
// served last (the connection record counts as the first), into c->whp: a slot's framed packet
// moves to the connection record, which writes it for the slot. 1 ready, 0 none, -1 failure.
int take_next(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  const size_t n = h2c->slots.size() + 1;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = (h2c->turn + i) % n;
    cli_t *r = at == 0 ? c : h2c->slots[at - 1];
    if (!has_output(r)) continue;
    if (r->whp == nullptr) {
      header_t *next = dequeue_cli_q(r);
      if (next != nullptr) {
        r->whp = next;
        r->wlength = 0;
      } else {
        const int f = body_chunk(r);
        if (f < 0) return -1;
        if (f == 0) continue;
      }
    }
    const int f = frame_packet(r);
    if (f < 0) return -1;
    if (f == 0) continue;
    h2c->turn = static_cast<uint32_t>((at + 1) % n);
    if (r != c) {
      c->whp = r->whp;
      c->wlength = 0;
      r->whp = nullptr;
      h2c->moved_hp = c->whp;
      h2c->writing_for = r;
    }
    return 1;
  }
  return 0;
}

// What follows a slot's packet once it is out: its stream's end, its proxied exchange read on,
// its static body's next piece. Each may end the slot; the connection goes on.
void after_slot_write(cli_t *r, int msgtype) {
  kivc_set_errmsg(r, nullptr);
  if (final_reply(msgtype)) {
    if (kiv_h2_hooks.rproxy_end_stream(r) < 0) return;
    end_of_reply(r, msgtype);
    return;
  }
  if (kiv_rproxy_type(r) == RPROXY_CLIENT && kiv_rproxy_of(r).ctx != nullptr && kiv_cli_wq_of(r).head == nullptr) {
    kiv_core_hooks.rproxy_check_end_response(r);
    return;
  }
  const h2_out_s &o = h2_out(r);
  // A transfer that failed may have ended the slot already (its record is cleared then).
  if (msgtype == HTTP_REPLY_PART && kiv_aworker_of(r).status == AWORKER_STATIC && kiv_cli_wq_of(r).head == nullptr && r->whp == nullptr &&
      !o.send_blocked && o.body.left == 0 && kiv_core_hooks.static_transfer(r) < 0 &&
      h2_is_slot(r) && r->h2c != nullptr)
    connectionCloseWithCaller(r, 1);
}

// The writer's loop runs (counted, for the slots' replies that come meanwhile); the count goes
// back as the loop returns, unless the connection ended under it.
struct writer_run {
  explicit writer_run(cli_t *c) : c_(c), h2c_(c->h2c) { ++h2c_->writer_runs; }
  ~writer_run() {
    if (c_->h2c == h2c_) --h2c_->writer_runs;
  }
  writer_run(const writer_run &) = delete;
  writer_run &operator=(const writer_run &) = delete;

 private:
  cli_t *c_;
  http_v2_connection *h2c_;
};

// The writer's loop over the connection's packets: control frames first, then the records'
// frames in turn. The results of kiv_h2_reply_to_client.
int write_packets(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  const writer_run run(c);
  for (;;) {
    if (c->whp == nullptr) {
      if (header_t *ctl = ovmsg_queue_pop(&h2c->ctl)) {
        c->whp = ctl;
        c->wlength = 0;
      } else {
        const int f = take_next(c);
        if (f < 0) {
          kiv_cli_set_reply(c, nullptr);
          h2c->moved_hp = nullptr;
          connectionCloseWithCaller(c, 1);
          return -1;
        }
        if (f == 0) return 1;
      }
    } else if (c->whp->msgtype != H2_CONTROL && c->whp != h2c->moved_hp && c->whp != h2_out(c).framed_hp) {
      // A reply of the connection record's own stream, queued straight into the record.
      const int f = frame_packet(c);
      if (f < 0) {
        connectionCloseWithCaller(c, 1);
        return -1;
      }
      if (f == 0) continue;
    }
    header_t *hp = c->whp;
    const bool moved = hp == h2c->moved_hp;
    // Whose frames these are: the connection record's, a slot's (null once that slot ended: the
    // frames still go out whole, the connection's next frame would be garbage otherwise), or
    // nobody's (a control frame).
    cli_t *owner = moved ? h2c->writing_for : hp->msgtype == H2_CONTROL ? nullptr : c;
    const int msgtype = hp->msgtype;
    cli_t *const of = moved ? (owner != nullptr ? owner : c) : nullptr;
    if (c->wlength != 0 || !gather_packet(c, hp, of != nullptr ? of : c)) {
      // Too large to join the gathered frames: they go first, then this packet by itself.
      if (h2_gather_waits(h2c)) {
        if (!gather_flush(c)) return -1;
        if (h2c->gather_blocked) return 0;
      }
      const int r = kiv_write_reply_step(c, 0, of);
      if (r < 1) return r;
      if (r == 1) return 0;
    }
    if (moved) {
      h2c->moved_hp = nullptr;
      h2c->writing_for = nullptr;
    }
    h2_out_s *o = owner != nullptr ? &h2_out(owner) : nullptr;
    if (o != nullptr && hp == o->framed_hp) o->framed_hp = nullptr;
    // A chunk or an end packet of the connection's own goes back for the next reply; any other
    // packet is released.
    if (o != nullptr && hp == o->body_chunk) {
      o->body_chunk = nullptr;
      c->whp = nullptr;
      recycle_chunk(hp);
    } else if (o != nullptr && hp == o->framed_end && (hp->svci.flags & (HP_FLAG_CACHED | HP_FLAG_SHARED)) == 0) {
      o->framed_end = nullptr;
      c->whp = nullptr;
      recycle_end(hp);
    }
    kiv_cli_set_reply(c, nullptr);
    c->wlength = 0;
    if (owner == nullptr) continue;
    if (owner != c) {
      owner->lotime = _current_time;
      after_slot_write(owner, msgtype);
      if (c->fd < 0 || c->h2c != h2c) return -1;
      continue;
    }
    kivc_set_errmsg(c, nullptr);
    if (final_reply(msgtype)) {
      // The stream's last frame is out: its proxied exchange ends with it, whatever else the
      // connection has queued, before the stream is cleared.
      if (kiv_h2_hooks.rproxy_end_stream(c) < 0) return -1;
      end_of_reply(c, msgtype);
      continue;
    }
    // A piece of a proxied reply is out: the upstream is read again once nothing of the reply
    // waits to be written.
    if (kiv_rproxy_type(c) == RPROXY_CLIENT && kiv_rproxy_of(c).ctx != nullptr && kiv_cli_wq_of(c).head == nullptr &&
        kiv_core_hooks.rproxy_check_end_response(c) < 0)
      return -1;
    // A static reply's piece is out: its next piece is read unless more waits to be written (a
    // body framed from its file goes on in this loop).
    if (msgtype == HTTP_REPLY_PART && kiv_aworker_of(c).status == AWORKER_STATIC && kiv_cli_wq_of(c).head == nullptr &&
        h2c->ctl.head == nullptr && !h2_out(c).send_blocked && h2_out(c).body.left == 0)
      return kiv_core_hooks.static_transfer(c) < 0 ? -1 : 1;
  }
}

}  // namespace

int kiv_h2_reply_to_client(cli_t *c) {
  if (h2_is_slot(c)) return h2_slot_reply(c);
  http_v2_connection *h2c = c->h2c;
  if (c->fd < 0) {
    kiv_cli_set_reply(c, nullptr);
    return -1;
  }
  c->lotime = _current_time;
  if (cli_stat_base != nullptr) cli_stat_base[c->no].lotime = _current_time;
  // Gathered bytes a full socket left go before anything else.
  if (h2c->gather_blocked) {
    h2c->gather_blocked = false;
    if (!gather_flush(c)) return -1;
    if (h2c->gather_blocked) return 0;
  }
  const int r = write_packets(c);
  if (c->fd < 0 || c->h2c != h2c || !h2_gather_waits(h2c) || h2c->gather_blocked) return r;
  // What this pass gathered: written at the end of the loop's pass when the loop holds the
  // writes, else now.
  if (gather_held) {
    if (!h2c->gather_due) {
      h2c->gather_due = true;
      gather_list.push_back(h2c);
    }
    return r;
  }
  return gather_flush(c) ? r : -1;
}

void h2_gather_hold() { gather_held = true; }

void h2_gather_release() {
  gather_held = false;
  h2_gather_flush();
}

void h2_gather_flush() {
  // A write may close its connection, which takes it off the list: one at a time from the end.
  while (!gather_list.empty()) {
    http_v2_connection *h2c = gather_list.back();
    gather_list.pop_back();
    h2c->gather_due = false;
    cli_t *c = h2c->clip;
    if (c->fd < 0 || c->h2c != h2c || !h2_gather_waits(h2c) || h2c->gather_blocked) continue;
    gather_flush(c);
  }
}

bool h2_output_waits(const cli_t &c) { return !h2_is_slot(&c) && h2_gather_waits(c.h2c); }

bool h2_gather_out(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (!h2_gather_waits(h2c)) return true;
  if (c->fd < 0) return false;
  h2c->gather_blocked = false;
  return gather_write(c) == 2;
}

void kiv_h2_client_closing(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr || h2_is_slot(c)) return;
  h2_gather_out(c);
  h2_gather_forget(h2c);
}

void h2_gather_forget(http_v2_connection *h2c) {
  if (h2c->gather_due) {
    h2c->gather_due = false;
    gather_list.erase(std::remove(gather_list.begin(), gather_list.end(), h2c), gather_list.end());
  }
  gather_give_back(h2c);
}

kiv_body *kiv_h2_frame_body(cli_t *c, header_t *head, const kiv_body &body) {
  h2_out(c).body = body;
  kiv_send_to_cli(c, head);
  if (c->fd < 0 || c->h2c == nullptr) return nullptr;
  kiv_body &rest = h2_out(c).body;
  rest.map = nullptr;
  return rest.left > 0 ? &rest : nullptr;
}

void kiv_h2_resume_write(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr || !h2c->resume_write) return;
  h2c->resume_write = 0;
  h2c->send_blocked = 0;
  c->flags &= ~CLI_HOLD_WRITE;
  for (cli_t *s : h2c->slots) {
    h2_out(s).send_blocked = 0;
    s->flags &= ~CLI_HOLD_WRITE;
  }
}
