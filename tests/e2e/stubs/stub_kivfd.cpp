// A handler double for the listener's end-to-end tests. It registers with the manager as a
// handler, marks its process row running, connects to the listener's socket "pyld" and registers
// there, then takes client descriptors: each client gets the fixed reply
//   "HTTP/1.0 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nkiv=K\n"
// and stays open until the client closes it. It keeps the node's recv_clifd and clicount of its
// index as a handler does. One line per event goes to STUB_LOG:
//   kivfd K PID registered | fd msgtype=M port=P | pyl-closed | notify154 | clilisten flags=F cd=C
//   | reply msgtype=M rcode=R | down
// Options: -P index (no manager: claim this handler index on pyld only), -T type (header type of
// the REGISTER to pyld, 2 by default), -u msgtype (one header-only message to pyld after the
// reply), -H (hold: never take descriptors), -o (exit after the pyld reply), -N (the manager
// only: never connect to pyld). SIGTERM makes it leave the manager in order (UNREGISTER), so
// that the manager does not start it again. The manager's
// options for a handler (-I -l -D -z -L -m) are accepted and ignored.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovconfig.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmsg.h"
#include "ovshm_attach.h"
#include "stub_io.h"

namespace {

std::string log_path;
int my_index = -1;
int header_type = TPROC_KIV;
int extra_msg = 0;
bool hold = false;
bool once = false;
bool no_pyl = false;

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
  char line[512];
  int n = std::snprintf(line, sizeof line, "kivfd %d %d ", my_index, (int)getpid());
  va_list ap;
  va_start(ap, fmt);
  n += std::vsnprintf(line + n, sizeof line - (size_t)n - 1, fmt, ap);
  va_end(ap);
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  const int fd = log_path.empty() ? 1 : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) {
  }
  if (fd != 1) close(fd);
}

bool send_header(int fd, int msgtype, int rcode, int cd) {
  header_t h{};
  h.magic = OV_MAGIC;
  h.type = header_type;
  h.msgtype = msgtype;
  h.rcode = rcode;
  h.svci.cd = cd;
  return stub::write_all(fd, &h, sizeof h);
}

// Connects to pyld (attempts 0.1 s apart) and registers; the descriptor, or -1.
int connect_pyl(int attempts) {
  const char *dir = std::getenv("ORVANE_PATHDIR");
  if (dir == nullptr) return -1;
  const std::string path = std::string(dir) + "pyld";
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const int fd = _tproc_connect(path.c_str(), 0, 0);
    if (fd < 0) {
      usleep(100000);
      continue;
    }
    if (!send_header(fd, REGISTER, (int)getpid(), my_index)) {
      close(fd);
      return -1;
    }
    header_t h{};
    if (!stub::read_all(fd, &h, sizeof h, 5000)) {
      note("reply none");
      close(fd);
      return -1;
    }
    note("reply msgtype=%d rcode=%d", h.msgtype, h.rcode);
    if (h.msgtype != ovmsg_reply_ok(REGISTER)) {
      close(fd);
      return -1;
    }
    if (extra_msg > 0) {
      send_header(fd, extra_msg, 0, 0);
      if (stub::read_all(fd, &h, sizeof h, 5000)) note("reply msgtype=%d rcode=%d", h.msgtype, h.rcode);
    }
    return fd;
  }
  return -1;
}

volatile sig_atomic_t leave = 0;
void on_term(int) { leave = 1; }

struct client {
  int fd;
};

void count(int delta_clients, int delta_recv) {
  node_info_t *n = _shmc.node;
  if (n == nullptr || my_index < 0 || my_index >= 100) return;
  n->clicount[my_index] += delta_clients;
  n->recv_clifd[my_index] += (unsigned)delta_recv;
}

}  // namespace

