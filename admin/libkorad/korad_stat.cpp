// Statistics commands: client connections (2), services (101), server processes (102) and
// servers (103), read from segments 2 and 3 through the console's row collectors. Only handlers
// whose process row says READY contribute rows.
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <vector>

#include "adm_stat.h"
#include "korad_int.h"
#include "ovconfig.h"
#include "ovshm.h"
#include "ovshm_attach.h"
#include "ovstatus.h"

namespace {

// Answers four list commands by turning shared-memory statistics into fixed-size rows in the
// caller's buffer. Three of them take one path: rows_of loads the view, settles which handlers are
// covered and lets a collector append the rows whose names match, then korad_page gets the row
// count and a function that writes one row. The client list scans its own table instead, and can
// also answer with a bare total. The view has to be loaded before the shared tables are read,
// since its counts give the table strides.
constexpr int SPR_SHORT_LAST_VERSION = 10299;

// The header of a list buffer, or null with tperrno 4.
korad_header *list_header(void *buf) {
  if (buf == nullptr) {
    korad_fail(KORAD_EBADARG);
    return nullptr;
  }
  return static_cast<korad_header *>(buf);
}

// The result is a signed int, so a counter of 2147483648 or more would turn negative; it is given
// as 0 instead.
int non_negative(uint32_t v) { return (int32_t)v > 0 ? (int32_t)v : 0; }

// The handlers a command covers, after the option-2 checks.
struct kiv_set {
  std::array<int, KORAD_MAX_KIV> k{};
  int n = 0;
};
int kivs_of(korad_header *h, int opt, kiv_set *s) { return korad_kiv_range(h, opt, s->k, &s->n); }

// Turns a failed load into tperrno KORAD_ESYSTEM, so callers only pass the -1 on.
int load_view(stat_view *v) { return stat_view_load(v) < 0 ? korad_fail(KORAD_ESYSTEM) : 1; }

// Seconds since t, microseconds included.
float seconds_since(const struct timeval &t) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // The microsecond part may be negative and still adds up: from 8.9 to 10.2 it is 2 + (200000 -
  // 900000) / 1e6 = 1.3. A wall clock set back behind t gives 0, not a negative time.
  const double d = (double)(now.tv_sec - t.tv_sec) + (double)(now.tv_usec - t.tv_usec) / 1e6;
  return d > 0 ? (float)d : 0.0f;
}

// One row of a statistics list and the handler it belongs to.
template <typename Row>
struct kiv_row {
  int kiv;
  Row r;
};

// The rows of a statistics list, handler-major, over the handlers the options choose:
// collect(view, handler, pattern, out) appends the handler's matching rows. 1, or -1 with
// tperrno set.
template <typename Row, typename Collect>
int rows_of(korad_header *h, int opt, stat_view *v, std::vector<kiv_row<Row>> *rows, Collect &&collect) {
  // A failure leaves rows empty, because nothing is collected until both the view and the handler
  // range are good.
  const korad_pattern p = korad_pattern_of(h, opt);
  kiv_set ks;
  if (load_view(v) < 0 || kivs_of(h, opt, &ks) < 0) return -1;
  for (int i = 0; i < ks.n; i++) collect(ks.k[i], p, rows);
  return 1;
}

}  // namespace

