// The console's statistics reports: `stat` with its options and `svrinfo`, printed from the
// collectors' rows.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "adm_stat.h"
#include "korad.h"
#include "ovconfig.h"
#include "ovshm.h"
#include "ovstatus.h"

namespace {

// The texts of one report's pattern check.
struct check_texts {
  // The first text is printed as it stands. The other two are used as formats with the offending
  // piece as their only argument, so each must hold exactly one %s.
  const char *required, *too_long, *no_such;
};
const check_texts SVR_TEXTS = {"Such server is required(or remove unnecessary comma(,))\n",
                               "Such server (%s..) is too long\n", "No such server (%s) is found\n"};
const check_texts SPR_TEXTS = {"Such server process is required(or remove unnecessary comma(,))\n",
                               "Such server (%s..) is too long\n", "No such server process (%s) is found\n"};
const check_texts SVC_TEXTS = {"Such service is required(or remove unnecessary comma(,))\n",
                               "Such service (%s..) is too long\n", "No such service (%s) is found\n"};
const check_texts ZSV_TEXTS = {"Such server is required(or remove unnecessary comma(,))\n",
                               "Such server (%s..) is too long\n", "No such zsv server (%s) is found\n"};
const check_texts RP_TEXTS = {"Such reverse proxy is required(or remove unnecessary comma(,))\n",
                              "Such reverse proxy(%s..) is too long\n", "No such reverse proxy(%s) is found\n"};
const check_texts RPG_TEXTS = {"Such reverse proxy group is required(or remove unnecessary comma(,))\n",
                               "Such reverse proxy group(%s..) is too long\n",
                               "No such reverse proxy group (%s) is found\n"};
const check_texts TCPGW_TEXTS = {"Such tcpgw is required(or remove unnecessary comma(,))\n",
                                 "Such tcpgw(%s..) is too long\n", "No such tcpgw (%s) is found\n"};

// Wraps the single piece in a pattern list of its own, so it is matched by the same rules as the
// rows of the report. One matching name is enough.
bool piece_matches(const std::string &piece, const std::vector<std::string> &names) {
  for (const std::string &n : names)
    if (stat_patterns{{piece}}.match(n.c_str())) return true;
  return false;
}

// Decides whether a report prints its table. Without names it does, and otherwise one matching
// piece is enough: with "a,zz", where only a exists, the table appears and pattern_check then
// complains about zz.
bool any_match(const stat_patterns &p, const std::vector<std::string> &names) {
  if (!p.given()) return true;
  for (const std::string &piece : p.pieces)
    if (!piece.empty() && piece_matches(piece, names)) return true;
  return false;
}

// The check lines after a report: 1, or -1 when any line was printed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the texts are the fixed rows above
int pattern_check(const stat_patterns &p, const std::vector<std::string> &names, const check_texts &t) {
  // Becomes true with the first complaint, but the loop goes on, so one run names all bad pieces.
  // A piece gets only the first complaint that fits it.
  bool any = false;
  for (const std::string &piece : p.pieces) {
    if (piece.empty()) {
      f_printf("%s", t.required);
    } else if ((int)piece.size() > p.longest) {
      f_printf(t.too_long, piece.c_str());
    } else if (!piece_matches(piece, names)) {
      f_printf(t.no_such, piece.c_str());
    } else {
      // A good piece leaves before the flag below is set.
      continue;
    }
    any = true;
  }
  // An empty list of pieces ends here with 1, so a report without names does not fail on this
  // check.
  if (!any) return 1;
  f_printf("\n");
  return -1;
}
#pragma GCC diagnostic pop

// The tail is chosen by the caller. Reports that begin each handler with a newline pass an empty
// one for the lower rule, so that no blank line comes in between.
void dashes(const char *lead, int n, const char *tail) {
  std::string d(n, '-');
  f_printf("%s%s%s", lead, d.c_str(), tail);
}

// False for an empty string and for any sign, so text that passes holds nothing but digits.
bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Options of the server-process and service reports.
struct list_opts {
  // Sorting and paging exclude each other: the reports turn the pager off when this is not 0.
  int order = 0;      // 0 unsorted, else the sort code
  int dir = 2;        // 1 ascending, 2 descending
  int page = 0;       // rows per page; 0 no paging
  bool linked = false;  // -l
};

// Numbered from 1 in the order of codes[] in get_order_from_optval, which returns the index plus
// one. Change both lists together; 0 stays free for unsorted.
enum { ORD_CA = 1, ORD_AA, ORD_CQ, ORD_AQ, ORD_QA, ORD_CE, ORD_AE };

// Only the first two characters select the column, and a minus as the third makes it ascending.
// "ca" gives ORD_CA with *dir 2, "ca-" gives ORD_CA with *dir 1, and "zz" gives 0. *dir is written
// even when the code is unknown.
int get_order_from_optval(const char *val, int *dir) {
  static const char *const codes[] = {"ca", "aa", "cq", "aq", "qa", "ce", "ae"};
  *dir = val[0] != '\0' && val[1] != '\0' && val[2] == '-' ? 1 : 2;
  for (int i = 0; i < 7; i++)
    if (std::strncmp(val, codes[i], 2) == 0 && std::strlen(val) >= 2) return i + 1;
  return 0;
}

// Reads -o, -n and -l from word 2 on; -1 after the refusal line.
int parse_list_opts(int argc, char **argv, bool services, list_opts *o) {
  // Starts behind the command word and the report option. Words it doesn't know are passed over
  // without a message, which is how the list of names at position 2 gets through.
  for (int k = 2; k < argc; k++) {
    if (std::strcmp(argv[k], "-o") == 0) {
      // An -o at the end, or one followed by another option, is ignored and the report stays
      // unsorted.
      if (k + 1 >= argc || argv[k + 1][0] == '-') continue;
      const char *val = argv[++k];
      const int code = get_order_from_optval(val, &o->dir);
      // Each report refuses the codes that belong to the other: ce and ae are for server
      // processes, cq, aq and qa for services.
      const bool refused = code == 0 || (services && (code == ORD_CE || code == ORD_AE)) ||
                           (!services && (code == ORD_CQ || code == ORD_AQ || code == ORD_QA));
      if (refused) {
        f_printf("Order condition (%s) is not supported\n", val);
        return -1;
      }
      o->order = code;
    } else if (std::strcmp(argv[k], "-n") == 0) {
      // A bare -n means 20 rows per page and "-n 5" means 5. "-n 0" turns paging off again,
      // because the pager takes 0 as no paging.
      o->page = 20;
      if (k + 1 < argc && argv[k + 1][0] != '-') {
        const char *val = argv[++k];
        if (!all_digits(val)) {
          f_printf("Option value (%s) is not numeric \n", val);
          return -1;
        }
        o->page = std::atoi(val);
      }
    } else if (std::strcmp(argv[k], "-l") == 0 && services) {
      // Reached only for services; in the process report -l is one of the words passed over.
      o->linked = true;
    }
  }
  return 1;
}

// The paging prompt: true to go on, false to stop the report. End of input ends the console.
bool more_control() {
  f_printf("$$more (dalv): ");
  // The prompt has no newline, so a line-buffered output would hold it back while the console
  // waits for the answer.
  std::fflush(stdout);
  char line[4096];
  if (std::fgets(line, sizeof line, stdin) == nullptr) adm_quit();
  const char *p = line;
  while (*p == ' ' || *p == '\t') p++;
  // Return alone or a word starting with y goes on; any other answer stops the report.
  if (*p == '\n' || *p == '\0' || *p == 'y') return true;
  f_printf("\n");
  return false;
}

// Counts printed rows and asks at each page's end; false once the reader stopped.
struct pager {
  // page is the fixed page length, and rows counts what was printed since the last prompt.
  int page, rows = 0;
  bool stopped = false;
  bool row() {
    // Without paging this stays true for good. Once the reader has stopped, it stays false and
    // does not ask again.
    if (page <= 0 || stopped) return !stopped;
    // With a page of 3 the first two rows return true at once and the third brings the prompt. The
    // prompt comes after a full page even if no row follows.
    if (++rows < page) return true;
    rows = 0;
    stopped = !more_control();
    return !stopped;
  }
};

// Shared by the process and service rows, which don't have the same columns. The order code
// selects the column, and any code without a special case falls back to count or avg.
template <typename Row>
void sort_rows(std::vector<Row> &rows, int order, int dir) {
  auto key_int = [&](const Row &r) -> long long {
    // Tested at compile time: for a row type without cq_count this block is dropped, which lets
    // the template compile for process rows.
    if constexpr (requires { r.cq_count; }) {
      if (order == ORD_CQ) return r.cq_count;
      if (order == ORD_AQ) return r.aq_count;
    }
    return r.count;
  };
  auto key_flt = [&](const Row &r) -> float {
    if constexpr (requires { r.q_avg; }) {
      if (order == ORD_QA) return r.q_avg;
    }
    return r.avg;
  };
  // The average columns compare as float and the counts as integers, so large counts don't lose
  // digits in a float.
  const bool flt = order == ORD_AA || order == ORD_AE || order == ORD_QA;
  // Rows with equal keys keep the order in which they were collected. The comparison has to be
  // strict in both directions; <= or >= would break what the sort requires.
  std::stable_sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) {
    if (flt) return dir == 1 ? key_flt(a) < key_flt(b) : key_flt(a) > key_flt(b);
    return dir == 1 ? key_int(a) < key_int(b) : key_int(a) > key_int(b);
  });
}

