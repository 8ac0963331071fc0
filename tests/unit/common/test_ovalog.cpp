// Access-log records and delivery over a small synthetic configuration image: level choice,
// conditions, the handler's buffers, files reopened on a version change under the process-shared
// semaphore of segment 3, delivery to a fake manager, trace records and the virtual-host choice.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kivc.h"
#include "ovalog.h"
#include "ovconfig.h"
#include "ovhttp_map.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovshm.h"
#include "test_ovalog_util.h"
#include "test_ovlog_util.h"

using alogtest::Reply;
using alogtest::Req;

namespace {

// The fixture builds a small configuration in ordinary memory, points the global _shmc at it, and
// keeps the log-file table in a shared mapping so that a forked child can play the manager. A test
// edits that image, calls start(), which works out the levels in use, and then logs for client 7.
// _log_httpmsg collects records in the alog_msg buffers, and wtask_request_accesslog moves them to
// the files named in seg3_ or to the channel in mox_tprocp. Results are read back from the files,
// so nothing is visible before the flush. The globals outlive a test, which is why SetUp and
// TearDown both put them back.
constexpr int kLogs = 6;

// One client shared by the tests of the process and known under index 7 alone; another index gets
// null from lookup_client. What a test sets here lasts until the next SetUp replaces it.
kivc_t test_client{};
kivc_t *lookup_client(int clii) { return clii == 7 ? &test_client : nullptr; }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa", at 0 and at 1.
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// _shmc keeps raw pointers into the vectors held here, so a test may change their elements but
// must not resize them after SetUp.
class Alog : public ::testing::Test {
 protected:
  // The containers get their final size first and their addresses go into _shmc afterwards;
  // growing one later would leave _shmc pointing at freed storage.
  void SetUp() override {
    node_ = std::make_unique<node_info_t>();
    vhosts_.resize(2);
    svgs_.resize(2);
    rps_.resize(2);
    logs_.resize(kLogs);
    // The count must agree with logs_.size(). It also sets the size of the buffer pool, which is
    // kLogs * ALOG_SLOTS_PER_LOG entries once the first record is made.
    sys_.log_count = kLogs;
    sys_.reverse_proxy_count = 2;
    node_->vhost_count = 2;
    node_->svg_count = 2;
    // Fresh records are zero-filled and 0 is a valid log index, so without this step each level
    // would refer to log 0. The value -1 marks an unused entry.
    clear_list(node_->log_ind);
    for (auto &v : vhosts_) clear_list(v.log_ind);
    for (auto &s : svgs_) clear_list(s.log_ind);
    for (int i = 0; i < 2; i++) {
      clear_list(rps_[i].log_ind);
      // The level choice goes by this number, so it has to equal the position in rps_. AlogLevel
      // uses a record numbered 7 to show what happens when it is out of range.
      rps_[i].no = i;
    }
    for (int i = 0; i < kLogs; i++) {
      snprintf(logs_[i].name, sizeof logs_[i].name, "log%d", i);
      // With status 200 and path /a.html this format gives "200 /a.html" and a newline, 12 bytes.
      // The lengths 12 and 24 expected further down come from here.
      strcpy(logs_[i].format, "%s %U");
    }
    _shmc = shm_config_t{};
    _shmc.sysinfo = &sys_;
    _shmc.node = node_.get();
    _shmc.vhost = vhosts_.data();
    _shmc.svg = svgs_.data();
    _shmc.reverse_proxy = rps_.data();
    _shmc.log = logs_.data();

    // Segment 3's access-log table in process-shared memory, as the manager lays it out.
    seg3_ = static_cast<logfile_stat *>(
        mmap(nullptr, sizeof(logfile_stat) * kLogs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // MAP_SHARED with MAP_ANONYMOUS makes a forked child work on the same pages. In private memory
    // the child's new path and version would stay invisible to this process.
    ASSERT_NE(seg3_, MAP_FAILED);
    for (int i = 0; i < kLogs; i++) {
      // The second argument, 1, lets processes share the semaphore and the third leaves it free,
      // so that the publish below can take it at once.
      ASSERT_EQ(sem_init(&seg3_[i].lock, 1, 1), 0);
      // Each log starts at version 0 with an existing, empty file, so tests judge a file by its
      // content and not by its presence.
      publish(i, path(i, 0), 0);
    }
    _shms = shm_stat_t{};
    _shms.logfile = seg3_;

    // The release comes before the overwrite because it needs the values the previous test left in
    // the client; afterwards it would see only zeros.
    kivc_req_release(&test_client);
    test_client = kivc_t{};
    test_client.http_status = 200;
    // Zero is a real group number, so "no group" has to be -1. Left at 0, the client would be
    // logged by server group 0 whenever that group has logs.
    test_client.svgno = -1;
    test_client.diri = -1;
    test_client.vhosti = -1;
    _ovalog_get_kivc = lookup_client;
    verboseLogMode = 0;

    req_.remote("192.0.2.7").local("127.0.0.1", 8080);
    req_.rqline("GET /a.html HTTP/1.1").uri(KIVP_URI_PATH, "/a.html");
    // Trace records print this number in hexadecimal, as the "ab" that the intermediate records
    // are matched against.
    req_.hp->seqno = 0xab;
  }

  void TearDown() override {
    // The reset runs first, while the shared table is still mapped and _shmc still points at live
    // data. The semaphores go next, since they live inside the mapping that munmap removes.
    _ovalog_reset();
    for (int i = 0; i < kLogs; i++) sem_destroy(&seg3_[i].lock);
    munmap(seg3_, sizeof(logfile_stat) * kLogs);
    _shms = shm_stat_t{};
    _shmc = shm_config_t{};
    _ovalog_get_kivc = nullptr;
    mox_tprocp = nullptr;
    verboseLogMode = 0;
  }

  // A level holds at most five log references, and this marks all five as unused.
  static void clear_list(int32_t *list) {
    for (int k = 0; k < 5; k++) list[k] = -1;
  }

  // The version is part of the name, so a rotation gives a different file: log 2 at version 1 is
  // "log2.1" in the test's directory.
  std::string path(int log, int version) const {
    return dir_.path() + "/log" + std::to_string(log) + "." + std::to_string(version);
  }

  // What the manager does after it opened a log's file: path and version under the semaphore.
  void publish(int log, const std::string &file, int version, bool create = true) {
    // The file exists before its version is published, since a writer only opens files and does
    // not create them. Passing false for create leaves the file missing or names a device such as
    // /dev/full.
    if (create) close(open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644));
    // Path and version change within one hold of the semaphore, so a reader that takes it too
    // cannot pair the new version with the old path.
    sem_wait(&seg3_[log].lock);
    snprintf(seg3_[log].filename, sizeof seg3_[log].filename, "%s", file.c_str());
    seg3_[log].version = version;
    sem_post(&seg3_[log].lock);
  }

  // The default reads the version 0 file; after a rotation the version has to be passed, or the
  // old file is looked at.
  std::string file(int log, int version = 0) const { return ovtest::read_file(path(log, version)); }

  // Call this after filling the log_ind lists, because htlog_type is computed here from the levels
  // that have logs. Formats may still change later, as they are read for each record.
  void start() { ASSERT_EQ(_init_htlog(), 1); }

  // One finished request through the handler path, then the periodic flush.
  int log_and_flush(header_t *rhp, header_t *ohp = nullptr) {
    // The result describes making the record, not writing it: the flush on the next line has no
    // part in the returned value.
    const int r = _log_httpmsg(7, rhp, ohp);
    wtask_request_accesslog();
    return r;
  }

  // The files that received something, as a bit set of log indexes.
  int written() const {
    // Looks at version 0 files only. Records in logs 1 and 3 give 2 | 8 = 10, so comparing with a
    // single bit also proves that the other files stayed empty.
    int bits = 0;
    for (int i = 0; i < kLogs; i++)
      if (!file(i).empty()) bits |= 1 << i;
    return bits;
  }

  ovtest::TempDir dir_;
  system_info_t sys_{};
  std::unique_ptr<node_info_t> node_;
  std::vector<vhost_info_t> vhosts_;
  std::vector<svg_info_t> svgs_;
  std::vector<reverse_proxy_info_t> rps_;
  std::vector<log_info_t> logs_;
  logfile_stat *seg3_ = nullptr;
  Req req_;
};

TEST_F(Alog, NodeWithoutLoggingReferencesWritesNothing) {
  start();
  EXPECT_EQ(htlog_type, 0);
  EXPECT_EQ(log_and_flush(req_.hp), 1);
  // The pool is allocated by the first record that needs it, so a null pointer shows that the call
  // returned 1 without choosing a log.
  EXPECT_EQ(alog_msg, nullptr) << "no buffer may be taken when no log applies";
  EXPECT_EQ(written(), 0);
}

TEST_F(Alog, LevelsPresentAreComputedAtStart) {
  node_->log_ind[0] = 0;
  svgs_[1].log_ind[0] = 2;
  start();
  EXPECT_EQ(htlog_type, HTLOG_NODE | HTLOG_SVRGROUP);
  // The levels are computed once per start, so the state has to be reset before a second start can
  // see the changed lists.
  _ovalog_reset();
  vhosts_[0].log_ind[0] = 1;
  rps_[1].log_ind[0] = 3;
  start();
  // The node and server-group references from the first half are still in place, so the two new
  // levels join them and do not replace them.
  EXPECT_EQ(htlog_type, HTLOG_NODE | HTLOG_VHOST | HTLOG_SVRGROUP | HTLOG_RPROXY);
}

// One choice of level: what the client and the request refer to, and the single log that must
// receive the record.
struct LevelCase {
  const char *name;
  int rp;      // reverse-proxy record of the client: -2 none, else its index (no)
  int svgno;   // client's server-group number
  int vhosti;  // request's virtual host
  int expected_log;
};

class AlogLevel : public Alog, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(AlogLevel, FirstLevelWithLogsWins) {
  const LevelCase &c = GetParam();
  // Each level gets a log of its own in record 0, so the number of the written file tells which
  // level was chosen. Record 1 of each kind stays without logs to test the fall to the next level.
  node_->log_ind[0] = 0;
  vhosts_[0].log_ind[0] = 1;
  svgs_[0].log_ind[0] = 2;
  rps_[0].log_ind[0] = 3;
  reverse_proxy_info_t stray{};
  stray.no = 7;  // beyond the reverse proxies of the image
  // Index 7 takes a separate record, since rps_ has two entries and rps_[7] would lie outside the
  // vector. Values below zero leave the client without a reverse proxy.
  if (c.rp == 7)
    test_client.rpinfo = &stray;
  else if (c.rp >= 0)
    test_client.rpinfo = &rps_[c.rp];
  test_client.svgno = c.svgno;
  // The virtual host is a property of the request header, while the group number and the reverse
  // proxy belong to the client.
  req_.hh->vhosti = c.vhosti;
  start();
  EXPECT_EQ(log_and_flush(req_.hp), 1);
  EXPECT_EQ(written(), 1 << c.expected_log) << c.name;
  EXPECT_EQ(file(c.expected_log), "200 /a.html\n") << c.name;
}

// The order tried is reverse proxy, server group, virtual host, node. In the second row proxy 1
// exists but has no logs, so group 0 and its log 2 win. Group number 0x30000 has zero in its low
// 16 bits and again means group 0. Virtual host 5 does not exist among two, so the record goes to
// the node's log 0.
INSTANTIATE_TEST_SUITE_P(
    Table, AlogLevel,
    ::testing::Values(LevelCase{"reverse proxy beats every other level", 0, 0, 0, 3},
                      LevelCase{"reverse proxy without logs falls to the server group", 1, 0, 0, 2},
                      LevelCase{"reverse-proxy index out of range is ignored", 7, -1, 0, 1},
                      LevelCase{"server group beats the virtual host", -2, 0, 0, 2},
                      LevelCase{"only the low 16 bits of the group number count", -2, 0x30000, 0, 2},
                      LevelCase{"group without logs falls to the virtual host", -2, 1, 0, 1},
                      LevelCase{"no group: virtual host", -2, -1, 0, 1},
                      LevelCase{"virtual host without logs falls to the node", -2, -1, 1, 0},
                      LevelCase{"virtual host out of range falls to the node", -2, -1, 5, 0},
                      LevelCase{"nothing chosen: the node", -2, -1, -1, 0}));

TEST_F(Alog, FiveLogsOnOneLevelAreAllWrittenToTheirOwnFiles) {
  for (int k = 0; k < 5; k++) vhosts_[1].log_ind[k] = k;
  // The node's own log 5 must stay empty. The expected 0x1f has bits 0 to 4 set, and a record in
  // log 5 would add 32.
  node_->log_ind[0] = 5;
  req_.hh->vhosti = 1;
  start();
  EXPECT_EQ(log_and_flush(req_.hp), 1);
  EXPECT_EQ(written(), 0x1f);
  for (int k = 0; k < 5; k++) EXPECT_EQ(file(k), "200 /a.html\n") << "log " << k;
}

TEST_F(Alog, InternalAndMissingRequests) {
  node_->log_ind[0] = 0;
  start();
  // The result tells three cases apart: 0 for an internal request that is skipped, -1 for a
  // missing request and 1 for the normal path, even when a condition keeps the record out.
  req_.hp->msgtype = INTERNAL_REQUEST;
  EXPECT_EQ(log_and_flush(req_.hp), 0);
  ovtest::StdoutCapture cap;
  EXPECT_EQ(_log_httpmsg(7, nullptr, nullptr), -1);
  EXPECT_NE(cap.take().find("[COM-00154] Trying to create an access log, but the request message is null. clii=7 "),
            std::string::npos);
  EXPECT_EQ(written(), 0);
}

TEST_F(Alog, ContextComesFromTheClientAndTheReply) {
  node_->log_ind[0] = 0;
  strcpy(logs_[0].format, "%s %b %S %z %{k}n");
  Reply reply("HTTP/1.1 404 Not Found\r\n\r\n", "0123456789", 404);
  test_client.http_status = 404;
  test_client.clitype = KIVC_CLITYPE_TLS;
  // The arguments are the sizes before and after compression: 200 down to 50 saves 150 of 200,
  // printed as 75%. The TLS client type set above is what makes %S print https.
  ASSERT_EQ(kivc_set_compress_bytes(&test_client, 200, 50), 1);
  start();
  EXPECT_EQ(log_and_flush(req_.hp, reply.hp), 1);
  EXPECT_EQ(file(0), "404 10 https 50//200(75%) -\n");
  // The reply belongs to the caller and is destroyed at the end of the test, so a pointer kept in
  // the global context would dangle.
  EXPECT_EQ(gv_ohp, nullptr) << "the reply must not stay in the context";
}

// One logging condition with one request. An env text combined with option 4 logs when the
// variable is set and with option 8 when it is not; option 12 logs nothing, and option 0 makes the
// text no condition at all.
struct CondCase {
  const char *name;
  const char *env;
  int option;
  const char *exclude;  // entries separated by '|'
  const char *path;
  const char *header;        // "Name: value" or null
  int ssl_slot;              // TLS slot to fill, -1 none
  bool logged;
};

class AlogCondition : public Alog, public ::testing::WithParamInterface<CondCase> {};

TEST_P(AlogCondition, LogsOnlyWhatTheConditionsAllow) {
  const CondCase &c = GetParam();
  node_->log_ind[0] = 0;
  strcpy(logs_[0].env, c.env);
  logs_[0].option = c.option;
  size_t pos = 0;
  // The configuration stores the extensions one after another, each ended by a zero byte.
  // "jpg|gif" becomes "jpg", zero, "gif", and the zero-filled rest of the array ends the list.
  for (const char *p = c.exclude; *p != '\0'; p++) logs_[0].exclude_by_ext[pos++] = *p == '|' ? '\0' : *p;
  Req r;
  r.remote("192.0.2.7").rqline("GET x HTTP/1.1").uri(KIVP_URI_PATH, c.path);
  if (c.header != nullptr) {
    std::string h = c.header;
    const size_t colon = h.find(':');
    const std::string name = h.substr(0, colon), value = h.substr(colon + 2);
    // Referer and Content-Length have fixed slots in the request, while other names are added as
    // named headers. Names that begin with "?" are no headers at all: they fill the query, the
    // user with its scheme, or the path as first received.
    if (name == "Referer")
      r.shdr(KIVP_SHDR_REFERER, value.c_str());
    else if (name == "Content-Length")
      r.shdr(KIVP_SHDR_CONTENT_LENGTH, value.c_str());
    else if (name == "?query")
      r.uri(KIVP_URI_QUERY, value.c_str());
    else if (name == "?basic")
      r.uri(KIVP_URI_AUTH_SCHEME, "basic").uri(KIVP_URI_USER, value.c_str());
    else if (name == "?digest")
      r.uri(KIVP_URI_AUTH_SCHEME, "Digest").uri(KIVP_URI_USER, value.c_str());
    else if (name == "?rewritten")
      r.hh->orig_uri[0] = r.put(value.c_str());
    else
      r.dhdr(name.c_str(), value.c_str());
  }
  // The key-size slot holds the number itself; the other slots hold what put() returns for a
  // stored string.
  if (c.ssl_slot >= 0) r.hh->ssl_env_vars[c.ssl_slot] = c.ssl_slot == KIVP_SSL_ENV_KEYSIZE ? 256 : r.put("x");
  start();
  // A record held back by a condition still counts as handled, so the call returns 1 in each row
  // and only the file shows the difference.
  EXPECT_EQ(log_and_flush(r.hp), 1);
  EXPECT_EQ(!file(0).empty(), c.logged) << c.name;
}

// A name after HTTP_ is matched with "_" read as "-": HTTP_X_TRACE finds X-Trace but not X_Trace.
// SSL_ and HTTPS_ names ignore request headers of the same name; the SSL_ ones are read from the
// TLS slots. A variable that cannot be set, such as PATH_INFO, logs nothing with option 4 and
// everything with option 8. Extensions are compared whole, with case, and on the path before
// rewriting, so /a.html rewritten from /old.gif is excluded by "gif".
INSTANTIATE_TEST_SUITE_P(
    Table, AlogCondition,
    ::testing::Values(
        CondCase{"Env=HTTP_REFERER with a Referer", "HTTP_REFERER", 4, "", "/a.html", "Referer: http://r/", -1, true},
        CondCase{"Env=HTTP_REFERER without one", "HTTP_REFERER", 4, "", "/a.html", nullptr, -1, false},
        CondCase{"Env=!HTTP_REFERER without one", "HTTP_REFERER", 8, "", "/a.html", nullptr, -1, true},
        CondCase{"Env=http_x_trace names X-Trace", "http_x_trace", 4, "", "/a.html", "X-Trace: 1", -1, true},
        CondCase{"Env=HTTP_X_TRACE is not X_TRACE", "HTTP_X_TRACE", 4, "", "/a.html", "X_Trace: 1", -1, false},
        CondCase{"Env=!Image skips images", "Image", 8, "", "/a.gif", nullptr, -1, false},
        CondCase{"Env=!Image logs pages", "image", 8, "", "/a.html", nullptr, -1, true},
        CondCase{"Env=Image logs images", "IMAGE", 4, "", "/pics/a.png", nullptr, -1, true},
        CondCase{"Env=Image skips pages", "Image", 4, "", "/a.html", nullptr, -1, false},
        CondCase{"Env=PATH_INFO never logs", "PATH_INFO", 4, "", "/a.html", nullptr, -1, false},
        CondCase{"Env=!PATH_INFO always logs", "PATH_INFO", 8, "", "/a.html", nullptr, -1, true},
        CondCase{"Env=REQUEST_METHOD is always set", "request_method", 4, "", "/a.html", nullptr, -1, true},
        CondCase{"Env=!REQUEST_METHOD never logs", "REQUEST_METHOD", 8, "", "/a.html", nullptr, -1, false},
        CondCase{"mode 12 writes nothing", "REQUEST_METHOD", 12, "", "/a.html", nullptr, -1, false},
        CondCase{"Env text without a mode is not a condition", "PATH_INFO", 0, "", "/a.html", nullptr, -1, true},
        CondCase{"Env=QUERY_STRING with a query", "QUERY_STRING", 4, "", "/a.html", "?query: a=1", -1, true},
        CondCase{"Env=QUERY_STRING without one", "QUERY_STRING", 4, "", "/a.html", nullptr, -1, false},
        CondCase{"Env=CONTENT_LENGTH", "CONTENT_LENGTH", 4, "", "/a.html", "Content-Length: 5", -1, true},
        CondCase{"Env=REMOTE_USER with Basic", "REMOTE_USER", 4, "", "/a.html", "?basic: bob", -1, true},
        CondCase{"Env=REMOTE_USER with Digest", "REMOTE_USER", 4, "", "/a.html", "?digest: bob", -1, false},
        CondCase{"Env=AUTH_TYPE", "AUTH_TYPE", 4, "", "/a.html", "?digest: bob", -1, true},
        CondCase{"Env=REMOTE_IDENT never", "REMOTE_IDENT", 4, "", "/a.html", nullptr, -1, false},
        CondCase{"unknown variable is never set", "NO_SUCH_VAR", 8, "", "/a.html", nullptr, -1, true},
        CondCase{"Env=SSL_CIPHER from the TLS slot", "SSL_CIPHER", 4, "", "/a.html", nullptr, KIVP_SSL_ENV_CIPHER, true},
        CondCase{"Env=SSL_CIPHER ignores a client header", "SSL_CIPHER", 4, "", "/a.html", "SSL_CIPHER: forged", -1,
                 false},
        CondCase{"Env=!SSL_CLIENT_CERT ignores a client header", "SSL_CLIENT_CERT", 8, "", "/a.html",
                 "SSL_CLIENT_CERT: forged", -1, true},
        CondCase{"Env=SSL_CIPHER_USEKEYSIZE", "SSL_CIPHER_USEKEYSIZE", 4, "", "/a.html", nullptr, KIVP_SSL_ENV_KEYSIZE,
                 true},
        CondCase{"Env=HTTPS_ name ignores a client header", "HTTPS_FOO", 4, "", "/a.html", "HTTPS_FOO: 1", -1, false},
        CondCase{"ExcludeByExt skips a listed extension", "", 0, "jpg|gif", "/a.gif", nullptr, -1, false},
        CondCase{"ExcludeByExt is case-sensitive", "", 0, "jpg|gif", "/a.GIF", nullptr, -1, true},
        CondCase{"ExcludeByExt ignores paths without extension", "", 0, "jpg|gif", "/gif", nullptr, -1, true},
        CondCase{"ExcludeByExt looks at the last segment only", "", 0, "gif", "/d.gif/page", nullptr, -1, true},
        CondCase{"ExcludeByExt whole extension only", "", 0, "gif", "/a.gifx", nullptr, -1, true},
        CondCase{"ExcludeByExt uses the path as received", "", 0, "gif", "/a.html", "?rewritten: /old.gif", -1,
                 false},
        CondCase{"ExcludeByExt before Env", "REQUEST_METHOD", 4, "gif", "/a.gif", nullptr, -1, false}));

TEST_F(Alog, FailedRecordIsAbandonedAndEarlierRecordsStay) {
  node_->log_ind[0] = 0;
  node_->log_ind[1] = 1;
  start();
  ASSERT_EQ(_log_httpmsg(7, req_.hp, nullptr), 1);
  // The format is changed in place between records that share a buffer. The failing expansion has
  // already produced "200 /a.html " when it meets the lone "%", and that part must be removed
  // without touching the record before it.
  strcpy(logs_[0].format, "%s %U %");  // ends inside a directive
  ASSERT_EQ(_log_httpmsg(7, req_.hp, nullptr), 1);
  strcpy(logs_[0].format, "%s next");
  ASSERT_EQ(_log_httpmsg(7, req_.hp, nullptr), 1);
  wtask_request_accesslog();
  EXPECT_EQ(file(0), "200 /a.html\n200 next\n");
  EXPECT_EQ(file(1), "200 /a.html\n200 /a.html\n200 /a.html\n") << "the next log is still written";
}

TEST_F(Alog, LogWithoutAFreeBufferIsSkipped) {
  node_->log_ind[0] = 0;
  start();
  // The pool is replaced by a single entry that is not free, so no record can find a buffer. A
  // request record is then dropped with result 1, while a connection record reports -1.
  alog_msg_t busy[1] = {{0, 2, 0, -1, -1, nullptr}};
  alog_msg = busy;
  alog_msg_count = 1;
  EXPECT_EQ(_log_httpmsg(7, req_.hp, nullptr), 1);
  EXPECT_EQ(_log_httpmsg_connected(nullptr, 80), -1);
  // The busy entry lives on this function's stack, so the pool pointer must be cleared before
  // TearDown resets the module and works on the pool again.
  alog_msg = nullptr;
  alog_msg_count = 0;
}

TEST_F(Alog, RecordsCollectInOneBufferPerLogUntilTheFlush) {
  node_->log_ind[0] = 0;
  start();
  for (int i = 0; i < 3; i++) ASSERT_EQ(_log_httpmsg(7, req_.hp, nullptr), 1);
  EXPECT_EQ(file(0), "") << "nothing is written before the flush";
  ASSERT_NE(alog_msg, nullptr);
  EXPECT_EQ(alog_msg_count, kLogs * ALOG_SLOTS_PER_LOG);
  // Three records leave slot 0 with status 1 and slot 1 still at 0, so they share one buffer.
  // Status 0 marks a free slot, and the flush returns slot 0 to that state.
  EXPECT_EQ(alog_msg[0].status, 1);
  // The buffer already has the form of an HTTPLOG message, the same type that the manager receives
  // when delivery goes through it.
  EXPECT_EQ(alog_msg[0].log_hp->msgtype, HTTPLOG);
  EXPECT_EQ(alog_msg[0].log_hp->asize, ALOG_BUF_ASIZE);
  EXPECT_EQ(alog_msg[1].status, 0);
  wtask_request_accesslog();
  EXPECT_EQ(file(0), "200 /a.html\n200 /a.html\n200 /a.html\n");
  EXPECT_EQ(alog_msg[0].status, 0);
}

TEST_F(Alog, VerboseModeCopiesRecordsIntoTheSystemLog) {
  node_->log_ind[0] = 0;
  start();
  verboseLogMode = 1;
  ovtest::StdoutCapture cap;
  // There is no flush in this test: the copy for the system log is made together with the record
  // and not when the file is written.
  ASSERT_EQ(_log_httpmsg(7, req_.hp, nullptr), 1);
  EXPECT_NE(cap.take().find("[ACCESS_LOG] 200 /a.html\n"), std::string::npos);
}

TEST_F(Alog, NextRecordAfterAVersionBumpLandsInTheNewFile) {
  node_->log_ind[0] = 2;
  start();
  ASSERT_EQ(log_and_flush(req_.hp), 1);
  EXPECT_EQ(file(2, 0), "200 /a.html\n");
  // The manager, another process, rotates: new file, new path and version under the lock.
  const std::string next = path(2, 1);
  // A real child process is used because the shared mapping and the process-shared semaphore are
  // what is being tested. The pages of seg3_ are common to both, while other memory is copied at
  // the fork.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(open(next.c_str(), O_WRONLY | O_CREAT, 0644));
    sem_wait(&seg3_[2].lock);
    snprintf(seg3_[2].filename, sizeof seg3_[2].filename, "%s", next.c_str());
    seg3_[2].version++;
    sem_post(&seg3_[2].lock);
    // _exit skips destructors and exit handlers. A normal return would go on running the test
    // framework in the child, including the clean-up of the directory that the parent still uses.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child that failed half-way would make the checks below misleading, so its normal end is
  // required first.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A different format makes the second record recognisable, so a record in the wrong file could
  // not pass for the expected one.
  strcpy(logs_[2].format, "%s after");
  ASSERT_EQ(log_and_flush(req_.hp), 1);
  EXPECT_EQ(file(2, 1), "200 after\n");
  EXPECT_EQ(file(2, 0), "200 /a.html\n") << "the old file takes no more records";
}

TEST_F(Alog, UnchangedVersionWritesWithoutTheSemaphore) {
  node_->log_ind[0] = 0;
  start();
  // The first record opens the file for version 0; only after that can a further record do without
  // the path and therefore without the lock.
  ASSERT_EQ(log_and_flush(req_.hp), 1);
  ASSERT_EQ(sem_wait(&seg3_[0].lock), 0);  // the manager holds the lock for a while
  std::atomic<bool> done{false};
  std::thread writer([&] {
    log_and_flush(req_.hp);
    done = true;
  });
  // Waits at most 500 times 10 ms, about 5 seconds, and leaves early once the writer is done. The
  // time is only used up when the writer is blocked.
  for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flag is copied before the semaphore is released, since a blocked writer would finish
  // afterwards and hide the failure. The release always comes before join, which could otherwise
  // wait forever.
  const bool finished = done;
  sem_post(&seg3_[0].lock);
  writer.join();
  EXPECT_TRUE(finished) << "a record for an unchanged version must not wait for the semaphore";
  EXPECT_EQ(file(0), "200 /a.html\n200 /a.html\n");
}

TEST_F(Alog, NewVersionIsReadUnderTheSemaphore) {
  node_->log_ind[0] = 0;
  start();
  ASSERT_EQ(log_and_flush(req_.hp), 1);
  // The new file has to exist before the writer is let go, because opening it does not create it.
  close(open(path(0, 1).c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_EQ(sem_wait(&seg3_[0].lock), 0);
  seg3_[0].version = 1;  // the manager is half-way through: version raised, path not yet
  std::atomic<bool> done{false};
  std::thread writer([&] {
    log_and_flush(req_.hp);
    done = true;
  });
  // Gives the writer time to see version 1 and reach the semaphore. Reading the path too early
  // would send its record to log0.0, which the last checks would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool early = done;
  // The path is completed while the lock is still held. The state is sampled before that, so
  // "early" can only be true if the writer did not wait.
  snprintf(seg3_[0].filename, sizeof seg3_[0].filename, "%s", path(0, 1).c_str());
  sem_post(&seg3_[0].lock);
  writer.join();
  EXPECT_FALSE(early) << "the path must not be copied while the manager holds the lock";
  EXPECT_EQ(file(0, 0), "200 /a.html\n");
  EXPECT_EQ(file(0, 1), "200 /a.html\n");
}

TEST_F(Alog, FileNotYetCreatedDropsRecordsUntilTheVersionChanges) {
  node_->log_ind[0] = 0;
  // Version 5 is announced with a path that does not exist, which is the state in which records
  // have to be dropped.
  publish(0, path(0, 5), 5, false);
  start();
  ovtest::StdoutCapture cap;
  ASSERT_EQ(log_and_flush(req_.hp), 1);
  ASSERT_EQ(log_and_flush(req_.hp), 1);
  const std::string out = cap.take();
  // Two flushes lead to one message: the failure is reported once for this version and not once
  // per record.
  EXPECT_EQ(count_of(out, "[COM-00194] Failed to open access log file. path=" + path(0, 5)), 1u) << out;
  EXPECT_FALSE(std::filesystem::exists(path(0, 5))) << "a writer never creates the file";
  publish(0, path(0, 6), 6);
  ASSERT_EQ(log_and_flush(req_.hp), 1);
  // Only the third record is here. The two dropped ones are not kept for the time when a file can
  // be opened.
  EXPECT_EQ(file(0, 6), "200 /a.html\n");
}

TEST_F(Alog, WriteErrorIsReportedOncePerRunOfFailures) {
  node_->log_ind[0] = 0;
  // /dev/full can be opened, but writes to it fail with "no space left", so this reaches the write
  // error and not the open error.
  publish(0, "/dev/full", 1, false);
  start();
  ovtest::StdoutCapture cap;
  for (int i = 0; i < 3; i++) ASSERT_EQ(log_and_flush(req_.hp), 1);
  publish(0, path(0, 2), 2);
  ASSERT_EQ(log_and_flush(req_.hp), 1);
  publish(0, "/dev/full", 3, false);
  for (int i = 0; i < 2; i++) ASSERT_EQ(log_and_flush(req_.hp), 1);
  const std::string out = cap.take();
  // Three failures give the first report, the successful write to version 2 ends that run, and two
  // more failures give the second. Without the success in between there would be one report for
  // all five.
  EXPECT_EQ(count_of(out, "[COM-00195] Failed to write access log. length=12, path=/dev/full "), 2u) << out;
  EXPECT_EQ(file(0, 2), "200 /a.html\n");
}

// The manager's end of the manager channel: collects every message it receives.
class FakeManager {
 public:
  // The process under test writes to sv_[0] through the channel, and the test reads at sv_[1]. The
  // global is set last, so it points at a complete channel, and it stays unset if the sockets
  // cannot be made.
  FakeManager() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv_) != 0) return;
    chan_ = tproc_t{};
    chan_.fd = sv_[0];
    chan_.type = TPROC_MOX;
    chan_.status = 1;
    mox_tprocp = &chan_;
  }
  ~FakeManager() {
    // The global is cleared first because it points into this object. Messages still queued and
    // one still held in whp are freed before the sockets close.
    mox_tprocp = nullptr;
    dequeue_all_tproc_q(&chan_);
    if (chan_.whp != nullptr) OVMEM_FREE(chan_.whp);
    close(sv_[0]);
    close(sv_[1]);
  }
  // The next message, or null after 5 seconds.
  header_t *receive() { return _ovread_procmsg_sync_timeout(sv_[1], 5); }

