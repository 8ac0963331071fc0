// The socket side of HTTP/1 intake: one read per call into the client ring (or straight into the
// request packet for a Content-Length body), then the pure parsers as far as the buffered bytes
// go; once the head is complete and its caller's steps passed, the body's framing.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/kiv_core_access.h"
#include "core/kiv_core_cmd.h"
#include "kiv.h"
#include "tls/kiv_tls.h"
#include "kiv_http1.h"
#include "ovcharset.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovreply.h"
#include "http1/kiv_http1_hooks.h"
#include "ovsvrtype.h"

namespace {

// The NODE-only words live in node_options: options holds the allowed server types, whose ZSV
// bit is on by default.
int node_option(int bit) { return node() != nullptr && (node()->node_options & bit) != 0 ? 1 : 0; }

const svr_info_t *chosen_server(const cli_t *c) {
  const bool ok = c->svri >= 0 && _shmc.svr != nullptr && node() != nullptr && c->svri < node()->svr_count;
  return ok ? &_shmc.svr[c->svri] : nullptr;
}

int read_buf_size() {
  return _shmc.sysinfo != nullptr && _shmc.sysinfo->kiv_thread_count > 0 && _shmc.kiv_thread != nullptr
             ? _shmc.kiv_thread[0].read_buf_size
             : 0;
}

// Payload of one body piece: an upload's pieces go to disk in ReadBufSize steps; a reverse
// proxy's in the HttpInbufSize of the chosen route (16,384 before one is chosen); a server
// process takes them in its HttpInbufSize (8,192 when no server is chosen).
int piece_size_for(const cli_t *c) {
  if (c->svrtype == SVRTYPE_HTML) return read_buf_size();
  if (c->svrtype == SVRTYPE_RPROXY) {
    const reverse_proxy_info_t *rp = kiv_rproxy_of(c).rp_shminfo;
    return rp != nullptr ? rp->http_inbuf_size : HTTP_HDR_NEW_PACKET_ASIZE;
  }
  const svr_info_t *s = chosen_server(c);
  return s != nullptr ? s->http_inbuf_size : 8192;
}

// One read from the client: plain, or through the TLS layer, which hands it to a worker and
// answers EAGAIN until the worker's result is collected.
ssize_t cli_read(cli_t *c, char *buf, size_t size) {
  if (c->ssl != nullptr) return ovSSL_read_from_cli(c, buf, static_cast<int>(size));
  // A socket receive skips the file layer's checks that read passes through on every request;
  // a descriptor that is no socket (a test's pipe) is read as a file.
  const ssize_t n = ovsock_recv(c->fd, buf, size);
  return n < 0 && errno == ENOTSOCK ? read(c->fd, buf, size) : n;
}

// One read into the free end of the body piece in c->rhp: 2 with the count in *got (added to the
// piece and the request's bytes), else the reader's result, the piece freed when the connection
// ended or failed.
int read_into_piece(cli_t *c, int *got) {
  errno = 0;
  char *at = reinterpret_cast<char *>(c->rhp + 1) + c->rhp->svci.len;
  const ssize_t n = cli_read(c, at, static_cast<size_t>(c->rhp->asize - c->rhp->svci.len));
  if (n < 1) {
    const int r = read_error_or_close(c, n);
    if (r == 0 || r == -1) kivc_set_request(c, nullptr);
    return r;
  }
  *got = static_cast<int>(n);
  c->rhp->svci.len += *got;
  c->request_byte += *got;
  return 2;
}

// Records the TLS library already holds stay announced (the last read marked them): no socket
// event will bring them when reading resumes.
void stop_reading(cli_t *c) {
  if (c->ev != nullptr) ovev_clear_read(c->ev);
  if (c->ssl == nullptr) c->ssl_read_pending = 0;
}

// The first bytes of a request start its header clock and count it.
void first_bytes(cli_t *c) {
  if ((c->flags & CLI_HEADER_DONE) != 0 || c->req_stime != 0) return;
  c->req_stime = _current_time;
  if (_shms.kiv != nullptr) _shms.kiv[my_kivi].requests++;
  if (cli_stat_t *st = stat_of(c)) st->requests++;
  if (node() != nullptr) kiv_fold_timeout(node()->request_header_timeout);
}

}  // namespace

namespace {

int64_t content_length(const header_t *hp) {
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(hp->txclii)) << 32 |
                              static_cast<uint32_t>(hp->clen));
}