// Reads the handler's status itself, while the callers read it again to decide on the rows.
void kiv_title(int h, bool with_pid) {
  const int st = stat_kiv_status(h);
  if (with_pid)
    f_printf("\nKIV %d(%d): %s\n", h, stat_kiv_pid(h), stat_short(st));
  else
    f_printf("\nKIV %d: %s\n", h, stat_short(st));
}

// --- -h ---

int report_kiv(const stat_view &v, int argc, char **argv) {
  // Stays -1 when no number was given, which means each handler is printed.
  int only = -1;
  if (argc > 2) {
    const char *w = argv[2];
    // With two handlers "0" and "1" pass and "2" is invalid, as is anything that starts with a
    // minus. The limit of nine digits keeps the later atoi within an int. A word that isn't made
    // of digits falls through to the second message.
    if (w[0] == '-' || (all_digits(w) && std::atol(w) >= v.kiv) || (all_digits(w) && std::strlen(w) > 9)) {
      f_printf("st -h option value (%s) is invalid \n", w);
      return -1;
    }
    if (!all_digits(w)) {
      f_printf("st -h option value (%s) is not numeric \n", w);
      return -1;
    }
    only = std::atoi(w);
  }
  for (int h = 0; h < v.kiv; h++) {
    if (only >= 0 && h != only) continue;
    // A reference into shared memory and not a copy: if counters move during the print, the lines
    // don't all show the same instant.
    const kiv_stat_t &k = _shms.kiv[h];
    f_printf("KIV %d:\n", h);
    f_printf("Requests = %lld\n", (long long)k.requests);
    f_printf("Cache accesses = %lld\n", (long long)k.cache_accesses);
    f_printf("Requests served by (memory) cache = %lld\n", (long long)k.requests_served_by_cache);
    f_printf("Conditional GET requests processed by KIV = %lld\n", (long long)k.conditional_get_requests_served_by_kiv);
    f_printf("304 Not Modified responses by KIV = %lld\n", (long long)k.not_modified_responses_by_kiv);
    f_printf("Requests processed by KIV-thread = %lld\n", (long long)k.requests_served_by_kiv_thread);
    f_printf("Responses sent through sendfile = %lld\n", (long long)k.requests_served_by_sendfile);
    f_printf("Responses sent through disk cache = %lld\n", (long long)k.requests_served_by_disk_cache);
    f_printf("Responses sent through reverse proxy = %lld\n", (long long)k.requests_served_by_reverse_proxy);
    f_printf("SSL/TLS connections = %lld\n", (long long)k.ssl_connections);
    f_printf("Regular non-SSL connections = %lld\n", (long long)k.regular_connections);
    f_printf("Pipelined requests = %lld\n", (long long)k.pipelined_requests);
    f_printf("Requests arrived early = %lld\n", (long long)k.requests_arrived_early);
    f_printf("Request line charset converted = %lld\n", (long long)k.converted_request_line_charset);
    f_printf("Modified headers (AddResponse) = %lld\n", (long long)k.headers_add_response);
    f_printf("Modified headers (AddResponse) buffer allocations = %lld\n", (long long)k.headers_add_response_realloc);
    f_printf("Modified headers (AddRequest) = %lld\n", (long long)k.headers_add_request);
    f_printf("Modified headers (AddRequest) buffer allocations = %lld\n", (long long)k.headers_add_request_realloc);
    f_printf("Cached response count = %u\n", k.cached_response_count);
    f_printf("Cache current memory use = %uMB\n", k.mem_cache_cur_inuse_mb);
    // The handler's own memory figures appear only when the view has debug_kiv_memory set; the
    // cache figure above does not depend on it.
    if (v.debug_kiv_memory) {
      f_printf("Current memory use = %uMB\n", k.mem_cur_inuse_mb);
      f_printf("Max. memory use = %uMB\n", k.mem_max_inuse_mb);
    }
    f_printf("\n");
  }
  f_printf("\n");
  return 1;
}

