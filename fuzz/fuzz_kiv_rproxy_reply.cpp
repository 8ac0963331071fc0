// A back end's reply as the reverse proxy reads it: the header collected from arbitrary reads,
// parsed (status line, fields, framing), the client's header built, then the body decoded as
// chunked for both client kinds. The first byte splits the input into two reads.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rproxy/kiv_rproxy.h"

namespace {

reverse_proxy_info_t *route() {
  static reverse_proxy_info_t rp{};
  return &rp;
}

// Feeds bytes as one read: the header first, then the body.
void feed(reverse_proxy_context *x, const uint8_t *p, size_t n, bool strip) {
  const size_t len = n < sizeof x->read_buf ? n : sizeof x->read_buf;
  std::memcpy(x->read_buf, p, len);
  x->read_buf_len = static_cast<int>(len);
  if (x->header_state != 4) {
    if (rproxy_check_response_header_state(x) != 1) return;
    if (rproxy_parse_response_header(x, false, "GET / HTTP/1.1") < 0) return;
    if (rproxy_finalize_response_header(x, strip) < 0) return;
  }
  int piece = 0, used = 0;
  bool ended = false;
  if ((x->header_flags & RPH_CHUNKED) != 0 || x->body_chunk_state != 0)
    if (rproxy_decode_chunked(x, strip, &piece, &used, &ended) == 0 && (piece > x->read_buf_len || used > x->read_buf_len))
      __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = size > 1 ? data[0] % size : 0;
  for (const bool strip : {false, true}) {
    reverse_proxy_context *x = rproxy_make_new_ctx(route());
    if (x == nullptr) return 0;
    feed(x, data + 1, cut > 0 ? cut - 1 : 0, strip);
    if (cut > 0) feed(x, data + cut, size - cut, strip);
    else feed(x, data + 1, size - 1, strip);
    rproxy_reset_context(x);
  }
  return 0;
}
