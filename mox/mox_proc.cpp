// The manager's peer table and registries: how connections enter and leave the table, what the
// loss of each kind of process triggers (above all the restart of a listener, handler or server
// process that ended without unregistering), how processes are started, the handler keep-alive
// check, the wait for processes told to go down, the exit check and the manager socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mox.h"
#include "mox_admin.h"
#include "ovconfig.h"
#include "ovsvrtype.h"
#include "ovlog.h"
#include "ovcfg_lookup.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovshm.h"

// Keeps two parallel arrays, tproc and tpx, indexed by connection slot, and per-kind registries
// whose entries point back to a slot through tproci. A connection enters through tproc_add with
// type -1, is promoted by a second tproc_add on the same descriptor, and has its slot emptied by
// tproc_del. tproc_close sits in front of tproc_del: it releases the registry entry, kills a
// failed process and decides on a restart, and the replacement comes back later as a new
// connection. The init functions must have run first, since the other code indexes these tables
// without testing the pointers. The periodic checks feed the same path, so a silent handler also
// ends in tproc_close.
mox_tpx_t *tpx = nullptr;
// Highest slot in use, -1 when the table is empty. Walks over live connections run up to it
// inclusive, so an empty table gives no iterations. tproc_add raises it and tproc_del recomputes
// it.
int mox_tproc_maxi = -1;
int mox_listen_fd = -1;

pyl_t mox_pyl{-1, 0, 0, 0};
kiv_t *mox_kiv = nullptr;
int mox_kiv_count = 0;
spr_t *mox_spr = nullptr;
int mox_spr_count = 0;
adm_t mox_adm[MOX_ADM_SLOTS];
svr_t *mox_svr = nullptr;
int mox_svr_count = 0;

int ready_kivs = 0;
int ready_sprs = 0;
int ready_zsvport = 0;

namespace {

// A listener or handler that dies again within this many seconds of its last restart continues
// the series; a longer quiet time starts a new one.
constexpr int RESTART_SERIES_GAP = 9;
// Applies to the listener and to each handler separately; servers bring their own maxrestart
// instead.
constexpr int RESTART_LIMIT = 20;
// Above this descriptor, connections that already said goodbye are closed to make room.
constexpr int FD_PRESSURE = 16374;
// A core-image writer that takes longer than this is given up so the handler can be restarted.
constexpr int GCORE_TIME_LIMIT = 120;

// Earliest time _chk_kiv does any work. Starting at 0, it lets the first call through.
time_t next_kiv_check = 0;

// A size of 0 is raised to one byte, so that a null result can only mean a failed allocation. The
// memory comes back zeroed; callers then set the fields for which 0 would be a valid slot or
// descriptor.
void *alloc_table(size_t size, int line) {
  void *p = OVMEM_ALLOC(size > 0 ? size : 1, "mox table", OVMEM_INIT);
  if (p == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_proc.cpp:%d", (int)size, line);
    return nullptr;
  }
  std::memset(p, 0, size > 0 ? size : 1);
  return p;
}

// Puts a slot into its free state. Zero is a valid descriptor and a valid table index, so fd,
// type, index, pid and svri need -1 after the clearing. Nothing is closed or freed here: tproc_del
// has to release the descriptor and the messages before it calls this.
void reset_slot(int i) {
  tproc_t &c = tproc[i];
  std::memset(&c, 0, sizeof c);
  c.fd = -1;
  c.type = -1;
  mox_tpx_t &x = tpx[i];
  std::memset(&x, 0, sizeof x);
  x.index = -1;
  x.pid = -1;
  x.svri = -1;
}

// Searches downwards for the highest slot still open. With slots 0, 2 and 5 in use, releasing 5
// gives 2; releasing 2 instead leaves 5.
void recompute_maxi() {
  mox_tproc_maxi = -1;
  for (int i = tproc_size - 1; i >= 0; --i)
    if (tproc[i].fd >= 0) {
      mox_tproc_maxi = i;
      break;
    }
}

// The restart rule shared by the listener, the handlers and the servers. limit <= 0: no limit.
bool restart_allowed(int &rscount, time_t &last_restart, int &rsacount, int limit) {
  if (orvane_down_start != 0) return false;
  // The reset comes before the limit test, so a series that reached its limit can start again
  // after a quiet time. With a last restart at 100, a death at 109 continues the series (9 is not
  // more than 9), while one at 110 sets the count to 0 and this restart becomes number 1. A
  // refusal leaves last_restart as it was.
  if (mox_now - last_restart > RESTART_SERIES_GAP) rscount = 0;
  if (limit > 0 && rscount >= limit) return false;
  rscount++;
  rsacount++;
  last_restart = mox_now;
  return true;
}

std::string join_dir(const char *dir, const char *rest) {
  std::string p = dir != nullptr ? dir : "";
  if (!p.empty() && p.back() != '/') p += '/';
  p += rest;
  return p;
}

// Appends the words of text, split at blanks, tabs and newlines, to what v already holds. Runs of
// separators give no empty words, quotes have no special meaning, and null text adds nothing.
void add_words(std::vector<std::string> &v, const char *text) {
  if (text == nullptr) return;
  const char *p = text;
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char *s = p;
    while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    if (p > s) v.emplace_back(s, (size_t)(p - s));
  }
}

std::string hex_level(int logger) {
  int level = 2;
  // The level stays 2 when there is no level table or the logger number is out of range. The cast
  // below prints a negative level as its bit pattern, so -1 becomes 0xffffffff.
  if (_shmc.loglevel != nullptr && logger >= 0 && logger < OVLOGGER_COUNT) level = _shmc.loglevel[logger].level;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%x", (unsigned)level);
  return buf;
}

