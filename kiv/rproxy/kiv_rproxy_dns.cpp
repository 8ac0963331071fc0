// A back end's address when its host name may move: re-resolved on demand by the request
// driver, and, for TTLResolveDNS routes, looked up again by handler 0 when the name's TTL runs
// out, the new address then shared with every handler through the manager.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovlog.h"
#include "ovmem.h"
#include "rproxy/kiv_rproxy_int.h"
#include "thread/kiv_thread.h"

extern char **environ;

int rproxy_retry_dnsresolve(const reverse_proxy_info_t *rp, int log) {
  ov_sockaddr_t *cur = rproxy_current_sa(rp);
  ov_sockaddr_t fresh{};
  char host[sizeof cur->addrstr];
  std::snprintf(host, sizeof host, "%s", cur->addrstr);
  const int n = ov_sockaddr_info_get(&fresh, host, cur->family, cur->port);
  if (log != 0)
    ovlog(OVLOGGER_KIV, OVLOG_INFO,
          "[KIV-00496] Reverse proxy. ServerAddress(Domain: %s) may be changed. Retry DNS resolution. rproxyi=%d, n=%d",
          host, rp->no, n);
  if (n < 0) return -1;
  *cur = fresh;
  return 0;
}

int rproxy_ttl_from_line(const char *line) {
  const char *tab = std::strchr(line, '\t');
  if (tab == nullptr) return -1;
  // Fields may be separated by several tabs: the second field is the first non-empty one.
  while (*tab == '\t') tab++;
  if (!std::isdigit(static_cast<unsigned char>(*tab))) return -1;
  long v = 0;
  for (; std::isdigit(static_cast<unsigned char>(*tab)); tab++) {
    v = v * 10 + (*tab - '0');
    if (v > INT_MAX) return -1;
  }
  return static_cast<int>(v);
}

int rproxy_get_ttl_dns(const char *host) {
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00550] Get DNS TTL for %s. ", host);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The name is one argument of the program itself: no shell ever reads it.
  char *argv[] = {const_cast<char *>("dig"),       const_cast<char *>("+noquestion"), const_cast<char *>("+nocomments"),
                  const_cast<char *>("+nocmd"),     const_cast<char *>("+noauthority"), const_cast<char *>("+nostats"),
                  const_cast<char *>("+time=1"),    const_cast<char *>("+tries=1"),   const_cast<char *>("+retry=0"),
                  const_cast<char *>("A"),          const_cast<char *>(host),         nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "dig", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char line[128];
  int n = 0;
  for (;;) {
    char ch;
    const ssize_t r = read(fds[0], &ch, 1);
    if (r <= 0 || ch == '\n') break;
    if (n < static_cast<int>(sizeof line) - 1) line[n++] = ch;
  }
  line[n] = '\0';
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int ttl = n > 0 ? rproxy_ttl_from_line(line) : -1;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "[KIV-00551] DNS for (%s) TTL is (%d). ", host, ttl);
  return ttl;
}

void send_ttl_dns_resolve_result_to_mox(int rproxyi, int ttl, const ov_sockaddr_t *new_sa) {
  if (rproxyi < 0 || rproxyi >= rproxy_count() || _shms_rproxy == nullptr) return;
  rproxy_stat_t &st = _shms_rproxy[rproxyi];
  if (ttl < 0) {
    st.dns_ttl = static_cast<int32_t>(_current_time + 60);
    return;
  }
  st.dns_ttl = static_cast<int32_t>(_current_time + ttl);
  if (new_sa == nullptr || ov_sockaddr_equal(&st.server_sa, new_sa) != 0) return;
  st.server_sa = *new_sa;
  if (_shmc.node == nullptr || _shmc.node->kiv <= 1 || mox_tprocp == nullptr) return;
  header_t *hp = ovmsg_alloc(TPROC_KIV, DNS_RESOLVE_RESULT, static_cast<int>(sizeof(ov_sockaddr_t)), "dns result", OVMEM_HEADER);
  if (hp == nullptr) return;
  hp->rcode = rproxyi;
  hp->svci.cd = ttl;
  std::memcpy(hp + 1, new_sa, sizeof(ov_sockaddr_t));
  hp->svci.len = static_cast<int>(sizeof(ov_sockaddr_t));
  // The link takes the message, sent or not: it frees what it could not queue.
  ready_for_send_to_tproc(mox_tprocp, hp);
}

void rproxy_dns_timer() {
  if (my_kivi != 0 || _shms_rproxy == nullptr) return;
  for (int i = 0; i < rproxy_count(); i++) {
    const reverse_proxy_info_t &rp = _shmc.reverse_proxy[i];
    if ((rp.options & RPO_TTL_RESOLVE_DNS) == 0) continue;
    if (_shms_rproxy[i].dns_ttl > _current_time) continue;
    if (ttl_resolve_dns_request_to_worker(&rp) < 0) _shms_rproxy[i].dns_ttl = static_cast<int32_t>(_current_time + 60);
  }
}
