// HEADERS rules on raw reply text and on the request packet.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/kiv_core_hooks.h"
#include "core/kiv_core_transport.h"
#include "kiv/http1/kiv_http1_fixture.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovhttp_access.h"
#include "ovreply_head.h"
#include "route/kiv_route_relay.h"
#include "route_rules.h"

namespace {

using http1_test::Slot;
using routetest::rule;

header_t *reply(const std::string &text, int msgtype = HTTP_REPLY) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + text.size(), "test", OVMEM_HEADER));
  std::memset(hp, 0, OVMSG_HDR_SIZE);
  hp->msgtype = msgtype;
  hp->asize = static_cast<int>(text.size());
  hp->svci.len = static_cast<int>(text.size());
  std::memcpy(hp + 1, text.data(), text.size());
  return hp;
}
std::string text(const header_t *hp) { return std::string(reinterpret_cast<const char *>(hp + 1), hp->svci.len); }

// A client with rules on the node's list, in the order given.
struct Rules {
  Slot s;
  std::vector<headers_info> rules;
  std::vector<kiv_stat_t> stats = std::vector<kiv_stat_t>(1);
  explicit Rules(std::vector<headers_info> rs) : rules(std::move(rs)) {
    for (size_t i = 0; i < rules.size(); i++) rules[i].no = static_cast<int>(i);
    _shmc.headers = rules.data();
    s.sys->headers_count = static_cast<int>(rules.size());
    for (int k = 0; k < 16; k++) s.node->headers_ind[k] = k < static_cast<int>(rules.size()) ? k : -1;
    _shms = shm_stat_t{};
    _shms.kiv = stats.data();
    my_kivi = 0;
    cli_t *c = s.c();
    c->vhosti = c->svri = c->svgno = -1;
    c->no = 0;
  }
  ~Rules() {
    kiv_headers_release(s.c());
    _shms = shm_stat_t{};
  }
  // Applies the reply rules to text; the edited text.
  std::string on_reply(const std::string &in, int msgtype = HTTP_REPLY, int *result = nullptr) {
    header_t *hp = reply(in, msgtype);
    s.c()->headers_applied = 0;
    const int r = applyHeadersConfigOnResponse(s.c(), &hp);
    if (result != nullptr) *result = r;
    std::string out = text(hp);
    OVMEM_FREE(hp);
    return out;
  }
};

constexpr const char *kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nX-Body: a\r\n";

// A carriage that keeps the record of the reply's head, as HTTP/2's does: the rules edit the
// record, and the packet's head is its text afterwards.
ov_reply_head *carried = nullptr;
ov_reply_head *carried_head(cli_t *) { return carried; }
ov_reply_head *forget_carried(cli_t *) {
  carried = nullptr;
  return nullptr;
}
struct RecordCarriage {
  kiv_transport_t t = kiv_transport_bytes;
  const kiv_transport_t *before;
  cli_t *c;
  ov_reply_head rec;
  explicit RecordCarriage(cli_t *client) : before(kiv_core_hooks.transports[kiv_transport_kind::frames]), c(client) {
    t.pending_head = carried_head;
    t.head_record = forget_carried;
    kiv_core_hooks.transports[kiv_transport_kind::frames] = &t;
    kiv_cli_set_transport(c, kiv_transport_kind::frames);
  }
  ~RecordCarriage() {
    kiv_core_hooks.transports[kiv_transport_kind::frames] = before;
    kiv_cli_set_transport(c, kiv_transport_kind::bytes);
    carried = nullptr;
  }
  // Keeps the record of in's head when in's head is a record's text exactly; false otherwise.
  bool keep(const std::string &in) {
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const size_t head = end + 4;
    if (ov_reply_head_parse(in.data(), head, ov_head_form::status_line, &rec, nullptr) != static_cast<int>(head) ||
        rec.http1_text() != std::string_view(in).substr(0, head))
      return false;
    carried = &rec;
    return true;
  }
};

