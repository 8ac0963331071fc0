// The engine table: every engine id this handler has seen a registered connection of, numbered
// locally, and the statistics rows that administration tools read. Also the slot an engine
// connection registers into, and the admission of descriptors from the listener's engine port.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "zsv/kiv_zsv_hooks.h"
#include "hostroute/kiv_hostroute.h"
#include "http_hdr.h"
#include "kiv_zsv.h"
#include "ovhttp_access.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovstatus.h"
#include "ovsvrtype.h"
#include "tls/kiv_tls.h"

// Links registered engines to this handler and keeps three views of them in step: the list of
// engine records, the statistics rows in shared memory and the groups hanging off each server. A
// new link is admitted into a slot, its id is looked up or given a number, and a server and slot
// are chosen and written back into the message header; counting the link and joining a group need
// that number. Leaving undoes the counts, and the last link of an engine takes its record and
// group away. New records go to the head, so the list runs from the highest number down.
zengineid_t *_zengine_head = nullptr;
// At 1, the address of an engine that loses its last link is also taken out of host routing.
int _dynamic_routing_support = 0;

namespace {

constexpr char kIdName[] = "ZENGINEID";
constexpr char kNameName[] = "ZENGINENAME";
constexpr int kServerNameMax = 31;

int svr_count() { return _shmc.node != nullptr ? _shmc.node->svr_count : 0; }
// Gives 0 while the shared memory is not attached, so row loops do not run and kiv_zsv_row returns
// null.
int zsv_rows() { return _shmc.node != nullptr && _shms.zsv != nullptr ? _shmc.node->zsv_count : 0; }

// The engine's name becomes name (taken over; null: none); the name before goes.
void set_name(zengineid_t *z, char *name) {
  if (z->zenginenm != nullptr) OVMEM_FREE(z->zenginenm);
  z->zenginenm = name;
}

// The name is a block of its own and has to go before the record that points to it.
void free_record(zengineid_t *z) {
  set_name(z, nullptr);
  OVMEM_FREE(z);
}

char *copy_text(const char *bytes, int len, const char *purpose) {
  char *t = static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(len) + 1, purpose, OVMEM_SERVER));
  if (t == nullptr) return nullptr;
  memcpy(t, bytes, static_cast<size_t>(len));
  t[len] = '\0';
  return t;
}

// Leaves an empty string when the descriptor is negative or the address cannot be read; callers
// test or print the text without a separate result.
void peer_text(int fd, char *out, size_t room) {
  out[0] = '\0';
  ov_sockaddr_t sa;
  if (fd < 0 || ov_sockaddr_getpeername(&sa, fd) < 0 || ov_sockaddr_resolve_addrstr(&sa) == nullptr) return;
  snprintf(out, room, "%s", sa.addrstr);
}

void copy_field(char *dst, size_t room, const char *src) { snprintf(dst, room, "%s", src != nullptr ? src : ""); }

// The engine's server name: attribute 3 of an OZP v2 registration, svci.name otherwise.
void server_name_of(const spr_t &p, const header_t *hp, char *out) {
  out[0] = '\0';
  if (p.version == SPR_V_OZP2) {
    int len = 0;
    const char *v = get_v2attrp_from_regmsg(hp, 3, &len);
    if (v == nullptr || len < 0) return;
    // A longer attribute is cut to 31 bytes so that the terminator still fits the caller's 32-byte
    // buffer.
    if (len > kServerNameMax) len = kServerNameMax;
    memcpy(out, v, static_cast<size_t>(len));
    out[len] = '\0';
    return;
  }
  // The field may be filled to its last byte without a terminator, so the length is bounded by the
  // field.
  const size_t n = strnlen(hp->svci.name, sizeof hp->svci.name);
  memcpy(out, hp->svci.name, n);
  out[n] = '\0';
}

bool is_zsv_named(int i, const char *name) {
  return _shmc.svr[i].svrtype == SVRTYPE_ZSV && strcmp(_shmc.svr[i].name, name) == 0;
}

