// Signals for user programs: a handler per signal that the library calls from its own common
// handler, so a service can hold signals back around a critical section (_orvane_defer_sigs) and
// have them delivered, as many times as they came, when it lets go.
#include <signal.h>

#include "nort.h"

namespace {

struct entry {
  int signo;
  volatile sig_atomic_t pending;
  ov_sighandler_t user;
  struct sigaction lib;  // what was installed before: the library's own handling
  bool installed;
};

entry table[] = {{SIGHUP, 0, nullptr, {}, false},  {SIGINT, 0, nullptr, {}, false},  {SIGQUIT, 0, nullptr, {}, false},
                 {SIGALRM, 0, nullptr, {}, false}, {SIGTERM, 0, nullptr, {}, false}, {SIGPIPE, 0, nullptr, {}, false},
                 {SIGUSR1, 0, nullptr, {}, false}, {SIGUSR2, 0, nullptr, {}, false}};
volatile sig_atomic_t defer_count = 0;

bool callable(ov_sighandler_t h) { return h != nullptr && h != SIG_DFL && h != SIG_IGN; }

entry *find(int signo) {
  for (entry &e : table)
    if (e.signo == signo) return &e;
  return nullptr;
}

void common_handler(int sig) {
  entry *e = find(sig);
  if (e == nullptr) return;
  if (callable(e->user)) {
    if (defer_count > 0) {
      e->pending = e->pending + 1;
    } else {
      const int n = e->pending + 1;
      e->pending = 0;
      for (int k = 0; k < n; ++k) e->user(sig);
    }
  }
  if (!(e->lib.sa_flags & SA_SIGINFO) && callable(e->lib.sa_handler)) e->lib.sa_handler(sig);
}

void deliver_pending() {
  for (entry &e : table) {
    const int n = e.pending;
    e.pending = 0;
    if (callable(e.user))
      for (int k = 0; k < n; ++k) e.user(e.signo);
  }
}

}  // namespace

extern "C" {

ov_sighandler_t _orvane_signal(int signo, ov_sighandler_t handler) {
  entry *e = find(signo);
  if (e == nullptr) return signal(signo, handler);
  ov_sighandler_t prev = e->user;
  if (!e->installed) {
    struct sigaction sa{};
    sa.sa_handler = common_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(signo, &sa, &e->lib);
    e->installed = true;
    if (prev == nullptr) prev = e->lib.sa_handler;
  }
  e->user = handler;
  return prev;
}

int _orvane_defer_sigs(int method, int value) {
  const int old = defer_count;
  if (method == 0) return old;
  if (method == 1)
    defer_count = value;
  else if (method == 2)
    defer_count = defer_count + value;
  else
    return -1;
  if (defer_count >= 1) return old;
  defer_count = 0;
  deliver_pending();
  return old;
}

}  // extern "C"
