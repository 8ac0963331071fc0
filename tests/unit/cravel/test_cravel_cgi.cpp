// The CGI server's request path against a fake handler: real sh and python3 scripts in a temp
// document tree, requests as the handler sends them (301, 302 with the client socket), replies
// recorded byte-exact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovmem.h"
#include "ovreply.h"
#include "srv/cravel_fixture.h"

// POSIX leaves this declaration to the program. The tests point it at arrays of their own to
// control what the server appears to have inherited.
extern char **environ;

namespace {

// Compares the whole environment, order included, so a variable added, dropped or moved in
// create_cgi_env shows up here. The Proxy header must not become HTTP_PROXY, which many HTTP
// clients read as their outgoing proxy.
TEST_F(CravelTest, EnvironmentFollowsTheTableOrderAndLeavesOutProxyAndCredentials) {
  Request r("GET", "/cgi-bin/env.cgi/extra", "x=1");
  r.dhdr("X-Trace", "t1");
  r.dhdr("Proxy", "http://evil.example:1");
  r.dhdr("Authorization", "Basic dTpw");
  r.shdr(KIVP_SHDR_CONTENT_TYPE, "text/plain");
  r.shdr(KIVP_SHDR_HOST, "test.example");
  header_t *hp = r.message();
  // The shell that booted the node had its own PATH and a secret: neither reaches the program.
  char own0[] = "PATH=/home/op/bin:/bin";
  char own1[] = "OV_PASSWORD=secret";
  char *own[] = {own0, own1, nullptr};
  char **saved = environ;
  environ = own;
  // Has to run while environ points at the test's array, since this is where the inherited
  // variables are chosen. The second create_cgi_env call below reuses that choice without calling
  // it again.
  cgi_program_env_init();
  char **envp = create_cgi_env(-1, hp, "/d/cgi-bin/env.cgi", "/cgi-bin/env.cgi", "/extra", "x=1");
  // Put back before the assertion, because a failing ASSERT_NE leaves the function and environ
  // would then point at dead locals.
  environ = saved;
  ASSERT_NE(envp, nullptr);
  // PATH is the built-in default, not the server's own, because no environment file names it here.
  // The Content-Type header appears twice, as CONTENT_TYPE and as HTTP_CONTENT_TYPE.
  // PATH_TRANSLATED is the document root joined with the extra path "/extra".
  const std::vector<std::string> want = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      std::string("SERVER_SOFTWARE=") + cgi_server_software(),
      "SERVER_NAME=test.example",
      "GATEWAY_INTERFACE=CGI/1.1",
      "SERVER_PROTOCOL=HTTP/1.1",
      "SERVER_PORT=8080",
      "REQUEST_METHOD=GET",
      "REQUEST_URI=/cgi-bin/env.cgi/extra?x=1",
      "REQUEST_SCHEME=HTTP",
      "PATH_INFO=/extra",
      "PATH_TRANSLATED=" + docroot + "/extra",
      "SCRIPT_NAME=/cgi-bin/env.cgi",
      "SCRIPT_FILENAME=/d/cgi-bin/env.cgi",
      "DOCUMENT_ROOT=" + docroot,
      "CONTENT_TYPE=text/plain",
      "QUERY_STRING=x=1",
      "REMOTE_ADDR=127.0.0.9",
      "REMOTE_HOST=127.0.0.9",
      "HTTP_CONTENT_TYPE=text/plain",
      "HTTP_HOST=test.example",
      "HTTP_X_TRACE=t1",
  };
  EXPECT_EQ(env_list(envp), want);
  // The pointer array and its strings share one block, so a single free releases everything.
  // env_list has to copy what the test needs before that.
  std::free(envp);
  EXPECT_EQ(std::string(cgi_server_software()).rfind("Orvane/", 0), 0u);

  // The server's SecurityHolePassAuthorization option lets the credentials through.
  svrs[3].options = 0x20;
  environ = own;
  envp = create_cgi_env(-1, hp, "/d/x", "/x", "", nullptr);
  environ = saved;
  const auto got = env_list(envp);
  EXPECT_NE(std::find(got.begin(), got.end(), "HTTP_AUTHORIZATION=Basic dTpw"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "QUERY_STRING="), got.end()) << "QUERY_STRING is always present";
  for (const auto &e : got) EXPECT_NE(e.rfind("HTTP_PROXY=", 0), 0u) << e;
  std::free(envp);
  OVMEM_FREE(hp);
}

