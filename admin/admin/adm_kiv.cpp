// Commands whose work the handlers do (the manager fans each out and answers once): restat,
// logsync, kivmem, cachelist, dumplog, discon, cacherefresh, clilisten; and the client report
// cliinfo, read from the statistics segment.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "korad.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovshm.h"
#include "ovsockaddr.h"
#include "ovstatus.h"
#include "ovstr.h"

namespace {


// Guard for the commands that need a live handler. It also proves that _shmc.node is attached, so
// code after a true result reads the node record without testing it again; on false the message is
// already out and callers just return -1.
bool kiv_running() {
  if (_shmc.node != nullptr && _shmc.node->curkiv > 0) return true;
  ADM_MSG("[ADM-00030] Cannot find any running KIV process. ");
  return false;
}

const char *status_long(int s) { return s >= 0 && s < OVST_STR_COUNT ? _status_str_tab[s] : ""; }
const char *status_short(int s) { return s >= 0 && s < OVST_SHORTSTR_COUNT ? _status_shortstr_tab[s] : ""; }

int node_status() { return _shms.node != nullptr ? _shms.node[adm.my_nodeno].status : 0; }

// The line is passed in, because __LINE__ has to be taken at the failing call to point there.
void mox_failed(int line) {
  ADM_MSG("[ADM-00029] Error while sending request or receiving response from MOX. adm_kiv.cpp:%d", line);
}

// Sends one CLEAR and prints its outcome. cmd_restat uses kind 1 with a server index, or kind 4
// with index -1 for everything. Only an explicit error reply counts as a refusal; with any other
// reply the rcode is printed as the number cleared.
int one_stat_clear(int index, int kind, const char *name) {
  adm_msg r(request_to_mox(CLEAR, index, kind, 0));
  if (!r) {
    mox_failed(__LINE__);
    return -1;
  }
  if (r->msgtype == ovmsg_reply_err(CLEAR)) {
    if (name != nullptr)
      f_printf("Server(%s) statistics not cleared\n", name);
    else
      f_printf("Server statistics not cleared\n");
    return -1;
  }
  f_printf("%s\n", adm_clear_text(kind, name, index, r->rcode).c_str());
  return 1;
}

// The answer to one DISCON: 1 success, -1 failure (each reported).
int discon_one(int kivno, int value, int flags) {
  adm_msg r(request_to_mox(DISCON, kivno, value, flags));
  if (!r) {
    mox_failed(__LINE__);
    f_printf("Request to MOX (DISCON_REQUEST) error\n");
    return -1;
  }
  if (r->msgtype != ovmsg_reply_ok(DISCON)) {
    switch (r->rcode) {
      case 103: f_printf("Client (%d:%d) error: invalid index \n", kivno, value); break;
      case 113: f_printf("KIV (%d) is not ready \n", kivno); break;
      case 153: f_printf("Client (%d:%d) is not ready \n", kivno, value); break;
      case 154: f_printf("Client (%d:%d) is running: cannot disconnected \n", kivno, value); break;
      default: f_printf("Client (%d:%d) cannot disconnected: unknown error (%d) \n", kivno, value, r->rcode);
    }
    return -1;
  }
  // Bit 1 picks the ALL wording and bit 2 the idle-time wording. With flags 3 and value 300 the
  // line reads "ALL (idletime > 300)"; with neither bit, value is the client's number.
  if (flags & 1) {
    if (flags & 2)
      f_printf("Client (kiv%d: ALL (idletime > %d)) are disconnected \n", kivno, value);
    else
      f_printf("Client (kiv%d: ALL) are disconnected \n", kivno);
  } else if (flags & 2) {
    f_printf("Client (kiv%d: > idletime %d) are disconnected \n", kivno, value);
  } else {
    f_printf("Client (kiv%d: %d) is disconnected \n", kivno, value);
  }
  return 1;
}

// --- cliinfo ---

struct cli_view {
  int kiv;       // configured handlers
  int per_kiv;   // client slots per handler
};

cli_view view() { return {_shmc.node->kiv, adm_cli_per_kiv()}; }
int kiv_status(int k) { return adm_kiv_status(k); }
bool selected(const cli_stat_t &c, int vhost) { return adm_cli_selected(c, vhost); }
adm_cli_counts count_kiv(int k, int vhost) { return adm_cli_count_kiv(k, vhost); }
bool kiv_up(int k) { return adm_kiv_up(k); }

void add_unique(std::vector<ov_sockaddr_t> &ips, const ov_sockaddr_t &sa) {
  for (const ov_sockaddr_t &x : ips)
    if (ov_sockaddr_equal(&x, &sa)) return;
  ips.push_back(sa);
}

// fmt_head is only tested, not printed: null gives a handler row with k, non-null the Total row,
// which ignores k.
void counts_line(const char *fmt_head, int k, const adm_cli_counts &n) {
  if (fmt_head != nullptr)
    f_printf(" Total %5u %5u %5u %5u %5u\n", n.rdy, n.qed, n.run, n.etc, n.total);
  else
    f_printf(" %3d   %5u %5u %5u %5u %5u\n", k, n.rdy, n.qed, n.run, n.etc, n.total);
}

void report_summary(int only, int vhost) {
  f_printf("       Clients  Unique IPs  Dropped  Max Clients\n");
  f_printf("       -------  ----------  -------  -----------\n");
  const cli_view v = view();
  // Holds the distinct addresses over all listed handlers, apart from the list per handler. If one
  // handler has A and B and another B and C, the rows show 2 and 2 but the All line shows 3.
  std::vector<ov_sockaddr_t> all;
  unsigned clients = 0, dropped = 0;
  int maxc = 0;
  for (int k = 0; k < v.kiv; k++) {
    // A negative only means all handlers. One whose status is not 1 gets no row and adds nothing
    // to the All line.
    if ((only >= 0 && k != only) || kiv_status(k) != 1) continue;
    std::vector<ov_sockaddr_t> ips;
    unsigned n = 0;
    // Handler k owns per_kiv consecutive slots: with 100 per handler, handler 2 covers slots 200
    // to 299.
    for (int s = k * v.per_kiv; s < (k + 1) * v.per_kiv; s++) {
      const cli_stat_t &c = _shms.cli[s];
      if (!selected(c, vhost)) continue;
      n++;
      add_unique(ips, c.remote_sa);
      add_unique(all, c.remote_sa);
    }
    // These two counters are kept per handler in the node record, so a virtual host filter narrows
    // the client and address columns but not these.
    const int drop = _shmc.node->drop_clicount[k], mx = _shmc.node->max_clicount[k];
    f_printf("KIV%2d %8d %11d %8d %12d\n", k, (int)n, (int)ips.size(), drop, mx);
    clients += n;
    dropped += (unsigned)drop;
    if (mx > maxc) maxc = mx;
  }
  f_printf("  All %8d %11d %8d %12d\n", (int)clients, (int)all.size(), (int)dropped, maxc);
}

void report_counts(int only, int vhost) {
  const std::string dash(95, '-');
  f_printf("%s\n", dash.c_str());
  f_printf(" KIV   %5s %5s %5s   ETC total\n", "RDY", "QED", "RUN");
  f_printf("%s\n", dash.c_str());
  adm_cli_counts sum;
  const cli_view v = view();
  for (int k = 0; k < v.kiv; k++) {
    if (only >= 0 && k != only) continue;
    if (!kiv_up(k)) {
      f_printf("\n");
      continue;
    }
    const adm_cli_counts n = count_kiv(k, vhost);
    counts_line(nullptr, k, n);
    sum += n;
  }
  f_printf("%s\n", dash.c_str());
  counts_line("", 0, sum);
  f_printf("%s\n", dash.c_str());
}

void report_detail(int only, int vhost) {
  const std::string dash(95, '-');
  const cli_view v = view();
  // Taken once, so that all idle times in the report are measured from the same moment.
  const time_t now = time(nullptr);
  for (int k = 0; k < v.kiv; k++) {
    if (only >= 0 && k != only) continue;
    f_printf("\nKIV %3d: %5s\n", k, status_short(kiv_status(k)));
    f_printf("%s\n", dash.c_str());
    f_printf(" no   status count idle    local_ipaddr:port    remote_ipaddr:port  spri   user ssl httpv reqs\n");
    f_printf("%s\n", dash.c_str());
    if (!kiv_up(k)) {
      f_printf("\n");
      continue;
    }
    for (int s = k * v.per_kiv; s < (k + 1) * v.per_kiv; s++) {
      const cli_stat_t &c = _shms.cli[s];
      if (!selected(c, vhost)) continue;
      char local[OV_SOCKADDR_STRLEN], remote[OV_SOCKADDR_STRLEN];
      // Idle time counts from the later of the two times: litime 1000, lotime 1010 and now 1015
      // give 5 seconds.
      const time_t last = c.litime > c.lotime ? c.litime : c.lotime;
      char user[sizeof c.usrname + 1];
      // usrname may fill its whole width without a NUL, so it is copied with one added before it
      // is printed as text.
      std::memcpy(user, c.usrname, sizeof c.usrname);
      user[sizeof c.usrname] = '\0';
      // The client number is relative to its handler: slot 205 with 100 per handler prints as 5
      // under handler 2. local and remote need separate buffers because both texts are used in
      // this one call.
      f_printf(" %4d %6s %5u %4d %21s %21s %4d %6s  %c  %5d %4d\n", s - k * v.per_kiv, status_short(c.status), c.pcount,
               (int)(now - last), ov_sockaddr_to_string(&c.local_sa, local), ov_sockaddr_to_string(&c.remote_sa, remote),
               c.spri, user, c.ssl_yn ? 'Y' : 'N', c.http2_yn ? 2 : 1, (int)c.requests);
    }
    f_printf("%s\n", dash.c_str());
    f_printf(" KIV   %5s %5s %5s   ETC total\n", "RDY", "QED", "RUN");
    counts_line(nullptr, k, count_kiv(k, vhost));
    f_printf("%s\n", dash.c_str());
  }
  f_printf("\n%s\n", dash.c_str());
  f_printf(" KIV    %5s %5s %5s   ETC total\n", "RDY", "QED", "RUN");
  f_printf("%s\n", dash.c_str());
  adm_cli_counts sum;
  for (int k = 0; k < v.kiv; k++) {
    if ((only >= 0 && k != only) || kiv_status(k) != 1) continue;
    const adm_cli_counts n = count_kiv(k, vhost);
    counts_line(nullptr, k, n);
    sum += n;
  }
  f_printf("%s\n", dash.c_str());
  counts_line("", 0, sum);
  f_printf("%s\n", dash.c_str());
}

void report(int mode, int only, int vhost) {
  if (mode == 1)
    report_summary(only, vhost);
  else if (mode == 2)
    report_counts(only, vhost);
  else
    report_detail(only, vhost);
}

}  // namespace