// The reconnection rule: the engine gets back the slot its old client id names, when that id is
// this handler's and the slot is free or still its own.
bool regain_slot(const header_t *hp, int zengineno, const char *name) {
  // Returning false is no refusal: get_zsv_svri_spri then searches for a slot as for a new engine.
  if ((hp->svci.flags & 0x40000) == 0 || hp->clid == 0) return false;
  const int i = hp->rcode, s = hp->svci.cd, pid = hp->etc;
  if (kiv_clid_node(hp->clid) != my_nodeno || kiv_clid_kivi(hp->clid) != my_kivi) return false;
  // The low 14 bits of the old client id must be the slot number counted from max_cindex: with
  // max_cindex 1000, slot 5 is accepted only for the value 1005.
  if ((hp->clid & 0x3fff) != max_cindex + s) return false;
  if (i < 0 || i >= svr_count() || !is_zsv_named(i, name)) return false;
  const svr_info_t &si = _shmc.svr[i];
  // The slot comes from the message, so it is checked against the server's range and the table
  // size before spr is indexed with it.
  if (s < si.starti || s > si.endi || s < 0 || s >= spr_size) return false;
  const spr_t &o = spr[s];
  // A slot still in use is handed back only if server, engine and process id all match, so one
  // engine process cannot take over the link of another.
  return o.fd < 0 || o.svri < 0 || (o.svri == i && o.zengineno == zengineno && o.pid == pid);
}

// Frees slots of the range for a newcomer: first the unregistered ones, then dead descriptors.
bool make_room(int from, int to) {
  // The second pass runs only when the first closed nothing. Links that zsv_auto_scale_down marked
  // unregistered are what the first pass can pick up; one with whp set is left alone.
  int n = 0;
  for (int s = from; s <= to; s++) {
    if (spr[s].fd >= 0 && spr[s].status == OVST_UNREGISTERED && spr[s].whp == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00333] Closing unregistered server connection to reuse it for ZSV connection. spri=%d ", s);
      kiv_spr_close(s);
      n++;
    }
  }
  if (n > 0) return true;
  for (int s = from; s <= to; s++) {
    if (spr[s].fd >= 0 && _ovvalid_fd(spr[s].fd) == 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00334] Closing server connection with a bad file descriptor to reuse it for ZSV connection. spri=%d, "
            "status=%d, type=%s ",
            s, spr[s].status, st_str(spr[s].svrtype));
      kiv_spr_close(s);
      n++;
    }
  }
  // Counts the closes asked for, not the slots freed: a close may be deferred while a worker holds
  // the link, which is why choose_slot scans again.
  return n > 0;
}

// Prefers the slot the connection already sits in, then the first free or not-ready one, and
// closes old links only when neither exists. An empty range gives -1.
int choose_slot(int p, int from, int to) {
  if (from > to) return -1;
  if (p >= from && p <= to) return p;
  for (int s = from; s <= to; s++)
    if (spr[s].fd < 0 || spr[s].status == OVST_NOT_READY) return s;
  if (!make_room(from, to)) return -1;
  for (int s = from; s <= to; s++)
    if (spr[s].fd < 0) return s;
  return -1;
}

// The answer travels in the header itself: rcode becomes the server index and svci.cd the slot.
// The values the engine sent there are overwritten, so regain_slot has to read them first.
int grant(header_t *hp, int i, int s) {
  svr[i].nodeno = my_nodeno;
  hp->rcode = i;
  hp->svci.cd = s;
  return 1;
}

}  // namespace

// Each handler owns a block of n consecutive rows. With 50 rows per handler, row 3 of handler 2 is
// element 50 * 2 + 3 = 103. Callers looping below the row count get no null.
zsv_stat_t *kiv_zsv_row(int r) {
  const int n = zsv_rows();
  if (r < 0 || r >= n) return nullptr;
  return &_shms.zsv[static_cast<size_t>(n) * my_kivi + r];
}

// Returns the slot, or a negative value: -1 for a wrong message type or a refused address, -3 when
// the peer address cannot be read, -5 when TLS cannot be prepared, and otherwise what spr_add
// returned. The descriptor is not closed here.
int zsv_add(int fd, int msgtype) {
  if (msgtype != CLIENT_ZSV && msgtype != CLIENT_ZSV_TLS) return -1;
  const int rule = _shmc.node != nullptr ? _shmc.node->zsv_access_ind : -1;
  // A negative rule means that no access check is made.
  if (rule >= 0) {
    http_hdr rq{};
    if (ov_sockaddr_getpeername(&rq.remote_sa, fd) < 0) {
      ovlog_errno(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00081] getpeername failed. fd=%d ", fd);
      return -3;
    }
    ov_sockaddr_resolve_addrstr(&rq.remote_sa);
    // No HTTP request exists at this point, so one is filled in by hand for the access check, with
    // the peer as both the direct and the effective client address.
    rq.direct_remote_sa = rq.remote_sa;
    rq.method = 0x18003fff;
    if (check_access_deny(&rq, rule) != OV_ACCESS_GRANTED) {
      // A refused engine is otherwise invisible: name it so the rule can be checked.
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00920] Engine connection refused by ZsvAccessName. remote ip=%s ", rq.remote_sa.addrstr);
      return -1;
    }
  }
  const int s = spr_add(fd, nullptr);
  if (s < 0) return s;
  spr[s].cindex = SPR_CINDEX_ENGINE_PORT;
  if (msgtype == CLIENT_ZSV_TLS) {
    spr[s].ssl_yn = 1;
    spr[s].ssl_ind = _shmc.node != nullptr ? _shmc.node->zsv_ssl_ind : -1;
    if (prepare_for_ssl_zsv(&spr[s]) < 0) {
      spr_del(s);  // the caller closes the descriptor
      return -5;
    }
  }
  return s;
}

