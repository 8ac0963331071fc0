// HTTP/2 stream slots: the client records that serve a connection's streams side by side with
// the one its own record serves, so that a slow stream holds back no other. A slot is made when
// its stream's request is complete and the connection record is busy, takes the request as an
// HTTP/1 connection's record would, and ends with its stream.
#include <algorithm>
#include <new>
#include <utility>

#include "core/kiv_core_access.h"
#include "h2/kiv_h2_hooks.h"
#include "kiv.h"
#include "kiv_h2.h"
#include "kiv_http1.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovsvrtype.h"

namespace {

// Head records kept for the slots to come: as many as streams commonly run side by side.
constexpr size_t kSpareHeads = 16;

}  // namespace

// A record for one stream of the connection h2c: the connection's socket, peer, TLS session
// and kind, nothing of its reading. Null when no slot or memory is left (logged by the table).
cli_t *h2_open_slot(http_v2_connection *h2c) {
  cli_t *p = h2c->clip;
  if (h2c->slots.size() >= static_cast<size_t>(H2_STREAM_LIMIT)) return nullptr;
  // Streams take client records from the table that new connections take theirs from: a quarter
  // of it stays for connections, and a stream meeting a fuller table waits to be served in turn.
  const int in_use = node() != nullptr ? node()->clicount[my_kivi] : cli_size;
  if (in_use >= cli_size - cli_size / 4) return nullptr;
  auto *o = new (std::nothrow) h2_out_s{};
  if (o == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(sizeof *o), OVLOG_POS);
    return nullptr;
  }
  // Made as an internal client (no socket of its own, no event record), then given the
  // connection's identity.
  const int no = cli_add_for_cli(0, -1, INTERNAL_REQUEST, ST_RUNNING, nullptr);
  if (no < 0) {
    delete o;
    return nullptr;
  }
  cli_t *c = &cli[no];
  cli_rare_s *r = kiv_rare_take(c);
  if (r == nullptr) {
    delete o;
    cli_del(c);
    return nullptr;
  }
  r->h2_out = o;
  c->clitype = (p->clitype & ~static_cast<uint32_t>(CLITYPE_INTERNAL)) | CLITYPE_H2_STREAM;
  c->fd = p->fd;
  c->clid = kiv_make_clid(my_nodeno, my_kivi, c->no);
  c->remote_sa = p->remote_sa;
  c->local_sa = p->local_sa;
  c->ssl = p->ssl;
  c->cli_sct = p->cli_sct;
  c->ssl_ind = p->ssl_ind;
  kiv_cli_set_transport(c, kiv_transport_kind::stream);
  c->h2c = h2c;
  c->connect_time = p->connect_time;
  c->litime = c->lotime = _current_time;
  if (cli_stat_t *st = stat_of(c)) {
    if (const cli_stat_t *pst = stat_of(p)) {
      st->remote_sa = pst->remote_sa;
      st->local_sa = pst->local_sa;
    }
    st->http2_yn = 1;
  }
  h2c->slots.push_back(c);
  return c;
}

namespace {

// The connection forgets slot c; tell: its stream is reset when its reply did not end it (the
// connection goes on), else the stream goes with the connection.
void detach(cli_t *c, bool tell) {
  http_v2_connection *h2c = c->h2c;
  auto &v = h2c->slots;
  v.erase(std::remove(v.begin(), v.end(), c), v.end());
  if (h2c->writing_for == c) h2c->writing_for = nullptr;
  h2_out_s *o = c->rare != nullptr ? c->rare->h2_out : nullptr;
  if (o != nullptr) {
    const uint32_t sid = o->served.sid;
    o->served = {};
    stream_node_s *n = tell ? get_node_by_id(sid, h2c) : nullptr;
    if (n != nullptr && (n->state & H2_NODE_RESET) == 0) {
      // Ended before its reply did (its back end failed, its time ran out): the client learns
      // that this stream gets no more. Queued only, written from the loop.
      const int in_read = h2c->in_read;
      const uint32_t current = h2c->current.sid;
      h2c->in_read = 1;
      h2c->current.sid = sid;
      http_v2_send_frame_rst_stream(h2c, H2_INTERNAL_ERROR);
      h2c->in_read = in_read;
      h2c->current.sid = current;
      if (in_read == 0) h2_write_soon(h2c->clip);
    } else if (n != nullptr) {
      clear_stream(sid, h2c);
    }
    h2_drop_announced(o);
    if (o->head != nullptr && h2c->spare_heads.size() < kSpareHeads) h2c->spare_heads.push_back(std::move(o->head));
    delete o;
    c->rare->h2_out = nullptr;
  }
  c->h2c = nullptr;
}

}  // namespace

cli_t *h2_record_of(http_v2_connection *h2c, uint32_t sid) {
  if (h2c == nullptr || sid == 0) return nullptr;
  if (h2c->served.sid == sid && h2c->served.stream_pending != 0) return h2c->clip;
  for (cli_t *s : h2c->slots)
    if (h2_out(s).served.sid == sid) return s;
  return nullptr;
}