// Integer division: maxuser 1000 over 3 handlers gives 333 slots each, and slot 999 falls in no
// handler's range. A handler count of zero is treated as 1 to avoid dividing by zero.
int adm_cli_per_kiv() {
  const node_info_t &n = *_shmc.node;
  return n.maxuser / (n.kiv > 0 ? n.kiv : 1);
}

int adm_kiv_status(int k) { return _shms.tproc != nullptr ? ovshm_kiv_row(_shms, k).status : 0; }

// A handler whose listening is blocked still counts as up, so its clients stay in the count and
// detail tables.
bool adm_kiv_up(int k) { return adm_kiv_status(k) == OVST_READY || adm_kiv_status(k) == OVST_BLOCK_LISTEN; }

// Status 1 alone is not enough: a slot in that state counts only once it has a remote address
// family. From 2 to 27 the status decides by itself; zero, negative values and those above 27 are
// no clients.
static bool is_client(const cli_stat_t &c) {
  return (c.status == 1 && c.remote_sa.family != 0) || (c.status >= 2 && c.status <= 27);
}

// vhost -2 takes the clients of any virtual host; another value must equal vhosti, including the
// -1 that cmd_cliinfo uses for its node section.
bool adm_cli_selected(const cli_stat_t &c, int vhost) { return is_client(c) && (vhost == -2 || c.vhosti == vhost); }

