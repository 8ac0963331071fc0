// The PHP server's engine-module path against a fake handler: the module double loaded for real,
// pages as its scripts, replies recorded byte-exact on the handler's side.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "cravel_fcgi.h"
#include "srv/cravel_fixture.h"
#include "tefa.h"

namespace {

const std::string kDoubles = OV_SAPI_DOUBLE_DIR;

// For example, module("v1") gives the build's double directory followed by
// "/libsapi_double_v1.so".
std::string module(const char *form) { return kDoubles + "/libsapi_double_" + form + ".so"; }

TEST(TefaSapiLoad, RefusesWhatCannotServe) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // log.
  const std::string log = "/tmp/tefa_sapi_load." + std::to_string(getpid());
  setenv("SAPI_DOUBLE_LOG", log.c_str(), 1);
  struct Case {
    std::string path, ini;
    int result;
    const char *init_line;  // what php_init saw, or null when it must not be called
  } cases[] = {
      {"", "", -1, nullptr},
      {kDoubles + "/no-such-module.so", "", -1, nullptr},
      {module("v2"), "", -1, nullptr},        // wrong version: init never runs
      {module("nosym"), "", -1, nullptr},     // the request entry point is missing
      {module("v1"), "/x/fail.ini", -1, "ini=/x/fail.ini"},
      {module("v1"), "", 0, "ini=(null)"},    // an empty setting is no path at all
      {module("v1"), "/etc/php.ini", 0, "ini=/etc/php.ini"},
  };
  for (const auto &c : cases) {
    // Removing the log first keeps an earlier row's line from passing for this one. When init does
    // not run there is no file, getline leaves the line empty, and that matches the "" expected
    // for a null init_line.
    unlink(log.c_str());
    // All rows load in one process, so v1 loads again right after its own init refused fail.ini; a
    // failed load must not spoil the next.
    EXPECT_EQ(ov_sapi_load(c.path.c_str(), c.ini.c_str()), c.result) << c.path;
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, c.init_line != nullptr ? c.init_line : "") << c.path;
  }
  unlink(log.c_str());
  unsetenv("SAPI_DOUBLE_LOG");
}

// Chunked body of a reply: the data, or "!" followed by what was wrong with the framing.
std::string dechunk(const std::string &s) {
  std::string out;
  size_t p = 0;
  for (;;) {
    const size_t eol = s.find("\r\n", p);
    if (eol == std::string::npos) return "!no size line";
    const std::string size = s.substr(p, eol - p);
    // The size is hexadecimal: "00000400" gives 1024. Text that is not a number makes stoul throw,
    // which fails the test.
    const size_t n = std::stoul(size, nullptr, 16);
    p = eol + 2;
    // The zero chunk must be followed by exactly one empty line and then the end, so both a
    // missing line end and stray bytes after the reply are caught.
    if (n == 0) return s.substr(p) == "\r\n" ? out : "!trailer " + s.substr(p);
    if (s.compare(p + n, 2, "\r\n") != 0) return "!chunk end";
    out += s.substr(p, n);
    // Steps over the data and its line end. In "00000003\r\nabc\r\n0\r\n\r\n" the data starts at
    // 10, p becomes 15, and the next size line is "0".
    p += n + 2;
  }
}

