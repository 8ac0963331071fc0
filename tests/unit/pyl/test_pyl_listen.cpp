// The listener's listening points: building the table from the configuration (merged, refused
// and TLS-counted addresses, engine ports per handler, the ports the handlers own under
// ReusePortFlag), the descriptor message of each kind of point, client-listen targets, blocking
// and re-opening by index, the retry schedule of a taken port (with the listener's clock set by
// the test) and the back-off of the handlers' socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovconfig.h"
#include "ovnet.h"
#include "ovshm.h"
#include "pyl.h"

namespace {

ov_sockaddr_t addr(const char *host, int port) {
  ov_sockaddr_t sa{};
  if (host == nullptr) {
    sa.port = port;  // a port alone, as "Port = n" gives
  } else {
    EXPECT_EQ(ov_sockaddr_info_get_numeric(&sa, host, 0, port), 0) << host;
  }
  return sa;
}

// A node image of the test's own making, installed as the process's configuration view.
struct Image {
  system_info_t sys{};
  std::unique_ptr<node_info_t> node = std::make_unique<node_info_t>();
  std::vector<vhost_info_t> vhosts;
  std::vector<tcpgw_info_t> gws;
  admin_info_t admin{};
  node_stat_t node_stat[1]{};
  std::vector<clilisten_stat_t> cl;

