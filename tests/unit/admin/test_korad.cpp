// The console's pure parts: the set field table with its ranges, the typed names of the two
// builds, the numbers set accepts; and the replies of handler commands as the manager relays
// them (recorded messages fed on a socket pair), printed through the remote reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "korad.h"
#include "test_korad_collect.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovsection.h"
#include "ovshm.h"

namespace {


// One row of the range test: the field and value typed, then the expected return code, the value
// to send and the complete console text. The sent column counts only in rows with rc 1.
struct set_case {
  int section;
  const char *name;
  int64_t value;
  int rc;
  int64_t sent;
  const char *message;
};

// Looks up each field by its short or long name and checks the value against that field's range.
// An accepted value may be changed on the way: CacheEntry 1000 is sent as 1024, while 0 stays 0.
// Refused values must leave exactly the listed message, and accepted ones no output at all.
TEST(KoradSet, FieldRangesAndMessages) {
  const set_case cases[] = {
      {SEC_NODE, "ce", 1000, 1, 1024, ""},
      {SEC_NODE, "CacheEntry", 0, 1, 0, ""},
      {SEC_NODE, "ce", -1, -1, 0, "CacheEntry -1 must be a non-negative integer (0 = disable)\n"},
      {SEC_NODE, "lrs", 16382, 1, 16382, ""},
      {SEC_NODE, "lrs", 16383, -1, 0, "LimitRequestFieldSize 16383 must not exceed the maximum of 16382"},
      {SEC_NODE, "lrl", -5, -1, 0, "LimitRequestLine -5 must be a non-negative integer (0 = no limit)\n"},
      {SEC_NODE, "lrb", 5000000000LL, 1, 5000000000LL, ""},
      {SEC_NODE, "lrb", -1, -1, 0, "LimitRequestBody -1 must be a non-negative integer (0 = no limit)\n"},
      {SEC_DOMAIN, "cfws", 0, -1, 0, "CloudFriendWebServers 0 must be a positive integer \n"},
      {SEC_SVRGROUP, "ld", 10001, -1, 0, "Load 10001 must not exceed the maximum of 10000"},
      {SEC_SVRGROUP, "load", -2, -1, 0, "Load -2 must be a non-negative integer (0 = dynamic)"},
      {SEC_SERVER, "sch", 2, -1, 0, "Schedule 2 must be 0 (RR) or 1 (FA)\n"},
      {SEC_SERVER, "opt", 5, 1, 5, ""},
      {SEC_SERVER, "lbf", 0, -1, 0, "LBFactor 0 must be 1 ~ 1000\n"},
      {SEC_SERVER, "mq", -3, -1, 0, "MaxQCount -3 must be a non-negative integer (0 = disable)\n"},
      {SEC_SERVICE, "pr", 101, -1, 0, "Priority 101 must be greater than 0 and not exceed the maximum of 100 (0 = Low)"},
      // The low 32 bits decide for the 32-bit fields: 2^32 + 5 is 5.
      {SEC_TCPGW, "cto", (1LL << 32) + 5, 1, (1LL << 32) + 5, ""},
  };
  for (const set_case &c : cases) {
    collect out;
    // ASSERT rather than EXPECT, because the pointer is dereferenced below.
    const set_field_s *f = set_field_find(c.section, c.name);
    ASSERT_NE(f, nullptr) << c.name;
    int64_t sent = 0;
    EXPECT_EQ(set_field_check(*f, c.value, &sent), c.rc) << c.name << " " << c.value;
    if (c.rc > 0) {
      // The value is compared at full width: the last row expects 4294967301 to be sent unchanged,
      // although its low 32 bits are 5.
      EXPECT_EQ(sent, c.sent) << c.name;
    }
    EXPECT_EQ(out.take(), c.message) << c.name << " " << c.value;
  }
  // A name is looked up within its section, so "to" finds nothing in the DOMAIN. The other two
  // lines find a field by its short name and by a name typed in capitals.
  EXPECT_EQ(set_field_find(SEC_DOMAIN, "to"), nullptr);
  EXPECT_EQ(set_field_find(SEC_SERVICE, "st")->fldi, 3);
  EXPECT_EQ(set_field_find(SEC_VHOST, "TIMEOUT")->fldi, 31);
}

// Empty text is accepted as 0, but a lone sign, a letter anywhere or a number beyond 64 bits is
// refused. 5000000000 shows that the result is not cut to 32 bits.
TEST(KoradSet, Numbers) {
  const struct {
    const char *text;
    int rc;
    int64_t v;
  } cases[] = {{"", 1, 0}, {"12", 1, 12}, {"-7", 1, -7}, {"-", -1, 0}, {"svr2", -1, 0}, {"1x", -1, 0},
               {"99999999999999999999", -1, 0}, {"5000000000", 1, 5000000000LL}};
  for (const auto &c : cases) {
    int64_t v = 0;
    EXPECT_EQ(change_to_numeric(c.text, &v), c.rc) << c.text;
    if (c.rc > 0) {
      EXPECT_EQ(v, c.v) << c.text;
    }
  }
}

// adm.monitor selects which build's names apply, so each word is parsed twice. A word missing from
// a build gives -1: "ns" is 15 in one and unknown in the other. "Quit" fails in both although "q"
// is known.
TEST(KoradShell, TypedNamesOfBothBuilds) {
  const struct {
    const char *word;
    int korad, dalv;
  } cases[] = {{"cfg", 1, 1}, {"st", 2, 2}, {"stenk", 6, 6}, {"halst", 7, 7}, {"rbs", 8, 8}, {"ns", 15, -1},
               {"nodeunset", 16, -1}, {"logsync", 24, -1}, {"!!", 19, 19}, {"!ci", 19, 19}, {"shmi", 26, 26},
               {"q", 35, 35}, {"reboot_svr", -1, -1}, {"Quit", -1, -1}, {"hrepeat", -1, -1}};
  for (const auto &c : cases) {
    adm.monitor = false;
    EXPECT_EQ(parse_command(c.word), c.korad) << c.word;
    adm.monitor = true;
    EXPECT_EQ(parse_command(c.word), c.dalv) << c.word;
  }
  // The flag is global, so it is put back for the tests that follow.
  adm.monitor = false;
  // Each row of the command table must sit at the index equal to its cmdtype; a row inserted out
  // of order fails here.
  for (int i = 0; i < ADM_CMD_COUNT; i++) EXPECT_EQ(admcmd[i].cmdtype, i);
}

// A manager double on a socket pair: the recorded replies are written before the command runs.
struct manager_double {
  // The console's end is fds[0], installed as adm.moxfd; the double writes replies and reads
  // requests on fds[1].
  int fds[2] = {-1, -1};
  node_info_t node{};
  manager_double() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    adm.moxfd = fds[0];
    // Two running handlers, so 0 and 1 are valid handler numbers and 2 is the first one refused.
    node.kiv = 2;
    node.curkiv = 2;
    _shmc.node = &node;
  }
  ~manager_double() {
    close(fds[0]);
    close(fds[1]);
    adm.moxfd = -1;
    // The global points at a member of this object and must not outlive it.
    _shmc.node = nullptr;
  }
  // Queues a reply that is only a header. The socket buffer holds it until the command reads it,
  // so no second thread is needed, but replies must be queued in the order the console will read
  // them.
  void reply(int msgtype, int rcode, int cd = 0) {
    header_t h{};
    h.magic = OV_MAGIC;
    h.type = TPROC_MOX;
    h.msgtype = msgtype;
    h.rcode = rcode;
    h.svci.cd = cd;
    ASSERT_EQ(write(fds[1], &h, sizeof h), (ssize_t)sizeof h);
  }
  // The requests the console sent, as "msgtype rcode cd flags" lines.
  std::string requests() {
    std::string out;
    header_t h;
    for (;;) {
      // Does not block: an empty socket ends the loop. Reading also drains, so the next call
      // reports only requests sent since this one.
      const ssize_t n = recv(fds[1], &h, sizeof h, MSG_DONTWAIT);
      if (n != (ssize_t)sizeof h) break;
      out += std::to_string(h.msgtype) + " " + std::to_string(h.rcode) + " " + std::to_string(h.svci.cd) + " " +
             std::to_string(h.svci.flags) + "\n";
      // Takes the body off the stream, or its bytes would be read as the next header.
      if (h.svci.len > 0) {
        std::string body((size_t)h.svci.len, '\0');
        recv(fds[1], body.data(), body.size(), MSG_DONTWAIT);
      }
    }
    return out;
  }
};

