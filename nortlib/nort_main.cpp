// The library's program entry: options, registration with the manager and every handler, the
// service table, the user's start hook and the main loop. Control messages, restart and the
// graceful stop are the framework's; the stop hook reaches the user's ovSvrDone.
#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "nort.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovhooks.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovversion.h"

// Exported hook pointers: SvrInit and SvrDone reach the hooks by symbol, so a program's own
// definitions replace the library's; SvcTimeout and UserMain are kept for old programs and never called.
extern "C" {
int (*SvrInit)(int, char **) = nullptr;
int (*SvrDone)() = nullptr;
void *SvcTimeout = nullptr;
void *UserMain = nullptr;
}

int nort_web = 0;
unsigned nort_request_count = 0;
// Set by option -D; nort_report then also writes its text to standard error.
bool nort_debug_mode = false;

namespace {

// Owns the characters my_svrname points to, so it must not change without setting that pointer
// again.
std::string svrname_store;

// SvrDone stays null in a server that is not a web server, hence the test.
void call_svrdone() {
  if (SvrDone != nullptr) SvrDone();
}

// Registers the whole table in one message, then looks up the index of each service. Names lie in
// slots of NORT_SVC_NAME bytes, entry 2 starting at 2 * NORT_SVC_NAME; a longer name is cut, and
// the zero fill supplies its NUL.
int svc_register(_svc_t *tab, int n) {
  std::string body((size_t)n * NORT_SVC_NAME, '\0');
  for (int k = 0; k < n; ++k) std::strncpy(body.data() + k * NORT_SVC_NAME, tab[k].name, NORT_SVC_NAME - 1);
  const int fd = srv_mox_tproc.fd;
  const int fl = fcntl(fd, F_GETFL);
  // The request and its answer are handled in blocking mode, with at most 60 seconds for the
  // answer. The old flags are put back before the result is judged, so the failure returns below
  // leave the connection as it was.
  fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  const int w = _ovsend_procmsg_data(fd, SVC_REGISTER, my_svri, n, 0, (int)body.size(), body.data());
  header_t *answer = w > 0 ? _ovread_procmsg_sync_timeout(fd, 60) : nullptr;
  fcntl(fd, F_SETFL, fl);
  if (answer == nullptr) {
    nort_report("SVR0163: svc register error:(%d) %s", errno, std::strerror(errno));
    return -1;
  }
  const int type = answer->msgtype;
  OVMEM_FREE(answer);
  if (type != ovmsg_reply_ok(SVC_REGISTER)) {
    nort_report("SVR0164: svc register error:(%d) %s", errno, std::strerror(errno));
    return -1;
  }
  // The manager's consent alone is not enough: each name must now be found in shared memory, which
  // also gives the index to store.
  for (int k = 0; k < n; ++k) {
    const int svci = _find_svci_by_svc(tab[k].name);
    if (svci < 0) {
      nort_report("SVR0164: no such svc(%s) in shm", tab[k].name);
      return -1;
    }
    tab[k].svci = svci;
  }
  return 1;
}

// The library's loop: wait, then serve the handler connections and the manager channel.
[[noreturn]] void main_loop() {
  time_t prev = _current_time;
  for (;;) {
    if (srv_wait() < 0) {
      // An interrupted wait is normal and not reported. Other errors are reported, and the process
      // ends only if the wait's parameters prove invalid.
      if (errno != EINTR) {
        nort_report("SVR0001: internal select error:(%d) %s", errno, std::strerror(errno));
        if (_is_valid_select_param() < 0) htsvr_abend();
      }
      // Done on this path too, because a signal is what interrupts a wait.
      srv_signal_work();
      wnewset = wallset;
      continue;
    }
    srv_signal_work();
    // True once the clock has passed the second of the last such pass, so several passes within
    // one second give it at most once.
    const bool moved = _current_time > prev;
    srv_service_links(moved);
    if (moved) prev = _current_time;
  }
}

}  // namespace