// The slot must still hold this very descriptor before its TLS session is used. Plain bytes
// written into a TLS link would break its record stream.
ssize_t zsv_write_control(int fd, int s, const void *buf, int n) {
  if (s >= 0 && s < spr_size && spr[s].fd == fd && spr[s].ssl_yn && spr[s].ssl != nullptr)
    return zsv_ssl_write_now(&spr[s], buf, n);
  return _ovwriten(fd, buf, n);
}

// Finds or creates the record. A known id keeps its number and the address first stored; a new
// record starts with no connections, which update_zsv_stat_in counts. The returned text belongs to
// the record and dies with it.
char *create_zengineid(const char *id, int len, int *zengineno, int fd) {
  if (id == nullptr || len <= 0) return nullptr;
  for (zengineid_t *z = _zengine_head; z != nullptr; z = z->next) {
    // Lengths are compared first, so an id that is only the beginning of another does not match.
    if (z->len == len && memcmp(z->zengineid, id, static_cast<size_t>(len)) == 0) {
      *zengineno = z->no;
      return z->zengineid;
    }
  }
  // The record and its id are one block: the record's release lets go of both.
  auto *z = static_cast<zengineid_t *>(
      OVMEM_ALLOC(sizeof(zengineid_t) + static_cast<size_t>(len) + 1, "zengineid_t", OVMEM_SERVER));
  if (z == nullptr) return nullptr;
  memset(z, 0, sizeof *z);
  char *text = reinterpret_cast<char *>(z + 1);
  memcpy(text, id, static_cast<size_t>(len));
  text[len] = '\0';
  z->zengineid = text;
  z->len = len;
  // The head has the highest number in use, so one more is unique among the records present. With
  // 0, 1 and 2 listed, the next is 3; if 2 has gone it is 2 again, so a number must not be kept
  // beyond its record.
  z->no = _zengine_head != nullptr ? _zengine_head->no + 1 : 0;
  z->next = _zengine_head;
  _zengine_head = z;
  peer_text(fd, z->addrstr, sizeof z->addrstr);
  *zengineno = z->no;
  return text;
}

char *set_zenginename(const char *name, int len, int zengineno) {
  zengineid_t *z = get_zengineid_by_no(zengineno);
  if (name == nullptr || len < 0 || z == nullptr) return nullptr;
  if (z->zenginenm != nullptr && strncmp(z->zenginenm, name, static_cast<size_t>(len)) == 0) return z->zenginenm;
  // The copy is made before the old name is freed. If the allocation fails, the engine is left
  // without a name and null is returned.
  set_name(z, copy_text(name, len, "zenginenm"));
  return z->zenginenm;
}

// Walks records made of four decimal digits, one skipped byte and a value of that length holding
// key, tab and data. For ZENGINEID with the data eng1 the digits are 0014 (9 + 1 + 4), *len
// becomes 14 - 9 - 1 = 4 and the next record starts 19 bytes on. Records before first are still
// checked but cannot match. The result points into the message and is not terminated.
const char *zsv_v1_find_record(const header_t *hp, int first, const char *name, int *len) {
  const char *body = reinterpret_cast<const char *>(hp + 1);
  const int total = hp->svci.len;
  const size_t nlen = strlen(name);
  int at = 0;
  for (int k = 0;; k++) {
    if (at + 5 > total) return nullptr;
    int l = 0;
    for (int d = 0; d < 4; d++) {
      const char ch = body[at + d];
      if (ch < '0' || ch > '9') return nullptr;
      l = l * 10 + (ch - '0');
    }
    // The whole value must lie inside the body: a length that points past it ends the walk.
    if (l < 1 || at + 5 + l > total) return nullptr;
    const char *v = body + at + 5;
    const char *tab = static_cast<const char *>(memchr(v, '\t', static_cast<size_t>(l)));
    // A record without a tab ends the whole search, as malformed digits do.
    if (tab == nullptr) return nullptr;
    if (k >= first && static_cast<size_t>(tab - v) >= nlen && memcmp(v, name, nlen) == 0) {
      *len = l - static_cast<int>(tab - v) - 1;
      return tab + 1;
    }
    at += 5 + l;
  }
}

