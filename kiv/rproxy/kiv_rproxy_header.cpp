// The back end's response header: collected from what the upstream sends until the empty line,
// parsed into the exchange context (status, fields, body framing, cacheability), and rebuilt for
// the client where it has to change.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/kiv_core_reply_head.h"
#include "http_hdr.h"
#include "kiv_http1.h"
#include "ovcontrol_bytes.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "route/kiv_route_relay.h"
#include "rproxy/kiv_rproxy.h"

namespace {

bool starts(const char *v, int len, const char *word) {
  const int n = static_cast<int>(std::strlen(word));
  return len >= n && std::memcmp(v, word, static_cast<size_t>(n)) == 0;
}
bool starts_nocase(const char *v, int len, const char *word) {
  const int n = static_cast<int>(std::strlen(word));
  return len >= n && strncasecmp(v, word, static_cast<size_t>(n)) == 0;
}
// Names are literals: their length is known where the call is compiled, not counted per field.
// ASCII case is ignored in place, byte by byte: for names this short a call into the C library
// costs more than the comparison.
inline bool name_is(const char *k, int len, std::string_view name) {
  if (len != static_cast<int>(name.size())) return false;
  for (size_t i = 0; i < name.size(); i++) {
    const auto a = static_cast<unsigned char>(k[i]), b = static_cast<unsigned char>(name[i]);
    if (a == b) continue;
    const unsigned char lower = b | 0x20;
    if (lower < 'a' || lower > 'z' || (a | 0x20) != lower) return false;
  }
  return true;
}

// The fields the parse acts on, told apart by length first: a name is compared with the one
// to three of the same length, not with every one in turn.
enum field_name {
  kOtherName,
  kDate,
  kEtag,
  kLastModified,
  kExpires,
  kVary,
  kPragma,
  kCacheControl,
  kUpgrade,
  kConnection,
  kKeepAlive,
  kProxyConnection,
  kTE,
  kTrailer,
  kLocation,
  kContentLocation,
  kSetCookie,
  kContentType,
  kContentLength,
  kContentEncoding,
  kTransferEncoding,
};
field_name name_of(const char *k, int len) {
  struct known {
    std::string_view name;
    field_name kind;
  };
  auto among = [&](std::initializer_list<known> names) {
    for (const known &n : names)
      if (name_is(k, len, n.name)) return n.kind;
    return kOtherName;
  };
  switch (len) {
    case 2: return among({{"TE", kTE}});
    case 4: return among({{"Date", kDate}, {"Etag", kEtag}, {"Vary", kVary}});
    case 6: return among({{"Pragma", kPragma}});
    case 7: return among({{"Expires", kExpires}, {"Upgrade", kUpgrade}, {"Trailer", kTrailer}});
    case 8: return among({{"Location", kLocation}});
    case 10: return among({{"Connection", kConnection}, {"Keep-Alive", kKeepAlive}, {"Set-Cookie", kSetCookie}});
    case 12: return among({{"Content-Type", kContentType}});
    case 13: return among({{"Last-Modified", kLastModified}, {"Cache-Control", kCacheControl}});
    case 14: return among({{"Content-Length", kContentLength}});
    case 16:
      return among({{"Proxy-Connection", kProxyConnection}, {"Content-Location", kContentLocation},
                    {"Content-Encoding", kContentEncoding}});
    case 17: return among({{"Transfer-Encoding", kTransferEncoding}});
    default: return kOtherName;
  }
}

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

// Whether a line of the head ends with a bare LF (a line feed without a CR before it).
bool head_has_bare_lf(const char *head, int len) {
  const char *end = head + len;
  for (const char *p = head; (p = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p)
    if (p == head || p[-1] != '\r') return true;
  return false;
}

// A Content-Length value: one decimal number, or a list of equal ones ("5, 5", as a back end
// that joins repeated fields sends it). The number, or -1 when the value is not one (a sign, a
// blank inside, an empty element, more than 18 digits) and -2 when the list disagrees.
int64_t content_length_value(const char *v, int len) {
  int64_t value = -1;
  int i = 0;
  while (i <= len) {
    while (i < len && blank(v[i])) i++;
    int64_t n = 0;
    int digits = 0;
    while (i < len && v[i] >= '0' && v[i] <= '9') {
      // Eighteen digits cannot overflow and exceed any body a back end may send.
      if (++digits > 18) return -1;
      n = n * 10 + (v[i] - '0');
      i++;
    }
    if (digits == 0) return -1;
    while (i < len && blank(v[i])) i++;
    if (i < len && v[i] != ',') return -1;
    if (value >= 0 && n != value) return -2;
    value = n;
    i++;
  }
  return value;
}

// A Content-Length field: its value into header_content_length, or, when one was seen before,
// the check that both agree (the repeat is then left out). 0, or -1 (logged).
int content_length_of(reverse_proxy_context *x, rproxy_header_field &f, const char *v, int len, const char *line,
                      int line_len) {
  const int64_t n = content_length_value(v, len);
  if (n == -1) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00127] Reverse proxy. The response header includes an invalid content length. The response header "
          "contains non-numeric character(s). ");
    ovlog_dump_data(line, 0, line_len, OVLOGGER_KIV, OVLOG_WARN, "%s", "");
    return -1;
  }
  if (n == -2 || ((x->header_flags & RPH_CONTENT_LENGTH) != 0 && n != x->header_content_length)) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00126] Reverse proxy. The response header includes multiple content lengths. ");
    ovlog_dump_data(line, 0, line_len, OVLOGGER_KIV, OVLOG_WARN, "%s", "");
    return -1;
  }
  f.type = (x->header_flags & RPH_CONTENT_LENGTH) != 0 ? RPF_DROP : RPF_CONTENT_LENGTH;
  x->header_flags |= RPH_CONTENT_LENGTH;
  x->header_content_length = n;
  return 0;
}

