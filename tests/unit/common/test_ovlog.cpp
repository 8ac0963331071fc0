// Logger roads: line format and limits, trace files and rotation, the in-memory ring, the relay to
// the manager, the worker-thread hand-off and the program profiles.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include "ovhooks.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "test_ovlog_util.h"

using ovtest::files_below;
using ovtest::read_file;
using ovtest::StdoutCapture;
using ovtest::TempDir;

// Lines handed to the event-loop thread (the program's hook, replaced here to observe it).
struct SelectorCall {
  // Built from buf and len instead of stopping at the first NUL, so the NUL counted by the length
  // stays in the text and can be compared.
  std::string line;
  int len;
  // 1 when the logger has already printed the line itself, as it does for a FATAL line from a
  // worker thread, so the receiver can avoid a second print.
  int noconsole;
};
// The hook is a plain function, so its calls land in a static list. It has no lock: a test joins
// its worker before reading the list, and SetUp empties it.
static std::vector<SelectorCall> g_selector_calls;
static void record_selector_line(char *buf, int len, int noconsole) {
  g_selector_calls.push_back({std::string(buf, len), len, noconsole});
}

// Writes to standard error because the exit test at the end matches its pattern against the
// child's standard error.
static int announce_abend() {
  std::fprintf(stderr, "abend hook ran\n");
  return 1;
}

// Messages the manager profile hands to its system-log writer.
static std::vector<std::string> g_written;
// Entry i belongs to entry i of g_written. Headers are copied by value, so tests can read them
// after the writer has returned.
static std::vector<header_t> g_written_hdr;
// The body lies right behind the header, so hp + 1 points at its first byte. svci.len counts the
// closing NUL, and the copied string therefore ends in one.
static int capture_writer(header *hp) {
  g_written_hdr.push_back(*hp);
  g_written.push_back(std::string(reinterpret_cast<char *>(hp + 1), hp->svci.len));
  return 1;
}

namespace {

constexpr time_t kNoon = 1704110400;  // 2024-01-01T12:00:00 UTC
// Must agree with kNoon and with the name and pid that SetUp gives to ovlog_init. It is 34 bytes
// long, which the size-limit and slot tests use in their sums.
const std::string kPrefix = "[2024-01-01T12:00:00] [KIV(1234)] ";

// The logger keeps its state in globals, so SetUp puts every test into the same start state:
// handler profile, boot level INFO, no rows attached, no ring and no manager descriptor. TearDown
// undoes what a test may have changed, so that tests do not depend on their order.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Times in prefixes and file names are compared as fixed text, so the time zone must not come
    // from the machine. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // A template inherited from the caller's environment would change the trace file names the
    // tests expect.
    unsetenv("ORVANE_TRACE");
    setenv("ORVANEDIR", dir_.path().c_str(), 1);
    ovlog_init("KIV", 1234);
    ovlog_set_profile(OVLOG_PROFILE_HANDLER, OVLOGGER_KIV);
    ovlog_set_boot_loglevel(OVLOG_INFO);
    clock_ = kNoon;
    // The logger reads the time through this pointer, so a test moves time by writing to clock_.
    // Tests that call ovlog_init again also set the pointer again.
    ovlog_set_time_ptr(&clock_);
    _orvane_my_tproc = TPROC_KIV;
    // Hooks not named in the initializer are null. Tests that need another set install it over
    // this one.
    ovhooks_install({.abend_control = announce_abend, .log_request_to_selector = record_selector_line});
    g_selector_calls.clear();
    g_written.clear();
    g_written_hdr.clear();
  }
  void TearDown() override {
    ovlog_init("test", 0);  // closes a trace file left open
    // The globals point into rows_, head_ and slots_. They are cleared before the rows are freed
    // below and before the fixture's members go away, so nothing is left pointing at dead memory.
    ovlog_rows = nullptr;
    _shms_inmemory_info = nullptr;
    _shmt_inmemory_data = nullptr;
    ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
    ovlog_set_boot_loglevel(OVLOG_INFO);
    verboseLogMode = 0;
    errsw = 0;
    // Only forgets the descriptor. A test that sets up a socket pair closes both ends itself.
    ovlog_mox_fd = -1;
    ovlog_manager_writer = nullptr;
    mox_tprocp = nullptr;
    ovhooks_install({});
    // rows_ stays null in tests that never attach an image.
    if (rows_ != nullptr) ovmem_free(rows_, __FILE__, __LINE__);
    unsetenv("ORVANEDIR");
    unsetenv("ORVANE_TRACE");
  }

  // Attaches a default image; the program logger's row is returned for the test to adjust.
  loglevel_info &attach() {
    // rows_ can hold one image, so a test calls either attach or ring, and only once. The returned
    // row is chosen by _orvane_my_logger at the time of the call, so a test that changes the
    // program logger does that first.
    rows_ = ovlog_make_default_loggers();
    ovlog_rows = rows_;
    return rows_[_orvane_my_logger];
  }

  // A ring of count slots for the program logger.
  void ring(int count) {
    // Only this row has its ring switched on. The head must carry the same logger number as the
    // row, and the slot array must hold as many slots as inmemory_count says.
    loglevel_info &row = attach();
    row.inmemory = 1;
    row.inmemory_count = count;
    head_ = {};
    head_.logger = _orvane_my_logger;
    // A slot is 256 bytes. Filling the array with NULs makes an unused slot read as an empty
    // string.
    slots_.assign((size_t)count * 256, '\0');
    _shms_inmemory_info = &head_;
    _shmt_inmemory_data = slots_.data();
  }
  // Slot i starts at byte i * 256, so slot 2 starts at 512. Reading ends at the first NUL, which
  // relies on each slot keeping one within its 256 bytes.
  std::string slot(int i) const { return std::string(slots_.data() + (size_t)i * 256); }

  std::string trace_file_text() const {
    // The name follows from the name KIV, pid 1234 and the clock at opening. A test that moves the
    // clock later still finds its lines here, as long as no rotation takes place.
    return read_file(dir_.path() + "/log/trace/KIV1234_20240101T120000.trace");
  }

  TempDir dir_;
  time_t clock_ = 0;
  loglevel_info *rows_ = nullptr;
  inmemory_info_t head_{};
  std::vector<char> slots_;
};

