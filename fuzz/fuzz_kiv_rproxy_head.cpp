// A back end's response head as the reverse proxy checks and rebuilds it. Whatever the bytes, a
// head that passes the check is parsed into exactly one body framing, and the head the client
// receives passes the same check, has a status HTTP defines, ends every line with CR LF and never
// carries both a length and a transfer coding.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_util.h"
#include "rproxy/kiv_rproxy.h"

namespace {

reverse_proxy_info_t *route() {
  static reverse_proxy_info_t rp{};
  return &rp;
}

bool has_field(std::string_view head, const char *name) {
  const size_t n = std::strlen(name);
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1))
    if (head.size() - at - 1 > n && strncasecmp(head.data() + at + 1, name, n) == 0 && head[at + 1 + n] == ':') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1) return 0;
  const bool h2 = (data[0] & 1) != 0;
  reverse_proxy_context *x = rproxy_make_new_ctx(route());
  if (x == nullptr) return 0;
  const size_t len = size - 1 < sizeof x->read_buf ? size - 1 : sizeof x->read_buf;
  std::memcpy(x->read_buf, data + 1, len);
  x->read_buf_len = static_cast<int>(len);
  (void)rproxy_head_fault(x->read_buf, x->read_buf_len);
  if (rproxy_check_response_header_state(x) == 1 && rproxy_parse_response_header(x, false, "GET / HTTP/1.1") == 0) {
    const int framing = x->header_flags & (RPH_CHUNKED | RPH_CONTENT_LENGTH | RPH_BY_CLOSE | RPH_NO_BODY);
    FUZZ_CHECK(framing != 0 && (framing & (framing - 1)) == 0, "framing flags %#x", framing);
    FUZZ_CHECK(x->header_http_status >= 100 && x->header_http_status <= 599, "status %d relayed", x->header_http_status);
    if (rproxy_finalize_response_header(x, h2) == 0 && x->mhp != nullptr) {
      const char *out = reinterpret_cast<const char *>(x->mhp + 1);
      const int n = x->mhp->svci.len;
      const char *why = rproxy_head_fault(out, n);
      FUZZ_CHECK(why == nullptr, "the client's head is malformed: %s", why);
      const std::string_view head(out, static_cast<size_t>(n));
      FUZZ_CHECK(!(has_field(head, "Content-Length") && has_field(head, "Transfer-Encoding")), "both framing fields");
      for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1))
        FUZZ_CHECK(at > 0 && head[at - 1] == '\r', "a line of the client's head ends with a bare LF at %zu", at);
    }
  }
  rproxy_reset_context(x);
  return 0;
}