// Splits each line at its first '=', so "body=a=1&b=2" keeps "a=1&b=2" as the value. Lines without
// '=' are dropped, and a repeated key keeps its last value.
std::map<std::string, std::string> dump_of(const std::string &body) {
  std::map<std::string, std::string> m;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

// Each test writes a page with script(), sends a request through get() or serve(), and lets
// reply() sort the recorded messages into parts to check.
class TefaSapiTest : public CravelTest {
 protected:
  // _shmc.svg points into this vector while a test runs, so it must not grow after SetUp.
  std::vector<svg_info_t> svgs;

  void SetUp() override {
    CravelTest::SetUp();
    tefa_install();
    svgs.assign(1, svg_info_t{});
    svgs[0].use_sapi = 1;
    _shmc.svg = svgs.data();
    node->svg_count = 1;
    my_svgi = 0;
    cgi_slot_fd_optional = 1;
    // A fatal failure here makes the framework skip the test body, so no test runs without the
    // module; TearDown still runs.
    ASSERT_EQ(ov_sapi_load(module("v1").c_str(), ""), 0);
  }
  void TearDown() override {
    // The view is global and outlives the fixture, so its pointer into svgs is cleared before the
    // vector is freed.
    _shmc.svg = nullptr;
    my_svgi = -1;
    CravelTest::TearDown();
  }

  // Reply parts: the header message, the body bytes of the pieces, the final message.
  struct Reply {
    std::string header, body;
    header_t final{};
    int client_returns = 0;
    // Stays -1 when no CLIENT_RETURN was recorded, which keeps that apart from a return with code
    // 0.
    int client_return_rcode = -1;
    std::vector<std::string> pieces;
  };
  // The first reply part with any text is taken as the header and later ones as body pieces.
  // Messages of other types are ignored.
  Reply reply(const std::vector<fake_msg> &got) {
    Reply r;
    for (const auto &m : got) {
      if (m.h.msgtype == CLIENT_RETURN) {
        ++r.client_returns;
        r.client_return_rcode = m.h.rcode;
      } else if (m.h.msgtype == HTTP_REPLY_PART && r.header.empty()) {
        r.header = m.body;
      } else if (m.h.msgtype == HTTP_REPLY_PART) {
        r.body += m.body;
        r.pieces.push_back(m.body);
      } else if (is_final(m.h.msgtype)) {
        // The final message may carry the last chunk or a whole error page, so its bytes join the
        // body. They are kept out of pieces, which counts just the parts sent before it.
        r.body += m.body;
        r.final = m.h;
      }
    }
    return r;
  }
  Reply get(const std::string &page, int protono = HTTP_PROTO_11, const std::string &method = "GET") {
    Request r(method, "/cgi-bin/" + page);
    r.rq.protono = protono;
    return reply(serve(r));
  }
};

TEST_F(TefaSapiTest, ChunkedPiecesCarryEightDigitSizes) {
  // 2500 bytes in pieces of 1024 make three: 1024, 1024 and 452.
  script("big.php", "X-Double-Repeat: 2500\nX-Double-Piece: 1024\n\nx");
  const Reply r = get("big.php");
  EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos) << r.header;
  // The blank line in the searched text also requires this header to be the last one.
  EXPECT_NE(r.header.find("Transfer-Encoding: chunked\r\n\r\n"), std::string::npos) << r.header;
  ASSERT_EQ(r.pieces.size(), 3u);
  // Ten characters are the eight digits and their line end; 0x400 is 1024.
  EXPECT_EQ(r.pieces[0].substr(0, 10), "00000400\r\n");
  EXPECT_EQ(r.pieces[2].substr(0, 10), "000001C4\r\n");  // 452: upper-case hex
  EXPECT_EQ(dechunk(r.body), std::string(2500, 'x'));
  EXPECT_EQ(r.final.msgtype, OVREPLY_KEEP);
  // clen counts the page's own bytes, without the size lines and line ends that chunking adds.
  EXPECT_EQ(r.final.clen, 2500);
  EXPECT_EQ(r.final.rcode, 200);
}

TEST_F(TefaSapiTest, Http10IsSentWholeAndClosed) {
  script("big.php", "X-Double-Repeat: 3000\n\ny");
  // HTTP/1.0 has no chunked coding, so with no length given the end of the body is shown by
  // closing the connection. The final message is therefore OVREPLY_CLOSE with nothing in it.
  const Reply r = get("big.php", HTTP_PROTO_10);
  EXPECT_EQ(r.header.find("chunked"), std::string::npos) << r.header;
  EXPECT_EQ(r.body, std::string(3000, 'y'));
  EXPECT_EQ(r.final.msgtype, OVREPLY_CLOSE);
  EXPECT_EQ(r.final.svci.len, 0);
}

