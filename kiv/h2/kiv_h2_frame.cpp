// The HTTP/2 frame reader: the client preface, our SETTINGS, 9-byte frame headers with the
// SETTINGS-first and frame-size rules and the abuse counter, and the control frames (SETTINGS,
// PING, GOAWAY, RST_STREAM, WINDOW_UPDATE, PRIORITY, PUSH_PROMISE).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "kiv.h"
#include "kiv_h2.h"
#include "kiv_http1.h"
#include "ovsvrtype.h"
#include "ovlog.h"
#include "ovreply.h"

namespace {

uint32_t get16(const unsigned char *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t get32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

int keep_alive_timeout(const cli_t *c) {
  if (c->vhosti >= 0 && _shmc.vhost != nullptr) return _shmc.vhost[c->vhosti].keep_alive_timeout;
  return _shmc.node != nullptr ? _shmc.node->keep_alive_timeout : 0;
}

// One SETTINGS parameter. 1, or 0 with the connection failed.
int apply_setting(http_v2_connection *h2c, uint32_t id, uint32_t value) {
  settings_s &s = h2c->settings_client;
  switch (id) {
    case 1:
      s.max_header_table_size = value;
      // The encoder may only use as much table as the client's decoder keeps.
      if (h2c->deflater != nullptr) nghttp2_hd_deflate_change_table_size(h2c->deflater, value < 4096 ? value : 4096);
      // The next block carries the change: the last one is no longer what the encoder makes.
      h2c->reply_memo.state = h2_block_memo::none;
      return 1;
    case 2:
      if (value > 1) break;
      s.enable_push = value;
      return 1;
    case 3: s.max_concurrent_streams = value; return 1;
    case 4: {
      if (value > H2_MAX_WINDOW)
        return h2_conn_error(h2c, 400, H2_FLOW_CONTROL_ERROR, 0, "[ERR-05210] SETTINGS frame is abnormal(id=%d).",
                             static_cast<int>(id));
      // A new initial window moves every open stream's send window by the difference.
      const int64_t delta = static_cast<int64_t>(value) - static_cast<int64_t>(s.window_size);
      s.window_size = value;
      for (stream_node_s *head : h2c->stream_table)
        for (stream_node_s *n = head; n != nullptr; n = n->next) {
          if (n->stream == nullptr) continue;
          n->stream->send_window += delta;
          if (n->stream->send_window > H2_MAX_WINDOW)
            return h2_conn_error(h2c, 400, H2_FLOW_CONTROL_ERROR, 0, "[ERR-05210] SETTINGS frame is abnormal(id=%d).",
                                 static_cast<int>(id));
        }
      if (delta > 0 && h2_any_blocked(h2c)) h2c->resume_write = 1;
      return 1;
    }
    case 5:
      if (value < H2_DEFAULT_FRAME || value > H2_MAX_FRAME) break;
      s.max_frame_size = value;
      return 1;
    case 6: s.max_header_list_size = value; return 1;
    default: return 1;  // unknown identifiers are ignored
  }
  return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05210] SETTINGS frame is abnormal(id=%d).",
                       static_cast<int>(id));
}

int read_settings(http_v2_connection *h2c, const unsigned char *p) {
  const current_s &f = h2c->current;
  if (f.sid != 0) return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05207] SETTINGS frame's sid must be 0.");
  if (f.len % 6 != 0)
    return h2_conn_error(h2c, 400, H2_FRAME_SIZE_ERROR, 0, "[ERR-05208] SETTINGS frame's payload is not correct.");
  if (f.flag & H2_FLAG_ACK) {
    if (f.len != 0)
      return h2_conn_error(h2c, 400, H2_FRAME_SIZE_ERROR, 0,
                           "[ERR-05209] SETTINGS frame's ACK is set althouth body exist.");
    h2c->settings_flag |= H2_SF_OURS_ACKED;
    if (h2c->settings_flag & H2_SF_ACK_SENT) h2c->settings_flag |= H2_SF_DONE;
    return 2;
  }
  h2_overhead(h2c, H2_OVERHEAD_SETTINGS);
  uint32_t id = 0;
  for (uint32_t off = 0; off < f.len; off += 6) {
    id = get16(p + off);
    if (apply_setting(h2c, id, get32(p + off + 2)) < 1) return 0;
  }
  if (http_v2_send_frame_settings(h2c, 1) < 0) {
    kivc_http_error(h2c->clip, 500, "[ERR-05210] SETTINGS frame is abnormal(id=%d).", static_cast<int>(id));
    return -1;
  }
  return 2;
}