// Gives 1 to go on and -1 to stop. It leaves optind at the first argument that is not an option,
// which nort_main needs for the start hook.
int nort_parse_args(int argc, char **argv) {
  bool have_s = false, have_i = false;
  // Silences getopt's own messages; unknown options are reported below and do not stop the start.
  opterr = 0;
  optind = 1;
  int ch;
  while ((ch = getopt(argc, argv, "s:b:e:o:g:DI:Vv")) != -1) {
    switch (ch) {
      case 's':
        svrname_store = optarg;
        my_svrname = svrname_store.data();
        have_s = true;
        break;
      case 'I':
        std::snprintf(server_id, sizeof server_id, "%s", optarg);
        have_i = true;
        break;
      case 'g': _ft_svgno = std::atoi(optarg); break;
      // Text that is not a number gives 0, and then no boot process is signalled.
      case 'b': _bootpid = std::atoi(optarg); break;
      case 'e':
      case 'o':
        // Longer values would be cut into another path: refused instead.
        if (std::strlen(optarg) >= SRV_EO_SIZE) {
          nort_stderr("SVR0019: CLOPT -e/-o option error");
          break;
        }
        std::snprintf(ch == 'e' ? eo_stderr : eo_stdout, SRV_EO_SIZE, "%s", optarg);
        break;
      case 'D': nort_debug_mode = true; break;
      case 'V':
      case 'v':
        std::printf("%s\n", ov_version_text());
        std::fflush(stdout);
        srv_exit_fn(0);
        return -1;
      default:
        nort_report("SVR0101: unrecognized option: -%c %s", optopt != 0 ? optopt : ch,
                    optind - 1 < argc && optind >= 1 ? argv[optind - 1] : "");
        break;
    }
  }
  if (!have_s || !have_i) {
    nort_stderr("SVR0102: no stand-alone server boot is allowed");
    return -1;
  }
  return 1;
}

// Fills in each entry's service index. An entry marked -100 may be missing from shared memory and
// be registered now; any other missing one is an error.
int nort_map_svctab(_svc_t *tab, int n) {
  int unregistered = 0, addable = 0;
  for (int k = 0; k < n; ++k) {
    const int svci = _find_svci_by_svc(tab[k].name);
    // Counted before the index overwrites the mark.
    if (tab[k].svci == -100) ++addable;
    if (svci >= 0) {
      tab[k].svci = svci;
      continue;
    }
    if (tab[k].svci != -100) {
      nort_report("SVR0161: no such svc(%s) in shm", tab[k].name);
      return -1;
    }
    tab[k].svci = svci;
    ++unregistered;
  }
  const svr_info_t *s = _shmc.svr != nullptr && my_svri >= 0 ? &_shmc.svr[my_svri] : nullptr;
  // In this state nothing is registered: the table is good only if every service was found.
  if (s != nullptr && s->status == 1) return unregistered == 0 ? 1 : -1;
  // Without marked entries, all services have been found by now.
  if (addable == 0) return 1;
  return svc_register(tab, n);
}

void nort_exit_now(int status) {
  htsvr_shutdown();
  srv_exit_fn(status);
  // Ends the process even if srv_exit_fn returns, without running exit handlers.
  _exit(status);
}

// In the run phase this only files the request and returns, so the caller goes on; before that
// phase it does not return.
void nort_graceful_down() {
  if (_orvane_init_phase == SRV_PHASE_RUN) {
    spr_down_request(nullptr);
    return;
  }
  // Before the loop runs nothing waits for the handlers' answers: leave at once.
  call_svrdone();
  spr_down_request_sw = 1;
  tproc_t *t = &srv_mox_tproc;
  if (t->fd >= 0) {
    // The wait for the answer is limited to 5 seconds, and any answer will do. The old flags are
    // not restored because the process ends here.
    const int fl = fcntl(t->fd, F_GETFL);
    fcntl(t->fd, F_SETFL, fl & ~O_NONBLOCK);
    if (_ovsend_procmsg_nodata(t->fd, UNREGISTER, 0, 0, 0) > 0) {
      header_t *answer = _ovread_procmsg_sync_timeout(t->fd, 5);
      if (answer != nullptr) OVMEM_FREE(answer);
    }
  }
  _htsvr_normal_end();
  srv_exit_fn(0);
  _exit(0);
}

