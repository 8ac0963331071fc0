// The REST administration requests without a connection: the path split into the four fields and
// its refusals, and routing-configs requests applied to the host-routing table.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hostroute/kiv_hostroute.h"
#include "ovhttp_access.h"
#include "ovmem.h"
#include "rest/kiv_rest.h"

namespace {

TEST(RestSplitPath, FieldsAndRefusals) {
  const std::string s255(255, 'h'), s256(256, 'h');
  struct Row {
    std::string path;
    const char *status_path;
    int status;
    const char *fields[4];
  };
  const Row rows[] = {
      {"/routing-configs", "status", 0, {"routing-configs", "", "", ""}},
      {"//routing-configs//a.test///destinations/d/extra/more", "status", 0,
       {"routing-configs", "a.test", "destinations", "d"}},
      {"/routing-configs/" + s255, "status", 0, {"routing-configs", s255.c_str(), "", ""}},
      {"/routing-configs/" + s256, "status", 400, {}},
      // A segment too long to hold is refused wherever it stands, also after the fourth.
      {"/routing-configs/a/destinations/d/" + s256, "status", 400, {}},
      {"/routing-configs/a/other", "status", 400, {}},
      {"/status/a/other/b", "status", 0, {"status", "a", "other", "b"}},
      {"/status", "", 404, {}},
      {"/", "", 404, {}},
      {"", "status", 404, {}},
      {"/routing-configsx", "status", 404, {}},
      {"/Routing-Configs", "status", 404, {}},
      // Segments name hosts and destinations, which the documents show as JSON text: UTF-8 only.
      {"/routing-configs/caf\xc3\xa9.test", "status", 0, {"routing-configs", "caf\xc3\xa9.test", "", ""}},
      {"/routing-configs/\xf0\x9f\x98\x80", "status", 0, {"routing-configs", "\xf0\x9f\x98\x80", "", ""}},
      {"/routing-configs/a\xff", "status", 400, {}},
      {"/routing-configs/\xc0\xaf", "status", 400, {}},          // overlong '/'
      {"/routing-configs/\xed\xa0\x80", "status", 400, {}},     // a surrogate
      {"/routing-configs/\xf4\x90\x80\x80", "status", 400, {}}, // past U+10FFFF
      {"/routing-configs/a/destinations/\xe2\x82", "status", 400, {}},  // cut short
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    rest_service_scratch f;
    std::memset(&f, 'x', sizeof f);
    ASSERT_EQ(rest_split_path(r.path.c_str(), r.status_path, &f), r.status);
    if (r.status != 0) continue;
    EXPECT_STREQ(f.service_name, r.fields[0]);
    EXPECT_STREQ(f.service_value, r.fields[1]);
    EXPECT_STREQ(f.field_name, r.fields[2]);
    EXPECT_STREQ(f.field_value, r.fields[3]);
  }
  rest_service_scratch f;
  EXPECT_EQ(rest_split_path(nullptr, "status", &f), 404) << "no path names no resource";
}

class RestRouting : public testing::Test {
 protected:
  void SetUp() override { kiv_cjson_hooks(); }
  void TearDown() override {
    rest_delete_all_routing_configs();
    if (host_routing != nullptr) OVMEM_FREE(host_routing);
    host_routing = nullptr;
  }
  // The status of METHOD PATH with BODY; a GET's document lands in doc.
  int request(int method, const std::string &path, const std::string &body = "") {
    rest_service_scratch f;
    EXPECT_EQ(rest_split_path(path.c_str(), "status", &f), 0) << path;
    char *text = nullptr;
    const int status = rest_routing_request(method, f, body.empty() ? nullptr : body.data(), body.size(), &text);
    doc = text != nullptr ? text : "";
    cJSON_free(text);
    return status;
  }
  std::string table() {
    EXPECT_EQ(request(OV_METHOD_GET, "/routing-configs"), 200);
    cJSON *j = cJSON_Parse(doc.c_str());
    char *t = cJSON_PrintUnformatted(j);
    std::string out = t;
    cJSON_free(t);
    cJSON_Delete(j);
    return out;
  }
  std::string doc;
};

TEST_F(RestRouting, BodyIsReadToItsLengthNotToANul) {
  // The body's bytes as the packet holds them: followed by more text and no NUL.
  const std::string packet = R"({"host":"a.test","destinations":["1.1.1.1:1"]}GARBAGE)";
  rest_service_scratch f;
  ASSERT_EQ(rest_split_path("/routing-configs", "status", &f), 0);
  char *text = nullptr;
  EXPECT_EQ(rest_routing_request(OV_METHOD_POST, f, packet.data(), packet.size() - 7, &text), 200);
  EXPECT_EQ(rest_routing_request(OV_METHOD_POST, f, packet.data(), packet.size(), &text), 400)
      << "trailing bytes are not JSON";
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(table(), R"({"routing-configs":[{"host":"a.test","destinations":["1.1.1.1:1"]}]})");
}

TEST_F(RestRouting, StatusesAndTheirEffect) {
  ASSERT_EQ(request(OV_METHOD_POST, "/routing-configs", R"({"host":"a","destinations":["1","2"]})"), 200);
  const std::string start = table();
  struct Row {
    int method;
    const char *path;
    const char *body;
    int status;
  };
  // Refusals that leave the table as it was.
  const Row refused[] = {
      {OV_METHOD_GET, "/routing-configs/a/destinations/d", "", 405},
      {OV_METHOD_POST, "/routing-configs/a", R"({"host":"b","destinations":[]})", 405},
      {OV_METHOD_DELETE, "/routing-configs/a/destinations", "", 405},
      {OV_METHOD_PUT, "/routing-configs/a/destinations/d", R"({"destinations":[]})", 405},
      {OV_METHOD_POST, "/routing-configs", R"({"host":"a","destinations":["3"]})", 400},
      {OV_METHOD_POST, "/routing-configs", R"({"host":"","destinations":[]})", 400},
      {OV_METHOD_POST, "/routing-configs", "", 400},
      {OV_METHOD_POST, "/routing-configs/a/destinations/x", R"({"destination":"1"})", 400},
      {OV_METHOD_PUT, "/routing-configs/a", R"({"host":"b","destinations":"1"})", 400},
      {OV_METHOD_PUT, "/routing-configs/a/destinations", "[", 400},
      {OV_METHOD_PATCH, "/routing-configs", "", 0},
  };
  for (const Row &r : refused) {
    SCOPED_TRACE(std::string(r.path) + " " + r.body);
    EXPECT_EQ(request(r.method, r.path, r.body), r.status);
    EXPECT_EQ(doc, "");
    EXPECT_EQ(table(), start);
  }
  EXPECT_EQ(request(OV_METHOD_GET, "/routing-configs/a/destinations"), 200);
  EXPECT_EQ(doc, "{\n\t\"destinations\":\t[\"1\", \"2\"]\n}");
  // A whole-table PUT empties the table before it reads the document, so a bad one leaves none.
  EXPECT_EQ(request(OV_METHOD_PUT, "/routing-configs", R"({"routing-configs":{}})"), 400);
  EXPECT_EQ(table(), R"({"routing-configs":[]})");
}

TEST_F(RestRouting, BodiesThatAreNotUtf8AreRefused) {
  ASSERT_EQ(request(OV_METHOD_POST, "/routing-configs", R"({"host":"a","destinations":["1"]})"), 200);
  const std::string start = table();
  const struct {
    int method;
    const char *path;
    std::string body;
  } rows[] = {
      {OV_METHOD_POST, "/routing-configs", "{\"host\":\"b\xff\",\"destinations\":[]}"},
      {OV_METHOD_POST, "/routing-configs/a/destinations/x", "{\"destination\":\"\xc0\xaf\"}"},
      {OV_METHOD_PUT, "/routing-configs/a", "{\"host\":\"a\",\"destinations\":[\"\xed\xa0\x80\"]}"},
      {OV_METHOD_PUT, "/routing-configs/a/destinations", "{\"destinations\":[\"\xe2\x82\"]}"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(request(r.method, r.path, r.body), 400);
    EXPECT_EQ(table(), start);
  }
  EXPECT_EQ(request(OV_METHOD_PUT, "/routing-configs", "{\"routing-configs\":[{\"host\":\"\xfe\",\"destinations\":[]}]}"), 400);
  // Valid UTF-8 beyond ASCII is taken and comes back as it went in.
  EXPECT_EQ(request(OV_METHOD_POST, "/routing-configs", "{\"host\":\"caf\xc3\xa9\",\"destinations\":[\"\xe2\x82\xac\"]}"), 200);
  EXPECT_EQ(request(OV_METHOD_GET, "/routing-configs/caf\xc3\xa9/destinations"), 200);
  EXPECT_EQ(doc, "{\n\t\"destinations\":\t[\"\xe2\x82\xac\"]\n}");
}

// An empty text names no destination: it is passed over and the texts after it are still added.
TEST_F(RestRouting, EmptyDestinationIsPassedOver) {
  EXPECT_EQ(request(OV_METHOD_POST, "/routing-configs", R"({"host":"a","destinations":["","1"]})"), 200);
  EXPECT_EQ(request(OV_METHOD_POST, "/routing-configs/a/destinations/x", R"({"destination":""})"), 400);
  EXPECT_EQ(table(), R"({"routing-configs":[{"host":"a","destinations":["1"]}]})");
}

}  // namespace
