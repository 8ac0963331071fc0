// Client descriptors the listener passes, fed through a real socket pair with send_fd: what each
// descriptor message becomes, bad records, the per-event bound, a full table, a process at its
// descriptor limit, a client that leaves, the last client of a graceful stop, and the lost
// listener link.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/un.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/core/kiv_tables_fixture.h"
#include "kiv_core_listen.h"
#include "ovnet.h"
#include "ovsockaddr.h"

namespace {

using namespace kivtest;

// The peer end of a client socket was closed by the handler: reading it gives end of file.
bool closed_by_handler(int peer) {
  pollfd p{peer, POLLIN, 0};
  if (poll(&p, 1, 1000) <= 0) return false;
  char byte;
  return recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
}

// Descriptors open in this process (the handler's and the test's).
int open_descriptors() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// One descriptor message with a record of any length, as a faulty peer could send it.
void send_raw_record(int sock, int fd, const void *rec, size_t len) {
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<void *>(rec), len};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  cm->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cm), &fd, sizeof(fd));
  ASSERT_EQ(sendmsg(sock, &msg, 0), static_cast<ssize_t>(len));
}

class Handoff : public Links {
 protected:
  void SetUp() override {
    Links::SetUp();
    img.node->maxuser = 4 * 2;  // four slots a handler
    my_kivi = 1;
    ASSERT_EQ(init_cli(4), 1);
    ASSERT_EQ(tproc_add(pyl.a, TPROC_PYL, TPROC_SLOT_PYL, nullptr), 1);
    pyl.a = -1;
    ovev_timing_wheel_run();  // the first turn only records the time
  }
  void TearDown() override {
    img.sys->graceful_down = 0;
    for (int i = 0; i < max_clii; i++)
      if (cli[i].fd >= 0) connectionCloseWithCaller(&cli[i], 0);
    Links::TearDown();
  }
  // The listener accepts its clients non-blocking, and the flag comes along with the descriptor.
  void pass(int fd, int msgtype, int port) {
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    ASSERT_EQ(send_fd(pyl.b, fd, 0, msgtype, port), 1);
  }
  // Passes the client end of tcp and drops the test's own copy, as the listener does.
  void hand_over(TcpPair &tcp, int msgtype, int port) {
    pass(tcp.a, msgtype, port);
    close(tcp.give());
  }
  // The slot of the one client held, or null.
  static cli_t *the_client() {
    for (int i = 0; i < max_clii; i++)
      if (cli[i].fd >= 0) return &cli[i];
    return nullptr;
  }
  int held() const { return img.node->clicount[1]; }
  unsigned taken() const { return img.node->recv_clifd[1]; }
  ovtest::SocketPair pyl;
};

