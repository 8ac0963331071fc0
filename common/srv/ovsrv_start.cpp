// Start-up of a script server: options, the -e/-o redirection, registration with the manager,
// the shared memory, the process's own slot and the connections to every running handler.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ovalog.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovlog.h"
#include "ovmime.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovnode_secret.h"
#include "ovshm_attach.h"
#include "ovsrv.h"
#include "ovstatus.h"
#include "ovversion.h"

// Brings a script server from its command line to a state where it can serve requests.
// srv_program_start sets up logging, pid and clock, parses the options and runs init_htsvr_common,
// which registers with the manager, attaches the shared memory, claims the process's slot and
// connects to the handlers. The order matters: registration yields the shared memory keys and the
// process's indexes, and the configuration, macros and log directories are read from that memory.
// _orvane_init_phase rises along the way, and on failure htsvr_abend unwinds from the phase
// reached. The last functions deal with a failed wait and with lost standard streams.
char *my_svrname = nullptr;
char server_id[256] = "";
int _ft_svgno = -1;
int _bootpid = -1;
int my_pid = 0;
int my_svri = -1;
int my_spri = -1;
int my_svgno = -1;
int my_svgi = -1;
char *my_hostname = nullptr;
int _mox_fd = -1;
int _orvane_init_phase = SRV_PHASE_NONE;
time_t _current_time = 0;
const char *htsvr_type = "CRAVEL";
char eo_stdout[SRV_EO_SIZE] = "";
char eo_stderr[SRV_EO_SIZE] = "";
// Sent to the manager as input2 of the registration, so a program that needs another value must
// set it before init_htsvr_common runs.
int srv_reg_input2 = 0;
// Sleeping and exiting go through pointers that can be replaced. A replacement for exit may
// return, which is why callers still return a value after it.
unsigned (*srv_sleep_fn)(unsigned) = sleep;
void (*srv_exit_fn)(int) = std::exit;

namespace {

std::string svrname_store;

// A whole decimal (base 10) or C-style (base 0) integer; false for anything else.
bool parse_int(const char *text, int base, int *out) {
  // An empty text is refused here because strtol would read it as 0 and leave end at the
  // terminating NUL, which looks like success.
  if (text == nullptr || *text == '\0') return false;
  char *end = nullptr;
  // strtol reports overflow through errno and does not reset it on success, so a stale value would
  // make a good number fail.
  errno = 0;
  const long v = std::strtol(text, &end, base);
  // Text after the digits fails the whole value: "12x" is refused, not read as 12. With base 0,
  // "0x10" gives 16 and "010" gives 8. On failure *out keeps its old value.
  if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *out = (int)v;
  return true;
}

bool bad_number(int ch, const char *value) {
  ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00173] Invalid number for command-line option -%c. value=%s ", ch, value);
  return false;
}

// Null until registration has set my_svri and the shared memory is attached; callers then fall
// back to defaults.
const svr_info_t *my_svr() {
  return _shmc.svr != nullptr && my_svri >= 0 ? &_shmc.svr[my_svri] : nullptr;
}

// The base directory of relative -e/-o paths: the SERVER's, else its group's, else the node's
// UsrLogDir.
const char *usrlog_base() {
  const svr_info_t *s = my_svr();
  if (s != nullptr && s->usrlog_dir[0] != '\0') return s->usrlog_dir;
  if (s != nullptr && _shmc.svg != nullptr && s->svgno >= 0 && _shmc.svg[s->svgno].usrlog_dir[0] != '\0')
    return _shmc.svg[s->svgno].usrlog_dir;
  return _shmc.node != nullptr ? _shmc.node->usrlog_dir : "";
}

