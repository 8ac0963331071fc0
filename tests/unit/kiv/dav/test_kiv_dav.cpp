// WebDAV worker bodies on a real temporary tree: the Destination rules, PROPFIND bodies and
// response elements, uploads in pieces and with an injected short write, and the tree copy that
// leaves symbolic links alone. Request packets are built by hand; the configuration image gives
// the node's document root.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/kiv_tables_fixture.h"
#include "core/kiv_core_hooks.h"
#include "core/kiv_core_transport.h"
#include "dav/kiv_dav.h"
#include "dav/kiv_dav_int.h"
#include "http_hdr.h"
#include "ovhttp_access.h"
#include "thread/kiv_thread.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty contents
// also proves that the file exists.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A request packet: the message header, the request record and its strings.
class Packet {
 public:
  // The buffer gets its full size here and never grows, so the pointers from hp() and rq() stay
  // valid for the packet's life. It starts zeroed, which makes dhcount begin at 0. All strings of
  // one packet, each with its final NUL, must fit in the 8192 bytes behind the record.
  explicit Packet(int method) : buf_(sizeof(header_t) + sizeof(http_hdr) + 8192) {
    hp()->asize = static_cast<int>(buf_.size() - sizeof(header_t));
    // The used length has to cover the record before the first uri() call. add() appends at
    // svci.len, so with 0 here the first string would overwrite the record itself.
    hp()->svci.len = sizeof(http_hdr);
    rq()->method = method;
    rq()->protono = HTTP_PROTO_11;
    // Strings are kept as offsets and 0 would be the start of the record, so -1 says that there is
    // no body. body() replaces it.
    rq()->content = -1;
    rq()->vhosti = -1;
    rq()->urii = -1;
    uri(KIVP_URI_SCHEME, "http");
    uri(KIVP_URI_HOST, "h.test");
  }
  header_t *hp() { return reinterpret_cast<header_t *>(buf_.data()); }
  http_hdr *rq() { return reinterpret_cast<http_hdr *>(hp() + 1); }
  // The slot receives an offset from the start of the record, not a pointer.
  void uri(int slot, const std::string &v) { rq()->uri[slot] = add(v); }
  void header(const std::string &name, const std::string &value) {
    const int k = add(name);
    const int v = add(value);
    rq()->dhdr[rq()->dhcount++] = {k, v};
  }
  // Without clen the request announces exactly the bytes it carries. A larger clen announces a
  // body that goes on in later messages: body("hello ", 11) gives plen 6 and clen 11, so 5 bytes
  // are still to come.
  void body(const std::string &b, int64_t clen = -1) {
    rq()->content = add(b);
    rq()->plen = static_cast<int>(b.size());
    rq()->clen = clen < 0 ? static_cast<int64_t>(b.size()) : clen;
  }

 private:
  // Appends the string with its NUL and returns where it starts, counted from the record. The
  // first string starts at sizeof(http_hdr); "http" takes 5 bytes, so the "h.test" after it starts
  // at sizeof(http_hdr) + 5. There is no bounds check, so callers keep their strings small.
  int add(const std::string &s) {
    const int off = hp()->svci.len;
    std::memcpy(reinterpret_cast<char *>(hp() + 1) + off, s.c_str(), s.size() + 1);
    hp()->svci.len += static_cast<int>(s.size()) + 1;
    return off;
  }
  std::vector<char> buf_;
};

// A property selection: the mode and, for mode 1, the properties.
dav_propfind_ctx_t selection(unsigned mode, unsigned props = 0) {
  dav_propfind_ctx_t sel{};
  sel.propfind = mode;
  sel.props = props;
  return sel;
}

// Stands in for ::write through dav_write_call and stores only half of what it is given: a request
// for 28 bytes writes 14 and returns 14. A single byte goes through whole, so a non-empty request
// is never cut to 0.
ssize_t short_write(int fd, const void *buf, size_t count) { return ::write(fd, buf, count > 1 ? count / 2 : count); }

