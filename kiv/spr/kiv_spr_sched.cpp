// Choice of a server process for a request: session affinity, a process idle in every handler,
// engine stickiness and engine groups, then round robin or first available, then the further
// connections of processes that open several. -1 means the request waits in the server queue.
#include <cstdio>

#include "hostroute/kiv_hostroute.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "ovmsg.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "spr/kiv_spr.h"
#include "zsv/kiv_zsv.h"

namespace {

// Server types whose processes keep user sessions (WEBSTD, QSP, and 0x400).
constexpr int kSessionTypes = 0x1500;
constexpr int kSchedFA = 1;

bool is_client(int i) { return i >= 0 && i < cli_size; }

// The bounds test comes first because callers pass slot numbers straight from group entries and
// scans. A READY slot with websocket_conn set to 1 is still refused for a new request.
bool ready_for_request(int s) { return s >= 0 && s < spr_size && spr[s].status == OVST_READY && spr[s].websocket_conn != 1; }

// Slots in starti..endi, starting at `from` and wrapping once.
template <class F>
int scan_slots(const svr_info_t &info, int from, F &&pick) {
  const int n = info.endi - info.starti + 1;
  if (n <= 0) return -1;
  // Round robin passes the last slot plus one, which is past endi after the final slot, so the
  // scan restarts at starti.
  if (from < info.starti || from > info.endi) from = info.starti;
  for (int k = 0; k < n; k++) {
    // With slots 10..13 and from 12 the order is 12, 13, 10, 11, so each slot is offered exactly
    // once.
    const int s = info.starti + (from - info.starti + k) % n;
    if (pick(s)) return s;
  }
  return -1;
}

// Whether slot s is READY in every running handler's shared-memory row.
bool idle_everywhere(int s) {
  // Without the shared tables there is nothing to compare, so the caller's own READY check decides
  // alone.
  if (_shms.spr == nullptr || _shms.tproc == nullptr || _shmc.node == nullptr) return true;
  for (int k = 0; k < _shmc.node->kiv; k++) {
    if (ovshm_kiv_row(_shms, k).status != 1) continue;
    // Each handler owns a run of _max_sprs_cpc entries: with 100 per handler, slot 5 of handler 2
    // is entry 205.
    if (_shms.spr[static_cast<size_t>(k) * _max_sprs_cpc + s].status != OVST_READY) return false;
  }
  return true;
}

bool slot_of_server(const svr_info_t &info, int s) { return s >= info.starti && s <= info.endi; }

// Scans a group's entries from `first`, at most maxindex of them, stopping after `count` that
// name a slot of the server. visit(entry, slot, counted, is_last) returns true to stop.
template <class F>
void scan_group(const grp_spr_t &g, const svr_info_t &info, int first, F &&visit) {
  if (g.maxindex <= 0 || g.spri == nullptr) return;
  int counted = 0;
  for (int k = 0; k < g.maxindex && counted < g.count; k++) {
    const int idx = (first + k) % g.maxindex;
    const int s = g.spri[idx];
    if (!slot_of_server(info, s)) continue;
    counted++;
    // The third argument is true only at the count-th match. A group with fewer matching entries
    // than count ends without it being true.
    if (visit(idx, s, counted == g.count)) return;
  }
}

// Round robin resumes behind the entry used last: with maxindex 4 and a previous index of 3 it
// starts at 0 again.
int group_start(const grp_spr_t &g, bool fa) { return fa || g.maxindex <= 0 ? 0 : (g.prev_sched_index + 1) % g.maxindex; }

grp_spr_t *group_of_engine(const svr_t &v, int engine) {
  for (grp_spr_t *g = v.grp_spr_head; g != nullptr; g = g->next)
    if (g->zengineno == engine) return g;
  return nullptr;
}

void reset_rounds(svr_t &v) {
  for (grp_spr_t *g = v.grp_spr_head; g != nullptr; g = g->next) g->lcount = 0;
}

// Chosen means *out holds a slot, wait means the request must queue for its engine, and dropped
// means the client's engine number was cleared and the later steps may pick freely.
enum { kStickyChosen, kStickyWait, kStickyDropped };

// Step 3: the connection of the client's engine. *out gets the slot when chosen.
int sticky_engine(cli_t &c, svr_t &v, const svr_info_t &info, bool fa, int *out) {
  grp_spr_t *g = group_of_engine(v, c.zengineno);
  if (g != nullptr) {
    bool live = false;
    scan_group(*g, info, group_start(*g, fa), [&](int idx, int s, bool) {
      const int st = spr[s].status;
      // A busy connection also counts as live: the engine is there, so waiting for it makes sense.
      // Only when no connection is live is there nothing to wait for.
      if (st != OVST_NOT_READY && st != OVST_BLOCKED && st != OVST_UNREGISTERED) live = true;
      if (!ready_for_request(s)) return false;
      g->prev_sched_index = idx;
      *out = s;
      return true;
    });
    if (*out >= 0) return kStickyChosen;
    if (live) {
      if (info.flexible_sticky_session_routing == 0 || host_routing_active()) return kStickyWait;
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00425] Request is rerouted because all eligible server(%s, zengineid=%s) processes are in use. ",
            info.name, "unknown");
    }
  }
  // While host routing is active the engine number is kept and the request waits, since clearing
  // it would let the later steps pick an engine outside the host's rules.
  if (host_routing_active()) return kStickyWait;
  c.zengineno = -1;
  return kStickyDropped;
}

