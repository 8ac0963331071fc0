// The plain dumps of a compiled configuration, against golden files: the printers' text of the
// NODE record and of every other record (the compiler's -p and the console's image view) and the
// administration API's node record, byte for byte. The node sets most keywords to values other
// than their defaults so that a field moved, dropped or swapped shows up as a changed line or byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "korad.h"
#include "korad_int.h"
#include "ovcfg_print.h"
#include "ovconfig.h"
#include "test_ovlog_util.h"

namespace {

std::string host_short() {
  char h[256] = "";
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

// report.m with its NODE line replaced by one that sets most keywords.
const char *const kNode =
    "node1  NodeName = \"@HOST@\", User = \"nobody\", Group = \"nogroup\", HostName = \"web1.example\",\n"
    "       Admin = \"ops@example.com\", DocRoot = \"/srv/ov/docs\", Method = \"GET, POST, PUT\",\n"
    "       ShmKey = 40960, Kiv = 3, KivQTimeout = 7, NodePort = 7001, Port = \"8080, 8081\", ZsvPort = 9900,\n"
    "       RacPort = 3334, TimeOut = 301, InitialConnectionTimeout = 11, RequestHeaderTimeOut = 61,\n"
    "       RequestBodyTimeOut = 5, CliChkIntval = 31, CacheKey = REAL_PATH, MaxCacheMemorySize = 101,\n"
    "       CacheEntry = 1025, CacheMaxFileSize = 8193, CacheMaxCompressSize = 77, CacheRefreshImage = 3601,\n"
    "       CacheRefreshHtml = 3602, CacheRefreshDir = 3603, CacheRefreshZsv = 3604, CacheRefreshRproxy = 3605,\n"
    "       RequestRingBufSize = 32768, KeepAlive = N, KeepAliveTimeout = 62, KeepAliveMax = 9, MaxUser = 1000,\n"
    "       OrvaneDir = \"/srv/ov\", AppDir = \"/srv/ov/app\", PathDir = \"/srv/ov/path\", UsrLogDir = \"/srv/ov/ul\",\n"
    "       IconDir = \"/srv/ov/icons\", UserDir = \"public_html\", EnvFile = \"/srv/ov/env\", MoxOpt = \"-m 1\",\n"
    "       KivOpt = \"-k 2\", IndexName = \"index.html, default.htm\", DirIndex = \"di1\", Options = \"HTML, CGI\",\n"
    "       ErrorDocument = \"ed1\", LanguagePrio = \"en, fr\", Logging = \"log1, log2\", ErrorLog = \"log2\",\n"
    "       Filter = \"f1\", SysLog = \"sys1\", NodeType = PROXY, IpcPerm = 0750, LogPerm = 0640,\n"
    "       ListenBacklog = 257, SendBufferSize = 10001, RecvBufferSize = 10002, IpcSendBufferSize = 10003,\n"
    "       IpcRecvBufferSize = 10004, KivIpcSendBufferSize = 10005, KivIpcRecvBufferSize = 10006,\n"
    "       SvrIpcSendBufferSize = 10007, SvrIpcRecvBufferSize = 10008, DefaultMimetype = \"text/html\",\n"
    "       RPAFHeader = \"X-Real-IP, 10.1.2.3\", TimeOutStatus = 512, Expires = \"ex1\", LimitRequestBody = 5000000000,\n"
    "       LimitRequestFields = 99, LimitRequestFieldSize = 4000, LimitRequestLine = 4001, ServerTokens = \"Full\",\n"
    "       ServiceOrder = \"ext,uri\", DefaultCharset = \"utf-8\", UseEtag = N, TerminateCgiUponClientClose = N,\n"
    "       AccessLogThroughMOX = N, CheckURL = Y, CheckURLFrom = \"euc-kr\", CheckURLTo = \"utf-8\",\n"
    "       CheckURLZsvExcept = Y, RepeatableReadCountFromServer = 4, RepeatableWriteCountToClient = 6,\n"
    "       ReusePortFlag = Y, DiskCache = \"dc1\", CheckPingTimeoutStatus = 513, Http2Flag = Y,\n"
    "       IgnoreMissingColonErr = Y\n";

// Its second VHOST line replaced by one that also sets the keywords printed at the end of a
// virtual host's record, each to a value its neighbours do not hold.
const char *const kVhost =
    "vh2 HostName = \"b.example\", Listen = \"127.0.0.1:8080\", DocRoot = \"/srv/b\", TimeOut = 33,\n"
    "    WebSocketErrorServiceServer = \"rp1\", WebSocketErrorServiceName = \"wsname\"\n";

// Compiles the fixture once and keeps part 2 of the compiled file, 8-aligned as in segment 1.
class NodeDumps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ovcfgdump.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string src = ovtest::read_file(OV_TEST_UNIT_DIR "/config/report.m");
    const size_t at = src.find("node1  ");
    ASSERT_NE(at, std::string::npos);
    std::string node = kNode;
    node.replace(node.find("@HOST@"), 6, host_short());
    src.replace(at, src.find('\n', at) + 1 - at, node);
    const size_t vh = src.find("\nvh2 ");
    ASSERT_NE(vh, std::string::npos);
    src.replace(vh + 1, src.find('\n', vh + 1) - vh, kVhost);
    ASSERT_EQ(mkdir((dir_ + "/config").c_str(), 0700), 0);
    std::ofstream(dir_ + "/config/report.m") << src;
    const std::string cmd =
        "cd " + dir_ + "/config && ORVANEDIR=" + dir_ + " " OV_GRAMC " -i report.m -o ovconfig > gramc.out 2>&1";
    std::system(cmd.c_str());
    out_ = ovtest::read_file(dir_ + "/config/gramc.out");
    const std::string bytes = ovtest::read_file(dir_ + "/config/ovconfig");
    if (bytes.size() < 4) return;
    int32_t L = 0;
    std::memcpy(&L, bytes.data(), 4);
    const size_t size = bytes.size() - (size_t)L - 4;
    image_.assign(size / 8 + 1, 0);
    std::memcpy(image_.data(), bytes.data() + L + 4, size);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  void SetUp() override {
    ASSERT_NE(out_.find("Successfully created"), std::string::npos) << out_;
    work_ = image_;
    auto *sys = reinterpret_cast<system_info_t *>(work_.data());
    ov_config_set_view(_shmc, sys, ov_config_file_block(sys, 0));
    // The node's own name follows the machine; the golden files must not.
    std::snprintf(_shmc.node->nodename, sizeof _shmc.node->nodename, "%s", _shmc.node->name);
    orvane_boot = 1;  // the API answers only an attached caller; no command here reaches the manager
  }
  void TearDown() override {
    orvane_boot = 0;
    _mox_fd = -1;
    _shmc = shm_config_t{};
  }
  static void check_golden(const std::string &got, const char *file) {
    const std::string path = std::string(OV_TEST_UNIT_DIR "/golden/config/") + file;
    if (std::getenv("OV_GOLDEN_WRITE") != nullptr) std::ofstream(path, std::ios::binary) << got;
    EXPECT_EQ(got, ovtest::read_file(path)) << file;
  }
  std::vector<uint64_t> work_;
  static std::string dir_, out_;
  static std::vector<uint64_t> image_;
};
std::string NodeDumps::dir_, NodeDumps::out_;
std::vector<uint64_t> NodeDumps::image_;

TEST_F(NodeDumps, PrinterTextMatchesGolden) {
  check_golden(ovtest::capture_stdout([] { print_shm_node(_shmc.node); }), "node_print.txt");
}

// The records of every other kind the fixture fills, through their printers in the compiler's
// order (print_shm_row), so that a printer line moved, dropped or reworded shows as a changed line.
TEST_F(NodeDumps, RecordPrinterTextMatchesGolden) {
  ASSERT_EQ(_shmc.node->vhost_count, 2);
  const system_info_t &s = *_shmc.sysinfo;
  const node_info_t &n = *_shmc.node;
  check_golden(ovtest::capture_stdout([&] {
                 if (_shmc.domain != nullptr) print_shm_domain(_shmc.domain);
                 print_shm_preceding_command(_shmc.preceding_command, 4);
                 print_shm_vhost(_shmc.vhost, n.vhost_count);
                 print_shm_svg(_shmc.svg, n.svg_count);
                 print_shm_svr(_shmc.svr, n.svr_count);
                 print_shm_svc(_shmc.svc, s.svc_alloc_count);
                 print_shm_dir(_shmc.dir, s.dir_count);
                 print_shm_uri(_shmc.uri, s.uri_count);
                 print_shm_alias(_shmc.alias, s.alias_count);
                 print_shm_dirind(_shmc.dirind, s.dirind_count);
                 print_shm_userlogformat(_shmc.userlogformat, s.userlogformat_count);
                 print_shm_log(_shmc.log, s.log_count);
                 print_shm_access(_shmc.access, s.access_count);
                 print_shm_authent(_shmc.authent, s.authent_count);
                 print_shm_ext(_shmc.ext, s.ext_count);
                 print_shm_ssl(_shmc.ssl, s.ssl_count);
                 print_shm_proxy_ssl(_shmc.proxy_ssl, s.proxy_ssl_count);
                 print_shm_redirect(_shmc.redirect, s.redirect_count);
                 print_shm_errdoc(_shmc.errdoc, s.errdoc_count);
                 print_shm_filter(_shmc.filter, s.filter_count);
                 print_shm_expires(_shmc.expires, s.expires_count);
                 print_shm_tcpgw(_shmc.tcpgw, s.tcpgw_count);
                 print_shm_reverse_proxy_group(_shmc.reverse_proxy_group, s.reverse_proxy_group_count);
                 print_shm_reverse_proxy(_shmc.reverse_proxy, s.reverse_proxy_count);
                 print_shm_kiv_thread(_shmc.kiv_thread, s.kiv_thread_count);
                 print_shm_disk_cache(_shmc.disk_cache, s.disk_cache_count);
                 print_shm_plugin(_shmc.plugin, s.plugin_count);
                 print_shm_apigw(_shmc.apigw, s.apigw_count);
                 print_shm_loghandler(_shmc.loghandler, s.loghandler_count);
                 print_shm_ipgroup(_shmc.ipgroup, s.ipgroup_count);
                 print_shm_admin(_shmc.admin, s.admin_count);
               }),
               "records_print.txt");
}

// Hex lines of 32 bytes with their offset.
std::string hex_lines(const unsigned char *p, size_t n) {
  std::string hex;
  char line[32];
  for (size_t i = 0; i < n; i++) {
    if (i % 32 == 0) {
      std::snprintf(line, sizeof line, "%s%04zx:", i == 0 ? "" : "\n", i);
      hex += line;
    }
    std::snprintf(line, sizeof line, " %02x", p[i]);
    hex += line;
  }
  return hex + "\n";
}

// The record as the API's callers receive it, as hex lines of 32 bytes with their offset.
TEST_F(NodeDumps, ApiNodeRecordMatchesGolden) {
  std::vector<char> buf(sizeof(korad_header) + sizeof(korad_node_conf_body));
  korad_header h{};
  h.size = (int)buf.size();
  std::memcpy(buf.data(), &h, sizeof h);
  ASSERT_EQ(korad(KORAD_NODE_CONF, buf.data(), 0), 0);
  const auto *body = reinterpret_cast<const unsigned char *>(buf.data() + sizeof(korad_header));
  check_golden(hex_lines(body, sizeof(korad_node_conf_body)), "node_api_record.txt");
}

// The domain record and the list records of virtual hosts, server groups, servers and services,
// every entry, byte for byte: the fields their tables fill must land where they did.
TEST_F(NodeDumps, ApiListRecordsMatchGolden) {
  struct list_case {
    int cmd;
    size_t entry;
    const char *file;
  } cases[] = {
      {KORAD_DOMAIN_CONF, sizeof(korad_domain_conf_body), "domain_api_record.txt"},
      {KORAD_VHOST_CONF, sizeof(korad_vhost_conf_body), "vhost_api_records.txt"},
      {KORAD_SVG_CONF, sizeof(korad_svg_conf_body), "svg_api_records.txt"},
      {KORAD_SVR_CONF, sizeof(korad_svr_conf_body), "svr_api_records.txt"},
      {KORAD_SVC_CONF, sizeof(korad_svc_conf_body), "svc_api_records.txt"},
  };
  for (const list_case &c : cases) {
    std::vector<char> buf(sizeof(korad_header) + 8 * c.entry);
    korad_header h{};
    h.size = (int)buf.size();
    std::memcpy(buf.data(), &h, sizeof h);
    ASSERT_EQ(korad(c.cmd, buf.data(), 0), 0) << c.file;
    std::memcpy(&h, buf.data(), sizeof h);
    const size_t n = c.cmd == KORAD_DOMAIN_CONF ? 1 : (size_t)h.num_entry;
    ASSERT_GT(n, 0u) << c.file;
    check_golden(hex_lines(reinterpret_cast<const unsigned char *>(buf.data() + sizeof(korad_header)), n * c.entry),
                 c.file);
  }
}

}  // namespace
