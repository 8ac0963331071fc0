// The manager's log service on a real node image in shared memory: the system log with its
// prefix and first lines, access-log rotation with the shared version, archive names, the
// placeholders of HTTPLOG, user logs, the dump of the in-memory rings and the manager's own lines.
#include "test_mox_shm_fixture.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "mox_log.h"
#include "test_ovlog_util.h"
#include "ovhooks.h"
#include "mox_shm.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovversion.h"

namespace {

using moxtest::Image;
using moxtest::NodeDir;
using moxtest::NodeSpec;

// A file that cannot be opened also gives an empty string, so comparing with "" does not prove
// that the file exists.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Counts line ends, so a last line without a newline is not counted.
int count_lines(const std::string &text) {
  int n = 0;
  for (char ch : text) n += ch == '\n';
  return n;
}

// 2026-12-16 10:00:00 UTC; the tests run in UTC.
constexpr time_t T0 = 1797415200;
constexpr time_t DAY = 86400;

// Builds a message as a peer would send it, taking the length from the string so that NULs inside
// the body survive. For the HTTPLOG types, cd is the index of the log and a flags value of 1 asks
// for writing at once. The caller frees the result with OVMEM_FREE.
header_t *message(int msgtype, const std::string &body, int flags = 0, int cd = 0) {
  header_t *hp = _ovheader_msg_make_with_data(msgtype, 0, (int)body.size(), body.data());
  hp->svci.flags = flags;
  hp->svci.cd = cd;
  return hp;
}

// Slot numbers in the tproc and tpx tables, with PEERS as the table size. The slots below PEER_KIV
// stay unused unless a test fills one itself.
enum { PEER_KIV = 3, PEER_SVR = 4, PEER_SVR_BAD = 5, PEER_ADM = 6, PEER_PYL = 7, PEERS = 8 };

// Runs the log service against a node image that start() writes and attaches. The members at the
// end of the class are settings read while that image is built, so a test has to change them
// before it calls start(); later changes have no effect on the node.
class MoxLog : public ::testing::Test {
 protected:
  void SetUp() override {
    mox_install_hooks();  // replies reach the manager's writer, as in the program
    setenv("TZ", "UTC", 1);
    tzset();
    mox_now = T0;
    tproc = static_cast<tproc_t *>(calloc(PEERS, sizeof(tproc_t)));
    tpx = static_cast<mox_tpx_t *>(calloc(PEERS, sizeof(mox_tpx_t)));
    tproc_size = PEERS;
    // The zeroed tables would make every slot look as if it owned descriptor 0 and server 0, so
    // unused slots are marked with -1.
    for (int i = 0; i < PEERS; ++i) {
      tproc[i].fd = -1;
      tproc[i].type = -1;
      tpx[i].svri = -1;
      tpx[i].pid = -1;
      tpx[i].index = -1;
    }
    set_peer(PEER_KIV, TPROC_KIV, 1234, -1, 0);
    set_peer(PEER_SVR, TPROC_SVR, 4321, 0, 0);
    // The image has a single server, so index 9 is out of range on purpose.
    set_peer(PEER_SVR_BAD, TPROC_SVR, 555, 9, 0);
    set_peer(PEER_ADM, TPROC_ADM, 66, -1, 0);
  }
  void TearDown() override {
    ovhooks_install({});
    // The log services are ended while the shared memory is still attached, because they publish
    // file names and versions there.
    htlog_end_control();
    usrlog_syslog_end_control();
    shm_detach_main(1);
    for (int i = 0; i < PEERS; ++i) {
      if (tproc[i].fd >= 0) close(tproc[i].fd);
      // A slot may hold the message being sent and more waiting behind it. Each pass frees the
      // current one and takes the next until the queue is empty.
      while (tproc[i].whp != nullptr) {
        OVMEM_FREE(tproc[i].whp);
        tproc[i].whp = dequeue_tproc_q(&tproc[i]);
      }
    }
    for (int fd : far_ends) close(fd);
    free(tproc);
    free(tpx);
    tproc = nullptr;
    tpx = nullptr;
    tproc_size = 0;
    mox_pyl.tproci = -1;
    // Repeated here because a test that stops at a failed assertion skips its own reset, and the
    // profile would leak into the next test.
    ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
    mox_now = 0;
  }

