// The compiler's cross-section validation pass over small sources: each source is read with the
// real reader, bound, and then checked; a case expects the code of the message that ends the
// run, or the fields the pass fills.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfl_check.h"
#include "cfl_middle.h"
#include "test_cfl_parse_util.h"
#include "test_ovlog_util.h"

namespace {

// Drives small configuration sources through the reader and cfl_middle_run(), then checks either
// the message codes in the output or the fields filled in the section records. The usual path is
// source(), which wraps a test's keywords and sections in a minimal valid configuration, then
// run(), which parses and checks it, then rec(), which fetches a record to inspect. The sections,
// errsw and the own-node variables are globals shared by these steps, so tests that compile
// several sources must clear them between rows. A few tests at the end call single check functions
// directly.
struct run_out {
  int rc;  // 1 passed, -1 failed (parse, binding or checks)
  std::string out;
};

// Each test gets its own temporary directory, which serves as both the ORVANEDIR of the
// environment and the OrvaneDir of the NODE. Relative paths in a source therefore resolve to
// places the test controls, and expected paths are built from dir_.
class CflCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    cfltest::start_reader();
    // A fatal assertion inside start_reader() only returns from that function, so SetUp() has to
    // look for the failure itself before it goes on.
    if (HasFatalFailure()) return;
    // mkdtemp() replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/cflcheckXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ORVANEDIR", dir_.c_str(), 1);
    write_file("mod.so", "module");  // a module file that exists, for the sources that name one
  }
  void TearDown() override {
    cfl_free_sections();
    // The own node belongs to the source just compiled; it is reset so that the next test, or the
    // next row of a table, does not start with a node found earlier.
    cfl_own_node[0] = '\0';
    cfl_own_nodeno = -1;
    // A nonzero errsw left behind would make the next run() skip the middle pass and return -1
    // whatever its source says.
    errsw = 0;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // A file under the temp directory; its full path.
  std::string write_file(const std::string &name, const std::string &text) {
    // The name is simply appended, so it must be relative, and a subdirectory in it would have to
    // exist already. An existing file of that name is overwritten.
    std::string path = dir_ + "/" + name;
    FILE *fp = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), fp);
    std::fclose(fp);
    return path;
  }

  // DOMAIN, the NODE of this host (with extra keyword lines), the extra sections, KIV_THREAD.
  std::string source(const std::string &node_extra, const std::string &sections = "") {
    std::string s =
        "*DOMAIN\n"
        "dom1\n"
        "    MaxSvc = 100\n"
        "\n"
        "*NODE\n"
        "web1\n"
        "    ShmKey = 0x9000,\n"
        "    OrvaneDir = \"" +
        dir_ + "\"";
    // The OrvaneDir line ends without a comma, so the separator is added only when more keywords
    // follow. Further keywords inside node_extra have to bring their own commas.
    if (!node_extra.empty()) s += ",\n    " + node_extra;
    s += "\n\n" + sections;
    s += "\n*KIV_THREAD\nkt\n    WorkerThreads = 4\n";
    return s;
  }

  // Returns the output of reading and checking as one string, so a test can look for a code
  // without knowing which step printed it. The middle pass runs only over a source that was read
  // without an error, because otherwise the sections may be incomplete.
  run_out run(const std::string &src) {
    auto [rc, out] = cfltest::parse_text(src);
    if (rc == 1 && errsw == 0) {
      // cfl_middle_run() reports failure with a negative value; other results are folded to 1 so
      // that rc has the same meaning as the reader's result.
      out += ovtest::capture_stdout([&] { rc = cfl_middle_run() < 0 ? -1 : 1; });
    }
    // A check can report an error through errsw and let the pass continue to its end. The return
    // value alone would miss that, so errsw has the last word.
    if (errsw) rc = -1;
    return {rc, out};
  }

  // Records are found by their position in the section's list, counted from 0. The caller names
  // the record type that belongs to sec, since the cast is unchecked, and gets nullptr when the
  // list is shorter than index + 1. The pointer refers to the live record and must not be used
  // after cfl_free_sections().
  template <class T>
  static T *rec(int sec, int index = 0) {
    list_s *l = section[sec].head;
    for (int i = 0; i < index && l != nullptr; i++) l = l->next;
    return l != nullptr ? static_cast<T *>(l->secp) : nullptr;
  }

  std::string dir_;
};

// ---------------------------------------------------------------------------------------------
// Table of sources: the code expected in the output (empty: the source must pass).

struct check_case {
  const char *what;
  const char *node_extra;
  const char *sections;
  const char *code;  // "" passes
};

// A complete SSL section that ends in a blank line, so other sections can be appended to it. The
// tests do not create the two certificate files, yet sources that use this block are expected to
// pass, so these paths need not exist for the checks.
const char kSsl[] =
    "*SSL\n"
    "ssl1\n"
    "    CertificateFile = \"/c/a.pem\",\n"
    "    CertificateKeyFile = \"/c/a.key\"\n\n";

