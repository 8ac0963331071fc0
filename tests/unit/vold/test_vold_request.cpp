// The SSI server's request path against a fake handler: pages in a temp document tree, requests
// as the handler sends them, replies recorded byte-exact; includes through the handler answered
// by the fake in the order a real one would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovmem.h"
#include "ovreply.h"
#include "srv/srv_fixture.h"
#include "test_ovhttp_map_image.h"
#include "vold.h"

namespace {

// The method is given twice, as text for the request line and as a bit for the header, so that a
// test can pair an unknown name with a bit of its choice. The defaults make a plain GET over
// HTTP/1.1.
struct Req {
  std::string method = "GET";
  int method_bit = OV_METHOD_GET;
  std::string path{};
  std::string query{};
  std::string params{};
  int protono = HTTP_PROTO_11;
  int conn = 0;
};

// The request message as the handler's reader builds it.
std::string request_bytes(const Req &r) {
  kivc_t k{};
  k.rhp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, "test rq", OVMEM_SERVER));
  ov_sockaddr_t sa{};
  std::snprintf(sa.addrstr, sizeof sa.addrstr, "127.0.0.9");
  init_kivp(k.rhp, 0, &sa, &sa, nullptr);
  auto put = [&](int slot, const std::string &v) {
    if (!v.empty()) put_kivp_uri(&k, slot, v.data(), (int)v.size());
  };
  put(KIVP_URI_PATH, r.path);
  put(KIVP_URI_QUERY, r.query);
  put(KIVP_URI_PATH_PARAMS, r.params);
  put(KIVP_URI_HOST, "test.example");
  put(KIVP_URI_SCHEME, "http");
  const std::string line = r.method + " " + r.path + (r.params.empty() ? "" : ";" + r.params) +
                           (r.query.empty() ? "" : "?" + r.query) + " HTTP/1.1";
  const int off = put_kivp_str(&k, line.data(), (int)line.size());
  http_hdr *rq = reinterpret_cast<http_hdr *>(k.rhp + 1);
  rq->rqline = off;
  // The port slot holds the number itself, where the path and query slots hold offsets from the
  // start of http_hdr.
  rq->uri[KIVP_URI_PORT] = 8080;
  rq->method = r.method_bit;
  rq->protono = r.protono;
  rq->flags = r.conn;
  // The message body starts at http_hdr, behind header_t; svci.len is its length with the stored
  // strings. It is copied out before the buffer is freed.
  std::string out(reinterpret_cast<const char *>(rq), (size_t)k.rhp->svci.len);
  OVMEM_FREE(k.rhp);
  return out;
}

// Header and body of a recorded reply.
struct Reply {
  int msgtype = 0;
  std::string head, body;
};

// The head keeps its blank line. A reply without one, such as an HTTP/0.9 reply, is taken as all
// body.
Reply split_reply(const fake_msg &m) {
  Reply r{m.h.msgtype, {}, {}};
  const size_t e = m.body.find("\r\n\r\n");
  if (e == std::string::npos) {
    r.body = m.body;
  } else {
    r.head = m.body.substr(0, e + 4);
    r.body = m.body.substr(e + 4);
  }
  return r;
}

// 16 is the length of "Content-Length: ". Blanks left before the number stay in the result, so an
// unfilled placeholder compares unequal to its number.
std::string content_length(const std::string &head) {
  const size_t p = head.find("Content-Length: ");
  if (p == std::string::npos) return "none";
  return head.substr(p + 16, head.find("\r\n", p) - p - 16);
}

// A test image gives the node's settings, a FakeHandler stands for the handler and records what
// the server sends, and the pages lie under docroot. There is one slot, so a test can watch
// vold_tab[0] for its request.
class VoldRequest : public SrvTest {
 protected:
  std::unique_ptr<ovtest::TestImage> img;
  std::string docroot;
  std::unique_ptr<FakeHandler> kiv;

