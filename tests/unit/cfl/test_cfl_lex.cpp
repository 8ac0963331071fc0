// The section-language reader against a small keyword table: value kinds, numbers, quoting,
// comments, continuations, variable expansion, headers, subsection names and error recovery.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cfl.h"
#include "test_cfl_parse_util.h"
#include "test_cfl_table.h"
#include "test_ovlog_util.h"

using cfltest::rec_s;

namespace {

using cfltest::parse_out;

// Drives the section-language reader through short sources over a small test table whose records
// are rec_s, and compares messages, return code, errsw and stored fields. Most tests go through
// parse, then read the global section table with rec; two tables of cases cover single assignments
// and errors of structure. A few tests call the expansion, brace and table checks directly. The
// reader's state is global, so the fixture resets errsw, host names and environment before each
// test and frees the records afterwards, and the loops over cases free the records again for each
// row.
class CflLex : public ::testing::Test {
 protected:
  void SetUp() override {
    errsw = 0;
    // A table that fails its own numbering check would make every later result meaningless, so the
    // test stops here.
    ASSERT_EQ(init_section(), 1);
    std::snprintf(cfl_short_hostname, sizeof cfl_short_hostname, "web1");
    std::snprintf(cfl_hostname, sizeof cfl_hostname, "web1.example");
    setenv("CFLTEST_HOME", "/home/tester", 1);
    setenv("CFLTEST_09", "09", 1);
    setenv("CFLTEST_HEX", "0x10", 1);
    // This value differs on purpose from the short host name set above. The cases expect $NODENAME
    // to give web1, which shows that the reader's own name wins over the environment.
    setenv("NODENAME", "from-environment", 1);
    // A value inherited from the shell that runs the tests would otherwise hide the unset-variable
    // warning.
    unsetenv("CFLTEST_UNSET");
  }
  void TearDown() override { cfl_free_sections(); }

  static parse_out parse(const std::string &src) { return cfltest::parse_text(src); }

  // The index counts from 0 in input order; past the end of the list the result is null.
  static rec_s *rec(int sec, int index) {
    list_s *l = section[sec].head;
    for (int i = 0; i < index && l != nullptr; i++) l = l->next;
    return l != nullptr ? static_cast<rec_s *>(l->secp) : nullptr;
  }

  // Splits printed text into messages. The newline closes a line and does not open another, so two
  // messages that each end in a newline give two entries and empty output gives none. Empty lines
  // in the middle are kept.
  static std::vector<std::string> lines(const std::string &out) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p < out.size()) {
      size_t e = out.find('\n', p);
      // A last line without a newline is taken up to the end of the text; p then passes the size
      // and the loop ends.
      if (e == std::string::npos) e = out.size();
      v.push_back(out.substr(p, e - p));
      p = e + 1;
    }
    return v;
  }
};

// One keyword assignment in a DOMAIN subsection, and what it must leave.
enum field_e { F_NONE, F_COUNT, F_FLAG, F_PATH, F_WORD, F_TEXT, F_BIG };
struct value_case {
  const char *assignment;
  const char *code;  // expected message code, "" for none
  field_e field;
  // Wide enough for the 64-bit Big values; the narrower fields are compared against it as well.
  long long number;
  const char *text;
};

