// The console's one output path (standard output, or the reply to the remote daemon, and the
// session log), and the commands about output and information: logstart, logend, orvaneinfo,
// shminfo, patchinfo, logsearch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "korad.h"
#include "ovcfg_print.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovshm.h"
#include "ovstr.h"
#include "ovversion.h"

namespace {

std::string reply;          // under -r: everything printed since the last reply
FILE *session_log = nullptr;

void emit(const char *text, size_t len) {
  if (adm.rflag) {
    try {
      reply.append(text, len);
    } catch (const std::bad_alloc &) {
      std::printf("ADM0802: realloc error: %d\n", ENOMEM);
      std::exit(1);
    }
  } else {
    std::fwrite(text, 1, len, stdout);
  }
  if (session_log != nullptr) std::fwrite(text, 1, len, session_log);
}

std::string vformat(const char *fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string text;
  if (n > 0) {
    text.resize((size_t)n + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap2);
    text.resize((size_t)n);
  }
  va_end(ap2);
  return text;
}

// The directory of the node's system log ("" when the log's file name has none), else the
// installation's log directory: where logsearch looks for a plain name, and where the remote
// console keeps its session logs.
std::string node_log_dir() {
  const node_info_t *n = _shmc.node;
  if (n != nullptr && _shmc.log != nullptr && _shmc.sysinfo != nullptr && n->syslog_ind >= 0 &&
      n->syslog_ind < _shmc.sysinfo->log_count) {
    const char *f = _shmc.log[n->syslog_ind].filename;
    const char *slash = std::strrchr(f, '/');
    return slash != nullptr ? std::string(f, (size_t)(slash - f + 1)) : std::string();
  }
  const char *dir = std::getenv("ORVANEDIR");
  return dir != nullptr ? std::string(dir) + "/log/" : std::string();
}

// A file name the remote daemon's user may name: a plain name, no "..".
bool plain_name(const char *name) {
  return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

}  // namespace

void f_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  emit(text.data(), text.size());
}