// ---------------------------------------------------------------- trace file

TEST_F(LogTest, BootLevelTraceWritesTraceFileWithExactPrefix) {
  // With an empty mask the permission bits found on disk are exactly those the logger asked for; a
  // usual mask could hide bits that are too wide. The mask belongs to the whole process, so it is
  // put back after the last write.
  mode_t old = umask(0);
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "[COM-00001] hello %d", 5);
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "second");
  umask(old);
  EXPECT_EQ(out.take(), "") << "a trace-road INFO line must not reach standard output";
  EXPECT_EQ(trace_file_text(), kPrefix + "[I] [COM-00001] hello 5\n" + kPrefix + "[W] second\n")
      << "trace file must hold exactly the prefixed lines";
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/log/trace/KIV1234_20240101T120000.trace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "trace files are not world-readable or writable";
  ASSERT_EQ(stat((dir_.path() + "/log/trace").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "trace directories are not world-writable";
  ASSERT_EQ(stat((dir_.path() + "/log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u) << "missing parent directories are created too";
}

// The cases cover a base directory with and without a trailing slash, and templates relative to
// it. %N%, %D% and %P% become name, opening time and pid, while an unknown %X% and a lone percent
// sign stay as written: with pid 7, t-%X%-%P% gives t-%X%-7.
TEST_F(LogTest, TraceFilePathFromOrvanedirAndTemplate) {
  struct Case {
    const char *orvanedir_suffix;  // appended to the temp dir
    const char *trace_env;         // null: unset
    int pid;
    const char *expect;            // relative to the temp dir
  } cases[] = {
      {"/opt/x", nullptr, 1234, "opt/x/log/trace/KIV1234_20240101T120000.trace"},
      {"/opt/x/", nullptr, 1234, "opt/x/log/trace/KIV1234_20240101T120000.trace"},
      {"", "t-%X%-%P%", 7, "t-%X%-7"},
      {"", "%N%.%D%.%P%%", 7, "KIV.20240101T120000.7%"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    // The opt/x part does not exist yet, so the first two cases also need the logger to create the
    // whole chain of directories.
    std::string base = dir.path() + c.orvanedir_suffix;
    setenv("ORVANEDIR", base.c_str(), 1);
    if (c.trace_env != nullptr)
      setenv("ORVANE_TRACE", c.trace_env, 1);
    else
      unsetenv("ORVANE_TRACE");
    ovlog_init("KIV", c.pid);
    ovlog_set_time_ptr(&clock_);
    ovlog_set_boot_loglevel(OVLOG_TRACE);
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "x");
    // The file has to be closed before the next case, or the next line would go on into the file
    // already open instead of opening one under the new settings.
    ovlog_init("KIV", c.pid);  // close
    EXPECT_EQ(files_below(dir.path()), std::vector<std::string>{c.expect})
        << "ORVANEDIR=" << base << " ORVANE_TRACE=" << (c.trace_env ? c.trace_env : "(unset)");
  }
}

TEST_F(LogTest, AbsoluteTemplateIgnoresOrvanedirAndNoDirectoryMeansNoFile) {
  TempDir other;
  std::string abs = other.path() + "/abs-%P%.trace";
  setenv("ORVANE_TRACE", abs.c_str(), 1);
  unsetenv("ORVANEDIR");
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "abs");
  EXPECT_EQ(read_file(other.path() + "/abs-1234.trace"), kPrefix + "[I] abs\n")
      << "an absolute template needs no ORVANEDIR";

  // Closes the absolute file; while it is open, a line needs no path and the missing directory
  // would not be noticed.
  ovlog_init("KIV", 1234);
  ovlog_set_time_ptr(&clock_);
  unsetenv("ORVANE_TRACE");
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "nowhere");
  EXPECT_EQ(out.take(), "") << "without ORVANEDIR the trace file stays closed, silently";
}

TEST_F(LogTest, TraceFileOpenFailureIsReported) {
  std::string file = dir_.path() + "/plainfile";
  { std::ofstream(file) << "x"; }
  // A regular file stands where a directory is needed, so creating log/trace below it fails with
  // ENOTDIR, which is 20 on Linux.
  setenv("ORVANEDIR", file.c_str(), 1);
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "lost");
  EXPECT_EQ(out.take(), "Failed to open trace log path " + file +
                            "/log/trace/KIV1234_20240101T120000.trace. err=20(Not a directory)\n");
}

// The size is tested before a line is written, so a file may end up past its limit by one line.
// After two lines it holds 92 bytes and takes a third; at the fourth it holds 138, which is over
// 100, and a new file is opened at 12:00:03.
TEST_F(LogTest, SizeLimitRotatesAtFirstWritePastLimit) {
  loglevel_info &row = attach();
  row.level = OVLOG_TRACE;
  // Zero switches the age limit off, so any rotation seen here comes from the size.
  row.rotatebyseconds = 0;
  row.rotatebyfilesize_low = 100;
  setenv("ORVANE_TRACE", "t%D%.trace", 1);
  // Each line is 34 + 4 + 7 + 1 = 46 bytes.
  for (int i = 0; i < 4; ++i) {
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "line-%02d", i);
    // The template holds only the opening time, so each line needs its own second for a rotation
    // to show as a new file name.
    clock_++;
  }
  auto files = files_below(dir_.path());
  ASSERT_EQ(files, (std::vector<std::string>{"t20240101T120000.trace", "t20240101T120003.trace"}))
      << "the file must rotate at the first write after it exceeds 100 bytes";
  std::string first = read_file(dir_.path() + "/" + files[0]);
  EXPECT_EQ(first.size(), 138u) << "three lines (92 then 138 bytes) go to the first file";
  EXPECT_NE(read_file(dir_.path() + "/" + files[1]).find("line-03"), std::string::npos);
}