// Bytes behind a complete request belong to the next one: it waits in the ring until the reply
// is out. Blank bytes between requests are dropped first.
void keep_next_request(cli_t *c) {
  if (c->rembyte > 0) consume_white_spaces_remdata(c);
  if (c->rembyte > 0) {
    c->flags |= CLI_PIPELINED_REQ;
    stop_reading(c);
    return;
  }
  clear_read_fields(c);
}

int ring_alloc(cli_t *c) {
  const int size = kiv_ring_size();
  if (kiv_cli_ring_take(c, size) > 0) return 1;
  kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
  return -1;
}

int read_error(cli_t *c) {
  errno = 0;
  return read_error_or_close(c, -1);
}

// The request goes ahead of its body with the body bytes that came with the head. An upload to
// the static server, or a body for a reverse proxy or an engine, follows in pieces
// (read_climsg_data_cont, message 303), so no such body is ever held whole in memory. Any other
// server process reads the rest from the client socket handed to it with the request (message
// 302); the handler reads no more of this body, so its body clock stops here and the process's
// own time limit covers the rest.
int request_ahead_of_body(cli_t *c, int64_t L, int msgtype) {
  const int at = c->rhp->svci.len;
  const int buffered = c->rembyte;
  if (copy_remdata_to_rhp(c) < 0) return kivc_http_error(c, 500, "[ERR-00058] Realloc failed.");
  c->rhp->svci.len += buffered;
  http_hdr *rq = request_of(c->rhp);
  rq->content = at;
  rq->plen = buffered;
  rq->clen = L;
  clear_read_fields(c);
  c->rhp->msgtype = msgtype;
  if (msgtype == HTTP_REQUEST_FD) {
    c->flags |= CLI_BODY_FORWARDED;
    c->req_body_stime = 0;
    return 2;
  }
  c->flags |= CLI_REQ_CONT;
  c->lcont_rembyte = L - buffered;
  return 2;
}

int body_in_packet_done(cli_t *c) {
  const int64_t L = content_length(c->rhp);
  http_hdr *rq = request_of(c->rhp);
  rq->content = static_cast<int>(c->rhp->svci.len - L);
  rq->plen = static_cast<int>(L);
  rq->clen = L;
  clear_read_fields(c);
  c->req_body_stime = 0;
  c->flags |= CLI_BODY_DONE;
  return 2;
}

int expect_continue(cli_t *c) {
  if ((c->rhp->svci.flags & KIVP_RQ_EXPECT_CONTINUE) == 0 || c->protono < HTTP_PROTO_11) return 0;
  return send_http_100_continue(c) < 0 ? -1 : 0;
}

}  // namespace

kiv_body_in kiv_body_in_of(const cli_t *c) {
  kiv_body_in in{};
  in.clen = content_length(c->rhp);
  in.buffered = c->rembyte;
  in.used = c->rhp->svci.len;
  in.asize = c->rhp->asize;
  in.svrtype = c->svrtype;
  in.method = c->method;
  in.tls = (c->clitype & CLITYPE_TLS) != 0 ? 1 : 0;
  in.process_incomplete = node_option(NODE_OPT_PROCESS_INCOMPLETE);
  in.read_buf_size = read_buf_size();
  // A file-gateway section's upload goes to disk in pieces like a PUT: marks set with the URI
  // section, before the body is framed.
  const int rqflags = c->rhp->svci.flags;
  in.posvc = (rqflags & KIVP_RQ_POSVC_SECTION) != 0 ? 1 : 0;
  in.posvc_upload = in.posvc != 0 && c->method == OV_METHOD_POST && (rqflags & KIVP_RQ_POSVC_MAINPROC) == 0 ? 1 : 0;
  // Every server group is this node's own; a reverse proxy's matched route stands for the chosen
  // server (its piece threshold is fixed).
  if (c->svrtype == SVRTYPE_RPROXY) {
    in.server_chosen = in.local_group = 1;
  } else if (const svr_info_t *s = chosen_server(c); s != nullptr) {
    in.server_chosen = in.local_group = 1;
    in.http_inbuf_size = s->http_inbuf_size;
  }
  return in;
}