// The environment files of the node and of the server group name what a program inherits besides
// the CGI variables; the rest of the server's environment stays behind.
TEST_F(CravelTest, ProgramInheritsOnlyWhatTheEnvironmentFilesName) {
  std::ofstream(dir + "node.env") << "# node\nSITE=main\nPATH=/opt/tools/bin\n";
  std::ofstream(dir + "group.env") << "LANG=C.UTF-8\nUNSET_HERE=x\n";
  std::ofstream(dir + "vhost.env") << "FROM_VHOST=1\n";
  char e0[] = "PATH=/opt/tools/bin", e1[] = "SITE=main", e2[] = "LANG=C.UTF-8", e3[] = "OV_PASSWORD=secret",
       e4[] = "HOME=/root", e5[] = "FROM_VHOST=1";
  char *own[] = {e0, e1, e2, e3, e4, e5, nullptr};
  std::vector<svg_info_t> svgs(1);
  std::vector<vhost_info_t> vhosts(1);
  std::snprintf(vhosts[0].envfile, sizeof vhosts[0].envfile, "%s", (dir + "vhost.env").c_str());
  // Ties the server group to VHOST entry 0, whose file is used when the group names none. my_svgi,
  // set below, selects the group as the one this process belongs to.
  svgs[0].vhost_count = 1;
  node->svg_count = 1;
  node->vhost_count = 1;
  _shmc.svg = svgs.data();
  _shmc.vhost = vhosts.data();
  const int saved_svgi = my_svgi;
  my_svgi = 0;
  // The rows show where the values come from. With no files only the default PATH is passed. A
  // node file that cannot be found counts like none, so PATH falls back to the default while the
  // group's LANG still comes through.
  const struct {
    const char *node_file, *group_file;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"PATH=/usr/local/bin:/usr/bin:/bin"}},
      {"node.env", "", {"PATH=/opt/tools/bin", "SITE=main", "FROM_VHOST=1"}},  // no group file: its VHOST's
      {"node.env", "group.env", {"PATH=/opt/tools/bin", "SITE=main", "LANG=C.UTF-8"}},
      {"missing.env", "group.env", {"PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"}},
  };
  Request r("GET", "/x");
  header_t *hp = r.message();
  char **saved = environ;
  for (const auto &row : cases) {
    // An empty name stands for no file and must stay empty. Prefixing it with the directory would
    // name the directory itself.
    std::snprintf(node->envfile, sizeof node->envfile, "%s", *row.node_file ? (dir + row.node_file).c_str() : "");
    std::snprintf(svgs[0].envfile, sizeof svgs[0].envfile, "%s", *row.group_file ? (dir + row.group_file).c_str() : "");
    environ = own;
    cgi_program_env_init();
    char **envp = create_cgi_env(-1, hp, "/d/x", "/x", "", nullptr);
    environ = saved;
    ASSERT_NE(envp, nullptr);
    const auto got = env_list(envp);
    std::free(envp);
    // Inherited variables come before the CGI variables, so the first want.size() entries are the
    // ones to compare. Entries after them are checked below just for the two names that must not
    // leak.
    std::vector<std::string> inherited(got.begin(), got.begin() + (long)row.want.size());
    EXPECT_EQ(inherited, row.want) << row.node_file << " " << row.group_file;
    for (const auto &e : got) {
      EXPECT_NE(e.rfind("OV_PASSWORD=", 0), 0u) << row.node_file << " " << row.group_file;
      EXPECT_NE(e.rfind("HOME=", 0), 0u) << row.node_file << " " << row.group_file;
    }
  }
  OVMEM_FREE(hp);
  my_svgi = saved_svgi;
  // These globals point at vectors local to this test and must be cleared before they are
  // destroyed.
  _shmc.svg = nullptr;
  _shmc.vhost = nullptr;
  node->envfile[0] = '\0';
  // Builds the inherited set afresh with no node file or group table, so that later tests do not
  // see the variables chosen here.
  cgi_program_env_init();
}

// REMOTE_USER and AUTH_TYPE only for credentials this node checked, for a CGI program and for a
// FastCGI or SCGI peer alike.
TEST_F(CravelTest, UserIsNamedOnlyAfterTheCredentialsWereChecked) {
  // The same user name is in every request, so only the flag and the scheme decide the result. A
  // checked Digest request passes its AUTH_TYPE but no REMOTE_USER.
  const struct {
    const char *scheme;
    int flags;
    const char *auth_type, *remote_user;  // null: absent
  } cases[] = {
      {"Basic", 0, nullptr, nullptr},  // curl -u admin:wrong on an unguarded URL
      {"Basic", KIVP_RQ_AUTH_DONE, "Basic", "admin"},
      {"Digest", KIVP_RQ_AUTH_DONE, "Digest", nullptr},
  };
  // Returns a pointer into the matching entry of env, valid as long as that vector lives, or null
  // when the name is absent. EXPECT_STREQ treats null as equal only to null, so a variable that is
  // present but empty would not pass as absent.
  const auto value = [](const std::vector<std::string> &env, const std::string &name) -> const char * {
    for (const auto &e : env)
      if (e.rfind(name + "=", 0) == 0) return e.c_str() + name.size() + 1;
    return nullptr;
  };
  for (const auto &row : cases) {
    Request r("GET", "/x");
    r.rq.uri[KIVP_URI_AUTH_SCHEME] = r.add(row.scheme);
    r.rq.uri[KIVP_URI_USER] = r.add("admin");
    header_t *hp = r.message();
    // The mark that credentials were checked travels in the message header, not among the
    // request's strings, so it is set after the message is built.
    hp->svci.flags = row.flags;
    char **envp = create_cgi_env(-1, hp, "/d/x", "/x", "", nullptr);
    ASSERT_NE(envp, nullptr);
    const auto cgi = env_list(envp);
    std::free(envp);
    EXPECT_STREQ(value(cgi, "AUTH_TYPE"), row.auth_type) << "CGI " << row.scheme << " " << row.flags;
    EXPECT_STREQ(value(cgi, "REMOTE_USER"), row.remote_user) << "CGI " << row.scheme << " " << row.flags;
    // Gateway peers get their variables through gateway_params instead of create_cgi_env. Both
    // paths have to apply the rule, or a user name nobody checked would reach one kind of program.
    for (int kind : {GW_FCGI, GW_SCGI}) {
      std::vector<std::string> gw;
      for (const auto &[n, v] : gateway_params(kind, -1, hp, "/d/x", "/x", nullptr)) gw.push_back(n + "=" + v);
      EXPECT_STREQ(value(gw, "AUTH_TYPE"), row.auth_type) << "gateway " << kind << " " << row.scheme << " " << row.flags;
      EXPECT_STREQ(value(gw, "REMOTE_USER"), row.remote_user) << "gateway " << kind << " " << row.scheme;
    }
    OVMEM_FREE(hp);
  }
}

