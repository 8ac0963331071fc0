// The shutdown tool's exchange with the manager: the DOWN request's fields per scope, LOGSYNC
// before it, the lines printed from the 1108 stream, the refusals, and the confirmation dialogue.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halst.h"
#include "ovipc.h"
#include "ovmem.h"

namespace {

// The -k count travels in svci.cd for the two server scopes only: 3 and 1 there, but 0 for the
// group although its k is 4. txclii carries the immediate flag, and len counts the name with its
// NUL, so "admin" gives 6.
TEST(HalstDown, RequestFieldsPerScope) {
  const struct {
    int scope;
    int index;
    int k;
    bool immediate;
    const char *name;  // -N, null for none
    int cd, txclii, len;
  } rows[] = {
      {HALST_NODE, 0, 1, false, nullptr, 0, 0, 0},
      {HALST_NODE, 0, 1, true, "admin", 0, 1, 6},
      {HALST_SOME_OF_SERVER, 5, 3, false, nullptr, 3, 0, 0},
      {HALST_ALL_OF_SERVER, 2, 1, false, nullptr, 1, 0, 0},
      {HALST_GROUP, 1, 4, false, nullptr, 0, 0, 0},
      {HALST_ALL_SERVERS, 0, 1, false, nullptr, 0, 0, 0},
      {HALST_SLOT, 17, 1, false, nullptr, 0, 0, 0},
      {HALST_GRACEFUL, 30, 1, false, nullptr, 0, 0, 0},
  };
  // The request's type is expected to be this process kind.
  _orvane_my_tproc = TPROC_DOWN;
  for (const auto &r : rows) {
    halst_opts o;
    o.opt_flag = r.scope;
    o.kserver = r.k;
    o.immediate = r.immediate;
    if (r.name != nullptr) {
      o.Nflag = true;
      o.down_name = r.name;
    }
    header_t *hp = halst_down_msg(o, r.index);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->msgtype, DOWN);
    EXPECT_EQ(hp->type, TPROC_DOWN) << "scope " << r.scope;
    EXPECT_EQ(hp->rcode, r.index) << "scope " << r.scope;
    EXPECT_EQ(hp->etc, (int)getpid());
    EXPECT_EQ(hp->svci.cd, r.cd) << "scope " << r.scope;
    EXPECT_EQ(hp->svci.flags, r.scope);
    EXPECT_EQ(hp->txclii, r.txclii);
    EXPECT_EQ(hp->svci.len, r.len);
    // The name lies directly behind the header in the same block, so one OVMEM_FREE releases both.
    if (r.name != nullptr) {
      EXPECT_STREQ(reinterpret_cast<char *>(hp + 1), r.name);
    }
    OVMEM_FREE(hp);
  }
}

// A manager on one end of a socket pair: answers LOGSYNC, then sends the given replies to DOWN.
struct fake_manager {
  // fds[0] is the tool's end, fds[1] the manager's.
  int fds[2];
  std::thread t;
  std::vector<int> seen;  // message numbers received, in order
  // The thread reads two messages, answers the first whatever its number is, and sends the replies
  // after the second. The order of the two is therefore checked through seen, which is to be read
  // only after finish(). replies is captured by copy because the parameter is gone once the
  // constructor returns.
  explicit fake_manager(std::vector<header_t> replies) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    t = std::thread([this, replies] {
      for (int n = 0; n < 2; ++n) {
        header_t *hp = _ovread_procmsg_sync(fds[1]);
        // Without a message the thread ends at once and sends no replies, so a test whose tool
        // stops early can still join it.
        if (hp == nullptr) return;
        seen.push_back(hp->msgtype);
        OVMEM_FREE(hp);
        if (n == 0) _ovsend_procmsg_nodata(fds[1], 1145, 0, 0, 0);
      }
      for (header_t h : replies) _ovwrite_procmsg_sync(fds[1], &h);
    });
  }
  // May be called twice, by the test and again by the destructor; joinable() makes the second call
  // do nothing.
  void finish() {
    if (t.joinable()) t.join();
  }
  // The thread uses fds[1], so it is joined before the descriptors are closed.
  ~fake_manager() {
    finish();
    close(fds[0]);
    close(fds[1]);
  }
};

header_t reply(int msgtype, int rcode, const char *name = "", int flags = 0) {
  header_t h;
  _ovinit_header(&h);
  h.msgtype = msgtype;
  h.rcode = rcode;
  // The field is filled to its width without a NUL when the name is that long: the tool must
  // bound it itself.
  std::memset(h.svci.name, 0, sizeof h.svci.name);
  std::memcpy(h.svci.name, name, std::min(std::strlen(name), sizeof h.svci.name));
  h.svci.flags = flags;
  return h;
}