int read_ping(http_v2_connection *h2c, const unsigned char *p) {
  const current_s &f = h2c->current;
  if (f.sid != 0)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05227] Invalid stream id(%d) for PING.",
                         static_cast<int>(f.sid));
  if (f.len != 8)
    return h2_conn_error(h2c, 400, H2_FRAME_SIZE_ERROR, 0, "[ERR-05228] Invalid frame size(%d) for PING.",
                         static_cast<int>(f.len));
  if (f.flag == H2_FLAG_ACK) return 2;
  // Each PING costs us a frame: a flood of them counts against the connection.
  h2_overhead(h2c, H2_OVERHEAD_FRAME);
  unsigned char ack[17];
  h2_put_frame_hdr(ack, 8, H2_PING, H2_FLAG_ACK, 0);
  std::memcpy(ack + 9, p, 8);
  if (http_v2_send_admin_frame(h2c->clip, ack, sizeof ack) < 0)
    return h2_conn_error(h2c, 500, H2_INTERNAL_ERROR, -1, "[ERR-05246] Failed to send PING frame.");
  return 2;
}

int read_goaway(http_v2_connection *h2c, const unsigned char *p) {
  const current_s &f = h2c->current;
  if (f.sid != 0)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05223] Stream id of GOAWAY frame must be 0.");
  if (f.len < 8)
    return h2_conn_error(h2c, 400, H2_FRAME_SIZE_ERROR, 0, "[ERR-05223] Stream id of GOAWAY frame must be 0.");
  if (get32(p + 4) > H2_LAST_ERROR_CODE) return 4;
  const uint32_t last = get32(p) & 0x7fffffff;
  if (!h2c->close || last < h2c->recv_last_sid) h2c->recv_last_sid = last;
  h2c->close = 1;
  return 2;
}

int read_rst_stream(http_v2_connection *h2c, const unsigned char *p) {
  const current_s &f = h2c->current;
  if (f.sid == 0)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05224] RST_STREAM frame can not have stream id 0.");
  if (f.len != 4)
    return h2_conn_error(h2c, 400, H2_FRAME_SIZE_ERROR, 0, "[ERR-05225] Error code size(%d) of RST_STREAM frame is invalid.",
                         static_cast<int>(f.len));
  if (get32(p) > H2_LAST_ERROR_CODE) return 4;
  stream_node_s *n = get_node_by_id(f.sid, h2c);
  // Without a node an id at or below the highest opened is a closed stream, not an idle one: its
  // reset changes nothing but counts like any other.
  if (n == nullptr && f.sid > h2c->last_sid)
    return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05226] Invalid stream for RST_STREAM.");
  cli_t *c = h2c->clip;
  if (n != nullptr && n->state < H2_NODE_CLEARED) {
    n->state |= H2_NODE_RESET;
    if (h2c->hb_sid == f.sid) h2c->hb_sid = 0;
    // The stream being served by the connection record keeps it until its reply (now dropped)
    // has passed; a stream slot ends with its stream, and its close tells whatever serves it
    // (a server process, an upstream) that the client is gone.
    cli_t *served_by = h2_record_of(h2c, f.sid);
    if (served_by != nullptr && served_by != c) {
      connectionCloseWithCaller(served_by, 1);
    } else if (served_by == nullptr) {
      clear_stream(f.sid, h2c);
    } else {
      // Its body clock stops: nothing more of it comes.
      c->req_body_stime = 0;
      // A proxied request the client gave up: its upstream connection goes now (the exchange
      // ends with it), not when the back end has answered a reply nobody reads.
      if (c->svrtype == SVRTYPE_RPROXY) h2_close_proxied_upstream(c);
      // An engine taking the body in pieces waits for the rest: it learns that the client left
      // once this pass is over, and the stream ends then (nothing of its reply began).
      else if (c->svrtype == SVRTYPE_ZSV && h2_piping_body(c) && h2c->served.headers_send == 0)
        h2c->engine_gone_sid = f.sid;
      // A reply waiting for this stream's window would wait for ever: its rest leaves the
      // queue now (the writer drops the packets of a reset stream).
      if (h2_any_blocked(h2c)) h2c->resume_write = 1;
    }
    const int ka = keep_alive_timeout(c);
    if (ka > 0) kiv_fold_timeout(ka);
  }
  // Resets are judged by their rate, not each by a fixed cost: cancelling a few streams is
  // what browsers do, resetting streams as fast as they can be opened is a flood.
  if (h2c->reset_second != _current_time) {
    h2c->reset_second = _current_time;
    h2c->resets_in_second = 0;
  }
  if (++h2c->resets_in_second > H2_RESETS_PER_SECOND)
    return h2_conn_error(h2c, 400, H2_ENHANCE_YOUR_CALM, 0, "[ERR-05266] Too many streams reset by the client(%d in one second).",
                         h2c->resets_in_second);
  return 2;
}

