// The two cookies that carry routing state: the session cookie "_ovsession", taken out of the
// Cookie value and decoded into the packet's session id, and the engine suffix of a Java
// application server's "JSESSIONID", which sends the request back to the engine that made the
// session. Cookie values never reach a log: they are credentials.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "core/kiv_core_access.h"
#include "route/kiv_route_hooks.h"
#include "kiv.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovlog.h"
#include "route/kiv_route.h"

namespace {

bool is_white(char ch) { return ch == ' ' || ch == '\t'; }

constexpr char kJsession[] = "JSESSIONID";
constexpr char kSession[] = "_ovsession";
constexpr int kJsessionLen = sizeof kJsession - 1;
constexpr int kSessionLen = sizeof kSession - 1;
// The longest JSESSIONID text passed on (name included).
constexpr int kJsessionMax = 16381;
// Session cookie value: 4 digits node, 3 digits handler index, 10 digits sequence number.
constexpr int kSessionValueLen = 17;

int domain_id() { return _shmc.domain != nullptr ? _shmc.domain->domain_id : _my_domain_id; }

bool all_digits(const char *p, int n) {
  for (int i = 0; i < n; i++)
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}
int64_t number(const char *p, int n) {
  int64_t v = 0;
  for (int i = 0; i < n; i++) v = v * 10 + (p[i] - '0');
  return v;
}

void keep_session_text(kiv_cookie_scan_t *out, const char *text, int len) {
  out->session_found = 1;
  out->session_len = len;
  const int n = len < static_cast<int>(sizeof out->session) - 1 ? len : static_cast<int>(sizeof out->session) - 1;
  std::memcpy(out->session, text, static_cast<size_t>(n));
  out->session[n] = '\0';
}

}  // namespace

void kiv_cookie_scan(char *value, kiv_cookie_scan_t *out) {
  *out = kiv_cookie_scan_t{};
  char *p = value;
  while (true) {
    while (is_white(*p)) ++p;
    if (*p == '\0') return;
    char *semi = std::strchr(p, ';');
    if (out->jsession_at < 0 && strncasecmp(p, kJsession, kJsessionLen) == 0 &&
        (p[kJsessionLen] == '=' || is_white(p[kJsessionLen]))) {
      out->jsession_at = static_cast<int>(p - value);
      out->jsession_len = semi != nullptr ? static_cast<int>(semi - p) : static_cast<int>(std::strlen(p));
    } else if (!out->session_found && std::strncmp(p, kSession, kSessionLen) == 0) {
      if (semi != nullptr) {
        keep_session_text(out, p, static_cast<int>(semi - p));
        std::memmove(p, semi + 1, std::strlen(semi + 1) + 1);
        continue;
      }
      keep_session_text(out, p, static_cast<int>(std::strlen(p)));
      // The last cookie: the value ends at the ';' before it, or is empty.
      char *cut = p;
      while (cut > value && cut[-1] != ';') --cut;
      if (cut > value) --cut;
      *cut = '\0';
      return;
    }
    if (semi == nullptr) return;
    p = semi + 1;
  }
}

int kiv_session_id_decode(const char *text, int len, int dom, session_id_t *sid) {
  const char *eq = static_cast<const char *>(std::memchr(text, '=', static_cast<size_t>(len)));
  if (eq == nullptr) return 0;
  const char *v = eq + 1;
  const char *end = text + len;
  while (v < end && is_white(*v)) ++v;
  if (end - v != kSessionValueLen || !all_digits(v, kSessionValueLen)) return -1;
  // Ten digits may say more than the 32-bit sequence number a handler hands out: no such
  // session exists.
  const int64_t seqno = number(v + 7, 10);
  if (seqno > INT32_MAX) return -1;
  sid->node_kivno = kiv_nkivno(dom, static_cast<int>(number(v, 4)), static_cast<int>(number(v + 4, 3)));
  sid->spri = -1;
  sid->seqno = static_cast<int32_t>(seqno);
  return 1;
}

int kiv_find_cookie(const char *cookies, const char *key, int *len) {
  const size_t n = std::strlen(key);
  if (n == 0) return -1;
  for (const char *p = cookies; p != nullptr && *p != '\0';) {
    while (is_white(*p)) ++p;
    const char *semi = std::strchr(p, ';');
    if (strncasecmp(p, key, n) == 0 && (p[n] == '=' || is_white(p[n]))) {
      *len = semi != nullptr ? static_cast<int>(semi - p) : static_cast<int>(std::strlen(p));
      return static_cast<int>(p - cookies);
    }
    p = semi != nullptr ? semi + 1 : nullptr;
  }
  return -1;
}

int parse_cookie_for_jsession(cli_t *c, const char *text, int len) {
  const char *end = text + len;
  const char *eq = static_cast<const char *>(std::memchr(text, '=', static_cast<size_t>(len)));
  if (eq == nullptr) {
    // The value is the session's credential: it is not written to the log.
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00108] Wrong cookie format while looking for jsessionid. Cannot find '='. value=(not logged) ");
    c->zengineno = -1;
    return 0;
  }
  const char *v = eq + 1;
  while (v < end && is_white(*v)) ++v;
  const char *dot = static_cast<const char *>(std::memchr(v, '.', static_cast<size_t>(end - v)));
  if (dot == nullptr || dot + 1 >= end) {
    c->zengineno = -1;
    return 1;
  }
  // A "NNNNKKK." node part (the node and handler that made the session) before the engine's
  // name does not steer the engine: it is skipped.
  const char *engine = dot + 1;
  if (end - dot > 8 && dot[8] == '.' && all_digits(dot + 1, 7)) engine = dot + 9;
  if (!kiv_route_hooks.session_engine(c, engine, static_cast<int>(end - engine), v, static_cast<int>(engine - 1 - v)))
    return -1;
  return 1;
}

namespace {

// The session a session-cookie text names goes into the packet.
int take_session(cli_t *c, const kiv_cookie_scan_t &scan) {
  request_of(c->rhp)->sid.node_kivno = -1;
  if (std::memchr(scan.session, '=', static_cast<size_t>(scan.session_len < 63 ? scan.session_len : 63)) == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00105] Wrong cookie format. Cannot find '='. value=(not logged) ");
    return 1;
  }
  session_id_t sid{};
  if (scan.session_len >= static_cast<int>(sizeof scan.session) ||
      kiv_session_id_decode(scan.session, scan.session_len, domain_id(), &sid) != 1)
    return 1;
  kiv_route_hooks.session_take_cookie(c, sid);
  return 1;
}

}  // namespace

int kiv_cookie_header(cli_t *c, char *value) {
  kiv_cookie_scan_t scan;
  kiv_cookie_scan(value, &scan);
  if (scan.jsession_at >= 0) {
    const int len = scan.jsession_len < kJsessionMax ? scan.jsession_len : kJsessionMax;
    if (parse_cookie_for_jsession(c, value + scan.jsession_at, len) < 0) return -1;
  }
  while (is_white(*value)) ++value;
  if (*value != '\0' && merge_kivp_shdr(c, KIVP_SHDR_COOKIE, value, static_cast<int>(std::strlen(value))) < 0)
    return -1;
  if (scan.session_found) return take_session(c, scan);
  return 1;
}