// Each selected client lands in exactly one of the four columns, so they add up to total: statuses
// 1, 11, 2 and 5 give one each and a total of 4. The statistics segment must be attached.
adm_cli_counts adm_cli_count_kiv(int k, int vhost) {
  adm_cli_counts n;
  const int per = adm_cli_per_kiv();
  for (int s = k * per; s < (k + 1) * per; s++) {
    const cli_stat_t &c = _shms.cli[s];
    if (!adm_cli_selected(c, vhost)) continue;
    if (c.status == 1)
      n.rdy++;
    else if (c.status == 11)
      n.qed++;
    else if (c.status == 2)
      n.run++;
    else
      n.etc++;
    n.total++;
  }
  return n;
}

// index appears only in the process wording, and kind 4 ignores the name as well. A null name
// selects the shorter text, and snprintf cuts the line to 159 characters.
std::string adm_clear_text(int kind, const char *name, int index, int n) {
  char line[160];
  switch (kind) {
    case 1:
      if (name != nullptr)
        std::snprintf(line, sizeof line, "Server(%s) statistics cleared: %d", name, n);
      else
        std::snprintf(line, sizeof line, "Server statistics cleared: %d", n);
      break;
    case 2:
      if (name != nullptr)
        std::snprintf(line, sizeof line, "Service(%s) Statistics cleared: %d", name, n);
      else
        std::snprintf(line, sizeof line, "Service statistics cleared: %d", n);
      break;
    case 4: std::snprintf(line, sizeof line, "Statistics cleared: %d", n); break;
    default:
      if (name != nullptr)
        std::snprintf(line, sizeof line, "Process(%s:%d) statistics cleared: %d", name, index, n);
      else
        std::snprintf(line, sizeof line, "Process statistics cleared: %d", n);
  }
  return line;
}

