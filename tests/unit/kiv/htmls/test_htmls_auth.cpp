// Credential checks against real user files: lines made by openssl and md5sum as an operator
// would, requests parsed by the real intake so the Authorization header lands where the check
// reads it. Right and wrong passwords, unknown users, the first line deciding, a file replaced
// while running, a missing or unusable file, the Digest uri binding and nonces that are old or
// were sealed under another secret.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "htmls/kiv_htmls_auth.h"
#include "kiv/http1/kiv_http1_fixture.h"
#include "ovcodec.h"
#include "ovnonce.h"

namespace {

using http1_test::Slot;

// Collects everything the command prints, in pieces of up to 255 characters, and cuts newlines,
// spaces and dashes off the end. The dash matters for md5sum, which prints "<hash>  -" when it
// reads standard input. None of the hash forms made here can end in a dash, so no digit of a hash
// is lost. The result is empty if the pipe cannot be opened.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '-')) out.pop_back();
  return out;
}
// The salt is fixed, so one password gives the same line on every run. The password goes to the
// shell between single quotes and must not contain one.
std::string apr1(const std::string &pw) { return run("openssl passwd -apr1 -salt abcdefgh '" + pw + "'"); }
// The digest is encoded as its 20 raw bytes, giving 28 base64 characters, not as hex text. printf
// '%s' adds no newline, which would otherwise be hashed along with the password.
std::string sha(const std::string &pw) {
  return "{SHA}" + run("printf '%s' '" + pw + "' | openssl dgst -sha1 -binary | base64");
}
std::string md5(const std::string &text) { return run("printf '%s' '" + text + "' | md5sum"); }

// Twice the length plus 8 leaves room for base64's four characters per three bytes, its padding
// and a terminator: "u:pw" has 4 bytes, needs 8 characters and gets 16. The vector starts zeroed,
// and the return reads up to the first NUL.
std::string b64(const std::string &text) {
  std::vector<char> out(text.size() * 2 + 8);
  _base64_encode(out.data(), text.c_str(), static_cast<int>(text.size()));
  return out.data();
}

// SetUp writes one user file per scheme and fills the two section records; install() publishes
// those records through _shmc and rebuilds the tables; check() sends one request through the
// parser and on to _authent_check. The tables and _shmc are global to the process, so a test that
// makes a new Slot must install or point the image at the sections again before it checks
// anything.
class HtmlsAuth : public ::testing::Test {
 protected:
  std::string dir;
  // _shmc.authent points straight at this array, so the authi given to check() is an index into
  // it.
  std::array<authent_info_t, 2> sections{};  // 0 Basic, 1 Digest
  std::array<dir_info_t, 1> dirs{};

  void SetUp() override {
    char tmpl[] = "/tmp/htmls_authXXXXXX";
    dir = mkdtemp(tmpl);
    // The two lines for d hold different passwords, so the accepted one shows which line was used.
    // The last three lines are malformed in one way each: no closing colon, one field too many,
    // and a password that is not hashed.
    write("basic", "# users\n\nu:" + apr1("pw") + ":\ns:" + sha("pw") + ":\nd:" + apr1("other") + ":\nd:" + apr1("pw") +
                       ":\nnoclose:" + apr1("pw") + "\nextra:" + apr1("pw") + ":x:\nplain:pw:\n");
    // The hash covers user, realm and password joined by colons, the same text digest() hashes
    // first. substr(1) drops one digit, so the line for short holds 31 characters where an MD5 has
    // 32.
    write("digest", "u:realm:" + md5("u:realm:pw") + ":\nshort:realm:" + md5("short:realm:pw").substr(1) + ":\n");
    section(0, "Basic", AUTHENT_BASIC, "basic");
    section(1, "realm", AUTHENT_DIGEST, "digest");
  }
  void TearDown() override {
    _fini_authent();
    std::filesystem::remove_all(dir);
  }

