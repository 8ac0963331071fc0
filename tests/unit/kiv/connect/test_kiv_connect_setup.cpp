// Where a CONNECT tunnel may go and how its request is prepared: the port list, the node's own
// listening points, the target text, the Method check, Host filled from the target, and the
// bytes behind the head kept for the upstream.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../http1/kiv_http1_fixture.h"
#include "connect/kiv_connect.h"

namespace {

using http1_test::Slot;
using http1_test::str;

// Takes numeric text of either family, since the family argument is 0, so one table can mix IPv4,
// IPv6 and mapped forms. A text that does not parse fails the test by name but does not stop it:
// the address is still returned and the remaining rows run.
ov_sockaddr_t addr(const char *text, int port) {
  ov_sockaddr_t sa{};
  EXPECT_EQ(ov_sockaddr_info_get_numeric(&sa, text, 0, port), 0) << text;
  return sa;
}

// The refused rows include a near miss of the allowed port (8443) and the edges of the number
// range: 0, the negative -1 and 65535.
TEST(KivConnectTarget, OnlyTheListedPortIsAllowed) {
  const struct {
    int port;
    int allowed;
  } rows[] = {{443, 1}, {80, 0}, {8443, 0}, {22, 0}, {0, 0}, {-1, 0}, {65535, 0}};
  for (const auto &r : rows) EXPECT_EQ(kiv_connect_port_allowed(r.port), r.allowed) << r.port;
}

TEST(KivConnectTarget, ListeningPointsOfTheNode) {
  ov_sockaddr_t listen[4] = {addr("127.0.0.1", 8080), addr("0.0.0.0", 9090), ov_sockaddr_t{}, addr("192.0.2.7", 443)};
  listen[2].port = 0;  // the list ends here; the entry behind it does not count
  const struct {
    const char *what;
    ov_sockaddr_t target;
    bool local;
    int own;
  } rows[] = {
      {"same address and port", addr("127.0.0.1", 8080), true, 1},
      {"same port, another loopback address", addr("127.0.0.2", 8080), true, 0},
      {"IPv4-mapped form of a listened address", addr("::ffff:127.0.0.1", 8080), true, 1},
      {"same address, another port", addr("127.0.0.1", 8081), true, 0},
      {"wildcard entry, local target", addr("127.0.0.9", 9090), true, 1},
      {"wildcard entry, remote target", addr("192.0.2.1", 9090), false, 0},
      {"entry behind the end of the list", addr("192.0.2.7", 443), false, 0},
  };
  for (const auto &r : rows) EXPECT_EQ(kiv_connect_listens_on(r.target, r.local, listen, 4), r.own) << r.what;
}

TEST(KivConnectTarget, LocalAddresses) {
  const struct {
    const char *text;
    int local;
  } rows[] = {{"127.0.0.1", 1}, {"127.200.0.3", 1}, {"0.0.0.0", 1}, {"::1", 1}, {"::", 1},
              {"::ffff:127.0.0.2", 1}, {"192.0.2.1", 0}, {"2001:db8::1", 0}};
  for (const auto &r : rows) EXPECT_EQ(kiv_connect_address_is_local(addr(r.text, 443)), r.local) << r.text;
}

TEST(KivConnectTarget, TheNodesOwnPortsOnAnyLocalAddress) {
  Slot s;
  s.node->listen[0] = addr("127.0.0.1", 443);
  s.node->nodeport = 7000;
  // A base, not a single port: the 12001 checked below is base + 1 and must still count as the
  // node's own.
  s.node->ipc_base_port = 12000;
  EXPECT_EQ(kiv_connect_target_is_own(addr("127.0.0.1", 443)), 1) << "a client listening point";
  EXPECT_EQ(kiv_connect_target_is_own(addr("127.0.0.5", 443)), 0) << "443 on another loopback address";
  EXPECT_EQ(kiv_connect_target_is_own(addr("127.0.0.5", 7000)), 1) << "the manager's port on any local address";
  EXPECT_EQ(kiv_connect_target_is_own(addr("127.0.0.1", 12001)), 1) << "an IPC port";
  EXPECT_EQ(kiv_connect_target_is_own(addr("192.0.2.1", 7000)), 0) << "the same port on another host";
}

// A CONNECT request whose head was read: target text, method and local port set.
void connect_request(Slot &s, const char *target) {
  cli_t *c = s.c();
  // The method is held twice, on the connection and in the request header, and both are set so
  // that they agree.
  c->method = OV_METHOD_CONNECT;
  s.r()->method = OV_METHOD_CONNECT;
  // With a null target no text is stored at all, which is how the row expecting 500 and ERR-00090
  // gets its missing uri.
  if (target != nullptr) {
    // The length includes the terminating zero, so the kept text can be read back as a C string.
    ASSERT_EQ(kiv_cli_keep_text(c, KIV_TEXT_CONNECT_URI, target, std::strlen(target) + 1), 1);
  }
}

TEST(KivConnectSetup, TargetsAndMethod) {
  const struct {
    const char *target;
    int method;  // the node's Method
    // A result of 1 means the target was accepted and resolved; -2 means refused, with the HTTP
    // status and error text already set.
    int result, status;
    const char *text;  // start of the refusal text; empty when accepted
  } rows[] = {
      {"192.0.2.1:443", OV_METHOD_GET | OV_METHOD_CONNECT, 1, 200, ""},
      {"[2001:db8::1]:443", OV_METHOD_CONNECT, 1, 200, ""},
      {"192.0.2.1:443", OV_METHOD_GET, -2, 405, "[ERR-00056] The CONNECT method is not allowed. {address="},
      {"192.0.2.1", OV_METHOD_CONNECT, -2, 400, "[ERR-00100] A CONNECT request has an invalid uri. {uri=192.0.2.1}"},
      {"443", OV_METHOD_CONNECT, -2, 400, "[ERR-00100]"},
      {":443", OV_METHOD_CONNECT, -2, 400, "[ERR-00100]"},
      {"192.0.2.1:0", OV_METHOD_CONNECT, -2, 400, "[ERR-00100]"},
      {"192.0.2.1:70000", OV_METHOD_CONNECT, -2, 400, "[ERR-00100]"},
      {"192.0.2.1:44x", OV_METHOD_CONNECT, -2, 400, "[ERR-00100]"},
      {nullptr, OV_METHOD_CONNECT, -2, 500, "[ERR-00090] A CONNECT request has a null uri."},
  };
  for (const auto &r : rows) {
    const std::string what = r.target != nullptr ? r.target : "(null)";
    Slot s;
    s.node->method = r.method;
    connect_request(s, r.target);
    EXPECT_EQ(kiv_connect_setup(s.c()), r.result) << what;
    EXPECT_EQ(s.c()->http_status, r.status) << what;
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The empty text of an accepted row matches whatever the error text holds.
    EXPECT_EQ(s.err().rfind(r.text, 0), 0u) << what << ": " << s.err();
    if (r.result == 1) {
      ASSERT_NE(kiv_rare_of(s.c()).connect_state, nullptr) << what;
      EXPECT_EQ(kiv_rare_of(s.c()).connect_state->target.port, 443) << what;
      EXPECT_FALSE(kiv_connect_in_tunnel(s.c())) << what << ": a resolved target is no tunnel yet";
      EXPECT_EQ(kiv_cli_text(s.c(), KIV_TEXT_CONNECT_URI), nullptr) << what << ": the resolved text is not kept";
    } else {
      EXPECT_EQ(kiv_rare_of(s.c()).connect_state, nullptr) << what << ": a refused request keeps no record";
    }
  }
}

TEST(KivConnectSetup, HostComesFromTheTargetOnlyWhenMissing) {
  Slot s;
  s.node->method = OV_METHOD_CONNECT;
  connect_request(s, "192.0.2.1:443");
  ASSERT_EQ(kiv_connect_setup(s.c()), 1) << s.err();
  EXPECT_EQ(str(s.hp(), s.r()->shdr[KIVP_SHDR_HOST]), "192.0.2.1:443");

  Slot t;
  t.node->method = OV_METHOD_CONNECT;
  connect_request(t, "192.0.2.1:443");
  ASSERT_GE(put_kivp_shdr(t.c(), KIVP_SHDR_HOST, "proxy.example", 13), 0);
  ASSERT_EQ(kiv_connect_setup(t.c()), 1) << t.err();
  EXPECT_EQ(str(t.hp(), t.r()->shdr[KIVP_SHDR_HOST]), "proxy.example");
}

TEST(KivConnectSetup, RefusedTargetsAndEarlyBytes) {
  const struct {
    const char *target;
    int result, status;
  } rows[] = {
      {"192.0.2.1:443", 2, 200},
      {"192.0.2.1:80", -2, 403},   // a port outside the list
      {"127.0.0.1:443", -2, 403},  // where the node listens
  };
  for (const auto &r : rows) {
    Slot s;
    s.node->method = OV_METHOD_CONNECT;
    // Port 443 is on the allowed list, so the third row can be refused only because the node
    // listens there, not for its port.
    s.node->listen[0] = addr("127.0.0.1", 443);
    connect_request(s, r.target);
    // The set-up accepts every row here, even port 80 and the node's own address: it parses and
    // resolves, while the check of where the tunnel may go comes in the finish step.
    ASSERT_EQ(kiv_connect_setup(s.c()), 1) << r.target << ": " << s.err();
    const std::string early("\x16\x03\x01 hello");  // the client's first bytes, read with the head
    s.feed(early);
    EXPECT_EQ(kiv_connect_setup_finish(s.c()), r.result) << r.target;
    EXPECT_EQ(s.c()->http_status, r.status) << r.target;
    if (r.result < 0) {
      EXPECT_EQ(s.err().rfind("[ERR-00095] The CONNECT target is not allowed.", 0), 0u) << s.err();
      EXPECT_EQ(kiv_rare_of(s.c()).connect_state, nullptr) << r.target << ": a refused request keeps no record";
      continue;
    }
    const http_hdr *rq = s.r();
    ASSERT_EQ(rq->plen, static_cast<int>(early.size()));
    // The content field is an offset counted from the end of the message header, hence hp() + 1.
    // The length asserted above keeps this read within the stored bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.hp() + 1) + rq->content, early.size()), early);
    EXPECT_EQ(s.c()->rembyte, 0) << "the early bytes left the ring";
    EXPECT_EQ(s.c()->req_body_stime, 0);
  }
}

// The sweep must look at a CONNECT within its TimeOut, whatever later deadline another connection
// set before it: the virtual host's TimeOut, else the node's, is due from the set-up on.
TEST(KivConnectSetup, TimeOutIsDueFromTheSetUp) {
  const struct {
    const char *what;
    bool vhost;
    int vhost_timeout;
    int due;  // seconds from now
  } rows[] = {
      {"the node's port", false, 0, 2},
      {"a virtual host with its own TimeOut", true, 5, 5},
      {"a virtual host without one", true, 0, 2},
  };
  // These are process-wide values that each row overwrites, so they are saved here and put back
  // after the loop for the tests that follow.
  const time_t saved_now = _current_time, saved_expire = _cli_expire_time;
  const int saved_timeout = _timeout;
  for (const auto &r : rows) {
    Slot s;
    s.node->method = OV_METHOD_CONNECT;
    s.node->timeout = 2;
    vhost_info_t vh{};
    if (r.vhost) {
      vh.method = OV_METHOD_CONNECT;
      vh.timeout = r.vhost_timeout;
      // The address stays zero from the initializer, which makes the entry a wildcard; the port
      // has to equal the connection's local port for the virtual host to be chosen.
      vh.listen[0].port = s.c()->local_sa->port;  // a wildcard entry on the connection's port
      _shmc.vhost = &vh;
      s.node->vhost_count = 1;
      s.sys->vhost_count = 1;
    }
    _current_time = 1000;
    // Later than any row's due time, so the set-up has to pull it forward: with the node's TimeOut
    // of 2 it goes from 1030 to 1002, with the virtual host's 5 to 1005.
    _cli_expire_time = 1030;  // an earlier connection's InitialConnectionTimeout
    _timeout = 30;
    connect_request(s, "192.0.2.1:443");
    ASSERT_EQ(kiv_connect_setup(s.c()), 1) << r.what << ": " << s.err();
    // Proves which path the row took: index 0 is the virtual host above, -1 is none. Without it,
    // the third row could pass with 2 seconds simply because no virtual host was matched.
    EXPECT_EQ(s.c()->vhosti, r.vhost ? 0 : -1) << r.what;
    ASSERT_EQ(kiv_connect_setup_finish(s.c()), 2) << r.what << ": " << s.err();
    EXPECT_EQ(_cli_expire_time, 1000 + r.due) << r.what;
    // The sweep's wait shrinks along with the deadline, from 30 to 2 or 5 seconds; left at 30, it
    // would wake long after the deadline had passed.
    EXPECT_EQ(_timeout, r.due) << r.what;
  }
  _current_time = saved_now;
  _cli_expire_time = saved_expire;
  _timeout = saved_timeout;
}

}  // namespace
