// The static server in process: a client slot on a loopback TCP pair, the real helper threads,
// the event loop turned by the test, requests dispatched straight to the static server, and a
// document tree in a temporary directory. Replies are read back from the client end.
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../core/kiv_tables_fixture.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_fcache.h"
#include "kiv_http1.h"
#include "ovescape.h"
#include "ovhttp_hooks.h"
#include "ovhttp_packet.h"
#include "ovhttp_access.h"
#include "ovreply.h"
#include "route/kiv_route.h"
#include "thread/kiv_thread.h"
#include "thread/kiv_thread_int.h"

namespace {

using namespace kivtest;

// Installed as the request handler in SetUp, so each parsed request goes straight to the static
// server with the packet the reader left in c->rhp.
int static_dispatch(cli_t *c) { return htmls_request_to_worker(c, c->rhp); }

// One reply as the client saw it. status stays 0 when no reply arrived, which no real status line
// gives.
struct Reply {
  std::string head, body;
  int status = 0;
  std::string header(const std::string &name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "<none>";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

constexpr int kReadBuf = 65536;
// Larger than one read buffer, so a file just below the threshold (99999 bytes) still needs two
// buffers: 65536 and then 34463 bytes.
constexpr int kThreshold = 100000;

// The tests act as the client on tcp.b while the server end sits in slot c. Nothing runs the event
// loop by itself: requests make progress only while a test calls turn(), directly or through
// replies(), get() or settle(). Helper threads do their part in parallel and report back through
// completion_ev.
class KivHtmlsServe : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    char tmpl[] = "/tmp/orvane-htmls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    img.node->keep_alive = 1;
    img.node->keep_alive_timeout = 15;
    img.node->use_etag = 1;
    img.node->server_tokens = 1;
    // Error replies keep the connection, so that one connection carries a whole table of cases.
    for (int st = 300; st < 600; ++st) img.node->keepalive_error_status_code[st - 100] = 1;
    std::snprintf(img.node->docroot, sizeof img.node->docroot, "%s", root.c_str());
    std::snprintf(img.node->default_mimetype, sizeof img.node->default_mimetype, "text/plain");
    // Ten characters and both NULs make 12 bytes. A string copy would stop after the first NUL.
    std::memcpy(img.node->indexname, "index.html\0\0", 12);
    img.sys->expires_count = 0;
    img.node->diskcache_ind = -1;  // no DISK_CACHE, as the compiler writes it
    img.route_to_static_service();
    ASSERT_EQ(init_cli(4), 1);
    ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli, .clear_cli = kiv_clear_cli});
    kiv_dispatch_install({.request = static_dispatch});
    init_htmls();
    htmls_read_buf_size = kReadBuf;
    htmls_sendfile_threshold = kThreshold;  // as the handler-thread record gives both
    wtask_config_t cfg{};
    cfg.worker_threads = 2;
    cfg.sendfile_threads = 1;
    cfg.sendfile_threshold = kThreshold;
    // TearDown waits for this same number of free records; change both together.
    cfg.pool_size = 64;
    cfg.rows_per_kiv = 4;
    // The threads' configuration points into this vector, so it is sized before the start and must
    // not be resized until wtask_fini() has run.
    rows.assign(8, kivthread_stat_t{});
    cfg.rows = rows.data();
    ASSERT_EQ(wtask_init_with(cfg, &read_end, &log_end), 0);
    completion_ev = ovev_alloc(read_end);
    ASSERT_NE(completion_ev, nullptr);
    // Helper threads report finished work on read_end. Registering it with the loop is what lets
    // turn() pick up completions and carry a reply on.
    ovev_set_read(completion_ev, async_completion_cb, nullptr);
    // The server's end of the pair goes to the slot; the test keeps tcp.b and plays the client
    // with it.
    const int i = cli_add_for_cli(1, tcp.give(), CLIENT_HTTP, ST_READY, nullptr);
    // A negative index means no slot was taken, and it must not be used to index cli below.
    ASSERT_GE(i, 0);
    c = &cli[i];
    img.node->listen[0] = *c->local_sa;  // the node listens where the connection arrived
  }
  // The connection is closed first, then the loop turns until the workers have given back their
  // records, and only then are the event and the threads taken down. A SetUp that stopped halfway
  // is allowed for by the checks on c, completion_ev and log_end.
  void TearDown() override {
    if (c != nullptr && c->fd >= 0) connectionCloseWithCaller(c, 0);
    dflt_html_svci = -1;
    // Records still out belong to work in flight, which comes back through the loop. The wait is
    // bounded to 20 turns so that a lost record cannot hang the run.
    for (int k = 0; k < 20 && wtask_pool_free_count() < 64; ++k) turn();
    if (completion_ev != nullptr) ovev_free(completion_ev, OVEV_FREE_FD_CLOSED);
    wtask_fini();
    if (log_end >= 0) close(log_end);
    // The hooks are global to the process; emptying them keeps this fixture's handlers out of the
    // next test.
    kiv_dispatch_install({});
    ovhttp_hooks_install({});
    Tables::TearDown();
    std::string cmd = "rm -rf '" + root + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // The loop does not refresh the cached clock in this setup, so it is set before each pass for
  // the code that reads _current_time.
  void turn() {
    _current_time = time(nullptr);
    ovev_run();
  }

  // The fixed default time makes tags predictable: ten bytes give "0-a-3b9aca00".
  std::string put_file(const std::string &rel, const std::string &bytes, time_t mtime = 1000000000) {
    const std::string path = root + "/" + rel;
    // The stream is a temporary and closes at the end of this statement. The time must be set
    // after that, since flushing the data would move it to now.
    std::ofstream(path, std::ios::binary) << bytes;
    timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path.c_str(), tv);
    return path;
  }
  void mkdir_rel(const std::string &rel) { ASSERT_EQ(mkdir((root + "/" + rel).c_str(), 0755), 0); }

  void send_bytes(const std::string &s) {
    // With MSG_NOSIGNAL a connection closed by the server fails this assertion instead of ending
    // the test program with SIGPIPE. An empty string sends nothing and passes.
    ASSERT_EQ(send(tcp.b, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }

  // Turns the loop and reads the client end until n complete replies arrived (bounded).
  std::vector<Reply> replies(size_t n, bool head_only = false) {
    // Bytes gather in buf until a head and its announced body are complete. When the time runs
    // out, the replies found so far are returned, so callers must check the count.
    std::vector<Reply> out;
    std::string buf;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
      turn();
      char chunk[65536];
      for (;;) {
        const ssize_t r = recv(tcp.b, chunk, sizeof chunk, MSG_DONTWAIT);
        // Stops both when nothing is waiting yet and when the peer has closed; the outer loop's
        // time limit covers the second case.
        if (r <= 0) break;
        buf.append(chunk, static_cast<size_t>(r));
      }
      for (;;) {
        const size_t he = buf.find("\r\n\r\n");
        if (he == std::string::npos) break;
        Reply rep;
        // Keeps the line break of the last header line, which header() needs to find where that
        // value ends.
        rep.head = buf.substr(0, he + 2);
        // "HTTP/1.1 " is 9 characters, so the status code starts at offset 9.
        rep.status = std::atoi(rep.head.c_str() + 9);
        const std::string cl = rep.header("Content-Length");
        // A HEAD reply announces the file's length but sends no body. Without head_only the loop
        // would wait for bytes that never come.
        const size_t len = head_only || cl == "<none>" ? 0 : std::stoul(cl);
        // The body is still incomplete: buf stays untouched and the head is parsed again after
        // more bytes have come.
        if (buf.size() < he + 4 + len) break;
        rep.body = buf.substr(he + 4, len);
        // What is left belongs to the next pipelined reply.
        buf.erase(0, he + 4 + len);
        out.push_back(rep);
      }
    }
    return out;
  }
  // The client may hold the last byte before the handler has ended the request: turn until it did.
  void settle() {
    // Tests call this before they read counters or state that the end of a request changes. The
    // limit of 5 seconds keeps a stuck request from hanging the run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((kiv_aworker_of(c).status != 0 || c->processing_on_worker > 0) && std::chrono::steady_clock::now() < end) turn();
  }
  // Sends one request and waits for its reply. On a timeout it returns an empty Reply with status
  // 0. An empty request string sends nothing and just collects a reply already under way.
  Reply get(const std::string &request, bool head_only = false) {
    send_bytes(request);
    auto r = replies(1, head_only);
    return r.empty() ? Reply{} : r[0];
  }
  // Each line in extra must bring its own CRLF, as the blank line that ends the head follows
  // directly.
  static std::string req(const std::string &path, const std::string &extra = "", const char *method = "GET") {
    return std::string(method) + " " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
  }

  std::string root;
  TcpPair tcp;
  // Points into the global cli table, which owns the slot; null until SetUp has got one.
  cli_t *c = nullptr;
  std::vector<kivthread_stat_t> rows;
  int read_end = -1, log_end = -1;
  ovev *completion_ev = nullptr;
};