// The number is set to -1 before anything can fail, so a caller that ignores the null result still
// sees no engine.
char *get_zengineid(int version, header_t *hp, int *zengineno, int fd) {
  *zengineno = -1;
  int len = -1;
  const char *id = version == SPR_V_OZP2 ? get_v2attrp_from_regmsg(hp, 4, &len) : zsv_v1_find_record(hp, 0, kIdName, &len);
  if (id == nullptr) return nullptr;
  return create_zengineid(id, len, zengineno, fd);
}

// Needs the number from get_zengineid, as the name is stored in that engine's record. In the older
// format the search starts at the second record.
char *get_zenginename(int version, header_t *hp, int zengineno) {
  if (zengineno < 0) return nullptr;
  int len = -1;
  const char *nm = version == SPR_V_OZP2 ? get_v2attrp_from_regmsg(hp, 7, &len)
                   : hp->svci.len > 0  ? zsv_v1_find_record(hp, 1, kNameName, &len)
                                       : nullptr;
  if (nm == nullptr) return nullptr;
  return set_zenginename(nm, len, zengineno);
}

// Tries the engine's former slot first, then the first engine server of that name. Returns 1 with
// server and slot in the header, or -1; the connection itself is not moved here.
int get_zsv_svri_spri(int p, header_t *hp, int zengineno, int websocket) {
  char name[kServerNameMax + 1];
  server_name_of(spr[p], hp, name);
  if (regain_slot(hp, zengineno, name)) return grant(hp, hp->rcode, hp->svci.cd);
  int i = 0;
  while (i < svr_count() && !is_zsv_named(i, name)) i++;
  if (i >= svr_count()) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00293] No servers for the new ZSV connection. zsvno=%d, zsvname=%s ", p + 1,
          name);
    return -1;
  }
  const svr_info_t &si = _shmc.svr[i];
  // Ordinary and WebSocket links use separate parts of the server's range. With starti 10, maxproc
  // 8, wsproc 2 and endi 19, ordinary links get 10 to 17 and WebSocket links 18 to 19. With wsproc
  // 0 and endi 17 the WebSocket part is 18 to 17, which is empty and refused.
  const int from = websocket ? si.starti + si.maxproc : si.starti;
  const int to = websocket ? si.endi : si.endi - si.wsproc;
  const int s = choose_slot(p, from, to < spr_size ? to : spr_size - 1);
  if (s < 0) {
    char peer[96];
    peer_text(spr[p].fd, peer, sizeof peer);
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00292] No free slots available for the new ZSV connection. zsvname=%s, remote ip=%s ",
          name, peer);
    return -1;
  }
  return grant(hp, i, s);
}

// Returns the row number, or -1 when no row could be had. The record and the server are counted
// before the row is looked for, and update_zsv_stat_out lowers both whether or not a row exists,
// so the counts stay paired when the table is full.
int update_zsv_stat_in(int i, int e, const char *id, const char *name, int announced, int s) {
  if (i < 0 || e < 0) return -1;
  zengineid_t *z = get_zengineid_by_no(e);
  if (z != nullptr) z->connections++;
  _shmc.svr[i].curproc++;
  const int n = zsv_rows();
  int r = 0;
  while (r < n && !(kiv_zsv_row(r)->svri == i && kiv_zsv_row(r)->zengineno == e)) r++;
  if (r == n) {
    // A row is free when its server index is negative. It is claimed only after no row for this
    // server and engine was found, which keeps one row per pair.
    r = 0;
    while (r < n && kiv_zsv_row(r)->svri >= 0) r++;
    if (r == n) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00474] Failed to insert ZSV information to ZSV statistic table. Consider increasing the "
            "*SERVER.MaxZengineCount. current=%d, svri=%d ",
            n, i);
      return -1;
    }
    zsv_stat_t *row = kiv_zsv_row(r);
    row->svri = i;
    row->zengineno = e;
    copy_field(row->zengineid, sizeof row->zengineid, id);
    copy_field(row->zenginenm, sizeof row->zenginenm, name);
    if (z != nullptr && z->addrstr[0] != '\0') copy_field(row->addrstr, sizeof row->addrstr, z->addrstr);
  }
  zsv_stat_t *row = kiv_zsv_row(r);
  row->connections++;
  // The balancing code divides this count among the web servers: 8 announced links and 2 servers
  // leave 4 here. Without an announced count, the links present stand in for it.
  row->recved_max_zsvcnt = announced > 0 ? announced : row->connections;
  row->thread_threshold = s >= 0 && s < spr_size ? spr[s].threshold : 0;
  return r;
}