namespace {

// Content-Length framing once the head is complete. An ADMIN connection never gets 100 Continue
// for it.
int content_length_body(cli_t *c, bool rest) {
  const int64_t L = content_length(c->rhp);
  const int mode = kiv_body_mode(c, kiv_body_in_of(c));
  if (mode < 0) return mode;
  http_hdr *rq = request_of(c->rhp);
  if (mode == KIV_BODY_NONE) {
    keep_next_request(c);
    rq->content = -1;
    rq->plen = 0;
    rq->clen = 0;
    return 2;
  }
  if (mode == KIV_BODY_WHOLE) {
    const int at = c->rhp->svci.len;
    if (copy_rdata_to_rhp(c, static_cast<int>(L)) < 0) return kivc_http_error(c, 500, "[ERR-00058] Realloc failed.");
    rq = request_of(c->rhp);
    rq->content = at;
    rq->plen = static_cast<int>(L);
    rq->clen = L;
    keep_next_request(c);
    if ((c->flags & CLI_PIPELINED_REQ) == 0) c->req_body_stime = 0;
    c->flags |= CLI_BODY_DONE;
    return 2;
  }
  if (!rest && expect_continue(c) < 0) return -1;
  if (mode == KIV_BODY_PIECES) return request_ahead_of_body(c, L, HTTP_REQUEST_STREAM);
  if (mode == KIV_BODY_FORWARD) return request_ahead_of_body(c, L, HTTP_REQUEST_FD);
  const int64_t need = c->rhp->svci.len + L;
  if (need > c->rhp->asize && ovmsg_grow_slack(&c->rhp, need, 0, "client request", OVMEM_HEADER) < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00091] realloc failed. size=%d %s", static_cast<int>(need + OVMSG_HDR_SIZE),
          OVLOG_POS);
    return kivc_http_error(c, 500, "[ERR-00008] Realloc failed. {size=%d}", static_cast<int>(need + OVMSG_HDR_SIZE));
  }
  const int buffered = c->rembyte;
  if (copy_remdata_to_rhp(c) < 0) return kivc_http_error(c, 500, "[ERR-00058] Realloc failed.");
  c->rhp->svci.len += static_cast<int>(L);  // the rest of the body lands in the reserved space
  c->line_start = nullptr;
  c->rembyte = static_cast<int>(L - buffered);
  return read_climsg_data(c);
}

// After the de-chunking decoder finished the body.
int chunked_done(cli_t *c, int r) {
  if (r == 2) keep_next_request(c);
  return r;
}

// ---- A chunked body streamed to a reverse proxy ----
//
// The body goes upstream in its own chunked framing, validated as it passes: each read lands in
// the packet at hand (the request itself, then one piece per read), the in-packet decoder
// validates from coffset, and the packet goes on carrying just the validated bytes. An
// incomplete size or line-end left behind them waits in the client ring and opens the next piece.

// The decoder's positions over the packet at hand, validation starting at `from`.
int stream_ring(cli_t *c, int from) {
  kiv_chunked_s *k = kiv_chunked_take(c);
  if (k == nullptr) return -1;
  k->rbp = reuse_reqbuf_t{};
  k->rbp.coffset = k->rbp.roffset = from;
  k->streaming = true;
  return 1;
}

// The read position after the packet's last byte; a full packet is a wrapped ring, so the
// decoder's view of what is available stays right.
void stream_filled(cli_t *c) {
  reuse_reqbuf_t *rbp = kiv_stream_rbp(c);
  rbp->roffset = c->rhp->svci.len;
  if (rbp->roffset >= c->rhp->asize) {
    rbp->roffset -= c->rhp->asize;
    rbp->endturn |= RBP_READ_WRAPPED;
  }
}

// After the decoder ran over the packet: 2 the packet goes on with its validated bytes (the
// unvalidated rest waits in the client ring), 1 nothing validated yet (the packet keeps filling;
// a head goes at once regardless), -2 refused.
int stream_split(cli_t *c, int r, bool head) {
  if (r != 2) return r;
  if ((c->flags & CLI_CHUNKED) == 0) return 2;  // the body ended; the decoder kept what follows
  const reuse_reqbuf_t *rbp = kiv_stream_rbp(c);
  if (rbp->writable_msg == 0 && !head) return 1;
  const int end = (rbp->endturn & RBP_CHECK_WRAPPED) != 0 ? rbp->coffset + c->rhp->asize : rbp->coffset;
  const int rest = c->rhp->svci.len - end;
  if (rest > 0) {
    std::memcpy(c->rdata, reinterpret_cast<const char *>(c->rhp + 1) + end, static_cast<size_t>(rest));
    c->rhp->svci.len = end;
  }
  c->rembyte = c->rlength = rest;
  c->line_start = c->rdata;
  return 2;
}

// An empty body piece becomes c->rhp: 1, or the error answer's result.
int open_body_piece(cli_t *c) {
  const int size = OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "client request", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
  }
  ovmsg_init(hp, KIVP_HDR_TYPE, HTTP_BODY_CONT);
  hp->asize = HTTP_HDR_NEW_PACKET_ASIZE;
  hp->svci.len = 0;
  c->rhp = hp;
  return 1;
}