// The line is taken by value because adm_split needs a writable buffer, which a string literal is
// not. The usage text is just "U", so a trailing "U" in the expected output means the command
// printed its usage.
int run(int (*fn)(int, char **, const char *), std::string line) {
  char *words[32];
  const int argc = adm_split(line.data(), words, 32);
  return fn(argc, words, "U\n");
}

// Without -h the command asks both handlers in turn, so two replies are queued. One refusal is
// enough to make the result -1, and the last output line counts the refusals.
TEST(KoradHandlerReplies, DisconEachHandlerAndItsRefusals) {
  collect out;
  manager_double m;
  m.reply(ovmsg_reply_ok(DISCON), 0);
  m.reply(ovmsg_reply_err(DISCON), 154);
  EXPECT_EQ(run(cmd_discon, "ds -c 5"), -1);
  // In "133 1 5 8" the second number is the handler, the third the client id and the fourth the
  // flags.
  EXPECT_EQ(m.requests(), "133 0 5 8\n133 1 5 8\n");
  EXPECT_EQ(out.take(),
            "Client (kiv0: 5) is disconnected \n"
            "Client (1:5) is running: cannot disconnected \n"
            "discon request failed 1 times\n");

  m.reply(ovmsg_reply_ok(DISCON), 0);
  EXPECT_EQ(run(cmd_discon, "ds -h 1 -a -i 30 -f"), 1);
  // With -h 1 a single request goes out, and its third number is the idle time 30 instead of a
  // client id.
  EXPECT_EQ(m.requests(), "133 1 30 131\n");
  EXPECT_EQ(out.take(), "Client (kiv1: ALL (idletime > 30)) are disconnected \n");

  EXPECT_EQ(run(cmd_discon, "ds -a -c 3"), -1);
  EXPECT_EQ(out.take(), "Conflict flags are set\nU\n");
  EXPECT_EQ(run(cmd_discon, "ds -h 2 -a"), -1);
  EXPECT_EQ(out.take(), "[ADM-00032] KIV number 2 is not running. \n");
  EXPECT_EQ(run(cmd_discon, "ds -c 1x"), -1);
  EXPECT_EQ(out.take(), "Client id (1x) is not numeric\nU\n");
  // The earlier requests were drained above, so an empty result proves that the three refused
  // command lines sent nothing.
  EXPECT_EQ(m.requests(), "");
}