TEST_F(Handoff, EachDescriptorMessageBecomesItsKindOfConnection) {
  img.node->accesslog_count = 1;
  ASSERT_EQ(init_accesslog(), 1);
  struct Case {
    int msgtype;
    bool client;    // entered and kept as a client
    int clitype;    // its kind bits
    bool counted;   // counted in recv_clifd
    const char *log;
  };
  const Case cases[] = {
      {CLIENT_HTTP,      true,  CLITYPE_HTTP,  true,  nullptr},
      {CLIENT_TYPE4,     true,  CLITYPE_HTTP,  true,  nullptr},
      {CLIENT_ADMIN,     true,  CLITYPE_ADMIN, true,  nullptr},
      // A TLS tag on a port no SSL section covers: the connection goes on in clear text.
      {CLIENT_HTTPS,     true,  CLITYPE_HTTP,  true,  nullptr},
      {CLIENT_HTTPS_SNI, true,  CLITYPE_HTTP,  true,  nullptr},
      {CLIENT_ADMIN_TLS, true,  CLITYPE_ADMIN, true,  nullptr},
      {CLIENT_TCPGW,     false, 0,             true,  "[KIV-00030]"},
      {CLIENT_ZSV,       false, 0,             false, "[KIV-00028]"},
      {CLIENT_ZSV_TLS,   false, 0,             false, "[KIV-00028]"},
  };
  for (const Case &c : cases) {
    TcpPair tcp;
    const unsigned before_taken = taken();
    const int64_t before_plain = img.kiv_rows[1].regular_connections;
    hand_over(tcp, c.msgtype, 8080);
    const std::string out = read_link(TPROC_SLOT_PYL);
    EXPECT_EQ(taken(), before_taken + (c.counted ? 1u : 0u)) << c.msgtype;
    if (c.log != nullptr) {
      EXPECT_NE(out.find(c.log), std::string::npos) << c.msgtype << ": " << out;
    }
    if (c.client) {
      ASSERT_EQ(held(), 1) << c.msgtype;
      cli_t &k = *the_client();
      EXPECT_EQ(static_cast<int>(k.clitype), c.clitype) << c.msgtype;
      EXPECT_EQ(k.local_sa->port, 8080) << "the listener's port, " << c.msgtype;
      EXPECT_EQ(img.cli_rows[4 + k.no].local_sa.port, 8080) << "statistics row of handler 1";
      EXPECT_EQ(k.connect_time, _current_time);
      EXPECT_EQ(img.kiv_rows[1].regular_connections, before_plain + 1);
      EXPECT_FALSE(closed_by_handler(tcp.b)) << c.msgtype;
      connectionCloseWithCaller(&k, 0);
    } else {
      EXPECT_EQ(held(), 0) << c.msgtype;
      EXPECT_TRUE(closed_by_handler(tcp.b)) << "a refused connection is closed, " << c.msgtype;
    }
  }
  const int log = open("/dev/null", O_WRONLY);
  pass(log, ACCESSLOG_FD, 0);
  close(log);
  read_link(TPROC_SLOT_PYL);
  EXPECT_GE(alog[0].filefd, 0) << "149 goes to the access-log table";
  EXPECT_EQ(held(), 0);
}

// A passed client is served from the loop as it came: non-blocking (set by the listener's accept)
// and close-on-exec (as it was received), its peer the client's address.
TEST_F(Handoff, APassedClientIsNonBlockingAndClosedOnExec) {
  TcpPair tcp;
  hand_over(tcp, CLIENT_HTTP, 8080);
  read_link(TPROC_SLOT_PYL);
  ASSERT_EQ(held(), 1);
  const cli_t &k = *the_client();
  EXPECT_NE(fcntl(k.fd, F_GETFL) & O_NONBLOCK, 0) << "the event loop would block on this client";
  EXPECT_NE(fcntl(k.fd, F_GETFD) & FD_CLOEXEC, 0) << "the client would leak into programs started later";
  ov_sockaddr_t far{};
  ASSERT_EQ(ov_sockaddr_getsockname(&far, tcp.b), 0);
  EXPECT_EQ(k.remote_sa.port, far.port);
  const ov_sockaddr_t peer = kiv_cli_remote(&k);
  EXPECT_EQ(ov_sockaddr_equal(&peer, &far), 1);
}

