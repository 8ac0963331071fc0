// Admission of a reply into the response cache: the reply's own caching headers decide, and an
// admitted reply is turned into its full copy and the header block replayed before each answer.
// Also the gathering of a server-process reply that arrives in several pieces.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cache/kiv_cache.h"
#include "h2/kiv_h2.h"
#include "kiv.h"
#include "ovescape.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovsvrtype.h"

namespace {

std::string_view trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

bool iequals(std::string_view a, const char *b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// A decimal number that fills the whole text and fits an int; -1 otherwise.
long decimal(std::string_view v) {
  if (v.empty() || v.size() > 9) return -1;
  long n = 0;
  for (char ch : v) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return -1;
    n = n * 10 + (ch - '0');
  }
  return n;
}

time_t http_date(std::string_view v) {
  const std::string s(v);
  const time_t t = parse_http_date(s.c_str());
  return t < 0 ? 0 : t;
}

// What the header lines said, gathered in one pass.
struct reply_marks {
  bool refused = false;
  bool date = false, etag = false, last_modified = false, expires = false, max_age_seen = false;
  time_t date_t = 0, last_modified_t = 0, expires_t = 0;
  long max_age = 0;
  long content_length = -1;
};

// Cache-Control directives: no-cache and no-store refuse; max-age needs a positive number.
// "private" refuses too: the cache is shared by every client of the handler.
void cache_control(std::string_view value, reply_marks &m) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view d = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (iequals(d, "no-cache") || iequals(d, "no-store") || iequals(d, "private")) {
      m.refused = true;
    } else if (d.size() >= 7 && strncasecmp(d.data(), "max-age", 7) == 0) {
      const size_t eq = d.find('=');
      const long n = eq == std::string_view::npos ? -1 : decimal(trim(d.substr(eq + 1)));
      if (n <= 0) m.refused = true;
      m.max_age = n;
      m.max_age_seen = true;
    }
  }
}

bool pragma_no_cache(std::string_view value) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), "no-cache")) return true;
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return false;
}

enum class keep { both, full_only, none };

// One header line: its effect on the marks and on the element, and where it is kept.
keep treat_line(std::string_view name, std::string &value, cache_elem_s *e, const header_t *offered, reply_marks &m) {
  // A cookie belongs to one client; the cache answers every client alike, so such a reply
  // is not stored at all rather than stored without its cookie.
  if (iequals(name, "Set-Cookie")) {
    m.refused = true;
    return keep::none;
  }
  static const char *const dropped[] = {"Proxy-Authenticate", "Proxy-Authorization", "TE", "Trailers", "Upgrade"};
  for (const char *d : dropped)
    if (iequals(name, d)) return keep::none;
  if (iequals(name, "Content-Type")) {
    content_type_tolower(value.data());
  } else if (iequals(name, "Content-Length")) {
    // The copy is replayed as it is: a length that is no number, or two that disagree, would
    // frame the replayed body wrongly for every later client.
    const long n = decimal(value);
    if (n < 0 || (m.content_length >= 0 && n != m.content_length)) m.refused = true;
    m.content_length = n;
    if (offered->clen > 0 && m.content_length != offered->clen) m.refused = true;
  } else if (iequals(name, "Connection")) {
    if (strcasecmp(value.c_str(), "Close") == 0) e->connection = KIVC_CONN_CLOSE;
    else if (strcasecmp(value.c_str(), "Keep-Alive") == 0) e->connection = KIVC_CONN_KEEPALIVE;
    return keep::full_only;
  } else if (iequals(name, "Keep-Alive")) {
    return keep::full_only;
  } else if (iequals(name, "Cache-Control")) {
    cache_control(value, m);
  } else if (iequals(name, "Pragma")) {
    if (pragma_no_cache(value)) m.refused = true;
  } else if (iequals(name, "Vary")) {
    // The cache keeps a compressed and a plain copy apart itself; a reply that varies on any
    // other request header would need one copy per value.
    if (!iequals(value, "Accept-Encoding")) m.refused = true;
  } else if (iequals(name, "Transfer-Encoding")) {
    e->chunked_yn = 1;
  } else if (iequals(name, "ETag")) {
    m.etag = true;
  } else if (iequals(name, "Last-Modified")) {
    m.last_modified = true;
    m.last_modified_t = http_date(value);
  } else if (iequals(name, "Expires")) {
    m.expires = true;
    m.expires_t = http_date(value);
  } else if (iequals(name, "Date")) {
    m.date = true;
    m.date_t = http_date(value);
    // Every answer says its own Date and the copy's Age: the replayed block leaves both out,
    // so that an answer copies it whole.
    return keep::full_only;
  } else if (iequals(name, "Age")) {
    return keep::full_only;
  }
  return keep::both;
}

