// The response-header list an HTTP/1-style reply head becomes: ":status" first, names lower-cased,
// values with or without a blank after the colon, hop-by-hop fields left out, at most 50 lines.
#include <gtest/gtest.h>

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
