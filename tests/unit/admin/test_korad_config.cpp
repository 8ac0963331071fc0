// The configuration report over a configuration compiled by the real compiler: console texts
// against golden files, the JSON documents parsed back, the errors of the option and of names,
// and an image whose index points outside its section.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adm_config.h"
#include "korad.h"
#include "ovcfg_content_fields.h"
#include "ovcfg_node_fields.h"
#include "test_korad_collect.h"
#include "ovconfig.h"

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error, so a missing golden file shows up as a failed comparison against the output, and a
// missing gramc.out as a failed compile.
std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The host name up to its first dot: "web1.example" gives "web1", and a name without a dot is
// returned whole, because substr then gets npos as its length. The zeroed array and the size less
// one keep the text terminated even if the name is cut.
std::string host_short() {
  char h[256] = "";
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

// Compiles tests/unit/config/report.m (with this host as the node's host) once and keeps part 2
// of the compiled file, 8-aligned as it lies in segment 1.
class ConfigReport : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so the tests share one compiled
  // image. RichConfigReport hides it with a version of its own and reuses compile().
  static void SetUpTestSuite() { compile(slurp(OV_TEST_UNIT_DIR "/config/report.m")); }
  // Compiles src (with this host as the node's host) in a directory of its own. A failed compile
  // is kept and fails every test in SetUp: a fatal failure here would only show the tests as
  // skipped.
  static void compile(std::string src) {
    // The static members are shared with RichConfigReport, which compiles again in the same
    // process, so an error left by the suite before must not carry over.
    setup_error_.clear();
    char tmpl[] = "/tmp/ovcfgrep.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      setup_error_ = "mkdtemp failed";
      return;
    }
    // Recorded as soon as the directory exists, so that TearDownTestSuite removes it even when a
    // later step gives up.
    dir_ = tmpl;
    // The first "node1" followed by two spaces gets the host name put in as its first setting: for
    // a host web1 the entry starts with node1  NodeName = "web1", and goes on with its old text.
    // The source must contain this mark with both spaces, since replace() throws std::out_of_range
    // when find() returns npos.
    const std::string mark = "node1  ";
    src.replace(src.find(mark), mark.size(), "node1  NodeName = \"" + host_short() + "\", ");
    if (mkdir((dir_ + "/config").c_str(), 0700) != 0) {
      setup_error_ = "mkdir failed";
      return;
    }
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the compiler opens it.
    std::ofstream(dir_ + "/config/report.m") << src;
    // Source and result are named relative to the config directory, hence the cd. Both output
    // streams of the compiler go to gramc.out, which is searched for the success message and
    // quoted in the error text.
    const std::string cmd = "cd " + dir_ + "/config && ORVANEDIR=" + dir_ + " " OV_GRAMC " -i report.m -o ovconfig > gramc.out 2>&1";
    std::system(cmd.c_str());
    // The compiler ends with a warning status for the unset log files; the image is what counts.
    if (slurp(dir_ + "/config/gramc.out").find("Successfully created") == std::string::npos) {
      setup_error_ = "report.m did not compile:\n" + slurp(dir_ + "/config/gramc.out");
      return;
    }
    // The compiled file starts with a 4-byte length L in the machine's byte order, then L bytes of
    // part 1, then part 2 up to the end. With 1000 bytes in all and L = 200, part 2 is 1000 - 200
    // - 4 = 796 bytes long and starts at offset 204.
    const std::string bytes = slurp(dir_ + "/config/ovconfig");
    int32_t L = 0;
    std::memcpy(&L, bytes.data(), 4);
    const size_t size = bytes.size() - (size_t)L - 4;
    // Kept in 64-bit words for the alignment. The division rounds down and the extra word makes up
    // for it: 796 bytes take 796 / 8 + 1 = 100 words, or 800 bytes. A size that is a multiple of 8
    // gets one zero word more than it needs.
    image_.assign(size / 8 + 1, 0);
    std::memcpy(image_.data(), bytes.data() + L + 4, size);
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  // Gives each test its own copy of the compiled image and points _shmc into it, so a test may
  // change counts, indexes and names in place without touching the next one.
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise read
    // an image that was not filled.
    if (!setup_error_.empty()) FAIL() << setup_error_;
    adm = adm_state_s{};
    adm.rflag = true;  // output collected as for the remote daemon
    // The copy has to be made before the view is set, because _shmc then refers to memory inside
    // work_. Anything that made work_ reallocate later would leave those pointers dangling.
    work_ = image_;
    auto *sys = reinterpret_cast<system_info_t *>(work_.data());
    ov_config_set_view(_shmc, sys, ov_config_file_block(sys, 0));
    // What depends on the machine is fixed: the host name and the default socket buffer sizes.
    node_info_t &n = *_shmc.node;
    // The compiled node name is this machine's host name, put in by compile(). The entry's own
    // name replaces it so that the golden files match on any machine.
    std::snprintf(n.nodename, sizeof n.nodename, "%s", n.name);
    std::snprintf(n.hostname, sizeof n.hostname, "web1.example");
    n.maxuser = 1000;  // the compiler derives it from the descriptor limit
    // A size of zero is reported as the system's default, which differs between machines, so all
    // of these get the same nonzero value. NodeAddressBacklogAndDefaultBuffers sets one back to
    // zero to test that case.
    for (int32_t *b : {&n.sendbufsize, &n.recvbufsize, &n.ipc_sendbufsize, &n.ipc_recvbufsize,
                       &n.kiv_ipc_sendbufsize, &n.kiv_ipc_recvbufsize, &n.svr_ipc_sendbufsize,
                       &n.svr_ipc_recvbufsize, &n.pylkiv_sndbufsize, &n.pylkiv_rcvbufsize})
      *b = 65536;
  }
  // Drops output the test left unread and then clears _shmc, whose pointers lead into work_, which
  // is freed together with the fixture object.
  void TearDown() override {
    take();
    _shmc = shm_config_t{};
  }
  static std::string take() { return ovtest::korad_take_output(); }
  // Runs "config <words>" and returns the output and *rc.
  static std::string run(std::vector<std::string> words, int *rc = nullptr) {
    // The handler expects its own name as the first argument, as in main(). So run({"-v", "s2"})
    // calls it with an argument count of 3, and run({}) with 1.
    words.insert(words.begin(), "config");
    std::vector<char *> argv;
    // The pointers refer to the strings in words, so words must not grow or shrink from here until
    // the command has returned. It is a copy taken by value, which leaves the caller's list as it
    // was.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Discards what earlier calls printed, so that the text returned below belongs to this command
    // alone.
    take();
    const int r = cmd_config((int)words.size(), argv.data(), "");
    if (rc != nullptr) *rc = r;
    return take();
  }
  // Builds the JSON document for the same words run() takes. The caller owns the result and
  // releases it with json_object_put; nullptr means that no document was built or that its text
  // did not parse. A request error is no nullptr: it comes back as a document with an "error"
  // object, and the return code is dropped.
  static json_object *doc(std::vector<std::string> words) {
    words.insert(words.begin(), "config");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    int rc = 0;
    json_object *tree = cfg_json_build((int)words.size(), argv.data(), &rc);
    if (tree == nullptr) return nullptr;
    // Printed and parsed back, as the back end's client reads it.
    json_object *back = json_tokener_parse(json_object_to_json_string_ext(tree, JSON_C_TO_STRING_PLAIN));
    // The printed text belongs to the tree, so the tree may be released only after the text has
    // been parsed.
    json_object_put(tree);
    return back;
  }
  // First entry object of a section array.
  static json_object *entry(json_object *d, const char *key, size_t i = 0) {
    // The result is borrowed from d and is valid until d is released. A document without "data",
    // such as an error document, a key that is no array and an index past the end all give
    // nullptr, since json-c answers a lookup in a null object with null.
    json_object *data = json_object_object_get(d, "data");
    json_object *arr = json_object_object_get(data, key);
    if (arr == nullptr || !json_object_is_type(arr, json_type_array) || json_object_array_length(arr) <= i) return nullptr;
    return json_object_array_get_idx(arr, i);
  }
  // The image copy of the running test, which _shmc points into between SetUp and TearDown.
  std::vector<uint64_t> work_;
  // The directory of the last compile, its error text (empty when it succeeded) and the image it
  // produced. There is one set for both fixtures: each suite fills it before its tests run, and
  // the directory is removed before the next suite starts.
  static std::string dir_;
  static std::string setup_error_;
  static std::vector<uint64_t> image_;
};
std::string ConfigReport::dir_;
std::string ConfigReport::setup_error_;
std::vector<uint64_t> ConfigReport::image_;