int read_window_update(http_v2_connection *h2c, const unsigned char *p) {
  const current_s &f = h2c->current;
  if (f.len != 4)
    return h2_conn_error(h2c, 400, H2_FRAME_SIZE_ERROR, 0,
                         "[ERR-05238] Increment size of WINDOW_UPDATE frame is invalid(%d).", static_cast<int>(f.len));
  const uint32_t inc = get32(p) & 0x7fffffff;
  // Updates while no stream has anything to send open nothing: pure overhead when they come in
  // floods. While streams send, each may be the client's ack of a frame (some ack every one).
  if (!h2_streams_to_send(h2c)) h2_overhead(h2c, H2_OVERHEAD_FRAME);
  if (f.sid == 0) {
    if (inc == 0)
      return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05232] Received window size is not positive integer.");
    const int64_t sum = h2c->send_window + inc;
    if (sum > H2_MAX_WINDOW)
      return h2_conn_error(h2c, 400, H2_FLOW_CONTROL_ERROR, 0,
                           "[ERR-05231] Received window size(%lld) greater than max window size(%d).",
                           static_cast<long long>(sum), H2_MAX_WINDOW);
    h2c->send_window = sum;
  } else {
    stream_node_s *n = get_node_by_id(f.sid, h2c);
    if (n == nullptr) {
      if (f.sid <= h2c->last_sid) return 2;
      return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05230] The stream for window update is idle.");
    }
    if (n->state >= H2_NODE_CLEARED || n->stream == nullptr) return 2;
    h2c->current.sid = f.sid;
    if (inc == 0) return http_v2_send_frame_rst_stream(h2c, H2_PROTOCOL_ERROR) < 0 ? -1 : 4;
    const int64_t sum = n->stream->send_window + inc;
    if (sum > H2_MAX_WINDOW) return http_v2_send_frame_rst_stream(h2c, H2_FLOW_CONTROL_ERROR) < 0 ? -1 : 4;
    n->stream->send_window = sum;
  }
  if (h2_any_blocked(h2c)) h2c->resume_write = 1;
  return 2;
}

int read_priority(http_v2_connection *h2c, const unsigned char *p) {
  const current_s &f = h2c->current;
  h2_overhead(h2c, H2_OVERHEAD_PRIORITY);
  if (f.sid == 0) return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05212] Header block fragment does not eneded(%d).", 2);
  if (f.len != 5) {
    h2c->current.sid = f.sid;
    return http_v2_send_frame_rst_stream(h2c, H2_FRAME_SIZE_ERROR) < 0 ? -1 : 4;
  }
  if ((get32(p) & 0x7fffffff) == f.sid) {
    h2c->current.sid = f.sid;
    return http_v2_send_frame_rst_stream(h2c, H2_PROTOCOL_ERROR) < 0 ? -1 : 4;
  }
  return 2;
}

int read_push_promise(http_v2_connection *h2c, const unsigned char *) {
  return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05249] Abnormal frame type. Client can't PUSH_PROMISE frame.");
}

}  // namespace

const h2_frame_row read_frame_tab[H2_FRAME_TYPES] = {
    {H2_DATA,          "DATA",          http_v2_read_frame_data},
    {H2_HEADERS,       "HEADERS",       http_v2_read_frame_headers},
    {H2_PRIORITY,      "PRIORITY",      read_priority},
    {H2_RST_STREAM,    "RST STREAM",    read_rst_stream},
    {H2_SETTINGS,      "SETTINGS",      read_settings},
    {H2_PUSH_PROMISE,  "PUSH PROMISE",  read_push_promise},
    {H2_PING,          "PING",          read_ping},
    {H2_GOAWAY,        "GOAWAY",        read_goaway},
    {H2_WINDOW_UPDATE, "WINDOW UPDATE", read_window_update},
    {H2_CONTINUATION,  "CONTINUATION",  http_v2_read_frame_continuation},
};

void h2_overhead(http_v2_connection *h2c, int cost) { h2c->overhead_count += cost; }

void h2_overhead_credit(http_v2_connection *h2c, int units) {
  h2c->overhead_count = std::max<int>(H2_OVERHEAD_BANK, h2c->overhead_count - units);
}

void h2_overhead_work(http_v2_connection *h2c, int64_t bytes) {
  if (bytes <= 0) return;
  h2c->credit_bytes += bytes;
  if (h2c->credit_bytes < H2_OVERHEAD_CREDIT_BYTES) return;
  const int64_t units = h2c->credit_bytes / H2_OVERHEAD_CREDIT_BYTES;
  h2c->credit_bytes %= H2_OVERHEAD_CREDIT_BYTES;
  h2_overhead_credit(h2c, static_cast<int>(std::min<int64_t>(units, -H2_OVERHEAD_BANK)));
}

