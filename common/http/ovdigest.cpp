// Digest authentication (RFC 2617): the Authorization value's parameters and the request digest.
#include "ovdigest.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "ovhash.h"

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The field a parameter name selects: first letter in lower case, the rest compared without case.
char **select_field(digest_auth_t *auth, const char *name) {
  struct Row {
    const char *name;
    char *digest_auth_t::*field;
  };
  static const Row rows[] = {
      {"cnonce",   &digest_auth_t::cnonce},
      {"nc",       &digest_auth_t::nc},
      {"nonce",    &digest_auth_t::nonce},
      {"opaque",   &digest_auth_t::opaque},
      {"qop",      &digest_auth_t::qop},
      {"realm",    &digest_auth_t::realm},
      {"response", &digest_auth_t::response},
      {"username", &digest_auth_t::username},
      {"uri",      &digest_auth_t::uri},
  };
  for (const Row &row : rows)
    if (name[0] == row.name[0] && strcasecmp(name + 1, row.name + 1) == 0) return &(auth->*row.field);
  return nullptr;
}

}  // namespace

int digest_auth_parse(digest_auth_t *auth, char *value) {
  if (auth == nullptr || value == nullptr || *value == '\0') return -1;
  char *const end = value + std::strlen(value);
  char *p = value;

  auth->algorithm = value;
  while (p < end && *p != ' ') ++p;
  if (p < end) *p++ = '\0';

  while (p < end) {
    while (p < end && is_blank(*p)) ++p;
    if (p >= end) break;
    char *name = p;
    while (p < end && *p != '=' && *p != ',' && !is_blank(*p)) ++p;
    char sep = p < end ? *p : '\0';
    if (p < end) *p++ = '\0';
    if (is_blank(sep)) {
      while (p < end && is_blank(*p)) ++p;
      sep = p < end ? *p : '\0';
      if (sep == '=' || sep == ',') ++p;
    }

    char *val = nullptr;
    char next = '\0';
    if (sep == '=') {
      while (p < end && is_blank(*p)) ++p;
      if (p < end && *p == '"') {
        val = ++p;
        while (p < end && *p != '"') ++p;
        if (p >= end) return -1;  // no closing quote
        *p++ = '\0';
      } else {
        val = p;
        while (p < end && *p != ',' && !is_blank(*p)) ++p;
        if (p < end) {
          next = *p;  // the terminator is overwritten below, so note a ',' now
          *p++ = '\0';
        }
      }
      if (next != ',') {
        while (p < end && is_blank(*p)) ++p;
        next = p < end ? *p : '\0';
        if (next == ',') ++p;
      }
    }

    if (name[0] == 'a' && strcasecmp(name + 1, "lgorithm") == 0) {
      // Clients such as curl name the algorithm although MD5 is the default; refuse only others.
      if (val == nullptr || strcasecmp(val, "MD5") != 0) return -1;
    } else {
      char **field = select_field(auth, name);
      if (field == nullptr) return -1;
      *field = val;
    }

    // After a value only a ',' (already passed) or the end may follow.
    if (sep == '=' && next != ',' && next != '\0') return -1;
  }
  return 0;
}

void CvtHex(const unsigned char bin[16], char hex[33]) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    hex[i * 2] = digits[(bin[i] >> 4) & 0xf];
    hex[i * 2 + 1] = digits[bin[i] & 0xf];
  }
  hex[32] = '\0';
}

namespace {

// MD5 of the parts joined by ':'; each part is a text, or the first `len` characters of one.
struct Part {
  const char *text;
  size_t len;
};
Part part(const char *text) { return {text, text != nullptr ? std::strlen(text) : 0}; }
Part part32(const char *text) { return {text, text != nullptr ? strnlen(text, 32) : 0}; }

int md5_hex(std::initializer_list<Part> parts, char hex[33]) {
  _MD5_CTX ctx;
  if (MD5Init(&ctx) < 0) {
    hex[0] = '\0';
    return -1;
  }
  bool first = true;
  for (const Part &p : parts) {
    if (!first) MD5Update(&ctx, reinterpret_cast<const unsigned char *>(":"), 1);
    first = false;
    MD5Update(&ctx, reinterpret_cast<const unsigned char *>(p.text != nullptr ? p.text : ""), p.len);
  }
  unsigned char bin[16];
  if (MD5Final(bin, &ctx) < 0) {
    hex[0] = '\0';
    return -1;
  }
  CvtHex(bin, hex);
  return 1;
}

}  // namespace

int DigestCalcResponse(const char *HA1, const char *nonce, const char *nc, const char *cnonce, const char *qop,
                       const char *method, const char *uri, const char *HEntity, char Response[33]) {
  HASHHEX ha2;
  bool auth_int = qop != nullptr && strcasecmp(qop, "auth-int") == 0;
  int rc = auth_int ? md5_hex({part(method), part(uri), part32(HEntity)}, ha2)
                    : md5_hex({part(method), part(uri)}, ha2);
  if (rc < 0) {
    Response[0] = '\0';
    return -1;
  }
  // The stored HA1 is used as it is: no session key of the MD5-sess variant is derived.
  if (qop != nullptr && *qop != '\0')
    return md5_hex({part32(HA1), part(nonce), part(nc), part(cnonce), part(qop), part(ha2)}, Response);
  return md5_hex({part32(HA1), part(nonce), part(ha2)}, Response);
}