  void set_peer(int i, int type, int pid, int svri, int index) {
    tproc[i].type = type;
    tpx[i].pid = pid;
    tpx[i].svri = svri;
    tpx[i].index = index;
  }
  // Gives peer i a connected socket; the far end is returned for reading what the manager sent.
  int connect_peer(int i) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    tproc[i].fd = sv[0];
    far_ends.push_back(sv[1]);
    return sv[1];
  }
  // The next message the manager sent on a far end (header and body), with a short time-out.
  std::string read_message(int fd, header_t *out) {
    header_t *hp = _ovread_procmsg_sync_timeout(fd, 2);
    if (hp == nullptr) return "<none>";
    *out = *hp;
    // The body lies directly behind the header in the same allocation; a negative length is read
    // as an empty body.
    std::string body(reinterpret_cast<char *>(hp + 1), (size_t)(hp->svci.len > 0 ? hp->svci.len : 0));
    OVMEM_FREE(hp);
    return body;
  }

  std::string p(const std::string &rel) const { return dir.dir() + "/" + rel; }

  // A node with a system log (0), an access log (1, archived), an error log (2), a user-log
  // directory, one server with its own user log and one handler.
  NodeSpec spec() {
    NodeSpec s;
    s.logs = 3;
    s.svrs = 1;
    s.svgs = 1;
    const std::string d = dir.dir();
    s.edit = [d, this](shm_config_t &v) {
      // The format doubles each percent sign meant for the template. It produces
      // sys_%Y%%M%%D%.log, which the log service expands to sys_20261216.log at T0.
      std::snprintf(v.log[0].filename, sizeof v.log[0].filename, "%s/log/sys_%%Y%%%%M%%%%D%%.log", d.c_str());
      std::snprintf(v.log[1].filename, sizeof v.log[1].filename, "%s/log/%s", d.c_str(), access_name.c_str());
      if (archive)
        std::snprintf(v.log[1].archive_filename, sizeof v.log[1].archive_filename,
                      "%s/arch/access_%%Y%%%%M%%%%D%%_%%h%%%%m%%.log", d.c_str());
      v.log[1].rotate_by_seconds = rotate_by_seconds;
      v.log[1].valid_hours = valid_hours;
      std::snprintf(v.log[2].filename, sizeof v.log[2].filename, "%s/log/err_%%Y%%%%M%%%%D%%.log", d.c_str());
      // The first log keeps its file name even without a system log; only the index of -1 switches
      // it off.
      v.node->syslog_ind = with_syslog ? 0 : -1;
      v.node->log_ind[0] = 1;
      v.node->errlog_ind = 2;
      std::snprintf(v.node->usrlog_dir, sizeof v.node->usrlog_dir, "%s/usr", d.c_str());
      std::snprintf(v.svr[0].usrlog_dir, sizeof v.svr[0].usrlog_dir, "%s/svr0/", d.c_str());
      // Runs last, so a test can override anything set above; an empty function is skipped.
      if (rings) rings(v);
    };
    return s;
  }
  // The image must exist before it is attached, and both log services need it attached. A failed
  // assertion leaves only this helper, not the calling test.
  void start() {
    Image img(spec(), dir.key());
    dir.write(img);
    ASSERT_EQ(init_shm_main(), 1);
    ASSERT_EQ(init_usrlog_syslog(), 1);
    ASSERT_EQ(init_htlog(), 1);
  }

  NodeDir dir;
  std::vector<int> far_ends;
  std::string access_name = "access_%Y%%M%%D%.log";
  bool archive = false;
  bool with_syslog = true;
  int rotate_by_seconds = 0;
  int valid_hours = 0;
  std::function<void(shm_config_t &)> rings;
};