  Image(int vhost_count, int kivs) : vhosts((size_t)vhost_count), gws(2), cl((size_t)vhost_count + 1) {
    node->kiv = kivs;
    node->vhost_count = vhost_count;
    node->listenbacklog = 16;
    for (int &t : node->tcpgw_ind) t = -1;
    sys.node_count = 1;
  }
  void install() {
    sys.tcpgw_count = (int)gws.size();
    _shmc = shm_config_t{};
    _shmc.sysinfo = &sys;
    _shmc.node = node.get();
    _shmc.vhost = vhosts.data();
    _shmc.tcpgw = gws.data();
    _shmc.admin = &admin;
    _shms = shm_stat_t{};
    _shms.node = node_stat;
    _shms.clilisten = cl.data();
    for (clilisten_stat_t &c : cl) c.status = 1;
    my_nodeno = 0;
    kiv_open_port_flag = 0;
    _Bflag = 0;
    _current_time = 1000;
  }
  ~Image() {
    for (int i = 0; i < max_listen_set_size; ++i)
      if (_listen_set[i].fd >= 0) close(_listen_set[i].fd);
    free_listen_set();
    _shmc = shm_config_t{};
    _shms = shm_stat_t{};
  }
};

std::string describe() {
  std::string out;
  for (int i = 0; i < max_listen_set_size; ++i) {
    const listen_t &l = _listen_set[i];
    out += std::to_string(l.type) + "/" + std::to_string(l.sa.port) + "/" + std::to_string(l.ssl_flag) + "/" +
           std::to_string(l.kivno) + "/" + std::to_string(listen_msgtype(&l)) + " ";
  }
  return out;
}

TEST(PylListen, AddMergesOrRefuses) {
  struct Case {
    const char *name;
    ov_sockaddr_t first;
    int first_ssl;
    ov_sockaddr_t second;
    int second_ssl;
    bool merge;
    int result;
    int used;
    int ssl_after;
  };
  const Case cases[] = {
      {"same address refused", addr("127.0.0.1", 80), 0, addr("127.0.0.1", 80), 0, false, -1, 1, 0},
      {"same address merged, plain adds nothing", addr("127.0.0.1", 80), 0, addr("127.0.0.1", 80), 0, true, 1, 1, 0},
      {"plain point merged with TLS", addr("127.0.0.1", 80), 0, addr("127.0.0.1", 80), 1, true, 1, 1, 1},
      {"two TLS definitions", addr("127.0.0.1", 80), 1, addr("127.0.0.1", 80), 1, true, 1, 1, 2},
      {"other port", addr("127.0.0.1", 80), 0, addr("127.0.0.1", 81), 0, false, 1, 2, 0},
      {"other address", addr("127.0.0.1", 80), 0, addr("127.0.0.2", 80), 0, false, 1, 2, 0},
      {"port alone is the wildcard", addr(nullptr, 80), 0, addr("0.0.0.0", 80), 0, false, -1, 1, 0},
      {"v4-mapped equals v4", addr("127.0.0.1", 80), 0, addr("::ffff:127.0.0.1", 80), 0, false, -1, 1, 0},
  };
  for (const Case &c : cases) {
    listen_t set[2];
    for (listen_t &l : set) l = {0, LSTAT_FREE, -1, {}, 0, -1, 0, 0};
    ASSERT_EQ(listen_set_add(set, 2, LISTEN_TYPE_CLIENT, &c.first, c.first_ssl, -1, c.merge), 1) << c.name;
    EXPECT_EQ(listen_set_add(set, 2, LISTEN_TYPE_CLIENT, &c.second, c.second_ssl, -1, c.merge), c.result) << c.name;
    EXPECT_EQ((set[0].status != LSTAT_FREE) + (set[1].status != LSTAT_FREE), c.used) << c.name;
    EXPECT_EQ(set[0].ssl_flag, c.ssl_after) << c.name;
  }
  listen_t full[1] = {{0, LSTAT_FREE, -1, {}, 0, -1, 0, 0}};
  const ov_sockaddr_t a = addr("127.0.0.1", 1), b = addr("127.0.0.1", 2);
  EXPECT_EQ(listen_set_add(full, 1, LISTEN_TYPE_CLIENT, &a, 0, -1, false), 1);
  EXPECT_EQ(listen_set_add(full, 1, LISTEN_TYPE_CLIENT, &b, 0, -1, false), -1) << "a full table refuses";
}

// NODE, two VHOSTs (one sharing the NODE's address with TLS, two TLS definitions on another
// address), a TCP gateway, engine ports for two handlers and the ADMIN port.
void full_node(Image &im) {
  node_info_t &n = *im.node;
  n.listen[0] = addr("127.0.0.1", 8080);
  n.listen[1] = addr("127.0.0.1", 8081);
  im.vhosts[0].listen[0] = addr("127.0.0.1", 8081);
  im.vhosts[0].sslflag = 1;
  im.vhosts[0].listen[1] = addr("127.0.0.1", 8443);
  im.vhosts[1].listen[0] = addr("127.0.0.1", 8443);
  im.vhosts[1].sslflag = 1;
  im.gws[1].listen[0] = addr("127.0.0.1", 7000);
  n.tcpgw_ind[0] = 1;
  n.zsv_listen[0] = addr("127.0.0.1", 9900);
  im.sys.admin_count = 1;
  im.admin.listen[0] = addr("127.0.0.1", 9090);
}

TEST(PylListen, TableFromConfiguration) {
  Image im(2, 2);
  full_node(im);
  im.install();
  ASSERT_EQ(init_listen_set(), 1);
  // type/port/ssl/kivno/message: NODE plain, NODE port shared with a TLS VHOST (148), a port
  // shared by two TLS definitions (SNI, 150), the gateway, an engine port per handler (port + h),
  // the ADMIN port.
  EXPECT_EQ(describe(), "1/8080/0/-1/147 1/8081/1/-1/148 1/8443/2/-1/150 32/7000/0/-1/164 65536/9900/0/0/163 "
                        "65536/9901/0/1/163 2/9090/0/-1/169 ");
  EXPECT_EQ(max_pyl_listen, 7);
}

// An engine port given as a port alone listens where the NODE listens, not on every interface;
// an engine address of its own is kept.
TEST(PylListen, EnginePortFollowsTheNodeAddress) {
  struct Case {
    const char *name;
    ov_sockaddr_t node_listen;
    ov_sockaddr_t engine;
    const char *bound;  // numeric text of the engine point's address
  };
  const Case cases[] = {
      {"port alone, NODE on loopback", addr("127.0.0.1", 8080), addr(nullptr, 9900), "127.0.0.1"},
      {"port alone, NODE on v6 loopback", addr("::1", 8080), addr(nullptr, 9900), "::1"},
      {"own address kept", addr("127.0.0.1", 8080), addr("127.0.0.2", 9900), "127.0.0.2"},
      {"port alone, NODE on a port alone", addr(nullptr, 8080), addr(nullptr, 9900),
       _orvane_prefer_ipv6 ? "::" : "0.0.0.0"},
  };
  for (const Case &c : cases) {
    Image im(0, 1);
    im.node->listen[0] = c.node_listen;
    im.node->zsv_listen[0] = c.engine;
    im.install();
    ASSERT_EQ(init_listen_set(), 1) << c.name;
    const listen_t *engine = nullptr;
    for (int i = 0; i < max_listen_set_size; ++i)
      if (_listen_set[i].type == LISTEN_TYPE_ZSV) engine = &_listen_set[i];
    ASSERT_NE(engine, nullptr) << c.name;
    EXPECT_EQ(engine->sa.port, 9900) << c.name;
    // The bound socket address carries the engine port, not the NODE's.
    const int bound_port = engine->sa.family == AF_INET6 ? ntohs(engine->sa.sa.sin6.sin6_port) : ntohs(engine->sa.sa.sin.sin_port);
    EXPECT_EQ(bound_port, 9900) << c.name;
    ov_sockaddr_t sa = engine->sa;
    ASSERT_NE(ov_sockaddr_resolve_addrstr(&sa), nullptr) << c.name;
    EXPECT_STREQ(sa.addrstr, c.bound) << c.name;
  }
}

TEST(PylListen, HandlersListeningThemselvesLeaveClientPortsOut) {
  Image im(2, 2);
  full_node(im);
  im.install();
  kiv_open_port_flag = 1;
  ASSERT_EQ(init_listen_set(), 1);
  EXPECT_EQ(describe(), "32/7000/0/-1/164 65536/9900/0/0/163 65536/9901/0/1/163 ");
}

TEST(PylListen, RefusedTables) {
  struct Case {
    const char *name;
    void (*edit)(Image &);
  };
  const Case cases[] = {
      {"NODE address twice", [](Image &im) { im.node->listen[2] = addr("127.0.0.1", 8080); }},
      {"gateway on a NODE address", [](Image &im) { im.gws[1].listen[1] = addr("127.0.0.1", 8080); }},
      {"ADMIN on a NODE address", [](Image &im) { im.admin.listen[1] = addr("127.0.0.1", 8081); }},
      // 6999 + handler 1 lands on the gateway's 7000.
      {"engine port on the gateway's", [](Image &im) { im.node->zsv_listen[1] = addr("127.0.0.1", 6999); }},
  };
  for (const Case &c : cases) {
    Image im(2, 2);
    full_node(im);
    c.edit(im);
    im.install();
    EXPECT_EQ(init_listen_set(), -1) << c.name;
    EXPECT_EQ(_listen_set, nullptr) << c.name;
    EXPECT_EQ(prepare_listen_set(LISTEN_MASK_NONE, -1, -1), -1) << c.name << ": start-up must fail";
  }
}

TEST(PylListen, NothingToListenOn) {
  Image im(0, 1);
  im.install();
  EXPECT_EQ(prepare_listen_set(LISTEN_MASK_NONE, -1, -1), -1);
  kiv_open_port_flag = 1;
  EXPECT_EQ(prepare_listen_set(LISTEN_MASK_NONE, -1, -1), 1) << "the handlers listen themselves";
}

TEST(PylListen, ClientListenTargets) {
  Image im(2, 1);
  node_info_t &n = *im.node;
  n.listen[0] = addr(nullptr, 8080);           // port alone: the wildcard point
  im.vhosts[0].listen[0] = addr("127.0.0.1", 8081);
  im.vhosts[1].listen[0] = addr("127.0.0.1", 8082);
  im.install();
  listen_t wild{LISTEN_TYPE_CLIENT, LSTAT_READY, -1, addr("0.0.0.0", 8080), 0, -1, 0, 0};
  listen_t v0{LISTEN_TYPE_CLIENT, LSTAT_READY, -1, addr("127.0.0.1", 8081), 0, -1, 0, 0};
  listen_t other{LISTEN_TYPE_CLIENT, LSTAT_READY, -1, addr("127.0.0.2", 8081), 0, -1, 0, 0};
  struct Case {
    const listen_t *point;
    int index;
    int target;
  } const cases[] = {
      {&wild, 2, 1}, {&wild, 0, 0}, {&v0, 0, 1}, {&v0, 1, 0}, {&v0, 2, 0}, {&other, 0, 0}, {&other, 3, 1}, {&v0, -1, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(is_clilisten_target(c.point, c.index), c.target) << c.point->sa.port << " index " << c.index;
}

// Real sockets on loopback: block a virtual host's index, re-open with -1 (it stays closed),
// re-open with its own index.
TEST(PylListen, BlockAndReopenByIndex) {
  Image im(2, 1);
  int ports[3];
  for (int k = 0; k < 3; ++k) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ports[k] = ntohs(a.sin_port);
    close(s);
  }
  im.node->listen[0] = addr("127.0.0.1", ports[0]);
  im.vhosts[0].listen[0] = addr("127.0.0.1", ports[1]);
  im.vhosts[1].listen[0] = addr("127.0.0.1", ports[2]);
  im.install();
  ASSERT_EQ(prepare_listen_set(LISTEN_MASK_CLIENT, -1, -1), 1);
  auto open_ports = [&]() {
    std::string s;
    for (int i = 0; i < max_listen_set_size; ++i) s += _listen_set[i].status == LSTAT_LISTEN ? "L" : "-";
    return s;
  };
  EXPECT_EQ(open_ports(), "LLL");
  EXPECT_EQ(im.node_stat[0].status, 1);

  block_listen_set(LISTEN_MASK_CLIENT, -1, 0, 0);
  EXPECT_EQ(open_ports(), "L-L");
  EXPECT_EQ(im.cl[0].status, LSTAT_BLOCK_LISTEN);
  prepare_listen_set(LISTEN_MASK_CLIENT, -1, -1);
  EXPECT_EQ(open_ports(), "L-L") << "index -1 leaves a blocked index closed";
  prepare_listen_set(LISTEN_MASK_CLIENT, -1, 0);
  EXPECT_EQ(open_ports(), "LLL");
  EXPECT_EQ(im.cl[0].status, 1);

  block_listen_set(LISTEN_MASK_ALL, -1, -1, 0);
  EXPECT_EQ(open_ports(), "---");
  EXPECT_EQ(im.node_stat[0].status, LSTAT_BLOCK_LISTEN);
  EXPECT_EQ(max_pyl_listen, 0);
  prepare_listen_set(LISTEN_MASK_ZSV, 0, -1);
  EXPECT_EQ(im.node_stat[0].status, LSTAT_BLOCK_LISTEN) << "engine ports do not re-open the node";
}

// A taken port: BINDING, retried every 10 s on the listener's clock, ten retries, then READY; a
// port freed in between is taken at the next retry.
TEST(PylListen, TakenPortRetries) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);

