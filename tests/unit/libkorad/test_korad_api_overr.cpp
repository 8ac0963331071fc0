// The library's message routines: what reaches standard error, with repeat suppression under a
// test clock, the system-error suffix, and the ends of the quitting forms.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "korad.h"
#include "korad_overr.h"

namespace {

time_t fake_now = 1000;

// Standard error captured into a temporary file for the life of the object.
struct stderr_capture {
  int saved = dup(STDERR_FILENO);
  FILE *file = std::tmpfile();
  stderr_capture() { dup2(fileno(file), STDERR_FILENO); }
  std::string take() {
    dup2(saved, STDERR_FILENO);
    std::string out;
    std::rewind(file);
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    return out;
  }
  ~stderr_capture() {
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::fclose(file);
  }
};

struct KoradOverr : ::testing::Test {
  void SetUp() override {
    fake_now = 1000;
    korad_overr_clock = [] { return fake_now; };
    korad_overr_reset();
  }
};

TEST_F(KoradOverr, FiveIdenticalLinesWriteOnceThenTheRepeatNote) {
  stderr_capture cap;
  for (int i = 0; i < 5; i++) {
    _overr_msg("ADM0100: disk %s", "full");
    fake_now += 10;
  }
  _overr_msg("other");
  EXPECT_EQ(cap.take(), "ADM0100: disk full\nADM0100: disk full (last message repeated 4 times)\nother\n");
}

TEST_F(KoradOverr, RepeatedOnceIsWrittenUnchanged) {
  stderr_capture cap;
  _overr_msg("a");
  _overr_msg("a");
  _overr_msg("b");
  EXPECT_EQ(cap.take(), "a\na\nb\n");
}

TEST_F(KoradOverr, AfterTheWindowTheRepeatsAreToldAndTheLineWritten) {
  stderr_capture cap;
  _overr_msg("x");
  _overr_msg("x");
  _overr_msg("x");
  fake_now += 60;
  _overr_msg("x");
  _overr_msg("x");  // within the new window
  EXPECT_EQ(cap.take(), "x\nx (last message repeated 2 times)\nx\n");
}

TEST_F(KoradOverr, PlainFormsAreNeverSuppressedAndRetAddsTheSystemError) {
  stderr_capture cap;
  overr_msg("m");
  overr_msg("m");
  errno = ENOENT;
  overr_ret("open %s", "f");
  EXPECT_EQ(cap.take(), "m\nm\nopen f:(2) " + std::string(strerror(ENOENT)) + "\n");
}

TEST(KoradOverrEnd, QuitAndSysEndWithStatusOne) {
  EXPECT_EXIT(overr_quit("bye"), ::testing::ExitedWithCode(1), "bye");
  EXPECT_EXIT(_overr_sys("gone"), ::testing::ExitedWithCode(1), "gone:\\([0-9]+\\)");
}

}  // namespace