TEST(MoxLogName, TemplateExpansion) {
  struct tm tm {};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 16;
  tm.tm_hour = 13;
  tm.tm_min = 7;
  tm.tm_sec = 9;
  // The hour is rounded down to a multiple of valid_hours: 13 becomes 12 with 6 and 10 with 5, and
  // stays 13 with 0. An unknown letter such as %x% is copied unchanged, and so is a percent sign
  // that does not enclose a letter.
  struct Case {
    const char *tmpl;
    int valid_hours;
    const char *expect;
  } cases[] = {
      {"/logs/access_%Y%%M%%D%.log", 0, "/logs/access_20261216.log"},
      {"a_%h%.log", 0, "a_13.log"},
      {"a_%h%.log", 6, "a_12.log"},
      {"a_%h%.log", 5, "a_10.log"},
      {"%m%-%s%", 0, "07-09"},
      {"x%x%y", 0, "x%x%y"},
      {"50%", 0, "50%"},
      {"%%Y%%", 0, "%2026%"},
      {"%Y", 0, "%Y"},
  };
  for (const Case &c : cases) {
    char out[64];
    EXPECT_EQ(translate_logfilename(c.tmpl, out, sizeof out, &tm, c.valid_hours), (int)std::strlen(c.expect))
        << c.tmpl;
    EXPECT_STREQ(out, c.expect) << c.tmpl;
  }
  // The expanded 20261216 has eight characters and needs a ninth byte for its NUL, so eight bytes
  // are just too few.
  char small[8];
  EXPECT_EQ(translate_logfilename("%Y%%M%%D%", small, sizeof small, &tm, 0), -1) << "a name that does not fit";
}

TEST_F(MoxLog, SyslogLineCarriesTimeSenderAndPid) {
  start();
  // The sender is a name, a hyphen and the pid. For the invalid server index the name itself is a
  // hyphen, which gives the double one in "--555".
  struct Case {
    int peer;
    const char *who;
  } cases[] = {
      {PEER_KIV, "KIV-1234"},
      {PEER_SVR, "svr0-4321"},  // a server process is named after its server
      {PEER_SVR_BAD, "--555"},  // an invalid server index
      {PEER_ADM, "ADM-66"},
  };
  for (const Case &c : cases) {
    header_t *hp = message(SYSLOG_LINE, std::string("text from ") + c.who + "\n" + std::string(1, '\0'));
    EXPECT_EQ(syslog_msg(c.peer, hp), 1);
    OVMEM_FREE(hp);
  }
  const std::string log = slurp(p("log/sys_20261216.log"));
  for (const Case &c : cases) {
    const std::string line = std::string("[2026-12-16T10:00:00] ") + c.who + " text from " + c.who + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line << "in:\n" << log;
  }
}

TEST_F(MoxLog, ManagerLinesNameTheManagerItself) {
  start();
  // The slot says pid 1, but the line must carry the real process id: for the manager's own type
  // the table entry is not used.
  set_peer(2, TPROC_MOX, 1, -1, 0);
  header_t *hp = message(SYSLOG_LINE, std::string("own\n") + std::string(1, '\0'));
  EXPECT_EQ(syslog_msg(2, hp), 1);
  OVMEM_FREE(hp);
  const std::string expect = "MOX-" + std::to_string(getpid()) + " own\n";
  EXPECT_NE(slurp(p("log/sys_20261216.log")).find(expect), std::string::npos);
}

TEST_F(MoxLog, NewSystemLogStartsWithTheVersion) {
  start();
  header_t *hp = message(SYSLOG_TEXT, std::string("first\n") + std::string(1, '\0'));
  EXPECT_EQ(syslog2_msg(hp), 1);
  OVMEM_FREE(hp);
  const std::string log = slurp(p("log/sys_20261216.log"));
  // The heading is written before the first text because the file is new; with the clock at T0 its
  // date is fixed and can be compared exactly.
  const std::string head = std::string("\n\n") + ov_version_text() + " New log started at Wed Dec 16 10:00:00 2026\n\n";
  EXPECT_EQ(log.substr(0, head.size()), head);
  EXPECT_EQ(log.substr(head.size()), "first\n") << "SYSLOG_TEXT is written as it came, without its NUL";
}