 private:
  int sv_[2] = {-1, -1};
  tproc_t chan_{};
};

TEST_F(Alog, AccessLogThroughMoxSendsHttplogWithTheLogIndex) {
  // This flag sends the records to the manager in place of the files, so all files must still be
  // empty at the end.
  node_->accesslog_through_mox = 1;
  node_->log_ind[0] = 4;
  start();
  FakeManager mox;
  std::string got;
  int msgtype = 0, cd = -1, len = -1;
  // The thread fills the captured variables and the main thread reads them only after join, so
  // they need no lock. If nothing arrives within the time limit they keep their start values and
  // the checks fail.
  std::thread manager([&] {
    header_t *hp = mox.receive();
    if (hp == nullptr) return;
    msgtype = hp->msgtype;
    cd = hp->svci.cd;
    len = hp->svci.len;
    // The records follow the message header directly, and svci.len gives their length. The text
    // carries no end mark of its own here, so the length has to be used.
    got.assign(reinterpret_cast<char *>(hp + 1), hp->svci.len);
    OVMEM_FREE(hp);
  });
  ASSERT_EQ(_log_httpmsg(7, req_.hp, nullptr), 1);
  ASSERT_EQ(_log_httpmsg(7, req_.hp, nullptr), 1);
  wtask_request_accesslog();
  manager.join();
  EXPECT_EQ(msgtype, HTTPLOG);
  EXPECT_EQ(cd, 4) << "svci.cd carries the log index";
  // Two records of 12 bytes travel in one message, because both were collected before the single
  // flush.
  EXPECT_EQ(len, 24);
  EXPECT_EQ(got, "200 /a.html\n200 /a.html\n");
  EXPECT_EQ(written(), 0) << "the process itself writes no file";
}

TEST_F(Alog, ApplicationServerLibraryAlwaysSendsToTheManager) {
  // Neither a log reference nor accesslog_through_mox is set, so the variant chosen on the next
  // line is the only reason for sending to the manager.
  start();
  ovalog_variant = OVALOG_NORTLIB;
  FakeManager mox;
  header_t *hp = _ovheader_msg_make_with_data(HTTPLOG, 0, 6, "error\n");
  ASSERT_NE(hp, nullptr);
  hp->svci.len = 6;
  // The first argument is the log index and arrives as svci.cd, just as it does for records made
  // by the handler.
  EXPECT_EQ(_send_htlog_buffered_msg(3, hp), 1);
  header_t *got = mox.receive();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->msgtype, HTTPLOG);
  EXPECT_EQ(got->svci.cd, 3);
  OVMEM_FREE(got);
  EXPECT_EQ(written(), 0);
}

