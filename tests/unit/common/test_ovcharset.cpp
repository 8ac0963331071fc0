// Request-line charset conversion and its converter table, over a small synthetic image.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ovcharset.h"
#include "ovconfig.h"
#include "oviconv.h"
#include "test_ovlog_util.h"

namespace {

// Closes every converter a test opened so each test starts with an empty table.
void clear_table() {
  // The handles are closed while the table still holds them. The wipe that follows drops the only
  // copies, and the count bounds this loop, so it is reset last.
  for (int i = 0; i < checkurl_iconv_cnt; ++i) apr_iconv_close(checkurl_iconv[i].handle);
  std::memset(checkurl_iconv, 0, sizeof checkurl_iconv);
  checkurl_iconv_cnt = 0;
}

// The converter table and _shmc are process-wide globals, so this fixture isolates each test from
// the others. It empties the table before and after the test, and puts the old _shmc back at the
// end because make_image leaves it pointing into members that die with the fixture.
class CharsetTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_table(); }
  void TearDown() override {
    clear_table();
    _shmc = saved_;
  }

  // A node record and vhost_count virtual-host records, all zero, installed as _shmc's view.
  void make_image(int vhost_count) {
    node_ = std::make_unique<node_info_t>();
    std::memset(node_.get(), 0, sizeof(node_info_t));
    node_->vhost_count = vhost_count;
    vhosts_.assign(static_cast<size_t>(vhost_count), vhost_info_t{});
    for (vhost_info_t &v : vhosts_) std::memset(&v, 0, sizeof v);
    _shmc.node = node_.get();
    // An empty list gives a null pointer, as the real view does for a kind without records. The
    // pointers stay valid only until the next make_image call replaces the node and refills the
    // vector, so records are filled in after it.
    _shmc.vhost = vhosts_.empty() ? nullptr : vhosts_.data();
  }
  // A template because the node and virtual-host records are separate types that share these three
  // field names. The names are copied without a length check, so they must fit the arrays. Setting
  // check_url to 1 here means a test that wants another value must write it afterwards.
  template <typename R>
  static void set_pair(R &rec, const char *from, const char *to) {
    rec.check_url = 1;
    std::strcpy(rec.check_url_from, from);
    std::strcpy(rec.check_url_to, to);
  }

  // The two calls take the pair in opposite orders: apr_iconv_open wants the target first, the
  // table wants the source first. Once added, the handle belongs to the table and clear_table
  // closes it. A failed ASSERT leaves only this helper, not the calling test.
  void open_pair(const char *from, const char *to) {
    apr_iconv_t h = nullptr;
    ASSERT_EQ(apr_iconv_open(to, from, &h), 0) << "iconv knows " << from << " to " << to;
    ASSERT_EQ(add_iconv_handle(from, to, h), 1);
  }

  // Copied while the fixture is being constructed, which is before SetUp and before any make_image
  // call can change _shmc.
  shm_config_t saved_ = _shmc;
  std::unique_ptr<node_info_t> node_;
  std::vector<vhost_info_t> vhosts_;
};

TEST_F(CharsetTest, IconvLayerConvertsResetsAndReportsErrors) {
  apr_iconv_t h = nullptr;
  EXPECT_EQ(apr_iconv_open("UTF-8", "NO-SUCH-CHARSET", &h), EINVAL);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(apr_iconv_open("UTF-8", "EUC-KR", &h), 0);
  // B0 A1 is one EUC-KR character, U+AC00, which takes the three bytes EA B0 80 in UTF-8. With the
  // plain z, 3 input bytes become 4 output bytes.
  const char in[] = "\xb0\xa1z";
  const char *ip = in;
  size_t inleft = 3;
  char out[16];
  char *op = out;
  size_t outleft = sizeof out;
  size_t translated = 0;
  EXPECT_EQ(apr_iconv(h, nullptr, nullptr, nullptr, nullptr, &translated), 0) << "a null input resets";
  EXPECT_EQ(apr_iconv(h, &ip, &inleft, &op, &outleft, &translated), 0);
  EXPECT_EQ(inleft, 0u);
  // The 3 counts input bytes: the output has 4 bytes and 2 characters, so neither of those could
  // be meant.
  EXPECT_EQ(translated, 3u);
  EXPECT_EQ(std::string(out, op), "\xea\xb0\x80z");

  const char bad[] = "\xff\xff";
  // Only the input is set up again. The output continues after the 4 bytes already written, with
  // 12 of 16 left, so a lack of room cannot be the cause of the error.
  ip = bad;
  inleft = 2;
  EXPECT_EQ(apr_iconv(h, &ip, &inleft, &op, &outleft, &translated), EILSEQ);
  EXPECT_EQ(inleft, 2u) << "nothing of an invalid sequence is consumed";
  EXPECT_EQ(apr_iconv_close(h), 0);
}