  // The text goes to a hidden temporary name and is renamed over the target, so a reader finds
  // either the old file or the complete new one. The unnamed stream is closed at the end of its
  // statement, before the rename.
  void write(const std::string &name, const std::string &text) {
    const std::string tmp = dir + "/." + name;
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, dir + "/" + name);
  }
  // For the Digest section the name is also the realm, so it has to equal the second field in the
  // digest file and the default realm of digest().
  void section(int i, const char *name, int type, const std::string &file) {
    authent_info_t &a = sections[static_cast<size_t>(i)];
    std::snprintf(a.name, sizeof a.name, "%s", name);
    a.type = type;
    std::snprintf(a.userfile, sizeof a.userfile, "%s/%s", dir.c_str(), file.c_str());
    a.access_ind = -1;
  }

  // Installs the sections in the slot's image and builds the tables.
  void install(Slot &s) {
    // Dropping the old tables first lets one test install several times, as the nonce count test
    // does for each of its slots.
    _fini_authent();
    s.sys->authent_count = 2;
    _shmc.authent = sections.data();
    // ASSERT_EQ leaves only install(), so a failed start-up is recorded while the calling test
    // goes on.
    ASSERT_EQ(_init_authent(), 0);
  }

  // The check of a GET of target with one Authorization value against section authi.
  int check(const std::string &authorization, int authi, const std::string &target = "/g/f.txt") {
    Slot s;
    install(s);
    s.feed("GET " + target + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + authorization + "\r\n\r\n");
    // EXPECT is needed here because ASSERT can only be used in functions that return void.
    EXPECT_EQ(kiv_http1_parse_head(s.c()), 2) << authorization;
    return _authent_check(s.hp(), authi);
  }
  int basic(const std::string &user, const std::string &pw, const char *scheme = "Basic") {
    return check(std::string(scheme) + " " + b64(user + ":" + pw), 0);
  }

  // A Digest Authorization value as a client computes it from the password.
  static std::string digest(const std::string &user, const std::string &pw, const std::string &nonce,
                            const std::string &uri, const std::string &realm = "realm") {
    // HA1 covers user, realm and password, HA2 the method and uri, and the response joins both
    // with the nonce, count, cnonce and qop. Those last values are written again in the header
    // below and must match the hashed ones. The method is fixed to GET and the count to 00000001,
    // so two values made with the same nonce also carry the same count.
    const std::string ha1 = md5(user + ":" + realm + ":" + pw);
    const std::string ha2 = md5("GET:" + uri);
    const std::string response = md5(ha1 + ":" + nonce + ":00000001:c0ffee:auth:" + ha2);
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
           "\", qop=auth, nc=00000001, cnonce=\"c0ffee\", response=\"" + response + "\", opaque=\"x\"";
  }
  // The default secret is fetched at each call, not once. The buffer has one byte beyond
  // OV_NONCE_LEN and starts zeroed, so the returned string is terminated.
  static std::string nonce(time_t at, const ov_node_secret_t *secret = ov_node_secret()) {
    char n[OV_NONCE_LEN + 1] = {};
    EXPECT_EQ(ov_nonce_make(secret, at, n), 1);
    return n;
  }
};

TEST_F(HtmlsAuth, BasicLines) {
  struct Case {
    const char *user, *pw, *scheme;
    int expect;
    const char *what;
  };
  const Case cases[] = {
      {"u", "pw", "Basic", AUTHENT_OK, "$apr1$ line, right password"},
      {"u", "pw", "basic", AUTHENT_OK, "scheme word in lower case"},
      {"u", "pW", "Basic", AUTHENT_REFUSED, "$apr1$ line, wrong password"},
      {"s", "pw", "Basic", AUTHENT_OK, "{SHA} line, right password"},
      {"s", "px", "Basic", AUTHENT_REFUSED, "{SHA} line, wrong password"},
      {"U", "pw", "Basic", AUTHENT_REFUSED, "user names keep their case"},
      {"nobody", "pw", "Basic", AUTHENT_REFUSED, "unknown user"},
      {"d", "pw", "Basic", AUTHENT_REFUSED, "the first line of a user decides"},
      {"d", "other", "Basic", AUTHENT_OK, "the first line of a user decides"},
      {"noclose", "pw", "Basic", AUTHENT_REFUSED, "a line without the closing ':' is skipped"},
      {"extra", "pw", "Basic", AUTHENT_REFUSED, "a line with a further ':' is skipped"},
      {"plain", "pw", "Basic", AUTHENT_REFUSED, "plain-text hashes are refused"},
  };
  // Each row gets its own slot and freshly built tables, so no row depends on the one before it.
  for (const Case &c : cases) EXPECT_EQ(basic(c.user, c.pw, c.scheme), c.expect) << c.what;
  // The value carries nothing but a user name, yet the expected answer is the mismatch and not a
  // refusal: the scheme is judged before the fields.
  EXPECT_EQ(check("Digest username=\"u\"", 0), AUTHENT_SCHEME_MISMATCH) << "Digest credentials for a Basic section";
  // This user and password would open the Basic section, so the scheme alone decides the result.
  EXPECT_EQ(check("Basic " + b64("u:pw"), 1), AUTHENT_SCHEME_MISMATCH) << "Basic credentials for a Digest section";
}