// --- -T and -t ---

// When every handler is NOT_READY the thread reports fail; the console goes on (the caller
// only sees -1), since ending it would also end a remote console and lose the rest of a batch.
int report_threads(const stat_view &v, bool by_kind) {
  // Taken once, so the elapsed times of all threads are measured against the same moment.
  const time_t now = stat_clock();
  int not_ready = 0;
  for (int h = 0; h < v.kiv; h++) {
    const int st = stat_kiv_status(h);
    // Only OVST_NOT_READY counts towards the failure at the end. Other states in which a handler
    // doesn't run still skip its rows, but they don't make the report fail.
    if (st == OVST_NOT_READY) not_ready++;
    kiv_title(h, false);
    if (by_kind) {
      dashes("   ", 72, "\n");
      f_printf("   no  thread_type   status   threads        atasks        ptasks    qtasks\n");
      dashes("   ", 72, "\n");
      // Placed after the heading, so a handler that is down still shows its title and an empty
      // table.
      if (!stat_kiv_runs(st)) continue;
      // The last column is derived: tasks assigned less tasks processed, so 12 and 9 show 3 in the
      // queue.
      for (const stat_thr_kind &r : stat_collect_thr_kind(v, h))
        f_printf("   %2d   %-11s    %-5s     %4d     %9u     %9u    %6d\n", r.no, r.kind, r.status, r.threads, r.atasks,
                 r.ptasks, (int)(r.atasks - r.ptasks));
    } else {
      dashes("   ", 85, "\n");
      f_printf("   no  thread_id     status   elapsed        atasks        ptasks    qtasks    task_type\n");
      dashes("   ", 85, "\n");
      if (!stat_kiv_runs(st)) continue;
      for (const stat_thr_row &r : stat_collect_thr(v, h, now))
        f_printf("   %2d   %-11s    %-5s    %5d     %9u     %9u    %6d   %10s\n", r.no, r.id.c_str(), r.status,
                 (int)r.elapsed, r.atasks, r.ptasks, (int)(r.atasks - r.ptasks), stat_task_name(r.task_type));
    }
  }
  f_printf("\n");
  // The test for more than zero handlers matters, because without it 0 == 0 would turn an empty
  // configuration into a failure.
  return v.kiv > 0 && not_ready == v.kiv ? -1 : 1;
}

