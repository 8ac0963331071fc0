// The HTTP/2 frame reader over any bytes: the preface, SETTINGS and every frame type, fed in
// reads of a size the input chooses. Whatever the bytes, a pass either goes on (1 or 2) or fails
// with the connection's status and error text set and a GOAWAY queued; the buffer never holds
// more than it was given, the connection's windows never pass 2^31-1, and an open header block
// never holds more than the header list size we advertise.
//
// Input: a flags byte (bit 0: the preface and an empty SETTINGS come first, so that short inputs
// reach the frame handlers; bit 1: a stream limit of 1; bit 2: a header list size of 4,096, so
// that short inputs reach its bound; bit 3: the connection came by an h2c upgrade, its stream 1
// the HTTP/1.1 request, already ended), a byte for the read size, then the bytes.
#include <string>

#include "fuzz_util.h"
#include "kiv/h2/kiv_h2_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 2) return 0;
  h2test::Link l;
  l.open();
  if (data[0] & 8) {
    clear_h2c(l.c->h2c);
    l.c->h2c = nullptr;
    l.c->clitype |= CLITYPE_H2_UPGRADE;
    if (init_http_v2_connection(l.c) < 1) {
      l.close();
      return 0;
    }
  }
  if (data[0] & 2) l.c->h2c->settings_server.max_concurrent_streams = 1;
  if (data[0] & 4) l.c->h2c->settings_server.max_header_list_size = 4096;
  std::string bytes(reinterpret_cast<const char *>(data + 2), size - 2);
  if (data[0] & 1) bytes = h2test::preface() + h2test::frame(H2_SETTINGS, 0, 0, "") + bytes;
  const size_t step = data[1] == 0 ? 1 : data[1] * 64u;
  for (size_t at = 0; at < bytes.size(); at += step) {
    const int r = l.feed(bytes.substr(at, step));
    if (r == -99) break;  // more than a read could bring while a frame is incomplete
    http_v2_connection *h = l.c->h2c;
    FUZZ_CHECK(h->blen >= 0 && h->blen <= h->bcap, "%d bytes held in %d", h->blen, h->bcap);
    FUZZ_CHECK(h->send_window <= H2_MAX_WINDOW, "send window %lld", static_cast<long long>(h->send_window));
    FUZZ_CHECK(h->recv_window >= 0 && h->recv_window <= H2_DEFAULT_WINDOW, "receive window %lld",
               static_cast<long long>(h->recv_window));
    FUZZ_CHECK(h->hb_sid == 0 || h->hb_bytes <= h->settings_server.max_header_list_size, "header block of %u bytes open",
               h->hb_bytes);
    if (r < 1) {
      FUZZ_CHECK(l.c->errmsg != nullptr && l.c->http_status >= 400, "failed (%d) without status and text", r);
      FUZZ_CHECK(h->goaway_sent == 1, "failed (%d) without a GOAWAY", r);
      break;
    }
    FUZZ_CHECK(r == 1 || r == 2, "result %d", r);
    l.sent();
  }
  l.close();
  return 0;
}