// A client passed blocking, by a faulty sender: the handler makes it non-blocking before its
// first read, so neither that read (nothing has arrived yet) nor any later one stops the loop.
// The socket has a receive time-out so that a handler that did block ends the read instead of
// the test.
TEST_F(Handoff, APassedBlockingClientIsMadeNonBlocking) {
  _current_time += 3600;
  TcpPair tcp;
  const timeval limit{2, 0};
  ASSERT_EQ(setsockopt(tcp.a, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  ASSERT_EQ(fcntl(tcp.a, F_GETFL) & O_NONBLOCK, 0) << "the test needs a blocking socket";
  ASSERT_EQ(send_fd(pyl.b, tcp.a, 0, CLIENT_HTTP, 8080), 1);
  close(tcp.give());
  const std::string out = read_link(TPROC_SLOT_PYL);
  ASSERT_EQ(held(), 1) << "a blocking TCP client is still a client";
  cli_t &k = *the_client();
  EXPECT_NE(fcntl(k.fd, F_GETFL) & O_NONBLOCK, 0) << "the event loop would block on this client";
  EXPECT_NE(out.find("[KIV-00905] A connection was passed blocking and is made non-blocking. msgtype=147"),
            std::string::npos)
      << out;
  // Its request is read as any other's.
  ASSERT_EQ(write(tcp.b, "GET / HTTP/1.1\r\n", 16), 16);
  kiv_cli_reader(&k)(k.ev, &k);
  EXPECT_EQ(held(), 1);
  EXPECT_EQ(k.request_byte, 16);
  // One line a minute however many come.
  TcpPair again;
  ASSERT_EQ(setsockopt(again.a, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  ASSERT_EQ(send_fd(pyl.b, again.a, 0, CLIENT_HTTP, 8080), 1);
  close(again.give());
  EXPECT_EQ(read_link(TPROC_SLOT_PYL).find("[KIV-00905]"), std::string::npos) << "within the minute";
  EXPECT_EQ(held(), 2);
}

// A client the handler accepts on its own point: the peer comes from accept, the local address
// from the point when it names one address and from the socket otherwise; either way they are
// the connection's own, and the socket is ready for the loop.
TEST_F(Handoff, AClientOfTheHandlersOwnPointHasItsAddressesAndFlags) {
  const int saved_open = kiv_open_port_flag;
  kiv_open_port_flag = 1;
  for (const char *bound : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(bound);
    listen_t l{};
    l.type = KIV_LISTEN_CLIENT;
    l.status = KIV_LSTAT_LISTEN;
    l.vhosti = -1;
    ASSERT_EQ(ov_sockaddr_info_get_numeric(&l.sa, bound, 0, 0), 0);
    l.fd = _ovnetwork_listen_sockaddr(&l.sa, 8, 0, 0, 0, 0);
    ASSERT_GE(l.fd, 0);
    ov_sockaddr_t bound_sa{};
    ASSERT_EQ(ov_sockaddr_getsockname(&bound_sa, l.fd), 0);
    l.sa.port = bound_sa.port;
    l.sa.sa.sin.sin_port = htons(static_cast<uint16_t>(bound_sa.port));
    ov_sockaddr_t to{};
    ASSERT_EQ(ov_sockaddr_info_get_numeric(&to, "127.0.0.1", 0, bound_sa.port), 0);
    const int c = _ovnetwork_connect_sockaddr_with_timeout(&to, 5, 0, 0);
    ASSERT_GE(c, 0);
    kiv_listen_cli_cb(nullptr, &l);
    ASSERT_EQ(held(), 1);
    cli_t &k = *the_client();
    ov_sockaddr_t client_end{}, server_end{};
    ASSERT_EQ(ov_sockaddr_getsockname(&client_end, c), 0);
    ASSERT_EQ(ov_sockaddr_getsockname(&server_end, k.fd), 0);
    EXPECT_EQ(k.remote_sa.port, client_end.port);
    const ov_sockaddr_t peer = kiv_cli_remote(&k);
    EXPECT_EQ(ov_sockaddr_equal(&peer, &client_end), 1);
    EXPECT_STREQ(peer.addrstr, "127.0.0.1");
    EXPECT_EQ(kiv_cli_text(&k, KIV_TEXT_REMOTE_NAME), nullptr) << "a client's text is its number's: nothing kept apart";
    ASSERT_NE(k.local_sa, nullptr);
    EXPECT_EQ(k.local_sa->port, server_end.port);
    EXPECT_EQ(ov_sockaddr_equal(k.local_sa, &server_end), 1) << "the local address is not the one reached";
    EXPECT_NE(fcntl(k.fd, F_GETFL) & O_NONBLOCK, 0) << "the event loop would block on this client";
    EXPECT_NE(fcntl(k.fd, F_GETFD) & FD_CLOEXEC, 0) << "the client would leak into programs started later";
    connectionCloseWithCaller(&k, 0);
    close(c);
    close(l.fd);
  }
  kiv_open_port_flag = saved_open;
}

// The address lists a passed client's local address is looked up in: one IPv4 address for the
// port names it; anything that leaves the choice to the kernel leaves the question to the socket.
TEST_F(Handoff, LocalAddressOfAPassedClientIsTheOneAddressOfItsPort) {
  auto sa = [](const char *addr, int port) {
    ov_sockaddr_t a{};
    if (addr == nullptr) {
      a.port = port;  // a port-only entry: every address
    } else {
      EXPECT_EQ(ov_sockaddr_info_get_numeric(&a, addr, 0, port), 0) << addr;
    }
    return a;
  };
  struct Case {
    const char *what;
    std::vector<ov_sockaddr_t> node, vhost, admin;
    const char *want;  // the address found for port 8080, null: ask the socket
  };
  const Case cases[] = {
      {"one address",                 {sa("127.0.0.1", 8080)},                        {}, {}, "127.0.0.1"},
      {"the port's among others",     {sa("127.0.0.1", 80), sa("127.0.0.2", 8080)},   {}, {}, "127.0.0.2"},
      {"repeated by a virtual host",  {sa("127.0.0.1", 8080)}, {sa("127.0.0.1", 8080)}, {}, "127.0.0.1"},
      {"only a virtual host's",       {sa("127.0.0.1", 80)},   {sa("127.0.0.9", 8080)}, {}, "127.0.0.9"},
      {"wildcard",                    {sa("0.0.0.0", 8080)},                          {}, {}, nullptr},
      {"port only",                   {sa(nullptr, 8080)},                            {}, {}, nullptr},
      {"IPv6",                        {sa("::1", 8080)},                              {}, {}, nullptr},
      {"two addresses",               {sa("127.0.0.1", 8080), sa("127.0.0.2", 8080)}, {}, {}, nullptr},
      {"a virtual host's other one",  {sa("127.0.0.1", 8080)}, {sa("127.0.0.2", 8080)}, {}, nullptr},
      {"the ADMIN port's other one",  {sa("127.0.0.1", 8080)}, {}, {sa("127.0.0.3", 8080)}, nullptr},
      {"a wildcard after it",         {sa("127.0.0.1", 8080)}, {sa("0.0.0.0", 8080)}, {}, nullptr},
      {"no list names the port",      {sa("127.0.0.1", 9090)},                        {}, {}, nullptr},
  };
  auto admin = std::make_unique<admin_info_t>();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    memset(img.node->listen, 0, sizeof img.node->listen);
    for (size_t i = 0; i < c.node.size(); ++i) img.node->listen[i] = c.node[i];
    img.vhosts.clear();
    if (!c.vhost.empty()) {
      img.vhosts.resize(1);
      memset(&img.vhosts[0], 0, sizeof img.vhosts[0]);
      for (size_t i = 0; i < c.vhost.size(); ++i) img.vhosts[0].listen[i] = c.vhost[i];
    }
    img.publish();
    memset(admin.get(), 0, sizeof *admin);
    for (size_t i = 0; i < c.admin.size(); ++i) admin->listen[i] = c.admin[i];
    _shmc.admin = c.admin.empty() ? nullptr : admin.get();
    img.sys->admin_count = c.admin.empty() ? 0 : 1;
    ov_sockaddr_t out{};
    const ov_sockaddr_t *got = kiv_local_of_port(8080, out);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << "only the socket knows the address reached";
      continue;
    }
    ASSERT_NE(got, nullptr);
    const ov_sockaddr_t want = sa(c.want, 8080);
    EXPECT_EQ(got->family, AF_INET);
    EXPECT_EQ(ov_sockaddr_equal(got, &want), 1);
    EXPECT_EQ(got->port, 8080);
    EXPECT_EQ(ntohs(got->sa.sin.sin_port), 8080);
  }
  // A node with more addresses than the look-up walks asks the socket.
  memset(img.node->listen, 0, sizeof img.node->listen);
  for (int i = 0; i < 40; ++i) img.node->listen[i] = sa("127.0.0.1", 9000 + i);
  img.node->listen[40] = sa("127.0.0.1", 8080);
  img.vhosts.clear();
  img.publish();
  _shmc.admin = nullptr;
  img.sys->admin_count = 0;
  ov_sockaddr_t out{};
  EXPECT_EQ(kiv_local_of_port(8080, out), nullptr) << "a long list is not walked for every client";
  memset(img.node->listen, 0, sizeof img.node->listen);
}

// The passed client's local address, taken from the node's one address for the port or from the
// socket, is the address the client reached, under the listener's port.
TEST_F(Handoff, APassedClientHasTheLocalAddressItReached) {
  for (const char *bound : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(bound);
    memset(img.node->listen, 0, sizeof img.node->listen);
    ASSERT_EQ(ov_sockaddr_info_get_numeric(&img.node->listen[0], bound, 0, 8080), 0);
    for (int msgtype : {CLIENT_HTTP, CLIENT_TYPE4}) {
      TcpPair tcp;
      ov_sockaddr_t reached{};
      ASSERT_EQ(ov_sockaddr_getsockname(&reached, tcp.a), 0);
      hand_over(tcp, msgtype, 8080);
      read_link(TPROC_SLOT_PYL);
      ASSERT_EQ(held(), 1) << msgtype;
      cli_t &k = *the_client();
      ASSERT_NE(k.local_sa, nullptr);
      EXPECT_EQ(k.local_sa->family, AF_INET) << msgtype;
      EXPECT_EQ(ov_sockaddr_equal(k.local_sa, &reached), 1) << msgtype;
      EXPECT_EQ(k.local_sa->port, 8080) << "the listener's port, " << msgtype;
      EXPECT_EQ(ov_sockaddr_equal(&img.cli_rows[4 + k.no].local_sa, &reached), 1) << "statistics row, " << msgtype;
      connectionCloseWithCaller(&k, 0);
    }
  }
  memset(img.node->listen, 0, sizeof img.node->listen);
}

// What the listener passes as a client must be a connected TCP socket, even when the local
// address comes from the configuration and the socket is asked only for its peer: anything else
// is closed, counted as taken, logged, and never becomes a client. An engine connection likewise.
TEST_F(Handoff, APassedDescriptorThatIsNoTcpSocketIsRefused) {
  _current_time += 3600;  // far from any earlier refusal line of this process
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&img.node->listen[0], "127.0.0.1", 0, 80), 0);
  ovtest::SocketPair unix_pair;
  int unix_dgram[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, unix_dgram), 0);
  const int file = open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  char regular_path[] = "/tmp/kivhandoff-fileXXXXXX";
  const int regular = mkstemp(regular_path);
  ASSERT_GE(regular, 0);
  unlink(regular_path);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(unconnected, 0);
  // A client that reset its connection before the handler took it: a TCP socket, closed.
  TcpPair gone;
  const linger reset{1, 0};
  ASSERT_EQ(setsockopt(gone.b, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(gone.b);
  gone.b = -1;
  pollfd reset_seen{gone.a, POLLIN, 0};
  ASSERT_EQ(poll(&reset_seen, 1, 1000), 1) << "the reset never arrived";
  const int gone_client = gone.give();
  // UDP sockets with a peer: each has the address a client would have, which the peer look-up
  // alone accepted.
  auto loopback = [] {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
  };
  auto connected_udp = [&loopback](int *other) {
    *other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = loopback();
    socklen_t len = sizeof sin;
    EXPECT_EQ(bind(*other, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    EXPECT_EQ(getsockname(*other, reinterpret_cast<sockaddr *>(&sin), &len), 0);
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(connect(u, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    return u;
  };
  int udp_other = -1, udp_engine_other = -1;
  const int udp = connected_udp(&udp_other);
  const int udp_engine = connected_udp(&udp_engine_other);
  const int udp_unconnected = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp_unconnected, 0);
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in any = loopback();
  ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr *>(&any), sizeof any), 0);
  ASSERT_EQ(listen(listening, 1), 0);
  struct Case {
    const char *what;
    int fd;
    int peer;     // the other end, which reads end of file once the handler closed its copy; -1 none
    int msgtype;
    const char *log;  // the refusal's line; null: refused by the peer look-up, at DEBUG only
  };
  const Case cases[] = {
      {"a Unix socket",           unix_pair.a,     unix_pair.b, CLIENT_HTTP, "it is not a TCP socket"},
      {"a Unix datagram socket",  unix_dgram[0],   -1,          CLIENT_HTTP, "it is not a TCP socket"},
      {"a file",                  file,            -1,          CLIENT_HTTP, "it is not a socket"},
      {"a regular file",          regular,         -1,          CLIENT_HTTP, "it is not a socket"},
      {"a pipe",                  pipe_fds[0],     -1,          CLIENT_HTTP, "it is not a socket"},
      {"an unconnected socket",   unconnected,     -1,          CLIENT_HTTP, nullptr},
      {"a client gone already",   gone_client,     -1,          CLIENT_HTTP, nullptr},
      {"a connected UDP socket",  udp,             -1,          CLIENT_HTTP, "it is not a TCP socket"},
      {"an unconnected UDP one",  udp_unconnected, -1,          CLIENT_HTTP, "it is not a TCP socket"},
      {"a listening TCP socket",  listening,       -1,          CLIENT_HTTP, "it is a listening socket"},
      {"UDP as an engine",        udp_engine,      -1,          CLIENT_ZSV,  "it is not a TCP socket"},
  };
  unsigned expected_taken = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    _current_time += 60;  // every refusal's line is due
    // Non-blocking, as the listener's accept makes a client: a descriptor taken for one by
    // mistake then fails this test instead of blocking it in a read.
    ASSERT_EQ(fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK), 0);
    ASSERT_EQ(send_fd(pyl.b, c.fd, 0, c.msgtype, 80), 1);
    close(c.fd);  // as the listener does; only the handler's copy is left
    if (c.fd == unix_pair.a) unix_pair.a = -1;
    const int open_before = open_descriptors();
    const std::string out = read_link(TPROC_SLOT_PYL);
    EXPECT_EQ(open_descriptors(), open_before) << "the handler kept its copy open";
    EXPECT_EQ(held(), 0) << "it became a client";
    if (c.msgtype != CLIENT_ZSV) ++expected_taken;  // the listener counts only clients it chose
    EXPECT_EQ(taken(), expected_taken) << "the listener's count of sent descriptors would drift";
    if (c.log != nullptr) {
      EXPECT_NE(out.find("[KIV-00904] A descriptor passed as a connection is no connected TCP socket and is closed. "
                         "msgtype=" + std::to_string(c.msgtype)),
                std::string::npos)
          << out;
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
      EXPECT_EQ(out.find("[KIV-00028]"), std::string::npos) << "refused before it reached the engine table: " << out;
    } else {
      EXPECT_EQ(out.find("[KIV-00904]"), std::string::npos) << "a client gone is no fault of the sender: " << out;
      EXPECT_NE(out.find("[KIV-00081]"), std::string::npos) << out;
    }
    if (c.peer >= 0) {
      EXPECT_TRUE(closed_by_handler(c.peer)) << "the handler kept its copy";
    }
    EXPECT_GE(tproc[TPROC_SLOT_PYL].fd, 0) << "the link stays";
  }
  // A TCP client after them is taken as usual.
  TcpPair tcp;
  hand_over(tcp, CLIENT_HTTP, 80);
  read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(held(), 1) << "a connected TCP socket is a client";
  EXPECT_FALSE(closed_by_handler(tcp.b));
  close(unix_dgram[1]);
  close(pipe_fds[1]);
  close(udp_other);
  close(udp_engine_other);
  memset(img.node->listen, 0, sizeof img.node->listen);
}