// The head of a streamed chunked request: message 303 with the validated body bytes that came
// with it (301 when the whole body came). The back end gets the chunked framing as sent.
int stream_chunked_start(cli_t *c) {
  static constexpr char kChunked[] = "chunked";
  if (put_kivp_dhdr(c, "Transfer-Encoding", kChunked, static_cast<int>(sizeof kChunked - 1)) < 0) return -2;
  const int at = c->rhp->svci.len;
  if (stream_ring(c, at) < 0) return -1;
  c->rhp->msgtype = HTTP_REQUEST_STREAM;
  const int buffered = c->rembyte;
  if (copy_remdata_to_rhp(c) < 0) return kivc_http_error(c, 500, "[ERR-00058] Realloc failed.");
  c->rhp->svci.len += buffered;
  c->line_start = c->rdata;
  stream_filled(c);
  http_hdr *rq = request_of(c->rhp);
  rq->content = at;
  rq->plen = 0;
  rq->clen = 0;
  const int r = stream_split(c, parse_climsg_chunked_body_in_rhp(c), true);
  if (r != 2) return r;
  rq = request_of(c->rhp);
  rq->plen = c->rhp->svci.len - at;
  if ((c->flags & CLI_CHUNKED) == 0) {
    c->flags |= CLI_BODY_DONE;
    return 2;
  }
  return expect_continue(c) < 0 ? -2 : 2;
}

// A later read of a streamed chunked body: into the piece being filled (opened with what the
// client ring kept), then the decoder.
int stream_chunked_read(cli_t *c) {
  if (kiv_stream_rbp(c) == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00455] Client read buffer (rbp) is freed while trying to read data. clii=%d ",
          c->no);
    return read_error(c);
  }
  if (c->rhp == nullptr) {
    if (const int r = open_body_piece(c); r != 1) return r;
    const int kept = c->rembyte;
    if (kept > 0 && copy_remdata_to_rhp(c) < 0) return kivc_http_error(c, 500, "[ERR-00058] Realloc failed.");
    c->rhp->svci.len = kept;
    clear_read_fields(c);
    stream_ring(c, 0);
  }
  // A full piece with nothing validated holds an over-long line: the decoder refuses it.
  if (c->rhp->asize > c->rhp->svci.len) {
    int got = 0;
    const int r = read_into_piece(c, &got);
    if (r != 2) return r;
  }
  stream_filled(c);
  return stream_split(c, parse_climsg_chunked_body_in_rhp(c), false);
}

// ---- A chunked body that goes on in de-chunked pieces ----
//
// An engine that announced chunked bodies at registration, and an upload to the static server
// (PUT), take the request as soon as the first read is
// de-chunked; the rest follows de-chunked, one body piece per read (a ring's worth at most), so
// no such body is ever held whole. The dispatch frames an engine's pieces as version-2 pieces;
// the file writer appends an upload's pieces to its temporary file.

// Set from the registration of an engine that takes chunked bodies in version-2 pieces.
constexpr int kSvrChunkedPieces = 0x1000000;

bool engine_takes_chunked_pieces(const cli_t *c) {
  if (c->svrtype != SVRTYPE_ZSV || svr == nullptr) return false;
  const svr_info_t *s = chosen_server(c);
  return s != nullptr && (svr[c->svri].flags & kSvrChunkedPieces) != 0;
}

// A file-gateway section is always an engine's, so the static server's only upload is a PUT.
bool static_upload(const cli_t *c) { return c->svrtype == SVRTYPE_HTML && c->method == OV_METHOD_PUT; }

// The body is still incomplete after the head: the request goes now, marked chunked, carrying
// what was de-chunked so far.
int chunked_pieces_start(cli_t *c) {
  static constexpr char kChunked[] = "chunked";
  if (put_kivp_dhdr(c, "Transfer-Encoding", kChunked, static_cast<int>(sizeof kChunked - 1)) < 0) return -2;
  http_hdr *rq = request_of(c->rhp);
  const int got = static_cast<int>(kiv_chunked_of(c).total_chunk_size);
  rq->content = got > 0 ? c->rhp->svci.len - got : -1;
  rq->plen = got;
  rq->clen = got;
  c->rhp->msgtype = HTTP_REQUEST_STREAM;
  c->flags |= CLI_REQ_CONT;
  return 2;
}