// --- -v and svrinfo ---

int report_svr(const stat_view &v, const char *word) {
  const stat_patterns p = stat_patterns_parse(word, 33);
  // Serves two purposes: whether the table is worth printing, and afterwards which of the given
  // names exist.
  const std::vector<std::string> names = stat_entry_names(v, STAT_NAMES_SVR);
  if (any_match(p, names)) {
    f_printf("\n");
    dashes("", 90, "\n");
    f_printf(" kiv   svrname (svri)   status      reqs     count cqcnt    aqcnt qpcnt emcnt rscnt rbcnt\n");
    dashes("", 90, "");
    for (int h = 0; h < v.kiv; h++) {
      f_printf("\n");
      // The newline above is printed first, so a handler that isn't running leaves an empty line
      // in the table.
      if (!stat_kiv_runs(stat_kiv_status(h))) continue;
      for (const stat_svr_row &r : stat_collect_svr(v, h, p))
        f_printf("%4d  %-10s (%3d)   %-5s %9u %9u %5u %8u %5u %5u %5u %5u\n", h, r.name.c_str(), r.svri, r.status,
                 r.requests, r.pcount, r.qcount, r.asqcount, r.qpcount, r.emaxcount, r.rscount, r.rbcount);
    }
  }
  f_printf("\n");
  // Its -1 becomes the result of the report; svrinfo_cmd_process answers it with the usage.
  return pattern_check(p, names, SVR_TEXTS);
}

// --- -p ---

void print_engine(const stat_spr_row &r, bool sorted) {
  // Adds a second line under a process only if it is a zsv row and has an engine id.
  if (!r.zsv || r.zengineid.empty()) return;
  // One of three forms is used. An engine name is shown with a star, but only in the unsorted
  // list. Otherwise an id that contains an underscore stands alone, and any other id is followed
  // by its decoded form.
  if (!r.zenginenm.empty() && !sorted)
    f_printf("          %7u zengineid(%s)(%s*)\n", r.first_sched_count, r.zengineid.c_str(), r.zenginenm.c_str());
  else if (r.zengineid.find('_') != std::string::npos)
    f_printf("          %7u zengineid(%s)\n", r.first_sched_count, r.zengineid.c_str());
  else
    f_printf("          %7u zengineid(%s)(%s)\n", r.first_sched_count, r.zengineid.c_str(), r.zdecoded.c_str());
}

