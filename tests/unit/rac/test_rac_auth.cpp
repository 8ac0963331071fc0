// Who the daemon serves: web logins against its password file, and the owner of a local peer's
// socket as the kernel reports it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovhash.h"
#include "rac.h"

namespace {

struct passwd_file {
  std::string path;
  explicit passwd_file(const std::string &text, mode_t mode = 0600) {
    char name[] = "/tmp/rac_passwd.XXXXXX";
    const int fd = mkstemp(name);
    path = name;
    (void)!write(fd, text.data(), text.size());
    fchmod(fd, mode);
    close(fd);
  }
  ~passwd_file() { unlink(path.c_str()); }
};

std::string apr1(const char *pw) {
  char out[128];
  MD5Encode(pw, "$apr1$abcdefgh", out, sizeof out);
  return out;
}

std::string sha(const char *pw) {
  char out[64];
  sha1_base64(pw, (int)std::strlen(pw), out);
  return out;
}

TEST(RacWebLogin, EachPasswordFormOfTheFile) {
  passwd_file f("admin:" + apr1("s3cret") + "\nops:" + sha("pa55") + "\nplain:word\n");
  struct row {
    const char *user, *pw;
    int ok;
  } rows[] = {
      {"admin", "s3cret", 1}, {"admin", "s3cre", 0},   {"admin", "s3cret ", 0}, {"ops", "pa55", 1},
      {"ops", "s3cret", 0},   {"plain", "word", 1},    {"plain", "wor", 0},     {"nobody", "word", 0},
      {"", "", 0},            {"adm", "s3cret", 0},    {"admin:", "s3cret", 0},
  };
  for (const row &r : rows) EXPECT_EQ(rac_web_login(f.path.c_str(), r.user, r.pw), r.ok) << r.user << "/" << r.pw;
}

TEST(RacWebLogin, AFileOthersCanReadRefusesEveryLogin) {
  passwd_file group("plain:word\n", 0640);
  EXPECT_EQ(rac_web_login(group.path.c_str(), "plain", "word"), 0);
  passwd_file others("plain:word\n", 0604);
  EXPECT_EQ(rac_web_login(others.path.c_str(), "plain", "word"), 0);
  EXPECT_EQ(rac_web_login("/nonexistent/fenrod.passwd", "plain", "word"), 0);
}

TEST(RacPeerUid, TheKernelNamesTheOwnerOfALoopbackPeer) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 4), 0);
  socklen_t al = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr *>(&a), &al);
  const int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  const int s = accept(l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  EXPECT_EQ(rac_tcp_peer_uid(s), (int)geteuid());
  // A socket that is not TCP has no owner to find.
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  EXPECT_EQ(rac_tcp_peer_uid(sp[0]), -1);
  close(sp[0]);
  close(sp[1]);
  close(s);
  close(c);
  close(l);
}

}  // namespace