// A refused value leaves its field as it was set up: 0 for Count, -1 for Flag, an empty text for
// the strings. Text left over after a good value is different: "1 2" and "a.b" give CFL-00073 but
// still store 1 and "a". A # starts a comment even inside quotes, which leaves the quote open.
// Path gets a final slash unless it has one, so an empty Path becomes "/". Flag words must be in
// capitals.
const value_case value_cases[] = {
    {"Count = 30   # a comment", "", F_COUNT, 30, nullptr},
    {"Count = 0x1E", "", F_COUNT, 30, nullptr},
    {"Count = 017", "", F_COUNT, 15, nullptr},
    {"Count = 09", "", F_COUNT, 0, nullptr},
    {"Count = -12", "", F_COUNT, -12, nullptr},
    {"Count = 5000000000", "CFL-00627", F_COUNT, 0, nullptr},
    {"Count = 2147483647", "", F_COUNT, 2147483647, nullptr},
    {"Count = -2147483648", "", F_COUNT, -2147483648LL, nullptr},
    {"Count = 0x100000000", "CFL-00627", F_COUNT, 0, nullptr},
    {"Count = 99999999999999999999", "CFL-00627", F_COUNT, 0, nullptr},
    {"Count = 12a", "CFL-00075", F_COUNT, 0, nullptr},
    {"Count = -", "CFL-00075", F_COUNT, 0, nullptr},
    {"Count = 0x", "CFL-00075", F_COUNT, 0, nullptr},
    {"Count = 0x1G", "CFL-00075", F_COUNT, 0, nullptr},
    {"Count = abc", "CFL-00089", F_COUNT, 0, nullptr},
    {"Count = \"30\"", "CFL-00089", F_COUNT, 0, nullptr},
    {"Count = $CFLTEST_HEX", "", F_COUNT, 16, nullptr},
    {"Count = 1 2", "CFL-00073", F_COUNT, 1, nullptr},
    {"Count 5", "CFL-00087", F_COUNT, 0, nullptr},
    {"Big = 5000000000", "", F_BIG, 5000000000LL, nullptr},
    {"Big = 9223372036854775807", "", F_BIG, 9223372036854775807LL, nullptr},
    {"Big = 9223372036854775808", "CFL-00627", F_BIG, 0, nullptr},
    {"Big = -99999999999999999999", "CFL-00627", F_BIG, 0, nullptr},
    {"Flag = YES", "", F_FLAG, 1, nullptr},
    {"Flag = Y", "", F_FLAG, 1, nullptr},
    {"Flag = NO", "", F_FLAG, 0, nullptr},
    {"Flag = N", "", F_FLAG, 0, nullptr},
    {"Flag = yes", "CFL-00089", F_FLAG, -1, nullptr},
    {"Flag = \"Y\"", "CFL-00089", F_FLAG, -1, nullptr},
    {"Flag = 1", "CFL-00089", F_FLAG, -1, nullptr},
    {"Path = \"/www/docs\"", "", F_PATH, 0, "/www/docs/"},
    {"Path = \"/www/docs/\"", "", F_PATH, 0, "/www/docs/"},
    {"Path = \"\"", "", F_PATH, 0, "/"},
    {"Path = \"/www/a#b\"", "CFL-00077", F_PATH, 0, ""},
    {"Path = /usr/local", "CFL-00089", F_PATH, 0, ""},
    {"Path = 30", "CFL-00089", F_PATH, 0, ""},
    {"Path = \"/a/123456789012345678901234567890123456789012345678901234567890\"", "CFL-00603", F_PATH, 0, ""},
    {"Word = plain_word", "", F_WORD, 0, "plain_word"},
    {"Word = \"two words\"", "", F_WORD, 0, "two words"},
    {"Word = abcdefghijklmnop", "CFL-00088", F_WORD, 0, ""},
    {"Word = a.b", "CFL-00073", F_WORD, 0, "a"},
    {"Word = .hidden", "", F_WORD, 0, ".hidden"},
    {"Word = \"open", "CFL-00077", F_WORD, 0, ""},
    {"Word = $CFLTEST_09", "CFL-00075", F_WORD, 0, ""},
    {"Text = \"$CFLTEST_HOME/web\"", "", F_TEXT, 0, "/home/tester/web"},
    {"Text = \"${CFLTEST_HOME}\"", "", F_TEXT, 0, "/home/tester"},
    {"Text = \"$NODENAME\"", "", F_TEXT, 0, "web1"},
    {"Text = \"${nodename}.d\"", "", F_TEXT, 0, "web1.d"},
    {"Text = \"cost $ 5\"", "", F_TEXT, 0, "cost $ 5"},
    {"Text = \"say \\\"hi\\\"\"", "", F_TEXT, 0, "say \"hi\""},
    {"Text = \"  lead\"", "", F_TEXT, 0, "lead"},
    {"Text = \"a(b\"", "CFL-00072", F_TEXT, 0, ""},
    {"Text = \"a)b(\"", "CFL-00072", F_TEXT, 0, ""},
    {"Text = \"[x]{y}(z)\"", "", F_TEXT, 0, "[x]{y}(z)"},
    {"Bogus = 1", "CFL-00086", F_NONE, 0, nullptr},
};

