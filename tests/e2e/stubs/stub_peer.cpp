// A stand-in for the processes that talk to the manager in the end-to-end tests: handler,
// listener, administration client and shutdown tool. It speaks the 96-byte framing itself, with
// no runtime library, so that it stays small enough to be core-dumped quickly.
//
// Kind: STUB_KIND at build time (2 handler, 1 listener, 4 server process, 5 administration,
// 7 shutdown).
// Environment: ORVANE_PATHDIR (where moxd is), STUB_LOG (file that gets one line per event),
// STUB_CTL (directory; a file "ignore_nping" there makes a handler leave pings unanswered,
// "ignore_down" a handler and "pyl_ignore_down" a listener pass over DOWN; a listener holds its
// answers while "pyl_hold_answers" exists, and names the index in "pyl_answer_clid" in them).
// Options: -r rcode of REGISTER, -n server name, -p claimed pid, -o (register, print, unregister, exit),
// -f flags of the UNREGISTER sent with -o, -s scope, -x data word (rcode), -c count (svci.cd) and -i immediate flag of DOWN (shutdown tool), -u msgtype (send
// one header-only message of that number after registering), -b pid (the boot tool: SIGUSR1 once
// registered). The manager's own options (-I, -l, -D, -z, -L, -m, -B) are accepted and ignored.
// Started by the boot tool: with STUB_ARGS set (a directory) the stub first writes its argument
// vector and environment there, in "<kind>.<pid>" (argv lines, a line "--", environment lines);
// a file "exit_<kind>" in STUB_CTL holding a number makes it exit with that status before it
// registers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovmsg.h"
#include "stub_io.h"

#ifndef STUB_KIND
#define STUB_KIND 2
#endif

namespace {

std::string log_path;

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  if (log_path.empty()) {
    if (write(1, line, (size_t)n) < 0) return;
    return;
  }
  int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
}

using stub::connect_mox;
using stub::read_all;
using stub::write_all;

header_t make(int msgtype, int rcode) { return stub::make_header(STUB_KIND, msgtype, rcode); }

// Reads one message; the body is skipped. False at end of file.
bool read_msg(int fd, header_t &h) {
  if (!read_all(fd, &h, sizeof h)) return false;
  int left = h.svci.len;
  char buf[4096];
  while (left > 0) {
    int n = left < (int)sizeof buf ? left : (int)sizeof buf;
    if (!read_all(fd, buf, (size_t)n)) return false;
    left -= n;
  }
  return true;
}

// Writes the argument vector and the environment for the boot tool's tests.
void record_start(const char *kind, int argc, char **argv) {
  const char *dir = std::getenv("STUB_ARGS");
  if (dir == nullptr) return;
  std::string text;
  for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
  text += "--\n";
  for (char **e = environ; *e != nullptr; ++e) text += std::string(*e) + "\n";
  const std::string path = std::string(dir) + "/" + kind + "." + std::to_string(getpid());
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const bool ok = write_all(fd, text.data(), text.size());
  close(fd);
  // Whole or not at all: a test reads the file as soon as it appears.
  if (ok) rename(tmp.c_str(), path.c_str());
}

bool ctl_file(const char *name) {
  const char *ctl = std::getenv("STUB_CTL");
  if (ctl == nullptr) return false;
  struct stat st;
  return stat((std::string(ctl) + "/" + name).c_str(), &st) == 0;
}

// A number from a file in STUB_CTL, or dflt when there is none.
int ctl_int(const std::string &name, int dflt) {
  const char *ctl = std::getenv("STUB_CTL");
  if (ctl == nullptr) return dflt;
  FILE *f = std::fopen((std::string(ctl) + "/" + name).c_str(), "r");
  if (f == nullptr) return dflt;
  int v = dflt;
  if (std::fscanf(f, "%d", &v) != 1) v = dflt;
  std::fclose(f);
  return v;
}