TEST_F(HtmlsAuth, DigestLines) {
  // Read once, so the fresh and the expired nonce are measured from the same instant. The expired
  // one lies five seconds beyond OV_NONCE_LIFETIME, clear of the boundary.
  const time_t now = time(nullptr);
  const std::string fresh = nonce(now);
  // Magic and length are filled in so that ov_nonce_make accepts the secret; the key bytes are
  // what set its nonces apart from the node's.
  ov_node_secret_t other{};
  other.magic = OV_NODE_SECRET_MAGIC;
  other.len = OV_NODE_SECRET_KEYLEN;
  std::memset(other.key, 0x5a, sizeof other.key);
  struct Case {
    std::string authorization;
    std::string target;
    int expect;
    const char *what;
  };
  // A nonce and count pass once, so only the first row may expect AUTHENT_OK with fresh; another
  // accepted row needs a nonce of its own. In the row for another URI the response is correct for
  // the uri it names, /g/f.txt, and only the comparison with the request's /g/secret.txt can
  // refuse it.
  const Case cases[] = {
      {digest("u", "pw", fresh, "/g/f.txt"), "/g/f.txt", AUTHENT_OK, "right password"},
      {digest("u", "px", fresh, "/g/f.txt"), "/g/f.txt", AUTHENT_REFUSED, "wrong password"},
      {digest("v", "pw", fresh, "/g/f.txt"), "/g/f.txt", AUTHENT_REFUSED, "unknown user"},
      {digest("u", "pw", fresh, "/g/f.txt", "elsewhere"), "/g/f.txt", AUTHENT_REFUSED, "another realm"},
      {digest("u", "pw", fresh, "/g/f.txt"), "/g/secret.txt", AUTHENT_REFUSED, "credentials made for another URI"},
      {digest("u", "pw", nonce(now - OV_NONCE_LIFETIME - 5), "/g/f.txt"), "/g/f.txt", AUTHENT_REFUSED,
       "expired nonce"},
      {digest("u", "pw", nonce(now, &other), "/g/f.txt"), "/g/f.txt", AUTHENT_REFUSED,
       "nonce sealed under another node's secret"},
      {digest("u", "pw", "0123456789abcdef", "/g/f.txt"), "/g/f.txt", AUTHENT_REFUSED, "nonce never issued"},
      {digest("short", "pw", fresh, "/g/f.txt"), "/g/f.txt", AUTHENT_REFUSED, "HA1 of 31 characters"},
      {"Digest username=\"u\", nonce=\"" + fresh + "\"", "/g/f.txt", AUTHENT_REFUSED, "no realm"},
  };
  for (const Case &c : cases) EXPECT_EQ(check(c.authorization, 1, c.target), c.expect) << c.what;
}