// The words given after "config" and the golden file their output must equal. RichConfigReport
// uses the file name without its extension, as one case there has both a text and a JSON file.
struct golden_case {
  std::vector<std::string> words;
  const char *file;
};

TEST_F(ConfigReport, ConsoleTextsMatchGoldenFiles) {
  const golden_case cases[] = {
      {{"-d"}, "domain.txt"},      {{"-n"}, "node.txt"},         {{"-v"}, "server.txt"},
      {{"-v", "s2"}, "server_s2.txt"}, {{"-tcpgw"}, "tcpgw.txt"}, {{"-tcpgw", "gw2"}, "tcpgw_gw2.txt"},
      {{"-dc"}, "diskcache.txt"},  {{"-admin"}, "admin.txt"},    {{"-T"}, "thread.txt"},
      // Virtual hosts, server groups, services and request mapping.
      {{"-vh"}, "vhost.txt"},      {{"-g"}, "svrgroup.txt"},     {{"-s"}, "service.txt"},
      {{"-s", "svc1"}, "service_svc1.txt"}, {{"-u"}, "uri.txt"}, {{"-e"}, "ext.txt"},
      {{"-e", "e2"}, "ext_e2.txt"}, {{"-dir"}, "directory.txt"}, {{"-a"}, "alias.txt"},
      // Logging, access and the small sections.
      {{"-l"}, "logging.txt"},     {{"-ll"}, "loglevel.txt"},    {{"-ll", ".kiv"}, "loglevel_kiv.txt"},
      {{"-ulf"}, "userlogformat.txt"}, {{"-access"}, "access.txt"}, {{"-at"}, "authent.txt"},
      {{"-ed"}, "errordocument.txt"}, {{"-ex"}, "expires.txt"}, {{"-di"}, "dirindex.txt"},
      {{"-filter"}, "filter.txt"}, {{"-ipg"}, "ipgroup.txt"},    {{"-headers"}, "headers.txt"},
      {{"-pc"}, "preceding_command.txt"}, {{"-pc", ".kiv"}, "preceding_command_kiv.txt"},
      {{"-apigw"}, "apigw.txt"},   {{"-plg"}, "plugin.txt"},     {{"-lh"}, "loghandler.txt"},
      // TLS and reverse proxies.
      {{"-ssl"}, "ssl.txt"},       {{"-pssl"}, "proxyssl.txt"},  {{"-rpg"}, "rpg.txt"},
      {{"-rp", "rp1"}, "rp_rp1.txt"}, {{"-rp"}, "rp.txt"},
  };
  // With OV_GOLDEN_WRITE set, the output is written over the golden file first and then compared
  // with what was just written. Such a run therefore proves nothing about the report, and the
  // changed golden files have to be read before they are kept.
  for (const golden_case &c : cases) {
    const std::string got = run(c.words);
    const std::string path = std::string(OV_TEST_UNIT_DIR "/golden/config/") + c.file;
    if (std::getenv("OV_GOLDEN_WRITE") != nullptr) std::ofstream(path, std::ios::binary) << got;
    EXPECT_EQ(got, slurp(path)) << c.file;
  }
}

// The JSON documents of the sections whose report rows come from field tables, key for key and in
// order, so a report renderer rebuilt from a field table keeps what the web back end reads.
TEST_F(ConfigReport, JsonDocumentsMatchGoldenFiles) {
  const golden_case cases[] = {
      {{"-dir"}, "directory.json"}, {{"-u"}, "uri.json"},         {{"-e"}, "ext.json"},
      {{"-at"}, "authent.json"},    {{"-access"}, "access.json"}, {{"-a"}, "alias.json"},
      {{"-l"}, "logging.json"},     {{"-ed"}, "errordocument.json"}, {{"-ex"}, "expires.json"},
      {{"-headers"}, "headers.json"}, {{"-filter"}, "filter.json"}, {{"-di"}, "dirindex.json"},
      {{"-ulf"}, "userlogformat.json"},
      {{"-d"}, "domain.json"},      {{"-vh"}, "vhost.json"},      {{"-g"}, "svrgroup.json"},
      {{"-v"}, "server.json"},      {{"-s"}, "service.json"},     {{"-ssl"}, "ssl.json"},
      {{"-pssl"}, "proxyssl.json"}, {{"-tcpgw"}, "tcpgw.json"},   {{"-rpg"}, "rpg.json"},
      {{"-rp"}, "rp.json"},         {{"-ll"}, "loglevel.json"},   {{"-pc"}, "preceding_command.json"},
  };
  // The document is printed again after doc() has parsed it back. json-c keeps the keys of an
  // object in the order they were added, so a key that moves changes the file just as a changed
  // value does.
  for (const golden_case &c : cases) {
    json_object *d = doc(c.words);
    ASSERT_NE(d, nullptr) << c.file;
    // The text is copied into a string of its own because releasing d also frees the buffer json-c
    // printed into. The newline lets the golden file end with a complete line.
    const std::string got = std::string(json_object_to_json_string_ext(d, JSON_C_TO_STRING_PRETTY)) + "\n";
    json_object_put(d);
    const std::string path = std::string(OV_TEST_UNIT_DIR "/golden/config/") + c.file;
    if (std::getenv("OV_GOLDEN_WRITE") != nullptr) std::ofstream(path, std::ios::binary) << got;
    EXPECT_EQ(got, slurp(path)) << c.file;
  }
}