// Header names whose CGI form another name shares stay out: X_Forwarded_For must not override the
// X-Forwarded-For a front proxy set.
TEST_F(CravelTest, HeaderNamesThatDoNotMapUniquelyAreLeftOut) {
  // Upper-casing and turning other characters into underscores would give the first four names the
  // same variable, HTTP_X_FORWARDED_FOR. Only letters, digits and hyphens appear in the names that
  // pass.
  const struct {
    const char *name;
    bool passed;
  } cases[] = {
      {"X-Forwarded-For", true}, {"X_Forwarded_For", false}, {"X-Forwarded_For", false},
      {"X.Forwarded.For", false}, {"X Trace", false},        {"Accept-Charset2", true},
  };
  Request r("GET", "/x");
  // Each header carries its own name as its value, so a value seen later tells which header it
  // came from even after the variable name has lost the difference.
  for (const auto &row : cases) r.dhdr(row.name, row.name);
  header_t *hp = r.message();
  std::vector<std::string> seen;
  cgi_http_vars(reinterpret_cast<http_hdr *>(hp + 1), [&](const char *, const char *v) { seen.emplace_back(v); });
  for (const auto &row : cases)
    EXPECT_EQ(std::find(seen.begin(), seen.end(), row.name) != seen.end(), row.passed) << row.name;
  char **envp = create_cgi_env(-1, hp, "/d/x", "/x", "", nullptr);
  ASSERT_NE(envp, nullptr);
  const auto got = env_list(envp);
  std::free(envp);
  // Counting matters as well as finding: a second entry of the same name would leave it to the
  // program's runtime which one wins.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const std::string &e) { return e.rfind("HTTP_X_FORWARDED_FOR=", 0) == 0; }), 1);
  EXPECT_NE(std::find(got.begin(), got.end(), "HTTP_X_FORWARDED_FOR=X-Forwarded-For"), got.end());
  OVMEM_FREE(hp);
}

TEST_F(CravelTest, EnvironmentBlockGrowsWithItsPointers) {
  Request r("GET", "/x");
  // A value this long makes the block grow while the list is being built. X-After is added behind
  // it, so the test covers both the entries stored before the move and adding after it.
  const std::string big(40000, 'v');
  r.dhdr("X-Big", big);
  r.dhdr("X-After", "a");
  header_t *hp = r.message();
  char **envp = create_cgi_env(-1, hp, "/d/x", "/x", "", nullptr);
  ASSERT_NE(envp, nullptr);
  const auto got = env_list(envp);
  EXPECT_NE(std::find(got.begin(), got.end(), "HTTP_X_BIG=" + big), got.end());
  EXPECT_EQ(got.back(), "HTTP_X_AFTER=a") << "pointers stored before the growth still name their strings";
  std::free(envp);
  OVMEM_FREE(hp);
}

// Every add below outgrows the block, so it moves many times; each entry must still be the string
// it was, in its slot, inside the block that now holds it.
TEST(CravelEnvBlock, EveryEntrySurvivesRepeatedGrowth) {
  constexpr int entries = 120;
  cgi_env_block b;
  // Room for the pointers comes first in the block, then the text. With 8-byte pointers that is
  // 122 * 8 = 976 bytes, and the 64 bytes left for text are too few for the first value.
  const size_t slots = (size_t)(entries + 2) * sizeof(char *);
  b.size = slots + 64;
  b.base = static_cast<char *>(std::malloc(b.size));
  ASSERT_NE(b.base, nullptr);
  // strings_at marks where the text begins and offset where the next string goes. They are equal
  // while there are no strings, and slot 0 holds the null that ends the empty list.
  b.strings_at = b.offset = slots;
  reinterpret_cast<char **>(b.base)[0] = nullptr;
  std::vector<std::string> want;
  for (int i = 0; i < entries; ++i) {
    // An empty name makes add store the value alone, without "=". Every seventh entry, starting
    // with 0, takes that path.
    const std::string name = i % 7 == 0 ? "" : "V" + std::to_string(i);
    // Longer than CGI_ENV_SLACK, so that spare room cannot absorb it. Length and letter change
    // with i, so an entry that ended up with its neighbour's text would not compare equal.
    const std::string value(CGI_ENV_SLACK + 1 + i, (char)('a' + i % 26));
    ASSERT_GT(b.add(name.c_str(), value.c_str()), 0) << "entry " << i << " is added";
    want.push_back(name.empty() ? value : name + "=" + value);
  }
  // Taken after the last add, because growth may move the block and leave an earlier copy of base
  // pointing at freed memory.
  char **envp = reinterpret_cast<char **>(b.base);
  for (int i = 0; i < entries; ++i) {
    ASSERT_NE(envp[i], nullptr) << "entry " << i;
    EXPECT_TRUE(envp[i] >= b.base + b.strings_at && envp[i] < b.base + b.offset)
        << "entry " << i << " points into the block";
    EXPECT_EQ(std::string(envp[i]), want[i]) << "entry " << i << " keeps its text after the block moved";
  }
  EXPECT_EQ(envp[entries], nullptr) << "the list ends after the last entry";
  std::free(b.base);
}