// Starts the listener or a handler: OrvaneDir/bin/<prog>, or the node's preceding command for
// that kind with the program name and the options behind its words.
int start_pyl_kiv(int kind, int index, const char *progname) {
  const node_info_t *n = node();
  if (n == nullptr) return -1;
  std::vector<std::string> opts;
  opts.emplace_back("-I");
  opts.emplace_back(mox_sysid);
  if (mox_dflag) opts.emplace_back("-D");
  if (kind == TPROC_KIV) {
    if (mox_zflag) opts.emplace_back("-z");
    add_words(opts, n->kivopt);
    opts.emplace_back("-l");
    opts.emplace_back(hex_level(OVLOGGER_KIV));
    if (n->debug_kiv_memory > 0) opts.emplace_back("-m");
    if (mox_verbose) opts.emplace_back("-L");
  } else {
    opts.emplace_back("-l");
    opts.emplace_back(hex_level(OVLOGGER_PYL));
  }

  std::string path = join_dir(n->orvane_dir, (std::string("bin/") + progname).c_str());
  std::vector<std::string> words;
  const preceding_command_info_t *pc =
      _shmc.preceding_command != nullptr ? &_shmc.preceding_command[kind == TPROC_PYL ? 1 : 2] : nullptr;
  if (pc != nullptr && pc->command_entries > 0) {
    // Handlers are spread over the configured entries in turn: with 3 entries, handler 4 uses
    // entry 1. The listener uses entry 0. An entry made only of blanks yields no tokens, and the
    // program is then started directly from the bin directory.
    int e = kind == TPROC_PYL ? 0 : index % pc->command_entries;
    char entry[257];
    // The entry is taken as a fixed block of 256 bytes; the extra byte guarantees a terminator
    // even when the block is completely filled.
    std::memcpy(entry, pc->command[e], 256);
    entry[256] = '\0';
    std::vector<std::string> tokens;
    add_words(tokens, entry);
    if (!tokens.empty()) {
      path = tokens[0];
      words.assign(tokens.begin() + 1, tokens.end());
    }
  }
  // For an entry "/x/run run -q" the file executed is /x/run, and its arguments are run, -q, the
  // program name and then the options. Without an entry, words is still empty here and the program
  // name becomes argv[0].
  words.emplace_back(progname);
  words.insert(words.end(), opts.begin(), opts.end());

  std::vector<char *> argv;
  // The pointers lead into the strings of words, so words must not change from here until
  // exec_tproc_envfile returns. The forked child works on its own copy.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return exec_tproc_envfile(path.c_str(), argv.data(), nullptr);
}

// Builds one argument string from the system id, the server's configured options and, for some
// types, the log level, then has _get_exec_path_argv turn it into a path and an argument vector. A
// result of 1 means that the fork succeeded, not that the program is running; a bad index or a
// missing configuration gives -1 before anything is started.
int start_svr(int svri) {
  const node_info_t *n = node();
  if (n == nullptr || svri < 0 || svri >= mox_svr_count || _shmc.svr == nullptr) return -1;
  const svr_info_t &s = _shmc.svr[svri];
  std::string argp = "-I ";
  argp += mox_sysid;
  if (mox_dflag) argp += " -D";
  argp += ' ';
  // strnlen bounds the copy, so an option field filled to its last byte without a terminator is
  // not read past its end.
  argp += std::string(s.clopt, strnlen(s.clopt, sizeof s.clopt));
  const int logger = ovlog_get_logger_from_type(TPROC_SVR, s.svrtype);
  switch (s.svrtype) {
    case SVRTYPE_HTML: case SVRTYPE_CGI: case SVRTYPE_SSI: case SVRTYPE_PHP: case SVRTYPE_FILTER: case SVRTYPE_PYTHON:
      if (logger >= 0 && _shmc.loglevel != nullptr && _shmc.loglevel[logger].level != -1) {
        argp += " -l ";
        argp += hex_level(logger);
      }
      break;
    default:
      break;
  }
  char path[OV_EXEC_PATH_SIZE];
  const char *progname = nullptr;
  char **argv = nullptr;
  if (_get_exec_path_argv(svri, s.svgno, path, argp.c_str(), &progname, &argv) < 0) return -1;
  const char *envfile = nullptr;
  if (_shmc.svg != nullptr && s.svgno >= 0 && s.svgno < n->svg_count) {
    const svg_info_t &g = _shmc.svg[s.svgno];
    // The group's own environment file wins; otherwise the file of the group's first virtual host
    // is used, if it has one. With neither, envfile stays null and the child keeps the manager's
    // environment.
    if (g.envfile[0] != '\0') {
      envfile = g.envfile;
    } else if (g.vhost_count > 0 && _shmc.vhost != nullptr && g.vhostno[0] >= 0 && g.vhostno[0] < n->vhost_count &&
               _shmc.vhost[g.vhostno[0]].envfile[0] != '\0') {
      envfile = _shmc.vhost[g.vhostno[0]].envfile;
    }
  }
  int r = exec_tproc_envfile(path, argv, envfile);
  // Only the parent gets here, since the child either becomes the new program or exits. The vector
  // can therefore be freed as soon as the fork has returned.
  free_argv(argv);
  return r;
}

// Scans the whole table and not just up to mox_tproc_maxi, because the free slots may all lie
// above it. Taking the lowest one keeps the walks over live slots short.
int free_slot() {
  for (int i = 0; i < tproc_size; ++i)
    if (tproc[i].fd < 0) return i;
  return -1;
}

// True when the peer has closed its end and left nothing to read.
bool peer_closed(int fd) {
  char b;
  // MSG_PEEK leaves the byte in the socket for the real reader. A result of 0 is end of stream;
  // waiting data counts as open, even if the peer has closed behind it. The errors for "nothing
  // there yet" and for an interrupted call also count as open, any other error as closed.
  const ssize_t n = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// Frees slots for new connections: peers that said goodbye and have nothing left to send, and
// connections that never registered when their peer has already closed (a connect-and-close loop
// fills the table faster than the loop reads the closes) or when they have been silent past
// MOX_REGISTER_WAIT (else a few idle clients hold every slot and lock the node's own processes
// out). True when a younger unregistered connection is left that may be given up later.
bool make_room() {
  bool waiting = false;
  for (int i = 0; i <= mox_tproc_maxi; ++i) {
    tproc_t &c = tproc[i];
    if (c.fd < 0) continue;
    // This case goes through tproc_close and not tproc_del, because the process may still hold a
    // registry entry and may have asked to be restarted on leaving. One with a message half
    // written is kept until that is out. The never-registered connections below hold no entry, so
    // tproc_del is enough for them.
    if (c.status == MOX_TPROC_UNREGISTERED && c.whp == nullptr) {
      tproc_close(i);
      continue;
    }
    if (c.type != -1) continue;
    if (peer_closed(c.fd)) {
      tproc_del(i);
      continue;
    }
    const time_t age = mox_now - tpx[i].accepted;
    if (age > MOX_REGISTER_WAIT) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00193] Closing a connection that did not register in time. fd=%d, seconds=%d ", c.fd, (int)age);
      tproc_del(i);
      continue;
    }
    waiting = true;
  }
  return waiting;
}

