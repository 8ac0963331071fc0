#pragma once
// Engine links over real socket pairs: a node with two ZSV servers ("alpha": slots 0-5, MaxProc 4,
// WSProc 2; "beta": slots 6-7), four engine statistics rows, and request packets built the way
// the request reader builds them.
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "kiv/core/kiv_tables_fixture.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovsvrtype.h"
#include "ovtest_spr.h"
#include "spr/kiv_spr.h"
#include "zsv/kiv_zsv.h"

namespace zsvtest {

constexpr int kNode = 3;
constexpr int kMaxCindex = 100;
constexpr int kAlpha = 0, kBeta = 1;
constexpr int kRows = 4;

// A request packet: method, path, optional query; headers added with add_shdr / add_dhdr.
struct Request {
  header_t *hp;
  explicit Request(int method, const char *path, const char *query = nullptr) {
    hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, "test", OVMEM_HEADER));
    ov_sockaddr_t remote{}, local{};
    snprintf(remote.addrstr, sizeof remote.addrstr, "127.0.0.1");
    remote.port = 40000;
    local.port = 8080;
    init_kivp(hp, 0, &remote, &local, &remote);
    rec()->method = method;
    rec()->protono = HTTP_PROTO_11;
    uri(KIVP_URI_PATH, path);
    if (query != nullptr) uri(KIVP_URI_QUERY, query);
    uri(KIVP_URI_SCHEME, "http");
    hp->clid = 0x01020304;
    hp->seqno = 7;
  }
  ~Request() {
    if (hp != nullptr) OVMEM_FREE(hp);
  }
  http_hdr *rec() { return reinterpret_cast<http_hdr *>(hp + 1); }
  void uri(int slot, const char *v) { __put_kivp_uri(&hp, slot, v, static_cast<int>(strlen(v))); }
  void shdr(int slot, const char *v) { __put_kivp_shdr(&hp, slot, v, static_cast<int>(strlen(v)), ISAPI_EDIT_SET); }
  void dhdr(const char *name, const char *v) { __put_kivp_dhdr(&hp, name, v, static_cast<int>(strlen(v)), ISAPI_EDIT_ADD); }
  void rqline(const char *line) { rec()->rqline = __put_kivp_str(&hp, line, static_cast<int>(strlen(line))); }
  void body(const char *b) {
    const int n = static_cast<int>(strlen(b));
    const int off = __put_kivp_str(&hp, b, n);
    rec()->content = off;
    rec()->plen = n;
    rec()->clen = n;
    hp->clen = n;
  }
};

// The request the golden images show: a GET with a query, three standard headers, an other
// header, a forged TLS header (never sent on) and Cookie2.
inline void golden_request(Request &r) {
  r.rqline("GET /app/hello?a=1 HTTP/1.1");
  r.shdr(KIVP_SHDR_USER_AGENT, "curl/8");
  r.shdr(KIVP_SHDR_HOST, "www.example.com");
  r.shdr(KIVP_SHDR_ACCEPT, "*/*");
  r.dhdr("X-Foo", "bar");
  r.dhdr("OZP-SSL-CLIENT-CERT", "forged");
  r.dhdr("Cookie2", "c");
}

// A golden file under tests/unit/golden. Text images: one record a line, "\t" for a TAB, the
// lines joined. Hex images: byte pairs, '#' starts a comment.
inline std::string golden_text(const char *name) {
  std::ifstream in(std::string(OV_TEST_UNIT_DIR) + "/golden/" + name);
  std::string out, line;
  while (std::getline(in, line)) {
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 't') {
        out.push_back('\t');
        i++;
      } else {
        out.push_back(line[i]);
      }
    }
  }
  return out;
}
inline std::string golden_hex(const char *name) {
  std::ifstream in(std::string(OV_TEST_UNIT_DIR) + "/golden/" + name);
  std::string out, line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string w;
    while (words >> w) out.push_back(static_cast<char>(std::stoi(w, nullptr, 16)));
  }
  return out;
}

