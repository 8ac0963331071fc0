// File-gateway steps: the JSON document a service gets, the copy's body fields, and what the
// engine protocols make of the copy.
#include <cjson/cJSON.h>

#include "zsv_fixture.h"

namespace zsvtest {
namespace {

// Owns one record and frees it at scope exit, so an ASSERT that returns early from a test leaks
// nothing. A null hp is allowed. Pass it by reference, because a copy would free the same record
// again.
struct Owned {
  header_t *hp;
  ~Owned() {
    if (hp != nullptr) OVMEM_FREE(hp);
  }
};

// The http_hdr sits directly behind the native header; content is an offset from the start of that
// http_hdr and plen the number of bytes there, so no terminator is needed.
std::string body_text(const header_t *hp) {
  const auto *h = reinterpret_cast<const http_hdr *>(hp + 1);
  return std::string(reinterpret_cast<const char *>(h) + h->content, static_cast<size_t>(h->plen));
}

std::string member(const cJSON *o, const char *name) {
  const cJSON *m = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(m) ? m->valuestring : "<none>";
}

class Gateway : public Convert {};

TEST_F(Gateway, DocumentPerStep) {
  struct Case {
    const char *what, *service, *path;
    bool with_body;
    const char *body, *want_path;
  } cases[] = {
      {"pre-processing", "pre", nullptr, false, "<none>", "<none>"},
      {"post-processing names the stored file", "post", "/store/1270011", false, "<none>", "/store/1270011"},
      {"main processing carries the request body", "main", nullptr, true, "a=b&c=d", "<none>"},
  };
  for (const Case &k : cases) {
    Request r(OV_METHOD_PUT, "/gw/file.txt", "x=1");
    r.shdr(KIVP_SHDR_HOST, "www.example.com");
    r.body("a=b&c=d");
    Owned out{spr_gateway_request(r.hp, k.service, k.path, k.with_body)};
    ASSERT_NE(out.hp, nullptr) << k.what;
    const std::string doc = body_text(out.hp);
    cJSON *root = cJSON_Parse(doc.c_str());
    ASSERT_TRUE(cJSON_IsObject(root)) << k.what << ": " << doc;
    const cJSON *head = cJSON_GetObjectItemCaseSensitive(root, "header");
    const cJSON *dto = cJSON_GetObjectItemCaseSensitive(root, "dto");
    EXPECT_EQ(member(head, "service"), k.service) << k.what;
    EXPECT_EQ(member(dto, "body"), k.body) << k.what;
    EXPECT_EQ(member(dto, "path"), k.want_path) << k.what;
    EXPECT_EQ(member(dto, "origin_uri"), "/gw/file.txt") << k.what;
    EXPECT_EQ(member(dto, "origin_method"), "PUT") << k.what;
    // head and dto point into this tree, so it is deleted only after the last member is read.
    cJSON_Delete(root);
    EXPECT_NE(doc.find("\n\t"), std::string::npos) << "printed with indentation: " << doc;
  }
}

TEST_F(Gateway, CopyIsAPostWhoseBodyIsTheDocument) {
  Request r(OV_METHOD_PUT, "/gw/file.txt");
  r.shdr(KIVP_SHDR_HOST, "www.example.com");
  r.body("0123456789");
  r.hp->txclii = 1;  // a body of 4 GiB and more: the copy's length is the document's alone
  const int flags = r.hp->svci.flags;
  Owned out{spr_gateway_request(r.hp, "svc", nullptr, false)};
  ASSERT_NE(out.hp, nullptr);
  const auto *h = reinterpret_cast<const http_hdr *>(out.hp + 1);
  const int n = static_cast<int>(body_text(out.hp).size());
  EXPECT_EQ(h->method, OV_METHOD_POST);
  EXPECT_EQ(h->clen, n);
  EXPECT_EQ(out.hp->clen, n);
  EXPECT_EQ(zsv_body_length(out.hp), n);
  // svci.len counts from the start of the http_hdr: the offset of the body plus the n bytes of the
  // document.
  EXPECT_EQ(out.hp->svci.len, h->content + n) << "the original body is not carried";
  EXPECT_EQ(out.hp->svci.flags, flags);
  EXPECT_STREQ(kivp_str_at(out.hp, h->shdr[KIVP_SHDR_HOST]), "www.example.com") << "the strings stay readable";
  EXPECT_EQ(r.rec()->method, OV_METHOD_PUT) << "the original is left alone";
}

TEST_F(Gateway, VersionOneEngineGetsThePostAndTheDocument) {
  Request r(OV_METHOD_GET, "/gw/doc");
  r.rqline("GET /gw/doc HTTP/1.1");
  r.shdr(KIVP_SHDR_HOST, "www.example.com");
  Owned wrapped{spr_gateway_request(r.hp, "pre", nullptr, false)};
  ASSERT_NE(wrapped.hp, nullptr);
  Owned out{transform_to_zsv_format(client.get(), wrapped.hp)};
  ASSERT_NE(out.hp, nullptr);
  const std::string b(reinterpret_cast<const char *>(out.hp + 1), static_cast<size_t>(out.hp->svci.len));
  const std::string doc = body_text(wrapped.hp);
  EXPECT_NE(b.find("0004MPOST"), std::string::npos) << b;
  // Guards the substr below, whose unsigned start position would wrap if the output were shorter
  // than the document and its four digits.
  ASSERT_GE(b.size(), doc.size() + 4);
  EXPECT_EQ(b.substr(b.size() - doc.size() - 4), "0000" + doc);
  EXPECT_EQ(out.hp->clen, static_cast<int>(doc.size()));
}

}  // namespace
}  // namespace zsvtest
