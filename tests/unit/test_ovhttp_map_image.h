/*
 * Builds a configuration in memory and lets code that reads the global view _shmc run against it.
 * Adders append records to vectors, and install() then publishes their counts and addresses. The
 * view holds plain pointers into those vectors, so an add after install() calls for another
 * install(). The request side is one flat buffer in which the record refers to its strings by
 * offset.
 */
#pragma once
// A small synthetic configuration image and request messages for the mapping, access and MIME tests.
// Records are the image's own types, zero-filled; install() points the process view _shmc at them, and
// the destructor restores the previous view.

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "ovconfig.h"
#include "ovmsg.h"
#include "ovsockaddr.h"

namespace ovtest {

// Clears the field, then copies at most N - 1 bytes, so the text always ends in a zero: ten
// characters into a char[8] leave the first seven. N comes from the array itself, so a plain
// pointer does not compile.
template <size_t N>
inline void set_text(char (&field)[N], const std::string &text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

// Owns the records _shmc points at, so it must outlive the code under test. Images that overlap
// must go in reverse order of creation, or an older view is put back too early.
class TestImage {
 public:
  TestImage() : saved_(_shmc), sys_(new system_info_t()), node_(new node_info_t()) {
    set_text(node_->hostname, "node.local");
    set_text(node_->docroot, "/srv/www");
    set_text(node_->svrroot, "/opt/ov");
  }
  // This body runs before the members are destroyed, so _shmc has left the vectors by the time
  // they are freed.
  ~TestImage() { _shmc = saved_; }
  TestImage(const TestImage &) = delete;
  TestImage &operator=(const TestImage &) = delete;

  node_info_t &node() { return *node_; }

  // Adders return the new record's index; take references only after the last add (vectors move).
  int add_uri(const std::string &pattern, int match) {
    uri_info_t u{};
    set_text(u.uri, pattern);
    // The length is that of the whole pattern even where set_text cut the text, so a pattern has
    // to fit its field.
    u.urilen = static_cast<int32_t>(pattern.size());
    u.match = match;
    u.svci = -1;
    uri.push_back(u);
    return static_cast<int>(uri.size()) - 1;
  }
  int add_ext(const std::string &extension, int match, int svci) {
    ext_info_t e{};
    set_text(e.extension, extension);
    e.match = match;
    e.svci = svci;
    e.svrtype = 1;
    ext.push_back(e);
    return static_cast<int>(ext.size()) - 1;
  }
  int add_alias(const std::string &u, const std::string &realpath, int options = 0) {
    alias_info_t a{};
    set_text(a.uri, u);
    set_text(a.realpath, realpath);
    a.urilen = static_cast<int32_t>(u.size());
    a.options = options;
    alias.push_back(a);
    return static_cast<int>(alias.size()) - 1;
  }
  int add_dir(const std::string &directory, int options = 0) {
    dir_info_t d{};
    set_text(d.directory, directory);
    d.options = options;
    // Indexes start at 0, so the zero fill would name the first access record; -1 names none.
    d.access_ind = -1;
    dir.push_back(d);
    return static_cast<int>(dir.size()) - 1;
  }
  int add_vhost(const std::string &docroot, int options = 0) {
    // make_unique zero-fills the record on the heap rather than the stack. The vector takes a
    // copy, and the temporary is freed on return.
    auto v = std::make_unique<vhost_info_t>();
    set_text(v->docroot, docroot);
    v->vhost_options = options;
    vhost.push_back(*v);
    return static_cast<int>(vhost.size()) - 1;
  }
  int add_svg(const std::string &name) {
    auto g = std::make_unique<svg_info_t>();
    set_text(g->name, name);
    svg.push_back(*g);
    return static_cast<int>(svg.size()) - 1;
  }
  int add_access(const std::string &name, int order, int method) {
    auto a = std::make_unique<access_info_t>();
    set_text(a->name, name);
    a->order = order;
    a->method = method;
    access.push_back(*a);
    return static_cast<int>(access.size()) - 1;
  }
  int add_expires(const std::string &mimetype, const std::string &url, int code, int seconds) {
    expires_info_t e{};
    set_text(e.mimetype, mimetype);
    set_text(e.url, url);
    e.expires_code = code;
    e.expires_time = seconds;
    expires.push_back(e);
    return static_cast<int>(expires.size()) - 1;
  }
  int add_headers(const std::string &name) {
    auto h = std::make_unique<headers_info>();
    set_text(h->name, name);
    headers.push_back(*h);
    return static_cast<int>(headers.size()) - 1;
  }

  void install() {
    sys_->uri_count = static_cast<int32_t>(uri.size());
    sys_->ext_count = static_cast<int32_t>(ext.size());
    sys_->alias_count = static_cast<int32_t>(alias.size());
    sys_->dir_count = static_cast<int32_t>(dir.size());
    sys_->access_count = static_cast<int32_t>(access.size());
    sys_->headers_count = static_cast<int32_t>(headers.size());
    sys_->expires_count = static_cast<int32_t>(expires.size());
    sys_->vhost_count = static_cast<int32_t>(vhost.size());
    sys_->svg_count = static_cast<int32_t>(svg.size());
    // These two counts are held in the node record as well as the system record, and both must
    // agree with the vectors.
    node_->vhost_count = static_cast<int32_t>(vhost.size());
    node_->svg_count = static_cast<int32_t>(svg.size());
    // Clears the whole view first, so that a table not set below is null and not left over from
    // the view before.
    _shmc = shm_config_t{};
    _shmc.sysinfo = sys_.get();
    _shmc.node = node_.get();
    // data() of an empty vector need not be null, so an empty table is given as null explicitly.
    _shmc.uri = uri.empty() ? nullptr : uri.data();
    _shmc.ext = ext.empty() ? nullptr : ext.data();
    _shmc.alias = alias.empty() ? nullptr : alias.data();
    _shmc.dir = dir.empty() ? nullptr : dir.data();
    _shmc.vhost = vhost.empty() ? nullptr : vhost.data();
    _shmc.svg = svg.empty() ? nullptr : svg.data();
    _shmc.access = access.empty() ? nullptr : access.data();
    _shmc.headers = headers.empty() ? nullptr : headers.data();
    _shmc.expires = expires.empty() ? nullptr : expires.data();
  }

  // Public so that tests can set fields the adders leave at zero. Changes made in place after
  // install() are seen through the view.
  std::vector<uri_info_t> uri;
  std::vector<ext_info_t> ext;
  std::vector<alias_info_t> alias;
  std::vector<dir_info_t> dir;
  std::vector<vhost_info_t> vhost;
  std::vector<svg_info_t> svg;
  std::vector<access_info_t> access;
  std::vector<headers_info> headers;
  std::vector<expires_info_t> expires;

 private:
  shm_config_t saved_;
  std::unique_ptr<system_info_t> sys_;
  std::unique_ptr<node_info_t> node_;
};

// A request message: 96-byte header, the request record, then its string area.
class TestRequest {
 public:
  // The buffer holds the header, the request record and 8192 bytes for strings. used_ counts from
  // the request record and not from the buffer's start, so it begins just past that record.
  TestRequest() : buf_(sizeof(header_t) + sizeof(http_hdr) + 8192, 0), used_(sizeof(http_hdr)) {
    hp()->magic = OV_MAGIC;
    rq()->vhosti = -1;
    rq()->urii = -1;
    rq()->method = 1;
  }
  // buf_ is never resized, so pointers from here and from rq() stay good for the object's life.
  header_t *hp() { return reinterpret_cast<header_t *>(buf_.data()); }
  http_hdr *rq() { return reinterpret_cast<http_hdr *>(buf_.data() + sizeof(header_t)); }

  // Appends the text with its terminator and returns its offset from the request record. After
  // put("abc") the next string starts 4 bytes later. No offset is ever 0, so an untouched slot
  // differs from a stored one. All strings together must fit the 8192 bytes.
  int32_t put(const std::string &text) {
    int32_t off = static_cast<int32_t>(used_);
    std::memcpy(reinterpret_cast<char *>(rq()) + used_, text.c_str(), text.size() + 1);
    used_ += text.size() + 1;
    return off;
  }
  void host(const std::string &h) { rq()->uri[KIVP_URI_HOST] = put(h); }
  void shdr(int slot, const std::string &value) { rq()->shdr[slot] = put(value); }
  // Fills the next free entry, so headers keep the order of the calls; their number must stay
  // within the record's dhdr array.
  void dhdr(const std::string &name, const std::string &value) {
    int i = rq()->dhcount++;
    rq()->dhdr[i].key = put(name);
    rq()->dhdr[i].value = put(value);
  }
  // The family is set in the wrapper and in the inner address alike. inet_pton stores the address
  // in network byte order, and the port stays 0.
  void client(const char *ipv4) {
    ov_sockaddr_t &sa = rq()->remote_sa;
    sa.family = AF_INET;
    sa.sa.sin.sin_family = AF_INET;
    inet_pton(AF_INET, ipv4, &sa.sa.sin.sin_addr);
  }

 private:
  std::vector<char> buf_;
  size_t used_;
};

}  // namespace ovtest
