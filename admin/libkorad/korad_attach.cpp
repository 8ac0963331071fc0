// Attaching a program of its own to its node and detaching it, and the per-thread error number:
// the parts of the administration API that an application server does differently (it is attached
// by its own registration).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boottool.h"
#include "korad_int.h"
#include "ovcfg_file.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm_attach.h"

int orvane_boot = 0;
int _mox_fd = -1;

namespace {

// Each thread of a host program sees its own error number.
thread_local int tperrno_value = 0;

// The environment keeps pointers to these texts for the rest of the process.
char pathdir_env[256];
char ipcport_env[256];

void sigusr2_down(int) {
  _shm_detach_sub();
  if (_mox_fd >= 0) close(_mox_fd);
  _mox_fd = -1;
  orvane_boot = 0;
  // Only async-signal-safe calls from here on.
  static const char line[] = "ADM: down request received\n";
  (void)!write(STDERR_FILENO, line, sizeof line - 1);
  _exit(1);
}

// Puts "name=value" into the environment from its static buffer, cut to fit: 1 or -1 (reported).
int put_kept(char (&buf)[256], const char *name, const std::string &value) {
  std::snprintf(buf, sizeof buf, "%s=%s", name, value.c_str());
  if (putenv(buf) != 0) {
    overr_msg("ADM0008: putenv error: %s", std::strerror(errno));
    return -1;
  }
  return 1;
}

int report_refusal(int errcode) {
  switch (errcode) {
    case OVRC_ADM_TABLE_FULL: overr_msg("maximum admin (%d) already started", 10); break;
    case OVRC_ADM_KIND_REGISTERED: overr_msg("main admin already started"); break;
    default: overr_msg("Unknown errcode (%d)", errcode); break;
  }
  return -3;
}

}  // namespace

extern "C" int *_ovget_tperrno_addr(void) { return &tperrno_value; }

// The connection is this library's own and blocking: nothing to prepare around a call.
int korad_channel_enter() { return _mox_fd >= 0 ? 1 : -1; }
void korad_channel_leave() {}

extern "C" int korad_init(const char *name) {
  _orvane_my_tproc = TPROC_ADM;
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
  _set_orvanedir();
  std::string fname, path;
  if (name != nullptr) fname = name;
  if (boottool_read_config(name != nullptr ? &fname : nullptr, &path) < 0) return -1;

  _orvane_prefer_ipv6_init();
  _orvane_register_signal(SIGUSR2, sigusr2_down);

  char host[257];
  if (boottool_short_hostname(host, sizeof host) < 0) {
    overr_ret("ADM0021: gethostname error");
    return -1;
  }
  const int me = boottool_node_by_host(host);
  if (me < 0) {
    overr_msg("ADM0022: cannot find host name (%s) in config", host);
    return -1;
  }
  my_nodeno = me;
  if (put_kept(pathdir_env, "ORVANE_PATHDIR", node[me].pathdir) < 0) return -1;
  if (node[me].ipc_base_port > 0 &&
      put_kept(ipcport_env, "ORVANE_IPCBASEPORT", std::to_string(node[me].ipc_base_port)) < 0)
    return -1;

  mox_reg_t reg{};
  reg.procname = "ADM";
  const int r = _register_to_mox_once(&reg);
  if (r == -2) {
    overr_msg("Orvane is not booted");
    return -1;
  }
  if (r == -3) return report_refusal(reg.errcode);
  if (r < 0) return r;
  const int attached = _init_shm_sub(reg.shmkey, reg.shmkey2, reg.shmsize);
  if (attached < 0) {
    close(reg.moxfd);
    return attached;
  }
  _mox_fd = reg.moxfd;
  orvane_boot = 1;
  return 1;
}

extern "C" int korad_done(void) {
  if (orvane_boot == 0) return 1;
  if (_ovsend_procmsg_nodata(_mox_fd, UNREGISTER, 0, 0, 0) < 0) {
    overr_msg("ADM0046: unregister to MOX error");
    std::exit(1);
  }
  if (header_t *hp = _ovread_procmsg_sync(_mox_fd)) OVMEM_FREE(hp);
  _shm_detach_sub();
  close(_mox_fd);
  _mox_fd = -1;
  orvane_boot = 0;
  return 1;
}

extern "C" int _orvane_save_mox_req(header_t *hp) {
  if (hp != nullptr) OVMEM_FREE(hp);
  return 0;
}