  void SetUp() override {
    SrvTest::SetUp();
    docroot = dir + "htdocs";
    mkdir(docroot.c_str(), 0755);
    mkdir((docroot + "/d").c_str(), 0755);
    img = std::make_unique<ovtest::TestImage>();
    ovtest::set_text(img->node().docroot, docroot);
    img->node().timeout = 5;
    img->node().ssi_max_depth = 4;
    // PUT is allowed here so that its refusal comes from the page server's own rule, and OPTIONS
    // is left out so that the Allow line can be seen to follow the node.
    img->node().method = OV_METHOD_GET | OV_METHOD_POST | OV_METHOD_HEAD | OV_METHOD_PUT | OV_METHOD_TRACE;
    const int shtml = img->add_ext("shtml", OV_MATCH_EXACT, 0);
    img->ext[(size_t)shtml].svrtype = 4;
    const int php = img->add_ext("php", OV_MATCH_EXACT, 0);
    img->ext[(size_t)php].svrtype = 8;
    img->install();
    init(1, 1);
    init_vold_slots(1);
    kiv = std::make_unique<FakeHandler>(dir, 0);
    connect_all({kiv.get()});
    srv_request_handler = ssi_request;
    srv_client_closed_handler = client_closed_msg;
    srv_error_reply_handler = send_ssi_error;
  }
  // A command that still runs is killed before its descriptor is closed, and the slot is emptied
  // while the server's state still stands. vold_tab is deleted and set to null with a zero count
  // so that the next SetUp starts from nothing.
  void TearDown() override {
    if (vold_tab[0].cmdpid > 0) kill(vold_tab[0].cmdpid, SIGKILL);
    if (vold_tab[0].cmdfd >= 0) cmd_close(&vold_tab[0]);
    vold_slot_reset(&vold_tab[0]);
    SrvTest::TearDown();
    kiv.reset();
    // Collects the ended children without waiting: WNOHANG gives 0 while one still runs and -1
    // when there is none, and both end the loop.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    delete[] vold_tab;
    vold_tab = nullptr;
    vold_count = 0;
    img.reset();
  }
  void page(const std::string &rel, const std::string &text, mode_t mode = 0644) {
    const std::string p = docroot + "/" + rel;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }
  // Passes the loop (with command output) until the handler has the reply of the request.
  // extra: messages the fake handler writes right behind the request (answers to the include
  // the page will ask for; the server reads them while it blocks).
  std::vector<fake_msg> serve(const Req &r, const std::vector<std::pair<int, std::string>> &extra = {}) {
    // messages() gives the record from its start, earlier requests included, so the count before
    // the request marks where this request's messages begin.
    const size_t before = kiv->messages(0, 1000000, 5).size();
    kiv->send(0, HTTP_REQUEST, 0, request_bytes(r));
    for (const auto &[type, body] : extra) kiv->send(0, type, 0, body);
    std::vector<fake_msg> got;
    for (int n = 0; n < 300; ++n) {
      pass();
      // Output of an exec command comes through a descriptor of the slot, not from the handler, so
      // it is handed on here when the pass found it ready.
      if (vold_tab[0].cmdfd >= 0 && rset.isset(vold_tab[0].cmdfd)) request_from_cmd(0);
      const auto &m = kiv->messages(0, before + 1000000, 5);
      got.assign(m.begin() + (long)before, m.end());
      // An internal request for an include is recorded too but does not end the loop; only a KEEP
      // or CLOSE message is the page's reply. After 300 passes the loop gives up, and the caller's
      // size check fails instead of the test hanging.
      if (!got.empty() && (got.back().h.msgtype == OVREPLY_KEEP || got.back().h.msgtype == OVREPLY_CLOSE)) break;
    }
    return got;
  }
  Reply serve_one(const Req &r) {
    const auto got = serve(r);
    EXPECT_EQ(got.size(), 1u) << "one reply message for " << r.path;
    return got.empty() ? Reply{} : split_reply(got.back());
  }
};

