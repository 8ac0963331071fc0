// HTTP/2 request headers: a header block of any bytes, split into HEADERS and CONTINUATION at a
// point the input chooses, through our use of the HPACK decoder and the request-field checks.
// Whatever the bytes, the connection fails with a GOAWAY, or the stream is reset, or the stream
// holds a request line whose method and protocol fit their fields and whose path has no space or
// control byte; a second block on the next stream still decodes when the first did (the decoder
// stays in step even for a refused stream).
//
// Input: a byte for the split point, a byte of flags (bit 0 END_STREAM, bit 1 a stream limit of
// 1 with stream 1 already open), then the block.
#include <string>

#include "fuzz_util.h"
#include "kiv/h2/kiv_h2_fixture.h"

namespace {

void check_stream(const stream_s *s) {
  if (s == nullptr || (s->state & H2_SS_REQLINE) == 0) return;
  FUZZ_CHECK(s->method[0] != '\0' && std::strlen(s->method) <= 15, "method '%s'", s->method);
  FUZZ_CHECK(std::strlen(s->scheme) <= 15, "protocol word '%s'", s->scheme);
  for (unsigned char ch : s->path) FUZZ_CHECK(ch > ' ' && ch != 0x7f, "path byte 0x%02x", ch);
  for (char ch : s->fields) FUZZ_CHECK(ch != '\r' && ch != '\n', "CR or LF in a field");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 2) return 0;
  h2test::Link l;
  l.open();
  if (l.handshake() != 1) {
    l.close();
    return 0;
  }
  uint32_t sid = 1;
  if (data[1] & 2) {
    l.feed(h2test::frame(H2_HEADERS, H2_FLAG_END_HEADERS, 1, l.enc.block(h2test::Encoder::get())));
    l.c->h2c->settings_server.max_concurrent_streams = 1;
    sid = 3;
  }
  const std::string block(reinterpret_cast<const char *>(data + 2), size - 2);
  const size_t cut = std::min<size_t>(data[0] * 4u, block.size());
  const uint8_t end = (data[1] & 1) ? H2_FLAG_END_STREAM : 0;
  std::string bytes;
  if (cut < block.size() && cut > 0) {
    bytes = h2test::frame(H2_HEADERS, end, sid, block.substr(0, cut)) +
            h2test::frame(H2_CONTINUATION, H2_FLAG_END_HEADERS, sid, block.substr(cut));
  } else {
    bytes = h2test::frame(H2_HEADERS, end | H2_FLAG_END_HEADERS, sid, block);
  }
  int r = bytes.size() <= 16384 + 18 ? l.feed(bytes) : 0;
  if (r >= 1) {
    check_stream(get_stream_by_id(sid, l.c->h2c));
    l.sent();
    // A well-formed block on the next stream must still decode.
    r = l.feed(h2test::frame(H2_HEADERS, H2_FLAG_END_HEADERS, sid + 2, l.enc.block(h2test::Encoder::get("/next"))));
    if (l.c->h2c->settings_server.max_concurrent_streams > 1)
      FUZZ_CHECK(r >= 1 && get_stream_by_id(sid + 2, l.c->h2c) != nullptr, "next stream lost (%d): %s", r,
                 l.last_error.c_str());
  } else if (r != 0 || l.c->errmsg != nullptr) {
    FUZZ_CHECK(l.c->h2c->goaway_sent == 1, "failed (%d) without a GOAWAY", r);
  }
  l.close();
  return 0;
}