// Step 4: turns over the engine groups. Returns the slot, or -1 with *mode 1 (a group was
// tried) or 2 (the round was reset).
int engine_groups(svr_t &v, const svr_info_t &info, bool fa, int *mode) {
  const int n = v.grp_spr_count;
  if (n <= 0 || v.grp_spr_head == nullptr) {
    reset_rounds(v);
    *mode = 2;
    return -1;
  }
  grp_spr_t *g = v.prev_sched_grp != nullptr && v.prev_sched_grp->next != nullptr ? v.prev_sched_grp->next : v.grp_spr_head;
  bool thresholds_off = false, tried = false;
  for (int k = 0; k < n; g = g->next != nullptr ? g->next : v.grp_spr_head) {
    // lcount limits a group to count turns per round. With ready groups A (count 3) and B (count
    // 1) the turns go A, B, A, A; then neither has room and the round is reset.
    const bool room = g->count >= 1 && g->lcount < g->count;
    // A negative threshold means no limit on run_count.
    const bool under = g->threshold < 0 || thresholds_off || g->run_count < g->threshold;
    if (!room || !under) {
      if (room && k == n - 1 && !thresholds_off) {
        // Every group is at its threshold: a second pass ignores the thresholds.
        k = 1;
        // Set at most once per call, so k cannot be moved back again and the loop is sure to end.
        thresholds_off = true;
      } else {
        k++;
      }
      continue;
    }
    int chosen = -1;
    bool took_turn = false;
    scan_group(*g, info, group_start(*g, fa), [&](int idx, int s, bool last) {
      if (ready_for_request(s)) {
        chosen = s;
      } else if (!last) {
        return false;
      }
      // Reached with a ready slot, or at the last counted entry with none ready. A fully busy
      // group thus uses up a turn too, and the next call begins with the group after it.
      g->prev_sched_index = idx;
      v.prev_sched_grp = g;
      g->lcount++;
      took_turn = true;
      return true;
    });
    if (chosen >= 0) return chosen;
    (void)took_turn;
    tried = true;
    k++;
  }
  if (tried) {
    *mode = 1;
  } else {
    // Every group was skipped without being scanned, so the round is over and all turn counts
    // start again from zero.
    reset_rounds(v);
    *mode = 2;
  }
  return -1;
}