TEST_F(TefaSapiTest, ModuleLengthAndStatusFrameTheReply) {
  struct Case {
    const char *page;
    int protono;
    const char *method;
    const char *status_line;
    const char *header_has;
    const char *body;
    int final_type;
  } cases[] = {
      {"Content-Length: 5\n\nhello", HTTP_PROTO_11, "GET", "HTTP/1.1 200", "Content-Length: 5\r\n", "hello", OVREPLY_KEEP},
      {"Status: 404 Not Found\nX-A: b\n\nnope", HTTP_PROTO_11, "GET", "HTTP/1.1 404", "X-A: b\r\n", "nope", OVREPLY_KEEP},
      // A line without ':' is dropped; the reply goes on.
      {"bogus line\nX-B: c\n\nok", HTTP_PROTO_11, "GET", "HTTP/1.1 200", "X-B: c\r\n", "ok", OVREPLY_KEEP},
      {"Location: /elsewhere\n\n", HTTP_PROTO_11, "GET", "HTTP/1.1 302", "Location: /elsewhere\r\n", "", OVREPLY_KEEP},
      {"X-Double-Status: 201\n\nmade", HTTP_PROTO_11, "GET", "HTTP/1.1 201", "Transfer-Encoding: chunked", "made",
       OVREPLY_KEEP},
  };
  for (const auto &c : cases) {
    script("p.php", c.page);
    const Reply r = get("p.php", c.protono, c.method);
    // Twelve characters cover the protocol and the code, as in "HTTP/1.1 200".
    EXPECT_EQ(r.header.substr(0, 12), c.status_line) << c.page;
    EXPECT_NE(r.header.find(c.header_has), std::string::npos) << c.page << "\n" << r.header;
    const bool chunked = r.header.find("Transfer-Encoding: chunked") != std::string::npos;
    // Rows that give a Content-Length are compared as sent and chunked ones after unframing, so
    // the table lists plain bodies for both.
    EXPECT_EQ(chunked ? dechunk(r.body) : r.body, c.body) << c.page;
    EXPECT_EQ(r.final.msgtype, c.final_type) << c.page;
    // Skips the nine characters of "HTTP/1.1 " to read the expected code from the status line.
    EXPECT_EQ(r.final.rcode, std::atoi(c.status_line + 9)) << c.page;
  }
}

TEST_F(TefaSapiTest, HeadCountsButSendsNoBody) {
  script("big.php", "X-Double-Repeat: 2000\n\nz");
  const Reply r = get("big.php", HTTP_PROTO_11, "HEAD");
  EXPECT_EQ(r.header.find("chunked"), std::string::npos) << r.header;
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(r.body, "");
  // The 2000 bytes the page produced are still counted although none of them was sent.
  EXPECT_EQ(r.final.clen, 2000);
}

TEST_F(TefaSapiTest, GettersReportTheRequestAndHideCredentials) {
  script("dump.php", "X-Double-Dump: 1\n\n");
  for (int pass_auth : {0, 1}) {
    // With bit 0x20 clear the module must not see Authorization, and with it set it must. The
    // option is written in both rounds, so neither depends on what was there before.
    svrs[3].options = pass_auth ? 0x20 : 0;
    Request r("POST", "/cgi-bin/dump.php");
    r.shdr(KIVP_SHDR_CONTENT_TYPE, "application/x-www-form-urlencoded");
    r.dhdr("Authorization", "Basic dTpw");
    r.dhdr("X-Other", "v");
    r.carry("a=1&b=2", 7);
    const Reply rep = reply(serve(r));
    auto d = dump_of(dechunk(rep.body));
    EXPECT_EQ(d["method"], "POST");
    EXPECT_EQ(d["protocol"], "1.1");
    EXPECT_EQ(d["query"], "(null)");
    EXPECT_EQ(d["body"], "a=1&b=2");
    EXPECT_EQ(d["content_length"], "7");
    EXPECT_EQ(d["HTTP_CONTENT_TYPE"], "application/x-www-form-urlencoded");
    EXPECT_EQ(d["static_end"], "15");
    // Two dynamic headers were added, and the end stays 2 in both rounds: a withheld Authorization
    // still takes up its place.
    EXPECT_EQ(d["dynamic_end"], "2");
    EXPECT_EQ(d["X-Other"], "v");
    // Uses count() because d["Authorization"] would insert the missing key and make it look
    // present.
    EXPECT_EQ(d.count("Authorization"), (size_t)pass_auth) << "pass_auth=" << pass_auth;
    EXPECT_EQ(d["server_name"], "test.example");
    EXPECT_EQ(d["server_port"], "8080");
    EXPECT_EQ(d["software"], "Orvane/5.0.0");
    EXPECT_EQ(d["scheme"], "HTTP");
    EXPECT_EQ(d["docroot"], docroot);
    EXPECT_EQ(d["response_hdr0"], "Date");
  }
}