TEST_F(ConfigReport, NodeAddressBacklogAndDefaultBuffers) {
  node_info_t &n = *_shmc.node;
  // The address is held in network byte order: 0x0a010203 is stored as the bytes 10, 1, 2, 3 and
  // has to be shown as 10.1.2.3.
  n.ip = htonl(0x0a010203);
  n.listenbacklog = 512;
  n.sendbufsize = 0;
  const std::string text = run({"-n"});
  EXPECT_NE(text.find(",\n\t IP = \"10.1.2.3\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find(",\n\t ListenBacklog = 512,\n"), std::string::npos) << text;
  // A backlog that is set must appear as a live setting and not also as a line commented out with
  // #.
  EXPECT_EQ(text.find("#ListenBacklog"), std::string::npos) << text;
  // A zero size shows the system's default for a new TCP socket, marked as such.
  EXPECT_NE(text.find("SendBufferSize = "), std::string::npos);
  // The number shown for SendBufferSize depends on the machine, so only its presence is checked.
  // The mark must stand directly before the RecvBufferSize line, which ties it to the send buffer,
  // while the 65536 from SetUp is printed without a mark.
  EXPECT_NE(text.find(",\t#(default)\n\t RecvBufferSize = 65536,"), std::string::npos) << text;
}

// An unknown option and a missing one return -1, while a name not found in its section returns 1.
// Names are looked up in the section asked for, so the server s1 is no valid gateway name. The
// option -b is accepted without a message, prints nothing and returns 1.
TEST_F(ConfigReport, OptionAndNameErrors) {
  int rc = 0;
  EXPECT_EQ(run({"-x"}, &rc), "Illegal option: -x\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(run({}, &rc), "No option field\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(run({"-v", "nosuch"}, &rc), "No such svrname: nosuch\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(run({"-tcpgw", "s1"}, &rc), "No such tcpgwname: s1\n");
  EXPECT_EQ(run({"-b"}, &rc), "");
  EXPECT_EQ(rc, 1);
}

TEST_F(ConfigReport, EmptySectionPrintsItsText) {
  // Only the counts change and the entries stay in the image, so the report has to go by the
  // count. The console then prints a sentence, while the JSON document still carries the key with
  // an empty array.
  _shmc.sysinfo->tcpgw_count = 0;
  _shmc.sysinfo->admin_count = 0;
  EXPECT_EQ(run({"-tcpgw"}), "No tcpgw is defined\n");
  EXPECT_EQ(run({"-admin"}), "There are no ADMIN entries\n");
  json_object *d = doc({"-tcpgw"});
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(json_object_array_length(json_object_object_get(json_object_object_get(d, "data"), "tcpgw")), 0u);
  json_object_put(d);
}

TEST_F(ConfigReport, JsonDocuments) {
  // Two option bits at once, for Cache and for its negation. The console shows just the first, the
  // JSON array lists both.
  _shmc.svr[0].options = 0x3;
  EXPECT_NE(run({"-v", "s1"}).find("Options(opt) = \"Cache\","), std::string::npos);
  json_object *d = doc({"-v"});
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(d, "name")), "node1");
  json_object *s1 = entry(d, "server", 0);
  ASSERT_NE(s1, nullptr);
  EXPECT_STREQ(json_object_to_json_string_ext(json_object_object_get(s1, "options"), JSON_C_TO_STRING_PLAIN),
               "[\"Cache\",\"-Cache\"]");
  // With a null result pointer the call merely asks whether the key is there, which leaves the
  // value itself unchecked.
  EXPECT_TRUE(json_object_object_get_ex(s1, "status", nullptr));
  EXPECT_TRUE(json_object_object_get_ex(s1, "maxzenginecount", nullptr)) << "JSON carries it for every type";
  EXPECT_STREQ(json_object_get_string(json_object_object_get(s1, "svgname")), "g1");
  json_object_put(d);

  d = doc({"-dc"});
  json_object *dc = entry(d, "disk_cache");
  ASSERT_NE(dc, nullptr);
  // 5000000000 does not fit a 32-bit integer, whose largest value is 2147483647. The type is
  // checked after the round trip through text, so the number must also be printed in a form that
  // parses back as a double; plain digits would come back as an integer.
  EXPECT_TRUE(json_object_is_type(json_object_object_get(dc, "maxfilesize"), json_type_double));
  EXPECT_DOUBLE_EQ(json_object_get_double(json_object_object_get(dc, "maxfilesize")), 5000000000.0);
  json_object_put(d);

  d = doc({"-d"});
  // The domain is a single object and not an array of entries, so entry() would return nullptr for
  // it.
  json_object *dom = json_object_object_get(json_object_object_get(d, "data"), "domain");
  ASSERT_NE(dom, nullptr);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(dom, "cloudclusterid")), "") << "JSON: always";
  json_object_put(d);

  d = doc({"-tcpgw", "gw2"});
  // A name after the option narrows the array to the entry that bears it; the two server addresses
  // of gw2 then form an array inside that entry.
  json_object *arr = json_object_object_get(json_object_object_get(d, "data"), "tcpgw");
  ASSERT_EQ(json_object_array_length(arr), 1u);
  EXPECT_EQ(json_object_array_length(json_object_object_get(entry(d, "tcpgw"), "serveraddress")), 2u);
  json_object_put(d);

  // An option that cannot be served still yields a document: in place of the section it has an
  // "error" object with the code 400 and a message that quotes the option.
  d = doc({"-zz"});
  json_object *err = json_object_object_get(d, "error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(json_object_get_int(json_object_object_get(err, "code")), 400);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(err, "message")),
               "Bad request: unknown config command option (-zz)");
  json_object_put(d);

  d = doc({});
  EXPECT_STREQ(json_object_get_string(json_object_object_get(json_object_object_get(d, "error"), "message")),
               "Bad request: no option is given for config command");
  json_object_put(d);
}