TEST(KivRouteHeaders, ReplyActionsOnRawText) {
  struct Case {
    headers_info r;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {rule(HDR_ADD_RESPONSE, "X-A", "1"), kOk,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: text/plain\r\n\r\nX-Body: a\r\n"},
      {rule(HDR_ADD_IF_ABSENT_RESPONSE, "content-type", "x"), kOk, kOk},
      // The presence test is a prefix of the name, ignoring case.
      {rule(HDR_ADD_IF_ABSENT_RESPONSE, "Content", "x"), kOk, kOk},
      {rule(HDR_ADD_IF_ABSENT_RESPONSE, "X-Body", "b"), kOk,
       "HTTP/1.1 200 OK\r\nX-Body: b\r\nContent-Type: text/plain\r\n\r\nX-Body: a\r\n"},
      {rule(HDR_APPEND_RESPONSE, "Content-Type", ";q"), kOk,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain;q\r\n\r\nX-Body: a\r\n"},
      // Continuation lines belong to the line; the value goes at the end of the last one.
      {rule(HDR_APPEND_RESPONSE, "X-L", "c"), "HTTP/1.1 200 OK\r\nX-Longer: 0\r\nX-L: a\r\n\tb\r\nY: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Longer: 0\r\nX-L: a\r\n\tbc\r\nY: 1\r\n\r\n"},
      {rule(HDR_APPEND_RESPONSE, "X-None", "c"), kOk, kOk},
      {rule(HDR_APPEND_RESPONSE, "X-B", "2"), "HTTP/1.1 200 OK\r\nX-B: 1\n\n", "HTTP/1.1 200 OK\r\nX-B: 12\n\n"},
      {rule(HDR_SET_RESPONSE, "X-D", "new"), "HTTP/1.1 200 OK\r\nX-D: a\r\nY: 1\r\nx-d: b\r\n c\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-D: new\r\nY: 1\r\n\r\n"},
      // A longer name with the same prefix and the body after the blank line are left alone.
      {rule(HDR_UNSET_RESPONSE, "X-Body"), "HTTP/1.1 200 OK\r\nX-Body-2: k\r\nX-BODY : gone\r\n\r\nX-Body: a\r\n",
       "HTTP/1.1 200 OK\r\nX-Body-2: k\r\n\r\nX-Body: a\r\n"},
  };
  for (const Case &k : cases) {
    Rules t({k.r});
    EXPECT_EQ(t.on_reply(k.in), k.want) << "action " << k.r.action << " " << k.r.field_name;
  }
  // Each head a record can hold, its record kept by the carriage: the same text, and the record
  // says what the text says.
  int on_record = 0;
  for (const Case &k : cases) {
    Rules t({k.r});
    RecordCarriage carriage(t.s.c());
    if (!carriage.keep(k.in)) continue;
    ++on_record;
    const std::string out = t.on_reply(k.in);
    EXPECT_EQ(out, k.want) << "on the record: action " << k.r.action << " " << k.r.field_name;
    ASSERT_EQ(carried, &carriage.rec) << "the record stays kept";
    EXPECT_EQ(out.substr(0, carriage.rec.http1_size()), carriage.rec.http1_text()) << "action " << k.r.action;
  }
  EXPECT_GE(on_record, 6);
}

// A packet's head written anew from a record: the body after it stays, a cached packet is copied
// first, a head length past the packet is refused.
TEST(KivRouteHeaders, HeadWrittenAnewFromItsRecord) {
  ov_reply_head h;
  ASSERT_TRUE(h.set_status("HTTP/1.1", 200, "OK"));
  ASSERT_TRUE(h.add("Content-Type", "text/plain"));
  const std::string want = std::string(h.http1_text()) + "body";
  // old -1: the head is what comes before "body".
  const struct {
    const char *in;
    int old;
    bool cached, ok;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nbody", -1, false, true},
      {"HTTP/1.1 200 OK\nContent-Type:text/plain   \n\nbody", -1, false, true},
      {"HTTP/1.1 200 OK\r\nX-Long-Field-Gone: aaaaaaaaaaaaaaaa\r\nContent-Type: text/plain\r\n\r\nbody", -1, false, true},
      {"HTTP/1.1 200 OK\nContent-Type: text/plain\n\nbody", -1, true, true},
      {"HTTP/1.1 200 OK\r\n\r\n", 40, false, false},
  };
  for (const auto &r : rows) {
    const int old = r.old >= 0 ? r.old : static_cast<int>(std::string(r.in).find("body"));
    header_t *hp = reply(r.in);
    if (r.cached) {
      hp->svci.flags = HP_FLAG_CACHED;
      hp->etc = 2;
    }
    header_t *const before = hp;
    EXPECT_EQ(headers_rewrite_head(&hp, old, h), r.ok) << r.in;
    EXPECT_EQ(text(hp), r.ok ? want : std::string(r.in)) << r.in;
    if (r.cached) {
      ASSERT_NE(hp, before);
      EXPECT_EQ(text(before), r.in) << "the cached packet keeps its text";
      OVMEM_FREE(before);
    }
    OVMEM_FREE(hp);
  }
}

// The edits that are no rules, on the record: shedding's close before the rules' fields, a pending
// set; without room for the new text the record is forgotten rather than left unlike the text.
TEST(KivRouteHeaders, EditsOnTheRecordAreTheEditsOnTheText) {
  {
    Rules t({rule(HDR_ADD_RESPONSE, "X-A", "1")});
    t.s.node->todo_close_clicount[0] = 2;
    t.s.node->cur_closed_clicount[0] = 1;
    const std::string text_road = t.on_reply(kOk);
    RecordCarriage carriage(t.s.c());
    ASSERT_TRUE(carriage.keep(kOk));
    EXPECT_EQ(t.on_reply(kOk), text_road);
    EXPECT_EQ(carriage.rec.http1_text(), "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: Close\r\nContent-Type: text/plain\r\n\r\n");
  }
  {
    Rules t({});
    RecordCarriage carriage(t.s.c());
    ASSERT_TRUE(carriage.keep(kOk));
    cJSON *set = cJSON_CreateObject();
    cJSON_AddStringToObject(set, "Content-Type", "image/png");
    set_headers_response_want_set(t.s.c(), set);
    EXPECT_EQ(t.on_reply(kOk), "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\nX-Body: a\r\n");
    EXPECT_EQ(carriage.rec.value(0), "image/png");
  }
  {
    // The packet's head is no longer the record's: the text is edited, the record left alone.
    Rules t({rule(HDR_ADD_RESPONSE, "X-A", "1")});
    RecordCarriage carriage(t.s.c());
    ASSERT_TRUE(carriage.keep(kOk));
    EXPECT_EQ(t.on_reply("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: text/html\r\n\r\n");
    EXPECT_EQ(carriage.rec.http1_text(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  }
}

TEST(KivRouteHeaders, StatusCodesChooseTheReplies) {
  Rules t({rule(HDR_ADD_RESPONSE, "X-NF", "1", "404,410")});
  EXPECT_EQ(t.on_reply(kOk), kOk) << "a 404 rule leaves a 200 reply alone";
  EXPECT_EQ(t.on_reply("HTTP/1.1 404 Not Found\r\n\r\n"), "HTTP/1.1 404 Not Found\r\nX-NF: 1\r\n\r\n");
  EXPECT_EQ(t.on_reply("HTTP/1.1 410 Gone\r\n\r\n"), "HTTP/1.1 410 Gone\r\nX-NF: 1\r\n\r\n");
}

TEST(KivRouteHeaders, RulesRunOncePerReplyAndNotForAdminOrInternal) {
  Rules t({rule(HDR_ADD_RESPONSE, "X-A", "1")});
  header_t *hp = reply(kOk, HTTP_REPLY_PART);
  ASSERT_EQ(applyHeadersConfigOnResponse(t.s.c(), &hp), 0);
  header_t *last = reply("tail", HTTP_REPLY_LAST);
  ASSERT_EQ(applyHeadersConfigOnResponse(t.s.c(), &last), 0);
  EXPECT_EQ(text(last), "tail") << "the later pieces of a reply are not edited";
  OVMEM_FREE(hp);
  OVMEM_FREE(last);
  for (uint32_t kind : {static_cast<uint32_t>(CLITYPE_ADMIN), static_cast<uint32_t>(CLITYPE_INTERNAL)}) {
    t.s.c()->clitype = kind;
    EXPECT_EQ(t.on_reply(kOk), kOk) << "kind " << kind;
  }
}

TEST(KivRouteHeaders, EchoResponseTakesTheRequestValue) {
  Rules t({rule(HDR_ECHO_RESPONSE, "X-Trace"), rule(HDR_ECHO_RESPONSE, "X-Absent")});
  char line[] = "X-Trace: abc";
  ASSERT_GE(parse_mime_header(t.s.c(), line), 0);
  // The reply names its client by id: slot 0 of the table holds the request.
  ASSERT_EQ(init_cli(1), 1);
  cli[0] = *t.s.c();
  cli[0].no = 0;
  max_clii = 1;
  header_t *hp = reply(kOk);
  hp->clid = kiv_make_clid(0, 0, 0);
  ASSERT_EQ(applyHeadersConfigOnResponse(t.s.c(), &hp), 0);
  EXPECT_EQ(text(hp), "HTTP/1.1 200 OK\r\nX-Trace: abc\r\nContent-Type: text/plain\r\n\r\nX-Body: a\r\n");
  OVMEM_FREE(hp);
  free_cli_table();
  max_clii = 0;
}

TEST(KivRouteHeaders, SheddingInsertsConnectionCloseAfterTheStatusLine) {
  Rules t({rule(HDR_ADD_RESPONSE, "X-A", "1")});
  t.s.node->todo_close_clicount[0] = 2;
  t.s.node->cur_closed_clicount[0] = 1;
  const std::string out = t.on_reply(kOk);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: Close\r\nContent-Type: text/plain\r\n\r\nX-Body: a\r\n");
  EXPECT_EQ(out.size(), std::strlen(kOk) + 19 + 8);
  EXPECT_NE(t.s.c()->flags & CLI_CLOSE_BY_RULE, 0);
  // A broken status line ends the application: no rule runs.
  EXPECT_EQ(t.on_reply("garbage\r\n\r\n"), "garbage\r\n\r\n");
}

TEST(KivRouteHeaders, IncompleteHeaderPieceWaitsOnlyForSetOrUnsetRules) {
  const std::string half = "HTTP/1.1 200 OK\r\nX-D: a\r\n";
  {
    Rules t({rule(HDR_SET_RESPONSE, "X-D", "b")});
    int r = 0;
    EXPECT_EQ(t.on_reply(half, HTTP_REPLY_PART, &r), half);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(t.s.c()->headers_applied, 0) << "the rules still run on the complete header";
  }
  {
    Rules t({rule(HDR_ADD_RESPONSE, "X-A", "1")});
    int r = -1;
    EXPECT_EQ(t.on_reply(half, HTTP_REPLY_PART, &r), "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-D: a\r\n");
    EXPECT_EQ(r, 0);
  }
}

TEST(KivRouteHeaders, CachePacketIsCopiedBeforeEditing) {
  Rules t({rule(HDR_UNSET_RESPONSE, "Content-Type")});
  header_t *cached = reply(kOk);
  cached->svci.flags = HP_FLAG_CACHED;
  cached->etc = 2;  // the cache and this send hold it
  header_t *hp = cached;
  t.s.c()->headers_applied = 0;
  ASSERT_EQ(applyHeadersConfigOnResponse(t.s.c(), &hp), 0);
  ASSERT_NE(hp, cached);
  EXPECT_EQ(text(hp), "HTTP/1.1 200 OK\r\n\r\nX-Body: a\r\n");
  EXPECT_EQ(hp->svci.flags & HP_FLAG_CACHED, 0);
  EXPECT_EQ(text(cached), kOk) << "the cached copy keeps its text";
  EXPECT_EQ(cached->etc, 1) << "this send's hold on the cached copy is released";
  OVMEM_FREE(hp);
  OVMEM_FREE(cached);
}

TEST(KivRouteHeaders, PendingSetFromAPreProcessingServiceIsAppliedOnce) {
  Rules t({});
  cJSON *set = cJSON_CreateObject();
  cJSON_AddStringToObject(set, "Content-Type", "image/png");
  cJSON_AddStringToObject(set, "X-New", "1");
  set_headers_response_want_set(t.s.c(), set);
  EXPECT_EQ(t.on_reply(kOk), "HTTP/1.1 200 OK\r\nX-New: 1\r\nContent-Type: image/png\r\n\r\nX-Body: a\r\n");
  EXPECT_EQ(t.on_reply(kOk), kOk);
}

// The edits that are not rules (shedding's close, an engine's error reply closing, a pending set)
// happen also in a configuration without any rule.
TEST(KivRouteHeaders, WithoutAnyRuleTheEditsThatAreNoRulesStillHappen) {
  struct Case {
    const char *what;
    bool shed, engine, pending;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"nothing to do", false, false, false, kOk, kOk},
      {"shedding", true, false, false, kOk,
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Type: text/plain\r\n\r\nX-Body: a\r\n"},
      {"engine error", false, true, false, "HTTP/1.1 404 Not Found\r\nX-A: 1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nConnection: Close\r\nX-A: 1\r\n\r\n"},
      {"engine success", false, true, false, kOk, kOk},
      {"pending set", false, false, true, kOk,
       "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\n\r\nX-Body: a\r\n"},
  };
  for (const Case &k : cases) {
    Rules t({});
    if (k.shed) {
      t.s.node->todo_close_clicount[0] = 2;
      t.s.node->cur_closed_clicount[0] = 1;
    }
    if (k.engine) t.s.c()->svrtype = SVRTYPE_ZSV;
    if (k.pending) {
      cJSON *set = cJSON_CreateObject();
      cJSON_AddStringToObject(set, "Content-Type", "image/gif");
      set_headers_response_want_set(t.s.c(), set);
    }
    EXPECT_EQ(t.on_reply(k.in), k.want) << k.what;
  }
}

TEST(KivRouteHeaders, HeaderBlockEnd) {
  const struct {
    const char *text;
    int want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody", 24}, {"HTTP/1.1 200 OK\nA: 1\n\n", 21},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n", -1},        {"HTTP/1.1 200 OK\r\nA: 1\r\n\r", -1},
      {"\n\n", 1},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\r\n", 25},   {"A\n\rB\n\n", 5},
      {"A\n\r\rB\nC\n", -1},
  };
  for (const auto &k : cases)
    EXPECT_EQ(check_header_complete(k.text, static_cast<int>(std::strlen(k.text))), k.want) << k.text;
}

std::string dhdr(Slot &s, const char *name) {
  const char *v = getRequestHeaderValueInternal(s.hp(), name);
  return v != nullptr ? v : "<absent>";
}

TEST(KivRouteHeaders, RequestActions) {
  struct Case {
    std::vector<headers_info> rules;
    const char *name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{rule(HDR_ADD_REQUEST, "X-New", "v")}, "X-New", "v"},
      {{rule(HDR_ADD_IF_ABSENT_REQUEST, "X-Have", "v")}, "X-Have", "a"},
      {{rule(HDR_APPEND_REQUEST, "X-Have", "b")}, "X-Have", "ab"},
      {{rule(HDR_APPEND_REQUEST, "X-None", "b")}, "X-None", "<absent>"},
      {{rule(HDR_SET_REQUEST, "X-Have", "z")}, "X-Have", "z"},
      {{rule(HDR_UNSET_REQUEST, "X-Have")}, "X-Have", "<absent>"},
      {{rule(HDR_UNSET_REQUEST, "Accept")}, "Accept", "<absent>"},
      {{rule(HDR_ADD_REQUEST, "Host", "other.example")}, "Host", "other.example"},
      // An echo of an absent header ends the rules of the request.
      {{rule(HDR_ECHO_REQUEST, "X-None"), rule(HDR_ADD_REQUEST, "X-Late", "1")}, "X-Late", "<absent>"},
      // Reply rules are ignored on the request side.
      {{rule(HDR_ADD_RESPONSE, "X-Resp", "1")}, "X-Resp", "<absent>"},
  };
  for (const Case &k : cases) {
    Rules t(k.rules);
    for (const char *l : {"Host: a.example", "Accept: */*", "X-Have: a"}) {
      std::string line = l;
      ASSERT_GE(parse_mime_header(t.s.c(), line.data()), 0);
    }
    EXPECT_EQ(applyHeadersConfigOnRequest(t.s.c()), 0);
    ASSERT_GE(overlap_kivp_dhdr(t.s.c()), 0);
    EXPECT_EQ(dhdr(t.s, k.name), k.want) << "action " << k.rules[0].action << " on " << k.name;
  }
}

TEST(KivRouteHeaders, RequestAddTwiceJoinsAfterMerge) {
  Rules t({rule(HDR_ADD_REQUEST, "X-Two", "1"), rule(HDR_ADD_REQUEST, "X-Two", "2")});
  ASSERT_EQ(applyHeadersConfigOnRequest(t.s.c()), 0);
  ASSERT_GE(overlap_kivp_dhdr(t.s.c()), 0);
  EXPECT_EQ(dhdr(t.s, "X-Two"), "1, 2");
}

}  // namespace