bool h2_streams_to_send(const http_v2_connection *h2c) {
  if (h2c->served.stream_pending != 0 || !h2c->completed.empty()) return true;
  return std::any_of(h2c->slots.begin(), h2c->slots.end(), [](const cli_t *s) { return h2_out(s).served.stream_pending != 0; });
}

int check_overhead_limit_exceed(http_v2_connection *h2c) {
  if (h2c->overhead_count < 0) return 0;
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00645] Close Connection by OverheadCount limit is exceeded. overhead_count= %d",
        h2c->overhead_count);
  return 1;
}

int h2_preface_match(const char *p, int len) {
  const int n = len < H2_PREFACE_LEN ? len : H2_PREFACE_LEN;
  if (std::memcmp(p, H2_PREFACE, static_cast<size_t>(n)) != 0) return 0;
  return len >= H2_PREFACE_LEN ? 2 : 1;
}

int http_v2_read_handler(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr) {
    kivc_http_error(c, 500, "[ERR-05240] Internal HTTP/2 Context error. (h2c=NULL)");
    return 0;
  }
  if ((h2c->settings_flag & H2_SF_PREFACE) == 0) {
    const int m = h2_preface_match(h2c->buf, h2c->blen);
    if (m == 0) return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05206] Preface does not contain sequence.");
    if (m == 1) return 1;
    h2c->settings_flag |= H2_SF_PREFACE;
    h2c->blen -= H2_PREFACE_LEN;
    std::memmove(h2c->buf, h2c->buf + H2_PREFACE_LEN, static_cast<size_t>(h2c->blen));
    if (check_overhead_limit_exceed(h2c)) return 0;
  }
  if ((h2c->settings_flag & H2_SF_OURS_SENT) == 0) {
    h2c->no_process_flag = 1;
    if (http_v2_send_frame_settings(h2c, 0) < 0) return -1;
  }
  h2c->no_process_flag = 1;
  h2c->sid = 0;
  int off = 0;
  int result = 1;
  for (;;) {
    const int left = h2c->blen - off;
    if (left < H2_FRAME_HDR) break;
    const auto *p = reinterpret_cast<const unsigned char *>(h2c->buf + off);
    const uint32_t len = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    // Checked before the payload is awaited: an oversized frame never makes the buffer grow.
    if (len > h2c->settings_server.max_frame_size)
      return h2_conn_error(h2c, 400, H2_FRAME_SIZE_ERROR, 0, "[ERR-05205] Payload size is too large(%d, %d).",
                           static_cast<int>(h2c->settings_server.max_frame_size), static_cast<int>(len));
    if (static_cast<uint32_t>(left - H2_FRAME_HDR) < len) break;
    h2c->current = current_s{len, p[3], p[4], get32(p + 5) & 0x7fffffff};
    const int type = p[3];
    // A header block is one unit: nothing but its own CONTINUATION frames may come between its
    // HEADERS and its end, not even a frame of an unknown type.
    if (h2c->hb_sid != 0 && (type != H2_CONTINUATION || h2c->current.sid != h2c->hb_sid))
      return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0, "[ERR-05221] Previous header block(%d) is not ended.",
                           static_cast<int>(h2c->hb_sid));
    if (type < H2_FRAME_TYPES) {
      if ((h2c->settings_flag & H2_SF_ACK_SENT) == 0 && type != H2_SETTINGS)
        return h2_conn_error(h2c, 400, H2_PROTOCOL_ERROR, 0,
                             "[ERR-05204] Only SETTINGS frame can be sent after preface sequence.");
      // After the client's GOAWAY only the streams it opens anew are skipped: those it opened
      // before are served to their end, their WINDOW_UPDATE and DATA frames included.
      if (h2c->close && h2c->current.sid > h2c->recv_last_sid && h2c->current.sid > h2c->last_sid) {
        result = 2;
      } else {
        result = read_frame_tab[type].func(h2c, p + H2_FRAME_HDR);
        if (result < 1) return result;
      }
    } else {
      result = 4;
    }
    if (check_overhead_limit_exceed(h2c)) {
      if (c->errmsg == nullptr) kivc_http_error(c, 400, "[ERR-05202] Failed to read HTTP/2 message(%d).", 0);
      // Frames of this kind are allowed; only their number is too much.
      http_v2_send_frame_goaway(h2c, H2_ENHANCE_YOUR_CALM);
      return 0;
    }
    off += H2_FRAME_HDR + static_cast<int>(len);
  }
  h2c->blen -= off;
  if (off > 0 && h2c->blen > 0) std::memmove(h2c->buf, h2c->buf + off, static_cast<size_t>(h2c->blen));
  if (h2_refill_windows(h2c) < 0) return -1;
  (void)result;
  return h2c->sid != 0 ? 2 : 1;
}