debug_info_t *stat_debug_row(int row) {
  if (_shms.tproc == nullptr || row < 0) return nullptr;
  // Callers pass row 1 for the listener and k + 2 for handler k. With 2 handlers the rows 0 to 5
  // are accepted, and handler 1 is found in row 3.
  if (mox_kiv_count + 4 <= row) return nullptr;
  return &_shms.tproc[row].debug;
}

debug_info_t *spr_debug_row(int spri) {
  if (_shms.spr == nullptr || spri < 0 || spri >= mox_spr_count) return nullptr;
  return &_shms.spr[spri].debug;
}

}  // namespace

const char *mox_tproc_name(int i) {
  if (i < 0 || i >= tproc_size) return "UNKNOWN";
  const int t = tproc[i].type;
  if (t < 0 || t >= TPROC_COUNT) return "UNKNOWN";
  return _ovtproc_name[t];
}

// --- Tables ---

int init_tproc() {
  const node_info_t *n = node();
  // The 20 slots beyond the handlers and server processes leave space for the listener, the tools
  // and connections that have not registered yet: 4 handlers and 50 server processes give 74
  // slots.
  const int count = (n != nullptr ? n->kiv + n->maxsprs : 0) + 20;
  tproc = static_cast<tproc_t *>(alloc_table(sizeof(tproc_t) * (size_t)count, __LINE__));
  tpx = static_cast<mox_tpx_t *>(alloc_table(sizeof(mox_tpx_t) * (size_t)count, __LINE__));
  if (tproc == nullptr || tpx == nullptr) return -1;
  tproc_size = count;
  for (int i = 0; i < count; ++i) reset_slot(i);
  mox_tproc_maxi = -1;
  return 1;
}

int init_pyl() {
  mox_pyl = {-1, 0, 0, 0};
  return 1;
}

int init_kiv() {
  const node_info_t *n = node();
  mox_kiv_count = n != nullptr && n->kiv > 0 ? n->kiv : 0;
  mox_kiv = static_cast<kiv_t *>(alloc_table(sizeof(kiv_t) * (size_t)(mox_kiv_count > 0 ? mox_kiv_count : 1), __LINE__));
  if (mox_kiv == nullptr) return -1;
  for (int k = 0; k < mox_kiv_count; ++k) mox_kiv[k] = {-1, 0, 0, 0, 0};
  ready_kivs = 0;
  return 1;
}

int init_spr() {
  const node_info_t *n = node();
  mox_spr_count = n != nullptr && n->maxsprs > 0 ? n->maxsprs : 1;
  mox_spr = static_cast<spr_t *>(alloc_table(sizeof(spr_t) * (size_t)mox_spr_count, __LINE__));
  if (mox_spr == nullptr) return -1;
  // The table was allocated zeroed, and 0 is a real slot number, so each entry needs -1 to count
  // as free.
  for (int k = 0; k < mox_spr_count; ++k) mox_spr[k].tproci = -1;
  ready_sprs = 0;
  return 1;
}

int init_adm(int count) {
  for (int k = 0; k < MOX_ADM_SLOTS; ++k) mox_adm[k] = {-1, 0};
  return count > 0 ? 1 : -1;
}

int init_svr() {
  const node_info_t *n = node();
  mox_svr_count = n != nullptr && n->svr_count > 0 ? n->svr_count : 0;
  mox_svr = static_cast<svr_t *>(alloc_table(sizeof(svr_t) * (size_t)(mox_svr_count > 0 ? mox_svr_count : 1), __LINE__));
  if (mox_svr == nullptr) return -1;
  for (int s = 0; s < mox_svr_count; ++s) {
    svr_t &r = mox_svr[s];
    std::memset(&r, 0, sizeof r);
    if (_shmc.svr != nullptr) {
      r.minproc = _shmc.svr[s].minproc;
      r.maxproc = _shmc.svr[s].maxproc;
      r.wsproc = _shmc.svr[s].wsproc;
    }
  }
  return 1;
}

// --- Connections ---

int tproc_add(int fd, int type, int index, int pid, int svri) {
  // With type -1 this takes a slot for a new connection; with a real type it looks up the slot
  // already holding fd and marks it registered. Both return the slot or -1. A descriptor at or
  // above MOX_FD_SETSIZE, and a new connection that finds no slot, are closed here, so the caller
  // must not use fd after such a failure. A registration whose fd is not in the table leaves fd
  // open.
  if (fd >= MOX_FD_SETSIZE) {
    close(fd);
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00106] Cannot add tproc connection to the table. Too many open file descriptors. fd=%d, setsize=%d ", fd,
          MOX_FD_SETSIZE);
    return -1;
  }
  if (type != -1) {
    // Once registered, the process is reached through its slot. Left in started_pids, it would be
    // killed by started_kill_unregistered at shutdown as one that never reported.
    started_forget(pid);
    for (int i = 0; i <= mox_tproc_maxi; ++i) {
      if (tproc[i].fd != fd) continue;
      tproc[i].type = type;
      tproc[i].status = MOX_TPROC_REGISTERED;
      mox_tpx_t &x = tpx[i];
      x.subtype = (type == TPROC_SVR && svri >= 0 && svri < mox_svr_count && _shmc.svr != nullptr)
                      ? _shmc.svr[svri].svrtype
                      : 0;
      x.index = index;
      x.pid = pid;
      x.svri = svri;
      int pidx = (type == TPROC_KIV || type == TPROC_SVR) ? index : 0;
      backup_tproc_info(1, type, pidx, pid, type == TPROC_SVR ? svri : 0);
      return i;
    }
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00107] Cannot add tproc connection to the table. No free slot. fd=%d ", fd);
    return -1;
  }

  if (fd > FD_PRESSURE) {
    for (int i = 0; i <= mox_tproc_maxi; ++i)
      if (tproc[i].fd >= 0 && tproc[i].type == TPROC_SVR && tproc[i].status == MOX_TPROC_UNREGISTERED) tproc_close(i);
  }
  // The second round runs only when the first found the table full and make_room has had a chance
  // to free something. If there is still no slot, the connection is refused below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int i = free_slot();
    if (i < 0) {
      make_room();
      continue;
    }
    reset_slot(i);
    tproc[i].fd = fd;
    tpx[i].ltime = mox_now;
    tpx[i].accepted = mox_now;
    _ovset_fl(fd, O_NONBLOCK);
    _ovset_fd(fd, 1);
    if (i > mox_tproc_maxi) mox_tproc_maxi = i;
    return i;
  }
  close(fd);
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00107] Cannot add tproc connection to the table. No free slot. fd=%d ", fd);
  return -1;
}