// A bare i * 7 would repeat after 26 bytes and could hide lost or doubled data. Adding i / 251
// moves the letters on by one every 251 bytes: byte 251 is 'q' and not 'p'. Data displaced by one
// buffer of 65536 bytes then differs by 9 or 10 letters at each position.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST_F(KivHtmlsServe, TransferSizesAroundTheSendfileThresholdArriveWhole) {
  // An empty body, one byte below the threshold, the threshold itself, an exact multiple of the
  // read buffer (196608) and an odd size (300017). From the threshold on, the file goes out by
  // sendfile.
  const size_t sizes[] = {0, kThreshold - 1, kThreshold, 3 * kReadBuf, 3 * static_cast<size_t>(kThreshold) + 17};
  for (size_t n : sizes) {
    const std::string data = pattern(n);
    put_file("f" + std::to_string(n), data);
    // The counter runs on across requests, so the check below uses the difference.
    const int64_t sf_before = img.kiv_rows[0].requests_served_by_sendfile;
    Reply r = get(req("/f" + std::to_string(n)));
    EXPECT_EQ(r.status, 200) << n;
    EXPECT_EQ(r.header("Content-Length"), std::to_string(n)) << n;
    // Compared as a bool so that a failure prints the sizes and not hundreds of kilobytes.
    EXPECT_TRUE(r.body == data) << "body of " << n << " bytes differs (got " << r.body.size() << ")";
    settle();
    const bool sendfile = n >= static_cast<size_t>(kThreshold);
    EXPECT_EQ(img.kiv_rows[0].requests_served_by_sendfile - sf_before, sendfile ? 1 : 0) << n;
  }
}