// Points descriptor target (1 or 2) at the file named by value, after macro expansion. Until the
// dup2 succeeds the old stream stays in place, so a failure returns -1 and output goes on where it
// went before.
int redirect(const char *value, int target) {
  char expanded[SRV_EO_PATH_SIZE];
  char path[SRV_EO_PATH_SIZE];
  if (parse_clopt_macros(value, expanded, sizeof expanded) < 0) return -1;
  int n;
  if (expanded[0] == '/') {
    n = std::snprintf(path, sizeof path, "%s", expanded);
  } else {
    const char *base = usrlog_base();
    const size_t bl = std::strlen(base);
    // A slash is added where the base lacks one: "/logs" and "a.txt" give "/logs/a.txt", as does
    // "/logs/". An empty base adds none, which leaves the path relative to the working directory.
    n = std::snprintf(path, sizeof path, "%s%s%s", base, bl > 0 && base[bl - 1] != '/' ? "/" : "", expanded);
  }
  // snprintf returns the length it needed, so a result equal to the buffer size already means the
  // path was cut.
  if (n < 0 || n >= (int)sizeof path) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00172] Value of -e/-o is too long. value=%s ", value);
    return -1;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  // A missing directory is created and the open tried once more. The result of the creation is not
  // looked at, since the second open decides. A slash at position 0 is the root and needs no
  // creating.
  if (fd < 0 && errno == ENOENT) {
    std::string dir(path);
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      dir.resize(slash);
      _orvane_create_dir(dir.c_str(), 0777);
    }
    fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  }
  if (fd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00112] Failed to open file. path=%s ", path);
    return -1;
  }
  // The copy made by dup2 does not inherit O_CLOEXEC, so the stream stays open across an exec
  // while fd itself would not.
  if (dup2(fd, target) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00113] dup2 failed. fd1=%d, fd2=%d ovsrv_start:%d", fd, target,
                __LINE__);
    close(fd);
    return -1;
  }
  close(fd);
  // A stdout that leads to a file is fully buffered by default; line buffering lets each finished
  // line reach the log without waiting for a full buffer.
  if (target == 1)
    setvbuf(stdout, nullptr, _IOLBF, 0);
  else
    setvbuf(stderr, nullptr, _IONBF, 0);
  return 1;
}

}  // namespace

// Returns 1 when the options are usable and -1 otherwise. Both -s and -I must be given; -D and -T
// are accepted and ignored.
int _parse_args(int argc, char **argv) {
  bool have_s = false, have_i = false;
  opterr = 0;
  optind = 1;
  int ch;
  while ((ch = getopt(argc, argv, "b:s:g:e:o:DI:VvT:l:")) != -1) {
    switch (ch) {
      case 's':
        // optarg is copied into a string with static lifetime, and my_svrname points into it. A
        // repeated -s may move the buffer, so the pointer is taken anew.
        svrname_store = optarg;
        my_svrname = svrname_store.data();
        have_s = true;
        break;
      case 'I':
        std::snprintf(server_id, sizeof server_id, "%s", optarg);
        have_i = true;
        break;
      case 'g':
        // bad_number logs and returns false, so a malformed number ends the parse with -1.
        if (!parse_int(optarg, 10, &_ft_svgno)) return bad_number(ch, optarg) ? 1 : -1;
        break;
      case 'b':
        if (!parse_int(optarg, 10, &_bootpid)) return bad_number(ch, optarg) ? 1 : -1;
        break;
      case 'e':
      case 'o': {
        // The values are kept in 256-byte fields; a longer one would be cut into another path.
        if (std::strlen(optarg) >= SRV_EO_SIZE) {
          ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00172] Value of -%c is too long. length=%d, limit=%d ", ch,
                (int)std::strlen(optarg), SRV_EO_SIZE - 1);
          return -1;
        }
        std::snprintf(ch == 'e' ? eo_stderr : eo_stdout, SRV_EO_SIZE, "%s", optarg);
        break;
      }
      case 'l': {
        int level;
        if (!parse_int(optarg, 0, &level)) return bad_number(ch, optarg) ? 1 : -1;
        ovlog_set_boot_loglevel(level);
        break;
      }
      case 'D':
      case 'T': break;
      case 'V':
      case 'v':
        std::printf("%s (descriptor set size unlimited, event mechanism poll)\n", ov_version_text());
        std::fflush(stdout);
        srv_exit_fn(0);
        return -1;
      default:
        // getopt returns '?' for an unknown option or a missing value and leaves the letter in
        // optopt.
        ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00101] Unknown command-line option -%c ", optopt != 0 ? optopt : ch);
        return -1;
    }
  }
  if (!have_s || !have_i) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00102] Cannot start server in standalone mode. (%s:%s) ",
          have_i ? server_id : "", have_s ? my_svrname : "");
    return -1;
  }
  return 1;
}