void h2_serve_in_slots(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr || h2_is_slot(c) || h2c->completed.empty()) return;
  // Replies made at once (an answer from the cache, an error) are queued, and written after
  // the streams were handed on.
  const int in_read = h2c->in_read;
  h2c->in_read = 1;
  while (!h2c->completed.empty()) {
    const uint32_t sid = h2c->completed.front();
    stream_node_s *n = get_node_by_id(sid, h2c);
    if (n == nullptr || n->stream == nullptr || (n->state & H2_NODE_RESET) != 0) {
      h2c->completed.pop_front();
      continue;
    }
    cli_t *slot = h2_open_slot(h2c);
    if (slot == nullptr) break;  // the stream waits for the connection record
    h2c->completed.pop_front();
    kiv_h2_hooks.h2_stream_request(slot, kiv_read_of(h2_hand_over_slot(slot, n->stream)));
  }
  h2c->in_read = in_read;
  // The bodies handed on no longer count against the connection's bound.
  h2_refill_windows(h2c);
}

int h2_slot_reply(cli_t *slot) {
  http_v2_connection *h2c = slot->h2c;
  if (h2c == nullptr) return -1;
  slot->lotime = _current_time;
  if (h2c->writer_runs == 0) h2_write_queued(h2c->clip);
  return 1;
}

void h2_slot_closed(cli_t *c) {
  detach(c, true);
  h2_note_released(1);
}

void h2_release_slot(cli_t *slot) {
  h2_out(slot).served = {};  // the stream stays as it was
  kivp_packet_free(slot->rhp);
  slot->rhp = nullptr;
  kivc_set_errmsg(slot, nullptr);
  slot->http_status = 200;
  slot->status = ST_READY;
  connectionCloseWithCaller(slot, 0);
}

void h2_slot_body_wanted(cli_t *slot, bool wanted) {
  http_v2_connection *h2c = slot->h2c;
  if (h2c == nullptr || slot->rare == nullptr || slot->rare->h2_out == nullptr) return;
  h2_out(slot).body_wanted = wanted ? 1 : 0;
  if (!wanted || h2c->clip->ev == nullptr) return;
  // A piece waiting in its stream goes from the connection's next pass.
  const stream_s *s = get_stream_by_id(h2_out(slot).served.sid, h2c);
  if (s != nullptr && (s->piped == 1 || s->piped == 2) && (!s->body.empty() || s->piped == 2))
    ovev_inject_read_event(h2c->clip->ev);
}

void h2_feed_slots(cli_t *c) {
  http_v2_connection *h2c = c->h2c;
  if (h2c == nullptr || h2_is_slot(c) || h2c->slots.empty()) return;
  const int in_read = h2c->in_read;
  h2c->in_read = 1;
  // A dispatch may end its slot (or others): each is looked for again before it is served.
  const std::vector<cli_t *> slots = h2c->slots;
  for (cli_t *s : slots) {
    if (std::find(h2c->slots.begin(), h2c->slots.end(), s) == h2c->slots.end()) continue;
    h2_out_s &o = h2_out(s);
    if (o.early != 0) {
      const int r = o.early;
      o.early = 0;
      const stream_node_s *n = get_node_by_id(o.served.sid, h2c);
      if (r == 2 && (n == nullptr || (n->state & H2_NODE_RESET) != 0)) {
        // Reset in the pass that handed it over (its body broke a rule): none of it goes on.
        connectionCloseWithCaller(s, 1);
        continue;
      }
      kiv_h2_hooks.h2_stream_request(s, kiv_read_of(r));
    } else if (o.body_wanted != 0 && s->rhp == nullptr && h2_take_piece(s) == 1) {
      // A reverse proxy arms it again once its upstream took the piece; an engine's link takes
      // the next one at once, unless it falls behind (its brake stops the slot's pieces then).
      if (s->svrtype != SVRTYPE_ZSV) o.body_wanted = 0;
      kiv_h2_hooks.h2_stream_request(s, kiv_read::ready);
    }
  }
  h2c->in_read = in_read;
  if (in_read == 0) h2_write_soon(c);
}

void h2_close_slots(http_v2_connection *h2c) {
  while (!h2c->slots.empty()) {
    cli_t *s = h2c->slots.back();
    detach(s, false);
    h2_note_released(1);
    // The socket and the TLS session are the connection's, closed with it: the slot keeps
    // neither, so that a task still holding it writes nowhere.
    s->fd = -1;
    s->ssl = nullptr;
    s->cli_sct = nullptr;
    connectionCloseWithCaller(s, 1);
  }
}

bool h2_any_blocked(const http_v2_connection *h2c) {
  if (h2c->send_blocked) return true;
  return std::any_of(h2c->slots.begin(), h2c->slots.end(), [](const cli_t *s) { return h2_out(s).send_blocked != 0; });
}

bool h2_slots_busy(const cli_t &c) { return c.h2c != nullptr && !h2_is_slot(&c) && !c.h2c->slots.empty(); }
