// Body framing of a proxied response: the chunked decoder. An HTTP/1.x client receives the
// chunks as they came, less their extensions (and less the trailer fields unless it asked for
// them); for an HTTP/2 client the framing bytes are taken out so that only data remain.
// And the other direction: a chunked request body framed again before it goes upstream.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ovlog.h"
#include "rproxy/kiv_rproxy.h"

namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

int fail_size() {
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00134] Reverse proxy. The response includes an invalid chunk size (non-hex character). Closing connections. ");
  return -1;
}

}  // namespace

namespace {

// Extensions and the trailer section are bounded: a back end must not make the decoder read
// without end on bytes that never reach the client.
constexpr int kMaxExtension = 4096;
constexpr int kMaxTrailer = 16384;

int fail_trailer() {
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00965] Reverse proxy. The response includes an invalid chunk extension or trailer field. Closing "
        "connections. ");
  return -1;
}

// States of body_chunk_state past the chunk data (0 to 6 are the size, data and end of a chunk).
enum { CH_EXT = 7, CH_TRAILER_LINE = 8, CH_TRAILER_END = 9, CH_TRAILER_NAME = 10, CH_TRAILER_VALUE = 11, CH_TRAILER_LF = 12 };

}  // namespace

int rproxy_decode_chunked(reverse_proxy_context *x, bool strip, int *piece_len, int *used, bool *ended) {
  char *buf = x->read_buf;
  const int len = x->read_buf_len;
  int out = 0;  // bytes kept for the client at the start of buf
  int i = 0;
  auto keep = [&](int from, int n) {
    if (from != out) std::memmove(buf + out, buf + from, static_cast<size_t>(n));
    out += n;
  };
  // Trailer fields reach an HTTP/1.1 client that said it takes them; nobody else gets them.
  const bool trailers = !strip && x->trailers_to_client;
  *ended = false;
  while (i < len && x->body_chunk_state != 6) {
    const char ch = buf[i];
    bool framing = true;  // a framing byte the HTTP/1.x client gets as it came
    switch (x->body_chunk_state) {
      case 0:
      case 1: {
        const int d = hex_value(ch);
        if (d < 0) {
          if (x->body_chunk_state == 1 && ch == '\r') {
            x->body_chunk_state = 2;
            break;
          }
          // An extension (after optional blanks) is read over and never passed on.
          if (x->body_chunk_state == 1 && (ch == ';' || ch == ' ' || ch == '\t')) {
            x->body_chunk_state = CH_EXT;
            x->chunk_aux_len = 1;
            framing = false;
            break;
          }
          return fail_size();
        }
        // A size of more than 16 digits, or one that would not fit, is refused: the count of
        // bytes still to come must stay exact.
        if (++x->body_chunk_digits > 16 || x->body_chunk_size > (INT64_MAX - d) / 16) return fail_size();
        x->body_chunk_size = x->body_chunk_size * 16 + d;
        x->body_chunk_state = 1;
        break;
      }
      case CH_EXT:
        if (ch == '\r') {
          x->body_chunk_state = 2;
          break;
        }
        if (rproxy_control_byte(static_cast<unsigned char>(ch)) || ++x->chunk_aux_len > kMaxExtension) return fail_trailer();
        framing = false;
        break;
      case 2:
        if (ch != '\n') {
          ovlog(OVLOGGER_KIV, OVLOG_WARN,
                "[KIV-00135] Reverse proxy. The response includes an invalid chunk size (no LF). Closing connections. ");
          return -1;
        }
        x->orig_body_chunk_size = x->body_chunk_size;
        x->chunk_aux_len = 0;
        x->body_chunk_state = x->body_chunk_size == 0 ? CH_TRAILER_LINE : 3;
        break;
      case 3: {
        const int64_t avail = len - i;
        const int take = static_cast<int>(avail < x->body_chunk_size ? avail : x->body_chunk_size);
        keep(i, take);
        x->content_bytes_forwarded += take;
        x->body_chunk_size -= take;
        i += take;
        if (x->body_chunk_size == 0) x->body_chunk_state = 4;
        continue;
      }
      case 4:
        if (ch != '\r') {
          ovlog(OVLOGGER_KIV, OVLOG_WARN,
                "[KIV-00137] Reverse proxy. The response includes an invalid chunk (no CR). Closing connections. ");
          return -1;
        }
        x->body_chunk_state = 5;
        break;
      case 5:
        if (ch != '\n') {
          ovlog(OVLOGGER_KIV, OVLOG_WARN,
                "[KIV-00138] Reverse proxy. The response includes an invalid chunk (no LF). Closing connections. ");
          return -1;
        }
        x->body_chunk_state = 0;
        x->body_chunk_size = x->orig_body_chunk_size = 0;
        x->body_chunk_digits = 0;
        break;
      case CH_TRAILER_LINE:
        // The empty line ends the body; anything else starts a trailer field, which must begin
        // with its name (a folded line is refused).
        if (ch == '\r') {
          x->body_chunk_state = CH_TRAILER_END;
          break;
        }
        if (!rproxy_token_byte(static_cast<unsigned char>(ch))) return fail_trailer();
        x->body_chunk_state = CH_TRAILER_NAME;
        framing = trailers;
        break;
      case CH_TRAILER_NAME:
        if (ch == ':') x->body_chunk_state = CH_TRAILER_VALUE;
        else if (!rproxy_token_byte(static_cast<unsigned char>(ch))) return fail_trailer();
        framing = trailers;
        break;
      case CH_TRAILER_VALUE:
        if (ch == '\r') x->body_chunk_state = CH_TRAILER_LF;
        else if (rproxy_control_byte(static_cast<unsigned char>(ch))) return fail_trailer();
        framing = trailers;
        break;
      case CH_TRAILER_LF:
        if (ch != '\n') return fail_trailer();
        x->body_chunk_state = CH_TRAILER_LINE;
        framing = trailers;
        break;
      case CH_TRAILER_END:
        if (ch != '\n') return fail_trailer();
        x->body_chunk_state = 6;
        break;
      default: break;
    }
    if (x->body_chunk_state >= CH_TRAILER_NAME && ++x->chunk_aux_len > kMaxTrailer) return fail_trailer();
    if (!strip && framing) keep(i, 1);
    i++;
  }
  if (x->body_chunk_state == 6) *ended = true;
  *used = i;
  *piece_len = out;
  return 0;
}