// Each word brings its own blanks, so flags 0x110 without a pattern give "cache ( DIR  HTML ) is
// refreshed", with two blanks between the words. Bit 0x100000 has no word of its own; the quoted
// pattern shows it.
std::string adm_cacherefresh_line(int flags, const char *pattern) {
  std::string line;
  if (pattern != nullptr) line = std::string("'") + pattern + "' ";
  line += "cache (";
  if (flags & 0x100) line += " DIR ";
  if (flags & 0x10) line += " HTML ";
  if (flags & 0x1) line += " IMAGE ";
  if (flags & 0x1000) line += " ZSV ";
  if (flags & 0x10000) line += " RPROXY ";
  line += ") is refreshed";
  return line;
}

// Clears everything with one request (-a), or sends one request for each server that matches a
// pattern (-v). Only the first two characters of the option are checked.
int cmd_restat(int argc, char **argv, const char *usage) {
  if (argc < 2 || argc > 3 || argv[1][0] != '-' || (argv[1][1] != 'a' && argv[1][1] != 'v')) {
    f_printf("%s", usage);
    return -1;
  }
  char pattern[32] = "";
  if (argc == 3) std::snprintf(pattern, sizeof pattern, "%s", argv[2]);
  if (argv[1][1] == 'a') return argc == 2 ? one_stat_clear(-1, 4, nullptr) : 1;
  if (argc == 2) {
    f_printf("%s", usage);
    return -1;
  }
  const char *name = nullptr;
  int svri = _find_svri_by_svr_pattern(pattern, 0, &name);
  if (svri < 0) {
    f_printf("No such server name (%s) is found\n", pattern);
    f_printf("%s", usage);
    return -1;
  }
  // A negative index means that nothing more matches, and resuming at svri + 1 keeps a match from
  // being found twice. The first failed clear ends the command, while the servers before it stay
  // cleared.
  while (svri >= 0) {
    if (one_stat_clear(svri, 1, name) < 0) return -1;
    svri = _find_svri_by_svr_pattern(pattern, svri + 1, &name);
  }
  return 1;
}

int cmd_logsync(int, char **, const char *) {
  if (!kiv_running()) return -1;
  adm_msg r(request_to_mox(LOGSYNC, 0, 0, 0));
  if (r && r->msgtype == ovmsg_reply_err(LOGSYNC)) {
    f_printf("Logs are not synced\n");
    return -1;
  }
  if (!r) return -1;
  f_printf("All logs are synced\n");
  return 1;
}

