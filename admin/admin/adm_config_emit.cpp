// The emitter of the configuration report and the three bit-set printers.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "adm_config.h"
#include "adm_config_sections.h"
#include "ovcfg_lookup.h"
#include "ovproc.h"
#include "ovsockaddr.h"

namespace {

// Formats in two passes: the first vsnprintf only measures, the second writes into a string of the
// right size, so the text has no length limit. The first pass uses up ap, which is why ap2 is
// copied beforehand. A formatting error or an empty result gives an empty string.
std::string vformat(const char *fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  // The extra byte is for the terminator that vsnprintf writes, and the resize below drops it
  // again. For "ab", n is 2, the string is 3 bytes long while it is written and 2 at the end.
  std::string s(n > 0 ? (size_t)n + 1 : 1, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size(), fmt, ap2);
  va_end(ap2);
  s.resize(n > 0 ? (size_t)n : 0);
  return s;
}

// Joins the words of the set bits with ", " into buf (256 bytes).
void join_bits(char *buf, unsigned value, const bit_word *words, size_t n, bool any = false) {
  // The 256 must match the static buffers of get_ssl_protocols and get_httpoptions, which are
  // passed in as bare pointers. Longer text is cut at 255 characters.
  std::snprintf(buf, 256, "%s", bit_words(value, std::span(words, n), any).c_str());
}

}  // namespace

// Chooses what stands between a label and its value. A label that already ends in '=' gets only a
// blank, so "A=" prints as "A= 5" while "A" prints as "A = 5".
const char *eq(const char *label) {
  const size_t n = std::strlen(label);
  return n > 0 && label[n - 1] == '=' ? " " : " = ";
}

// The words come out in table order, not in bit order. Without any, a mask of several bits matches
// only when all of them are set; with any, one is enough. The value 0x0100 against the mask 0xff00
// therefore matches only with any. Bits that no mask covers are ignored.
std::string bit_words(unsigned value, std::span<const bit_word> words, bool any) {
  std::string s;
  for (const bit_word &w : words) {
    const bool set = any ? (value & w.bit) != 0 : (value & w.bit) == w.bit;
    if (!set) continue;
    if (!s.empty()) s += ", ";
    s += w.word;
  }
  return s;
}

// The field need not be terminated: strnlen stops at the first NUL or at width, so a completely
// filled field is read whole and not beyond its end.
std::string fixed_text(const char *field, size_t width) { return std::string(field, strnlen(field, width)); }

// A packed list is a run of NUL-terminated words in one buffer, ended by an empty word or by the
// end of the buffer. With the separator ", " the bytes a, NUL, b, c, NUL, NUL give "a, bc". If
// first is given it receives the first word; an empty list leaves it untouched.
std::string packed_join(const char *list, size_t width, const char *sep, std::string *first) {
  std::string s;
  size_t pos = 0;
  bool one = false;
  while (pos < width && list[pos] != '\0') {
    // Bounding the length by the remaining width covers a last word that fills the buffer without
    // a terminator. The step below then takes pos to width + 1, which ends the loop.
    const size_t len = strnlen(list + pos, width - pos);
    if (one) s += sep;
    if (!one && first != nullptr) first->assign(list + pos, len);
    s.append(list + pos, len);
    one = true;
    pos += len + 1;
  }
  return s;
}

// Walks the list once to count the words and fill the JSON array, then lets packed_join build the
// console text. CR_CSET and CR_JSET drop an empty list from the console and from JSON
// independently; without them it shows as an empty string or an empty array.
void packed_list(cfg_emit &e, const char *label, const char *key, const char *list, size_t width, unsigned f) {
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  size_t pos = 0;
  int n = 0;
  while (pos < width && list[pos] != '\0') {
    const size_t len = strnlen(list + pos, width - pos);
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string_len(list + pos, (int)len));
    pos += len + 1;
    n++;
  }
  const std::string all = packed_join(list, width, ", ");
  if (e.con() && (f & CR_CON) && (n > 0 || !(f & CR_CSET))) e.field("%s = \"%s\"", label, all.c_str());
  // The array has one owner at the end: jset takes it over, or the else branch releases it.
  // json_object_put accepts null, which is what arrives when JSON output is off.
  if (arr != nullptr && (f & CR_JS) && (n > 0 || !(f & CR_JSET)))
    e.jset(key, arr);
  else
    json_object_put(arr);
}