TEST_F(ConfigReport, IndexOutsideItsSectionLeavesTheKeyOut) {
  // Both indexes lie past the end of the section they refer to. The report must leave out the name
  // instead of reading outside the section. JsonDocuments shows the server with the svgname "g1"
  // while its index is intact, so the missing key comes from the index.
  _shmc.svr[0].svgno = 1000;
  _shmc.tcpgw[0].access_ind = 77;
  const std::string text = run({"-v", "s1"});
  EXPECT_EQ(text.find("SvgName"), std::string::npos) << text;
  json_object *d = doc({"-v", "s1"});
  EXPECT_FALSE(json_object_object_get_ex(entry(d, "server"), "svgname", nullptr));
  json_object_put(d);
  EXPECT_EQ(run({"-tcpgw", "gw1"}).find("AccessName"), std::string::npos);
}

TEST_F(ConfigReport, VhostNameSelectsEveryEntryOfThatName) {
  // The second host takes the name of the first, which makes the name ambiguous. The report must
  // print both entries and not stop at the first match; hence the array length of 2.
  std::snprintf(_shmc.vhost[1].name, sizeof _shmc.vhost[1].name, "vh1");
  const std::string text = run({"-vh", "vh1"});
  const std::string path = OV_TEST_UNIT_DIR "/golden/config/vhost_vh1_twice.txt";
  if (std::getenv("OV_GOLDEN_WRITE") != nullptr) std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(text, slurp(path));
  json_object *d = doc({"-vh", "vh1"});
  EXPECT_EQ(json_object_array_length(json_object_object_get(json_object_object_get(d, "data"), "vhost")), 2u);
  json_object_put(d);
  EXPECT_EQ(run({"-vh", "nosuch"}), "") << "an unknown host name prints nothing";
}

// A text field of the image without its NUL is shown within its width, not run on into the
// field after it.
TEST_F(ConfigReport, UnterminatedTextFieldsStayWithinTheirWidth) {
  vhost_info_t &v = _shmc.vhost[0];
  // The check needs a nonempty field after the host name. If the alias were empty, a read past the
  // end would meet its NUL at once and the value would look right.
  ASSERT_NE(v.hostalias[0], '\0') << "the fixture's first host has an alias after its name";
  std::snprintf(v.websocket_error_service_name, sizeof v.websocket_error_service_name, "wserr");
  // Each field is filled to its width; the field after it is not empty.
  const struct {
    // The width is stored beside the pointer because sizeof on the pointer would no longer give
    // the size of the array. Label and key are separate because console and JSON spell most names
    // differently, though the last case keeps its capitals in both.
    char *field;
    size_t width;
    const char *label;
    const char *key;
  } cases[] = {
      {v.hostname, sizeof v.hostname, "HostName", "hostname"},
      {v.default_mimetype, sizeof v.default_mimetype, "DefaultMimetype", "defaultmimetype"},
      {v.websocket_error_service_server, sizeof v.websocket_error_service_server, "WebSocketErrorServiceServer",
       "WebSocketErrorServiceServer"},
  };
  // Fills the whole array, the last byte included, so no NUL remains inside the field. Only the
  // reader's own limit can end the text.
  for (const auto &c : cases) std::memset(c.field, 'x', c.width);
  json_object *d = doc({"-vh", v.name});
  ASSERT_NE(d, nullptr);
  const std::string text = run({"-vh", v.name});
  for (const auto &c : cases) {
    const std::string full(c.width, 'x');
    // The JSON value must be exactly as long as the field: one character less would mean a cut for
    // a terminator, one more a read into the next field. On the console the closing quote has to
    // follow the last x directly.
    EXPECT_EQ(std::string(json_object_get_string(json_object_object_get(entry(d, "vhost"), c.key))), full) << c.key;
    EXPECT_NE(text.find(std::string(c.label) + " = \"" + full + "\",\n"), std::string::npos) << c.label << "\n" << text;
  }
  json_object_put(d);
}

// The key of one entry of a section document and the type its value must have.
struct key_case {
  // Words, section and entry number lead to one object of the document, as in entry(). The entry
  // number counts within the selection, so after a name it is 0.
  std::vector<std::string> words;
  const char *section;
  size_t entry;
  const char *key;
  json_type type;
};

