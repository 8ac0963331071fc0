// HTTP/2 intake on a client connection: the three ways in (prior knowledge, the h2c upgrade of an
// HTTP/1.1 request, ALPN "h2" after a TLS handshake), the reads into the connection buffer, and
// the read pass with what it leaves for the writer.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <string>

#include "core/kiv_core_access.h"
#include "core/kiv_core_pool.h"
#include "h2/kiv_h2_hooks.h"
#include "kiv.h"
#include "kiv_h2.h"
#include "kiv_http1.h"
#include "ovcodec.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "tls/kiv_tls.h"

namespace {

// The buffer holds any frame we accept (16,384 bytes of payload) behind a partial one, so it
// never has to grow.
int buffer_size() {
  const int ring = kiv_ring_size();
  const int need = 2 * (H2_FRAME_HDR + H2_DEFAULT_FRAME);
  return ring > need ? ring : need;
}

// A connection holds its read buffer only while bytes wait in it (a frame not yet whole): the
// buffer goes back after the read that left it empty, so an idle connection holds none, and the
// reads of the loop's connections take the few buffers waiting here in turn.
kiv_spare<8> spare_buffers;

int ensure_buffer(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (h2c->buf != nullptr) return 1;
  const int size = buffer_size();
  h2c->buf = static_cast<char *>(spare_buffers.take());
  if (h2c->buf == nullptr) h2c->buf = static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(size), "HTTP/2 read buffer", OVMEM_CLIENT));
  if (h2c->buf == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    kivc_http_error(c, 500, "[ERR-00006] Malloc failed. {size=%d}", size);
    return -1;
  }
  h2c->bcap = size;
  return 1;
}

// After a read pass of the connection record c (h2c its connection before the pass): an empty
// buffer goes back. The pass may have ended the connection.
void release_buffer(cli_t *c, http_v2_connection *h2c) {
  if (c->h2c != h2c || c->fd < 0 || h2c->buf == nullptr || h2c->blen != 0) return;
  // Only a buffer of the size handed out now may serve the next connection.
  if (h2c->bcap == buffer_size()) spare_buffers.give(h2c->buf);
  else OVMEM_FREE(h2c->buf);
  h2c->buf = nullptr;
  h2c->bcap = 0;
}

int append_bytes(cli_t *c, const char *bytes, int len) {
  http_v2_connection *h2c = c->h2c;
  if (ensure_buffer(c) < 0) return -1;
  if (len > h2c->bcap - h2c->blen) return kivc_http_error(c, 400, "[ERR-05202] Failed to read HTTP/2 message(%d).", len);
  std::memcpy(h2c->buf + h2c->blen, bytes, static_cast<size_t>(len));
  h2c->blen += len;
  return 1;
}

// Bytes the client sent that will never be read: a close with bytes unread resets the connection,
// and the reset drops what still waits in the socket's send queue, the GOAWAY among it (a flood
// that does not read our answers keeps them waiting there). What has arrived is read away first,
// at most kDiscardBytes, so that the close ends with a FIN behind the GOAWAY.
constexpr int kDiscardBytes = 256 * 1024;

