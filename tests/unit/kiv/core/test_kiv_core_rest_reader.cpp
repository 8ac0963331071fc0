// The ADMIN connection's reader on a real client slot, and the request-line charset step of the
// client reader: an ADMIN request keeps the field limits and the body framing but none of the
// routing steps; a converted request line replaces the URI slots or is refused with its status.
#include <poll.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../http1/kiv_http1_fixture.h"
#include "kiv_tables_fixture.h"
#include "kiv_http1.h"
#include "ovcharset.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"
#include "ovreply.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"

namespace {

using namespace kivtest;

// Set back to 0 in SetUp, so a nonzero value in a test comes from that test's own requests.
int dispatched = 0;
int recording_dispatch(cli_t *) {
  dispatched++;
  return 0;
}

// Closes the first checkurl_iconv_cnt handles, then zeroes the table and the count. A second call
// therefore closes nothing twice, and the next init_checkurl starts from an empty table. The table
// is global, so converters left in it would reach the following case or test.
void clear_converters() {
  for (int i = 0; i < checkurl_iconv_cnt; ++i) apr_iconv_close(checkurl_iconv[i].handle);
  std::memset(checkurl_iconv, 0, sizeof checkurl_iconv);
  checkurl_iconv_cnt = 0;
}

// Each test plays the client on tcp.b, while the other end belongs to the table slot c. No event
// loop runs: readable() calls the slot's reader directly, so whatever the reader does in that call
// is done before the next line of the test.
class KivRestReader : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    // With keep-alive on, the close that the tests see comes from how the ADMIN request was
    // answered and not from a node that refuses kept connections.
    img.node->keep_alive = 1;
    ASSERT_EQ(init_cli(4), 1);
    ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli, .clear_cli = kiv_clear_cli});
    kiv_dispatch_install({.request = recording_dispatch});
    dispatched = 0;
    const int i = cli_add_for_cli(1, tcp.give(), CLIENT_ADMIN, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    c->clitype = CLITYPE_ADMIN;
    // readable() calls whatever reader the slot holds, so the ADMIN reader is set here before any
    // test sends bytes.
    kiv_cli_set_reader(c, KIV_READ_ADMIN);
    // One ADMIN point that admits every address.
    std::memset(admin.get(), 0, sizeof(admin_info_t));
    std::strcpy(admin->name, "adm1");
    admin->AllowIp[0].type = T_ALL;
    _shmc.admin = admin.get();
    img.sys->admin_count = 1;
  }
  // The slot is closed while the hooks are still installed, and only if the test left it open,
  // since several replies close it themselves. The shared pointer is cleared because admin dies
  // with the fixture.
  void TearDown() override {
    _shmc.admin = nullptr;
    img.sys->admin_count = 0;
    if (c->fd >= 0) connectionCloseWithCaller(c, 0);
    kiv_dispatch_install({});
    ovhttp_hooks_install({});
    clear_converters();
    Tables::TearDown();
  }
  void send_bytes(const std::string &s) { ASSERT_EQ(write(tcp.b, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void readable() { kiv_cli_reader(c)(c->ev, c); }
  TcpPair tcp;
  cli_t *c = nullptr;
  std::unique_ptr<admin_info_t> admin = std::make_unique<admin_info_t>();
};

TEST_F(KivRestReader, RequestGoesToTheRestInterfaceNotToDispatch) {
  send_bytes("GET /routing-configs HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  EXPECT_EQ(dispatched, 0) << "ADMIN requests never reach the request dispatch";
  const std::string got = drain(tcp.b);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\"routing-configs\""), std::string::npos) << got;
  // The head ends with the length and the type, in that order, and the length is the body's.
  const size_t end = got.find("\r\n\r\n");
  // Without this stop a missing blank line would go on as npos + 4, which wraps to 3, and the body
  // would be cut from the status line.
  ASSERT_NE(end, std::string::npos) << got;
  const std::string body = got.substr(end + 4);
  const std::string tail = "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n";
  // The tail must end exactly where the body starts. For a body of 20 bytes the tail is 56 bytes
  // long, so it has to be found 56 bytes before the body; another header in between or after would
  // move it.
  EXPECT_EQ(got.find(tail), end + 4 - tail.size()) << got;
  EXPECT_LT(c->fd, 0) << "a REST reply closes its connection";
}

TEST_F(KivRestReader, AnAddressOutsideAllowIpIsRefusedAndOtherMethodsAreNotAnswered) {
  admin->AllowIp[0].type = T_NUL;  // an empty list admits nobody
  // The table is indexed by status minus 100, so 403 is entry 303. Setting it keeps the connection
  // open after the refusal, which the second half of the test needs.
  img.node->keepalive_error_status_code[403 - 100] = 1;
  send_bytes("GET /routing-configs HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  const std::string got = drain(tcp.b);
  EXPECT_EQ(got.rfind("HTTP/1.1 403", 0), 0u) << got;

  admin->AllowIp[0].type = T_ALL;
  // PATCH goes over the same connection, so it must have outlived the 403; otherwise the close
  // checked below would prove nothing about PATCH.
  ASSERT_GE(c->fd, 0);
  send_bytes("PATCH /routing-configs HTTP/1.1\r\nHost: x\r\n\r\n");
  readable();
  EXPECT_EQ(drain(tcp.b), "") << "PATCH gets no reply";
  EXPECT_LT(c->fd, 0) << "and its connection is closed at once";
}

// The field limits hold on ADMIN connections as on client ports.
TEST_F(KivRestReader, FieldLimitsAreTheClientReadersLimits) {
  // The size counts the field line without its CRLF: "X-A: " and 15 characters make 20 and pass,
  // 16 make 21 and fail. Host counts as a field, so a limit of 2 admits Host and X-A but not X-B.
  // A 404 means the head was accepted and only the path was unknown.
  struct Case {
    const char *name;
    int fieldsize, fields;
    std::string head;
    const char *status;
  } cases[] = {
      {"line of exactly the limit", 20, 10, "GET / HTTP/1.1\r\nHost: x\r\nX-A: 0123456789abcde\r\n\r\n", "HTTP/1.1 404"},
      {"one byte over the limit", 20, 10, "GET / HTTP/1.1\r\nHost: x\r\nX-A: 0123456789abcdef\r\n\r\n", "HTTP/1.1 400"},
      {"fields at the limit", 8190, 2, "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n", "HTTP/1.1 404"},
      {"one field too many", 8190, 2, "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nX-B: 2\r\n\r\n", "HTTP/1.1 400"},
      {"HTTP/1.1 without Host", 8190, 10, "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
  };
  // A reply may close its connection, so each case opens its own and closes it at the end if it is
  // still open. The limits are set before the reader runs.
  for (const Case &k : cases) {
    img.node->limit_reqfieldsize = k.fieldsize;
    img.node->limit_reqfields = k.fields;
    TcpPair pair;
    const int i = cli_add_for_cli(1, pair.give(), CLIENT_ADMIN, ST_READY, nullptr);
    ASSERT_GE(i, 0) << k.name;
    cli_t *a = &cli[i];
    a->clitype = CLITYPE_ADMIN;
    kiv_cli_set_reader(a, KIV_READ_ADMIN);
    ASSERT_EQ(write(pair.b, k.head.data(), k.head.size()), static_cast<ssize_t>(k.head.size()));
    kiv_cli_reader(a)(a->ev, a);
    const std::string got = drain(pair.b);
    EXPECT_EQ(got.rfind(k.status, 0), 0u) << k.name << ": " << got;
    if (a->fd >= 0) connectionCloseWithCaller(a, 0);
  }
  EXPECT_EQ(dispatched, 0);
}

// The head announces 5 bytes and none have come, so the first read must send neither an interim
// nor a final reply. "hello" supplies exactly those 5.
TEST_F(KivRestReader, NoContinueForAContentLengthBody) {
  send_bytes("POST /routing-configs HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  readable();
  EXPECT_EQ(drain(tcp.b), "") << "an ADMIN client never gets 100 Continue for a Content-Length body";
  send_bytes("hello");
  readable();
  const std::string got = drain(tcp.b);
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << "the reply (a body that is no JSON) comes once the body is complete: "
                                             << got;
}

// --- The request-line charset step ---

using http1_test::Slot;

class KivRequestLineCharset : public ::testing::Test {
 protected:
  void TearDown() override { clear_converters(); }
};

// In EUC-KR the bytes B0 A1 are one character, which is EA B0 80 in UTF-8. The request line holds
// it escaped again, the path slot holds it decoded. In too_long each byte E9 becomes two, so 3000
// bytes grow to 6000 even before escaping. In the climbing path the first ".." cancels the
// converted segment and the second would leave the root.
TEST_F(KivRequestLineCharset, ConvertsOrLeavesTheRequest) {
  const std::string too_long = "GET /" + std::string(3000, '\xe9') + " HTTP/1.1";
  struct Case {
    const char *name;
    const char *from, *to;
    std::string line;
    int rc, status;
    const char *rqline;  // null: unchanged
    std::string path;    // expected path slot ("" when the step refused)
  } cases[] = {
      {"legacy bytes converted", "EUC-KR", "UTF-8", "GET /%B0%A1/x.html?q=1 HTTP/1.1", 0, 200,
       "GET /%EA%B0%80/x.html?q=1 HTTP/1.1", "/\xEA\xB0\x80/x.html"},
      {"nothing to convert", "EUC-KR", "UTF-8", "GET /a/b.html HTTP/1.1", 0, 200, nullptr, "<absent>"},
      {"bad escape leaves it", "EUC-KR", "UTF-8", "GET /%G1/%B0%A1 HTTP/1.1", 0, 200, nullptr, "<absent>"},
      {"output too small leaves it", "ISO-8859-1", "UTF-8", too_long, 0, 200, nullptr, "<absent>"},
      {"no protocol word", "EUC-KR", "UTF-8", "GET /%B0%A1", -2, 400, "GET /%EA%B0%80", ""},
      {"converted path climbs above the root", "EUC-KR", "UTF-8", "GET /%B0%A1/../../x HTTP/1.1", -2, 400,
       "GET /%EA%B0%80/../../x HTTP/1.1", ""},
  };
  for (const Case &k : cases) {
    // init_checkurl builds the converters from the settings, so the old ones go first and the
    // charset names are written before it is called.
    clear_converters();
    Slot s;
    s.node->check_url = 1;
    std::strcpy(s.node->check_url_from, k.from);
    std::strcpy(s.node->check_url_to, k.to);
    ASSERT_EQ(init_checkurl(), 0) << k.name;
    cli_t *c = s.c();
    s.r()->rqline = put_kivp_str(c, k.line.data(), static_cast<int>(k.line.size()));
    ASSERT_GT(s.r()->rqline, 0);
    EXPECT_EQ(request_line_charset(c), k.rc) << k.name << ": " << s.err();
    EXPECT_EQ(http1_test::str(s.hp(), s.r()->rqline), k.rqline != nullptr ? k.rqline : k.line) << k.name;
    // The path is compared only where the step returned 0, and the status only where it refused. A
    // refused line has still been replaced by its converted form, as the check above shows.
    if (k.rc == 0) EXPECT_EQ(http1_test::str(s.hp(), s.r()->uri[KIVP_URI_PATH]), k.path) << k.name;
    else EXPECT_EQ(c->http_status, k.status) << k.name;
  }
}

// Three settings are tried on one stored request line. The first two must leave it unchanged, or
// the third would have no EUC-KR bytes left to convert.
TEST_F(KivRequestLineCharset, VirtualHostSettingsAndTheEngineException) {
  Slot s;
  vhost_info_t vh;
  std::memset(&vh, 0, sizeof vh);
  vh.check_url = 1;
  std::strcpy(vh.check_url_from, "EUC-KR");
  std::strcpy(vh.check_url_to, "UTF-8");
  s.node->vhost_count = 1;
  _shmc.vhost = &vh;
  ASSERT_EQ(init_checkurl(), 0);
  cli_t *c = s.c();
  const std::string line = "GET /%B0%A1 HTTP/1.1";
  s.r()->rqline = put_kivp_str(c, line.data(), static_cast<int>(line.size()));

  c->vhosti = -1;  // the node's CheckURL is off
  EXPECT_EQ(request_line_charset(c), 0);
  EXPECT_EQ(http1_test::str(s.hp(), s.r()->rqline), line);

  vh.check_url_zsv_except = 1;
  c->vhosti = 0;
  c->svrtype = SVRTYPE_ZSV;
  EXPECT_EQ(request_line_charset(c), 0);
  EXPECT_EQ(http1_test::str(s.hp(), s.r()->rqline), line) << "engines keep their bytes with CheckURLZsvExcept";

  // The exception stays switched on and only the server type changes, so the conversion that
  // follows shows that the exception is tied to the engine type.
  c->svrtype = 0;
  EXPECT_EQ(request_line_charset(c), 0);
  EXPECT_EQ(http1_test::str(s.hp(), s.r()->rqline), "GET /%EA%B0%80 HTTP/1.1");
  EXPECT_EQ(http1_test::str(s.hp(), s.r()->uri[KIVP_URI_PATH]), "/\xEA\xB0\x80");
  // vh lives on this test's stack, so the shared pointer must not outlast it.
  _shmc.vhost = nullptr;
}

}  // namespace