TEST_F(ConfigReport, JsonKeysAndTypesOfEachSection) {
  // The type can depend on the entry and not just on the key: statuscode is a string in the first
  // headers entry and an array in the second. Both cases are listed so that neither form gets
  // lost.
  const key_case cases[] = {
      {{"-vh"}, "vhost", 0, "hostalias", json_type_string},
      {{"-vh"}, "vhost", 0, "listen", json_type_array},
      {{"-vh"}, "vhost", 0, "allowencodedslashes", json_type_boolean},
      {{"-g"}, "svrgroup", 0, "svrtype", json_type_string},
      {{"-g"}, "svrgroup", 0, "headers", json_type_array},
      {{"-s", "svc1"}, "service", 0, "status", json_type_string},
      {{"-s", "svc1"}, "service", 0, "priority", json_type_int},
      {{"-u", "u1"}, "uri", 0, "ext", json_type_array},
      {{"-u", "u1"}, "uri", 0, "svcname", json_type_string},
      {{"-u", "u2"}, "uri", 0, "redirectstatus", json_type_int},
      {{"-u", "u2"}, "uri", 0, "redirectnosub", json_type_boolean},
      {{"-e", "e2"}, "ext", 0, "regexp", json_type_string},
      {{"-dir", "d1"}, "directory", 0, "errorDocument", json_type_array},
      {{"-a", "al2"}, "alias", 0, "realpath", json_type_string},
      {{"-l", "log1"}, "logging", 0, "excludebyext", json_type_array},
      {{"-l", "log1"}, "logging", 0, "option", json_type_string},
      {{"-l", "log1"}, "logging", 0, "loghandler", json_type_array},
      {{"-ll", ".kiv"}, "loglevel", 0, "rotatebyfilesize", json_type_double},
      {{"-ll", ".kiv"}, "loglevel", 0, "options", json_type_array},
      {{"-ulf", "ulf2"}, "userlogformat", 0, "format", json_type_string},
      {{"-access", "acc1"}, "access", 0, "allow", json_type_array},
      {{"-access", "acc1"}, "access", 0, "denyif", json_type_array},
      {{"-at"}, "authent", 0, "type", json_type_int},
      {{"-ed"}, "errordocument", 0, "status", json_type_array},
      {{"-ex"}, "expires", 0, "expirestime", json_type_int},
      {{"-di"}, "dirindex", 0, "options", json_type_int},
      {{"-filter"}, "filter", 0, "realpath", json_type_string},
      {{"-ipg"}, "ipgroup", 0, "ip", json_type_string},
      {{"-headers"}, "headers", 0, "fieldregexp", json_type_string},
      {{"-headers"}, "headers", 1, "statuscode", json_type_array},
      {{"-headers"}, "headers", 0, "statuscode", json_type_string},
      {{"-pc"}, "preceding_command", 2, "command", json_type_array},
      {{"-apigw"}, "apigw", 0, "headers", json_type_array},
      {{"-apigw"}, "apigw", 0, "alwaysreloadhandler", json_type_boolean},
      {{"-plg"}, "plugin", 0, "websocketsessiontimeout", json_type_int},
      {{"-lh"}, "loghandler", 0, "protocol", json_type_string},
      {{"-ssl", "ssl1"}, "ssl", 0, "protocols", json_type_string},
      {{"-ssl", "ssl1"}, "ssl", 0, "fakebasicauth", json_type_boolean},
      {{"-pssl", "ps1"}, "proxyssl", 0, "verifydepth", json_type_int},
      {{"-pssl", "ps1"}, "proxyssl", 0, "checkpeervalidperiod", json_type_int},
      {{"-rpg"}, "reverseproxygroup", 0, "index", json_type_int},
      {{"-rpg"}, "reverseproxygroup", 0, "htmlurl", json_type_array},
      {{"-rp", "rp2"}, "reverseproxy", 0, "index", json_type_int},
      {{"-rp", "rp2"}, "reverseproxy", 0, "compression", json_type_array},
      {{"-rp", "rp1"}, "reverseproxy", 0, "proxysslname", json_type_string},
  };
  for (const key_case &c : cases) {
    json_object *d = doc(c.words);
    ASSERT_NE(d, nullptr) << c.section;
    json_object *obj = entry(d, c.section, c.entry);
    ASSERT_NE(obj, nullptr) << c.section << " " << c.entry;
    // If the key is missing, v stays null and json-c reports json_type_null for it, so the type
    // check fails as well instead of crashing. Both v and obj are borrowed from d and are not
    // released on their own.
    json_object *v = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(obj, c.key, &v)) << c.section << "." << c.key;
    EXPECT_EQ(json_object_get_type(v), c.type) << c.section << "." << c.key;
    json_object_put(d);
  }
}

TEST_F(ConfigReport, JsonValuesThatDifferFromTheConsole) {
  // Two key pairs: the second pair's files, each key once.
  json_object *d = doc({"-ssl", "ssl1"});
  // ssl1 has the key pairs c1/k1 and c2/k2 in mind only through its result: a JSON object holds
  // one value per key, so the later pair is the one that can be read here.
  json_object *ssl = entry(d, "ssl");
  ASSERT_NE(ssl, nullptr);
  EXPECT_STREQ(json_object_get_string(json_object_object_get(ssl, "certificatefile")), "/srv/ov/c2.pem");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(ssl, "certificatekeyfile")), "/srv/ov/k2.pem");
  EXPECT_STREQ(json_object_get_string(json_object_object_get(ssl, "passphrasedialog")), "exec:/srv/ov/pp");
  json_object_put(d);

  // PROXY_SSL: the files first in the JSON, the verification settings first on the console.
  d = doc({"-pssl", "ps2"});
  // The names are collected in the order json-c iterates, which is the order of insertion.
  // Comparing whole vectors then catches a missing key, an additional one and a changed order with
  // one check. The names are copied, so they outlive the document.
  std::vector<std::string> keys;
  json_object *ps = entry(d, "proxyssl");
  for (json_object_iterator it = json_object_iter_begin(ps), end = json_object_iter_end(ps);
       !json_object_iter_equal(&it, &end); json_object_iter_next(&it))
    keys.push_back(json_object_iter_peek_name(&it));
  const std::vector<std::string> want = {"name",     "cacertificatepath",    "cacertificatefile", "verifydepth",
                                         "verify",   "checkpeervalidperiod", "protocols",         "requiredciphers",
                                         "sslstapling"};
  EXPECT_EQ(keys, want);
  json_object_put(d);

  // Services the compiler bound itself carry the JSON-only markers.
  for (int k = 0; k < _shmc.sysinfo->svc_alloc_count; k++)
    if (std::strcmp(_shmc.svc[k].name, "svc1") == 0) _shmc.svc[k].flags |= 0x101;
  // With the bits 0x001 and 0x100 set on svc1, the console adds a note to the name and another to
  // the server, and the JSON document sets two booleans. A missing boolean reads as false, so the
  // checks below also fail when the key is absent.
  EXPECT_NE(run({"-s", "svc1"}).find("    SERVICE(0): Name = svc1, # Automatically defined by gramc\n\t SvrName = s1, "
                                     "# Automatically assigned by gramc\n\t Priority(pr) = 3,"),
            std::string::npos)
      << run({"-s", "svc1"});
  d = doc({"-s", "svc1"});
  EXPECT_TRUE(json_object_get_boolean(json_object_object_get(entry(d, "service"), "isinternalservice")));
  EXPECT_TRUE(json_object_get_boolean(json_object_object_get(entry(d, "service"), "isdefaultserver")));
  json_object_put(d);

  // A host without aliases: the empty text; the rule lists of a proxy without rules are empty.
  d = doc({"-vh", "vh2"});
  // The key must be present with an empty string: for a missing key json-c returns a null pointer,
  // which EXPECT_STREQ does not take as equal to "".
  EXPECT_STREQ(json_object_get_string(json_object_object_get(entry(d, "vhost"), "hostalias")), "");
  json_object_put(d);
  d = doc({"-rp", "rp1"});
  // The two settings behave differently when nothing is configured: compression stays in the
  // document as an empty array, while rewriteredirect is left out altogether.
  EXPECT_EQ(json_object_array_length(json_object_object_get(entry(d, "reverseproxy"), "compression")), 0u);
  EXPECT_FALSE(json_object_object_get_ex(entry(d, "reverseproxy"), "rewriteredirect", nullptr));
  json_object_put(d);
}