TEST_F(CflLex, ValueKindsAndConversions) {
  for (const auto &c : value_cases) {
    SCOPED_TRACE(c.assignment);
    // Without this reset, rec would find the first row's record at index 0 each time, and one
    // failed row would leave errsw set for the valid rows after it.
    cfl_free_sections();
    errsw = 0;
    parse_out r = parse(std::string("*DOMAIN\nd1  ") + c.assignment + "\n");
    // The return code stays 1 for bad values too; they show in the messages and in errsw, while -1
    // is kept for errors that stop the parse.
    ASSERT_EQ(r.rc, 1) << r.out;
    if (*c.code == '\0') {
      EXPECT_EQ(r.out, "") << "a valid value must be read without a message";
      EXPECT_EQ(errsw, 0);
    } else {
      EXPECT_NE(r.out.find(std::string("[") + c.code + "]"), std::string::npos)
          << "expected " << c.code << ", got: " << r.out;
      // Both spellings are accepted because the messages differ: the too-long ones, such as
      // CFL-00088, write "Line=" with a capital. The assignment always stands on the second line
      // of the source.
      EXPECT_TRUE(r.out.find("line=2") != std::string::npos || r.out.find("Line=2") != std::string::npos)
          << "message must carry the line number: " << r.out;
      EXPECT_EQ(errsw, 1) << "an error must fail the run";
    }
    rec_s *d = rec(SEC_DOMAIN, 0);
    ASSERT_NE(d, nullptr) << "the subsection must still become a record";
    EXPECT_STREQ(d->name, "d1");
    switch (c.field) {
      case F_COUNT: EXPECT_EQ(d->count, c.number); break;
      case F_FLAG: EXPECT_EQ(d->flag, c.number); break;
      case F_PATH: EXPECT_STREQ(d->path, c.text); break;
      case F_WORD: EXPECT_STREQ(d->word, c.text); break;
      case F_TEXT: EXPECT_STREQ(d->text, c.text); break;
      case F_BIG:
        // Big is stored as two 32-bit halves: 5000000000 is 1 * 2^32 + 705032704, so high is 1 and
        // low is 705032704.
        EXPECT_EQ(d->high, (int)(c.number >> 32));
        // Compared as unsigned because the low half may have its top bit set: for
        // 9223372036854775807 it is 0xffffffff, which reads as -1 in an int.
        EXPECT_EQ((unsigned)d->low, (unsigned)(c.number & 0xffffffff));
        break;
      case F_NONE: break;
    }
  }
}

TEST_F(CflLex, RecordsKeepInputOrderAndLineNumbers) {
  parse_out r = parse(
      "# header comment\n"
      "*DOMAIN\n"
      "dom  Count = 1,\n"
      "     Word = w1\n"
      "\n"
      "*node\n"
      "n1   Count = 2, Required = 1\n"
      "n2   Count = 3,\n"
      "     Required = 1\n"
      "*KIV_THREAD\n"
      "k1   Count = 4\n");
  ASSERT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(errsw, 0);
  ASSERT_EQ(section[SEC_DOMAIN].count, 1);
  ASSERT_EQ(section[SEC_NODE].count, 2) << "a lower-case header must be recognised";
  EXPECT_EQ(section[SEC_NODE].defined, 1);
  EXPECT_STREQ(rec(SEC_NODE, 0)->name, "n1");
  EXPECT_EQ(rec(SEC_NODE, 0)->line, 7);
  EXPECT_STREQ(rec(SEC_NODE, 1)->name, "n2");
  EXPECT_EQ(rec(SEC_NODE, 1)->line, 8);
  EXPECT_EQ(rec(SEC_KIV_THREAD, 0)->count, 4);
  EXPECT_STREQ(rec(SEC_DOMAIN, 0)->word, "w1");
}

