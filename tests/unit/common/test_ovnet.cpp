// TCP helpers on loopback only: socket options of listening and connected sockets, the three
// connect styles, the time-out connect on descriptors past 1,024, and the loopback-port names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ovlog.h"
#include "ovnet.h"
#include "test_ovlog_util.h"
#include "test_fd_util.h"

namespace {

// Sets or clears an environment variable for one scope.
struct EnvVar {
  // Held as a string rather than the caller's pointer because the destructor needs the name after
  // the constructor's arguments may be gone.
  std::string name;
  std::string old;
  bool had;
  EnvVar(const char *n, const char *value) : name(n) {
    // The old value has to be copied before setenv or unsetenv runs, because either may invalidate
    // the pointer getenv returned. A null value asks for the variable to be absent during the
    // scope.
    const char *o = std::getenv(n);
    had = o != nullptr;
    if (had) old = o;
    if (value != nullptr)
      setenv(n, value, 1);
    else
      unsetenv(n);
  }
  // An originally absent variable is removed again instead of being left set to an empty string, a
  // difference getenv reports as null against "".
  ~EnvVar() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// Restores the prefer-IPv6 switch after a test that changes it.
struct PreferIpv6 {
  // The member initializer runs before the constructor body, so this holds the value from before
  // the change.
  int saved = _orvane_prefer_ipv6;
  explicit PreferIpv6(int on) { _orvane_prefer_ipv6 = on; }
  ~PreferIpv6() { _orvane_prefer_ipv6 = saved; }
};

// Reads one integer socket option. It returns -1 when getsockopt fails, so a bad descriptor is not
// mistaken for an option that reads 0.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, name, &value, &len) < 0) return -1;
  return value;
}

// Gives the port the kernel chose after a bind to port 0, which is how the tests learn where their
// listeners are. A descriptor without a readable local address gives -1.
int local_port(int fd) {
  ov_sockaddr_t sa{};
  if (ov_sockaddr_getsockname(&sa, fd) < 0) return -1;
  return sa.port;
}

// Binding ::1 is the real check: a kernel can hand out IPv6 sockets while no loopback address is
// configured. Port 0 keeps the probe from colliding with anything.
bool ipv6_loopback_usable() {
  Fd fd(socket(AF_INET6, SOCK_STREAM, 0));
  if (fd < 0) return false;
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_addr = in6addr_loopback;
  return bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof sin6) == 0;
}

// Takes any numeric address text, not just loopback: the comparison tests pass 192.0.2.x through
// it too. The check is an EXPECT because gtest's fatal ASSERT macros cannot be used in a function
// that returns a value.
ov_sockaddr_t loopback(const char *text, int port) {
  ov_sockaddr_t sa;
  EXPECT_EQ(ov_sockaddr_info_get_numeric(&sa, text, 0, port), 0);
  return sa;
}

// A listener on an ephemeral loopback port.
int listen_loopback(const char *text, int backlog = 16) {
  // Port 0 lets the kernel pick, so callers must read the number back with local_port. The
  // arguments after the backlog are send buffer size, receive buffer size, SO_REUSEPORT and
  // IPV6_V6ONLY; 0 sizes ask for no change and -1 leaves the IPv6 setting alone.
  ov_sockaddr_t sa = loopback(text, 0);
  return _ovnetwork_listen_sockaddr(&sa, backlog, 0, 0, 0, -1);
}

// A loopback port on which nothing listens: bound but not listening, so it stays ours.
int closed_port(Fd &holder) {
  // The socket is handed to the caller because the port stays reserved just as long as it is open.
  // If it were closed here, another process could start listening on the number and a connect
  // expected to be refused would succeed.
  holder.fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(holder.fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) return -1;
  return local_port(holder.fd);
}

// Waits for a non-blocking connect to finish; SO_ERROR, or -1 when it is still under way.
int finish_connect(int fd, int ms) {
  // poll also wakes for a failed connect, through POLLERR or POLLHUP, so refusal is not confused
  // with waiting. A return of 0 means connected, a positive value is the connect's errno, and -1
  // covers both a timeout and a failed poll.
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return int_option(fd, SOL_SOCKET, SO_ERROR);
}

// Lowest descriptor number free right now.
int lowest_free_fd() {
  // POSIX gives open the lowest unused number. Taking this value before and after a failing call
  // therefore exposes a leaked descriptor: if 9 was free before and the call left 9 open, the
  // second answer is 10 or more.
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

// Tests that search captured stdout for message codes use this fixture, which sets the log profile
// before each test body. check_ipc_reports runs outside it and makes the same call itself.
class NetTest : public testing::Test {
 protected:
  void SetUp() override { ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE); }
};

// ---------------------------------------------------------------------------------------------
// Prefer-IPv6 switch

struct PreferCase {
  const char *value;  // null: unset
  int on;
};
// gtest finds this overload by argument-dependent lookup and uses it to describe the parameter;
// without it a failing row would be shown as raw bytes.
void PrintTo(const PreferCase &c, std::ostream *os) { *os << "'" << (c.value ? c.value : "(unset)") << "'"; }

class PreferIpv6Init : public testing::TestWithParam<PreferCase> {};

TEST_P(PreferIpv6Init, ReadsEnvironment) {
  // Passing the current value back in changes nothing yet; the object is here for its destructor,
  // which undoes both the preset and the init call below.
  PreferIpv6 keep(_orvane_prefer_ipv6);
  EnvVar env("ORVANE_PREFER_IPV6", GetParam().value);
  // Starts from the opposite of the expected result, so an init that left the switch untouched
  // would fail. For "1" the switch starts at 0 and must become 1; for "yes" it starts at 1 and
  // must become 0.
  _orvane_prefer_ipv6 = !GetParam().on;
  EXPECT_EQ(_orvane_prefer_ipv6_init(), 0);
  EXPECT_EQ(_orvane_prefer_ipv6, GetParam().on)
      << "ORVANE_PREFER_IPV6='" << (GetParam().value ? GetParam().value : "(unset)") << "'";
}

// The rows "yes" and "11" show that the whole value counts, not its first character. Empty and
// unset must both turn the switch off.
INSTANTIATE_TEST_SUITE_P(Table, PreferIpv6Init,
                         testing::Values(PreferCase{"1", 1}, PreferCase{"Y", 1}, PreferCase{"y", 1},
                                         PreferCase{"yes", 0}, PreferCase{"0", 0}, PreferCase{"11", 0},
                                         PreferCase{"", 0}, PreferCase{nullptr, 0}));

