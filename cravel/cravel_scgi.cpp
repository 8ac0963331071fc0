// SCGI servers: one TCP connection per request carrying a netstring of NUL-separated variables
// and the body; the server's CGI-style answer comes back on the same connection and is read as
// the slot's script output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovlog.h"

namespace {

// Connects within limit seconds (0: no limit); 0 or -1 with errno.
int connect_within(int s, const sockaddr *sa, socklen_t len, int limit) {
  if (connect(s, sa, len) == 0) return 0;
  if (errno != EINPROGRESS) return -1;
  pollfd pf{s, POLLOUT, 0};
  int r;
  while ((r = poll(&pf, 1, limit > 0 ? limit * 1000 : -1)) < 0 && errno == EINTR) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[CRAVEL-00037] Connect attempt to SCGI server was interrupted. Try again. ");
  }
  if (r == 0) errno = ETIMEDOUT;
  if (r <= 0) return -1;
  int err = 0;
  socklen_t el = sizeof err;
  getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

}  // namespace

std::string scgi_create_request_hdr(srv_kivc_t *c, int vhosti, header_t *hp, const char *realpath, const char *virtualpath,
                                    const char *query) {
  std::string pairs;
  for (const auto &[name, value] : gateway_params(GW_SCGI, vhosti, hp, realpath, virtualpath, query)) {
    pairs += name;
    pairs += '\0';
    pairs += value;
    pairs += '\0';
  }
  (void)c;
  // The length counts the pair block only: neither the prefix nor the ','.
  return std::to_string(pairs.size()) + ":" + pairs + ",";
}

int scgi_connect_to_server(srv_kivc_t *c) {
  const ov_sockaddr_t &a = c->scgi_sa;
  socklen_t len;
  if (a.family == AF_INET)
    len = sizeof a.sa.sin;
  else if (a.family == AF_INET6)
    len = sizeof a.sa.sin6;
  else
    return -1;
  const int s = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  if (_shmc.node != nullptr) {
    int v = _shmc.node->sendbufsize;
    if (v > 0 && setsockopt(s, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) != 0)
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00034] setsockopt(SOL_SNDBUF) failed. fd=%d, size=%d ", s, v);
    v = _shmc.node->recvbufsize;
    if (v > 0 && setsockopt(s, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0)
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00083] setsockopt(SOL_RCVBUF) failed. fd=%d, size=%d ", s, v);
  }
  // Bounded by TimeOut: a server that never answers the connect must not hold the process.
  if (connect_within(s, reinterpret_cast<const sockaddr *>(&a.sa), len, request_timeout(c->vhosti)) != 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00035] Failed to connect to SCGI server. addr=%s:%d ", a.addrstr,
                a.port);
    close(s);
    return -1;
  }
  return s;
}

int scgi_send_request_msg(srv_kivc_t *c, int s, header_t *hp, const std::string &hdr, int *client_closed) {
  const int limit = request_timeout(c->vhosti);
  const int w = write_with_timeout(s, hdr.data(), (int)hdr.size(), limit);
  if (w != (int)hdr.size()) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[CRAVEL-00030] Error while sending SCGI request header to server. fd=%d, exti=%d, urii=%d, hdr_len=%d ", s,
                c->exti, c->urii, (int)hdr.size());
    return -1;
  }
  const bool from_client = hp->msgtype == HTTP_REQUEST_FD;
  bool discard = false;
  gw_body_sink sink;
  sink.put = [&](const char *data, int n) {
    if (discard) return 1;
    if (write_with_timeout(s, data, n, limit) == n) return 1;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                from_client ? "[CRAVEL-00031] Error while sending SCGI body to server. fd=%d, exti=%d, urii=%d, len=%d, "
                              "timeout=%d "
                            : "[CRAVEL-00033] Error while sending the entire SCGI body to server. fd=%d, exti=%d, urii=%d, "
                              "len=%d, timeout=%d ",
                s, c->exti, c->urii, n, limit);
    // A body on the client's socket is still taken to its end, so the client can be answered on
    // its connection; the server's silence then ends the request. A body inside the message
    // fails at once.
    if (!from_client) return -1;
    discard = true;
    return 1;
  };
  sink.read_failed = [&](int, int want, int lim) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                "[CRAVEL-00032] Error while reading request body from client (SCGI request). fd=%d, exti=%d, urii=%d, "
                "len=%d, timeout=%d ",
                c->clifd, c->exti, c->urii, want, lim);
  };
  return forward_gateway_body(c, hp, c->vhosti, sink, client_closed) < 0 ? -1 : 0;
}

int run_scgi(srv_kivc_t *c, header_t *hp, const char *query, int *client_closed) {
  // A server that closes early must not end this process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const std::string hdr = scgi_create_request_hdr(c, c->vhosti, hp, kivc_paths(c)->realpath, kivc_paths(c)->virtualpath, query);
  const int s = scgi_connect_to_server(c);
  if (s < 0) {
    c->http_status = 500;
    return -1;
  }
  const int slot = (int)(c - kivc_tab);
  if (scgi_send_request_msg(c, s, hp, hdr, client_closed) < 0 || cgi_add(slot, s) < 0) {
    close(s);
    c->http_status = 500;
    return -1;
  }
  cgi_t *st = &cgi_tab[slot];
  st->pid = -1;
  st->protono = c->protono;
  st->nph = 0;
  return 1;
}
