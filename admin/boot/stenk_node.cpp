// The boot of a node: options, optional compile, configuration, node choice, the engine start
// (manager, listener, handlers) with the ready handshake, the server start, and the boot of other
// nodes through their remote administration daemons.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ovcfg_precmd.h"
#include "boottool.h"
#include "ovboot_report.h"
#include "ovcfg_file.h"
#include "ovipc.h"
#include "ovipc_register.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm_attach.h"
#include "stenk.h"

stenk_run stenk;

int stenk_print_bind_report(const std::string &report) {
  ov_bind_failure f[OV_BOOT_REPORT_MAX_LINES];
  const int count = ovboot_parse_report(report, f, OV_BOOT_REPORT_MAX_LINES);
  for (int i = 0; i < count; ++i) {
    // Every handler that binds the client ports itself reports the same address: one line for
    // them all, with their number.
    const auto same = [&](int k) { return f[k].who == f[i].who && f[k].addr == f[i].addr && f[k].port == f[i].port; };
    bool told = false;
    for (int k = 0; k < i && !told; ++k) told = same(k);
    if (told) continue;
    int binders = 0;
    for (int k = i; k < count; ++k) binders += same(k) ? 1 : 0;
    char who[32];
    const char *retry = "the listener tries";
    if (f[i].who == ov_binder::listener) {
      std::snprintf(who, sizeof who, "The listener");
    } else if (binders == 1) {
      std::snprintf(who, sizeof who, "A handler");
      retry = "the handler tries";
    } else {
      std::snprintf(who, sizeof who, "%d handlers", binders);
      retry = "each of them tries";
    }
    BOOT_MSG("[BOOT-00036] %s could not bind address %s port %d: %s. The node runs without it and %s again every "
             "10 seconds; stenk ends with status %d.",
             who, f[i].addr.c_str(), f[i].port, std::strerror(f[i].err), retry, STENK_EXIT_BIND);
  }
  return count;
}

int stenk_init_precmd(preceding_command_info_t precmd[4]) {
  for (int k = 0; k < 4; ++k) {
    std::memset(&precmd[k], 0, sizeof precmd[k]);
    precmd[k].process = k;
  }
  for (int i = 0; i < section_count[SEC_PRECEDING_COMMAND]; ++i) {
    const preceding_command_config_s &c = preceding_command[i];
    const int kind = ovpreceding_get_process(c.name);
    if (kind < 0 || kind > 3 || c.command_entries < 0 || c.command_entries > 100) continue;
    preceding_command_info_t &p = precmd[kind];
    p.command_entries = c.command_entries;
    p.options = c.options;
    for (int m = 0; m < c.command_entries; ++m) {
      std::memcpy(p.command[m], c.command[m], sizeof p.command[m]);
      p.command[m][sizeof p.command[m] - 1] = '\0';
    }
  }
  return 1;
}

int stenk_init_loggers(loglevel_info **rows) {
  *rows = ovlog_make_default_loggers();
  if (*rows == nullptr) return -1;
  for (int i = 0; i < section_count[SEC_LOGLEVEL]; ++i) {
    const int logger = ovlog_get_logger(loglevel[i].name);
    const int level = ovlog_get_level(loglevel[i].level);
    if (logger >= 0 && level >= 0) ovlog_set_loglevel(*rows, logger, level, 1);
  }
  return 1;
}

const char *stenk_precmd_text(int kind, int m) {
  const preceding_command_info_t &p = stenk.precmd[kind];
  if (p.command_entries <= 0) return nullptr;
  return p.command[m % p.command_entries];
}