TEST_F(KivHtmlsServe, HeaderLinesComeInTheirOrderAndHeadHasNoBody) {
  put_file("a.txt", "0123456789");
  Reply r = get(req("/a.txt", "", "HEAD"), true);
  ASSERT_EQ(r.status, 200);
  const char *order[] = {"Date:", "Server:", "ETag:", "Last-Modified:", "Accept-Ranges: bytes", "Content-Length: 10",
                         "Content-Type: text/plain"};
  // Each search starts where the previous line was found, so a line that comes too early counts as
  // missing. After a miss the position stays, and the later lines are still checked.
  size_t at = 0;
  for (const char *h : order) {
    const size_t found = r.head.find(h, at);
    EXPECT_NE(found, std::string::npos) << h << " missing or out of order in\n" << r.head;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(r.header("ETag"), "\"0-a-3b9aca00\"");
  // Nothing follows the HEAD reply: the next GET's reply comes next on the socket.
  Reply g = get(req("/a.txt"));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "0123456789");
}

TEST_F(KivHtmlsServe, ConditionalsAnswer304And412) {
  put_file("a.txt", "0123456789");
  // The file's size and fixed time give exactly this tag, so the client's copy is current and no
  // body is needed.
  Reply m = get(req("/a.txt", "If-None-Match: \"0-a-3b9aca00\"\r\n"));
  EXPECT_EQ(m.status, 304);
  EXPECT_EQ(m.header("ETag"), "\"0-a-3b9aca00\"");
  EXPECT_EQ(get(req("/a.txt", "If-Match: \"x\"\r\n")).status, 412);
  EXPECT_EQ(get(req("/a.txt", "If-Match: \"0-a-3b9aca00\"\r\n")).status, 200);
  // The setting is changed between requests on the same connection and takes effect with the next
  // one.
  img.node->use_etag = 0;
  Reply no_tag = get(req("/a.txt", "If-Match: \"0-a-3b9aca00\"\r\n"));
  EXPECT_EQ(no_tag.status, 412) << "without ETags only * matches";
  EXPECT_EQ(no_tag.header("ETag"), "<none>");
  EXPECT_EQ(get(req("/a.txt", "If-Match: *\r\n")).status, 200);
}