// A sender that passes nothing but wrong descriptors cannot fill the log: one line a minute,
// standing for every refusal since the last.
TEST_F(Handoff, RefusedPassedDescriptorsAreLoggedOnceAMinute) {
  auto pass_pipe = [this] {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(send_fd(pyl.b, p[0], 0, CLIENT_HTTP, 80), 1);
    close(p[0]);
    close(p[1]);
    return read_link(TPROC_SLOT_PYL);
  };
  EXPECT_NE(pass_pipe().find("[KIV-00904]"), std::string::npos);
  const std::string within = pass_pipe() + pass_pipe();
  EXPECT_EQ(within.find("[KIV-00904]"), std::string::npos) << "within the minute: " << within;
  _current_time += 60;
  const std::string later = pass_pipe();
  EXPECT_NE(later.find("refused=3 "), std::string::npos) << "the line stands for the refusals since the last: " << later;
  // The wall clock set back an hour: the next refusal is logged, not held back for the hour.
  _current_time -= 3600;
  EXPECT_NE(pass_pipe().find("refused=1 "), std::string::npos) << "a clock set back silenced the line";
  EXPECT_EQ(taken(), 5u);
  EXPECT_EQ(held(), 0);
}

TEST_F(Handoff, MalformedRecordIsReportedAndItsDescriptorClosed) {
  struct Case {
    const char *what;
    std::vector<int32_t> record;
  };
  const Case cases[] = {
      {"short record", {CLIENT_HTTP}},
      {"unknown tag", {999, 80}},
  };
  for (const Case &c : cases) {
    TcpPair tcp;
    send_raw_record(pyl.b, tcp.a, c.record.data(), c.record.size() * sizeof(int32_t));
    close(tcp.give());
    const std::string out = read_link(TPROC_SLOT_PYL);
    EXPECT_NE(out.find("[KIV-00027] Unexpected error while receiving new connection from PYL. error=-3"),
              std::string::npos)
        << c.what << ": " << out;
    EXPECT_EQ(held(), 0) << c.what;
    EXPECT_EQ(taken(), 0u) << c.what;
    EXPECT_TRUE(closed_by_handler(tcp.b)) << "the descriptor of a bad record is not kept, " << c.what;
    EXPECT_GE(tproc[TPROC_SLOT_PYL].fd, 0) << "the link stays, " << c.what;
  }
  // The link still works after them.
  TcpPair tcp;
  pass(tcp.a, CLIENT_HTTP, 80);
  read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(held(), 1);
}