TEST_F(Alog, ScriptServersWriteNoRecordsOfTheirOwn) {
  node_->log_ind[0] = 0;
  start();
  // The node has a log and the call still returns 1; the variant alone keeps the record out.
  ovalog_variant = OVALOG_SCRIPT_SERVER;
  EXPECT_EQ(log_and_flush(req_.hp), 1);
  EXPECT_EQ(written(), 0);
}

TEST_F(Alog, IntermediateRecordUsesTheHostOnlyForTheVirtualHostLevel) {
  node_->log_ind[0] = 0;
  vhosts_[0].log_ind[0] = 1;
  node_->trace_accesslog = 1;
  start();
  // The request already names virtual host 0, but it has no Host header yet, so the first record
  // goes to the node's log 0. Once the header is there, the second goes to the virtual host's log
  // 1.
  req_.hh->vhosti = 0;
  ASSERT_EQ(_log_httpmsg_request(7, req_.hp, "ARRIVED"), 1);
  req_.shdr(KIVP_SHDR_HOST, "www.example.com");
  ASSERT_EQ(_log_httpmsg_request(7, req_.hp, "READ"), 1);
  wtask_request_accesslog();
  // Intermediate records have a fixed layout of address, time, request line, sequence number and
  // stage, whatever format the log itself is given. The time is matched loosely because it depends
  // on the clock.
  EXPECT_TRUE(std::regex_match(file(0), std::regex(R"(192\.0\.2\.7 \[[^\]]+\] "GET /a\.html HTTP/1\.1" ab ARRIVED\n)")))
      << file(0);
  EXPECT_TRUE(std::regex_match(file(1), std::regex(R"(192\.0\.2\.7 \[[^\]]+\] "GET /a\.html HTTP/1\.1" ab READ\n)")))
      << file(1);
  ovtest::StdoutCapture cap;
  EXPECT_EQ(_log_httpmsg_request(7, nullptr, "X"), -1);
  EXPECT_NE(cap.take().find("[KIV-00339] Trying to make an intermediate access log for the request, but the request "
                            "message is null. clii=7 "),
            std::string::npos);
}