int korad_cmd_cliinfo(void *buf, int opt) {
  korad_header *h = list_header(buf);
  if (h == nullptr) return -1;
  // Room for the header and one row is required even when only the total is asked for, because
  // this check comes before the option is looked at.
  if (h->size < (int)sizeof(korad_header) + (int)sizeof(korad_cliinfo_body)) return korad_fail(KORAD_EBADARG);
  stat_view v;
  if (load_view(&v) < 0) return -1;
  kiv_set ks;
  // Passes 0 instead of opt, so the caller's handler option is not applied here as it is in
  // rows_of.
  kivs_of(h, 0, &ks);
  if (opt & KORAD_OPT_NAME) {
    // The bare total comes from the per-handler counters, without a scan of the client table. It
    // is returned in num_left with num_entry 0, and counters of zero or less are left out so that
    // they cannot lower the sum.
    long total = 0;
    for (int i = 0; i < ks.n; i++)
      if (_shmc.node->clicount[ks.k[i]] > 0) total += _shmc.node->clicount[ks.k[i]];
    h->num_entry = 0;
    h->num_left = (int)total;
    return 0;
  }
  struct slot {
    int kiv, no;
  };
  // The used slots are gathered first because korad_page needs the number of rows before it writes
  // one.
  std::vector<slot> live;
  for (int i = 0; i < ks.n; i++)
    for (int c = 0; c < v.cli_per_kiv; c++) {
      // The table is flat, one block of cli_per_kiv slots per handler: with 100 per handler, slot
      // 5 of handler 2 is entry 205. The 64-bit cast keeps the product from overflowing an int.
      const int st = _shms.cli[(int64_t)ks.k[i] * v.cli_per_kiv + c].status;
      if (st >= 1 && st <= 27) live.push_back({ks.k[i], c});
    }
  // Read once, so that the idle times of all rows refer to the same moment.
  const time_t now = time(nullptr);
  // Client rows are listed from the start whatever offset says.
  h->offset = 0;
  if (live.empty()) {
    h->num_entry = h->num_left = 0;
    return 0;
  }
  return korad_page(h, sizeof(korad_header), sizeof(korad_cliinfo_body), (int)live.size(), [&](int k, char *dst) {
    auto *e = reinterpret_cast<korad_cliinfo_body *>(dst);
    const slot &s = live[(size_t)k];
    const cli_stat_t &c = _shms.cli[(int64_t)s.kiv * v.cli_per_kiv + s.no];
    e->no = s.no;
    // Packs three numbers into one: the slot in the low 14 bits, the handler from bit 14 and the
    // node from bit 21. Node 1, handler 2, slot 5 gives 2097152 + 32768 + 5 = 2129925. The parts
    // stay apart only while the slot is below 16384 and the handler below 128.
    e->clid = (_shmc.node->no << 21) + s.kiv * 0x4000 + s.no;
    e->kivno = s.kiv;
    e->count = non_negative(c.pcount);
    // Idle time runs from the later of the two stamps: at 1000, with stamps 940 and 970, it is 30.
    const time_t last = c.litime > c.lotime ? c.litime : c.lotime;
    e->idle = (int)(now - last);
    e->vhostno = c.vhosti;
    e->local_port = c.local_sa.port;
    e->sprno = c.spri;
    korad_copy(e->status, korad_status_name(c.status));
    // strnlen stops at the end of the field, so text that fills it without a terminating zero is
    // not read past.
    korad_copy(e->remote_ipaddr, std::string(c.remote_sa.addrstr, strnlen(c.remote_sa.addrstr, sizeof c.remote_sa.addrstr)));
    korad_copy(e->usrname, std::string(c.usrname, strnlen(c.usrname, sizeof c.usrname)));
    korad_copy(e->local_ipaddr, std::string(c.local_sa.addrstr, strnlen(c.local_sa.addrstr, sizeof c.local_sa.addrstr)));
  });
}

int korad_cmd_svc_stat(void *buf, int opt) {
  korad_header *h = list_header(buf);
  if (h == nullptr) return -1;
  stat_view v;
  using row = kiv_row<stat_svc_row>;
  std::vector<row> rows;
  // The collector gets an empty pattern set; the caller's name pattern is applied to its rows
  // here.
  const int ok = rows_of<stat_svc_row>(h, opt, &v, &rows, [&](int k, const korad_pattern &p, std::vector<row> *out) {
    for (stat_svc_row &r : stat_collect_svc(v, k, stat_patterns{}, false))
      if (p.match(r.name.c_str())) out->push_back({k, std::move(r)});
  });
  if (ok < 0) return -1;
  return korad_page(h, sizeof(korad_header), sizeof(korad_svc_stat_body), (int)rows.size(), [&](int k, char *dst) {
    auto *e = reinterpret_cast<korad_svc_stat_body *>(dst);
    const row &w = rows[(size_t)k];
    e->no = w.r.svci;
    e->kivno = w.kiv;
    e->count = non_negative(w.r.count);
    e->cq_count = (int)w.r.cq_count;
    e->aq_count = (int)w.r.aq_count;
    e->average = w.r.avg;
    e->q_average = w.r.q_avg;
    korad_copy(e->name, w.r.name);
    korad_copy(e->status, w.r.json_status);
  });
}