  for (const bool release_after_three : {false, true}) {
    Image im(0, 1);
    im.node->listen[0] = addr("127.0.0.1", ntohs(a.sin_port));
    im.install();
    ASSERT_EQ(prepare_listen_set(LISTEN_MASK_CLIENT, -1, -1), 1);
    listen_t &l = _listen_set[0];
    ASSERT_EQ(l.status, LSTAT_BINDING);
    EXPECT_EQ(l.rcount, 1);
    EXPECT_EQ(l.etime, 1010);
    _current_time = 1009;
    EXPECT_EQ(_check_listen(&l), 0);
    EXPECT_EQ(l.rcount, 1) << "nothing before the retry time";
    int retries = 0;
    while (l.status == LSTAT_BINDING && retries < 20) {
      _current_time = l.etime;
      if (release_after_three && retries == 3) {
        close(holder);
        holder = -1;
      }
      _check_listen(&l);
      retries++;
    }
    if (release_after_three) {
      EXPECT_EQ(retries, 4);
      EXPECT_EQ(l.status, LSTAT_LISTEN);
      EXPECT_GE(l.fd, 0);
      EXPECT_EQ(l.rcount, 0);
    } else {
      EXPECT_EQ(retries, LISTEN_RETRY_LIMIT) << "ten retries after the first attempt";
      EXPECT_EQ(l.status, LSTAT_READY);
      EXPECT_EQ(l.fd, -1);
    }
  }
  if (holder >= 0) close(holder);
}