// Prints one process row and, below it, the engine line if there is one. sorted leaves out the
// blocked mark and the engine name.
void print_spr(const stat_spr_row &r, bool sorted) {
  // Both columns are built as text first because their layout varies, while the row itself is
  // printed with one format.
  char pid[32], status[16];
  if (r.ssl)
    std::snprintf(pid, sizeof pid, "%3d(SSL %3d)", r.slot, r.pid);
  else
    std::snprintf(pid, sizeof pid, "%3d(%7d)", r.slot, r.pid);
  // The B takes the place of one blank, so "B%3s" and "%4s" fill the same width for short states
  // and the columns stay aligned.
  if (r.blocked && !sorted)
    std::snprintf(status, sizeof status, "B%3s", stat_short(r.status));
  else
    std::snprintf(status, sizeof status, "%4s", stat_short(r.status));
  f_printf("   %-10s %-10s  %s  %4s   %7u   %7u %8.4f(%2d) %4d %s %d %7d\n", r.name.c_str(), r.svgname.c_str(), pid,
           status, r.requests, r.count, (double)r.avg, (int)r.runtime, r.clid,
           r.svcname.empty() ? "  -" : r.svcname.c_str(), r.version, (int)r.contime);
  print_engine(r, sorted);
}

// Has three ways to print. Unsorted rows go out as they are collected, with paging. For ce and ae
// the rows are sorted within each server entry. For ca and aa the rows of all servers of a handler
// are gathered first and sorted together.
int report_spr(const stat_view &v, int argc, char **argv) {
  list_opts o;
  if (parse_list_opts(argc, argv, false, &o) < 0) return -1;
  const stat_patterns p = stat_patterns_parse(argc > 2 ? argv[2] : nullptr, 33);
  const std::vector<std::string> names = stat_entry_names(v, STAT_NAMES_SVR);
  const time_t now = stat_clock();
  // Sorted output gets a page length of 0 and so runs through without a prompt.
  pager pg{o.order == 0 ? o.page : 0};
  if (any_match(p, names)) {
    // The stop flag is tested in both outer loops, because the break further down leaves only the
    // loop over the rows.
    for (int h = 0; h < v.kiv && !pg.stopped; h++) {
      kiv_title(h, true);
      dashes("   ", 93, " \n");
      f_printf("   svr_name   svgname     spr_no(pid)  status      reqs     count    avg(rt)  clid svc v contime\n");
      dashes("   ", 93, " \n");
      if (!stat_kiv_runs(stat_kiv_status(h))) continue;
      std::vector<stat_spr_row> handler_rows;
      for (int i = 0; i < v.svr_count && !pg.stopped; i++) {
        // An entry with an empty name is skipped before the pattern is tried.
        if (_shmc.svr[i].name[0] == '\0' || !p.match(_shmc.svr[i].name)) continue;
        std::vector<stat_spr_row> rows = stat_collect_spr(v, h, i, now);
        if (o.order == 0) {
          for (const stat_spr_row &r : rows) {
            print_spr(r, false);
            if (!pg.row()) break;
          }
        } else if (o.order == ORD_CE || o.order == ORD_AE) {
          sort_rows(rows, o.order, o.dir);
          for (const stat_spr_row &r : rows) print_spr(r, true);
        } else {
          // Only collected here; printing waits until the handler's last server is done.
          handler_rows.insert(handler_rows.end(), rows.begin(), rows.end());
        }
      }
      // In the other two modes handler_rows is empty, so nothing is printed twice. It is declared
      // inside the loop and starts empty for each handler.
      sort_rows(handler_rows, o.order, o.dir);
      for (const stat_spr_row &r : handler_rows) print_spr(r, true);
    }
    // A reader who stopped at the prompt gets neither the closing line nor the name checks, and
    // the command still counts as successful.
    if (pg.stopped) return 1;
  }
  f_printf("\n");
  return pattern_check(p, names, SPR_TEXTS);
}

// --- -s ---

