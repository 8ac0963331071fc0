// The HTTP/2 connection record and its stream table, connection errors, and the frames the
// handler sends on its own (SETTINGS, ACKs, GOAWAY, RST_STREAM, WINDOW_UPDATE) as type-314
// packets that the writer puts ahead of reply packets.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>
#include <string>

#include "core/kiv_core_access.h"
#include "h2/kiv_h2_hooks.h"
#include "kiv.h"
#include "kiv_h2.h"
#include "kiv_http1.h"
#include "ovsvrtype.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"

const char H2_PREFACE[H2_PREFACE_LEN + 1] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

namespace {

void put32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

constexpr settings_s kDefaults = {4096, 0, 0x7fffffff, H2_DEFAULT_WINDOW, H2_DEFAULT_FRAME, 0x7fffffff};

// Stream records and nodes let go by this loop wait here for the next streams: a connection
// opens a stream per request, and each would cost two allocations and their release otherwise.
// A record is made fresh as it is let go (its strings' memory goes then). As many wait as one
// connection may have streams open: a client keeping its streams full returns them all at once.
constexpr int kSpareStreams = H2_STREAM_LIMIT;
stream_s *spare_streams[kSpareStreams];
int spare_stream_count = 0;
stream_node_s *spare_nodes[kSpareStreams];
int spare_node_count = 0;

// What a string holds without memory of its own.
constexpr size_t kInlineText = std::string().capacity();

stream_s *take_stream() {
  if (spare_stream_count == 0) return new (std::nothrow) stream_s{};
  return spare_streams[--spare_stream_count];
}

void free_stream(stream_s *s) {
  if (s == nullptr) return;
  if (spare_stream_count == kSpareStreams) {
    delete s;
    return;
  }
  // As fresh as a new record, without building one to assign from: a string whose bytes are
  // inside it is emptied, one that holds memory lets it go.
  static_cast<stream_values_s &>(*s) = stream_values_s{};
  const auto empty = [](std::string &text) {
    if (text.capacity() > kInlineText) std::string().swap(text);
    else text.clear();
  };
  empty(s->path);
  empty(s->authority);
  empty(s->fields);
  empty(s->cookie);
  empty(s->body);
  spare_streams[spare_stream_count++] = s;
}

stream_node_s *take_node(uint32_t sid, stream_s *s) {
  stream_node_s *n = spare_node_count > 0 ? spare_nodes[--spare_node_count] : new (std::nothrow) stream_node_s;
  if (n != nullptr) *n = stream_node_s{H2_NODE_OPEN, sid, s, nullptr, nullptr};
  return n;
}

void free_node(stream_node_s *n) {
  if (spare_node_count < kSpareStreams) spare_nodes[spare_node_count++] = n;
  else delete n;
}

}  // namespace

int h2_conn_error(http_v2_connection *h2c, int status, uint32_t code, int result, const char *fmt, ...) {
  cli_t *c = h2c->clip;
  if (c->errmsg == nullptr) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // fmt is checked at every caller by the attribute
    std::vsnprintf(text, sizeof text, fmt, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    kivc_http_error(c, status, "%s", text);
  } else {
    c->http_status = status;
  }
  http_v2_send_frame_goaway(h2c, code);
  return result;
}

uint32_t h2_header_list_limit() {
  const node_info_t *n = _shmc.node;
  // The defaults of LimitRequestFields and LimitRequestFieldSize when the node sets none; the
  // pseudo-header fields come on top of the regular ones.
  const int64_t fields = (n != nullptr && n->limit_reqfields > 0 ? n->limit_reqfields : 100) + 4;
  const int64_t size = n != nullptr && n->limit_reqfieldsize > 0 ? n->limit_reqfieldsize : 8190;
  const int64_t list = fields * (size + 32);
  return static_cast<uint32_t>(std::min<int64_t>(list, H2_HEADER_LIST_MAX));
}