TEST_F(Handoff, HundredDescriptorsAnEventTheRestAtTheNext) {
  free_cli_table();
  img.node->maxuser = 2 * 200;
  img.cli_rows.resize(400);
  img.publish();
  ASSERT_EQ(init_cli(200), 1);
  TcpPair tcp;  // one socket passed 150 times: the handler gets 150 descriptors
  for (int i = 0; i < 150; i++) pass(tcp.a, CLIENT_HTTP, 80);
  read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(taken(), 100u);
  EXPECT_EQ(held(), 100);
  read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(taken(), 150u);
  EXPECT_EQ(held(), 150);
  read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(taken(), 150u) << "nothing more queued";
  EXPECT_EQ(max_clii, 150);
}

TEST_F(Handoff, FullTableClosesCountsAndLogsOnceAMinute) {
  _current_time += 3600;  // far from any earlier refusal line of this process
  std::vector<std::unique_ptr<TcpPair>> tcp;
  for (int i = 0; i < 7; i++) {
    tcp.push_back(std::make_unique<TcpPair>());
    hand_over(*tcp.back(), CLIENT_HTTP, 80);
  }
  std::string out = read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(held(), 4);
  EXPECT_EQ(taken(), 5u) << "four taken, the fifth refused ends the event";
  EXPECT_EQ(img.node->drop_clicount[1], 1);
  EXPECT_NE(out.find("[KIV-00078]"), std::string::npos) << out;
  EXPECT_NE(out.find("refused=1 "), std::string::npos) << out;
  EXPECT_NE(out.find("[KIV-00029] Failed to add new client connection to the table. n=-1 "), std::string::npos);
  EXPECT_TRUE(closed_by_handler(tcp[4]->b));

  out = read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(taken(), 6u);
  EXPECT_EQ(out.find("[KIV-00078]"), std::string::npos) << "within the minute: " << out;
  _current_time += 60;
  out = read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(taken(), 7u);
  EXPECT_NE(out.find("refused=2 "), std::string::npos) << "the line stands for both refusals: " << out;
  EXPECT_EQ(img.node->drop_clicount[1], 3);
  EXPECT_EQ(held(), 4);
}