TEST_F(Alog, ConnectedRecordGoesToTheNodeLogsOnly) {
  node_->log_ind[0] = 0;
  node_->log_ind[1] = 3;
  // A virtual host with a log is configured on purpose: a connection has no request yet that could
  // choose it, so log 1 must stay empty.
  vhosts_[0].log_ind[0] = 1;
  start();
  ov_sockaddr_t sa{};
  strcpy(sa.addrstr, "198.51.100.4");
  ASSERT_EQ(_log_httpmsg_connected(&sa, 8080), 1);
  // Without a peer address the record is still written, with UNKNOWN in its place.
  ASSERT_EQ(_log_httpmsg_connected(nullptr, 443), 1);
  wtask_request_accesslog();
  const std::regex expected(R"(198\.51\.100\.4 \[[^\]]+\] 8080 CONNECTED\nUNKNOWN \[[^\]]+\] 443 CONNECTED\n)");
  EXPECT_TRUE(std::regex_match(file(0), expected)) << file(0);
  EXPECT_TRUE(std::regex_match(file(3), expected)) << file(3);
  EXPECT_EQ(file(1), "");
}

TEST_F(Alog, ConnectedRecordNeedsTheNodeLevel) {
  vhosts_[0].log_ind[0] = 1;
  start();
  // A level without logs is no failure: the result is 1 and no buffer is taken, unlike the -1 for
  // a pool with no free entry.
  EXPECT_EQ(_log_httpmsg_connected(nullptr, 80), 1);
  EXPECT_EQ(alog_msg, nullptr);
}