// The console gets the whole list and JSON only its first word, as a plain string. Each of the two
// text calls carries the flag of one output, so the null key and the empty label are never used.
void packed_first(cfg_emit &e, const char *label, const char *key, const char *list, size_t width) {
  std::string first;
  const std::string all = packed_join(list, width, ", ", &first);
  e.text(label, nullptr, all.c_str(), CR_CON | CR_Q);
  e.text("", key, first.c_str(), CR_JS);
}

// The head must come before the rows of the entry. It leaves comma_ set, so the first field after
// it closes this line with a comma.
void entry_head(cfg_emit &e, const char *label, int i, const char *name) {
  e.head("    %s(%d): Name = %s", label, i, name);
  e.jset("name", json_object_new_string(name));
}

// On the console the directory line is followed by either "disable" and the enabled users, or just
// the disabled users. With always the console part appears even for an empty directory, whereas
// JSON needs a directory. Directory "d", globally disabled, users u1 and u2 enabled: the console
// shows "d", "disable" and "enable u1 u2", and JSON holds "d", "disabled", "enabled u1", "enabled
// u2".
void userdir(cfg_emit &e, const userdir_info_t &u, bool always) {
  const bool set = u.userdir[0] != '\0';
  if (e.con() && (set || always)) {
    e.field("UserDir = \"%.*s\"", (int)strnlen(u.userdir, sizeof u.userdir), u.userdir);
    auto users = [](const char *list, size_t width) { return packed_join(list, width, " "); };
    if (u.globally_disabled) {
      e.field("UserDir = \"disable\"");
      e.comment("#(globally_disabled)");
      const std::string en = users(u.enabled_users, sizeof u.enabled_users);
      if (!en.empty()) e.field("UserDir = \"enable %s\"", en.c_str());
    } else {
      const std::string dis = users(u.disabled_users, sizeof u.disabled_users);
      if (!dis.empty()) e.field("UserDir = \"disable %s\"", dis.c_str());
    }
  }
  if (e.js() && set) {
    json_object *arr = json_object_new_array();
    json_object_array_add(arr, json_object_new_string(fixed_text(u.userdir, sizeof u.userdir).c_str()));
    if (u.globally_disabled) json_object_array_add(arr, json_object_new_string("disabled"));
    const char *list = u.globally_disabled ? u.enabled_users : u.disabled_users;
    // This width serves whichever list was chosen above, so enabled_users and disabled_users must
    // keep the same size.
    const size_t width = sizeof u.enabled_users;
    const std::string word = u.globally_disabled ? "enabled" : "disabled";
    size_t pos = 0;
    while (pos < width && list[pos] != '\0') {
      const size_t len = strnlen(list + pos, width - pos);
      const std::string one = word + " " + std::string(list + pos, len);
      json_object_array_add(arr, json_object_new_string(one.c_str()));
      pos += len + 1;
    }
    e.jset("userdir", arr);
  }
}

// Turns host numbers into names. Numbers without a name are skipped, and at most 64 entries are
// read whatever count says. Unlike packed_list, a result without names is left out of both outputs
// regardless of the flags.
void vhosts(cfg_emit &e, const char *label, const char *key, const int32_t *vhostno, int count, unsigned f) {
  std::string list;
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  int n = 0;
  for (int k = 0; k < count && k < 64; k++) {
    const char *v = _get_vhostname_by_vhostno(vhostno[k]);
    if (v == nullptr) continue;
    // n++ tests the number of names before this one, so the first gets no separator. n counts
    // names found, not slots visited, and decides below whether anything is printed.
    list += n++ > 0 ? std::string(", ") + v : std::string(v);
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(v));
  }
  if (e.con() && (f & CR_CON) && n > 0) e.field("%s = \"%s\"", label, list.c_str());
  if (arr != nullptr && (f & CR_JS) && n > 0)
    e.jset(key, arr);
  else
    json_object_put(arr);
}