// Each row changes one thing in an otherwise valid source, so the expected code can be traced to
// that change. Some rows rely on defaults: the SslFlag N row never sets SslFlag, and the euc-kr
// row leaves out CheckURLFrom. The two DISK_CACHE roots, cache and cache/, differ only in the
// final slash and count as the same directory.
TEST_F(CflCheck, SourcesPassOrFailWithTheirCode) {
  const check_case cases[] = {
      {"TimeOutStatus 508 is accepted", "TimeOutStatus = 508", "", ""},
      {"TimeOutStatus 510 is refused", "TimeOutStatus = 510", "", "CFL-00582"},
      {"TimeOutStatus 599 is accepted", "TimeOutStatus = 599", "", ""},
      {"CheckPingTimeoutStatus equal to TimeOutStatus", "TimeOutStatus = 520,\n    CheckPingTimeoutStatus = 520", "",
       "CFL-05056"},
      {"SslName without an SSL section", "SslFlag = Y,\n    SslName = \"nossl\"", "", "CFL-00024"},
      {"SslFlag Y without SslName", "SslFlag = Y", "", "CFL-00025"},
      {"SslFlag N with SslName", "SslName = \"ssl1\"", kSsl, "CFL-00032"},
      {"CheckURL without CheckURLTo", "CheckURL = Y", "", "CFL-00396"},
      {"CheckURL with the same charsets", "CheckURL = Y,\n    CheckURLFrom = \"utf-8\",\n    CheckURLTo = \"UTF-8\"",
       "", "CFL-00398"},
      {"CheckURL with an unknown charset", "CheckURL = Y,\n    CheckURLTo = \"no-such-charset\"", "", "CFL-00399"},
      {"CheckURL euc-kr from the default utf-8", "CheckURL = Y,\n    CheckURLTo = \"euc-kr\"", "", ""},
      {"URLRewrite without a rule file", "URLRewrite = Y", "", "CFL-00408"},
      {"URLRewrite with a missing rule file", "URLRewrite = Y,\n    URLRewriteConfig = \"config/none.rules\"", "",
       "CFL-00409"},
      {"DirIndex naming nothing", "DirIndex = \"nodir\"", "", "CFL-00026"},
      {"ErrorLog naming nothing", "ErrorLog = \"nolog\"", "", "CFL-00027"},
      {"SysLog naming nothing", "SysLog = \"nolog\"", "", "CFL-00028"},
      {"DiskCache naming nothing", "DiskCache = \"nocache\"", "", "CFL-05027"},
      {"ZsvSslFlag Y without ZsvSslName", "ZsvSslFlag = Y", "", "CFL-00522"},
      {"CONNECT together with SSL", "Method = \"GET,CONNECT\",\n    SslFlag = Y,\n    SslName = \"ssl1\"", kSsl,
       "CFL-00428"},
      {"MinProc above MaxProc", "",
       "*SVRGROUP\ncgig\n    SvrType = \"CGI\"\n\n*SERVER\ncgi1\n    SvgName = \"cgig\",\n    MinProc = 3,\n"
       "    MaxProc = 2\n",
       "CFL-00036"},
      {"two SERVERs of one name", "",
       "*SVRGROUP\ncgig\n    SvrType = \"CGI\"\n\n*SERVER\ncgi1\n    SvgName = \"cgig\"\n\n*SERVER\ncgi1\n"
       "    SvgName = \"cgig\"\n",
       "CFL-00039"},
      {"two VHOSTs of one name", "",
       "*VHOST\nv1\n    HostName = \"a.example\",\n    Port = \"8080\"\n\n*VHOST\nv1\n    HostName = \"b.example\",\n  "
       "  Port = \"8081\"\n",
       "CFL-00031"},
      {"a URI named like an explicit SERVICE", "",
       "*SERVICE\nsvc1\n    SvrName = \"workerthread\"\n\n*URI\nsvc1\n    Uri = \"/a/\",\n    SvrType = \"HTML\"\n",
       "CFL-00040"},
      {"Redirect with status 404", "",
       "*URI\nu1\n    Uri = \"/a/\",\n    SvrType = \"HTML\",\n    Redirect = \"http://x/\",\n"
       "    RedirectStatus = \"404\"\n",
       "CFL-00045"},
      {"a bad URI regular expression", "",
       "*URI\nu1\n    Uri = \"**/a\",\n    SvrType = \"HTML\",\n    Match = \"regexp\"\n", "CFL-00373"},
      {"an ALIAS URI without a leading slash", "", "*ALIAS\na1\n    URI = \"a/\",\n    RealPath = \"/x/\"\n",
       "CFL-00048"},
      {"an ALIAS directory onto a file", "", "*ALIAS\na1\n    URI = \"/a/\",\n    RealPath = \"/x\"\n", "CFL-00049"},
      {"a USERLOGFORMAT named Combined", "", "*USERLOGFORMAT\nCombined\n    Format = \"%h\"\n", "CFL-00579"},
      {"a LOGGING with RotateBySeconds and ValidHours", "",
       "*LOGGING\nl1\n    Format = \"common\",\n    FileName = \"log/a_%Y%%M%%D%.log\",\n    RotateBySeconds = 60,\n   "
       " ValidHours = 2\n",
       "CFL-00385"},
      {"a FILTER whose module is missing", "", "*FILTER\nf1\n    RealPath = \"lib/none.so\"\n", "CFL-00362"},
      {"a second LOGLEVEL for one logger", "",
       "*LOGLEVEL\n.kiv\n    Level = \"debug\"\n\n*LOGLEVEL\n.KIV\n"
       "    Level = \"info\"\n",
       "CFL-00065"},
      {"a second KIV_THREAD", "", "*KIV_THREAD\nkt0\n    WorkerThreads = 2\n", "CFL-05008"},
      {"an ACCESS with an AllowIf that does not compile", "", "*ACCESS\nacc\n    AllowIf = \"User-Agent ?x\"\n",
       "CFL-00390"},
      {"an ACCESS allowing a loopback host name", "", "*ACCESS\nacc\n    Allow = \"localhost\"\n", ""},
      {"a proxy whose PathPrefix differs from its group's", "",
       "*REVERSE_PROXY_GROUP\ng1\n    PathPrefix = \"/app/\",\n    ServerPathPrefix = \"/\"\n\n"
       "*REVERSE_PROXY\np1\n    ReverseProxyGroupName = \"g1\",\n    PathPrefix = \"/other/\",\n"
       "    ServerAddress = \"127.0.0.1:9000\"\n",
       "CFL-00535"},
      {"a TCPGW without Port or Listen", "", "*TCPGW\ng1\n    ServerAddress = \"127.0.0.1:9000\"\n", "CFL-00063"},
      {"a TCPGW with a Port", "", "*TCPGW\ng1\n    Port = \"9001\",\n    ServerAddress = \"127.0.0.1:9000\"\n", ""},
      {"an ERRORDOCUMENT without Status", "", "*ERRORDOCUMENT\ne1\n    Url = \"/err.html\"\n", "CFL-00069"},
      {"an ERRORDOCUMENT with Status", "", "*ERRORDOCUMENT\ne1\n    Status = 404,\n    Url = \"/err.html\"\n", ""},
      {"a second ADMIN", "", "*ADMIN\na1\n    Port = \"9100\"\n\n*ADMIN\na2\n    Port = \"9101\"\n", "CFL-05097"},
      {"an ADMIN without Port or Listen", "", "*ADMIN\na1\n    WebStatusPath = \"status\"\n", "CFL-05099"},
      {"an ADMIN allowing an address", "", "*ADMIN\na1\n    Port = \"9100\",\n    AllowIp = \"127.0.0.1\"\n", ""},
      {"a PLUGIN whose module is missing", "", "*PLUGIN\np1\n    RealPathForKIV = \"none.so\"\n", "CFL-05062"},
      {"a PLUGIN whose module exists", "", "*PLUGIN\np1\n    RealPathForKIV = \"mod.so\"\n", ""},
      {"a WebSocket PLUGIN without PathPrefix", "",
       "*PLUGIN\np1\n    RealPathForKIV = \"mod.so\",\n    Type = \"WebSocket\",\n    UserKey = \"k\"\n", "CFL-05089"},
      {"a FILTER whose module exists", "", "*FILTER\nf1\n    RealPath = \"mod.so\"\n", ""},
      {"a DISK_CACHE without a parent directory", "", "*DISK_CACHE\nd1\n    CacheRoot = \"/nonexistent/x/cache\"\n",
       "CFL-05033"},
      {"two DISK_CACHEs on one root", "",
       "*DISK_CACHE\nd1\n    CacheRoot = \"cache\"\n\n*DISK_CACHE\nd2\n    CacheRoot = \"cache/\"\n", "CFL-05026"},
      {"a PROXY_SSL requiring verification without CAs", "", "*PROXY_SSL\nps1\n    Verify = 2\n", "CFL-00554"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    run_out r = run(source(c.node_extra, c.sections));
    if (c.code[0] == '\0') {
      EXPECT_EQ(r.rc, 1) << c.what << " should pass; output:\n" << r.out;
    } else {
      EXPECT_EQ(r.rc, -1) << c.what << " should fail; output:\n" << r.out;
      // The code is searched with its brackets, so only a message header matches and not a longer
      // number. Other messages may stand beside it, as the row tests only that this one was
      // printed.
      EXPECT_NE(r.out.find(std::string("[") + c.code + "]"), std::string::npos)
          << c.what << " should print " << c.code << "; output:\n"
          << r.out;
    }
    // The fixture is renewed by hand because the framework does so only once per test. Without it
    // the records and errsw of one row would carry over into the next. The last SetUp() is matched
    // by the framework's own TearDown().
    TearDown();
    SetUp();
  }
}

// ---------------------------------------------------------------------------------------------
// Fields the pass fills.

TEST_F(CflCheck, NodePortsBecomeListenEntries) {
  // The list is split in order: 80 goes to entry 0 and 8080 to entry 1, and the entry after them
  // keeps a port of 0 or less, which marks the end.
  run_out r = run(source("Port = \"80,8080\""));
  ASSERT_EQ(r.rc, 1) << r.out;
  auto *n = rec<node_config_s>(SEC_NODE);
  EXPECT_EQ(n->listen[0].port, 80);
  EXPECT_EQ(n->listen[1].port, 8080);
  EXPECT_LE(n->listen[2].port, 0) << "one listen entry per port";
  EXPECT_EQ(n->listen_is_port, 1) << "the entries are marked as made from the ports";
  // The message is a warning: it is printed although the run returned 1.
  EXPECT_NE(r.out.find("[CFL-00368]"), std::string::npos) << "port 80 is privileged: " << r.out;
}

TEST_F(CflCheck, SslWithoutPortsListensOn443) {
  run_out r = run(source("SslFlag = Y,\n    SslName = \"ssl1\"", kSsl));
  ASSERT_EQ(r.rc, 1) << r.out;
  auto *n = rec<node_config_s>(SEC_NODE);
  EXPECT_EQ(n->listen[0].port, 443);
  // ssl_ind is the position of the named entry among the SSL records, so the single ssl1 is 0.
  EXPECT_EQ(n->ssl_ind, 0);
  EXPECT_NE(r.out.find("[CFL-00367]"), std::string::npos) << "a key without a pass-phrase dialog: " << r.out;
}

TEST_F(CflCheck, NoPortsAndNoSslListenOn80) {
  run_out r = run(source(""));
  ASSERT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(rec<node_config_s>(SEC_NODE)->listen[0].port, 80);
}

// A NODE that gives only its required keywords shows the defaults. The directory fields are stored
// with a closing slash, so code that appends a file name needs no separator, and tests must expect
// the slash even where the source has none.
TEST_F(CflCheck, NodeDirectoriesDefaultUnderOrvaneDir) {
  run_out r = run(source(""));
  ASSERT_EQ(r.rc, 1) << r.out;
  auto *n = rec<node_config_s>(SEC_NODE);
  EXPECT_EQ(std::string(n->docroot), dir_ + "/docs/");
  EXPECT_EQ(std::string(n->pathdir), dir_ + "/path/");
  EXPECT_EQ(std::string(n->usrlog_dir), dir_ + "/log/usrlog/");
  EXPECT_EQ(std::string(n->svrroot), dir_ + "/") << "an empty SvrRoot is the OrvaneDir";
  EXPECT_STREQ(n->nodename, "web1") << "an empty NodeName is the Name";
  EXPECT_STREQ(n->default_mimetype, "application/octet-stream") << "an unknown type is not served as a page";
  EXPECT_EQ(n->service_order, 1);
  EXPECT_EQ(n->default_charset[0], 1) << "an empty DefaultCharset stands for Off";
  EXPECT_GE(n->syslog_ind, 0) << "without SysLog the default system log is used";
}

TEST_F(CflCheck, GivenRelativePathsAreMadeAbsoluteAgainstOrvaneDir) {
  // One value of each kind: the relative web becomes the temporary directory plus /web/, while
  // /var/orv keeps its place and only gains the closing slash.
  run_out r = run(source("DocRoot = \"web\",\n    PathDir = \"/var/orv\""));
  ASSERT_EQ(r.rc, 1) << r.out;
  auto *n = rec<node_config_s>(SEC_NODE);
  EXPECT_EQ(std::string(n->docroot), dir_ + "/web/");
  EXPECT_STREQ(n->pathdir, "/var/orv/") << "absolute paths stay";
}

// v1 leaves its settings out to show inheritance, and v2 sets SslFlag to N to show that an
// explicit value wins. With SSL off, v2 must not pick up the node's SslName either.
TEST_F(CflCheck, AVhostInheritsTheNodesSsl) {
  run_out r =
      run(source("SslFlag = Y,\n    SslName = \"ssl1\",\n    KeepAliveTimeout = 20",
                 std::string(kSsl) + "*VHOST\nv1\n    HostName = \"a.example\",\n    Port = \"8443\"\n\n*VHOST\nv2\n"
                                     "    HostName = \"b.example\",\n    SslFlag = N,\n"
                                     "    Port = \"8080\",\n    TimeOut = 7\n"));
  ASSERT_EQ(r.rc, 1) << r.out;
  auto *v1 = rec<vhost_config_s>(SEC_VHOST, 0);
  EXPECT_EQ(v1->sslflag, 1) << "an unset SslFlag takes the node's";
  EXPECT_STREQ(v1->sslname, "ssl1") << "SslFlag Y without SslName takes the node's SSL entry";
  EXPECT_EQ(v1->ssl_ind, 0);
  EXPECT_EQ(v1->keepalive_timeout, 20) << "an unset KeepAliveTimeout takes the node's";
  EXPECT_EQ(std::string(v1->docroot), dir_ + "/docs/") << "an empty DocRoot takes the node's";
  auto *v2 = rec<vhost_config_s>(SEC_VHOST, 1);
  EXPECT_EQ(v2->sslflag, 0);
  EXPECT_EQ(v2->sslname[0], '\0');
  // The interval has to suit the shortest timeout of the node and its VHOSTs. The node's
  // KeepAliveTimeout of 20 already undercuts the default of 30, and v2's TimeOut of 7 then lowers
  // it to 7.
  EXPECT_EQ(rec<node_config_s>(SEC_NODE)->clichk_intval, 7) << "a smaller VHOST TimeOut lowers CliChkIntval";
}

// A timeout can lower the interval but not raise it: with CliChkIntval 5 and TimeOut 9 the result
// stays 5. The value 0 is exempt from the comparison, since it means off and not a very short
// interval.
TEST_F(CflCheck, CliChkIntvalFollowsTheTimeOutsUnlessSwitchedOff) {
  const struct {
    const char *keys;
    int want;
  } cases[] = {
      {"KeepAliveTimeout = 20", 20},                  // the default 30 is brought forward
      {"CliChkIntval = 0,\n    KeepAliveTimeout = 20", 0},  // 0 switches the client checks off
      {"CliChkIntval = 5,\n    TimeOut = 9", 5},
  };
  for (const auto &k : cases) {
    // rec() returns the first NODE in the list, so a record kept from the previous row would be
    // inspected in place of the new one. Freeing the sections is enough here, because the rows
    // create no files and can share a directory.
    cfl_free_sections();  // each row compiles a fresh file
    run_out r = run(source(k.keys, ""));
    ASSERT_EQ(r.rc, 1) << k.keys << r.out;
    EXPECT_EQ(rec<node_config_s>(SEC_NODE)->clichk_intval, k.want) << k.keys;
  }
}

// cgi1 sets only MinProc, so MaxProc has to follow it to 5; its plain default of 1, seen on cgi2,
// would put the maximum below the minimum, which the checks refuse with CFL-00036.
TEST_F(CflCheck, MinProcAloneGivesMaxProc) {
  run_out r = run(source("",
                         "*SVRGROUP\ncgig\n    SvrType = \"CGI\"\n\n*SERVER\ncgi1\n    SvgName = \"cgig\",\n"
                         "    MinProc = 5\n\n*SERVER\ncgi2\n    SvgName = \"cgig\"\n"));
  ASSERT_EQ(r.rc, 1) << r.out;
  auto *s1 = rec<svr_config_s>(SEC_SERVER, 0);
  EXPECT_EQ(s1->minproc, 5);
  EXPECT_EQ(s1->maxproc, 5);
  EXPECT_EQ(s1->max_zengine_count, 0) << "only ZSV servers keep engines";
  auto *s2 = rec<svr_config_s>(SEC_SERVER, 1);
  EXPECT_EQ(s2->minproc, 1);
  EXPECT_EQ(s2->maxproc, 1);
  EXPECT_EQ(s2->svrchktime, 0);
}

TEST_F(CflCheck, JavaPortsFollowTheServers) {
  // ZsvPort is set on purpose while the source has no SERVER at all, so an empty entry shows that
  // the port was removed and not merely left unset.
  run_out r = run(source("ZsvPort = 9100"));
  ASSERT_EQ(r.rc, 1) << r.out;
  EXPECT_LE(rec<node_config_s>(SEC_NODE)->zsv_listen[0].port, 0) << "without ZSV servers the Java port is dropped";
}

// The counterpart of the test above: one ZSV server and no ZsvPort. The port is then filled in
// with 9999, and the server gets defaults that the CGI servers of MinProcAloneGivesMaxProc do not
// have, such as a check time of 60 where they have 0.
TEST_F(CflCheck, ZsvServersListenForEnginesOn9999) {
  run_out r = run(source("", "*SVRGROUP\nzg\n    SvrType = \"ZSV\"\n\n*SERVER\nz1\n    SvgName = \"zg\"\n"));
  ASSERT_EQ(r.rc, 1) << r.out;
  auto *n = rec<node_config_s>(SEC_NODE);
  EXPECT_EQ(n->zsv_listen[0].port, 9999);
  EXPECT_EQ(n->zsv_listen_is_zsvport, 1);
  auto *s = rec<svr_config_s>(SEC_SERVER);
  EXPECT_EQ(s->svrchktime, 60) << "ZSV servers are checked every 60 seconds by default";
  EXPECT_EQ(s->keepalive_timeout, 60);
  EXPECT_EQ(s->max_zengine_count, 64);
}

TEST_F(CflCheck, AReportedMessageFailsTheRunButThePassGoesOn) {
  run_out r = run(source("", "*PROXY_SSL\nps1\n    Verify = 2\n"));
  EXPECT_EQ(r.rc, -1);
  // The position is kept so that the next search starts there: CFL-00368 has to come after the
  // error, which proves that the pass went on. It appears because a node without ports listens on
  // the privileged port 80.
  const size_t reported = r.out.find("[CFL-00554]");
  ASSERT_NE(reported, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[CFL-00368]", reported), std::string::npos) << "the summary still runs: " << r.out;
}

// A relative path is made absolute in its 256-byte field: a joined path of up to 255 characters
// is stored whole, a longer one is refused with the keyword's name rather than cut into a path
// that names another file. An absolute value is bounded by the reader already.
TEST_F(CflCheck, JoinedPathsFitTheirFieldOrAreRefused) {
  // Describes one path keyword. The members are plain function pointers, which is why the lambdas
  // below capture nothing; stored() can still call rec(), as that is a static member. It reads the
  // live sections, so it may be called only after a successful run().
  struct Kind {
    const char *keyword;
    bool dir;  // a directory keyword: the value ends in "/"
    std::string (*node_extra)(const std::string &value);
    std::string (*sections)(const std::string &value);
    const char *(*stored)();
  };
  // Fills whichever of the two builders a keyword does not need: each value goes either into the
  // NODE or into a section of its own.
  auto none = [](const std::string &) { return std::string(); };
  const Kind kinds[] = {
      {"FileName", false, none,
       [](const std::string &v) { return "*LOGGING\nl1\n    Format = \"common\",\n    FileName = \"" + v + "\"\n"; },
       [] { return (const char *)rec<log_config_s>(SEC_LOGGING)->filename; }},
      {"AppDir", true, [](const std::string &v) { return "AppDir = \"" + v + "\""; }, none,
       [] { return (const char *)rec<node_config_s>(SEC_NODE)->appdir; }},
      {"UserFile", false, none,
       [](const std::string &v) { return "*AUTHENT\na1\n    Type = Basic,\n    UserFile = \"" + v + "\"\n"; },
       [] { return (const char *)rec<authent_config_s>(SEC_AUTHENT)->userfile; }},
      {"CertificateKeyFile", false, none,
       [](const std::string &v) {
         return "*SSL\nssl1\n    CertificateFile = \"/c/a.pem\",\n    CertificateKeyFile = \"" + v + "\"\n";
       },
       [] { return (const char *)rec<ssl_config_s>(SEC_SSL)->ssl_keylist[0].szFilePath; }},
      {"CacheRoot", true, none, [](const std::string &v) { return "*DISK_CACHE\nd1\n    CacheRoot = \"" + v + "\"\n"; },
       [] { return (const char *)rec<disk_cache_config_s>(SEC_DISK_CACHE)->cacheroot; }},
  };
  struct Row {
    const char *what;
    bool relative;
    int length;  // characters of the stored path (joined to the root when relative); 0: the
                 // longest value the reader takes, joined
    const char *code;  // "" passes
  } rows[] = {
      {"relative, just under", true, 254, ""},
      {"relative, at the limit", true, 255, ""},
      {"relative, over the limit", true, 256, "CFL-00620"},
      {"relative, longest value", true, 0, "CFL-00620"},
      {"absolute, at the limit", false, 255, ""},
      {"absolute, over the limit", false, 256, "CFL-00088"},
  };
  for (const Kind &k : kinds) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(k.keyword) + ", " + row.what);
      // Renewed at the start of a row because passing rows leave the body early through continue.
      // It also has to come before prefix is built, since SetUp() gives dir_ a new name.
      TearDown();
      SetUp();
      const std::string prefix = row.relative ? dir_ + "/" : "/";
      // A length of 0 asks for a value of 255 characters, the most the reader takes. With a
      // directory name of 19 characters the prefix has 20, so the joined path would have 275.
      const size_t length = row.length != 0 ? static_cast<size_t>(row.length) : prefix.size() + 255;
      const size_t n = length - prefix.size();
      // n counts the characters after the prefix, with the last one reserved for the slash or q.
      // For a stored length of 255 and a prefix of 20, n is 235: 234 times p and one closing
      // character. The value is a single path component, so the parent of a CacheRoot is the
      // temporary directory or the root, and the missing-parent check CFL-05033 does not
      // interfere.
      const std::string value = (row.relative ? "" : "/") + std::string(n - 1, 'p') + (k.dir ? "/" : "q");
      const std::string stored = row.relative ? dir_ + "/" + value : value;
      // Guards the arithmetic above; a value one character off would test the wrong side of the
      // limit.
      ASSERT_EQ(stored.size(), length);
      run_out r = run(source(k.node_extra(value), k.sections(value)));
      if (row.code[0] == '\0') {
        ASSERT_EQ(r.rc, 1) << r.out;
        EXPECT_EQ(std::string(k.stored()), stored);
        continue;
      }
      EXPECT_EQ(r.rc, -1) << r.out;
      // The two refusals come from different steps. The joined path is measured by the checks,
      // whose message gives the keyword and the full path. An absolute value of 256 characters is
      // already stopped by the reader, which knows only the string's length. The text for the
      // first ends at line= so that the test does not depend on where the keyword stands.
      const std::string want =
          std::string("[") + row.code + "] " +
          (row.code == std::string("CFL-00620")
               ? std::string(k.keyword) + " (" + stored + ") is too long. The maximum number of characters is 255. line="
               : std::string("Configuration parse error. String value (256 characters) is too long."));
      EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
  }
}

