// Cookies for services: the named cookie of the request's Cookie header, Set-Cookie values of
// version 0 and 1, and the URL coding that cookie names and values go through. The parser and
// the builder work on std::string so that tables can test them; the API copies their results
// into the request's memory.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "nort.h"
#include "ovmem.h"

namespace {

// Turns a service's cookie_t into a Set-Cookie header and the request's Cookie header back into a
// cookie_t. Going out, a cookie from ovCreateCookie is adjusted by the setters, then ovPutCookie
// has nort_cookie_build form the text and hands it to ovPutHdr. Coming in, ovGetCookie runs
// nort_cookie_parse over the header and copies what it found. Both directions share one coding, in
// which letters, digits, '.' and '@' stay as they are. The API works only while a web request is
// current, and failures detected here leave their code in nort_tperrno.
bool kept_in_url(unsigned char ch) { return std::isalnum(ch) != 0 || ch == '.' || ch == '@'; }

// Returns -1 for anything but a hex digit, the terminating NUL included, which is what lets the
// decoder test the characters after a '%' one by one.
int hexval(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

// Strips blanks from both ends of the range [from, to); an all-blank or empty range gives an empty
// string, because both loops stop when the pointers meet.
std::string trimmed(const char *from, const char *to) {
  while (from < to && blank(*from)) from++;
  while (to > from && blank(to[-1])) to--;
  return std::string(from, static_cast<size_t>(to - from));
}

// The dispatcher sets nort_rq.c when a request starts and nort_clear_request resets it, so this
// holds only between those two points.
bool in_web() { return nort_web != 0 && nort_rq.c != nullptr; }

int fail(int e) {
  nort_tperrno = e;
  return -1;
}

// A per-request copy of s; null (tperrno 12) when memory is short.
char *dup_rq(const std::string &s) {
  auto *p = static_cast<char *>(ovMalloc(&nort_svcinfo, static_cast<int>(s.size()) + 1));
  if (p == nullptr) {
    nort_tperrno = NORT_ESYSTEM;
    return nullptr;
  }
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Replaces *field with a per-request copy of value.
int set_field(cookie_t *c, char **field, const char *value) {
  if (!in_web()) return fail(NORT_EPROTO);
  if (c == nullptr || value == nullptr) return fail(NORT_EINVAL);
  // The copy is made before the old text is freed: a failed allocation leaves the field as it was,
  // and value may even point into the old text.
  char *copy = dup_rq(value);
  if (copy == nullptr) return -1;
  if (*field != nullptr) ovFree(&nort_svcinfo, *field);
  *field = copy;
  return 1;
}

// The member pointer selects which string to read. A null cookie and a field that was never set
// both give NORT_EINVAL, so a caller cannot tell them apart by the code.
char *get_field(cookie_t *c, char *cookie_t::*field) {
  if (!in_web()) {
    nort_tperrno = NORT_EPROTO;
    return nullptr;
  }
  if (c == nullptr || c->*field == nullptr) {
    nort_tperrno = NORT_EINVAL;
    return nullptr;
  }
  return c->*field;
}

cookie_t *new_cookie() {
  auto *c = static_cast<cookie_t *>(ovMalloc(&nort_svcinfo, static_cast<int>(sizeof(cookie_t))));
  if (c == nullptr) {
    nort_tperrno = NORT_ESYSTEM;
    return nullptr;
  }
  std::memset(c, 0, sizeof *c);
  // Zeroing alone would leave a maxage of 0, which nort_cookie_build writes as an expiry at the
  // current time; -1 means no lifetime is written at all.
  c->maxage = -1;
  return c;
}

// A coded text into dest (size *dest_len) or a new request block; see ovURLencode.
char *deliver(const std::string &text, char *dest, int *dest_len) {
  if (dest == nullptr) return dup_rq(text);
  if (dest_len == nullptr || *dest_len <= 0) {
    nort_tperrno = NORT_EINVAL;
    return nullptr;
  }
  // The size counts the terminating NUL. "a b/c" codes to "a+b%2fc", 7 characters, so it needs 8:
  // with *dest_len 5 the caller gets an empty dest, *dest_len set to 8 and NORT_ELIMIT, and can
  // retry with a larger buffer.
  if (static_cast<int>(text.size()) + 1 > *dest_len) {
    dest[0] = '\0';
    *dest_len = static_cast<int>(text.size()) + 1;
    nort_tperrno = NORT_ELIMIT;
    return nullptr;
  }
  std::memcpy(dest, text.c_str(), text.size() + 1);
  return dest;
}

// src coded by code into dest (size *dest_len) or a new request block.
char *url_code(const char *src, char *dest, int *dest_len, std::string (*code)(const char *)) {
  if (src == nullptr) {
    nort_tperrno = NORT_EINVAL;
    return nullptr;
  }
  if (!in_web()) {
    nort_tperrno = NORT_EPROTO;
    return nullptr;
  }
  return deliver(code(src), dest, dest_len);
}

}  // namespace

std::string nort_cookie_encode(const char *s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Bytes are read as unsigned so that the shift below yields an index from 0 to 15 and isalnum
  // gets a valid argument; a negative char would break both.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; ++p) {
    if (*p == ' ') {
      // A space can take '+' without ambiguity because a literal '+' is not in the kept set and
      // goes out as %2b.
      out.push_back('+');
    } else if (kept_in_url(*p)) {
      out.push_back(static_cast<char>(*p));
    } else {
      out.push_back('%');
      out.push_back(hex[*p >> 4]);
      out.push_back(hex[*p & 15]);
    }
  }
  return out;
}

std::string nort_cookie_decode(const char *s) {
  std::string out;
  for (const char *p = s; *p != '\0'; ++p) {
    if (*p == '+') {
      out.push_back(' ');
    } else if (*p == '%' && hexval(p[1]) >= 0 && hexval(p[2]) >= 0) {
      // Only a full escape is decoded: a '%' near the end never reads past the text.
      out.push_back(static_cast<char>(hexval(p[1]) * 16 + hexval(p[2])));
      p += 2;
    } else {
      out.push_back(*p);
    }
  }
  return out;
}

// Needs a non-null name and value, which ovPutCookie checks first. Returns 1, or -1 with *out
// untouched.
int nort_cookie_build(const cookie_t &c, time_t now, std::string *out) {
  std::string v = nort_cookie_encode(c.name) + "=" + nort_cookie_encode(c.value);
  char num[64];
  if (c.version == 1) {
    v += "; Version=\"1\"";
    if (c.comment != nullptr) v += std::string("; Comment=\"") + c.comment + "\"";
    if (c.maxage >= 0) {
      std::snprintf(num, sizeof num, "; Max-Age=\"%d\"", c.maxage);
      v += num;
    }
  } else if (c.maxage >= 0) {
    // Version 0 states an absolute date where version 1 states seconds: a maxage of 3600 becomes
    // the time one hour after now, in GMT. A negative maxage leaves the attribute out.
    const time_t at = now + c.maxage;
    struct tm gmt;
    gmtime_r(&at, &gmt);
    std::strftime(num, sizeof num, "%a, %d-%b-%Y %H:%M:%S GMT", &gmt);
    v += std::string("; expires=") + num;
  }
  if (c.domain != nullptr) v += std::string("; Domain=") + c.domain;
  if (c.path != nullptr) v += std::string("; Path=") + c.path;
  if (c.secure == 1) v += "; Secure";
  // The value is assembled in a buffer of this size: a longer one is refused, never cut.
  if (v.size() >= NORT_COOKIE_BUFFER) return -1;
  *out = std::move(v);
  return 1;
}

// Returns 1, or a negated NORT code that ovGetCookie turns back into nort_tperrno. The wanted name
// is encoded before comparing because header names are compared in coded form.
int nort_cookie_parse(const char *header, const char *name, nort_cookie_found *out) {
  const std::string want = nort_cookie_encode(name);
  bool found = false, unquote = false, first = true;
  const char *p = header;
  for (;;) {
    while (blank(*p) || *p == ';') p++;
    if (*p == '\0') break;
    const char *eq = std::strchr(p, '=');
    if (eq == nullptr) return -NORT_EINVAL;
    const char *semi = std::strchr(eq, ';');
    const char *end = semi != nullptr ? semi : eq + std::strlen(eq);
    const std::string key = trimmed(p, eq);
    std::string value = trimmed(eq + 1, end);
    p = end;
    // This runs before the quotes come off, so name="" passes once $Version has been seen and
    // yields an empty value, while a bare name= is rejected.
    if (key.empty() || value.empty()) return -NORT_EINVAL;
    if (unquote && value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    const bool is_first = first;
    first = false;
    if (key[0] == '$') {
      // Only the very first pair can switch to version 1; from then on quoted values lose their
      // quotes.
      if (is_first && strncasecmp(key.c_str(), "$Version", 8) == 0) {
        out->version = 1;
        unquote = true;
        // The version's own value may be quoted as well.
      } else if (found && strncasecmp(key.c_str(), "$Path", 5) == 0) {
        out->path = value;
      } else if (found && strncasecmp(key.c_str(), "$Domain", 7) == 0) {
        out->domain = value;
      }
      continue;
    }
    // The next ordinary cookie ends the attributes of the match, so the first of several cookies
    // with the same name wins.
    if (found) break;
    // Ignoring case also lets %2F in the header match the lower-case %2f that the encoder writes.
    if (key.size() == want.size() && strcasecmp(key.c_str(), want.c_str()) == 0) {
      found = true;
      out->name = name;
      out->value = nort_cookie_decode(value.c_str());
    }
  }
  return found ? 1 : -NORT_ENOENT;
}

extern "C" {

cookie_t *ovCreateCookie(OVSVCINFO *, const char *name, const char *value) {
  if (!in_web()) {
    nort_tperrno = NORT_EPROTO;
    return nullptr;
  }
  if (name == nullptr || nort_rq.flush || nort_rq.finished) {
    nort_tperrno = NORT_EINVAL;
    return nullptr;
  }
  cookie_t *c = new_cookie();
  if (c == nullptr) return nullptr;
  if ((c->name = dup_rq(name)) == nullptr) return nullptr;
  // The value may be left null here, but ovPutCookie refuses the cookie until ovCookieSetValue has
  // supplied one.
  if (value != nullptr && (c->value = dup_rq(value)) == nullptr) return nullptr;
  return c;
}

int ovCookieGetVersion(OVSVCINFO *, cookie_t *c) {
  if (!in_web()) return fail(NORT_EPROTO);
  if (c == nullptr) return fail(NORT_EINVAL);
  return c->version;
}

char *ovCookieGetName(OVSVCINFO *, cookie_t *c) { return get_field(c, &cookie_t::name); }
char *ovCookieGetValue(OVSVCINFO *, cookie_t *c) { return get_field(c, &cookie_t::value); }
char *ovCookieGetDomain(OVSVCINFO *, cookie_t *c) { return get_field(c, &cookie_t::domain); }
char *ovCookieGetPath(OVSVCINFO *, cookie_t *c) { return get_field(c, &cookie_t::path); }

int ovCookieSetMaxAge(OVSVCINFO *, cookie_t *c, int maxage) {
  if (!in_web()) return fail(NORT_EPROTO);
  if (c == nullptr) return fail(NORT_EINVAL);
  // Any int is accepted: a negative one removes the lifetime again.
  c->maxage = maxage;
  return 1;
}

int ovCookieSetVersion(OVSVCINFO *, cookie_t *c, int version) {
  if (!in_web()) return fail(NORT_EPROTO);
  if (c == nullptr || (version != 0 && version != 1)) return fail(NORT_EINVAL);
  c->version = version;
  return 1;
}

int ovCookieSetSecure(OVSVCINFO *, cookie_t *c, int secure) {
  if (!in_web()) return fail(NORT_EPROTO);
  if (c == nullptr || (secure != 0 && secure != 1)) return fail(NORT_EINVAL);
  c->secure = secure;
  return 1;
}

// With a null cookie no field address is formed; set_field rejects the null c before it touches
// field.
int ovCookieSetComment(OVSVCINFO *, cookie_t *c, const char *v) { return set_field(c, c ? &c->comment : nullptr, v); }
int ovCookieSetPath(OVSVCINFO *, cookie_t *c, const char *v) { return set_field(c, c ? &c->path : nullptr, v); }
int ovCookieSetDomain(OVSVCINFO *, cookie_t *c, const char *v) { return set_field(c, c ? &c->domain : nullptr, v); }
int ovCookieSetValue(OVSVCINFO *, cookie_t *c, const char *v) { return set_field(c, c ? &c->value : nullptr, v); }

int ovPutCookie(OVSVCINFO *ovsvc, cookie_t *c) {
  if (c == nullptr || c->name == nullptr || c->value == nullptr) return fail(NORT_EINVAL);
  if (!in_web()) return fail(NORT_EPROTO);
  std::string v;
  // A cookie whose text reaches NORT_COOKIE_BUFFER is reported as NORT_EINVAL, and no header is
  // added.
  if (nort_cookie_build(*c, time(nullptr), &v) < 0) return fail(NORT_EINVAL);
  return ovPutHdr(ovsvc, "Set-Cookie", v.c_str());
}

cookie_t *ovGetCookie(OVSVCINFO *ovsvc, const char *name) {
  if (name == nullptr) {
    nort_tperrno = NORT_EINVAL;
    return nullptr;
  }
  if (!in_web()) {
    nort_tperrno = NORT_EPROTO;
    return nullptr;
  }
  const char *header = ovGetHdr(ovsvc, "Cookie");
  if (header == nullptr) {
    nort_tperrno = NORT_ENOENT;
    return nullptr;
  }
  nort_cookie_found f;
  const int r = nort_cookie_parse(header, name, &f);
  if (r < 0) {
    nort_tperrno = -r;
    return nullptr;
  }
  cookie_t *c = new_cookie();
  if (c == nullptr || (c->name = dup_rq(f.name)) == nullptr || (c->value = dup_rq(f.value)) == nullptr) return nullptr;
  // An empty path or domain stays null, so its getter reports it as unset instead of returning an
  // empty string.
  if (!f.path.empty() && (c->path = dup_rq(f.path)) == nullptr) return nullptr;
  if (!f.domain.empty() && (c->domain = dup_rq(f.domain)) == nullptr) return nullptr;
  c->version = f.version;
  return c;
}

char *ovURLencode(OVSVCINFO *, const char *src, char *dest, int *dest_len) {
  return url_code(src, dest, dest_len, nort_cookie_encode);
}

char *ovURLdecode(OVSVCINFO *, const char *src, char *dest, int *dest_len) {
  return url_code(src, dest, dest_len, nort_cookie_decode);
}

}  // extern "C"