// Calls fn with each element of a comma-separated list, blanks around it removed.
template <typename Fn>
void each_token(const char *v, int len, Fn fn) {
  int i = 0;
  while (i < len) {
    while (i < len && (blank(v[i]) || v[i] == ',')) i++;
    int e = i;
    while (e < len && v[e] != ',') e++;
    int t = e;
    while (t > i && blank(v[t - 1])) t--;
    if (t > i) fn(std::string_view(v + i, static_cast<size_t>(t - i)));
    i = e;
  }
}
bool token_is(std::string_view t, const char *word) {
  return t.size() == std::strlen(word) && strncasecmp(t.data(), word, t.size()) == 0;
}

// Removes the last stored field's line (the repeated Content-Type) and joins its value to the
// first occurrence. The change of header_len.
int merge_into_first(reverse_proxy_context *x, int first) {
  rproxy_header_field &last = x->header_field[x->header_field_num - 1];
  char name[256], value[RPROXY_BUF_SIZE];
  const int nl = last.key_len < 255 ? last.key_len : 255;
  std::memcpy(name, x->header + last.key, static_cast<size_t>(nl));
  name[nl] = '\0';
  const int vl = last.value_len;
  std::memcpy(value, x->header + last.value, static_cast<size_t>(vl));
  // The whole line goes, its own line end included; the line before it keeps its end.
  const int start = last.key;
  int end = last.value + last.value_len;
  while (end < x->header_len && x->header[end] != '\n') end++;
  if (end < x->header_len) end++;
  const int removed = end - start;
  std::memmove(x->header + start, x->header + end, static_cast<size_t>(x->header_len - end));
  x->header_len -= removed;
  std::memset(x->header + x->header_len, 0, static_cast<size_t>(removed));
  x->header_field_num--;
  // Insert ", value" at the end of the first occurrence (continuation lines included).
  rproxy_header_field &f = x->header_field[first];
  int at = f.value + f.value_len;
  while (at < x->header_len) {
    if (x->header[at] == '\n' && !(at + 1 < x->header_len && blank(x->header[at + 1]))) break;
    at++;
  }
  if (at > 0 && x->header[at - 1] == '\r') at--;
  const int ins = vl + 2;
  if (x->header_len + ins >= x->header_alloc_size) return -removed;
  std::memmove(x->header + at + ins, x->header + at, static_cast<size_t>(x->header_len - at));
  x->header[at] = ',';
  x->header[at + 1] = ' ';
  std::memcpy(x->header + at + 2, value, static_cast<size_t>(vl));
  x->header_len += ins;
  f.value_len = at + ins - f.value;
  for (int k = first + 1; k < x->header_field_num; k++) {
    x->header_field[k].key += ins;
    x->header_field[k].value += ins;
  }
  return ins - removed;
}

}  // namespace

int rproxy_check_response_header_state(reverse_proxy_context *x) {
  if (x->header_state == 4) return 1;
  // The states: 0 inside a line, 2 after a line's LF, 3 after an LF and a CR, 4 the empty line
  // ended. Inside a line only its LF counts, so a line is crossed in one search for it. (State 1,
  // a CR inside a line, behaves as 0 in every respect and is no longer kept apart.)
  const char *in = x->read_buf;
  const int room = x->header_alloc_size - x->header_len;
  const int n = x->read_buf_len < room ? x->read_buf_len : room;
  int s = x->header_state;
  int i = 0;
  while (i < n && s != 4) {
    if (s < 2) {
      const void *lf = std::memchr(in + i, '\n', static_cast<size_t>(n - i));
      if (lf == nullptr) {
        s = 0;
        i = n;
        break;
      }
      i = static_cast<int>(static_cast<const char *>(lf) - in) + 1;
      s = 2;
      continue;
    }
    const char ch = in[i++];
    if (s == 2) s = ch == '\r' ? 3 : ch == '\n' ? 4 : 0;
    else s = ch == '\n' ? 4 : 0;
  }
  if (i > 0) std::memcpy(x->header + x->header_len, in, static_cast<size_t>(i));
  x->header_len += i;
  x->header_state = s;
  // A header that fills the whole buffer is refused, even when its last byte ends it.
  if (x->header_len >= x->header_alloc_size) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00131] Reverse proxy. The response header is too long. Closing connections. length=%d ",
          x->header_len);
    return -1;
  }
  const int rest = x->read_buf_len - i;
  if (rest > 0) std::memmove(x->read_buf, x->read_buf + i, static_cast<size_t>(rest));
  x->read_buf_len = rest;
  return x->header_state == 4 ? 1 : 0;
}