TEST_F(CflCheck, ARelativeCacheRootLiesUnderOrvaneDir) {
  run_out r = run(source("", "*DISK_CACHE\nd1\n    CacheRoot = \"cache\"\n"));
  ASSERT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(std::string(rec<disk_cache_config_s>(SEC_DISK_CACHE)->cacheroot), dir_ + "/cache/");
}

// Only the switch and a page count are given. The count of 1 is corrected to 2 with message
// CFL-00482 and the run still passes; the remaining limits show the values used when their
// keywords are left out.
TEST_F(CflCheck, DosBlockTakesItsDefaults) {
  run_out r = run(source("DOSBlock = Y,\n    DOSBlockPageCount = 1"));
  ASSERT_EQ(r.rc, 1) << r.out;
  auto *n = rec<node_config_s>(SEC_NODE);
  EXPECT_EQ(n->dos_block, 1);
  EXPECT_EQ(n->dos_block_page_count, 2) << "a page count of 1 becomes 2";
  EXPECT_NE(r.out.find("[CFL-00482]"), std::string::npos);
  EXPECT_EQ(n->dos_block_site_count, 50);
  EXPECT_EQ(n->dos_block_table_size, 3097);
  EXPECT_EQ(n->dos_block_period, 30);
}

TEST_F(CflCheck, ReusePortStaysOnWhereTheSocketTakesIt) {
  run_out r = run(source("ReusePortFlag = Y"));
  ASSERT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(rec<node_config_s>(SEC_NODE)->reuseportflag, 1) << r.out;
  // The flag and the absent message are checked together, so a run that complains about the option
  // but leaves the flag set fails as well.
  EXPECT_EQ(r.out.find("[CFL-05012]"), std::string::npos);
}

