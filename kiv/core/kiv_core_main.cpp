// The handler's life: start-up in a fixed order recorded as phases, the main loop, and the
// unwind that undoes exactly what the recorded phase says was built.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kiv.h"
#include "kiv_core_hooks.h"
#include "kiv_core_cmd.h"
#include "kiv_core_listen.h"
#include "kiv_core_timer.h"
#include "ovboot_report.h"
#include "ovcfg_lookup.h"
#include "ovcharset.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmime.h"
#include "ovnet.h"
#include "ovnode_secret.h"
#include "ovproc.h"
#include "ovshm_attach.h"

int _orvane_init_phase = KIV_PHASE_NONE;
pid_t _mypid = 0;
int bootpid = -1;
int _mox_fd = -1;
int my_kivi = 0;
int kiv_restart = 0;
int _my_domain_id = 0;
int my_nkivno = 0;
int start_svci = 0;

svc_stat_t *kiv_svc_row(int svci) {
  if (_shms.svc == nullptr || svci < 0 || _shmc.sysinfo == nullptr || svci >= _shmc.sysinfo->svc_alloc_count) return nullptr;
  return &_shms.svc[start_svci + svci];
}
int req_seqno = 0;
int dflt_html_svci = -1;
int dflt_flt_svci = -1;
int kiv_open_port_flag = 0;
int _timeout = 0;
time_t _cli_expire_time = 0;
time_t _spr_expire_time = 0;

namespace {

kiv_options opts;
key_t shm_key = 0;

int fail() {
  _orvane_abend_control();
  return 1;
}

// The handler's row in the statistics segment: start time, state and pid; its breadcrumb ring
// and, when the KIV logger keeps one, its in-memory log ring.
void claim_process_row() {
  tproc_stat_t &row = ovshm_kiv_row(_shms, my_kivi);
  row.pstime = _current_time;
  row.status = 1;
  row.pid = _mypid;
  memset(&row.debug, 0, sizeof(row.debug));
  _shms_debug = &row.debug;
  const loglevel_info *lg = _shmc.loglevel != nullptr ? &_shmc.loglevel[OVLOGGER_KIV] : nullptr;
  const int lines = ovshm_ring_lines(lg);
  if (lines > 0 && _shmt.tproc_log != nullptr) {
    row.inmemory_log = inmemory_info_t{0, 0, 1, 0};
    _shms_inmemory_info = &row.inmemory_log;
    _shmt_inmemory_data =
        _shmt.tproc_log + lg->inmemory_index + static_cast<int64_t>(my_kivi) * lines * OVSHM_RING_LINE + 1;
  }
}

void reset_node_counters() {
  node_info_t *n = _shmc.node;
  n->drop_clicount[my_kivi] = 0;
  n->clicount[my_kivi] = 0;
  n->max_clicount[my_kivi] = 0;
  n->recv_clifd[my_kivi] = 0;
  n->send_clifd[my_kivi] = 0;
}

int register_with_mox() {
  mox_reg_t reg;
  memset(&reg, 0, sizeof(reg));
  reg.procname = "KIV";
  if (_register_to_mox(&reg) < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00008] Failed to register with MOX. ");
    return -1;
  }
  _mox_fd = reg.moxfd;
  ovlog_mox_fd = -1;
  my_kivi = reg.id2;
  // The manager's reply flag: set when it already counts ready server processes, which is the
  // case when this handler replaces one that ended.
  kiv_restart = reg.flags;
  shm_key = reg.shmkey;
  if (_init_shm_sub(reg.shmkey, reg.shmkey2, reg.shmsize) < 0) return 0;
  return 1;
}

// The compilations of step 27; any failure ends start-up.
int compile_patterns() {
  return compile_uri_ext_regexp() != 0 || compile_access_regexp() != 0 || compile_headers_regexp() != 0 ||
                 compile_headers_value_regexp() != 0 || compile_useragent_regexp() != 0 || init_checkurl() != 0
             ? -1
             : 0;
}

}  // namespace

