// The sticky routing cookie of a group: which member a request's cookie names, and what a
// response tells the client so that its next request names the same member. Method 0 reads a
// routing id the back end appends to its session cookie, method 1 sets a cookie of our own,
// method 2 inserts a marker into the back end's session cookie.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http_hdr.h"
#include "ovcodec.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "rproxy/kiv_rproxy_int.h"

namespace {

// The limit covers the whole item, name and '=' included, and an item of exactly this length still
// passes.
constexpr int kMaxCookieItem = 16381;

// Four output characters per three input bytes, rounded up, plus one for the terminator: a 4-byte
// name gets (4 + 2) / 3 * 4 + 1 = 9. The count returned is taken to include that terminator, hence
// n - 1; a count of zero or less yields an empty string.
std::string base64(const char *s) {
  const int len = static_cast<int>(std::strlen(s));
  std::string out(static_cast<size_t>((len + 2) / 3 * 4 + 1), '\0');
  const int n = _base64_encode(out.data(), s, len);
  out.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return out;
}

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

void copy_field(char *dst, size_t size, const std::string &s) { std::snprintf(dst, size, "%s", s.c_str()); }

// A group stores indexes into the server table; one outside the table gives nullptr, which callers
// must skip.
const reverse_proxy_info_t *member_at(const reverse_proxy_group_info_t &g, int k, const reverse_proxy_info_t *servers,
                                      int nservers) {
  const int no = g.rproxy_no[k];
  return no >= 0 && no < nservers ? &servers[no] : nullptr;
}

const char *session_key(const reverse_proxy_group_info_t &g) {
  return g.sessionid_cookie_key[0] != '\0' ? g.sessionid_cookie_key : "JSESSIONID";
}

// Moves the parsed fields behind an insertion of add bytes at pos; the field whose value holds
// pos grows.
void shift_fields(reverse_proxy_context *x, int pos, int add) {
  // Offsets count from the header's start. With 5 bytes added at 40, a key at 50 moves to 55,
  // while a value at 30 of length 10 grows to 15, because an insertion right at a value's end
  // counts as part of it.
  for (int k = 0; k < x->header_field_num; k++) {
    rproxy_header_field &f = x->header_field[k];
    if (f.key >= pos) {
      f.key += add;
      f.value += add;
    } else if (f.value <= pos && pos <= f.value + f.value_len) {
      f.value_len += add;
    }
  }
}

// The caller must have checked that the buffer has room for len more bytes and that pos lies
// within the header. The tail moves first, with memmove because the ranges overlap.
void insert_at(reverse_proxy_context *x, int pos, const char *text, int len) {
  std::memmove(x->header + pos + len, x->header + pos, static_cast<size_t>(x->header_len - pos));
  std::memcpy(x->header + pos, text, static_cast<size_t>(len));
  x->header_len += len;
  x->header_flags |= RPH_EDITED;
  shift_fields(x, pos, len);
}

}  // namespace

// Fills in the method and ids that the lookup, strip and set-cookie functions compare against, so
// it has to run before them. A group without a routing cookie key is left untouched.
void rproxy_routing_derive(reverse_proxy_group_info_t *groups, int ngroups, reverse_proxy_info_t *servers, int nservers) {
  for (int i = 0; i < ngroups; i++) {
    reverse_proxy_group_info_t &g = groups[i];
    if (g.ov_routing_cookie_key[0] == '\0') continue;
    // Sharing the session cookie's name means the marker must live inside that cookie (2); a
    // different name gets its own cookie (1). The comparison is case-sensitive.
    g.routing_method = std::strcmp(g.ov_routing_cookie_key, session_key(g)) == 0 ? 2 : 1;
    copy_field(g.session_routing_groupid, sizeof g.session_routing_groupid, base64(g.name));
    for (int k = 0; k < g.rproxy_entries && k < 64; k++) {
      const int no = g.rproxy_no[k];
      if (no < 0 || no >= nservers) continue;
      reverse_proxy_info_t &m = servers[no];
      const std::string id = base64(m.name);
      if (g.routing_method == 2) {
        // The '!' and '@' delimit the id, so one member's marker cannot match inside another's
        // longer id.
        copy_field(m.sticky_session_routingid, sizeof m.sticky_session_routingid, "!" + id + "@");
        continue;
      }
      copy_field(m.sticky_session_routingid, sizeof m.sticky_session_routingid, id);
      std::string path = m.path_prefix;
      // "/app/" becomes "/app", but a lone "/" stays.
      if (path.size() > 1 && path.back() == '/') path.pop_back();
      copy_field(m.routing_cookie_path, sizeof m.routing_cookie_path, path);
    }
  }
}

