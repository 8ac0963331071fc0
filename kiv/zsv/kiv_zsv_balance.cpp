// Engine balancing in a cloud: when web servers are added each engine keeps only its share of
// links to this handler and a share of idle clients is closed so that they reconnect elsewhere;
// a removed engine loses every link; while engines are added the session counts are watched.
#include <cstring>
#include <string>

#include "kiv_zsv.h"
#include "ovcfg_keyword.h"
#include "ovlog.h"
#include "ovown.h"
#include "ovsection.h"
#include "ovstatus.h"
#include "ovsvrtype.h"

namespace {

int rows() { return _shmc.node != nullptr && _shms.zsv != nullptr ? _shmc.node->zsv_count : 0; }

// Servers whose links take part: not NOT_READY, BLOCKED, DOWN_WAIT or REBOOT_WAIT.
bool balanced(int i, bool skip_blocked) {
  const svr_info_t &si = _shmc.svr[i];
  const int st = svr[i].status;
  if (si.svrtype != SVRTYPE_ZSV) return false;
  if (st == OVST_NOT_READY || st == OVST_DOWN_WAIT || st == OVST_REBOOT_WAIT) return false;
  return !(skip_blocked && st == OVST_BLOCKED);
}

}  // namespace

void zsv_auto_scale_down(int s) {
  spr_t &p = spr[s];
  zsv_send_down(s, 0, 1);
  if (_shms.spr != nullptr && s < _max_sprs_cpc) {
    spr_stat_t &st = _shms.spr[start_spri + s];
    st.status = st.client_status = 0;
  }
  p.status = OVST_UNREGISTERED;
}

void zsv_send_down(int s, int value, int flag) {
  const spr_t &p = spr[s];
  if (p.version == SPR_V_OZP2)
    send_v2nmsg_nodata(p.fd, DOWN, value, 0, flag, s);
  else
    send_nmsg_nodata(p.fd, DOWN, value, 0, flag, s);
}

namespace {

int surplus_links() {
  int total = 0;
  const int f = _shmc.domain->cloud_friend_web_servers;
  for (int r = 0; r < rows(); r++) {
    zsv_stat_t *z = kiv_zsv_row(r);
    if (z->recved_max_zsvcnt <= 0) continue;
    z->todo_close_zsvcnt = z->cur_closed_zsvcnt = 0;
    const int keep = (z->recved_max_zsvcnt + f - 1) / f;
    if (z->connections > keep) z->todo_close_zsvcnt = z->connections - keep;
    total += z->todo_close_zsvcnt;
  }
  return total;
}

void close_surplus_links(int total) {
  if (total <= 0) return;
  int told = 0;
  for (int i = 0; i < _shmc.node->svr_count; i++) {
    if (!balanced(i, true)) continue;
    const svr_info_t &si = _shmc.svr[i];
    for (int s = si.endi < spr_size ? si.endi : spr_size - 1; s >= si.starti; s--) {
      if (spr[s].fd < 0 || spr[s].status != OVST_READY) continue;
      zsv_stat_t *z = kiv_zsv_row(spr[s].zsvno);
      if (z == nullptr) continue;
      if (z->cur_closed_zsvcnt >= z->todo_close_zsvcnt) {
        z->todo_close_zsvcnt = z->cur_closed_zsvcnt = 0;
        continue;
      }
      zsv_auto_scale_down(s);
      z->cur_closed_zsvcnt++;
      if (++told >= total) break;
    }
  }
}

bool plain_http_client(const cli_t &c) {
  return c.fd >= 0 && (c.clitype & CLITYPE_HTTP) != 0 && (kiv_rproxy_type(&c) == 0 || kiv_rproxy_type(&c) == 1);
}

void close_idle_clients() {
  node_info_t *n = _shmc.node;
  const int b = _shmc.domain->cloud_connection_balance;
  const int a = n->clicount[my_kivi];
  if (b < 1 || a < 1) return;
  const int c = b > 100 ? a : b * a / 100;
  n->todo_close_clicount[my_kivi] = c;
  n->cur_closed_clicount[my_kivi] = 0;
  int closed = 0;
  for (int k = 0; k < max_clii && closed < c; k++) {
    cli_t &cl = cli[k];
    if (!plain_http_client(cl)) continue;
    if (cl.status == OVST_READY) {
      ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "idle client closed for the connection balance. clii=%d", k);
      connectionCloseWithCaller(&cl, 7);
      closed++;
    }
  }
}

}  // namespace

int process_connection_balance() {
  // The compiler refuses 0, but a manager's SET is not checked by it: no division by 0.
  if (_shmc.domain == nullptr || _shmc.node == nullptr || _shmc.domain->cloud_friend_web_servers < 1) return 1;
  close_surplus_links(surplus_links());
  close_idle_clients();
  return 1;
}

int zsvconnections_close_request_msg(int, header_t *hp) {
  if (hp == nullptr) return -1;
  ov_msg own(hp);
  if (_maxspri <= 0 || _shmc.node == nullptr) return 1;
  // Engine numbers are each handler's own: the manager names the engine by its id, and the
  // number it sends is only used when no id came.
  int e = hp->rcode;
  if (hp->svci.len > 0) {
    const char *body = reinterpret_cast<const char *>(hp + 1);
    const std::string id(body, strnlen(body, static_cast<size_t>(hp->svci.len)));
    e = get_zengineno_by_id(id.c_str());
  }
  if (e < 0) return 1;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "engine removed: closing its links. zengineno=%d", e);
  for (int i = 0; i < _shmc.node->svr_count; i++) {
    if (!balanced(i, false)) continue;
    const svr_info_t &si = _shmc.svr[i];
    for (int s = si.starti; s <= si.endi && s < spr_size; s++) {
      if (spr[s].fd < 0 || spr[s].zengineno != e) continue;
      // spr_close defers a link that a worker holds until the worker hands it back.
      kiv_spr_close(s);
    }
  }
  return 1;
}

int process_session_balance(int i) {
  if (_shmc.domain == nullptr || _shmc.domain->cloud_friend_zsv_servers < 1) return 1;
  int sum = 0;
  for (int r = 0; r < rows(); r++) {
    const zsv_stat_t *z = kiv_zsv_row(r);
    if (z->svri == i) sum += z->cur_session_cnt;
  }
  const int avg = sum / _shmc.domain->cloud_friend_zsv_servers;
  return avg < 1 ? 1 : avg;
}

int cloud_zsv_state = 0;

void zsv_setting_changed(int section, int field) {
  if (section != SEC_DOMAIN) return;
  if (field == DOMAIN_CloudFriendZsvServers) cloud_zsv_state = 1;
  else if (field == DOMAIN_CloudFriendWebServers) process_connection_balance();
}
