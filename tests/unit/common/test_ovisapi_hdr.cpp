// ISAPI header call-backs and the request editor, on request packets as the reader builds them.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "test_ovisapi_fixture.h"

namespace {

using namespace isapi_test;

const char kRequest[] =
    "GET /index.html HTTP/1.1\r\n"
    "Host: www.example:8080\r\n"
    "Accept: text/html\r\n"
    "If-None-Match: \"abc\"\r\n"
    "X-Trace: one\r\n"
    "\r\n";

struct Call {
  BOOL ok;
  int err;
  DWORD size;
  std::string value;
};

Call get(fake_filter &f, const char *name, DWORD size) {
  std::string buf(static_cast<size_t>(size > 0 ? size : 1), '\x7f');
  DWORD s = size;
  errno = 0;
  BOOL ok = filtGetHeader(&f.ctx, const_cast<char *>(name), buf.data(), &s);
  return {ok, errno, s, ok ? std::string(buf.c_str()) : ""};
}

BOOL set(fake_filter &f, const char *name, const char *value) {
  errno = 0;
  return filtSetHeader(&f.ctx, const_cast<char *>(name), const_cast<char *>(value));
}

BOOL add(fake_filter &f, const char *name, const char *value) {
  errno = 0;
  return filtAddHeader(&f.ctx, const_cast<char *>(name), const_cast<char *>(value));
}

std::string rqline(kivc_t *c) { return str(c->rhp, rq(c->rhp)->rqline); }

TEST(IsapiGetHeader, TableOfNamesAndBufferSizes) {
  struct Row {
    const char *name;
    DWORD size;
    BOOL ok;
    int err;
    DWORD size_after;
    const char *value;
  } rows[] = {
      {"Host", 16, FALSE, ENOMEM, 17, ""},                    // exactly the value's length: one short
      {"Host", 17, TRUE, 0, 17, "www.example:8080"},         // one byte more fits
      {"Host:", 64, TRUE, 0, 17, "www.example:8080"},        // a trailing colon names the same header
      {"host", 64, TRUE, 0, 17, "www.example:8080"},         // header names ignore case
      {"Cookie", 64, FALSE, EINVAL, 0, ""},                  // absent
      {"X-Trace", 64, TRUE, 0, 4, "one"},                    // an other header
      {"version", 64, TRUE, 0, 9, "HTTP/1.1"},
      {"version", 8, FALSE, ENOMEM, 9, ""},
      {"method", 64, TRUE, 0, 4, "GET"},
      {"url", 64, TRUE, 0, 12, "/index.html"},
      // A short buffer is reported with the size needed, as for every other name, instead of a
      // silently shortened URL.
      {"url", 5, FALSE, ENOMEM, 12, ""},
      {"Host", 0, FALSE, EINVAL, 0, ""},
  };
  for (const Row &row : rows) {
    auto c = make_conn(kRequest);
    fake_filter f(c.get());
    Call r = get(f, row.name, row.size);
    EXPECT_EQ(r.ok, row.ok) << row.name << " size " << row.size;
    if (!row.ok) {
      EXPECT_EQ(r.err, row.err) << row.name << " size " << row.size;
    }
    EXPECT_EQ(r.size, row.size_after) << row.name << " size " << row.size;
    EXPECT_EQ(r.value, row.value) << row.name << " size " << row.size;
  }
}

TEST(IsapiGetHeader, BodyGivesTheCarriedBytes) {
  auto c = make_conn("POST /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nab\x01yz");
  fake_filter f(c.get());
  char buf[16];
  DWORD size = sizeof buf;
  ASSERT_TRUE(filtGetHeader(&f.ctx, const_cast<char *>("body"), buf, &size));
  EXPECT_EQ(size, 6);
  EXPECT_EQ(std::string(buf, 5), std::string("ab\x01yz", 5));
}

TEST(IsapiHeaderCallbacks, RefusedOutsidePreprocHeadersAndForNullArguments) {
  auto c = make_conn(kRequest);
  fake_filter f(c.get(), SF_NOTIFY_AUTHENTICATION);
  Call r = get(f, "Host", 64);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.err, EINVAL);
  EXPECT_EQ(r.size, 0);
  EXPECT_FALSE(set(f, "Accept", "x"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(add(f, "Accept", "x"));
  EXPECT_EQ(errno, EINVAL);

  fake_filter g(c.get());
  EXPECT_FALSE(filtSetHeader(&g.ctx, nullptr, const_cast<char *>("x")));
  EXPECT_FALSE(filtSetHeader(nullptr, const_cast<char *>("Accept"), const_cast<char *>("x")));
  EXPECT_FALSE(filtAddHeader(&g.ctx, const_cast<char *>("Accept"), nullptr));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->shdr[KIVP_SHDR_ACCEPT]), "text/html") << "refused calls change nothing";
}