TEST(CravelArgv, QueryWithoutEqualsBecomesArguments) {
  const std::string longq(20000, 'a');
  // A query without "=" is split at plus signs and decoded blanks, so "a+b%20c" gives three
  // arguments. Decoded shell characters get a backslash: "%3Bls+%7C" becomes "\;ls" and "\|". A
  // query that is too long yields no arguments at all rather than a shortened list.
  struct {
    const char *query;
    std::vector<std::string> argv;
  } rows[] = {
      {"a+b%20c",   {"s.cgi", "a", "b", "c"}},
      {"a%26b",     {"s.cgi", "a\\&b"}},
      {"x=1",       {"s.cgi"}},
      {"",          {"s.cgi"}},
      {nullptr,     {"s.cgi"}},
      {"%3Bls+%7C", {"s.cgi", "\\;ls", "\\|"}},
      {longq.c_str(), {"s.cgi"}},  // would not fit the argument buffer: no arguments
  };
  for (const auto &row : rows)
    EXPECT_EQ(cgi_build_argv("/cgi-bin/s.cgi", row.query), row.argv) << (row.query ? row.query : "(none)");
}

TEST_F(CravelTest, PlainScriptRepliesChunkedOnHttp11AndClosedOnHttp10) {
  script("env.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\necho \"PI=$PATH_INFO\"\necho \"QS=$QUERY_STRING\"\n"
                    "echo \"SN=$SCRIPT_NAME\"\necho \"ARGS=$*\"\n");
  Request r("GET", "/cgi-bin/env.cgi/extra", "x=1");
  auto got = serve(r);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().h.msgtype, OVREPLY_KEEP);
  std::string all = joined(got);
  EXPECT_EQ(all.rfind("HTTP/1.1 200", 0), 0u) << all;
  EXPECT_NE(all.find("Transfer-Encoding: chunked\r\n\r\n"), std::string::npos) << all;
  // ARGS is empty because the query contains "=" and is therefore not turned into arguments.
  const std::string payload = "PI=/extra\nQS=x=1\nSN=/cgi-bin/env.cgi\nARGS=\n";
  char head[16];
  // The chunk size is written as at least four hex digits. The payload is 10 + 7 + 20 + 6 = 43
  // bytes, so the line is "002b", and the search below expects all of it in one chunk followed by
  // the ending zero chunk.
  std::snprintf(head, sizeof head, "%04x\r\n", (unsigned)payload.size());
  EXPECT_NE(all.find(head + payload + "\r\n0\r\n\r\n"), std::string::npos) << all;

  // HTTP/1.0 has no chunked coding, so without a declared length the end of the body can be shown
  // only by closing the connection.
  r.rq.protono = HTTP_PROTO_10;
  got = serve(r);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().h.msgtype, OVREPLY_CLOSE);
  all = joined(got);
  EXPECT_EQ(all.find("chunked"), std::string::npos) << all;
  EXPECT_NE(all.find("\r\n\r\n" + payload), std::string::npos) << all;

  Request h("HEAD", "/cgi-bin/env.cgi");
  got = serve(h);
  all = joined(got);
  EXPECT_NE(all.find("Content-Type: text/plain"), std::string::npos) << all;
  EXPECT_EQ(all.find("PI="), std::string::npos) << "HEAD gets the header only: " << all;
}

TEST_F(CravelTest, ScriptHeaderRules) {
  // Some rows depend on the whole header: a Status after Location still sets the code, and a line
  // of blanks ends the header like an empty one. Connection and the fields it names are dropped
  // because they concern a single connection. An absolute Location goes to the client instead of
  // becoming an internal redirect. A final_type of 0 leaves the last message's type unchecked.
  struct {
    const char *name, *out;
    const char *want;     // in the reply
    const char *absent;   // never in the reply
    int final_type;
  } cases[] = {
      {"st.cgi",    "Status: 404 Gone away\n\nnope", "HTTP/1.1 404", "Status:", OVREPLY_KEEP},
      {"later.cgi", "Location: http://a.example/\nStatus: 201\n\n", "HTTP/1.1 201", nullptr, OVREPLY_KEEP},
      {"rel.cgi",   "Location: http://b.example/x\n\n", "Location: http://b.example/x\r\n", nullptr, OVREPLY_KEEP},
      {"nocolon.cgi", "this is not a header\n\n", "HTTP/1.1 500", nullptr, 0},
      {"badst.cgi", "Status: abc\n\n", "HTTP/1.1 500", nullptr, 0},
      {"negcl.cgi", "Content-Length: -4\n\n", "HTTP/1.1 500", nullptr, 0},
      {"te.cgi",    "Transfer-Encoding: gzip\nConnection: close\nContent-Length: 2\n\nok", "\r\n\r\nok", "gzip", OVREPLY_KEEP},
      {"silent.cgi", "", "HTTP/1.1 500", nullptr, 0},
      {"ws.cgi",    "X-A: 1\n  \t\nbody", "X-A: 1\r\n", nullptr, OVREPLY_KEEP},
      {"ka.cgi",    "Keep-Alive: timeout=99\nX-B: 2\n\nok", "X-B: 2\r\n", "timeout=99", OVREPLY_KEEP},
      {"conn.cgi",  "X-Link: l\nConnection: x-link\nX-B: 2\n\nok", "X-B: 2\r\n", "X-Link", OVREPLY_KEEP},
  };
  for (const auto &row : cases) {
    // The text is an argument to printf's %s, so the shell prints it literally. The line breaks in
    // it are already real ones, put there by the C++ literals.
    script(row.name, std::string("#!/bin/sh\nprintf '%s' '") + row.out + "'\n");
    auto got = serve(Request("GET", std::string("/cgi-bin/") + row.name));
    ASSERT_FALSE(got.empty()) << row.name;
    const std::string all = joined(got);
    EXPECT_NE(all.find(row.want), std::string::npos) << row.name << ": " << all;
    if (row.absent != nullptr) {
      EXPECT_EQ(all.find(row.absent), std::string::npos) << row.name << ": " << all;
    }
    if (row.final_type != 0) {
      EXPECT_EQ(got.back().h.msgtype, row.final_type) << row.name;
    }
  }
}