// Gives each test its own directory as document root, one client and one task. A test calls
// target() for the client's paths, then bind() with a packet, then the worker, and reads the
// outcome from the return value, c->http_status, the task and the files. The packet must outlive
// the worker call, because the task only points at it.
class KivDav : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/orvane-dav-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // A Destination is given as a URI path and never passes through target(). The worker finds its
    // file under this document root, so it must be the same directory as root.
    std::snprintf(img.node->docroot, sizeof img.node->docroot, "%s", root.c_str());
    c = std::make_unique<cli_t>();
    c->protono = HTTP_PROTO_11;
    c->vhosti = c->svgno = c->diri = -1;
    // The slot number is part of the name of an upload's temporary file, which the test of
    // temporary names looks for.
    c->no = 1;
    c->realpath_size = KIVC_PATH_SIZE;
  }
  void TearDown() override {
    // The hook is global to the process. Left on short_write it would make the uploads of later
    // tests in the same run fail.
    dav_write_call = ::write;
    kivc_paths_release(c.get());
    // The reply stays with the task after a worker returns. bind() frees the reply of the call
    // before, and this frees the last one.
    if (task.whp != nullptr) OVMEM_FREE(task.whp);
    fs::remove_all(root);
  }
  // The client's request: URI path and the file it maps to.
  void target(const std::string &uri) {
    // Both paths are plain joins without any normalising, so a final '/', a double '//' or a CR LF
    // reaches the worker just as the test wrote it. The URI must begin with '/', since root has
    // none at its end.
    std::snprintf(kivc_paths(c.get())->virtualpath, sizeof kivc_paths(c.get())->virtualpath, "%s", uri.c_str());
    std::snprintf(kivc_paths(c.get())->realpath, sizeof kivc_paths(c.get())->realpath, "%s%s", root.c_str(), uri.c_str());
  }
  // Starts a new request with a cleared task. It must not be called between the pieces of one
  // upload, because the open temporary file is remembered in the task.
  void bind(Packet &p) {
    // The old reply has to be freed before the next line clears the task, or its pointer would be
    // lost.
    if (task.whp != nullptr) OVMEM_FREE(task.whp);
    task = wtask_s{};
    task.object = c.get();
    task.object_type = WTASK_OBJ_CLI;
    // 0 is a valid descriptor, so a task without an open upload has to say -1.
    task.whtml.file_fd = -1;
    task.whtml.request = p.hp();
  }
  // The reply text, head and body, follows the message header and is svci.len bytes long. A task
  // without a reply gives an empty string.
  std::string reply() const {
    return task.whp == nullptr ? "" : std::string(reinterpret_cast<const char *>(task.whp + 1), task.whp->svci.len);
  }
  void file(const std::string &rel, const std::string &bytes) {
    // Missing parents are made first, because ofstream does not create directories. Nothing
    // happens to those that exist.
    fs::create_directories(fs::path(root + rel).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // worker that runs next sees all the bytes.
    std::ofstream(root + rel, std::ios::binary) << bytes;
  }
  // Searches one directory, without its subdirectories, for names containing "upload", which the
  // temporary files of uploads carry. An empty result means that the worker cleaned up after
  // itself.
  std::vector<std::string> leftovers(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(root + dir))
      if (e.path().filename().string().find("upload") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  kivtest::Image img;
  std::string root;
  std::unique_ptr<cli_t> c;
  wtask_s task{};
};

// --- Destination ---

TEST(KivDavDestination, EachRuleGivesItsStatus) {
  // The rows show that the scheme is matched without regard to case while the host is not, that a
  // port is ignored, and that another host gives 502 but a malformed value 400. Decoding comes
  // before the path is tidied: "/%2fcgi-bin%2F%2fnew.sh" becomes "//cgi-bin//new.sh" and then
  // "/cgi-bin/new.sh". In the same way an encoded ".." or '?' is refused like a plain one.
  struct Case {
    const char *value;
    int status;
    const char *path;  // decoded, when accepted
    bool collection;
  } cases[] = {
      {"/a/b.txt",                     0,   "/a/b.txt",   false},
      {"/d/",                          0,   "/d/",        true},
      {"http://h.test/x",              0,   "/x",         false},
      {"http://h.test:8080/x%20y",     0,   "/x y",       false},
      {"HTTP://h.test/x",              0,   "/x",         false},
      {"/a/./b",                       0,   "/a/b",       false},
      {"/a%2fb",                       0,   "/a/b",       false},
      {"//private/x.txt",              0,   "/private/x.txt", false},
      {"//cgi-bin/new.sh",             0,   "/cgi-bin/new.sh", false},
      {"/%2fcgi-bin%2F%2fnew.sh",      0,   "/cgi-bin/new.sh", false},
      {"http://h.test//private//",     0,   "/private/",  true},
      {"/%70rivate/./x",               0,   "/private/x", false},
      // The decoded path says what is named: an encoded '/' at the end names a collection too.
      {"/e/zap.cgi%2f",                0,   "/e/zap.cgi/", true},
      {"/d%2F",                        0,   "/d/",        true},
      {"/d%2f%2f",                     0,   "/d/",        true},
      {nullptr,                        400, nullptr,      false},
      {"https://h.test/x",             400, nullptr,      false},
      {"h.test/x",                     400, nullptr,      false},
      {"http://H.TEST/x",              502, nullptr,      false},
      {"http://other/x",               502, nullptr,      false},
      {"http://h.test.evil/x",         502, nullptr,      false},
      {"http://h.test",                400, nullptr,      false},
      {"/x?y",                         400, nullptr,      false},
      {"/x%3fy",                       400, nullptr,      false},
      {"/a/../b",                      400, nullptr,      false},
      {"/a/..",                        400, nullptr,      false},
      {"/%2e%2e/x",                    400, nullptr,      false},
      {"/a/%2E%2E",                    400, nullptr,      false},
      {"/a%2f..%2fb",                  400, nullptr,      false},
      {"/x%zz",                        400, nullptr,      false},
      {"/x%00",                        400, nullptr,      false},
  };
  for (const Case &k : cases) {
    const dav_destination_t d = dav_parse_destination(k.value, "http", "h.test");
    // A missing header is a null pointer, and a std::string must not be built from one.
    const std::string name = k.value != nullptr ? k.value : "(none)";
    EXPECT_EQ(d.status, k.status) << name;
    if (k.status == 0) {
      EXPECT_EQ(d.path, k.path) << name;
      EXPECT_EQ(d.collection, k.collection) << name;
    } else {
      // A refusal has to bring a text along with its status.
      EXPECT_NE(d.text, nullptr) << name;
    }
  }
}

// --- PROPFIND bodies and elements ---

TEST(KivDavPropfind, BodiesSelectModesAndProperties) {
  // Unknown properties are written anew with the prefix R bound to their namespace, whatever
  // prefix the client used: <D:bogus/> comes back as <R:bogus xmlns:R="DAV:"/>. One without a
  // namespace keeps no prefix and gets xmlns="". A quote inside a namespace name stays escaped as
  // &quot;, or it would end the attribute.
  struct Case {
    const char *body;
    unsigned mode, props;
    bool error;
    const char *unknown;  // the elements naming the properties the tree does not have
  } cases[] = {
      {"<D:propfind xmlns:D='DAV:'><D:allprop/></D:propfind>",                             3, 0, false, ""},
      {"<D:propfind xmlns:D='DAV:'><D:propname/></D:propfind>",                            2, 0, false, ""},
      {"<a:propfind xmlns:a='DAV:'><a:prop><a:getcontentlength/></a:prop></a:propfind>",   1,
       DAV_PROP_GETCONTENTLENGTH, false, ""},
      {"<propfind xmlns='DAV:'><prop><resourcetype/><displayname/><x:nope xmlns:x='u'/></prop></propfind>", 1,
       DAV_PROP_RESOURCETYPE | DAV_PROP_DISPLAYNAME, false, "<R:nope xmlns:R=\"u\"/>\n"},
      {"<D:propfind xmlns:D='DAV:'><D:prop><x:a xmlns:x='http://e/&quot;q'/><b xmlns=''/><D:bogus/></D:prop>"
       "</D:propfind>", 1, 0, false,
       "<R:a xmlns:R=\"http://e/&quot;q\"/>\n<b xmlns=\"\"/>\n<R:bogus xmlns:R=\"DAV:\"/>\n"},
      // Children of an unknown property are not properties themselves.
      {"<D:propfind xmlns:D='DAV:'><D:prop><x:a xmlns:x='u'><x:in/></x:a></D:prop></D:propfind>", 1, 0, false,
       "<R:a xmlns:R=\"u\"/>\n"},
      // Any other root is not a PROPFIND request: refused, not answered with everything.
      {"<D:prop xmlns:D='DAV:'><D:getetag/></D:prop>",                                     0, 0, true, ""},
      {"<D:lockinfo xmlns:D='DAV:'><D:lockscope><D:exclusive/></D:lockscope></D:lockinfo>", 0, 0, true, ""},
      {"<propfind><allprop/></propfind>",                                                    0, 0, true, ""},
      {"<x:propfind xmlns:x='urn:other'><x:allprop/></x:propfind>",                          0, 0, true, ""},
      {"<D:propfind xmlns:D='DAV:'><D:prop>",                                              0, 0, true, ""},
      {"not xml",                                                                           0, 0, true, ""},
      // A prefix no namespace was declared for.
      {"<D:propfind xmlns:D='DAV:'><D:prop><z:foo/></D:prop></D:propfind>",                0, 0, true, ""},
  };
  for (const Case &k : cases) {
    dav_propfind_ctx_t ctx{};
    const int r = dav_propfind_parse(k.body, static_cast<int>(std::strlen(k.body)), &ctx);
    EXPECT_EQ(r != 0, k.error) << k.body;
    // After a refusal the fields of the context carry no promise, so they are not compared.
    if (k.error) continue;
    EXPECT_EQ(ctx.propfind, k.mode) << k.body;
    EXPECT_EQ(ctx.props, k.props) << k.body;
    // The text is taken by its length, so exactly the unknown_len bytes are compared.
    EXPECT_EQ(std::string(ctx.unknown, ctx.unknown_len), k.unknown) << k.body;
  }
}

// The value is compared as text and not read as a number: "01" and "1 " are refused though both
// would convert to 1. Only the word infinity may vary in case, and a request without the header is
// valid.
TEST(KivDavPropfind, DepthValues) {
  struct Case {
    const char *depth;
    bool valid;
  } cases[] = {
      {nullptr, true}, {"0", true},  {"1", true},   {"infinity", true}, {"Infinity", true},
      {"7", false},    {"-1", false}, {"", false},  {"01", false},      {"1 ", false},
      {"infinit", false},
  };
  for (const Case &k : cases) EXPECT_EQ(dav_depth_valid(k.depth), k.valid) << (k.depth ? k.depth : "(none)");
}

TEST(KivDavPropfind, TooManyUnknownPropertiesAreRefusedWhole) {
  std::string body = "<D:propfind xmlns:D='DAV:'><D:prop>";
  // Each name becomes an element of its own. In the form the table above expects, the 400 of them
  // need 10 * 24 + 90 * 25 + 300 * 26 = 10290 bytes, more than the context holds.
  for (int i = 0; i < 400; i++) body += "<x:p" + std::to_string(i) + " xmlns:x='urn:x'/>";
  body += "</D:prop></D:propfind>";
  dav_propfind_ctx_t ctx{};
  EXPECT_NE(dav_propfind_parse(body.data(), static_cast<int>(body.size()), &ctx), 0);
  // Even on a refusal the recorded length must stay within the buffer, since other code reads the
  // text by that length.
  EXPECT_LE(ctx.unknown_len, sizeof ctx.unknown);
}

TEST_F(KivDav, UnknownPropertiesComeBackIn404Propstat) {
  file("/f.txt", "12345");
  dav_propfind_ctx_t sel = selection(1, DAV_PROP_GETCONTENTLENGTH);
  const char *body = "<D:propfind xmlns:D='DAV:'><D:prop><D:getcontentlength/><x:nope xmlns:x='urn:x'/></D:prop></D:propfind>";
  ASSERT_EQ(dav_propfind_parse(body, static_cast<int>(std::strlen(body)), &sel), 0);
  std::string out;
  set_propfind_properties(out, (root + "/f.txt").c_str(), "/f.txt", sel, false);
  // The searched text runs from the property over the end of its group to the status line, so a
  // hit proves that the size stands in the 200 group and not just somewhere in the answer.
  const size_t ok = out.find("<D:getcontentlength>5</D:getcontentlength>\n</D:prop>\n<D:status>HTTP/1.1 200 OK");
  const size_t missing = out.find("<D:prop>\n<R:nope xmlns:R=\"urn:x\"/>\n</D:prop>\n<D:status>HTTP/1.1 404 Not Found");
  EXPECT_NE(ok, std::string::npos) << out;
  EXPECT_NE(missing, std::string::npos) << out;
  EXPECT_LT(ok, missing) << out;

  // Only unknown ones asked for: no empty 200 propstat in front.
  dav_propfind_ctx_t only = selection(0);
  const char *body2 = "<D:propfind xmlns:D='DAV:'><D:prop><x:nope xmlns:x='urn:x'/></D:prop></D:propfind>";
  ASSERT_EQ(dav_propfind_parse(body2, static_cast<int>(std::strlen(body2)), &only), 0);
  out.clear();
  set_propfind_properties(out, (root + "/f.txt").c_str(), "/f.txt", only, false);
  EXPECT_EQ(out.find("200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("404 Not Found"), std::string::npos) << out;
}

TEST_F(KivDav, PropfindOfAMissingResourceOrOfAWholeTreeIsRefused) {
  file("/d/f.txt", "x");
  // "/d/f.txt/" asks for a collection where there is only a file, so it counts as missing. The
  // directory exists, and only the unlimited depth is refused for it, in either spelling.
  const struct {
    const char *uri, *depth;
    int status;
  } rows[] = {
      {"/missing",   "1",        404},
      {"/d/f.txt/",  "0",        404},
      {"/d/",        "infinity", 403},
      {"/d/",        "Infinity", 403},
  };
  for (const auto &r : rows) {
    target(r.uri);
    Packet p(OV_METHOD_PROPFIND);
    p.header("Depth", r.depth);
    bind(p);
    dav_propfind_ctx_t sel{};
    // Set after bind(), which clears the task. The selection lives on the stack of this round,
    // longer than the worker call that uses it.
    task.whtml.ctx = &sel;
    // The client is shared by all rows, so the status is reset to keep the answer of one row from
    // passing for that of the next.
    c->http_status = 200;
    EXPECT_EQ(parse_process_propfind_method(&task), -1) << r.uri << " " << r.depth;
    EXPECT_EQ(c->http_status, r.status) << r.uri << " " << r.depth;
  }
}

TEST_F(KivDav, ResponseElementsEscapeNamesAndReportMissingFiles) {
  // The name holds '&', '<' and '>', which XML reserves, and a space, which a URI may not contain.
  // The href and the display name therefore have to be escaped in different ways.
  const std::string name = "a&b <c>.txt";
  file("/" + name, "12345");
  std::string out;
  const dav_propfind_ctx_t all = selection(3);
  set_propfind_properties(out, (root + "/" + name).c_str(), ("/" + name).c_str(), all, false);
  const size_t h = out.find("<D:href>"), he = out.find("</D:href>");
  ASSERT_NE(h, std::string::npos);
  // 8 is the length of "<D:href>", so href is the text between the two tags.
  const std::string href = out.substr(h + 8, he - h - 8);
  EXPECT_EQ(href.find_first_of(" <>"), std::string::npos) << href;
  EXPECT_EQ(href.find("&b"), std::string::npos) << "a bare '&' in the href: " << href;
  EXPECT_NE(out.find("<D:displayname>a&amp;b &lt;c&gt;.txt</D:displayname>"), std::string::npos) << out;
  EXPECT_NE(out.find("<D:getcontentlength>5</D:getcontentlength>"), std::string::npos) << out;
  EXPECT_NE(out.find("<D:resourcetype/>"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;

  out.clear();
  set_propfind_properties(out, (root + "/missing").c_str(), "/missing", all, false);
  EXPECT_EQ(out.find("<D:getcontentlength>"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 404 Not Found"), std::string::npos) << out;

  out.clear();
  const dav_propfind_ctx_t names = selection(2);
  set_propfind_properties(out, (root + "/missing").c_str(), "/missing", names, false);
  size_t count = 0;
  // Each property name is an empty element on a line of its own, so counting "/>" before a line
  // end counts the names. The step ++at moves past the last hit, without which find() would return
  // the same place for ever.
  for (size_t at = 0; (at = out.find("/>\n", at)) != std::string::npos; ++at) ++count;
  // A property added to or removed from the set the tree knows changes this number.
  EXPECT_EQ(count, 11u) << out;
  EXPECT_NE(out.find("200 OK"), std::string::npos) << "names are listed even for a missing file";
}

TEST_F(KivDav, DisplayNameStaysXmlForAnyFileName) {
  // Bytes that form valid UTF-8 stay, others become %xx. In "caf\xe9.txt" the byte e9 opens a
  // three-byte sequence but '.' follows, so it is shown as %e9. Byte 01 is valid UTF-8 but not
  // allowed in XML, and ed a0 80 would encode a surrogate. The name with byte 01 is joined from
  // two literals, because "\x01b" would be read as the single byte 1b.
  const struct {
    const char *what;
    std::string name;
    std::string shown;
  } rows[] = {
      {"UTF-8 kept", "caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {"Latin-1 byte escaped", "caf\xe9.txt", "caf%e9.txt"},
      {"control byte escaped", std::string("a\x01") + "b", "a%01b"},
      {"cut sequence escaped", "x\xe2\x82", "x%e2%82"},
      {"surrogate escaped", "\xed\xa0\x80", "%ed%a0%80"},
  };
  const dav_propfind_ctx_t want = selection(1, DAV_PROP_DISPLAYNAME);
  for (const auto &r : rows) {
    std::string out;
    // The shown name comes from the URI, while the file path is simply the existing root. So no
    // file with such a name has to be made, which some file systems would refuse.
    set_propfind_properties(out, root.c_str(), ("/d/" + r.name).c_str(), want, false);
    EXPECT_NE(out.find("<D:displayname>" + r.shown + "</D:displayname>"), std::string::npos) << r.what << ": " << out;
  }
}

// --- Uploads ---

TEST_F(KivDav, UploadInPiecesAppearsOnlyWhenComplete) {
  file("/f.txt", "old contents");
  target("/f.txt");
  Packet first(OV_METHOD_PUT);
  // 6 bytes come now of 11 announced, so the upload has to stay open after this call.
  first.body("hello ", 11);
  first.hp()->msgtype = HTTP_REQUEST_STREAM;
  bind(first);
  ASSERT_EQ(parse_process_put_method(&task), 0);
  EXPECT_EQ(task.wtask_result, 0) << "more body is expected";
  // The descriptor stays in the task between the pieces; the next call goes on writing to it.
  EXPECT_GE(task.whtml.file_fd, 0);
  EXPECT_EQ(slurp(root + "/f.txt"), "old contents") << "the target changed before the body was complete";

  // The next piece: the whole continuation message is body.
  std::vector<char> cont(sizeof(header_t) + 16);
  auto *chp = reinterpret_cast<header_t *>(cont.data());
  // 6 + 5 = 11 bytes reach the announced length, and that ends this upload: no message type is set
  // on this piece.
  chp->svci.len = 5;
  std::memcpy(chp + 1, "world", 5);
  // Only the request is exchanged. A bind() here would clear the descriptor and the progress of
  // the upload.
  task.whtml.request = chp;
  ASSERT_EQ(parse_process_put_method(&task), 0);
  EXPECT_EQ(task.wtask_result, 1);
  // The finished upload has closed its file and marks the descriptor as unused, so nothing closes
  // it a second time.
  EXPECT_EQ(task.whtml.file_fd, -1);
  EXPECT_EQ(slurp(root + "/f.txt"), "hello world");
  EXPECT_TRUE(leftovers("").empty());
}

// A chunked upload goes on in de-chunked pieces whose total is unknown until the last one: the
// length the request carries is only what came with it, and the message type says when the
// body ends.
TEST_F(KivDav, ChunkedUploadEndsWithItsLastPieceNotItsFirstLength) {
  file("/f.txt", "old contents");
  target("/f.txt");
  Packet first(OV_METHOD_PUT);
  // Without a second argument clen is 4, the same as the bytes at hand. A worker that went by the
  // length alone would take the upload as finished here.
  first.body("one ");
  first.hp()->msgtype = HTTP_REQUEST_STREAM;
  bind(first);
  ASSERT_EQ(parse_process_put_method(&task), 0);
  EXPECT_EQ(task.wtask_result, 0) << "the first de-chunked bytes ended the upload";
  EXPECT_EQ(slurp(root + "/f.txt"), "old contents");
  // The empty piece in the middle checks that a piece without bytes does not end the body; only
  // HTTP_BODY_CONT_LAST gives the result 1.
  struct Piece {
    const char *data;
    int msgtype;
    int result;
  } pieces[] = {{"two ", HTTP_BODY_CONT, 0}, {"", HTTP_BODY_CONT, 0}, {"three", HTTP_BODY_CONT_LAST, 1}};
  for (const Piece &p : pieces) {
    std::vector<char> cont(sizeof(header_t) + 16);
    auto *chp = reinterpret_cast<header_t *>(cont.data());
    chp->msgtype = p.msgtype;
    chp->svci.len = static_cast<int>(std::strlen(p.data));
    std::memcpy(chp + 1, p.data, std::strlen(p.data));
    task.whtml.request = chp;
    ASSERT_EQ(parse_process_put_method(&task), 0) << p.data;
    EXPECT_EQ(task.wtask_result, p.result) << "after piece '" << p.data << "'";
  }
  EXPECT_EQ(slurp(root + "/f.txt"), "one two three");
  EXPECT_TRUE(leftovers("").empty());
}

TEST_F(KivDav, ShortWriteAnswers500AndKeepsTheOldFile) {
  file("/f.txt", "old contents");
  target("/f.txt");
  // The worker takes a short count as a failed write and does not try to write the rest, so one
  // halved write is enough for the 500.
  dav_write_call = short_write;
  Packet p(OV_METHOD_PUT);
  p.body("new contents that do not fit");
  bind(p);
  EXPECT_EQ(parse_process_put_method(&task), -1);
  EXPECT_EQ(c->http_status, 500);
  EXPECT_STREQ(task.wtask_result_errstr, "[ERR-05029] File write error.");
  EXPECT_EQ(slurp(root + "/f.txt"), "old contents");
  EXPECT_TRUE(leftovers("").empty());
}

TEST_F(KivDav, PutRepliesByWhetherTheFileExisted) {
  target("/sub/new.txt");
  // One packet serves all the requests of this test, since bind() only points the new task at it.
  // What differs between the calls is the state of the tree and the client's paths.
  Packet p(OV_METHOD_PUT);
  p.body("abc");
  bind(p);
  // A missing parent collection is not made on the way.
  EXPECT_EQ(parse_process_put_method(&task), -1);
  EXPECT_EQ(c->http_status, 409);
  EXPECT_FALSE(fs::exists(root + "/sub"));
  fs::create_directory(root + "/sub");
  bind(p);
  ASSERT_EQ(parse_process_put_method(&task), 0);
  EXPECT_EQ(c->http_status, 201);
  const std::string r1 = reply();
  // rfind with position 0 can match only at the start, so this checks that the reply begins with
  // the status line.
  EXPECT_EQ(r1.rfind("HTTP/1.1 201", 0), 0u) << r1;
  EXPECT_NE(r1.find("Location: /sub/new.txt\r\n"), std::string::npos) << r1;
  EXPECT_NE(r1.find("Content-Length: 32\r\n"), std::string::npos) << r1;
  // The body length is given twice, in the header text and in the message record, and the two must
  // agree.
  EXPECT_EQ(task.whp->clen, 32);
  EXPECT_EQ(slurp(root + "/sub/new.txt"), "abc");

  bind(p);
  ASSERT_EQ(parse_process_put_method(&task), 0);
  EXPECT_EQ(c->http_status, 200);
  EXPECT_NE(reply().find("<h1>The file was modified.</h1>\r\n"), std::string::npos);

  target("/sub/");
  bind(p);
  EXPECT_EQ(parse_process_put_method(&task), -1);
  EXPECT_EQ(c->http_status, 403) << "a PUT onto a directory";
}

// On a carriage that encodes heads from their record (HTTP/2) the worker hands the record of the
// head it wrote with its reply: the completion keeps it for the stream, and it is the reply's head.
TEST_F(KivDav, ReplyHeadGoesWithItsRecordToACarriageThatEncodesRecords) {
  // A copy of the byte transport with one flag changed, so any difference seen in the test comes
  // from that flag alone.
  kiv_transport_t records = kiv_transport_bytes;
  records.head_from_record = true;
  // The transport table is global to the process, so the old entry is kept and put back at the
  // end. The entry must not stay on records, which is a local of this test.
  const kiv_transport_t *before = kiv_core_hooks.transports[kiv_transport_kind::frames];
  kiv_core_hooks.transports[kiv_transport_kind::frames] = &records;
  target("/made.txt");
  Packet p(OV_METHOD_PUT);
  p.body("abc");
  // The first round creates the file and the second replaces it, so the two replies have different
  // statuses. That is why the head is compared with c->http_status and not with a fixed number.
  for (const bool framed : {false, true}) {
    kiv_cli_set_transport(c.get(), framed ? kiv_transport_kind::frames : kiv_transport_kind::bytes);
    bind(p);
    ASSERT_EQ(parse_process_put_method(&task), 0);
    const std::unique_ptr<ov_reply_head> head = dav::take_handed_head(&task);
    if (!framed) {
      EXPECT_EQ(head, nullptr) << "a byte stream reads the text";
      continue;
    }
    ASSERT_NE(head, nullptr);
    // The record's text has to be byte for byte the start of the reply; what follows it is the
    // body.
    EXPECT_EQ(reply().substr(0, head->http1_size()), head->http1_text());
    EXPECT_EQ(head->status(), c->http_status);
  }
  kiv_cli_set_transport(c.get(), kiv_transport_kind::bytes);
  kiv_core_hooks.transports[kiv_transport_kind::frames] = before;
}

// A replaced file keeps its read and write bits; execute, set-id and sticky bits and write by
// others never survive an upload.
TEST(KivDavMode, AReplacedFileNeverKeepsAnExecuteBit) {
  // Every row follows before & 0664: 04755 gives 0644, 0775 gives 0664, and 0111 leaves nothing.
  const struct {
    mode_t before, after;
  } rows[] = {
      {0755, 0644}, {0700, 0600}, {0644, 0644}, {0600, 0600}, {0775, 0664},
      {0777, 0664}, {04755, 0644}, {02750, 0640}, {01777, 0664}, {0111, 0000},
  };
  for (const auto &r : rows) EXPECT_EQ(dav_replaced_file_mode(r.before), r.after) << std::oct << r.before;
  EXPECT_EQ(DAV_FILE_MODE & 0111, 0);
}

// The upload's temporary file sits beside its target and has a name the file system takes
// whenever the target's name fits, the upload's own (pid and slot) however long the name.
TEST_F(KivDav, TheTemporaryNameFitsWhereTheTargetsNameFits) {
  // The additions take 17 characters with pid 12345 and slot 1: ".~" in front and
  // ".12345.1.upload" behind. A name of 200 then makes 217 and fits within 255, but 240 would make
  // 257, so long names have to be shortened.
  for (const size_t len : {1ul, 200ul, 240ul, 255ul}) {
    const std::string name(len, 'n');
    target("/" + name);
    const std::string tmp = dav_upload_temp_path(c.get());
    const std::string base = tmp.substr(tmp.rfind('/') + 1);
    EXPECT_EQ(tmp.substr(0, tmp.rfind('/') + 1), root + "/") << len;
    EXPECT_LE(base.size(), static_cast<size_t>(NAME_MAX)) << len;
    EXPECT_EQ(base.rfind(".~", 0), 0u) << base;
    // This part must appear uncut at any length. If it were shortened instead of the target's
    // name, two uploads could share one temporary file.
    EXPECT_NE(base.find("." + std::to_string(getpid()) + "." + std::to_string(c->no) + ".upload"), std::string::npos)
        << base;
  }
}

TEST_F(KivDav, LocationCannotCarryHeaderLines) {
  // Copied raw into the Location line, this path would end the line and start a header of its own.
  target("/a\r\nSet-Cookie: x");
  Packet p(OV_METHOD_MKCOL);
  bind(p);
  ASSERT_EQ(parse_process_mkcol_method(&task), 0);
  const std::string r = reply();
  EXPECT_EQ(r.find("\r\nSet-Cookie"), std::string::npos) << r;
  // CR, LF and the space are percent-encoded while the ':' stays as it is.
  EXPECT_NE(r.find("Location: /a%0d%0aSet-Cookie:%20x\r\n"), std::string::npos) << r;
}

// --- Copying ---

TEST_F(KivDav, CollectionCopyLeavesSymbolicLinksAndGoesOnAfterAFailedFile) {
  file("/src/one", "1");
  file("/src/sub/two", "22");
  file("/src/locked", "3");
  // Mode 0 keeps an ordinary user from opening the file, which makes one member of the copy fail.
  // The superuser can still read it, hence the check of root_user below.
  chmod((root + "/src/locked").c_str(), 0);
  ASSERT_EQ(symlink("/etc", (root + "/src/etc").c_str()), 0);
  ASSERT_EQ(symlink("/etc/hostname", (root + "/src/host").c_str()), 0);
  target("/src/");
  Packet p(OV_METHOD_COPY);
  p.header("Destination", "/dst/");
  bind(p);
  const bool root_user = geteuid() == 0;
  // One unreadable member does not make the whole copy fail: the worker returns 0 with 201 and
  // leaves the error text in the task.
  ASSERT_EQ(parse_process_copymove_method(&task), 0) << (task.wtask_result_errstr ? task.wtask_result_errstr : "");
  EXPECT_EQ(c->http_status, 201);
  EXPECT_EQ(slurp(root + "/dst/one"), "1");
  EXPECT_EQ(slurp(root + "/dst/sub/two"), "22");
  // symlink_status looks at the name itself. A plain exists() would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/dst/etc")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/dst/host")));
  if (!root_user) {
    EXPECT_STREQ(task.wtask_result_errstr, "[ERR-05028] File open error for a COPY.");
  }

  // Into its own subtree, also spelled through a symbolic link to the source.
  ASSERT_EQ(symlink((root + "/src").c_str(), (root + "/alias").c_str()), 0);
  // The source is still "/src/". "/alias/in/" looks unrelated as text and is inside the source
  // only once the link is resolved, so comparing the two names is not enough.
  for (const char *dest : {"/src/sub/in/", "/alias/in/"}) {
    Packet q(OV_METHOD_COPY);
    q.header("Destination", dest);
    bind(q);
    EXPECT_EQ(parse_process_copymove_method(&task), -1) << dest;
    EXPECT_EQ(c->http_status, 409) << dest;
  }
}

TEST_F(KivDav, DestinationThroughALinkOutOfTheTreeIsRefused) {
  char tmpl[] = "/tmp/orvane-dav-out-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  file("/a.txt", "a");
  target("/a.txt");
  Packet p(OV_METHOD_COPY);
  p.header("Destination", "/away/x.txt");
  bind(p);
  EXPECT_EQ(parse_process_copymove_method(&task), -1);
  // A Destination that leads out of the tree is a bad request, 400, whereas a request-URI that
  // does so gives 403 in the next test.
  EXPECT_EQ(c->http_status, 400);
  EXPECT_FALSE(fs::exists(outside + "/x.txt"));
  // This directory is not under root, so TearDown() does not remove it.
  fs::remove_all(outside);
}

TEST_F(KivDav, WritesThroughALinkOutOfTheTreeAreRefused) {
  char tmpl[] = "/tmp/orvane-dav-out-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  std::ofstream(outside + "/keep.txt") << "keep";
  ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
  file("/a.txt", "a");
  // Covers a new file, an existing file, a removal, and a move whose source lies outside. In the
  // move the destination is harmless, but taking the source away would change the outside
  // directory.
  const struct {
    int method;
    const char *uri;
    const char *dest;  // COPY and MOVE
  } rows[] = {
      {OV_METHOD_PUT,    "/away/new.txt",  nullptr},
      {OV_METHOD_PUT,    "/away/keep.txt", nullptr},
      {OV_METHOD_DELETE, "/away/keep.txt", nullptr},
      {OV_METHOD_MOVE,   "/away/keep.txt", "/moved.txt"},
  };
  for (const auto &r : rows) {
    target(r.uri);
    Packet p(r.method);
    if (r.method == OV_METHOD_PUT) p.body("evil");
    if (r.dest != nullptr) p.header("Destination", r.dest);
    bind(p);
    // Reset for each row, so that a 403 left by the row before cannot pass for this one's.
    c->http_status = 200;
    const int got = r.method == OV_METHOD_PUT      ? parse_process_put_method(&task)
                    : r.method == OV_METHOD_DELETE ? parse_process_delete_method(&task)
                                                   : parse_process_copymove_method(&task);
    EXPECT_EQ(got, -1) << r.uri;
    EXPECT_EQ(c->http_status, 403) << r.uri;
    EXPECT_STREQ(task.wtask_result_errstr, "[ERR-05070] A path leads out of the document tree.") << r.uri;
  }
  EXPECT_FALSE(fs::exists(outside + "/new.txt"));
  EXPECT_EQ(slurp(outside + "/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(root + "/moved.txt"));

  // The link itself may go: its target stays.
  target("/away");
  // Without a '/' at the end the path names the link and not the directory behind it, so the
  // DELETE only unlinks a name inside the tree.
  Packet d(OV_METHOD_DELETE);
  bind(d);
  EXPECT_EQ(parse_process_delete_method(&task), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/away")));
  EXPECT_EQ(slurp(outside + "/keep.txt"), "keep");
  fs::remove_all(outside);
}

// "f/" names a collection: where f is a file (or a link to one, or a dangling link) it names
// nothing, and no writer acts on f for it. A request-URI of that kind finds nothing (404; PUT
// has no parent collection, 409; MKCOL finds the URL taken, 405); a Destination of that kind
// conflicts with what is there (409), also with the '/' encoded.
TEST_F(KivDav, ANameEndingInSlashNeverReachesTheFileOfThatName) {
  file("/f.txt", "f");
  file("/g.txt", "g");
  file("/d/in", "in");
  ASSERT_EQ(symlink((root + "/g.txt").c_str(), (root + "/to-g").c_str()), 0);
  ASSERT_EQ(symlink((root + "/none").c_str(), (root + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink((root + "/d").c_str(), (root + "/to-d").c_str()), 0);
  // The rows share one tree, and each must leave it as it was. "/f.txt" to "/new%2f" is refused
  // because the decoded name asks for a collection that does not exist, and the copy of "/d/"
  // because "/g.txt/" names a collection where there is a file.
  const struct {
    int method;
    const char *uri;
    const char *dest;  // COPY and MOVE (with Overwrite: T)
    int status;
  } rows[] = {
      {OV_METHOD_DELETE, "/f.txt/",   nullptr,   404},
      {OV_METHOD_DELETE, "/f.txt//",  nullptr,   404},
      {OV_METHOD_DELETE, "/to-g/",    nullptr,   404},
      {OV_METHOD_DELETE, "/dangling/", nullptr,  404},
      {OV_METHOD_PUT,    "/f.txt/",   nullptr,   409},
      {OV_METHOD_MKCOL,  "/f.txt/",   nullptr,   405},
      {OV_METHOD_COPY,   "/f.txt/",   "/new.txt", 404},
      {OV_METHOD_MOVE,   "/f.txt/",   "/new.txt", 404},
      {OV_METHOD_COPY,   "/f.txt/",   "/g.txt",  404},
      {OV_METHOD_MOVE,   "/to-g/",    "/g2.txt", 404},
      {OV_METHOD_COPY,   "/f.txt",    "/g.txt/", 409},
      {OV_METHOD_MOVE,   "/f.txt",    "/g.txt/", 409},
      {OV_METHOD_COPY,   "/f.txt",    "/g.txt%2f", 409},
      {OV_METHOD_MOVE,   "/f.txt",    "/g.txt%2F", 409},
      {OV_METHOD_MOVE,   "/f.txt",    "/to-g/",  409},
      {OV_METHOD_COPY,   "/f.txt",    "/new%2f", 409},
      {OV_METHOD_COPY,   "/d/",       "/g.txt/", 409},
  };
  for (const auto &r : rows) {
    const std::string name = std::string(r.uri) + (r.dest != nullptr ? std::string(" to ") + r.dest : "");
    target(r.uri);
    Packet p(r.method);
    if (r.method == OV_METHOD_PUT) p.body("evil");
    if (r.dest != nullptr) {
      p.header("Destination", r.dest);
      // Overwriting is allowed in plain words, so a refusal can only come from the form of the
      // name.
      p.header("Overwrite", "T");
    }
    bind(p);
    c->http_status = 200;
    const int got = r.method == OV_METHOD_PUT      ? parse_process_put_method(&task)
                    : r.method == OV_METHOD_DELETE ? parse_process_delete_method(&task)
                    : r.method == OV_METHOD_MKCOL  ? parse_process_mkcol_method(&task)
                                                   : parse_process_copymove_method(&task);
    EXPECT_EQ(got, -1) << name;
    EXPECT_EQ(c->http_status, r.status) << name;
    // Checked after every row, so a change shows up at the request that made it, and the next row
    // starts from the known tree.
    EXPECT_EQ(slurp(root + "/f.txt"), "f") << name;
    EXPECT_EQ(slurp(root + "/g.txt"), "g") << name;
    EXPECT_EQ(slurp(root + "/d/in"), "in") << name;
    EXPECT_TRUE(fs::is_symlink(root + "/to-g")) << name;
    EXPECT_TRUE(fs::is_symlink(root + "/dangling")) << name;
    for (const char *f : {"/new.txt", "/g2.txt", "/new"}) EXPECT_FALSE(fs::exists(root + f)) << name << ": " << f;
  }

  // A directory, directly or through a link, is still named with its '/'.
  target("/f.txt");
  Packet cp(OV_METHOD_COPY);
  // The link leads to a directory within the document root, so writing through it is accepted,
  // unlike the links to outside directories in the tests above.
  cp.header("Destination", "/to-d/f.txt");
  bind(cp);
  ASSERT_EQ(parse_process_copymove_method(&task), 0) << (task.wtask_result_errstr ? task.wtask_result_errstr : "");
  EXPECT_EQ(slurp(root + "/d/f.txt"), "f");
  target("/to-d/");
  Packet del(OV_METHOD_DELETE);
  bind(del);
  EXPECT_EQ(parse_process_delete_method(&task), 0) << (task.wtask_result_errstr ? task.wtask_result_errstr : "");
}

TEST_F(KivDav, DeleteOfACollectionRemovesItsTree) {
  char tmpl[] = "/tmp/orvane-dav-out-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string outside = tmpl;
  std::ofstream(outside + "/keep.txt") << "keep";
  file("/c/one", "1");
  file("/c/sub/two", "2");
  // The link lies two levels down, where the removal has to unlink the name and not descend into
  // the directory it points to.
  ASSERT_EQ(symlink(outside.c_str(), (root + "/c/sub/out").c_str()), 0);
  target("/c/");
  Packet p(OV_METHOD_DELETE);
  bind(p);
  ASSERT_EQ(parse_process_delete_method(&task), 0) << (task.wtask_result_errstr ? task.wtask_result_errstr : "");
  EXPECT_EQ(c->http_status, 204);
  EXPECT_FALSE(fs::exists(root + "/c"));
  EXPECT_EQ(slurp(outside + "/keep.txt"), "keep") << "a link inside the tree was followed";
  fs::remove_all(outside);
  const std::string r = reply();
  EXPECT_EQ(r.rfind("HTTP/1.1 204", 0), 0u) << r;
  // HTTP allows no Content-Length in a 204 answer, because it has no body.
  EXPECT_EQ(r.find("Content-Length"), std::string::npos) << "a 204 with a length line: " << r;
}

TEST_F(KivDav, CopyOntoAnExistingCollectionReplacesItsMembers) {
  file("/src/one", "1");
  file("/src/sub/two", "2");
  file("/dst/old", "old");
  file("/dst/sub/stale", "stale");
  target("/src/");
  Packet p(OV_METHOD_COPY);
  p.header("Destination", "/dst/");
  // The destination exists and is replaced, so the answer is 204 and not 201.
  p.header("Overwrite", "T");
  bind(p);
  ASSERT_EQ(parse_process_copymove_method(&task), 0) << (task.wtask_result_errstr ? task.wtask_result_errstr : "");
  EXPECT_EQ(c->http_status, 204);
  EXPECT_EQ(slurp(root + "/dst/one"), "1");
  EXPECT_EQ(slurp(root + "/dst/sub/two"), "2");
  // The old members must be gone: the copy takes the place of the destination and is not merged
  // into it. The stale file in "sub" checks this below the top level, where source and destination
  // share a directory name.
  EXPECT_FALSE(fs::exists(root + "/dst/old"));
  EXPECT_FALSE(fs::exists(root + "/dst/sub/stale"));

  // A file over a collection, and a collection over a file: the destination is replaced. A new
  // file is never named as a collection; a new collection is one whether or not its Destination
  // ends in '/'.
  file("/f.txt", "file");
  // The order matters, as each row works on what the one before left. The first turns "/dst" into
  // a file, the second turns "/f.txt" into a collection, and the last therefore copies a file to a
  // new name ending in '/', which conflicts. No Overwrite header is sent, and existing
  // destinations are replaced all the same.
  const struct {
    const char *src, *dest;
    int status;
  } rows[] = {
      {"/f.txt", "/dst/",   204},
      {"/src/",  "/f.txt",  204},
      {"/src/",  "/new",    201},
      {"/dst",   "/newer/", 409},
  };
  for (const auto &r : rows) {
    target(r.src);
    Packet m(OV_METHOD_COPY);
    m.header("Destination", r.dest);
    bind(m);
    c->http_status = 200;
    parse_process_copymove_method(&task);
    EXPECT_EQ(c->http_status, r.status) << r.src << " to " << r.dest;
  }
  EXPECT_EQ(slurp(root + "/dst"), "file");
  EXPECT_EQ(slurp(root + "/f.txt/one"), "1");
  EXPECT_EQ(slurp(root + "/new/sub/two"), "2");
  // "/dst" is a plain file by now and has to go before the next line can make directories under
  // that name.
  fs::remove(root + "/dst");
  file("/dst/sub/two", "2");

  // Overwriting the collection that holds the source would lose the source: refused.
  target("/dst/sub/");
  // The source "/dst/sub/" lies within the destination. Clearing "/dst/" to make room would delete
  // the files before they could be moved.
  Packet q(OV_METHOD_MOVE);
  q.header("Destination", "/dst/");
  bind(q);
  EXPECT_EQ(parse_process_copymove_method(&task), -1);
  EXPECT_EQ(c->http_status, 409);
  EXPECT_EQ(slurp(root + "/dst/sub/two"), "2");
}

}  // namespace
