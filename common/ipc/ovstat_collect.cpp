// Collectors of the statistics reports: each reads one handler's rows of segments 2 and 3 into
// plain records that the console, the back end and the handler's status documents print. Nothing is locked and nothing written.
#include <cstring>
#include <ctime>

#include "ovcfg_lookup.h"
#include "ovcodec.h"
#include "ovconfig.h"
#include "ovfnmatch.h"
#include "ovshm.h"
#include "ovsockaddr.h"
#include "ovstat_collect.h"
#include "ovstatus.h"
#include "ovsvrtype.h"

namespace {

// Copy of a fixed-size text field that may lack its NUL while a writer changes it.
template <size_t N>
std::string field(const char (&text)[N]) {
  // strnlen stops at N, so a field filled to its last byte does not run on into the next one.
  return std::string(text, strnlen(text, N));
}

bool in_range(int i, int n) { return i >= 0 && i < n; }

bool dummy(const char *name) { return std::strcmp(name, "__dummy") == 0; }

std::string decode_engine_id(const std::string &id) {
  char out[128];
  // 124 is a multiple of 4, and that many base64 characters decode to at most 93 bytes, which fit
  // in out.
  std::string src = id.substr(0, 124);
  _base64_decode(out, src.c_str());
  return out;
}

std::string addr_text(const ov_sockaddr_t &sa) {
  char buf[OV_SOCKADDR_STRLEN];
  return ov_sockaddr_to_string(&sa, buf);
}

constexpr int SVC_FLAG_ANY_ZSV = 0x100;  // the service may go to any engine server of the node

}  // namespace

time_t (*stat_clock)() = [] { return time(nullptr); };

// Takes the counts and row strides from the same layout code that placed the arrays, so the index
// arithmetic of the collectors agrees with the segments. With maxuser 1000 and 3 handlers, for
// example, cli_per_kiv is 333. The view is reset first, so a -1 return leaves no values from an
// earlier load.
int stat_view_load(stat_view *v) {
  *v = stat_view{};
  if (_shmc.sysinfo == nullptr || _shmc.node == nullptr || _shms.tproc == nullptr) return -1;
  ov_shm_counts_t c;
  ov_shm_layout_t l;
  if (_ovshm_counts_from_config(&_shmc, &c) < 0 || _ovshm_layout(&c, &l) < 0) return -1;
  v->kiv = c.kiv;
  v->svr_count = c.svr_count;
  v->svc_count = c.svc_alloc_count;
  v->zsv_count = c.zsv_count;
  v->rpg_count = c.reverse_proxy_group_count;
  v->rp_count = c.reverse_proxy_count;
  v->tcpgw_count = c.tcpgw_count;
  v->cli_per_kiv = l.cli_per_kiv;
  v->spr_per_kiv = l.spr_per_kiv;
  v->thr_per_kiv = l.kivthread_per_kiv;
  // Without the kiv_thread table the record count is zero, so the thread collectors loop over
  // nothing and do not touch the null pointer.
  v->thr_records = _shmc.kiv_thread != nullptr ? c.kiv_thread_count : 0;
  v->debug_kiv_memory = _shmc.node->debug_kiv_memory;
  return 1;
}

int stat_kiv_status(int h) { return ovshm_kiv_row(_shms, h).status; }
int stat_kiv_pid(int h) { return ovshm_kiv_row(_shms, h).pid; }
bool stat_kiv_runs(int status) { return status == OVST_READY || status == OVST_BLOCK_LISTEN; }
// A status read from shared memory may be out of range; it gives an empty text instead of indexing
// past the table.
const char *stat_short(int s) { return s >= 0 && s < OVST_SHORTSTR_COUNT ? _status_shortstr_tab[s] : ""; }

// Splits a comma-separated word into patterns. A null word or one starting with '-' leaves pieces
// empty, which match() takes as "everything matches".
stat_patterns stat_patterns_parse(const char *word, int cut) {
  stat_patterns p;
  p.longest = cut - 2;
  if (word == nullptr || word[0] == '-') return p;
  const char *start = word;
  for (;;) {
    const char *comma = std::strchr(start, ',');
    const size_t len = comma != nullptr ? (size_t)(comma - start) : std::strlen(start);
    // A piece keeps at most cut - 1 characters: with cut 16 a longer piece is shortened to 15,
    // while longest is 14.
    p.pieces.emplace_back(start, len < (size_t)(cut - 1) ? len : (size_t)(cut - 1));
    if (comma == nullptr) break;
    start = comma + 1;
  }
  return p;
}