// ---------------------------------------------------------------------------------------------
// Listening

// The handler's own receive and send keep recv's and send's results and errno, which its read
// and write paths act on: EAGAIN waits, 0 is the peer's close, EPIPE ends the reply quietly,
// ENOTSOCK makes the read path fall back to read.
TEST(SockIo, KeepsTheResultsAndErrnoOfRecvAndSend) {
  // Both ends are non-blocking, so the first receive on the empty socket returns at once instead
  // of hanging the test.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  char buf[8];
  // errno is cleared before each call whose errno is checked, so a value left by an earlier call
  // cannot satisfy the expectation.
  errno = 0;
  EXPECT_EQ(ovsock_recv(sv[0], buf, sizeof buf), -1) << "nothing to read yet";
  EXPECT_EQ(errno, EAGAIN) << "an empty non-blocking socket would block";
  // The 12 bytes are read back in two parts, 5 and then 7. The second read offers room for 8 and
  // still returns 7, since a stream receive hands over what is there.
  ASSERT_EQ(ovsock_send(sv[1], "hello, world", 12, MSG_NOSIGNAL), 12);
  EXPECT_EQ(ovsock_recv(sv[0], buf, 5), 5) << "a read takes at most the room given";
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(ovsock_recv(sv[0], buf, sizeof buf), 7);
  EXPECT_EQ(std::string(buf, 7), ", world");
  // Closed after the data has been drained; bytes still queued would be returned before the 0 that
  // marks the end.
  close(sv[1]);
  EXPECT_EQ(ovsock_recv(sv[0], buf, sizeof buf), 0) << "the peer's close reads as 0";

  // SIGPIPE at its default would end the test process: MSG_NOSIGNAL must reach the kernel.
  struct sigaction dfl {}, old{};
  // The previous action is kept in old and put back after the send, so the default action applies
  // to this one call and not to later tests.
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
  errno = 0;
  EXPECT_EQ(ovsock_send(sv[0], "x", 1, MSG_NOSIGNAL), -1) << "writing to a closed peer";
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
  close(sv[0]);

  // Pipe ends are valid descriptors but not sockets, which separates ENOTSOCK from the EBADF case
  // further down.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  errno = 0;
  EXPECT_EQ(ovsock_recv(p[0], buf, sizeof buf), -1) << "a pipe is no socket";
  EXPECT_EQ(errno, ENOTSOCK);
  errno = 0;
  EXPECT_EQ(ovsock_send(p[1], "x", 1, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  close(p[0]);
  close(p[1]);
  // Nothing has been opened since p[0] was closed, so its number is still unused and must give
  // EBADF.
  errno = 0;
  EXPECT_EQ(ovsock_recv(p[0], buf, sizeof buf), -1) << "a closed descriptor";
  EXPECT_EQ(errno, EBADF);
}

TEST_F(NetTest, ListenSocketHasSystemOptions) {
  ov_sockaddr_t sa = loopback("127.0.0.1", 0);
  Fd fd(_ovnetwork_listen_sockaddr(&sa, 8, 0, 0, 0, -1));
  ASSERT_GE(fd, 0) << "listen on 127.0.0.1";
  // The kernel may report an enabled flag as any non-zero value, so flags that should be on are
  // compared with 0 rather than with 1.
  EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0) << "listening socket lacks SO_REUSEADDR";
  EXPECT_NE(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0) << "listening socket lacks SO_KEEPALIVE";
  EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0) << "listening socket keeps Nagle on";
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 0) << "SO_REUSEPORT set without being asked";
  // SO_ACCEPTCONN is 1 once listen has been called, so this tells a listening socket from one that
  // is merely bound.
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "listening socket stays blocking";

  ov_sockaddr_t bound{};
  ASSERT_EQ(ov_sockaddr_getsockname(&bound, fd), 0);
  EXPECT_EQ(ov_sockaddr_is_loopback(&bound), 1);

  // The record still asks for port 0, so this listener gets a port of its own and does not clash
  // with the first one.
  Fd rp(_ovnetwork_listen_sockaddr(&sa, 8, 0, 0, 1, -1));
  ASSERT_GE(rp, 0);
  EXPECT_EQ(int_option(rp, SOL_SOCKET, SO_REUSEPORT), 1) << "SO_REUSEPORT asked for but not set";
}

TEST_F(NetTest, ListenSetsBufferSizesAndReportsThem) {
  ov_sockaddr_t sa = loopback("127.0.0.1", 0);
  Fd fd;
  // The descriptor is stored from inside the lambda because capture_stdout returns the printed
  // text, not the result of the call.
  const std::string out =
      ovtest::capture_stdout([&] { fd.fd = _ovnetwork_listen_sockaddr(&sa, 8, 65536, 98304, 0, -1); });
  ASSERT_GE(fd, 0);
  // Linux reports twice the size that was set, to cover its own bookkeeping, so the sizes are
  // checked as lower bounds. Asking for 65536 would typically read back as 131072.
  int snd = int_option(fd, SOL_SOCKET, SO_SNDBUF);
  int rcv = int_option(fd, SOL_SOCKET, SO_RCVBUF);
  EXPECT_GE(snd, 65536);
  EXPECT_GE(rcv, 98304);
  // The message must carry the size read back from the socket, not the size requested. Its address
  // is the one passed in, hence port 0 instead of the port the kernel assigned.
  EXPECT_NE(out.find("[COM-00218] Setting send buffer size of listen socket (127.0.0.1:0) to " + std::to_string(snd) +
                     ". "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[COM-00219] Setting receive buffer size of listen socket (127.0.0.1:0) to " +
                     std::to_string(rcv) + ". "),
            std::string::npos)
      << out;
}

