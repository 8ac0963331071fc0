// The response-header list an HTTP/1-style reply head becomes: ":status" first, names lower-cased,
// values with or without a blank after the colon, hop-by-hop fields left out, at most 50 lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "h2/kiv_h2.h"

namespace {

std::string listed(const std::string &head, int *count) {
  std::string buf = head;
  h2_nv list[H2_RESPONSE_FIELDS];
  *count = parse_headers(buf.data(), static_cast<int>(buf.size()), list);
  std::string out;
  for (int i = 0; i < *count; ++i)
    out += std::string(list[i].name, list[i].nlen) + "=" + std::string(list[i].value, list[i].vlen) + ";";
  return out;
}

TEST(KivH2Reply, ResponseHeaderList) {
  struct Row {
    const char *name;
    std::string head;
    int count;
    const char *want;
  } rows[] = {
      {"status and fields", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nETag: \"x\"\r\n\r\n", 3,
       ":status=200;content-type=text/html;etag=\"x\";"},
      {"value without a blank keeps its first character", "HTTP/1.1 404 Not Found\r\nX-A:b\r\n\r\n", 2,
       ":status=404;x-a=b;"},
      {"hop-by-hop fields left out",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nKeep-Alive: timeout=5\r\nTransfer-Encoding: chunked\r\n"
       "Upgrade: h2c\r\nProxy-Connection: x\r\nConnection-Extra: y\r\nServer: s\r\n\r\n",
       2, ":status=200;server=s;"},
      {"no status digits", "HTTP/1.1 OK\r\n\r\n", -1, ""},
      {"line without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", -1, ""},
      {"status line without CR LF", "HTTP/1.1 200 OK", -1, ""},
  };
  for (const Row &r : rows) {
    int n = 0;
    const std::string got = listed(r.head, &n);
    EXPECT_EQ(n, r.count) << r.name;
    if (r.count > 0) {
      EXPECT_EQ(got, r.want) << r.name;
    }
  }
}

TEST(KivH2Reply, LineEndIsTheFirstCrLf) {
  struct Row {
    std::string text;
    int want;
  } rows[] = {
      {"", -1},         {"\r", -1},          {"\n", -1},       {"\r\n", 0},     {"ab\r\n", 2},
      {"ab\r", -1},     {"a\rb\r\n", 3},     {"a\n\r\n", 2},   {"\r\r\n", 1},  {"ab\r\ncd\r\n", 2},
      {"a\r\r\r", -1}, {std::string("a\0\r\n", 4), 2},
  };
  for (const Row &r : rows) {
    // Bytes past the given length are never looked at: a CR LF right behind it is no line end.
    const std::string held = r.text + "\r\n";
    EXPECT_EQ(response_headers_getline(held.data(), static_cast<int>(r.text.size())), r.want) << "'" << r.text << "'";
  }
}

TEST(KivH2Reply, HeadEndsAtTheFirstEmptyLine) {
  struct Row {
    std::string text;
    int from;
    int want;
  } rows[] = {
      {"", 0, -1},
      {"\r\n\r", 0, -1},
      {"\r\n\r\n", 0, 4},
      {"HTTP/1.1 200 OK\r\n\r\n", 0, 19},
      {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody\r\n\r\n", 0, 25},
      {"A: 1\r\r\n\r\n", 0, 9},     // a lone CR before the line end
      {"A: 1\r\n\r\r\n\r\n", 0, 11},  // CR LF CR not followed by LF
      {"A: 1\n\r\n", 0, -1},        // a bare LF ends no line
      {"A: 1\r\nB: 2\r\n", 0, -1},  // no empty line
      {std::string("A\0\r\n\r\n", 6), 0, 6},
      // From the CR LF that ends a line on, as after a stored block: that CR LF counts, and an
      // empty line before from does not.
      {"S\r\nB: 1\r\n\r\n", 7, 11},
      {"S\r\n\r\nB: 1\r\n\r\n", 3, 13},
  };
  for (const Row &r : rows) {
    // Bytes past the given length are never looked at: an empty line right behind it is none.
    const std::string held = r.text + "\r\n\r\n";
    EXPECT_EQ(h2_head_end(held.data(), r.from, static_cast<int>(r.text.size())), r.want) << "'" << r.text << "' from " << r.from;
  }
}

// Joined texts are whole and NUL-terminated on both sides of the stack buffer's edge, and one
// may be written to (the header parser lower-cases names in place).
TEST(KivH2Reply, JoinedTextsAreWholeAtEverySize) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{1020}, size_t{1021}, size_t{1022}, size_t{1023},
                         size_t{1024}, size_t{5000}}) {
    const std::string name(n / 2, 'n'), value(n - n / 2, 'v');
    h2_joined j{name, ": ", value};
    ASSERT_EQ(j.size(), n + 2) << n;
    EXPECT_EQ(std::string(j.data()), name + ": " + value) << n;
    EXPECT_EQ(j.data()[j.size()], '\0') << n;
    j.data()[0] = 'X';
    EXPECT_EQ(j.data()[0], 'X');
  }
  h2_joined none{};
  EXPECT_EQ(none.size(), 0U);
  EXPECT_STREQ(none.data(), "");
}

TEST(KivH2Reply, FiftyHeaderLinesAtMost) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 50; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  int n = 0;
  listed(head + "\r\n", &n);
  EXPECT_EQ(n, 51);
  listed(head + "X-50: v\r\n\r\n", &n);
  EXPECT_EQ(n, -1);
}

}  // namespace