bool stat_patterns::match(const char *name) const {
  if (pieces.empty()) return true;
  for (const std::string &piece : pieces)
    if (_match_pattern(name, piece.c_str()) == 1) return true;
  return false;
}

// Mean time in seconds. For 3 s and 500000 us over 2 calls it is 0.25 + 1.5 = 1.75. A zero count
// gives 0 instead of a division by zero, and a negative total is also reported as 0.
float stat_avg(const struct timeval &t, uint32_t count) {
  if (count == 0) return 0;
  const float n = (float)count;
  const float r = (float)t.tv_usec / (n * 1e6f) + (float)t.tv_sec / n;
  return r > 0 ? r : 0;
}

const char *stat_task_name(int task_type) {
  // The task types are single bits, but the switch compares whole values, so a combination such as
  // 0x3 comes out as NONE.
  switch ((unsigned)task_type) {
    case 0x1: return "READFILE";
    case 0x2: return "SENDFILE";
    case 0x4: return "AUTHENT";
    case 0x8: return "PUTDELETE";
    case 0x10: return "MKCOL";
    case 0x20: return "COPYMOVE";
    case 0x40: return "PROPFIND";
    case 0x100: return "RANGEREQ";
    case 0x200: return "COMPRESS";
    case 0x400: return "DIRINDEX";
    case 0x1000: return "SSLACCEPT";
    case 0x2000: return "SSLCONNECT";
    case 0x4000: return "SSLREAD";
    case 0x8000: return "SSLWRITE";
    case 0x10000: return "ACCEPTOR";
    case 0x10000000: return "LOGGER";
    default: return "NONE";
  }
}

std::vector<std::string> stat_entry_names(const stat_view &v, stat_names_kind kind) {
  std::vector<std::string> names;
  // Unnamed entries are left out, so a position in the result is not an index into the
  // configuration table. Entries named __dummy stay in, unlike in the row collectors that test for
  // them.
  auto add = [&](const std::string &n) {
    if (!n.empty()) names.push_back(n);
  };
  switch (kind) {
    case STAT_NAMES_SVR:
    case STAT_NAMES_ZSV:
      for (int i = 0; i < v.svr_count; i++)
        if (kind == STAT_NAMES_SVR || stat_svr_is_zsv(i)) add(field(_shmc.svr[i].name));
      break;
    case STAT_NAMES_SVC:
      for (int i = 0; i < v.svc_count; i++) add(field(_shmc.svc[i].name));
      break;
    case STAT_NAMES_RP:
      for (int i = 0; i < v.rp_count; i++) add(field(_shmc.reverse_proxy[i].name));
      break;
    case STAT_NAMES_RPG:
      for (int i = 0; i < v.rpg_count; i++) add(field(_shmc.reverse_proxy_group[i].name));
      break;
    case STAT_NAMES_TCPGW:
      for (int i = 0; i < v.tcpgw_count; i++) add(field(_shmc.tcpgw[i].name));
      break;
  }
  return names;
}

bool stat_svr_is_zsv(int svri) { return _shmc.svr[svri].svrtype == SVRTYPE_ZSV; }

bool stat_svr_listed(int svri, const stat_patterns &p) {
  const std::string name = field(_shmc.svr[svri].name);
  return !name.empty() && !dummy(name.c_str()) && p.match(name.c_str());
}

// --- Threads ---
//
// The handler writes its thread rows by thread id from the start of its block: row 0 the
// access-log thread (it also carries the acceptor counters, acceptors having no rows of their
// own), 1..W the workers, then the sendfile threads (none unless a sendfile threshold is set).
// A handler's slice holds one equal block per KIV_THREAD record, in record order.

