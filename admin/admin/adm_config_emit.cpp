// The emitter of the configuration report and the three bit-set printers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "adm_config.h"
#include "adm_config_sections.h"
#include "ovsockaddr.h"

namespace {

std::string vformat(const char *fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string s(n > 0 ? (size_t)n + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size(), fmt, ap2);
  va_end(ap2);
  s.resize(n > 0 ? (size_t)n : 0);
  return s;
}

struct bit_word {
  unsigned bit;
  const char *word;
};

// Joins the words of the set bits with ", " into buf (256 bytes).
void join_bits(char *buf, unsigned value, const bit_word *words, size_t n, bool any = false) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    const bool set = any ? (value & words[i].bit) != 0 : (value & words[i].bit) == words[i].bit;
    if (!set) continue;
    if (!s.empty()) s += ", ";
    s += words[i].word;
  }
  std::snprintf(buf, 256, "%s", s.c_str());
}

}  // namespace

const char *get_method_names(int method) {
  static char buf[256];
  static const bit_word words[] = {
      {0x1, "GET"},        {0x2, "POST"},    {0x10, "PUT"},       {0x4, "HEAD"},       {0x20, "DELETE"},
      {0x8000000, "CONNECT"}, {0x8, "OPTIONS"}, {0x40, "TRACE"},  {0x10000000, "PATCH"}, {0x80, "PROPFIND"},
      {0x100, "PROPPATCH"}, {0x200, "MKCOL"}, {0x400, "COPY"},     {0x800, "MOVE"},     {0x1000, "LOCK"},
      {0x2000, "UNLOCK"},
  };
  join_bits(buf, (unsigned)method, words, std::size(words));
  return buf;
}

const char *get_ssl_protocols(int protocols) {
  static char buf[256];
  static const bit_word words[] = {{0x1, "SSLv2"},      {0x10, "SSLv3"},      {0x100, "TLSv1"},
                                   {0x1000, "TLSv1.1"}, {0x10000, "TLSv1.2"}, {0x100000, "TLSv1.3"}};
  join_bits(buf, (unsigned)protocols, words, std::size(words));
  return buf;
}

const char *get_httpoptions(int options) {
  static char buf[256];
  if (options == 0x7ffffff) {
    std::snprintf(buf, sizeof buf, "ALL");
    return buf;
  }
  // USER and GATEWAY stand for any bit of their byte.
  static const bit_word words[] = {{0x1, "HTML"},      {0x2, "CGI"},          {0x4, "SSI"}, {0x8000000, "INDEX"},
                                   {0x8, "PHP"},       {0x10, "ZSV"},         {0xff00, "USER"},
                                   {0xff0000, "GATEWAY"}, {0x20, "FILTER"},   {0x40, "PYTHON"}};
  join_bits(buf, (unsigned)options, words, std::size(words), true);
  return buf;
}

const char *cfg_ref_name(cfg_ref ref, int i) {
  const system_info_t *s = _shmc.sysinfo;
  const node_info_t *n = _shmc.node;
  if (s == nullptr || n == nullptr || i < 0) return nullptr;
  switch (ref) {
    case REF_SSL: return i < s->ssl_count && _shmc.ssl ? _shmc.ssl[i].name : nullptr;
    case REF_PROXY_SSL: return i < s->proxy_ssl_count && _shmc.proxy_ssl ? _shmc.proxy_ssl[i].name : nullptr;
    case REF_ACCESS: return i < s->access_count && _shmc.access ? _shmc.access[i].name : nullptr;
    case REF_AUTHENT: return i < s->authent_count && _shmc.authent ? _shmc.authent[i].name : nullptr;
    case REF_LOG: return i < s->log_count && _shmc.log ? _shmc.log[i].name : nullptr;
    case REF_ERRDOC: return i < s->errdoc_count && _shmc.errdoc ? _shmc.errdoc[i].name : nullptr;
    case REF_FILTER: return i < s->filter_count && _shmc.filter ? _shmc.filter[i].name : nullptr;
    case REF_EXPIRES: return i < s->expires_count && _shmc.expires ? _shmc.expires[i].name : nullptr;
    case REF_HEADERS: return i < s->headers_count && _shmc.headers ? _shmc.headers[i].name : nullptr;
    case REF_DIRIND: return i < s->dirind_count && _shmc.dirind ? _shmc.dirind[i].name : nullptr;
    case REF_DISK_CACHE: return i < s->disk_cache_count && _shmc.disk_cache ? _shmc.disk_cache[i].name : nullptr;
    case REF_TCPGW: return i < s->tcpgw_count && _shmc.tcpgw ? _shmc.tcpgw[i].name : nullptr;
    case REF_LOGHANDLER: return i < s->loghandler_count && _shmc.loghandler ? _shmc.loghandler[i].name : nullptr;
    case REF_SVR: return i < n->svr_count && _shmc.svr ? _shmc.svr[i].name : nullptr;
    case REF_SVG: return i < n->svg_count && _shmc.svg ? _shmc.svg[i].name : nullptr;
  }
  return nullptr;
}