int nort_main(int argc, char **argv) {
  srv_install_hooks();
  ovlog_set_profile(OVLOG_PROFILE_NORTLIB, OVLOGGER_SERVER);
  ovlog_init("NORT", (int)getpid());
  ovlog_set_time_ptr(&_current_time);
  _orvane_my_tproc = TPROC_SVR;
  my_pid = (int)getpid();
  _orvane_init_phase = SRV_PHASE_NONE;
  _current_time = std::time(nullptr);
  if (nort_parse_args(argc, argv) < 0) return 1;

  int addable = 0;
  // Must come before nort_map_svctab, which replaces the -100 marks.
  for (int k = 0; k < _svc_tab_size; ++k)
    if (_svc_tab[k].svci == -100) ++addable;
  srv_reg_input2 = addable;
  srv_request_handler = ovsvc_request_msg;
  srv_error_reply_handler = nort_error_reply;
  srv_client_closed_handler = [](srv_kivc_t *c, header_t *hp) {
    // Clears the connection's pointer if it refers to the block freed next, so it is not left
    // dangling.
    if (c->rhp == hp) c->rhp = nullptr;
    OVMEM_FREE(hp);
    return 1;
  };
  srv_session_msg_handler = nort_session_notice;
  srv_stop_hook = call_svrdone;

  const int r = init_htsvr_common("SVR");
  if (r < 0) {
    static const char *const why[] = {"SVR0024: register to MOX error", "SVR0008: can't attach shared memory",
                                      "SVR0011: internal error in init kivc", "SVR0016: register to KIV error",
                                      "SVR0011: internal error in init kiv"};
    // Codes -1 to -5 select entries 0 to 4, so -3 gives the kivc text; anything lower takes the
    // last one.
    nort_stderr("%s", why[(-r - 1) < 5 ? -r - 1 : 4]);
    htsvr_abend();
    return r;
  }
  const svr_info_t &svr = _shmc.svr[my_svri];
  if ((svr.svrtype & 0xff00) == 0) {
    nort_stderr("SVR0011: SVRTYPE is not defined correctly in config");
    htsvr_abend();
    return -1;
  }
  nort_web = (svr.svrtype & NORT_WEB_SVRTYPES) != 0;
  if (nort_map_svctab(_svc_tab, _svc_tab_size) < 0) {
    nort_stderr("SVR0010: internal error in svc_tab");
    htsvr_abend();
    return -1;
  }

  // Cleared first, so a server that is not a web server runs without either hook.
  SvrInit = nullptr;
  SvrDone = nullptr;
  SvcTimeout = nullptr;
  UserMain = nullptr;
  if (nort_web) {
    SvrInit = ovSvrInit;
    SvrDone = ovSvrDone;
  }
  // The hook sees the program name and the arguments left after the library's options.
  const int first = optind;
  // The slot before the first remaining argument is reused for the program name. For "srv -s pay
  // -I x a b", argc is 7 and optind 5, so the hook gets 3 arguments: srv, a, b. Overwriting that
  // slot does no harm, as the option values were copied or converted.
  char **hook_argv = argv + first - 1;
  hook_argv[0] = argv[0];
  const int hook_argc = argc - first + 1;
  // Lets the hook run getopt over its own arguments from the start.
  optind = 1;
  if (SvrInit != nullptr) {
    const int rc = SvrInit(hook_argc, hook_argv);
    if (rc < 0) {
      nort_report("SVR0093:(INFO) SVR %s (%d/%d) svrinit fail: %d", my_svrname, my_svri, my_spri, rc);
      // The run phase is set further down, so this ends the process. It calls SvrDone on the way,
      // which must therefore cope with a start that failed halfway.
      nort_graceful_down();
    }
  }
  optind = 1;

  struct sigaction sa{};
  // Installed after the hook, so it replaces a SIGALRM handler set there. With no SA_RESTART flag,
  // an alarm can interrupt a blocking call with EINTR.
  sa.sa_handler = nort_on_alarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  srv_filt_init(nort_send_filter_reply);
  // Comes after the start hook, so the boot process is not signalled for a server whose hook
  // failed.
  if (_bootpid > 0) _orvane_signal_boot(_bootpid);
  _orvane_init_phase = SRV_PHASE_RUN;
  // The hook may have run for long; main_loop takes its starting time from this value.
  _current_time = std::time(nullptr);
  main_loop();
}