TEST_F(LogTest, AgeLimitRotatesAndZeroLimitsNeverRotate) {
  loglevel_info &row = attach();
  row.level = OVLOG_TRACE;
  // Age is counted from the opening of the file and the limit itself counts as reached: at 9
  // seconds the line stays in the first file, at 10 it opens the second.
  row.rotatebyseconds = 10;
  setenv("ORVANE_TRACE", "a%D%.trace", 1);
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "t0");
  clock_ += 9;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "t9");
  clock_ += 1;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "t10");
  EXPECT_EQ(files_below(dir_.path()), (std::vector<std::string>{"a20240101T120000.trace", "a20240101T120010.trace"}))
      << "a file reaching rotatebyseconds is replaced";

  row.rotatebyseconds = 0;
  row.rotatebyfilesize_low = 0;
  setenv("ORVANE_TRACE", "n%D%.trace", 1);
  // Closes the file of the first half, so that the next line opens one under the new template.
  ovlog_init("KIV", 1234);
  ovlog_set_time_ptr(&clock_);
  for (int i = 0; i < 5; ++i) {
    // Each line is 34 + 4 + 200 + 1 = 239 bytes and the clock moves 1000 seconds after each, so
    // the default age of 300 seconds would have caused a rotation here.
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "%0200d", i);
    clock_ += 1000;
  }
  auto files = files_below(dir_.path());
  // Counts by first letter because the two files of the first half, which begin with a, are still
  // in the directory.
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string &f) { return f[0] == 'n'; }), 1)
      << "with no age and no size limit the trace file is never rotated";
}

TEST_F(LogTest, BootTraceRotatesAfterDefaultAge) {
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  setenv("ORVANE_TRACE", "b%D%.trace", 1);
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "a");
  // The steps sit on both sides of the limit: 299 seconds is still the first file, 300 gives the
  // second, named 12:05:00.
  clock_ += 299;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "b");
  clock_ += 1;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "c");
  EXPECT_EQ(files_below(dir_.path()), (std::vector<std::string>{"b20240101T120000.trace", "b20240101T120500.trace"}))
      << "before attachment trace files rotate every 300 seconds";
}

TEST_F(LogTest, CloseCheckClosesTraceFileOnceTracingIsOff) {
  setenv("ORVANE_TRACE", "c%D%.trace", 1);
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "one");
  ovlog_trace_close_check();  // still at TRACE: stays open
  // Moving the clock gives a wrongly reopened file a different name, so it would show up in the
  // count.
  clock_ += 5;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "two");
  EXPECT_EQ(files_below(dir_.path()).size(), 1u) << "close check must keep the file while tracing";

  // No line is written between switching off and switching on again. The second file opens only 10
  // seconds after the first, far below the default age of 300, so its new name comes from the
  // close check and not from rotation.
  ovlog_set_boot_loglevel(OVLOG_INFO);
  ovlog_trace_close_check();
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  clock_ += 5;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "three");
  EXPECT_EQ(files_below(dir_.path()), (std::vector<std::string>{"c20240101T120000.trace", "c20240101T120010.trace"}))
      << "after tracing was switched off the close check closes the file; the next line opens a new one";
}

// ---------------------------------------------------------------- line format and limits

TEST_F(LogTest, LongTextIsCutToExactlyMaxLine) {
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  std::string big(70000, 'a');
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "%s", big.c_str());
  std::string text = trace_file_text();
  ASSERT_EQ(text.size(), 65535u) << "a 70,000-byte text gives a 65,535-byte line";
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.compare(0, kPrefix.size() + 4, kPrefix + "[I] "), 0);

  ovlog_init("KIV", 1234);
  ovlog_set_time_ptr(&clock_);
  // The same name, pid and clock give the same path again. Removing the file after ovlog_init has
  // closed it makes the size below that of a single line.
  std::remove((dir_.path() + "/log/trace/KIV1234_20240101T120000.trace").c_str());
  // errno is set right before the call because any library call in between could change it.
  errno = ENOENT;
  ovlog_errno(OVLOGGER_KIV, OVLOG_INFO, "%s", big.c_str());
  text = trace_file_text();
  ASSERT_EQ(text.size(), 65535u);
  EXPECT_EQ(text.find("errno="), std::string::npos) << "a cut text gets no errno text";

  ovlog_init("KIV", 1234);
  ovlog_set_time_ptr(&clock_);
  std::remove((dir_.path() + "/log/trace/KIV1234_20240101T120000.trace").c_str());
  ovlog_dump_data("abc", 0, 3, OVLOGGER_KIV, OVLOG_INFO, "%s", big.c_str());
  text = trace_file_text();
  ASSERT_EQ(text.size(), 65535u);
  EXPECT_EQ(text.find("dump("), std::string::npos) << "a cut text leaves no room for a dump";
}

