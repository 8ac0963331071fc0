// The native-method library runs the node's tools inside a JVM, which reaps children of its own:
// the tool's status must still come back, from a vector passed without a shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#if __has_include("ovadmin.h")
#include "ovadmin.h"

extern char **environ;

namespace {

// A host that reaps every child as soon as SIGCHLD arrives, as a JVM may.
void reap_all(int) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

struct status_case {
  const char *what;
  std::string script;
  int status;
};

TEST(KoradApiTool, StatusOfTheToolDespiteAReapingHost) {
  struct sigaction sa {}, old{};
  sa.sa_handler = reap_all;
  sigaction(SIGCHLD, &sa, &old);
  const status_case cases[] = {
      {"success", "exit 0", 0},
      {"exit status 3", "exit 3", 3 << 8},
      {"slow child", "sleep 0.2; exit 5", 5 << 8},
  };
  for (const status_case &c : cases) {
    SCOPED_TRACE(c.what);
    char sh[] = "/bin/sh", dash_c[] = "-c";
    std::string body = c.script;
    char *argv[] = {sh, dash_c, body.data(), nullptr};
    EXPECT_EQ(_exec_wait_tproc("/bin/sh", argv, environ), c.status);
  }
  sigaction(SIGCHLD, &old, nullptr);
}

TEST(KoradApiTool, ArgumentsAreNotSplitAndAMissingProgramGives127) {
  char tmpl[] = "/tmp/korad-tool-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string script = "printf '%s|' \"$@\" > " + std::string(tmpl);
  char sh[] = "/bin/sh", dash_c[] = "-c", zero[] = "stenk", s[] = "-s", name[] = "a b;$(x)";
  std::string body = script;
  char *argv[] = {sh, dash_c, body.data(), zero, s, name, nullptr};
  ASSERT_EQ(_exec_wait_tproc("/bin/sh", argv, environ), 0);
  FILE *f = std::fopen(tmpl, "r");
  ASSERT_NE(f, nullptr);
  char got[256] = "";
  ASSERT_NE(std::fgets(got, sizeof got, f), nullptr);
  std::fclose(f);
  std::remove(tmpl);
  EXPECT_STREQ(got, "-s|a b;$(x)|");
  char missing[] = "nosuch";
  char *argv2[] = {missing, nullptr};
  EXPECT_EQ(_exec_wait_tproc("/nonexistent/nosuch", argv2, environ), 127 << 8);
}

}  // namespace
#endif