// False only when the table is full and some young unregistered connection may still be given up,
// in which case waiting can help. Calling this may close connections, so slot numbers held across
// the call may be stale.
bool tproc_accept_ready() {
  if (free_slot() >= 0) return true;
  const bool waiting = make_room();
  // With every slot held by registered processes nothing frees itself: the connection is taken
  // and refused at once, so that its process learns of it.
  return free_slot() >= 0 || !waiting;
}

// The status on entry selects one of three ways out. A process that said goodbye just loses its
// entry; one in DOWN_WAIT is killed but not restarted; any other registered one is dumped, killed
// and perhaps restarted. The registry entry is released while tpx[i] is still filled, because
// spr_del finds the server through it, and tproc_del comes last. Callers must treat slot i as free
// afterwards.
int tproc_close(int i) {
  if (i < 0 || i >= tproc_size) return -1;
  tproc_t &c = tproc[i];
  mox_tpx_t &x = tpx[i];
  const int status = c.status;
  const bool orderly = status == MOX_TPROC_UNREGISTERED;
  // A process told to go down is leaving on request, not failing.
  const bool asked_down = status == MOX_TPROC_DOWN_WAIT;
  if (!orderly && c.fd >= 0) {
    if (c.type < 0 || c.type >= TPROC_COUNT) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00112] Closing tproc, but tproc is not unregistered. Abnormal close. Unknown tproc type.");
      // A connection without a known type has no registry entry and no restart rule, so freeing
      // the slot is all there is to do. The slot is released although the result is -1.
      tproc_del(i);
      return -1;
    }
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00111] Closing tproc, but tproc is not unregistered. Abnormal close. tproc=%s ",
          _ovtproc_name[c.type]);
  }

  switch (c.type) {
    case TPROC_PYL:
      if (orderly) {
        if (mox_pyl.tproci == i) pyl_del();
      } else {
        _debug_dump(i, stat_debug_row(1));
        if (mox_pyl.tproci == i) pyl_del();
        tproc_kill(i);
        if (!asked_down && restart_allowed(mox_pyl.rscount, mox_pyl.last_restart, mox_pyl.rsacount, RESTART_LIMIT))
          restart_tproc(TPROC_PYL, 0, "pyl", mox_pyl.rscount, 0);
      }
      break;
    case TPROC_KIV: {
      const int k = x.index;
      // The entry is released only if it still points to this slot. Otherwise closing a stale
      // connection would remove a handler that is registered through another slot.
      const bool holds = k >= 0 && k < mox_kiv_count && mox_kiv[k].tproci == i;
      if (orderly) {
        if (holds) kiv_del(k);
      } else {
        _debug_dump(i, k >= 0 ? stat_debug_row(k + 2) : nullptr);
        if (holds) kiv_del(k);
        tproc_kill(i);
        // asked_down and the range test come before restart_allowed because that call already
        // counts the restart. The number k selects the counters and the preceding command; the new
        // process itself gets whichever handler number kiv_add finds free first.
        if (!asked_down && k >= 0 && k < mox_kiv_count &&
            restart_allowed(mox_kiv[k].rscount, mox_kiv[k].last_restart, mox_kiv[k].rsacount, RESTART_LIMIT))
          restart_tproc(TPROC_KIV, k, "kiv", mox_kiv[k].rscount, 0);
      }
      break;
    }
    case TPROC_SVR: {
      const int spri = x.index;
      const int svri = x.svri;
      const bool holds = spri >= 0 && spri < mox_spr_count && mox_spr[spri].tproci == i;
      const bool valid_svr = svri >= 0 && svri < mox_svr_count;
      if (orderly) {
        if (holds) spr_del(spri);
        if ((x.flags & MOX_FLAG_RESTART_ON_LEAVE) && valid_svr) {
          tproc_kill(i);
          // A restart asked for by the process is counted in rbcount, apart from the failures in
          // rscount. It therefore uses up nothing of maxrestart and is not limited by it; only a
          // started shutdown prevents it.
          mox_svr[svri].rbcount++;
          if (_shms.svr != nullptr) _shms.svr[svri].rbcount++;
          if (orvane_down_start == 0) restart_tproc(TPROC_SVR, svri, nullptr, mox_svr[svri].rbcount, x.flags);
        }
      } else {
        _debug_dump(i, spr_debug_row(spri));
        if (holds) spr_del(spri);
        tproc_kill(i);
        if (valid_svr && _shmc.svr != nullptr) {
          svr_info_t &s = _shmc.svr[svri];
          if (_shms.spr != nullptr && spri >= 0 && spri < mox_spr_count && _shms.spr[spri].disable_compression > 0 &&
              s.compression_entries > 0) {
            // The shared configuration is changed before the restart below, so the replacement
            // process already finds compression off. Clearing the process's flag keeps the next
            // holder of the same entry from repeating the request.
            s.compression_entries = 0;
            _shms.spr[spri].disable_compression = 0;
            ovlog(_orvane_my_logger, OVLOG_INFO,
                  "[MOX-00113] Server requests that compression be turned off. Disable compression. server=%s", s.name);
          }
          svr_t &r = mox_svr[svri];
          if (!asked_down && restart_allowed(r.rscount, r.last_restart, r.rsacount, s.maxrestart)) {
            if (_shms.svr != nullptr) _shms.svr[svri].rscount++;
            restart_tproc(TPROC_SVR, svri, nullptr, r.rscount, 0);
          }
        }
      }
      break;
    }
    case TPROC_BOOT:
      // Ending a boot tool that stays attached in verbose mode (an interrupt, say) stops the node.
      verbose_boot_gone(i);
      tproc_release_entry(i);
      break;
    default:
      tproc_release_entry(i);
      break;
  }

  // This has to happen before tproc_del: it writes the slot's status, and after the reset that
  // value would stay behind in a free slot.
  if (asked_down) down_wait_leave(c);
  tproc_del(i);
  return 1;
}