// An unknown logger or process name counts as a wrong argument and returns -1, whereas an unknown
// reverse proxy is a failed search and returns 1.
TEST_F(ConfigReport, SelectionErrorsOfTheNewSections) {
  int rc = 0;
  EXPECT_EQ(run({"-ll", ".nosuch"}, &rc), "Invalid logger name .nosuch\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(run({"-pc", ".nosuch"}, &rc), "Invalid process name .nosuch\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(run({"-rp", "nosuch"}, &rc), "Cannot find reverse proxy name nosuch\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(run({"-access", "nosuch"}), "\n") << "only the closing newline";
  EXPECT_EQ(run({"-s", "nosuch"}), "No such service name: nosuch\n");
  // With no entries left and a name given, both messages appear, the one on the empty section
  // first and the one on the name after it.
  _shmc.sysinfo->userlogformat_count = 0;
  EXPECT_EQ(run({"-ulf", "x"}), "no userlogformat is defined\nno such userlogformat name : x\n");
  _shmc.sysinfo->plugin_count = 0;
  EXPECT_EQ(run({"-plg"}), "There are no PLUGIN entries\n");

  // The JSON form does not repeat the console's wording, and all of these cases answer with the
  // same code 400. That includes the reverse proxy name, for which the console command returns 1
  // and not -1.
  struct err_case {
    std::vector<std::string> words;
    const char *message;
  } errors[] = {
      {{"-rp", "nosuch"}, "Bad request: invalid reverse proxy name (nosuch)"},
      {{"-rpg", "nosuch"}, "Bad request: invalid reverse proxy group name (nosuch)"},
      {{"-ll", ".nosuch"}, "Bad request: invalid logger name .nosuch"},
      {{"-zz"}, "Bad request: unknown config command option (-zz)"},
  };
  for (const err_case &c : errors) {
    json_object *d = doc(c.words);
    json_object *err = json_object_object_get(d, "error");
    ASSERT_NE(err, nullptr) << c.message;
    EXPECT_EQ(json_object_get_int(json_object_object_get(err, "code")), 400);
    EXPECT_STREQ(json_object_get_string(json_object_object_get(err, "message")), c.message);
    json_object_put(d);
  }
  // Other sections answer an unknown name with an empty array.
  json_object *d = doc({"-e", "nosuch"});
  // A client therefore cannot expect an "error" object for every wrong name; here it has to look
  // at the length of the array.
  EXPECT_EQ(json_object_array_length(json_object_object_get(json_object_object_get(d, "data"), "ext")), 0u);
  json_object_put(d);
}

TEST_F(ConfigReport, IndexesOutsideTheirSectionsInTheNewSections) {
  // Each index is set beyond the end of its section, for example 1 << 20 = 1048576 for the service
  // of the first uri. Four of the five references must then vanish from the report, while the
  // Headers line of the proxy stays with an empty value.
  _shmc.uri[0].access_ind = 999;
  _shmc.uri[0].svci = 1 << 20;
  _shmc.reverse_proxy[0].proxy_ssl_ind = 1000;
  _shmc.reverse_proxy[0].headers_ind[0] = 4000;
  _shmc.vhost[0].ssl_ind = 55;
  // The flag is switched on so that the missing sslname below follows from the bad index and not
  // from a host without SSL.
  _shmc.vhost[0].sslflag = 1;
  const std::string uri = run({"-u", "u1"});
  EXPECT_EQ(uri.find("AccessName"), std::string::npos) << uri;
  EXPECT_EQ(uri.find("SvcName"), std::string::npos) << uri;
  const std::string rp = run({"-rp", "rp1"});
  EXPECT_EQ(rp.find("ProxySslName"), std::string::npos) << rp;
  EXPECT_NE(rp.find("Headers = \"\""), std::string::npos) << rp;
  json_object *d = doc({"-rp", "rp1"});
  EXPECT_FALSE(json_object_object_get_ex(entry(d, "reverseproxy"), "proxysslname", nullptr));
  json_object_put(d);
  d = doc({"-vh", "vh1"});
  EXPECT_FALSE(json_object_object_get_ex(entry(d, "vhost"), "sslname", nullptr));
  json_object_put(d);
}

// Plain functions that need no configuration, hence TEST without the fixture. Names come out
// joined by a comma and a blank, and no bits give an empty string.
TEST(ConfigReportBits, BitSetPrinters) {
  // 0x7ffffff is the 27 low bits, 0 to 26, and is shortened to the one word ALL. INDEX is bit 27
  // (0x8000000) and lies outside that mask, so together with the bits of 0x3 it is listed by name.
  EXPECT_STREQ(get_httpoptions(0x7ffffff), "ALL");
  EXPECT_STREQ(get_httpoptions(0x100), "USER");
  EXPECT_STREQ(get_httpoptions(0x10000), "GATEWAY");
  EXPECT_STREQ(get_httpoptions(0x3 | 0x8000000), "HTML, CGI, INDEX");
  EXPECT_STREQ(get_method_names(3), "GET, POST");
  EXPECT_STREQ(get_method_names(0x4 | 0x10), "PUT, HEAD");
  EXPECT_STREQ(get_method_names(0), "");
  EXPECT_STREQ(get_ssl_protocols(0), "");
  EXPECT_STREQ(get_ssl_protocols(0x110000), "TLSv1.2, TLSv1.3");
}

}  // namespace

// Every NODE field table row with a plain report form is in the JSON report under its key, so a
// row added to the table reaches the report without a line of its own there.
TEST_F(ConfigReport, NodeReportCarriesEveryPlainRowOfTheFieldTable) {
  node_info_t &n = *_shmc.node;
  // Filled by expanding the field table: each row carries a report form such as RNUM(...), and the
  // macros below turn that form into a statement that adds the row's key. The size check after the
  // expansion keeps the test from passing on a list that is empty or nearly so.
  std::vector<std::string> want;
#define RNONE
#define RCUST(name)
// Custom rows and single references expand to nothing, so the test asks for no key from them.
#define RREF(label, key, sec, f, form)
#define RNUM(label, key, f) want.push_back(key);
#define RNUMC(label, key, f, note) want.push_back(key);
#define RFLAG(label, key, f) want.push_back(key);
#define RFLAG1(label, key, f) want.push_back(key);
// Also writes a text into the field, so that a key left out for an empty value cannot fail the
// test. The comma operator keeps both actions in one expression, as each row expands to one
// statement.
#define RTXT(label, key, f, form) std::snprintf(n.f, sizeof n.f, "x"), want.push_back(key);
#define RREFS(label, key, sec, f, count, form) want.push_back(key);
#define RBUF(label, key, f, family, option) want.push_back(key);
// Picks the report column out of a row and ignores the rest. The parameters have to follow the
// column order of the table, with later columns taken up by the variable arguments.
#define TEST_X_NODE_KEY(kw, type, must, width, store, field, code, hint, copy, report, ...) report
  OV_NODE_FIELDS(TEST_X_NODE_KEY)
#undef TEST_X_NODE_KEY
#include "ovcfg_node_report_end.h"
  ASSERT_GT(want.size(), 60u);
  // Built only now, because expanding the table has also changed the text fields of the node.
  json_object *d = doc({"-n"});
  json_object *node = json_object_object_get(json_object_object_get(d, "data"), "node");
  // Accepts the node as a single object or as the first element of an array, so the test does not
  // depend on which of the two the document uses.
  if (node != nullptr && json_object_is_type(node, json_type_array)) node = json_object_array_get_idx(node, 0);
  ASSERT_NE(node, nullptr) << json_object_to_json_string(d);
  for (const std::string &key : want)
    EXPECT_TRUE(json_object_object_get_ex(node, key.c_str(), nullptr)) << "NODE report key " << key;
  json_object_put(d);
}

namespace {

// report.m with entries that set most keywords of the sections whose report rows come from
// their field tables, so that a row moved, dropped or given the wrong form changes a line.
class RichConfigReport : public ConfigReport {
 protected:
  // Adds its entries to the source text first and compiles afterwards, since compile() works on
  // the finished text and replaces the image held by the base class.
  static void SetUpTestSuite() {
    std::string src = slurp(OV_TEST_UNIT_DIR "/config/report.m");
    // Each pair names a complete line of report.m and the text to put after it, so the new entry
    // lands in the same section as that line. The entries refer to each other, for example s3 to
    // the group g2, so names have to be changed together.
    const struct {
      const char *line;
      const char *more;
    } adds[] = {
        {"g1  SvrType = CGI\n",
         "g2  SvrType = PHP, VhostName = \"vh1\", AppDir = \"/srv/ov/app\", UsrLogDir = \"/srv/ov/ul\",\n"
         "    EnvFile = \"/srv/ov/env\", AuthentName = at1, Logging = \"log1, log2\", Filter = \"f1\", Expires = \"ex1\",\n"
         "    ScriptLoc = \"/usr/bin/php-cgi\", ScriptArgs = \"-q\", DefaultMimetype = \"text/x-php\",\n"
         "    DefaultCharset = \"utf-8\", UseSAPI = Y, SapiIniPath = \"/etc/passwd\",\n"
         "    SapiModulePath = \"/etc/passwd\", LBServers = \"s1, s2\", LBType = Static, LBBackup = \"s2\",\n"
         "    Headers = \"h1, h2\", UserAgentRegExp = \"!MSIE\", PhpFpmAddress = \"127.0.0.1:9400\"\n"},
        {"s2  SvgName = g1, MinProc = 2\n",
         "s3  SvgName = g2, Clopt = \"-x 1\", SeqNo = 4, MinProc = 1, MaxProc = 3, UsrLogDir = \"/srv/ov/s3\",\n"
         "    UriDir = \"/srv/ov/u3\", MaxQCount = 7, MaxQUrl = \"http://busy.example/\", MaxQUrlRedirectStatus = \"307\",\n"
         "    ASQCount = 2, FlowControl = 40, MaxRestart = 9, HttpOutbufSize = 4096, HttpInbufSize = 2048,\n"
         "    MaxRequests = 100, SvrChkTime = 15, Schedule = FA, Options = \"BlockListen, 503ResponseOnSuspend\",\n"
         "    KeepAliveTimeout = 12, SessionIdCookieKey = \"SID\", SessionIdUrlKey = \"sid\", Compression = \"text/html\",\n"
         "    CompressionMinSize = 300, VhostName = \"vh1, vh2\", FcgiInitEnv = \"A=1\", FcgiInitEnv = \"B=2\",\n"
         "    FcgiKillTimeOut = 5, FcgiKillMaxRequest = 50, Headers = \"h2\", LBFactor = 3, WebTokenCookieKey = \"WT\"\n"},
        {"vh2 HostName = \"b.example\", Listen = \"127.0.0.1:8080\", DocRoot = \"/srv/b\"\n",
         "vh3 HostName = \"c.example\", Port = \"8443\", DocRoot = \"/srv/c\", User = \"nobody\", Group = \"nogroup\",\n"
         "    Admin = \"ops@c.example\", Method = \"GET, HEAD\", SslFlag = Y, SslName = ssl2, AppDir = \"/srv/c/app\",\n"
         "    UsrLogDir = \"/srv/c/ul\", IconDir = \"/srv/c/icons\", UserDir = \"public_html\", EnvFile = \"/srv/c/env\",\n"
         "    IndexName = \"index.htm, home.html\", DirIndex = \"di1\", ErrorDocument = \"ed1\", Logging = \"log1\",\n"
         "    Filter = \"f1\", Expires = \"ex1\", ErrorLog = \"log2\", Options = \"HTML, CGI\", DefaultMimetype = \"text/plain\",\n"
         "    KeepAlive = N, KeepAliveTimeout = 7, KeepAliveMax = 20, TimeOut = 40, DefaultCharset = \"utf-8\",\n"
         "    Headers = \"h1\", DiskCache = \"dc1\", CheckURL = Y, CheckURLFrom = \"euc-kr\", CheckURLTo = \"utf-8\",\n"
         "    CheckURLZsvExcept = Y, WebSocketErrorServiceServer = \"rp1\", WebSocketErrorServiceName = \"wserr\",\n"
         "    ProxyProtocolRead = Y, AllowEncodedSlashes = Y\n"},
        {"rp2 ServerAddress = \"127.0.0.1:9301\", PathPrefix = \"/app/\", ServerPathPrefix = \"/\", ReverseProxyGroupName = rpg1\n",
         "rp3 ServerAddress = \"127.0.0.1:9302\", PathPrefix = \"/r3/\", ServerPathPrefix = \"/x/\", VhostName = \"vh1\",\n"
         "    RegExp = \"^/r3/a\", SetHostHeader = \"r3.internal\", RewriteRedirect = \"http://r3.internal/ /r3/\",\n"
         "    RewriteCookieDomain = \"r3.internal front.example\", RewriteCookiePath = \"/x/ /r3/\",\n"
         "    RewriteHtmlUrl = \"http://r3.internal/ /r3/\", HtmlUrl = \"a href\", Options = \"WithoutXForwarded\",\n"
         "    RewriteHtmlMaxSize = 4096, StickySessionRoutingId = \"r3id\", MinPersistentServerConnections = 1,\n"
         "    MaxPersistentServerConnections = 8, MaxWebSocketConnections = 4, WebSocketSessionTimeout = 60,\n"
         "    WebSocketCloseTimewait = 2, PersistentServerCheckTime = 20, PersistentServerTimeout = 200,\n"
         "    PersistentServerCheckUrl = \"/ping\", HttpInbufSize = 4096, AccessName = acc2, AuthentName = at1,\n"
         "    ConnectTimeout = 4, ConnectRetryCount = 2, UseHiddenPath = Y, RealPathKey = \"path\", Headers = \"h1\",\n"
         "    Logging = \"log1\", ErrorLog = \"log2\", WebSocketErrorServiceServer = \"rp1\",\n"
         "    WebSocketErrorServiceName = \"wserr\", SetSslSni = \"r3.example\", Compression = \"text/html\",\n"
         "    CompressionMinSize = 200\n"},
    };
    for (const auto &a : adds) {
      // The line is matched character by character, blanks and newline included, so an edit to it
      // in report.m has to be repeated in the table above.
      const size_t at = src.find(a.line);
      ASSERT_NE(at, std::string::npos) << a.line;
      // The position just past the matched newline is the start of the next line, so the existing
      // entries stay whole.
      src.insert(at + std::strlen(a.line), a.more);
    }
    compile(src);
  }
};

TEST_F(RichConfigReport, ReportsMatchGoldenFiles) {
  const golden_case cases[] = {
      {{"-g", "g2"}, "rich_svrgroup"}, {{"-v", "s3"}, "rich_server"}, {{"-vh", "vh3"}, "rich_vhost"},
      {{"-rp", "rp3"}, "rich_rp"},     {{"-rpg"}, "rich_rpg"},        {{"-ssl"}, "rich_ssl"},
  };
  for (const golden_case &c : cases) {
    // One base name serves two files: rich_server, for example, becomes rich_server.txt for the
    // console text and rich_server.json for the document.
    const std::string base = std::string(OV_TEST_UNIT_DIR "/golden/config/") + c.file;
    json_object *d = doc(c.words);
    ASSERT_NE(d, nullptr) << c.file;
    const std::string json = std::string(json_object_to_json_string_ext(d, JSON_C_TO_STRING_PRETTY)) + "\n";
    json_object_put(d);
    const std::string text = run(c.words);
    // Both files are written before either comparison, so a single run with the variable set
    // renews the pair together.
    if (std::getenv("OV_GOLDEN_WRITE") != nullptr) {
      std::ofstream(base + ".txt", std::ios::binary) << text;
      std::ofstream(base + ".json", std::ios::binary) << json;
    }
    EXPECT_EQ(text, slurp(base + ".txt")) << c.file;
    EXPECT_EQ(json, slurp(base + ".json")) << c.file;
  }
}

}  // namespace

// Every row of the request-mapping and small section tables whose report form carries a JSON key
// is in that section's JSON report, so a row added to one of those tables reaches the report
// without a line of its own there.
namespace {
// Takes a key only if the row has one and its flags include CR_JS; rows without that bit are not
// expected in the JSON document.
void want_key(std::vector<std::string> &want, const char *key, unsigned flags) {
  if (key != nullptr && (flags & CR_JS)) want.push_back(key);
}
}  // namespace

TEST_F(ConfigReport, RowTableReportsCarryEveryKeyedRowOfTheirFieldTables) {
#define RNONE
// Custom rows, references, host lists and character sets expand to nothing, so just the plain,
// text and packed rows below add to the list.
#define RCUST(name)
#define RREF(m, label, key, ref, flags)
#define RREFS(m, label, key, ref, flags)
#define RVHOSTS(label, key)
#define RCHARSET(m, label, key)
#define RROW(kind, m, label, key, flags) want_key(want, key, flags);
// The name rec is not a parameter: it is the reference that CHECK_KIND declares around the
// expansion, so the text is written into the record the report will read.
#define RTEXT(m, label, key, flags) std::snprintf(rec.m, sizeof rec.m, "x"), want_key(want, key, flags);
// Clears the whole field before setting its first byte, so it holds the one text "x" followed by
// zeros and nothing of its former content after the first NUL.
#define RPACKED(m, label, key, flags) std::memset(rec.m, 0, sizeof rec.m), rec.m[0] = 'x', want_key(want, key, flags);
#define TEST_X_KEY(kw, type, must, width, store, field, code, hint, copy, report, ...) report
// Checks one section in a block of its own, so that rec, want and d can be declared anew for each
// table. The order matters: expanding the table fills the text fields and the list, and only then
// is the document built. The check for an empty list guards against a table without keyed rows,
// for which the loop would test nothing.
#define CHECK_KIND(TABLE, record, option, section)                                              \
  {                                                                                              \
    auto &rec = record;                                                                          \
    std::vector<std::string> want;                                                               \
    TABLE(TEST_X_KEY)                                                                            \
    EXPECT_FALSE(want.empty()) << section;                                                       \
    json_object *d = doc({option});                                                              \
    json_object *obj = entry(d, section);                                                        \
    ASSERT_NE(obj, nullptr) << section;                                                          \
    for (const std::string &key : want)                                                          \
      EXPECT_TRUE(json_object_object_get_ex(obj, key.c_str(), nullptr)) << section << " report key " << key; \
    json_object_put(d);                                                                          \
  }
  // The record must be element 0 of its section and the option must come without a name, because
  // entry() looks at the first object of the array. Any other record would get the texts while a
  // different one was checked.
  CHECK_KIND(OV_DIRECTORY_FIELDS, _shmc.dir[0], "-dir", "directory")
  CHECK_KIND(OV_URI_FIELDS, _shmc.uri[0], "-u", "uri")
  CHECK_KIND(OV_EXT_FIELDS, _shmc.ext[0], "-e", "ext")
  CHECK_KIND(OV_AUTHENT_FIELDS, _shmc.authent[0], "-at", "authent")
  CHECK_KIND(OV_ALIAS_FIELDS, _shmc.alias[0], "-a", "alias")
  CHECK_KIND(OV_ERRORDOCUMENT_FIELDS, _shmc.errdoc[0], "-ed", "errordocument")
  CHECK_KIND(OV_EXPIRES_FIELDS, _shmc.expires[0], "-ex", "expires")
  CHECK_KIND(OV_HEADERS_FIELDS, _shmc.headers[0], "-headers", "headers")
  CHECK_KIND(OV_FILTER_FIELDS, _shmc.filter[0], "-filter", "filter")
  CHECK_KIND(OV_DIRINDEX_FIELDS, _shmc.dirind[0], "-di", "dirindex")
  CHECK_KIND(OV_USERLOGFORMAT_FIELDS, _shmc.userlogformat[0], "-ulf", "userlogformat")
#undef CHECK_KIND
#undef TEST_X_KEY
#undef RPACKED
#undef RTEXT
#undef RROW
#undef RCHARSET
#undef RVHOSTS
#undef RREFS
#undef RREF
#undef RCUST
#undef RNONE
}
