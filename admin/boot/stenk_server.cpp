// Start of the server processes a boot's scope selects, in the order of the SERVER records.
#include <sys/stat.h>

#include <cstdio>
#include <unistd.h>

#include <cstring>

#include "boottool.h"
#include "ovcfg_file.h"
#include "ovconfig.h"
#include "ovmsg.h"
#include "ovproc.h"
#include "ovsvrtype.h"
#include "stenk.h"

namespace {

// Returns a pointer into the configuration table, or null when no group has that name; boot_server
// and envfile_of both accept the null.
const svg_config_s *group_of(const svr_config_s &s) {
  for (int g = 0; g < section_count[SEC_SVRGROUP]; ++g)
    if (std::strcmp(svg[g].name, s.svgname) == 0) return &svg[g];
  return nullptr;
}

// The group's environment file, else that of the virtual host the group names; null for none.
const char *envfile_of(const svg_config_s *g) {
  if (g == nullptr) return nullptr;
  if (g->envfile[0] != '\0') return g->envfile;
  if (g->vhostname[0] == '\0') return nullptr;
  // The first virtual host with the name decides: if it has no environment file, the search ends
  // with null.
  for (int v = 0; v < section_count[SEC_VHOST]; ++v)
    if (std::strcmp(vhost[v].name, g->vhostname) == 0) return vhost[v].envfile[0] != '\0' ? vhost[v].envfile : nullptr;
  return nullptr;
}

// "/a" and "b" give "/a/b", as do "/a/" and "b". An empty directory gives the bare name, which is
// then relative to the working directory.
std::string join(const char *dir, const char *name) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  return p + name;
}

// The boot level for the server types whose programs take one.
int server_level(int svrtype) {
  switch (svrtype) {
    case SVRTYPE_HTML: case SVRTYPE_CGI: case SVRTYPE_PHP: case SVRTYPE_SSI: case SVRTYPE_FILTER: case SVRTYPE_PYTHON: {
      // A result of -1, from here or from the default case, makes stenk_svr_text leave out -l.
      const int logger = svrtype == SVRTYPE_HTML ? OVLOGGER_HTMLS : ovlog_get_logger_from_type(TPROC_SVR, svrtype);
      return logger >= 0 && stenk.loggers != nullptr ? stenk.loggers[logger].level : -1;
    }
    default: return -1;
  }
}

bool selected(const stenk_opts &o, const svr_config_s &s) {
  // Comes before the scope test, so a backup server named with -s or -S is still passed over
  // unless -b is given.
  if (s.backup > 0 && !o.backup) return false;
  if (std::strcmp(s.svgname, "__dummy") == 0 || s.svrtype == SVRTYPE_ZSV) return false;
  switch (o.opt_flag) {
    case STENK_GROUP: return o.opt_name == s.svgname;
    case STENK_ONE_SERVER:
    case STENK_MIN_SERVER: return o.opt_name == s.name && (o.opt_flag2 != 3 || o.opt_name2 == s.svgname);
    default: return true;
  }
}

// Starts the processes of server i: 1, 0 when its program is missing, -1 on failure.
int boot_server(int nodei, int i) {
  const stenk_opts &o = stenk.opts;
  const svr_config_s &s = svr[i];
  // Only -s uses the -k count; the other scopes start minproc processes, and a minproc of 0 starts
  // none and still counts as success.
  const int count = o.opt_flag == STENK_ONE_SERVER ? o.kserver : s.minproc;
  // Current process counts exist only when the boot tool has registered with a running node. With
  // maxproc 5 and 3 running, a count of 3 is refused as a whole (5 < 6) and a count of 2 passes.
  if (stenk.registered && _shmc.svr != nullptr) {
    const svr_info_t &si = _shmc.svr[i];
    if (s.maxproc < count + si.curproc) {
      BOOT_MSG("[BOOT-00007] Too many server processes or connections. Cannot boot server (%s:%s). Check the "
               "configuration. Maximum number of processes (connections)=%d, node=%d, server=%d, current processes=%d, "
               "new processes=%d",
               s.name, si.name, s.maxproc, nodei, i, si.curproc, count);
      return -1;
    }
  }
  const svg_config_s *g = group_of(s);
  const char *envfile = envfile_of(g);
  const int row = _get_ind_by_svrtype(s.svrtype);
  const bool bootsys = row >= 0 && _svrtype_tab[row].bootsys != 0;
  const char *progname = row >= 0 && _svrtype_tab[row].needprog != 0 ? _svrtype_tab[row].progname : s.name;
  // Programs flagged bootsys come from the node's bin directory. Others come from the group's
  // appdir if it has one, else from the node's.
  std::string dir = bootsys ? stenk.bindir : g != nullptr && g->appdir[0] != '\0' ? g->appdir : node[nodei].appdir;
  const std::string path = join(dir.c_str(), progname);
  struct stat st;
  // Tests the server program itself, even when a preceding command will be the one executed. The
  // result 0 lets stenk_server_boot carry on with the next record, where -1 would end the boot.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::printf("Cannot find server executable %s(%s)\n", "SVR", path.c_str());
    return 0;
  }
  std::string text = stenk_svr_text(server_level(s.svrtype), domain[0].name, (int)getpid(), o.dflag, s.name,
                                    (s.status & 0x33) != 0, s.svgno);
  text += stenk_clopt_text(s.clopt, o.oflag, o.clopt);
  // Composed once, so each process of this server gets the same arguments.
  const stenk_cmd cmd = stenk_compose(path, progname, stenk_precmd_text(3, 0), text);
  for (int p = 1; p <= count; ++p) {
    // The total runs on across servers. With svrcpc 1, the pause comes before the 99th, 199th and
    // 299th process. With -w there is no pause, as each start is told to wait instead.
    stenk.num_exec_cpc += s.svrcpc;
    // Spaces out the registrations a long run of new processes makes with the manager and handlers.
    if (!o.wait && stenk.num_exec_cpc % 100 == 99) _orvane_real_wait(1);
    // A failed start ends the server boot, but processes started before it are not stopped here.
    if (stenk_exec_tproc(cmd, TPROC_SVR, o.wait ? 1 : 0, envfile) < 0) return -1;
  }
  return 1;
}

}  // namespace

int stenk_server_boot(int nodei) {
  const stenk_opts &o = stenk.opts;
  const bool one = o.opt_flag == STENK_ONE_SERVER || o.opt_flag == STENK_MIN_SERVER;
  bool matched = false;
  for (int i = 0; i < section_count[SEC_SERVER]; ++i) {
    if (!selected(o, svr[i])) continue;
    matched = true;
    if (boot_server(nodei, i) < 0) return -1;
    // A named server stops at the first record selected, even if its program was missing. Group
    // and full boots go through the whole table.
    if (one) break;
  }
  if (!matched && (one || o.opt_flag == STENK_GROUP))
    BOOT_MSG("[BOOT-00009] Cannot find server (%s) in the configuration. Check the configuration file.",
             o.opt_name.c_str());
  return 1;
}