TEST_F(CflCheck, ARedirectWithoutStatusRedirectsWith302) {
  run_out r = run(source("", "*URI\nu1\n    Uri = \"/a/\",\n    SvrType = \"HTML\",\n    Redirect = \"http://x/\"\n"));
  ASSERT_EQ(r.rc, 1) << r.out;
  EXPECT_EQ(rec<uri_config_s>(SEC_URI)->redirect_status, 302);
}

// p1 names its group and gives no prefixes, so both must come from g1. A member that gives a
// PathPrefix different from its group's is refused with CFL-00535 in the table above.
TEST_F(CflCheck, AGroupMemberTakesTheGroupsPrefixes) {
  run_out r = run(source("",
                         "*REVERSE_PROXY_GROUP\ng1\n    PathPrefix = \"/app/\",\n    ServerPathPrefix = \"/\"\n\n"
                         "*REVERSE_PROXY\np1\n    ReverseProxyGroupName = \"g1\",\n"
                         "    ServerAddress = \"127.0.0.1:9000\"\n"));
  ASSERT_EQ(r.rc, 1) << r.out;
  auto *p = rec<reverse_proxy_config_s>(SEC_REVERSE_PROXY);
  EXPECT_STREQ(p->path_prefix, "/app/");
  EXPECT_STREQ(p->server_path_prefix, "/");
  auto *g = rec<reverse_proxy_group_config_s>(SEC_REVERSE_PROXY_GROUP);
  EXPECT_EQ(g->rproxy_entries, 1);
  // The group refers to its members by the proxy's own number, not by a pointer, so the two must
  // agree.
  EXPECT_EQ(g->rproxy_no[0], p->no);
}