int main_kiv(int argc, char **argv) {
  _mypid = getpid();
  _orvane_my_tproc = TPROC_KIV;
  ovlog_set_profile(OVLOG_PROFILE_HANDLER, OVLOGGER_KIV);
  ovlog_init("KIV", _mypid);
  ovlog_set_boot_loglevel(OVLOG_INFO);
  _current_time = time(nullptr);
  ovlog_set_time_ptr(&_current_time);
  _orvane_init_phase = KIV_PHASE_NONE;

  if (parse_args(argc, argv, &opts) < 0) return 1;
  if (opts.version) {
    kiv_print_version();
    return 0;
  }
  // The hook tables are checked once, here, so that no caller has to look for a member left null.
  if (kiv_hooks_check() < 0) return 1;
  bootpid = opts.bootpid;
  // The boot tool's start report, taken before anything is started so that no child holds it.
  kiv_boot_report_fd = ovboot_report_take_fd();
  if (kiv_boot_report_fd >= 0) _ovset_fd(kiv_boot_report_fd, 1);
  verboseLogMode = opts.verbose;
  debug_memory = opts.debug_memory;
  if (opts.boot_loglevel >= 0) ovlog_set_boot_loglevel(opts.boot_loglevel);
  if (ovmem_init() != 0) return 1;
  if (ovev_init() < 0) return 1;

  _orvane_prefer_ipv6_init();
  if (_ovcheck_node() < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00007] Internal error. Failed to determine the node's byte endian. ");
    return fail();
  }
  signal_control();

  const int reg = register_with_mox();
  if (reg < 0) return fail();
  _orvane_init_phase = KIV_PHASE_REGISTERED;
  _flag_eo_control(&opts, my_kivi);
  if (reg == 0) return fail();
  _orvane_init_phase = KIV_PHASE_SHM;
  // Every handler of the node seals and checks Digest nonces with the node's secret, so that a
  // nonce one handler issued verifies on any other.
  ov_node_secret_attach(shm_key + OV_NODE_SECRET_KEY_OFFSET);

  reset_node_counters();
  if (!kiv_core_hooks.dos_block_start(_shmc.node)) return fail();
  if (init_tproc() < 0) return fail();
  _orvane_init_phase = KIV_PHASE_TPROC;

  if (init_spr() < 0 || init_svr() < 0 || init_svg() < 0 || init_node() < 0) return fail();
  _my_domain_id = _shmc.domain != nullptr ? _shmc.domain->domain_id : 0;
  my_nkivno = kiv_nkivno(_my_domain_id, my_nodeno, my_kivi);
  if (maxuser_check(-1) < 0 || init_cli(kiv_maxuser) < 0) return fail();
  // The descriptors the tables may hold (and a few open files), before a burst of clients needs
  // them.
  kiv_reserve_fd_table(spr_size + tproc_size + kiv_maxuser + 64);
  start_svci = my_kivi * _shmc.sysinfo->svc_alloc_count;
  // A handler without its session table still serves everything else.
  kiv_core_hooks.session_start();
  if (!kiv_core_hooks.tcpgw_start()) return fail();
  _orvane_init_phase = KIV_PHASE_TABLES;

  if (_kiv_listen_for_spr() < 0) return fail();
  _register_to_kiv();
  _orvane_init_phase = KIV_PHASE_LINKED;

  dflt_html_svci = get_dflt_svci(2);
  if (dflt_html_svci < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00010] Cannot find the default HTML service (EXT). ");
    return fail();
  }
  dflt_flt_svci = get_dflt_svci(512);
  kiv_core_hooks.cache_start();
  _init_htlog();
  kiv_core_hooks.htmls_start();
  if (init_accesslog() < 0 || init_alog_msgbuf() < 0) return fail();
  if (!kiv_core_hooks.authent_start()) return fail();

  srandom(static_cast<unsigned>(_mypid));
  req_seqno = static_cast<int>(random());
  // Before the loop and while the operator's terminal is still there: a key may need its phrase.
  const char *tls_why = "";
  if (!kiv_core_hooks.tls_start(&tls_why)) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00011] Failed to initialize SSL/TLS. %s", tls_why);
    return fail();
  }
  port_info_init();
  isapi_filt_init();
  kiv_core_hooks.plugin_start();
  // Without an APIGW section both stay off; rerouting replies then find no group map.
  kiv_core_hooks.apigw_groups_start();
  kiv_core_hooks.apigw_consumers_start();
  // A missing or malformed routing file leaves an empty or partial table; the handler starts.
  kiv_core_hooks.hostroute_json_hooks();
  kiv_core_hooks.hostroute_start();
  claim_process_row();
  if (!kiv_core_hooks.rewrite_start()) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00012] Failed to initialize the URL rewriting function. ");
    return fail();
  }

  if (_pyl_connect_nb() < 0) return fail();
  if (bootpid > 0) _orvane_signal_boot(bootpid);
  if (kiv_restart) send_to_tproc_nodata(mox_tprocp, KIV_REGISTER_NOTIFY, 0, my_kivi, 0);

  if (compile_patterns() < 0) return fail();
  mimetypes_config_kivi = my_kivi;
  // The handler goes on with its built-in types: a warning, not the end of the node.
  if (init_mimetypes_config() != 0 && my_kivi == 0)
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00364] Failed to initialize MimetypesConfig=\"%s\".\nConfirm that the specified file exists. If the "
          "use of MimetypesConfig is not desired, set MimetypesConfig=\"\" in the NODE section and re-run gramc.",
          _shmc.node->mimetypes_conf);

  // With ReusePortFlag the handler listens for clients itself; a single handler takes up to 100
  // connections per event, several take one each so that the kernel's spread is kept. Without
  // the flag the listener owns the ports, whatever the handler count.
  kiv_open_port_flag = _shmc.node->reuseportflag ? (_shmc.node->kiv == 1 ? 100 : 1) : 0;
  if (kiv_open_port_flag != 0) {
    if (prepare_listen_cli() < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00519] Error while preparing the listening points. ");
      return fail();
    }
    _clear_inet_flag = 0;
  }
  // A handler that leaves the client ports to the listener has nothing to report.
  if (kiv_boot_report_fd >= 0) close(kiv_boot_report_fd);
  kiv_boot_report_fd = -1;

  _orvane_init_phase = KIV_PHASE_RUNNING;
  // Without helper threads the handler still serves what the loop can do itself.
  kiv_core_hooks.threads_start();
  if (!kiv_core_hooks.rproxy_start()) return fail();
  if (kiv_timers_start() < 0) return fail();

  for (;;) {
    kiv_core_hooks.pass_begin();
    ovev_run(kiv_core_hooks.event_end);
    kiv_signal_pending_work();
    kiv_core_hooks.orphan_tasks_drain();
    kiv_graceful_window();
    wtask_request_accesslog();
    kiv_core_hooks.pass_end();
  }
}