int init_http_v2_connection(cli_t *c) {
  if (c->h2c != nullptr) return 2;
  auto *h2c = new (std::nothrow) http_v2_connection{};
  if (h2c == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof *h2c), OVLOG_POS);
    return -1;
  }
  h2c->clip = c;
  h2c->overhead_count = H2_OVERHEAD_START;
  h2c->settings_client = kDefaults;
  h2c->settings_server = kDefaults;
  h2c->settings_server.max_concurrent_streams = H2_STREAM_LIMIT;
  h2c->settings_server.max_header_list_size = h2_header_list_limit();
  h2c->recv_window = h2c->send_window = H2_DEFAULT_WINDOW;
  c->h2c = h2c;
  kiv_cli_set_transport(c, kiv_transport_kind::frames);
  kiv_cli_reset_reader(c);
  if (cli_stat_t *st = stat_of(c)) st->http2_yn = 1;
  if ((c->clitype & CLITYPE_H2_UPGRADE) == 0) return 2;
  // The request that carried the upgrade is stream 1, already ended by the client.
  h2c->current.sid = 1;
  stream_s *s = init_stream(h2c, 1);
  if (s == nullptr) return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05241] Malloc failed for HTTP/2 processing.");
  if (add_current_stream(h2c, s) < 0) return 0;
  s->node->state = H2_NODE_END_STREAM;
  s->end_headers = 1;
  h2c->served.sid = 1;
  return 2;
}

void clear_h2c(http_v2_connection *h2c) {
  if (h2c == nullptr) return;
  h2_forget_window_wait(h2c);
  h2_note_released(1);
  for (stream_node_s *&head : h2c->stream_table) {
    while (head != nullptr) {
      stream_node_s *n = head;
      head = n->next;
      free_stream(n->stream);
      free_node(n);
    }
  }
  h2_drop_announced(h2c);
  h2_gather_forget(h2c);
  if (h2c->inflater != nullptr) nghttp2_hd_inflate_del(h2c->inflater);
  if (h2c->deflater != nullptr) nghttp2_hd_deflate_del(h2c->deflater);
  ovmsg_queue_drop_all(&h2c->ctl, nullptr);
  if (h2c->buf != nullptr) OVMEM_FREE(h2c->buf);
  delete h2c;
}

namespace {

template <class T>
void table_text(T *hd, size_t (*count)(T *), const nghttp2_nv *(*entry)(T *, size_t), size_t (*size)(T *),
                size_t (*limit)(T *), std::string *out) {
  out->clear();
  const size_t sizes[2] = {size(hd), limit(hd)};
  out->append(reinterpret_cast<const char *>(sizes), sizeof sizes);
  // Entries 1 to 61 are the static table; the dynamic one follows, newest first.
  const size_t n = count(hd);
  for (size_t i = 62; i <= n; ++i) {
    const nghttp2_nv *nv = entry(hd, i);
    if (nv == nullptr) break;
    const size_t lens[2] = {nv->namelen, nv->valuelen};
    out->append(reinterpret_cast<const char *>(lens), sizeof lens);
    out->append(reinterpret_cast<const char *>(nv->name), nv->namelen);
    out->append(reinterpret_cast<const char *>(nv->value), nv->valuelen);
  }
}

}  // namespace

void h2_deflate_table(nghttp2_hd_deflater *d, std::string *out) {
  table_text(d, nghttp2_hd_deflate_get_num_table_entries, nghttp2_hd_deflate_get_table_entry,
             nghttp2_hd_deflate_get_dynamic_table_size, nghttp2_hd_deflate_get_max_dynamic_table_size, out);
}

void h2_inflate_table(nghttp2_hd_inflater *i, std::string *out) {
  table_text(i, nghttp2_hd_inflate_get_num_table_entries, nghttp2_hd_inflate_get_table_entry,
             nghttp2_hd_inflate_get_dynamic_table_size, nghttp2_hd_inflate_get_max_dynamic_table_size, out);
}

