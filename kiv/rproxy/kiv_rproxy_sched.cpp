// Which member of a group serves a request: rotation by member number, the sticky choice, the
// LBBackup member, and the per-handler failover marks with the one-second failback probe that
// puts a member back once it accepts connections again.
#include <unistd.h>

#include "apigw/kiv_apigw.h"
#include "ovlog.h"
#include "rproxy/kiv_rproxy_int.h"

namespace {

bool valid_no(int no, int nstats) { return no >= 0 && no < nstats; }

bool in_service(const rproxy_stat_t *stats, int nstats, int no) {
  return valid_no(no, nstats) && (stats == nullptr || stats[no].failover_status == -1);
}

bool is_member(const reverse_proxy_group_info_t &g, int no) {
  for (int k = 0; k < g.rproxy_entries && k < 64; k++)
    if (g.rproxy_no[k] == no) return true;
  return false;
}

rpg_stat_t *rpg_stat_of(const reverse_proxy_group_info_t *g) {
  if (g == nullptr || g->no < 0 || g->no >= rpg_count() || _shms_rpg == nullptr) return nullptr;
  return &_shms_rpg[g->no];
}

unsigned trace_id() { return static_cast<unsigned>(getpid()); }

// The lowest member number above prev that ok() accepts, else the lowest it accepts at all, -1
// none. Taking numbers rather than list positions keeps every member in the rotation however
// the members are listed.
template <typename Ok>
int next_member(const reverse_proxy_group_info_t &g, int prev, Ok ok) {
  const int n = g.rproxy_entries < 64 ? g.rproxy_entries : 64;
  int above = -1, lowest = -1;
  for (int k = 0; k < n; k++) {
    const int no = g.rproxy_no[k];
    if (!ok(no)) continue;
    if (no > prev && (above < 0 || no < above)) above = no;
    if (lowest < 0 || no < lowest) lowest = no;
  }
  return above >= 0 ? above : lowest;
}

}  // namespace

rproxy_pick rproxy_sched_pick(const reverse_proxy_group_info_t &g, const rproxy_stat_t *stats, int nstats, int prev,
                              int sticky, int client_lb_status) {
  // A sticky member that is not ours or is out of service gives way to the rotation: the
  // session moves rather than failing.
  const bool sticky_ok = sticky >= 0 && is_member(g, sticky) && in_service(stats, nstats, sticky);
  const int backup = g.lb_backup_rproxy_no;
  if (backup < 0) {
    if (sticky_ok) return {sticky, RPICK_STICKY};
    return {next_member(g, prev, [&](int no) { return in_service(stats, nstats, no); }), RPICK_ROTATION};
  }
  if (client_lb_status == 0) return {valid_no(backup, nstats) ? backup : -1, RPICK_BACKUP};
  if (sticky_ok && sticky != backup) return {sticky, RPICK_STICKY};
  // On the members the failover marks are not consulted: the backup takes over instead.
  return {next_member(g, prev, [&](int no) { return no != backup && valid_no(no, nstats); }), RPICK_ROTATION};
}

const reverse_proxy_info_t *rproxy_info_schedule(cli_t *c, const reverse_proxy_group_info_t *g, int prev_member) {
  if (g == nullptr) {
    c->http_status = 500;
    return nullptr;
  }
  // An API-gateway group (negative number) builds its server record per request.
  if (g->no < 0) {
    const reverse_proxy_info_t *rp = make_new_rproxy_info(c, g);
    if (rp == nullptr) c->http_status = 500;
    return rp;
  }
  rpg_stat_t *gs = rpg_stat_of(g);
  int prev = gs != nullptr ? gs->prev_sched_index : -1;
  if (prev_member >= 0) {
    prev = prev_member;
    c->zengineno = -1;
  }
  const rproxy_pick p = rproxy_sched_pick(*g, _shms_rproxy, rproxy_count(), prev, c->zengineno, kiv_rproxy_of(c).lb_status);
  if (p.how != RPICK_STICKY) c->zengineno = -1;
  if (p.how == RPICK_ROTATION && gs != nullptr) gs->prev_sched_index = p.no;
  if (p.no < 0) {
    // Every member is out of service: the same answer as when the last one failed to connect.
    c->http_status = 503;
    return nullptr;
  }
  return &_shmc.reverse_proxy[p.no];
}

void rproxy_lb_new_request(cli_rproxy_s &cr, rpg_stat_t &gs, const reverse_proxy_group_info_t &g, time_t now) {
  if (g.lb_backup_rproxy_no < 0) return;
  if (gs.lb_status == 0 && g.failback_check_time != 0 && now - gs.lb_backup_ctime > g.failback_check_time) gs.lb_status = 1;
  cr.lb_status = gs.lb_status;
  cr.lb_primary_scheduled_count = 0;
}