void cfg_emit::head(const char *fmt, ...) {
  if (out_ == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  *out_ += vformat(fmt, ap);
  va_end(ap);
  comma_ = true;
}

void cfg_emit::field(const char *fmt, ...) {
  if (out_ == nullptr) return;
  if (comma_) *out_ += ',';
  *out_ += "\n\t ";
  va_list ap;
  va_start(ap, fmt);
  *out_ += vformat(fmt, ap);
  va_end(ap);
  comma_ = true;
}

void cfg_emit::comment(const char *text, const char *sep) {
  if (out_ == nullptr) return;
  *out_ += sep;
  *out_ += text;
  comma_ = false;
}

void cfg_emit::comment_line(const char *text) {
  if (out_ == nullptr) return;
  if (comma_) *out_ += ',';
  *out_ += "\n\t ";
  *out_ += text;
  comma_ = false;
}

void cfg_emit::jset(const char *key, json_object *value) {
  if (obj_ == nullptr || key == nullptr) {
    json_object_put(value);
    return;
  }
  // An existing key keeps its place and gets the new value.
  json_object_object_add(obj_, key, value);
}

void cfg_emit::num(const char *label, const char *key, int v, unsigned f) {
  if (con() && (f & CR_CON)) field("%s = %d", label, v);
  if (js() && (f & CR_JS)) jset(key, json_object_new_int(v));
}

void cfg_emit::num64(const char *label, const char *key, int32_t high, int32_t low, unsigned f) {
  const long long v = (long long)(((uint64_t)(uint32_t)high << 32) | (uint32_t)low);
  if (con() && (f & CR_CON)) field("%s = %lld", label, v);
  if (js() && (f & CR_JS)) jset(key, json_object_new_double((double)v));
}

void cfg_emit::text(const char *label, const char *key, const char *v, unsigned f) {
  const bool set = v != nullptr && v[0] != '\0';
  if (v == nullptr) v = "";
  if (con() && (f & CR_CON) && (set || !(f & CR_CSET))) field((f & CR_Q) ? "%s = \"%s\"" : "%s = %s", label, v);
  if (js() && (f & CR_JS) && (set || !(f & CR_JSET))) jset(key, json_object_new_string(v));
}

void cfg_emit::flag(const char *label, const char *key, int v, unsigned f) {
  const bool on = (f & CR_EQ1) ? v == 1 : v != 0;
  if (con() && (f & CR_CON)) field("%s = %c", label, on ? 'Y' : 'N');
  if (js() && (f & CR_JS)) jset(key, json_object_new_boolean(on));
}

void cfg_emit::ref(const char *label, const char *key, cfg_ref r, int index, unsigned f) {
  const char *name = cfg_ref_name(r, index);
  if (name == nullptr) return;
  text(label, key, name, f & ~CR_SET);
}

void cfg_emit::refs(const char *label, const char *key, cfg_ref r, const int32_t *ind, int n, unsigned f) {
  std::string joined;
  json_object *arr = js() ? json_object_new_array() : nullptr;
  int names = 0;
  for (int i = 0; i < n; i++) {
    if (ind[i] < 0) {
      if (f & CR_SKIPNEG) continue;
      break;
    }
    const char *name = cfg_ref_name(r, ind[i]);
    if (name == nullptr) continue;
    if (names++ > 0) joined += ", ";
    joined += name;
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(name));
  }
  if (con() && (f & CR_CON) && (names > 0 || !(f & CR_CSET))) field("%s = \"%s\"", label, joined.c_str());
  if (arr != nullptr && (f & CR_JS) && (names > 0 || !(f & CR_JSET)))
    jset(key, arr);
  else
    json_object_put(arr);
}

void cfg_emit::listen(const char *port_label, const char *listen_label, const char *port_key,
                      const char *listen_key, bool is_port, const ov_sockaddr_t *sa, int max) {
  addrs(is_port ? port_label : listen_label, is_port ? port_key : listen_key, sa, max, CR_BOTH);
}