TEST_F(NetTest, Ipv6OnlyIsSetOrLeft) {
  if (!ipv6_loopback_usable()) GTEST_SKIP() << "IPv6 loopback unavailable";
  // A fresh socket shows the system-wide default for IPV6_V6ONLY, which an administrator can
  // change. The expected outcome of passing -1 depends on it.
  Fd probe(socket(AF_INET6, SOCK_STREAM, 0));
  int system_default = int_option(probe, IPPROTO_IPV6, IPV6_V6ONLY);

  // Binding a specific IPv6 address makes the kernel set IPV6_V6ONLY itself, so the setting is
  // observed on the IPv4-mapped loopback address, which binds only while IPV6_V6ONLY is off.
  ov_sockaddr_t mapped = loopback("::ffff:127.0.0.1", 0);
  Fd left(_ovnetwork_listen_sockaddr(&mapped, 8, 0, 0, 0, -1));
  if (system_default == 0) {
    ASSERT_GE(left, 0) << "listen on ::ffff:127.0.0.1";
    EXPECT_EQ(int_option(left, IPPROTO_IPV6, IPV6_V6ONLY), 0) << "-1 must leave IPV6_V6ONLY alone";
    EXPECT_NE(int_option(left, IPPROTO_TCP, TCP_NODELAY), 0);
  } else {
    // -2 is the result for a bind that fails, as with a port in use; a family that is refused
    // gives -1 instead.
    EXPECT_EQ(left, -2) << "system default IPV6_V6ONLY refuses a mapped address";
  }
  // Setting 1 must make the mapped address fail and setting 0 must make it bind, whatever the
  // system default is, so both explicit values are shown to reach the socket.
  EXPECT_EQ(_ovnetwork_listen_sockaddr(&mapped, 8, 0, 0, 0, 1), -2) << "IPV6_V6ONLY 1 was not applied";
  Fd off(_ovnetwork_listen_sockaddr(&mapped, 8, 0, 0, 0, 0));
  ASSERT_GE(off, 0) << "IPV6_V6ONLY 0 was not applied";
  EXPECT_EQ(int_option(off, IPPROTO_IPV6, IPV6_V6ONLY), 0);

  ov_sockaddr_t v6 = loopback("::1", 0);
  Fd only(_ovnetwork_listen_sockaddr(&v6, 8, 0, 0, 0, 1));
  ASSERT_GE(only, 0) << "listen on ::1";
  EXPECT_EQ(int_option(only, IPPROTO_IPV6, IPV6_V6ONLY), 1);
}

TEST_F(NetTest, ListenRefusesOtherFamilies) {
  // A zeroed record has family AF_UNSPEC. It and AF_UNIX must give -1, the refusal of a family,
  // and not the -2 of a failed bind.
  ov_sockaddr_t none{};
  EXPECT_EQ(_ovnetwork_listen_sockaddr(&none, 8, 0, 0, 0, -1), -1);
  ov_sockaddr_t unix_sa{};
  ov_sockaddr_vars_set(&unix_sa, AF_UNIX, 5);
  EXPECT_EQ(_ovnetwork_listen_sockaddr(&unix_sa, 8, 0, 0, 0, -1), -1);
}

TEST_F(NetTest, PortInUseGivesMinusTwoWithoutLeak) {
  Fd first(listen_loopback("127.0.0.1"));
  ASSERT_GE(first, 0);
  // The address repeats the port the first listener holds. SO_REUSEADDR on both sockets does not
  // help here, because Linux still refuses the bind while another socket is listening on that
  // port.
  ov_sockaddr_t sa = loopback("127.0.0.1", local_port(first));
  // Sampled after the first listener is open, so the listener itself does not count as a
  // difference.
  int before = lowest_free_fd();
  EXPECT_EQ(_ovnetwork_listen_sockaddr(&sa, 8, 0, 0, 0, -1), -2) << "binding a port in use";
  EXPECT_EQ(lowest_free_fd(), before) << "failed bind left a descriptor open";
}