// Returns the server number of the member the cookie names, or -1 when there is no usable match.
int rproxy_sticky_member(const reverse_proxy_group_info_t &g, const reverse_proxy_info_t *servers, int nservers,
                         const char *cookie) {
  if (cookie == nullptr) return -1;
  const char *name = g.ov_routing_cookie_key[0] != '\0' ? g.ov_routing_cookie_key : session_key(g);
  const size_t nlen = std::strlen(name);
  const char *p = cookie;
  const char *item = nullptr;
  while (*p != '\0') {
    while (blank(*p)) p++;
    // The name is compared only at the start of an item, so the same text inside another cookie's
    // value is not taken. The first match wins, in any letter case.
    if (strncasecmp(p, name, nlen) == 0 && (p[nlen] == '=' || blank(p[nlen]))) {
      item = p;
      break;
    }
    const char *semi = std::strchr(p, ';');
    if (semi == nullptr) break;
    p = semi + 1;
  }
  if (item == nullptr) return -1;
  const char *semi = std::strchr(item, ';');
  const size_t ilen = semi != nullptr ? static_cast<size_t>(semi - item) : std::strlen(item);
  if (ilen > kMaxCookieItem) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00290] Cookie (key=%s) value is too long. length=%d, max=%d ", name,
          static_cast<int>(ilen), kMaxCookieItem + 1);
    return -1;
  }
  // The view ends at the item's semicolon, so an '=' belonging to the next cookie is not found.
  const std::string_view it(item, ilen);
  const size_t eq = it.find('=');
  if (eq == std::string_view::npos) {
    // The cookie's text stays out of the log: it may carry a session.
    char what[320];
    std::snprintf(what, sizeof what, "(%s, length=%d)", name, static_cast<int>(ilen));
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00108] Wrong cookie format while looking for jsessionid. Cannot find '='. value=%s ",
          what);
    return -1;
  }
  size_t v = eq + 1;
  while (v < it.size() && blank(it[v])) v++;
  const std::string_view value = it.substr(v);
  const int n = g.rproxy_entries < 64 ? g.rproxy_entries : 64;
  if (g.routing_method == 2) {
    for (int k = 0; k < n; k++) {
      const reverse_proxy_info_t *m = member_at(g, k, servers, nservers);
      // An empty id is skipped because find would report it at position 0 of any value.
      if (m != nullptr && m->sticky_session_routingid[0] != '\0' && value.find(m->sticky_session_routingid) != std::string_view::npos)
        return m->no;
    }
    return -1;
  }
  // The id is everything after the first dot and must match in full: "abc.n1" selects the member
  // whose id is "n1". The part before the dot is not checked.
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos || dot + 1 >= value.size()) return -1;
  const std::string_view id = value.substr(dot + 1);
  for (int k = 0; k < n; k++) {
    const reverse_proxy_info_t *m = member_at(g, k, servers, nservers);
    if (m != nullptr && id == m->sticky_session_routingid) return m->no;
  }
  return -1;
}

void parse_cookie_for_rproxy(cli_t *c, header_t *hp) {
  // Reset first, so that the early returns leave "no member" and not the result of an earlier
  // request.
  c->zengineno = -1;
  const reverse_proxy_group_info_t *g = kiv_rproxy_of(c).rpg_shminfo;
  if (g == nullptr || g->no < 0 || hp == nullptr) return;
  const auto *rq = reinterpret_cast<const http_hdr *>(hp + 1);
  if (rq->shdr[KIVP_SHDR_COOKIE] <= 0) return;
  c->zengineno = rproxy_sticky_member(*g, _shmc.reverse_proxy, rproxy_count(), kivp_str_at(hp, rq->shdr[KIVP_SHDR_COOKIE]));
}

