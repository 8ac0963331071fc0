/*
 * Runs the CGI server's own request handling inside the test process and collects what it sends
 * back to a fake handler. A test writes scripts under the temporary document root, describes a
 * request as a fixed header plus a string area, and hands it to serve(), which sends it and turns
 * the server loop until the reply is complete. The server works on process-wide state (the shared
 * node and server tables, the CGI table and the handler hooks), so set-up fills it before each
 * test and tear-down clears the tables again before the next.
 */
#pragma once
// The CGI server in the test process against a fake handler: request messages as the handler
// builds them, a document tree in a temp directory, and a loop driver that serves one request
// until its final message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cravel.h"
#include "http_hdr.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovmem.h"
#include "ovreply.h"
#include "srv/srv_fixture.h"

// A request message: 96-byte header, http_hdr, strings addressed from the http_hdr.
struct Request {
  http_hdr rq{};
  std::string strings;
  int type = HTTP_REQUEST;
  std::string body;

  // Any method other than HEAD or POST is stored as GET, though the request line keeps the word
  // given. The port is stored as the number itself, while path, query and host are offsets into
  // the message.
  Request(const std::string &method_line, const std::string &path, const std::string &query = "") {
    rq.vhosti = -1;
    rq.urii = -1;
    rq.protono = HTTP_PROTO_11;
    rq.method = method_line == "HEAD" ? OV_METHOD_HEAD : method_line == "POST" ? OV_METHOD_POST : OV_METHOD_GET;
    rq.content = -1;
    rq.uri[KIVP_URI_PATH] = add(path);
    if (!query.empty()) rq.uri[KIVP_URI_QUERY] = add(query);
    rq.uri[KIVP_URI_HOST] = add("test.example");
    rq.uri[KIVP_URI_PORT] = 8080;
    rq.rqline = add(method_line + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1");
    std::snprintf(rq.remote_sa.addrstr, sizeof rq.remote_sa.addrstr, "127.0.0.9");
  }
  // Returns the offset of the string from the start of the http_hdr, not a pointer, so it stays
  // valid when the message is copied. The first string lands at sizeof(http_hdr); if that is "/a",
  // it takes 3 bytes with its NUL and the next one starts 3 further on.
  int add(const std::string &s) {
    const int off = (int)(sizeof(http_hdr) + strings.size());
    strings += s;
    strings += '\0';
    return off;
  }
  void shdr(int slot, const std::string &v) { rq.shdr[slot] = add(v); }
  void dhdr(const std::string &k, const std::string &v) {
    rq.dhdr[rq.dhcount].key = add(k);
    rq.dhdr[rq.dhcount].value = add(v);
    ++rq.dhcount;
  }
  // The body carried inside the message (plen bytes) of a clen-byte body.
  void carry(const std::string &part, int64_t clen) {
    // With part "abc" and clen 10, plen is 3 and seven bytes are still to come from elsewhere. The
    // NUL that add() appends is not counted in plen.
    rq.clen = clen;
    rq.plen = (int)part.size();
    rq.content = add(part);
  }
  // The strings must follow the http_hdr directly, or the offsets from add() would point to the
  // wrong place.
  std::string bytes() const {
    std::string out(reinterpret_cast<const char *>(&rq), sizeof rq);
    return out + strings;
  }
  // A message the reader would have produced.
  header_t *message() const {
    const std::string b = bytes();
    // The caller gets a fresh OVMEM block. Only the header part is zeroed, since the copy below
    // fills all the rest; svci.len counts that rest without the header.
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + b.size(), "test", OVMEM_SERVER));
    std::memset(hp, 0, OVMSG_HDR_SIZE);
    hp->magic = OV_MAGIC;
    hp->msgtype = type;
    hp->svci.len = (int)b.size();
    hp->svci.cd = -1;
    std::memcpy(hp + 1, b.data(), b.size());
    return hp;
  }
};

inline std::vector<std::string> env_list(char **envp) {
  std::vector<std::string> v;
  for (char **e = envp; *e != nullptr; ++e) v.emplace_back(*e);
  return v;
}

class CravelTest : public SrvTest {
 protected:
  node_info_t *node = nullptr;
  std::vector<svr_info_t> svrs;
  std::string docroot;
  std::unique_ptr<FakeHandler> kiv;