TEST_F(NetTest, ListenOnPortOfAllAddresses) {
  PreferIpv6 off(0);
  ov_sockaddr_t sa;
  // Filled with a non-zero pattern so that the family, text and unspecified checks below can pass
  // only if the call wrote the record.
  std::memset(&sa, 0x77, sizeof sa);
  Fd fd(_ovnetwork_listen(0, 8, 0, 0, &sa));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(sa.family, AF_INET);
  EXPECT_STREQ(sa.addrstr, "0.0.0.0");
  EXPECT_EQ(ov_sockaddr_is_unspecified(&sa), 1);
  EXPECT_NE(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_NE(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 0);

  // The address record is optional. This listener also supplies the occupied port for the -2 check
  // that follows.
  Fd holder(_ovnetwork_listen(0, 8, 0, 0, nullptr));
  ASSERT_GE(holder, 0) << "listening without an address record";
  EXPECT_EQ(_ovnetwork_listen(local_port(holder), 8, 0, 0, nullptr), -2) << "port in use";
}

TEST_F(NetTest, PreferIpv6ListenerTakesBothFamilies) {
  if (!ipv6_loopback_usable()) GTEST_SKIP() << "IPv6 loopback unavailable";
  PreferIpv6 on(1);
  ov_sockaddr_t sa{};
  Fd lfd(_ovnetwork_listen(0, 8, 0, 0, &sa));
  ASSERT_GE(lfd, 0);
  EXPECT_EQ(sa.family, AF_INET6);
  EXPECT_STREQ(sa.addrstr, "::");
  EXPECT_EQ(int_option(lfd, IPPROTO_IPV6, IPV6_V6ONLY), 0) << "dual-stack listener is IPv6-only";
  // Both clients below use this one port, so success for each of them proves that a single socket
  // serves both families.
  int port = local_port(lfd);

  ov_sockaddr_t v4 = loopback("127.0.0.1", port);
  ov_sockaddr_t v6 = loopback("::1", port);
  // The kernel completes the handshake into the listener's queue, so one thread can connect first
  // and accept afterwards. Accepting before the next connect ties a4 to c4 and a6 to c6.
  Fd c4(_ovnetwork_connect_sockaddr_with_timeout(&v4, 5, 0, 0));
  ASSERT_GE(c4, 0) << "IPv4 client to the dual-stack listener";
  Fd a4(_ovnetwork_accept(lfd));
  ASSERT_GE(a4, 0);
  Fd c6(_ovnetwork_connect_sockaddr_with_timeout(&v6, 5, 0, 0));
  ASSERT_GE(c6, 0) << "IPv6 client to the dual-stack listener";
  Fd a6(_ovnetwork_accept(lfd));
  ASSERT_GE(a6, 0);

  ov_sockaddr_t p4{};
  ov_sockaddr_t p6{};
  ASSERT_EQ(ov_sockaddr_getpeername(&p4, a4), 0);
  ASSERT_EQ(ov_sockaddr_getpeername(&p6, a6), 0);
  EXPECT_EQ(ov_sockaddr_equal(&p4, &v4), 1) << "IPv4 peer arrives as its mapped form";
  EXPECT_EQ(ov_sockaddr_equal(&p6, &v6), 1);
}

// The accept the event loops use: non-blocking and close-on-exec from the kernel, Nagle off, and
// the peer's address as accept gave it (or none asked for).
TEST_F(NetTest, NonBlockingAcceptGivesFlagsAndPeer) {
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  ov_sockaddr_t sa = loopback("127.0.0.1", local_port(lfd));
  for (bool want_peer : {true, false}) {
    SCOPED_TRACE(want_peer ? "with the peer" : "without the peer");
    Fd c(_ovnetwork_connect_sockaddr_with_timeout(&sa, 5, 0, 0));
    ASSERT_GE(c, 0);
    ov_sockaddr_t peer{};
    // No real port is negative, so -7 reveals whether the accept wrote to the record. In the
    // second round the record is not passed and the marker must survive.
    peer.port = -7;
    Fd a(_ovnetwork_accept_nb(lfd, want_peer ? &peer : nullptr));
    ASSERT_GE(a, 0);
    EXPECT_NE(fcntl(a, F_GETFL) & O_NONBLOCK, 0) << "the accepted socket blocks";
    EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(int_option(a, IPPROTO_TCP, TCP_NODELAY), 0);
    if (want_peer) {
      // The client's local address is what the listening side sees as its peer, so the two must
      // agree in family, port and address.
      ov_sockaddr_t mine{};
      ASSERT_EQ(ov_sockaddr_getsockname(&mine, c), 0);
      EXPECT_EQ(peer.family, AF_INET);
      EXPECT_EQ(peer.port, mine.port);
      EXPECT_EQ(ov_sockaddr_equal(&peer, &mine), 1);
    } else {
      EXPECT_EQ(peer.port, -7) << "an address not asked for was written";
    }
  }
  EXPECT_EQ(_ovnetwork_accept_nb(-1, nullptr), -1);
}

TEST_F(NetTest, AcceptTurnsNagleOff) {
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  ov_sockaddr_t sa = loopback("127.0.0.1", local_port(lfd));
  Fd c(_ovnetwork_connect_sockaddr_with_timeout(&sa, 5, 0, 0));
  ASSERT_GE(c, 0);
  Fd a(_ovnetwork_accept(lfd));
  ASSERT_GE(a, 0);
  EXPECT_NE(int_option(a, IPPROTO_TCP, TCP_NODELAY), 0) << "accepted connection keeps Nagle on";
  EXPECT_NE(fcntl(a, F_GETFD) & FD_CLOEXEC, 0) << "an accepted connection must not leak into programs started later";
  EXPECT_EQ(_ovnetwork_accept(-1), -1);
}

// A listening socket with Nagle off hands it to every accepted socket, so the event loops'
// accept sets nothing per client there; a listener with Nagle on gets it turned off per client.
TEST_F(NetTest, NonBlockingAcceptLeavesNagleOffWhereTheListenerHasIt) {
  Fd ours(listen_loopback("127.0.0.1"));
  ASSERT_GE(ours, 0);
  EXPECT_TRUE(ovsock_nagle_off(ours)) << "the node's listening sockets have Nagle off";
  // This listener is built by hand: closed_port binds a socket without touching TCP_NODELAY, and
  // listen then makes it accept connections. It stands for a listener whose accepted sockets still
  // have Nagle on.
  Fd plain;
  ASSERT_GT(closed_port(plain), 0);  // a plain socket, Nagle left on
  ASSERT_EQ(listen(plain, 4), 0);
  EXPECT_FALSE(ovsock_nagle_off(plain));
  EXPECT_FALSE(ovsock_nagle_off(-1));
  struct Case {
    const char *what;
    int lfd;
    bool inherited;
  };
  // The third argument of the accept tells it whether the listener already has Nagle off, and it
  // is measured here instead of hard-coded. With true the accepted socket inherits the setting;
  // with false the accept must make it itself. The result must be the same in both rounds.
  for (const Case &k : {Case{"listener with Nagle off", ours, ovsock_nagle_off(ours)},
                        Case{"listener with Nagle on", plain, ovsock_nagle_off(plain)}}) {
    SCOPED_TRACE(k.what);
    ov_sockaddr_t sa = loopback("127.0.0.1", local_port(k.lfd));
    Fd c(_ovnetwork_connect_sockaddr_with_timeout(&sa, 5, 0, 0));
    ASSERT_GE(c, 0);
    Fd a(_ovnetwork_accept_nb(k.lfd, nullptr, k.inherited));
    ASSERT_GE(a, 0);
    EXPECT_NE(int_option(a, IPPROTO_TCP, TCP_NODELAY), 0) << "accepted connection keeps Nagle on";
  }
}

// ---------------------------------------------------------------------------------------------
// Non-blocking connects

// A started connect: 1 leaves a blocking socket, 0 a non-blocking one that completes; both are
// close-on-exec with Nagle off.
void expect_connected(int rc, int fd, const char *what) {
  // A failed ASSERT leaves only this helper, not the calling test, so callers carry on with
  // whatever descriptor they have.
  ASSERT_TRUE(rc == 0 || rc == 1) << what << " rc=" << rc;
  ASSERT_GE(fd, 0) << what;
  if (rc == 1) {
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << what << ": immediate success must return a blocking socket";
  } else {
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << what << ": connect in progress must stay non-blocking";
    // SO_ERROR of 0 means the handshake finished. The wait also matters to callers that ask for
    // the peer address next, which a socket still connecting does not have.
    EXPECT_EQ(finish_connect(fd, 5000), 0) << what << ": connect did not complete";
  }
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << what << ": not close-on-exec";
  EXPECT_NE(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 0) << what << ": Nagle left on";
}

TEST_F(NetTest, ConnectSockaddrNbReachesListener) {
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  ov_sockaddr_t sa = loopback("127.0.0.1", local_port(lfd));
  Fd c;
  // The descriptor comes back through the pointer, while the return value says how far the connect
  // got: 1 done, 0 under way, -1 failed.
  int rc = _ovnetwork_connect_sockaddr_nb(&sa, &c.fd, 32768, 32768);
  expect_connected(rc, c, "_ovnetwork_connect_sockaddr_nb");
  EXPECT_GE(int_option(c, SOL_SOCKET, SO_SNDBUF), 32768);
}

TEST_F(NetTest, ConnectSockaddrNbToClosedPortIsRefused) {
  Fd holder;
  int port = closed_port(holder);
  ASSERT_GT(port, 0);
  ov_sockaddr_t sa = loopback("127.0.0.1", port);
  int before = lowest_free_fd();
  Fd c;
  int rc = _ovnetwork_connect_sockaddr_nb(&sa, &c.fd, 0, 0);
  // The kernel may report the refusal at once or only after the connect was started, so both
  // routes are accepted. The immediate one must leave no socket behind; the later one must deliver
  // ECONNREFUSED through SO_ERROR.
  if (rc == -1) {
    EXPECT_EQ(c.fd, -1) << "failed connect stored a descriptor";
    EXPECT_EQ(lowest_free_fd(), before) << "failed connect left its socket open";
  } else {
    ASSERT_EQ(rc, 0) << "connect to a closed port cannot succeed";
    EXPECT_EQ(finish_connect(c, 5000), ECONNREFUSED);
  }
}

TEST_F(NetTest, ConnectSockaddrNbRefusesOtherFamilies) {
  ov_sockaddr_t none{};
  // A usable port leaves the unspecified family as the reason for the refusal.
  none.port = 80;
  // Differs from -1 on purpose: a function that stored -1 on failure would otherwise look as if it
  // had left the output alone.
  int fd = -7;
  EXPECT_EQ(_ovnetwork_connect_sockaddr_nb(&none, &fd, 0, 0), -1);
  EXPECT_EQ(fd, -7) << "output untouched on failure";
}

TEST_F(NetTest, ConnectLoopbackNbUsesIpv4ByDefault) {
  PreferIpv6 off(0);
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  Fd c;
  int rc = _ovnetwork_connect_loopback_nb(local_port(lfd), &c.fd, 0, 0);
  expect_connected(rc, c, "_ovnetwork_connect_loopback_nb");
  ov_sockaddr_t peer{};
  ASSERT_EQ(ov_sockaddr_getpeername(&peer, c), 0);
  EXPECT_EQ(peer.family, AF_INET);
}

TEST_F(NetTest, ConnectLoopbackNbPrefersIpv6WhenAsked) {
  if (!ipv6_loopback_usable()) GTEST_SKIP() << "IPv6 loopback unavailable";
  PreferIpv6 on(1);
  Fd lfd(listen_loopback("::1"));
  ASSERT_GE(lfd, 0);
  Fd c;
  int rc = _ovnetwork_connect_loopback_nb(local_port(lfd), &c.fd, 0, 0);
  expect_connected(rc, c, "_ovnetwork_connect_loopback_nb over IPv6");
  ov_sockaddr_t peer{};
  ASSERT_EQ(ov_sockaddr_getpeername(&peer, c), 0);
  EXPECT_EQ(peer.family, AF_INET6);
}

TEST_F(NetTest, ConnectNbByAddressOrHost) {
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  int port = local_port(lfd);
  Fd a;
  // The address is in network byte order, as inet_addr returns it, while the port is a plain
  // host-order number. With a usable address the host may be null.
  int rc = _ovnetwork_connect_nb(nullptr, inet_addr("127.0.0.1"), port, &a.fd, 0, 0);
  expect_connected(rc, a, "by address");
  Fd b;
  // Address 0 and the all-ones INADDR_NONE both count as no address given, and the host text is
  // used in their place.
  rc = _ovnetwork_connect_nb("127.0.0.1", 0, port, &b.fd, 0, 0);
  expect_connected(rc, b, "by dotted host, address 0");
  Fd c;
  rc = _ovnetwork_connect_nb("localhost", INADDR_NONE, port, &c.fd, 0, 0);
  expect_connected(rc, c, "by name, address all ones");
}

TEST_F(NetTest, ConnectNbUnknownHostLogsAndFails) {
  int fd = -7;
  int rc{};
  // Names under .invalid are reserved and do not resolve, so the lookup fails without depending on
  // any real host.
  std::string out = ovtest::capture_stdout([&] {
    rc = _ovnetwork_connect_nb("no-such-host.invalid", 0, 80, &fd, 0, 0);
  });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(fd, -7);
  EXPECT_NE(out.find("[COM-00039] Failed to resolve IP. host=no-such-host.invalid"), std::string::npos)
      << "unknown host must be reported: " << out;
}

// ---------------------------------------------------------------------------------------------
// Blocking connects

TEST_F(NetTest, BlockingConnect) {
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  int port = local_port(lfd);
  Fd c(_ovnetwork_connect("localhost", port, 0, 0));
  ASSERT_GE(c, 0) << "blocking connect to localhost";
  EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(int_option(c, IPPROTO_TCP, TCP_NODELAY), 0);

  Fd holder;
  int closed = closed_port(holder);
  // Taken once the accepted client and the port holder are open, so only a socket left behind by
  // the failing connect can change it.
  int before = lowest_free_fd();
  EXPECT_EQ(_ovnetwork_connect("127.0.0.1", closed, 0, 0), -1) << "connect to a closed port";
  EXPECT_EQ(lowest_free_fd(), before) << "failed connect left its socket open";

  std::string out = ovtest::capture_stdout([&] {
    EXPECT_EQ(_ovnetwork_connect("no-such-host.invalid", port, 0, 0), -1);
  });
  EXPECT_NE(out.find("[COM-00039]"), std::string::npos) << out;
}

TEST_F(NetTest, TimedConnectSucceedsAndIsBlocking) {
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  ov_sockaddr_t sa = loopback("127.0.0.1", local_port(lfd));
  Fd c(_ovnetwork_connect_sockaddr_with_timeout(&sa, 2, 16384, 16384));
  ASSERT_GE(c, 0);
  EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0) << "timed connect must return a blocking socket";
  EXPECT_NE(fcntl(c, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(int_option(c, IPPROTO_TCP, TCP_NODELAY), 0);

  // Nobody accepts these connections; the listener's backlog of 16 leaves room for both to
  // complete in the kernel.
  Fd unlimited(_ovnetwork_connect_sockaddr_with_timeout(&sa, 0, 0, 0));
  EXPECT_GE(unlimited, 0) << "seconds 0 means no limit";
}

TEST_F(NetTest, TimedConnectRefusedSetsErrno) {
  Fd holder;
  ov_sockaddr_t sa = loopback("127.0.0.1", closed_port(holder));
  int before = lowest_free_fd();
  // Cleared so that the ECONNREFUSED check depends on this connect alone.
  errno = 0;
  EXPECT_EQ(_ovnetwork_connect_sockaddr_with_timeout(&sa, 2, 0, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED) << "errno must tell why the connect failed";
  EXPECT_EQ(lowest_free_fd(), before);

  ov_sockaddr_t none{};
  EXPECT_EQ(_ovnetwork_connect_sockaddr_with_timeout(&none, 1, 0, 0), -1);
}

// A loopback listener whose accept queue is full and never drained: further SYNs are dropped,
// so a connect to it hangs. Null when the kernel does not behave that way here.
struct FullListener {
  Fd lfd;
  // Raw descriptors owned by this struct and closed in its destructor. They must stay open while a
  // test runs, since they are what keeps the queue full.
  std::vector<int> fillers;
  int port = -1;

  bool build() {
    // Backlog 0 asks for the shortest queue, so a few connects are enough to fill it.
    lfd.fd = listen_loopback("127.0.0.1", 0);
    if (lfd < 0) return false;
    port = local_port(lfd);
    ov_sockaddr_t sa = loopback("127.0.0.1", port);
    // Sixteen attempts bound the search. Connects that complete take a place in the queue and the
    // loop goes on; the first one still pending after 300 ms proves the queue is full. If none
    // hangs, build returns false and the caller skips what depends on it.
    for (int i = 0; i < 16; ++i) {
      int fd = -1;
      int rc = _ovnetwork_connect_sockaddr_nb(&sa, &fd, 0, 0);
      if (rc < 0) return false;
      // Stored before the check so that the hanging connect is closed by the destructor as well.
      fillers.push_back(fd);
      if (rc == 0 && finish_connect(fd, 300) == -1) return true;  // this one hangs: the queue is full
    }
    return false;
  }
  ~FullListener() {
    for (int fd : fillers) close(fd);
  }
};

// The steady clock does not jump when the system time is set, which would spoil the time-out
// bounds.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(NetTest, TimedConnectToFullQueueTimesOutWithEtime) {
  FullListener full;
  if (!full.build()) GTEST_SKIP() << "kernel does not drop SYNs to a full accept queue here";
  ov_sockaddr_t sa = loopback("127.0.0.1", full.port);
  int before = lowest_free_fd();
  auto t0 = std::chrono::steady_clock::now();
  errno = 0;
  int fd = _ovnetwork_connect_sockaddr_with_timeout(&sa, 1, 0, 0);
  double elapsed = seconds_since(t0);
  // Saved before close, which may overwrite errno.
  int err = errno;
  if (fd >= 0) close(fd);
  EXPECT_EQ(fd, -1) << "connect to a full accept queue must time out";
  EXPECT_EQ(err, ETIME) << "time-out must set ETIME";
  // The lower bound leaves a little slack for timer rounding. The upper one is loose enough for a
  // busy machine, yet far below the time the kernel would spend resending SYNs with no limit set.
  EXPECT_GE(elapsed, 0.9) << "gave up before the given second";
  EXPECT_LT(elapsed, 10.0) << "did not stop at the given second";
  EXPECT_EQ(lowest_free_fd(), before) << "timed-out connect left its socket open";
}

// Occupies every descriptor below `above` so that the next socket gets a number past it.
struct HighFds {
  std::vector<int> held;
  bool ok = false;
  explicit HighFds(int above) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) return;
    // The extra 64 leave numbers for the sockets opened after the block is filled: for 1100 the
    // limit must be at least 1164.
    rlim_t need = static_cast<rlim_t>(above) + 64;
    if (rl.rlim_cur < need) {
      // A process without privileges can raise its soft limit only as far as the hard one, so ok
      // stays false and the test skips.
      if (rl.rlim_max < need) return;
      rl.rlim_cur = need;
      if (setrlimit(RLIMIT_NOFILE, &rl) < 0) return;
    }
    int base = open("/dev/null", O_RDONLY);
    if (base < 0) return;
    held.push_back(base);
    for (;;) {
      // dup returns the lowest free number, so the loop fills the gaps from the bottom up. Once it
      // returns a number at or past `above`, nothing below is free. For 1100 the next socket gets
      // at least 1101.
      int fd = dup(base);
      // Returning with ok still false is enough, since the destructor closes whatever was
      // collected so far.
      if (fd < 0) return;
      held.push_back(fd);
      if (fd >= above) break;
    }
    ok = true;
  }
  ~HighFds() {
    for (int fd : held) close(fd);
  }
};