stat_thr_counts stat_thr_record_counts(const stat_view &v, int r) {
  // Counts for one thread record, with negative settings taken as zero. S is zero without a
  // sendfile threshold, yet the rows reserved for those threads still count. With 4 workers, 2
  // sendfile threads, 1 acceptor and no threshold, S is 0 and rows is 4 + 2 + 1 + 1 = 8.
  const kiv_thread_info_t &kt = _shmc.kiv_thread[r];
  stat_thr_counts c{};
  c.W = kt.worker_threads > 0 ? kt.worker_threads : 0;
  c.S = kt.sendfile_threshold > 0 && kt.sendfile_threads > 0 ? kt.sendfile_threads : 0;
  c.A = kt.acceptor_threads > 0 ? kt.acceptor_threads : 0;
  c.log = kt.accesslog_thread ? 1 : 0;
  const int raw_s = kt.sendfile_threads > 0 ? kt.sendfile_threads : 0;
  const int block = v.thr_records > 0 ? v.thr_per_kiv / v.thr_records : 0;
  c.rows = c.W + raw_s + c.A + 1;
  // The layout sizes every block from record 0, so a record with more threads than that one is cut
  // to its block and cannot read its neighbour's rows.
  if (c.rows > block) c.rows = block;
  return c;
}

const kivthread_stat_t *stat_thr_block(const stat_view &v, int h, int r) {
  const int block = v.thr_records > 0 ? v.thr_per_kiv / v.thr_records : 0;
  // Handler slice first, then the record's block inside it. With 16 rows per handler and 2
  // records, handler 2 and record 1 start at row 32 + 8 = 40. The casts keep the products in 64
  // bits.
  return _shms.kivthread + (int64_t)h * v.thr_per_kiv + (int64_t)r * block;
}

std::vector<stat_thr_kind> stat_collect_thr_kind(const stat_view &v, int h) {
  std::vector<stat_thr_kind> out;
  for (int r = 0; r < v.thr_records; r++) {
    const kivthread_stat_t *b = stat_thr_block(v, h, r);
    const stat_thr_counts c = stat_thr_record_counts(v, r);
    if (c.rows <= 0) continue;
    out.push_back({0, "ACCESSLOG", c.log ? "RDY" : "NRDY", c.log, b[0].tcount, b[0].pcount});
    // With 4 workers and 2 sendfile threads, the workers are rows 1 to 4 and the sendfile threads
    // rows 5 and 6. Both loops also stop at c.rows, because that count may have been cut to the
    // block.
    uint32_t wa = 0, wp = 0, sa = 0, sp = 0;
    for (int i = 1; i <= c.W && i < c.rows; i++) wa += b[i].tcount, wp += b[i].pcount;
    for (int i = c.W + 1; i <= c.W + c.S && i < c.rows; i++) sa += b[i].tcount, sp += b[i].pcount;
    out.push_back({1, "WORKER", "RDY", c.W, wa, wp});
    out.push_back({2, "SENDFILE", c.S > 0 ? "RDY" : "NRDY", c.S, sa, sp});
    // The acceptors' counters come from row 0, so they repeat the ACCESSLOG figures; the number
    // shown is the running count in that row, not the configured one.
    if (c.A > 0) out.push_back({3, "ACCEPTOR", "RDY", b[0].run_acceptor_threads, b[0].tcount, b[0].pcount});
  }
  return out;
}

std::vector<stat_thr_row> stat_collect_thr(const stat_view &v, int h, time_t now) {
  std::vector<stat_thr_row> out;
  for (int r = 0; r < v.thr_records; r++) {
    const kivthread_stat_t *b = stat_thr_block(v, h, r);
    const stat_thr_counts c = stat_thr_record_counts(v, r);
    for (int i = 0; i < c.rows; i++) {
      const kivthread_stat_t &t = b[i];
      // Rows with status 0 are skipped, so the result can have fewer entries than the block and
      // t.no, not the position, identifies a thread.
      if (t.status == 0) continue;
      out.push_back({t.no, field(t.kivthread_id), stat_short(t.status), (long)(now - t.ctime), t.tcount, t.pcount,
                     t.task_type, t.status});
    }
  }
  return out;
}

// --- Servers and server processes ---

std::vector<stat_svr_row> stat_collect_svr(const stat_view &v, int h, const stat_patterns &p) {
  std::vector<stat_svr_row> out;
  for (int i = 0; i < v.svr_count; i++) {
    if (!stat_svr_listed(i, p)) continue;
    const svr_stat_t &s = _shms.svr[(int64_t)h * v.svr_count + i];
    out.push_back({i, field(_shmc.svr[i].name), stat_short(s.status), s.requests, s.pcount, s.qcount, s.asqcount,
                   s.qpcount, s.emaxcount, s.rscount, s.rbcount, s.status});
  }
  return out;
}