TEST_F(KivHtmlsServe, ExpiresRulesGroupOverVhostOverNode) {
  std::vector<expires_info_t> rules(3);
  for (auto &e : rules) std::memset(&e, 0, sizeof e);
  // Each level refers to its rule by index into this array. The three ages differ, so the max-age
  // in a reply tells which level was used.
  rules[0].expires_code = 2, rules[0].expires_time = 100;   // node
  rules[1].expires_code = 2, rules[1].expires_time = 200;   // virtual host
  rules[2].expires_code = 2, rules[2].expires_time = 300;   // server group
  img.sys->expires_count = 3;
  // -1 marks an unused entry. Zero would not do, because 0 is the index of a real rule.
  for (int &x : img.node->expires_ind) x = -1;
  img.node->expires_ind[0] = 0;
  put_file("a.txt", "0123456789");
  img.publish();
  // The rules live in this test's own vector and not in the published image, so the pointer is set
  // by hand.
  _shmc.expires = rules.data();
  Reply r = get(req("/a.txt"));
  EXPECT_EQ(r.header("Cache-Control"), "max-age=100");
  // 304 replies carry them too.
  Reply m = get(req("/a.txt", "If-None-Match: \"0-a-3b9aca00\"\r\n"));
  EXPECT_EQ(m.status, 304);
  EXPECT_EQ(m.header("Cache-Control"), "max-age=100");
  // The value depends on the clock, so the check is just that the line is there.
  EXPECT_NE(m.header("Expires"), "<none>");

  // The precedence itself, on the client the rules are read for.
  vhost_info_t vh;
  svg_info_t svg;
  std::memset(&vh, 0, sizeof vh);
  std::memset(&svg, 0, sizeof svg);
  for (int &x : vh.expires_ind) x = -1;
  for (int &x : svg.expires_ind) x = -1;
  vh.expires_ind[0] = 1;
  svg.expires_ind[0] = 2;
  img.node->vhost_count = 1;
  img.node->svg_count = 1;
  _shmc.vhost = &vh;
  _shmc.svg = &svg;
  // A separate client record, so that host and group numbers can be varied without touching the
  // live connection.
  cli_t k{};
  k.http_status = 200;
  // Runs the rules for one pair of host and group numbers, -1 standing for none, and returns the
  // first line produced. The buffer starts null, and if it stays null no line was added and the
  // result is empty.
  auto expires_of = [&](int vhosti, int svgno) {
    k.vhosti = vhosti;
    k.svgno = svgno;
    header_t *hp = nullptr;
    add_expires(&k, "text/plain", &hp, true, 0, 5000);
    std::string s = hp != nullptr ? std::string(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(hp->svci.len)) : "";
    if (hp != nullptr) OVMEM_FREE(hp);
    return s.substr(0, s.find("\r\n"));
  };
  EXPECT_EQ(expires_of(0, 0), "Cache-Control: max-age=300");
  EXPECT_EQ(expires_of(0, -1), "Cache-Control: max-age=200");
  EXPECT_EQ(expires_of(-1, -1), "Cache-Control: max-age=100");
  k.http_status = 404;
  EXPECT_EQ(expires_of(0, 0), "") << "error replies never get these lines";
  // vh and svg are locals of this test, while TearDown still turns the loop. The counts and
  // pointers must be cleared before they go out of scope.
  img.node->vhost_count = img.node->svg_count = 0;
  _shmc.vhost = nullptr;
  _shmc.svg = nullptr;
}