void discard_unread(const cli_t *c) {
  char sink[16384];
  for (int left = kDiscardBytes; left > 0; left -= static_cast<int>(sizeof sink))
    if (recv(c->fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
}

// Writes the queued control frames at once: used before a close so the client learns why
// (GOAWAY). Best effort; what would block is dropped with the connection.
void flush_control(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr || c->whp != nullptr || c->fd < 0) return;
  // The frames gathered before go first.
  if (!h2_gather_out(c)) return;
  while (header_t *hp = ovmsg_queue_pop(&h2c->ctl)) {
    c->whp = hp;
    c->wlength = 0;
    const int r = write_to_cli_async(c);
    if (r == 1) break;  // left to the writer; the close waits for a worker that holds it
    kiv_cli_set_reply(c, nullptr);
    c->wlength = 0;
    if (r != 2) return;
  }
  discard_unread(c);
}

// The stream the read pass handed to the connection record is served, then, as long as each
// is answered at once (a reply from the cache, an error) and the record is free again, the next
// of those the pass completed: a stream needs a slot of its own only when it finds the record
// busy. false when the connection ended.
bool serve_in_record(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  int r = h2c->handed_result == -2 ? -2 : 2;
  h2c->serving_in_record = 1;
  for (;;) {
    kiv_h2_hooks.h2_stream_request(c, kiv_read_of(r));
    if (c->fd < 0 || c->h2c != h2c) return false;
    if (h2c->completed.empty() || h2_client_busy(c)) break;
    r = check_completed_stream(c);
    if (r == 1) break;
  }
  h2c->serving_in_record = 0;
  return true;
}

// One read pass over the buffered bytes, then the frames it queued go out.
int run_pass(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  h2c->in_read = 1;
  h2c->handed_result = 0;
  const int r = http_v2_read_handler(c);
  h2c->in_read = 0;
  if (r < 1) {
    if (r < 0 && c->errmsg == nullptr) kivc_http_error(c, 400, "[ERR-05202] Failed to read HTTP/2 message(%d).", r);
    if (c->errmsg != nullptr) ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "%s clii=%d", c->errmsg, c->no);
    flush_control(c);
    return c->errmsg != nullptr ? -1 : 0;
  }
  if (h2c->engine_gone_sid != 0) {
    h2_end_engine_stream(c);
    if (c->fd < 0 || c->h2c != h2c) return 4;
  }
  kiv_h2_resume_write(c);
  const bool in_record = h2c->sid != 0;
  if (in_record) {
    // The frames the pass queued (our SETTINGS first of all) go ahead of any reply.
    if (c->whp == nullptr && (kiv_aworker_of(c).out.status & INOUT_SUBMITTED) == 0 && c->processing_on_worker <= 0) {
      kiv_h2_reply_to_client(c);
      if (c->fd < 0 || c->h2c != h2c) return 4;
    }
    if (!serve_in_record(c)) return 4;
  }
  // The complete streams the connection record cannot take now are served beside it, and the
  // slots' streams whose bodies go on in pieces are fed.
  h2_serve_in_slots(c);
  if (c->fd < 0 || c->h2c != h2c) return 4;
  h2_feed_slots(c);
  if (c->fd < 0 || c->h2c != h2c) return 4;
  if (c->whp == nullptr && (kiv_aworker_of(c).out.status & INOUT_SUBMITTED) == 0 && c->processing_on_worker <= 0) {
    kiv_h2_reply_to_client(c);
    if (c->fd < 0 || c->h2c == nullptr) return 4;
  }
  if (h2c->sid == 0 && h2_take_piece(c) == 1) return 2;
  if (in_record || h2c->no_process_flag || h2c->sid == 0) return 4;
  if (h2c->handed_result == -2) return -2;
  return 2;
}

// The HTTP2-Settings value of an upgrade request: base64url SETTINGS payload.
int decode_settings_token(const char *text, std::string &out) {
  std::string b64(text);
  for (char &ch : b64) {
    if (ch == '-') ch = '+';
    else if (ch == '_') ch = '/';
  }
  out.assign((b64.size() + 3) / 4 * 3 + 1, '\0');
  out.resize(static_cast<size_t>(_base64_decode(out.data(), b64.c_str())));
  return out.size() % 6 == 0 ? 1 : -1;
}

const char *other_header(header_t *hp, const char *name) {
  const http_hdr *rq = request_of(hp);
  for (int i = 0; i < rq->dhcount; ++i) {
    const char *k = kivp_str_at(hp, rq->dhdr[i].key);
    if (k != nullptr && strcasecmp(k, name) == 0) return kivp_str_at(hp, rq->dhdr[i].value);
  }
  return nullptr;
}

// One reader's pass in the reader's numbers, which the steps below it answer in.
int read_pass(cli_t *c) {
  if (c->ssl != nullptr && !SSL_is_init_finished(c->ssl)) {
    const kiv_tls_step h = ssl_handshake_step(c);
    if (h != kiv_tls_step::done) return static_cast<int>(kiv_tls_step_read(h));
  }
  if (c->h2c == nullptr && init_http_v2_connection(c) < 1) return -1;
  http_v2_connection *h2c = c->h2c;
  if (h2c->served.processing_completed_stream) {
    h2c->served.processing_completed_stream = 0;
    const int r = check_completed_stream(c);
    // The others that waited (no slot could be made then) go to slots now that one ended.
    h2_serve_in_slots(c);
    if (c->fd < 0 || c->h2c != h2c) return 4;
    if (r == 1) return 4;
    return r;
  }
  // Body bytes of proxied streams gathered while their upstreams were busy go before any new
  // read: the slots' first, then the connection record's own.
  h2_feed_slots(c);
  if (c->fd < 0 || c->h2c != h2c) return 4;
  if (h2_take_piece(c) == 1) return 2;
  if (ensure_buffer(c) < 0) return -1;
  const int room = h2c->bcap - h2c->blen;
  errno = 0;
  const ssize_t n = c->ssl != nullptr ? ovSSL_read_from_cli(c, h2c->buf + h2c->blen, room)
                                      : read(c->fd, h2c->buf + h2c->blen, static_cast<size_t>(room));
  if (n < 1) {
    const int r = read_error_or_close(c, n);
    return r == 1 ? 4 : r;
  }
  c->request_byte += n;
  h2c->blen += static_cast<int>(n);
  const int r = run_pass(c);
  release_buffer(c, h2c);
  return r;
}

}  // namespace