// DUMP_KIVINFO with the given flags (1 memory usage, 0 cache contents): the handlers write their
// files, the console says where they went.
static int dump_kivinfo(int argc, const char *usage, int flags, const char *failed, const char *in_dir,
                 const char *no_dir) {
  if (argc > 1) {
    f_printf("%s", usage);
    return -1;
  }
  adm_msg r(request_to_mox(DUMP_KIVINFO, 0, 0, flags));
  if (!r) return -1;
  if (r->msgtype != ovmsg_reply_ok(DUMP_KIVINFO)) {
    f_printf("%s", failed);
    return -1;
  }
  // The dump is already done at this point; the variable, read from the console's own environment,
  // only decides whether the message can name the directory.
  const char *dir = std::getenv("ORVANEDIR");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The texts are the two commands' own constants, each with one %s for the directory.
  if (dir != nullptr)
    f_printf(in_dir, dir);
  else
    f_printf("%s", no_dir);
#pragma GCC diagnostic pop
  return 1;
}

int cmd_kivmem(int argc, char **, const char *usage) {
  if (!kiv_running()) return -1;
  if (!_shmc.node->debug_kiv_memory) {
    ADM_MSG("[ADM-00042] *NODE.DebugKIVMemory is set to N. kivmem is not available. ");
    return -1;
  }
  return dump_kivinfo(argc, usage, 1, "Failed to dump KIV memory usage to a file\n",
                      "Detailed KIV memory usage is stored in %s/log/kivmem/.\n Please check the directory.\n",
                      "Detailed KIV memory usage is created in the Orvane directory. Please check the directory.\n");
}

int cmd_cachelist(int argc, char **, const char *usage) {
  if (!kiv_running()) return -1;
  return dump_kivinfo(argc, usage, 0, "Failed to dump KIV cache content to a file\n",
                      "Cache contents files are created in %s/log/cachelist/. Please check the directory.\n",
                      "Cache contents files are created in the Orvane directory. Please check the directory.\n");
}

int cmd_dumplog(int argc, char **, const char *usage) {
  if (!kiv_running()) return -1;
  // One in-memory level is enough. Levels 1 to 10 are looked at except 3, and a missing level
  // table leaves ring false, so the command is refused.
  bool ring = false;
  for (int k = 1; k <= 10; k++)
    if (k != 3 && _shmc.loglevel != nullptr && _shmc.loglevel[k].inmemory) ring = true;
  if (!ring) {
    ADM_MSG("[ADM-00043] *LOGLEVEL.InMemory is set to N. dumplog is not available. ");
    return -1;
  }
  if (argc > 1) {
    f_printf("%s", usage);
    return -1;
  }
  adm_msg r(request_to_mox(DUMP_LOG, 0, 0, 0));
  if (!r) return -1;
  if (r->msgtype != ovmsg_reply_ok(DUMP_LOG)) {
    f_printf("Failed to dump InMemory usage to a file\n");
    return -1;
  }
  f_printf("Dump inmemory file(s) is(are) created. Please check the tracelog directory.\n");
  return 1;
}

