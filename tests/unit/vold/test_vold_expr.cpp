// Expressions of if and elif: grouping, comparisons, patterns and variable substitution, as
// tables of text and result.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vold.h"

namespace {

const std::map<std::string, std::string> vars = {
    {"x", "abc"}, {"empty", ""}, {"REMOTE_ADDR", "192.168.1.5"}, {"UA", "Googlebot/2.1"}, {"Q", ""},
    {"long", std::string(9000, 'L')},
};

int lookup(void *, const char *name, std::string *out) {
  const auto it = vars.find(name);
  if (it == vars.end()) return 0;
  *out = it->second;
  return 1;
}

const ssi_lookup table_vars{lookup, nullptr};

struct expr_case {
  const char *expr;
  int want;  // 1 true, 0 false, -1 invalid
};

TEST(VoldExpr, Table) {
  const expr_case cases[] = {
      {"", 0},
      {"   ", 0},
      {"a", 1},
      {"$undefined", 0},
      {"$empty", 0},
      {"$undefined != ''", 0},
      // AND and OR share one precedence and group from the left.
      {"$empty && $empty || c", 1},
      {"a || b && $empty", 0},
      {"a && b || c", 1},
      // A comparison is negated only inside parentheses.
      {"! a = b", -1},
      {"!(a = b)", 1},
      {"!(a = a)", 0},
      {"a && !b", 0},
      {"a && (b || c)", 1},
      {"$empty && (b || c)", 0},
      {"a == b", -1},
      {"a = b = c", -1},
      {"foo bar = foo bar", 1},
      {"'a b' = 'a b'", 1},
      {"a < b", 1},
      {"10 < 9", 1},
      {"a >= a", 1},
      {"b <= a", 0},
      {"b > a", 1},
      {"a != b", 1},
      // Patterns between slashes, found anywhere in the left side.
      {"$REMOTE_ADDR = /^192[.]168[.]/", 1},
      {"$REMOTE_ADDR = /^10[.]/", 0},
      {"$REMOTE_ADDR != /^10[.]/", 1},
      {"$REMOTE_ADDR = /^192[.]168[.]", -1},
      {"$x = /^ab/", 1},
      {"$x = /b/", 1},
      {"${UA} = /bot/ || $Q", 1},
      {"${UA} = /crawler/ || $Q", 0},
      // A pattern that does not compile decides nothing, for = and != alike.
      {"x = /[/", -1},
      {"x != /[/", -1},
      // Brackets and operators in the wrong place.
      {"(a", -1},
      {"a)", -1},
      {"&& a", -1},
      {"= a", -1},
      {"a (b)", -1},
      {"()", 1},
      {"!", 0},
      // An unmatched quote ends the input with an empty string.
      {"'open", 0},
      {"a = 'a", 0},
      // "\$" is a literal dollar, not a reference.
      {"\\$x = $x", 0},
      {"\\$x = \\$x", 1},
      {"'\\$x' = abc", 1},  // a quoted backslash only protects the next character from the quote
  };
  for (const auto &c : cases) EXPECT_EQ(parse_expr(table_vars, c.expr), c.want) << "expr: " << c.expr;
}

struct subst_case {
  const char *in;
  const char *out;
  int ret;
};

TEST(VoldExpr, SubstitutionTable) {
  const subst_case cases[] = {
      {"$x-y", "abc-y", 1},
      {"${x}y", "abcy", 1},
      {"[$undefined]", "[]", 1},
      {"$", "$", 1},
      {"a${}b", "a$b", 1},
      {"$-", "$-", 1},
      {"a\\$x", "a$x", 1},
      {"a\\n", "a\\n", 1},
      {"pre${x", "pre", -1},
  };
  for (const auto &c : cases) {
    std::string out;
    EXPECT_EQ(parse_string(table_vars, c.in, &out), c.ret) << "in: " << c.in;
    EXPECT_EQ(out, c.out) << "in: " << c.in;
  }
}

TEST(VoldExpr, SubstitutionStopsAt8191Characters) {
  std::string out;
  EXPECT_EQ(parse_string(table_vars, "$long", &out), -1);
  EXPECT_EQ(out.size(), 8191u);
  const std::string just(8191, 'a');
  EXPECT_EQ(parse_string(table_vars, just.c_str(), &out), 1);
  EXPECT_EQ(out, just);
  EXPECT_EQ(parse_string(table_vars, (just + "b").c_str(), &out), -1);
  EXPECT_EQ(out, just);
  // The cut value still decides an expression: a long value is not empty.
  EXPECT_EQ(parse_expr(table_vars, "$long"), 1);
}

}  // namespace