int rproxy_check_status_line(const char *line, int len, int *major, int *minor, int *status) {
  auto bad = [] {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00122] Reverse proxy. The response header has an invalid status line. ");
    return -1;
  };
  if (len < 10 || std::memcmp(line, "HTTP/", 5) != 0) return bad();
  if ((line[5] != '0' && line[5] != '1') || line[6] != '.' || !std::isdigit(static_cast<unsigned char>(line[7])))
    return bad();
  int i = 8;
  if (!blank(line[i])) return bad();
  while (i < len && blank(line[i])) i++;
  int st = 0, digits = 0;
  while (i < len && std::isdigit(static_cast<unsigned char>(line[i]))) {
    if (++digits > 9) return bad();
    st = st * 10 + (line[i] - '0');
    i++;
  }
  if (digits == 0) return bad();
  if (i < len && !blank(line[i]) && line[i] != '\r' && line[i] != '\n') return bad();
  *major = line[5] - '0';
  *minor = line[7] - '0';
  *status = st;
  return 0;
}

const char *rproxy_head_fault(const char *head, int len, rproxy_head_lines *lines) {
  int pos = 0;
  bool first = true;
  if (lines != nullptr) {
    lines->n = 0;
    lines->bare_lf = false;
  }
  while (pos < len) {
    const void *lf = std::memchr(head + pos, '\n', static_cast<size_t>(len - pos));
    if (lf == nullptr) return "a line without its end";
    const int eol = static_cast<int>(static_cast<const char *>(lf) - head);
    int end = eol;
    if (end > pos && head[end - 1] == '\r') end--;
    else if (lines != nullptr) lines->bare_lf = true;
    const char *line = head + pos;
    const int n = end - pos;
    const int at = pos;
    pos = eol + 1;
    if (n == 0) {
      if (first) return "no status line";
      return pos == len ? nullptr : "bytes after the empty line";
    }
    int i = static_cast<int>(ov_control_free_prefix(line, static_cast<size_t>(n)));
    // Fewer than eight bytes left after clean words: the word of the line's last eight bytes
    // (overlapping what was checked) covers them, byte by byte only when it holds a control byte.
    if (i < n && n - i < 8 && n >= 8 && !ov_word_has_control(line + n - 8)) i = n;
    for (; i < n; i++) {
      if (line[i] == '\r') return "a bare CR";
      if (rproxy_control_byte(static_cast<unsigned char>(line[i]))) return "a control byte";
    }
    if (first) {
      first = false;
      if (lines != nullptr) lines->line[lines->n++] = {at, n, 0};
      continue;
    }
    if (blank(line[0])) return "a folded line";
    int k = 0;
    while (k < n && rproxy_token_byte(static_cast<unsigned char>(line[k]))) k++;
    if (k == n) return "a line without a colon";
    if (line[k] != ':') return blank(line[k]) ? "a blank in or after a field name" : "a field name that is not a token";
    if (k == 0) return "an empty field name";
    if (lines != nullptr && lines->n >= 0) {
      if (lines->n < rproxy_head_lines::kRoom) lines->line[lines->n++] = {at, n, k};
      else lines->n = -1;
    }
  }
  return "no empty line";
}

namespace {

// A text/html body of a route with RewriteHtmlUrl entries is collected whole, up to
// RewriteHtmlMaxSize, and rewritten once complete. Replies that carry no body (a HEAD, 1xx, 204,
// 304) are left alone: a rewritten length of 0 would misstate the resource.
int collect_html_if_rewritten(reverse_proxy_context *x) {
  const reverse_proxy_info_t *rp = x->rpinfo;
  if ((x->header_flags & (RPH_TE_OTHER | RPH_CONTENT_ENCODING | RPH_TEXT_HTML)) != RPH_TEXT_HTML || rp == nullptr ||
      rp->rewrite_html_url_entries <= 0)
    return 0;
  const int st = x->header_http_status;
  if ((st >= 100 && st <= 199) || st == 204 || st == 304) return 0;
  if (x->orig_request != nullptr && reinterpret_cast<const http_hdr *>(x->orig_request + 1)->method == OV_METHOD_HEAD) return 0;
  const bool framed_by_length = (x->header_flags & (RPH_CHUNKED | RPH_CONTENT_LENGTH)) == RPH_CONTENT_LENGTH;
  if (framed_by_length && x->header_content_length > rp->rewrite_html_max_size) return 0;
  const int size = rp->rewrite_html_max_size > 0 ? rp->rewrite_html_max_size : 0;
  x->contig_body = static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(size) + 1, "proxy", OVMEM_CLIENT));
  if (x->contig_body == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
    return -1;
  }
  x->contig_body_alloc_size = size;
  x->header_flags |= RPH_REWRITE_BODY;
  return 0;
}

}  // namespace