namespace {

int level_of(int logger) { return stenk.loggers != nullptr ? stenk.loggers[logger].level : OVLOG_INFO; }

int set_environment(const node_config_s &n) {
  if (n.envfile[0] != '\0') _set_orvaneenv(n.envfile, nullptr);
  if (boottool_setenv("ORVANEDIR", n.orvane_dir) < 0) {
    BOOT_MSG("[BOOT-00002] Internal error.  putenv (%s) failed.", "ORVANEDIR");
    return -1;
  }
  if (boottool_setenv("ORVANE_CONFIG", stenk.config_path) < 0) {
    BOOT_MSG("[BOOT-00002] Internal error.  putenv (%s) failed.", "ORVANE_CONFIG");
    return -1;
  }
  if (boottool_setenv("ORVANE_PATHDIR", n.pathdir) < 0) {
    BOOT_MSG("[BOOT-00002] Internal error.  putenv (%s) failed.", "ORVANE_PATHDIR");
    return -1;
  }
  if (n.ipc_base_port >= 1 && boottool_setenv("ORVANE_IPCBASEPORT", std::to_string(n.ipc_base_port)) < 0) {
    BOOT_MSG("[BOOT-00002] Internal error.  putenv (%s) failed.", "ORVANE_IPCBASEPORT");
    return -1;
  }
  return 1;
}

// Registers as the boot tool on the running node and attaches its segments: 1 or -1.
int mox_register(mox_reg_t *reg, int flags) {
  std::memset(reg, 0, sizeof *reg);
  reg->procname = "BOOT";
  const int r = _register_to_mox_once_flags(reg, flags);
  if (r == -2) {
    BOOT_MSG("[BOOT-00013] Failed to register with MOX. Failed to send register message to MOX.");
    return -1;
  }
  if (r < 0) {
    BOOT_MSG("[BOOT-00014] Failed to register with MOX. No reply message from MOX.");
    return -1;
  }
  _ovset_fd(reg->moxfd, 1);
  if (_init_shm_sub(reg->shmkey, reg->shmkey2, reg->shmsize) < 0) {
    BOOT_MSG("[BOOT-00015] Failed to get the configuration information in shared memory.");
    close(reg->moxfd);
    reg->moxfd = -1;
    return -1;
  }
  return 1;
}

void mox_unregister(mox_reg_t *reg) {
  if (_ovsend_procmsg_nodata(reg->moxfd, UNREGISTER, 0, 0, 0) < 0) {
    BOOT_MSG("[BOOT-00016] Failed to unregister with MOX.");
    std::fflush(stdout);
    ovlog_quit();
  }
  if (header_t *hp = _ovread_procmsg_sync(reg->moxfd)) OVMEM_FREE(hp);
  _shm_detach_sub();
  close(reg->moxfd);
  reg->moxfd = -1;
  stenk.registered = false;
}

// Runs the shutdown tool for the node, without waiting for it.
void tproc_down(const node_config_s &n) {
  const std::string text = "-i -n " + std::string(n.name);
  stenk_exec_tproc(stenk_compose(stenk.bindir + "halst", "halst", nullptr, text), TPROC_DOWN, 0);
}

// Whether the manager socket of the node answers.
bool mox_answers() {
  char path[OVMOX_PATH_SIZE];
  if (_get_mox_path(path) < 0) return false;
  const int fd = _tproc_connect(path, 0, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int64_t mono_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The listener tries its client addresses when the first handler registers with it, and with
// ReusePortFlag each handler tries them itself; both may be after the handlers' ready signals.
// Each closes its end of the report then: wait for the end of the report (bounded, since a
// process that never gets there must not hold the boot) and print it.
void read_bind_report(int fd) {
  if (fd < 0) return;
  std::string report;
  char buf[4096];
  const int64_t until = mono_ms() + 15000;
  for (;;) {
    const int64_t left = until - mono_ms();
    if (left <= 0 || report.size() > 64 * 1024) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, (int)left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    report.append(buf, (size_t)got);
  }
  close(fd);
  if (stenk_print_bind_report(report) > 0) stenk.bind_failed = true;
}

int start_engine(const node_config_s &n) {
  const stenk_opts &o = stenk.opts;
  const bool one_kiv = o.zflag && n.kiv == 1;
  const stenk_engine_args a{domain[0].name, (int)getpid(), o.dflag, one_kiv, o.block, o.verbose_log,
                            n.debug_kiv_memory > 0, n.moxopt, n.kivopt, o.Nflag ? o.mox_name.c_str() : nullptr};
  if (stenk_exec_tproc(stenk_compose(stenk.bindir + "mox", "mox", stenk_precmd_text(0, 0),
                                     stenk_mox_text(a, level_of(OVLOGGER_MOX))),
                       TPROC_MOX, STENK_WAIT_READY) < 0)
    return -1;
  // One start report for the listener and every handler started here: each writes the addresses
  // it could not bind on the same pipe (ovboot_report.h), and the report ends when the last of
  // them has closed its end. Without a pipe the boot goes on unreported.
  int report[2] = {-1, -1};
  if (pipe2(report, O_CLOEXEC) < 0) report[0] = report[1] = -1;
  auto give_up = [&] {
    for (const int fd : report)
      if (fd >= 0) close(fd);
    tproc_down(n);
    return -1;
  };
  if (!(o.zflag && n.kiv <= 1)) {
    if (stenk_exec_tproc(stenk_compose(stenk.bindir + "pyl", "pyl", stenk_precmd_text(1, 0),
                                       stenk_pyl_text(a, level_of(OVLOGGER_PYL))),
                         TPROC_PYL, STENK_WAIT_READY, nullptr, report[1]) < 0)
      return give_up();
    if (o.block) std::printf("\t        (Client listen is blocked)\n");
  }
  for (int m = 0; m < n.kiv; ++m) {
    if (stenk_exec_tproc(stenk_compose(stenk.bindir + "kiv", "kiv", stenk_precmd_text(2, m),
                                       stenk_kiv_text(a, level_of(OVLOGGER_KIV))),
                         TPROC_KIV, STENK_WAIT_READY, nullptr, report[1]) < 0)
      return give_up();
  }
  if (report[1] >= 0) close(report[1]);
  read_bind_report(report[0]);
  return 1;
}

// Verbose mode: stays registered until the manager closes the connection (the node ended), then
// runs the shutdown tool for what may be left.
int verbose_attach(const node_config_s &n) {
  mox_reg_t reg;
  if (mox_register(&reg, 1) < 0) return -1;
  while (header_t *hp = _ovread_procmsg_sync(reg.moxfd)) OVMEM_FREE(hp);
  close(reg.moxfd);
  tproc_down(n);
  return 1;
}

}  // namespace

int stenk_local_boot(int nodei) {
  const node_config_s &n = node[nodei];
  const stenk_opts &o = stenk.opts;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::printf("\nBooting Orvane on node (%s) %s\n", n.name, o.verbose ? "[verbose mode]" : "");
  stenk.bindir = n.orvane_dir;
  if (stenk.bindir.empty() || stenk.bindir.back() != '/') stenk.bindir += '/';
  stenk.bindir += "bin/";
  if (set_environment(n) < 0) return -1;

  mox_reg_t reg;
  reg.moxfd = -1;
  if (mox_answers()) {
    if (o.opt_flag == STENK_ENGINE || o.opt_flag == STENK_NODE) {
      BOOT_MSG("[BOOT-00006] Orvane is already running. ");
      return -1;
    }
    if (mox_register(&reg, o.verbose ? 1 : 0) < 0) return -1;
    stenk.registered = true;
  } else {
    if (_orvane_boot_check(nodei) == 1) {
      BOOT_MSG("[BOOT-00006] Orvane is already running. ");
      return -1;
    }
    if (o.opt_flag != STENK_NODE && o.opt_flag != STENK_ENGINE) {
      std::printf("%s has not booted\n", "Orvane");
      return -1;
    }
    if (start_engine(n) < 0) return -1;
  }

  int result = 1;
  if (o.opt_flag != STENK_ENGINE) result = stenk_server_boot(nodei);
  if (stenk.registered) mox_unregister(&reg);
  if (result < 0) return -1;
  if (o.verbose) return verbose_attach(n);
  return 1;
}

int stenk_remote_boot(int nodei) {
  const node_config_s &n = node[nodei];
  const std::string text =
      boottool_remote_args(stenk.argc, stenk.argv, stenk.opts.nflag ? nullptr : n.name);
  std::printf("Remote booting node (%s)\n", n.name);
  std::fflush(stdout);
  int type = 0;
  std::string reply;
  const int port = n.racport > 0 ? n.racport : BOOTTOOL_RAC_PORT;
  switch (boottool_remote_exchange(n, RBOOT, text, 5, &type, &reply)) {
    case BOOTTOOL_REMOTE_CONNECT:
      BOOT_MSG("[BOOT-00018] Error while remote-booting Orvane. connect failed. nodename=%s(%s), racport=%d", n.name,
               n.nodename, port);
      return -1;
    case BOOTTOOL_REMOTE_SEND:
      BOOT_MSG("[BOOT-00018] Error while remote-booting Orvane. Failed to send RBOOT request message.");
      return -1;
    case BOOTTOOL_REMOTE_HEADER:
      BOOT_MSG("[BOOT-00018] Error while remote-booting Orvane. Failed to receive reply header.");
      return -1;
    case BOOTTOOL_REMOTE_BODY:
      BOOT_MSG("[BOOT-00018] Error while remote-booting Orvane. Failed to receive reply body.");
      return -1;
    default: break;
  }
  if (!reply.empty()) std::printf("%s \n", reply.c_str());
  else std::printf("No reply message from remote node (%s)\n", n.name);
  // Only 1208 says the far boot tool ran; a refusal there must not pass for a boot here.
  return type == ovmsg_reply_ok(RBOOT) ? 1 : -1;
}

namespace {

// Runs the compiler on source (without a shell) and waits for it: 1 when it ended with 16.
int compile(const std::string &source) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    BOOT_MSG("[BOOT-00031] -c or -i is specified, but cannot execute gramc. ");
    return -1;
  }
  if (pid == 0) {
    execlp("gramc", "gramc", "-i", source.c_str(), (char *)nullptr);
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      BOOT_MSG("[BOOT-00031] -c or -i is specified, but cannot execute gramc. ");
      return -1;
    }
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127) {
    BOOT_MSG("[BOOT-00031] -c or -i is specified, but cannot execute gramc. ");
    return -1;
  }
  // Only exit code 16 is a finished compile; a compiler ended by a signal wrote no sound file.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 16) {
    BOOT_MSG("[BOOT-00032] gramc failed to compile %s. Correct the errors and try again. ", source.c_str());
    return -1;
  }
  return 1;
}

}  // namespace