int kiv_shutdown(bool keep_mox_link) {
  OV_BREADCRUMB(KIV_BC_MAIN);
  _shms_debug = nullptr;
  _shms_inmemory_info = nullptr;
  switch (_orvane_init_phase) {
    case KIV_PHASE_RUNNING:
      _orvane_init_phase = KIV_PHASE_LINKED;
      kiv_listen_close_all();
      kiv_core_hooks.alog_finish();
      isapi_filt_terminate();
      kiv_core_hooks.plugin_terminate();
      for (int i = 0; i < max_clii; i++) {
        if (cli[i].fd < 0) continue;
        shutdown(cli[i].fd, SHUT_RDWR);
        init_cli_elem(&cli[i]);
      }
      for (int s = 0; s < spr_size; s++) {
        if (spr[s].fd < 0) continue;
        close(spr[s].fd);
        init_spr_elem(s);
      }
      [[fallthrough]];
    case KIV_PHASE_LINKED:
      _orvane_init_phase = KIV_PHASE_TABLES;
      for (int i = TPROC_SLOT_PYL; i < tproc_size; i++) tproc_close(i);
      kiv_kivd_close();
      kiv_core_hooks.cache_clear();
      [[fallthrough]];
    case KIV_PHASE_TPROC:
    case KIV_PHASE_TABLES:
      _orvane_init_phase = KIV_PHASE_SHM;
      kiv_flush_mox_link();
      mox_tprocp = nullptr;
      [[fallthrough]];
    case KIV_PHASE_SHM:
      _orvane_init_phase = KIV_PHASE_REGISTERED;
      ov_node_secret_detach();
      _shm_detach_sub();
      [[fallthrough]];
    case KIV_PHASE_REGISTERED:
      _orvane_init_phase = KIV_PHASE_NONE;
      if (keep_mox_link) break;
      if (_mox_fd >= 0) close(_mox_fd);
      _mox_fd = -1;
      break;
    default: break;
  }
  return 1;
}

int kiv_normal_end() {
  OV_BREADCRUMB(KIV_BC_MAIN);
  return kiv_shutdown(false);
}

int kiv_abend() {
  // The manager kills a process whose link closed without unregistering once it sees the close.
  // The link stays open until the exit itself closes it, so that kill can never land before the
  // exit status is fixed; and the end comes at once rather than through the exit handlers.
  kiv_shutdown(true);
  if (_ovcoredump) return 1;
  fflush(stdout);
  fflush(stderr);
  _exit(1);
}