int tproc_kill(int i) {
  if (i < 0 || i >= tproc_size) return -1;
  mox_tpx_t &x = tpx[i];
  // Only a pid the socket's credentials vouched for is ever signalled; 0 and -1 would hit a
  // whole process group or every process.
  if (x.pid > 0 && tproc[i].fd >= 0) {
    const int type = tproc[i].type;
    backup_tproc_info(0, type, (type == TPROC_KIV || type == TPROC_SVR) ? x.index : 0, x.pid,
                      type == TPROC_SVR ? x.svri : 0);
    // Signal 0 only tests whether the process exists, so one that has already ended causes no
    // warning. The stop record above is written in either case.
    if (kill(x.pid, 0) == 0 && kill(x.pid, SIGKILL) < 0)
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00108] Error while killing tproc. tproc=%s, type=%d, pid=%d ",
                  mox_tproc_name(i), type, x.pid);
  }
  // With the pid gone, a second call does nothing and tproc_del does not write a second stop
  // record for the same process.
  x.pid = -1;
  return 1;
}

// Releases everything the slot owns: queued messages, the two partial messages and the descriptor.
// The registries are not touched, so the entry of a registered process has to be released first;
// otherwise it would keep this slot number and later point to a stranger's connection.
int tproc_del(int i) {
  if (i < 0 || i >= tproc_size) return -1;
  tproc_t &c = tproc[i];
  if (c.fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[MOX-00110] Trying to close tproc, but tproc is already closed. tproci=%d, fd=%d ",
          i, c.fd);
    return -1;
  }
  const int pending = c.q.count;
  int freed = dequeue_all_tproc_q(&c);
  if (freed > 0 || pending > 0)
    ovlog(_orvane_my_logger, OVLOG_INFO, "[MOX-00109] Closing tproc. Discarded pending messages. count=%d ",
          freed > pending ? freed : pending);
  if (c.whp != nullptr) free_cache_hp(c.whp);
  if (c.rhp != nullptr) OVMEM_FREE(c.rhp);
  c.whp = c.rhp = nullptr;
  close(c.fd);
  // Reached with a valid pid only when tproc_kill has not run, as after an orderly goodbye. The
  // journal thus gets its stop record on this path too.
  if (c.type >= 0 && tpx[i].pid >= 0) {
    const int type = c.type;
    backup_tproc_info(0, type, (type == TPROC_KIV || type == TPROC_SVR) ? tpx[i].index : 0, tpx[i].pid,
                      type == TPROC_SVR ? tpx[i].svri : 0);
  }
  // A later connection may take this slot: it must not receive what was meant for this one.
  release_accum_reqs(i);
  if (saved_downi == i) saved_downi = -1;
  if (booti == i) booti = -1;
  if (downi == i) downi = -1;
  reset_slot(i);
  // Must follow the reset, because the search looks at the descriptors and would still count this
  // slot before it.
  recompute_maxi();
  return 1;
}

// --- Registries ---

int tproc_release_entry(int i) {
  // Releases the entry without judging why the process left: no dump, kill or restart. The test
  // that the entry points to slot i comes first, since pyl_del and kiv_del log an internal error
  // for an entry that is already free.
  if (i < 0 || i >= tproc_size) return -1;
  const mox_tpx_t &x = tpx[i];
  switch (tproc[i].type) {
    case TPROC_PYL:
      if (mox_pyl.tproci == i) pyl_del();
      break;
    case TPROC_KIV:
      if (x.index >= 0 && x.index < mox_kiv_count && mox_kiv[x.index].tproci == i) kiv_del(x.index);
      break;
    case TPROC_SVR:
      if (x.index >= 0 && x.index < mox_spr_count && mox_spr[x.index].tproci == i) spr_del(x.index);
      break;
    case TPROC_ADM:
      if (x.index >= 0 && x.index < MOX_ADM_SLOTS && mox_adm[x.index].tproci == i) adm_del(x.index);
      break;
    case TPROC_BOOT:
      if (booti == i) booti = -1;
      break;
    case TPROC_DOWN:
      if (downi == i) downi = -1;
      break;
    default:
      break;
  }
  return 1;
}

void down_wait_leave(tproc_t &c) {
  // The changed status takes the process out of _down_wait_check, so it cannot be counted down
  // twice, and makes a later tproc_close treat it as orderly. When nobody is left to wait for, the
  // second phase of the shutdown starts from here.
  c.status = MOX_TPROC_UNREGISTERED;
  if (down_wait_count > 0) down_wait_count--;
  if (down_wait_count == 0) start_down_phase2(0);
}

// Returns the lowest free handler number, or -1 when all are taken. ready_kivs and the shared
// curkiv go up together here and down together in kiv_del.
int kiv_add(int i) {
  for (int k = 0; k < mox_kiv_count; ++k) {
    if (mox_kiv[k].tproci >= 0) continue;
    mox_kiv[k].tproci = i;
    mox_kiv[k].nkiv_reg_safe = 0;
    ready_kivs++;
    if (_shmc.node != nullptr) _shmc.node->curkiv++;
    return k;
  }
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00121] Cannot add KIV to the table. No free slots. ");
  return -1;
}