TEST_F(KivHtmlsServe, DirectoriesRedirectServeTheirIndexOrAreRefused) {
  mkdir_rel("dir");
  // The missing slash goes at the end of the path itself, before the parameters and the query:
  // /dir;p?q=1 becomes /dir/;p?q=1.
  Reply r = get(req("/dir;p?q=1"));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "/dir/;p?q=1");
  put_file("dir/index.html", "<p>hi</p>");
  Reply idx = get(req("/dir/"));
  EXPECT_EQ(idx.status, 200);
  EXPECT_EQ(idx.body, "<p>hi</p>");
  mkdir_rel("bare");
  EXPECT_EQ(get(req("/bare/")).status, 403) << "no index file and no INDEX option";
}

TEST_F(KivHtmlsServe, BadPathsAndFilesGetTheirStatus) {
  EXPECT_EQ(get(req("/missing")).status, 404);
  put_file("f", "x");
  EXPECT_EQ(get(req("/f/")).status, 404) << "a file named with a trailing slash";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // server has to answer from the file's type.
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(get(req("/fifo")).status, 406);
  img.node->htmls_forbids_webinf = 1;
  mkdir_rel("app");
  mkdir_rel("app/WEB-INF");
  put_file("app/WEB-INF/x", "secret");
  // The directory on disk is in upper case, so a 403 for the lower-case spelling shows that the
  // name is compared without regard to case.
  EXPECT_EQ(get(req("/app/web-inf/x")).status, 403) << "refused before the file is looked at";
  EXPECT_EQ(get(req("/app/WEB-INF/x")).status, 403);
  img.node->htmls_forbids_webinf = 0;
  // The same path is served once the setting is off, so the refusals above came from the setting
  // and not from the file.
  EXPECT_EQ(get(req("/app/WEB-INF/x")).body, "secret");
}

TEST_F(KivHtmlsServe, RangesOverTheWire) {
  put_file("ten", "0123456789");
  Reply one = get(req("/ten", "Range: bytes=0-0\r\n"));
  EXPECT_EQ(one.status, 206);
  EXPECT_EQ(one.header("Content-Range"), "bytes 0-0/10");
  EXPECT_EQ(one.body, "0");
  Reply bad = get(req("/ten", "Range: bytes=20-30\r\n"));
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.header("Content-Range"), "bytes */10");
  Reply multi = get(req("/ten", "Range: bytes=0-1,20-30,4-5\r\n"));
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.header("Content-Type").find("multipart/byteranges; boundary="), std::string::npos);
  EXPECT_NE(multi.body.find("01"), std::string::npos);
  // replies() cuts the body at Content-Length, so an announced length that is too short would lose
  // the end of the closing boundary.
  EXPECT_EQ(multi.body.substr(multi.body.size() - 4), "--\r\n") << "the announced length covers the closing line";
  // The reply to a Request-Range header uses the x- form of the multipart type, unlike the reply
  // to Range above.
  Reply old = get(req("/ten", "Request-Range: bytes=0-1,4-5\r\n"));
  EXPECT_NE(old.header("Content-Type").find("multipart/x-byteranges"), std::string::npos);
  // A range larger than one reply buffer crosses several worker pieces.
  const std::string big = pattern(3 * kReadBuf + 5);
  put_file("big", big);
  // Both ends are inclusive: bytes 10 to 131172 are 131163 bytes, which is two full buffers of
  // 65536 and 91 more.
  Reply part = get(req("/big", "Range: bytes=10-" + std::to_string(2 * kReadBuf + 100) + "\r\n"));
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big.substr(10, 2 * kReadBuf + 91));
}