TEST_F(CflLex, ContinuationLinesJoinAndCount) {
  parse_out r = parse(
      "*DOMAIN\n"
      "d1  Text = \"part one \\\n"
      "and two\",\n"
      "    Count = 7\n"
      "# a comment ending in a backslash \\\n"
      "    Bogus = swallowed by the comment\n"
      "d2  Bogus = 1\n");
  ASSERT_EQ(r.rc, 1);
  EXPECT_STREQ(rec(SEC_DOMAIN, 0)->text, "part one and two");
  EXPECT_EQ(rec(SEC_DOMAIN, 0)->count, 7);
  EXPECT_EQ(r.out, "[CFL-00086] Configuration parse error. Unknown parameter. parameter=Bogus = 1, line=7\n")
      << "the comment's continuation swallows one line and every physical line counts";
}

TEST_F(CflLex, LongLinesAndContinuationLimits) {
  // A backslash at position 4,094 ends the logical line there; the line end left over is a piece
  // of its own (line 3), so the next line is read alone as line 4.
  std::string first = "d1  Count = 1";
  // Padding by the size so far puts the backslash at index 4094 whatever the length of the keyword
  // text in front.
  first.append(4094 - first.size(), ' ');
  first += "\\\n";
  parse_out r = parse("*DOMAIN\n" + first + "    Word = w\n");
  // The first keyword line has no comma at its end, so the lone next line is reported. The missing
  // comma does not cost the value: Word is still stored.
  EXPECT_EQ(r.out, "[CFL-00074] Configuration parse error. Previous line does not end with a comma. line=4\n");
  EXPECT_STREQ(rec(SEC_DOMAIN, 0)->word, "w");

  // Earlier in the line the continuation joins the next line into the same buffer.
  cfl_free_sections();
  std::string joined = "d1  Count = 1,";
  joined.append(4000 - joined.size(), ' ');
  joined += "\\\n";
  r = parse("*DOMAIN\n" + joined + "Word = w\nd2  Bogus = 1\n");
  EXPECT_EQ(r.out, "[CFL-00086] Configuration parse error. Unknown parameter. parameter=Bogus = 1, line=4\n");
  EXPECT_STREQ(rec(SEC_DOMAIN, 0)->word, "w");

  // A continuation at the end of the file ends the line.
  cfl_free_sections();
  // The backslash is the very last character, with no newline and no next line to join.
  r = parse("*DOMAIN\nd1  Count = 3 \\");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(rec(SEC_DOMAIN, 0)->count, 3);

  // A physical line longer than the buffer is read in pieces, each counted as a line.
  cfl_free_sections();
  std::string longline = "d1  Count = 1,  " + std::string(5000, ' ') + "Word = w\n";
  r = parse("*DOMAIN\n" + longline + "d2  Bogus = 2\n");
  EXPECT_EQ(r.out, "[CFL-00086] Configuration parse error. Unknown parameter. parameter=Bogus = 2, line=4\n");
  EXPECT_STREQ(rec(SEC_DOMAIN, 0)->word, "w");
}

