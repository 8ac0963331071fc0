// The web back end's parts that need no node: the batch envelope and its `@` errors, the
// dispatcher's refusals in not-booted mode, the JSON escaping of command text, the error
// objects' message forms, and the answers of other nodes taken in as JSON values.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korad.h"
#include "peltra.h"

namespace {

// Everything a pipe holds once its writer closed it; the read end is closed.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
  close(fd);
  return text;
}

// The answer text written while f runs.
template <class F>
std::string answer_of(F f) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  pel_set_answer_fd(p[1]);
  f();
  pel_set_answer_fd(STDOUT_FILENO);
  close(p[1]);
  return drain(p[0]);
}

class PeltraBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // No manager listens here: every command meets not-booted mode.
    char tmpl[] = "/tmp/peltra_unit_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("ORVANE_PATHDIR", (dir + "/").c_str(), 1);
    adm.my_node = "node1";
    adm.booted = false;
    adm.admtype = 1;
    pel = pel_state_s{};
  }
  void TearDown() override { rmdir(dir.c_str()); }
  std::string dir;
};

TEST_F(PeltraBatch, OneObjectPerPieceWithTheNodePart) {
  const std::string out = answer_of([] { process_commands(" @ st ;@node1;  @nodeX st; frob 1;; ci -s ; ts"); });
  const std::string nb = R"j({"name":"node1","error":{"code":400,"message":"Bad request: )j";
  auto piece = [&](const char *command, const char *text) {
    return std::string(R"j({"command":")j") + command + R"j(","node":[)j" + nb + text + R"j("}}]})j";
  };
  EXPECT_EQ(out, "[" + piece("@ st", "node name is missing after '@'") + "," +
                     piece("@node1", "no command was specified") + "," +
                     piece("@nodeX st", "invalid node name (nodeX)") + "," +
                     piece("frob 1", "unknown command (frob 1)") + "," +
                     piece("ci -s", "Orvane is not started: only boot command is allowed") + "," +
                     piece("ts", "Orvane is not started: only boot command is allowed") + "]");
}

TEST_F(PeltraBatch, CommandTextIsEscaped) {
  const std::string out = answer_of([] { process_commands(R"j(st -v a"b\ /x)j"); });
  json_object *doc = json_tokener_parse(out.c_str());
  ASSERT_NE(doc, nullptr) << out;
  json_object *cmd = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(json_object_array_get_idx(doc, 0), "command", &cmd));
  EXPECT_STREQ(json_object_get_string(cmd), R"j(st -v a"b\ /x)j");
  json_object_put(doc);
  EXPECT_NE(out.find(R"j("st -v a\"b\\ /x")j"), std::string::npos) << out;
}

TEST_F(PeltraBatch, SubAdminAndQuitInNotBootedMode) {
  adm.admtype = 2;
  const std::string out = answer_of([] { process_commands("sp -v svr1; help; q"); });
  json_object *doc = json_tokener_parse(out.c_str());
  ASSERT_NE(doc, nullptr) << out;
  auto message = [&](int k) {
    json_object *node = nullptr, *err = nullptr, *msg = nullptr;
    json_object *first = json_object_object_get_ex(json_object_array_get_idx(doc, k), "node", &node)
                             ? json_object_array_get_idx(node, 0)
                             : nullptr;
    if (first != nullptr && json_object_object_get_ex(first, "error", &err)) json_object_object_get_ex(err, "message", &msg);
    if (first != nullptr && msg == nullptr) json_object_object_get_ex(first, "message", &msg);
    return std::string(msg != nullptr ? json_object_get_string(msg) : "");
  };
  EXPECT_EQ(message(0), "Bad request: not allowed command(sp) in the sub admin");
  // help is a sub administrator's row but needs a booted node like every row but boot, down, quit.
  EXPECT_EQ(message(1), "Bad request: Orvane is not started: only boot command is allowed");
  EXPECT_EQ(message(2), "peltra closed");
  EXPECT_TRUE(pel.quitting);
  json_object_put(doc);
}

TEST_F(PeltraBatch, WebAdminModeWritesNodeObjectsOnly) {
  pel.rflag = true;
  // The reply collects the text; an empty request gives nothing, which the reply turns into [].
  int sp[2];
  ASSERT_EQ(pipe(sp), 0);
  process_one("frob");
  ASSERT_EQ(pel_send_reply(sp[1]), 1);
  ASSERT_EQ(pel_send_reply(sp[1]), 1);
  close(sp[1]);
  const std::string got = drain(sp[0]);
  const std::string first = R"j({"name":"node1","error":{"code":400,"message":"Bad request: unknown command (frob)"}})j";
  ASSERT_GE(got.size(), 8 + first.size() + 3);
  int32_t len = 0;
  std::memcpy(&len, got.data(), 4);
  EXPECT_EQ(len, (int32_t)first.size() + 1);
  EXPECT_EQ(got.substr(4, first.size()), first);
  EXPECT_EQ(got[4 + first.size()], '\0');
  std::memcpy(&len, got.data() + 5 + first.size(), 4);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::string(got.data() + 9 + first.size(), 3), std::string("[]\0", 3));
}

TEST(PeltraObjects, ErrorMessageForms) {
  adm.my_node = "n";
  const struct {
    int code;
    const char *text;
    const char *message;
  } cases[] = {{400, "x", "Bad request: x"}, {500, "y", "Internal server error: y"}, {601, "z", "z"}};
  for (const auto &c : cases) {
    json_object *o = pel_error_object(c.code, c.text);
    json_object *e = nullptr, *m = nullptr, *code = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(o, "error", &e));
    ASSERT_TRUE(json_object_object_get_ex(e, "message", &m));
    ASSERT_TRUE(json_object_object_get_ex(e, "code", &code));
    EXPECT_STREQ(json_object_get_string(m), c.message);
    EXPECT_EQ(json_object_get_int(code), c.code);
    json_object_put(o);
  }
}