// A later read of a body that goes on in pieces: de-chunked into the piece at hand; the piece
// goes once it holds bytes or the body ended (then as the last piece). Bytes a paused read left
// in the ring are decoded before the socket is read again.
int chunked_pieces_read(cli_t *c) {
  int r;
  if (c->rhp == nullptr && (r = open_body_piece(c)) != 1) return r;
  r = c->rembyte > 0 ? parse_climsg_chunked_body(c) : 1;
  if (r == 1 && c->rhp->svci.len == 0) {
    if ((r = read_climsg_rest(c)) != 2) return r;
    r = parse_climsg_chunked_body(c);
  }
  if (r == 2) {
    c->rhp->msgtype = HTTP_BODY_CONT_LAST;
    return chunked_done(c, 2);
  }
  if (r == 1) return c->rhp->svci.len > 0 ? 2 : 1;
  // A refused body (over the limit, malformed) never completes its upload: the temporary file
  // goes now, the target stays as it was.
  if (r == -2 && c->svrtype == SVRTYPE_HTML) kiv_http1_hooks.upload_drop(c);
  return r;
}

// A de-chunked body the static server holds whole (no upload) stays within the bound a
// Content-Length body has there: 413 once it passes it. Each read adds at most a ring's worth.
int static_body_bound(cli_t *c, int r) {
  if (r < 0 || c->svrtype != SVRTYPE_HTML || static_upload(c) || (c->flags & CLI_REQ_CONT) != 0) return r;
  const int64_t max = kiv_static_body_max(read_buf_size());
  const kiv_chunked_s &k = kiv_chunked_of(c);
  if (k.total_chunk_size <= max) return r;
  c->chunk_status = CHUNK_AT_SIZE;
  return kivc_http_error(c, 413, "[ERR-00068] The size of the chunked request is too large.  {total=%d, current=%d, max=%d}",
                         static_cast<int>(k.total_chunk_size), k.chunk_size, static_cast<int>(max));
}

// The first step of a chunked body: decode what came with the head, or, for a reverse proxy,
// start streaming it.
int process_transfer_encoding(cli_t *c) {
  kiv_chunked_s *k = kiv_chunked_take(c);
  if (k == nullptr) return kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof *k));
  k->chunk_size = 0;
  c->chunk_status = CHUNK_AT_SIZE;
  k->total_chunk_size = 0;
  c->lcont_rembyte = 1;
  if (c->svrtype == SVRTYPE_RPROXY) return stream_chunked_start(c);
  const int r = static_body_bound(c, parse_climsg_chunked_body(c));
  if (r == 1 && expect_continue(c) < 0) return -2;
  if (r == 1 && (engine_takes_chunked_pieces(c) || static_upload(c))) return chunked_pieces_start(c);
  return chunked_done(c, r);
}

int read_climsg_chunked_body(cli_t *c) {
  if (c->svrtype == SVRTYPE_RPROXY) return stream_chunked_read(c);
  if ((c->flags & CLI_REQ_CONT) != 0) return chunked_pieces_read(c);
  const int r = read_climsg_rest(c);
  if (r != 2) return r;
  return chunked_done(c, static_body_bound(c, parse_climsg_chunked_body(c)));
}

// The head is complete: the header clock stops, the body clock starts when a body follows.
void mark_body(cli_t *c) {
  if (content_length(c->rhp) > 0 || (c->flags & CLI_CHUNKED) != 0) {
    c->flags |= CLI_BODY_PENDING;
    c->req_body_stime = _current_time;
    if (node() != nullptr) kiv_fold_timeout(node()->request_body_timeout);
  } else {
    c->flags &= ~CLI_BODY_PENDING;
    c->req_body_stime = 0;
  }
}

// The status row shows who sent the request being served; the row's name field is shorter than
// the user name and keeps its first characters.
void show_client(cli_t *c) {
  cli_stat_t *st = stat_of(c);
  if (st == nullptr) return;
  st->remote_sa = kiv_cli_remote(c);
  const char *user = kivc_user(c);
  const size_t n = strnlen(user, sizeof st->usrname - 1);
  std::memcpy(st->usrname, user, n);
  st->usrname[n] = '\0';
}

// The static server reads a body only for an upload (PUT, or a file-gateway section's POST), a
// PROPFIND's request document, and a POST (bounded, answered 413 beyond its limit, as clients of
// a page's form expect); every other request it answers from the head alone (a file, a method it
// refuses, a redirect). Waiting for such a body first lets a client that sends it a byte at a
// time hold the connection and the answer for as long as it likes.
bool static_body_unused(const cli_t *c) {
  if (c->svrtype != SVRTYPE_HTML || (c->rhp->svci.flags & KIVP_RQ_POSVC_SECTION) != 0) return false;
  if (content_length(c->rhp) <= 0 && (c->flags & CLI_CHUNKED) == 0) return false;
  return (c->method & (OV_METHOD_PUT | OV_METHOD_PROPFIND | OV_METHOD_POST)) == 0;
}