TEST_F(TefaSapiTest, PageWithoutSuffixAndPathInfo) {
  script("info.php", "X-Double-Dump: 1\n\n");
  struct Case {
    const char *path;
    const char *virtualpath, *pathinfo;
  } cases[] = {
      {"/cgi-bin/info", "/cgi-bin/info", ""},
      {"/cgi-bin/info/extra/more", "/cgi-bin/info", "/extra/more"},
      {"/cgi-bin/info.php/x", "/cgi-bin/info.php", "/x"},
  };
  for (const auto &c : cases) {
    const Reply r = reply(serve(Request("GET", c.path, "k=v")));
    auto d = dump_of(dechunk(r.body));
    // All three paths reach the same file, while virtualpath keeps the page as the client wrote
    // it, with or without ".php", and pathinfo takes the rest.
    EXPECT_EQ(d["realpath"], docroot + "/cgi-bin/info.php") << c.path;
    EXPECT_EQ(d["virtualpath"], c.virtualpath) << c.path;
    EXPECT_EQ(d["pathinfo"], c.pathinfo) << c.path;
    EXPECT_EQ(d["query"], "k=v") << c.path;
  }
  const Reply missing = reply(serve(Request("GET", "/cgi-bin/none/extra")));
  EXPECT_EQ(missing.final.rcode, 404);
}

TEST_F(TefaSapiTest, BodyLengthBeyondTheMessageIsNotReadPastIt) {
  script("dump.php", "X-Double-Dump: 1\n\n");
  Request r("POST", "/cgi-bin/dump.php");
  r.carry("short", 100);  // claims 100 bytes, carries 5
  const Reply rep = reply(serve(r));
  EXPECT_EQ(dump_of(dechunk(rep.body))["body"], "short");
  EXPECT_EQ(rep.client_returns, 0);  // no passed socket, nothing to give back
}

TEST_F(TefaSapiTest, PassedSocketBodyIsReadThenReturnedOnce) {
  script("dump.php", "X-Double-Dump: 1\n\n");
  script("quiet.php", "\n\nquiet");
  const std::string rest(40000, 'r');
  for (const char *page : {"dump.php", "quiet.php"}) {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    Request r("POST", std::string("/cgi-bin/") + page);
    r.type = HTTP_REQUEST_FD;
    // The declared length covers both parts: 5 bytes in the message and 40000 still to come
    // through the socket.
    r.carry("head-", 5 + (int64_t)rest.size());
    // Written from a second thread because write blocks when the socket buffer is full, and the
    // reader, serve(), runs on this one.
    std::thread writer([&] { (void)!write(sp[1], rest.data(), rest.size()); });
    const Reply rep = reply(serve(r, sp[0]));
    // Joined before the probe below, so that every byte has been written by the time it looks for
    // leftovers.
    writer.join();
    if (std::string(page) == "dump.php") {
      EXPECT_EQ(dump_of(dechunk(rep.body))["body"], "head-" + rest);
    }
    // The module that reads nothing still leaves the client's connection at a request boundary.
    char probe;
    // With sp[1] still open, an empty socket gives -1 and EAGAIN. Closing sp[1] earlier would give
    // 0, and a leftover body byte would give 1.
    EXPECT_EQ(recv(sp[0], &probe, 1, MSG_DONTWAIT), -1) << page << ": body left unread";
    EXPECT_EQ(errno, EAGAIN) << page;
    close(sp[0]);
    EXPECT_EQ(rep.client_returns, 1) << page;
    EXPECT_EQ(rep.client_return_rcode, 0) << page;
    EXPECT_EQ(rep.final.msgtype, OVREPLY_KEEP) << page;
    close(sp[1]);
  }
}

