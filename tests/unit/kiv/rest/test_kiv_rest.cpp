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
  ASSERT_EQ(request(OV_METHOD_POST, "/routing-configs", R"({"host":"a","destinations":["10.0.0.1","10.0.0.2"]})"), 200);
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
      {OV_METHOD_POST, "/routing-configs", R"({"host":"a","destinations":["10.0.0.3"]})", 400},
      {OV_METHOD_POST, "/routing-configs", R"({"host":"","destinations":[]})", 400},
      {OV_METHOD_POST, "/routing-configs", "", 400},
      {OV_METHOD_POST, "/routing-configs/a/destinations/x", R"({"destination":"10.0.0.1"})", 400},
      {OV_METHOD_PUT, "/routing-configs/a", R"({"host":"b","destinations":"10.0.0.1"})", 400},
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
  EXPECT_EQ(doc, "{\n\t\"destinations\":\t[\"10.0.0.1\", \"10.0.0.2\"]\n}");
  // A whole-table PUT empties the table before it reads the document, so a bad one leaves none.
  EXPECT_EQ(request(OV_METHOD_PUT, "/routing-configs", R"({"routing-configs":{}})"), 400);
  EXPECT_EQ(table(), R"({"routing-configs":[]})");
}

TEST_F(RestRouting, BodiesThatAreNotUtf8AreRefused) {
  ASSERT_EQ(request(OV_METHOD_POST, "/routing-configs", R"({"host":"a","destinations":["10.0.0.1"]})"), 200);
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
  // Valid UTF-8 beyond ASCII is no host name (a client sends its IDNA form) and no address; a
  // GET of such a name reads an unlisted host.
  EXPECT_EQ(request(OV_METHOD_POST, "/routing-configs", "{\"host\":\"caf\xc3\xa9\",\"destinations\":[\"10.0.0.9\"]}"), 400);
  EXPECT_EQ(request(OV_METHOD_POST, "/routing-configs", "{\"host\":\"b\",\"destinations\":[\"\xe2\x82\xac\"]}"), 400);
  EXPECT_EQ(request(OV_METHOD_GET, "/routing-configs/caf\xc3\xa9/destinations"), 200);
  EXPECT_EQ(doc, "{\n\t\"destinations\":\t[]\n}");
}

// An empty text names no destination: it is passed over and the texts after it are still added.
TEST_F(RestRouting, EmptyDestinationIsPassedOver) {
  EXPECT_EQ(request(OV_METHOD_POST, "/routing-configs", R"({"host":"a","destinations":["","10.0.0.1"]})"), 200);
  EXPECT_EQ(request(OV_METHOD_POST, "/routing-configs/a/destinations/x", R"({"destination":""})"), 400);
  EXPECT_EQ(table(), R"({"routing-configs":[{"host":"a","destinations":["10.0.0.1"]}]})");
}

// What the table keeps: host names and address literals, destinations with a port of 1 to
// 65535; control bytes, blanks, quotes and anything a connection cannot have are refused.
TEST(HostRoutingNames, HostsAndDestinationsTheTableKeeps) {
  const std::string label63(63, 'a'), label64(64, 'a');
  std::string name253, name254;
  while (name253.size() < 253) name253 += (name253.empty() ? "" : ".") + std::string(std::min<size_t>(63, 252 - name253.size()), 'b');
  name254 = name253 + "c";
  ASSERT_EQ(name253.size(), 253u);
  const struct {
    std::string text;
    bool host, destination;
  } rows[] = {
      {"a.test", true, true},
      {"A-1.Example_x.org", true, true},
      {"localhost", true, true},
      {"10.0.0.1", true, true},
      {"::1", true, true},
      {"[::1]", true, true},
      {"2001:db8::7", true, true},
      {label63 + ".test", true, true},
      {name253, true, true},
      {"10.0.0.1:9000", false, true},
      {"a.test:1", false, true},
      {"a.test:65535", false, true},
      {"[2001:db8::7]:8009", false, true},
      {"", false, false},
      {"a.test.", false, false},         // one spelling per name: no trailing dot
      {".a.test", false, false},
      {"a..test", false, false},
      {"-a.test", false, false},
      {"a-.test", false, false},
      {label64 + ".test", false, false},
      {name254, false, false},
      {"a.test\r\nX-Evil: 1", false, false},
      {"a\x1b[31m", false, false},
      {"a b", false, false},
      {"a\"b", false, false},
      {"a/b", false, false},
      {"a@b", false, false},
      {"caf\xc3\xa9", false, false},
      {"999.1.1.1", false, false},       // a number as the last label is an address or nothing
      {"1", false, false},
      {"10.0.0.256", false, false},
      {"10.0.0.1:99999", false, false},
      {"10.0.0.1:0", false, false},
      {"10.0.0.1:", false, false},
      {"10.0.0.1:+80", false, false},
      {"10.0.0.1:080000", false, false},
      {"10.0.0.1:80:80", false, false},
      {"2001:db8::7:8009x", false, false},
      {"[2001:db8::7]:0", false, false},
      {"[a.test]:80", false, false},
      {"[::1", false, false},
      {"fe80::1%eth0", false, false},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(host_routing_host_ok(r.text.c_str()), r.host) << "host " << r.text;
    EXPECT_EQ(host_routing_destination_ok(r.text.c_str()), r.destination) << "destination " << r.text;
  }
  EXPECT_FALSE(host_routing_host_ok(nullptr));
  EXPECT_FALSE(host_routing_destination_ok(nullptr));
}