void l_printf(const char *fmt, ...) {
  if (session_log == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(session_log, fmt, ap);
  va_end(ap);
}

const std::string &adm_reply_text() { return reply; }

std::string adm_reply_take() {
  std::string text;
  text.swap(reply);
  return text;
}

int send_to_rac(int fd) {
  const std::string text = reply.empty() ? std::string("-") : reply;
  reply.clear();
  const int32_t len = (int32_t)text.size() + 1;
  if (_ovwriten(fd, &len, (int)sizeof len) != (int)sizeof len || _ovwriten(fd, text.c_str(), len) != len) {
    ADM_MSG("[ADM-00033] Error while sending request or receiving response from RAC. Write to local RAC failed. "
            "adm_out.cpp:%d",
            __LINE__);
    // The failure line belongs to no reply: the next one starts empty.
    reply.clear();
    return -1;
  }
  return 1;
}

void adm_log_close() {
  if (session_log != nullptr) std::fclose(session_log);
  session_log = nullptr;
}

void adm_prompt() {
  const time_t now = time(nullptr);
  struct tm t {};
  localtime_r(&now, &t);
  f_printf("$$%d %s (%s) [%04d-%02d-%02dT%02d:%02d:%02d]: ", adm.seqno, adm.my_node.c_str(),
           adm.monitor ? "dalv" : "korad", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::fflush(stdout);
}

// --- Session log ---

int cmd_logstart(int argc, char **argv, const char *usage) {
  if (session_log != nullptr) {
    f_printf("Logging already started \n");
    return -1;
  }
  if (argc < 2) {
    f_printf("%s", usage);
    return -1;
  }
  std::string path = argv[1];
  if (adm.rflag) {
    // Under the remote daemon the name comes from another node: it names a file in the log
    // directory and nothing else.
    if (!plain_name(argv[1])) {
      f_printf("File open error: %s", argv[1]);
      return -1;
    }
    path = node_log_dir() + argv[1];
  }
  // An existing link is not followed: the log never overwrites the file a link points to.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    f_printf("File open error: %s", argv[1]);
    return -1;
  }
  f_printf("Logging start ok \n");
  session_log = f;
  return 1;
}

int cmd_logend(int, char **, const char *) {
  if (session_log == nullptr) {
    f_printf("Logging not started \n");
    return -1;
  }
  f_printf("Logging end ok \n");
  adm_log_close();
  return 1;
}

// --- Information ---

int cmd_orvaneinfo(int, char **, const char *) {
  const system_info_t *s = _shmc.sysinfo;
  f_printf("\nVersion=%s\n\n", ov_version_text());
  f_printf("\t node_count = %d, \n", s->node_count);
  f_printf("\t svgrpcount = %d, \n", s->svg_count);
  f_printf("\t svr_count = %d, svc_alloc_count = %d,\n", s->svr_count, s->svc_alloc_count);
  const double start = _shms.node != nullptr ? (double)_shms.node[adm.my_nodeno].nstime : 0.0;
  f_printf("\t start_time = %lf \n", start);
  f_printf("\nOrvane All Node Info: node_count = %d: \n", s->node_count);
  const std::string dash(74, '-');
  f_printf("%s\n", dash.c_str());
  f_printf("  no   name     nodeport  racport  shmkey  shmsize0 shmsize1 shmsize2 shmsize3 kiv \n");
  f_printf("%s\n", dash.c_str());
  for (int i = 0; i < s->node_count; i++) {
    const node_sysinfo_t &n = _shmc.node_sysinfo[i];
    f_printf("%4d   %-8s  %5d    %5d    %6d  %8d %8d %8d %8d  %2d\n", i, n.name, n.nodeport, n.racport, n.shmkey,
             n.shmsize, n.shmsize1, n.shmsize2, n.shmsize3, n.kiv);
  }
  f_printf("\n");
  return 1;
}

int cmd_shminfo(int, char **, const char *) {
  const shm_config_t &c = _shmc;
  const system_info_t &s = *c.sysinfo;
  const node_info_t &n = *c.node;
  // The printers go through the console's output path, so that a remote console returns the text
  // and a session log records it.
  ovcfg_print_set_sink(emit);
  print_shm_sysinfo(c.sysinfo);
  for (int i = 0; i < s.node_count; i++) print_shm_node_sysinfo(&c.node_sysinfo[i]);
  print_shm_domain(c.domain);
  print_shm_node(c.node);
  print_shm_vhost(c.vhost, n.vhost_count);
  print_shm_svg(c.svg, n.svg_count);
  print_shm_svr(c.svr, n.svr_count);
  print_shm_svc(c.svc, s.svc_alloc_count);
  print_shm_dir(c.dir, s.dir_count);
  print_shm_uri(c.uri, s.uri_count);
  print_shm_alias(c.alias, s.alias_count);
  print_shm_dirind(c.dirind, s.dirind_count);
  print_shm_userlogformat(c.userlogformat, s.userlogformat_count);
  print_shm_log(c.log, s.log_count);
  print_shm_access(c.access, s.access_count);
  print_shm_authent(c.authent, s.authent_count);
  print_shm_ext(c.ext, s.ext_count);
  print_shm_ssl(c.ssl, s.ssl_count);
  print_shm_proxy_ssl(c.proxy_ssl, s.proxy_ssl_count);
  print_shm_redirect(c.redirect, s.redirect_count);
  print_shm_errdoc(c.errdoc, s.errdoc_count);
  print_shm_filter(c.filter, s.filter_count);
  print_shm_expires(c.expires, s.expires_count);
  print_shm_tcpgw(c.tcpgw, s.tcpgw_count);
  print_shm_reverse_proxy_group(c.reverse_proxy_group, s.reverse_proxy_group_count);
  print_shm_reverse_proxy(c.reverse_proxy, s.reverse_proxy_count);
  print_shm_kiv_thread(c.kiv_thread, s.kiv_thread_count);
  print_shm_disk_cache(c.disk_cache, s.disk_cache_count);
  print_shm_plugin(c.plugin, s.plugin_count);
  print_shm_apigw(c.apigw, s.apigw_count);
  print_shm_loghandler(c.loghandler, s.loghandler_count);
  print_shm_ipgroup(c.ipgroup, s.ipgroup_count);
  print_shm_admin(c.admin, s.admin_count);
  ovcfg_print_set_sink(nullptr);
  return 1;
}

int cmd_patchinfo(int, char **, const char *) {
  const char *dir = std::getenv("ORVANEDIR");
  if (dir == nullptr) {
    f_printf("can not found : $ORVANEDIR");
    return 1;
  }
  const std::string path = std::string(dir) + "/bin/patchInfo.txt";
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    f_printf("file is not exist: %s", path.c_str());
    return 1;
  }
  char line[ADM_LINE_MAX + 1];
  while (std::fgets(line, sizeof line, f) != nullptr) f_printf("%s", line);
  std::fclose(f);
  return 1;
}

int cmd_logsearch(int argc, char **argv, const char *usage) {
  if (argc < 3) {
    f_printf("No keyword or log file name is given for logsearch\n");
    f_printf("%s", usage);
    return -1;
  }
  const char *keyword = argv[1];
  const char *name = argv[2];
  std::string path;
  if (adm.rflag) {
    // A remote console reads only the node's own logs.
    if (!plain_name(name)) {
      f_printf("File open error: %s\n", name);
      return -1;
    }
    path = node_log_dir() + name;
  } else {
    path = std::strchr(name, '/') != nullptr ? std::string(name) : node_log_dir() + name;
  }
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    f_printf("File open error: %s\n", path.c_str());
    return -1;
  }
  char line[ADM_LINE_MAX + 1];
  int found = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (_strncasestr(line, keyword, std::strlen(line)) == nullptr) continue;
    f_printf("%s", line);
    found++;
  }
  std::fclose(f);
  if (found == 0) f_printf("No search results\n");
  return 1;
}
