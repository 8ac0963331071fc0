// The daemon's judgement of peer words and its JSON texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rac.h"

namespace {

std::vector<std::string> w(const char *text) { return rac_words(text, std::strlen(text)); }

TEST(RacWords, SplitsAtAnyWhiteSpaceAndStopsAtTheNul) {
  // sizeof counts the bytes after the embedded NUL too, so the second -o and ../x are within the
  // given length and only the stop at the NUL keeps them out.
  const char body[] = "gramc\t-i  a.m\n-o b\0-o ../x";
  EXPECT_EQ(rac_words(body, sizeof body), (std::vector<std::string>{"gramc", "-i", "a.m", "-o", "b"}));
  EXPECT_TRUE(w("   ").empty());
}

// The flag need_input decides whether a missing -i is refused: "gramc -o ovconfig" fails with it
// and passes without it, leaving input empty. An option with its value attached, as in -o../x, is
// refused even when the rest is fine.
TEST(RacCflArgs, OnlyPlainNamesInsideConfig) {
  struct row {
    const char *args;
    bool need_input;
    bool ok;
    const char *input;
  } rows[] = {
      {"gramc -i orvane.m -o ovconfig", true, true, "orvane.m"},
      {"gramc -o ovconfig", true, false, ""},
      {"gramc -o ovconfig", false, true, ""},
      {"gramc -i", true, false, ""},
      {"gramc -i /etc/passwd", true, false, ""},
      {"gramc -i ../orvane.m", true, false, ""},
      {"gramc -i sub/orvane.m", true, false, ""},
      {"gramc -i ..", true, false, ""},
      {"gramc -i a.m -o ../x", true, false, ""},
      {"gramc -i/etc/passwd", false, false, ""},
      {"gramc -o../x -i a.m", true, false, ""},
      {"gramc -D -i a.m", true, true, "a.m"},
  };
  for (const row &r : rows) {
    std::string input;
    EXPECT_EQ(rac_cfl_args_ok(w(r.args), r.need_input, &input), r.ok) << r.args;
    // What a refused command leaves in input is not part of the contract, so it is compared for
    // accepted rows only.
    if (r.ok) {
      EXPECT_EQ(input, r.input) << r.args;
    }
  }
}

// Each accepted row has exactly one -r: leaving it out or repeating it is refused. The value of -f
// must be a plain name, so in "-f -r" the -r does not pass as one.
TEST(RacConsoleArgs, OnlyTheConsolesOwnOptions) {
  struct row {
    const char *args;
    bool ok;
  } rows[] = {
      {"korad -r", true},
      {"korad -m -s -r", true},
      {"korad -f ovconfig -r", true},
      {"korad", false},
      {"korad -m", false},
      {"korad -f /tmp/evil -r", false},
      {"korad -f ../ovconfig -r", false},
      {"korad -f -r", false},
      {"korad -C quit -r", false},
      {"korad -l -r", false},
      {"korad -r -r", false},
  };
  for (const row &r : rows) EXPECT_EQ(rac_console_args_ok(w(r.args)), r.ok) << r.args;
}

TEST(RacJson, EscapesEveryTextAsAJsonString) {
  struct row {
    std::string in;
    const char *out;
  } rows[] = {
      {"plain", "plain"},
      {"a\"b\\c/d", "a\\\"b\\\\c\\/d"},
      {"\b\n\r\t", "\\b\\n\\r\\t"},
      {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const row &r : rows) {
    std::string out;
    rac_json_escape(&out, r.in.data(), r.in.size());
    EXPECT_EQ(out, r.out) << r.in;
  }
}

TEST(RacJson, EscapedTextStopsAtTheLimitWithoutCuttingAnEscape) {
  // Each quote escapes to two bytes. Under a limit of 5, two of them give 4 bytes and a third
  // would make 6, so the output ends at 4 rather than with a lone backslash.
  const std::string in(10, '"');
  std::string out;
  rac_json_escape(&out, in.data(), in.size(), 5);
  EXPECT_EQ(out, "\\\"\\\"");
}

// The calls append to one string and must run in this order, with the node's object between start
// and end, for the brackets to balance.
TEST(RacJson, EnvelopeAroundAnErrorObject) {
  std::string j;
  rac_json_envelope_start(&j, "st \"x\"");
  rac_json_error(&j, "node1", 600, "Webadmin is not ready");
  rac_json_envelope_end(&j);
  EXPECT_EQ(j,
            "[{\"command\":\"st \\\"x\\\"\",\"node\":[{\"name\":\"node1\",\"error\":{\"code\":600,\"message\":"
            "\"Webadmin is not ready\"}}]}]");
  std::string s;
  // A null command leaves the "command" key out altogether instead of writing an empty one.
  rac_json_envelope_start(&s, nullptr);
  rac_json_success(&s, "node1", "ok");
  rac_json_envelope_end(&s);
  EXPECT_EQ(s, "[{\"node\":[{\"name\":\"node1\",\"successful\":true,\"message\":\"ok\"}]}]");
}

}  // namespace
