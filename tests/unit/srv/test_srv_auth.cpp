// The script servers' authentication steps against a real user file: which entry's section
// decides (DIRECTORY before URI before EXT), the server-group step only when the handler left it
// to us, a scheme the section does not take (400), and the ACCESS exemption.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "http_hdr.h"
#include "ovauth.h"
#include "ovconfig.h"
#include "ovmem.h"
#include "ovsrv.h"
#include "test_ovlog_util.h"

namespace {

std::string sha_of(const std::string &pw) {
  std::string out;
  FILE *p = popen(("printf '%s' '" + pw + "' | openssl dgst -sha1 -binary | base64").c_str(), "r");
  char buf[128];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "{SHA}" + out;
}

// A request record with Basic credentials (user, password, scheme) as the handler splits them.
struct Credentials {
  http_hdr rq{};
  std::string strings;
  header_t *hp = nullptr;
  Credentials(const char *scheme, const char *user, const char *pw, int flags) {
    rq.uri[KIVP_URI_PATH] = add("/p/x.cgi");
    if (scheme != nullptr) {
      rq.uri[KIVP_URI_AUTH_SCHEME] = add(scheme);
      rq.uri[KIVP_URI_USER] = add(user);
      rq.uri[KIVP_URI_PASSWORD] = add(pw);
    }
    std::string b(reinterpret_cast<const char *>(&rq), sizeof rq);
    b += strings;
    hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + b.size(), "test", OVMEM_SERVER));
    std::memset(hp, 0, OVMSG_HDR_SIZE);
    hp->svci.len = (int)b.size();
    hp->svci.flags = flags;
    std::memcpy(hp + 1, b.data(), b.size());
  }
  ~Credentials() { OVMEM_FREE(hp); }
  int add(const std::string &s) {
    const int off = (int)(sizeof(http_hdr) + strings.size());
    strings += s + '\0';
    return off;
  }
};

class SrvAuth : public ::testing::Test {
 protected:
  std::string dir;
  system_info_t sys{};
  std::array<authent_info_t, 2> authent{};  // 0 Basic, 1 Digest
  std::array<dir_info_t, 1> dirs{};
  std::array<uri_info_t, 1> uris{};
  std::array<ext_info_t, 1> exts{};
  std::array<svg_info_t, 1> svgs{};
  srv_kivc_t c{};

  void SetUp() override {
    char tmpl[] = "/tmp/srv_authXXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/users") << "u:" << sha_of("pw") << ":\n";
    for (size_t i = 0; i < authent.size(); ++i) {
      std::snprintf(authent[i].name, sizeof authent[i].name, "sec%zu", i);
      std::snprintf(authent[i].userfile, sizeof authent[i].userfile, "%s/users", dir.c_str());
      authent[i].access_ind = -1;
    }
    authent[0].type = AUTHENT_BASIC;
    authent[1].type = AUTHENT_DIGEST;
    dirs[0].authent_ind = uris[0].authent_ind = exts[0].authent_ind = svgs[0].authent_ind = -1;
    sys.authent_count = 2;
    sys.dir_count = sys.uri_count = sys.ext_count = sys.svg_count = 1;
    _shmc = {};
    _shmc.sysinfo = &sys;
    _shmc.authent = authent.data();
    _shmc.dir = dirs.data();
    _shmc.uri = uris.data();
    _shmc.ext = exts.data();
    _shmc.svg = svgs.data();
    my_svgi = 0;
    c.diri = c.urii = c.exti = 0;
  }
  void TearDown() override {
    _fini_authent();
    if (c.errmsg != nullptr) OVMEM_FREE(c.errmsg);
    _shmc = {};
    std::filesystem::remove_all(dir);
  }
};

TEST_F(SrvAuth, EntrySectionsDecideInTheirOrder) {
  struct Row {
    int dir_sec, uri_sec, ext_sec;
    const char *scheme, *pw;
    int want;       // -1 through, else the section challenged
    bool verified;  // the request is marked checked: its user may be named to the program
  } rows[] = {
      {-1, -1, -1, nullptr, "", -1, false},    // nothing guarded
      {-1, -1, -1, "Basic", "pw2", -1, false}, // nothing guarded: credentials nobody checked
      {0, -1, -1, nullptr, "", 0, false},      // DIRECTORY section, no credentials
      {0, -1, -1, "Basic", "pw", -1, true},    // right password
      {0, -1, -1, "Basic", "pw2", 0, false},   // wrong password
      {0, 1, -1, "Basic", "pw", -1, true},     // DIRECTORY wins over the URI's Digest section
      {-1, 1, 0, "Basic", "pw", 1, false},     // URI wins over EXT: Basic on a Digest section is challenged
      {-1, -1, 1, nullptr, "", 1, false},      // EXT section alone
      {-1, -1, 0, "Digest", "pw", 0, false},   // Digest credentials on a Basic section are challenged
      {-1, -1, 0, "Bearer", "pw", 0, false},   // a scheme no section takes is challenged
  };
  for (const Row &r : rows) {
    dirs[0].authent_ind = r.dir_sec;
    uris[0].authent_ind = r.uri_sec;
    exts[0].authent_ind = r.ext_sec;
    ASSERT_EQ(_init_authent(), 0);
    Credentials q(r.scheme, "u", r.pw, 0);
    q.hp->rcode = 7;
    c.http_status = 200;
    EXPECT_EQ(srv_entry_authent(&c, q.hp), r.want) << r.dir_sec << r.uri_sec << r.ext_sec << " " << r.pw;
    EXPECT_EQ(c.http_status, 200) << "no error reply is made ready in place of the challenge";
    EXPECT_EQ(c.errmsg, nullptr);
    EXPECT_EQ((q.hp->svci.flags & KIVP_RQ_AUTH_DONE) != 0, r.verified) << r.dir_sec << r.uri_sec << r.ext_sec << " " << r.pw;
    EXPECT_EQ(srv_verified_auth(q.hp).user != nullptr, r.verified) << r.dir_sec << r.uri_sec << r.ext_sec << " " << r.pw;
    // A request that passed names the section it passed, as the handler's check leaves it: the
    // handler does not check it again for a local redirect to a page of that section.
    // The handler sends a request with its queue count there; a refused request keeps it.
    const int passed = r.dir_sec >= 0 ? r.dir_sec : r.uri_sec >= 0 ? r.uri_sec : r.ext_sec;
    EXPECT_EQ(q.hp->rcode, r.verified ? passed : 7) << r.dir_sec << r.uri_sec << r.ext_sec << " " << r.pw;
  }
}