// Seven messages give five lines: one each for 4, 1 and 0, two for 2, and none for 9 or the
// closing -1. The manager's end is still open when the call returns, so it is a reply that ends
// the stream, not the end of file.
TEST(HalstDown, LogSyncFirstThenOneLinePerStoppedProcess) {
  fake_manager mox({reply(1108, 4, "websvr-with-a-long-name", 7), reply(1108, 1), reply(1108, 2), reply(1108, 2),
                    reply(1108, 9), reply(1108, 0), reply(1108, -1)});
  halst_opts o;
  testing::internal::CaptureStdout();
  const int r = halst_down_request(mox.fds[0], o, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Wakes a manager still waiting for a message, so that the join cannot hang.
  shutdown(mox.fds[0], SHUT_RDWR);
  EXPECT_EQ(r, 1);
  std::vector<std::string> lines;
  size_t s = 0;
  // Counts only text ended by a line feed; a rest without one would be dropped.
  for (size_t e; (e = out.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(out.substr(s, e - s));
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0].rfind("\tHALST: SERVER(websvr-with-a-lo:7) downed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("\tHALST: PYL downed: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("\tHALST: KIV downed: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("\tHALST: KIV downed: ", 0), 0u);
  EXPECT_EQ(lines[4].rfind("\tHALST: MOX downed: ", 0), 0u) << "an unknown kind prints nothing";
  // Joining first makes the thread's writes to seen visible here.
  mox.finish();
  EXPECT_EQ(mox.seen, (std::vector<int>{LOGSYNC, DOWN}));
}

// The last row is a code without a text of its own: it is printed in decimal, the message number
// in hexadecimal, and 2108 is 0x83c. The output is compared whole, so a stray "downed" line would
// fail too.
TEST(HalstDown, RefusalsEndTheRequestWithTheirText) {
  const struct {
    int rcode;
    const char *text;
  } rows[] = {
      {151, "No servers have started\n"},
      {152, "korad has started\n"},
      {155, "DOWN request is cancelled\n"},
      {7, "[DOWN-00010] Unknown error code from MOX. msgtype=0x83c, code=7 \n"},
  };
  for (const auto &row : rows) {
    fake_manager mox({reply(2108, row.rcode)});
    halst_opts o;
    o.opt_flag = HALST_ALL_SERVERS;
    testing::internal::CaptureStdout();
    const int r = halst_down_request(mox.fds[0], o, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    shutdown(mox.fds[0], SHUT_RDWR);
    EXPECT_EQ(r, -1) << row.rcode;
    EXPECT_EQ(out, row.text);
  }
}

// Only the first character of a line decides, so "yes please" is a yes. An empty line is an
// invalid answer, and so is end of input: with no input at all the question is put three times and
// then given up, not repeated forever.
TEST(HalstConfirm, AnswersAndTheThirdInvalidOne) {
  const struct {
    int scope;
    const char *input;
    bool result;
    const char *output;
  } rows[] = {
      {HALST_NODE, "y\n", true, "Do you really want to shut down Orvane? (y : n): "},
      {HALST_NODE, "yes please\n", true, "Do you really want to shut down Orvane? (y : n): "},
      {HALST_GROUP, "n\n", false,
       "Do you really want to shut down all servers of the group? (y : n): halst is canceled.\n"},
      {HALST_SOME_OF_SERVER, "x\ny\n", true,
       "Do you really want to shut down server(s)? (y : n): Invalid input, please try again.\n"
       "Do you really want to shut down server(s)? (y : n): "},
      {HALST_NODE, "\n\nq\n", false,
       "Do you really want to shut down Orvane? (y : n): Invalid input, please try again.\n"
       "Do you really want to shut down Orvane? (y : n): Invalid input, please try again.\n"
       "Do you really want to shut down Orvane? (y : n): \nInvalid input.\n"},
      {HALST_NODE, "", false,
       "Do you really want to shut down Orvane? (y : n): Invalid input, please try again.\n"
       "Do you really want to shut down Orvane? (y : n): Invalid input, please try again.\n"
       "Do you really want to shut down Orvane? (y : n): \nInvalid input.\n"},
  };
  for (const auto &r : rows) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], r.input, std::strlen(r.input)), (ssize_t)std::strlen(r.input));
    // With the write end closed, reading past the answers gives end of file; left open, the row
    // with empty input would block. The answers are short enough for the pipe to hold them before
    // anyone reads.
    close(p[1]);
    testing::internal::CaptureStdout();
    const bool got = halst_confirm(r.scope, p[0]);
    const std::string out = testing::internal::GetCapturedStdout();
    close(p[0]);
    EXPECT_EQ(got, r.result) << r.input;
    EXPECT_EQ(out, r.output) << r.input;
  }
}

}  // namespace
