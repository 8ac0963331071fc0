// Wildcard matcher: the system's own rules (empty sets, signed ranges, leading periods, path
// names, escapes, case-blind compare) and the wildcard test.
#include <gtest/gtest.h>

#include "ovfnmatch.h"

namespace {

constexpr int NOESC = OV_FNM_NOESCAPE;
constexpr int PATH = OV_FNM_PATHNAME;
constexpr int PERIOD = OV_FNM_PERIOD;
constexpr int CASE = OV_FNM_CASE_BLIND;

struct MatchCase {
  const char *pattern;
  const char *text;
  int flags;
  int expect;  // 0 match, 1 no match
};

const MatchCase kMatchCases[] = {
    // plain stars and path names
    {"*.html", "index.html", 0, 0},
    {"*.html", "a/index.html", PATH, 1},
    {"*.html", "a/index.html", 0, 0},
    {"*/index.html", "a/index.html", PATH, 0},
    {"*/index.html", "index.html", PATH, 1},
    {"a*/b", "axx/b", PATH, 0},
    {"a*/b", "a/x/b", PATH, 1},
    {"a*b", "a/b", PATH, 1},
    {"a*b", "a/b", 0, 0},
    {"*c", "ab/c", PATH, 1},
    {"*", "a/b", PATH, 1},
    {"*", "a/b", 0, 0},
    {"*", "", 0, 0},
    {"a**b", "axyb", 0, 0},
    {"*a*b", "xxaxxb", 0, 0},
    {"*a*b", "xxaxxbc", 0, 1},
    {"", "", 0, 0},
    {"", "a", 0, 1},
    {"abc", "ab", 0, 1},
    // question mark
    {"a?", "a", 0, 1},
    {"a?c", "abc", 0, 0},
    {"?", "/", PATH, 1},
    {"?", "/", 0, 0},
    // bracket sets
    {"[a-c]x", "Bx", CASE, 0},
    {"[a-c]x", "Bx", 0, 1},
    {"[A-C]", "b", CASE, 0},
    {"[!a]", "a", 0, 1},
    {"[!a]", "b", 0, 0},
    {"[^a]", "b", 0, 0},
    {"[]", "]", 0, 1},   // an empty set never matches
    {"[]", "a", 0, 1},
    {"[!]", "x", 0, 0},  // the negated empty set matches any character
    {"[!]", "", 0, 1},
    {"[!]", "/", PATH, 1},
    {"[/]", "/", PATH, 1},
    {"[!a]", "/", PATH, 1},
    {"[a-", "a", 0, 1},  // pattern ends inside the set
    {"[ab", "a", 0, 1},
    {"[a-]", "-", 0, 0},  // "-" before "]" is no range
    {"[a-]", "b", 0, 1},
    {"[\\]]", "]", 0, 0},
    {"[\\]]", "\\]", NOESC, 0},
    {"[a-\\z]", "m", 0, 0},  // escaped range end
    {"[abc]", "B", CASE, 0},
    {"[abc]", "B", 0, 1},
    {"[a-\xff]", "b", 0, 1},         // 'a' > -1 as signed bytes: empty range
    {"[\x80-\xff]", "\x90", 0, 0},   // -128 .. -1 covers 0x90
    // leading period
    {"*", ".profile", PERIOD, 1},
    {"?x", "ax", PERIOD, 0},
    {"?profile", ".profile", PERIOD, 1},
    {"[.]profile", ".profile", PERIOD, 1},
    {".*", ".profile", PERIOD, 0},
    {"*.c", ".x.c", PERIOD, 1},
    {"a/*", "a/.x", PATH | PERIOD, 1},
    {"a/*", "a/.x", PERIOD, 0},
    {"a/.*", "a/.x", PATH | PERIOD, 0},
    // escapes
    {"a\\*", "a*", 0, 0},
    {"a\\*", "ab", 0, 1},
    {"a\\*", "a\\b", NOESC, 0},
    {"a\\", "a\\", 0, 0},  // a final backslash stands for itself
    {"\\a", "a", 0, 0},
    {"\\A", "a", CASE, 0},
    // case-blind plain characters
    {"ABC", "abc", CASE, 0},
    {"ABC", "abc", 0, 1},
};

TEST(OvFnmatch, TableOfPatterns) {
  for (const auto &c : kMatchCases) {
    EXPECT_EQ(c.expect, ov_fnmatch(c.pattern, c.text, c.flags))
        << "ov_fnmatch('" << c.pattern << "', '" << c.text << "', " << c.flags << ")";
  }
}

TEST(OvFnmatch, NullArgumentsDoNotMatch) {
  EXPECT_EQ(1, ov_fnmatch(nullptr, "a", 0));
  EXPECT_EQ(1, ov_fnmatch("a", nullptr, 0));
}

TEST(OvFnmatch, IsFnmatchFindsWildcards) {
  struct Row {
    const char *text;
    int expect;
  } rows[] = {
      {"svc[1]", 1}, {"svc\\*", 0}, {"plain", 0}, {"a*b", 1},  {"a?b", 1},
      {"a[b", 0},    {"x]", 0},     {"[x]", 1},   {"a\\", 0},  {"\\[x]", 0},
      {"", 0},       {"\\?", 0},
  };
  for (const auto &r : rows) EXPECT_EQ(r.expect, ov_is_fnmatch(r.text)) << "ov_is_fnmatch('" << r.text << "')";
  EXPECT_EQ(0, ov_is_fnmatch(nullptr));
}

TEST(OvFnmatch, MatchWcUsesPathNameRules) {
  struct Row {
    const char *text, *pattern;
    int expect;
  } rows[] = {
      {"index.html", "*.html", 1},
      {"a/index.html", "*.html", 0},
      {"a/index.html", "*/*.html", 1},
      {"svc1", "svc[0-9]", 1},
      {"SVC1", "svc*", 0},
      {".hidden", "*", 1},  // no leading-period rule here
  };
  for (const auto &r : rows) {
    EXPECT_EQ(r.expect, _match_wc(r.text, r.pattern)) << "_match_wc('" << r.text << "', '" << r.pattern << "')";
    EXPECT_EQ(r.expect, _match_pattern(r.text, r.pattern))
        << "_match_pattern('" << r.text << "', '" << r.pattern << "')";
  }
  EXPECT_EQ(0, _match_wc(nullptr, "*"));
}

}  // namespace