// What the file server decided for one request (ranges, multipart, a header alone) is that
// request's: the next request on the kept connection starts from nothing, and between requests
// the connection holds no static reply record.
TEST_F(KivHtmlsServe, EachRequestOnAKeptConnectionStartsItsOwnStaticReply) {
  put_file("ten", "0123456789");
  // The order of the rows matters: each checks that nothing is left over from the one before. A
  // null body is not compared.
  const struct {
    const char *what, *method, *extra;
    int status;
    const char *body, *content_range;
    bool multipart;
  } cases[] = {
      {"multipart", "GET", "Range: bytes=0-1,4-5\r\n", 206, nullptr, "<none>", true},
      {"HEAD after multipart", "HEAD", "", 200, "", "<none>", false},
      {"GET after HEAD", "GET", "", 200, "0123456789", "<none>", false},
      {"unsatisfiable", "GET", "Range: bytes=20-30\r\n", 416, nullptr, "bytes */10", false},
      {"GET after 416", "GET", "", 200, "0123456789", "<none>", false},
      {"one range", "GET", "Range: bytes=2-3\r\n", 206, "23", "bytes 2-3/10", false},
      {"GET after one range", "GET", "", 200, "0123456789", "<none>", false},
  };
  for (const auto &r : cases) {
    const bool head = std::strcmp(r.method, "HEAD") == 0;
    Reply rep = get(req("/ten", r.extra, r.method), head);
    // The static reply record is released when the request ends, which may be after the client has
    // its last byte. Checking c->htmls earlier would be a race.
    settle();
    EXPECT_EQ(rep.status, r.status) << r.what;
    if (r.body != nullptr) {
      EXPECT_EQ(rep.body, r.body) << r.what;
    }
    EXPECT_EQ(rep.header("Content-Range"), r.content_range) << r.what;
    EXPECT_EQ(rep.header("Content-Type").find("multipart/") != std::string::npos, r.multipart) << r.what;
    if (r.status == 200) {
      // Holds for HEAD too: the length is the file's own, not the one announced for the multipart
      // reply before it.
      EXPECT_EQ(rep.header("Content-Length"), "10") << r.what;
    }
    EXPECT_EQ(c->htmls, nullptr) << r.what << ": the request's end keeps its static reply record";
    // The connection must survive the 416 as well, since SetUp turns on keep-alive for error
    // statuses.
    EXPECT_GE(c->fd, 0) << r.what;
  }
}

