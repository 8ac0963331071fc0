// Who the daemon serves: web logins against its password file.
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

// The file lives as long as the object, so a test has to keep it in scope while it logs in.
struct passwd_file {
  std::string path;
  explicit passwd_file(const std::string &text, mode_t mode = 0600) {
    char name[] = "/tmp/rac_passwd.XXXXXX";
    const int fd = mkstemp(name);
    // mkstemp has replaced the X's in name by now; a copy taken earlier would hold the bare
    // template.
    path = name;
    (void)!write(fd, text.data(), text.size());
    // mkstemp creates the file as 0600, and fchmod, unlike a mode given at creation, is not
    // narrowed by the umask, so 0640 and 0604 arrive exactly.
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
  // The refused rows include a password one byte short or long, another user's password, and a
  // user name that is only a prefix of an entry or takes in its colon.
  for (const row &r : rows) EXPECT_EQ(rac_web_login(f.path.c_str(), r.user, r.pw), r.ok) << r.user << "/" << r.pw;
}

TEST(RacWebLogin, AFileOthersCanReadRefusesEveryLogin) {
  // The same entry logs in from a 0600 file in the test above, so the mode alone causes the
  // refusal.
  passwd_file group("plain:word\n", 0640);
  EXPECT_EQ(rac_web_login(group.path.c_str(), "plain", "word"), 0);
  passwd_file others("plain:word\n", 0604);
  EXPECT_EQ(rac_web_login(others.path.c_str(), "plain", "word"), 0);
  EXPECT_EQ(rac_web_login("/nonexistent/fenrod.passwd", "plain", "word"), 0);
}

}  // namespace