TEST_F(Alog, GoldenHandlerRecords) {
  node_->log_ind[0] = 0;
  node_->trace_accesslog = 1;
  // After C++ unescaping the format holds a backslash and a quote, which the format language turns
  // into a plain quote.
  strcpy(logs_[0].format, "%h %l %u \\\"%r\\\" %>s %b \\\"%{Referer}i\\\" \\\"%{User-Agent}i\\\" %I %O %{ck}C");
  start();

  Req a;
  a.remote("203.0.113.9").rqline("GET /index.html HTTP/1.1").uri(KIVP_URI_PATH, "/index.html");
  a.uri(KIVP_URI_USER, "carol").shdr(KIVP_SHDR_REFERER, "http://example.org/start");
  a.shdr(KIVP_SHDR_USER_AGENT, "Mozilla/5.0 (X11)").shdr(KIVP_SHDR_COOKIE, "ck=\"v 1\"; other=2");
  a.hp->seqno = 0x1f;
  Reply ra("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", std::string(1234, 'b'));
  // The byte counts are globals that go back to zero once printed. They are set before each of the
  // first two records, and the third one, which sets none, shows how missing counts look.
  log_set_request_byte(412);
  log_set_response_byte(1290);
  log_set_content_length64(1234, 0);
  ASSERT_EQ(_log_httpmsg(7, a.hp, ra.hp), 1);
  // The second argument 1 marks the separate 64-bit length as not valid, so the lengths for the
  // next two records come from their replies: 15 bytes for the last one.
  log_set_content_length64(0, 1);

  Req b;
  b.remote("203.0.113.9").rqline("GET /index.html HTTP/1.1").uri(KIVP_URI_PATH, "/index.html");
  b.hp->seqno = 0x20;
  Reply rb("HTTP/1.1 304 Not Modified\r\n\r\n", "", 304);
  test_client.http_status = 304;
  log_set_request_byte(380);
  log_set_response_byte(120);
  ASSERT_EQ(_log_httpmsg(7, b.hp, rb.hp), 1);

  Req c;
  // The request line holds an escape byte and the user agent a line break followed by text that
  // looks like a record. Both must be escaped so that the request stays on one line.
  c.remote("2001:db8::5").rqline("GET /nope\x1b[2J HTTP/1.0").uri(KIVP_URI_PATH, "/nope");
  c.shdr(KIVP_SHDR_USER_AGENT, "evil\r\n203.0.113.1 - - \"GET / HTTP/1.1\" 200");
  c.hp->seqno = 0x21;
  Reply rc("HTTP/1.1 404 Not Found\r\n\r\n", "<html>nf</html>", 404);
  test_client.http_status = 404;
  ASSERT_EQ(_log_httpmsg(7, c.hp, rc.hp), 1);

  wtask_request_accesslog();
  // The whole file is compared byte for byte, so a change to a directive, to the escaping or to
  // the trace suffix also needs a new golden file.
  const std::string golden =
      ovtest::read_file(OV_TEST_UNIT_DIR "/golden/alog/handler_records.log");
  ASSERT_FALSE(golden.empty()) << "golden file missing";
  EXPECT_EQ(file(0), golden);
}