// A body larger than the socket takes leaves the loop waiting for the client; meanwhile the file
// is renamed over and the open-file cache closes its descriptor. The reply in flight goes on from
// its own copy: the old file, whole, and the next request gets the new one.
TEST_F(KivHtmlsServe, ABodyThatWaitsForTheClientOutlivesTheCachedDescriptor) {
  const int small = 4096;
  ASSERT_EQ(setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // The client's receive buffer would grow while it reads one reply (the kernel tunes it to the
  // rate), until the next whole body fits and no reply ever waits. Set, it stays as it is now;
  // the body is larger than both buffers together by far.
  int rcvbuf = 0, sndbuf = 0;
  socklen_t len = sizeof rcvbuf;
  ASSERT_EQ(getsockopt(tcp.b, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  const int keep = rcvbuf / 2;  // the kernel doubles what it is given
  ASSERT_EQ(setsockopt(tcp.b, SOL_SOCKET, SO_RCVBUF, &keep, sizeof keep), 0);
  len = sizeof rcvbuf;
  // The kernel may adjust the size it was asked for, so the body size is worked out from the
  // values read back.
  ASSERT_EQ(getsockopt(tcp.b, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len), 0);
  len = sizeof sndbuf;
  ASSERT_EQ(getsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  // A send may queue one whole segment past the send buffer.
  const size_t body_size = 2 * (static_cast<size_t>(rcvbuf) + static_cast<size_t>(sndbuf) + 65536) + 11;
  // All three must hold: the static request is not finished, no helper thread is working on it,
  // and the loop is armed to write. Only then is the reply stopped by the client and not by work
  // still to come.
  const auto waits_for_client = [this] {
    return kiv_aworker_of(c).status == AWORKER_STATIC && c->processing_on_worker == 0 && get_on_write_event(c->ev) != 0;
  };
  // A threshold of 0 turns sendfile off, so the first case sends through buffers. The second uses
  // sendfile, as the body is always larger than kThreshold. Both ways of sending must keep their
  // own descriptor.
  struct {
    int threshold;
    int64_t sendfile_count;
  } const cases[] = {{0, 0}, {kThreshold, 1}};
  const int configured = htmls_sendfile_threshold;
  for (const auto &k : cases) {
    htmls_sendfile_threshold = k.threshold;
    // A separate file for each case, so that the second does not meet the cache entry of the
    // first.
    const std::string name = "w" + std::to_string(k.threshold);
    const std::string old_body = pattern(body_size), new_body = pattern(1000);
    const std::string path = put_file(name, old_body);
    const int64_t sf_before = img.kiv_rows[0].requests_served_by_sendfile;
    // Nothing is read from the client end until get("") below, so both socket buffers fill up and
    // the reply has to wait.
    send_bytes(req("/" + name));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!waits_for_client() && c->fd >= 0 && std::chrono::steady_clock::now() < end) turn();
    ASSERT_TRUE(waits_for_client()) << "threshold " << k.threshold << ": the reply waits for the client";
    ASSERT_GE(kiv_aworker_of(c).whtml.file_fd, 0) << "with a descriptor of its own";
    put_file(name + ".new", new_body);
    // The rename moves the path to the new file, but the old one's data stays readable while a
    // descriptor is open on it.
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    struct stat st;
    int fd = -1;
    // The lookup makes the cache see the replaced file now, while the reply is still waiting. Left
    // to the next request, that would happen after the old body had gone out.
    ASSERT_EQ(htmls_files().lookup(path.c_str(), htmls_files_now_ms(), &st, &fd, true), fcache_result::cached);
    // Sends no request; it reads the rest of the waiting reply.
    Reply r = get("");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(old_body.size()));
    EXPECT_TRUE(r.body == old_body) << "threshold " << k.threshold << ": got " << r.body.size() << " bytes";
    settle();
    EXPECT_EQ(img.kiv_rows[0].requests_served_by_sendfile - sf_before, k.sendfile_count) << k.threshold;
    // Requested after the counter check, so this request cannot disturb the difference.
    EXPECT_TRUE(get(req("/" + name)).body == new_body) << "threshold " << k.threshold;
  }
  htmls_sendfile_threshold = configured;
}

TEST_F(KivHtmlsServe, PipelinedAndManyKeepAliveRequestsOnOneConnection) {
  put_file("a", "AAAA");
  put_file("b", "BB");
  // Both heads go out in one send, so the second is already waiting when the first is handled. The
  // replies must come back in request order.
  send_bytes(req("/a") + req("/b"));
  auto two = replies(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].body, "AAAA");
  EXPECT_EQ(two[1].body, "BB");
  for (int i = 0; i < 200; ++i) {
    Reply r = get(req("/a"));
    // ASSERT stops at the first failure; otherwise each of the remaining requests could wait out
    // the 15 seconds in replies().
    ASSERT_EQ(r.status, 200) << "request " << i;
    ASSERT_EQ(r.body, "AAAA") << "request " << i;
  }
  EXPECT_GE(c->fd, 0) << "the connection stayed open";
}

TEST_F(KivHtmlsServe, UserDirectoriesMapThroughTheTemplateOrRedirect) {
  mkdir_rel("home");
  mkdir_rel("home/alice");
  mkdir_rel("home/alice/pub");
  put_file("home/alice/pub/x", "alice's");
  // The star takes the user's name and the rest of the path follows the template: /~alice/x
  // becomes home/alice/pub/x under the root.
  std::snprintf(img.node->userdir.userdir, sizeof img.node->userdir.userdir, "%s/home/*/pub", root.c_str());
  Reply r = get(req("/~alice/x"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "alice's");
  // A template that is a URL gives a redirect instead of a file lookup, with the name put in for
  // the star in the same way.
  std::snprintf(img.node->userdir.userdir, sizeof img.node->userdir.userdir, "http://h/*");
  Reply redirect = get(req("/~alice/x"));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), "http://h/alice/x");
  // The head's lines in their order, the length before the location.
  const size_t server = redirect.head.find("\r\nServer: ");
  ASSERT_NE(server, std::string::npos);
  // The status line with its line break is 20 characters and "Date: " is 6, so 26 reach just up to
  // the date itself, which varies.
  EXPECT_EQ(redirect.head.substr(0, 26), "HTTP/1.1 302 Found\r\nDate: ");
  EXPECT_NE(redirect.head.find("\r\nContent-Length: 0\r\nLocation: http://h/alice/x\r\n"), std::string::npos) << redirect.head;
  EXPECT_LT(server, redirect.head.find("\r\nContent-Length: 0\r\n"));
}