// A rewrite rule or a script's local redirect gives the request a new working line; the client
// made its credentials for the target it sent itself, and only that one opens the page.
TEST_F(HtmlsAuth, DigestUriIsTheClientsOwnTargetAfterTheLineIsReplaced) {
  struct Case {
    const char *sent, *working, *uri;
    int expect;
    const char *what;
  };
  // The rows come in pairs with the same sent and working targets. Where uri equals sent the check
  // passes, and where it equals working it is refused, so a check against the replaced line would
  // turn both results round.
  const Case cases[] = {
      {"/show?p=g/f.txt", "/g/f.txt", "/show?p=g/f.txt", AUTHENT_OK, "rewrite: the client's target"},
      {"/show?p=g/f.txt", "/g/f.txt", "/g/f.txt", AUTHENT_REFUSED, "rewrite: the result is not the client's"},
      {"/cgi-bin/redir?to=/g/f.txt", "/g/f.txt", "/cgi-bin/redir?to=/g/f.txt", AUTHENT_OK,
       "local redirect: the client's target"},
      {"/cgi-bin/redir?to=/g/f.txt", "/g/f.txt", "/g/f.txt", AUTHENT_REFUSED, "local redirect: the Location"},
      {"/show?p=g/f.txt", "/g/f.txt", "/g/other.txt", AUTHENT_REFUSED, "neither target"},
      {"/show?p=g/f.txt", "/g/f.txt", "/show", AUTHENT_REFUSED, "the client's path without its query"},
  };
  for (const Case &c : cases) {
    Slot s;
    install(s);
    s.feed(std::string("GET ") + c.sent + " HTTP/1.1\r\nHost: h\r\nAuthorization: " +
           digest("u", "pw", nonce(time(nullptr)), c.uri) + "\r\n\r\n");
    ASSERT_EQ(kiv_http1_parse_head(s.c()), 2) << c.what;
    const std::string line = std::string("GET ") + c.working + " HTTP/1.1";
    // The new line is stored in the packet and named by its offset. The swap comes after the
    // parse, so the parser has seen only the target the client sent. An offset that is not
    // positive must not reach rqline, hence the assertion in between.
    const int off = put_kivp_str(s.c(), line.c_str(), static_cast<int>(line.size()));
    ASSERT_GT(off, 0);
    s.r()->rqline = off;
    EXPECT_EQ(_authent_check(s.hp(), 1), c.expect) << c.what;
  }
}

// A client request's Digest credentials take their nonce count once: the second request the node
// makes of it (a script's local redirect, an include) is checked in full but for the count's
// growth, while the same credentials on a request of their own are a replay.
TEST_F(HtmlsAuth, DigestCountIsTakenOncePerClientRequest) {
  const std::string n = nonce(time(nullptr));
  Slot first;
  install(first);
  first.feed("GET /g/f.txt HTTP/1.1\r\nHost: h\r\nAuthorization: " + digest("u", "pw", n, "/g/f.txt") + "\r\n\r\n");
  ASSERT_EQ(kiv_http1_parse_head(first.c()), 2);
  EXPECT_EQ(first.hp()->svci.flags & KIVP_RQ_DIGEST_COUNTED, 0) << "a client's packet starts without the mark";
  ASSERT_EQ(_authent_check(first.hp(), 1), AUTHENT_OK) << "the first check";
  EXPECT_NE(first.hp()->svci.flags & KIVP_RQ_DIGEST_COUNTED, 0) << "the check that took the count marks the request";
  EXPECT_EQ(_authent_check(first.hp(), 1), AUTHENT_OK) << "a second check of the same client request";

  // A new slot is a new packet without the mark, while nonce and count are those already used.
  // install() has rebuilt the tables in the meantime, so the record of used counts has to outlive
  // them for this refusal.
  Slot replay;
  install(replay);
  replay.feed("GET /g/f.txt HTTP/1.1\r\nHost: h\r\nAuthorization: " + digest("u", "pw", n, "/g/f.txt") + "\r\n\r\n");
  ASSERT_EQ(kiv_http1_parse_head(replay.c()), 2);
  EXPECT_EQ(_authent_check(replay.hp(), 1), AUTHENT_REFUSED) << "the same credentials sent again are a replay";
  EXPECT_EQ(replay.hp()->svci.flags & KIVP_RQ_DIGEST_COUNTED, 0) << "a refused check marks nothing";

  // The mark spares the count alone: a wrong response or another uri= stays refused.
  for (const auto &[authorization, what] :
       {std::pair<std::string, const char *>{digest("u", "px", n, "/g/f.txt"), "wrong password"},
        {digest("u", "pw", n, "/g/other.txt"), "credentials made for another URI"}}) {
    Slot marked;
    install(marked);
    marked.feed("GET /g/f.txt HTTP/1.1\r\nHost: h\r\nAuthorization: " + authorization + "\r\n\r\n");
    ASSERT_EQ(kiv_http1_parse_head(marked.c()), 2);
    // Setting the mark by hand takes the count out of the decision. The refusal must then come
    // from the response or the uri, although n was already used above.
    marked.hp()->svci.flags |= KIVP_RQ_DIGEST_COUNTED;
    EXPECT_EQ(_authent_check(marked.hp(), 1), AUTHENT_REFUSED) << what;
  }
}