// The dump starts at offset 2, so its first byte is C (43) and its offset column starts at 0002.
// The 17 bytes fill one row of 16 and leave S for a second row at 0012, padded to full width. The
// empty row at the end comes from the dump and the line each ending with a newline.
TEST_F(LogTest, ErrnoAndDumpForms) {
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  errno = ENOENT;
  ovlog_errno(OVLOGGER_KIV, OVLOG_WARN, "[COM-00002] open failed. file=%s", "x");
  unsigned char data[20];
  for (int i = 0; i < 20; ++i) data[i] = (unsigned char)('A' + i);
  ovlog_dump_data(data, 2, 17, OVLOGGER_KIV, OVLOG_INFO, "dumped");
  char hdr[64];
  // The address differs from run to run, so the expected header is printed with the same %p
  // conversion.
  std::snprintf(hdr, sizeof hdr, "dump(%p,2,17)\n", (void *)data);
  std::string expect = kPrefix + "[W] [COM-00002] open failed. file=x errno=2(No such file or directory)\n" + kPrefix +
                       "[I] dumped\n" + hdr +
                       "0002: 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 CDEFGHIJKLMNOPQR\n"
                       "0012: 53                                              S               \n"
                       "\n";
  EXPECT_EQ(trace_file_text(), expect);
}

TEST_F(LogTest, PrefixFollowsTheClockAndFallsBackToNoTime) {
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "a");
  // 61 seconds change both the minute and the second, giving 12:01:01.
  clock_ += 61;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "b");
  time_t bad = (time_t)INT64_MAX;  // not convertible to a calendar date
  ovlog_set_time_ptr(&bad);
  // Sends the last line to standard output, so the trace file keeps just the two lines with a
  // proper time.
  ovlog_force_console(1);
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "c");
  EXPECT_EQ(out.take(), "[no time] [KIV(1234)] [I] c\n");
  EXPECT_EQ(trace_file_text(), kPrefix + "[I] a\n[2024-01-01T12:01:01] [KIV(1234)] [I] b\n")
      << "a new clock second must give a new prefix";
}

TEST_F(LogTest, LevelTestRunsBeforeArgumentsAreEvaluated) {
  int evaluated = 0;
  // A plain function call would evaluate its arguments in any case. The counter therefore stays at
  // zero only if ovlog and ovlog_trace test the level before they touch them.
  auto arg = [&] { return ++evaluated; };
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "%d", arg());
  ovlog_trace("%d", arg());
  EXPECT_EQ(evaluated, 0) << "disabled lines must not evaluate their arguments";
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "%d", arg());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(out.take(), kPrefix + "[I] 1\n") << "without a manager channel a relayed line goes to standard output";

  // Until here the boot level INFO decided. Once rows are attached the program's row takes over,
  // so WARN is refused although the boot level would let it pass.
  loglevel_info &row = attach();
  row.level = OVLOG_ERROR;
  EXPECT_FALSE(ovlog_level_enabled(OVLOG_WARN)) << "after attachment the program row governs";
  EXPECT_TRUE(ovlog_level_enabled(OVLOG_ERROR));
  row.inmemory = 1;
  EXPECT_TRUE(ovlog_level_enabled(OVLOG_TRACE)) << "a ring takes every level";
  // The row set to ERROR and its ring are still in place, yet INFO passes and DEBUG does not,
  // which is what the boot level INFO gives.
  ovlog_set_profile(OVLOG_PROFILE_NORTLIB, OVLOGGER_NONE);
  EXPECT_TRUE(ovlog_level_enabled(OVLOG_INFO)) << "the application-server library tests the boot level only";
  EXPECT_FALSE(ovlog_level_enabled(OVLOG_DEBUG));
}

// ---------------------------------------------------------------- relay and standard output

TEST_F(LogTest, FatalLineWithoutChannelIsPrintedOnce) {
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00001] gone");
  EXPECT_EQ(out.take(), kPrefix + "[F] [KIV-00001] gone\n") << "a FATAL line is printed once, not again by the relay";
}

// On the trace road an INFO line goes to the file alone; a FATAL line has to show on standard
// output as well.
TEST_F(LogTest, FatalLineOnTraceRoadIsAlsoPrinted) {
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_FATAL, "bad");
  EXPECT_EQ(out.take(), kPrefix + "[F] bad\n");
  EXPECT_EQ(trace_file_text(), kPrefix + "[F] bad\n");
}

// The two notices are picked out by their message codes, in both the plain and the errno form. The
// neighbouring code 00279 at the same level passes, so the level is not what holds them back.
TEST_F(LogTest, TlsHandshakeNoticesAreNotRelayedButReachTheRing) {
  ring(10);
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00278] handshake interrupted");
  ovlog_errno(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00277] handshake read");
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00279] other");
  EXPECT_EQ(out.take(), kPrefix + "[I] [KIV-00279] other\n");
  EXPECT_EQ(head_.log_count, 3) << "dropped notices still go to the ring";
}