kiv_read read_climsg_http2_async(cli_t *c) { return kiv_read_of(read_pass(c)); }

int process_prior_knowledge(cli_t *c, const char *bytes, int len) {
  c->clitype |= CLITYPE_H2_PRIOR_KNOWLEDGE;
  if (init_http_v2_connection(c) < 1) return -1;
  if (append_bytes(c, bytes, len) < 0) return -1;
  clear_read_fields(c);
  c->req_stime = 0;
  http_v2_connection *h2c = c->h2c;
  const int r = run_pass(c);
  release_buffer(c, h2c);
  return r;
}

bool h2_take_preface(cli_t *c, kiv_read *r) {
  const int m = h2_preface_match(c->line_start, c->rembyte);
  if (m == 0) return false;
  *r = m == 1 ? kiv_read::wait : kiv_read_of(process_prior_knowledge(c, c->line_start, c->rembyte));
  return true;
}

int h2c_upgrade(cli_t *c) {
  const node_info_t *node = _shmc.node;
  if (node == nullptr || node->http2flag == 0 || c->h2c != nullptr || c->ssl != nullptr || c->rhp == nullptr) return 0;
  const int want = HTTP_HDR_CONN_UPGRADE | HTTP_HDR_CONN_HTTP2_SETTINGS;
  if ((c->http_flags & want) != want || c->protono != HTTP_PROTO_11) return 0;
  const char *up = kivp_str_at(c->rhp, request_of(c->rhp)->shdr[KIVP_SHDR_UPGRADE]);
  const char *token = other_header(c->rhp, "HTTP2-Settings");
  if (up == nullptr || strcasecmp(up, "h2c") != 0 || token == nullptr) return 0;
  // A body would have to be read before the switch; such a request stays HTTP/1.1.
  if ((c->flags & CLI_CHUNKED) != 0 || request_of(c->rhp)->clen > 0) return 0;
  std::string settings;
  if (decode_settings_token(token, settings) < 0) return 0;

  c->clitype |= CLITYPE_H2_UPGRADE;
  if (init_http_v2_connection(c) < 1) return -1;
  http_v2_connection *h2c = c->h2c;
  // The client's settings came in the request; they count as acknowledged with our first
  // SETTINGS exchange.
  for (size_t off = 0; off + 6 <= settings.size(); off += 6) {
    const auto *p = reinterpret_cast<const unsigned char *>(settings.data() + off);
    const uint32_t id = static_cast<uint32_t>(p[0]) << 8 | p[1];
    const uint32_t value = static_cast<uint32_t>(p[2]) << 24 | static_cast<uint32_t>(p[3]) << 16 |
                           static_cast<uint32_t>(p[4]) << 8 | p[5];
    if (id == 4 && value <= H2_MAX_WINDOW) h2c->settings_client.window_size = value;
    if (id == 5 && value >= H2_DEFAULT_FRAME && value <= H2_MAX_FRAME) h2c->settings_client.max_frame_size = value;
    if (id == 1) h2c->settings_client.max_header_table_size = value;
  }
  if (stream_s *s = get_stream_by_id(1, h2c)) s->send_window = h2c->settings_client.window_size;
  // The 101 and our SETTINGS are queued, not written, until the connection's state is complete:
  // a client that resets the connection makes that write close it, and with it the records
  // the steps below would use.
  h2c->in_read = 1;
  static const char k101[] = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  if (http_v2_send_admin_frame(c, k101, sizeof k101 - 1) < 0) return -1;
  if (http_v2_send_frame_settings(h2c, 0) < 0) return -1;
  h2c->served.stream_pending = 1;
  h2c->served.sid = 1;
  // Bytes behind the request (the client preface, if the client did not wait for the 101)
  // belong to the HTTP/2 reader now.
  if (c->rembyte > 0 && c->line_start != nullptr) {
    std::string rest;
    for (int i = 0; i < c->rembyte; ++i) rest.push_back(kiv_ring_byte(c, i));
    if (append_bytes(c, rest.data(), static_cast<int>(rest.size())) < 0) return -1;
    kiv_ring_consume(c, c->rembyte);
  }
  h2c->in_read = 0;
  // Closed by the write: the request goes no further.
  return h2_write_queued(c) ? 1 : -1;
}

bool h2_after_alpn(cli_t *c) {
  if (kiv_cli_transport_kind(c) == kiv_transport_kind::bytes || c->h2c != nullptr) return true;
  return init_http_v2_connection(c) >= 1;
}