int report_svc(const stat_view &v, int argc, char **argv) {
  list_opts o;
  // A refused option ends the report before anything is collected or printed.
  if (parse_list_opts(argc, argv, true, &o) < 0) return -1;
  const stat_patterns p = stat_patterns_parse(argc > 2 ? argv[2] : nullptr, 17);
  const std::vector<std::string> names = stat_entry_names(v, STAT_NAMES_SVC);
  pager pg{o.order == 0 ? o.page : 0};
  if (any_match(p, names)) {
    for (int h = 0; h < v.kiv && !pg.stopped; h++) {
      kiv_title(h, false);
      dashes("   ", 70, " \n");
      f_printf("   svc_name        count    avg   cq_count  aq_count  q_avg   status \n");
      dashes("   ", 70, " \n");
      if (!stat_kiv_runs(stat_kiv_status(h))) continue;
      // -l is not handled here but passed on to the collector, which decides what it changes in
      // the rows.
      std::vector<stat_svc_row> rows = stat_collect_svc(v, h, p, o.linked);
      // The guard is needed: sort_rows has no unsorted mode and would order by count, descending,
      // for code 0.
      if (o.order != 0) sort_rows(rows, o.order, o.dir);
      for (const stat_svc_row &r : rows) {
        f_printf("   %-14s %6u   %3.4f      %3u    %6u  %3.4f   %s \n", r.name.c_str(), r.count, (double)r.avg,
                 r.cq_count, r.aq_count, (double)r.q_avg, r.status);
        // Leaves this handler's rows; the condition of the handler loop then ends the report.
        if (!pg.row()) break;
      }
    }
    if (pg.stopped) return 1;
  }
  f_printf("\n");
  return pattern_check(p, names, SVC_TEXTS);
}

// --- -j ---

void print_zsv(const stat_zsv_row &r) {
  // A negative threshold is shown as a dash. That needs %c where the number has %3d, so each of
  // the three layouts below exists twice.
  const bool neg = r.threshold < 0;
  const char *n = r.name.c_str(), *id = r.zengineid.c_str(), *addr = r.addrstr.c_str();
  // The engine's label is chosen as in print_engine: the name with a star if there is one, else
  // the bare id if it has an underscore, else the id with its decoded form. The three layouts
  // differ in their spacing, so a change to one column has to be made in all six formats.
  if (!r.zenginenm.empty()) {
    if (neg)
      f_printf("   %-10s     %2d         %c      %3d     %7u(%7u)       %7u   %8.4f  %s(%s*)(%s)\n", n, r.zengineno, '-',
               r.connections, r.requests, r.sticky, r.count, (double)r.avg, id, r.zenginenm.c_str(), addr);
    else
      f_printf("   %-10s     %2d         %3d      %3d     %7u(%7u)       %7u   %8.4f  %s(%s*)(%s)\n", n, r.zengineno,
               r.threshold, r.connections, r.requests, r.sticky, r.count, (double)r.avg, id, r.zenginenm.c_str(), addr);
  } else if (r.zengineid.find('_') != std::string::npos) {
    if (neg)
      f_printf("   %-10s     %2d       %c     %3d    %7u(%7u)    %7u   %8.4f  %s(%s)\n", n, r.zengineno, '-',
               r.connections, r.requests, r.sticky, r.count, (double)r.avg, id, addr);
    else
      f_printf("   %-10s     %2d       %3d     %3d    %7u(%7u)    %7u   %8.4f  %s(%s)\n", n, r.zengineno, r.threshold,
               r.connections, r.requests, r.sticky, r.count, (double)r.avg, id, addr);
  } else {
    if (neg)
      f_printf("   %-10s     %2d        %c     %3d    %7u(%7u)    %7u   %8.4f  %s(%s)(%s)\n", n, r.zengineno, '-',
               r.connections, r.requests, r.sticky, r.count, (double)r.avg, id, r.zdecoded.c_str(), addr);
    else
      f_printf("   %-10s     %2d        %3d     %3d    %7u(%7u)    %7u   %8.4f  %s(%s)(%s)\n", n, r.zengineno,
               r.threshold, r.connections, r.requests, r.sticky, r.count, (double)r.avg, id, r.zdecoded.c_str(), addr);
  }
}

// Collects per server and not per handler, so the filtering is done here: an entry must be a zsv
// server and be listed by the pattern before its engines are read.
int report_zsv(const stat_view &v, const char *word) {
  const stat_patterns p = stat_patterns_parse(word, 33);
  const std::vector<std::string> names = stat_entry_names(v, STAT_NAMES_ZSV);
  if (any_match(p, names)) {
    for (int h = 0; h < v.kiv; h++) {
      kiv_title(h, true);
      dashes("   ", 80, " \n");
      f_printf("   svr_name  zengineno  threshold   cons       reqs(withSticky)      count      avg   zengineid \n");
      dashes("   ", 80, " \n");
      // The title and heading are already out, so a stopped handler appears with an empty table.
      if (!stat_kiv_runs(stat_kiv_status(h))) continue;
      for (int i = 0; i < v.svr_count; i++)
        if (stat_svr_is_zsv(i) && stat_svr_listed(i, p))
          for (const stat_zsv_row &r : stat_collect_zsv(v, h, i)) print_zsv(r);
    }
  }
  f_printf("\n");
  return pattern_check(p, names, ZSV_TEXTS);
}

