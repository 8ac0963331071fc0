// Process utilities: type tables, the environment file, daemon start, console detach, waiting,
// user switch, core-dump preparation, signal installation, argument vectors, directories,
// path prefixes and descriptor flags.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "test_ovlog_util.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

using ovtest::capture_stdout;

// Runs fn in a child process and returns its wait status; the child is killed after timeout_ms.
int run_in_child(const std::function<int()> &fn, int timeout_ms = 10000) {
  // Text still held in stdio buffers is copied into the child by the fork and would appear a
  // second time if anything there flushed it, so every output stream is emptied first.
  std::fflush(nullptr);
  pid_t pid = fork();
  // The result of fn becomes the exit status, of which the parent sees only the low 8 bits, so
  // callers return small step numbers. A gtest failure recorded inside the child stays in the
  // child's memory; the status is how a failed step reaches the test. _exit also skips the exit
  // handlers and stdio flush copied from the test process.
  if (pid == 0) _exit(fn());
  EXPECT_GT(pid, 0);
  int status = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, so the loop alternates a check with
  // a 10 ms sleep. The time is counted in sleeps, not read from a clock: the default of 10000
  // allows 1000 sleeps before the child is killed.
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (waited >= timeout_ms) {
      kill(pid, SIGKILL);
      // The blocking wait reaps the killed child so that no zombie is left. The status it stores
      // says "ended by SIGKILL", so a caller that asserts WIFEXITED fails as well.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child did not end within " << timeout_ms << " ms";
      return status;
    }
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/ovprocXXXXXX";
    char *p = mkdtemp(tmpl);
    EXPECT_NE(nullptr, p);
    path_ = p ? p : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  const std::string &path() const { return path_; }
  // Creates or truncates the named file and writes the content exactly as given, adding no
  // newline, so tests decide on line ends such as "\r\n" themselves. Directories in the name are
  // not created. The path is returned even when the open fails; that failure is recorded by the
  // expectation.
  std::string file(const std::string &name, const std::string &content) const {
    std::string p = path_ + "/" + name;
    FILE *fp = std::fopen(p.c_str(), "w");
    EXPECT_NE(nullptr, fp);
    if (fp) {
      std::fputs(content.c_str(), fp);
      std::fclose(fp);
    }
    return p;
  }

 private:
  std::string path_;
};

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined counts as no directory.
bool is_dir(const std::string &p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps "not set" apart from "set to nothing": with "<unset>" as the default, a variable holding
// an empty value yields "" and a missing one yields "<unset>". The ENVR6 row depends on that
// difference.
std::string env_or(const char *name, const char *dflt) {
  const char *v = std::getenv(name);
  return v ? v : dflt;
}

class OvProc : public ::testing::Test {
 protected:
  // Later tests compare captured standard output with exact message texts or expect it to be
  // empty, so each test begins with the same log profile. A derived fixture that overrides SetUp
  // has to call this one itself.
  void SetUp() override { ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE); }
};

// ---------------------------------------------------------------------------------------------
// Type tables