// Step 6: the further connections of the base slots.
int further_connections(svr_t &v, const svr_info_t &info, bool fa, int from) {
  if (info.svrcpc <= 1 || info.cpc_starti < 0) return -1;
  // The stride between the blocks of two neighbouring base slots; type 1 doubles it, so svrcpc 4
  // gives 8 instead of 4.
  const int block = info.svrcpc_type == 1 ? 2 * info.svrcpc : info.svrcpc;
  // The connection number is the outer loop and the base slots the inner one, so each process is
  // offered one connection before a second one of the same process is looked at.
  for (int l = 0; l <= info.svrcpc - 2; l++) {
    int cpci = -1;
    const int s = scan_slots(info, from, [&](int base) {
      const int b = base - info.starti;
      // Round robin per base slot: with svrcpc 4 and a previous index of 1, the first try is (0 +
      // 1 + 1) % 3 = 2.
      const int c = fa ? l : (l + spr[base].prev_sched_cpci + 1) % (info.svrcpc - 1);
      // With cpc_starti 100, block 4, the third base slot (b = 2) and c = 0, the candidate is 100
      // + 8 + 0 + 1 = 109.
      const int cand = info.cpc_starti + b * block + c + 1;
      if (cand < 0 || cand >= spr_size || spr[cand].status != OVST_READY) return false;
      cpci = c;
      return true;
    });
    if (s < 0) continue;
    // The base slot is stored, not the further connection, because the next round robin start must
    // lie in the starti..endi range.
    v.prev_sched_spri = s;
    spr[s].prev_sched_cpci = cpci;
    return info.cpc_starti + (s - info.starti) * block + cpci + 1;
  }
  return -1;
}

}  // namespace

// The steps run in order and the first slot found wins. Steps 1 and 3 can also end the search with
// -1, so a request tied to a busy process or engine queues instead of going elsewhere.
int spr_schedule(int i, int svri) {
  if (svri < 0 || _shmc.node == nullptr || svri >= _shmc.node->svr_count) return -1;
  svr_t &v = svr[svri];
  const svr_info_t &info = _shmc.svr[svri];
  const bool fa = info.schedule == kSchedFA;
  const int from = fa ? info.starti : v.prev_sched_spri + 1;
  cli_t *c = is_client(i) ? &cli[i] : nullptr;

  // 1. Session affinity.
  if (c != nullptr && (v.svrtype & kSessionTypes) != 0 && c->rhp != nullptr && c->rhp->msgtype == HTTP_REQUEST) {
    const session_id_t &sid = reinterpret_cast<const http_hdr *>(c->rhp + 1)->sid;
    if (sid.node_kivno != -1 && slot_of_server(info, sid.spri)) {
      const int st = spr[sid.spri].status;
      if (st == OVST_READY) return sid.spri;
      // The session's process exists but is busy, so the request waits for it. Only a NOT_READY
      // process lets the search go on to others.
      if (st != OVST_NOT_READY) return -1;
    }
  }
  // 2. A process idle in every running handler.
  if (v.svrtype != SVRTYPE_ZSV && _shmc.node->curkiv > 1) {
    // A process free here may be working for another handler, so one idle in all of them is
    // preferred; if there is none, step 5 settles for one that is free here.
    const int s = scan_slots(info, from, [](int k) { return k < spr_size && spr[k].status == OVST_READY && idle_everywhere(k); });
    if (s >= 0) {
      v.prev_sched_spri = s;
      return s;
    }
  }
  // 3. Engine stickiness.
  if (c != nullptr && v.svrtype == SVRTYPE_ZSV && c->zengineno != -1) {
    // Must be -1 on entry, since sticky_engine takes any value from 0 up as a chosen slot.
    int s = -1;
    const int r = sticky_engine(*c, v, info, fa, &s);
    if (r == kStickyChosen) return s;
    if (r == kStickyWait) return -1;
  }
  // 4. Engine groups.
  int mode = 0;
  if (v.grp_spr_head != nullptr || v.grp_spr_count > 0) {
    const int s = engine_groups(v, info, fa, &mode);
    if (s >= 0) return s;
  }
  // 5. Plain scan.
  const int s = scan_slots(info, from, [](int k) { return ready_for_request(k); });
  if (s >= 0) {
    v.prev_sched_spri = s;
    if (mode == 2) {
      // The round was just reset, so this pick is charged as the first turn of its group in the
      // new round.
      if (grp_spr_t *g = zsv_group_of_slot(v, s)) g->lcount++;
    }
    return s;
  }
  // 6. Further connections.
  return further_connections(v, info, fa, from);
}

