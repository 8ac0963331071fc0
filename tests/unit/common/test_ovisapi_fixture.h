/*
 * Builds in memory what the filter host works on, so its tests need neither a socket nor a running
 * server. Raw request text is parsed into a zeroed packet: each string is appended behind the
 * http_hdr and its offset stored, with svci.len as the fill mark. A connection owns that packet
 * through its deleter, and a filter record with its context points at the connection without
 * owning it. The fixture swaps the global _shmc for its own tables during a test and restores it
 * afterwards.
 */
#pragma once
// Request packets as the request reader builds them (96-byte header, http_hdr, string area), a
// connection record, a filter record wired to a context, and a small configuration image, for the
// filter-host tests.

#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "ovalloc_list.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "skbuf.h"

namespace isapi_test {

// Offsets in the record count from the address returned here, not from the start of the packet.
inline http_hdr *rq(header_t *hp) { return reinterpret_cast<http_hdr *>(hp + 1); }

// The string at an offset of the record; fails the test when the offset leaves the used part.
inline std::string str(header_t *hp, int off) {
  // Strings begin behind the http_hdr, so a real offset is never 0. That lets both the zeroed
  // state and -1 stand for absent.
  if (off <= 0) return "<absent>";
  EXPECT_LT(off, hp->svci.len) << "offset beyond svci.len";
  // EXPECT_LT records the failure but does not stop, so this return keeps the search below from
  // running with a negative length.
  if (off >= hp->svci.len) return "<out of range>";
  const char *s = reinterpret_cast<char *>(rq(hp)) + off;
  const void *nul = std::memchr(s, '\0', static_cast<size_t>(hp->svci.len - off));
  EXPECT_NE(nul, nullptr) << "string not terminated inside svci.len";
  return nul != nullptr ? std::string(s) : "<unterminated>";
}

// Every offset of the record names a place inside the used part.
inline void expect_offsets_inside(header_t *hp) {
  http_hdr *r = rq(hp);
  const int len = hp->svci.len;
  EXPECT_LE(len, hp->asize);
  auto check = [len](int off, const char *what, int i) {
    if (off > 0) {
      EXPECT_LT(off, len) << what << "[" << i << "] beyond svci.len";
    }
  };
  check(r->rqline, "rqline", 0);
  // The port slot is skipped because it holds the port number itself and not an offset.
  for (int i = 0; i < HTTP_HDR_URI_SLOTS; ++i)
    if (i != KIVP_URI_PORT) check(r->uri[i], "uri", i);
  for (int i = 0; i < HTTP_HDR_SHDR_SLOTS; ++i) check(r->shdr[i], "shdr", i);
  for (int i = 0; i < r->dhcount; ++i) {
    check(r->dhdr[i].key, "dhdr.key", i);
    check(r->dhdr[i].value, "dhdr.value", i);
  }
  if (r->content > 0) {
    // The body is checked by its length and not by a NUL, so it may end exactly at svci.len.
    EXPECT_LE(r->content + r->plen, len) << "body beyond svci.len";
  }
}

// The terminating NUL counts as used space: with svci.len at 1000, appending "/a" returns 1000 and
// moves the mark to 1003.
inline int append(header_t *hp, const std::string &s) {
  const int off = hp->svci.len;
  EXPECT_LE(off + static_cast<int>(s.size()) + 1, hp->asize);
  std::memcpy(reinterpret_cast<char *>(rq(hp)) + off, s.c_str(), s.size() + 1);
  hp->svci.len += static_cast<int>(s.size()) + 1;
  return off;
}

inline int method_bit(const std::string &m) {
  // The position in this table is the meaning: GET gives 1, POST 2, HEAD 4 and UNLOCK, at index
  // 13, 8192. Moving a name changes its bit, and a new name also needs a higher loop bound.
  // Matching is case-sensitive, and an unknown method gives 0.
  static const char *names[] = {"GET",  "POST",  "HEAD", "OPTIONS", "PUT",    "DELETE", "TRACE",
                                "PROPFIND", "PROPPATCH", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK"};
  for (int i = 0; i < 14; ++i)
    if (m == names[i]) return 1 << i;
  return 0;
}

// A request packet for the raw request text (request line, header lines, blank line, body).
inline header_t *make_request(const std::string &raw, int capacity = HTTP_HDR_NEW_PACKET_ASIZE) {
  // The capacity counts only the bytes behind the header_t, as asize does. The caller owns the
  // block.
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + capacity, "test rq", OVMEM_GENERAL));
  std::memset(hp, 0, sizeof(header_t) + capacity);
  hp->magic = OV_MAGIC;
  hp->asize = capacity;
  hp->rcode = -1;
  hp->svci.len = sizeof(http_hdr);
  http_hdr *r = rq(hp);
  r->vhosti = -1;
  r->urii = -1;
  r->content = -1;