// The administration commands the manager fans out to a handler (and relays to the listener)
// that wait for an answer: each is answered with the request header turned into the reply, as a
// handler does. slot is
// the handler number the registration gave. STUB_CTL files: "kiv_svr_count" (server records of
// an INFO for all servers, default 1), "qpurge_<slot>" (requests purged, default 0),
// "discon_err_<slot>" (answer DISCON with 2133 and this code).
bool answer_admin(int fd, const header_t &h, int slot, const char *kind) {
  const bool kiv = STUB_KIND == 2;
  switch (h.msgtype) {
    case INFO: case QPURGE: case DISCON: case SUSPEND:
      if (!kiv) return false;
      break;
    case CLILISTEN: case BLOCKLISTEN:
      break;
    default:
      return false;
  }
  // The same line as every other message, so that what a stub was sent reads alike.
  note("%s %d msg msgtype=%d rcode=%d cd=%d flags=%d", kind, (int)getpid(), h.msgtype, h.rcode, h.svci.cd,
       h.svci.flags);
  header_t r = h;
  r.type = STUB_KIND;
  r.msgtype = ovmsg_reply_ok(h.msgtype);
  r.svci.len = 0;
  r.asize = 0;
  std::string body;
  if (h.msgtype == INFO && h.rcode == 4) {
    const int n = h.svci.cd == -1 ? ctl_int("kiv_svr_count", 1) : 1;
    for (int k = 0; k < n; ++k) {
      // kivi, qcount, qpcount, emaxcount, status; the manager fills the restart counters.
      const int32_t rec[7] = {slot, 100 * slot + k, 0, 0, 1, -1, -1};
      body.append(reinterpret_cast<const char *>(rec), sizeof rec);
    }
    r.etc = n;
  } else if (h.msgtype == INFO && h.rcode == 7) {
    char rec[300] = {};
    const int32_t head[4] = {slot, 1, 0, 0};  // clid, status, pcount, idletime
    std::memcpy(rec, head, sizeof head);
    body.append(rec, sizeof rec);
    r.etc = 1;
  } else if (h.msgtype == QPURGE) {
    r.etc = ctl_int("qpurge_" + std::to_string(slot), 0);
  } else if (h.msgtype == DISCON) {
    const int err = ctl_int("discon_err_" + std::to_string(slot), 0);
    if (err != 0) {
      r.msgtype = ovmsg_reply_err(DISCON);
      r.rcode = err;
    }
  }
  r.svci.len = (int)body.size();
  r.asize = r.svci.len;
  if (!kiv) {
    // Held while the test needs the answer to arrive late (after its requester left), for 30 s
    // at most.
    for (int n = 0; n < 300 && ctl_file("pyl_hold_answers"); ++n) usleep(100000);
    r.clid = ctl_int("pyl_answer_clid", r.clid);
  }
  if (!write_all(fd, &r, sizeof r) || (!body.empty() && !write_all(fd, body.data(), body.size()))) return false;
  note("%s %d answered msgtype=%d clid=%d", kind, (int)getpid(), r.msgtype, r.clid);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  int rcode = 0, claimed = (int)getpid(), scope = 0, immediate = 0, down_data = 0, down_count = 0, extra = 0, leave_flags = 0;
  int bootpid = 0;
  bool once = false;
  const char *name = "";
  int ch;
  opterr = 0;
  while ((ch = getopt(argc, argv, "r:n:p:os:i:x:c:u:f:g:I:l:DzLmb:B")) != -1) {
    switch (ch) {
      case 'r': rcode = std::atoi(optarg); break;
      case 'n': name = optarg; break;
      case 'p': claimed = std::atoi(optarg); break;
      case 'o': once = true; break;
      case 's':
        // A server process is started with -s and its server name, -g and its group.
        if (STUB_KIND == 4) name = optarg;
        else scope = std::atoi(optarg);
        break;
      case 'g': rcode = std::atoi(optarg); break;
      case 'f': leave_flags = std::atoi(optarg); break;
      case 'i': immediate = std::atoi(optarg); break;
      case 'x': down_data = std::atoi(optarg); break;
      case 'c': down_count = std::atoi(optarg); break;
      case 'u': extra = std::atoi(optarg); break;
      case 'b': bootpid = std::atoi(optarg); break;
      default: break;
    }
  }
  if (const char *l = std::getenv("STUB_LOG")) log_path = l;
  // A manager that drops the connection is reported like any other failure, not by a signal.
  signal(SIGPIPE, SIG_IGN);
  const char *kind = STUB_KIND == 2   ? "kiv"
                     : STUB_KIND == 1 ? "pyl"
                     : STUB_KIND == 4 ? "svr"
                     : STUB_KIND == 5 ? "adm"
                                      : "down";
  record_start(kind, argc, argv);
  const int early_exit = ctl_int(std::string("exit_") + kind, -1);
  if (early_exit >= 0) return early_exit;

  int fd = -1;
  for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
    fd = connect_mox();
    if (fd < 0) usleep(100000);
  }
  if (fd < 0) {
    note("%s %d noconnect", kind, (int)getpid());
    return 2;
  }
  header_t reg = make(REGISTER, rcode);
  reg.svci.cd = claimed;
  std::strncpy(reg.svci.name, name, sizeof reg.svci.name - 1);
  header_t rep;
  if (!write_all(fd, &reg, sizeof reg) || !read_msg(fd, rep)) {
    note("%s %d noreply", kind, (int)getpid());
    return 2;
  }
  note("%s %d reply msgtype=%d rcode=%d etc=%d clen=%d txclii=%d cd=%d clid=%d seqno=%d flags=%d", kind, (int)getpid(),
       rep.msgtype, rep.rcode, rep.etc, rep.clen, rep.txclii, rep.svci.cd, rep.clid, rep.xid.seqno, rep.svci.flags);
  if (rep.msgtype != ovmsg_reply_ok(REGISTER)) return 3;
  if (bootpid > 0) kill(bootpid, SIGUSR1);
  if (extra != 0) {
    header_t x = make(extra, 0);
    if (!write_all(fd, &x, sizeof x)) return 2;
    // Wait for an answer, or for the manager to pass over the message in silence.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    header_t r;
    if (read_msg(fd, r)) note("%s %d answer msgtype=%d rcode=%d", kind, (int)getpid(), r.msgtype, r.rcode);
    else note("%s %d noanswer", kind, (int)getpid());
  }
  if (once) {
    // Leave in order, so that the manager does not start a replacement.
    header_t u = make(UNREGISTER, 0);
    u.svci.flags = leave_flags;
    header_t r;
    if (write_all(fd, &u, sizeof u)) read_msg(fd, r);
    return 0;
  }

  if (STUB_KIND == 7) {
    header_t down = make(DOWN, down_data);
    down.svci.flags = scope;
    down.txclii = immediate;
    down.svci.cd = down_count;
    if (!write_all(fd, &down, sizeof down)) return 2;
    header_t h;
    while (read_msg(fd, h)) {
      note("down %d msgtype=%d rcode=%d name=%.16s cd=%d flags=%d", (int)getpid(), h.msgtype, h.rcode, h.svci.name,
           h.svci.cd, h.svci.flags);
      if (h.msgtype == ovmsg_reply_err(DOWN) || (h.msgtype == ovmsg_reply_ok(DOWN) && h.rcode == -1)) break;
    }
    close(fd);
    return 0;
  }

  header_t h;
  while (read_msg(fd, h)) {
    if (h.msgtype == NPING) {
      if (ctl_file("ignore_nping")) {
        note("%s %d nping-ignored", kind, (int)getpid());
        continue;
      }
      header_t r = make(ovmsg_reply_ok(NPING), 0);
      if (!write_all(fd, &r, sizeof r)) break;
      note("%s %d nping", kind, (int)getpid());
    } else if (h.msgtype == DOWN) {
      if (ctl_file(STUB_KIND == 1 ? "pyl_ignore_down" : "ignore_down")) {
        note("%s %d down-ignored", kind, (int)getpid());
        continue;
      }
      note("%s %d down", kind, (int)getpid());
      // Noted before the UNREGISTER goes out, so that the log orders it before anything the
      // manager does in answer to it.
      note("%s %d leaving", kind, (int)getpid());
      header_t u = make(UNREGISTER, 0);
      if (!write_all(fd, &u, sizeof u)) break;
      header_t r;
      read_msg(fd, r);
      note("%s %d unregistered msgtype=%d", kind, (int)getpid(), r.msgtype);
      return 0;
    } else if (answer_admin(fd, h, rep.svci.cd, kind)) {
      continue;
    } else {
      note("%s %d msg msgtype=%d rcode=%d cd=%d flags=%d", kind, (int)getpid(), h.msgtype, h.rcode, h.svci.cd,
           h.svci.flags);
    }
  }
  note("%s %d eof", kind, (int)getpid());
  // "linger_after_eof": a process of a crashed node that outlives its manager, as a wedged one
  // would. Bounded, so that a test that fails before its clean-up leaves nothing behind for long.
  if (ctl_file("linger_after_eof"))
    for (int i = 0; i < 120; i++) sleep(1);
  return 0;
}
