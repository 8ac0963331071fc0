// The HTTP/2 frame reader over any bytes: the preface, SETTINGS and every frame type, fed in
// reads of a size the input chooses. Whatever the bytes, a pass either goes on (1 or 2) or fails
// with the connection's status and error text set and a GOAWAY queued; the buffer never holds
// more than it was given, the connection's windows never pass 2^31-1, and an open header block
// never holds more than the header list size we advertise.
//
// Input: a flags byte (bit 0: the preface and an empty SETTINGS come first, so that short inputs
// reach the frame handlers; bit 1: a stream limit of 1; bit 2: a header list size of 4,096, so
// that short inputs reach its bound; bit 3: the connection came by an h2c upgrade, its stream 1
// the HTTP/1.1 request, already ended; bit 4: streams served side by side, see below), a byte
// for the read size, then the bytes.
//
// Side by side, the connection sits in a client table on a real socket, and after each pass the
// complete streams go to stream slots while the connection record serves its own; each slot is
// then answered, ended or left waiting as the next byte of the input says. Whatever the frames,
// the slots never pass the stream limit, each serves an open stream no other record serves,
// and none outlives the connection.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "h2/kiv_h2_hooks.h"
#include "fuzz_util.h"
#include "kiv/h2/kiv_h2_fixture.h"
#include "ovhttp_packet.h"
#include "ovreply.h"

namespace {

std::vector<int> taken;  // the slots handed a request in this input, by table index

header_t *small_reply() { return h2test::reply_packet("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); }

void drain(int fd) {
  char buf[65536];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

int side_by_side(const uint8_t *data, size_t size) {
  kivtest::Image img;
  if (ovev_init() != 0) return 0;
  my_kivi = 0;
  my_nodeno = 0;
  const kiv_h2_hooks_t saved = kiv_h2_hooks;
  taken.clear();
  kiv_h2_hooks.h2_stream_request = [](cli_t *slot, kiv_read) { taken.push_back(slot->no); };
  ovtest::TcpPair tcp;
  // The image has a statistics row for each of 64 records.
  FUZZ_CHECK(init_cli(64) == 1, "no client table");
  const int i = tcp.a >= 0 ? cli_add_for_cli(1, tcp.give(), CLIENT_HTTP, ST_READY, nullptr) : -1;
  if (i < 0) {
    kiv_h2_hooks = saved;
    free_cli_table();
    ovev_fini();
    return 0;
  }
  fcntl(tcp.b, F_SETFL, O_NONBLOCK);
  cli_t *c = &cli[i];
  c->clitype |= CLITYPE_H2_PRIOR_KNOWLEDGE;
  init_http_v2_connection(c);
  http_v2_connection *h = c->h2c;
  h->bcap = 4 * (H2_FRAME_HDR + H2_DEFAULT_FRAME);
  h->buf = static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(h->bcap), "fuzz buffer", OVMEM_CLIENT));
  std::string bytes = h2test::preface() + h2test::frame(H2_SETTINGS, 0, 0, "") +
                      std::string(reinterpret_cast<const char *>(data + 2), size - 2);
  const size_t step = data[1] == 0 ? 1 : data[1] * 64u;
  size_t choice = 2;  // the byte that decides a slot's fate, taken from the input in turn
  for (size_t at = 0; at < bytes.size() && c->fd >= 0; at += step) {
    const std::string piece = bytes.substr(at, step);
    if (h->blen + static_cast<int>(piece.size()) > h->bcap) break;
    std::memcpy(h->buf + h->blen, piece.data(), piece.size());
    h->blen += static_cast<int>(piece.size());
    h->in_read = 1;
    const int r = http_v2_read_handler(c);
    h->in_read = 0;
    if (r < 1) break;
    h2_serve_in_slots(c);
    FUZZ_CHECK(h->slots.size() <= static_cast<size_t>(H2_STREAM_LIMIT), "%zu slots", h->slots.size());
    for (cli_t *s : std::vector<cli_t *>(h->slots)) {
      const uint32_t sid = h2_out(s).served.sid;
      FUZZ_CHECK(sid != 0 && get_node_by_id(sid, h) != nullptr, "slot %d serves no open stream (%u)", s->no, sid);
      FUZZ_CHECK(h2_record_of(h, sid) == s && !(h->served.stream_pending && h->served.sid == sid),
                 "stream %u served twice", sid);
      const uint8_t fate = data[choice++ % size];
      if (fate % 3 == 0) kiv_send_to_cli(s, small_reply());
      else if (fate % 3 == 1) connectionCloseWithCaller(s, 1);
      if (c->fd < 0 || c->h2c != h) break;
    }
    if (c->fd < 0 || c->h2c != h) break;
    kiv_h2_resume_write(c);
    h2_write_queued(c);
    drain(tcp.b);
  }
  if (c->fd >= 0) connectionCloseWithCaller(c, 0);
  for (int no : taken) FUZZ_CHECK(cli[no].h2c == nullptr, "slot %d outlived its connection", no);
  kiv_h2_hooks = saved;
  free_cli_table();
  ovev_fini();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 2) return 0;
  if (data[0] & 16) return side_by_side(data, size);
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