int kiv_del(int k) {
  if (k < 0 || k >= mox_kiv_count || mox_kiv[k].tproci < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00122] Internal error. Trying to remove an invalid KIV. kivi=%d ", k);
    return -1;
  }
  mox_kiv[k].tproci = -1;
  mox_kiv[k].nkiv_reg_safe = 0;
  if (ready_kivs > 0) ready_kivs--;
  node_info_t *n = _shmc.node;
  if (n != nullptr) {
    if (n->curkiv > 0) n->curkiv--;
    // The shared per-handler counters are touched only for handler numbers below 100. During a
    // graceful shutdown the client count is left standing, while the two descriptor counters are
    // cleared regardless.
    if (k < 100) {
      const system_info_t *sys = _shmc.sysinfo;
      if (sys == nullptr || sys->graceful_down == 0) n->clicount[k] = 0;
      n->recv_clifd[k] = 0;
      n->send_clifd[k] = 0;
    }
  }
  if (_shms.tproc != nullptr) ovshm_kiv_row(_shms, k).status = 0;
  return 1;
}

int pyl_add(int i) {
  if (mox_pyl.tproci >= 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00119] Registering PYL, but it is already registered. ");
    return -1;
  }
  mox_pyl.tproci = i;
  return 1;
}

int pyl_del() {
  if (mox_pyl.tproci < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00120] Internal error. Trying to remove an invalid PYL. ");
    return -1;
  }
  mox_pyl.tproci = -1;
  if (_shms.tproc != nullptr) _shms.tproc[OVSHM_ROW_PYL].status = 0;
  return 1;
}

// Finds the server by name and, when svgno is not negative, by group too, then takes the first
// free entry of that server's range. A range of 5 to 7 admits three processes, numbered 5, 6 and
// 7. The result is that number, -1 when the range is full, or -2 when no such server is
// configured; *svrip is set only on success. The caller must store the server index in tpx, where
// spr_del looks for it.
int spr_add(int i, const char *svrname, int *svrip, int svgno) {
  if (_shmc.svr == nullptr || svrname == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00124] Register request from server failed. Response=SVR_NOT_IN_CONFIG. server=%s ",
          svrname != nullptr ? svrname : "");
    return -2;
  }
  for (int s = 0; s < mox_svr_count; ++s) {
    svr_info_t &info = _shmc.svr[s];
    if (std::strncmp(info.name, svrname, sizeof info.name) != 0) continue;
    if (svgno >= 0 && info.svgno != svgno) continue;
    for (int k = info.starti; k >= 0 && k <= info.endi && k < mox_spr_count; ++k) {
      if (mox_spr[k].tproci >= 0) continue;
      mox_spr[k].tproci = i;
      mox_svr[s].status = 1;
      info.curproc++;
      ready_sprs++;
      if (svrip != nullptr) *svrip = s;
      return k;
    }
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00123] Register request from server failed. Response=NO_SLOT_AVAILABLE. server=%s ",
          svrname);
    return -1;
  }
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00124] Register request from server failed. Response=SVR_NOT_IN_CONFIG. server=%s ",
        svrname);
  return -2;
}

int spr_del(int spri) {
  if (spri < 0 || spri >= mox_spr_count || mox_spr[spri].tproci < 0) return -1;
  const int i = mox_spr[spri].tproci;
  const int svri = (i >= 0 && i < tproc_size) ? tpx[i].svri : -1;
  if (svri >= 0 && svri < mox_svr_count && _shmc.svr != nullptr) {
    svr_info_t &s = _shmc.svr[svri];
    if (s.curproc > 0) s.curproc--;
    // When the last process of a server leaves, the server and its services are marked as not
    // available in shared memory. Services with a negative group number keep their status.
    if (s.curproc == 0) {
      s.status = 0;
      const system_info_t *sys = _shmc.sysinfo;
      if (_shmc.svc != nullptr && sys != nullptr)
        for (int v = 0; v < sys->svc_alloc_count; ++v)
          if (_shmc.svc[v].svri == svri && _shmc.svc[v].svgno >= 0) _shmc.svc[v].status = 0;
    }
  }
  if (ready_sprs > 0) ready_sprs--;
  mox_spr[spri].tproci = -1;
  return 1;
}

int adm_add(int i, const header_t *hp) {
  const int type = hp->rcode;
  // At most one tool of type 1 can be attached at a time, and a second gets -1. That differs from
  // -2, which means that all slots are taken.
  if (type == 1)
    for (const adm_t &a : mox_adm)
      if (a.tproci >= 0 && a.type == 1) return -1;
  for (int k = 0; k < MOX_ADM_SLOTS; ++k) {
    if (mox_adm[k].tproci >= 0) continue;
    mox_adm[k] = {i, type};
    return k;
  }
  return -2;
}

int adm_del(int k) {
  if (k < 0 || k >= MOX_ADM_SLOTS) return -1;
  mox_adm[k] = {-1, 0};
  return 1;
}

int get_tproci_by_spri(int spri) {
  if (spri < 0 || spri >= mox_spr_count) return -1;
  const int i = mox_spr[spri].tproci;
  return (i >= 0 && i < tproc_size && tproc[i].fd >= 0) ? i : -1;
}

int notify_spr(int kivi, int msgtype) {
  // Only processes in the registered state are told. Those that said goodbye or were told to go
  // down are passed over, and the handler number travels in the message's data.
  for (int i = 0; i <= mox_tproc_maxi; ++i)
    if (tproc[i].fd >= 0 && tproc[i].type == TPROC_SVR && tproc[i].status == MOX_TPROC_REGISTERED)
      send_to_tproc_nodata(&tproc[i], msgtype, 0, kivi, 0);
  return 1;
}

int notify_kiv(int msgtype) {
  for (int i = 0; i <= mox_tproc_maxi; ++i)
    if (tproc[i].fd >= 0 && tproc[i].type == TPROC_KIV && tproc[i].status == MOX_TPROC_REGISTERED)
      send_to_tproc_nodata(&tproc[i], msgtype, 0, 0, 0);
  return 1;
}