// Copies value to out with each known $(NAME) replaced. With my_svri 3 and my_pid 812,
// "log.$(SVRI).$(PID)" becomes "log.3.812". Returns -1 and leaves out untouched if the result does
// not fit in room.
int parse_clopt_macros(const char *value, char *out, int room) {
  std::string r;
  const svr_info_t *s = my_svr();
  for (const char *p = value; *p != '\0';) {
    // A "$(" without a closing parenthesis is no macro and is copied character by character.
    const char *close = p[0] == '$' && p[1] == '(' ? std::strchr(p + 2, ')') : nullptr;
    if (close == nullptr) {
      r += *p++;
      continue;
    }
    const std::string name(p + 2, close);
    char buf[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    const bool have_tm = localtime_r(&now, &tm) != nullptr;
    if (name == "SVR") {
      r += my_svrname != nullptr ? my_svrname : "";
    } else if (name == "SVRI") {
      r += std::to_string(my_svri);
    } else if (name == "SPRI") {
      r += std::to_string(my_spri);
    } else if (name == "SPRMIN") {
      r += std::to_string(s != nullptr ? s->minproc : 0);
    } else if (name == "SPRMAX") {
      r += std::to_string(s != nullptr ? s->maxproc : 0);
    } else if (name == "SPRN") {
      // The process's place within its own server: slot 12 of a server whose slots start at 10
      // gives 2.
      r += std::to_string(s != nullptr ? my_spri - s->starti : my_spri);
    } else if (name == "PID") {
      r += std::to_string(my_pid);
    } else if (name == "DATE") {
      // Month, day, year: 5 March 2024 gives 03052024. The fallback of zeros has the same width.
      if (have_tm) std::snprintf(buf, sizeof buf, "%02d%02d%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
      r += have_tm ? buf : "00000000";
    } else if (name == "TIME") {
      if (have_tm) std::snprintf(buf, sizeof buf, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      r += have_tm ? buf : "000000";
    } else {
      r.append(p, close + 1);  // unknown macros stay as written
    }
    p = close + 1;
  }
  // A result of exactly room characters is refused too, as the terminating NUL needs a place.
  if ((int)r.size() >= room) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00172] Value of -e/-o is too long. value=%s ", value);
    return -1;
  }
  std::memcpy(out, r.c_str(), r.size() + 1);
  return 1;
}

// Needs the shared memory attached, because macros and the base directory come from it. A failure
// on stdout returns before stderr is tried.
int flag_eo_control(const char *) {
  if (eo_stdout[0] != '\0' && redirect(eo_stdout, 1) < 0) return -1;
  if (eo_stderr[0] != '\0' && redirect(eo_stderr, 2) < 0) return -1;
  return 1;
}

int srv_register_mox(mox_reg_t *reg) {
  int r = -1;
  for (int attempt = 1; attempt <= SRV_CONNECT_TRIES; ++attempt) {
    r = _register_to_mox_once(reg);
    if (r > 0) return r;
    if (attempt == SRV_CONNECT_TRIES) break;
    // The first wait depends on the pid, so processes started together do not all come back in the
    // same second: pid 812 waits 812 % 5 + 1 = 3 seconds. Later waits are 5 seconds.
    const int wait = attempt == 1 ? my_pid % 5 + 1 : 5;
    ovlog_errno(_orvane_my_logger, OVLOG_FATAL,
                "[COM-00104] Failed to register with MOX. Will retry(%d) in %d seconds. n=%d", attempt, wait, r);
    srv_sleep_fn((unsigned)wait);
    // The logger takes its time from this variable, which nothing else refreshes during the sleep.
    _current_time = std::time(nullptr);
  }
  ovlog(_orvane_my_logger, OVLOG_FATAL, "[COM-00231] Failed to reconnect(%d) to MOX. Terminating this process. ",
        SRV_CONNECT_TRIES - 1);
  // A result of 0 is turned into -1, because the caller tests for negative values.
  return r < 0 ? r : -1;
}

namespace {

// The process's own slot: pid, breadcrumb ring and, when its logger keeps one, the in-memory ring.
void claim_own_slot() {
  spr_stat_t &row = _shms.spr[my_spri];
  row.pid = my_pid;
  row.pstime = _current_time;
  // The slot may hold marks of an earlier process. They are wiped before _shms_debug is set, as
  // signal handlers write through that pointer from then on.
  std::memset(&row.debug, 0, sizeof row.debug);
  _shms_debug = &row.debug;
  const svr_info_t *s = my_svr();
  if (s == nullptr || _shmc.loglevel == nullptr) return;
  const int logger = ovlog_get_logger_from_type(TPROC_SVR, s->svrtype);
  if (logger < 0) return;
  const loglevel_info *lg = &_shmc.loglevel[logger];
  const int lines = ovshm_ring_lines(lg);
  if (lines <= 0 || _shmt.svr_log == nullptr) return;
  row.inmemory_log = {0, 0, logger, 0};
  _shms_inmemory_info = &row.inmemory_log;
  // Each process has lines * 256 bytes in its server's area. With 100 lines, slot 12 and a first
  // slot of 10, the offset is 100 * 256 * 2 = 51200, plus 1. The cast keeps the product from
  // overflowing an int.
  _shmt_inmemory_data = _shmt.svr_log + s->inmemory_index + (int64_t)lines * 256 * (my_spri - s->starti) + 1;
}

void conf_from_image() {
  const node_info_t *n = _shmc.node;
  const svr_info_t *s = my_svr();
  srv_conf.kiv = n->kiv;
  // At least 1, since this count bounds the loops that connect to a handler; with 0 no connection
  // would be opened.
  srv_conf.svrcpc = s != nullptr && s->svrcpc > 0 ? s->svrcpc : 1;
  std::snprintf(srv_conf.pathdir, sizeof srv_conf.pathdir, "%s", n->pathdir);
  srv_conf.sndbuf = n->svr_ipc_sendbufsize;
  srv_conf.rcvbuf = n->svr_ipc_recvbufsize;
  srv_conf.spr_stride = n->maxsprs + n->totalcpc;
  srv_conf.use_old_flow = n->use_old_server_flowcontrol;
  srv_conf.flow_to_client = n->flow_control_cravel_to_client;
  srv_conf.flow_control = s != nullptr ? s->flow_control : 0;
  srv_conf.maxrequests = s != nullptr ? s->maxrequests : 0;
}

}  // namespace

// Returns 1, or a negative value that differs by stage from the shared memory onwards (-2 to -5).
// It releases nothing itself: the caller must run the unwind, which relies on the phase set here
// after each stage.
int init_htsvr_common(const char *procname) {
  htsvr_type = procname;
  _orvane_prefer_ipv6_init();
  signal_control();
  allset.clear();
  wnewset.clear();

  mox_reg_t reg{};
  reg.svrname = my_svrname;
  reg.procname = procname;
  reg.input1 = _ft_svgno;
  reg.input2 = srv_reg_input2;
  const int r = srv_register_mox(&reg);
  if (r < 0) return r;
  // The reply carries the server's index in id3 and the process slot in id2; swapping them would
  // claim another process's row.
  my_svri = reg.id3;
  my_spri = reg.id2;
  srandom((unsigned)my_pid);
  _orvane_init_phase = SRV_PHASE_MOX;

  _mox_fd = reg.moxfd;
  srv_mox_tproc.fd = _mox_fd;
  srv_mox_tproc.type = TPROC_MOX;
  srv_mox_tproc.status = 1;
  tproc = &srv_mox_tproc;
  tproc_size = 1;
  mox_tprocp = &srv_mox_tproc;
  srv_watch(_mox_fd);
  // The loop must not stall on the manager, so the channel is non-blocking from here. The orderly
  // leave and the final flush switch it back.
  fcntl(_mox_fd, F_SETFL, fcntl(_mox_fd, F_GETFL) | O_NONBLOCK);
  _ovset_fd(_mox_fd, 1);
  _orvane_init_phase = SRV_PHASE_CHANNEL;

  if (_init_shm_sub(reg.shmkey, reg.shmkey2, reg.shmsize) < 0 || _shmc.node == nullptr || _shms.spr == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00105] Failed to attach to the shared memory. ");
    return -2;
  }
  _orvane_init_phase = SRV_PHASE_SHM;
  // Digest nonces are sealed with the node's secret, so one issued in a handler's challenge
  // verifies here and one issued here verifies in any handler.
  ov_node_secret_attach(reg.shmkey + OV_NODE_SECRET_KEY_OFFSET);
  my_nodeno = _shmc.node->no;
  my_hostname = _shmc.node->hostname;
  const svr_info_t *s = my_svr();
  my_svgno = s != nullptr ? s->svgno : -1;
  // Keeps the low 16 bits of the group number: 65539 gives 3.
  my_svgi = my_svgno & 0xffff;
  claim_own_slot();
  conf_from_image();

  if (srv_init_tables() < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00107] Internal error. Failed to initialize KIV connection. ");
    return -3;
  }
  for (int k = 0; k < srv_conf.kiv; ++k) {
    // Handlers not in status 1 are passed over; a later KIV_REGISTER_NOTIFY makes
    // kiv_register_notify connect to them.
    if (ovshm_kiv_row(_shms, k).status != 1) continue;
    for (int c = 0; c < srv_conf.svrcpc; ++c)
      if (_kiv_connect_nb(k, c) < 0) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00111] Failed to register with KIV. ");
        return -4;
      }
  }
  _orvane_init_phase = SRV_PHASE_KIV;

  _init_htlog();
  // Runs before _set_id, so the log files are opened under the identity the process started with.
  // A failure in either is logged and start-up goes on.
  if (flag_eo_control(my_svrname) < 0)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00108] Error while processing command-line options -e and/or -o. ");
  if (_set_id(_shmc.node->user, _shmc.node->group) < 0)
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00109] Error while setting UID and GID for user=%s, group=%s. ",
          _shmc.node->user, _shmc.node->group);
  if (compile_uri_ext_regexp() < 0 || compile_access_regexp() < 0) return -5;
  init_mimetypes_config();
  _init_authent();
  return 1;
}