int korad_cmd_spr_stat(void *buf, int opt) {
  korad_header *h = list_header(buf);
  if (h == nullptr) return -1;
  // The entry size follows the layout written, so that capacity never overruns the buffer.
  const bool with_url = h->version > SPR_SHORT_LAST_VERSION;
  // Version 10299 still gets the short entry, 10300 the long one.
  const size_t esize = with_url ? sizeof(korad_spr_stat_body) : sizeof(korad_spr_stat_body_10200);
  stat_view v;
  using row = kiv_row<stat_spr_row>;
  std::vector<row> rows;
  const time_t now = time(nullptr);
  const int ok = rows_of<stat_spr_row>(h, opt, &v, &rows, [&](int k, const korad_pattern &p, std::vector<row> *out) {
    // The collector works on one server at a time, so names are tested before it runs, and rows
    // come out by handler, then by server. Unnamed table entries are skipped.
    for (int s = 0; s < v.svr_count; s++) {
      const char *name = _shmc.svr[s].name;
      if (name[0] == '\0' || !p.match(name)) continue;
      for (stat_spr_row &r : stat_collect_spr(v, k, s, now)) out->push_back({k, std::move(r)});
    }
  });
  if (ok < 0) return -1;
  return korad_page(h, sizeof(korad_header), esize, (int)rows.size(), [&](int k, char *dst) {
    // The short layout is the long one's prefix.
    auto *e = reinterpret_cast<korad_spr_stat_body *>(dst);
    const row &w = rows[(size_t)k];
    // The row's slot number counts within its handler, so the handler's block is added to reach
    // the shared entry: with 50 slots each, slot 3 of handler 1 is entry 53.
    const spr_stat_t &slot = _shms.spr[(int64_t)w.kiv * v.spr_per_kiv + w.r.slot];
    const bool running = w.r.status == OVST_RUNNING;
    e->no = w.r.slot;
    e->kivno = w.kiv;
    e->count = non_negative(w.r.count);
    e->pid = w.r.pid;
    e->clid = w.r.clid;
    e->clid_ex = w.r.clid_ex;
    e->running_time = running ? seconds_since(slot.stime) : 0.0f;
    e->average = w.r.avg;
    korad_copy(e->name, w.r.name);
    korad_copy(e->svgname, w.r.svgname);
    korad_copy(e->status, korad_status_name(w.r.status));
    korad_copy(e->service, w.r.svcname);
    // The short entry ends before request_url, so writing it there would run into the next row or
    // past the buffer.
    if (with_url && running && !w.r.svcname.empty())
      korad_copy(e->request_url, std::string(slot.request_url, strnlen(slot.request_url, sizeof slot.request_url)));
  });
}

int korad_cmd_svr_stat(void *buf, int opt) {
  korad_header *h = list_header(buf);
  if (h == nullptr) return -1;
  stat_view v;
  using row = kiv_row<stat_svr_row>;
  std::vector<row> rows;
  const int ok = rows_of<stat_svr_row>(h, opt, &v, &rows, [&](int k, const korad_pattern &p, std::vector<row> *out) {
    for (stat_svr_row &r : stat_collect_svr(v, k, stat_patterns{}))
      if (p.match(r.name.c_str())) out->push_back({k, std::move(r)});
  });
  if (ok < 0) return -1;
  return korad_page(h, sizeof(korad_header), sizeof(korad_svr_stat_body), (int)rows.size(), [&](int k, char *dst) {
    auto *e = reinterpret_cast<korad_svr_stat_body *>(dst);
    const row &w = rows[(size_t)k];
    e->svri = w.r.svri;
    e->kivno = w.kiv;
    e->count = (int)w.r.pcount;
    e->qcount = (int)w.r.qcount;
    e->qpcount = (int)w.r.qpcount;
    e->emcount = (int)w.r.emaxcount;
    e->asqcount = (int)w.r.asqcount;
    korad_copy(e->name, w.r.name);
    // The status is not taken from the collected row but from the shared table, which holds
    // svr_count entries for each handler.
    korad_copy(e->status, korad_status_name(_shms.svr[(int64_t)w.kiv * v.svr_count + w.r.svri].status));
  });
}
