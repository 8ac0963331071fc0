// URL-rewrite rule files: the argument splitter, the flag fields and the reader of one file, with
// the reasons it reports through the caller's reporter.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovrewrite.h"

namespace {

// Runs rule text through the splitter, the flag parser and the file reader, and compares the
// results with tables of expected values. A reporter receives only the report, with no context
// argument, so record() collects events in these two vectors at namespace scope, and a test that
// looks at them clears them first. The split and flag tests call the parsers directly on a
// writable copy of each row. The fixture tests write a temporary file and read it into conf_,
// which has to be freed between reads when the rule count should start again from zero.
std::vector<int> g_events;
std::vector<std::string> g_texts;

// Text falls back to the command and then to "", because a std::string must not be built from a
// null pointer. The copies stay valid after the report itself is gone.
void record(const ovrw_report *r) {
  g_events.push_back(r->event);
  g_texts.push_back(r->text != nullptr ? r->text : (r->cmd != nullptr ? r->cmd : ""));
}

class Rewrite : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_texts.clear();
    // mkstemp overwrites the X's in place, so the template has to be a writable array. Only the
    // name is needed afterwards: the descriptor is closed and read() reopens the file by path.
    char tmpl[] = "/tmp/ovrewriteXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    // Also runs after a failed read and after tests that freed conf_ themselves, so freeing has to
    // be harmless on a config that is already empty.
    url_rewrite_config_free(&conf_);
    unlink(path_.c_str());
  }
  // Mode "w" truncates, so each call replaces the previous rules, and the file is closed before
  // the reader opens it so that buffered text is on disk. Neither conf_ nor g_events is reset
  // here; a test reading twice does that itself.
  int read(const std::string &text) {
    FILE *fp = std::fopen(path_.c_str(), "w");
    std::fputs(text.c_str(), fp);
    std::fclose(fp);
    return url_rewrite_read_config(&conf_, path_.c_str(), record);
  }
  std::string path_;
  url_rewrite_config conf_{};
};

// ---------------------------------------------------------------------------------------------

struct split_case {
  const char *line;
  // Compared only as zero or nonzero; the exact failure value is not part of the check.
  int rc;
  const char *a1, *a2, *a3;  // a3 null: absent
};