TEST_F(LogTest, ForceConsolePrintsOnlyAndNeverPrintsTraceLines) {
  attach().level = OVLOG_TRACE;
  // Set directly, without ovlog_set_profile, so that the program logger stays KIV and the row just
  // raised to TRACE still governs.
  ovlog_profile = OVLOG_PROFILE_MANAGER;
  ovlog_manager_writer = capture_writer;
  ovlog_force_console(1);
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "console");
  _ovlog_trace("f.cpp:1", 7, "traced");
  EXPECT_EQ(out.take(), kPrefix + "[I] console\n") << "force-console prints ovlog lines but never trace lines";
  EXPECT_TRUE(g_written.empty()) << "force-console lines are not relayed";
  // The trace file holds the trace line only: force-console also keeps the ovlog line off the
  // trace road.
  EXPECT_EQ(trace_file_text(), kPrefix + "[T] f.cpp:1 traced\n");
}

TEST_F(LogTest, ManagerHandsAttachedLinesToItsWriter) {
  // The profile is chosen before attach is called below, which needs the program logger to find
  // its row.
  ovlog_set_profile(OVLOG_PROFILE_MANAGER, OVLOGGER_MOX);
  _orvane_my_tproc = TPROC_MOX;
  ovlog_init("MOX", 99);
  ovlog_set_time_ptr(&clock_);
  ovlog_manager_writer = capture_writer;
  {
    StdoutCapture out;
    ovlog(OVLOGGER_MOX, OVLOG_INFO, "before");
    EXPECT_EQ(out.take(), "[2024-01-01T12:00:00] [MOX(99)] [I] before\n") << "before attachment the manager prints";
  }
  EXPECT_TRUE(g_written.empty());
  attach();
  ovlog(OVLOGGER_MOX, OVLOG_WARN, "after %d", 1);
  ASSERT_EQ(g_written.size(), 1u);
  std::string line = "[2024-01-01T12:00:00] [MOX(99)] [W] after 1\n";
  // The NUL is added as a string of length one because a "\0" literal would end at once and add
  // nothing.
  EXPECT_EQ(g_written[0], line + std::string(1, '\0')) << "the body is the line and a NUL";
  const header_t &h = g_written_hdr[0];
  EXPECT_EQ(h.magic, OV_MAGIC);
  EXPECT_EQ(h.type, TPROC_MOX);
  EXPECT_EQ(h.msgtype, 365);
  // Both lengths cover the body without the header. The line is 44 bytes here, so both fields hold
  // 45 with the NUL.
  EXPECT_EQ(h.asize, (int)line.size() + 1);
  EXPECT_EQ(h.svci.len, (int)line.size() + 1);
  EXPECT_EQ(h.rcode, 0);
  EXPECT_EQ(h.etc, 0);
  EXPECT_EQ(h.svci.flags, 0);
  EXPECT_EQ(h.svci.cd, 0);
}

TEST_F(LogTest, FatalLineIsPrintedOnceAndRelayedOnce) {
  // ovlog_init is not called again, so the prefix still says KIV(1234) although the line belongs
  // to the manager's logger.
  ovlog_set_profile(OVLOG_PROFILE_MANAGER, OVLOGGER_MOX);
  ovlog_manager_writer = capture_writer;
  attach();
  StdoutCapture out;
  ovlog(OVLOGGER_MOX, OVLOG_FATAL, "[MOX-00001] fatal");
  EXPECT_EQ(out.take(), kPrefix + "[F] [MOX-00001] fatal\n") << "printed once on standard output";
  ASSERT_EQ(g_written.size(), 1u) << "and relayed once to the system log";
  EXPECT_EQ(g_written[0], kPrefix + "[F] [MOX-00001] fatal\n" + std::string(1, '\0'));
}

TEST_F(LogTest, RingAtWarnTakesDebugLinesWithoutRelayingThem) {
  ovlog_set_profile(OVLOG_PROFILE_MANAGER, OVLOGGER_MOX);
  ovlog_init("MOX", 99);
  ovlog_set_time_ptr(&clock_);
  ovlog_manager_writer = capture_writer;
  ring(10);
  // With a ring on, the level test lets every line in, so the row's level has to be applied a
  // second time before relaying. DEBUG is below WARN and stops at the ring.
  rows_[OVLOGGER_MOX].level = OVLOG_WARN;
  StdoutCapture out;
  ovlog(OVLOGGER_MOX, OVLOG_DEBUG, "quiet");
  EXPECT_EQ(head_.log_count, 1) << "a DEBUG line reaches the ring";
  EXPECT_TRUE(g_written.empty()) << "and goes nowhere else";
  ovlog(OVLOGGER_MOX, OVLOG_WARN, "loud");
  EXPECT_EQ(head_.log_count, 2);
  ASSERT_EQ(g_written.size(), 1u) << "a WARN line reaches the ring and the manager";
  EXPECT_NE(g_written[0].find("[W] loud\n"), std::string::npos);
  EXPECT_EQ(out.take(), "");
}