int srv_program_start(int argc, char **argv, const char *procname, int logger) {
  ovlog_set_profile(OVLOG_PROFILE_SERVER, logger);
  ovlog_init(procname, (int)getpid());
  ovlog_set_time_ptr(&_current_time);
  _orvane_my_tproc = TPROC_SVR;
  // Set before registration, which uses the pid for its first wait; the random seed and the slot
  // need it too.
  my_pid = (int)getpid();
  _orvane_init_phase = SRV_PHASE_NONE;
  _current_time = time(nullptr);
  // Nothing has been acquired at this point, so a bad command line returns without an unwind.
  if (_parse_args(argc, argv) < 0) return -1;
  if (init_htsvr_common(procname) < 0) {
    htsvr_abend();
    return -1;
  }
  return 1;
}

void srv_detach_stdio() {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  // If a standard descriptor was closed beforehand, open may have returned 0, 1 or 2 itself.
  // Closing that number would undo the redirection, so higher ones alone are closed.
  if (in > 2) close(in);
  if (out > 2) close(out);
}

// Must be called straight after the failed wait, while errno is still its own. The first EIO swaps
// the standard streams for /dev/null and sets the caller's flag; a second one is treated as an
// ordinary failure. EINTR is expected, as signals interrupt the wait.
void srv_wait_failed(bool *eio_detached, const char *interrupted, const char *failed, const char *fatal,
                     int fatal_level) {
  if (errno == EIO && !*eio_detached) {
    *eio_detached = true;
    srv_detach_stdio();
  } else if (errno == EINTR) {
    ovlog_errno(_orvane_my_logger, OVLOG_DEBUG, "%s", interrupted);
  } else {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "%s", failed);
    if (_is_valid_select_param() < 0) {
      ovlog_errno(_orvane_my_logger, fatal_level, "%s", fatal);
      ovlog_quit();
    }
  }
}