// A packet holding a copy of head followed by body; null after KIV-00038.
header_t *new_packet(const header_t *head, const std::string &body, const char *purpose) {
  const size_t size = OVMSG_HDR_SIZE + body.size();
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(size, purpose, OVMEM_HEADER));
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
    return nullptr;
  }
  if (head != nullptr) std::memcpy(hp, head, OVMSG_HDR_SIZE);
  else set_http_hp(hp, static_cast<int>(size));
  if (!body.empty()) std::memcpy(hp + 1, body.data(), body.size());
  hp->asize = static_cast<int>(body.size());
  hp->svci.len = static_cast<int>(body.size());
  return hp;
}

// The freshness rules at the empty line; true when the reply may be stored.
bool fresh_enough(const reply_marks &m, cache_elem_s *e) {
  if (!m.date || !(m.etag || m.last_modified || m.expires || m.max_age_seen)) {
    ovlog(OVLOGGER_KIV, OVLOG_DEBUG,
          "[KIV-00390] The response does not have an expected HTTP Response Header. Do not cache it. The response "
          "must contain at least one of the following settings in the HTTP Response Header. Etag, Last-Modified, "
          "Expires headers, or the max-age directive of the Cache-Control header.");
    return false;
  }
  if (m.max_age_seen && m.max_age <= 5) return false;
  if (m.expires && m.date_t >= m.expires_t) return false;
  if (m.last_modified && m.date_t < m.last_modified_t) return false;
  if (m.max_age_seen) e->exptime = _current_time + m.max_age;
  else if (m.expires) e->exptime = _current_time + (m.expires_t - m.date_t);
  else e->exptime = 0;
  return true;
}

}  // namespace

int get_reply_line(const char **pos, const char *last, char *line) {
  const char *p = *pos;
  if (p == nullptr || p >= last) return -1;
  const size_t avail = static_cast<size_t>(last - p);
  const auto *lf = static_cast<const char *>(std::memchr(p, '\n', std::min<size_t>(avail, CACHE_LINE_MAX)));
  if (lf == nullptr) return -1;
  size_t n = static_cast<size_t>(lf - p);
  if (n > 0 && p[n - 1] == '\r') --n;
  std::memcpy(line, p, n);
  line[n] = '\0';
  *pos = lf + 1;
  return n == 0 ? 1 : 2;
}

int parse_reply_header(cache_elem_s *e, const header_t *offered) {
  const char *text = reinterpret_cast<const char *>(offered + 1);
  const char *last = text + offered->svci.len;
  int major = 0, minor = 0, status = 0;
  if (kiv_check_status_line(text, offered->svci.len, &major, &minor, &status) < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00109] The response has an unexpected HTTP status line. Do not cache it. ");
    return -1;
  }
  e->protono = major * 0x10000 + minor;
  e->status = status;
  if (status != 200) return -1;

  std::string full, block;
  full.reserve(static_cast<size_t>(offered->svci.len) + 64);
  std::string line(CACHE_LINE_MAX, '\0');
  const char *pos = text;
  if (get_reply_line(&pos, last, line.data()) != 2) return -1;
  full.append(line.c_str()).append("\r\n");
  e->connection = 0;
  e->chunked_yn = 0;
  reply_marks m;
  for (;;) {
    const int r = get_reply_line(&pos, last, line.data());
    if (r < 0) return -1;
    if (r == 1) break;
    const std::string_view l(line.c_str());
    const size_t colon = l.find(':');
    if (colon == std::string_view::npos) return -1;
    const std::string_view name = l.substr(0, colon);
    std::string value(trim(l.substr(colon + 1)));
    const keep k = treat_line(name, value, e, offered, m);
    if (m.refused) return -1;
    if (k == keep::none) continue;
    std::string rewritten(name);
    rewritten.append(": ").append(value).append("\r\n");
    full += rewritten;
    if (k == keep::both) block += rewritten;
  }
  full += "\r\n";
  e->hdrlen = static_cast<int>(full.size());
  if (!fresh_enough(m, e)) return -1;

  const int64_t body_len = last - pos;
  if (e->compression == 0) {
    if (offered->clen > 0 && body_len != offered->clen) return -1;
    if (m.content_length >= 0 && body_len != m.content_length) return -1;
  }
  full.append(pos, static_cast<size_t>(body_len));
  ov_owned<header_t> body = ov_own(new_packet(offered, full, "cache body"));
  if (body == nullptr) return -1;
  header_t *hdr_hp = new_packet(nullptr, block, "cache header");
  if (hdr_hp == nullptr) return -1;
  header_t *hp = body.release();
  // Static replies carry their file's modification time in this word already.
  if (m.last_modified && hp->xid.bqualno == 0) hp->xid.bqualno = static_cast<int32_t>(m.last_modified_t);
  hp->clen = static_cast<int32_t>(body_len);
  e->hp = hp;
  e->hdr_hp = hdr_hp;
  // Parsed once here for every HTTP/2 answer the entry gives; without it they parse the block.
  if (_shmc.node != nullptr && _shmc.node->http2flag != 0)
    e->h2_fields = h2_head_fields_make(block.data(), static_cast<int>(block.size()));
  return 1;
}

