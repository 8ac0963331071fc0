// Process start times for the PID file records: read from /proc in seconds since boot.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "ovprocinfo.h"

namespace {

// Field 22 of /proc/<pid>/stat in ticks, read independently of the code under test.
long start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The command name in field 2 may hold blanks and parentheses itself, so the text is cut at the
  // last ')'. Skipping that and the blank after it puts field 3 first, and the 20 reads for k = 3
  // to 22 leave field 22 in `field`.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int k = 3; k <= 22; ++k) rest >> field;
  return std::stol(field);
}

TEST(OvGetProcs, OwnProcessStartTimeInSecondsSinceBoot) {
  ov_psinfo_t ps{};
  ASSERT_EQ(ovgetprocs(getpid(), &ps), 0) << "own process must be readable";
  EXPECT_EQ(ps.pr_pid, getpid());
  // Whole-number division drops the remainder: 12,399 ticks give 123, not 124.
  EXPECT_EQ(ps.pr_start, start_ticks(getpid()) / 100) << "start time is ticks of 10 ms in whole seconds";
  EXPECT_LE(ps.pr_start, ovuptime(nullptr, nullptr)) << "a process cannot start after now";
}

TEST(OvGetProcs, RefusedArguments) {
  struct Case {
    pid_t pid;
    bool null_record;
    int err;  // expected errno, 0 when any
  } cases[] = {
      {-1, false, EINVAL},
      {1, true, EINVAL},
      {0x3ffffff0, false, 0},  // no such process
  };
  for (const Case &c : cases) {
    ov_psinfo_t ps{};
    // Cleared in each round, so that an EINVAL left by the case before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(ovgetprocs(c.pid, c.null_record ? nullptr : &ps), -1) << "pid " << c.pid;
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err) << "pid " << c.pid;
    }
  }
}

TEST(OvGetProcs, CommandNameWithBlanksAndParentheses) {
  // The child writes one byte after renaming itself. Without waiting for it, the parent could read
  // the stat line while it still shows the old name.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A name that splits into extra fields if the parser counts blanks from the start.
    prctl(PR_SET_NAME, "a) (b c d)", 0, 0, 0);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    // Keeps the child alive, and its /proc entry readable, until the parent kills it.
    pause();
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  ov_psinfo_t ps{};
  const int r = ovgetprocs(child, &ps);
  // Both reads need the live child, since its /proc entry is gone after waitpid. The checks on
  // them wait until the child is reaped, so a failing one leaves no paused process behind.
  const long expected = start_ticks(child) / 100;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(r, 0) << "a process whose name holds blanks and parentheses must still be read";
  EXPECT_EQ(ps.pr_start, expected);
}

TEST(OvUptime, WholeSecondsAndBothValues) {
  // Starting at -1 makes an output that was never written fail the checks below.
  double up = -1, idle = -1;
  const long whole = ovuptime(&up, &idle);
  EXPECT_GT(whole, 0);
  EXPECT_EQ(whole, (long)up);
  EXPECT_GE(idle, 0.0);
}

TEST(PidFileRecord, HeaderCarriesSegmentFour) {
  tproc_info_t rec{};
  std::strcpy(rec.svrname, "");
  ovpid_set_header_shmid4(rec, 123456);
  EXPECT_EQ(ovpid_header_shmid4(rec), 123456) << "segment 4 id must round-trip through the first record";
  tproc_info_t old{};
  EXPECT_EQ(ovpid_header_shmid4(old), 0) << "a file without the id reads as none";
}

}  // namespace