int stenk_main(int argc, char **argv) {
  _orvane_my_tproc = TPROC_BOOT;
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
  stenk.argc = argc;
  stenk.argv = argv;
  stenk_opts &o = stenk.opts;
  _set_orvanedir();
  const int parsed = stenk_parse_options(argc, argv, &o);
  if (parsed != STENK_PARSE_GO) return parsed == STENK_PARSE_DONE ? 0 : 1;
  if ((o.iflag || o.cflag) && compile(o.iflag ? "orvane.m" : o.source) < 0) return 1;

  const char *ovdir = std::getenv("ORVANEDIR");
  if (ovdir == nullptr) {
    BOOT_MSG("[BOOT-00001] Environment variable ORVANEDIR is not set. Set it to the Orvane installation path.");
    return 1;
  }
  _orvane_prefer_ipv6_init();
  if (boottool_read_config(o.fflag ? &o.config_name : nullptr, &stenk.config_path) < 0) return 1;

  stenk_init_precmd(stenk.precmd);
  if (stenk_init_loggers(&stenk.loggers) < 0) {
    BOOT_MSG("[BOOT-00002] Internal error.  Failed to initialize log levels.");
    return 1;
  }
  stenk_install_signals();

  char host[256];
  if (boottool_short_hostname(host, sizeof host) < 0) {
    BOOT_MSG("[BOOT-00003] Failed to get the host name of the current machine. ");
    return 1;
  }
  const int local = boottool_node_by_host(host);
  if (local < 0) {
    BOOT_MSG("[BOOT-00004] Cannot find NODE with the current host name (%s). Check the configuration file.", host);
    return 1;
  }

  int chosen = -1;
  if (o.nflag && section_count[SEC_NODE] > 1) {
    chosen = boottool_node_by_name(o.node_name.c_str());
    if (chosen < 0) {
      BOOT_MSG("[BOOT-00005] Cannot find NODE with the name specified by -n option (%s). Check the configuration file.",
               o.node_name.c_str());
      return 1;
    }
  }
  const int result = boottool_run_nodes(local, chosen, stenk_local_boot, stenk_remote_boot);
  std::fflush(stdout);
  if (result < 0) return 1;
  return stenk.bind_failed ? STENK_EXIT_BIND : 0;
}