namespace {

bool is_head_request(const reverse_proxy_context *x) {
  return x->orig_request != nullptr && reinterpret_cast<const http_hdr *>(x->orig_request + 1)->method == OV_METHOD_HEAD;
}

// The fields a Connection field names belong to the back end's connection: they are left out
// for the client. The framing fields are never taken out this way, so that what the client is
// told of the body always matches what it gets.
void mark_named_fields(reverse_proxy_context *x) {
  for (int k = 0; k < x->header_field_num; k++) {
    const rproxy_header_field &c = x->header_field[k];
    if (c.type != RPF_CONNECTION || !name_is(x->header + c.key, c.key_len, "Connection")) continue;
    each_token(x->header + c.value, c.value_len, [&](std::string_view t) {
      for (int j = 0; j < x->header_field_num; j++) {
        rproxy_header_field &f = x->header_field[j];
        if (f.type == RPF_CONTENT_LENGTH || f.type == RPF_TRANSFER_ENCODING || f.type == RPF_DROP ||
            f.type == RPF_UPGRADE)
          continue;
        if (static_cast<int>(t.size()) == f.key_len && strncasecmp(x->header + f.key, t.data(), t.size()) == 0)
          f.type = RPF_CONNECTION;
      }
    });
  }
}

// The body's framing from the fields (RFC 9112 6.3): a response that carries no body ends at
// its header whatever it announces; a Transfer-Encoding whose last coding is chunked wins over a
// Content-Length; any other Transfer-Encoding, like no framing at all, ends with the close.
int settle_framing(reverse_proxy_context *x, bool te_chunked, bool te_other) {
  const int st = x->header_http_status;
  const bool no_body = (st >= 100 && st <= 199) || st == 204 || st == 304 || is_head_request(x);
  const bool announced = te_chunked || te_other || ((x->header_flags & RPH_CONTENT_LENGTH) != 0 && x->header_content_length > 0);
  x->header_flags &= ~(RPH_CHUNKED | RPH_TE_OTHER | RPH_NO_BODY | RPH_BY_CLOSE);
  if (te_other) x->header_flags |= RPH_TE_OTHER;
  if (no_body) {
    x->header_flags = (x->header_flags & ~RPH_CONTENT_LENGTH) | RPH_NO_BODY;
    // A 204 that announces a body leaves the connection in doubt: whatever the back end writes
    // next would be read as the following response. (A 304 and a HEAD answer may announce the
    // length a GET would get; the fields of a 1xx mean nothing.)
    if (announced && st == 204) x->header_flags |= RPH_CLOSE;
    return 0;
  }
  if (te_chunked) {
    x->header_flags = (x->header_flags & ~RPH_CONTENT_LENGTH) | RPH_CHUNKED;
  } else if (te_other || (x->header_flags & RPH_CONTENT_LENGTH) == 0) {
    x->header_flags = (x->header_flags & ~RPH_CONTENT_LENGTH) | RPH_BY_CLOSE | RPH_CLOSE;
  }
  return 0;
}

}  // namespace