TEST(CravelEndToEnd, FieldsOfOneConnectionAreDropped) {
  // A field can come before the Connection line that names it, as X-P does in the fifth row, so
  // the names have to be gathered from the whole block before it is settled which lines stay.
  // Names compare without regard to case and as whole words: X-P does not remove X-PX.
  const struct {
    const char *in, *want;
  } cases[] = {
      {"", ""},
      {"X-A: 1\r\n", "X-A: 1\r\n"},
      {"Connection: close\r\nX-A: 1\r\n", "X-A: 1\r\n"},
      {"Keep-Alive: timeout=5, max=9\r\nX-A: 1\r\n", "X-A: 1\r\n"},
      {"X-P: p\r\nConnection: X-P\r\nX-A: 1\r\n", "X-A: 1\r\n"},                 // named after the field
      {"connection: x-q , X-P\r\nx-p: p\r\nX-Q: q\r\nX-A: 1\r\n", "X-A: 1\r\n"},  // any case, a list
      {"Connection: X-P\r\nConnection: X-Q\r\nX-Q: q\r\nX-P: p\r\n", ""},         // two Connection lines
      {"Connection: ,,\r\nX-A: 1\r\n", "X-A: 1\r\n"},                            // empty list members
      {"X-PX: 1\r\nConnection: X-P\r\n", "X-PX: 1\r\n"},                          // whole names only
  };
  for (const auto &row : cases) EXPECT_EQ(cgi_end_to_end_lines(row.in), row.want) << row.in;
}

// Lines a reader downstream could take differently from us are refused with 500, never relayed.
TEST_F(CravelTest, HeaderLinesThatCouldBeReadTwoWaysAreRefused) {
  // The lines go straight to parse_cgi_header, without their line ending. Repeating a
  // Content-Length is accepted when the values agree and refused when they differ, since two
  // readers could then disagree on where the body ends.
  const struct {
    std::vector<std::string> lines;  // fed in order; the last one gives the result
    int want;
  } cases[] = {
      {{"X-A: 1"}, 1},
      {{"X-A: a\tb"}, 1},                            // a tab inside a value is allowed
      {{"X-A: caf\xc3\xa9"}, 1},                      // so are bytes above 0x7f
      {{" X-A: 1"}, -1},                             // a folded (continuation) line
      {{"\tmore"}, -1},
      {{"X-A : 1"}, -1},                             // blank before the colon
      {{"X A: 1"}, -1},                              // blank inside the name
      {{": 1"}, -1},                                 // no name
      {{"X-A: a\rb"}, -1},                           // bare CR
      {{"X-A: a\r"}, -1},                            // bare CR at the end (CR CR LF)
      {{"X-A: a\x01b"}, -1},
      {{"X-A: \x7f"}, -1},
      {{"Location: /x\x1b[2J"}, -1},
      {{"Status: 100"}, -1},                         // an interim status is no reply
      {{"Status: 103 Early Hints"}, -1},
      {{"Status: 204"}, 1},
      {{"Content-Length: 5", "Content-Length: 5"}, 1},
      {{"Content-Length: 5", "Content-Length: 6"}, -1},
      {{"Content-Length: +5"}, -1},
  };
  for (const auto &row : cases) {
    cgi_t *s = &cgi_tab[0];
    init_cgi_elem(s);
    // init_cgi_elem leaves no header string behind for the parser to collect lines in, so the test
    // supplies one and deletes it after the row.
    s->cgihdr = new std::string();
    int r = 0;
    for (const std::string &l : row.lines) {
      // The parser takes a modifiable buffer, so it gets a copy and the table's text stays intact
      // for the failure message.
      std::string line = l;
      r = parse_cgi_header(s, line.data());
    }
    std::string shown;
    for (const auto &l : row.lines) shown += "[" + l + "]";
    EXPECT_EQ(r, row.want) << shown;
    if (row.want < 0) {
      EXPECT_EQ(s->http_status, 500) << shown;
    }
    delete s->cgihdr;
    s->cgihdr = nullptr;
    // A refused line may leave an error message on the client slot. It is freed and cleared, and
    // the CGI slot is set up again, so that nothing carries over into the next row.
    if (kivc_tab[0].errmsg != nullptr) OVMEM_FREE(kivc_tab[0].errmsg);
    kivc_tab[0].errmsg = nullptr;
    init_cgi_elem(s);
  }
}