// Reads the options first, then sends one DISCON to each chosen handler. -a and -i may be
// combined, -c excludes both in either order, and -f or -h alone is not enough. value carries the
// idle time for -i or the client number for -c.
int cmd_discon(int argc, char **argv, const char *usage) {
  int flags = 0, value = 0, kivno = -1;
  bool bad = false;
  for (int k = 1; k < argc && !bad; k++) {
    const char *w = argv[k];
    // An option is exactly a dash and one letter, so "-af" is refused rather than split. The order
    // of the tests keeps them from reading past the end of a short word.
    if (w[0] != '-' || w[1] == '\0' || w[2] != '\0') {
      f_printf("Unknown option: -%c\n", w[0] == '-' ? w[1] : w[0]);
      bad = true;
      break;
    }
    const char c = w[1];
    const bool needs = c == 'c' || c == 'i' || c == 'h';
    // Takes the next word whatever it looks like, so in "-c -5" the "-5" is read as the value and
    // then fails the digit test.
    const char *v = needs && k + 1 < argc ? argv[++k] : nullptr;
    if (needs && v == nullptr) {
      bad = true;
      break;
    }
    switch (c) {
      case 'a':
        if (flags & OVADM_DISCON_CLIENT) f_printf("Conflict flags are set\n"), bad = true;
        flags |= OVADM_DISCON_ALL;
        break;
      case 'i':
        if (flags & OVADM_DISCON_CLIENT) f_printf("Conflict flags are set\n"), bad = true;
        else if (!_is_all_digit(v) || v[0] == '\0') f_printf("Idletime (%s) is not numeric\n", v), bad = true;
        flags |= OVADM_DISCON_IDLE;
        value = std::atoi(v);
        break;
      case 'c':
        if (flags & (OVADM_DISCON_ALL | OVADM_DISCON_IDLE)) f_printf("Conflict flags are set\n"), bad = true;
        else if (!_is_all_digit(v) || v[0] == '\0') f_printf("Client id (%s) is not numeric\n", v), bad = true;
        flags |= OVADM_DISCON_CLIENT;
        value = std::atoi(v);
        break;
      case 'f': flags |= OVADM_DISCON_FORCE; break;
      case 'h':
        if (!_is_all_digit(v) || v[0] == '\0') f_printf("Kivno (%s) is not numeric\n", v), bad = true;
        kivno = std::atoi(v);
        break;
      default:
        f_printf("Unknown option: -%c\n", c);
        bad = true;
    }
  }
  if (bad || !(flags & (OVADM_DISCON_ALL | OVADM_DISCON_IDLE | OVADM_DISCON_CLIENT))) {
    f_printf("%s", usage);
    return -1;
  }
  const int running = _shmc.node->curkiv;
  // Handler numbers start at 0, so with 2 running, number 2 is already refused. The default -1,
  // which means all handlers, passes.
  if (kivno >= running) {
    ADM_MSG("[ADM-00032] KIV number %d is not running. ", kivno);
    return -1;
  }
  int matched = 0, failed = 0;
  for (int k = 0; k < _shmc.node->kiv; k++) {
    if (kivno >= 0 && k != kivno) continue;
    matched++;
    // A failure does not stop the loop: the remaining handlers still get their request, and the
    // command ends with -1 if any failed.
    if (discon_one(k, value, flags) < 0) failed++;
  }
  if (matched == 0) {
    f_printf("discon request failed: invalid kivno(%d)\n", kivno);
    return -1;
  }
  if (failed > 0) {
    f_printf("discon request failed %d times\n", failed);
    return -1;
  }
  return 1;
}

int cmd_cacherefresh(int argc, char **argv, const char *usage) {
  if (!kiv_running()) return -1;
  int flags = 0;
  const char *pattern = nullptr;
  for (int k = 1; k < argc; k++) {
    if (argv[k][0] != '-') continue;
    switch (argv[k][1]) {
      case 'a': flags |= 0x11111; break;
      case 'd': flags |= 0x100; break;
      case 'h': flags |= 0x10; break;
      case 'i': flags |= 0x1; break;
      case 'j': flags |= 0x1000; break;
      case 'r': flags |= 0x10000; break;
      case 'u':
        if (argc < 3) {
          f_printf("Url argument is required: ex) cr -u domain*/*/test*.html\n");
          f_printf("%s", usage);
          return -1;
        }
        flags |= 0x100000;
        pattern = argv[2];
        break;
      default:
        f_printf("Unknown option: -%c\n", argv[k][1]);
        f_printf("%s", usage);
        return -1;
    }
  }
  if (flags == 0) {
    f_printf("%s", usage);
    return -1;
  }
  // -u alone names no kind of entry, so it is widened to all five: 0x100000 becomes 0x111111. With
  // -u and -h the flags stay 0x100010, which is HTML only.
  if (flags == 0x100000) flags = 0x111111;
  adm_msg r(pattern != nullptr ? request_to_mox_with_data(CACHEREFRESH, 0, 0, flags, pattern)
                               : request_to_mox(CACHEREFRESH, 0, 0, flags));
  if (!r) return -1;
  if (r->msgtype == ovmsg_reply_err(CACHEREFRESH)) {
    f_printf("Cache is not refreshed\n");
    return -1;
  }
  f_printf("%s\n", adm_cacherefresh_line(flags, pattern).c_str());
  return 1;
}