TEST_F(CharsetTest, OneConverterPerDistinctPair) {
  make_image(3);
  set_pair(*node_, "EUC-KR", "UTF-8");
  for (vhost_info_t &v : vhosts_) set_pair(v, "EUC-KR", "UTF-8");
  ASSERT_EQ(init_checkurl(), 0);
  EXPECT_EQ(checkurl_iconv_cnt, 1) << "the node and three virtual hosts share one converter";
  EXPECT_NE(get_iconv_handle("EUC-KR", "UTF-8"), nullptr);
  EXPECT_EQ(get_iconv_handle("UTF-8", "EUC-KR"), nullptr) << "pairs are directed";
  EXPECT_EQ(get_iconv_handle("EUC-KR", "UTF-16"), nullptr);
}

TEST_F(CharsetTest, OnlyRecordsThatSetCheckUrlOpenConverters) {
  make_image(2);
  set_pair(vhosts_[1], "ISO-8859-1", "UTF-8");
  set_pair(vhosts_[0], "EUC-KR", "UTF-8");
  // This has to follow set_pair, which writes 1 into the same field.
  vhosts_[0].check_url = -1;  // not set: the names alone do not count
  node_->check_url = 0;
  // The unknown charset acts as a tripwire: if init_checkurl tried to open the node's pair despite
  // check_url being 0, it would fail instead of returning 0.
  std::strcpy(node_->check_url_from, "NO-SUCH-CHARSET");
  ASSERT_EQ(init_checkurl(), 0);
  EXPECT_EQ(checkurl_iconv_cnt, 1);
  EXPECT_NE(get_iconv_handle("ISO-8859-1", "UTF-8"), nullptr);
  EXPECT_EQ(get_iconv_handle("EUC-KR", "UTF-8"), nullptr);
}

TEST_F(CharsetTest, LowerCaseCharsetNamesOpen) {
  // The compiler stores the names lower-cased.
  make_image(0);
  set_pair(*node_, "euc-kr", "utf-8");
  // The converter comes from init_checkurl and not from open_pair, so this test runs the whole
  // path from a configured record to a rewritten line. The conversion asks for the pair in the
  // same lower-case spelling, so nothing here depends on how the lookup treats case.
  ASSERT_EQ(init_checkurl(), 0);
  std::string line = "GET /%B0%A1/x.html HTTP/1.1";
  char dest[256];
  ASSERT_EQ(convert_request_line_charset(line.data(), static_cast<int>(line.size()), dest, sizeof dest, "euc-kr",
                                         "utf-8"),
            0);
  EXPECT_STREQ(dest, "GET /%EA%B0%80/x.html HTTP/1.1");
}

TEST_F(CharsetTest, StartupFailuresAreFatal) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> vhost_pairs;
    const char *failing;  // expected message
  };
  // The node record stays zero and takes no part, so the virtual hosts alone decide the order. In
  // the first case the second host names a charset iconv does not know. In the second, two
  // distinct pairs have filled the table when SHIFT_JIS arrives, and a full table is reported with
  // the same message as a failed open.
  const Case cases[] = {
      {"unknown charset", {{"EUC-KR", "UTF-8"}, {"NO-SUCH-CHARSET", "UTF-8"}},
       "[COM-00203] Failed to initialize charset conversion from NO-SUCH-CHARSET to UTF-8. "},
      {"third distinct pair", {{"EUC-KR", "UTF-8"}, {"ISO-8859-1", "UTF-8"}, {"SHIFT_JIS", "UTF-8"}},
       "[COM-00203] Failed to initialize charset conversion from SHIFT_JIS to UTF-8. "},
  };
  for (const Case &c : cases) {
    // SetUp runs once per test and not once per case, so the converters left open by the previous
    // case are closed here.
    clear_table();
    make_image(static_cast<int>(c.vhost_pairs.size()));
    for (size_t i = 0; i < c.vhost_pairs.size(); ++i)
      set_pair(vhosts_[i], c.vhost_pairs[i].first, c.vhost_pairs[i].second);
    ovtest::StdoutCapture cap;
    int rc = init_checkurl();
    std::string out = cap.take();
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_NE(out.find(c.failing), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(get_iconv_handle("EUC-KR", "UTF-8"), nullptr) << c.name << ": earlier converters stay open";
  }
}