TEST_F(MoxLog, NoSysLogMeansSyslogLinesAreIgnored) {
  with_syslog = false;
  start();
  header_t *hp = message(SYSLOG_LINE, std::string("x\n") + std::string(1, '\0'));
  EXPECT_EQ(syslog_msg(PEER_KIV, hp), 0);
  OVMEM_FREE(hp);
  EXPECT_FALSE(exists(p("log/sys_20261216.log")));
}

TEST_F(MoxLog, ManagersOwnLinesReachItsSystemLog) {
  start();
  EXPECT_EQ(ovlog_manager_writer, &syslog2_msg) << "the logger hook is set at start";
  // The tool profile is the resting state of these tests; the manager profile is needed for ovlog
  // to go through the writer hook.
  ovlog_set_profile(OVLOG_PROFILE_MANAGER, OVLOGGER_MOX);
  ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-09999] relay check %d", 42);
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
  EXPECT_NE(slurp(p("log/sys_20261216.log")).find("[W] [MOX-09999] relay check 42\n"), std::string::npos);
  // TearDown ends the service again, so the call has to tolerate being repeated.
  usrlog_syslog_end_control();
  EXPECT_EQ(ovlog_manager_writer, nullptr) << "the hook is cleared at the end";
}

TEST_F(MoxLog, AccessLogIsPublishedAtStart) {
  start();
  const std::string path = p("log/access_20261216.log");
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(_shms.logfile[1].version, 0) << "opened once";
  EXPECT_STREQ(_shms.logfile[1].filename, path.c_str());
  // Version -1 stands for a file not opened so far; the first opening makes it 0 and each later
  // one adds 1.
  EXPECT_EQ(_shms.logfile[2].version, -1) << "error logs open on demand";
  EXPECT_EQ(htlog_tab[0].type, LOG_TYPE_SYSTEM);
  EXPECT_EQ(htlog_tab[1].type, LOG_TYPE_ACCESS);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the node's LogPerm";
  EXPECT_TRUE(fcntl(htlog_tab[1].fd, F_GETFD) & FD_CLOEXEC) << "log files never reach the programs the manager starts";
}

TEST_F(MoxLog, RotationRaisesTheSharedVersionByOne) {
  archive = true;
  start();
  const int fd = connect_peer(PEER_PYL);
  set_peer(PEER_PYL, TPROC_PYL, 99, -1, 0);
  // Tells the manager which slot belongs to the listener, which is where the notice about a new
  // access log goes.
  mox_pyl.tproci = PEER_PYL;

  mox_now = T0 + 3600;
  rotate_htlog();
  EXPECT_EQ(_shms.logfile[1].version, 0) << "same day: no rotation";

  mox_now = T0 + DAY;
  rotate_htlog();
  EXPECT_EQ(_shms.logfile[1].version, 1) << "a new day reopens the file once";
  const std::string next = p("log/access_20261217.log");
  EXPECT_STREQ(_shms.logfile[1].filename, next.c_str());
  EXPECT_TRUE(exists(next));
  EXPECT_FALSE(exists(p("log/access_20261216.log"))) << "the old file is moved away";
  // The archive name takes the time of the rotation, the 17th at 10:00, not the day whose lines
  // the file holds.
  EXPECT_TRUE(exists(p("arch/access_20261217_1000.log"))) << "to the expanded archive name, directories made";

  header_t h;
  const std::string body = read_message(fd, &h);
  EXPECT_EQ(h.msgtype, ACCESSLOG_OPEN);
  // The terminating NUL is part of the message body and counted in its length.
  EXPECT_EQ(body, next + std::string(1, '\0'));
  EXPECT_EQ(h.svci.flags, 1090);
  EXPECT_EQ(h.clid, 1);
  EXPECT_EQ(h.svci.cd, 1) << "the listener passes the new file to the handlers";

  rotate_htlog();
  EXPECT_EQ(_shms.logfile[1].version, 1) << "nothing more within the same second";
}