  void SetUp() override {
    SrvTest::SetUp();
    // Comes from calloc, so unset fields are zero and TearDown releases it with free.
    node = static_cast<node_info_t *>(std::calloc(1, sizeof(node_info_t)));
    docroot = dir + "htdocs";
    mkdir(docroot.c_str(), 0755);
    mkdir((docroot + "/cgi-bin").c_str(), 0755);
    std::snprintf(node->docroot, sizeof node->docroot, "%s", docroot.c_str());
    std::snprintf(node->hostname, sizeof node->hostname, "node.example");
    node->timeout = 5;
    // Copies 11 bytes: nine characters and two NULs, the second leaving an empty name after
    // index.cgi.
    std::memcpy(node->indexname, "index.cgi\0\0", 11);
    _shmc.node = node;
    svrs.assign(4, svr_info_t{});
    // The shared pointer refers to the vector's own storage, so svrs must not be resized while a
    // test runs.
    _shmc.svr = svrs.data();
    cgi_piece_override = 8192;
    init(1, 1);
    ASSERT_EQ(init_cgi(1), 1);
    kiv = std::make_unique<FakeHandler>(dir, 0);
    connect_all({kiv.get()});
    srv_request_handler = cgi_request_msg;
    srv_client_closed_handler = client_closed_msg;
    srv_error_reply_handler = send_cgi_error;
    srv_slot_end_handler = cgi_end_slot;
  }
  void TearDown() override {
    // A test may stop with its CGI still open; slot 0 is closed while the server state it belongs
    // to still exists.
    if (cgi_tab != nullptr && cgi_tab[0].fd >= 0) cgi_close(0);
    SrvTest::TearDown();
    kiv.reset();
    // WNOHANG reaps the children that have already ended and leaves the loop at once if others
    // still run, so tear-down cannot hang on a script.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    OVMEM_FREE(cgi_tab);
    cgi_tab = nullptr;
    cgi_count = 0;
    _shmc.node = nullptr;
    _shmc.svr = nullptr;
    std::free(node);
    cgi_piece_override = -1;
  }

  void script(const std::string &name, const std::string &text, mode_t mode = 0755) {
    const std::string p = docroot + "/cgi-bin/" + name;
    // The temporary stream closes at the end of this statement, so the whole text is in the file
    // before chmod makes it runnable.
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }

  // Serves one request: passes until a final message (or a redirect) reaches the handler.
  // Returns every message the handler got for it (registration answer excluded).
  std::vector<fake_msg> serve(const Request &r, int clifd = -1) {
    // The handler keeps messages from earlier requests; this count marks where those of the
    // present one begin.
    const size_t before = kiv->messages(0, 1000000, 5).size();
    if (clifd >= 0)
      kiv->send_with_fd(0, clifd, r.bytes());
    else
      kiv->send(0, r.type, 0, r.bytes());
    std::vector<fake_msg> got;
    // The bound of 300 passes ends a request that never gets a final message; the caller then
    // receives whatever has arrived.
    for (int n = 0; n < 300; ++n) {
      pass();
      // The fd is tested first because a slot without a CGI holds a negative one, which must not
      // be looked up in the set.
      for (int i = 0; i < cgi_count; ++i)
        if (cgi_tab[i].fd >= 0 && rset.isset(cgi_tab[i].fd)) cgi_output_ready(i);
      const auto &m = kiv->messages(0, before + 1000000, 5);
      got.assign(m.begin() + (long)before, m.end());
      // A final message alone is not enough: slot 0 must be free as well, so that the next serve()
      // does not meet a CGI still being wound up.
      if (!got.empty() && is_final(got.back().h.msgtype) && cgi_tab[0].fd < 0) break;
    }
    return got;
  }
  static bool is_final(int t) { return t == OVREPLY_KEEP || t == OVREPLY_CLOSE || t == REDIRECT; }
  // Joins the reply's text in order of arrival, however it was split into messages; CLIENT_RETURN
  // and REDIRECT bodies are left out.
  static std::string joined(const std::vector<fake_msg> &m) {
    std::string s;
    for (const auto &x : m)
      if (x.h.msgtype != CLIENT_RETURN && x.h.msgtype != REDIRECT) s += x.body;
    return s;
  }
};

