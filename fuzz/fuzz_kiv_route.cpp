// Routing input: the Cookie value's routing cookies (the session cookie taken out, the engine
// suffix of JSESSIONID), and the virtual host a Host header chooses.
//
// Cookie: the scan only ever removes the session cookie: every other cookie stays, in order; the
// session text it keeps is the one the client sent; the JSESSIONID it points at lies inside the
// edited value; a decoded session id has the fixed digit form; the packet's Cookie field is the
// edited value. Host: the request head is read as the intake reads it, and the virtual host chosen
// is the first whose name or alias matches the Host text and that listens on the local address.
//
// Input: a flags byte (bit 0 Host instead of Cookie; Host: bit 1 the connection came in on the
// second virtual host's bound address), then the header value.
#include <arpa/inet.h>
#include <fnmatch.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kiv/http1/kiv_http1_fixture.h"
#include "route/kiv_route.h"

namespace {

bool white(char ch) { return ch == ' ' || ch == '\t'; }

std::vector<std::string> cookies(const std::string &v) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t semi = v.find(';', at);
    std::string piece = v.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
    size_t k = 0;
    while (k < piece.size() && white(piece[k])) ++k;
    // Empty pieces carry no cookie: whether one goes with the session cookie does not matter.
    if (k < piece.size()) out.push_back(piece.substr(k));
    if (semi == std::string::npos) return out;
    at = semi + 1;
  }
}