TEST_F(OvProc, ServerTypeLookups) {
  // The index is a position in the type table and cannot be computed from the type's bit: 8 is bit
  // 3 and sits at 3, but 256 is bit 8 and sits at 7, and 64 is bit 6 and sits at 9. A value
  // without a row gives index -1 and the name "UNKNOWN".
  struct Row {
    int svrtype;
    int index;
    const char *name;
  } rows[] = {
      {1, 0, "HTML"}, {2, 1, "CGI"}, {8, 3, "PHP"}, {256, 7, "WEBSTD"}, {64, 9, "PYTHON"},
      {128, -1, "UNKNOWN"}, {0, -1, "UNKNOWN"}, {-1, -1, "UNKNOWN"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(r.index, _get_ind_by_svrtype(r.svrtype)) << "_get_ind_by_svrtype(" << r.svrtype << ")";
    EXPECT_STREQ(r.name, _get_svrtype_name(r.svrtype)) << "_get_svrtype_name(" << r.svrtype << ")";
  }
  struct ByName {
    const char *name;
    int svrtype;
  } names[] = {{"cgi", 2}, {"Rproxy", 8192}, {"webstd", 256}, {"ZSV", 16}, {"unknown", -1}, {"", -1}, {"CGIX", -1}};
  // Names match in either case but only as a whole, so "CGIX" does not pass for "CGI". "unknown"
  // has to give -1 because it is the text the name lookup returns for a failure; feeding that text
  // back must not find a row.
  for (const auto &n : names) EXPECT_EQ(n.svrtype, _get_svrtype_by_name(n.name)) << "_get_svrtype_by_name('" << n.name << "')";
  EXPECT_EQ(-1, _get_svrtype_by_name(nullptr));

  // The lookup result is used as a subscript without a check, which is sound only for types known
  // to have a row. For an unlisted type the index would be -1, outside the table.
  const svrtype_s &php = _svrtype_tab[_get_ind_by_svrtype(8)];
  EXPECT_STREQ("tefa", php.progname);
  EXPECT_EQ(1, php.needprog);
  EXPECT_EQ(1, php.bootsys);
  const svrtype_s &webstd = _svrtype_tab[_get_ind_by_svrtype(256)];
  EXPECT_STREQ("", webstd.progname) << "WEBSTD servers run a program named like the server";
  EXPECT_EQ(0, webstd.needprog);
  EXPECT_EQ(0, webstd.bootsys);
}

TEST_F(OvProc, PluginAndLogHandlerLookups) {
  EXPECT_STREQ("APIGW", _get_plugin_type_name(0));
  EXPECT_STREQ("WEBSOCKET", _get_plugin_type_name(1));
  EXPECT_STREQ("UNKNOWN", _get_plugin_type_name(2));
  EXPECT_STREQ("UNKNOWN", _get_plugin_type_name(-1));
  EXPECT_EQ(1, _get_plugin_type_by_name("websocket"));
  EXPECT_EQ(0, _get_plugin_type_by_name("ApiGw"));
  EXPECT_EQ(-1, _get_plugin_type_by_name("unknown"));

  EXPECT_STREQ("UNKNOWN", _get_loghandler_protocol_name(0)) << "absent protocol is UNKNOWN, not the end row's name";
  // Protocol values have gaps: 2 and 4 are known while 3 between them is not, so a value must not
  // be treated as a position in a dense list.
  EXPECT_STREQ("https", _get_loghandler_protocol_name(2));
  EXPECT_STREQ("PlexoLoader", _get_loghandler_protocol_name(4));
  EXPECT_STREQ("UNKNOWN", _get_loghandler_protocol_name(3));
  EXPECT_EQ(2, _get_loghandler_protocol_by_name("HTTPS"));
  EXPECT_EQ(4, _get_loghandler_protocol_by_name("plexoloader"));
  EXPECT_EQ(-1, _get_loghandler_protocol_by_name("unknown"));
  EXPECT_EQ(-1, _get_loghandler_protocol_by_name(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Environment file. Every test sets names of its own: a block handed to putenv stays in the
// environment for the life of the process.

class OvProcEnv : public OvProc {
 protected:
  void SetUp() override {
    OvProc::SetUp();
    // This is the variable the environment files refer to. It is set again before each test,
    // overwriting any earlier value, so the expected expansion is "/home/ref" throughout.
    setenv("OVT_REF", "/home/ref", 1);
  }
  TempDir dir_;
};

TEST_F(OvProcEnv, PartsApplyByLabel) {
  // "[x]" opens a part for readers with label x and "[]" returns to the part for everyone. Read
  // without a label, this file sets ENVA1 and ENVC1 and passes over ENVB1; the result is still 1,
  // because a skipped part is no error.
  std::string f1 = dir_.file("env1", "ENVA1=1\n[x]\nENVB1=2\n[]\nENVC1=$OVT_REF/z\n");
  EXPECT_EQ(1, _set_orvaneenv(f1.c_str(), nullptr));
  EXPECT_EQ("1", env_or("ENVA1", "<unset>"));
  EXPECT_EQ("<unset>", env_or("ENVB1", "<unset>")) << "a labelled part does not apply to a reader without label";
  EXPECT_EQ("/home/ref", env_or("ENVC1", "<unset>")) << "the text after a reference is dropped";

  // The second file uses new names, since ENVA1 and ENVC1 are already set in this process and
  // would satisfy the checks even if nothing were read. Label x adds its own part to the common
  // ones and leaves out y's.
  std::string f2 = dir_.file("env2", "ENVA2=1\n[x]\nENVB2=2\n[y]\nENVD2=4\n[]\nENVC2=$OVT_REF/z\n");
  EXPECT_EQ(1, _set_orvaneenv(f2.c_str(), "x"));
  EXPECT_EQ("1", env_or("ENVA2", "<unset>"));
  EXPECT_EQ("2", env_or("ENVB2", "<unset>"));
  EXPECT_EQ("<unset>", env_or("ENVD2", "<unset>")) << "another label's part is skipped";
  EXPECT_EQ("/home/ref", env_or("ENVC2", "<unset>"));
}

TEST_F(OvProcEnv, OnlyCommentsGiveMinusOne) {
  std::string f = dir_.file("env", "# a\n/ b\n; c\n! d\n   # indented\n\n   \n");
  // A file that cannot be opened also gives -1. The empty output is what tells the two cases
  // apart, as a missing file is reported with COM-00024.
  std::string out = capture_stdout([&] { EXPECT_EQ(-1, _set_orvaneenv(f.c_str(), nullptr)); });
  EXPECT_EQ("", out) << "comments are not errors";
}

TEST_F(OvProcEnv, ReferenceFormsAndValueText) {
  setenv("OVT_EMPTYREF_UNSET", "", 1);
  unsetenv("OVT_EMPTYREF_UNSET");
  // Round and curly brackets are accepted, even mixed as in ENVR3. ENVR4 holds one backslash
  // before the dollar sign in the file, and it disappears. Text before a reference stays and text
  // after it goes, so "pre$OVT_REF/tail" becomes "pre/home/ref". A value ends at the first blank,
  // a carriage return before the newline is dropped, and a backslash not followed by a dollar sign
  // is kept.
  std::string f = dir_.file("env",
                            "ENVR1=$(OVT_REF)\n"
                            "ENVR2=${OVT_REF}\n"
                            "ENVR3=$(OVT_REF}\n"
                            "ENVR4=\\$OVT_REF\n"
                            "ENVR5=pre$OVT_REF/tail\n"
                            "ENVR6=$OVT_EMPTYREF_UNSET\n"
                            "ENVR7=value trailing words\n"
                            "   ENVR8=indented\n"
                            "ENVR9=a\\b\r\n"
                            "ENVR10=$ENVR8\n");
  EXPECT_EQ(1, _set_orvaneenv(f.c_str(), nullptr));
  struct Row {
    const char *name, *value;
  } rows[] = {
      {"ENVR1", "/home/ref"}, {"ENVR2", "/home/ref"}, {"ENVR3", "/home/ref"},
      {"ENVR4", "/home/ref"}, {"ENVR5", "pre/home/ref"}, {"ENVR6", ""},
      {"ENVR7", "value"},     {"ENVR8", "indented"},   {"ENVR9", "a\\b"},
      {"ENVR10", "indented"},  // a variable set by an earlier line
  };
  for (const auto &r : rows) EXPECT_EQ(r.value, env_or(r.name, "<unset>")) << "value of " << r.name;
}

TEST_F(OvProcEnv, MalformedLinesAreReportedAndSkipped) {
  struct Row {
    const char *line;
    const char *code;
  } rows[] = {
      {"[abc", "[COM-00019] Invalid environment variable. Label missing ]."},
      {"$ENVM1=1", "[COM-00020] Invalid environment variable. $ or \\$ met without =."},
      {"\\$ENVM2=1", "[COM-00020] Invalid environment variable. $ or \\$ met without =."},
      {"ENVM3=$(OVT_REF", "[COM-00021] Invalid environment variable. No surrounding braces."},
      {"ENVM4=${OVT_REF x}", "[COM-00021] Invalid environment variable. No surrounding braces."},
      {"ENVM5=$OVT_REF)", "[COM-00021] Invalid environment variable. No surrounding braces."},
      {"ENVM6=$OVT_REF}", "[COM-00021] Invalid environment variable. No surrounding braces."},
      {"ENVM7=a=b", "[COM-00022] Invalid environment variable. Two ='s."},
      {"ENVM8", "[COM-00023] Invalid environment variable. No =."},
  };
  int n = 0;
  for (const auto &r : rows) {
    ++n;
    // Each row has its own file and its own follow-up variable. Variables persist in the process,
    // so with one shared name the "yes" left by the first row would hide a later row at which the
    // reading stopped.
    std::string ok = "ENVMOK" + std::to_string(n);
    std::string f = dir_.file("env" + std::to_string(n), std::string(r.line) + "\n" + ok + "=yes\n");
    int rc = 0;
    std::string out = capture_stdout([&] { rc = _set_orvaneenv(f.c_str(), nullptr); });
    // The result 1 comes from the good line after the bad one; a file in which nothing applies
    // gives -1, as the test with only comments shows.
    EXPECT_EQ(1, rc) << "a bad line does not stop the file: " << r.line;
    EXPECT_NE(std::string::npos, out.find(r.code)) << "line '" << r.line << "' gives: " << r.code << "\ngot: " << out;
    EXPECT_EQ("yes", env_or(ok.c_str(), "<unset>")) << "the line after '" << r.line << "' still applies";
  }
  for (const char *name : {"ENVM1", "ENVM2", "ENVM3", "ENVM4", "ENVM5", "ENVM6", "ENVM7", "ENVM8"})
    EXPECT_EQ("<unset>", env_or(name, "<unset>")) << name << " comes from a malformed line";
}

// The reader under _set_orvaneenv hands the assignments out in order, leaves the environment
// alone, and reports nothing when asked to be quiet (the manager reported the file already).
TEST_F(OvProcEnv, EachAssignmentIsHandedOutWithoutTouchingTheEnvironment) {
  std::string f = dir_.file("env", "ENVE1=a\nBAD\n[x]\nENVE2=b\n[]\nENVE3=$OVT_REF\n");
  std::vector<std::string> got;
  int rc = 0;
  std::string out = capture_stdout([&] {
    // The callback receives each assignment as "NAME=value" with references already expanded, and
    // its return value of 1 lets the reading go on.
    rc = _each_orvaneenv(f.c_str(), nullptr, false, [&](const std::string &a) {
      got.push_back(a);
      return 1;
    });
  });
  // The result counts the assignments handed out: ENVE1 and ENVE3 make 2, ENVE2 belongs to label
  // x, and BAD has no "=" and is skipped. _set_orvaneenv differs here, returning 1 however many
  // assignments apply.
  EXPECT_EQ(2, rc);
  EXPECT_EQ((std::vector<std::string>{"ENVE1=a", "ENVE3=/home/ref"}), got);
  EXPECT_EQ("", out) << "quiet reading reports nothing";
  EXPECT_EQ("<unset>", env_or("ENVE1", "<unset>"));
  out = capture_stdout([&] { EXPECT_EQ(-1, _each_orvaneenv((f + ".none").c_str(), nullptr, false, [](const std::string &) { return 1; })); });
  EXPECT_EQ("", out);
  EXPECT_EQ(-7, _each_orvaneenv(f.c_str(), nullptr, true, [](const std::string &) { return -7; }))
      << "a refusal of the taker stops the reading with its result";
}

TEST_F(OvProcEnv, MalformedLineInAnotherLabelsPartIsStillReported) {
  std::string f = dir_.file("env", "[other]\nBAD\n[]\nENVP1=1\n");
  // Skipping a part for its label does not skip the syntax check of its lines. The result 1 comes
  // from ENVP1, which stands in the common part after the bad line.
  std::string out = capture_stdout([&] { EXPECT_EQ(1, _set_orvaneenv(f.c_str(), nullptr)); });
  EXPECT_NE(std::string::npos, out.find("[COM-00023]")) << out;
}

TEST_F(OvProcEnv, MissingFileIsReported) {
  std::string path = dir_.path() + "/nope";
  std::string out = capture_stdout([&] { EXPECT_EQ(-1, _set_orvaneenv(path.c_str(), nullptr)); });
  // The expected text stops at the bracket after errno=2, which is ENOENT, so the check does not
  // depend on the wording of the system's error message.
  EXPECT_NE(std::string::npos,
            out.find("[COM-00024] Failed to open Orvane environment file. file name=" + path + " errno=2("))
      << out;
}

TEST_F(OvProcEnv, LongLinesAndExpansionsStayWithinTheLimit) {
  // A 2,000-character line is cut at 1,023 characters; its rest is not read as a line.
  std::string longline = "ENVL1=" + std::string(1994, 'x');
  setenv("OVT_BIG", std::string(2000, 'y').c_str(), 1);
  std::string f = dir_.file("env", longline + "\nENVL2=after\nENVL3=$OVT_BIG\n");
  // The cut at 1,023 leaves 977 of the 2,000 characters unread in the file. They contain no "=",
  // so if they were taken as a new line they would be reported with COM-00023 and the output would
  // not be empty.
  std::string out = capture_stdout([&] { EXPECT_EQ(1, _set_orvaneenv(f.c_str(), nullptr)); });
  EXPECT_EQ("", out) << "the rest of a long line is no malformed line of its own";
  EXPECT_EQ(1023u, std::strlen("ENVL1=") + env_or("ENVL1", "").size());
  EXPECT_EQ("after", env_or("ENVL2", "<unset>"));
  // The limit covers the whole assignment, name and "=" included. "ENVL3=" takes 6 characters, so
  // 1,017 of the 2,000 characters of OVT_BIG remain.
  EXPECT_EQ(1023u, std::strlen("ENVL3=") + env_or("ENVL3", "").size()) << "an expansion is cut at 1,023 characters";
}

// ---------------------------------------------------------------------------------------------
// Daemon start, console, waiting

TEST_F(OvProc, DaemonInitDetachesAndKeepsTheUmask) {
  // The pipe has to exist before the fork so that the daemon inherits it. The daemon is a
  // grandchild of the test, which can wait only for the process between them, so the daemon's
  // state comes back as text.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // The child becomes the daemon's parent and must exit 0; the daemon reports over the pipe.
  int status = run_in_child([&] {
    close(fds[0]);
    // An unusual mask is set before the daemon starts, so that finding 027 again proves it was
    // kept. umask can be read only by replacing it, which the later umask(0) does in a process
    // about to end.
    umask(027);
    if (_daemon_init() != 0) return 3;
    char cwd[256] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    mode_t mask = umask(0);
    struct stat in{}, out{}, err{}, null{};
    fstat(0, &in);
    fstat(1, &out);
    fstat(2, &err);
    stat("/dev/null", &null);
    // st_rdev names a device only for device files, so each stream must be a character device as
    // well as carry the number of /dev/null.
    bool detached = in.st_rdev == null.st_rdev && out.st_rdev == null.st_rdev && err.st_rdev == null.st_rdev &&
                    S_ISCHR(in.st_mode) && S_ISCHR(out.st_mode) && S_ISCHR(err.st_mode);
    char report[512];
    int n = std::snprintf(report, sizeof report, "daemon=%d sid=%d cwd=%s umask=%03o detached=%d", _daemon,
                          getsid(0) == getpid() ? 1 : 0, cwd, static_cast<unsigned>(mask), detached ? 1 : 0);
    if (write(fds[1], report, static_cast<size_t>(n)) != n) return 4;
    return 0;
  });
  // The test's own write end must be closed, and only after the fork. While it is open the read
  // below never sees end of file, even when the daemon ended without a report.
  close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the parent of the daemon exits with status 0";

  std::string report;
  pollfd pfd{fds[0], POLLIN, 0};
  // The wait is bounded at 100 polls of 100 ms, about 10 seconds. An idle poll tries again; a read
  // of 0 means that the last writer has closed the pipe and the report is complete.
  for (int i = 0; i < 100; ++i) {
    if (poll(&pfd, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    report.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ("daemon=1 sid=1 cwd=/tmp umask=027 detached=1", report);
}

TEST_F(OvProc, DetachConsoleReopensOnlyTheStandardStreams) {
  // Runs in a child because the calls replace descriptors 0 and 1, which the test process still
  // needs for its own output.
  int status = run_in_child([] {
    struct stat null{};
    stat("/dev/null", &null);
    FILE *other = std::tmpfile();
    int other_fd = fileno(other);
    struct stat before{};
    fstat(other_fd, &before);
    // A stream other than the standard ones is accepted with result 0 but must be left alone. The
    // inode number compared at the end shows that its descriptor still refers to the same
    // temporary file.
    if (_orvane_detach_console(other) != 0) return 1;
    if (_orvane_detach_console(stdin) != 0) return 2;
    if (_orvane_detach_console(stdout) != 0) return 3;
    struct stat in{}, out{}, after{};
    fstat(0, &in);
    fstat(1, &out);
    fstat(other_fd, &after);
    if (in.st_rdev != null.st_rdev || out.st_rdev != null.st_rdev) return 4;
    // F_GETFL returns the access mode together with the status flags, so O_ACCMODE masks out the
    // rest before the comparison.
    if ((fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY) return 5;
    if ((fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY) return 6;
    if (after.st_ino != before.st_ino) return 7;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "step that failed (1 other stream, 4 not /dev/null, 5/6 mode, 7 other moved)";
}

// volatile sig_atomic_t is the type a signal handler may write while the interrupted code reads
// it.
volatile sig_atomic_t g_alarms = 0;
void count_alarm(int) { g_alarms = g_alarms + 1; }

TEST_F(OvProc, RealWaitLastsTheTimeEvenWhenSignalsInterrupt) {
  timespec a{}, b{};
  clock_gettime(CLOCK_MONOTONIC, &a);
  EXPECT_EQ(0, _orvane_real_wait(0));
  clock_gettime(CLOCK_MONOTONIC, &b);
  EXPECT_LT(b.tv_sec - a.tv_sec, 1) << "a wait of 0 seconds returns at once";

  struct sigaction act{}, old{};
  act.sa_handler = count_alarm;
  sigemptyset(&act.sa_mask);
  sigaction(SIGALRM, &act, &old);
  // The first alarm comes after 150 ms and then every 150 ms, so about six fall within the
  // one-second wait. A wait that did not resume after an interruption would end near 0.15 s and
  // fail the elapsed check; asking for only three alarms leaves room on a busy machine.
  itimerval every{{0, 150000}, {0, 150000}}, stop{};
  g_alarms = 0;
  setitimer(ITIMER_REAL, &every, nullptr);
  clock_gettime(CLOCK_MONOTONIC, &a);
  EXPECT_EQ(0, _orvane_real_wait(1));
  clock_gettime(CLOCK_MONOTONIC, &b);
  // The timer is stopped before the old handler returns. In the other order an alarm could meet
  // the default action of SIGALRM, which ends the process.
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  double elapsed = static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  EXPECT_GE(elapsed, 1.0) << "the wait ends only after the whole second, signals=" << g_alarms;
  EXPECT_GE(g_alarms, 3) << "the sleeps were interrupted";
}

// ---------------------------------------------------------------------------------------------
// User and group switch

struct Identity {
  uid_t uid, euid;
  gid_t gid, egid;
  std::vector<gid_t> groups;
  // The first getgroups call, with size 0, only returns the number of supplementary groups, and
  // the second fills a vector of that size. Comparing two snapshots therefore also notices a
  // change in these groups when the user and group ids are the same.
  static Identity now() {
    Identity id{getuid(), geteuid(), getgid(), getegid(), {}};
    int n = getgroups(0, nullptr);
    id.groups.resize(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0) getgroups(n, id.groups.data());
    return id;
  }
  bool operator==(const Identity &o) const {
    return uid == o.uid && euid == o.euid && gid == o.gid && egid == o.egid && groups == o.groups;
  }
};

TEST_F(OvProc, SetIdWithUnknownNamesChangesNothing) {
  Identity before = Identity::now();
  EXPECT_EQ(-2, _set_id("root", "ov-no-such-group")) << "unknown group";
  EXPECT_TRUE(before == Identity::now()) << "identity unchanged after an unknown group";
  EXPECT_EQ(-2, _set_id("ov-no-such-user", "ov-no-such-group")) << "the group is checked first";
  EXPECT_TRUE(before == Identity::now());
  // The group has to exist so that the call gets as far as the user's name and fails there. The
  // name is copied because getgrgid returns storage that a later group lookup may overwrite.
  struct group *gr = getgrgid(getgid());
  ASSERT_NE(nullptr, gr);
  std::string own_group = gr->gr_name;
  EXPECT_EQ(-1, _set_id("ov-no-such-user", own_group.c_str())) << "unknown user";
  EXPECT_TRUE(before == Identity::now()) << "identity unchanged after an unknown user, group not switched either";
  EXPECT_EQ(1, _set_id("", "")) << "empty names are skipped";
  EXPECT_EQ(1, _set_id(nullptr, nullptr));
  EXPECT_TRUE(before == Identity::now());
}

TEST_F(OvProc, SetIdSwitchesUserAndGroupAndDropsRootsGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
  struct passwd *pw = getpwnam("nobody");
  struct group *gr = getgrnam("nogroup");
  if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "no user nobody or group nogroup";
  // The ids are copied out now, since getpwnam and getgrnam return storage that the lookups made
  // while switching may reuse.
  uid_t uid = pw->pw_uid;
  gid_t gid = gr->gr_gid;
  // Root's identity cannot be regained once it is dropped, so the switch happens in a child and
  // the test process keeps its privilege for the tests that follow.
  int status = run_in_child([&] {
    gid_t root_group = 0;  // start with root's group as a supplementary group to shed
    if (setgroups(1, &root_group) != 0) return 11;
    if (_set_id("nobody", "nogroup") != 1) return 1;
    Identity id = Identity::now();
    if (id.uid != uid || id.euid != uid) return 2;
    if (id.gid != gid || id.egid != gid) return 3;
    for (gid_t g : id.groups)
      if (g == 0) return 4;  // root's group survived
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "step that failed (1 result, 2 uid, 3 gid, 4 root group kept)";
}

TEST_F(OvProc, SetIdWithOnlyAGroupClearsSupplementaryGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
  struct group *gr = getgrnam("nogroup");
  if (gr == nullptr) GTEST_SKIP() << "no group nogroup";
  gid_t gid = gr->gr_gid;
  int status = run_in_child([&] {
    gid_t root_group = 0;
    if (setgroups(1, &root_group) != 0) return 10;
    if (_set_id("", "nogroup") != 1) return 1;
    Identity id = Identity::now();
    if (id.gid != gid || id.egid != gid) return 2;
    // With no user named, no group list belongs to the new identity, so the supplementary groups
    // must be empty. The test that also switches the user is less strict: it rejects only root's
    // group.
    if (!id.groups.empty()) return 3;
    if (id.uid != 0) return 4;  // the user part was skipped
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "step that failed (1 result, 2 gid, 3 groups kept, 4 uid)";
}

TEST_F(OvProc, SetIdToTheOwnIdentityWorksWithoutPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user first";
  struct passwd *pw = getpwnam("nobody");
  struct group *gr = getgrnam("nogroup");
  if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "no user nobody or group nogroup";
  uid_t uid = pw->pw_uid;
  gid_t gid = gr->gr_gid;
  int status = run_in_child([&] {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or group id. Called by root, setuid replaces the real, effective and saved ids, so
    // the later attempt to become root has to fail.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 10;
    if (_set_id("nobody", "nogroup") != 1) return 1;  // no privilege to change groups: still fine
    if (_set_id("root", "") != -1) return 2;           // cannot become root again
    if (getuid() != uid) return 3;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "step that failed (1 own identity refused, 2 root allowed, 3 uid)";
}

// ---------------------------------------------------------------------------------------------
// Core dumps and signals

TEST_F(OvProc, CoreDumpDirFollowsOrvaneDir) {
  std::string saved = env_or("ORVANEDIR", "");
  // An unset variable and an empty one both leave "" in saved, so this flag decides whether the
  // variable is set again or removed at the end.
  bool had = std::getenv("ORVANEDIR") != nullptr;
  rlimit saved_rl{};
  getrlimit(RLIMIT_CORE, &saved_rl);

  struct Row {
    const char *dir;  // null: unset
    const char *expect;
  } rows[] = {
      {"/opt/x", "/opt/x/log/syslog"},
      {"/opt/x/", "/opt/x/log/syslog"},
      {nullptr, ""},
  };
  for (const auto &r : rows) {
    if (r.dir) setenv("ORVANEDIR", r.dir, 1);
    else unsetenv("ORVANEDIR");
    // The flag is raised before each call so that the 0 checked afterwards can only come from the
    // call.
    _ovcoredump = 1;
    _ovset_coredumpdir();
    EXPECT_STREQ(r.expect, ovcoredump_dir) << "ORVANEDIR=" << (r.dir ? r.dir : "(unset)");
    EXPECT_EQ(0, _ovcoredump) << "a new directory allows a new dump";
  }
  // The directory has 251 characters and "/log/syslog" adds 11, giving 262. The result is left
  // empty, which _ovsig_coredump takes to mean that no dump is to be made.
  std::string longdir = "/" + std::string(250, 'd');
  setenv("ORVANEDIR", longdir.c_str(), 1);
  _ovset_coredumpdir();
  EXPECT_STREQ("", ovcoredump_dir) << "a directory that does not fit is not cut";

  rlimit rl{};
  getrlimit(RLIMIT_CORE, &rl);
  EXPECT_EQ(rl.rlim_max, rl.rlim_cur) << "the soft core limit is raised to the hard one";

  setrlimit(RLIMIT_CORE, &saved_rl);
  if (had) setenv("ORVANEDIR", saved.c_str(), 1);
  else unsetenv("ORVANEDIR");
  // Directory and flag are globals that _ovsig_coredump reads, so they are cleared for the tests
  // that follow.
  ovcoredump_dir[0] = '\0';
  _ovcoredump = 0;
}

TEST_F(OvProc, SigCoredumpWithoutDirectoryOrAfterADumpDoesNothing) {
  ovcoredump_dir[0] = '\0';
  _ovcoredump = 0;
  // The call is made in the test process itself. Nothing here has installed a handler for SIGUSR1,
  // so a signal that was really sent would end the whole run.
  EXPECT_EQ(0, _ovsig_coredump(SIGUSR1)) << "no directory: nothing is sent";
  _ovcoredump = 1;
  std::strcpy(ovcoredump_dir, "/tmp");
  EXPECT_EQ(1, _ovsig_coredump(SIGUSR1)) << "a dump already asked for: nothing is sent";
  ovcoredump_dir[0] = '\0';
  _ovcoredump = 0;
}

void ignore_signal(int) {}

TEST_F(OvProc, SigCoredumpSendsTheSignalOnceFromTheDumpDirectory) {
  TempDir dir;
  std::string dumpdir = dir.path() + "/log/syslog";
  // The directory is created beforehand because the report expects the process to have moved into
  // it.
  ASSERT_EQ(0, _orvane_create_dir(dumpdir.c_str(), 0755));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // SIGUSR1 stands in for a fatal signal: its default action ends the process without a core.
  int status = run_in_child([&] {
    close(fds[0]);
    // The hard limit is set to 0 too. _ovset_coredumpdir raises the soft limit to the hard one, so
    // it stays 0 and no core file is written.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    setenv("ORVANEDIR", dir.path().c_str(), 1);
    _ovset_coredumpdir();
    // A handler is installed first so that dfl=1 in the report shows that the call put the default
    // action back.
    signal(SIGUSR1, ignore_signal);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // While blocked, the signal stays pending instead of ending the child, which leaves time to
    // call the function again and write the report. The first call sends it, sets the flag and
    // returns 0; the second finds the flag set and returns 1.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int first = _ovsig_coredump(SIGUSR1);
    int second = _ovsig_coredump(SIGUSR1);
    char cwd[512] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    struct sigaction cur{};
    sigaction(SIGUSR1, nullptr, &cur);
    sigset_t pending;
    sigpending(&pending);
    char report[700];
    int n = std::snprintf(report, sizeof report, "first=%d second=%d flag=%d dfl=%d pending=%d cwd=%s", first, second,
                          _ovcoredump, cur.sa_handler == SIG_DFL ? 1 : 0, sigismember(&pending, SIGUSR1), cwd);
    if (write(fds[1], report, static_cast<size_t>(n)) != n) return 4;
    // A pending signal is delivered before this call returns, so on success the child ends here
    // and the return below is not reached.
    sigprocmask(SIG_UNBLOCK, &set, nullptr);  // delivered now: default action
    return 0;
  });
  close(fds[1]);
  char buf[700];
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  std::string report(buf, static_cast<size_t>(n > 0 ? n : 0));
  EXPECT_EQ("first=0 second=1 flag=1 dfl=1 pending=1 cwd=" + dumpdir, report);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << "the process ends by the signal's default action";
}

void handler_a(int) {}
void handler_b(int) {}

TEST_F(OvProc, RegisterSignalInstallsWithoutRestartAndUnblocks) {
  struct sigaction saved{};
  sigaction(SIGUSR2, nullptr, &saved);
  sigset_t saved_mask;
  sigprocmask(SIG_SETMASK, nullptr, &saved_mask);

  // The starting state is the opposite of the expected one: restart on, every signal in the
  // handler's mask, and SIGUSR2 blocked. Each later check thus sees something the call itself
  // changed.
  struct sigaction act{};
  act.sa_handler = handler_a;
  act.sa_flags = SA_RESTART;
  sigfillset(&act.sa_mask);
  sigaction(SIGUSR2, &act, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  EXPECT_EQ(handler_a, _orvane_register_signal(SIGUSR2, handler_b)) << "returns the previous handler";
  struct sigaction now{};
  sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(handler_b, now.sa_handler);
  EXPECT_EQ(0, now.sa_flags & SA_RESTART) << "interrupted calls are not restarted";
  EXPECT_EQ(0, sigismember(&now.sa_mask, SIGINT)) << "the handler runs with an empty mask";
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(0, sigismember(&mask, SIGUSR2)) << "the signal is unblocked";

  // SIGKILL cannot be caught, and 0 and 1000 are not valid signal numbers; all three are refused
  // with SIG_ERR.
  EXPECT_EQ(SIG_ERR, _orvane_register_signal(SIGKILL, handler_b));
  EXPECT_EQ(SIG_ERR, _orvane_register_signal(0, handler_b));
  EXPECT_EQ(SIG_ERR, _orvane_register_signal(1000, handler_b));

  sigaction(SIGUSR2, &saved, nullptr);
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}

void note_alarm(int) {}

TEST_F(OvProc, RegisteredSignalInterruptsABlockingRead) {
  int status = run_in_child([] {
    int fds[2];
    if (pipe(fds) != 0) return 10;
    if (_orvane_register_signal(SIGALRM, note_alarm) == SIG_ERR) return 11;
    // With a zero interval the timer fires once, after 0.1 s. Both pipe ends stay open, so the
    // read gets neither data nor end of file. If it were restarted after the signal it would block
    // until run_in_child kills the child at 5 seconds.
    itimerval once{{0, 0}, {0, 100000}};
    setitimer(ITIMER_REAL, &once, nullptr);
    char c;
    ssize_t n = read(fds[0], &c, 1);  // nothing will come: only the signal ends it
    return (n < 0 && errno == EINTR) ? 0 : 1;
  }, 5000);
  ASSERT_TRUE(WIFEXITED(status)) << "the read was restarted instead of failing with EINTR";
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// ---------------------------------------------------------------------------------------------
// Argument vectors

std::vector<std::string> words(char **argv) {
  // Reads up to the null entry and copies each word, so the result stays usable after the vector
  // is freed.
  std::vector<std::string> w;
  for (int i = 0; argv[i] != nullptr; ++i) w.emplace_back(argv[i]);
  return w;
}

TEST_F(OvProc, BuildArgvArgcSplitsOnWhiteSpace) {
  struct Row {
    const char *text;
    std::vector<std::string> words;
  } rows[] = {
      {"prog  -s   a", {"prog", "-s", "a"}},
      {"", {}},
      {" \t\n ", {}},
      {"a", {"a"}},
      {"  a\tb\nc  ", {"a", "b", "c"}},
      {"\"a b\"", {"\"a", "b\""}},  // no quoting
  };
  for (const auto &r : rows) {
    // Starts at a value no vector can have, so that an argc left unwritten is noticed. Blank text
    // must still give a vector, holding just the ending null, with argc 0.
    int argc = -1;
    char **argv = _build_argv_argc(r.text, &argc);
    ASSERT_NE(nullptr, argv);
    EXPECT_EQ(static_cast<int>(r.words.size()), argc) << "argc of '" << r.text << "'";
    EXPECT_EQ(r.words, words(argv)) << "words of '" << r.text << "'";
    EXPECT_EQ(nullptr, argv[argc]) << "vector ends with a null";
    EXPECT_EQ(argc, _ovget_argc_from_argv(argv));
    free_argv(argv);
  }
}

TEST_F(OvProc, BuildArgvJoinsNameAndArguments) {
  std::string out;
  char **argv = nullptr;
  out = capture_stdout([&] { argv = _build_argv("prog", "-s   a"); });
  ASSERT_NE(nullptr, argv);
  EXPECT_EQ((std::vector<std::string>{"prog", "-s", "a"}), words(argv));
  free_argv(argv);
  if (ovlog_level_enabled(OVLOG_TRACE)) {
    // The traced text shows the name and the arguments joined by one blank before any splitting,
    // so the three blanks inside the arguments are still there.
    EXPECT_NE(std::string::npos, out.find("_build_argv: buf=[prog -s   a] \n")) << "trace line: " << out;
  }

  argv = _build_argv("/bin/x -a", nullptr);
  ASSERT_NE(nullptr, argv);
  EXPECT_EQ((std::vector<std::string>{"/bin/x", "-a"}), words(argv));
  free_argv(argv);

  EXPECT_EQ(nullptr, _build_argv(nullptr, "x"));
  free_argv(nullptr);
}

TEST_F(OvProc, MakeStringFromArgvEndsEveryWordWithABlank) {
  // The words are arrays because argv holds pointers to non-const characters, which string
  // literals do not provide.
  char a[] = "a", bb[] = "bb", c[] = "c";
  char *argv[] = {a, bb, c, nullptr};
  struct Row {
    int argc;
    const char *expect;
  } rows[] = {{3, "a bb c "}, {2, "a bb "}, {0, ""}};
  for (const auto &r : rows) {
    // argc decides how many words are taken, not the null entry: 2 gives "a bb " although a third
    // word follows. With argc 0 the result is an empty string that still has to be freed, through
    // OVMEM_FREE.
    char *s = _make_string_from_argv(r.argc, argv);
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ(r.expect, s) << "argc " << r.argc;
    OVMEM_FREE(s);
  }
  EXPECT_EQ(0, _ovget_argc_from_argv(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Directories and path prefixes

TEST_F(OvProc, CreateDirMakesMissingParents) {
  TempDir dir;
  std::string deep = dir.path() + "/a/b/c";
  EXPECT_EQ(0, _orvane_create_dir(deep.c_str(), 0755));
  EXPECT_TRUE(is_dir(dir.path() + "/a") && is_dir(dir.path() + "/a/b") && is_dir(deep)) << "three levels created";
  EXPECT_EQ(0, _orvane_create_dir(deep.c_str(), 0755)) << "an existing directory is success";

  std::string trailing = dir.path() + "/x//y/";
  EXPECT_EQ(0, _orvane_create_dir(trailing.c_str(), 0755));
  EXPECT_TRUE(is_dir(dir.path() + "/x/y"));

  std::string file = dir.file("plain", "x");
  EXPECT_EQ(-1, _orvane_create_dir(file.c_str(), 0755)) << "a file is not a directory";
  EXPECT_EQ(-1, _orvane_create_dir((file + "/sub").c_str(), 0755));
  EXPECT_EQ(-1, _orvane_create_dir((dir.path() + "/plain/p/q").c_str(), 0755)) << "a file in the way of a parent";

  // The whole path is about 279 characters, while each component stays below the usual limit of
  // 255 for a single name. The refusal therefore concerns the length of the path, not of one name.
  std::string toolong = dir.path() + "/" + std::string(200, 'l') + "/" + std::string(60, 'm');
  EXPECT_EQ(-1, _orvane_create_dir(toolong.c_str(), 0755)) << "parents are created only for paths up to 255 characters";
  EXPECT_EQ(-1, _orvane_create_dir("", 0755));
  EXPECT_EQ(-1, _orvane_create_dir(nullptr, 0755));
}

TEST_F(OvProc, PathPrefix) {
  // These two strings sit on either side of the limit: 254 letters and a slash make a prefix of
  // 255 characters, which is returned, and one letter more gives none. The table keeps a pointer
  // into dir255, so that string must outlive the rows.
  std::string dir255 = std::string(254, 'd') + "/";
  std::string dir256 = std::string(255, 'd') + "/";
  struct Row {
    std::string path;
    const char *expect;  // null: no prefix
  } rows[] = {
      {"a\\b\\c.txt", "a\\b\\"},
      {"/usr/local/bin/x", "/usr/local/bin/"},
      {"/x", "/"},
      {"a/b\\c", "a/"},  // a slash wins over a backslash
      {"file", nullptr},
      {"", nullptr},
      {dir255 + "f", dir255.c_str()},
      {dir256 + "f", nullptr},
  };
  for (const auto &r : rows) {
    char *p = _orvane_path_prefix(r.path.c_str());
    if (r.expect == nullptr)
      EXPECT_EQ(nullptr, p) << "prefix of '" << r.path << "'";
    else
      EXPECT_STREQ(r.expect, p) << "prefix of '" << r.path << "'";
  }
  EXPECT_EQ(nullptr, _orvane_path_prefix(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Descriptor flags

TEST_F(OvProc, SetFdSetsCloseOnExecOnlyForValueOne) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::string out = capture_stdout([&] { EXPECT_EQ(-1, _ovset_fd(fds[0], 2)); });
  EXPECT_NE(std::string::npos, out.find("[COM-00016] Unsupported fcntl(F_SETFD) value. value=2 common.c:594")) << out;
  // Descriptors from pipe start without close-on-exec, so 0 here means that the refused value left
  // the flag as it was.
  EXPECT_EQ(0, fcntl(fds[0], F_GETFD)) << "value 2 changes nothing";

  EXPECT_EQ(1, _ovset_fd(fds[0], 1));
  EXPECT_EQ(FD_CLOEXEC, fcntl(fds[0], F_GETFD));

  close(fds[0]);
  close(fds[1]);
  out = capture_stdout([&] { EXPECT_EQ(-1, _ovset_fd(-1, 1)); });
  EXPECT_NE(std::string::npos, out.find("[COM-00017] fcntl(F_SETFD) failed. value=1 common.c:601 errno=9(")) << out;
}

TEST_F(OvProc, SetAndClearStatusFlagsKeepTheOthers) {
  TempDir dir;
  std::string path = dir.file("f", "");
  // O_APPEND serves as a witness. F_SETFL replaces the whole set of status flags, so a function
  // that did not first read the current ones would lose it.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, _ovset_fl(fd, O_NONBLOCK));
  int fl = fcntl(fd, F_GETFL);
  EXPECT_TRUE((fl & O_NONBLOCK) && (fl & O_APPEND)) << "O_NONBLOCK added, O_APPEND kept";
  EXPECT_EQ(1, _ovclr_fl(fd, O_NONBLOCK));
  fl = fcntl(fd, F_GETFL);
  EXPECT_TRUE(!(fl & O_NONBLOCK) && (fl & O_APPEND)) << "O_NONBLOCK removed, O_APPEND kept";
  close(fd);

  std::string out = capture_stdout([&] {
    EXPECT_EQ(-1, _ovset_fl(-1, O_NONBLOCK));
    EXPECT_EQ(-1, _ovclr_fl(-1, O_NONBLOCK));
  });
  // Both calls fail at reading the flags of descriptor -1, with errno 9 (EBADF), so their messages
  // differ only in the number after common.c. That number shows that each function reported its
  // own failure.
  EXPECT_NE(std::string::npos, out.find("[COM-00013] fcntl(F_GETFL) failed. code=-1 common.c:548 errno=9(")) << out;
  EXPECT_NE(std::string::npos, out.find("[COM-00013] fcntl(F_GETFL) failed. code=-1 common.c:572 errno=9(")) << out;
}

// A log file gets whole records or none: a write the disk cuts short is taken back, so that the
// record written once space is back does not continue a torn one.
int append_calls = 0;
int append_fail_at = 0;  // the call that fails with ENOSPC, 0 never
size_t append_piece = 0; // most bytes a call writes, 0 all

// Stands in for write and takes its script from the globals above, which each row resets. With
// pieces of 5 and a failure at call 2, the first call really writes "rec1\n" and the second
// returns -1 with ENOSPC.
ssize_t scripted_write(int fd, const void *buf, size_t len) {
  ++append_calls;
  if (append_calls == append_fail_at) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, buf, append_piece > 0 && len > append_piece ? append_piece : len);
}

TEST_F(OvProc, AppendWholeWritesRecordsWholeOrNotAtAll) {
  TempDir dir;
  const struct {
    size_t piece;
    int fail_at;
    ssize_t want;
    const char *file_after;
  } rows[] = {
      {0, 0, 10, "old\nrec1\nrec2\n"},  // one write
      {5, 0, 10, "old\nrec1\nrec2\n"},  // short writes are continued
      {5, 2, -1, "old\n"},                // full after 5 bytes: those 5 are taken back
      {0, 1, -1, "old\n"},                // full at once
  };
  for (const auto &r : rows) {
    const std::string path = dir.path() + "/access.log";
    {
      std::FILE *f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("old\n", f);
      std::fclose(f);
    }
    // With O_APPEND each write goes to the current end of the file. After a torn record is taken
    // back, the next one therefore lands directly behind "old\n" and not at an older, higher
    // offset.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    append_calls = 0;
    append_fail_at = r.fail_at;
    append_piece = r.piece;
    // Cleared so that an ENOSPC seen below was set during this call and is not left over from the
    // previous row.
    errno = 0;
    EXPECT_EQ(r.want, ov_append_whole(fd, "rec1\nrec2\n", 10, scripted_write)) << r.piece << "/" << r.fail_at;
    if (r.want < 0) {
      EXPECT_EQ(ENOSPC, errno) << "the cause is kept for the caller's message";
    }
    // Space is back: the next record starts on a line of its own.
    EXPECT_EQ(5, ov_append_whole(fd, "next\n", 5));
    close(fd);
    std::FILE *f = std::fopen(path.c_str(), "r");
    char buf[128] = "";
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // Comparing the whole file also catches stray bytes: in the third row a "rec1\n" that was not
    // taken back would stand between "old\n" and "next\n".
    EXPECT_EQ(std::string(r.file_after) + "next\n", std::string(buf, n)) << r.piece << "/" << r.fail_at;
  }
}

TEST_F(OvProc, ValidFdTellsOpenFromClosed) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(1, _ovvalid_fd(fd));
  close(fd);
  // The number just closed is tested before anything else is opened, because the system hands out
  // the lowest free descriptor and could soon make it valid again.
  EXPECT_EQ(0, _ovvalid_fd(fd));
  EXPECT_EQ(0, _ovvalid_fd(-1));
}

}  // namespace
