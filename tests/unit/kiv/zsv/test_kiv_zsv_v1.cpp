// OZP version 1 requests: the record images engines parse, the URI and version rules, the
// hidden path, the headers only the handler may fill, and values the length field cannot state.
#include <sys/socket.h>
#include <unistd.h>

#include "zsv_fixture.h"

namespace zsvtest {
namespace {

// Reads svci.len bytes, not up to a NUL, so a body with zero bytes in it comes back whole. The
// pointer must not be null, so the tests assert the conversion first.
std::string body_of(const header_t *out) { return std::string(reinterpret_cast<const char *>(out + 1), out->svci.len); }

// The value of the first record with this letter (and, for E/H, this name), or "<none>".
std::string record(const std::string &b, char letter, const std::string &name = "") {
  size_t at = 0;
  // A record is four decimal digits, a letter and the value, and the digits count the value only:
  // "0008PHTTP/1.1" takes 5 + 8 = 13 bytes. The walk stops at the "0000" end mark, so request body
  // bytes behind it are not taken for records.
  while (at + 4 <= b.size() && b.compare(at, 4, "0000") != 0) {
    const int len = std::stoi(b.substr(at, 4));
    const std::string v = b.substr(at + 5, static_cast<size_t>(len));
    // The TAB is part of the comparison, so a name that is only the beginning of a longer one does
    // not match. Letter case has to match too.
    if (b[at + 4] == letter && (name.empty() || v.compare(0, name.size() + 1, name + "\t") == 0))
      return name.empty() ? v : v.substr(name.size() + 1);
    at += 5 + static_cast<size_t>(len);
  }
  return "<none>";
}

// Frees the converted packet even when an ASSERT leaves the test early. A refused conversion gives
// null, which is skipped. Do not copy it: both copies would free the same packet.
struct Owned {
  header_t *hp;
  ~Owned() {
    if (hp != nullptr) OVMEM_FREE(hp);
  }
};

class V1 : public Convert {};

TEST_F(V1, GetMatchesTheGoldenImage) {
  Request r(OV_METHOD_GET, "/app/hello", "a=1");
  golden_request(r);
  Owned out{transform_to_zsv_format(client.get(), r.hp)};
  ASSERT_NE(out.hp, nullptr);
  EXPECT_EQ(body_of(out.hp), golden_text("zsv_v1_get.txt"));
  EXPECT_EQ(out.hp->magic, OV_MAGIC);
  EXPECT_EQ(out.hp->clid, r.hp->clid) << "the native header travels with the records";
}

TEST_F(V1, PostCarriesItsBodyAfterTheEndMark) {
  Request r(OV_METHOD_POST, "/app/form");
  r.rqline("POST /app/form HTTP/1.1");
  r.shdr(KIVP_SHDR_CONTENT_LENGTH, "7");
  r.shdr(KIVP_SHDR_CONTENT_TYPE, "application/x-www-form-urlencoded");
  r.shdr(KIVP_SHDR_HOST, "www.example.com");
  // body() also sets the packet's clen, here to strlen("a=b&c=d") = 7, the number the
  // Content-Length header states.
  r.body("a=b&c=d");
  Owned out{transform_to_zsv_format(client.get(), r.hp)};
  ASSERT_NE(out.hp, nullptr);
  EXPECT_EQ(body_of(out.hp), golden_text("zsv_v1_post.txt"));
  EXPECT_EQ(out.hp->clen, 7);
}

TEST_F(V1, RequestUriAndVersionRules) {
  struct Case {
    const char *what;
    const char *rqline;
    int hostinfo;  // absolute request URI
    int flags;     // request flags
    int protono;
    const char *r, *p;
  } cases[] = {
      {"origin form", "GET /app/hello?a=1 HTTP/1.1", 0, 0, HTTP_PROTO_11, "/app/hello?a=1", "HTTP/1.1"},
      {"absolute URI loses scheme and host", "GET http://h:81/a/b?x=1 HTTP/1.1", 1, 0, HTTP_PROTO_11, "/a/b?x=1",
       "HTTP/1.1"},
      {"absolute URI without path", "GET http://h:81 HTTP/1.1", 1, 0, HTTP_PROTO_11, "/", "HTTP/1.1"},
      {"re-issued request takes its current path", "GET /old HTTP/1.1", 0, 0x400000, HTTP_PROTO_11, "/app/hello?a=1",
       "HTTP/1.1"},
      {"HTTP/2 goes out as 1.1", "GET /app/hello?a=1 HTTP/2.0", 0, 0, HTTP_PROTO_20, "/app/hello?a=1", "HTTP/1.1"},
      {"HTTP/1.0 stays 1.0", "GET /app/hello?a=1 HTTP/1.0", 0, 0, HTTP_PROTO_10, "/app/hello?a=1", "HTTP/1.0"},
  };
  for (const Case &c : cases) {
    // Path and query are the same in all rounds. The re-issued case therefore shows that its R
    // value is joined from these two, "/app/hello" + "?" + "a=1", while its request line still
    // says "/old".
    Request r(OV_METHOD_GET, "/app/hello", "a=1");
    r.rqline(c.rqline);
    if (c.hostinfo) {
      r.uri(KIVP_URI_HOSTINFO, "h:81");
      r.uri(KIVP_URI_HOST, "h");
    }
    // ORed in, so flags the packet already has stay set.
    r.hp->svci.flags |= c.flags;
    // Replaces the HTTP_PROTO_11 that the Request constructor stored; the P record is expected to
    // follow this number.
    r.rec()->protono = c.protono;
    Owned out{transform_to_zsv_format(client.get(), r.hp)};
    ASSERT_NE(out.hp, nullptr) << c.what;
    const std::string b = body_of(out.hp);
    EXPECT_EQ(record(b, 'R'), c.r) << c.what;
    EXPECT_EQ(record(b, 'P'), c.p) << c.what;
    EXPECT_NE(b.find(std::string("0008P") + c.p), std::string::npos) << c.what << ": the P record's length is 8";
  }
}

TEST_F(V1, HiddenPathSendsNoBodyForGetPutDelete) {
  std::vector<uri_info_t> uris(1);
  memset(uris.data(), 0, sizeof(uri_info_t));
  strcpy(uris[0].uri, "/app");
  uris[0].match = 1;
  uris[0].use_hidden_path = 1;
  // The shared table only borrows the vector's storage, so pointer and count are reset at the end,
  // before the vector is destroyed. The urii of 0 selects this entry; Convert starts with -1, no
  // entry.
  _shmc.uri = uris.data();
  img.sys->uri_count = 1;
  client->urii = 0;
  // Both methods send the same headers and body against the same URI entry, so the method alone
  // decides whether the body goes out.
  for (int method : {OV_METHOD_PUT, OV_METHOD_POST}) {
    Request r(method, "/app/x");
    r.shdr(KIVP_SHDR_CONTENT_LENGTH, "7");
    r.body("a=b&c=d");
    Owned out{transform_to_zsv_format(client.get(), r.hp)};
    ASSERT_NE(out.hp, nullptr);
    const std::string b = body_of(out.hp);
    EXPECT_EQ(record(b, 'C'), "/app");
    if (method == OV_METHOD_PUT) {
      EXPECT_EQ(out.hp->clen, 0) << "PUT under UseHiddenPath";
      // The zero length belongs in the converted packet only; writing it into the source request
      // would lose the length of a body that is still there.
      EXPECT_EQ(r.hp->clen, 7) << "the kept request keeps its length";
      EXPECT_EQ(record(b, 'H', "Content-Length"), "<none>");
      EXPECT_EQ(b.substr(b.size() - 4), "0000") << "nothing after the end mark";
    } else {
      EXPECT_EQ(out.hp->clen, 7) << "POST is not hidden";
      EXPECT_EQ(b.substr(b.size() - 7), "a=b&c=d");
    }
  }
  _shmc.uri = nullptr;
  img.sys->uri_count = 0;
}

TEST_F(V1, RemoteUserOnlyAfterTheHandlerCheckedTheCredentials) {
  for (bool verified : {false, true}) {
    Request r(OV_METHOD_GET, "/app/x");
    r.uri(KIVP_URI_AUTH_SCHEME, "Basic");
    r.uri(KIVP_URI_USER, "alice");
    // The user name is in the packet in both rounds. Only this flag differs, so the REMOTE_USER
    // record must depend on the flag and not on a name being present; AUTH_TYPE goes out either
    // way.
    if (verified) r.hp->svci.flags |= KIVP_RQ_AUTH_DONE;
    Owned out{transform_to_zsv_format(client.get(), r.hp)};
    ASSERT_NE(out.hp, nullptr);
    const std::string b = body_of(out.hp);
    EXPECT_EQ(record(b, 'E', "AUTH_TYPE"), "Basic");
    EXPECT_EQ(record(b, 'E', "REMOTE_USER"), verified ? "alice" : "<none>") << "verified=" << verified;
  }
}

TEST_F(V1, ForgedTlsHeadersNeverReachTheEngine) {
  Request r(OV_METHOD_GET, "/app/x");
  // One name is in lower case, so a filter that compared letter case would let it through.
  for (const char *n : {"OZP-SSL-CLIENT-CERT", "ozp-ssl-session-id", "OZP-SSL-CIPHER", "OZP-SSL-CIPHER-USEKEYSIZE"})
    r.dhdr(n, "x");
  r.dhdr("OZP-SSL-Other", "kept");
  Owned out{transform_to_zsv_format(client.get(), r.hp)};
  ASSERT_NE(out.hp, nullptr);
  const std::string b = body_of(out.hp);
  // Searches the whole image, not one record. The prefix covers the three upper-case names but not
  // "OZP-SSL-Other", which must pass; the lower-case name needs its own search below.
  EXPECT_EQ(b.find("OZP-SSL-C"), std::string::npos);
  EXPECT_EQ(b.find("ozp-ssl-session-id"), std::string::npos);
  EXPECT_EQ(record(b, 'H', "OZP-SSL-Other"), "kept");
}

TEST_F(V1, AValueOverTheLengthFieldIsRefusedWith400) {
  for (int n : {9999 - 6, 9999 - 5}) {  // "X-Big\t" is 6 bytes: 9,999 fits, 10,000 does not
    Request r(OV_METHOD_GET, "/app/x");
    const std::string big(static_cast<size_t>(n), 'v');
    r.dhdr("X-Big", big.c_str());
    Owned out{transform_to_zsv_format(client.get(), r.hp)};
    if (n + 6 <= 9999) {
      ASSERT_NE(out.hp, nullptr);
      EXPECT_EQ(record(body_of(out.hp), 'H', "X-Big"), big) << "nothing is cut";
    } else {
      EXPECT_EQ(out.hp, nullptr);
      EXPECT_EQ(client->http_status, 400);
      // The refusal leaves its text in the client, which owns it; Convert's TearDown frees it.
      ASSERT_NE(client->errmsg, nullptr);
      EXPECT_NE(std::string(client->errmsg).find("ERR-00052"), std::string::npos);
    }
  }
}

TEST_F(V1, StreamedRequestStatesItsRecordLength) {
  Request r(OV_METHOD_POST, "/app/x");
  r.body("abc");
  r.hp->msgtype = HTTP_REQUEST_STREAM;
  // Cleared first, so the length checked below can only come from the converter.
  r.hp->txclii = 0;
  Owned out{transform_to_zsv_format(client.get(), r.hp)};
  ASSERT_NE(out.hp, nullptr);
  const std::string b = body_of(out.hp);
  // The search starts 7 bytes before the end, 4 for the mark and 3 for "abc", so a "0000" inside
  // an earlier record cannot be mistaken for the end mark.
  const size_t end = b.find("0000", b.size() - 3 - 4);
  EXPECT_EQ(out.hp->txclii, static_cast<int>(end + 4)) << "records through the end mark";
  EXPECT_EQ(out.hp->asize, 0) << "the old high word of the body length";
  EXPECT_EQ(b.substr(end + 4), "abc");
}

TEST_F(V1, DownIsAHeaderInNetworkOrder) {
  for (int flag : {0, 1}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(send_nmsg_nodata(sv[0], DOWN, flag, 0, flag, -1), 1);
    header_t h{};
    ASSERT_EQ(read(sv[1], &h, sizeof h), static_cast<ssize_t>(sizeof h));
    // Converted in place: the header arrives in network byte order and its numbers can be compared
    // only after this.
    _ovntoh_header(&h, &h);
    EXPECT_EQ(h.magic, OV_MAGIC);
    EXPECT_EQ(h.msgtype, DOWN);
    // kNode is the number the fixture's SetUp stored in my_nodeno.
    EXPECT_EQ(h.type, kNode);
    EXPECT_EQ(h.svci.flags, flag);
    EXPECT_EQ(h.svci.len, 0) << "no body";
    EXPECT_STREQ(h.svci.name, flag == 1 ? "Auto Scale" : "");
    close(sv[0]);
    close(sv[1]);
  }
}

}  // namespace
}  // namespace zsvtest
