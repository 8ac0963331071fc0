// The handler's request head: the PROXY line where the port asks for one, blank lines, the
// request line, header lines and their limits, read out of the client ring as a socket would fill
// it (in reads of a size the input chooses, wrapping at the ring's end). Whatever the bytes, the
// reader may only consume what it was given, never waits on a full ring, answers a refusal with
// an error status and text, and leaves every offset of the packet naming a string inside it.
//
// Input: a flags byte (bit 0 a PROXY-protocol port, bit 1 small limits so that short inputs reach
// them, bit 2 an odd ring size, bits 3-7 how far before the ring's end the bytes start), a byte
// for the read size, then the bytes of the connection.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "kiv/http1/kiv_http1_fixture.h"

namespace {

void check_client(http1_test::Slot &s, int r) {
  cli_t *c = s.c();
  FUZZ_CHECK(r == 1 || r == 2 || r == 4 || r == -1 || r == -2, "result %d", r);
  if (r == -2) {
    FUZZ_CHECK(c->errmsg != nullptr && c->errmsg[0] != '\0', "refused (status %d) without an error text",
               c->http_status);
    FUZZ_CHECK(c->http_status >= 400 && c->http_status < 600, "refused with status %d", c->http_status);
  } else if (r != -1) {
    FUZZ_CHECK(c->errmsg == nullptr, "accepted (%d) with an error text: %s", r, c->errmsg);
  }
  const long size = static_cast<long>(s.ring.size());
  FUZZ_CHECK(c->rembyte >= 0 && c->rembyte <= size, "%d unconsumed bytes in a ring of %ld", c->rembyte, size);
  if (c->line_start != nullptr)
    FUZZ_CHECK(c->line_start >= c->rdata && c->line_start < c->rdata + size, "line start %ld outside the ring",
               static_cast<long>(c->line_start - c->rdata));
  ovfuzz::check_packet(c->rhp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 2) return 0;
  const unsigned flags = data[0];
  // RequestRingBufSize is at least 16,384.
  http1_test::Slot s((flags & 4) ? 16385 : 16384);
  const int ring = static_cast<int>(s.ring.size());
  s.start_at(ring - 1 - static_cast<int>(flags >> 3) * 13);
  if (flags & 1) s.sys->port_info[8080] = OV_PORT_PROXY_PROTOCOL;
  if (flags & 2) {
    s.node->limit_reqline = 64;
    s.node->limit_reqfieldsize = 48;
    s.node->limit_reqfields = 4;
  }
  const size_t step = data[1] == 0 ? 1 : data[1];
  std::string bytes(reinterpret_cast<const char *>(data + 2), size - 2);

  size_t fed = 0;
  long consumed_before = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    cli_t *c = s.c();
    const size_t room = static_cast<size_t>(ring - c->rembyte);
    const size_t n = std::min({step, room, bytes.size() - fed});
    if (n > 0) {
      s.feed(bytes.substr(fed, n));
      fed += n;
    }
    const int before = c->rembyte;
    const int r = kiv_http1_parse_head(c);
    check_client(s, r);
    const long consumed = static_cast<long>(fed) - c->rembyte;
    FUZZ_CHECK(consumed >= consumed_before, "the unconsumed bytes grew from %d", before);
    consumed_before = consumed;
    if (r == 2) {
      const int h = http_header_check(c);
      FUZZ_CHECK(h == 1 || h == -2, "header check %d", h);
      check_client(s, h);
      break;
    }
    if (r < 0) break;
    // Waiting on a full ring would never end: the reader must decide before the ring is full.
    if (r == 1 && c->rembyte == ring)
      FUZZ_CHECK(false, "waits with a full ring of %d bytes", ring);
    if (r == 1 && fed == bytes.size()) break;
  }
  return 0;
}