TEST_F(CharsetTest, AddIconvHandleKeepsTheFirstEntry) {
  apr_iconv_t a = nullptr;
  apr_iconv_t b = nullptr;
  ASSERT_EQ(apr_iconv_open("UTF-8", "EUC-KR", &a), 0);
  ASSERT_EQ(apr_iconv_open("UTF-8", "EUC-KR", &b), 0);
  EXPECT_EQ(add_iconv_handle("EUC-KR", "UTF-8", a), 1);
  // A refused handle stays with the caller, which is why b is closed at the end of the test while
  // a is left for clear_table. Closing a here as well would close it twice.
  EXPECT_EQ(add_iconv_handle("EUC-KR", "UTF-8", b), 0);
  EXPECT_EQ(get_iconv_handle("EUC-KR", "UTF-8"), a);
  EXPECT_EQ(checkurl_iconv_cnt, 1);
  apr_iconv_close(b);
}

struct ConvCase {
  const char *name;
  std::string line;
  // 0 means dest holds the new line. -2 means there is nothing to do, either because the path has
  // no non-ASCII byte or because no converter is open for the pair. -1 means the line is malformed
  // or cannot be converted.
  int rc;
  const char *want;  // for rc 0
};

TEST_F(CharsetTest, ConvertRequestLines) {
  open_pair("EUC-KR", "UTF-8");
  // The converted range begins at the first non-ASCII byte, raw or escaped, and ends at a blank, a
  // query or a fragment. In "/a%20b/%B0%A1" it starts at %B0, so %20 is copied as it stands.
  // Inside the range %2F stays escaped, since decoding it would add a path separator. A malformed
  // escape gives -1 even when it comes before the range.
  const ConvCase cases[] = {
      {"escaped legacy bytes", "GET /%B0%A1/x.html HTTP/1.1", 0, "GET /%EA%B0%80/x.html HTTP/1.1"},
      {"lower-case escapes", "GET /%b0%a1/x.html HTTP/1.1", 0, "GET /%EA%B0%80/x.html HTTP/1.1"},
      {"raw legacy bytes", "GET /\xb0\xa1.html HTTP/1.1", 0, "GET /%EA%B0%80.html HTTP/1.1"},
      {"%2F inside the range stays", "GET /%B0%A1%2F%B0%A1 HTTP/1.1", 0, "GET /%EA%B0%80%2F%EA%B0%80 HTTP/1.1"},
      {"ASCII before the range stays", "GET /a%20b/%B0%A1 HTTP/1.1", 0, "GET /a%20b/%EA%B0%80 HTTP/1.1"},
      {"query and fragment untouched", "GET /%B0%A1?q=%B0%A1#%B0%A1 HTTP/1.1", 0,
       "GET /%EA%B0%80?q=%B0%A1#%B0%A1 HTTP/1.1"},
      {"leading blanks kept", "  GET  /%B0%A1 HTTP/1.0", 0, "  GET  /%EA%B0%80 HTTP/1.0"},
      {"no protocol", "GET /%B0%A1", 0, "GET /%EA%B0%80"},
      {"all ASCII", "GET /a/b.html HTTP/1.1", -2, nullptr},
      {"only escapes below %80", "GET /a%20b%7E HTTP/1.1", -2, nullptr},
      {"non-ASCII only in the query", "GET /a?%B0%A1 HTTP/1.1", -2, nullptr},
      {"malformed escape before non-ASCII", "GET /%G1/%B0%A1 HTTP/1.1", -1, nullptr},
      {"malformed escape after non-ASCII", "GET /%B0%A1/%G1 HTTP/1.1", -1, nullptr},
      {"escape cut by the end", "GET /%B", -1, nullptr},
      {"invalid sequence", "GET /%FF%FF HTTP/1.1", -1, nullptr},
      {"incomplete sequence", "GET /%B0 HTTP/1.1", -1, nullptr},
      {"no uri", "GET", -1, nullptr},
      {"only blanks", "   ", -1, nullptr},
  };
  for (const ConvCase &c : cases) {
    char dest[CHECKURL_WORK_SIZE];
    std::strcpy(dest, "untouched");
    ovtest::StdoutCapture quiet;
    int rc = convert_request_line_charset(c.line.data(), static_cast<int>(c.line.size()), dest, sizeof dest,
                                          "EUC-KR", "UTF-8");
    quiet.take();
    EXPECT_EQ(rc, c.rc) << c.name;
    // The expected text is null for the failing cases, and a wrong return code has already been
    // reported, so dest is compared only when both codes are 0.
    if (c.rc == 0 && rc == 0) {
      EXPECT_STREQ(dest, c.want) << c.name;
    }
  }
}