TEST_F(Handoff, AtTheDescriptorLimitReceiptPausesInsteadOfSpinning) {
  TcpPair tcp;
  pass(tcp.a, CLIENT_HTTP, 80);
  pass(tcp.a, CLIENT_HTTP, 80);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  testing::internal::CaptureStdout();
  const int lowest_free = dup(0);
  close(lowest_free);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor fits
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  tproc_read_event_cb(static_cast<ovev *>(tproc[TPROC_SLOT_PYL].ev), reinterpret_cast<void *>(static_cast<intptr_t>(TPROC_SLOT_PYL)));
  setrlimit(RLIMIT_NOFILE, &old);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[KIV-00027] Unexpected error while receiving new connection from PYL. error=-4"),
            std::string::npos)
      << out;
  EXPECT_EQ(held(), 0);
  const ovev *ev = static_cast<ovev *>(tproc[TPROC_SLOT_PYL].ev);
  EXPECT_EQ(ev->events & OVEV_READ, 0) << "the link rests instead of firing again at once";
  EXPECT_GE(tproc[TPROC_SLOT_PYL].fd, 0);

  _current_time += 2;
  ovev_timing_wheel_run();
  EXPECT_NE(ev->events & OVEV_READ, 0) << "reading resumes after the pause";
  read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(held(), 1) << "the descriptor that waited is taken";
}