TEST_F(KivHtmlsServe, UriPathOfTheLimitSizeIsRefused) {
  // The reader's own limits stop such paths earlier; a packet from elsewhere (a relayed request)
  // still meets this one.
  for (size_t n : {static_cast<size_t>(8000), static_cast<size_t>(KIVC_PATH_SIZE)}) {
    // The packet is built by hand instead of being parsed from the socket, which gets round the
    // reader's limits on the path.
    c->rhp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, "test", OVMEM_GENERAL));
    fillin_header_for_http(c, c->rhp);
    // The slash counts towards the limit, so n - 1 letters make a path of exactly n bytes.
    const std::string path = "/" + std::string(n - 1, 'a');
    ASSERT_GE(put_kivp_uri(c, KIVP_URI_PATH, path.data(), static_cast<int>(path.size())), 0);
    auto *rq = reinterpret_cast<http_hdr *>(c->rhp + 1);
    rq->method = OV_METHOD_GET;
    rq->protono = HTTP_PROTO_11;
    c->status = ST_RUNNING;
    htmls_request_to_worker(c, c->rhp);
    c->rhp = nullptr;
    auto r = replies(1);
    ASSERT_EQ(r.size(), 1u) << n;
    // The limit itself is already too long and gives 414. A path below it passes this check and
    // fails later because no such file exists.
    EXPECT_EQ(r[0].status, n >= KIVC_PATH_SIZE ? 414 : 404) << n;
  }
}

TEST_F(KivHtmlsServe, NoTaskRecordStillAnswers) {
  put_file("a", "AAAA");
  // Taking descriptors until none is left empties the pool, so the server cannot hand any work to
  // a helper thread.
  std::vector<wtask_s *> held;
  while (wtask_s *t = wtask_get_descriptor()) held.push_back(t);
  // A file in memory needs no worker: the loop sends it. A range does need one.
  Reply loop = get(req("/a"));
  EXPECT_EQ(loop.status, 200);
  EXPECT_EQ(loop.body, "AAAA");
  Reply r = get(req("/a", "Range: bytes=0-1\r\n"));
  // Given back only after the reply was awaited, so the request met an empty pool throughout.
  // TearDown counts on getting all 64 back.
  for (wtask_s *t : held) wtask_free_descriptor(t);
  bool eof = false;
  char b;
  // Status 0 means no reply came in time. A recv of 0 then shows that the server closed the
  // connection, while -1 means it is still open and silent, which fails the test.
  if (r.status == 0) eof = recv(tcp.b, &b, 1, MSG_DONTWAIT) == 0;
  EXPECT_TRUE(r.status == 500 || eof) << "the request is answered or the connection closed, never left hanging";
}

}  // namespace