  const size_t eol = raw.find("\r\n");
  // Without a line end eol is npos, and the whole text is taken as the request line.
  const std::string line = raw.substr(0, eol);
  r->rqline = append(hp, line);
  r->orig_rqline = r->rqline;
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.find(' ', sp1 + 1);
  r->method = method_bit(line.substr(0, sp1));
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes two characters from position 4.
  // Without a second space the rest of the line is the target, and the protocol stays 0.9.
  std::string target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  r->protono = HTTP_PROTO_09;
  if (sp2 != std::string::npos) {
    const std::string v = line.substr(sp2 + 1);
    r->protono = v == "HTTP/1.1" ? HTTP_PROTO_11 : v == "HTTP/1.0" ? HTTP_PROTO_10 : HTTP_PROTO_09;
  }
  std::string scheme = "http";
  if (target.rfind("https://", 0) == 0 || target.rfind("http://", 0) == 0) {
    scheme = target.substr(0, target.find(':'));
    const size_t slash = target.find('/', scheme.size() + 3);
    r->uri[KIVP_URI_HOST] = append(hp, target.substr(scheme.size() + 3, slash - scheme.size() - 3));
    target = target.substr(slash);
  }
  // The cuts go from the back of the target to the front. "/p;v=1?q=2#f" gives up "f", then "q=2",
  // then "v=1" and leaves "/p"; cutting the query first would pull the fragment into it.
  const size_t hash = target.find('#');
  if (hash != std::string::npos) {
    r->uri[KIVP_URI_FRAGMENT] = append(hp, target.substr(hash + 1));
    target.resize(hash);
  }
  const size_t q = target.find('?');
  if (q != std::string::npos) {
    r->uri[KIVP_URI_QUERY] = append(hp, target.substr(q + 1));
    target.resize(q);
  }
  const size_t semi = target.find(';');
  if (semi != std::string::npos) {
    r->uri[KIVP_URI_PATH_PARAMS] = append(hp, target.substr(semi + 1));
    target.resize(semi);
  }
  r->uri[KIVP_URI_PATH] = append(hp, target);
  r->uri[KIVP_URI_SCHEME] = append(hp, scheme);
  r->uri[KIVP_URI_PORT] = 80;

  size_t pos = eol == std::string::npos ? raw.size() : eol + 2;
  while (pos < raw.size()) {
    const size_t end = raw.find("\r\n", pos);
    const std::string h = raw.substr(pos, end - pos);
    pos = end == std::string::npos ? raw.size() : end + 2;
    // pos has already moved past the blank line, so it stands on the first body byte when the loop
    // ends.
    if (h.empty()) break;
    const size_t colon = h.find(':');
    const std::string name = h.substr(0, colon);
    std::string value = h.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    int slot = -1;
    for (const auto &row : _kivp_shdr_tab)
      if (strcasecmp(row.name, name.c_str()) == 0) slot = row.slot;
    if (slot >= 0) {
      r->shdr[slot] = append(hp, value);
      // A Host header replaces the host taken from an absolute target, and its port is cut off:
      // "a.example:8080" is stored as "a.example".
      if (slot == KIVP_SHDR_HOST) r->uri[KIVP_URI_HOST] = append(hp, value.substr(0, value.find(':')));
      if (slot == KIVP_SHDR_CONTENT_LENGTH) r->clen = std::stoll(value);
      if (slot == KIVP_SHDR_IF_NONE_MATCH) r->flags |= HTTP_HDR_IF_NONE_MATCH;
      if (slot == KIVP_SHDR_IF_MATCH) r->flags |= HTTP_HDR_IF_MATCH;
    } else {
      r->dhdr[r->dhcount].key = append(hp, name);
      r->dhdr[r->dhcount].value = append(hp, value);
      r->dhcount++;
    }
  }
  if (pos < raw.size()) {
    const std::string body = raw.substr(pos);
    r->content = append(hp, body);
    // plen is the size of the body present, while clen comes from Content-Length. A header of 10
    // with the body "abc" gives clen 10 and plen 3, so a test can describe a body that has arrived
    // only in part.
    r->plen = static_cast<int>(body.size());
  }
  hp->clen = static_cast<int>(r->clen);
  return hp;
}

struct conn_deleter {
  void operator()(kivc_t *c) const {
    // The contents have to be released while the record still exists, so the delete comes last.
    _clear_cli(c);
    kivc_user_release(c);
    delete c;
  }
};
using conn_ptr = std::unique_ptr<kivc_t, conn_deleter>;