TEST_F(HtmlsAuth, UserFileReplacedWhileRunningIsReadAgain) {
  Slot s;
  install(s);
  // This deliberately does not call install(): rebuilding the tables would read the file again and
  // hide whether the check itself notices the change. The count and the section pointer are set
  // again because a new Slot points the image at its own records.
  auto once = [&](const std::string &pw) {
    Slot r;
    r.sys->authent_count = 2;
    _shmc.authent = sections.data();
    r.feed("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " + b64("u:" + pw) + "\r\n\r\n");
    EXPECT_EQ(kiv_http1_parse_head(r.c()), 2);
    return _authent_check(r.hp(), 0);
  };
  EXPECT_EQ(once("pw"), AUTHENT_OK);
  write("basic", "u:" + apr1("new") + ":\n");
  // The access time is left alone and the modification time moved ten seconds ahead, so it differs
  // from the first file's even when both were written within the same second.
  const timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 10, 0}};
  utimensat(AT_FDCWD, (dir + "/basic").c_str(), later, 0);
  EXPECT_EQ(once("pw"), AUTHENT_REFUSED) << "the old password after the file changed";
  EXPECT_EQ(once("new"), AUTHENT_OK) << "the new password after the file changed";

  // The password new was accepted just before, so a copy of the file kept in memory must not
  // answer once the file is gone.
  std::filesystem::remove(dir + "/basic");
  EXPECT_EQ(once("new"), AUTHENT_REFUSED) << "a user file that disappeared";
  std::filesystem::create_directory(dir + "/basic");
  EXPECT_EQ(once("new"), AUTHENT_REFUSED) << "a user file that is not a regular file";
}

TEST_F(HtmlsAuth, ConcurrentChecksOfOneSectionEachReadTheWholeFile) {
  Slot s;
  install(s);
  // The slots are held by pointer, so their addresses stay fixed while the vector grows and the
  // threads can use them until the join.
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < 4; ++i) {
    slots.push_back(std::make_unique<Slot>());
    Slot &r = *slots.back();
    // Even slots ask for s and odd ones for d, so the threads look for different lines with
    // different hash kinds in the same file. Parsing is finished before any thread starts.
    r.feed("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic " + b64(i % 2 ? "d:other" : "s:pw") + "\r\n\r\n");
    ASSERT_EQ(kiv_http1_parse_head(r.c()), 2);
  }
  // Each slot points the image at its own records; the last one's are in place now.
  _shmc.sysinfo->authent_count = 2;
  _shmc.authent = sections.data();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (auto &r : slots)
    threads.emplace_back([&good, hp = r->hp()] {
      for (int k = 0; k < 50; ++k)
        if (_authent_check(hp, 0) == AUTHENT_OK) good++;
    });
  for (std::thread &t : threads) t.join();
  // Four threads with 50 checks each make 200, and a single missed line lowers the sum.
  EXPECT_EQ(good.load(), 200) << "a shared read position would make checks miss their line";
}

TEST_F(HtmlsAuth, StartUpMarksTheKindsThatNameASection) {
  Slot s;
  s.sys->authent_count = 2;
  _shmc.authent = sections.data();
  // Only a directory record names a section, here the Digest one, so authent_type must come out as
  // exactly AUTHENT_BY_DIR.
  dirs[0].authent_ind = 1;
  _shmc.dir = dirs.data();
  s.sys->dir_count = 1;
  ASSERT_EQ(_init_authent(), 0);
  EXPECT_EQ(authent_type, AUTHENT_BY_DIR);
  // dirs belongs to the fixture, and the global image must not keep pointing at it after the test.
  _shmc.dir = nullptr;
}

}  // namespace