TEST_F(NetTest, TimedConnectWorksOnDescriptorsPast1024) {
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  // Both listeners are built before the numbers are used up, so only the connects under test run
  // on high descriptors.
  FullListener full;
  bool have_full = full.build();
  HighFds high(1100);
  if (!high.ok) GTEST_SKIP() << "cannot raise the descriptor limit past 1,100";

  ov_sockaddr_t sa = loopback("127.0.0.1", local_port(lfd));
  Fd c(_ovnetwork_connect_sockaddr_with_timeout(&sa, 2, 0, 0));
  // 1024 is the usual FD_SETSIZE, the limit of what select can watch. A timed wait built on select
  // could not handle this descriptor.
  ASSERT_GE(c, 1024) << "connect on a descriptor past 1,024 failed";
  EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);

  // Without a full queue the time-out half cannot be shown, but the successful connect above has
  // already been checked.
  if (!have_full) return;
  ov_sockaddr_t hang = loopback("127.0.0.1", full.port);
  errno = 0;
  int fd = _ovnetwork_connect_sockaddr_with_timeout(&hang, 1, 0, 0);
  int err = errno;
  if (fd >= 0) close(fd);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err, ETIME) << "time-out on a descriptor past 1,024";
}

TEST_F(NetTest, TimedConnectByHostOrAddress) {
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  int port = local_port(lfd);
  // The arguments are host, address, port, seconds and the two buffer sizes. Here address 0 sends
  // the call to the host name.
  Fd a(_ovnetwork_connect_with_timeout("localhost", 0, port, 2, 0, 0));
  EXPECT_GE(a, 0) << "by name";
  // The host cannot resolve, so success shows that the address alone was used.
  Fd b(_ovnetwork_connect_with_timeout("no-such-host.invalid", inet_addr("127.0.0.1"), port, 2, 0, 0));
  EXPECT_GE(b, 0) << "a usable address wins over the host text";
  Fd c(_ovnetwork_connect_with_timeout("127.0.0.1", INADDR_NONE, port, 2, 0, 0));
  EXPECT_GE(c, 0) << "all-ones address: the host text is used";
  EXPECT_EQ(_ovnetwork_connect_with_timeout("", 0, port, 2, 0, 0), -1) << "empty host is the unspecified address";
  EXPECT_EQ(_ovnetwork_connect_with_timeout(nullptr, 0, port, 2, 0, 0), -1);
  EXPECT_EQ(_ovnetwork_connect_with_timeout("0.0.0.0", 0, port, 2, 0, 0), -1) << "unspecified target refused";
  EXPECT_EQ(_ovnetwork_connect_with_timeout("no-such-host.invalid", 0, port, 2, 0, 0), -1);
}