TEST_F(SrvAuth, ServerGroupOnlyWhenTheHandlerLeftItHere) {
  svgs[0].authent_ind = 0;
  ASSERT_EQ(_init_authent(), 0);
  EXPECT_EQ(authent_type, AUTHENT_BY_SVRGROUP);
  Credentials unflagged(nullptr, "", "", 0);
  EXPECT_EQ(srv_svg_authent(&c, unflagged.hp), -1);
  Credentials none(nullptr, "", "", KIVP_RQ_AUTH_ON_WORKER);
  EXPECT_EQ(srv_svg_authent(&c, none.hp), 0);
  Credentials wrong("Basic", "u", "x", KIVP_RQ_AUTH_ON_WORKER);
  EXPECT_EQ(srv_svg_authent(&c, wrong.hp), 0);
  EXPECT_EQ(srv_verified_auth(wrong.hp).type, nullptr) << "refused credentials name nobody";
  Credentials good("basic", "u", "pw", KIVP_RQ_AUTH_ON_WORKER);
  EXPECT_EQ(srv_svg_authent(&c, good.hp), -1);
  Credentials other_scheme("Digest", "u", "pw", KIVP_RQ_AUTH_ON_WORKER);
  EXPECT_EQ(srv_svg_authent(&c, other_scheme.hp), 0) << "another scheme gets the challenge";
  EXPECT_STREQ(srv_verified_auth(good.hp).user, "u");
}

// AUTH_TYPE and REMOTE_USER come from the request only once this node checked the credentials.
TEST(SrvVerifiedAuth, NamesTheUserOnlyAfterACheck) {
  const struct {
    const char *scheme;
    int flags;
    const char *type, *user;
  } rows[] = {
      {"Basic", 0, nullptr, nullptr},                       // a header no section looked at
      {"Basic", KIVP_RQ_AUTH_ON_WORKER, nullptr, nullptr},  // still to be checked
      {"Basic", KIVP_RQ_AUTH_DONE, "Basic", "admin"},
      {"basic", KIVP_RQ_AUTH_DONE, "basic", "admin"},
      {"Digest", KIVP_RQ_AUTH_DONE, "Digest", nullptr},     // the user name is Basic's only
      {"Basic", KIVP_RQ_USER_FROM_CERT, "Basic", "admin"},  // made from a verified certificate
      {nullptr, KIVP_RQ_AUTH_DONE, nullptr, nullptr},
  };
  for (const auto &r : rows) {
    Credentials q(r.scheme, "admin", "wrong", r.flags);
    const srv_auth_identity id = srv_verified_auth(q.hp);
    EXPECT_STREQ(id.type, r.type) << (r.scheme ? r.scheme : "-") << " " << r.flags;
    EXPECT_STREQ(id.user, r.user) << (r.scheme ? r.scheme : "-") << " " << r.flags;
  }
  EXPECT_EQ(srv_verified_auth(nullptr).type, nullptr);
}

TEST_F(SrvAuth, MissingUserFileChallengesAndIsLookedForAgain) {
  dirs[0].authent_ind = 0;
  std::filesystem::rename(dir + "/users", dir + "/users.off");
  ASSERT_EQ(_init_authent(), 0);
  Credentials q("Basic", "u", "pw", 0);
  EXPECT_EQ(srv_entry_authent(&c, q.hp), 0);
  std::filesystem::rename(dir + "/users.off", dir + "/users");
  EXPECT_EQ(srv_entry_authent(&c, q.hp), -1);
}

// A missing user file fails every check as a wrong password would: the log names the file, once
// for each spell of absence, not once per request.
TEST_F(SrvAuth, MissingUserFileIsLoggedOncePerAbsence) {
  dirs[0].authent_ind = 0;
  const std::string users = dir + "/users";
  std::filesystem::rename(users, users + ".off");
  const std::string line = "[COM-00002] Failed to open file. file name=" + users;
  auto count = [&](const std::string &out) {
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
    return n;
  };
  Credentials q("Basic", "u", "pw", 0);
  std::string out = ovtest::capture_stdout([&] {
    ASSERT_EQ(_init_authent(), 0);
    for (int i = 0; i < 3; i++) EXPECT_EQ(srv_entry_authent(&c, q.hp), 0);
  });
  EXPECT_EQ(count(out), 1u) << "the start-up and three checks against the missing file: " << out;
  EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;

  std::filesystem::rename(users + ".off", users);
  out = ovtest::capture_stdout([&] { EXPECT_EQ(srv_entry_authent(&c, q.hp), -1); });
  EXPECT_EQ(count(out), 0u) << "the file is back: " << out;

  std::filesystem::remove(users);
  std::filesystem::create_directory(users);
  out = ovtest::capture_stdout([&] {
    for (int i = 0; i < 2; i++) EXPECT_EQ(srv_entry_authent(&c, q.hp), 0);
  });
  EXPECT_EQ(count(out), 1u) << "gone again (a directory in its place): told again, once: " << out;
}

}  // namespace