TEST_F(MoxLog, RotateBySecondsReopensTheSameName) {
  rotate_by_seconds = 300;
  start();
  header_t *hp = message(HTTPLOG, "one\n", 1, 1);
  EXPECT_EQ(httplog_msg(hp, HTTPLOG), 1);
  // 299 seconds after opening is still too early; the switch comes when the full 300 have passed.
  mox_now = T0 + 299;
  rotate_htlog();
  EXPECT_EQ(_shms.logfile[1].version, 0);
  mox_now = T0 + 300;
  rotate_htlog();
  EXPECT_EQ(_shms.logfile[1].version, 1) << "300 seconds after opening";
  // The new text has the same four bytes of length, so the header can stay as it is and the
  // message is used again.
  std::memcpy(hp + 1, "two\n", 4);
  EXPECT_EQ(httplog_msg(hp, HTTPLOG), 1);
  OVMEM_FREE(hp);
  EXPECT_EQ(slurp(p("log/access_20261216.log")), "one\ntwo\n") << "the same file is appended to";
}

TEST_F(MoxLog, ValidHoursSwitchAtTheSlot) {
  valid_hours = 6;
  access_name = "access_%Y%%M%%D%%h%.log";
  start();
  EXPECT_TRUE(exists(p("log/access_2026121606.log"))) << "10:00 lies in the 06 slot";
  // Seven hours after the start the clock is still inside the 12 slot, so the name changes once,
  // from 06 to 12. A single second later the 18 slot begins.
  mox_now = T0 + 7 * 3600 + 3599;  // 17:59:59
  rotate_htlog();
  EXPECT_EQ(_shms.logfile[1].version, 1) << "12 slot";
  EXPECT_TRUE(exists(p("log/access_2026121612.log")));
  mox_now = T0 + 8 * 3600;  // 18:00
  rotate_htlog();
  EXPECT_EQ(_shms.logfile[1].version, 2);
  EXPECT_TRUE(exists(p("log/access_2026121618.log")));
}

TEST_F(MoxLog, HttplogPlaceholdersAndDelivery) {
  start();
  // Each placeholder is exactly as long as the time that replaces it, so the length of the record
  // does not change. Two of them show that the replacement does not stop at the first.
  header_t *hp = message(HTTPLOG, "a [00/000/0000:00:00:00 +0000] b [00/000/0000:00:00:00 +0000]\n", 0, 1);
  EXPECT_EQ(httplog_msg(hp, HTTPLOG), 1);
  OVMEM_FREE(hp);
  EXPECT_EQ(slurp(p("log/access_20261216.log")), "") << "buffered until the next flush";
  flush_log(0);
  EXPECT_EQ(slurp(p("log/access_20261216.log")), "a [16/Dec/2026:10:00:00 +0000] b [16/Dec/2026:10:00:00 +0000]\n");

  // Log 2 is the error log, which nobody has opened yet. A plain HTTPLOG does not open it, while
  // the HTTPLOG_ISO below does.
  hp = message(HTTPLOG, "dropped\n", 1, 2);
  EXPECT_EQ(httplog_msg(hp, HTTPLOG), 0) << "an HTTPLOG for a log that is not open is dropped";
  OVMEM_FREE(hp);
  EXPECT_FALSE(exists(p("log/err_20261216.log")));

  hp = message(HTTPLOG_ISO, std::string("[0000-00-00T00:00:00] oops\n") + std::string(1, '\0'), 1, 2);
  EXPECT_EQ(httplog_msg(hp, HTTPLOG_ISO), 1);
  OVMEM_FREE(hp);
  EXPECT_EQ(slurp(p("log/err_20261216.log")), "[2026-12-16T10:00:00] oops\n") << "HTTPLOG_ISO opens its file first";

  // With three logs the valid indexes are 0 to 2, so 3 is the first one past the end.
  for (int bad : {-1, 3, 1000}) {
    hp = message(HTTPLOG, "x\n", 1, bad);
    EXPECT_EQ(httplog_msg(hp, HTTPLOG), 0) << "index " << bad;
    OVMEM_FREE(hp);
  }
}