void kiv_h2_client_closed(cli_t *c) {
  if (c->h2c == nullptr) return;
  if (h2_is_slot(c)) {
    h2_slot_closed(c);
    return;
  }
  h2_close_slots(c->h2c);
  clear_h2c(c->h2c);
  c->h2c = nullptr;
}

stream_node_s *get_node_by_id(uint32_t sid, http_v2_connection *h2c) {
  // Streams open at odd ids, each above the highest so far: any other id has no node, and its
  // bucket (a chain of the span's cleared nodes) need not be walked.
  if (h2c == nullptr || sid == 0 || sid > h2c->last_sid) return nullptr;
  for (stream_node_s *n = h2c->stream_table[get_hashi(sid)]; n != nullptr; n = n->next)
    if (n->sid == sid) return n;
  return nullptr;
}

stream_s *get_stream_by_id(uint32_t sid, http_v2_connection *h2c) {
  stream_node_s *n = get_node_by_id(sid, h2c);
  return n != nullptr ? n->stream : nullptr;
}

stream_s *init_stream(http_v2_connection *h2c, uint32_t sid) {
  stream_s *s = take_stream();
  if (s == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof *s), OVLOG_POS);
    return nullptr;
  }
  s->h2c = h2c;
  s->sid = sid;
  s->clength = -1;
  s->req_stime = _current_time;
  s->recv_window = h2c->settings_server.window_size;
  s->send_window = h2c->settings_client.window_size;
  if (_shmc.node != nullptr) kiv_fold_timeout(_shmc.node->request_header_timeout);
  return s;
}

int add_current_stream(http_v2_connection *h2c, stream_s *s) {
  const uint32_t sid = s->sid;
  if (sid < h2c->last_sid) {
    const uint32_t last = h2c->last_sid;
    free_stream(s);
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, -1,
                         "[ERR-05203] New stream id must be numerically greater than all streams(%d, %d).",
                         static_cast<int>(last), static_cast<int>(sid));
  }
  // Only the highest id so far can be taken already; its stream may be cleared (and its node
  // gone) by now.
  const bool taken = sid == h2c->last_sid && sid != 0;
  h2c->last_sid = sid;
  if (taken) {
    free_stream(s);
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, -1, "[ERR-05239] The stream id(%d) had already processed.",
                         static_cast<int>(sid));
  }
  stream_node_s *n = take_node(sid, s);
  if (n == nullptr) {
    free_stream(s);
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof *n), OVLOG_POS);
    return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05241] Malloc failed for HTTP/2 processing.");
  }
  stream_node_s *&head = h2c->stream_table[get_hashi(sid)];
  n->next = head;
  if (head != nullptr) head->prev = n;
  head = n;
  s->node = n;
  h2c->open_streams++;
  return 1;
}

int clear_stream(uint32_t sid, http_v2_connection *h2c) {
  stream_node_s *n = get_node_by_id(sid, h2c);
  if (n == nullptr) return -1;
  return clear_stream_node(n, h2c);
}

int clear_stream_node(stream_node_s *n, http_v2_connection *h2c) {
  if (n == nullptr || h2c == nullptr) return -1;
  const uint32_t sid = n->sid;
  cli_t *c = h2c->clip;
  if (cli_t *r = h2_record_of(h2c, sid); r != nullptr && r->svrtype == SVRTYPE_RPROXY) h2_close_proxied_upstream(r);
  if (c->status == ST_QUEUED) c->status = ST_READY;
  free_stream(n->stream);
  // The node goes with its stream: frames of an id at or below the highest one opened that meet
  // no node are frames of a closed stream. Given back at once, it is the next stream's node,
  // still in the cache.
  if (n->prev != nullptr) n->prev->next = n->next;
  else h2c->stream_table[get_hashi(sid)] = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  free_node(n);
  h2c->open_streams--;
  return 1;
}

