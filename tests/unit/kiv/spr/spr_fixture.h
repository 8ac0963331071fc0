#pragma once
// Server-process slots over real socket pairs: a node with a CGI server (slots 0-3, one
// connection per process) and an application server (slots 4-5, SvrCPC 3 from slot 8), the
// handler end of each pair in a slot and the fake server process holding the other end.
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>

#include "kiv/core/kiv_tables_fixture.h"
#include "ovsvrtype.h"
#include "ovtest_spr.h"
#include "spr/kiv_spr.h"

namespace sprtest {

constexpr int kNode = 3;
constexpr int kMaxCindex = 100;
constexpr int kCgi = 0, kApp = 1;

class Spr : public kivtest::Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    img.node->maxsprs = 8;
    img.node->totalcpc = 6;
    svr_info_t &cgi = img.add_server(SVRTYPE_CGI);
    strcpy(cgi.name, "cgi");
    cgi.starti = 0;
    cgi.endi = 3;
    cgi.svrcpc = 1;
    cgi.cpc_starti = -1;
    svr_info_t &app = img.add_server(SVRTYPE_CGI);
    strcpy(app.name, "app");
    app.starti = 4;
    app.endi = 5;
    app.svrcpc = 3;
    app.cpc_starti = 8;
    img.publish();
    my_nodeno = kNode;
    max_cindex = kMaxCindex;
    ASSERT_EQ(init_svr(), 1);
    ASSERT_EQ(init_spr(), 1);
  }
  void TearDown() override {
    for (int s = 0; s < spr_size; s++) {
      spr[s].processing_on_worker = 0;
      if (spr[s].fd >= 0) spr_close(s);
    }
    max_cindex = 0;
    Tables::TearDown();
  }
  // A new connection accepted into the first free slot; its slot in *slot.
  std::unique_ptr<ovtest::SprLink> accept_link(int *slot) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    *slot = spr_add(sv[0], nullptr);
    EXPECT_GE(*slot, 0);
    return std::make_unique<ovtest::SprLink>(sv[1]);
  }
  // One read event on slot s, as the loop delivers it.
  void turn(int s) { spr_read_event_cb(spr[s].ev, reinterpret_cast<void *>(static_cast<intptr_t>(s))); }
  // Registers a process of server svri for slot want through a new connection; the 1101 in *reply.
  std::unique_ptr<ovtest::SprLink> registered(int svri, int want, header_t *reply = nullptr) {
    int s = -1;
    auto link = accept_link(&s);
    EXPECT_TRUE(link->send(ovtest::spr_register(svri, want, 1, 0)));
    turn(s);
    header_t h;
    EXPECT_EQ(link->recv(&h, nullptr, 2000), 1) << "the registration is answered";
    if (reply != nullptr) *reply = h;
    return link;
  }
};

}  // namespace sprtest