// One request arriving at a local address and port, with the index of the virtual host that must
// be chosen, or -1 for none.
struct VhostCase {
  const char *name;
  const char *host;  // null: no host in the request
  const char *local;
  int port;
  int expected;
};

class AlogVhost : public Alog, public ::testing::WithParamInterface<VhostCase> {};

TEST_P(AlogVhost, HostAndLocalAddressChooseTheVirtualHost) {
  const VhostCase &c = GetParam();
  strcpy(vhosts_[0].hostname, "www.a.test");
  vhosts_[0].listen[0].port = 8080;  // any address
  strcpy(vhosts_[1].hostname, "b.test");
  // The aliases are stored one after another, each ended by a zero byte. sizeof also counts the
  // literal's own final zero, so the copy ends with two and closes the list.
  const char aliases[] = "*.b.test\0alias.test\0";
  memcpy(vhosts_[1].hostalias, aliases, sizeof aliases);
  // This entry accepts one local address on port 8081, while the entry below has only a port and
  // accepts any address on 9090.
  ov_sockaddr_info_get_numeric(&vhosts_[1].listen[0], "127.0.0.1", 0, 8081);
  vhosts_[1].listen[1].port = 9090;
  Req r;
  r.local(c.local, c.port);
  if (c.host != nullptr) r.uri(KIVP_URI_HOST, c.host);
  EXPECT_EQ(_get_vhosti_from_inmsg(7, r.hp), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AlogVhost,
    ::testing::Values(VhostCase{"host name ignoring case", "WWW.A.TEST", "10.0.0.1", 8080, 0},
                      VhostCase{"host name as configured", "www.a.test", "10.0.0.1", 8080, 0},
                      VhostCase{"host name with one more letter", "www.a.tests", "10.0.0.1", 8080, -1},
                      VhostCase{"host name cut short", "www.a.tes", "10.0.0.1", 8080, -1},
                      VhostCase{"exact name of the wrong port's host", "b.test", "10.0.0.1", 8081, -1},
                      VhostCase{"wrong port", "www.a.test", "10.0.0.1", 8081, -1},
                      VhostCase{"alias pattern and bound address", "x.B.test", "127.0.0.1", 8081, 1},
                      VhostCase{"alias pattern, other local address", "x.b.test", "127.0.0.2", 8081, -1},
                      VhostCase{"second alias, listen entry without address", "alias.test", "10.0.0.9", 9090, 1},
                      VhostCase{"host name with the root's dot", "www.a.test.", "10.0.0.1", 8080, 0},
                      VhostCase{"alias with the root's dot", "x.b.test.", "127.0.0.1", 8081, 1},
                      VhostCase{"host name with two dots", "www.a.test..", "10.0.0.1", 8080, -1},
                      VhostCase{"a dot alone", ".", "10.0.0.1", 8080, -1},
                      VhostCase{"no host", nullptr, "127.0.0.1", 8080, -1},
                      VhostCase{"unknown host", "c.test", "127.0.0.1", 8080, -1}));

// A missing request is answered like an unknown host, with -1, and not by falling back to some
// default virtual host.
TEST_F(Alog, VhostChoiceWithoutARequest) { EXPECT_EQ(_get_vhosti_from_inmsg(7, nullptr), -1); }

// Two virtual hosts of one name on two ports, as one site in clear text and over TLS: each
// request gets the one that listens where it came, and the first of them when both do.
TEST_F(Alog, VhostOfOneNameOnTwoPorts) {
  for (vhost_info_t &v : vhosts_) strcpy(v.hostname, "site.test");
  vhosts_[0].listen[0].port = 8443;
  vhosts_[1].listen[0].port = 8080;
  struct Row {
    int port;
    int expected;
  } rows[] = {{8443, 0}, {8080, 1}, {9000, -1}};
  for (const Row &row : rows) {
    Req r;
    r.local("127.0.0.1", row.port);
    r.uri(KIVP_URI_HOST, "Site.Test");
    EXPECT_EQ(_get_vhosti_from_inmsg(7, r.hp), row.expected) << row.port;
  }
  // Host 0 now listens on 8080 through its second entry, so both hosts match and the lower index
  // wins.
  vhosts_[0].listen[1].port = 8080;
  Req both;
  both.local("127.0.0.1", 8080);
  both.uri(KIVP_URI_HOST, "site.test");
  EXPECT_EQ(_get_vhosti_from_inmsg(7, both.hp), 0);
  // With the name gone from host 0, the same address and port lead to host 1. The choice follows
  // the present configuration and not the previous answer.
  strcpy(vhosts_[0].hostname, "other.test");
  Req renamed;
  renamed.local("127.0.0.1", 8080);
  renamed.uri(KIVP_URI_HOST, "site.test");
  EXPECT_EQ(_get_vhosti_from_inmsg(7, renamed.hp), 1);
}

}  // namespace