// ---------------------------------------------------------------------------------------------
// Host lookup, loopback-port names, local connections

struct IpCase {
  const char *host;
  const char *expect;  // dotted, or null for all ones
};
void PrintTo(const IpCase &c, std::ostream *os) { *os << "'" << (c.host ? c.host : "(null)") << "'"; }

class GetIpByName : public testing::TestWithParam<IpCase> {};

TEST_P(GetIpByName, ConvertsOrResolves) {
  const IpCase &c = GetParam();
  uint32_t want = c.expect != nullptr ? inet_addr(c.expect) : INADDR_NONE;
  EXPECT_EQ(_orvane_getipbyname(c.host), want) << "address of '" << (c.host ? c.host : "(null)") << "'";
}

// Covers dotted text, a name needing lookup, a name that cannot resolve, and empty and null hosts,
// both of which must give all ones.
INSTANTIATE_TEST_SUITE_P(Table, GetIpByName,
                         testing::Values(IpCase{"127.0.0.1", "127.0.0.1"}, IpCase{"192.0.2.33", "192.0.2.33"},
                                         IpCase{"localhost", "127.0.0.1"}, IpCase{"no-such-host.invalid", nullptr},
                                         IpCase{"", nullptr}, IpCase{nullptr, nullptr}));

// The IPC base port is read once per process, so each environment runs in a fresh child.
struct NameRow {
  int port;
  // 1 means a name was found, 0 that the port belongs to no endpoint, and -1 that the port is zero
  // or negative. The name column is compared only when the result is 1.
  int rc;
  const char *name;
};