TEST_F(CflLex, FiveBadLinesGiveFiveMessagesInOneRun) {
  parse_out r = parse(
      "*DOMAIN\n"              // 1
      "d1  Count = 1x,\n"      // 2: non-digit
      "    Flag = yes,\n"      // 3: wrong kind
      "    Nope = 3,\n"        // 4: unknown keyword
      "    Path = \"/a#b\",\n"  // 5: comment cuts the quote
      "    Word = abcdefghijklmnopqrstuvwxyz,\n"  // 6: longer than the field
      "    Text = \"ok\"\n"    // 7
      "*NODE\n"                // 8
      "n1  Required = 1\n");   // 9
  ASSERT_EQ(r.rc, 1);
  std::vector<std::string> got = lines(r.out);
  ASSERT_EQ(got.size(), 5u) << r.out;
  EXPECT_NE(got[0].find("[CFL-00075]"), std::string::npos);
  EXPECT_NE(got[0].find("line=2"), std::string::npos);
  EXPECT_NE(got[1].find("[CFL-00089]"), std::string::npos);
  EXPECT_NE(got[1].find("line=3"), std::string::npos);
  EXPECT_NE(got[2].find("[CFL-00086]"), std::string::npos);
  EXPECT_NE(got[2].find("line=4"), std::string::npos);
  EXPECT_NE(got[3].find("[CFL-00077]"), std::string::npos);
  EXPECT_NE(got[3].find("line=5"), std::string::npos);
  EXPECT_NE(got[4].find("[CFL-00088]"), std::string::npos);
  EXPECT_NE(got[4].find("Line=6"), std::string::npos);
  EXPECT_EQ(errsw, 1);
  // The good value after five bad ones, and the section after that, show that each error costs
  // only its own value.
  EXPECT_STREQ(rec(SEC_DOMAIN, 0)->text, "ok") << "reading must go on after every error";
  EXPECT_EQ(section[SEC_NODE].count, 1);
}

// Structural errors: the source, the messages expected (in order), and whether parsing stops.
struct structure_case {
  const char *title;
  const char *source;
  std::vector<std::string> messages;
  // -1 goes with the sources that end in the CFL-00001 stop message; the others return 1 and are
  // read to their end.
  int rc;
};