// Through a real script: the refused lines give 500 (a NUL too, which a C-string parser would
// not even see), lengths reach the client once, and 204 and 304 carry no body.
TEST_F(CravelTest, ScriptOutputFramingIsNeverAmbiguous) {
  // The 204 and 304 rows send a body on purpose: neither it nor any framing may reach the client,
  // not even the final zero chunk, because a reader would take those bytes for the start of the
  // next reply. The row with equal lengths must show the field once, hence the absent text
  // spanning two lines.
  const struct {
    const char *name, *out;
    const char *status;                    // the status line's start
    std::vector<std::string> present, absent;
    int final_type;                        // 0: not checked
  } cases[] = {
      {"nul.cgi", "X-A: a\\000b\\n\\nx", "HTTP/1.1 500", {}, {"X-A"}, 0},
      {"fold.cgi", "X-A: 1\\n  X-B: 2\\n\\nx", "HTTP/1.1 500", {}, {"X-B"}, 0},
      {"cr.cgi", "X-A: 1\\rX-B: 2\\n\\nx", "HTTP/1.1 500", {}, {"X-B"}, 0},
      {"twolen.cgi", "Content-Length: 2\\nContent-Length: 3\\n\\nabc", "HTTP/1.1 500", {}, {"abc"}, 0},
      {"samelen.cgi", "Content-Length: 2\\nContent-Length: 2\\n\\nok", "HTTP/1.1 200", {"Content-Length: 2\r\n", "\r\n\r\nok"},
       {"Content-Length: 2\r\nContent-Length"}, OVREPLY_KEEP},
      {"nc.cgi", "Status: 204\\nContent-Length: 4\\n\\nbody", "HTTP/1.1 204", {}, {"body", "Content-Length", "chunked"},
       OVREPLY_KEEP},
      {"nc2.cgi", "Status: 204\\n\\nbody without a length", "HTTP/1.1 204", {}, {"body", "chunked", "0\r\n\r\n"},
       OVREPLY_KEEP},
      {"nm.cgi", "Status: 304\\n\\n<html>changed</html>", "HTTP/1.1 304", {}, {"html", "chunked", "Content-Length"},
       OVREPLY_KEEP},
      {"early.cgi", "Status: 103\\n\\nx", "HTTP/1.1 500", {}, {"103"}, 0},
  };
  for (const auto &row : cases) {
    // Here the text is printf's format, so the shell expands the escapes. That is how a NUL gets
    // into the output, written as \000, which a shell argument could not hold.
    script(row.name, std::string("#!/bin/sh\nprintf '") + row.out + "'\n");
    auto got = serve(Request("GET", std::string("/cgi-bin/") + row.name));
    ASSERT_FALSE(got.empty()) << row.name;
    const std::string all = joined(got);
    EXPECT_EQ(all.rfind(row.status, 0), 0u) << row.name << ": " << all;
    for (const auto &p : row.present) EXPECT_NE(all.find(p), std::string::npos) << row.name << " lacks " << p << ": " << all;
    for (const auto &a : row.absent) EXPECT_EQ(all.find(a), std::string::npos) << row.name << " has " << a << ": " << all;
    if (row.final_type != 0) {
      EXPECT_EQ(got.back().h.msgtype, row.final_type) << row.name;
    }
  }
}

TEST_F(CravelTest, BodyBeyondContentLengthIsNeverSent) {
  // Ten bytes follow a declared length of 5, so "01234" is relayed and "56789" is dropped. Sent
  // on, the rest would be read as the start of the next reply.
  script("cl.cgi", "#!/bin/sh\nprintf 'Content-Length: 5\\n\\n0123456789'\n");
  auto got = serve(Request("GET", "/cgi-bin/cl.cgi"));
  ASSERT_FALSE(got.empty());
  const std::string all = joined(got);
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "01234");
  EXPECT_EQ(got.back().h.msgtype, OVREPLY_KEEP) << "keep-alive survives: the next request is framed right";
  EXPECT_EQ(got.back().h.clen, 5);

  // Short of the declared length: the piece goes out, then the client is closed.
  script("short.cgi", "#!/bin/sh\nprintf 'Content-Length: 10\\n\\n'\nsleep 0.2\nprintf 'abcde'\n");
  got = serve(Request("GET", "/cgi-bin/short.cgi"));
  ASSERT_FALSE(got.empty());
  // The header promising 10 bytes went out before the script stopped at 5, so the status can no
  // longer change. The last message carries no data and closes, which is how the client learns
  // that the body is incomplete.
  EXPECT_EQ(got.back().h.msgtype, OVREPLY_CLOSE);
  EXPECT_EQ(got.back().h.svci.len, 0);
  EXPECT_NE(joined(got).find("abcde"), std::string::npos);
}

TEST_F(CravelTest, LocalRedirectGoesBackToTheHandlerBeforeAnyPiece) {
  script("loc.cgi", "#!/bin/sh\nprintf 'Location: /other/page?y=2\\n\\nignored'\n");
  auto got = serve(Request("GET", "/cgi-bin/loc.cgi"));
  // A single message means that nothing was sent to the client, neither a header nor the script's
  // "ignored" body, so the handler is still free to answer with another page.
  ASSERT_EQ(got.size(), 1u) << joined(got);
  EXPECT_EQ(got[0].h.msgtype, REDIRECT);
  const auto *rq = reinterpret_cast<const http_hdr *>(got[0].body.data());
  // The uri fields are offsets from the start of the message body. The script's target is split at
  // the question mark into path "/other/page" and query "y=2".
  EXPECT_STREQ(got[0].body.data() + rq->uri[KIVP_URI_PATH], "/other/page");
  EXPECT_STREQ(got[0].body.data() + rq->uri[KIVP_URI_QUERY], "y=2");
  EXPECT_EQ(rq->redirect_status, 200);

  // A target that climbs above the document root is answered with 500, and no message may hand it
  // to the handler.
  script("climb.cgi", "#!/bin/sh\nprintf 'Location: /../../etc/passwd\\n\\n'\n");
  got = serve(Request("GET", "/cgi-bin/climb.cgi"));
  ASSERT_FALSE(got.empty());
  EXPECT_NE(joined(got).find("HTTP/1.1 500"), std::string::npos) << joined(got);
  for (const auto &m : got) EXPECT_NE(m.h.msgtype, REDIRECT);
}