TEST(PylListen, HandlerSocketBackoff) {
  const int expect[][2] = {{0, -1}, {1, 2}, {2, 4}, {3, 8}, {9, 512}, {10, 1024}, {11, -1}};
  for (const auto &row : expect) EXPECT_EQ(pyld_retry_delay(row[0]), row[1]) << "after " << row[0] << " failures";
}

int accept_calls = 0;
int counting_accept(const listen_t &l) {
  accept_calls++;
  return _ovnetwork_accept(l.fd);
}

int option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// Binds fd to a free loopback port: the port, or -1.
int bind_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return -1;
  return ntohs(a.sin_port);
}

int connect_to(int port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(port));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  return fd;
}

// Every client socket the listener hands on is non-blocking, closed on exec and has Nagle off:
// from the listening socket the listener opened (inherited), and from one without the option
// (set on the accepted socket).
TEST(PylAccept, ClientSocketsStartWithNagleOff) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int port = bind_loopback(s);
  close(s);
  ASSERT_GT(port, 0);
  Image im(0, 1);
  im.node->listen[0] = addr("127.0.0.1", port);
  im.install();
  ASSERT_EQ(prepare_listen_set(LISTEN_MASK_CLIENT, -1, -1), 1);
  listen_t &opened = _listen_set[0];
  ASSERT_EQ(opened.status, LSTAT_LISTEN);
  EXPECT_TRUE(opened.nodelay) << "the listener's own socket has Nagle off";

  listen_t bare{};
  bare.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(bare.fd, 0);
  const int bare_port = bind_loopback(bare.fd);
  ASSERT_GT(bare_port, 0);
  ASSERT_EQ(listen(bare.fd, 4), 0);
  ASSERT_EQ(option(bare.fd, IPPROTO_TCP, TCP_NODELAY), 0);

  for (listen_t *l : {&opened, &bare}) {
    const int client = connect_to(l == &bare ? bare_port : port);
    const int fd = pyl_accept(*l);
    ASSERT_GE(fd, 0) << "port " << l->sa.port;
    EXPECT_NE(option(fd, IPPROTO_TCP, TCP_NODELAY), 0) << (l == &bare ? "bare" : "opened") << " point";
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
    close(client);
  }
  close(bare.fd);
}