// Reads a record through a table: each row gives an offset, a kind and flags, and is passed to the
// matching printer of cfg_emit. Table order is report order. Offsets are applied to the raw bytes
// unchecked, so a table may be used only with the record type it was built for.
void cfg_rows(cfg_emit &e, const void *rec, std::span<const cfg_row> rows) {
  const char *base = static_cast<const char *>(rec);
  auto i32 = [base](size_t off) {
    int32_t v;
    // Copying the bytes avoids any assumption about the alignment or the type of what lies at the
    // offset.
    std::memcpy(&v, base + off, sizeof v);
    return v;
  };
  for (const cfg_row &r : rows) {
    switch (r.kind) {
      case RK_NUM: e.num(r.label, r.key, i32(r.off), r.flags); break;
      // A 64-bit setting is kept as two 32-bit halves: off locates the high one and off2 the low
      // one.
      case RK_NUM64: e.num64(r.label, r.key, i32(r.off), i32(r.off2), r.flags); break;
      case RK_TEXT: e.text(r.label, r.key, fixed_text(base + r.off, (size_t)r.n).c_str(), r.flags); break;
      case RK_FLAG: e.flag(r.label, r.key, i32(r.off), r.flags); break;
      case RK_REF: e.ref(r.label, r.key, r.ref, i32(r.off), r.flags); break;
      case RK_REFS: {
        int32_t ind[64];
        // r.n is the number of slots in the field; the cap keeps the copy below within ind.
        const int n = r.n < 64 ? r.n : 64;
        std::memcpy(ind, base + r.off, sizeof(int32_t) * (size_t)n);
        e.refs(r.label, r.key, r.ref, ind, n, r.flags);
        break;
      }
      case RK_ADDR: {
        ov_sockaddr_t sa;
        std::memcpy(&sa, base + r.off, sizeof sa);
        e.addr(r.label, r.key, sa, r.flags);
        break;
      }
      case RK_SVRTYPE: e.text(r.label, r.key, _get_svrtype_name(i32(r.off)), r.flags); break;
    }
  }
}

// The text lives in a static buffer that the next call overwrites, so a caller has to use or copy
// it before calling again. Text beyond 255 characters is cut.
const char *get_method_names(int method) {
  static char buf[256];
  std::snprintf(buf, sizeof buf, "%s", ovcfg_method_names(method).c_str());
  return buf;
}

// Each protocol has its own bit, four positions above the one before: 0x1100 gives "TLSv1,
// TLSv1.1". Other bits add nothing, and 0 gives an empty string. The static buffer is reused by
// the next call.
const char *get_ssl_protocols(int protocols) {
  static char buf[256];
  static const bit_word words[] = {{0x1, "SSLv2"},      {0x10, "SSLv3"},      {0x100, "TLSv1"},
                                   {0x1000, "TLSv1.1"}, {0x10000, "TLSv1.2"}, {0x100000, "TLSv1.3"}};
  join_bits(buf, (unsigned)protocols, words, std::size(words));
  return buf;
}

// Only the exact value 0x7ffffff, the low 27 bits, becomes "ALL". INDEX is the bit just above
// them, so a value that includes it is listed word by word: 0x8000101 gives "HTML, INDEX, USER".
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

// Resolves an index to a name in the tables of _shmc. The result points into the table and is not
// a copy. Null means a negative index, one at or beyond the count, or an absent table; ref and
// refs then leave the entry out.
const char *cfg_ref_name(cfg_ref ref, int i) {
  const system_info_t *s = _shmc.sysinfo;
  const node_info_t *n = _shmc.node;
  // Both records must be present even though a single lookup uses the count of only one. Rejecting
  // negative indexes here lets the cases below test the upper bound alone.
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
    // This table and the next are bounded by counts in the node record, whereas the cases above
    // take theirs from sysinfo.
    case REF_SVR: return i < n->svr_count && _shmc.svr ? _shmc.svr[i].name : nullptr;
    case REF_SVG: return i < n->svg_count && _shmc.svg ? _shmc.svg[i].name : nullptr;
  }
  return nullptr;
}