TEST(PeltraRemote, AnswersTakenAsJsonValues) {
  const struct {
    const char *body;
    bool ok;
    size_t count;
  } cases[] = {
      {"[]", true, 0},
      {R"j({"name":"n2","successful":true,"message":"m"})j", true, 1},
      {R"j({"name":"n2","a":1},{"name":"n2","b":[1,2]})j", true, 2},
      {R"j({"name":"n2","a":)j", false, 0},
      {"peltra(-r): st", false, 0},
      {"1,2", false, 0},
      // A body that closes the list and opens another must not pass as its first part.
      {R"j({"name":"n2"}],[{"x":1})j", false, 0},
      {R"j({"name":"n2"}] junk)j", false, 0},
  };
  for (const auto &c : cases) {
    std::vector<json_object *> objs;
    EXPECT_EQ(pel_take_answer(c.body, &objs), c.ok) << c.body;
    EXPECT_EQ(objs.size(), c.count) << c.body;
    for (json_object *o : objs) json_object_put(o);
  }
}

}  // namespace

namespace {

// Under -r the session log's name comes from the network: a plain name inside the log
// directory, never a link planted there.
TEST(PeltraSessionLog, NetworkNamesStayInTheLogDirectory) {
  char tmpl[] = "/tmp/peltra_log_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ASSERT_EQ(mkdir((root + "/log").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/etc/passwd", (root + "/log/planted").c_str()), 0);
  setenv("ORVANEDIR", root.c_str(), 1);
  adm.my_node = "node1";
  pel = pel_state_s{};
  pel.rflag = true;
  const struct {
    const char *name;
    bool opens;
  } cases[] = {{"../escape", false}, {"sub/x", false}, {"..", false}, {"planted", false}, {"session.log", true}};
  for (const auto &c : cases) {
    EXPECT_EQ(pel_log_open(c.name) == 1, c.opens) << c.name;
    std::string name;
    if (c.opens) {
      EXPECT_EQ(pel_log_close(&name), 1);
      EXPECT_EQ(name, c.name);
    }
  }
  struct stat st {};
  ASSERT_EQ(stat((root + "/log/session.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(access((root + "/escape").c_str(), F_OK), 0);
  unlink((root + "/log/session.log").c_str());
  unlink((root + "/log/planted").c_str());
  rmdir((root + "/log").c_str());
  rmdir(root.c_str());
  pel = pel_state_s{};
}

}  // namespace