// Sets the environment before the first lookup, because that lookup fixes the base port for the
// process. The return value is the number of mismatches and becomes the child's exit code, so 0
// means every row held.
int check_names(const char *windows, const char *base, std::initializer_list<NameRow> rows) {
  if (windows != nullptr) setenv("ORVANE_WINDOWS_PORT", windows, 1); else unsetenv("ORVANE_WINDOWS_PORT");
  if (base != nullptr) setenv("ORVANE_IPCBASEPORT", base, 1); else unsetenv("ORVANE_IPCBASEPORT");
  int bad = 0;
  for (const NameRow &r : rows) {
    // Eight bytes fit the longest expected name exactly: "kivd099" is seven characters plus the
    // terminator.
    char name[8] = "";
    int rc = get_name_from_port(name, r.port);
    if (rc != r.rc || (rc == 1 && std::strcmp(name, r.name) != 0)) {
      std::fprintf(stderr, "port %d: rc %d name '%s', expected %d '%s'\n", r.port, rc, name, r.rc, r.name);
      ++bad;
    }
  }
  // Changing the variable later has no effect: the base port was read at the first call.
  setenv("ORVANE_IPCBASEPORT", "40000", 1);
  // If the base were read again it would now be 40000, and port 40001 would be offset 1, the name
  // "moxd".
  setenv("ORVANE_WINDOWS_PORT", "40000", 1);
  char name[8];
  if (get_name_from_port(name, 40001) == 1) {
    std::fprintf(stderr, "base port read again after the first call\n");
    ++bad;
  }
  return bad;
}

TEST(GetNameFromPort, IpcBasePort) {
  // The threadsafe style starts the test binary afresh for the child instead of only forking. A
  // plain fork would inherit a base port that an earlier test had already caused to be read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Names follow from the offset to the base: 1 to 3 are single names, 4 to 103 are the numbered
  // ones and 104 is the last. Port 20103 is offset 103, and 103 - 4 = 99 gives "kivd099"; offsets
  // 0 and 105 lie just outside.
  EXPECT_EXIT(std::_Exit(check_names(nullptr, "20000",
                                     {{20001, 1, "moxd"},
                                      {20002, 1, "pyld"},
                                      {20003, 1, "racd"},
                                      {20004, 1, "kivd000"},
                                      {20005, 1, "kivd001"},
                                      {20103, 1, "kivd099"},
                                      {20104, 1, "filtd"},
                                      {20105, 0, ""},
                                      {20000, 0, ""},
                                      {0, -1, ""},
                                      {-3, -1, ""}})),
              testing::ExitedWithCode(0), "");
}

TEST(GetNameFromPort, WindowsPortWinsAndUnsetMeansZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With 30000 in force, port 20001 lies below the base and must give 0, although it would be
  // "moxd" under the other variable.
  EXPECT_EXIT(std::_Exit(check_names("30000", "20000", {{30001, 1, "moxd"}, {20001, 0, ""}})),
              testing::ExitedWithCode(0), "");
  // With a base of 0 the port is the offset itself: port 5 is 5 - 4 = 1, hence "kivd001".
  EXPECT_EXIT(std::_Exit(check_names(nullptr, nullptr, {{1, 1, "moxd"}, {5, 1, "kivd001"}, {104, 1, "filtd"}})),
              testing::ExitedWithCode(0), "");
}