void cfg_emit::addrs(const char *label, const char *key, const ov_sockaddr_t *sa, int max, unsigned f) {
  std::string joined;
  json_object *arr = js() ? json_object_new_array() : nullptr;
  char buf[OV_SOCKADDR_STRLEN];
  int n = 0;
  for (int i = 0; i < max && sa[i].port > 0; i++, n++) {
    ov_sockaddr_t one = sa[i];
    one.addrstr[sizeof one.addrstr - 1] = '\0';
    const char *t = ov_sockaddr_to_string(&one, buf);
    if (i > 0) joined += ", ";
    joined += t;
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(t));
  }
  if (con() && (f & CR_CON) && (n > 0 || !(f & CR_CSET))) field("%s = \"%s\"", label, joined.c_str());
  if (arr != nullptr && (f & CR_JS) && (n > 0 || !(f & CR_JSET)))
    jset(key, arr);
  else
    json_object_put(arr);
}

void cfg_emit::addr(const char *label, const char *key, const ov_sockaddr_t &sa, unsigned f) {
  const bool set = sa.port > 0;
  char buf[OV_SOCKADDR_STRLEN];
  ov_sockaddr_t one = sa;
  one.addrstr[sizeof one.addrstr - 1] = '\0';
  const char *t = ov_sockaddr_to_string(&one, buf);
  if (con() && (f & CR_CON) && (set || !(f & CR_CSET))) field((f & CR_Q) ? "%s = \"%s\"" : "%s = %s", label, t);
  if (js() && (f & CR_JS) && (set || !(f & CR_JSET))) jset(key, json_object_new_string(t));
}

void cfg_emit::allowdeny(const char *label, const char *key, const allowdeny_s *e, int max) {
  std::string joined;
  json_object *arr = js() ? json_object_new_array() : nullptr;
  for (int i = 0; i < max && e[i].type != T_NUL; i++) {
    std::string one;
    if (e[i].type == T_ALL)
      one = "all";
    else if (e[i].type == T_IP)
      one.assign(e[i].ipsubstr, strnlen(e[i].ipsubstr, sizeof e[i].ipsubstr));
    else
      continue;
    if (!joined.empty()) joined += ",";
    joined += " " + one;
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(one.c_str()));
  }
  // The entries carry their own leading blank; an empty list leaves "Label = ".
  if (con()) field(joined.empty() ? "%s = %s" : "%s =%s", label, joined.c_str());
  if (arr != nullptr) jset(key, arr);
}

std::string httpoptions_backend(int options) {
  if (options == 0x7ffffff) return "ALL";
  static const bit_word words[] = {{0x1, "HTML"},      {0x2, "CGI"},  {0x4, "SSI"},       {0x8000000, "INDEX"},
                                   {0x8, "PHP"},       {0x10, "ZSV"}, {0xff00, "USER"},   {0xff0000, "GATEWAY"}};
  char buf[256];
  join_bits(buf, (unsigned)options, words, std::size(words), true);
  return buf;
}

void charset(cfg_emit &e, const char *label, const char *key, const char *value) {
  if (value[0] == '\0') return;
  e.text(label, key, value[0] == 1 ? "Off" : value, CR_BOTH | CR_Q);
}

void status_codes(cfg_emit &e, const char *label, const char *key, const uint8_t *flags, bool all_word) {
  std::string list;
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  int set = 0;
  for (int c = 0; c < 500; c++) {
    if (flags[c] == 0) continue;
    set++;
    list += (list.empty() ? "" : ",") + std::to_string(c + 100);
    if (arr != nullptr) json_object_array_add(arr, json_object_new_int(c + 100));
  }
  if (all_word && set == 500) {
    e.text(label, key, "all", CR_BOTH | CR_Q);
    json_object_put(arr);
    return;
  }
  e.text(label, nullptr, list.c_str(), all_word ? (CR_CON | CR_Q) : CR_CON);
  e.jset(key, arr);
}

void checkurl(cfg_emit &e, int on, const char *to, const char *from, int zsv_except) {
  e.flag("CheckURL", "checkurl", on);
  if (on == 0) return;
  e.text("CheckURLTo", "checkurlto", to, CR_BOTH | CR_Q);
  e.text("CheckURLFrom", "checkurlfrom", from, CR_BOTH | CR_Q);
  const char c[2] = {(char)zsv_except, '\0'};
  e.text("CheckURLZsvExcept", "checkurlzsvexcept", c, CR_BOTH | CR_Q);
}

void compression(cfg_emit &e, const char *min_label, const char *min_key, int minsize, const char *label,
                 const char *key, const svr_compression_config *c, int entries) {
  if (entries > 32) entries = 32;
  e.num(min_label, min_key, minsize, entries > 0 ? CR_BOTH : CR_JS);
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  for (int k = 0; k < entries; k++) {
    const std::string m(c[k].mimetype, strnlen(c[k].mimetype, sizeof c[k].mimetype));
    e.text(label, nullptr, m.c_str(), CR_CON | CR_Q);
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(m.c_str()));
  }
  e.jset(key, arr);
}