// The request goes on without its body: the bytes of it that came with the head are dropped,
// nothing more is read, and the connection closes after the reply (lingering, so that the body
// still on its way does not reset the reply). Where the body would have ended is not looked for:
// a request behind it is never read.
int answer_without_body(cli_t *c) {
  stop_reading(c);
  clear_read_fields(c);
  http_hdr *rq = request_of(c->rhp);
  rq->content = -1;
  rq->plen = 0;
  c->lcont_rembyte = 0;
  c->req_body_stime = 0;
  c->flags = (c->flags & ~(CLI_BODY_PENDING | CLI_CHUNKED)) | CLI_BODY_UNREAD;
  c->connection = KIVC_CONN_CLOSE;
  c->http_flags = (c->http_flags & ~HTTP_HDR_CONN_KEEPALIVE) | HTTP_HDR_CONN_CLOSE;
  rq->flags = (rq->flags & ~HTTP_HDR_CONN_KEEPALIVE) | HTTP_HDR_CONN_CLOSE;
  return 2;
}

// The head of an ADMIN connection's request: only what the REST interface needs. No service
// choice, rate blocking, charset conversion, header rules, rewriting or arrival log.
kiv_read rest_header_complete(cli_t *c) {
  if (http_header_check(c) < 0 || overlap_kivp_dhdr(c) < 0) return kiv_read::refused;
  c->flags |= CLI_HEADER_DONE;
  c->req_stime = 0;
  mark_body(c);
  set_connection_alive(c);
  if ((c->flags & CLI_CHUNKED) != 0) return kiv_read_of(process_transfer_encoding(c));
  return kiv_read_of(content_length_body(c, true));
}

// The entry steps, the one read and the head parse, shared by the client and the ADMIN readers.
// *head is set when the head has just become complete; otherwise the result is final.
kiv_read read_and_parse(cli_t *c, bool *head) {
  *head = false;
  // A TLS connection finishes its handshake before any request byte is read.
  if (c->ssl != nullptr && !SSL_is_init_finished(c->ssl)) {
    const kiv_tls_step h = ssl_handshake_step(c);
    if (h != kiv_tls_step::done) return kiv_tls_step_read(h);
    // ALPN chose "h2" during the handshake: the connection is HTTP/2's from its first byte.
    if (kiv_cli_transport_kind(c) != kiv_transport_kind::bytes) return kiv_http1_hooks.h2_read(c);
  }
  // Relayed and push WebSockets have their own reader (ws/), and so has a WebSocket relayed to a
  // reverse-proxy back end (rproxy/).
  if ((c->flags & (CLI_CHUNKED | CLI_HEADER_DONE)) == (CLI_CHUNKED | CLI_HEADER_DONE))
    return kiv_read_of(read_climsg_chunked_body(c));
  if ((c->flags & (CLI_REQ_CONT | CLI_CHUNKED)) == CLI_REQ_CONT) return kiv_read_of(read_climsg_data_cont(c));
  int r;
  if ((c->flags & CLI_PIPELINED_REQ) != 0) {
    r = cli_pipeline_request(c);
  } else if (c->rlength != 0) {
    if (c->line_start == nullptr) return kiv_read_of(read_climsg_data(c));
    r = read_climsg_rest(c);
  } else {
    r = read_climsg_first(c);
  }
  if (r != 2) return kiv_read_of(r);
  // A plain client connection may open with the HTTP/2 preface (Http2Flag 1); ADMIN ones never.
  if (c->pcount == 0 && c->line_start == c->rdata && c->h2c == nullptr && (c->clitype & CLITYPE_ADMIN) == 0 &&
      node() != nullptr && node()->http2flag == 1) {
    kiv_read h2 = kiv_read::wait;
    if (kiv_http1_hooks.h2_preface(c, &h2)) return h2;
  }
  if (c->rhp == nullptr) {
    const int size = OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE;
    c->rhp = kivp_packet_alloc();
    if (c->rhp == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
      kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
      return kiv_read::failed;
    }
    fillin_header_for_http(c, c->rhp);
  }
  r = kiv_http1_parse_head(c);
  *head = r == 2;
  return kiv_read_of(r);
}

}  // namespace