namespace {

// States of rproxy_rechunk_state::state.
enum {
  RCK_SIZE_FIRST = 0,  // the first byte of a size line
  RCK_SIZE,            // more hex digits, or what ends the size
  RCK_EXT,             // blanks and an extension, up to the line's end
  RCK_SIZE_LF,         // the LF after a CR of the size line
  RCK_DATA,            // chunk data
  RCK_DATA_END,        // the CR or LF after the data
  RCK_DATA_LF,         // the LF after that CR
  RCK_TRAILER_START,   // a trailer line's first byte, or the empty line
  RCK_TRAILER,         // a trailer field, up to its line's end
  RCK_END_LF,          // the LF of the empty line that ends the body
  RCK_DONE,
};

// More significant digits than this could overflow the size; the client's reader takes far fewer.
constexpr int kRechunkDigitsMax = 15;

}  // namespace

int rproxy_rechunk(rproxy_rechunk_state &st, const char *in, int len, char *out) {
  int n = 0;
  auto put = [&](const char *s, int k) {
    std::memcpy(out + n, s, static_cast<size_t>(k));
    n += k;
  };
  // The size line has ended: a chunk with data opens, the last one leads to the trailer section.
  auto size_ended = [&] {
    if (st.size == 0) {
      st.state = RCK_TRAILER_START;
      return;
    }
    char line[24];
    const int k = std::snprintf(line, sizeof line, "%llx\r\n", static_cast<unsigned long long>(st.size));
    put(line, k);
    st.state = RCK_DATA;
  };
  int i = 0;
  while (i < len) {
    const char ch = in[i];
    switch (st.state) {
      case RCK_SIZE_FIRST:
      case RCK_SIZE: {
        const int d = hex_value(ch);
        if (d >= 0) {
          if (st.size != 0 || d != 0) st.digits++;
          if (st.digits > kRechunkDigitsMax) return -1;
          st.size = st.size * 16 + d;
          st.state = RCK_SIZE;
        } else if (st.state == RCK_SIZE_FIRST) {
          return -1;
        } else if (ch == '\r') {
          st.state = RCK_SIZE_LF;
        } else if (ch == '\n') {
          size_ended();
        } else if (ch == ';' || ch == ' ' || ch == '\t') {
          st.state = RCK_EXT;
        } else {
          return -1;
        }
        break;
      }
      case RCK_EXT:
        if (ch == '\r') st.state = RCK_SIZE_LF;
        else if (ch == '\n') size_ended();
        break;
      case RCK_SIZE_LF:
        if (ch != '\n') return -1;
        size_ended();
        break;
      case RCK_DATA: {
        const int take = static_cast<int>(std::min<int64_t>(st.size, len - i));
        put(in + i, take);
        st.size -= take;
        i += take;
        if (st.size == 0) st.state = RCK_DATA_END;
        continue;
      }
      case RCK_DATA_END:
        if (ch == '\r') {
          st.state = RCK_DATA_LF;
          break;
        }
        [[fallthrough]];
      case RCK_DATA_LF:
        if (ch != '\n') return -1;
        put("\r\n", 2);
        st = {RCK_SIZE_FIRST, 0, 0};
        break;
      case RCK_TRAILER_START:
        if (ch == '\r') st.state = RCK_END_LF;
        else if (ch == '\n') st.state = RCK_DONE;
        else st.state = RCK_TRAILER;
        break;
      case RCK_TRAILER:
        if (ch == '\n') st.state = RCK_TRAILER_START;
        break;
      case RCK_END_LF:
        if (ch != '\n') return -1;
        st.state = RCK_DONE;
        break;
      default:
        // Bytes past the body's end would reach the back end as the start of another request.
        return -1;
    }
    if (st.state == RCK_DONE) put("0\r\n\r\n", 5);
    i++;
  }
  return n;
}

bool rproxy_rechunk_ended(const rproxy_rechunk_state &st) { return st.state == RCK_DONE; }
