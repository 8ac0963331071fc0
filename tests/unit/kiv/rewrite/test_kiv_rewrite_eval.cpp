// URL-rewrite evaluation over real rule files and requests parsed by the HTTP/1 reader: what the
// request becomes (request line, URI slots), or which reply the rules decide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/http1/kiv_http1_fixture.h"
#include "rewrite/kiv_rewrite.h"
#include "rewrite/kiv_rewrite_proxy.h"

namespace {

using http1_test::Slot;
using http1_test::str;

// A scratch directory: the rule file and a small document root.
struct Scratch {
  // Set once by the constructor from the name mkdtemp made. Rule files, the document root and the
  // cleanup all build on it.
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/kiv_rewrite_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    dir = mkdtemp(tmpl);
    // The one file that exists under the document root. The -f conditions find /exists.txt and
    // miss any other name.
    std::ofstream(dir + "/exists.txt") << "x";
  }
  // Removes the directory with everything in it. In a Request this member is declared first and so
  // destroyed last, after the rules read from its file are released.
  ~Scratch() { std::system(("rm -rf " + dir).c_str()); }
  // Returns the full path, which is what the node and virtual-host configuration fields take. The
  // temporary stream closes at the end of its statement, so the text is on disk before a caller
  // has the rules loaded.
  std::string write(const std::string &name, const std::string &text) const {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

// One request against one rule file, as the reader leaves it after the head.
struct Request {
  // Declared before the slot because the constructor needs the directory for both the rule file
  // and the document root.
  Scratch scratch;
  Slot slot{16384};
  int rc = 0;
  std::string log;

  // The order matters: the rule file is written and the node's fields point at it before
  // url_rewrite_init loads the rules, and only then is the head fed and parsed. Evaluation itself
  // is left to eval(), so a test can still alter the parsed request in between.
  Request(const std::string &rules, const std::string &head, bool tls = false) {
    const std::string file = scratch.write("rules.conf", rules);
    slot.node->url_rewrite = 1;
    std::snprintf(slot.node->url_rewrite_config, sizeof slot.node->url_rewrite_config, "%s", file.c_str());
    std::snprintf(slot.node->docroot, sizeof slot.node->docroot, "%s", scratch.dir.c_str());
    EXPECT_EQ(url_rewrite_init(), 0) << rules;
    cli_t *c = slot.c();
    // With -1 the request belongs to no virtual host and takes the node's rules. An index of 0 or
    // more would select a virtual host's own rule set instead.
    c->vhosti = -1;
    // Only the flag is set and no handshake takes place. It is enough to turn the scheme of a
    // built Location into https.
    if (tls) c->clitype |= CLITYPE_TLS;
    slot.feed(head);
    // Both checks are expectations and not assertions, so a head the reader refuses is reported
    // with the reader's own text while the object is still fully constructed and can be torn down.
    EXPECT_EQ(kiv_http1_parse_head(c), 2) << head << " " << slot.err();
    EXPECT_EQ(http_header_check(c), 1) << head << " " << slot.err();
  }
  // The header block that a redirect leaves on the client is released here, as nothing else in the
  // fixture does so. The loaded rules are shared by the process and not held by this object, so
  // they must be dropped before the next Request loads its own.
  ~Request() {
    if (slot.c()->err_hdrs_out != nullptr) OVMEM_FREE(slot.c()->err_hdrs_out);
    url_rewrite_fini();
  }
  // Returns what url_rewrite returned: 0 when the request goes on, rewritten or not, 1 when a
  // reply is decided, and -1 when evaluation failed with status 500. The log messages go to
  // standard output, so they are captured around this one call and kept in log for the
  // message-code checks.
  int eval() {
    testing::internal::CaptureStdout();
    rc = url_rewrite(slot.hp(), slot.c());
    log = testing::internal::GetCapturedStdout();
    return rc;
  }
  // Read afresh on each call, because a rewrite replaces the request line. A value taken before
  // eval() therefore has to be copied, as the internal-rewrite test does.
  std::string rqline() { return str(slot.hp(), slot.r()->rqline); }
  std::string uri(int i) { return str(slot.hp(), slot.r()->uri[i]); }
  // The URI as it was before an internal rewrite, with index 0 for the path, 1 for the path
  // parameters and 2 for the query.
  std::string orig(int i) { return str(slot.hp(), slot.r()->orig_uri[i]); }
  // The text follows directly after its header_t, so h + 1 is its first byte, and its length comes
  // from svci.len and not from a terminator. No block gives an empty string, which the tables use
  // for "no Location".
  std::string err_hdrs() {
    header_t *h = slot.c()->err_hdrs_out;
    return h != nullptr ? std::string(reinterpret_cast<char *>(h + 1), static_cast<size_t>(h->svci.len)) : "";
  }
};

// Each line in extra must bring its own CR LF, since the final CR LF added here is the blank line
// that ends the head. The Host line has no port, yet built Locations show 8080.
std::string get(const std::string &target, const std::string &extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: h.example\r\n" + extra + "\r\n";
}

// Rules that decide the reply at once: status and Location.
TEST(KivRewriteEval, RepliesDecidedByRules) {
  // In the first row /old/x matches with $1 = "x", giving /new/x, which is completed with scheme,
  // host and port. A target that is already absolute is sent unchanged and redirects with 302 even
  // without the R flag.
  struct Row {
    const char *what;
    std::string rules, head;
    int status;
    std::string location;  // "" when no Location line
  } rows[] = {
      {"R=301 relative", "RewriteRule ^/old/(.*) /new/$1 [R=301]\n", get("/old/x"), 301,
       "Location: http://h.example:8080/new/x\r\n"},
      {"F", "RewriteRule ^/secret - [F]\n", get("/secret"), 403, ""},
      {"G", "RewriteRule ^/gone - [G]\n", get("/gone"), 410, ""},
      {"- with R=403", "RewriteRule ^/deny - [R=403]\n", get("/deny"), 403, ""},
      {"R=250 outside 3xx", "RewriteRule ^/odd /x [R=250]\n", get("/odd"), 250, ""},
      {"absolute without R", "RewriteRule ^/ext http://other.example/x\n", get("/ext"), 302,
       "Location: http://other.example/x\r\n"},
      {"R keeps an absolute URL", "RewriteRule ^/abs https://b.example/y [R]\n", get("/abs"), 302,
       "Location: https://b.example/y\r\n"},
      {"R with an unknown word uses 302", "RewriteRule ^/w /z [R=whatever]\n", get("/w"), 302,
       "Location: http://h.example:8080/z\r\n"},
      {"R keeps the query", "RewriteRule ^/r /t [R=seeother]\n", get("/r?a=1"), 303,
       "Location: http://h.example:8080/t?a=1\r\n"},
      {"CR LF of a decoded path is escaped", "RewriteRule ^/a([^/]*) /b$1 [R]\n", get("/a%0d%0aX:1%20y"), 302,
       "Location: http://h.example:8080/b%0D%0AX:1%20y\r\n"},
      // '.' stops at a line feed, as the pattern library has it: the capture ends at the CR.
      {"'.' stops at LF", "RewriteRule ^/a(.*) /b$1 [R]\n", get("/a%0d%0aX:1"), 302,
       "Location: http://h.example:8080/b%0D\r\n"},
  };
  for (const Row &row : rows) {
    // A new Request for every row, since evaluation changes both the request and the client's
    // status and headers.
    Request run(row.rules, row.head);
    // The value 1 tells the caller to stop and send the reply whose status and headers are now on
    // the client.
    EXPECT_EQ(run.eval(), 1) << row.what;
    EXPECT_EQ(run.slot.c()->http_status, row.status) << row.what;
    EXPECT_EQ(run.err_hdrs(), row.location) << row.what;
  }
}

// The codes lie on both sides of what a reply can carry: 199 is just below the lowest and 600 just
// above the highest. They fail only when the rule is applied, as the file itself loads. A code
// such as 250 is accepted even though it is no redirect.
TEST(KivRewriteEval, ForcedStatusNoReplyCanCarryFails) {
  for (const char *code : {"3", "99", "199", "600", "999999"}) {
    Request run(std::string("RewriteRule ^/odd /x [R=") + code + "]\n", get("/odd"));
    EXPECT_EQ(run.eval(), -1) << code;
    EXPECT_EQ(run.slot.c()->http_status, 500) << code;
    EXPECT_EQ(run.err_hdrs(), "") << code;
  }
}

TEST(KivRewriteEval, RedirectOverTlsNamesHttps) {
  // The TLS flag changes the scheme only: the port stays 8080, as in the plain redirects.
  Request run("RewriteRule ^/old /new [R]\n", get("/old"), true);
  EXPECT_EQ(run.eval(), 1);
  EXPECT_EQ(run.err_hdrs(), "Location: https://h.example:8080/new\r\n");
}

// A relative target needs a host to become an absolute Location. Without one the evaluation fails
// with 500 and does not send a Location that lacks its host.
TEST(KivRewriteEval, RedirectWithoutHostFails) {
  Request run("RewriteRule ^/old /new [R]\n", "GET /old HTTP/1.0\r\n\r\n");
  run.slot.r()->uri[KIVP_URI_HOST] = 0;  // the reader fills it from the configuration otherwise
  EXPECT_EQ(run.eval(), -1);
  EXPECT_EQ(run.slot.c()->http_status, 500);
  EXPECT_NE(run.log.find("[KIV-00179]"), std::string::npos) << run.log;
}

// Internal rewrites: the new request line and query.
TEST(KivRewriteEval, InternalRewrites) {
  // With [N], /n1234 loses one digit a round: /n234, /n34, /n4, then /n. There the first rule no
  // longer matches and the second gives /done. With [S=2], /s becomes /s1 and the next two rules
  // are passed over, so the fourth makes it /ok. With QSA the request's own query comes first:
  // a=1, then b=2.
  struct Row {
    const char *what;
    std::string rules, target;
    std::string rqline;  // "" when the request stays as it was (result 0 either way)
  } rows[] = {
      {"QSA appends", "RewriteRule ^/q /t?b=2 [QSA]\n", "/q?a=1", "GET /t?a=1&b=2 HTTP/1.1"},
      {"QSA without a query", "RewriteRule ^/q /t?b=2 [QSA]\n", "/q", "GET /t?b=2 HTTP/1.1"},
      {"no QSA replaces", "RewriteRule ^/q /t?b=2\n", "/q?a=1", "GET /t?b=2 HTTP/1.1"},
      {"trailing ? drops the query", "RewriteRule ^/q /t?\n", "/q?a=1", "GET /t HTTP/1.1"},
      {"trailing & dropped after QSA", "RewriteRule ^/q /t?b=2& [QSA]\n", "/q?a=1", "GET /t?a=1&b=2 HTTP/1.1"},
      {"query kept without ?", "RewriteRule ^/q /t\n", "/q?a=1", "GET /t?a=1 HTTP/1.1"},
      {"no rule matches", "RewriteRule ^/zzz /t\n", "/q", ""},
      {"negated pattern", "RewriteRule !^/keep /other [L]\n", "/q", "GET /other HTTP/1.1"},
      {"NC pattern", "RewriteRule ^/UP /low [NC]\n", "/up", "GET /low HTTP/1.1"},
      {"chain head fails: link skipped",
       "RewriteRule ^/nomatch /x [C]\nRewriteRule ^/(.*) /chained [L]\nRewriteRule ^/(.*) /after/$1 [L]\n", "/a",
       "GET /after/a HTTP/1.1"},
      {"chain followed", "RewriteRule ^/a /b [C]\nRewriteRule ^/b /c [L]\nRewriteRule ^/c /d\n", "/a",
       "GET /c HTTP/1.1"},
      {"S=2 skips two", "RewriteRule ^/s /s1 [S=2]\nRewriteRule ^/s1 /x1 [L]\nRewriteRule ^/s1 /x2 [L]\nRewriteRule ^/s1 /ok\n",
       "/s", "GET /ok HTTP/1.1"},
      {"L stops", "RewriteRule ^/l /m [L]\nRewriteRule ^/m /n\n", "/l", "GET /m HTTP/1.1"},
      {"PT stops", "RewriteRule ^/p /m [PT]\nRewriteRule ^/m /n\n", "/p", "GET /m HTTP/1.1"},
      {"N restarts", "RewriteRule ^/n(\\d)(.*) /n$2 [N]\nRewriteRule ^/n$ /done\n", "/n1234", "GET /done HTTP/1.1"},
      {"unknown variable is empty", "RewriteRule ^/u /u-%{NO_SUCH_VAR}-x\n", "/u", "GET /u--x HTTP/1.1"},
      {"short variable name is empty", "RewriteRule ^/u /u-%{TIM}-x\n", "/u", "GET /u--x HTTP/1.1"},
      {"backslash keeps $1", "RewriteRule ^/(e) /lit\\$1\n", "/e", "GET /lit$1 HTTP/1.1"},
      {"unclosed %{ stays", "RewriteRule ^/p /a%{HTTP_HOST\n", "/p", "GET /a%{HTTP_HOST HTTP/1.1"},
      {"${ without : stays", "RewriteRule ^/p /a${b}c\n", "/p", "GET /a${b}c HTTP/1.1"},
      {"variables", "RewriteRule ^/v /%{REQUEST_METHOD}/%{HTTP_HOST}/%{SERVER_PORT}/%{HTTPS}/%{QUERY_STRING}\n",
       "/v?k=1", "GET /GET/h.example/8080/off/k=1?k=1 HTTP/1.1"},
      {"HTTP: any header", "RewriteRule ^/v /%{HTTP:x-mode}\n", "/v", "GET /on HTTP/1.1"},
      {"missing $ pair is empty", "RewriteRule ^/(m) /x$1$9\n", "/m", "GET /xm HTTP/1.1"},
      {"%N from the last condition",
       "RewriteCond %{HTTP_HOST} ^(h)\\.(.*)$\nRewriteRule ^/h /%2/%1\n", "/h", "GET /example/h HTTP/1.1"},
      {"= with NC", "RewriteCond %{HTTP:X-Mode} =ON [NC]\nRewriteRule ^/m /mode-on\n", "/m",
       "GET /mode-on HTTP/1.1"},
      {"= without NC", "RewriteCond %{HTTP:X-Mode} =ON\nRewriteRule ^/m /mode-on\n", "/m", ""},
      {"=\"\" is the empty string", "RewriteCond %{HTTP:X-None} =\"\"\nRewriteRule ^/m /empty\n", "/m",
       "GET /empty HTTP/1.1"},
      {"OR group: second true", "RewriteCond %{HTTP_HOST} ^nope [OR]\nRewriteCond %{HTTP_HOST} ^h\nRewriteRule ^/o /or\n",
       "/o", "GET /or HTTP/1.1"},
      {"OR group: none true", "RewriteCond %{HTTP_HOST} ^nope [OR]\nRewriteCond %{HTTP_HOST} ^no2\nRewriteRule ^/o /or\n",
       "/o", ""},
      {"!-f: existing file stays", "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteRule ^/(.*) /index.html?p=$1 [L]\n",
       "/exists.txt", ""},
      {"!-f: missing file rewritten", "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteRule ^/(.*) /index.html?p=$1 [L]\n",
       "/missing", "GET /index.html?p=missing HTTP/1.1"},
      {"-d on the document root", "RewriteCond %{DOCUMENT_ROOT} -d\nRewriteRule ^/d /dir\n", "/d", "GET /dir HTTP/1.1"},
  };
  for (const Row &row : rows) {
    // Every row sends X-Mode: on, which the %{HTTP:...} rows read. X-None is never sent, so it
    // stands for a missing header.
    Request run(row.rules, get(row.target, "X-Mode: on\r\n"));
    // Kept from before the evaluation, because result 0 does not tell a rewritten request from one
    // no rule touched. An empty rqline in a row means this text must still be there.
    const std::string before = run.rqline();
    EXPECT_EQ(run.eval(), 0) << row.what << "\n" << run.log;
    EXPECT_EQ(run.rqline(), row.rqline.empty() ? before : row.rqline) << row.what;
  }
}

TEST(KivRewriteEval, MapLookupIsDroppedAndLogged) {
  // The lookup as a whole expands to nothing, so /x and y join to /xy and the request goes on. The
  // colon makes it a lookup: ${b} without one stays as literal text.
  Request run("RewriteRule ^/m /x${map:key}y\n", get("/m"));
  EXPECT_EQ(run.eval(), 0);
  EXPECT_EQ(run.rqline(), "GET /xy HTTP/1.1");
  EXPECT_NE(run.log.find("[KIV-00176]"), std::string::npos) << run.log;
}

// Here $1 holds "b", yet with the B flag the result is /xy and not /xby. The evaluation still
// succeeds and the log message is the only sign of it.
TEST(KivRewriteEval, BackReferenceEscapingInsertsNothing) {
  Request run("RewriteRule ^/(b) /x$1y [B]\n", get("/b"));
  EXPECT_EQ(run.eval(), 0);
  EXPECT_EQ(run.rqline(), "GET /xy HTTP/1.1");
  EXPECT_NE(run.log.find("[KIV-00177]"), std::string::npos) << run.log;
}

TEST(KivRewriteEval, InternalRewriteKeepsTheFormerUriAndSplitsTheNewOne) {
  // The old target has all four parts, so each can be followed: path, parameters and query move to
  // the former URI, the new query is the old x=1 followed by n=1, and the old parameters and
  // fragment do not carry over.
  Request run("RewriteRule ^/old /new;q=2?n=1 [QSA]\n", get("/old;p=1?x=1#frag"));
  EXPECT_EQ(run.eval(), 0);
  EXPECT_EQ(run.orig(0), "/old");
  EXPECT_EQ(run.orig(1), "p=1");
  EXPECT_EQ(run.orig(2), "x=1");
  EXPECT_EQ(run.uri(KIVP_URI_PATH), "/new");
  EXPECT_EQ(run.uri(KIVP_URI_PATH_PARAMS), "q=2");
  EXPECT_EQ(run.uri(KIVP_URI_QUERY), "x=1&n=1");
  EXPECT_EQ(run.uri(KIVP_URI_FRAGMENT), "<absent>");
  EXPECT_EQ(run.rqline(), "GET /new;q=2?x=1&n=1 HTTP/1.1");
}

// A decoded CR LF never splits the request line the server processes and the proxy read.
TEST(KivRewriteEval, NewRequestLineEscapesLineBreaks) {
  Request run("RewriteRule ^/a([^/]*) /b$1\n", get("/a%0d%0aX:1"));
  EXPECT_EQ(run.eval(), 0);
  EXPECT_EQ(run.rqline(), "GET /b%0D%0AX:1 HTTP/1.1");
  // The path slot holds the decoded bytes, line break included. Only the request line is escaped,
  // so code that copies the path into a header or a line has to escape it again.
  EXPECT_EQ(run.uri(KIVP_URI_PATH), "/b\r\nX:1");
}

TEST(KivRewriteEval, EndlessRestartsAreCut) {
  // The rule turns /loop into /loop, so it matches forever without growing the path. Only the
  // limit on rounds can end it, which is why the message differs from the one in the growing-path
  // test.
  Request run("RewriteRule ^/(.*)$ /$1 [N]\n", get("/loop"));
  EXPECT_EQ(run.eval(), -1);
  EXPECT_EQ(run.slot.c()->http_status, 500);
  EXPECT_NE(run.log.find("[KIV-00178]"), std::string::npos) << run.log;
}

TEST(KivRewriteEval, RestartsThatGrowThePathStopAtItsLimit) {
  // Each round lengthens the path: it reaches the limit long before the round limit, and the
  // evaluation stops there instead of copying ever longer paths ten thousand times. The second
  // rule repeats a capturing group once per character and is matched again on each of some 1,500
  // rounds: every match is decided, none is cut short by a bound.
  const char *const rule_files[] = {"RewriteRule ^/loop(.*) /loop$0x [N]\n",
                                    "RewriteRule ^/loop(.)* /loopppp$0jjjx* [N]\n"};
  // In the first rule $0 is the whole match, so each round adds six characters: /loop has 5, the
  // next path 11, then 17. The two absent codes prove that neither the round limit nor the
  // matching bounds ended the run before the path length did.
  for (const char *rules : rule_files) {
    Request run(rules, get("/loop"));
    EXPECT_EQ(run.eval(), -1) << rules;
    EXPECT_EQ(run.slot.c()->http_status, 500) << rules;
    EXPECT_NE(run.log.find("[KIV-00181]"), std::string::npos) << rules << run.log.substr(0, 200);
    EXPECT_EQ(run.log.find("[KIV-00178]"), std::string::npos) << rules;
    EXPECT_EQ(run.log.find("[KIV-00188]"), std::string::npos) << rules << run.log.substr(0, 200);
  }
}

TEST(KivRewriteEval, RepeatedGroupOverTheLongestPathStillMatches) {
  // One frame per character over a path just under the limit: the bounds leave room for it.
  Request run("RewriteRule ^/loop(.)*$ /done$1\n", get("/p"));
  // The length is 5 + 16377 + 1 = 16383, the longest path that evaluation accepts. A repeated
  // group keeps its last repetition, so the differing final character shows in $1 that the match
  // reached the end of the path.
  const std::string path = "/loop" + std::string(16383 - 5 - 1, 'p') + "z";
  // The slot is overwritten after parsing, so the path's length is set directly and the request
  // line the reader saw stays short.
  ASSERT_GT(put_kivp_uri(run.slot.c(), KIVP_URI_PATH, path.c_str(), static_cast<int>(path.size())), 0);
  EXPECT_EQ(run.eval(), 0) << run.log.substr(0, 200);
  EXPECT_EQ(run.uri(KIVP_URI_PATH), "/donez");
}

TEST(KivRewriteEval, AMatchThatReachesItsBoundsFailsTheRequest) {
  // Nested repetition over a path that cannot match backtracks without end. Cut short, the match
  // decides nothing: taken as "no match", the negated forms would let the request through.
  const std::string path = "/" + std::string(40, 'a') + "b";
  // The pattern stands in a rule and in a condition, plain and negated. In the last row the second
  // condition of the OR group would hold, yet the undecided first one still fails the request.
  struct Case {
    const char *rules;
  } cases[] = {
      {"RewriteRule ^/(a+)+$ /x\n"},
      {"RewriteRule !^/(a+)+$ - [F]\n"},
      {"RewriteCond %{REQUEST_URI} ^/(a+)+$\nRewriteRule ^/ /x\n"},
      {"RewriteCond %{REQUEST_URI} !^/(a+)+$\nRewriteRule ^/ - [F]\n"},
      {"RewriteCond %{REQUEST_URI} ^/(a+)+$ [OR]\nRewriteCond %{REQUEST_URI} ^/a\nRewriteRule ^/ /x\n"},
  };
  for (const Case &k : cases) {
    Request run(k.rules, get(path));
    EXPECT_EQ(run.eval(), -1) << k.rules;
    EXPECT_EQ(run.slot.c()->http_status, 500) << k.rules;
    EXPECT_NE(run.log.find("[KIV-00188] URL rewrite. Pattern matching stopped at its bounds. rc=-47, size=42"),
              std::string::npos)
        << k.rules << run.log.substr(0, 200);
    // A failed evaluation leaves the request line as it was, with no half-applied rewrite.
    EXPECT_EQ(run.rqline(), "GET " + path + " HTTP/1.1") << k.rules;
  }
}

TEST(KivRewriteEval, PathLengthLimit) {
  // The two sides of the limit: 16383 characters pass and 16384 fail. The message reports 16385
  // for the latter, one more than the characters in the path. The rule does not match either path,
  // so the length is checked even when nothing would be rewritten.
  for (const size_t len : {size_t{16383}, size_t{16384}}) {
    Request run("RewriteRule ^/x /y\n", get("/p"));
    const std::string path = "/" + std::string(len - 1, 'a');
    ASSERT_GT(put_kivp_uri(run.slot.c(), KIVP_URI_PATH, path.c_str(), static_cast<int>(path.size())), 0);
    if (len < 16384) {
      EXPECT_EQ(run.eval(), 0) << len;
    } else {
      EXPECT_EQ(run.eval(), -1) << len;
      EXPECT_EQ(run.slot.c()->http_status, 500);
      EXPECT_NE(run.log.find("[KIV-00181] URL rewrite. URI path in the request is too long. max=16384, size=16385"),
                std::string::npos)
          << run.log.substr(0, 200);
    }
  }
}

TEST(KivRewriteEval, RuleSetOfTheVirtualHostOrTheNode) {
  Scratch scratch;
  Slot slot;
  // Zeroed entries have rewriting off and no file name, so entry 0 stays without rules while entry
  // 1 is switched on below.
  std::vector<vhost_info_t> vhosts(2);
  std::memset(vhosts.data(), 0, sizeof(vhost_info_t) * vhosts.size());
  const std::string file = scratch.write("r.conf", "RewriteRule ^/a /b\n");
  std::snprintf(vhosts[1].url_rewrite_config, sizeof vhosts[1].url_rewrite_config, "%s", file.c_str());
  vhosts[1].url_rewrite = 1;
  slot.node->vhost_count = 2;
  slot.node->url_rewrite = 1;
  std::snprintf(slot.node->url_rewrite_config, sizeof slot.node->url_rewrite_config, "%s", file.c_str());
  // The table and its count must be in place before url_rewrite_init, which loads a rule set for
  // each virtual host that has rewriting on as well as for the node.
  _shmc.vhost = vhosts.data();
  ASSERT_EQ(url_rewrite_init(), 0);
  EXPECT_EQ(url_rewrite_rules_for(0), nullptr) << "a virtual host with rewriting off never takes the node's rules";
  EXPECT_NE(url_rewrite_rules_for(1), nullptr);
  EXPECT_NE(url_rewrite_rules_for(-1), nullptr) << "no virtual host: the node's rules";
  // The value -2 means that no rule set applies, distinct from 0 where rules ran. No head was
  // parsed for this slot, so the result depends only on the virtual host's index.
  EXPECT_EQ(url_rewrite(slot.hp(), slot.c()), -2) << "vhosti 0 of the slot";
  url_rewrite_fini();
}

TEST(KivRewriteInit, EveryBadFileStopsTheStart) {
  struct Row {
    const char *what;
    std::string text;  // null-like: "<none>" names a missing file
    int rc;
    // Null where the file must load. The text before the b's is 17 characters long, so 4095 - 17
    // of them make a line of exactly 4,095 characters without its line feed, the longest accepted.
    // The one-argument row is in lower case and still gets the argument error, not the
    // unknown-command one, so command names ignore case.
    const char *code;
  } rows[] = {
      {"comments only", "# c\n\n   \n", 0, nullptr},
      {"4,095-character line", "RewriteRule ^/a /" + std::string(4095 - 17, 'b') + "\n", 0, nullptr},
      {"4,096-character line", "RewriteRule ^/a /" + std::string(4096 - 17, 'b') + "\n", -1, "[KIV-00384]"},
      {"one argument", "rewriterule ^/a\n", -1, "[KIV-00161]"},
      {"bad regex", "RewriteRule ^/(a /b\n", -1, "[KIV-00162]"},
      {"unknown flag", "RewriteRule ^/a /b [Q]\n", -1, "[KIV-00159]"},
      {"-s refused", "RewriteCond %{REQUEST_FILENAME} -s\nRewriteRule ^/a /b\n", -1, "[KIV-00157]"},
      {"unknown command", "RewriteBase /\n", -1, "[KIV-00388]"},
      {"missing file", "<none>", -1, "[KIV-00149]"},
  };
  for (const Row &row : rows) {
    Scratch scratch;
    Slot slot;
    // The missing file is a path inside the fresh scratch directory, where nothing of that name
    // can exist.
    const std::string file = row.text == "<none>" ? scratch.dir + "/absent" : scratch.write("r.conf", row.text);
    slot.node->url_rewrite = 1;
    // The name appears as vhost= in the second message, which is how an administrator learns whose
    // file is bad.
    std::snprintf(slot.node->name, sizeof slot.node->name, "n1");
    std::snprintf(slot.node->url_rewrite_config, sizeof slot.node->url_rewrite_config, "%s", file.c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(url_rewrite_init(), row.rc) << row.what;
    const std::string log = testing::internal::GetCapturedStdout();
    if (row.code != nullptr) {
      EXPECT_NE(log.find(row.code), std::string::npos) << row.what << "\n" << log;
      // Every failure logs two messages: the specific cause, then this one with the owner and the
      // file.
      EXPECT_NE(log.find("[KIV-00150] URL rewrite. Failed to process the configuration file. vhost=n1, file=" + file),
                std::string::npos)
          << row.what << "\n" << log;
    }
    // Called after failed loads too, so whatever was read before the bad line does not reach the
    // next row.
    url_rewrite_fini();
  }
}

TEST(KivRewriteAbsolute, SchemePrefixes) {
  const struct {
    const char *uri;
    int len;
  } rows[] = {
      {"http://a/", 7},  {"HTTPS://a/", 8}, {"ajp://x", 6},  {"balancer://x", 11}, {"ftp://x", 6},
      {"gopher://x", 9}, {"ldap://x", 7},   {"mailto:me@x", 7}, {"news:comp", 5}, {"nntp://x", 7},
      {"/http://x", 0},  {"http:", 0},      {"hxxp://x", 0}, {"zzz://xxxx", 0},
  };
  for (const auto &row : rows) EXPECT_EQ(is_absolute_uri(row.uri), row.len) << row.uri;
}

TEST(KivRewriteProxy, TargetsTakeTheirSchemeFromTheStart) {
  const struct {
    const char *uri;
    int rc;
    bool tls;
    const char *address, *path;
  } rows[] = {
      {"http://127.0.0.1:9/x?y", 0, false, "127.0.0.1:9", "/x?y"},
      {"https://back.example/a/b", 0, true, "back.example:443", "/a/b"},
      {"ws://h", 0, false, "h:80", "/"},
      {"WSS://[::1]/s", 0, true, "[::1]:443", "/s"},
      {"/local/http://127.0.0.1:9/", -1, false, "", ""},
      {"ftp://h/", -1, false, "", ""},
  };
  for (const auto &row : rows) {
    rewrite_proxy_target t;
    EXPECT_EQ(rewrite_proxy_parse_target(row.uri, &t), row.rc) << row.uri;
    // The target's fields are compared only after success; a refused one promises nothing about
    // them.
    if (row.rc != 0) continue;
    EXPECT_EQ(t.tls, row.tls) << row.uri;
    EXPECT_EQ(t.address, row.address) << row.uri;
    EXPECT_EQ(t.path, row.path) << row.uri;
  }
  rewrite_proxy_target t;
  // The limit on the address: a host of 95 characters is accepted, and one more is refused and not
  // cut short, as a shortened name would reach another server.
  EXPECT_EQ(rewrite_proxy_parse_target("http://" + std::string(95, 'a') + "/", &t), 0);
  EXPECT_EQ(rewrite_proxy_parse_target("http://" + std::string(96, 'a') + "/", &t), -1);
}

TEST(KivRewriteProxy, ProxyRuleMakesATemporaryRoute) {
  Request run("RewriteRule ^/p/(.*) http://127.0.0.1:9/svc/$1 [P]\n", get("/p/x?q=1"));
  // A proxied request returns 0 like an internal rewrite. The caller learns of the proxy from the
  // route attached to the client.
  EXPECT_EQ(run.eval(), 0) << run.log;
  const reverse_proxy_info_t *rp = rewrite_proxy_route_of(run.slot.c());
  // An assertion, because the lines below read through the pointer.
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ(rp->no, -4);
  EXPECT_STREQ(rp->name, "TMP_PROXY");
  EXPECT_STREQ(rp->path_prefix, "/p/x");
  EXPECT_STREQ(rp->server_path_prefix, "/svc/x");
  EXPECT_EQ(rp->server_sa.port, 9);
  EXPECT_EQ(kiv_rproxy_type(run.slot.c()), 1);
}

TEST(KivRewriteProxy, BadTargetsAnswer500) {
  // The first row puts a full URL into the request's path, where it lands behind /local/ and must
  // not choose the server. Its text shows one slash after http: because the path's doubled slash
  // was merged. The last row's server path has 301 characters.
  const struct {
    const char *what;
    std::string rules, target, text;
  } rows[] = {
      {"address only in a back-reference", "RewriteRule ^/p/(.*) /local/$1 [P]\n", "/p/http://127.0.0.1:9/",
       "[ERR-05101] Routing info(address) Error. {/local/http:/127.0.0.1:9/}"},
      {"port 0", "RewriteRule ^/p http://127.0.0.1:0/ [P]\n", "/p", "[ERR-05101] Routing info(address) Error. {127.0.0.1:0}"},
      {"path over 255", "RewriteRule ^/p http://127.0.0.1:9/" + std::string(300, 'x') + " [P]\n", "/p",
       "[ERR-05262] Failed to create dynamic (reverse)proxy."},
  };
  for (const auto &row : rows) {
    Request run(row.rules, get(row.target));
    // Unlike the other evaluation failures, which return -1, a bad proxy target counts as a
    // decided reply: 1, with status 500 and an error text. No route may remain, or the request
    // could still be forwarded.
    EXPECT_EQ(run.eval(), 1) << row.what;
    EXPECT_EQ(run.slot.c()->http_status, 500) << row.what;
    EXPECT_EQ(run.slot.err(), row.text) << row.what;
    EXPECT_EQ(rewrite_proxy_route_of(run.slot.c()), nullptr) << row.what;
  }
}

}  // namespace