TEST_F(VoldRequest, PageExpandsWithAnExactContentLength) {
  page("d/inc.txt", "included\n");
  page("d/page.shtml",
       "<!--#set var=\"who\" value=\"world\" -->Hello <!--#echo var=\"who\" -->!\n"
       "<!--#if expr=\"$QUERY_STRING = /^a[.]/ || $QUERY_STRING = '/^a=/'\" -->query <!--#echo var=\"QUERY_STRING_UNESCAPED\" -->"
       "<!--#elif expr=\"b\" -->elif<!--#else -->else<!--#endif -->\n"
       "<!--#include file=\"inc.txt\" --><!--#config sizefmt=\"bytes\" --><!--#fsize file=\"inc.txt\" --> bytes\n"
       "<!--#exec cmd=\"/bin/echo from a command\" -->after\n");
  // The query has no dot behind its a, so /^a[.]/ fails and the quoted pattern '/^a=/' picks the
  // first branch. The %20 stays encoded in the echo. inc.txt has 9 bytes with its line feed, and
  // the command's output brings its own line feed before "after".
  Reply r = serve_one({.path = "/d/page.shtml", .query = "a=1%202"});
  const std::string want = "Hello world!\nquery a=1%202\nincluded\n9 bytes\nfrom a command\nafter\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(content_length(r.head), std::to_string(want.size())) << r.head;
  EXPECT_EQ(r.head.find("Content-Length:          0"), std::string::npos) << "the placeholder stays: " << r.head;
  EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;

  // A page that grows far past its file (and the reply's first size) keeps the count exact.
  page("d/big.shtml", "<!--#set var=\"x\" value=\"" + std::string(1000, 'x') + "\" -->" +
                          std::string(40, '.') + [] {
                            std::string s;
                            for (int i = 0; i < 40; ++i) s += "<!--#echo var=\"x\" -->";
                            return s;
                          }());
  r = serve_one({.path = "/d/big.shtml"});
  // The set directive leaves nothing behind; 40 dots and 40 echoes of 1000 characters make 40040.
  EXPECT_EQ(r.body.size(), 40u + 40000u);
  EXPECT_EQ(content_length(r.head), "40040");
}

TEST_F(VoldRequest, ProtocolsAndHead) {
  page("d/p.shtml", "<!--#set var=\"v\" value=\"12345\" --><!--#echo var=\"v\" --><!--#echo var=\"SERVER_PROTOCOL\" -->");
  const auto ten = serve({.path = "/d/p.shtml", .protono = HTTP_PROTO_10});
  ASSERT_EQ(ten.size(), 1u);
  Reply r = split_reply(ten[0]);
  EXPECT_EQ(r.msgtype, OVREPLY_CLOSE) << "HTTP/1.0 without keep-alive closes";
  EXPECT_EQ(r.body, "12345HTTP/1.0");
  EXPECT_EQ(content_length(r.head), "13");

  const auto nine = serve({.path = "/d/p.shtml", .protono = HTTP_PROTO_09});
  ASSERT_EQ(nine.size(), 1u);
  EXPECT_EQ(nine[0].body, "12345HTTP/0.9") << "HTTP/0.9 gets the body alone";
  // There is no head to carry the length, but the message header still gives it: 5 characters of
  // value and 8 of protocol name.
  EXPECT_EQ(nine[0].h.clen, 13);

  r = serve_one({.method = "HEAD", .method_bit = OV_METHOD_HEAD, .path = "/d/p.shtml"});
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(content_length(r.head), "13") << r.head;
}

TEST_F(VoldRequest, RefusedMethodsAndMissingPages) {
  page("d/p.shtml", "x");
  Reply r = serve_one({.method = "PUT", .method_bit = OV_METHOD_PUT, .path = "/d/p.shtml"});
  EXPECT_EQ(r.head.rfind("HTTP/1.1 405", 0), 0u) << r.head;
  const size_t allow = r.head.find("Allow: ");
  ASSERT_NE(allow, std::string::npos) << r.head;
  const std::string line = r.head.substr(allow, r.head.find("\r\n", allow) - allow);
  EXPECT_NE(line.find("GET"), std::string::npos) << line;
  EXPECT_NE(line.find("TRACE"), std::string::npos) << line;
  EXPECT_EQ(line.find("PUT"), std::string::npos) << "Allow lists only GET, POST, HEAD, OPTIONS, TRACE: " << line;
  EXPECT_EQ(line.find("OPTIONS"), std::string::npos) << "OPTIONS is not allowed by this node: " << line;

  r = serve_one({.method = "BREW", .method_bit = 0x40000000, .path = "/d/p.shtml"});
  EXPECT_EQ(r.head.rfind("HTTP/1.1 501", 0), 0u) << r.head;

  r = serve_one({.path = "/d/none.shtml"});
  EXPECT_EQ(r.head.rfind("HTTP/1.1 404", 0), 0u) << r.head;
}