// Bad names reach the table from no request shape and from no routing document: each is refused
// with 400 and the table keeps what it had.
TEST_F(RestRouting, NamesTheTableCannotKeepAreRefused) {
  const std::string start = R"({"routing-configs":[{"host":"a.test","destinations":["10.0.0.1:9000"]}]})";
  // As with an element that is no text, a POST's host stays listed with the destinations before
  // the bad one.
  const std::string b_listed = R"({"routing-configs":[{"host":"b.test","destinations":[]},)"
                               R"({"host":"a.test","destinations":["10.0.0.1:9000"]}]})";
  const std::string a_emptied = R"({"routing-configs":[{"host":"a.test","destinations":[]}]})";
  const struct {
    int method;
    const char *path;
    std::string body;
    const std::string &after;
  } rows[] = {
      {OV_METHOD_POST, "/routing-configs", R"({"host":"b.test\r\nX: 1","destinations":[]})", start},
      {OV_METHOD_POST, "/routing-configs", R"({"host":"b\u001b[2J","destinations":[]})", start},
      {OV_METHOD_POST, "/routing-configs", R"({"host":"b.test\u0000.evil","destinations":[]})", start},
      {OV_METHOD_POST, "/routing-configs", R"({"host":"b.test:80","destinations":[]})", start},
      {OV_METHOD_POST, "/routing-configs", R"({"host":"b.test","destinations":["10.0.0.1:99999"]})", b_listed},
      {OV_METHOD_POST, "/routing-configs", R"({"host":"b.test","destinations":["10.0.0.1\u0000"]})", start},
      {OV_METHOD_POST, "/routing-configs/a.test/destinations/x", R"({"destination":"10.0.0.2:0"})", start},
      {OV_METHOD_POST, "/routing-configs/a.test/destinations/x", R"({"destination":"10.0.0.2\r\n"})", start},
      {OV_METHOD_POST, "/routing-configs/a\r/destinations/x", R"({"destination":"10.0.0.2"})", start},
      {OV_METHOD_PUT, "/routing-configs/a.test", R"({"host":"a test","destinations":[]})", start},
      {OV_METHOD_PUT, "/routing-configs/a.test/destinations", R"({"destinations":["10.0.0.1:65536"]})", a_emptied},
      {OV_METHOD_PUT, "/routing-configs/b@x/destinations", R"({"destinations":["10.0.0.1"]})", start},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.path) + " " + r.body);
    rest_delete_all_routing_configs();
    ASSERT_EQ(request(OV_METHOD_POST, "/routing-configs", R"({"host":"a.test","destinations":["10.0.0.1:9000"]})"), 200);
    EXPECT_EQ(request(r.method, r.path, r.body), 400);
    EXPECT_EQ(table(), r.after);
  }
  rest_delete_all_routing_configs();
  // A whole-table document stops at its first bad name; the hosts before it stay.
  EXPECT_EQ(request(OV_METHOD_PUT, "/routing-configs",
                    R"({"routing-configs":[{"host":"c.test","destinations":["10.0.0.3"]},)"
                    R"({"host":"d\ttest","destinations":[]},{"host":"e.test","destinations":[]}]})"),
            400);
  EXPECT_EQ(table(), R"({"routing-configs":[{"host":"c.test","destinations":["10.0.0.3"]}]})");
  EXPECT_EQ(apply_to_host_routing(R"({"routing-configs":[{"host":"f.test","destinations":["[::1]:99999"]}]})"), -1);
  EXPECT_EQ(apply_to_host_routing(R"({"routing-configs":[{"host":"g.test\u0000","destinations":[]}]})"), -1);
  EXPECT_EQ(is_exist_in_host_list("g.test"), 0);
}

}  // namespace