void rproxy_lb_failed_attempt(cli_rproxy_s &cr, rpg_stat_t &gs, const reverse_proxy_group_info_t &g, time_t now) {
  if (g.lb_backup_rproxy_no < 0) return;
  if (cr.lb_status == 1) {
    if (++cr.lb_primary_scheduled_count < g.rproxy_entries - 1) return;
    cr.lb_status = 0;
    if (gs.lb_backup_ctime == 0) {
      gs.lb_status = 0;
      gs.lb_backup_ctime = now;
    }
    return;
  }
  cr.lb_status = 1;
  if (gs.lb_backup_ctime != 0) {
    gs.lb_status = 1;
    gs.lb_backup_ctime = 0;
  }
}

void rproxy_lb_start(cli_t *c, const reverse_proxy_group_info_t *g) {
  if (rpg_stat_t *gs = rpg_stat_of(g)) rproxy_lb_new_request(*c->reverse_proxy, *gs, *g, _current_time);
}

void rproxy_lb_failed(cli_t *c, const reverse_proxy_group_info_t *g) {
  if (rpg_stat_t *gs = rpg_stat_of(g)) rproxy_lb_failed_attempt(*c->reverse_proxy, *gs, *g, _current_time);
}

void rproxy_failover_server(const reverse_proxy_info_t *rp) {
  rproxy_stat_t *rs = rproxy_stat_of(rp);
  if (rs == nullptr) return;
  rs->failover_status = 0;
  rs->failback_ctime = _current_time;
  failover_count++;
  // The operator's sign that a back end stopped answering (each handler keeps its own marks).
  ovlog(OVLOGGER_KIV, OVLOG_WARN,
        "[KIV-00690] Reverse proxy server %s (%s) failed and is taken out of its group's scheduling until a probe "
        "reaches it. ",
        rp->name, rp->server_sa.addrstr);
  ovlog(OVLOGGER_KIV, OVLOG_TRACE,
        "%x: rproxy_failover_server: The reverse proxy server is not functioning properly and will be excluded from the "
        "scheduling target, rpinfo(%d)=%p, failover count=%d",
        trace_id(), rp->no, static_cast<const void *>(rp), failover_count);
}

void rproxy_failback_server(const reverse_proxy_info_t *rp) {
  rproxy_stat_t *rs = rproxy_stat_of(rp);
  if (rs == nullptr) return;
  rs->failover_status = -1;
  rs->failback_ctime = 0;
  if (failover_count > 0) failover_count--;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00691] Reverse proxy server %s (%s) answers again and is back in its group's "
        "scheduling. ", rp->name, rp->server_sa.addrstr);
  ovlog(OVLOGGER_KIV, OVLOG_TRACE,
        "%x: rproxy_failback_server: The reverse proxy server has failed back and is now included in the scheduling "
        "target, rpinfo(%d)=%p, failover count=%d",
        trace_id(), rp->no, static_cast<const void *>(rp), failover_count);
}

bool rproxy_is_failback_probe(const cli_t *up) {
  const rproxy_stat_t *rs = rproxy_stat_of(kiv_rproxy_of(up).rp_shminfo);
  const cli_stat_t *st = stat_of(up->no);
  return rs != nullptr && rs->failover_status == 1 && kiv_rproxy_type(up) == RPROXY_SERVER &&
         kiv_rproxy_of(up).ctx == nullptr && (st == nullptr || st->spri < 0);
}

int rproxy_failback_check_server_connected(cli_t *up) {
  rproxy_failback_server(kiv_rproxy_of(up).rp_shminfo);
  kiv_set_status(up, 12);
  connectionCloseWithCaller(up, 0);
  return 0;
}

int rproxy_failback_check_server_connecting(cli_t *up) {
  if (rproxy_stat_t *rs = rproxy_stat_of(kiv_rproxy_of(up).rp_shminfo)) {
    rs->failover_status = 0;
    rs->failback_ctime = _current_time;
  }
  connectionCloseWithCaller(up, 1);
  return -1;
}

void rproxy_failback_timer(time_t now) {
  if (failover_count <= 0) return;
  const int P = rproxy_count();
  for (int i = 0; i < P; i++) {
    const reverse_proxy_info_t *rp = &_shmc.reverse_proxy[i];
    rproxy_stat_t *rs = rproxy_stat_of(rp);
    if (rs == nullptr || rp->rpgno < 0 || rp->rpgno >= rpg_count()) continue;
    const int wait = _shmc.reverse_proxy_group[rp->rpgno].failback_check_time;
    if (rs->failover_status != 0 || rs->failback_ctime == 0 || now - rs->failback_ctime < wait) continue;
    const int k = rproxy_connect_to_server(rp);
    if (k < 0) {
      rs->failback_ctime = now;
      continue;
    }
    cli_t *probe = &cli[k];
    if (cli_stat_t *st = stat_of(k)) st->spri = -1;
    if (probe->status == ST_READY) {
      rproxy_failback_server(rp);
      connectionCloseWithCaller(probe, 0);
      continue;
    }
    rs->failover_status = 1;
    if (rp->connect_timeout > 0) kiv_fold_timeout(rp->connect_timeout);
  }
}