TEST_F(LogTest, ListenerWritesRelayWholeOnBlockingDescriptor) {
  ovlog_set_profile(OVLOG_PROFILE_LISTENER, OVLOGGER_PYL);
  _orvane_my_tproc = TPROC_PYL;
  // One end plays the manager descriptor; the test reads what arrives at the other.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ovlog_mox_fd = sv[0];
  ovlog(OVLOGGER_PYL, OVLOG_INFO, "relayed");
  std::string line = kPrefix + "[I] relayed\n";
  std::vector<char> msg(sizeof(header_t) + line.size() + 1);
  // A stream may deliver a message in pieces. MSG_WAITALL waits for header, line and NUL together.
  ASSERT_EQ(recv(sv[1], msg.data(), msg.size(), MSG_WAITALL), (ssize_t)msg.size());
  header_t h;
  // Copied out because a char buffer need not be aligned for a header_t.
  std::memcpy(&h, msg.data(), sizeof h);
  EXPECT_EQ(h.type, TPROC_PYL);
  EXPECT_EQ(h.msgtype, 365);
  EXPECT_EQ(h.svci.len, (int)line.size() + 1);
  EXPECT_EQ(std::string(msg.data() + sizeof h), line);

  close(sv[1]);
  // Writing to a socket whose peer is closed raises SIGPIPE, which would end the test program.
  // Ignored, the write fails with EPIPE instead, and that is the case to be tested.
  auto old = signal(SIGPIPE, SIG_IGN);
  ovlog(OVLOGGER_PYL, OVLOG_INFO, "peer gone");
  EXPECT_EQ(ovlog_mox_fd, -1) << "EPIPE gives up the manager descriptor";
  StdoutCapture out;
  ovlog(OVLOGGER_PYL, OVLOG_INFO, "later");
  EXPECT_EQ(out.take(), kPrefix + "[I] later\n") << "later lines go to standard output";
  signal(SIGPIPE, old);
  close(sv[0]);
}

// The main thread stands for the event loop and relays its own line straight away. The worker's
// INFO line goes to the recording hook only, and so it is missing from the printed text. The
// worker's FATAL line is printed at once and handed over too.
TEST_F(LogTest, WorkerThreadLinesAreHandedToTheEventLoop) {
  StdoutCapture out;
  std::thread worker([] {
    ovlog(OVLOGGER_KIV, OVLOG_INFO, "from worker");
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "worker fatal");
  });
  worker.join();
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "from main");
  std::string printed = out.take();
  ASSERT_EQ(g_selector_calls.size(), 2u) << "worker-thread lines go to log_request_to_selector";
  std::string line = kPrefix + "[I] from worker\n";
  EXPECT_EQ(g_selector_calls[0].line, line + std::string(1, '\0'));
  // The line is 34 + 4 + 11 + 1 = 50 bytes, so the length handed over is 51.
  EXPECT_EQ(g_selector_calls[0].len, (int)line.size() + 1) << "the length counts the NUL";
  EXPECT_EQ(g_selector_calls[0].noconsole, 0);
  EXPECT_EQ(g_selector_calls[1].noconsole, 1) << "a printed FATAL line is marked noconsole";
  EXPECT_EQ(printed, kPrefix + "[F] worker fatal\n" + kPrefix + "[I] from main\n");
}

TEST_F(LogTest, HookLeftNullKeepsTheLibraryForm) {
  // Installs a new set in which log_request_to_selector is null, so the recording function from
  // SetUp no longer applies.
  ovhooks_install({.abend_control = announce_abend});
  const std::string printed = ovtest::capture_stdout([] {
    std::thread worker([] { ovlog(OVLOGGER_KIV, OVLOG_INFO, "from worker"); });
    worker.join();
  });
  EXPECT_TRUE(g_selector_calls.empty()) << "the replaced hook is no longer called";
  EXPECT_EQ(printed, kPrefix + "[I] from worker\n") << "the library's hand-over prints the line";
}

// The same worker-thread call as in the handler tests, with only the profile and logger changed.
// No descriptor is set, so the relay falls back to standard output.
TEST_F(LogTest, ServerProfileRelaysStraightFromAnyThread) {
  ovlog_set_profile(OVLOG_PROFILE_SERVER, OVLOGGER_CRAVEL);
  StdoutCapture out;
  std::thread worker([] { ovlog(OVLOGGER_CRAVEL, OVLOG_INFO, "single"); });
  worker.join();
  EXPECT_TRUE(g_selector_calls.empty()) << "only the handler hands lines to an event loop";
  EXPECT_EQ(out.take(), kPrefix + "[I] single\n");
}

// The echo is an addition, not a replacement: the relayed line with its full prefix still follows.
// The echo has only the time of day, and its colour is reset before the text.
TEST_F(LogTest, VerboseModeEchoesInTheHandler) {
  verboseLogMode = 1;
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "hi %s", "there");
  EXPECT_EQ(out.take(), "\33[33m[12:00:00][I]:\33[0mhi there\n" + kPrefix + "[I] hi there\n");
}

TEST_F(LogTest, DumptraceRequestNeedsARing) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ovlog_mox_fd = sv[0];
  EXPECT_EQ(dumptrace_request_to_mox(), -1) << "no ring: no request";
  ring(4);
  EXPECT_EQ(dumptrace_request_to_mox(), 1);
  // svci.len is 0, so the request is a bare header and nothing has to be read after it.
  header_t h;
  ASSERT_EQ(recv(sv[1], &h, sizeof h, MSG_WAITALL), (ssize_t)sizeof h);
  EXPECT_EQ(h.magic, OV_MAGIC);
  EXPECT_EQ(h.msgtype, 371);
  EXPECT_EQ(h.type, TPROC_KIV);
  EXPECT_EQ(h.rcode, 0);
  EXPECT_EQ(h.svci.cd, 0);
  EXPECT_EQ(h.svci.flags, 1);
  EXPECT_EQ(h.svci.len, 0);
  close(sv[0]);
  close(sv[1]);
}

// ---------------------------------------------------------------- in-memory ring