// Lists the process slots of one server in one handler, leaving out those that are not ready. The
// caller must pass a valid svri, since it indexes the configuration unchecked.
std::vector<stat_spr_row> stat_collect_spr(const stat_view &v, int h, int svri, time_t now) {
  std::vector<stat_spr_row> out;
  const svr_info_t &svr = _shmc.svr[svri];
  const bool zsv = svr.svrtype == SVRTYPE_ZSV;
  const char *svg = _find_svgname_by_svgno(svr.svgno);
  auto walk = [&](int from, int to) {
    // A negative start means the server has no such slot range. Slots are relative to the
    // handler's slice, and to is inclusive but capped by spr_per_kiv so that the walk stays within
    // it.
    if (from < 0) return;
    for (int slot = from; slot <= to && slot < v.spr_per_kiv; slot++) {
      const spr_stat_t &s = _shms.spr[(int64_t)h * v.spr_per_kiv + slot];
      if (s.status == OVST_NOT_READY) continue;
      const bool running = s.status == OVST_RUNNING;
      stat_spr_row r{};
      r.svri = svri;
      r.name = field(svr.name);
      r.svgname = svg != nullptr ? svg : "Unknown";
      r.slot = slot;
      r.pid = s.pid;
      r.status = s.status;
      r.blocked = running && s.client_status == OVST_BLOCKED;
      r.ssl = s.ssl_yn != 0;
      r.requests = s.requests;
      r.count = s.count;
      r.avg = stat_avg(s.ttime, s.count);
      // Run time, client ids and service name are filled only for a RUNNING slot, as the row may
      // still hold values from an earlier request.
      r.runtime = running ? (long)(now - s.stime.tv_sec) : 0;
      r.stime = s.stime;
      r.clid = running ? s.clid : -1;
      r.clid_ex = running ? s.clid_ex : -1;
      // svci comes from a row that can change during the read, so it is checked before it indexes
      // the service table.
      if (running && in_range(s.svci, v.svc_count)) r.svcname = field(_shmc.svc[s.svci].name);
      r.version = zsv ? s.version : 0;
      r.contime = (long)(now - s.pstime);
      r.zsv = zsv;
      r.first_sched_count = s.first_sched_count;
      if (zsv) {
        r.zengineid = field(s.zengineid);
        r.zenginenm = field(s.zenginenm);
        // An engine id containing an underscore is shown as it stands, with zdecoded left empty;
        // the underscore is not in the standard base64 alphabet.
        if (!r.zengineid.empty() && r.zengineid.find('_') == std::string::npos)
          r.zdecoded = decode_engine_id(r.zengineid);
      }
      out.push_back(r);
    }
  };
  walk(svr.starti, svr.endi);
  // The second slot range is used only when svrcpc is above 1; svr_has_live_slot applies the same
  // condition.
  if (svr.svrcpc > 1) walk(svr.cpc_starti, svr.cpc_endi);
  return out;
}

// --- Services ---

namespace {

// Whether a slot of server svri in handler h is READY or RUNNING.
bool svr_has_live_slot(const stat_view &v, int h, int svri) {
  const svr_info_t &svr = _shmc.svr[svri];
  auto live = [&](int from, int to) {
    // A negative start makes the loop condition false at once, so an absent range counts as not
    // live.
    for (int slot = from < 0 ? 0 : from; from >= 0 && slot <= to && slot < v.spr_per_kiv; slot++) {
      const int s = _shms.spr[(int64_t)h * v.spr_per_kiv + slot].status;
      if (s == OVST_READY || s == OVST_RUNNING) return true;
    }
    return false;
  };
  return live(svr.starti, svr.endi) || (svr.svrcpc > 1 && live(svr.cpc_starti, svr.cpc_endi));
}

}  // namespace