TEST_F(MoxLog, UserLogsOfTheNodeAndOfAServer) {
  start();
  // The sender decides the directory: the handler has no server, index -1, and writes to the
  // node's user log, while the server process with index 0 writes to the one of its server.
  header_t *hp = message(USERLOG, std::string("node text\n") + std::string(1, '\0'), 1);
  EXPECT_EQ(userlog_msg(PEER_KIV, hp), 1);
  OVMEM_FREE(hp);
  EXPECT_EQ(slurp(p("usr/usrlog_20261216")), "node text\n") << "written at once with flag bit 1, NUL dropped";

  hp = message(USERLOG, std::string("server text\n") + std::string(1, '\0'), 0);
  EXPECT_EQ(userlog_msg(PEER_SVR, hp), 1);
  OVMEM_FREE(hp);
  EXPECT_EQ(slurp(p("svr0/usrlog.")), "") << "waits for a flush without the flag";
  EXPECT_EQ(usrlog_sync_msg(PEER_SVR), 1);
  EXPECT_EQ(slurp(p("svr0/usrlog.")), "server text\n");
}

TEST_F(MoxLog, LongTextGrowsTheBuffer) {
  start();
  const std::string big(20000, 'x');
  header_t *hp = message(SYSLOG_TEXT, big + "\n" + std::string(1, '\0'));
  EXPECT_EQ(syslog2_msg(hp), 1);
  OVMEM_FREE(hp);
  const std::string log = slurp(p("log/sys_20261216.log"));
  // Guards the subtraction below: with a shorter file the unsigned difference would wrap around
  // and substr would throw.
  ASSERT_GE(log.size(), big.size() + 1);
  // Only the end is compared, since the new file begins with its version heading.
  EXPECT_EQ(log.substr(log.size() - big.size() - 1), big + "\n") << "a text larger than the buffer arrives whole";
}