// Starts a section without a comma or line break of its own, unlike field. Setting comma_ means
// that the next field writes the comma that ends this line.
void cfg_emit::head(const char *fmt, ...) {
  if (out_ == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  *out_ += vformat(fmt, ap);
  va_end(ap);
  comma_ = true;
}

// The comma belongs to the previous line and is written only once another field follows, so the
// last line of a section has none. The head "X" with the fields "A = 1" and "B = 2" gives "X,", "A
// = 1," and "B = 2" on three lines.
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

// Appends to the current line, with sep in front. Clearing comma_ keeps the next field from
// putting a comma behind the comment text; that field then adds only its line break.
void cfg_emit::comment(const char *text, const char *sep) {
  if (out_ == nullptr) return;
  *out_ += sep;
  *out_ += text;
  comma_ = false;
}

// Puts the comment on a line of its own. A comma still pending for the previous field is written
// first, and none is left pending after the comment.
void cfg_emit::comment_line(const char *text) {
  if (out_ == nullptr) return;
  if (comma_) *out_ += ',';
  *out_ += "\n\t ";
  *out_ += text;
  comma_ = false;
}

// Takes over value in either case: it goes into obj_, or it is released when JSON is off or the
// key is null. Callers can therefore pass a new object, or null, without checks and must not
// release it themselves.
void cfg_emit::jset(const char *key, json_object *value) {
  if (obj_ == nullptr || key == nullptr) {
    json_object_put(value);
    return;
  }
  // An existing key keeps its place and gets the new value.
  json_object_object_add(obj_, key, value);
}

void cfg_emit::num(const char *label, const char *key, int v, unsigned f) {
  if (con() && (f & CR_CON)) field("%s%s%d", label, eq(label), v);
  if (js() && (f & CR_JS)) jset(key, json_object_new_int(v));
}

void cfg_emit::num64(const char *label, const char *key, int32_t high, int32_t low, unsigned f) {
  // The unsigned casts stop a negative low half from spreading its sign over the high half. High 1
  // and low -1 give 0x1ffffffff, which prints as 8589934591.
  const long long v = (long long)(((uint64_t)(uint32_t)high << 32) | (uint32_t)low);
  if (con() && (f & CR_CON)) field("%s%s%lld", label, eq(label), v);
  if (js() && (f & CR_JS)) jset(key, json_object_new_double((double)v));
}

// A null value is treated as an empty one. CR_CSET drops an empty value from the console and
// CR_JSET from JSON; without them it is printed as empty. CR_Q puts quotes around the console form
// only.
void cfg_emit::text(const char *label, const char *key, const char *v, unsigned f) {
  const bool set = v != nullptr && v[0] != '\0';
  if (v == nullptr) v = "";
  if (con() && (f & CR_CON) && (set || !(f & CR_CSET))) field((f & CR_Q) ? "%s%s\"%s\"" : "%s%s%s", label, eq(label), v);
  if (js() && (f & CR_JS) && (set || !(f & CR_JSET))) jset(key, json_object_new_string(v));
}

// The outputs can judge the same value differently. By default anything but 0 is yes; CR_EQ1
// demands exactly 1 in both, CR_EQ1CON on the console only. The value 2 with CR_EQ1CON prints 'N'
// but is true in JSON.
void cfg_emit::flag(const char *label, const char *key, int v, unsigned f) {
  const bool con_on = (f & (CR_EQ1 | CR_EQ1CON)) ? v == 1 : v != 0;
  const bool js_on = (f & CR_EQ1) ? v == 1 : v != 0;
  if (con() && (f & CR_CON)) field("%s%s%c", label, eq(label), con_on ? 'Y' : 'N');
  if (js() && (f & CR_JS)) jset(key, json_object_new_boolean(js_on));
}

void cfg_emit::ref(const char *label, const char *key, cfg_ref r, int index, unsigned f) {
  const char *name = cfg_ref_name(r, index);
  if (name == nullptr) return;
  // The lookup has already decided that there is something to show, so CR_SET is removed and an
  // entry whose name is empty is still printed.
  text(label, key, name, f & ~CR_SET);
}

// A negative index ends the list, or counts as a gap when CR_SKIPNEG is given. The indexes 2, -1,
// 5 give one name by default and two with CR_SKIPNEG. An index without a name is skipped in both
// modes and does not count as a name.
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

// One array holds either the ports or the listen addresses, and is_port picks the label and key to
// match. No flag for empty values is passed, so an empty list is still shown.
void cfg_emit::listen(const char *port_label, const char *listen_label, const char *port_key,
                      const char *listen_key, bool is_port, const ov_sockaddr_t *sa, int max) {
  addrs(is_port ? port_label : listen_label, is_port ? port_key : listen_key, sa, max, CR_BOTH);
}

// The list ends at the first entry whose port is not above 0, or after max entries. Used entries
// must therefore stand together at the front.
void cfg_emit::addrs(const char *label, const char *key, const ov_sockaddr_t *sa, int max, unsigned f) {
  std::string joined;
  json_object *arr = js() ? json_object_new_array() : nullptr;
  char buf[OV_SOCKADDR_STRLEN];
  int n = 0;
  for (int i = 0; i < max && sa[i].port > 0; i++, n++) {
    // The entries are const, so a copy is terminated before it is handed over as text.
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

// An address counts as set when its port is above 0. That matters only together with CR_CSET or
// CR_JSET; otherwise an unset address is formatted and printed too.
void cfg_emit::addr(const char *label, const char *key, const ov_sockaddr_t &sa, unsigned f) {
  const bool set = sa.port > 0;
  char buf[OV_SOCKADDR_STRLEN];
  ov_sockaddr_t one = sa;
  one.addrstr[sizeof one.addrstr - 1] = '\0';
  const char *t = ov_sockaddr_to_string(&one, buf);
  if (con() && (f & CR_CON) && (set || !(f & CR_CSET))) field((f & CR_Q) ? "%s%s\"%s\"" : "%s%s%s", label, eq(label), t);
  if (js() && (f & CR_JS) && (set || !(f & CR_JSET))) jset(key, json_object_new_string(t));
}

// T_NUL ends the list, and entries that are neither T_ALL nor T_IP are passed over. There are no
// flags: an empty list still gives a console line and an empty JSON array.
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

std::string httpoptions_backend(int options) { return ovcfg_option_groups(options); }

// An empty value prints nothing. A first byte with the value 1, not the digit '1', stands for
// "Off"; any other text is shown as it is.
void charset(cfg_emit &e, const char *label, const char *key, const char *value) {
  if (value[0] == '\0') return;
  e.text(label, key, value[0] == 1 ? "Off" : value, CR_BOTH | CR_Q);
}

// flags holds one byte for each code from 100 to 599, and the index is the code minus 100: a
// nonzero flags[304] reports 404. all_word permits the short form for a full table and also puts
// quotes around the console list.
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
  // The short form replaces the array in JSON too, so the key then holds the string "all" and the
  // collected array is released here.
  if (all_word && set == 500) {
    e.text(label, key, "all", CR_BOTH | CR_Q);
    json_object_put(arr);
    return;
  }
  e.text(label, nullptr, list.c_str(), all_word ? (CR_CON | CR_Q) : CR_CON);
  e.jset(key, arr);
}

// With the check switched off only the flag itself is reported, and the three settings that depend
// on it are left out.
void checkurl(cfg_emit &e, int on, const char *to, const char *from, int zsv_except) {
  e.flag("CheckURL", "checkurl", on);
  if (on == 0) return;
  e.text("CheckURLTo", "checkurlto", to, CR_BOTH | CR_Q);
  e.text("CheckURLFrom", "checkurlfrom", from, CR_BOTH | CR_Q);
  // The setting is a single character kept in an int, so it is made into a string first. Zero
  // gives an empty string.
  const char c[2] = {(char)zsv_except, '\0'};
  e.text("CheckURLZsvExcept", "checkurlzsvexcept", c, CR_BOTH | CR_Q);
}

// The minimum size is in JSON regardless, but reaches the console only if there are entries. Each
// type has its own console line under the same label, while JSON collects them in one array, which
// is empty when there are none.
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