int request_line_charset(cli_t *c) {
  const node_info_t *n = node();
  if (n == nullptr || c->rhp == nullptr) return 0;
  const vhost_info_t *vh = c->vhosti >= 0 && c->vhosti < n->vhost_count && _shmc.vhost != nullptr
                               ? &_shmc.vhost[c->vhosti]
                               : nullptr;
  if (vh != nullptr && vh->check_url_from[0] == '\0') vh = nullptr;
  const int check = vh != nullptr ? vh->check_url : n->check_url;
  const int zsv_except = vh != nullptr ? vh->check_url_zsv_except : n->check_url_zsv_except;
  if (check <= 0 || (zsv_except != 0 && c->svrtype == SVRTYPE_ZSV)) return 0;
  const char *line = kivp_str_at(c->rhp, request_of(c->rhp)->rqline);
  if (line == nullptr) return 0;
  char out[CHECKURL_WORK_SIZE];
  if (convert_request_line_charset(line, static_cast<int>(std::strlen(line)), out, sizeof out,
                                   vh != nullptr ? vh->check_url_from : n->check_url_from,
                                   vh != nullptr ? vh->check_url_to : n->check_url_to) != 0)
    return 0;
  const int off = put_kivp_str(c, out, static_cast<int>(std::strlen(out)));
  if (off < 0) return -1;
  request_of(c->rhp)->rqline = off;

  // The URI is the word between the first and the second space of the converted line.
  char *uri = std::strchr(out, ' ');
  char *end = uri != nullptr ? std::strchr(uri + 1, ' ') : nullptr;
  if (end == nullptr) return kivc_http_error(c, 400, "[ERR-000103] A request URI format is invalid.");
  ++uri;
  *end = '\0';
  // Slots the new URI may leave out must not keep the old URI's text.
  for (int slot : {KIVP_URI_PATH, KIVP_URI_QUERY, KIVP_URI_FRAGMENT, KIVP_URI_PATH_PARAMS})
    request_of(c->rhp)->uri[slot] = 0;
  if (kiv_set_uri_slots(c, uri) < 0 || kiv_check_uri_path(c) < 0) return -2;
  return 0;
}


int read_error_or_close(cli_t *c, long ret) {
  if (ret >= 0) return 0;
  const int err = errno;
  if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return 1;
  if (err == ECONNABORTED || err == ECONNRESET || err == ETIMEDOUT || err == ECONNREFUSED) return 0;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00094] Error while reading. %s", std::strerror(err));
  kivc_http_error(c, 500, "[ERR-00073] Read error. {%d}", err);
  return -1;
}

int read_climsg_first(cli_t *c) {
  int want = 1;
  if (c->status == ST_READY) {
    kiv_reset_request_fields(c);
    c->flags = 0;
    if (node() != nullptr) kiv_fold_timeout(node()->keep_alive_timeout);
    want = kiv_ring_size();
  }
  if (c->rdata == nullptr && ring_alloc(c) < 0) return -1;
  errno = 0;
  const ssize_t n = cli_read(c, c->rdata, static_cast<size_t>(want));
  if (n < 1) return read_error_or_close(c, n);
  first_bytes(c);
  c->request_byte = c->rembyte = c->rlength = static_cast<int>(n);
  c->line_start = c->rdata;
  if (c->status == ST_READY) return 2;
  // A byte of the next request while this one is in progress: reading pauses until the reply.
  c->flags |= CLI_NEXT_REQ;
  stop_reading(c);
  return 1;
}

int read_climsg_rest(cli_t *c) {
  if (c->rdata == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00092] Client read buffer is freed while trying to read data. clii=%d, rlength=%d ", c->no,
          c->rlength);
    return read_error(c);
  }
  const int size = kiv_ring_size();
  if (c->rembyte >= size) return kivc_http_error(c, 400, "[ERR-00064] An input line is too large.");
  const int wpos = c->rlength % size;
  const int lpos = static_cast<int>(c->line_start - c->rdata);
  const int room = wpos < lpos ? lpos - wpos : size - wpos;
  errno = 0;
  const ssize_t n = cli_read(c, c->rdata + wpos, static_cast<size_t>(room));
  if (n < 1) return read_error_or_close(c, n);
  first_bytes(c);
  c->rlength += static_cast<int>(n);
  c->rembyte += static_cast<int>(n);
  c->request_byte += static_cast<int>(n);
  return 2;
}