int rproxy_parse_response_header(reverse_proxy_context *x, bool pong, const char *req_line) {
  rproxy_head_lines lines;
  if (const char *why = rproxy_head_fault(x->header, x->header_len, &lines); why != nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00960] Reverse proxy. The response header is malformed: %s. request=%s ", why,
          req_line != nullptr ? req_line : "null");
    ovlog_dump_data(x->header, 0, x->header_len < 512 ? x->header_len : 512, OVLOGGER_KIV, OVLOG_WARN, "%s", "");
    return -1;
  }
  int first_content_type = -1;
  bool te_chunked = false, te_other = false, merged = false;
  x->header_flags &= ~(RPH_BARE_LF | RPH_EDITED);
  // The line ends were noted by the check, so that the rebuild's choice needs no second look.
  if (lines.bare_lf) x->header_flags |= RPH_BARE_LF;
  // The lines as the check found them; a head of more lines than it records is read here again.
  // A merged line moves the ones after it by shift.
  const bool listed = lines.n >= 0;
  int li = 0, shift = 0, pos = 0, next = 0;
  for (;;) {
    int line_len = 0, colon_at = -1;
    if (listed) {
      if (li == lines.n) break;
      const rproxy_head_lines::line_at &l = lines.line[li++];
      pos = l.at + shift;
      line_len = l.len;
      colon_at = l.colon;
    } else {
      if (pos >= x->header_len) break;
      const void *lf = std::memchr(x->header + pos, '\n', static_cast<size_t>(x->header_len - pos));
      const int eol = lf != nullptr ? static_cast<int>(static_cast<const char *>(lf) - x->header) : x->header_len;
      next = eol + 1;
      int end = eol;
      if (end > pos && x->header[end - 1] == '\r') end--;
      if (end == pos) {
        pos = next;
        continue;
      }
      line_len = end - pos;
    }
    const char *line = x->header + pos;
    if ((x->header_flags & RPH_STATUS_LINE) == 0) {
      int maj = 0, min = 0, st = 0;
      if (rproxy_check_status_line(line, line_len, &maj, &min, &st) < 0) return -1;
      // Three digits, and a class HTTP defines: a client cannot be handed a 600 (an HTTP/2 one
      // cannot even be framed), so such a back end answers as a bad gateway.
      if (st < 100 || st > 599) {
        ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00122] Reverse proxy. The response header has an invalid status line. ");
        return -1;
      }
      x->header_flags |= RPH_STATUS_LINE;
      x->header_status_line = pos;
      x->header_status_line_len = line_len;
      x->header_http_major = maj;
      x->header_http_minor = min;
      x->header_http_status = st;
      if (st != 200) x->uncacheable++;
      if (st < 100 || st > 199) {
        x->response_1xx = 0;
      } else if (++x->interim_count > RPROXY_MAX_INTERIM) {
        ovlog(OVLOGGER_KIV, OVLOG_WARN,
              "[KIV-00366] Reverse proxy. Multiple 1xx responses. first response=%d, second response=%d. request=%s %s %d ",
              x->response_1xx, st, req_line != nullptr ? req_line : "null", __FILE__, __LINE__);
        return -1;
      } else {
        x->response_1xx = st;
      }
      if (pong) return 0;
      pos = next;
      continue;
    }
    const char *colon = colon_at > 0 ? line + colon_at
                                     : static_cast<const char *>(std::memchr(line, ':', static_cast<size_t>(line_len)));
    if (colon == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00123] Reverse proxy. The response header includes an invalid line. Cannot find ':'. ");
      return -1;
    }
    if (x->header_field_num >= RPROXY_MAX_FIELDS) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00124] Reverse proxy. The response header includes too many fields. count=%d, max allowed=%d ",
            RPROXY_MAX_FIELDS, RPROXY_MAX_FIELDS);
      return -1;
    }
    const int key_len = static_cast<int>(colon - line);
    int v = key_len + 1;
    while (v < line_len && blank(line[v])) v++;
    int ve = line_len;
    while (ve > v && blank(line[ve - 1])) ve--;
    rproxy_header_field &f = x->header_field[x->header_field_num++];
    f = {pos, pos + v, key_len, ve - v, RPF_OTHER};
    const char *val = line + v;
    const int vlen = ve - v;
    const field_name kind = name_of(line, key_len);
    if (kind == kDate) {
      x->cacheable_marks |= RPM_DATE;
    } else if (kind == kEtag) {
      x->cacheable_marks |= RPM_ETAG;
    } else if (kind == kLastModified) {
      x->cacheable_marks |= RPM_LASTMOD;
    } else if (kind == kExpires) {
      x->cacheable_marks |= RPM_EXPIRES;
    } else if (kind == kVary) {
      x->uncacheable++;
    } else if (kind == kPragma) {
      if (starts_nocase(val, vlen, "no-cache")) x->uncacheable++;
    } else if (kind == kCacheControl) {
      // Any private or non-storing directive anywhere, in any case, keeps the response out of
      // the cache: a shared copy would hand one user's answer to another.
      std::string_view cc(val, static_cast<size_t>(vlen));
      for (const char *w : {"no-cache", "no-store", "max-age=0", "private"}) {
        for (size_t k = 0; k + std::strlen(w) <= cc.size(); k++)
          if (strncasecmp(cc.data() + k, w, std::strlen(w)) == 0) {
            x->uncacheable++;
            break;
          }
      }
    } else if (kind == kUpgrade) {
      f.type = RPF_UPGRADE;
      if (starts_nocase(val, vlen, "websocket")) x->header_flags |= RPH_UPGRADE_WS;
    } else if (kind == kConnection) {
      // Options are tokens of a list, in any case ("Close", "keep-alive, close").
      f.type = RPF_CONNECTION;
      each_token(val, vlen, [&](std::string_view t) {
        if (token_is(t, "close")) x->header_flags |= RPH_CLOSE;
        else if (token_is(t, "upgrade")) x->header_flags |= RPH_CONN_UPGRADE;
      });
    } else if (kind == kKeepAlive || kind == kProxyConnection || kind == kTE || kind == kTrailer) {
      f.type = RPF_CONNECTION;
    } else if (kind == kLocation) {
      f.type = RPF_LOCATION;
    } else if (kind == kContentLocation) {
      f.type = RPF_CONTENT_LOCATION;
    } else if (kind == kSetCookie) {
      f.type = RPF_SET_COOKIE;
      x->header_field_num_set_cookie++;
      x->uncacheable++;
    } else if (kind == kContentType) {
      if (starts(val, vlen, "text/html")) x->header_flags |= RPH_TEXT_HTML;
      if (first_content_type < 0) {
        x->header_flags |= RPH_CONTENT_TYPE;
        first_content_type = x->header_field_num - 1;
      } else {
        ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00125] Reverse proxy. The response header includes multiple content types. ");
        const int delta = merge_into_first(x, first_content_type);
        merged = true;
        // The line just merged is gone: the next one now starts where it started, moved by the
        // bytes inserted before it.
        if (listed) shift += delta;
        else pos = next + delta;
        continue;
      }
    } else if (kind == kContentLength) {
      if (content_length_of(x, f, val, vlen, line, line_len) < 0) return -1;
    } else if (kind == kContentEncoding) {
      x->header_flags |= RPH_CONTENT_ENCODING;
    } else if (kind == kTransferEncoding) {
      // Codings apply in order, repeated fields continuing the list: only the last one tells
      // whether the body is chunked.
      f.type = RPF_TRANSFER_ENCODING;
      bool any = false;
      each_token(val, vlen, [&](std::string_view t) {
        any = true;
        te_chunked = token_is(t, "chunked");
        te_other = !te_chunked;
      });
      if (!any) {
        ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00961] Reverse proxy. The response header has an empty Transfer-Encoding. request=%s ",
              req_line != nullptr ? req_line : "null");
        return -1;
      }
    }
    pos = next;
  }
  if ((x->header_flags & RPH_STATUS_LINE) == 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00122] Reverse proxy. The response header has an invalid status line. ");
    return -1;
  }
  // A merged line is gone with its line end: the ends left are looked at again.
  if (merged) {
    x->header_flags &= ~RPH_BARE_LF;
    if (head_has_bare_lf(x->header, x->header_len)) x->header_flags |= RPH_BARE_LF;
  }
  mark_named_fields(x);
  if (settle_framing(x, te_chunked, te_other) < 0) return -1;
  return collect_html_if_rewritten(x);
}

