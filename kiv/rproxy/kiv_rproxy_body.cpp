// Body framing of a proxied response: the chunked decoder. An HTTP/1.x client receives the
// chunks as they came; for an HTTP/2 client the framing bytes are taken out so that only data
// remain.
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

int rproxy_decode_chunked(reverse_proxy_context *x, bool strip, int *piece_len, int *used, bool *ended) {
  char *buf = x->read_buf;
  const int len = x->read_buf_len;
  int out = 0;  // bytes kept for the client at the start of buf
  int i = 0;
  auto keep = [&](int from, int n) {
    if (from != out) std::memmove(buf + out, buf + from, static_cast<size_t>(n));
    out += n;
  };
  *ended = false;
  while (i < len && x->body_chunk_state != 6) {
    const char ch = buf[i];
    switch (x->body_chunk_state) {
      case 0:
      case 1: {
        const int d = hex_value(ch);
        if (d < 0) {
          if (ch == '\r' && x->body_chunk_state == 1) {
            x->body_chunk_state = 2;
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
      case 2:
        if (ch != '\n') {
          ovlog(OVLOGGER_KIV, OVLOG_WARN,
                "[KIV-00135] Reverse proxy. The response includes an invalid chunk size (no LF). Closing connections. ");
          return -1;
        }
        x->orig_body_chunk_size = x->body_chunk_size;
        x->body_chunk_state = x->body_chunk_size == 0 ? 4 : 3;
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
        if (x->orig_body_chunk_size == 0) {
          x->body_chunk_state = 6;
        } else {
          x->body_chunk_state = 0;
          x->body_chunk_size = x->orig_body_chunk_size = 0;
          x->body_chunk_digits = 0;
        }
        break;
      default: break;
    }
    // A framing byte: the HTTP/1.x client gets it as it came.
    if (!strip) keep(i, 1);
    i++;
  }
  if (x->body_chunk_state == 6) *ended = true;
  *used = i;
  *piece_len = out;
  return 0;
}