TEST(IsapiHeaderCallbacks, Http09RequestIsLeftAlone) {
  auto c = make_conn("GET /old\r\n");
  fake_filter f(c.get());
  const int used = c->rhp->svci.len;
  EXPECT_TRUE(set(f, "Accept", "text/plain"));
  EXPECT_TRUE(add(f, "X-New", "1"));
  EXPECT_EQ(c->rhp->svci.len, used) << "nothing appended for HTTP/0.9";
  Call r = get(f, "url", 64);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.size, 0);
}

TEST(IsapiSetHeader, MethodRewritesRequestLineAndKeepsBitsInStep) {
  auto c = make_conn("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  fake_filter f(c.get());
  const int old_line = rq(c->rhp)->rqline;
  ASSERT_TRUE(set(f, "method", "DELETE"));
  EXPECT_EQ(rqline(c.get()), "DELETE /a HTTP/1.1");
  EXPECT_NE(rq(c->rhp)->rqline, old_line) << "a longer method appends a new request line";
  EXPECT_EQ(c->method, 32);
  EXPECT_EQ(rq(c->rhp)->method, 32);

  const int line_at = rq(c->rhp)->rqline;
  ASSERT_TRUE(set(f, "method", "PUT"));
  EXPECT_EQ(rqline(c.get()), "PUT    /a HTTP/1.1") << "PUT, three blanks, then the rest from the old blank";
  EXPECT_EQ(rq(c->rhp)->rqline, line_at) << "a shorter method is rewritten in place";
  EXPECT_EQ(c->method, 16);
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->dhdr[0].value), "PUT") << "method is also stored as a header";

  EXPECT_FALSE(set(f, "method", "get"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(c->method, 16) << "a refused method changes nothing";
  expect_offsets_inside(c->rhp);
}

TEST(IsapiSetHeader, UrlSplitsPathParametersQueryAndFragment) {
  auto c = make_conn("GET /old?keep=1 HTTP/1.0\r\n\r\n");
  fake_filter f(c.get());
  ASSERT_TRUE(set(f, "url", "/x;p?q=1#f"));
  http_hdr *r = rq(c->rhp);
  EXPECT_EQ(str(c->rhp, r->uri[KIVP_URI_PATH]), "/x");
  EXPECT_EQ(str(c->rhp, r->uri[KIVP_URI_PATH_PARAMS]), "p");
  EXPECT_EQ(str(c->rhp, r->uri[KIVP_URI_QUERY]), "q=1");
  EXPECT_EQ(str(c->rhp, r->uri[KIVP_URI_FRAGMENT]), "f");
  EXPECT_EQ(rqline(c.get()), "GET /x;p?q=1#f HTTP/1.0");

  ASSERT_TRUE(set(f, "url", "/dir//sub/../%41.html"));
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->uri[KIVP_URI_PATH]), "/dir/A.html") << "decoded, slashes collapsed, .. resolved";
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->uri[KIVP_URI_QUERY]), "q=1") << "a slot the new value lacks keeps its contents";
  ASSERT_TRUE(set(f, "url", "/"));
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->uri[KIVP_URI_PATH]), "/");
  expect_offsets_inside(c->rhp);
}