// A connection holding the request packet of raw.
inline conn_ptr make_conn(const std::string &raw, bool tls = false) {
  conn_ptr c(new kivc_t{});
  c->fd = -1;
  c->vhosti = -1;
  c->diri = -1;
  c->realpath_size = sizeof kivc_paths(c.get())->realpath;
  if (tls) c->clitype |= KIVC_CLITYPE_TLS;
  // An empty text gives a connection without a packet, with rhp left null.
  if (!raw.empty()) {
    c->rhp = make_request(raw);
    c->method = rq(c->rhp)->method;
    c->protono = rq(c->rhp)->protono;
  }
  return c;
}

// A filter record and its context as the host sets them up while notifying a filter.
struct fake_filter {
  isapi_fid_t fid{};
  HTTP_FILTER_CONTEXT ctx{};
  explicit fake_filter(kivc_t *c, int event = SF_NOTIFY_PREPROC_HEADERS) {
    // The record and its context point at each other inside this object. A copy would still point
    // into the original, so pass it by reference.
    fid.pfc = &ctx;
    fid.kivcp = c;
    fid.nevent = event;
    fid.clen = -1;
    fid.vhosti = -1;
    fid.svgi = -1;
    ctx.cbSize = 72;
    ctx.ServerContext = &fid;
    // Starts from the announced length and not from the bytes already in the packet.
    if (c != nullptr && c->rhp != nullptr) fid.readclient_rembyte = static_cast<int>(rq(c->rhp)->clen);
  }
  ~fake_filter() { isapi_drop_reply(&fid); }
  std::string reply() const {
    return fid.ohp != nullptr ? std::string(reinterpret_cast<char *>(fid.ohp + 1), fid.ohp->svci.len) : "";
  }
};

inline std::string obuf_text(const header_t *hp) {
  return hp != nullptr ? std::string(reinterpret_cast<const char *>(hp + 1), hp->svci.len) : "";
}

// A configuration image: node, virtual hosts, server groups, servers and FILTER records, with
// _shmc pointed at it and a fixed clock for the Date lines.
class IsapiImage : public ::testing::Test {
 protected:
  static constexpr time_t kNow = 1593835520;  // Sat, 04 Jul 2020 04:05:20 GMT

  void SetUp() override {
    saved_ = _shmc;
    sys_ = std::make_unique<system_info_t>();
    node_ = std::make_unique<node_info_t>();
    std::memset(sys_.get(), 0, sizeof *sys_);
    std::memset(node_.get(), 0, sizeof *node_);
    // _shmc takes the addresses of these arrays below, so a test must not resize them afterwards.
    // The counts set below have to match the sizes given here.
    vhost_.assign(3, vhost_info_t{});
    svg_.assign(3, svg_info_t{});
    svr_.assign(2, svr_info_t{});
    filter_.assign(8, filter_info_t{});
    node_->vhost_count = 3;
    node_->svg_count = 3;
    node_->svr_count = 2;
    node_->server_tokens = 1;
    node_->errlog_ind = -1;
    std::snprintf(node_->hostname, sizeof node_->hostname, "node.example");
    sys_->filter_count = static_cast<int32_t>(filter_.size());
    sys_->version = 0x5000400;
    // After zeroing, each entry would name filter 0, so unused entries are set to -1.
    clear(node_->filter_ind);
    for (auto &v : vhost_) clear(v.filter_ind);
    for (auto &g : svg_) clear(g.filter_ind);
    std::snprintf(vhost_[1].hostname, sizeof vhost_[1].hostname, "vhost1.example");
    _shmc = shm_config_t{};
    _shmc.sysinfo = sys_.get();
    _shmc.node = node_.get();
    _shmc.vhost = vhost_.data();
    _shmc.svg = svg_.data();
    _shmc.svr = svr_.data();
    _shmc.filter = filter_.data();
    now_ = kNow;
    ovlog_set_time_ptr(&now_);
  }

  void TearDown() override {
    // Runs while _shmc still points at this image, before the saved one comes back. The clock
    // pointer is dropped because now_ goes away with the fixture.
    isapi_filt_terminate();
    ovlog_set_time_ptr(nullptr);
    _shmc = saved_;
  }

  // Taking the array by reference keeps its length in the type, so a list of another size does not
  // compile.
  static void clear(int32_t (&list)[64]) {
    for (auto &i : list) i = -1;
  }
  void set_filter(int i, const char *path) {
    // Only the path is filled in, cut to the size of the field. The index must stay below the 8
    // records made in SetUp.
    std::snprintf(filter_[static_cast<size_t>(i)].realpath, sizeof filter_[0].realpath, "%s", path);
  }

  shm_config_t saved_{};
  time_t now_ = kNow;
  std::unique_ptr<system_info_t> sys_;
  std::unique_ptr<node_info_t> node_;
  std::vector<vhost_info_t> vhost_;
  std::vector<svg_info_t> svg_;
  std::vector<svr_info_t> svr_;
  std::vector<filter_info_t> filter_;
};

}  // namespace isapi_test