int spr_reschedule_for_rlping(int i, int svri) {
  if (!is_client(i) || svri < 0 || _shmc.node == nullptr || svri >= _shmc.node->svr_count) return -1;
  cli_t &c = cli[i];
  c.zengineno = -1;
  const svr_info_t &info = _shmc.svr[svri];
  // The list of engines already tried ends at the first -1.
  auto tried = [&](int engine) {
    for (int e : kiv_rlping_of(&c).request_level_ping_zengineno) {
      if (e == -1) return false;
      if (e == engine) return true;
    }
    return false;
  };
  grp_spr_t *g = svr[svri].grp_spr_head;
  while (g != nullptr && tried(g->zengineno)) g = g->next;
  // Only the first untried group is considered; if it has no entries or no ready slot the result
  // is -1.
  if (g == nullptr || g->maxindex < 1 || g->count < 1) return -1;
  int chosen = -1;
  scan_group(*g, info, 0, [&](int, int s, bool) {
    if (spr[s].status != OVST_READY) return false;
    chosen = s;
    return true;
  });
  return chosen;
}

// Returns 0 with the client's engine number set for spr_schedule, or -1 after the client has
// already been sent a 503.
int ready_for_host_routing_schedule(cli_t *c, header_t *rq) {
  const http_hdr *h = reinterpret_cast<const http_hdr *>(rq + 1);
  const char *host = h->uri[KIVP_URI_HOST] > 0 ? kivp_str_at(rq, h->uri[KIVP_URI_HOST]) : nullptr;
  const char *shown = host != nullptr ? host : "";
  if (!is_exist_in_host_list(host)) {
    kivc_http_error(c, 503, "[ERR-05301] Host(%s) is not found in host routing rule list.", shown);
    send_http_error(c);
    return -1;
  }
  const int d = host_list_manage_destination_count(host, 0);
  const char *dest = nullptr;
  int remembered = -1;
  for (int k = 0; k < d; k++) {
    dest = host_routing_get_rule(host);
    if (dest == nullptr) break;
    const int e = get_zengineno_by_addrstr(dest);
    if (e < 0) continue;
    // The client's own engine wins, so a session stays where it lives.
    if (c->zengineno < 0 || e == c->zengineno) {
      c->zengineno = e;
      return 0;
    }
    // Used only if no rule leads to the client's own engine. For a client on engine 3, rules
    // giving 5 then 3 keep 3, while 5 then 7 move it to 7.
    remembered = e;
  }
  if (d < 1 || dest == nullptr) {
    kivc_http_error(c, 503, "[ERR-05302] Host(%s) is found but destination is not found in host routing rule list.",
                    shown);
    send_http_error(c);
    return -1;
  }
  if (remembered >= 0) {
    c->zengineno = remembered;
    return 0;
  }
  kivc_http_error(c, 503, "[ERR-05303] Destination(%s)/Host(%s) is not found in zsv servers.", dest, shown);
  send_http_error(c);
  return -1;
}

bool host_routing_active() { return _dynamic_host_count > 0 || _dynamic_routing_support != 0; }

// Checks the rules again when a request leaves the queue, as they may have changed while it
// waited. On -1 the request has been answered and the entry freed, so the caller must not touch
// it; on 0 the entry stays with the caller.
int host_routing_check_dequeued_request(smsg_t *e) {
  const int clii = e->cindex;
  const header_t *rq = e->hp;
  const http_hdr *h = request_of(rq);
  const char *host = h->uri[KIVP_URI_HOST] > 0 ? kivp_str_at(rq, h->uri[KIVP_URI_HOST]) : nullptr;
  const char *dest = clii >= 0 && clii < cli_size ? get_addrstr_by_zengineno(cli[clii].zengineno) : nullptr;
  if (host_routing_has(host, dest)) return 0;
  char text[1024];
  std::snprintf(text, sizeof text, "[ERR-05304] Destination(%s)/Host(%s) is not found in zsv servers after queueing.",
                dest != nullptr ? dest : "", host != nullptr ? host : "");
  kiv_answer_dequeued(e, 503, text);
  return -1;
}

int asqcount_check(int svri) {
  svr_t &v = svr[svri];
  const svr_info_t &info = _shmc.svr[svri];
  if (v.svrtype == SVRTYPE_ZSV || info.asqcount <= 0 || v.asqcount < info.asqcount) return 1;
  // Cleared whether or not a process can be started, so the counter must climb to the full limit
  // again before the next attempt.
  v.asqcount = 0;
  if (info.curproc < info.maxproc) {
    auto_server_start(svri);
  } else {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00255] Reached asqcount. server=%s, qcount=%d ", info.name, v.qcount);
  }
  return 1;
}