TEST(IsapiSetHeader, UrlRefusals) {
  for (const char *bad : {"/a%2Fb", "relative", "/a%00b", "/../etc"}) {
    auto c = make_conn("GET /old HTTP/1.1\r\n\r\n");
    fake_filter f(c.get());
    EXPECT_FALSE(set(f, "url", bad)) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    EXPECT_EQ(str(c->rhp, rq(c->rhp)->uri[KIVP_URI_PATH]), "/old") << bad;
  }
  auto c = make_conn("GET /old HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  std::string longpath = "/" + std::string(8195, 'a');
  EXPECT_FALSE(set(f, "url", longpath.c_str())) << "a path over 8,195 bytes";
}

TEST(IsapiSetHeader, VersionKeepsProtocolNumberInStep) {
  struct Row {
    const char *value;
    BOOL ok;
    int protono;
    const char *line;
  } rows[] = {
      {"HTTP/1.0", TRUE, 0x10000, "GET /a HTTP/1.0"},
      {"HTTP/0.9", TRUE, 9, "GET /a HTTP/0.9"},
      {"HTTP/1.1", TRUE, 0x10001, "GET /a HTTP/1.1"},
      // An unsupported version is refused rather than stored as protocol number -1.
      {"HTTP/2.0", FALSE, 0x10001, "GET /a HTTP/1.1"},
      {"SPDY", FALSE, 0x10001, "GET /a HTTP/1.1"},
  };
  for (const Row &row : rows) {
    auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
    fake_filter f(c.get());
    EXPECT_EQ(set(f, "version", row.value), row.ok) << row.value;
    EXPECT_EQ(c->protono, row.protono) << row.value;
    EXPECT_EQ(rq(c->rhp)->protono, row.protono) << row.value;
    EXPECT_EQ(rqline(c.get()), row.line) << row.value;
  }
  auto c = make_conn("GET /a\r\n");
  c->protono = rq(c->rhp)->protono = 0x10000;  // a line without "HTTP/"
  fake_filter f(c.get());
  ASSERT_TRUE(set(f, "version", "HTTP/1.1"));
  EXPECT_EQ(rqline(c.get()), "GET /a HTTP/1.1");
}

TEST(IsapiSetHeader, SetReplacesAndAddJoins) {
  auto c = make_conn(kRequest);
  fake_filter f(c.get());
  ASSERT_TRUE(add(f, "Accept", "text/plain"));
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->shdr[KIVP_SHDR_ACCEPT]), "text/html, text/plain");
  ASSERT_TRUE(set(f, "Accept", "text/plain"));
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->shdr[KIVP_SHDR_ACCEPT]), "text/plain");
  ASSERT_TRUE(add(f, "x-trace", "two"));
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->dhdr[0].value), "one, two") << "other headers match without case";
  ASSERT_TRUE(add(f, "X-New:", "v"));
  EXPECT_EQ(rq(c->rhp)->dhcount, 2);
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->dhdr[1].key), "X-New");
  expect_offsets_inside(c->rhp);
}

TEST(IsapiSetHeader, DerivedFieldsFollowTheHeaders) {
  auto c = make_conn(kRequest);
  fake_filter f(c.get());
  ASSERT_TRUE(set(f, "If-None-Match", ""));
  EXPECT_EQ(rq(c->rhp)->flags & HTTP_HDR_IF_NONE_MATCH, 0) << "empty value clears the condition bit";
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->shdr[KIVP_SHDR_IF_NONE_MATCH]), "") << "the slot holds an empty string";
  ASSERT_TRUE(set(f, "If-Modified-Since", "Sat, 04 Jul 2020 04:05:20 GMT"));
  EXPECT_NE(rq(c->rhp)->flags & HTTP_HDR_IF_MODIFIED_SINCE, 0);
  ASSERT_TRUE(set(f, "If-Range", "\"x\""));
  EXPECT_NE(rq(c->rhp)->flags & HTTP_HDR_IF_RANGE, 0);

  ASSERT_TRUE(set(f, "Content-Length", "1234"));
  EXPECT_EQ(rq(c->rhp)->clen, 1234);
  EXPECT_EQ(c->rhp->clen, 1234);

  ASSERT_TRUE(set(f, "Connection", "close"));
  EXPECT_EQ(c->connection, 0x200);
  EXPECT_EQ(c->http_flags & 0x0f00, 0x200);
  EXPECT_EQ(rq(c->rhp)->flags & 0x0f00, 0x200);
  ASSERT_TRUE(set(f, "Connection", "keep-alive"));
  EXPECT_EQ(c->connection, 0x100);
  EXPECT_EQ(rq(c->rhp)->flags & 0x0f00, 0x100);
  ASSERT_TRUE(set(f, "Connection", "Upgrade"));
  EXPECT_EQ(c->connection, 0);
  EXPECT_EQ(rq(c->rhp)->flags & 0x0f00, 0);

  ASSERT_TRUE(set(f, "Host", "other.example:81"));
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->uri[KIVP_URI_HOST]), "other.example");
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->shdr[KIVP_SHDR_HOST]), "other.example:81");
  expect_offsets_inside(c->rhp);
}

