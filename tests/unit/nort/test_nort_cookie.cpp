// Cookie values as services build and read them: URL coding, Set-Cookie of versions 0 and 1,
// and the named cookie of a Cookie header, bad headers included.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "nort.h"
#include "nort_test_program.h"

namespace {

TEST(NortCookie, UrlCoding) {
  struct row {
    const char *plain, *coded;
  } rows[] = {
      {"a b/c", "a+b%2fc"},
      {"-_~", "%2d%5f%7e"},
      {"x.y@Z9", "x.y@Z9"},
      {"\xff", "%ff"},
      {"", ""},
  };
  for (const row &r : rows) {
    EXPECT_EQ(nort_cookie_encode(r.plain), r.coded) << r.plain;
    EXPECT_EQ(nort_cookie_decode(r.coded), r.plain) << r.coded;
  }
  // Incomplete escapes stay as they are and nothing past the text is read.
  EXPECT_EQ(nort_cookie_decode("100%"), "100%");
  EXPECT_EQ(nort_cookie_decode("%4"), "%4");
  EXPECT_EQ(nort_cookie_decode("%zz+%41"), "%zz A");
}

TEST(NortCookie, SetCookieValues) {
  char name[] = "id", value[] = "a b", comment[] = "x", path[] = "/", domain[] = "example.org";
  const time_t now = 1700000000;  // Tue, 14-Nov-2023 22:13:20 GMT
  struct row {
    const char *what;
    cookie_t c;
    const char *want;
  } rows[] = {
      {"version 1 with comment, max-age and path", {name, value, nullptr, path, comment, 60, 1, 0},
       "id=a+b; Version=\"1\"; Comment=\"x\"; Max-Age=\"60\"; Path=/"},
      {"version 0 with max-age 0: expires now", {name, value, nullptr, nullptr, nullptr, 0, 0, 0},
       "id=a+b; expires=Tue, 14-Nov-2023 22:13:20 GMT"},
      {"version 0 ignores the comment", {name, value, domain, nullptr, comment, -1, 0, 1},
       "id=a+b; Domain=example.org; Secure"},
      {"version 1 without max-age", {name, value, nullptr, nullptr, nullptr, -1, 1, 0}, "id=a+b; Version=\"1\""},
  };
  for (const row &r : rows) {
    std::string got;
    ASSERT_EQ(nort_cookie_build(r.c, now, &got), 1) << r.what;
    EXPECT_EQ(got, r.want) << r.what;
  }
  // A value that would not fit the 4,352-byte buffer is refused rather than cut.
  std::string big(4340, 'v');
  cookie_t c{name, big.data(), nullptr, nullptr, nullptr, -1, 0, 0};
  std::string got;
  EXPECT_EQ(nort_cookie_build(c, now, &got), 1);
  big.append(20, 'v');
  c.value = big.data();
  EXPECT_EQ(nort_cookie_build(c, now, &got), -1);
}

TEST(NortCookie, Parse) {
  struct row {
    const char *header, *name;
    int ret;
    const char *value, *path, *domain;
    int version;
  } rows[] = {
      {"$Version=\"1\"; id=\"a%20b\"; $Path=\"/app\"", "id", 1, "a b", "/app", "", 1},
      {"a=1; ID=x", "id", 1, "x", "", "", 0},                 // names match without case
      {"id=1; $Path=/p; $Domain=d; b=2", "id", 1, "1", "/p", "d", 0},
      {"$Path=/early; id=1", "id", 1, "1", "", "", 0},         // attributes before the cookie are not its own
      {"x=1; $Version=1; id=\"q\"", "id", 1, "\"q\"", "", "", 0},  // $Version counts only first
      {"  id = v w ;b=2", "id", 1, "v w", "", "", 0},
      {"a b=1", "a b", -6, "", "", "", 0},                     // the wanted name is encoded first
      {"a+b=1", "a b", 1, "1", "", "", 0},
      {"a=; id=1", "id", -4, "", "", "", 0},                   // an empty pair ends the search
      {"=1; id=1", "id", -4, "", "", "", 0},
      {"id", "id", -4, "", "", "", 0},                         // no '='
      {"a=1; b=2", "id", -6, "", "", "", 0},
      {"idx=1", "id", -6, "", "", "", 0},
      {"", "id", -6, "", "", "", 0},
  };
  for (const row &r : rows) {
    nort_cookie_found f;
    EXPECT_EQ(nort_cookie_parse(r.header, r.name, &f), r.ret) << r.header;
    if (r.ret != 1) continue;
    EXPECT_EQ(f.name, r.name) << r.header;
    EXPECT_EQ(f.value, r.value) << r.header;
    EXPECT_EQ(f.path, r.path) << r.header;
    EXPECT_EQ(f.domain, r.domain) << r.header;
    EXPECT_EQ(f.version, r.version) << r.header;
  }
}

}  // namespace