class Zsv : public kivtest::Tables {
 protected:
  std::vector<zsv_stat_t> zrows = std::vector<zsv_stat_t>(kRows);

  void SetUp() override {
    Tables::SetUp();
    img.node->maxsprs = 8;
    img.node->totalcpc = 0;
    img.node->zsv_access_ind = -1;
    snprintf(img.node->hostname, sizeof img.node->hostname, "node1");
    svr_info_t &a = img.add_server(SVRTYPE_ZSV);
    strcpy(a.name, "alpha");
    a.starti = 0;
    a.endi = 5;
    a.maxproc = 4;
    a.wsproc = 2;
    a.cpc_starti = -1;
    svr_info_t &b = img.add_server(SVRTYPE_ZSV);
    strcpy(b.name, "beta");
    b.starti = 6;
    b.endi = 7;
    b.maxproc = 2;
    b.cpc_starti = -1;
    img.publish();
    img.node->zsv_count = kRows;
    for (zsv_stat_t &z : zrows) {
      memset(&z, 0, sizeof z);
      z.svri = z.zengineno = -1;
    }
    _shms.zsv = zrows.data();
    my_nodeno = kNode;
    max_cindex = kMaxCindex;
    ASSERT_EQ(init_svr(), 1);
    ASSERT_EQ(init_spr(), 1);
  }
  void TearDown() override {
    for (int s = 0; s < spr_size; s++) {
      spr[s].processing_on_worker = 0;
      if (spr[s].fd >= 0) spr_close(s);
    }
    kiv_zsv_table_clear();
    _shms.zsv = nullptr;
    max_cindex = 0;
    Tables::TearDown();
  }
  // A connection from the engine port in the first free slot.
  std::unique_ptr<ovtest::SprLink> engine_link(int *slot) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    *slot = zsv_add(sv[0], CLIENT_ZSV);
    EXPECT_GE(*slot, 0);
    return std::make_unique<ovtest::SprLink>(sv[1]);
  }
  void turn(int s) { spr_read_event_cb(spr[s].ev, reinterpret_cast<void *>(static_cast<intptr_t>(s))); }
};

// The request converters' fixture: a client bound to no slot, of server alpha, no URI entry.
class Convert : public Zsv {
 protected:
  std::unique_ptr<cli_t> client = std::make_unique<cli_t>();
  void SetUp() override {
    Zsv::SetUp();
    client->nodespri = -1;
    client->urii = -1;
    client->svri = kAlpha;
    client->ssl_ind = -1;
  }
  void TearDown() override {
    if (client->errmsg != nullptr) OVMEM_FREE(client->errmsg);
    Zsv::TearDown();
  }
};

// A version 1 REGISTER as an engine sends it: header in network byte order, then its records.
inline std::string v1_register(const char *server, const std::string &records, int flags = 0, int clid = 0,
                               int svri = 0, int slot = 0, int pid = 4242, int threshold = -1, int websocket = 0) {
  header_t h{};
  h.magic = OV_MAGIC;
  h.type = TPROC_ZSV;
  h.msgtype = REGISTER;
  h.rcode = svri;
  h.svci.cd = slot;
  h.etc = pid;
  h.seqno = 8;
  h.clid = clid;
  h.xid.nkivno = threshold;
  h.xid.bqualno = websocket;
  h.svci.flags = flags;
  h.svci.len = static_cast<int>(records.size());
  snprintf(h.svci.name, sizeof h.svci.name, "%s", server);
  _ovhton_header(&h, &h);
  return std::string(reinterpret_cast<const char *>(&h), sizeof h) + records;
}

// One version 1 record.
inline std::string v1_record(char letter, const std::string &value) {
  char len[8];
  snprintf(len, sizeof len, "%04d", static_cast<int>(value.size()));
  return std::string(len) + letter + value;
}

}  // namespace zsvtest