TEST(RewriteSplit, ArgumentLinesSplitIntoTwoOrThreeArguments) {
  // Quotes group words and are removed, while a backslash before a space also joins words but
  // stays in the argument. Anything after the third argument is dropped. A quote left open fails
  // the line, whichever argument it starts in.
  const split_case cases[] = {
      {"a b", 0, "a", "b", nullptr},
      {"  ^/x$   /y   [L]  ", 0, "^/x$", "/y", "[L]"},
      {"\"a b\" 'c d' [NC]", 0, "a b", "c d", "[NC]"},
      {"a\\ b c", 0, "a\\ b", "c", nullptr},
      {"a b c ignored", 0, "a", "b", "c"},
      {"a", 1, nullptr, nullptr, nullptr},
      {"", 1, nullptr, nullptr, nullptr},
      {"\"a b c", 1, nullptr, nullptr, nullptr},
      {"a 'b", 1, nullptr, nullptr, nullptr},
      {"a b \"[L", 1, nullptr, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    std::string buf = c.line;
    char *a1 = nullptr, *a2 = nullptr, *a3 = nullptr;
    const int rc = parseargline(buf.data(), &a1, &a2, &a3);
    EXPECT_EQ(rc != 0, c.rc != 0) << "split result of [" << c.line << "]";
    // After a refusal the three pointers carry no promised value, so they are not looked at.
    if (rc != 0 || c.rc != 0) continue;
    EXPECT_STREQ(a1, c.a1) << c.line;
    EXPECT_STREQ(a2, c.a2) << c.line;
    if (c.a3 == nullptr)
      EXPECT_EQ(a3, nullptr) << "no third argument in [" << c.line << "]";
    else
      EXPECT_STREQ(a3, c.a3) << c.line;
  }
}

struct rule_flag_case {
  const char *field;
  int rc;
  // Example: "[L,R=301]" starts at 1, L adds 4 and R adds 2, giving 7. In rows with rc -1 this and
  // the two fields below are fillers that are never compared.
  int flags;  // expected flags (starting from 1)
  int code;   // forced_responsecode
  int skip;
};

TEST(RewriteFlags, RuleFlagFieldsSetTheirBits) {
  // R alone keeps the 302 set beforehand. A status that is no redirect, such as 250, adds 0x3000
  // to the redirect bit, the same pair F and G set; an unknown word leaves status 0 without that
  // pair. A skip count that is not a number gives 0 and is still accepted.
  const rule_flag_case cases[] = {
      {"[L,R=301]", 0, 0x1 | 0x4 | 0x2, 301, 0},
      {"[ L , QSA ]", 0, 0x1 | 0x4 | 0x200, 302, 0},
      {"[last,redirect=seeother]", 0, 0x1 | 0x4 | 0x2, 303, 0},
      {"[R=permanent]", 0, 0x1 | 0x2, 301, 0},
      {"[R]", 0, 0x1 | 0x2, 302, 0},
      {"[R=250]", 0, 0x1 | 0x2 | 0x3000, 250, 0},
      {"[R=nonsense]", 0, 0x1 | 0x2, 0, 0},
      {"[F]", 0, 0x1 | 0x3000, 403, 0},
      {"[gone]", 0, 0x1 | 0x3000, 410, 0},
      {"[nc,NE,ns,P,PT,B,C,N]", 0, 0x1 | 0x400 | 0x800 | 0x80 | 0x100 | 0x4000 | 0x10 | 0x8, 302, 0},
      {"[S=3]", 0, 0x1, 302, 3},
      {"[skip=x]", 0, 0x1, 302, 0},
      {"[T=text/plain,H=h]", 0, 0x1, 302, 0},
      {"L]", -1, 0, 0, 0},
      {"[L", -1, 0, 0, 0},
      {"[Q]", -1, 0, 0, 0},
      {"[L,nosuch]", -1, 0, 0, 0},
  };
  for (const auto &c : cases) {
    g_events.clear();
    rewriterule_entry r{};
    // Starting from a set bit shows that flags are added to the entry and not assigned over it;
    // the 302 shows which flags leave the status alone.
    r.flags = 1;
    r.forced_responsecode = 302;
    std::string buf = c.field;
    ovrw_ctx ctx{record, "rules", 1};
    // The parser handles brackets and commas and leaves the meaning of each flag to the setter
    // passed last, so rules and conditions share it. Entry and setter must be of the same kind.
    const int rc = cmd_parseflagfield(&ctx, &r, buf.data(), cmd_rewriterule_setflag);
    EXPECT_EQ(rc, c.rc) << "flag field " << c.field;
    if (rc == 0) {
      EXPECT_EQ(r.flags, c.flags) << "flags of " << c.field;
      EXPECT_EQ(r.forced_responsecode, c.code) << "status of " << c.field;
      EXPECT_EQ(r.skip, c.skip) << "skip of " << c.field;
      EXPECT_TRUE(g_events.empty()) << "an accepted field reports nothing: " << c.field;
    } else {
      ASSERT_EQ(g_events.size(), 1u) << c.field;
      // The expected reason follows from the field: "[L" lacks a bracket and is a delimiter error,
      // while "[Q]" is well formed and fails on its name.
      const bool delimiters = c.field[0] != '[' || c.field[std::strlen(c.field) - 1] != ']';
      EXPECT_EQ(g_events[0], delimiters ? OVRW_BAD_FLAG_DELIM : OVRW_RULE_UNKNOWN_FLAG) << c.field;
    }
  }
}

TEST(RewriteFlags, ConditionFlagsAreNocaseAndOrnextOnly) {
  // Nocase is 2 and ornext is 8, so "[nocase,OR]" on top of 1 gives 11. L is valid for rules but
  // refused here.
  struct {
    const char *field;
    int rc, flags;
  } cases[] = {
      {"[NC]", 0, 1 | 2}, {"[nocase,OR]", 0, 1 | 2 | 8}, {"[ornext]", 0, 1 | 8}, {"[L]", -1, 0}, {"NC", -1, 0},
  };
  for (const auto &c : cases) {
    g_events.clear();
    rewritecond_entry e{};
    e.flags = 1;
    std::string buf = c.field;
    ovrw_ctx ctx{record, "rules", 1};
    EXPECT_EQ(cmd_parseflagfield(&ctx, &e, buf.data(), cmd_rewritecond_setflag), c.rc) << c.field;
    if (c.rc == 0) {
      EXPECT_EQ(e.flags, c.flags) << c.field;
    } else {
      EXPECT_EQ(g_events.size(), 1u) << "one report for " << c.field;
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct file_case {
  const char *text;
  int rc;
  // In order of arrival: the specific reason first, then the closing report for the line where
  // there is one.
  std::vector<int> events;
  int rules;
};

TEST_F(Rewrite, RuleFilesGiveTheirRulesOrTheReasonsTheyFail) {
  // NC is refused on file tests before the test itself is judged, so "-s [NC]" reports the nocase
  // reason and not the unsupported one. Command names match in either case, a last line without a
  // newline still counts, and conditions with no rule after them are no error. In the last row
  // reading stops at the bad line, which leaves the first rule and never reaches the third.
  const file_case cases[] = {
      {"# only comments\n\n   \n\t# indented\n", 0, {}, 0},
      {"RewriteCond %{REQUEST_FILENAME} -f\nRewriteRule ^/a$ /b [L]\n", 0, {}, 1},
      {"RewriteCond %{REQUEST_FILENAME} -s\nRewriteRule ^/a$ /b\n", -1, {OVRW_COND_UNSUPPORTED, OVRW_INVALID_COND}, 0},
      {"RewriteCond %{X} -l\n", -1, {OVRW_COND_UNSUPPORTED, OVRW_INVALID_COND}, 0},
      {"RewriteCond %{X} >abc\n", -1, {OVRW_COND_UNSUPPORTED, OVRW_INVALID_COND}, 0},
      {"RewriteCond %{X} -d [NC]\n", -1, {OVRW_COND_NOCASE, OVRW_INVALID_COND}, 0},
      {"RewriteCond %{X} -s [NC]\n", -1, {OVRW_COND_NOCASE, OVRW_INVALID_COND}, 0},
      {"RewriteCond %{X} =abc [NC]\nRewriteRule a b\n", 0, {}, 1},
      {"RewriteCond %{X} (abc [NC]\n", -1, {OVRW_COND_BAD_REGEX, OVRW_INVALID_COND}, 0},
      {"RewriteCond %{X}\n", -1, {OVRW_COND_BAD_ARGS, OVRW_INVALID_COND}, 0},
      {"RewriteCond %{X} y [bogus]\n", -1, {OVRW_COND_UNKNOWN_FLAG, OVRW_INVALID_COND}, 0},
      {"RewriteRule ^/a$\n", -1, {OVRW_RULE_BAD_ARGS, OVRW_INVALID_RULE}, 0},
      {"RewriteRule ^/(a$ /b\n", -1, {OVRW_RULE_BAD_REGEX, OVRW_INVALID_RULE}, 0},
      {"RewriteRule ^/a$ /b [L\n", -1, {OVRW_BAD_FLAG_DELIM, OVRW_INVALID_RULE}, 0},
      {"RewriteRule ^/a$ /b [Z]\n", -1, {OVRW_RULE_UNKNOWN_FLAG, OVRW_INVALID_RULE}, 0},
      {"RewriteRule\n", -1, {OVRW_ARG_MISSING}, 0},
      {"Redirect /a /b\n", -1, {OVRW_UNKNOWN_COMMAND}, 0},
      {"rewriterule a b\nREWRITERULE c d", 0, {}, 2},
      {"RewriteRule a b\nRewriteCond %{X} y\n", 0, {}, 1},
      {"RewriteRule a b\nBogus x\nRewriteRule c d\n", -1, {OVRW_UNKNOWN_COMMAND}, 1},
  };
  for (const auto &c : cases) {
    url_rewrite_config_free(&conf_);
    g_events.clear();
    EXPECT_EQ(read(c.text), c.rc) << "result for [" << c.text << "]";
    EXPECT_EQ(g_events, c.events) << "reports for [" << c.text << "]";
    EXPECT_EQ(conf_.rewriterules_len, c.rules) << "rules kept for [" << c.text << "]";
  }
}

TEST_F(Rewrite, ConditionsBelongToTheNextRule) {
  ASSERT_EQ(read("RewriteCond %{A} !-f\n"
                 "RewriteCond %{B} ^x [NC,OR]\n"
                 "RewriteCond %{C} =\"\"\n"
                 "RewriteRule !^/a$ - [F]\n"
                 "RewriteRule ^/b$ /c\n"),
            0);
  ASSERT_EQ(conf_.rewriterules_len, 2);
  const rewriterule_entry &r0 = conf_.rewriterules[0];
  ASSERT_EQ(r0.num_rewriteconds, 3);
  EXPECT_EQ(r0.rewriteconds[0].ptype, CONDPAT_FILE_EXISTS);
  EXPECT_EQ(r0.rewriteconds[0].flags, 1 | 4) << "a leading ! negates the file test";
  EXPECT_STREQ(r0.rewriteconds[0].input, "%{A}");
  EXPECT_EQ(r0.rewriteconds[1].ptype, CONDPAT_REGEX);
  EXPECT_EQ(r0.rewriteconds[1].flags, 1 | 2 | 8);
  EXPECT_NE(r0.rewriteconds[1].regexp, nullptr);
  EXPECT_EQ(r0.rewriteconds[2].ptype, CONDPAT_STR_EQ);
  EXPECT_STREQ(r0.rewriteconds[2].pattern, "") << "\"\" stands for the empty string";
  EXPECT_EQ(r0.flags, 1 | 0x40 | 0x1000 | 0x2000) << "negated pattern, no substitution, forced status";
  // The ! lives on as a flag bit, so the stored pattern starts at the ^.
  EXPECT_STREQ(r0.pattern, "^/a$");
  EXPECT_EQ(conf_.rewriterules[1].num_rewriteconds, 0) << "conditions are used by one rule only";
}

TEST_F(Rewrite, NocaseRulesMatchIgnoringCase) {
  ASSERT_EQ(read("RewriteRule ^/abc$ /x [NC]\nRewriteRule ^/abc$ /y\n"), 0);
  ASSERT_EQ(conf_.rewriterules_len, 2);
  // pcre2_match returns a negative code for no match as well as for errors, so zero or more means
  // a match.
  auto matches = [](pcre2_real_code_8 *re, const char *s) {
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(s), std::strlen(s), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  };
  EXPECT_TRUE(matches(conf_.rewriterules[0].regexp, "/ABC")) << "NC compiles the pattern without case";
  EXPECT_FALSE(matches(conf_.rewriterules[1].regexp, "/ABC")) << "without NC case matters";
}

TEST_F(Rewrite, LinesUpTo4095CharactersAreAccepted) {
  // "RewriteRule ^/a$ /" is 18 characters, so 4077 b's bring the line to 4095. The newline comes
  // on top and does not count towards the limit.
  std::string ok = "RewriteRule ^/a$ /" + std::string(4095 - 18, 'b');
  ASSERT_EQ(ok.size(), 4095u);
  EXPECT_EQ(read(ok + "\n"), 0);
  EXPECT_EQ(conf_.rewriterules_len, 1);
  url_rewrite_config_free(&conf_);
  g_events.clear();
  EXPECT_EQ(read(ok + "b\n"), -1) << "a line of 4096 characters fails the file";
  EXPECT_EQ(g_events, std::vector<int>{OVRW_LINE_TOO_LONG});
}

TEST_F(Rewrite, EnvAndCookieValuesKeepTheirOrder) {
  ASSERT_EQ(read("RewriteRule ^/a$ /b [E=a:1,CO=c:d:e,env=b:2,T=image/png]\n"), 0);
  ASSERT_EQ(conf_.rewriterules_len, 1);
  // E and env are two spellings that feed one list, while CO fills its own. Only the comma ends a
  // value, so the colons and the slash survive.
  const rewriterule_entry &r = conf_.rewriterules[0];
  ASSERT_NE(r.env, nullptr);
  EXPECT_STREQ(r.env->data, "a:1");
  ASSERT_NE(r.env->next, nullptr);
  EXPECT_STREQ(r.env->next->data, "b:2") << "values stay in flag order";
  ASSERT_NE(r.cookie, nullptr);
  EXPECT_STREQ(r.cookie->data, "c:d:e");
  EXPECT_EQ(r.cookie->next, nullptr);
  EXPECT_STREQ(r.forced_mimetype, "image/png");
}

TEST(RewriteFile, AMissingFileIsReportedWithItsErrno) {
  // Static because a lambda without captures can reach only variables of static storage.
  static int err = 0;
  g_events.clear();
  url_rewrite_config conf{};
  EXPECT_EQ(url_rewrite_read_config(&conf, "/nonexistent/rules.conf",
                                    [](const ovrw_report *r) {
                                      g_events.push_back(r->event);
                                      err = r->err;
                                    }),
            -1);
  // Exactly one report: a failed open has no line to close with.
  EXPECT_EQ(g_events, std::vector<int>{OVRW_OPEN_FAILED});
  EXPECT_EQ(err, ENOENT);
  url_rewrite_config_free(&conf);
}

TEST_F(Rewrite, TheFailingLineIsNamedInTheClosingReport) {
  static int line = 0;
  static std::string args;
  // Written by hand because read() always passes record, and this test needs its own reporter.
  FILE *fp = std::fopen(path_.c_str(), "w");
  std::fputs("# c\nRewriteRule a b\n\nRewriteCond %{X} -x\n", fp);
  std::fclose(fp);
  EXPECT_EQ(url_rewrite_read_config(&conf_, path_.c_str(),
                                    [](const ovrw_report *r) {
                                      // The line is also reported with its specific reason, so the
                                      // closing report is picked out by its event.
                                      if (r->event == OVRW_INVALID_COND) {
                                        line = r->line;
                                        args = r->args;
                                      }
                                    }),
            -1);
  // Comment and blank lines count: comment 1, rule 2, blank 3, condition 4.
  EXPECT_EQ(line, 4);
  EXPECT_EQ(args, "%{X} -x") << "the argument text as written, before splitting";
}

}  // namespace