TEST_F(CharsetTest, ConversionErrorsAreLoggedAtDebug) {
  open_pair("EUC-KR", "UTF-8");
  std::string line = "GET /%FF%FF HTTP/1.1";
  char dest[256];
  ovtest::StdoutCapture cap;
  EXPECT_EQ(convert_request_line_charset(line.data(), static_cast<int>(line.size()), dest, sizeof dest, "EUC-KR",
                                         "UTF-8"),
            -1);
  std::string out = cap.take();
  // The search stops at "error=" because the number after it is an errno value, which differs
  // between platforms.
  EXPECT_NE(out.find("[COM-00205] Failed to convert charset. error="), std::string::npos) << out;
}

TEST_F(CharsetTest, NoConverterForThePairGivesMinusTwo) {
  open_pair("EUC-KR", "UTF-8");
  std::string line = "GET /%B0%A1 HTTP/1.1";
  char dest[256];
  // The path does hold non-ASCII bytes, so the -2 can only come from the missing SHIFT_JIS pair
  // and not from a line with nothing to convert.
  EXPECT_EQ(convert_request_line_charset(line.data(), static_cast<int>(line.size()), dest, sizeof dest,
                                         "SHIFT_JIS", "UTF-8"),
            -2);
}

TEST_F(CharsetTest, LengthAndDestinationLimits) {
  open_pair("ISO-8859-1", "UTF-8");
  // Large enough that it never decides the 16,380-byte cases below: the longest line there grows
  // to 16,399 characters and a NUL.
  char dest[20000];
  // Only the given length of the line counts.
  std::string line = "GET /\xe9 HTTP/1.1 trailing";
  // 11 bytes cover "GET /", the one byte E9 and " HTTP", so the result ends there and "/1.1
  // trailing" is never read.
  ASSERT_EQ(convert_request_line_charset(line.data(), 11, dest, sizeof dest, "ISO-8859-1", "UTF-8"), 0);
  EXPECT_STREQ(dest, "GET /%C3%A9 HTTP");

  // The destination must hold the whole new line and its NUL.
  std::string small = "GET /\xe9 HTTP/1.1";
  const std::string want = "GET /%C3%A9 HTTP/1.1";
  // The new line has 20 characters: 5 before the escapes, 6 for %C3%A9 and 9 after. A size of 20
  // leaves no place for the NUL and is refused, while 21 is just enough.
  EXPECT_EQ(convert_request_line_charset(small.data(), static_cast<int>(small.size()), dest,
                                         static_cast<int>(want.size()), "ISO-8859-1", "UTF-8"),
            -1);
  EXPECT_EQ(convert_request_line_charset(small.data(), static_cast<int>(small.size()), dest,
                                         static_cast<int>(want.size() + 1), "ISO-8859-1", "UTF-8"),
            0);
  EXPECT_EQ(std::string(dest), want);

  // At most 16,380 bytes are collected from the start of the conversion.
  std::string fits = "GET /\xe9" + std::string(16379, 'a') + " HTTP/1.1";
  std::string too_long = "GET /\xe9" + std::string(16380, 'a') + " HTTP/1.1";
  // E9 and 16,379 letters make exactly 16,380 collected bytes. One more letter makes 16,381 and
  // gives -1. The method, the protocol and the growth of E9 into six characters do not count
  // towards this limit.
  EXPECT_EQ(convert_request_line_charset(fits.data(), static_cast<int>(fits.size()), dest, sizeof dest,
                                         "ISO-8859-1", "UTF-8"),
            0);
  EXPECT_EQ(convert_request_line_charset(too_long.data(), static_cast<int>(too_long.size()), dest, sizeof dest,
                                         "ISO-8859-1", "UTF-8"),
            -1);
}

}  // namespace