TEST_F(VoldRequest, DirectoryWithoutSlashIsRedirectedKeepingParamsAndQuery) {
  Reply r = serve_one({.path = "/d", .query = "q=2", .params = "p=1"});
  EXPECT_EQ(r.head.rfind("HTTP/1.1 301", 0), 0u) << r.head;
  // The slash goes between the path and the parameters, not at the end of the URL, and scheme,
  // host and port are those of the request's URI slots.
  EXPECT_NE(r.head.find("Location: http://test.example:8080/d/;p=1?q=2\r\n"), std::string::npos) << r.head;
}

// The answer is split over two messages and its chunks give 5 + 6 characters, 13 with the
// brackets. The relative name is resolved against /d/, and the include's own y=1 is sent rather
// than the page's a=b.
TEST_F(VoldRequest, IncludeVirtualGoesThroughTheHandlerAndIsDechunked) {
  page("d/v.shtml", "[<!--#include virtual=\"x.php?y=1\" -->]");
  const auto got = serve({.path = "/d/v.shtml", .query = "a=b"},
                         {{5351, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
                          {5352, "6\r\n world\r\n0\r\n\r\n"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].h.msgtype, INTERNAL_REQUEST);
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(got[0].body.data());
  // The offsets count from the start of http_hdr, which is the start of the body, and lead to
  // zero-ended strings; 0 or less means the part is absent.
  auto str = [&](int off) { return off > 0 ? std::string(got[0].body.c_str() + off) : std::string("<none>"); };
  EXPECT_EQ(str(rq->uri[KIVP_URI_PATH]), "/d/x.php");
  EXPECT_EQ(str(rq->uri[KIVP_URI_QUERY]), "y=1");
  EXPECT_EQ(str(rq->rqline), "GET /d/x.php?y=1 HTTP/1.1");
  const Reply r = split_reply(got[1]);
  EXPECT_EQ(r.body, "[hello world]");
  EXPECT_EQ(content_length(r.head), "13");
}

// In both halves the internal request goes out as well as the reply, so two messages are recorded.
// A refusal only puts a text in the include's place and the page goes on; a closed client drops
// the page, including the bracket before the include, for a 500.
TEST_F(VoldRequest, RefusedIncludeInsertsItsOwnTextAndAClosedClientAbandonsThePage) {
  page("d/v.shtml", "[<!--#include virtual=\"/x.php\" -->]");
  auto got = serve({.path = "/d/v.shtml"}, {{2351, ""}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(split_reply(got[1]).body, "[[Orvane: error message while processing internal request]\n]");

  got = serve({.path = "/d/v.shtml"}, {{CLIENT_CLOSED, ""}});
  ASSERT_EQ(got.size(), 2u);
  const Reply r = split_reply(got[1]);
  EXPECT_EQ(r.head.rfind("HTTP/1.1 500", 0), 0u) << "the page is abandoned: " << r.head;
  EXPECT_EQ(r.body.find("[["), std::string::npos);
}

TEST_F(VoldRequest, ClientClosingWhileACommandRunsKillsItAndAnswers500) {
  page("d/slow.shtml", "before<!--#exec cmd=\"/bin/sleep 30\" -->after");
  // serve() is not used, because it would wait for the reply, while the close must be sent with
  // the command still running.
  kiv->send(0, HTTP_REQUEST, 0, request_bytes({.path = "/d/slow.shtml"}));
  ASSERT_TRUE(pass_until([] { return vold_tab[0].cmdpid > 0; })) << "the command starts and the page waits";
  const pid_t pid = vold_tab[0].cmdpid;
  kiv->send(0, CLIENT_CLOSED);
  ASSERT_TRUE(pass_until([] { return vold_tab[0].cmdfd < 0; }));
  const auto &m = kiv->messages(0, 3);
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(split_reply(m.back()).head.rfind("HTTP/1.1 500", 0), 0u);
  int status = 0;
  // The test collects the child itself: waitpid returns pid only if nobody did so before, and the
  // status tells the kill from a sleep that ran out.
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// An exec cgi is the handler's to run: it goes out as an internal request marked for a CGI
// program, on the value's URI with the page's query, and only the reply's body reaches the page
// (the program's own status has no effect). A program that is not there, not a regular file or
// not executable is refused before anything is asked; a refusal of the handler fails the
// directive, and the program's text never reaches the page.
TEST_F(VoldRequest, ExecCgiRunsThroughTheHandlerAndInsertsTheBodyOnly) {
  page("d/run.cgi", "#!/bin/sh\n# src-mark\n", 0755);
  page("d/c.shtml", "<<!--#exec cgi=\"run.cgi?own=1\" -->>");
  auto got = serve({.path = "/d/c.shtml", .query = "k=v"},
                   {{1351, "HTTP/1.1 404 Not Found\r\nContent-Type: text/x\r\n\r\nbody of cgi k=v"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].h.msgtype, INTERNAL_REQUEST);
  EXPECT_NE(got[0].h.svci.flags & KIVP_RQ_SSI_EXEC_CGI, 0) << "only a CGI program may answer it";
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(got[0].body.data());
  EXPECT_EQ(std::string(got[0].body.c_str() + rq->uri[KIVP_URI_PATH]), "/d/run.cgi");
  // The page's query k=v takes the place of the own=1 written in the directive.
  EXPECT_EQ(std::string(got[0].body.c_str() + rq->rqline), "GET /d/run.cgi?k=v HTTP/1.1");
  Reply r = split_reply(got[1]);
  EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;
  EXPECT_EQ(r.body, "<body of cgi k=v>");

  // A HEAD page's length is the GET page's: the program is asked for the body a GET gets.
  got = serve({.method = "HEAD", .method_bit = OV_METHOD_HEAD, .path = "/d/c.shtml"},
              {{1351, "HTTP/1.1 200 OK\r\n\r\nbody"}});
  ASSERT_EQ(got.size(), 2u);
  // Read again from the new result: the assignment to got ended the old messages, and rq pointed
  // into them.
  rq = reinterpret_cast<const http_hdr *>(got[0].body.data());
  EXPECT_EQ(std::string(got[0].body.c_str() + rq->rqline), "GET /d/run.cgi HTTP/1.1");
  EXPECT_EQ(rq->method, OV_METHOD_GET);
  r = split_reply(got[1]);
  EXPECT_EQ(content_length(r.head), "6") << r.head;
  EXPECT_EQ(r.body, "") << "HEAD sends no body";

  const std::string err = "[Error while processing SSI directive]";
  got = serve({.path = "/d/c.shtml"}, {{2351, ""}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(split_reply(got[1]).body, "<" + err + ">") << "a refused program fails the directive";

  page("d/plain.cgi", "#!/bin/sh\n# src-mark\n", 0644);
  mkdir((docroot + "/d/dir.cgi").c_str(), 0755);
  // The three values are a missing file, one without execute permission and a directory. serve_one
  // expects a single message, which shows that no internal request went out.
  for (const char *value : {"none.cgi", "plain.cgi", "dir.cgi"}) {
    page("d/p.shtml", std::string("<<!--#exec cgi=\"") + value + "\" -->>");
    r = serve_one({.path = "/d/p.shtml"});
    EXPECT_EQ(r.body, "<" + err + ">") << value << ": nothing asked of the handler";
  }
}

struct decode_case {
  const char *resp;
  int ret;
  const char *body;
};

// Chunk sizes are hexadecimal in either case, so A and a both mean 10, and 10 means 16, more than
// its row supplies. A header whose name only ends in Transfer-Encoding does not turn decoding on,
// so that row keeps its chunk text. A header line without a colon, a head without its blank line,
// and a chunk not followed by CRLF are refused.
TEST(VoldDecode, ResponseTable) {
  const decode_case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nplain", 0, "plain"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", 0, "abc0123456789"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n", 0, "0123456789"},
      {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n3\r\nabc", 0, "3\r\nabc"},
      {"HTTP/1.1 200 OK\r\nBroken header\r\n\r\nx", -1, ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", -1, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", -1, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3abc\r\n0\r\n\r\n", -1, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n", -1, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort\r\n", -1, ""},
  };
  for (const auto &c : cases) {
    std::string body;
    EXPECT_EQ(ssi_decode_response(c.resp, &body), c.ret) << c.resp;
    if (c.ret == 0) {
      EXPECT_EQ(body, c.body) << c.resp;
    }
  }
}

TEST(VoldContentLength, PlaceholderIsReplacedAndTheRestMovedDown) {
  // The lengths need 1, 1, 5 and 7 digits, and the 10 blanks of the placeholder become one, so the
  // head shrinks by a varying amount: 9 bytes for a body of 7, but 3 for 1234567.
  for (int body_len : {0, 7, 12345, 1234567}) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length:          0\r\nContent-Type: text/html\r\n\r\n";
    const int clen_offset = 17;
    const std::string body(body_len, 'b');
    header_t *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + head.size() + body.size() + 1, "t", OVMEM_SERVER));
    set_http_hp(hp, (int)(OVMSG_HDR_SIZE + head.size() + body.size() + 1));
    ASSERT_GT(write_to_obuf(head.data(), (int)head.size(), &hp), 0);
    write_to_obuf(body.data(), (int)body.size(), &hp);
    const int hdrlen = ssi_fix_content_length(hp, (int)head.size(), clen_offset, SSI_CLEN_HDRSIZE);
    const std::string out(reinterpret_cast<const char *>(hp + 1), (size_t)hp->svci.len);
    const std::string want_head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_len) + "\r\nContent-Type: text/html\r\n\r\n";
    EXPECT_EQ(out, want_head + body) << body_len;
    EXPECT_EQ(hdrlen, (int)want_head.size());
    OVMEM_FREE(hp);
  }
}

TEST_F(VoldRequest, EntryRulesRefuseAPageAndExpiresLinesJoinItsHeader) {
  mkdir((docroot + "/d/shut").c_str(), 0755);
  page("d/shut/p.shtml", "hidden");
  page("d/p.shtml", "open");
  // Access sections are reached by index: this one denies T_ALL for GET, and the entry for /d/shut
  // names it, while /d/p.shtml lies outside that entry.
  const int acc = img->add_access("nobody", OV_ORDER_DENY_ALLOW, OV_METHOD_GET);
  img->access[(size_t)acc].deny[0].type = T_ALL;
  const int shut = img->add_dir(docroot + "/d/shut");
  img->dir[(size_t)shut].access_ind = acc;
  const int tls = img->add_dir(docroot + "/d/tls");
  img->dir[(size_t)tls].options = 0x10;  // SSLRequireSSL
  mkdir((docroot + "/d/tls").c_str(), 0755);
  page("d/tls/p.shtml", "secret");
  for (ext_info_t &e : img->ext) e.access_ind = -1;  // the page types name no ACCESS section
  const int hour = img->add_expires("", "/d", 2, 3600);
  for (int32_t &x : img->node().expires_ind) x = -1;
  img->node().expires_ind[0] = hour;
  // SetUp installed the image before these sections existed, so it is installed again to bring
  // them in.
  img->install();

  Reply r = serve_one({.path = "/d/shut/p.shtml"});
  EXPECT_EQ(r.head.rfind("HTTP/1.1 403", 0), 0u) << r.head;
  EXPECT_EQ(r.body.find("hidden"), std::string::npos);
  r = serve_one({.path = "/d/tls/p.shtml"});
  EXPECT_EQ(r.head.rfind("HTTP/1.1 403", 0), 0u) << "TLS required on a clear request: " << r.head;
  r = serve_one({.path = "/d/p.shtml"});
  EXPECT_EQ(r.head.rfind("HTTP/1.1 200", 0), 0u) << r.head;
  // The request carries time 0, so 3600 seconds later is 01:00:00 on 1 January 1970.
  EXPECT_NE(r.head.find("\r\nCache-Control: max-age=3600\r\nExpires: Thu, 01 Jan 1970 01:00:00 GMT\r\nContent-Type: "),
            std::string::npos)
      << "the request time plus an hour, before the Content-Type line: " << r.head;
}

}  // namespace