TEST_F(CravelTest, MappingErrors) {
  // Mode 0644 lacks the execute bit, which makes this file a 403 and not a 404: it exists but
  // cannot be run. The empty directory gives 403 as well, having no index file.
  script("plain.txt", "x", 0644);
  mkdir((docroot + "/empty").c_str(), 0755);
  struct {
    const char *path;
    const char *status;
  } cases[] = {
      {"/cgi-bin/missing.cgi", "HTTP/1.1 404"},
      {"/cgi-bin/plain.txt", "HTTP/1.1 403"},
      {"/empty/", "HTTP/1.1 403"},
  };
  for (const auto &row : cases) {
    auto got = serve(Request("GET", row.path));
    ASSERT_FALSE(got.empty()) << row.path;
    EXPECT_EQ(joined(got).rfind(row.status, 0), 0u) << row.path << ": " << joined(got);
  }
  // An index file of a type no CGI EXT entry claims goes back to the handler to be served.
  script("index.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\nidx'\n");
  auto got = serve(Request("GET", "/cgi-bin/"));
  ASSERT_EQ(got.size(), 1u) << joined(got);
  EXPECT_EQ(got[0].h.msgtype, REDIRECT);
  const auto *rq = reinterpret_cast<const http_hdr *>(got[0].body.data());
  EXPECT_STREQ(got[0].body.data() + rq->uri[KIVP_URI_PATH], "/cgi-bin/index.cgi");
}

