// A fake server process for the handler's end-to-end tests: connects to a handler's socket,
// registers (REGISTER or REGISTER_CPC with the index, slot and flags given), prints the answer,
// then follows its mode:
//   serve       answers each 301 with "5301 5301 1301" pieces at once
//   late        answers the same way after --delay milliseconds
//   early       answers the same way from a 301's header alone, then reads its body after
//               --delay milliseconds (prints "rest len=N" with the bytes read)
//   reroute     answers each 301 with a 1392 whose body is --body, or the text of --body-file
//               read afresh for every request
//   never       reads requests and answers none
//   bad-magic   sends a message with a wrong magic
//   neg-length  sends a message with body length -1
//   big-first   sends a 3,000-byte REGISTER as its first message instead of registering
//   silent      sends nothing more
// and stays until the handler closes the link (prints "closed") or the time limit passes.
// With --mox SERVER it first registers with the node's manager (ORVANE_PATHDIR or --pathdir) as
// a process of that server, as a started process does, so that the server's services are ready.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ovipc.h"
#include "ovipc_register.h"
#include "ovmsg.h"
#include "ovtest_spr.h"

namespace {

void usage() {
  fprintf(stderr, "usage: stub_spr PATH SVRI SLOT [--cpc C] [--flags N] [--mode M] [--wait SECONDS] [--delay MS] [--body TEXT] [--body-file PATH] [--mox SERVER --pathdir DIR]\n");
  exit(2);
}

volatile sig_atomic_t terminated = 0;
void on_term(int) { terminated = 1; }

void print_reply(const header_t &h) {
  printf("reply msgtype=%d rcode=%d cd=%d clid=%d flags=0x%x\n", h.msgtype, h.rcode, h.svci.cd, h.clid, h.svci.flags);
  fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) usage();
  const char *path = argv[1];
  const int svri = atoi(argv[2]);
  const int slot = atoi(argv[3]);
  int cpc = 0, flags = 0, wait_s = 30, delay_ms = 0;
  std::string reply_body = "ok";
  std::string body_file;
  std::string mode = "silent";
  std::string mox_server;
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--cpc") cpc = atoi(argv[i + 1]);
    else if (k == "--flags") flags = static_cast<int>(strtol(argv[i + 1], nullptr, 0));
    else if (k == "--mode") mode = argv[i + 1];
    else if (k == "--wait") wait_s = atoi(argv[i + 1]);
    else if (k == "--delay") delay_ms = atoi(argv[i + 1]);
    else if (k == "--body") reply_body = argv[i + 1];
    else if (k == "--body-file") body_file = argv[i + 1];
    else if (k == "--mox") mox_server = argv[i + 1];
    else if (k == "--pathdir") setenv("ORVANE_PATHDIR", argv[i + 1], 1);
    else usage();
  }
  mox_reg_t mox{};
  if (!mox_server.empty()) {
    _orvane_my_tproc = TPROC_SVR;
    mox.svrname = mox_server.c_str();
    mox.procname = "SVR";
    mox.input1 = -1;
    if (_register_to_mox_once(&mox) <= 0) {
      printf("mox refused\n");
      return 1;
    }
    printf("mox registered slot=%d svri=%d\n", mox.id2, mox.id3);
    fflush(stdout);
    // Ended by the test: leave the manager in order, or it would start a process in our place.
    struct sigaction sa{};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
  }
  auto leave_mox = [&]() {
    if (mox.moxfd < 0 || mox_server.empty()) return;
    const header_t h = ovtest::spr_header(UNREGISTER, 0, 0);
    if (write(mox.moxfd, &h, sizeof h) == static_cast<ssize_t>(sizeof h)) {
      header_t a;
      pollfd p{mox.moxfd, POLLIN, 0};
      if (poll(&p, 1, 2000) > 0 && read(mox.moxfd, &a, sizeof a) > 0) printf("mox unregistered msgtype=%d\n", a.msgtype);
    }
    close(mox.moxfd);
  };
  ovtest::SprLink link;
  if (!link.connect_to(path)) {
    perror("connect");
    return 1;
  }
  if (mode == "big-first") {
    header_t h = ovtest::spr_register(svri, slot, getpid(), flags);
    h.svci.len = 3000 - 96;
    link.send(h, std::string(3000 - 96, 'r'));
  } else {
    const header_t reg = cpc > 0 ? ovtest::spr_register_cpc(svri, slot, cpc, getpid())
                                 : ovtest::spr_register(svri, slot, getpid(), flags);
    link.send(reg);
    header_t h;
    if (link.recv(&h, nullptr, 10000) != 1) {
      printf("closed\n");
      return 0;
    }
    print_reply(h);
  }
  if (mode == "bad-magic" || mode == "neg-length") {
    header_t h = ovtest::spr_header(HTTP_REPLY, 0, 0);
    if (mode == "bad-magic") h.magic = 1234;
    else h.svci.len = -1;
    link.send(h);
  }
  const bool serve = mode == "serve" || mode == "late";
  // The reply of serve: head, body and end as three pieces.
  auto answer = [&](const header_t &h) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_body.size() + 2) + "\r\n\r\n";
    header_t a = ovtest::spr_header(HTTP_REPLY_PART, 200, static_cast<int>(head.size()));
    a.clid = h.clid;
    a.seqno = h.seqno;
    header_t b = a;
    b.svci.len = b.asize = static_cast<int>(reply_body.size());
    header_t c = b;
    c.svci.len = c.asize = 2;
    c.msgtype = HTTP_REPLY;
    link.send(a, head);
    link.send(b, reply_body);
    link.send(c, "\r\n");
    printf("answered seqno=%d\n", h.seqno);
    fflush(stdout);
  };
  for (int t = 0; t < wait_s * 10; t++) {
    header_t h;
    std::string body;
    if (terminated) {
      leave_mox();
      printf("terminated\n");
      return 0;
    }
    // Wait in short steps, but once a message starts take it whole: a message whose body comes
    // in a later write would otherwise be cut and the link read out of step.
    pollfd ready{link.fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const bool early = mode == "early";
    int r = early ? link.recv_header(&h, 5000) : link.recv(&h, &body, 5000);
    if (r == 0) {
      printf("closed\n");
      return 0;
    }
    if (r != 1) continue;
    printf("got msgtype=%d len=%d\n", h.msgtype, h.svci.len);
    fflush(stdout);
    const bool request = h.msgtype == HTTP_REQUEST || h.msgtype == HTTP_REQUEST_STREAM;
    if (early) {
      if (request) answer(h);
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      if ((r = link.recv_body(h, &body, 5000)) == 0) {
        printf("closed\n");
        return 0;
      }
      printf("rest len=%d\n", r == 1 ? static_cast<int>(body.size()) : -1);
      fflush(stdout);
      continue;
    }
    if (mode == "reroute" && (h.msgtype == HTTP_REQUEST || h.msgtype == HTTP_REQUEST_STREAM)) {
      std::string text = reply_body;
      if (!body_file.empty()) {
        std::ifstream in(body_file);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
      }
      header_t a = ovtest::spr_header(REROUTE, 0, static_cast<int>(text.size()));
      a.clid = h.clid;
      a.seqno = h.seqno;
      link.send(a, text);
      printf("rerouted seqno=%d\n", h.seqno);
      fflush(stdout);
    }
    if (serve && request) {
      if (mode == "late") usleep(static_cast<useconds_t>(delay_ms) * 1000);
      answer(h);
    }
  }
  printf("timeout\n");
  return 0;
}