// Buffer sizes of handler endpoints' loopback sockets are reported at INFO; other ports are not.
// Runs in a fresh child because the IPC base port is read once per process.
int check_ipc_reports() {
  Fd probe(socket(AF_INET, SOCK_STREAM, 0));
  // The bind serves to find a free port; the socket is closed again so that the listener under
  // test can take it.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(probe, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) return 10;
  int port = local_port(probe);
  close(probe.fd);
  probe.fd = -1;
  // The base is worked out backwards from the free port. With port 43005 it becomes 43000, and
  // offset 5 is an endpoint.
  setenv("ORVANE_IPCBASEPORT", std::to_string(port - 5).c_str(), 1);  // port is kivd001
  _orvane_prefer_ipv6 = 0;
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);

  char path[] = "/tmp/ovnet-ipc-XXXXXX";
  int out = mkstemp(path);
  if (out < 0) return 11;
  // The unlinked file lives on until its last descriptor is closed, so no temporary file remains
  // however the child ends.
  unlink(path);
  // Text buffered earlier must go to the old stdout, or it would end up in the file searched
  // below.
  std::fflush(stdout);
  dup2(out, 1);
  Fd lfd(_ovnetwork_listen(port, 8, 65536, 65536, nullptr));
  Fd c;
  int rc = _ovnetwork_connect_loopback_nb(port, &c.fd, 65536, 65536);
  Fd other;
  // Endpoints span base + 1 to base + 104, and the test excludes one more port on each side. With
  // port 43005 the excluded range is 43000 to 43105. A listener inside it is closed and another is
  // tried, up to 20 times.
  for (int i = 0; i < 20; ++i) {  // an ephemeral port outside the endpoint range
    other.fd = listen_loopback("127.0.0.1");
    int p = local_port(other);
    if (p < port - 5 || p > port + 100) break;
    close(other.fd);
    other.fd = -1;
  }
  Fd c2;
  // This connect and the listener after it set the same buffer sizes on ports that are no
  // endpoints, so they must add no ipc report.
  int rc2 = _ovnetwork_connect_loopback_nb(local_port(other), &c2.fd, 65536, 65536);
  Fd other_listen(_ovnetwork_listen(0, 8, 65536, 65536, nullptr));
  // Stdout now goes to a file and is fully buffered, so the messages reach it only after this
  // flush.
  std::fflush(stdout);
  // Codes 10, 11 and 12 mark a failed set-up. They cannot be confused with the count returned at
  // the end, which is at most 4, one for each message.
  if (lfd < 0 || rc < 0 || other < 0 || rc2 < 0 || other_listen < 0) return 12;

  std::string text(8192, '\0');
  // Reading at offset 0 works although the writes have moved the shared file position to the end.
  // A failed read leaves the text empty, and then all four reports count as missing.
  ssize_t n = pread(out, text.data(), text.size(), 0);
  text.resize(n > 0 ? n : 0);
  int bad = 0;
  for (const char *want : {"[COM-00224] Setting send buffer size of ipc listen socket (",
                           "[COM-00225] Setting receive buffer size of ipc listen socket (",
                           "[COM-00226] Setting send buffer size of ipc connect socket (",
                           "[COM-00227] Setting receive buffer size of ipc connect socket ("}) {
    // The first search needs the endpoint's own port, such as "(43005) to ". The second looks past
    // that match for the same message with any port, which would come from one of the other
    // sockets.
    size_t at = text.find(std::string(want) + std::to_string(port) + ") to ");
    if (at == std::string::npos) {
      std::fprintf(stderr, "missing report: %s%d)\n", want, port);
      ++bad;
    } else if (text.find(want, at + 1) != std::string::npos) {
      std::fprintf(stderr, "report for a port that is no handler endpoint: %s\n", want);
      ++bad;
    }
  }
  return bad;
}

TEST(IpcBufferReports, OnlyForHandlerEndpoints) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(check_ipc_reports()), testing::ExitedWithCode(0), "");
}

TEST_F(NetTest, IsLocalhostOnLoopbackConnection) {
  Fd lfd(listen_loopback("127.0.0.1"));
  ASSERT_GE(lfd, 0);
  ov_sockaddr_t sa = loopback("127.0.0.1", local_port(lfd));
  Fd c(_ovnetwork_connect_sockaddr_with_timeout(&sa, 2, 0, 0));
  ASSERT_GE(c, 0);
  // With null addresses the function has to read both ends from the socket. The second argument
  // limits the answer to loopback addresses, and this connection qualifies either way.
  EXPECT_EQ(_ov_is_localhost(c, 0, nullptr, nullptr), 1);
  EXPECT_EQ(_ov_is_localhost(c, 1, nullptr, nullptr), 1);
  EXPECT_EQ(_ov_is_localhost(-1, 0, nullptr, nullptr), 0) << "unreadable local address";

  ov_sockaddr_t other = loopback("192.0.2.5", 80);
  // Only the local address is given, so it is compared with the peer read from the socket,
  // 127.0.0.1. The listening socket in the next check has no peer at all, and that must also give
  // 0.
  EXPECT_EQ(_ov_is_localhost(c, 0, &other, nullptr), 0) << "local address differs from the socket's peer";
  EXPECT_EQ(_ov_is_localhost(lfd, 0, &other, nullptr), 0) << "no peer to compare with";
}

struct LocalCase {
  const char *local;
  const char *remote;  // null: none given
  // Non-zero accepts only a loopback local address; zero also accepts a local address equal to the
  // remote one.
  int loopback_only;
  int expect;
};
void PrintTo(const LocalCase &c, std::ostream *os) {
  *os << c.local << " vs " << (c.remote ? c.remote : "(none)") << (c.loopback_only ? " loopback-only" : "");
}

class IsLocalhost : public testing::TestWithParam<LocalCase> {};

TEST_P(IsLocalhost, ComparesGivenAddresses) {
  const LocalCase &c = GetParam();
  // The two ports differ on purpose: rows with equal addresses still expect 1, so ports must not
  // count. Descriptor -1 below ensures that the answer comes from the given addresses.
  ov_sockaddr_t local = loopback(c.local, 1000);
  ov_sockaddr_t remote{};
  if (c.remote != nullptr) remote = loopback(c.remote, 2000);
  EXPECT_EQ(_ov_is_localhost(-1, c.loopback_only, &local, c.remote ? &remote : nullptr), c.expect)
      << c.local << " / " << (c.remote ? c.remote : "(none)") << " loopback-only " << c.loopback_only;
}

INSTANTIATE_TEST_SUITE_P(Table, IsLocalhost,
                         testing::Values(LocalCase{"127.0.0.1", nullptr, 1, 1}, LocalCase{"::1", nullptr, 1, 1},
                                         LocalCase{"::ffff:127.0.0.1", "192.0.2.9", 1, 1},
                                         LocalCase{"192.0.2.9", "192.0.2.9", 0, 1},
                                         LocalCase{"192.0.2.9", "192.0.2.9", 1, 0},
                                         LocalCase{"::ffff:192.0.2.9", "192.0.2.9", 0, 1},
                                         LocalCase{"192.0.2.9", "192.0.2.10", 0, 0}));

}  // namespace