namespace {

// An entry of two NUL-separated words: the from-part and the to-part.
std::string_view word1(const char *entry) { return entry; }
std::string_view word2(const char *entry, size_t size) {
  const size_t n = ::strnlen(entry, size);
  return n + 1 < size ? std::string_view(entry + n + 1, ::strnlen(entry + n + 1, size - n - 1)) : std::string_view();
}
bool ends_attr(std::string_view v, size_t at) { return at >= v.size() || v[at] == ' ' || v[at] == '\t' || v[at] == ';'; }
bool at_nocase(std::string_view v, size_t at, std::string_view word) {
  return v.size() - at >= word.size() && strncasecmp(v.data() + at, word.data(), word.size()) == 0;
}

rproxy_client_view client_view(const reverse_proxy_context *x) {
  rproxy_client_view v{false, nullptr, "", 0};
  const cli_t *c = x->client_connection;
  if (c != nullptr) {
    v.tls = (c->clitype & CLITYPE_TLS) != 0 && c->ssl != nullptr;
    if (c->vhosti >= 0 && _shmc.vhost != nullptr && _shmc.vhost[c->vhosti].hostname[0] != '\0')
      v.server_name = _shmc.vhost[c->vhosti].hostname;
    else if (_shmc.node != nullptr)
      v.server_name = _shmc.node->hostname;
  }
  if (x->orig_request != nullptr) {
    const http_hdr *rq = reinterpret_cast<const http_hdr *>(x->orig_request + 1);
    if (rq->shdr[KIVP_SHDR_HOST] > 0) v.host = kivp_str_at(x->orig_request, rq->shdr[KIVP_SHDR_HOST]);
    v.port = rq->local_sa.port;
  }
  return v;
}

}  // namespace

bool rproxy_rewrite_location(const reverse_proxy_info_t *rp, const rproxy_client_view &v, std::string_view value,
                             std::string &out) {
  if (rp == nullptr) return false;
  const int entries = std::min<int>(rp->rewrite_redirect_entries, 16);
  for (int k = 0; k < entries; k++) {
    const char *e = rp->rewrite_redirect[k];
    const std::string_view from = word1(e);
    if (from.empty() || value.substr(0, from.size()) != from) continue;
    out = v.tls ? "https://" : "http://";
    if (v.host != nullptr && *v.host != '\0') {
      out += v.host;
    } else {
      out += v.server_name != nullptr ? v.server_name : "";
      if (v.port > 0) out += ":" + std::to_string(v.port);
    }
    out += word2(e, sizeof rp->rewrite_redirect[k]);
    out += value.substr(from.size());
    return true;
  }
  return false;
}