TEST_F(LogTest, LongLineFillsOneSlotWith254BytesAndNewline) {
  ring(10);
  // The 5 stands for the level mark with its space (4) and the newline (1). That leaves 300 - 34 -
  // 5 = 261 letters.
  std::string text(300 - kPrefix.size() - 5, 'x');  // the whole line is 300 bytes
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "%s", text.c_str());
  std::string line = kPrefix + "[I] " + text + "\n";
  ASSERT_EQ(line.size(), 300u);
  EXPECT_EQ(head_.log_count, 1);
  EXPECT_EQ(head_.start_index, 1);
  EXPECT_EQ(slot(0), line.substr(0, 254) + "\n") << "254 bytes of the line and a newline";
  // The last byte of the slot stays NUL: 254 bytes of line, a newline at index 254 and the NUL at
  // 255 make up the 256.
  EXPECT_EQ(slots_[255], '\0');
}

// Only the first slot carries the prefix, since the finished line is split and not each part
// formatted anew. log_count counts slots, so one call adds three.
TEST_F(LogTest, EmbeddedNewlinesFillOneSlotPerLine) {
  ring(10);
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "first\nsecond\nthird");
  EXPECT_EQ(head_.log_count, 3);
  EXPECT_EQ(slot(0), kPrefix + "[I] first\n");
  EXPECT_EQ(slot(1), "second\n");
  EXPECT_EQ(slot(2), "third\n");
}

// start_index is the next slot to write, and in a full ring also the oldest line. n0 to n2 fill
// slots 0 to 2, n3 and n4 overwrite slots 0 and 1, so the index stands at 2, where n2 is the
// oldest.
TEST_F(LogTest, RingWrapsAndCountStopsAtCapacity) {
  ring(3);
  StdoutCapture out;
  for (int i = 0; i < 5; ++i) ovlog(OVLOGGER_KIV, OVLOG_INFO, "n%d", i);
  EXPECT_EQ(head_.start_index, 2);
  EXPECT_EQ(head_.log_count, 3);
  EXPECT_EQ(slot(0), kPrefix + "[I] n3\n");
  EXPECT_EQ(slot(1), kPrefix + "[I] n4\n");
  EXPECT_EQ(slot(2), kPrefix + "[I] n2\n");
}

TEST_F(LogTest, LockedRingSkipsLines) {
  ring(3);
  // Set by hand in place of the manager. The skipped line is not kept for later: after unlocking,
  // only the new one is counted.
  head_.lock = 1;
  StdoutCapture out;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "skipped");
  EXPECT_EQ(head_.log_count, 0) << "lines are skipped while the manager dumps the ring";
  head_.lock = 0;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "kept");
  EXPECT_EQ(head_.log_count, 1);
}

TEST_F(LogTest, TraceLinesGoToRingOnlyUnlessProgramLoggerTraces) {
  ring(10);
  // Calls the trace writer itself with a made-up position, so the expected text does not depend on
  // where this line stands in the source.
  _ovlog_trace("f.cpp:7", 7, "in ring %d", 1);
  EXPECT_EQ(slot(0), kPrefix + "[T] f.cpp:7 in ring 1\n");
  EXPECT_TRUE(files_below(dir_.path()).empty()) << "with the ring on and the level above TRACE no trace file is written";
  rows_[OVLOGGER_KIV].level = OVLOG_TRACE;
  _ovlog_trace("f.cpp:8", 7, "both");
  EXPECT_EQ(slot(1), kPrefix + "[T] f.cpp:8 both\n");
  EXPECT_EQ(trace_file_text(), kPrefix + "[T] f.cpp:8 both\n");
}

TEST_F(LogTest, ConcurrentHandlerThreadsWriteWholeLines) {
  ring(64);
  // At level TRACE both kinds of line take the trace road, so each one goes to the ring and to the
  // same file.
  rows_[OVLOGGER_KIV].level = OVLOG_TRACE;
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0)
          ovlog(OVLOGGER_KIV, OVLOG_INFO, "thread %d line %03d %s", t, i, std::string(40, 'a' + t).c_str());
        else
          _ovlog_trace("t.cpp:1", 7, "thread %d line %03d %s", t, i, std::string(40, 'a' + t).c_str());
      }
    });
  for (auto &th : threads) th.join();
  std::string text = trace_file_text();
  std::istringstream in(text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.compare(0, kPrefix.size(), kPrefix), 0) << "interleaved line: " << line;
    // The last character names the writing thread: a is thread 0, d is thread 3. The range checks
    // catch a line cut short before its letters.
    int t = line[line.size() - 1] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line.substr(line.size() - 40), std::string(40, 'a' + t)) << "torn line: " << line;
  }
  EXPECT_EQ(count, kThreads * kLines) << "every line reaches the trace file whole";
  // 800 lines pass through 64 slots, so the count stops at the capacity. Which lines remain
  // depends on scheduling, and the loop below therefore checks their form only.
  EXPECT_EQ(head_.log_count, 64);
  for (int i = 0; i < 64; ++i) {
    std::string s = slot(i);
    ASSERT_GT(s.size(), kPrefix.size() + 41) << "slot " << i;
    EXPECT_EQ(s.compare(0, kPrefix.size(), kPrefix), 0) << "slot " << i << ": " << s;
    // A slot ends in a newline, so the letter is the last character but one, and the tail of 41
    // bytes is 40 letters and that newline. The lines are far shorter than 254 bytes, so none is
    // cut.
    char letter = s[s.size() - 2];
    EXPECT_EQ(s.substr(s.size() - 41), std::string(40, letter) + "\n") << "slot " << i << ": " << s;
  }
  EXPECT_TRUE(g_selector_calls.empty()) << "trace-road lines are never relayed";
}