bool h2_piping_body(const cli_t *c) {
  if (c->h2c == nullptr || h2_is_slot(c)) return false;
  const stream_s *s = get_stream_by_id(c->h2c->served.sid, c->h2c);
  return s != nullptr && s->piped != 0;
}

void h2_close_proxied_upstream(cli_t *c) {
  if (cli_stat_base == nullptr) return;
  const int k = cli_stat_base[c->no].spri;
  if (k < 0 || k >= cli_size || k == c->no) return;
  // Only a connection in use for this client: after the exchange it went back to the pool.
  cli_t *up = &cli[k];
  if (kiv_rproxy_type(up) != RPROXY_SERVER || cli_stat_base[k].spri != c->no) return;
  connectionCloseWithCaller(up, 1);
}

void h2_end_engine_stream(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  const uint32_t sid = h2c->engine_gone_sid;
  h2c->engine_gone_sid = 0;
  // Still the stream the record serves, with no reply begun or queued meanwhile (one that came
  // is dropped as the reset stream's, and its end ends the stream).
  if (h2c->served.sid != sid || h2c->served.stream_pending == 0 || h2c->served.headers_send != 0) return;
  // The packet being written may be a slot's, moved to the connection record for its turn.
  if (c->whp != nullptr && c->whp->msgtype != H2_CONTROL && c->whp != h2c->moved_hp) return;
  for (const cmsg_t *m = kiv_cli_wq_of(c).head; m != nullptr; m = m->next)
    if (m->hp != nullptr && m->hp->msgtype != H2_CONTROL) return;
  kiv_h2_hooks.spr_client_gone(c);
  // No later piece or reply of that request is the record's any more.
  c->nodespri = -1;
  c->flags &= ~(CLI_CHUNKED | CLI_BODY_PENDING);
  if (h2_abort_served_stream(c, H2_CANCEL) < 0) connectionCloseWithCaller(c, 1);
}

int h2_abort_served_stream(cli_t *c, uint32_t code) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr || h2_out(c).served.sid == 0 || h2_out(c).served.stream_pending == 0) return 1;
  const uint32_t sid = h2_out(c).served.sid;
  const stream_node_s *n = get_node_by_id(sid, h2c);
  if (n == nullptr || n->stream == nullptr) return 1;
  // Queued only: a write failing here would close the connection under the steps below.
  if ((n->state & H2_NODE_RESET) == 0 && h2_queue_rst_stream(h2c, sid, code) < 0) return -1;
  // An empty last packet carries the stream through the writer's end steps; being reset, it is
  // never written.
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE, "HTTP/2 stream end", OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(OVMSG_HDR_SIZE), OVLOG_POS);
    return -1;
  }
  set_http_hp(hp, OVMSG_HDR_SIZE);
  hp->msgtype = HTTP_REPLY_LAST;
  hp->svci.len = 0;
  kiv_send_to_cli(c, hp);
  return 1;
}

int is_closed_by_rst_stream(cli_t *c) {
  if (c->h2c == nullptr) return 0;
  const uint32_t sid = h2_out(c).served.sid;
  if (sid == 1 && (c->clitype & CLITYPE_H2_UPGRADE) != 0) return 0;
  const stream_node_s *n = get_node_by_id(sid, c->h2c);
  return n == nullptr || (n->state & H2_NODE_RESET) != 0 ? 1 : 0;
}

void h2_put_frame_hdr(unsigned char *out, uint32_t len, uint8_t type, uint8_t flags, uint32_t sid) {
  // Two big-endian words and a byte: the length's 24 bits with the type, the flags, the stream.
  const uint32_t len_type = __builtin_bswap32((len << 8) | type);
  const uint32_t stream = __builtin_bswap32(sid & 0x7fffffff);
  std::memcpy(out, &len_type, 4);
  out[4] = flags;
  std::memcpy(out + 5, &stream, 4);
}