bool rproxy_rewrite_set_cookie(const reverse_proxy_info_t *rp, const rproxy_client_view &v, std::string_view value,
                               std::string &out) {
  out.clear();
  std::string_view path_from, path_to, dom_from, dom_to;
  if (rp != nullptr) {
    path_from = word1(rp->rewrite_cookie_path);
    path_to = word2(rp->rewrite_cookie_path, sizeof rp->rewrite_cookie_path);
    dom_from = word1(rp->rewrite_cookie_domain);
    dom_to = word2(rp->rewrite_cookie_domain, sizeof rp->rewrite_cookie_domain);
  }
  const bool paths = !path_from.empty() && !path_to.empty();
  bool found_all = true;
  size_t i = 0;
  while (i < value.size()) {
    if (paths && at_nocase(value, i, "path=") && value.substr(i + 5, path_from.size()) == path_from) {
      out += "path=";
      out += path_to;
      i += 5 + path_from.size();
      while (!ends_attr(value, i)) out += value[i++];
      continue;
    }
    if (!dom_from.empty() && at_nocase(value, i, "domain=") && value.substr(i + 7, dom_from.size()) == dom_from &&
        ends_attr(value, i + 7 + dom_from.size())) {
      std::string_view repl = dom_to;
      if (repl.empty()) {
        const char *src = v.host != nullptr && *v.host != '\0' ? v.host : v.server_name;
        repl = src != nullptr ? std::string_view(src) : std::string_view();
        repl = repl.substr(0, std::min(repl.find(':'), static_cast<size_t>(16383)));
      }
      if (repl.empty()) {
        found_all = false;
        out.append(value.substr(i, 7 + dom_from.size()));
      } else {
        out += "domain=";
        out += repl;
      }
      i += 7 + dom_from.size();
      continue;
    }
    out += value[i++];
  }
  return found_all;
}

namespace {

// What the client may not see of the back end's fields: this hop's own fields, an Upgrade
// outside a 101, and framing fields that do not describe the body the client receives.
struct field_rules {
  bool h2, rewritten, upgrade, te_seen, drop_te, drop_length;
  bool dropped(const rproxy_header_field &f) const {
    switch (f.type) {
      case RPF_DROP:
      case RPF_CONNECTION: return true;
      case RPF_UPGRADE: return !upgrade;
      case RPF_TRANSFER_ENCODING: return drop_te;
      case RPF_CONTENT_LENGTH: return drop_length;
      default: return false;
    }
  }
};

field_rules rules_of(const reverse_proxy_context *x, bool h2_client) {
  field_rules r{};
  const int st = x->header_http_status;
  r.h2 = h2_client;
  r.rewritten = (x->header_flags & RPH_REWRITE_BODY) != 0;
  r.upgrade = st == 101 && !h2_client;
  for (int k = 0; k < x->header_field_num; k++) r.te_seen = r.te_seen || x->header_field[k].type == RPF_TRANSFER_ENCODING;
  const bool head = is_head_request(x);
  const bool bodiless_status = (st >= 100 && st <= 199) || st == 204;
  // A HEAD answer and a 304 may tell the length a GET would get; nothing else without a body may.
  r.drop_te = h2_client || r.rewritten || ((x->header_flags & RPH_NO_BODY) != 0 && !head);
  r.drop_length = r.rewritten || r.te_seen || bodiless_status;
  return r;
}

}  // namespace