// Cases that contain a NODE subsection give it the Required keyword, unless its absence or refusal
// is the point, since CFL-00069 would otherwise join the expected messages. The long name has 33
// characters against a limit of 31. A comma decides what may follow: without one, another keyword
// line is an error; with one, a new subsection or the end of the file is.
const structure_case structure_cases[] = {
    {"header followed by a digit is not recognised", "*DOMAIN2\nd1 Count = 1\n",
     {"[CFL-00081] Configuration parse error. Unrecognized section name. line=1",
      "[CFL-00001] Stopping due to previous errors. line=1"},
     -1},
    {"indented header", "  *DOMAIN\n",
     {"[CFL-00080] Configuration parse error. (Sub)section name must start at the beginning of line (no leading "
      "spaces). line=1",
      "[CFL-00001] Stopping due to previous errors. line=1"},
     -1},
    {"text after the header", "*DOMAIN d1\nd1 Count = 1\n",
     {"[CFL-00082] Configuration parse error. Only comments are allowed after the section name. line=1"},
     1},
    {"header as the last line", "*DOMAIN\nd1 Count = 1\n*NODE\n",
     {"[CFL-00082] Configuration parse error. Only comments are allowed after the section name. line=3"},
     1},
    {"invalid subsection name", "*DOMAIN\n!bad Count = 1\n",
     {"[CFL-00079] Configuration parse error. Invalid subsection name. line=2",
      "[CFL-00081] Configuration parse error. Unrecognized section name. line=2",
      "[CFL-00001] Stopping due to previous errors. line=2"},
     -1},
    {"subsection name too long", "*DOMAIN\nabcdefghijabcdefghijabcdefghijabc\n*NODE\nn Required=1\n",
     {"[CFL-00078] Configuration parse error. Parameter Name (33 characters) is too long. The maximum number of "
      "allowed characters is 31. Line=2"},
     1},
    {"missing comma", "*DOMAIN\nd1 Count = 1\n   Word = w\n",
     {"[CFL-00074] Configuration parse error. Previous line does not end with a comma. line=3"},
     1},
    {"comma before a new subsection", "*DOMAIN\nd1 Count = 1,\nd2 Count = 2\n",
     {"[CFL-00085] Configuration parse error. Last line ends with a comma, but there are no subsequent parameters "
      "until the start of a new (sub)section. line=3"},
     1},
    {"comma at the end of the file", "*DOMAIN\nd1 Count = 1,\n",
     {"[CFL-00084] Configuration parse error. Last line ends with a comma, but there are no subsequent parameters "
      "until the end of file. line=2"},
     1},
    {"missing equals sign at the end of the file", "*DOMAIN\nd1 Count\n",
     {"[CFL-00087] Configuration parse error. Missing parameter value. line=2"},
     1},
    {"missing required keyword", "*NODE\nn1 Count = 1\n",
     {"[CFL-00069] Required parameter Required is missing in section NODE."},
     1},
    {"a refused value of a required keyword is not reported missing as well", "*NODE\nn1 Required = 1x\n",
     {"[CFL-00075] Configuration parse error. Non-digit character in number. string=1x, line=2"},
     1},
    {"an unbalanced brace outside a variable costs its value only",
     "*DOMAIN\nd1 Count = 1,\n   Text = \"%{abc\"\n*NODE\nn1 Required = 1\n",
     {"[CFL-00072] Unbalanced parenthesis, bracket or curly brace in value (%{abc). line=3"},
     1},
    {"a refused value on a line ending with a comma lets the next line go on",
     "*DOMAIN\nd1 Text = \"%{abc\",\n   Count = 1\n*NODE\nn1 Required = 1\n",
     {"[CFL-00072] Unbalanced parenthesis, bracket or curly brace in value (%{abc). line=2"},
     1},
    {"an unknown keyword as the last of its subsection", "*DOMAIN\nd1 Count = 1,\n   Nope = 2\nd2 Count = 3\n",
     {"[CFL-00086] Configuration parse error. Unknown parameter. parameter=Nope = 2, line=3"},
     1},
    {"an unclosed variable reference", "*DOMAIN\nd1 Text = \"${CFLTEST_HOME\"\n",
     {"[CFL-00072] No closing parenthesis or curly brace in environment variable reference (${CFLTEST_HOME). line=2"},
     1},
};

TEST_F(CflLex, StructuralErrors) {
  for (const auto &c : structure_cases) {
    SCOPED_TRACE(c.title);
    cfl_free_sections();
    errsw = 0;
    parse_out r = parse(c.source);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(lines(r.out), c.messages);
    // Set in each case, also where the return code is 1, so a caller cannot judge the run by the
    // return code alone.
    EXPECT_EQ(errsw, 1);
  }
}

// The header of KIV_THREAD is recognised but has nothing below it. Its kind becomes defined only
// through a subsection, as DOMAIN does here through d1.
TEST_F(CflLex, HeaderAsLastLineLeavesKindUndefined) {
  parse_out r = parse("*DOMAIN\nd1 Count = 1\n*KIV_THREAD\n");
  EXPECT_EQ(section[SEC_DOMAIN].defined, 1);
  EXPECT_EQ(section[SEC_KIV_THREAD].defined, 0) << "a header without subsections does not define its kind";
}