int http_v2_send_admin_frame(cli_t *c, const void *frame, int len) {
  const int size = OVMSG_HDR_SIZE + len;
  ov_owned<header_t> own =
      ov_own(static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "HTTP/2 control frame", OVMEM_HEADER)));
  if (own == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return -1;
  }
  header_t *hp = own.get();
  set_http_hp(hp, size);
  hp->msgtype = H2_CONTROL;
  hp->svci.len = len;
  std::memcpy(hp + 1, frame, static_cast<size_t>(len));
  if (ovmsg_queue_push(&c->h2c->ctl, hp) < 0) return -1;  // a refused push leaves it to us
  (void)own.release();
  h2_write_queued(c);
  return 1;
}

namespace {

// Nothing else will write the queue: no read pass runs (its end writes), no write is under way
// (a write in progress, or a TLS write on a worker, takes the queue up when it ends).
bool writer_idle(const cli_t *c) {
  return c->h2c->in_read == 0 && c->fd >= 0 && c->whp == nullptr && !c->h2c->gather_blocked &&
         (kiv_aworker_of(c).out.status & INOUT_SUBMITTED) == 0 &&
         c->processing_on_worker <= 0;
}

}  // namespace

bool h2_write_queued(cli_t *c) {
  if (writer_idle(c)) kiv_h2_reply_to_client(c);
  return c->fd >= 0 && c->h2c != nullptr;
}

void h2_write_soon(cli_t *c) {
  if (c->ev != nullptr && c->h2c->ctl.head != nullptr && writer_idle(c)) ovev_set_write(c->ev, cli_write_event_cb, c);
}

int http_v2_send_frame_settings(http_v2_connection *h2c, int ack) {
  unsigned char f[H2_SETTINGS_FRAME_LEN];
  int len = H2_FRAME_HDR;
  if (ack) {
    h2_put_frame_hdr(f, 0, H2_SETTINGS, H2_FLAG_ACK, 0);
  } else {
    const settings_s &s = h2c->settings_server;
    const uint32_t values[6] = {s.max_header_table_size, s.enable_push,    s.max_concurrent_streams,
                                s.window_size,           s.max_frame_size, s.max_header_list_size};
    h2_put_frame_hdr(f, 36, H2_SETTINGS, 0, 0);
    for (int i = 0; i < 6; ++i) {
      unsigned char *p = f + H2_FRAME_HDR + 6 * i;
      p[0] = 0;
      p[1] = static_cast<unsigned char>(i + 1);
      put32(p + 2, values[i]);
    }
    len = H2_SETTINGS_FRAME_LEN;
  }
  if (http_v2_send_admin_frame(h2c->clip, f, len) < 0)
    return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05211] Failed to send SETTINGS frame to client.");
  h2c->settings_flag |= H2_SF_OURS_SENT;
  if (ack) {
    h2c->settings_flag |= H2_SF_ACK_SENT;
    if (h2c->settings_flag & H2_SF_OURS_ACKED) h2c->settings_flag |= H2_SF_DONE;
  }
  return 2;
}

int http_v2_send_frame_goaway(http_v2_connection *h2c, uint32_t code) {
  // One GOAWAY per connection: a second would only repeat the last stream id.
  if (h2c->goaway_sent) return 1;
  h2c->goaway_sent = 1;
  unsigned char f[17];
  h2_put_frame_hdr(f, 8, H2_GOAWAY, 0, 0);
  put32(f + 9, h2c->send_last_sid);
  put32(f + 13, code);
  if (http_v2_send_admin_frame(h2c->clip, f, sizeof f) < 0) {
    cli_t *c = h2c->clip;
    if (c->errmsg == nullptr) kivc_http_error(c, 500, "[ERR-05247] Failed to send GOAWAY frame.");
    c->http_status = 500;
    return -1;
  }
  return 1;
}