// --- -rp, -rpg, -tcpgw ---

int report_rp(const stat_view &v, const char *word) {
  const stat_patterns p = stat_patterns_parse(word, 33);
  const std::vector<std::string> names = stat_entry_names(v, STAT_NAMES_RP);
  // One clock value for the whole report, so the idle times of different handlers can be compared.
  const time_t now = stat_clock();
  if (any_match(p, names)) {
    for (int h = 0; h < v.kiv; h++) {
      kiv_title(h, false);
      dashes("   ", 78, " \n");
      f_printf("   (rpi)rproxyname   rpgname     status     count  idle spri  clid  ssl websocket\n");
      dashes("   ", 78, " \n");
      if (!stat_kiv_runs(stat_kiv_status(h))) continue;
      for (const stat_rp_row &r : stat_collect_rp(v, h, p, now))
        f_printf("   (%3d)%-10s   %-10s  %6s %9u %5d %4d  %4d   %c     %c\n", r.rpi, r.name.c_str(), r.rpgname.c_str(),
                 r.status, r.pcount, (int)r.idle, r.clii, r.spri, r.ssl_yn ? 'Y' : 'N', r.websocket ? 'Y' : 'N');
    }
  }
  f_printf("\n");
  return pattern_check(p, names, RP_TEXTS);
}

// Prints one table for all handlers with the handler number in the first column, unlike the
// reports that repeat a title and heading for each.
int report_rpg(const stat_view &v, const char *word) {
  const stat_patterns p = stat_patterns_parse(word, 33);
  const std::vector<std::string> names = stat_entry_names(v, STAT_NAMES_RPG);
  if (any_match(p, names)) {
    f_printf("\n");
    dashes("", 80, "\n");
    f_printf(" kiv  (rpgi)rpgname  rproxyname     count(qcnt)    avg cons   remote_ipaddr:port\n");
    dashes("", 80, "");
    for (int h = 0; h < v.kiv; h++) {
      f_printf("\n");
      if (!stat_kiv_runs(stat_kiv_status(h))) continue;
      // The last argument tells the collector that no names were given, which an empty pattern
      // list needs to be distinguished by.
      for (const stat_rpg_row &r : stat_collect_rpg(v, h, p, !p.given()))
        f_printf("%4d  (%2d)%-10s %-10s %9u(%4u) %3.4f  %3u %21s\n", r.kivno, r.rpgi, r.rpgname.c_str(), r.rpname.c_str(),
                 r.pcount, r.qcount, (double)r.avg, r.cons, r.addr.c_str());
    }
  }
  f_printf("\n");
  return pattern_check(p, names, RPG_TEXTS);
}

// Built like report_rpg, with the gateway index and the entry within it printed as a pair such as
// ( 0/ 1).
int report_tcpgw(const stat_view &v, const char *word) {
  const stat_patterns p = stat_patterns_parse(word, 33);
  const std::vector<std::string> names = stat_entry_names(v, STAT_NAMES_TCPGW);
  if (any_match(p, names)) {
    f_printf("\n");
    dashes("", 73, "\n");
    f_printf(" kiv  (tcpgwi)tcpgwname      count       avg   cons    remote_ipaddr:port\n");
    dashes("", 73, "");
    for (int h = 0; h < v.kiv; h++) {
      f_printf("\n");
      if (!stat_kiv_runs(stat_kiv_status(h))) continue;
      for (const stat_tcpgw_row &r : stat_collect_tcpgw(v, h, p))
        f_printf("%4d  (%2d/%2d) %-10s %9u    %3.4f    %3u %21s\n", r.kivno, r.gwi, r.entry, r.name.c_str(), r.pcount,
                 (double)r.avg, r.cons, r.addr.c_str());
    }
  }
  f_printf("\n");
  return pattern_check(p, names, TCPGW_TEXTS);
}

}  // namespace