namespace {

// The engine's group leaves server i's list, the scheduling cursor and tail kept valid.
void drop_group(int i, int e) {
  svr_t &v = svr[i];
  grp_spr_t *prev = nullptr;
  grp_spr_t *g = v.grp_spr_head;
  while (g != nullptr && g->zengineno != e) {
    prev = g;
    g = g->next;
  }
  if (g == nullptr) return;
  if (prev == nullptr)
    v.grp_spr_head = g->next;
  else
    prev->next = g->next;
  // The head is already updated, so when the last group goes the cursor becomes null, and
  // zsv_group sets it again with the next group.
  if (v.prev_sched_grp == g) v.prev_sched_grp = g->next != nullptr ? g->next : v.grp_spr_head;
  if (v.grp_spr_tail == g) v.grp_spr_tail = prev;
  v.grp_spr_count--;
  // The engine has no link left in this handler and its number goes: its channel goes with it,
  // so that it is never left open beyond the reach of the keepalive check.
  if (g->adm_ch != nullptr) kiv_zsv_hooks.engine_channel_close(g->adm_ch);
  OVMEM_FREE(g);
}

}  // namespace

// Finds the group or appends a new one at the tail. It has one slot entry more than maxproc; null
// means the allocation failed.
grp_spr_t *zsv_group(int i, int e) {
  svr_t &v = svr[i];
  grp_spr_t *g = v.grp_spr_head;
  while (g != nullptr && g->zengineno != e) g = g->next;
  if (g != nullptr) return g;
  const int n = _shmc.svr[i].maxproc + 1;
  // The group and its slot numbers are one block: the group's release lets go of both.
  static_assert(sizeof(grp_spr_t) % alignof(int) == 0, "the slot numbers follow the group aligned");
  const size_t size = sizeof(grp_spr_t) + sizeof(int) * static_cast<size_t>(n);
  g = static_cast<grp_spr_t *>(OVMEM_ALLOC(size, "grp_spr_t", OVMEM_SERVER));
  if (g == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  memset(g, 0, sizeof *g);
  int *slots = reinterpret_cast<int *>(g + 1);
  // Slot 0 is a real slot, so free entries are marked -1 and the zeroed memory cannot serve as it
  // is.
  for (int k = 0; k < n; k++) slots[k] = -1;
  g->zengineno = e;
  g->maxindex = n;
  g->spri = slots;
  g->prev_sched_index = -1;
  if (v.grp_spr_tail != nullptr)
    v.grp_spr_tail->next = g;
  else
    v.grp_spr_head = g;
  v.grp_spr_tail = g;
  if (v.prev_sched_grp == nullptr) v.prev_sched_grp = g;
  v.grp_spr_count++;
  return g;
}

void zsv_release_empty_group(int i, int e) {
  // The return right after drop_group matters, since g is freed there and the loop must not step
  // on from it. A group that still has a link or a channel stays.
  for (grp_spr_t *g = svr[i].grp_spr_head; g != nullptr; g = g->next)
    if (g->zengineno == e && g->count == 0 && g->adm_ch == nullptr) return drop_group(i, e);
}

int zsv_join_group(int i, int s, int e, int threshold) {
  grp_spr_t *g = zsv_group(i, e);
  if (g == nullptr) return -1;
  // The first link sets the group's threshold, also in a group its engine's channel made.
  if (g->count == 0) g->threshold = threshold;
  // Links leave from anywhere in the array, so the first -1 entry is taken rather than the one at
  // index count.
  for (int k = 0; k < g->maxindex; k++) {
    if (g->spri[k] != -1) continue;
    g->spri[k] = s;
    g->count++;
    return 1;
  }
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00048] Too many connections in the server group. Close connection. zengineno=%d, n=%d, max=%d ",
        e, g->count, g->maxindex);
  return -1;
}