int rproxy_finalize_response_header(reverse_proxy_context *x, bool h2_client) {
  x->header_flags |= RPH_SENT;
  const bool redirect = x->header_http_status == 301 || x->header_http_status == 302 || x->header_http_status == 303 ||
                        x->header_http_status == 307;
  const field_rules rules = rules_of(x, h2_client);
  const bool rewritten = rules.rewritten;
  // A client whose connection ends with this reply is told so, whatever the back end said of its
  // own connection to this node (a "keep-alive" there would make the client expect another turn):
  // when it asked for the close, and when the body ends with the back end's close.
  const cli_t *client = x->client_connection;
  const int st = x->header_http_status;
  const bool client_closes = !h2_client && st >= 200 &&
                             ((client != nullptr && (client->http_flags & HTTP_HDR_CONN_CLOSE) != 0) ||
                              (x->header_flags & RPH_BY_CLOSE) != 0);
  bool some_dropped = false;
  for (int k = 0; k < x->header_field_num && !some_dropped; k++) some_dropped = rules.dropped(x->header_field[k]);
  // The back end's head may end its lines with a bare LF; the client always gets CR LF, the one
  // line end every reader agrees on, so such a head is written anew.
  const bool edited = (x->header_flags & RPH_EDITED) != 0;
  const bool bare_lf = edited ? head_has_bare_lf(x->header, x->header_len) : (x->header_flags & RPH_BARE_LF) != 0;
  const bool rebuild = h2_client || some_dropped || redirect || rewritten || client_closes || rules.upgrade ||
                       x->header_field_num_set_cookie > 0 || bare_lf;
  header_t *hp = nullptr;
  if (!rebuild) {
    // Room for the body bytes this read brought too: the piece is not grown again for them.
    hp = make_response_msg(x, create_new_hp(x->header_len + x->read_buf_len), x->header, x->header_len, true);
  } else {
    const rproxy_client_view view = client_view(x);
    const int room = x->header_len + 13272;
    // The head the client gets, built as a record: HTTP/1 writes its text, HTTP/2 encodes it.
    ov_reply_head &h = x->client_connection != nullptr ? kiv_reply_head_start(x->client_connection) : kiv_reply_head_start();
    std::string value;
    bool ok = h.set_status_line(std::string_view(x->header + x->header_status_line, static_cast<size_t>(x->header_status_line_len)),
                                x->header_http_status);
    for (int k = 0; ok && k < x->header_field_num; k++) {
      const rproxy_header_field &f = x->header_field[k];
      if (rules.dropped(f)) continue;
      const std::string_view given(x->header + f.value, static_cast<size_t>(f.value_len));
      std::string_view sent = given;
      if ((f.type == RPF_LOCATION || f.type == RPF_CONTENT_LOCATION) && rproxy_rewrite_location(x->rpinfo, view, given, value)) {
        sent = value;
      } else if (f.type == RPF_SET_COOKIE) {
        if (!rproxy_rewrite_set_cookie(x->rpinfo, view, given, value)) {
          const cli_t *c = x->client_connection;
          if (c != nullptr && x->orig_request != nullptr) {
            const std::string text = "[ERR-00139] Reverse proxy. Failed to rewrite a domain in a Set-Cookie header field "
                                     "because it could not guess the replacement domain name. set-cookie=" +
                                     std::string(given) + "}";
            header_t *log = _make_http_errlog(c->vhosti, kiv_cli_remote(c).addrstr, x->orig_request, "E", text.c_str());
            if (log != nullptr) ovsend_log_to_mox(log);
          }
        }
        sent = value;
      }
      // The name as the back end wrote it (a token, checked with the head), the value with its
      // blanks cut and perhaps rewritten.
      // A field as read was checked with the head (a token name, no CR, LF or NUL in the line):
      // only what changed since is checked again.
      const std::string_view name(x->header + f.key, static_cast<size_t>(f.key_len));
      ok = sent.data() == given.data() && !edited ? h.add_read(name, sent) : h.add(name, sent);
    }
    if (ok && rewritten) ok = h.add("Content-Length", std::to_string(x->rewrite_body_len));
    if (ok && client_closes) ok = h.add("Connection", "close");
    if (ok && rules.upgrade) ok = h.add("Connection", "Upgrade");
    if (!ok || h.http1_size() > static_cast<size_t>(room)) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00129] Reverse proxy. The header buffer is overflowing. size=%d ", room);
      return -1;
    }
    hp = create_new_hp(room);
    if (hp != nullptr) {
      hp->svci.len = static_cast<int>(h.write_http1(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(room)));
      if (x->client_connection != nullptr) kiv_reply_head_keep(x->client_connection, h);
    }
  }
  if (hp == nullptr) return -1;
  x->header_len = 0;
  // The head as sent, for the access log.
  const int len = hp->svci.len;
  header_t *copy = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + static_cast<size_t>(len) + 1, "rproxy msg", OVMEM_CLIENT));
  if (copy != nullptr) {
    std::memcpy(copy, hp, sizeof(header_t) + static_cast<size_t>(len));
    reinterpret_cast<char *>(copy + 1)[len] = '\0';
    copy->clen = 0;
    copy->asize = len;
    copy->rcode = x->header_http_status;
    rproxy_set_response_copy(x, copy);
  }
  // The HEADERS response rules of the route, its group and the virtual host, matched against
  // the request as the client sent it. The route is named on the client only for the call, so a
  // later request on the connection never inherits it.
  if (cli_t *c = x->client_connection; c != nullptr) {
    header_t *saved = c->saved_rhp;
    c->saved_rhp = x->orig_request;
    c->rpinfo = x->rpinfo;
    applyHeadersConfigOnResponse(c, &hp);
    c->rpinfo = nullptr;
    c->saved_rhp = saved;
  }
  x->mhp = hp;
  return 0;
}