namespace {

// The reports of `stat`, by section-option code: what the dispatch runs and what its usage says.
struct stat_report {
  // Must be a code from the section options, since dispatch looks it up after parse_cmdargs and
  // the usage takes its words from there.
  int code;
  const char *args;  // the report's own words after the option
  const char *what;
  // Gets the whole command line, with the option word still in argv[1]; this is how the thread
  // report tells -T from -t. Returns 1, or -1 after it has printed what was wrong.
  int (*run)(const stat_view &v, int argc, char **argv);
};

// Null stands for "no names given" and is handed on to the pattern parser as it is.
const char *word2(int argc, char **argv) { return argc > 2 ? argv[2] : nullptr; }

// clang-format off
const stat_report stat_reports[] = {
  {4,  "[names]",                          "servers: requests, processes, queued requests",
   [](const stat_view &v, int argc, char **argv) { return report_svr(v, word2(argc, argv)); }},
  {5,  "[names] [-o order] [-n [lines]]",  "server processes",               report_spr},
  {6,  "[names] [-o order] [-n [lines]]",  "services",                       report_svc},
  {8,  "[kivno]",                          "handler counters (requests, cache, TLS and plain connections)", report_kiv},
  {31, "",                                 "handler threads (-t each thread, -T by kind)",
   [](const stat_view &v, int, char **argv) { return report_threads(v, std::strcmp(argv[1], "-T") == 0); }},
  {17, "[names]",                          "TCP gateways",
   [](const stat_view &v, int argc, char **argv) { return report_tcpgw(v, word2(argc, argv)); }},
  {23, "[names]",                          "reverse-proxy groups",
   [](const stat_view &v, int argc, char **argv) { return report_rpg(v, word2(argc, argv)); }},
  {24, "[names]",                          "reverse proxies",
   [](const stat_view &v, int argc, char **argv) { return report_rp(v, word2(argc, argv)); }},
  {30, "[names]",                          "Java engines",
   [](const stat_view &v, int argc, char **argv) { return report_zsv(v, word2(argc, argv)); }},
};
// clang-format on

const stat_report *stat_report_of(int code) {
  // Null also for options that are valid elsewhere but have no report, such as -d.
  for (const stat_report &r : stat_reports)
    if (r.code == code) return &r;
  return nullptr;
}

}  // namespace

// Built once from stat_reports and the option words, so a new report row appears in both parts of
// the text. The pointer stays valid because the string is static.
const char *stat_usage() {
  static const std::string text = [] {
    // The first line names each report by its first word; the lines below give every word.
    std::string t = "Usage: stat (st) {";
    for (const stat_report &r : stat_reports) {
      // The separator goes before each entry but the first, recognised by its address in the
      // table.
      if (&r != stat_reports) t += " | ";
      const std::string words = adm_option_words(r.code, " ");
      // For the thread report "-t -T -thread" is cut to "-t". A code with a single word has no
      // blank, and substr then takes all of it.
      t += words.substr(0, words.find(' '));
    }
    t += "} [args]\n";
    for (const stat_report &r : stat_reports) {
      // The server row becomes "-v, -svr [names] : servers: requests, processes, queued requests"
      // behind the indent. A report without words of its own goes straight to the colon.
      std::string left = adm_option_words(r.code, ", ");
      if (r.args[0] != '\0') left += std::string(" ") + r.args;
      t += "            " + left + " : " + r.what + "\n";
    }
    t += "            names : server, service or gateway names, comma separated, with * and ?\n";
    return t;
  }();
  return text.c_str();
}

// Finds the report first and loads the view only when there is one to run. The usage follows a
// missing, illegal or unsupported option; a report that refuses its own arguments has printed its
// reason and returns without the usage.
int stat_cmd_process(int argc, char **argv, const char *usage) {
  const int code = parse_cmdargs(argc, argv);
  if (code >= 0) {
    if (const stat_report *r = stat_report_of(code)) {
      stat_view v;
      if (stat_view_load(&v) < 0) return -1;
      return r->run(v, argc, argv);
    }
    // Printed only for a known option without a report, because parse_cmdargs has already reported
    // the other cases.
    f_printf("Unknown option: %s\n", argv[1]);
  }
  f_printf("%s", usage);
  return -1;
}


// Runs the same server report as `stat -v`, but takes the names directly as its only word and has
// no options.
int svrinfo_cmd_process(int argc, char **argv, const char *usage) {
  if (argc > 2) {
    f_printf("Too many arguments for such svr.\n");
    f_printf("%s", usage);
    return -1;
  }
  stat_view v;
  if (stat_view_load(&v) < 0) return -1;
  // Any complaint about a name brings the usage as well, even when the table was printed for the
  // names that did match.
  if (report_svr(v, argc > 1 ? argv[1] : nullptr) < 0) {
    f_printf("%s", usage);
    return -1;
  }
  return 1;
}

int cmd_stat(int argc, char **argv, const char *usage) { return stat_cmd_process(argc, argv, usage); }
int cmd_svrinfo(int argc, char **argv, const char *usage) { return svrinfo_cmd_process(argc, argv, usage); }