// --- Starting processes ---

// Children started by the manager that have not registered yet (nor ended).
static std::vector<pid_t> started_pids;

// rsno and flags affect only what is logged; the counting and the decision to restart belong to
// tproc_close. A result of 1 means a child was forked, and -1 also covers kinds that are never
// restarted from here.
int restart_tproc(int kind, int index, const char *progname, int rsno, int flags) {
  const char *kname = (kind >= 0 && kind < TPROC_COUNT) ? _ovtproc_name[kind] : "UNKNOWN";
  const char *shown = progname;
  if (kind == TPROC_SVR && _shmc.svr != nullptr && index >= 0 && index < mox_svr_count) shown = _shmc.svr[index].name;
  if (flags & MOX_FLAG_RESTART_ON_LEAVE)
    ovlog_trace("restart_tproc: requested restart of %s (%s:%d)", kname, shown != nullptr ? shown : "", index);
  else
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00125] Restarting Orvane process %s (%s:%d). Restarted %d time(s). ", kname,
          shown != nullptr ? shown : "", index, rsno);
  switch (kind) {
    case TPROC_PYL:
    case TPROC_KIV:
      return start_pyl_kiv(kind, index, progname);
    case TPROC_SVR:
      return start_svr(index);
    default:
      return -1;
  }
}

int exec_tproc_envfile(const char *path, char **argv, const char *envfile) {
  pid_t pid = fork();
  if (pid < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00129] fork failed. path=%s mox_proc.cpp:%d", path, __LINE__);
    return -1;
  }
  if (pid > 0) {
    // The pid stays listed until the process registers or ends, so that a shutdown in between can
    // still find it.
    started_pids.push_back(pid);
    return 1;
  }
  // Child: the manager's handlers would run in the new program's place until exec replaces them.
  signal(SIGTERM, SIG_DFL);
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  // A blocked-signal mask survives execve. Without this the new program would start with whatever
  // the manager had blocked at the time of the fork.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Done in the child, so the settings for one server group never reach the manager's own
  // environment or that of later children.
  if (envfile != nullptr && envfile[0] != '\0') _set_orvaneenv(envfile, nullptr);
  execve(path, argv, environ);
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00130] execve failed. path=%s mox_proc.cpp:%d", path, __LINE__);
  // _exit skips the exit handlers and stream buffers copied from the manager, which would
  // otherwise run or be written a second time.
  _exit(1);
}

// --- Periodic checks ---

int _chk_kiv(time_t now, int interval) {
  // A handler silent for interval seconds is pinged and its clock restarted; if nping_cnt is still
  // set after another interval, it is dumped and closed. With interval 30 and a last sign of life
  // at 100, the ping goes out at 130 and the dump starts at 160. An interval below 1 turns the
  // check off.
  if (interval < 1 || now < next_kiv_check) return 1;
  time_t smallest = interval;
  for (int k = 0; k < mox_kiv_count; ++k) {
    const int i = mox_kiv[k].tproci;
    if (i < 0 || i >= tproc_size || tproc[i].fd < 0) continue;
    mox_tpx_t &x = tpx[i];
    if (x.gcore_pid > 0) continue;  // already being dumped and closed
    const time_t idle = now - x.ltime;
    if (idle < interval) {
      // The next check is due when the first handler can run out of time. With interval 30 and
      // handlers idle for 10 and 25 seconds, that is 5 seconds from now.
      if (interval - idle < smallest) smallest = interval - idle;
      continue;
    }
    if (x.nping_cnt > 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00153] Restarting KIV process because the process has not responded to keepalive pings (NPING). pid=%d, chktime=%d ",
            x.pid, interval);
      if (x.pid <= 0) {
        tproc_close(i);
        continue;
      }
      // The core image is written by a child of its own so the loop goes on; the handler is
      // closed (and so killed and restarted) once the image is complete.
      pid_t g = fork();
      if (g == 0) {
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "gcore %d", x.pid);
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
          dup2(fd, 1);
          dup2(fd, 2);
        }
        execl("/bin/sh", "sh", "-c", cmd, (char *)nullptr);
        _exit(127);
      }
      if (g < 0) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00155] system(gcore) failed. pid=%d ", x.pid);
        tproc_close(i);
        continue;
      }
      // Marks the handler as being dumped, so later checks pass over it. mox_child_ended finds the
      // slot by this pid, and _gcore_check then closes it.
      x.gcore_pid = g;
      x.gcore_start = now;
      continue;
    }
    send_to_tproc_nodata(&tproc[i], NPING, 0, 0, 0);
    x.nping_cnt = 1;
    x.ltime = now;
  }
  next_kiv_check = now + smallest;
  return 1;
}

void started_forget(pid_t pid) {
  std::erase(started_pids, pid);
}

void started_kill_unregistered() {
  // Still our unreaped children, so these pids cannot have been given to anyone else.
  for (pid_t pid : started_pids) {
    ovlog_trace("killing process %d: started, never registered", (int)pid);
    kill(pid, SIGKILL);
  }
  started_pids.clear();
}

void mox_child_ended(pid_t pid, int status) {
  // A reaped pid may be given to another process by the system, so it has to leave the list before
  // anything could signal it.
  started_forget(pid);
  for (int i = 0; i <= mox_tproc_maxi; ++i) {
    mox_tpx_t &x = tpx[i];
    if (x.gcore_pid != pid || tproc[i].fd < 0) continue;
    // Only notes the result. The close, with its kill and restart, is left to _gcore_check.
    x.gcore_done = 1;
    x.gcore_status = status;
    return;
  }
}

