// The PHP server: program start, its gateways and the request dispatch. The slots, the loop, the
// script output and the FastCGI records are the CGI server's; what differs is where a page runs.
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "cravel_fcgi.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovstatus.h"
#include "tefa.h"

namespace {

bool use_sapi() {
  const svg_info_t *g = tefa_group();
  return g != nullptr && g->use_sapi != 0;
}

// php-fpm keeps its own workers: nothing is started, the slot's record only carries the reply
// reader's state.
fcgi_proc *fpm_spawn(srv_kivc_t *c, int *nph) {
  const int slot = (int)(c - kivc_tab);
  if (slot < 0 || slot >= num_app_procs) return nullptr;
  const char *name = std::strrchr(kivc_paths(c)->virtualpath, '/');
  name = name != nullptr ? name + 1 : kivc_paths(c)->virtualpath;
  *nph = std::strncmp(name, "nph-", 4) == 0 ? 1 : 0;
  return &app_procs[slot];
}

int fpm_connect(srv_kivc_t *c, fcgi_proc *) {
  const svg_info_t *g = tefa_group();
  if (g == nullptr) return -1;
  const int snd = _shmc.node != nullptr ? _shmc.node->sendbufsize : 0;
  const int rcv = _shmc.node != nullptr ? _shmc.node->recvbufsize : 0;
  // Bounded by TimeOut: a php-fpm that never answers the connect must not hold the process.
  const int s = _ovnetwork_connect_sockaddr_with_timeout(&g->php_fpm_sa, request_timeout(c->vhosti), snd, rcv);
  if (s < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00085] Failed to connect to php-fpm process. addr=%s:%d ",
                g->php_fpm_sa.addrstr, g->php_fpm_sa.port);
    return -1;
  }
  fcntl(s, F_SETFD, FD_CLOEXEC);
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  return s;
}

int group_interpreter(std::string *program, std::vector<std::string> *argv) {
  const svg_info_t *g = tefa_group();
  if (g == nullptr || _shmc.node == nullptr) return -1;
  return tefa_interpreter(_shmc.node->orvane_dir, g->scriptloc, g->scriptargs, program, argv);
}

// The engine module serves the page inside this call; the slot is free again when it returns.
int run_sapi(srv_kivc_t *c, header_t *hp, const cgi_request_plan &plan) {
  const int slot = (int)(c - kivc_tab);
  c->compress_response = 0;
  out_cur_kivi = srv_conf.svrcpc > 0 ? slot / srv_conf.svrcpc : 0;
  ov_sapi_internal_save_request_info(hp, slot);
  ov_sapi_internal_process_request(kivc_paths(c)->realpath, kivc_paths(c)->virtualpath, plan.pathinfo, plan.query);
  ov_sapi_internal_end_of_request();
  return 1;
}

}  // namespace

const svg_info_t *tefa_group() {
  if (_shmc.svg == nullptr || _shmc.node == nullptr || my_svgi < 0 || my_svgi >= _shmc.node->svg_count) return nullptr;
  return &_shmc.svg[my_svgi];
}

int tefa_interpreter(const char *orvane_dir, const char *scriptloc, const char *scriptargs, std::string *program,
                     std::vector<std::string> *argv) {
  const char *rel = scriptloc;
  while (*rel == '/') ++rel;
  if (*rel == '\0') return -1;
  *program = std::string(orvane_dir) + rel;
  const char *base = std::strrchr(rel, '/');
  argv->assign(1, base != nullptr ? base + 1 : rel);
  std::istringstream words(scriptargs);
  for (std::string w; words >> w;) argv->push_back(w);
  return 1;
}

namespace {

// A group with php-fpm and no interpreter of its own can run a page only through php-fpm: a page
// its FastCGI URI does not mark (one the default EXT entry for php sent here) goes there too,
// rather than being run as a CGI program that answers nothing.
bool fpm_only_group() {
  const svg_info_t *g = tefa_group();
  return g != nullptr && g->php_fpm_sa.port > 0 && g->scriptloc[0] == '\0' && !use_sapi();
}

}  // namespace

int tefa_request_msg(srv_kivc_t *c, header_t *hp) {
  cgi_request_plan plan;
  const int prepared = cgi_prepare_request(c, hp, &plan);
  if (prepared <= 0) return prepared == 0 ? 1 : -1;
  hp = plan.hp;
  int client_closed = 0;
  if (plan.scgi) {
    // No SCGI client here: such an entry sent to a PHP server is a configuration error.
    srv_set_error(c, 500, "[ERR-00006] Gateway not available.");
  } else if (plan.fcgi || fpm_only_group()) {
    if (run_fcgi(c, hp, plan.query, &client_closed, plan.pathinfo) >= 0) return 1;
  } else if (use_sapi()) {
    return run_sapi(c, hp, plan);
  } else if (exec_cgi(c, c->vhosti, hp, kivc_paths(c)->realpath, kivc_paths(c)->virtualpath, plan.pathinfo, plan.query, &client_closed) >= 0) {
    return 1;
  }
  return cgi_request_failed(c, client_closed);
}

void tefa_install() {
  cravel_install();
  srv_request_handler = tefa_request_msg;
  srv_split_suffix = ".php";
  fcgi_spawn_fn = fpm_spawn;
  fcgi_connect_fn = fpm_connect;
  cgi_program_fn = group_interpreter;
}

int main_tefa(int argc, char **argv) {
  tefa_install();
  if (cravel_start(argc, argv, "TEFA", OVLOGGER_TEFA) < 0) return 1;
  // Loaded after the boot tool has been told: a module that fails ends the process right after
  // start-up, before any request.
  cgi_slot_fd_optional = use_sapi() ? 1 : 0;
  if (use_sapi() && ov_sapi_internal_init() != 0) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[CRAVEL-00077] Failed to initialize the SAPI module. Aborting. ");
    htsvr_abend();
    return 1;
  }
  cravel_run();
}