// The check for repeated keywords starts afresh with each subsection: Count in d1 does not make
// Count in d2 a duplicate.
TEST_F(CflLex, SameKeywordInTwoSubsectionsIsAllowed) {
  parse_out r = parse("*DOMAIN\nd1 Count = 1\nd2 Count = 2\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(rec(SEC_DOMAIN, 1)->count, 2);
}

// List is split at commas with the blank after the comma dropped, and a second List line adds to
// the entries instead of being refused as a duplicate.
TEST_F(CflLex, RepeatableKeywordAppends) {
  parse_out r = parse("*DOMAIN\nd1 List = \"a, b\",\n   List = \"c\"\n");
  EXPECT_EQ(r.out, "");
  const char *l = rec(SEC_DOMAIN, 0)->list;
  // The entries lie one after another, each closed by a zero byte, and one more zero byte closes
  // the list: three letters and four zeros make 7 bytes. The length is given explicitly because a
  // plain C string comparison would stop after "a".
  EXPECT_EQ(std::string(l, 7), std::string("a\0b\0c\0\0", 7)) << "an append list keeps earlier lines";
}

// A keyword that may not repeat ends the process from inside the parse, so this needs a death
// test, which runs the block in a child process.
TEST_F(CflLex, DuplicateKeywordEndsTheRun) {
  // The child must exit with 1 and print the message. If the parse returned, the block would reach
  // its own exit with 0 and the test would fail. The file is rewound after writing, or the parse
  // would start at its end.
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the message goes to standard output; let the death test see it
        FILE *fp = std::tmpfile();
        std::fputs("*DOMAIN\nd1 Count = 1,\n   Count = 2\n*NODE\nn1 Required = 1\n", fp);
        std::rewind(fp);
        cfl_parse(fp);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "\\[CFL-00009\\] Parameter is defined multiple times. parameter name=Count, value=2, line=3");
}

// Which characters a name may hold depends on the section. In SERVICE the name ends at the dot,
// and the rest, ".x Count = 1", is then taken for a keyword and reported as unknown. In URI the
// same kind of name, with dash, dot and underscore, is read whole.
TEST_F(CflLex, ServiceNamesStopAtDot) {
  parse_out r = parse("*SERVICE\nsvc.x Count = 1\n");
  ASSERT_EQ(section[SEC_SERVICE].count, 1);
  EXPECT_STREQ(rec(SEC_SERVICE, 0)->name, "svc") << "SERVICE names hold letters, digits and _ only";
  EXPECT_NE(r.out.find("[CFL-00086]"), std::string::npos);
  cfl_free_sections();
  r = parse("*URI\nuri-1.x_2 Count = 1\n");
  EXPECT_EQ(r.out, "");
  EXPECT_STREQ(rec(SEC_URI, 0)->name, "uri-1.x_2");
}

// An unset variable stays as written, "$" and its name, and is said with a warning that does
// not fail the run; "$1" is a rewrite's group and no variable.
TEST_F(CflLex, UnsetVariableIsKeptWithAWarning) {
  const struct {
    const char *assignment;
    // The kept form has no parentheses: "$(CFLTEST_UNSET)x" becomes "$CFLTEST_UNSETx", with the x
    // directly after the name.
    const char *text;
    const char *warning;  // "" for none
  } rows[] = {
      {"Text = \"$(CFLTEST_UNSET)x\"", "$CFLTEST_UNSETx",
       "[CFL-00630] Environment variable CFLTEST_UNSET is not set; the value keeps $CFLTEST_UNSET as written. line=2"},
      {"Text = \"$CFLTEST_UNSET\"", "$CFLTEST_UNSET",
       "[CFL-00630] Environment variable CFLTEST_UNSET is not set; the value keeps $CFLTEST_UNSET as written. line=2"},
      {"Text = \"/a/$1/b\"", "/a/$1/b", ""},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.assignment);
    cfl_free_sections();
    errsw = 0;
    parse_out p = parse(std::string("*DOMAIN\nd1  ") + r.assignment + "\n");
    ASSERT_EQ(p.rc, 1) << p.out;
    // An empty warning stands for no output at all, so it is compared with an empty list and not
    // with a list holding one empty line.
    EXPECT_EQ(lines(p.out), *r.warning != '\0' ? std::vector<std::string>{r.warning} : std::vector<std::string>{});
    EXPECT_EQ(errsw, 0) << "a warning must not fail the run";
    ASSERT_NE(rec(SEC_DOMAIN, 0), nullptr);
    EXPECT_STREQ(rec(SEC_DOMAIN, 0)->text, r.text);
  }
}