// Each accepted client goes to the handler the point names; the pass stops at the first "queue
// empty", not after ACCEPTS_PER_PASS attempts: each attempt is a system call on every wake-up.
TEST(PylAccept, APassEndsWhenTheQueueIsEmpty) {
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(lfd, 16), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len), 0);
  int clients[2];
  for (int &fd : clients) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  }
  // An engine point names a handler that does not exist: each client is refused and closed.
  listen_t l{};
  l.fd = lfd;
  l.type = LISTEN_TYPE_ZSV;
  l.kivno = 99;
  const int saved_ready = ready_kivs;
  ready_kivs = 1;
  int (*const saved_accept)(const listen_t &) = pyl_accept;
  pyl_accept = counting_accept;
  accept_calls = 0;
  testing::internal::CaptureStdout();
  const bool go_on = accept_batch(l);
  testing::internal::GetCapturedStdout();
  pyl_accept = saved_accept;
  ready_kivs = saved_ready;
  EXPECT_TRUE(go_on) << "an empty queue skips the other points";
  EXPECT_EQ(accept_calls, 3) << "two clients and the empty queue's answer";
  for (int fd : clients) {
    char b;
    EXPECT_EQ(read(fd, &b, 1), 0) << "the refused client was not closed";
    close(fd);
  }
  close(lfd);
}

}  // namespace