std::vector<stat_svc_row> stat_collect_svc(const stat_view &v, int h, const stat_patterns &p, bool linked_only) {
  std::vector<stat_svc_row> out;
  // -1 means not looked up yet. The scan over all engine servers runs at most once per call, and
  // only if a service with SVC_FLAG_ANY_ZSV needs it.
  int any_zsv_live = -1;  // found once per handler
  for (int i = 0; i < v.svc_count; i++) {
    const svc_info_t &svc = _shmc.svc[i];
    const std::string name = field(svc.name);
    if (name.empty() || !p.match(name.c_str())) continue;
    if (linked_only && svc.svri < 0) continue;
    const svc_stat_t &s = _shms.svc[(int64_t)h * v.svc_count + i];
    stat_svc_row r{};
    r.svci = i;
    r.name = name;
    r.count = s.count;
    r.avg = stat_avg(s.ttime, s.count);
    r.cq_count = s.cqcount;
    r.aq_count = s.qcount > s.cqcount ? s.qcount : 0;
    // The average covers qcount - cqcount entries: with 10 and 4 it divides by 6. The comparison
    // keeps that difference above zero, even when the two counters are read at slightly different
    // moments.
    r.q_avg = s.qcount > s.cqcount ? stat_avg(s.qtime, s.qcount - s.cqcount) : 0;
    // A service without a valid engine server shows its configured status in both fields. For an
    // engine service, json_status tells only whether its own server has a live slot, while status
    // also honours a block and the any-server flag. If only another engine server is live, a
    // flagged service has status RDY and json_status NRDY.
    if (!in_range(svc.svri, v.svr_count) || !stat_svr_is_zsv(svc.svri)) {
      r.status = r.json_status = stat_short(svc.status);
    } else {
      const bool own = svr_has_live_slot(v, h, svc.svri);
      r.json_status = own ? "RDY" : "NRDY";
      if (svc.status == OVST_BLOCKED) {
        r.status = "BLK";
      } else if (svc.flags & SVC_FLAG_ANY_ZSV) {
        if (any_zsv_live < 0) {
          any_zsv_live = 0;
          for (int k = 0; k < v.svr_count && !any_zsv_live; k++)
            if (stat_svr_is_zsv(k) && svr_has_live_slot(v, h, k)) any_zsv_live = 1;
        }
        r.status = any_zsv_live ? "RDY" : "NRDY";
      } else {
        r.status = r.json_status;
      }
    }
    out.push_back(r);
  }
  return out;
}

// --- Java engines ---

std::vector<stat_zsv_row> stat_collect_zsv(const stat_view &v, int h, int svri) {
  std::vector<stat_zsv_row> out;
  for (int i = 0; i < v.zsv_count; i++) {
    const zsv_stat_t &z = _shms.zsv[(int64_t)h * v.zsv_count + i];
    // The handler's engine rows are shared by its servers, so the owner is matched by svri and
    // rows with a negative engine number are skipped.
    if (z.svri != svri || z.zengineno < 0) continue;
    stat_zsv_row r{};
    r.name = field(_shmc.svr[svri].name);
    r.zengineno = z.zengineno;
    r.threshold = z.thread_threshold;
    r.connections = z.connections;
    r.requests = z.requests;
    r.sticky = z.requestCountWithSticky;
    r.count = z.count;
    r.avg = stat_avg(z.ttime, z.count);
    r.zengineid = field(z.zengineid);
    r.zenginenm = field(z.zenginenm);
    r.addrstr = field(z.addrstr);
    if (r.zengineid.find('_') == std::string::npos) r.zdecoded = decode_engine_id(r.zengineid);
    out.push_back(r);
  }
  return out;
}

// --- Reverse proxies, groups, TCP gateways ---

std::vector<stat_rp_row> stat_collect_rp(const stat_view &v, int h, const stat_patterns &p, time_t now) {
  // Gives one row per connection, not per proxy, so a proxy without connections does not appear.
  // Each proxy's client rows form a chain of indexes starting at rclii.
  std::vector<stat_rp_row> out;
  for (int i = 0; i < v.rp_count; i++) {
    const reverse_proxy_info_t &rp = _shmc.reverse_proxy[i];
    const std::string name = field(rp.name), group = field(rp.rpgname);
    if (name.empty() || dummy(group.c_str()) || !p.match(name.c_str())) continue;
    const rproxy_stat_t &s = _shms.rproxy[(int64_t)h * v.rp_count + i];
    // The chain is bounded by the proxy's connection count and by the client rows, so that a
    // chain torn by a concurrent writer cannot loop.
    int clii = s.rclii;
    for (int n = 0; n < s.server_connections && n < v.cli_per_kiv && in_range(clii, v.cli_per_kiv); n++) {
      const cli_stat_t &c = _shms.cli[(int64_t)h * v.cli_per_kiv + clii];
      // Idle time is counted from the later of the two client times.
      const time_t last = c.litime > c.lotime ? c.litime : c.lotime;
      // The comparison is bounded by the size of usrname, so a field without its NUL is not read
      // past its end.
      out.push_back({i, name, group, stat_short(c.status), c.pcount, (long)(now - last), clii, c.spri, s.ssl_yn,
                     std::strncmp(c.usrname, "rproxy-ws-s", sizeof c.usrname) == 0, c.status});
      // The link is an index within this handler's client slice; the in_range test ends the walk
      // at a negative or stray value.
      clii = c.next_rclii;
    }
  }
  return out;
}