// Undoes the insertion made in the response, so the back end gets its session value without the
// marker: "!YQ==@abc" becomes "abc". Only the first marker found is erased; true means the cookie
// changed.
bool rproxy_strip_routing_marker(const reverse_proxy_group_info_t &g, const reverse_proxy_info_t *servers, int nservers,
                                 std::string &cookie) {
  if (g.routing_method != 2) return false;
  const int n = g.rproxy_entries < 64 ? g.rproxy_entries : 64;
  for (int k = 0; k < n; k++) {
    const reverse_proxy_info_t *m = member_at(g, k, servers, nservers);
    if (m == nullptr || m->sticky_session_routingid[0] == '\0') continue;
    const size_t at = cookie.find(m->sticky_session_routingid);
    if (at == std::string::npos) continue;
    cookie.erase(at, std::strlen(m->sticky_session_routingid));
    return true;
  }
  return false;
}

// Returns 1 when the header was changed, 0 when there was nothing to do and -1 when the addition
// does not fit. A sticky of 0 or more suppresses the separate cookie of method 1; method 2 does
// not look at it.
int rproxy_add_set_cookie_header(reverse_proxy_context *x, const reverse_proxy_group_info_t &g, int sticky) {
  const reverse_proxy_info_t *rp = x->rpinfo;
  if (rp == nullptr || g.ov_routing_cookie_key[0] == '\0') return 0;
  if (g.routing_method == 1) {
    if (sticky >= 0) return 0;
    char line[1024];
    const int len = std::snprintf(line, sizeof line, "Set-Cookie: %s=%s.%s;path=%s\r\n", g.ov_routing_cookie_key,
                                  g.session_routing_groupid, rp->sticky_session_routingid, rp->routing_cookie_path);
    // snprintf returns the length it needed, so a value of 1024 or more means a truncated line.
    if (len < 0 || len >= static_cast<int>(sizeof line) || x->header_len < 2 || x->header_len + len >= x->header_alloc_size) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00475] Reverse proxy. Failed to add Set-Cookie response header for session routing. The response header "
            "is too long. length=%d ",
            x->header_len);
      return -1;
    }
    // The line goes before the blank line: the header's last CRLF stays last.
    const int pos = x->header_len - 2;
    insert_at(x, pos, line, len);
    if (x->header_field_num < RPROXY_MAX_FIELDS) {
      // "Set-Cookie" is 10 characters and the value starts 12 in; those 12 and the CRLF make the
      // 14 taken off. This entry is added after insert_at has shifted the others, so it is not
      // shifted itself. With a full table the line is still sent, just not indexed.
      x->header_field[x->header_field_num++] = {pos, pos + 12, 10, len - 14, RPF_SET_COOKIE};
      x->header_field_num_set_cookie++;
    }
    return 1;
  }
  if (g.routing_method != 2) return 0;
  const char *name = g.ov_routing_cookie_key;
  const std::string_view h(x->header, static_cast<size_t>(x->header_len));
  int pos = -1;
  // Each later hit overwrites pos, so the last occurrence of the name followed by '=' receives the
  // marker.
  for (size_t at = h.find(name); at != std::string_view::npos; at = h.find(name, at + 1)) {
    size_t e = at + std::strlen(name);
    while (e < h.size() && blank(h[e])) e++;
    if (e < h.size() && h[e] == '=') pos = static_cast<int>(e + 1);
  }
  if (pos < 0) return 0;
  const int add = static_cast<int>(std::strlen(rp->sticky_session_routingid));
  if (x->header_len + add >= x->header_alloc_size) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00485] Reverse proxy. Failed to add Set-Cookie response header for session routing. header_length=%d, "
          "add_value_length=%d ",
          x->header_len, add);
    return -1;
  }
  // "JSESSIONID=abc" becomes "JSESSIONID=!YQ==@abc", and the parsed field holding that value grows
  // by the same 6 bytes.
  insert_at(x, pos, rp->sticky_session_routingid, add);
  return 1;
}
