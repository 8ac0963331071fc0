// Percent-decoding and escaping, path normalisation, HTTP dates, wildcards and word splitting.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "ovescape.h"
#include "ovlog.h"
#include "ovmem.h"
#include "test_ovlog_util.h"

namespace {

// ---------------------------------------------------------------- percent-decoding

struct UnescapeCase {
  const char *in;
  int allow_slash;  // -1: unescape_url
  int status;
  const char *out;  // compared as bytes up to the first NUL
};

// An escaped slash that is not allowed and an escaped NUL give 404, a malformed escape gives 400.
// The buffer is rewritten in each of these cases, so its content says nothing about success and
// the caller has to test the status.
TEST(OvEscape, UnescapeGivesStatusAndDecodesToTheEnd) {
  const UnescapeCase cases[] = {
      {"%41%2f", -1, 404, "A/"},
      {"%41%2f", 0, 404, "A/"},
      {"%41%2f", 1, 200, "A/"},
      {"%4", -1, 400, "%4"},
      {"%4", 1, 400, "%4"},
      {"%00", 1, 404, ""},
      {"", -1, 200, ""},
      {"/a%20b/c%7E", -1, 200, "/a b/c~"},
      {"%zz%41", -1, 400, "%zzA"},          // decoding goes on after a bad escape
      {"%2F%G1", 1, 400, "/%G1"},           // bad escape wins over the slash
      {"%2f%41", 0, 404, "/A"},             // not-found still decodes the rest
      {"100%", -1, 400, "100%"},
      {"%e4%B8%ad", -1, 200, "\xe4\xb8\xad"},
  };
  for (const UnescapeCase &c : cases) {
    // Decoding works in place, which a literal would not permit. The text can only shrink, as
    // three characters become one byte, so a buffer of the input's size is enough.
    std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
    // A negative allow_slash selects unescape_url, which treats %2f like the other function does
    // with 0: both give 404 for "%41%2f".
    int rc = c.allow_slash < 0 ? unescape_url(buf.data()) : unescape_url_with_slash(buf.data(), c.allow_slash);
    EXPECT_EQ(rc, c.status) << "decode status of \"" << c.in << "\" allow=" << c.allow_slash;
    EXPECT_STREQ(buf.data(), c.out) << "decoded text of \"" << c.in << "\"";
  }
}

// ---------------------------------------------------------------- escaping

TEST(OvEscape, CharacterClassesHoldTheListedCharacters) {
  const char shell[] = "\n\"$&'()*;<>?[\\]^`{|}~";
  int shell_count = 0;
  for (int c = 0; c < 256; ++c)
    if (test_char_table[c] & T_ESCAPE_SHELL_CMD) ++shell_count;
  // The count and the membership loop belong together: 21 members in the table, and each of the 21
  // distinct characters in shell among them, prove that the class holds no others.
  EXPECT_EQ(shell_count, 21) << "shell metacharacter class has 21 members";
  // The cast keeps the table index from going negative for bytes of 0x80 and above where char is
  // signed.
  for (const char *p = shell; *p; ++p)
    EXPECT_TRUE(test_char_table[static_cast<unsigned char>(*p)] & T_ESCAPE_SHELL_CMD) << "shell class: " << *p;
  EXPECT_EQ(test_char_table[0], 0) << "NUL belongs to no class";
  EXPECT_TRUE(test_char_table['/'] & T_ESCAPE_PATH_SEGMENT);
  // This difference between the two classes is why escape_path_segment turns "/" into %2f and
  // os_escape_path leaves it alone.
  EXPECT_FALSE(test_char_table['/'] & T_OS_ESCAPE_PATH) << "a path keeps its slashes";
  // Bytes above 0x7f are in the class, yet os_escape_path with mode 2 passes them through, so the
  // mode overrides the table for them.
  EXPECT_TRUE(test_char_table[0xff] & T_OS_ESCAPE_PATH);
  EXPECT_TRUE(test_char_table[' '] & T_OS_ESCAPE_PATH);
  EXPECT_FALSE(test_char_table['~'] & T_ESCAPE_PATH_SEGMENT);
  EXPECT_FALSE(test_char_table['a'] & (T_ESCAPE_PATH_SEGMENT | T_ESCAPE_SHELL_CMD));
}

TEST(OvEscape, EscapeFunctionsFollowTheirClasses) {
  struct Case {
    const char *name;
    std::string got;
    const char *want;
  };
  char buf[256];
  // All rows share buf, so run() copies the result into a string before the next row overwrites
  // it.
  auto run = [&](auto fn) {
    fn();
    return std::string(buf);
  };
  // In mode 1 a relative path with a colon gets "./" in front, since "c:x" alone would read as a
  // URL with scheme c; "/c:x" has no such reading and stays. c2x writes no terminator but returns
  // the position after its last character, which is where the row stores the NUL.
  const Case cases[] = {
      {"shell a;b", run([&] { escape_shell_cmd("a;b", buf); }), "a\\;b"},
      {"shell quotes", run([&] { escape_shell_cmd("x'$(y)\n", buf); }), "x\\'\\$\\(y\\)\\\n"},
      {"segment", run([&] { escape_path_segment("a b/c%d", buf); }), "a%20b%2fc%25d"},
      {"os c:x mode 1", run([&] { os_escape_path("c:x", buf, 1); }), "./c:x"},
      {"os a b mode 0", run([&] { os_escape_path("a b", buf, 0); }), "a%20b"},
      {"os slash first", run([&] { os_escape_path("/c:x", buf, 1); }), "/c:x"},
      {"os no colon", run([&] { os_escape_path("cx", buf, 1); }), "cx"},
      {"os 8bit escaped", run([&] { os_escape_path("\xc3\xa9/#", buf, 0); }), "%c3%a9/%23"},
      {"os 8bit kept", run([&] { os_escape_path("\xc3\xa9/#", buf, 2); }), "\xc3\xa9/%23"},
      {"c2x", run([&] { *c2x(0xAB, buf) = '\0'; }), "%ab"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(x2c("4f"), 'O');
  // x2c returns a char, and where that is signed 0xff would compare as -1 without the cast.
  EXPECT_EQ(static_cast<unsigned char>(x2c("Ff")), 0xff);
}

TEST(OvEscape, EscapeHtmlWithAndWithoutDestination) {
  char buf[64];
  // Double quotes pass through unchanged here, whereas escape_markup_text writes them as &quot;.
  EXPECT_STREQ(escape_html("<a href=\"x\">&</a>", buf), "&lt;a href=\"x\"&gt;&amp;&lt;/a&gt;");
  char *made = escape_html("a<b&c", nullptr);
  ASSERT_NE(made, nullptr) << "escape_html allocates when no destination is given";
  EXPECT_STREQ(made, "a&lt;b&amp;c");
  // With a null destination the result belongs to the caller, who releases it with OVMEM_FREE.
  OVMEM_FREE(made);
}

TEST(OvEscape, MarkupTextEndsNeitherAnElementNorAnAttribute) {
  const struct {
    const char *in, *want;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<script>x</script>", "&lt;script&gt;x&lt;/script&gt;"},
      {"a&b", "a&amp;b"},
      {"&amp;", "&amp;amp;"},
      {"\" onload=\"x", "&quot; onload=&quot;x"},
      {"' onload='x", "&#39; onload=&#39;x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // Input is never taken as already escaped: "&amp;" becomes "&amp;amp;", so escaping a text twice
  // changes it twice.
  for (const auto &c : cases) EXPECT_EQ(escape_markup_text(c.in), c.want) << c.in;
}

TEST(OvEscape, NameConversions) {
  char buf[64];
  change_to_cgienv_form("Accept-Language", buf);
  EXPECT_STREQ(buf, "ACCEPT_LANGUAGE");
  // The hyphen becomes an underscore, but the bytes of the non-ASCII letter are left as they are.
  change_to_cgienv_form("x-1_é", buf);
  EXPECT_STREQ(buf, "X_1_é");
  // Only the underscore is replaced; the letters keep their upper case, so this does not restore
  // the original header spelling.
  transform_to_hdr("USER_AGENT", buf);
  EXPECT_STREQ(buf, "USER-AGENT");
  char ct[] = "Text/HTML; Charset=UTF-8";
  // The change is made in the array itself and ends at the semicolon, because parameter values can
  // be case-sensitive.
  content_type_tolower(ct);
  EXPECT_STREQ(ct, "text/html; Charset=UTF-8") << "only the media type is lower-cased";
}

// ---------------------------------------------------------------- path normalisation

TEST(OvEscape, UripathCheckNormalisesAndRefusesClimbing) {
  struct Case {
    const char *in;
    int rc;
    const char *out;
  };
  // A path that climbs above the root gives -1 but is still rewritten: in "/a/../../b" the first
  // ".." returns to the root, the second climbs past it, and the buffer ends as "/b". The result
  // code is therefore the only sign of the climb. A final "." or ".." leaves a trailing slash, and
  // doubled slashes are kept.
  const Case cases[] = {
      {"/a/./b/../c", 1, "/a/c"},
      {"/a/b/..", 1, "/a/"},
      {"/../x", -1, "/x"},
      {"/a/..", 1, "/"},
      {"a/b", -1, "a/b"},
      {"", -1, ""},
      {"/a//b", 1, "/a//b"},
      {"/.", 1, "/"},
      {"/./", 1, "/"},
      {"/a/.", 1, "/a/"},
      {"/..", -1, "/"},
      {"/a/../../b", -1, "/b"},
      {"/.../.x/..y", 1, "/.../.x/..y"},
      {"/a/b/../../c/", 1, "/c/"},
      {"/a./b", 1, "/a./b"},
      {"/", 1, "/"},
  };
  for (const Case &c : cases) {
    std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
    EXPECT_EQ(_uripath_check(buf.data()), c.rc) << "result for " << c.in;
    EXPECT_STREQ(buf.data(), c.out) << "normalised " << c.in;
  }
}

TEST(OvEscape, IsUrl) {
  struct Case {
    const char *in;
    int want;
  };
  // At least one scheme character must stand before the colon, and a character outside the scheme
  // set ends the search: in "/a:b" the slash comes first, so the later colon does not count.
  const Case cases[] = {{"http://x", 1}, {"a+b-c.d:", 1}, {"", 0}, {":x", 0}, {"/a:b", 0}, {"abc", 0}, {"mailto:", 1}};
  for (const Case &c : cases) EXPECT_EQ(is_url(c.in), c.want) << c.in;
}

// ---------------------------------------------------------------- dates

TEST(OvEscape, ParseHttpDateForms) {
  struct Case {
    const char *in;
    time_t want;
  };
  // Three date forms are accepted, and 0 stands for every refusal. Month names must match in case,
  // and a second of 61 is allowed while 62 is not. Two-digit years from 70 mean 19xx, and 69 means
  // 2069. The weekday is not compared with the date: 1 January 2069 is a Tuesday, yet the row with
  // "Mon" parses.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"  Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37", 0},
      {"Sun, 31 Apr 2001 00:00:00 GMT", 0},
      {"Thu, 29 Feb 1900 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Wed, 29 Feb 2001 00:00:00 GMT", 0},
      {"Sun, 06 nov 1994 08:49:37 GMT", 0},
      {"Sun, 06 NOV 1994 08:49:37 GMT", 0},
      {"Mon, 01-Jan-69 00:00:00 GMT", 3124224000},  // 69 is 2069
      {"Thu, 01-Jan-70 00:00:00 GMT", 0},          // 1970 itself is second 0
      {"Fri, 02-Jan-70 00:00:00 GMT", 86400},
      {"Fri, 31-Dec-99 23:59:59 GMT", 946684799},
      {"Sun, 06 Nov 1899 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1969 08:49:37 GMT", 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 23:60:00 GMT", 0},
      {"Sun, 06 Nov 1994 23:59:61 GMT", 784166401},
      {"Sun, 06 Nov 1994 23:59:62 GMT", 0},
      {"Sun, 00 Nov 1994 08:49:37 GMT", 0},
      {"Sun, 32 Dec 1994 08:49:37 GMT", 0},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"", 0},
      {"Sun,", 0},
      {"garbage", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_http_date(c.in), c.want) << "date \"" << c.in << "\"";
  EXPECT_EQ(parse_http_date(nullptr), 0);
}

// Validity apart from the value: the first second of 1970 is a date, a malformed text none.
TEST(OvEscape, ParseHttpDateCheckedTellsEpochFromInvalid) {
  struct Case {
    const char *in;
    int valid;
    time_t want;
  };
  const Case cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 1, 0},
      {"Thu, 01-Jan-70 00:00:00 GMT", 1, 0},
      {"Thu Jan  1 00:00:00 1970", 1, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 1, 784111777},
      {"Sun, 06 Nov 1969 08:49:37 GMT", 0, -1},
      {"Sun, 31 Apr 2001 00:00:00 GMT", 0, -1},
      {"garbage", 0, -1},
      {"", 0, -1},
      {nullptr, 0, -1},
  };
  for (const Case &c : cases) {
    // The preset -1 is set anew for each row. It cannot be a parsed result, as years before 1970
    // are refused, so finding it afterwards shows that no time was stored.
    time_t t = -1;
    EXPECT_EQ(parse_http_date_checked(c.in, &t), c.valid) << "date \"" << (c.in != nullptr ? c.in : "(null)") << "\"";
    EXPECT_EQ(t, c.want) << "date \"" << (c.in != nullptr ? c.in : "(null)") << "\"";
  }
}

TEST(OvEscape, Tm2secEdges) {
  struct tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 31 December 1969, the last day before
  // the epoch.
  t.tm_year = 69;
  t.tm_mon = 11;
  t.tm_mday = 31;
  EXPECT_EQ(tm2sec(&t), 0) << "years before 1970 give 0";
  t.tm_year = 100;
  t.tm_mon = 0;
  t.tm_mday = 1;
  EXPECT_EQ(tm2sec(&t), 946684800);
  // 19 January 2038, 03:14:08 is second 2^31, one more than a signed 32-bit time can hold.
  t.tm_year = 138;
  t.tm_mon = 0;
  t.tm_mday = 19;
  t.tm_hour = 3;
  t.tm_min = 14;
  t.tm_sec = 8;
  EXPECT_EQ(static_cast<long long>(tm2sec(&t)), 2147483648LL) << "no 32-bit overflow";
}

TEST(OvEscape, DateTexts) {
  char buf[64];
  EXPECT_EQ(gm_timestr_822(0, buf), 1);
  EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");
  gm_timestr_822(784111777, buf);
  EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date(buf), 784111777) << "our own dates parse back";

  EXPECT_STREQ(ht_time(784111777, "%d/%b/%Y:%H:%M:%S %z %Z 100%%", 1), "06/Nov/1994:08:49:37 +0000 GMT 100%");
  EXPECT_STREQ(ht_time(0, "%", 1), "%") << "a trailing '%' is kept";
  std::string long_fmt(9000, 'x');
  // An overlong format is cut, not refused: of 9,000 plain characters 8,186 come out.
  EXPECT_EQ(std::strlen(ht_time(0, long_fmt.c_str(), 1)), 8186u) << "the rewritten format is limited";
  // Thirty bytes hold the usual 29 characters and the NUL. The year 10000 makes the full text one
  // character longer, so writing it uncut would overrun a caller's buffer of this size.
  char small[30];
  gm_timestr_822(253402300800, small);  // year 10000
  EXPECT_EQ(std::strlen(small), 29u) << "a five-digit year is cut to the usual length";

  // The text of the last second is kept: a repeat, a different second after it and a time
  // before the last one must each give their own text.
  struct Row {
    time_t sec;
    const char *text;
  } rows[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {784111778, "Sun, 06 Nov 1994 08:49:38 GMT"}, {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-30610224000, "Wed, 01 Jan 1000 00:00:00 GMT"}, {-62167219200, "Sat, 01 Jan 0 00:00:00 GMT"},
      {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      // Two seconds asked for in turn (a reply's Date and its file's Last-Modified), then a third.
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"}, {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
  };
  for (const Row &r : rows) {
    char out[30];
    // The fill makes a missing terminator visible. It matters for year 0, whose unpadded text has
    // 26 characters instead of 29.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(gm_timestr_822(r.sec, out), 1);
    EXPECT_STREQ(out, r.text) << r.sec;
  }

  char *text = get_time();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::strchr(text, '\n'), nullptr) << "get_time drops the newline";
  // This is the length of a ctime-style text, 25 characters, less its newline.
  EXPECT_EQ(std::strlen(text), 24u);
}

// Restores TZ when a test changes the zone.
class TzGuard {
 public:
  // The zone belongs to the whole process, so without the destructor's restore later tests would
  // run in this one. tzset() makes the C library read the changed variable.
  explicit TzGuard(const char *tz) {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    // The text is copied before setenv() runs, because the pointer from getenv() may no longer be
    // valid after the variable changes.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty text, which old_ alone could not do; the destructor
  // needs it to choose between setenv and unsetenv.
  bool had_ = false;
  std::string old_;
};

TEST(OvEscape, GmtoffIsLocalMinusUtcInMinutes) {
  struct Case {
    const char *tz;
    int want;
    const char *local_epoch;  // ht_time(0, "%d %H:%M", local)
  };
  // POSIX zone strings count hours west of Greenwich as positive, the reverse of the offset
  // returned: "UTC-2" lies two hours east and gives 120, "EST5" gives -300, where second 0 is
  // still 19:00 on the 31st.
  const Case cases[] = {{"UTC0", 0, "01 00:00"},      {"UTC-2", 120, "01 02:00"},  {"EST5", -300, "31 19:00"},
                        {"IST-5:30", 330, "01 05:30"}, {"XYZ+11", -660, "31 13:00"}, {"ABC-13", 780, "01 13:00"}};
  for (const Case &c : cases) {
    // The guard lives for one pass of the loop, so each zone is undone before the next is set.
    TzGuard guard(c.tz);
    int tz = 12345;
    get_gmtoff(&tz);
    EXPECT_EQ(tz, c.want) << "offset in zone " << c.tz;
    EXPECT_STREQ(ht_time(0, "%d %H:%M", 0), c.local_epoch) << "local time in zone " << c.tz;
    int msec = -1;
    // Resetting to an impossible offset keeps the value left by get_gmtoff from passing as the
    // result of get_gmtoff_ex.
    tz = 12345;
    get_gmtoff_ex(&msec, &tz);
    EXPECT_EQ(tz, c.want) << "offset (ex) in zone " << c.tz;
    EXPECT_GE(msec, 0);
    EXPECT_LT(msec, 1000);
  }
}

TEST(OvEscape, Checkmask) {
  // Read position by position: "@" takes the upper-case A, "$" the lower-case b, "#" the digit 1,
  // "&" the f, and the blank stands for itself. "~" takes the 9 here and blanks in the next call.
  EXPECT_EQ(checkmask("Ab1f 9", "@$#& ~"), 1);
  EXPECT_EQ(checkmask("Ab1f  ", "@$#&~~"), 1);
  EXPECT_EQ(checkmask("ab", "@$"), 0);
  EXPECT_EQ(checkmask("Ab", "@$#"), 0) << "text shorter than the mask";
  EXPECT_EQ(checkmask("Abc", "@$"), 0) << "NUL in the mask needs the text to end";
  // "*" accepts all the remaining text, so the lengths need not agree.
  EXPECT_EQ(checkmask("A-anything", "@-*"), 1);
}

// ---------------------------------------------------------------- wildcards

TEST(OvEscape, WildcardMatch) {
  struct Case {
    const char *text;
    const char *pattern;
    int cs;  // strcmp_match
    int ci;  // strcasecmp_match
  };
  // Zero means a match, so the result must not be read as a truth value. 1 reports a mismatch and
  // -1 that the text ran out first: for "abcd" against "a*c" the star tries ever later starting
  // points until no text is left.
  const Case cases[] = {
      {"abc", "a*c", 0, 0},    {"abc", "a?", 1, 1},     {"ab", "abc", -1, -1}, {"", "", 0, 0},
      {"a", "", 1, 1},         {"", "*", 0, 0},         {"abc", "**c", 0, 0},  {"ABC", "a*c", 1, 0},
      {"abc", "*", 0, 0},      {"abcd", "a*c", -1, -1}, {"axc", "a?c", 0, 0},  {"Host.Example", "*.example", -1, 0},
      {"ab", "a*bc", -1, -1},  {"abxbc", "a*bc", 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(strcmp_match(c.text, c.pattern), c.cs) << c.text << " vs " << c.pattern;
    EXPECT_EQ(strcasecmp_match(c.text, c.pattern), c.ci) << c.text << " vs " << c.pattern << " (case-blind)";
  }
}

// ---------------------------------------------------------------- words

TEST(OvEscape, GetwordStopAndWhiteStop) {
  char out[64];
  const char *text = "key==value=x";
  // The word goes to out, and the return value points into the source text behind the stop
  // characters. When no stop character is found the whole text is the word and the result is null,
  // which ends a loop over words.
  char *rest = getword_stop(text, out, '=');
  EXPECT_STREQ(out, "key");
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "value=x") << "repeated stop characters are passed";
  EXPECT_EQ(getword_stop("plain", out, '='), nullptr);
  EXPECT_STREQ(out, "plain");

  // Unlike getword_stop, this function skips leading blanks and ends the word at white space as
  // well.
  rest = getword_white_stop("  key==v", out, '=');
  EXPECT_STREQ(out, "key");
  ASSERT_NE(rest, nullptr);
  EXPECT_STREQ(rest, "=v") << "only one stop character is passed";
  EXPECT_EQ(getword_white_stop("  alone", out, '='), nullptr);
  EXPECT_STREQ(out, "alone");

  char *p = strchr2(text, text + 3, 'y');
  EXPECT_EQ(p, text + 2);
  // text + 3 is itself the first "=", so the null shows that the end position is excluded.
  EXPECT_EQ(strchr2(text, text + 3, '='), nullptr) << "strchr2 looks only before end";
}

TEST(OvEscape, GetwordConfQuotesAndEscapes) {
  const char *line = "\"a b\" c";
  // Each call moves line past the word it returns. At the end it returns an empty word rather than
  // null, so callers stop on empty text.
  EXPECT_STREQ(getword_conf(&line), "a b");
  EXPECT_STREQ(getword_conf(&line), "c");
  EXPECT_STREQ(getword_conf(&line), "");
  EXPECT_STREQ(line, "") << "the pointer stays at the end";

  struct Case {
    const char *line;
    std::vector<std::string> words;
  };
  // A backslash is dropped only before a quote or another backslash; in "c\d" it stays. An
  // unclosed quote takes the rest of the line as its word.
  const Case cases[] = {
      {"  one   two  ", {"one", "two"}},
      {"'it\\'s' x", {"it's", "x"}},
      {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
      {"a\\\\b c\\d", {"a\\b", "c\\d"}},
      {"\"a\\\\b\"", {"a\\b"}},
      {"\"unclosed word", {"unclosed word"}},
  };
  for (const Case &c : cases) {
    const char *l = c.line;
    for (const std::string &w : c.words) {
      char *got = getword_conf(&l);
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), w) << "word of " << c.line;
    }
    EXPECT_STREQ(getword_conf(&l), "") << "no word left in " << c.line;
  }
}

TEST(OvEscape, SubstringConfRefusesLongText) {
  ovtest::StdoutCapture cap;
  // The logged length is the text plus 2, and it must stay below the buffer size: 4,094 + 2 =
  // 4,096 is refused, while 4,093 + 2 = 4,095 fits.
  std::string big(4094, 'x');
  EXPECT_EQ(substring_conf(big.c_str(), 4094, 0), nullptr);
  std::string ok(4093, 'y');
  char *got = substring_conf(ok.c_str(), 4093, 0);
  std::string out = cap.take();
  ASSERT_NE(got, nullptr) << "4,093 characters still fit";
  EXPECT_EQ(std::strlen(got), 4093u);
  EXPECT_NE(out.find("[COM-00130] String is too long. len=4096, buf=4096 "), std::string::npos) << out;
}

// ---------------------------------------------------------------- request line and paths

std::vector<char> make_request(const char *rqline) {
  // The message is a header_t, directly followed by the http_hdr and then room for text. Zero
  // filling matters, because an offset of 0 means that there is no line.
  std::vector<char> msg(sizeof(header_t) + sizeof(http_hdr) + 256, 0);
  auto *rec = reinterpret_cast<http_hdr *>(msg.data() + sizeof(header_t));
  if (rqline != nullptr) {
    // rqline is an offset from the start of the http_hdr, not from the start of the message.
    // Beginning 8 bytes past the record leaves room for a line of 247 characters and its NUL.
    rec->rqline = static_cast<int32_t>(sizeof(http_hdr) + 8);
    std::strcpy(reinterpret_cast<char *>(rec) + rec->rqline, rqline);
  }
  return msg;
}

TEST(OvEscape, OriginalUri) {
  auto msg = make_request(" GET  /a%20b?q=1 HTTP/1.1");
  const auto *hp = reinterpret_cast<const header_t *>(msg.data());
  char out[64];
  // The target is the second word of the line, whatever blanks surround it, and is copied still
  // percent-encoded and with its query.
  EXPECT_EQ(original_uri(hp, out, sizeof out), 10);
  EXPECT_STREQ(out, "/a%20b?q=1");
  EXPECT_EQ(original_uri(hp, out, 10), -1) << "needs length + 1 bytes";
  EXPECT_EQ(original_uri(hp, out, 11), 10);
  EXPECT_EQ(original_uri(hp, out, 0), -1);
  EXPECT_EQ(original_uri(nullptr, out, 64), -1);
  EXPECT_EQ(original_uri(hp, nullptr, 64), -1);

  auto none = make_request(nullptr);
  // The junk shows that a request without a line empties the output rather than leaving old text
  // there. The 0 returned sets this apart from the -1 for bad arguments or too small a buffer.
  std::strcpy(out, "junk");
  EXPECT_EQ(original_uri(reinterpret_cast<const header_t *>(none.data()), out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

// The credentials of a request answer the target the client sent: after a rewrite or a local
// redirect replaced the working line, the client's own line still names it.
TEST(OvEscape, ClientUriIsTheTargetAsSent) {
  struct row {
    const char *working, *as_sent, *want;
  };
  const row rows[] = {
      {"GET /dpriv/index.html HTTP/1.1", "GET /show?p=dpriv/index.html HTTP/1.1", "/show?p=dpriv/index.html"},
      {"GET /dpriv/x HTTP/1.1", "GET /cgi-bin/redir?to=/dpriv/x HTTP/1.1", "/cgi-bin/redir?to=/dpriv/x"},
      {"GET /a HTTP/2.0", "GET //a https", "//a"},  // an HTTP/2 line: method, :path, scheme
      {"GET /a HTTP/1.1", nullptr, "/a"},           // no line kept: the working one
  };
  for (const row &r : rows) {
    std::vector<char> msg(sizeof(header_t) + sizeof(http_hdr) + 256, 0);
    auto *rec = reinterpret_cast<http_hdr *>(msg.data() + sizeof(header_t));
    rec->rqline = static_cast<int32_t>(sizeof(http_hdr) + 8);
    std::strcpy(reinterpret_cast<char *>(rec) + rec->rqline, r.working);
    if (r.as_sent != nullptr) {
      // The client's line is placed right after the working line's NUL, as another offset from the
      // record. In the row that skips this step the offset stays 0, and client_uri falls back to
      // the working line.
      rec->orig_rqline = static_cast<int32_t>(rec->rqline + std::strlen(r.working) + 1);
      std::strcpy(reinterpret_cast<char *>(rec) + rec->orig_rqline, r.as_sent);
    }
    const auto *hp = reinterpret_cast<const header_t *>(msg.data());
    char out[64];
    EXPECT_EQ(client_uri(hp, out, sizeof out), static_cast<int>(std::strlen(r.want))) << r.working;
    EXPECT_STREQ(out, r.want) << r.working;
    EXPECT_EQ(client_uri(hp, out, static_cast<int>(std::strlen(r.want))), -1) << "needs length + 1 bytes";
  }
  char out[8];
  EXPECT_EQ(client_uri(nullptr, out, sizeof out), -1);
  auto none = make_request(nullptr);
  EXPECT_EQ(client_uri(reinterpret_cast<const header_t *>(none.data()), out, sizeof out), 0);
  EXPECT_STREQ(out, "");
}

TEST(OvEscape, PathsAndPermissions) {
  char buf[64];
  make_full_path("/a", "b", buf);
  EXPECT_STREQ(buf, "/a/b");
  make_full_path("/a/", "b", buf);
  EXPECT_STREQ(buf, "/a/b");
  // An empty directory still gets the slash, so the result becomes an absolute path.
  make_full_path("", "b", buf);
  EXPECT_STREQ(buf, "/b");

  struct stat st{};
  st.st_uid = getuid();
  st.st_gid = getgid();
  // Only the fields of this stat record are changed between the checks, so no file with such modes
  // or owners has to exist.
  st.st_mode = S_IFREG | 0700;
  EXPECT_TRUE(_can_write(&st));
  EXPECT_TRUE(can_exec(&st));
  st.st_mode = S_IFREG | 0500;
  EXPECT_FALSE(_can_write(&st));
  // With a foreign owner and group only the last octal digit applies: 0770 grants nothing, while
  // 0003 further down grants both write and execute.
  st.st_uid = getuid() + 1;
  st.st_gid = getgid() + 1;
  st.st_mode = S_IFREG | 0770;
  EXPECT_FALSE(_can_write(&st)) << "another user's and group's bits do not count";
  EXPECT_FALSE(can_exec(&st));
  st.st_mode = S_IFREG | 0003;
  EXPECT_TRUE(_can_write(&st));
  EXPECT_TRUE(can_exec(&st));
  // The owner stays foreign, so 0030 can grant access only through the group.
  st.st_gid = getgid();
  st.st_mode = S_IFREG | 0030;
  EXPECT_TRUE(_can_write(&st)) << "the group's write bit";
  EXPECT_TRUE(can_exec(&st));

  ovtest::TempDir dir;
  EXPECT_TRUE(is_directory(dir.path().c_str()));
  std::string file = dir.path() + "/f";
  FILE *f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(is_directory(file.c_str()));
  // A path that does not exist gives false just like a regular file, so the result does not tell
  // the two apart.
  EXPECT_FALSE(is_directory((dir.path() + "/missing").c_str()));
}

}  // namespace