TEST(KoradHandlerReplies, CacheRefreshAndLateClilistenAnswers) {
  collect out;
  manager_double m;
  m.reply(ovmsg_reply_ok(CACHEREFRESH), 0);
  EXPECT_EQ(run(cmd_cacherefresh, "cr -u /img/*.png"), 1);
  EXPECT_EQ(m.requests(), "144 0 0 1118481\n");
  EXPECT_EQ(out.take(), "'/img/*.png' cache ( DIR  HTML  IMAGE  ZSV  RPROXY ) is refreshed\n");
  m.reply(ovmsg_reply_err(CACHEREFRESH), 0);
  EXPECT_EQ(run(cmd_cacherefresh, "cr -d -h"), -1);
  EXPECT_EQ(out.take(), "Cache is not refreshed\n");

  // A per-process answer of an earlier CLILISTEN still in the connection is skipped; the
  // reply to the current request is the one read.
  node_stat_t ns{};
  // The row stands in for shared memory: with status 1 the block request goes out, with 25 the
  // console reports that listening is already blocked.
  ns.status = 1;
  _shms.node = &ns;
  adm.my_nodeno = 0;
  m.reply(ovmsg_reply_ok(CLILISTEN), 1);
  m.reply(ovmsg_reply_ok(LOGSYNC), 0);
  EXPECT_EQ(run(cmd_logsync, "logsync"), 1);
  EXPECT_EQ(out.take(), "All logs are synced\n");
  m.reply(ovmsg_reply_ok(CLILISTEN), 25);
  EXPECT_EQ(run(cmd_clilisten, "cl off"), 1);
  EXPECT_EQ(out.take(), "Client listen blocked\n");
  // The double does not update shared memory, so the test sets the new status itself. No reply is
  // queued for the next command, which is refused on the row's status alone.
  ns.status = 25;
  EXPECT_EQ(run(cmd_clilisten, "cl OFF"), -1);
  EXPECT_EQ(out.take(), "Client listen is already blocked\n");
  // ns is a local variable, so the global pointer is cleared before it goes out of scope.
  _shms.node = nullptr;
}

}  // namespace