int read_climsg_data(cli_t *c) {
  if (c->rhp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL,
          "[KIV-00093] Client read buffer is freed while trying to read data. clii=%d, rembyte=%d ", c->no,
          c->rembyte);
    return read_error(c);
  }
  if (c->rembyte == 0) return body_in_packet_done(c);
  char *at = reinterpret_cast<char *>(c->rhp + 1) + c->rhp->svci.len - c->rembyte;
  errno = 0;
  const ssize_t n = cli_read(c, at, static_cast<size_t>(c->rembyte));
  if (n < 1) return read_error_or_close(c, n);
  c->request_byte += static_cast<int>(n);
  c->rlength += static_cast<int>(n);
  c->rembyte -= static_cast<int>(n);
  return c->rembyte > 0 ? 1 : body_in_packet_done(c);
}

int read_climsg_data_cont(cli_t *c) {
  if (c->rhp == nullptr) {
    if (c->lcont_rembyte <= 0) {
      // Nothing was left to come: the body ended with the last piece.
      c->flags &= ~CLI_REQ_CONT;
      return 1;
    }
    const int cap = kiv_body_piece_size(c->lcont_rembyte, piece_size_for(c));
    const int size = OVMSG_HDR_SIZE + cap;
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "client request", OVMEM_HEADER));
    if (hp == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
      return kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
    }
    ovmsg_init(hp, KIVP_HDR_TYPE, cap < c->lcont_rembyte ? HTTP_BODY_CONT : HTTP_BODY_CONT_LAST);
    hp->asize = cap;
    hp->svci.len = 0;
    c->rhp = hp;
    c->rlength = 0;
  }
  int n = 0;
  if (const int r = read_into_piece(c, &n); r != 2) return r;
  c->rlength += n;
  c->lcont_rembyte -= n;
  if (c->rhp->svci.len < c->rhp->asize) return 1;
  if (c->lcont_rembyte == 0) {
    c->flags |= CLI_BODY_DONE;
    c->req_body_stime = 0;
  }
  c->rlength = 0;
  return 2;
}

int cli_pipeline_request(cli_t *c) {
  if (c->status == ST_QUEUED || c->status == ST_RUNNING) {
    stop_reading(c);
    return 1;
  }
  c->flags &= ~CLI_PIPELINED_REQ;
  first_bytes(c);
  return 2;
}

void set_connection_alive(cli_t *c) {
  const vhost_info_t *vh = c->vhosti >= 0 && _shmc.vhost != nullptr ? &_shmc.vhost[c->vhosti] : nullptr;
  const int keepalive = vh != nullptr ? vh->keep_alive : node() != nullptr ? node()->keep_alive : 0;
  const int max = vh != nullptr ? vh->keep_alive_max : node() != nullptr ? node()->keep_alive_max : 0;
  if ((c->http_flags & HTTP_HDR_CONN_CLOSE) == 0) {
    // A graceful stop keeps no connection past the reply it is answering.
    if (keepalive != 0 && (max < 1 || c->pcount < max) && !kiv_stopping()) return;
    put_kivp_shdr(c, KIVP_SHDR_CONNECTION, "Close", 5);
  }
  c->http_flags = (c->http_flags & ~HTTP_HDR_CONN_KEEPALIVE) | HTTP_HDR_CONN_CLOSE;
  if (c->rhp != nullptr) {
    http_hdr *rq = request_of(c->rhp);
    rq->flags = (rq->flags & ~HTTP_HDR_CONN_KEEPALIVE) | HTTP_HDR_CONN_CLOSE;
  }
}

kiv_http1_pass kiv_http1_read(cli_t *c) {
  bool head = false;
  const kiv_read r = read_and_parse(c, &head);
  return {r, head};
}

void kiv_http1_head_done(cli_t *c) {
  show_client(c);
  mark_body(c);
}

kiv_read kiv_http1_frame_body(cli_t *c) {
  set_connection_alive(c);
  // A request the dispatch will refuse by its method (marked by the pipeline) or a static one
  // whose body is of no use goes on without its body, unless the whole body came with the head:
  // then it costs no wait, and a request behind it is read as usual.
  const bool body_here = (c->flags & CLI_CHUNKED) == 0 && c->rembyte >= content_length(c->rhp);
  if (((c->flags & CLI_BODY_UNREAD) != 0 || static_body_unused(c)) && !body_here)
    return kiv_read_of(answer_without_body(c));
  c->flags &= ~CLI_BODY_UNREAD;
  if ((c->flags & CLI_CHUNKED) != 0) return kiv_read_of(process_transfer_encoding(c));
  return kiv_read_of(content_length_body(c, false));
}

kiv_read read_restmsg_async(cli_t *c) {
  bool head = false;
  const kiv_read r = read_and_parse(c, &head);
  return head ? rest_header_complete(c) : r;
}
