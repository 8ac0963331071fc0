// The once-a-second watch over HTTP/2 connections: a connection whose every stream with a reply to
// send has waited on a closed send window for its stall limit (h2_stall_limit) is ended with
// GOAWAY, and the memory of the streams that ended since the last look goes back to the system.
#include <malloc.h>

#include <algorithm>
#include <vector>

#include "core/kiv_core_cmd.h"
#include "core/kiv_core_timer.h"
#include "kiv.h"
#include "kiv_h2.h"
#include "ovlog.h"

namespace {

// The connections that had every stream waiting on window at their last look (their
// window_stall_since set).
std::vector<http_v2_connection *> watched;

// Stream records let go since the memory was last given back.
int released_streams = 0;

// Streams let go before the free memory they leave is given back. A stream's records and request
// are a few KiB, freed in pieces among those of live connections: the allocator keeps such holes
// for later allocations and gives back only what lies at the top of its heap, so the memory of a
// burst of stalled streams (4,000 of them: tens of MiB) would stay with the process for good. A
// look over the allocator's free lists costs a few milliseconds for a heap of 100 MiB: not worth
// it for a few streams, and at most once a second however many end.
constexpr int kTrimAfterStreams = 256;

}  // namespace

// A client that keeps every window shut is idle as far as its replies go: it gets no longer than
// an idle connection between requests (KeepAliveTimeout) or a silent one (TimeOut), whichever
// ends first. With the defaults (60 and 300) that is 60 s.
int h2_stall_limit(const cli_t &c) {
  if (_shmc.node == nullptr) return 0;
  const int idle = kiv_idle_timeout_of(c);
  const int keepalive = kiv_keepalive_timeout_of(c);
  if (idle <= 0) return keepalive > 0 ? keepalive : 0;
  return keepalive > 0 && keepalive < idle ? keepalive : idle;
}

bool h2_all_streams_wait_window(const http_v2_connection *h2c) {
  // Streams waiting for a record have not begun to send: they wait on us, not on the client.
  if (!h2c->completed.empty()) return false;
  bool any = false;
  if (h2c->served.stream_pending != 0) {
    if (h2c->send_blocked == 0) return false;
    any = true;
  }
  for (const cli_t *s : h2c->slots) {
    const h2_out_s &o = h2_out(s);
    if (o.served.stream_pending == 0) continue;
    if (o.send_blocked == 0) return false;
    any = true;
  }
  return any;
}

void h2_note_window_wait(http_v2_connection *h2c) {
  if (h2c->window_stall_since != 0 || h2c->clip == nullptr || h2_stall_limit(*h2c->clip) <= 0 ||
      !h2_all_streams_wait_window(h2c))
    return;
  h2c->window_stall_since = _current_time;
  watched.push_back(h2c);
}

void h2_forget_window_wait(http_v2_connection *h2c) {
  if (h2c->window_stall_since == 0) return;
  h2c->window_stall_since = 0;
  watched.erase(std::remove(watched.begin(), watched.end(), h2c), watched.end());
}

void h2_note_released(int streams) { released_streams += streams; }

void h2_second_check(time_t now) {
  // An end below changes the list: the ones to end are taken first.
  std::vector<http_v2_connection *> due;
  for (size_t i = 0; i < watched.size();) {
    http_v2_connection *h2c = watched[i];
    const int limit = h2_stall_limit(*h2c->clip);
    if (!h2_all_streams_wait_window(h2c) || limit <= 0) {
      h2c->window_stall_since = 0;
      watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (now - h2c->window_stall_since >= limit) due.push_back(h2c);
    ++i;
  }
  for (http_v2_connection *h2c : due) {
    // Still watched: an earlier end may have ended this connection too (its record gone).
    if (std::find(watched.begin(), watched.end(), h2c) == watched.end()) continue;
    cli_t *c = h2c->clip;
    ovlog(OVLOGGER_KIV, OVLOG_INFO,
          "[KIV-00647] The HTTP/2 connection is closed: every stream waited on a closed send window for %d seconds. clii=%d",
          static_cast<int>(now - h2c->window_stall_since), c->no);
    h2_forget_window_wait(h2c);
    // Its frames go out ahead of the close (the close step writes what the writer gathered).
    http_v2_send_frame_goaway(h2c, H2_ENHANCE_YOUR_CALM);
    if (c->fd >= 0 && c->h2c == h2c) connectionCloseWithCaller(c, KIV_CLOSE_TIMEOUT);
  }
  if (released_streams >= kTrimAfterStreams) {
    released_streams = 0;
    malloc_trim(0);
  }
}