TEST_F(CflCheck, LogFileNamesWithoutPlaceholdersOnlyWarn) {
  run_out r = run(source("", "*LOGGING\nl1\n    Format = \"common\",\n    FileName = \"log/access.log\"\n"));
  ASSERT_EQ(r.rc, 1) << r.out;
  EXPECT_NE(r.out.find("[CFL-00356]"), std::string::npos) << r.out;
  // The suggestion is built from the configured name, with the placeholders put before the
  // extension: access.log becomes access_%Y%%M%%D%.log. The stored name itself stays without them.
  EXPECT_NE(r.out.find("access_%Y%%M%%D%.log"), std::string::npos) << "the example shows the placeholders: " << r.out;
  EXPECT_EQ(std::string(rec<log_config_s>(SEC_LOGGING)->filename), dir_ + "/log/access.log");
}

// ---------------------------------------------------------------------------------------------
// Rule files named by URLRewriteConfig.

TEST_F(CflCheck, RuleFilesAreCheckedWithTheHandlersParser) {
  struct {
    const char *what;
    const char *rules;
    std::vector<const char *> codes;  // in output order; empty: passes
  } cases[] = {
      {"a -f condition passes", "RewriteCond %{REQUEST_FILENAME} -f\nRewriteRule ^/a$ /b [L]\n", {}},
      {"a -s condition fails", "RewriteCond %{REQUEST_FILENAME} -s\nRewriteRule ^/a$ /b\n", {"CFL-00415", "CFL-00486"}},
      {"an unknown command fails", "# rules\nRewriteMap m txt:/x\n", {"CFL-00488"}},
      {"-d with NC fails", "RewriteCond %{X} -d [NC]\nRewriteRule a b\n", {"CFL-00414", "CFL-00486"}},
      {"a bad rule pattern fails", "RewriteRule ^(a /b\n", {"CFL-00419", "CFL-00487"}},
      {"an unknown rule flag fails", "RewriteRule ^a /b [XX]\n", {"CFL-00417", "CFL-00487"}},
      {"bad flag brackets fail", "RewriteCond %{X} y NC]\nRewriteRule a b\n", {"CFL-00410", "CFL-00486"}},
      {"a command without arguments fails", "RewriteRule\n", {"CFL-00485"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each row, because the SetUp() at the end of the loop moves to an empty
    // directory.
    write_file("rules.conf", c.rules);
    run_out r = run(source("URLRewrite = Y,\n    URLRewriteConfig = \"rules.conf\""));
    if (c.codes.empty()) {
      EXPECT_EQ(r.rc, 1) << r.out;
      EXPECT_EQ(std::string(rec<node_config_s>(SEC_NODE)->url_rewrite_config), dir_ + "/rules.conf")
          << "the rule file is made absolute against OrvaneDir";
    } else {
      EXPECT_EQ(r.rc, -1) << r.out;
      size_t at = 0;
      for (const char *code : c.codes) {
        // Each search starts where the previous code was found, so the codes must appear in the
        // listed order. The codes within a row are distinct.
        size_t found = r.out.find(std::string("[") + code + "]", at);
        EXPECT_NE(found, std::string::npos) << code << " (in order) in:\n" << r.out;
        if (found != std::string::npos) at = found;
      }
      EXPECT_NE(r.out.find(dir_ + "/rules.conf"), std::string::npos) << "messages name the file:\n" << r.out;
    }
    TearDown();
    SetUp();
  }
}

// Runs without the fixture, since the function needs only a path and no parsed sections. It
// therefore selects the compiler's log profile itself, so that messages are printed in the form
// the test compares.
TEST(CflCheckRules, AMissingRuleFileIsRefused) {
  ovlog_set_profile(OVLOG_PROFILE_COMPILER, -1);
  std::string out = ovtest::capture_stdout([&] {
    EXPECT_EQ(cfl_check_url_rewrite_config("/nonexistent/rules.conf"), -1);
  });
  EXPECT_NE(out.find("[CFL-00409] Cannot open URLRewriteConfig file. file=/nonexistent/rules.conf "), std::string::npos)
      << out;
  EXPECT_NE(out.find("errno="), std::string::npos) << "the message carries the errno text: " << out;
  // There is no TearDown() here to clear the global, and a leftover value would make later tests
  // fail.
  errsw = 0;
}

// ---------------------------------------------------------------------------------------------

TEST(CflCheckLogName, DatePlaceholdersAreFound) {
  struct {
    const char *name;
    int expect;
  } cases[] = {
      {"access_%Y%%M%%D%.log", 1},
      {"a_%h%.log", 1},
      {"a_%s%", 1},
      {"access.log", 0},
      {"a_%Y.log", 0},
      {"a_%x%.log", 0},
      {"%%", 0},
      {"a_%Y", 0},
      {"%m%", 1},
      {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(check_log_format_string(c.name), c.expect) << c.name;
}

// A lookup of a missing name in a full service table would never end, so the table must keep a
// free slot: a SERVICE count equal to the table size is refused too.
TEST_F(CflCheck, TheServiceTableKeepsAFreeSlot) {
  FILE *fp = std::tmpfile();
  std::fputs(
      source("", "*SERVICE\ns1\n    SvrName = \"workerthread\"\n\n*SERVICE\ns2\n    SvrName = \"workerthread\"\n")
          .c_str(),
      fp);
  std::rewind(fp);
  // A failed ASSERT inside the lambda leaves only the lambda, so the output check after it still
  // runs.
  std::string out = ovtest::capture_stdout([&] {
    // Only the reader runs, so the count covers exactly the two SERVICE records written here;
    // binding could add implicit ones for URIs.
    ASSERT_EQ(cfl_parse(fp), 1);
    std::fclose(fp);
    auto *d = rec<domain_config_s>(SEC_DOMAIN);
    // The limit is changed in the parsed DOMAIN record, which lets one source serve three table
    // sizes. Two services pass with 3 slots, as one stays free, and are refused with 2 and with 1.
    d->maxsvc = 3;
    EXPECT_EQ(cfl_check_service_count(), 1) << "2 services in a table of 3";
    d->maxsvc = 2;
    EXPECT_EQ(cfl_check_service_count(), -1) << "2 services in a table of 2";
    d->maxsvc = 1;
    EXPECT_EQ(cfl_check_service_count(), -1);
  });
  EXPECT_NE(out.find("[CFL-00019] Too many SERVICE sections (2) are defined. The maximum number allowed is 2."),
            std::string::npos)
      << out;
}

}  // namespace