int cmd_clilisten(int argc, char **argv, const char *usage) {
  if (!kiv_running()) return -1;
  if (argc < 2) {
    f_printf("Current status is %s\n", status_long(node_status()));
    return 1;
  }
  int on;
  if (strcasecmp(argv[1], "on") == 0) {
    on = 1;
  } else if (strcasecmp(argv[1], "off") == 0) {
    on = 0;
  } else {
    f_printf("Unknown option: %s\n", argv[1]);
    f_printf("%s", usage);
    return -1;
  }
  // The current state is checked first, so asking for the state already in force is refused
  // without a request to the manager.
  const bool blocked = node_status() == OVST_BLOCK_LISTEN;
  if (on && !blocked) {
    f_printf("Client listen is already resumed\n");
    return -1;
  }
  if (!on && blocked) {
    f_printf("Client listen is already blocked\n");
    return -1;
  }
  adm_msg r(request_to_mox(CLILISTEN, 0, -1, on));
  if (!r) return -1;
  if (r->msgtype != ovmsg_reply_ok(CLILISTEN)) {
    ADM_MSG("[ADM-00031] CLILISTEN request failed (error response is returned). ");
    return -1;
  }
  // The reply carries the node's status as the manager saw it after the change.
  const int now = r->rcode == OVST_BLOCK_LISTEN || node_status() == OVST_BLOCK_LISTEN ? OVST_BLOCK_LISTEN : 1;
  f_printf(now == OVST_BLOCK_LISTEN ? "Client listen blocked\n" : "Client listen resumed\n");
  return 1;
}

// Returns 1, or -1 for an unknown virtual host, -2 for a handler number that is not all digits and
// -3 for one out of range; *bad then points to the offending word in argv. Words it does not know
// are passed over. The range test needs the node record.
int adm_cliinfo_args(int argc, char **argv, adm_cli_args *a, const char **bad) {
  bool sflag = false, Sflag = false;
  for (int k = 1; k < argc; k++) {
    const char *w = argv[k];
    // A following word that starts with a dash is the next option, not a value: "-vh -s" asks for
    // the breakdown in summary form.
    const char *v = k + 1 < argc && argv[k + 1][0] != '-' ? argv[k + 1] : nullptr;
    if (std::strcmp(w, "-s") == 0) {
      sflag = true;
    } else if (std::strcmp(w, "-S") == 0) {
      Sflag = true;
    } else if (std::strcmp(w, "-vh") == 0) {
      if (v == nullptr) {
        a->breakdown = true;
        continue;
      }
      k++;
      a->vhost = _get_vhosti_by_name(v);
      *bad = v;
      if (a->vhost < 0) return -1;
    } else if (std::strcmp(w, "-h") == 0) {
      if (v == nullptr) continue;
      k++;
      *bad = v;
      if (!_is_all_digit(v) || v[0] == '\0') return -2;
      a->only = std::atoi(v);
      if (a->only < 0 || a->only >= _shmc.node->kiv) return -3;
    }
  }
  // -s wins when both are given.
  a->mode = sflag ? 1 : Sflag ? 2 : 0;
  return 1;
}

int cmd_cliinfo(int argc, char **argv, const char *usage) {
  // Tested before the arguments are read, because the range check for -h uses node->kiv.
  if (_shmc.node == nullptr || _shmc.node->curkiv <= 0) {
    f_printf("No KIV is booted\n");
    return -1;
  }
  adm_cli_args a;
  const char *bad = nullptr;
  const int parsed = adm_cliinfo_args(argc, argv, &a, &bad);
  if (parsed < 0) {
    f_printf(parsed == -2 ? "Option value (%s) is not numeric \n" : "Option value (%s) is invalid \n", bad);
    f_printf("%s", usage);
    return -1;
  }
  const int mode = a.mode, only = a.only, vhost = a.vhost;
  const bool breakdown = a.breakdown;
  const std::string dash(78, '-');
  if (breakdown) {
    f_printf("\n*NODE %s: %s\n", _shmc.node->name, _shmc.node->hostname);
    f_printf("%s\n", dash.c_str());
    // -1 picks the clients whose vhosti is -1, shown under the node's heading; the loop then takes
    // each virtual host in turn.
    report(mode, only, -1);
    for (int h = 0; h < _shmc.node->vhost_count; h++) {
      f_printf("\n*VHOST %s: %s\n", _shmc.vhost[h].name, _shmc.vhost[h].hostname);
      f_printf("%s\n", dash.c_str());
      report(mode, only, h);
    }
  } else if (vhost >= 0) {
    f_printf("\n*VHOST %s: %s\n", _shmc.vhost[vhost].name, _shmc.vhost[vhost].hostname);
    f_printf("%s\n", dash.c_str());
    report(mode, only, vhost);
  } else {
    // -2 switches the virtual host filter off.
    report(mode, only, -2);
  }
  return 1;
}