TEST_F(MoxLog, FailedWriteDropsTheBytesAndTheNextMessageReopens) {
  start();
  header_t *hp = message(SYSLOG_TEXT, std::string("one\n") + std::string(1, '\0'));
  ASSERT_EQ(syslog2_msg(hp), 1);
  log_t &sys = htlog_tab[0];
  // A descriptor that refuses writes stands in for a file gone bad.
  const int ro = open(p("log/sys_20261216.log").c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  close(sys.fd);
  sys.fd = ro;
  // Overwrites the body in place with a text of equal length, so each attempt has its own
  // recognisable word.
  std::memcpy(hp + 1, "two\n", 4);
  EXPECT_EQ(syslog2_msg(hp), -1);
  EXPECT_EQ(sys.fd, -1) << "the file is given up";
  EXPECT_EQ(sys.size, 0) << "the waiting bytes are dropped";
  close(ro);
  std::memcpy(hp + 1, "tri\n", 4);
  EXPECT_EQ(syslog2_msg(hp), 1) << "the next message opens the file again";
  OVMEM_FREE(hp);
  const std::string log = slurp(p("log/sys_20261216.log"));
  EXPECT_NE(log.find("one\n"), std::string::npos);
  // The lost text must not turn up later: reopening starts with an empty buffer instead of writing
  // the old bytes again.
  EXPECT_EQ(log.find("two\n"), std::string::npos);
  EXPECT_NE(log.find("tri\n"), std::string::npos);
}

TEST_F(MoxLog, FullDiskUnderTheAccessLogIsSaidOnceInTheSystemLog) {
  start();
  ovlog_set_profile(OVLOG_PROFILE_MANAGER, OVLOGGER_MOX);
  log_t &acc = htlog_tab[1];
  // Counts the notices in the system log by their message code, whatever text follows it.
  auto count = [&] {
    const std::string log = slurp(p("log/sys_20261216.log"));
    int n = 0;
    for (size_t at = log.find("[MOX-00077]"); at != std::string::npos; at = log.find("[MOX-00077]", at + 1)) n++;
    return n;
  };
  // Swaps the access log's descriptor for the full device and sends one record. The message itself
  // succeeds because the record is only buffered; the failure appears in flush_log, which then
  // gives the descriptor up. From the second call in a row on, there is no old descriptor left to
  // close.
  auto write_full = [&] {
    // /dev/full answers every write with ENOSPC, as a full file system does.
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    if (acc.fd >= 0) close(acc.fd);
    acc.fd = full;
    header_t *hp = message(HTTPLOG, "rec\n", 0, 1);
    EXPECT_EQ(httplog_msg(hp, HTTPLOG), 1);
    OVMEM_FREE(hp);
    flush_log(0);
    EXPECT_EQ(acc.fd, -1) << "the file is given up";
  };
  std::string console = ovtest::capture_stdout([&] {
    write_full();
    write_full();
    write_full();
  });
  // Flushes before counting, so a notice still waiting in a buffer is not missed.
  flush_log(0);
  EXPECT_EQ(count(), 1) << "failures in a row are said once";
  size_t on_console = 0;
  for (size_t at = console.find("[MOX-00077]"); at != std::string::npos; at = console.find("[MOX-00077]", at + 1)) on_console++;
  EXPECT_EQ(on_console, 1u) << "failures in a row are said once on the console too: " << console;
  rotate_htlog();  // the manager's once-a-second check opens the file again
  // This successful write ends the run of failures; without it the next full disk would count as
  // part of the same run and stay unreported.
  header_t *hp = message(HTTPLOG, "back\n", 0, 1);
  EXPECT_EQ(httplog_msg(hp, HTTPLOG), 1);
  OVMEM_FREE(hp);
  flush_log(0);
  EXPECT_NE(slurp(p("log/access_20261216.log")).find("back\n"), std::string::npos) << "the log writes again";
  write_full();
  flush_log(0);
  EXPECT_EQ(count(), 2) << "a new full disk after a good write is said again";
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
}

TEST_F(MoxLog, DumpOfNothingInMemoryAnswers1371) {
  start();
  const int fd = connect_peer(PEER_ADM);
  // No ring is configured here, and the request is still answered, so the sender does not wait for
  // nothing.
  header_t *hp = message(DUMP_LOG, "");
  EXPECT_EQ(dump_log_request(PEER_ADM, hp), 1);
  OVMEM_FREE(hp);
  header_t h;
  read_message(fd, &h);
  EXPECT_EQ(h.msgtype, 1371);
}

TEST_F(MoxLog, DumpWritesTheRingOldestFirstAndEmptiesIt) {
  // The two rings cover both cases: the handler's is nearly empty with 3 lines of 10000, the
  // manager's is full with 4 of 4 and has wrapped around.
  rings = [](shm_config_t &v) {
    v.loglevel[OVLOGGER_KIV].inmemory = 1;
    v.loglevel[OVLOGGER_KIV].inmemory_count = 10000;
    v.loglevel[OVLOGGER_MOX].inmemory = 1;
    v.loglevel[OVLOGGER_MOX].inmemory_count = 4;
  };
  start();
  // Every slot of a ring is 256 bytes wide and holds one line with its NUL.
  auto put = [](char *data, int slot, const std::string &line) {
    std::memcpy(data + slot * 256, line.c_str(), line.size() + 1);
  };
  // Handler 0: 3 lines of 10,000.
  char *kiv = _shmt.tproc_log + _shmc.loglevel[OVLOGGER_KIV].inmemory_index + 1;
  for (int k = 0; k < 3; ++k) put(kiv, k, "kiv line " + std::to_string(k) + "\n");
  inmemory_info_t &kh = _shms.tproc[2].inmemory_log;
  kh.log_count = 3;
  // The start index is the slot the next line would go to, so the oldest line lies log_count slots
  // before it: 3 - 3 = 0 for the handler.
  kh.start_index = 3;
  _shms.tproc[2].pid = 777;
  // The manager: a full ring of 4 whose oldest line is in slot 2.
  char *mox = _shmt.tproc_log + _shmc.loglevel[OVLOGGER_MOX].inmemory_index + 1;
  for (int k = 0; k < 4; ++k) put(mox, k, "mox line " + std::to_string(k) + "\n");
  inmemory_info_t &mh = _shms.tproc[0].inmemory_log;
  mh.log_count = 4;
  // With a full ring the same rule wraps: 2 - 4 modulo 4 is slot 2, so the dump has to run through
  // slots 2, 3, 0 and 1.
  mh.start_index = 2;
  _shms.tproc[0].pid = 888;

  const int fd = connect_peer(PEER_ADM);
  header_t *hp = message(DUMP_LOG, "");
  EXPECT_EQ(dump_log_request(PEER_ADM, hp), 1);
  OVMEM_FREE(hp);
  header_t h;
  read_message(fd, &h);
  EXPECT_EQ(h.msgtype, 1371);

  // The file name joins the logger, the pid stored in shared memory and the time of the dump, so
  // the pids set above have to match.
  const std::string kiv_trace = slurp(p("log/trace/KIV777_20261216T100000.trace"));
  EXPECT_EQ(count_lines(kiv_trace), 3);
  EXPECT_EQ(kiv_trace, "kiv line 0\nkiv line 1\nkiv line 2\n");
  EXPECT_EQ(slurp(p("log/trace/MOX888_20261216T100000.trace")), "mox line 2\nmox line 3\nmox line 0\nmox line 1\n");
  // The references point into shared memory, so they show the state the dump left behind.
  EXPECT_EQ(kh.log_count, 0);
  EXPECT_EQ(kh.start_index, 0);
  EXPECT_EQ(kh.lock, 0) << "writers may use the ring again";
  EXPECT_EQ(mh.log_count, 0);
}

TEST_F(MoxLog, DumpOfTheSendersOwnRingHasNoAnswer) {
  rings = [](shm_config_t &v) {
    v.loglevel[OVLOGGER_KIV].inmemory = 1;
    v.loglevel[OVLOGGER_KIV].inmemory_count = 2;
  };
  start();
  const int fd = connect_peer(PEER_KIV);
  // Handler index 0 makes this peer the owner of the ring prepared below, which is entry 2 of the
  // shared process table.
  tpx[PEER_KIV].index = 0;
  _shms.tproc[2].pid = 1234;
  char *kiv = _shmt.tproc_log + _shmc.loglevel[OVLOGGER_KIV].inmemory_index + 1;
  std::memcpy(kiv, "only\n", 6);
  _shms.tproc[2].inmemory_log.log_count = 1;
  _shms.tproc[2].inmemory_log.start_index = 1;
  // Flag value 1 is what sets this request apart from those of the other dump tests, which are
  // answered with 1371.
  header_t *hp = message(DUMP_LOG, "", 1);
  EXPECT_EQ(dump_log_request(PEER_KIV, hp), 1);
  OVMEM_FREE(hp);
  EXPECT_EQ(slurp(p("log/trace/KIV1234_20261216T100000.trace")), "only\n");
  header_t h;
  // This read runs into its time-out by design, since the absence of an answer can only be seen by
  // waiting.
  EXPECT_EQ(read_message(fd, &h), "<none>") << "no answer to a process dumping its own ring";
}

TEST_F(MoxLog, DumpOfALoggerWithoutRingFails) {
  start();
  // The image leaves every ring switched off, so the dump must report failure instead of reading
  // memory that was not set aside.
  EXPECT_EQ(_log_dump(TPROC_KIV, OVLOGGER_KIV, 0, -1), -1);
  EXPECT_EQ(_log_dump(TPROC_ADM, OVLOGGER_KIV, 0, -1), -1);
}

}  // namespace