TEST_F(Handoff, ClientThatClosesGivesItsSlotBack) {
  TcpPair tcp;
  pass(tcp.a, CLIENT_HTTP, 80);
  read_link(TPROC_SLOT_PYL);
  ASSERT_EQ(held(), 1);
  ASSERT_EQ(write(tcp.b, "GET / HTTP/1.0\r\n", 16), 16);
  kiv_cli_reader(&cli[0])(cli[0].ev, &cli[0]);
  EXPECT_EQ(held(), 1) << "a head still incomplete does not end the connection";
  EXPECT_EQ(cli[0].litime, _current_time);
  close(tcp.b);
  tcp.b = -1;
  kiv_cli_reader(&cli[0])(cli[0].ev, &cli[0]);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(cli[0].fd, -1);
  EXPECT_EQ(img.cli_rows[4].status, 0);
  EXPECT_EQ(taken(), 1u);
}

TEST_F(Handoff, LastClientOfAGracefulStopEndsTheHandlerAfterUnregister) {
  TcpPair tcp;
  pass(tcp.a, CLIENT_HTTP, 80);
  read_link(TPROC_SLOT_PYL);
  ASSERT_EQ(held(), 1);
  img.sys->graceful_down = 1;
  close(tcp.b);
  tcp.b = -1;
  const int moxpeer = mox.b;
  EXPECT_EXIT(
      {
        // The manager's answer to UNREGISTER is waiting already.
        header_t h = ovtest::make_header(ovmsg_reply_ok(UNREGISTER), 0);
        ovtest::write_all(moxpeer, &h, sizeof(h));
        kiv_cli_reader(&cli[0])(cli[0].ev, &cli[0]);
        std::_Exit(3);
      },
      testing::ExitedWithCode(0), "");
  header_t *sent = _ovread_procmsg_sync_timeout(mox.b, 5);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->msgtype, UNREGISTER);
  OVMEM_FREE(sent);
  img.sys->graceful_down = 0;
}