TEST_F(TefaSapiTest, ClientClosingDuringTheBodyFailsTheRequest) {
  script("dump.php", "X-Double-Dump: 1\n\n");
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  Request r("POST", "/cgi-bin/dump.php");
  r.type = HTTP_REQUEST_FD;
  r.carry("ab", 1000);
  ASSERT_EQ(write(sp[1], "cd", 2), 2);
  // Closed before the request is served, so the reader meets the end of the stream after 4 of the
  // 1000 bytes, "ab" and "cd", on every run.
  close(sp[1]);
  const Reply rep = reply(serve(r, sp[0]));
  EXPECT_EQ(rep.client_returns, 1);
  EXPECT_EQ(rep.client_return_rcode, 32);
  // The rest of the body can no longer arrive, so the connection is not kept.
  EXPECT_EQ(rep.final.msgtype, OVREPLY_CLOSE);
}

TEST_F(TefaSapiTest, ClientGoneStopsTheBody) {
  script("big.php", "X-Double-Repeat: 5000\nX-Double-Piece: 1000\n\nq");
  // Marking every row covers whichever one the request is served under.
  for (auto &row : rows) row.client_status = OVST_CLIENT_END;
  const Reply r = get("big.php");
  for (auto &row : rows) row.client_status = OVST_RUNNING;
  // Five pieces of 1000 bytes were due; none may be sent once the client is gone.
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_EQ(r.final.msgtype, OVREPLY_CLOSE);
  EXPECT_EQ(r.final.svci.len, 0);  // no last chunk after a cut body
}

TEST_F(TefaSapiTest, BodyWithoutHeadersGivesAnErrorPage) {
  script("raw.php", "X-Double-NoHeaders: 1\n\nloose bytes");
  const Reply r = get("raw.php");
  // An empty header means that no reply part with text came at all: the error reply is carried by
  // the final message alone.
  EXPECT_TRUE(r.header.empty());
  EXPECT_EQ(r.body.find("loose"), std::string::npos);
  EXPECT_NE(r.body.find(" 500 "), std::string::npos) << r.body;
  EXPECT_EQ(r.final.rcode, 500);
}

TEST(TefaInterpreter, ProgramUnderTheInstallationAndItsWords) {
  struct Case {
    const char *scriptloc, *scriptargs;
    int result;
    const char *program;
    std::vector<std::string> argv;
  } cases[] = {
      {"bin/php", "", 1, "/opt/ov/bin/php", {"php"}},
      {"/bin/php", "", 1, "/opt/ov/bin/php", {"php"}},
      {"/usr/bin/php-cgi", "-d  cgi.force_redirect=0\t-q", 1, "/opt/ov/usr/bin/php-cgi",
       {"php-cgi", "-d", "cgi.force_redirect=0", "-q"}},
      {"php", " ", 1, "/opt/ov/php", {"php"}},
      {"/", "", -1, "", {}},
      {"", "", -1, "", {}},
  };
  for (const auto &c : cases) {
    std::string program;
    std::vector<std::string> argv;
    // The root ends in '/', yet "bin/php" and "/bin/php" give the same program: a leading slash
    // does not leave the installation. The first word is the file name alone, and runs of blanks
    // or tabs separate the others.
    EXPECT_EQ(tefa_interpreter("/opt/ov/", c.scriptloc, c.scriptargs, &program, &argv), c.result) << c.scriptloc;
    // After a refusal the outputs are not checked, so callers get no promise about them.
    if (c.result < 0) continue;
    EXPECT_EQ(program, c.program) << c.scriptloc;
    EXPECT_EQ(argv, c.argv) << c.scriptloc;
  }
}

}  // namespace