void cookie(const std::string &value) {
  std::vector<char> buf(value.begin(), value.end());
  buf.push_back('\0');
  kiv_cookie_scan_t scan;
  kiv_cookie_scan(buf.data(), &scan);
  const std::string edited(buf.data());
  FUZZ_CHECK(edited.size() <= value.size(), "the value grew from %zu to %zu", value.size(), edited.size());

  // Every cookie but the first session cookie stays, in order.
  std::vector<std::string> want = cookies(value);
  std::string taken;
  for (size_t k = 0; k < want.size(); ++k)
    if (want[k].rfind("_ovsession", 0) == 0) {
      taken = want[k];
      want.erase(want.begin() + static_cast<long>(k));
      break;
    }
  if (!scan.session_found) {
    FUZZ_CHECK(edited == value, "the value changed without a session cookie");
    FUZZ_CHECK(taken.empty(), "session cookie \"%s\" not found", taken.c_str());
  } else {
    FUZZ_CHECK(scan.session_len == static_cast<int>(taken.size()) && taken.rfind(scan.session, 0) == 0,
               "kept session text of %d bytes, the client sent \"%s\"", scan.session_len, taken.c_str());
    FUZZ_CHECK(std::strlen(scan.session) == std::min<size_t>(taken.size(), sizeof scan.session - 1),
               "session text cut to %zu", std::strlen(scan.session));
    std::vector<std::string> left = cookies(edited);
    FUZZ_CHECK(left == want, "cookies other than the session cookie changed: \"%s\" -> \"%s\"", value.c_str(),
               edited.c_str());
  }
  if (scan.jsession_at >= 0) {
    FUZZ_CHECK(scan.jsession_len >= 10 && static_cast<size_t>(scan.jsession_at + scan.jsession_len) <= edited.size(),
               "JSESSIONID at %d+%d in %zu bytes", scan.jsession_at, scan.jsession_len, edited.size());
    FUZZ_CHECK(strncasecmp(edited.c_str() + scan.jsession_at, "JSESSIONID", 10) == 0 &&
                   std::memchr(edited.c_str() + scan.jsession_at, ';', static_cast<size_t>(scan.jsession_len)) ==
                       nullptr,
               "JSESSIONID points at \"%s\"", edited.c_str() + scan.jsession_at);
  }
  if (scan.session_found && scan.session_len < static_cast<int>(sizeof scan.session)) {
    session_id_t sid{};
    const int r = kiv_session_id_decode(scan.session, scan.session_len, 5, &sid);
    FUZZ_CHECK(r >= -1 && r <= 1, "decode result %d", r);
    if (r == 1) {
      const char *eq = std::strchr(scan.session, '=');
      std::string v(eq + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      FUZZ_CHECK(v.size() == 17 && v.find_first_not_of("0123456789") == std::string::npos,
                 "decoded a session value \"%s\"", v.c_str());
      FUZZ_CHECK(sid.spri == -1 && sid.seqno == std::stoi(v.substr(7)), "decoded seqno %d from \"%s\"", sid.seqno,
                 v.c_str());
    }
  }

  // The header step: the packet's Cookie is the edited value without its leading blanks.
  http1_test::Slot s(16384);
  std::vector<char> again(value.begin(), value.end());
  again.push_back('\0');
  const int r = kiv_cookie_header(s.c(), again.data());
  FUZZ_CHECK(r == 1 || r == -1, "header step result %d", r);
  ovfuzz::check_packet(s.hp());
  if (r != 1) return;
  std::string stored = edited;
  stored.erase(0, std::min(stored.size(), stored.find_first_not_of(" \t")));
  const int off = s.r()->shdr[KIVP_SHDR_COOKIE];
  if (stored.empty())
    FUZZ_CHECK(off <= 0, "a Cookie field stored for an empty value");
  else
    FUZZ_CHECK(http1_test::str(s.hp(), off) == stored, "Cookie field \"%s\" for \"%s\"",
               http1_test::str(s.hp(), off).c_str(), stored.c_str());
}

struct vhost_row {
  const char *name;
  std::vector<std::string> aliases;
  const char *addr;  // null: any address
  int port;
};
const vhost_row kVhosts[] = {
    {"www.a.test", {}, nullptr, 8080},
    {"b.test", {"*.b.test", "alias.test", "w?w.[cd].test"}, "127.0.0.1", 8080},
    {"c.test", {"*"}, "127.0.0.2", 8080},
};

void host(const std::string &value, unsigned flags) {
  std::string v = value;
  for (char &ch : v)
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  if (v.size() > 1000) v.resize(1000);

  http1_test::Slot s(16384);
  const int count = static_cast<int>(sizeof kVhosts / sizeof kVhosts[0]);
  auto vhosts = std::make_unique<vhost_info_t[]>(count);
  for (int k = 0; k < count; ++k) {
    vhost_info_t &vh = vhosts[k];
    std::memset(static_cast<void *>(&vh), 0, sizeof vh);
    std::snprintf(vh.hostname, sizeof vh.hostname, "%s", kVhosts[k].name);
    size_t pos = 0;
    for (const std::string &a : kVhosts[k].aliases) {
      std::memcpy(vh.hostalias + pos, a.c_str(), a.size() + 1);
      pos += a.size() + 1;
    }
    if (kVhosts[k].addr != nullptr)
      ov_sockaddr_info_get_numeric(&vh.listen[0], kVhosts[k].addr, 0, kVhosts[k].port);
    vh.listen[0].port = kVhosts[k].port;
  }
  _shmc.vhost = vhosts.get();
  s.node->vhost_count = count;
  ov_sockaddr_info_get_numeric(&s.node->listen[0], "0.0.0.0", 0, 8080);
  s.node->listen[0].port = 8080;
  ov_sockaddr_t local{};
  ov_sockaddr_info_get_numeric(&local, (flags & 2) ? "127.0.0.1" : "10.0.0.1", 0, 8080);
  local.port = 8080;
  kiv_cli_set_local(s.c(), local);
  s.r()->local_sa = local;

  s.feed("GET / HTTP/1.1\r\nHost: " + v + "\r\n\r\n");
  cli_t *c = s.c();
  const int r = kiv_http1_parse_head(c);
  ovfuzz::check_packet(s.hp());
  if (r != 2) {
    _shmc.vhost = nullptr;
    return;
  }
  s.r()->local_sa = local;
  const int got = set_vhosti_from_inmsg(c, s.hp());
  const char *h = kivp_str_at(s.hp(), s.r()->uri[KIVP_URI_HOST]);
  int want = -1;
  for (int k = 0; h != nullptr && k < count && want < 0; ++k) {
    bool match = strcasecmp(kVhosts[k].name, h) == 0;
    for (const std::string &a : kVhosts[k].aliases) match = match || fnmatch(a.c_str(), h, FNM_CASEFOLD) == 0;
    const bool listens = kVhosts[k].addr == nullptr || std::strcmp(kVhosts[k].addr, (flags & 2) ? "127.0.0.1" : "10.0.0.1") == 0;
    if (match && listens) want = k;
  }
  FUZZ_CHECK(got == (want >= 0 ? want : -1), "Host \"%s\" chose %d, the names say %d", h != nullptr ? h : "(none)",
             got, want);
  FUZZ_CHECK(s.r()->vhosti == got, "the packet names virtual host %d, the choice was %d", s.r()->vhosti, got);
  _shmc.vhost = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1 || size > 9000) return 0;
  const unsigned flags = data[0];
  const std::string value = ovfuzz::c_text(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
  if (flags & 1)
    host(value, flags);
  else
    cookie(value);
  return 0;
}