// ---------------------------------------------------------------- trace writers

TEST_F(LogTest, TraceWriterForms) {
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  static const char data[] = "hi";
  // Must stay directly above the ovlog_trace call, whose own line number goes into the output. A
  // line put between them breaks the expected text.
  int line = __LINE__ + 1;
  ovlog_trace("value=%d", 42);
  errno = EACCES;
  _ovlog_trace_errno("g.cpp:3", 7, "denied");
  _ovlog_trace_dump_data("h.cpp:9", 7, data, 0, 2);
  ovlog_trace_raw("raw %s|", "text");
  char hdr[64];
  std::snprintf(hdr, sizeof hdr, "dump(%p,0,2)\n", (const void *)data);
  // The position shows the bare file name without its directory. In the dump row, each of the 14
  // missing bytes takes three columns and one more space separates the text column.
  std::string expect = kPrefix + "[T] test_ovlog.cpp:" + std::to_string(line) + " value=42\n" + kPrefix +
                       "[T] g.cpp:3 denied errno=13(Permission denied)\n" + kPrefix + "[T] h.cpp:9\n" + hdr +
                       "0000: 68 69" + std::string(14 * 3 + 1, ' ') + "hi" + std::string(14, ' ') + "\n\n" +
                       "raw text|";
  EXPECT_EQ(trace_file_text(), expect) << "raw text has no prefix and no newline";
}

// The array also holds a closing NUL, but only the 18 bytes asked for are shown: 16 in the first
// row and XY at offset 0010. The prefix appears once, before the position.
TEST_F(LogTest, TraceDumpIsOneLineHoldingPositionThenDump) {
  ovlog_set_boot_loglevel(OVLOG_TRACE);
  const char data[] = "0123456789abcdefXY";
  _ovlog_trace_dump_data("d.cpp:1", 7, data, 0, 18);
  char hdr[64];
  std::snprintf(hdr, sizeof hdr, "dump(%p,0,18)\n", (const void *)data);
  EXPECT_EQ(trace_file_text(), kPrefix + "[T] d.cpp:1\n" + hdr +
                                   "0000: 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef\n"
                                   "0010: 58 59                                           XY              \n"
                                   "\n");
}

// ---------------------------------------------------------------- tool profiles and control

TEST_F(LogTest, ToolsPrintBareText) {
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
  // FATAL is the strictest boot level, yet the DEBUG and INFO lines below still have to come out.
  ovlog_set_boot_loglevel(OVLOG_FATAL);
  StdoutCapture out;
  ovlog(OVLOGGER_NONE, OVLOG_DEBUG, "[BOOT-00001] plain %d", 1);
  errno = ENOENT;
  ovlog_errno(OVLOGGER_NONE, OVLOG_INFO, "e");
  ovlog_dump_data("A", 0, 1, OVLOGGER_NONE, OVLOG_INFO, "d");
  char hdr[64];
  std::snprintf(hdr, sizeof hdr, "dump(%p,0,1)\n", (const void *)"A");
  EXPECT_EQ(out.take(), std::string("[BOOT-00001] plain 1\ne errno=2(No such file or directory)\nd\n") + hdr +
                            "0000: 41                                              A               \n\n")
      << "tools test no level and print no prefix";
  EXPECT_EQ(errsw, 0) << "only the compiler sets the error switch";
}

// For plain lines the level decides: WARN leaves the switch alone, FATAL sets it. The errno and
// dump forms set it even at WARN and INFO.
TEST_F(LogTest, CompilerErrorSwitch) {
  ovlog_set_profile(OVLOG_PROFILE_COMPILER, OVLOGGER_NONE);
  struct Case {
    int kind;  // 0 ovlog, 1 ovlog_errno, 2 ovlog_dump_data
    int level;
    int expect;
  } cases[] = {
      {0, OVLOG_WARN, 0}, {0, OVLOG_FATAL, 1}, {1, OVLOG_WARN, 1}, {2, OVLOG_INFO, 1},
  };
  StdoutCapture out;
  for (const Case &c : cases) {
    // Cleared for each case, or a value left by the one before would hide a call that sets
    // nothing.
    errsw = 0;
    if (c.kind == 0) ovlog(OVLOGGER_NONE, c.level, "[CFL-00001] x");
    if (c.kind == 1) ovlog_errno(OVLOGGER_NONE, c.level, "[CFL-00001] x");
    if (c.kind == 2) ovlog_dump_data("x", 0, 1, OVLOGGER_NONE, c.level, "[CFL-00001] x");
    EXPECT_EQ(errsw, c.expect) << "kind " << c.kind << " level " << c.level;
  }
}

// The text starts with position and function name in colour; it has no time, program name or level
// mark.
TEST_F(LogTest, OrvaneDebugPrintsColouredLine) {
  StdoutCapture out;
  orvane_debug("a.cpp:1", "fn", "v=%d", 3);
  EXPECT_EQ(out.take(), "\33[31ma.cpp:1- fn :\33[0mv=3\n");
}

// The call ends the process, so gtest runs it in a child and checks the exit code and the text on
// standard error. The text proves that the hook ran before the exit.
TEST_F(LogTest, QuitRunsAbendHookAndExitsWithOne) {
  EXPECT_EXIT(ovlog_quit(), ::testing::ExitedWithCode(1), "abend hook ran");
}

}  // namespace