bool h2_stop(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (!h2c->goaway_sent) {
    // The GOAWAY names the highest stream the client opened: each one it has is served, and one
    // it opens after is skipped by the reader, as after a GOAWAY of its own.
    h2c->send_last_sid = std::max(h2c->send_last_sid, h2c->last_sid);
    h2c->recv_last_sid = h2c->close ? std::min(h2c->recv_last_sid, h2c->last_sid) : h2c->last_sid;
    h2c->close = 1;
    // Queued, then written: a write that meets a reset connection closes it, with h2c.
    const int was_in_read = h2c->in_read;
    h2c->in_read = 1;
    const int r = http_v2_send_frame_goaway(h2c, H2_NO_ERROR);
    h2c->in_read = was_in_read;
    if (r < 0 || (was_in_read == 0 && !h2_write_queued(c))) return false;
  }
  return h2c->open_streams == 0 && h2c->completed.empty() && h2c->slots.empty() && !h2_gather_waits(h2c) &&
         h2c->ctl.head == nullptr;
}

int http_v2_send_frame_rst_stream(http_v2_connection *h2c, uint32_t code) {
  const uint32_t sid = h2c->current.sid;
  unsigned char f[13];
  h2_put_frame_hdr(f, 4, H2_RST_STREAM, 0, sid);
  put32(f + 9, code);
  if (http_v2_send_admin_frame(h2c->clip, f, sizeof f) < 0)
    return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05233] Failed to send RST_STREAM frame.");
  stream_node_s *n = get_node_by_id(sid, h2c);
  // A reset stream takes no more frames; its reply, if one is under way, is dropped.
  if (n != nullptr) n->state |= H2_NODE_RESET;
  if (h2c->hb_sid == sid) h2c->hb_sid = 0;
  if (cli_t *r = h2_record_of(h2c, sid); n != nullptr && n->stream != nullptr && r != nullptr) {
    // The stream being served keeps its record until its reply has passed; a proxied exchange
    // of it ends now, as the back end waits for a body that will not come.
    if (r->svrtype == SVRTYPE_RPROXY) h2_close_proxied_upstream(r);
    return 2;
  }
  clear_stream(sid, h2c);
  return 2;
}

int h2_queue_rst_stream(http_v2_connection *h2c, uint32_t sid, uint32_t code) {
  const int in_read = h2c->in_read;
  const uint32_t current = h2c->current.sid;
  h2c->in_read = 1;
  h2c->current.sid = sid;
  const int r = http_v2_send_frame_rst_stream(h2c, code);
  h2c->in_read = in_read;
  h2c->current.sid = current;
  return r;
}

int http_v2_send_frame_window_update(http_v2_connection *h2c, uint32_t sid, uint32_t increment) {
  unsigned char f[13];
  h2_put_frame_hdr(f, 4, H2_WINDOW_UPDATE, 0, sid);
  put32(f + 9, increment & 0x7fffffff);
  if (http_v2_send_admin_frame(h2c->clip, f, sizeof f) < 0)
    return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05229] Failed to send WINDOW_UPDATE frame.");
  return 2;
}

bool h2_head_read(const cli_t &c) {
  const http_v2_connection *h2c = c.h2c;
  return h2c->last_sid != 0 && h2c->hb_sid != h2c->last_sid;
}

bool h2_reply_under_way(const cli_t &c) {
  if (h2_out(&c).served.headers_send != 0) return true;
  // Frames gathered for the socket: a reply's, or control frames ahead of one.
  if (!h2_is_slot(&c) && h2_gather_waits(c.h2c)) return true;
  if (c.whp != nullptr && c.whp->msgtype != H2_CONTROL) return true;
  for (const cmsg_t *m = kiv_cli_wq_of(&c).head; m != nullptr; m = m->next)
    if (m->hp != nullptr && m->hp->msgtype != H2_CONTROL) return true;
  return false;
}