TEST_F(Handoff, LostListenerIsReportedAndConnectedAgain) {
  char dir[] = "/tmp/kivhandoffXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  snprintf(img.node->pathdir, sizeof(img.node->pathdir), "%s/", dir);
  const std::string path = std::string(dir) + "/pyld";
  const int l = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
  ASSERT_EQ(listen(l, 4), 0);

  _mypid = getpid();
  pyl.close_b();
  const std::string out = read_link(TPROC_SLOT_PYL);
  EXPECT_NE(out.find("[KIV-00025] PYL connection is closed."), std::string::npos) << out;
  EXPECT_NE(out.find("[KIV-00074]"), std::string::npos) << "connected again at once: " << out;
  EXPECT_EQ(tproc[TPROC_SLOT_PYL].status, ST_REGISTERED);

  const int peer = accept(l, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  header_t *reg = _ovread_procmsg_sync_timeout(peer, 5);
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->msgtype, REGISTER);
  EXPECT_EQ(reg->svci.cd, 1) << "the handler index";
  EXPECT_EQ(reg->rcode, static_cast<int>(getpid())) << "the handler's pid";
  OVMEM_FREE(reg);
  // The listener's answer turns the link to descriptor receipt.
  header_t ok = ovtest::make_header(ovmsg_reply_ok(REGISTER), 0);
  ovtest::write_all(peer, &ok, sizeof(ok));
  read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(tproc[TPROC_SLOT_PYL].status, ST_READY);
  TcpPair tcp;
  ASSERT_EQ(fcntl(tcp.a, F_SETFL, fcntl(tcp.a, F_GETFL) | O_NONBLOCK), 0);  // as the listener accepts
  ASSERT_EQ(send_fd(peer, tcp.a, 0, CLIENT_HTTP, 80), 1);
  read_link(TPROC_SLOT_PYL);
  EXPECT_EQ(held(), 1) << "clients flow over the new link";

  close(peer);
  close(l);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