grp_spr_t *zsv_group_of_slot(const svr_t &v, int s) {
  for (grp_spr_t *g = v.grp_spr_head; g != nullptr; g = g->next)
    for (int k = 0; g->spri != nullptr && k < g->maxindex; k++)
      if (g->spri[k] == s) return g;
  return nullptr;
}

grp_spr_t *get_grp_spr_by_sprp(int s) {
  if (s < 0 || s >= spr_size || spr[s].svri < 0 || _shmc.node == nullptr || spr[s].svri >= _shmc.node->svr_count) return nullptr;
  return zsv_group_of_slot(svr[spr[s].svri], s);
}

// Must run while the slot still has its server index and status: the first finds the group, the
// second tells whether run_count has to drop too. An emptied group stays in the list.
void zsv_leave_group(int s) {
  grp_spr_t *g = get_grp_spr_by_sprp(s);
  if (g == nullptr) return;
  for (int k = 0; k < g->maxindex; k++) {
    if (g->spri[k] != s) continue;
    g->spri[k] = -1;
    g->count--;
    if (spr[s].status == OVST_RUNNING && g->run_count > 0) g->run_count--;
    return;
  }
}

void update_zsv_stat_out(int i, int e) {
  if (i < 0 || e < 0) return;
  // Walking by the address of the link lets the head and a later record be unlinked in the same
  // way.
  zengineid_t **link = &_zengine_head;
  while (*link != nullptr && (*link)->no != e) link = &(*link)->next;
  if (*link != nullptr && --(*link)->connections <= 0) {
    zengineid_t *z = *link;
    *link = z->next;
    // An engine that is gone no longer serves any host.
    if (_dynamic_routing_support == 1) host_routing_del_destination(z->addrstr);
    // Comes after the host routing call, which still reads the address in the record.
    free_record(z);
    drop_group(i, e);
  }
  if (_shmc.svr[i].curproc > 0) _shmc.svr[i].curproc--;
  for (int r = 0; r < zsv_rows(); r++) {
    zsv_stat_t *row = kiv_zsv_row(r);
    if (row->svri != i || row->zengineno != e) continue;
    if (--row->connections <= 0) {
      // Zero would name server 0 and engine 0, so both are set to -1 after clearing; that is also
      // what marks the row as free for update_zsv_stat_in.
      memset(row, 0, sizeof *row);
      row->svri = -1;
      row->zengineno = -1;
    }
    break;
  }
}

zengineid_t *get_zengineid_by_no(int no) {
  for (zengineid_t *z = _zengine_head; z != nullptr; z = z->next)
    if (z->no == no) return z;
  return nullptr;
}

// Gives the engine's id text, not the name kept in zenginenm. The pointer is valid only as long as
// the record.
const char *get_name_by_zengineno(int no) {
  const zengineid_t *z = get_zengineid_by_no(no);
  return z != nullptr ? z->zengineid : nullptr;
}

const char *get_addrstr_by_zengineno(int no) {
  const zengineid_t *z = get_zengineid_by_no(no);
  return z != nullptr ? z->addrstr : nullptr;
}

int get_zengineno_by_id(const char *id) {
  if (id == nullptr) return -1;
  const size_t len = strlen(id);
  for (const zengineid_t *z = _zengine_head; z != nullptr; z = z->next)
    if (static_cast<size_t>(z->len) == len && memcmp(z->zengineid, id, len) == 0) return z->no;
  return -1;
}

int get_zengineno_by_addrstr(const char *addrstr) {
  // Records whose peer could not be read hold an empty address, so an empty text must not be
  // searched for.
  if (addrstr == nullptr || addrstr[0] == '\0') return -1;
  // Records without a counted link are passed over. When several engines share an address, the one
  // with the highest number is found, as it stands first.
  for (const zengineid_t *z = _zengine_head; z != nullptr; z = z->next)
    if (z->connections > 0 && strcmp(z->addrstr, addrstr) == 0) return z->no;
  return -1;
}

// Frees the records and their names only; groups and statistics rows are not touched. Numbering
// starts at 0 again afterwards.
void kiv_zsv_table_clear() {
  while (_zengine_head != nullptr) {
    zengineid_t *z = _zengine_head;
    _zengine_head = z->next;
    free_record(z);
  }
}