// With an error log the mapping errors also go to the manager as error-log records: the record
// handed to the channel is the channel's, and the server survives (it once freed it a second time).
TEST_F(CravelTest, MappingErrorsReachTheErrorLogAndTheServerSurvives) {
  with_mox(false);
  mox_tprocp = &srv_mox_tproc;
  // One log entry at index 0, which errlog_ind selects below. The global tables point at these
  // locals, so they are cleared at the end of the test.
  std::vector<log_info_t> logs(1);
  system_info_t sys{};
  sys.log_count = 1;
  _shmc.log = logs.data();
  _shmc.sysinfo = &sys;
  node->errlog_ind = 0;
  script("plain.txt", "x", 0644);
  // The first request is repeated last, after two records have gone through the channel, to show
  // that the server still works and still logs.
  const struct {
    const char *path, *status, *code;
  } cases[] = {
      {"/cgi-bin/missing.cgi", "HTTP/1.1 404", "[ERR-00016]"},
      {"/cgi-bin/plain.txt", "HTTP/1.1 403", "[ERR-00018]"},
      {"/cgi-bin/missing.cgi", "HTTP/1.1 404", "[ERR-00016]"},
  };
  for (const auto &row : cases) {
    auto got = serve(Request("GET", row.path));
    ASSERT_FALSE(got.empty()) << row.path;
    EXPECT_EQ(joined(got).rfind(row.status, 0), 0u) << row.path << ": " << joined(got);
    // The record has to be pushed into the socket first, because the receive loop below does not
    // wait: it takes what is there and stops when nothing is left.
    srv_mox_flush(&srv_mox_tproc);
    std::string sent;
    char buf[8192];
    for (ssize_t n; (n = recv(mox_peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;) sent.append(buf, (size_t)n);
    ASSERT_GE(sent.size(), (size_t)OVMSG_HDR_SIZE) << row.path << ": no error-log record reached the manager";
    header_t h;
    // Copied out because the bytes of a string need not be aligned for a header_t. The size check
    // above guarantees that a whole header is there.
    std::memcpy(&h, sent.data(), OVMSG_HDR_SIZE);
    EXPECT_EQ(h.msgtype, HTTPLOG_ISO) << row.path;
    EXPECT_NE(sent.find(row.code), std::string::npos) << row.path << ": " << sent.substr(OVMSG_HDR_SIZE);
  }
  mox_tprocp = nullptr;
  _shmc.log = nullptr;
  _shmc.sysinfo = nullptr;
}

TEST_F(CravelTest, NphScriptIsRelayedRaw) {
  // The nph- prefix marks a script that writes its own status line. The server adds nothing and
  // does not interpret the output, so even the unusual status 299 arrives unchanged, and closing
  // the connection marks the end.
  const std::string raw = "HTTP/1.1 299 Mine\r\nX-Own: yes\r\n\r\nraw body";
  script("nph-raw.cgi", "#!/bin/sh\nprintf '" + raw + "'\n");
  auto got = serve(Request("GET", "/cgi-bin/nph-raw.cgi"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(joined(got), raw);
  EXPECT_EQ(got.back().h.msgtype, OVREPLY_CLOSE);
}

TEST_F(CravelTest, PostBodyThroughTheClientSocketIsEchoedAndReturned) {
  script("echo.py", "#!/usr/bin/env python3\nimport os, sys\nn = int(os.environ['CONTENT_LENGTH'])\n"
                    "data = sys.stdin.buffer.read(n)\nsys.stdout.buffer.write(b'Content-Length: %d\\r\\n\\r\\n' % len(data))\n"
                    "sys.stdout.buffer.write(data)\n");
  std::string body(1 << 20, '\0');
  // The letters run a, h, o, v and so on, repeating after 26 bytes, so most lost, doubled or
  // shifted pieces show up in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = (char)('a' + (i * 7) % 26);
  // Far smaller than the 1 MiB body, so the body cannot be taken in with a single read of this
  // size.
  svrs[3].http_inbuf_size = 8192;
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  Request r("POST", "/cgi-bin/echo.py");
  r.type = HTTP_REQUEST_FD;
  r.shdr(KIVP_SHDR_CONTENT_LENGTH, std::to_string(body.size()));
  // The first 1,000 bytes travel inside the request message and the other 1,047,576 come through
  // the socket. The server has to join the two parts in that order.
  r.carry(body.substr(0, 1000), (int64_t)body.size());
  // The client writes from its own thread because the socket cannot be counted on to buffer the
  // rest. Writing it all before serve starts reading could block forever.
  std::thread client([&] {
    const std::string rest = body.substr(1000);
    size_t off = 0;
    while (off < rest.size()) {
      const ssize_t w = write(sp[1], rest.data() + off, rest.size() - off);
      if (w <= 0) break;
      off += (size_t)w;
    }
  });
  auto got = serve(r, sp[0]);
  // The thread still uses sp[1] until it has finished, so both ends are closed after the join.
  client.join();
  close(sp[0]);
  close(sp[1]);
  ASSERT_FALSE(got.empty());
  int returns = 0, rcode = -1;
  // With the client socket handed over for reading the body, the handler must get it back exactly
  // once, with code 0 when the body was read completely.
  for (const auto &m : got)
    if (m.h.msgtype == CLIENT_RETURN) {
      ++returns;
      rcode = m.h.rcode;
    }
  EXPECT_EQ(returns, 1);
  EXPECT_EQ(rcode, 0);
  const std::string all = joined(got);
  ASSERT_NE(all.find("\r\n\r\n"), std::string::npos);
  // A plain comparison, since EXPECT_EQ would print both megabyte strings on failure.
  EXPECT_TRUE(all.substr(all.find("\r\n\r\n") + 4) == body) << "the body comes back byte-exact";
}

TEST_F(CravelTest, ClientLeavingMidBodyKillsTheScriptAndReturns32) {
  script("slow.py", "#!/usr/bin/env python3\nimport sys\nsys.stdin.buffer.read()\nprint('Content-Type: text/plain\\n')\n");
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  Request r("POST", "/cgi-bin/slow.py");
  r.type = HTTP_REQUEST_FD;
  // Promises 100,000 bytes and brings 3. Four more come through the socket before it closes, so
  // the server meets the end of the stream after 7.
  r.carry("abc", 100000);
  // The client sends a little and leaves.
  ASSERT_EQ(write(sp[1], "defg", 4), 4);
  close(sp[1]);
  auto got = serve(r, sp[0]);
  int rcode = -1;
  for (const auto &m : got)
    if (m.h.msgtype == CLIENT_RETURN) rcode = m.h.rcode;
  EXPECT_EQ(rcode, 32);
  EXPECT_NE(joined(got).find(" 500"), std::string::npos) << joined(got);
  // The child was killed: it is reaped without waiting for it to finish by itself.
  bool reaped = false;
  // Polls for at most about two seconds, 100 times 20 ms, because the end of a killed process need
  // not be visible at once. WNOHANG keeps a child that is still running from hanging the test.
  for (int i = 0; i < 100 && !reaped; ++i) {
    reaped = waitpid(-1, nullptr, WNOHANG) > 0;
    if (!reaped) usleep(20000);
  }
  EXPECT_TRUE(reaped) << "the script of a client that left is ended";
}

}  // namespace

namespace {

TEST_F(CravelTest, UserDirectoryWithoutASystemAccount) {
  const std::string pub = dir + "users/alice/pub";
  ASSERT_EQ(std::system(("mkdir -p " + pub).c_str()), 0);
  // The asterisk is replaced by the user name in the URI, so "/~alice/x.cgi" maps to
  // users/alice/pub/x.cgi. The directory comes from this pattern alone, which is why alice needs
  // no system account.
  std::snprintf(node->userdir.userdir, sizeof node->userdir.userdir, "%susers/*/pub", dir.c_str());
  {
    std::ofstream(pub + "/x.cgi") << "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n%s|%s' \"$SCRIPT_NAME\" \"$PATH_INFO\"\n";
  }
  // The stream creates the file without execute permission, and a script that cannot be executed
  // would be answered with 403.
  chmod((pub + "/x.cgi").c_str(), 0755);
  auto got = serve(Request("GET", "/~alice/x.cgi/more"));
  ASSERT_FALSE(got.empty());
  const std::string all = joined(got);
  // SCRIPT_NAME keeps the "/~alice" prefix, as the client wrote it, and the part after the script
  // file becomes PATH_INFO.
  EXPECT_NE(all.find("/~alice/x.cgi|/more"), std::string::npos) << all;

  // A disabled user is no user-directory URI: the document root answers 404.
  std::memcpy(node->userdir.disabled_users, "alice\0\0", 7);
  got = serve(Request("GET", "/~alice/x.cgi"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(joined(got).rfind("HTTP/1.1 404", 0), 0u) << joined(got);
}

}  // namespace
