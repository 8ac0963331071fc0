// The web texts of the rows that act on queues, loggers, programs, statistics, clients and
// caches, for the words each refuses before asking the manager; and the coded line `set` logs
// for a value out of range.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>
#include <vector>

#include "korad.h"
#include "peltra.h"

namespace {

// The answer of one command run by its handler with no manager and no segments: the error
// message of its single node object ("" when it wrote something else).
std::string refusal(pelcmd_fn fn, const std::string &command) {
  std::string text = command;
  char *words[64];
  const int n = build_argv(text.data(), words, 64);
  pel_objects().clear();
  EXPECT_LT(fn(n, words, nullptr), 0) << command;
  std::vector<json_object *> objs = pel_objects();
  pel_objects().clear();
  std::string message;
  json_object *err = nullptr, *msg = nullptr;
  if (objs.size() == 1 && json_object_object_get_ex(objs[0], "error", &err) &&
      json_object_object_get_ex(err, "message", &msg))
    message = json_object_get_string(msg);
  EXPECT_EQ(objs.size(), 1u) << command;
  for (json_object *o : objs) json_object_put(o);
  return message;
}

class PeltraRows : public ::testing::Test {
 protected:
  void SetUp() override {
    adm.my_node = "node1";
    adm.moxfd = -1;
    pel = pel_state_s{};
  }
};

TEST_F(PeltraRows, RefusedWords) {
  const struct {
    pelcmd_fn fn;
    const char *command;
    const char *message;
  } cases[] = {
      {pel_qpurge, "qp -v", "Bad request: invalid qpurge command"},
      {pel_qpurge, "qp -zz svr1", "Bad request: unknown qpurge command option (-zz)"},
      {pel_qpurge, "qp -n svr1", "Bad request: invalid qpurge command option (-n)"},
      {pel_ll, "ll .kiv -l", "Bad request: invalid loglevel command"},
      {pel_ll, "ll nosuch -l info", "Bad request: invalid logger name (nosuch)"},
      {pel_ll, "ll .kiv -l loud", "Bad request: invalid log level (loud)"},
      // The option set given is sent as is: a leading '-' is no set.
      {pel_ll, "ll .kiv -o -dsR", "Bad request: invalid logger option"},
      {pel_ll, "ll .kiv -rs -1", "Bad request: invalid logger rotatebyseconds"},
      {pel_ll, "ll .kiv -rs 4294967296", "Bad request: invalid logger rotatebyseconds"},
      {pel_ll, "ll .kiv -rf 1x", "Bad request: invalid logger rotatebyfilesize"},
      {pel_ll, "ll .kiv -q 1", "Bad request: unknown loglevel command option (-q)"},
      {pel_rebootsvr, "rbs /bin/true", "Bad request: server program path and server name are required"},
      {pel_restat, "restat", "Bad request: invalid restat command"},
      {pel_restat, "restat -v", "Bad request: invalid restat command"},
      {pel_restat, "restat -x svr1", "Bad request: invalid restat command"},
      {pel_restat, "restat -v a b", "Bad request: invalid restat command"},
      {pel_discon, "ds", "Bad request: invalid discon command"},
      {pel_discon, "ds -h", "Bad request: kiv # is missing for -h option"},
      {pel_discon, "ds -h x1 -a", "Bad request: invalid kiv (x1)"},
      {pel_discon, "ds -c 3 -a", "Bad request: conflict options: -a and -c options cannot be used at the same time"},
      {pel_discon, "ds -c 3 -i 5", "Bad request: conflict options: -i and -c options cannot be used at the same time"},
      {pel_discon, "ds -a -c 3", "Bad request: conflict options: -c and -a options cannot be used at the same time"},
      {pel_discon, "ds -i 5 -c 3", "Bad request: conflict options: -c and -i options cannot be used at the same time"},
      {pel_discon, "ds -i", "Bad request: idle time value is missing for -i option"},
      {pel_discon, "ds -i 1s", "Bad request: invalid idle time (1s)"},
      {pel_discon, "ds -c", "Bad request: client id is missing for -c option"},
      {pel_discon, "ds -c -1", "Bad request: invalid client id (-1)"},
      {pel_discon, "ds -a -z", "Bad request: unknown discon command option (-z)"},
      {pel_discon, "ds -f -h 0", "Bad request: invalid discon command: -a or -i or -c option is required"},
      // No handler runs: a numbered one has not started, and none matches the whole node.
      {pel_discon, "ds -h 0 -a", "Bad request: invalid kiv index (0)"},
      {pel_discon, "ds -a", "Bad request: discon request failed: invalid kivno(-1)"},
      {pel_cacherefresh, "cr -a", "Internal server error: no running KIV processes"},
  };
  for (const auto &c : cases) EXPECT_EQ(refusal(c.fn, c.command), c.message) << c.command;
}

// A value out of range logs the field's coded line and answers "invlaid value"; a field the web
// back end does not change is an unknown option. DOMAIN and NODE need no record lookup.
TEST_F(PeltraRows, SetRangeLines) {
  const struct {
    const char *command;
    const char *logged;  // null: nothing logged
    const char *message;
  } cases[] = {
      {"set -d dom bt -1", "[WEBADM-00063] BlockTime (-1) must be a non-negative integer (0 = disable). ",
       "Bad request: invlaid value"},
      {"set -d dom cfws 0", "[WEBADM-05001] CloudFriendWebServers (0) must be a positive integer. ",
       "Bad request: invlaid value"},
      {"set -d dom ccb -3", "[WEBADM-05003] CloudConnectionBalance (-3) must be a positive integer. ",
       "Bad request: invlaid value"},
      {"set -n n1 cs -1", "[WEBADM-00072] MaxCacheMemorySize (-1) must be a non-negative integer (0 = no limit). ",
       "Bad request: invlaid value"},
      {"set -n n1 lrb -5000000000",
       "[WEBADM-00076] LimitRequestBody (-5000000000) must be a non-negative integer (0 = no limit). ",
       "Bad request: invlaid value"},
      {"set -n n1 lrs -1", "[WEBADM-00078] LimitRequestFieldSize (-1) must be a non-negative integer (0 = no limit). ",
       "Bad request: invlaid value"},
      {"set -n n1 lrl 16383", "[WEBADM-00081] LimitRequestLine (16383) must not exceed the maximum value 16382. ",
       "Bad request: invlaid value"},
      // The low 32 bits decide, as the manager stores them.
      {"set -n n1 km 4294967295", "[WEBADM-00075] KeepAliveMax (-1) must be a non-negative integer (0 = no limit). ",
       "Bad request: invlaid value"},
      {"set -n n1 cmfs 1", nullptr, "Bad request: unknown set command option (-n)"},
      {"set -n n1 rwctc 1", nullptr, "Bad request: unknown set command option (-n)"},
      {"set -n n1 to 1x", nullptr, "Bad request: unknown set command option (-n)"},
      {"set -n n1 to", nullptr, "Bad request: field name and value are required"},
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStderr();
    const std::string message = refusal(pel_set, c.command);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, c.message) << c.command;
    EXPECT_EQ(logged, c.logged != nullptr ? std::string(c.logged) + "\n" : std::string()) << c.command;
  }
}

}  // namespace