// Calls the expansion directly to test both limits from each side: a name of 256 characters is
// refused and one of 255 is looked up, a result of 18,000 characters is refused and one of 16,383
// is returned. A refusal gives null, so a caller has to test the result before using it.
TEST_F(CflLex, ExpansionLimits) {
  std::string longname(256, 'A');
  errsw = 0;
  std::string out = ovtest::capture_stdout([&] {
    EXPECT_EQ(process_env_script(("$(" + longname + ")").c_str()), nullptr);
  });
  EXPECT_NE(out.find("[CFL-00601]"), std::string::npos) << "a variable name over 255 characters is refused";
  EXPECT_EQ(errsw, 1);

  std::string name255(255, 'B');
  setenv(name255.c_str(), "v", 1);
  EXPECT_STREQ(process_env_script(("$(" + name255 + ")").c_str()), "v");
  unsetenv(name255.c_str());

  std::string big(9000, 'x');
  setenv("CFLTEST_BIG", big.c_str(), 1);
  // One copy of the variable fits; the second brings the total to 18,000. The limit therefore
  // applies to the expanded text, not to the short text that was passed in.
  out = ovtest::capture_stdout([&] { EXPECT_EQ(process_env_script("$CFLTEST_BIG$CFLTEST_BIG"), nullptr); });
  EXPECT_NE(out.find("[CFL-00602]"), std::string::npos) << "an expansion over 16,383 characters is refused";
  // 9,000 characters from the variable and 7,383 literal ones add up to exactly 16,383, so plain
  // text counts towards the limit as well.
  std::string fits(16383 - 9000, 'y');
  char *e = process_env_script(("${CFLTEST_BIG}" + fits).c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::strlen(e), 16383u);
}

// Balance means more than equal counts: ")(" has one of each but closes before it opens, and "(]"
// closes with the wrong kind. Text without any bracket, even empty text, passes.
TEST_F(CflLex, BraceCheck) {
  const struct {
    const char *text;
    int ok;
  } rows[] = {{"", 1}, {"()", 1}, {"([]{})", 1}, {"(]", 0}, {")(", 0}, {"((", 0}, {"a}b", 0}, {"$(X)", 1}};
  for (const auto &r : rows) EXPECT_EQ(checkValueWithValidBrace(r.text), r.ok) << r.text;
}

TEST_F(CflLex, InitSectionRefusesMisnumberedTable) {
  // An entry's number must equal its index in the table. The entry at index 1 carries the number
  // 2, which is what the message reports as ind=1.
  static const param_info_s bad[] = {
      {0, "Name", VT_STRING, 1, 32}, {2, "Oops", VT_NUMBER, 0, -1}, {2, "", VT_SPECIAL, 0, -1}};
  const param_info_s *saved = section[SEC_FILTER].param;
  int saved_eof = section[SEC_FILTER].eof;
  section[SEC_FILTER].param = bad;
  section[SEC_FILTER].eof = 2;
  int r{};
  std::string out = ovtest::capture_stdout([&] { r = init_section(); });
  // The table is put back before anything is checked, because section is global and the later
  // tests run init_section on it again.
  section[SEC_FILTER].param = saved;
  section[SEC_FILTER].eof = saved_eof;
  EXPECT_EQ(r, -1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the message goes on after this text, and the rest is left open.
  EXPECT_EQ(out.rfind("[CFL-00007] Internal error. param_info_table: ind=1, name=Oops. ", 0), 0u) << out;
}

// The number 33 belongs to no section, and init_param must refuse it with -1 and a message instead
// of using it to index the table.
TEST_F(CflLex, InitParamRefusesUnknownSection) {
  rec_s r{};
  std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(init_param(&r, 33), -1); });
  EXPECT_EQ(out.rfind("[CFL-00007] Internal error. Unknown section=33 ", 0), 0u) << out;
}

}  // namespace