int main(int argc, char **argv) {
  const char *env = std::getenv("STUB_LOG");
  if (env != nullptr) log_path = env;
  int claim = -1;
  bool claimed = false;
  int ch;
  opterr = 0;
  while ((ch = getopt(argc, argv, "P:T:u:HoNI:l:DzLm")) != -1) {
    switch (ch) {
      case 'P':
        claim = std::atoi(optarg);
        claimed = true;
        break;
      case 'T': header_type = std::atoi(optarg); break;
      case 'u': extra_msg = std::atoi(optarg); break;
      case 'H': hold = true; break;
      case 'o': once = true; break;
      case 'N': no_pyl = true; break;
      default: break;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa{};
  sa.sa_handler = on_term;
  sigaction(SIGTERM, &sa, nullptr);
  _orvane_my_tproc = TPROC_KIV;
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_KIV);

  int moxfd = -1;
  if (claimed) {
    my_index = claim;
  } else {
    mox_reg_t reg{};
    reg.procname = "KIV";
    if (_register_to_mox(&reg) < 0) {
      note("mox-register-failed");
      return 1;
    }
    moxfd = reg.moxfd;
    my_index = reg.id2;
    if (_init_shm_sub(reg.shmkey, reg.shmkey2, reg.shmsize) < 0) {
      note("attach-failed");
      return 1;
    }
    _shms.tproc[my_index + 2].status = 1;
    _shms.tproc[my_index + 2].pid = (int)getpid();
  }

  int pylfd = no_pyl ? -1 : connect_pyl(100);
  if (pylfd >= 0) note("registered");
  if (no_pyl) note("manager-only");
  int reconnects = 0;
  if (once) return pylfd >= 0 ? 0 : 1;

  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nkiv=" +
                            std::to_string(my_index) + "\n";
  std::vector<client> clients;
  std::vector<bool> clients_zsv;
  for (;;) {
    std::vector<pollfd> fds;
    if (moxfd >= 0) fds.push_back({moxfd, POLLIN, 0});
    const size_t pyl_at = fds.size();
    if (pylfd >= 0 && !hold) fds.push_back({pylfd, POLLIN, 0});
    const size_t cli_at = fds.size();
    for (const client &c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return 1;
    if (leave) {
      note("leave");
      if (moxfd >= 0 && send_header(moxfd, UNREGISTER, 0, 0)) {
        header_t h{};
        stub::read_all(moxfd, &h, sizeof h, 2000);
      }
      return 0;
    }
    if (pylfd < 0 && reconnects > 0 && reconnects <= 20) {
      // As a handler does after losing the listener: one attempt a second, twenty at most.
      reconnects++;
      pylfd = connect_pyl(1);
      if (pylfd >= 0) {
        note("registered");
        reconnects = 0;
      }
      continue;
    }

    if (moxfd >= 0 && fds[0].revents) {
      header_t *hp = _ovread_procmsg_sync(moxfd);
      if (hp == nullptr) return 0;  // the manager is gone
      if (hp->msgtype == DOWN) {
        note("down");
        send_header(moxfd, UNREGISTER, 0, 0);
        return 0;
      }
      if (hp->msgtype == PYL_REGISTER_NOTIFY) {
        note("notify154");
        // As a handler does: a working link to the new listener is kept; only a lost one is
        // made again.
        if (pylfd < 0 && !no_pyl) {
          pylfd = connect_pyl(10);
          if (pylfd >= 0) note("registered");
        }
      } else if (hp->msgtype == NPING) {
        send_header(moxfd, ovmsg_reply_ok(NPING), 0, 0);
      } else if (hp->msgtype == CLILISTEN) {
        note("clilisten flags=%d cd=%d", hp->svci.flags, hp->svci.cd);
      }
      std::free(hp);
      continue;
    }
    if (pylfd >= 0 && !hold && pyl_at < fds.size() && fds[pyl_at].revents) {
      // As a handler does: at most 100 descriptors per event.
      for (int n = 0; n < 100; ++n) {
        int msgtype = 0, port = 0;
        const int fd = recv_fd(pylfd, &msgtype, &port);
        if (fd == -1) {
          note("pyl-closed");
          close(pylfd);
          pylfd = -1;
          reconnects = 1;
          break;
        }
        if (fd < 0) break;
        note("fd msgtype=%d port=%d", msgtype, port);
        if (msgtype == ACCESSLOG_FD) {
          close(fd);
          continue;
        }
        // Engine connections are server-process links in a handler, not clients.
        if (msgtype != CLIENT_ZSV && msgtype != CLIENT_ZSV_TLS) count(1, 1);
        if (!stub::write_all(fd, reply.data(), reply.size())) {
        }
        clients.push_back({fd});
        clients_zsv.push_back(msgtype == CLIENT_ZSV || msgtype == CLIENT_ZSV_TLS);
        struct pollfd probe{pylfd, POLLIN, 0};
        if (poll(&probe, 1, 0) <= 0) break;
      }
    }
    for (size_t i = cli_at; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char buf[512];
      if (read(fds[i].fd, buf, sizeof buf) > 0) continue;
      close(fds[i].fd);
      for (size_t k = 0; k < clients.size(); ++k)
        if (clients[k].fd == fds[i].fd) {
          clients.erase(clients.begin() + (long)k);
          if (!clients_zsv[k]) count(-1, 0);
          clients_zsv.erase(clients_zsv.begin() + (long)k);
          break;
        }
    }
  }
}