std::vector<stat_rpg_row> stat_collect_rpg(const stat_view &v, int h, const stat_patterns &p, bool ungrouped) {
  std::vector<stat_rpg_row> out;
  // The queue count is passed in because its source differs: group members show the group's count,
  // ungrouped proxies their own.
  auto proxy_row = [&](int g, const std::string &gname, int rpi, uint32_t qcount) {
    const rproxy_stat_t &s = _shms.rproxy[(int64_t)h * v.rp_count + rpi];
    const reverse_proxy_info_t &rp = _shmc.reverse_proxy[rpi];
    out.push_back({h, g, gname, field(rp.name), (uint32_t)s.pcount, qcount, stat_avg(s.ttime, (uint32_t)s.pcount),
                   (uint32_t)s.server_connections, addr_text(rp.server_sa)});
  };
  for (int g = 0; g < v.rpg_count; g++) {
    const reverse_proxy_group_info_t &grp = _shmc.reverse_proxy_group[g];
    const std::string gname = field(grp.name);
    if (gname.empty() || dummy(gname.c_str()) || !p.match(gname.c_str())) continue;
    const rpg_stat_t &gs = _shms.rpg[(int64_t)h * v.rpg_count + g];
    // The member count is clamped to 0 to 64 before it bounds the loop, so 70 is read as 64. Each
    // member number is then checked before it indexes the proxies.
    const int members = grp.rproxy_entries < 0 ? 0 : grp.rproxy_entries > 64 ? 64 : grp.rproxy_entries;
    for (int m = 0; m < members; m++)
      if (in_range(grp.rproxy_no[m], v.rp_count)) proxy_row(g, gname, grp.rproxy_no[m], (uint32_t)gs.qcount);
  }
  // Proxies outside a group follow with group number -1 and a blank group name. The patterns
  // select groups, so they are not applied here.
  if (ungrouped)
    for (int i = 0; i < v.rp_count; i++)
      if (_shmc.reverse_proxy[i].rpgno < 0 && _shmc.reverse_proxy[i].name[0] != '\0')
        proxy_row(-1, " ", i, (uint32_t)_shms.rproxy[(int64_t)h * v.rp_count + i].qcount);
  return out;
}

// One gateway gives a row for each of its entries in use, up to OVSHM_TCPGW_ENTRIES. The entry
// index e selects both the counters and the matching server address.
std::vector<stat_tcpgw_row> stat_collect_tcpgw(const stat_view &v, int h, const stat_patterns &p) {
  std::vector<stat_tcpgw_row> out;
  for (int g = 0; g < v.tcpgw_count; g++) {
    const tcpgw_info_t &gw = _shmc.tcpgw[g];
    const std::string name = field(gw.name);
    if (name.empty() || dummy(name.c_str()) || !p.match(name.c_str())) continue;
    const tcpgw_stat_t &s = _shms.tcpgw[(int64_t)h * v.tcpgw_count + g];
    for (int e = 0; e < OVSHM_TCPGW_ENTRIES; e++) {
      const tcpgw_array_t &a = s.arr[e];
      // A negative number marks an unused entry; the loop goes on, since later entries may be in
      // use.
      if (a.no < 0) continue;
      out.push_back({h, g, e, name, (uint32_t)a.pcount, stat_avg(a.ttime, (uint32_t)a.pcount),
                     (uint32_t)a.connections, addr_text(gw.server_sa[e])});
    }
  }
  return out;
}