int save_cont_for_cache_add(spr_t *s, const header_t *piece) {
  const int max = _shmc.node != nullptr ? _shmc.node->cache_max_file_size : 0;
  const int len = piece->svci.len;
  if (len > max) return -1;
  const int64_t total = (static_cast<int64_t>(piece->txclii) << 32) | static_cast<uint32_t>(piece->clen);
  if (total > 0 && total > max) return -1;
  if (s->chp != nullptr && static_cast<int64_t>(s->chp->svci.len) + len > max) return -1;
  if (s->chp == nullptr) {
    const size_t size = static_cast<size_t>(max) + OVMSG_HDR_SIZE;
    s->chp = static_cast<header_t *>(OVMEM_ALLOC(size, "response for cache add", OVMEM_HEADER));
    if (s->chp == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size), OVLOG_POS);
      return -1;
    }
    std::memset(s->chp, 0, size);
    std::memcpy(s->chp, piece, OVMSG_HDR_SIZE);
    s->chp->svci.len = 0;
    s->chp->asize = max;
  }
  std::memcpy(reinterpret_cast<char *>(s->chp + 1) + s->chp->svci.len, piece + 1, static_cast<size_t>(len));
  s->chp->svci.len += len;
  return 1;
}

namespace {

void stop_gathering(spr_t *s) {
  if (s->chp != nullptr) OVMEM_FREE(s->chp);
  s->chp = nullptr;
  s->flags &= ~KIVP_RQ_CACHEABLE;
}

}  // namespace

void cache_mark_spr(spr_t *s, const cli_t *c, const header_t *rhp) {
  if ((rhp->svci.flags & KIVP_RQ_CACHEABLE) == 0 || !cache_is_on()) return;
  if (cache_make_key(c, rhp, s->url, static_cast<int>(sizeof s->url)) < 0) return;
  s->vhosti = c->vhosti;
  s->flags |= KIVP_RQ_CACHEABLE;
}

void cache_gather_piece(spr_t *s, const header_t *piece) {
  if ((s->flags & KIVP_RQ_CACHEABLE) != 0 && save_cont_for_cache_add(s, piece) < 0) stop_gathering(s);
}

int cache_gather_last(spr_t *s, header_t *rhp, const header_t *last, int status) {
  if ((s->flags & KIVP_RQ_CACHEABLE) == 0) return -1;
  int added = -1;
  const bool final_msg = last->msgtype == CACHE_LAST_PIECE || last->msgtype == OVREPLY_KEEP;
  if (final_msg && save_cont_for_cache_add(s, last) == 1 && status == 200) {
    header_t *chp = s->chp;
    chp->msgtype = OVREPLY_KEEP;
    chp->clen = last->clen;
    if (s->svrtype == SVRTYPE_ZSV) {
      chp->type = CACHE_TYPE_ZSV;
      chp->rcode = -1;
    } else {
      chp->rcode = last->etc;
    }
    added = cache_add(s->url, s->vhosti, chp, s->svrtype, 0);
  } else if (rhp != nullptr) {
    rhp->svci.flags &= ~KIVP_RQ_CACHEABLE;
  }
  stop_gathering(s);
  return added;
}