int _gcore_check() {
  for (int i = 0; i <= mox_tproc_maxi; ++i) {
    mox_tpx_t &x = tpx[i];
    if (x.gcore_pid <= 0 || tproc[i].fd < 0) continue;
    bool failed = false;
    if (x.gcore_done) {
      // Success means a normal exit with code 0; death by a signal counts as failure. The outcome
      // affects only the warning, for the handler is closed in either case.
      failed = !(WIFEXITED(x.gcore_status) && WEXITSTATUS(x.gcore_status) == 0);
    } else if (mox_now - x.gcore_start > GCORE_TIME_LIMIT) {
      kill(x.gcore_pid, SIGKILL);
      failed = true;
    } else {
      continue;
    }
    if (failed) ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00155] system(gcore) failed. pid=%d ", x.pid);
    x.gcore_pid = 0;
    x.gcore_done = 0;
    tproc_close(i);
  }
  return 1;
}

int _down_wait_check(time_t now) {
  for (int i = 0; i <= mox_tproc_maxi; ++i) {
    tproc_t &c = tproc[i];
    // A deadline equal to now has already expired. Only processes told to go down and not yet gone
    // are looked at.
    if (c.fd < 0 || c.status != MOX_TPROC_DOWN_WAIT || c.etime > now) continue;
    mox_tpx_t &x = tpx[i];
    // The process is no longer waited for, so one that hangs cannot hold up the second phase. The
    // shutdown moves on when this brings the count to zero.
    if (down_wait_count > 0) down_wait_count--;
    const char *name = mox_tproc_name(i);
    if (c.type == TPROC_SVR) {
      if (_shmc.svr != nullptr && x.svri >= 0 && x.svri < mox_svr_count) name = _shmc.svr[x.svri].name;
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00137] Down wait time expired. Orvane server process has not responded to the down request in time. name=%s, svri=%d, pid=%d ",
            name, x.svri, x.pid);
      _debug_dump(i, spr_debug_row(x.index));
    } else {
      ovlog(_orvane_my_logger, OVLOG_WARN,
            "[MOX-00138] Down wait time expired. Orvane tproc process has not responded to the down request in time. name=%s, svri=%d, pid=%d ",
            name, x.svri, x.pid);
      _debug_dump(i, stat_debug_row(c.type == TPROC_KIV ? x.index + 2 : 1));
    }
    send_downmsg_to_tproc(i, 1);
    if (down_wait_count == 0) {
      start_down_phase2(0);
      break;
    }
  }
  return 1;
}

int _debug_dump(int i, const void *ring) {
  if (ring == nullptr || i < 0 || i >= tproc_size) return -1;
  const auto *d = static_cast<const debug_info_t *>(ring);
  // Nothing is logged unless the process left trace entries and a signal number. The result 0
  // tells this apart from -1 for a missing row or a bad slot.
  if (d->index == 0 || d->signo == 0) return 0;
  // Each trace word takes 9 characters, a colon and eight hex digits, for up to 128 words; the
  // other 128 bytes hold the heading.
  char text[128 * 9 + 128];
  int n = std::snprintf(text, sizeof text, "DI:%d(%d:%d:%d:%d):%08X:%08X", tproc[i].type, tpx[i].subtype, tpx[i].pid,
                        tproc[i].status, tpx[i].index, d->index, (unsigned)d->signo);
  const uint32_t count = d->index < 128 ? d->index : 128;
  // The index counts all entries ever written, so past 128 the oldest is the next one to be
  // overwritten. At 130 the walk starts at entry 2 and wraps round to entry 1; at 5 it covers
  // entries 0 to 4.
  const uint32_t first = d->index < 128 ? 0 : d->index % 128;
  for (uint32_t k = 0; k < count && n > 0 && n < (int)sizeof text - 10; ++k) {
    const uint32_t w = d->stack[(first + k) % 128].line;
    if (w != 0) n += std::snprintf(text + n, sizeof text - (size_t)n, ":%08X", w);
  }
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00139] Debug dump. %s ", text);
  return 1;
}

int mox_exit_check() {
  // While a shutdown tool is still connected the manager stays, and 0 tells the caller to go on.
  // tproc_del clears downi when that connection ends.
  if (downi >= 0) return 0;
  // A process restarted just before the shutdown, not yet registered, would outlive the node.
  started_kill_unregistered();
  mox_pidfile_close();
  // Nothing may record a process after this: backup_tproc_info opens the journal again when it is
  // closed and would leave a new PID file behind.
  mox_pidfile_remove();
  mox_normal_end(0);
}

// --- The manager socket ---

int mox_listen_for_proc() {
  const node_info_t *n = node();
  if (n == nullptr) return -1;
  std::string dir = n->pathdir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  _orvane_create_dir(dir.c_str(), MOX_PATHDIR_MODE);
  const std::string path = dir + "moxd";
  int fd = _tproc_listen(path.c_str(), n->listenbacklog > 0 ? n->listenbacklog : 128, n->ipc_sendbufsize,
                         n->ipc_recvbufsize, nullptr);
  if (fd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[MOX-00105] _tproc_listen failed. path=%s ", path.c_str());
    return -1;
  }
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  mox_listen_fd = fd;
  // Opening the journal removes an earlier PID file. With no journal open yet, the record
  // therefore waits until the socket is listening, so that a failed start leaves the existing file
  // alone.
  backup_tproc_info(1, TPROC_MOX, 0, (int)getpid(), 0);
  return 1;
}

void remove_node_socket_files() {
  const node_info_t *n = node();
  // With an empty directory the names below would be relative and remove files from the current
  // directory.
  if (n == nullptr || n->pathdir[0] == '\0') return;
  std::string dir = n->pathdir;
  if (dir.back() != '/') dir += '/';
  unlink((dir + "pyld").c_str());
  // The handlers' own sockets ("kivd" and the handler index, three digits).
  for (int k = 0; k < n->kiv && k < 1000; k++) {
    char name[16];
    snprintf(name, sizeof(name), "kivd%03d", k);
    unlink((dir + name).c_str());
  }
}

void mox_close_listen() {
  // The socket file is removed only by a process that was listening itself. A repeated call, or
  // one after a failed start, leaves the path untouched.
  if (mox_listen_fd < 0) return;
  close(mox_listen_fd);
  mox_listen_fd = -1;
  const node_info_t *n = node();
  if (n == nullptr) return;
  std::string path = n->pathdir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "moxd";
  unlink(path.c_str());
}