TEST(IsapiSetHeader, BasicAuthorizationSetsCredentialsAndUser) {
  auto c = make_conn(kRequest);
  fake_filter f(c.get());
  // "  alice  :pa:ss" in Base64.
  ASSERT_TRUE(set(f, "Authorization", "Basic ICBhbGljZSAgOnBhOnNz"));
  http_hdr *r = rq(c->rhp);
  EXPECT_EQ(str(c->rhp, r->uri[KIVP_URI_AUTH_SCHEME]), "Basic");
  EXPECT_EQ(str(c->rhp, r->uri[KIVP_URI_USER]), "alice");
  EXPECT_EQ(str(c->rhp, r->uri[KIVP_URI_PASSWORD]), "pa:ss");
  EXPECT_STREQ(kivc_user(c.get()), "alice");

  // A 40-character user name is cut to 31 in the connection.
  ASSERT_TRUE(set(f, "Authorization",
                  "Basic YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYTpwdw=="));
  EXPECT_EQ(std::string(kivc_user(c.get())), std::string(31, 'a'));
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->uri[KIVP_URI_USER]), std::string(40, 'a'));
  EXPECT_FALSE(set(f, "Authorization", "Basic")) << "no first word can be taken";
  expect_offsets_inside(c->rhp);
}

TEST(IsapiSetHeader, GrowingThePacketMovesItAndKeepsEverything) {
  auto c = make_conn(kRequest, false);
  // Start from a nearly full packet so that the next store must reallocate.
  header_t *small = make_request(kRequest, 1600);
  OVMEM_FREE(c->rhp);
  c->rhp = small;
  fake_filter f(c.get());
  const std::string big(3000, 'v');
  ASSERT_TRUE(set(f, "X-Big", big.c_str()));
  EXPECT_GE(c->rhp->asize, c->rhp->svci.len);
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->dhdr[1].value), big);
  EXPECT_EQ(str(c->rhp, rq(c->rhp)->shdr[KIVP_SHDR_HOST]), "www.example:8080");
  EXPECT_EQ(rq(c->rhp)->used, 0) << "used stays 0: svci.len alone counts the packet";
  expect_offsets_inside(c->rhp);
}

TEST(IsapiSetHeader, SixtyFirstOtherHeaderIsRefused) {
  auto c = make_conn(kRequest);
  fake_filter f(c.get());
  for (int i = rq(c->rhp)->dhcount; i < HTTP_HDR_DHDR_MAX; ++i)
    ASSERT_TRUE(add(f, ("X-H" + std::to_string(i)).c_str(), "v")) << i;
  EXPECT_FALSE(add(f, "X-One-Too-Many", "v"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rq(c->rhp)->dhcount, HTTP_HDR_DHDR_MAX);
}

TEST(IsapiSetHeader, NoRequestMessageIsAFailureNotSuccess) {
  auto c = make_conn(kRequest);
  fake_filter f(c.get());
  header_t *keep = c->rhp;
  c->rhp = nullptr;
  EXPECT_EQ(setreqhdr(c.get(), "Accept", "x"), -1);
  EXPECT_FALSE(set(f, "Accept", "x"));
  EXPECT_EQ(errno, EINVAL);
  c->rhp = keep;
}

}  // namespace
