// HEADERS rules: request rules edit the request packet through the header parser, reply rules
// edit the raw reply text just before it is queued for the client. The reply side also inserts
// "Connection: Close" while the handler sheds clients and applies the reply headers a
// pre-processing service handed over.
#include <cjson/cJSON.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "core/kiv_core_access.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovalog.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovipc.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply_head.h"
#include "ovstr.h"
#include "ovsvrtype.h"
#include "core/kiv_core_transport.h"
#include "route/kiv_route_relay.h"

namespace {

constexpr int kRuleLists = 16;
constexpr int kGrowReserve = 1024;
constexpr int kValueMax = 16384;
constexpr char kShedLine[] = "Connection: Close\r\n";
static_assert(sizeof kShedLine - 1 == 19);

// The pending reply-header sets handed over by pre-processing services, one per client slot.
// Kept beside the client table so the record itself stays plain data.
cJSON **want_set = nullptr;
int want_set_size = 0;

kiv_stat_t *stat_row() { return _shms.kiv != nullptr ? &_shms.kiv[my_kivi] : nullptr; }
int rule_count() { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->headers_count : 0; }
char *text_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }
const char *text_of(const header_t *hp) { return reinterpret_cast<const char *>(hp + 1); }

bool name_at(const char *t, int pos, int end, const char *name, int nlen) {
  return pos + nlen <= end && strncasecmp(t + pos, name, static_cast<size_t>(nlen)) == 0;
}

int find_lf(const char *t, int from, int end) {
  for (int i = from; i < end; i++)
    if (t[i] == '\n') return i;
  return -1;
}

// End of the header block (its closing line feed), or the whole text when it is not complete.
int block_end(const char *t, int len) {
  const int e = check_header_complete(t, len);
  return e >= 0 ? e : len;
}

// The first header line of that name in the block (whole name: a space or ':' follows) from the
// line feed before it: its first byte and the byte after its last continuation line.
bool find_header_line(const char *t, int len, int from, const char *name, int *start, int *stop) {
  const int nlen = static_cast<int>(strlen(name));
  const int end = block_end(t, len);
  for (int i = from; i < end; i++) {
    if (t[i] != '\n' || !name_at(t, i + 1, end, name, nlen)) continue;
    const char after = i + 1 + nlen < len ? t[i + 1 + nlen] : '\0';
    if (after != ' ' && after != ':') continue;
    int j = find_lf(t, i + 1, len);
    while (j >= 0 && j + 1 < end && (t[j + 1] == ' ' || t[j + 1] == '\t')) j = find_lf(t, j + 1, len);
    *start = i + 1;
    *stop = j >= 0 ? j + 1 : len;
    return true;
  }
  return false;
}

bool is_cache_packet(const header_t *hp) {
  return hp->msgtype < OVMSG_REPLY_ERR && (hp->svci.flags & (HP_FLAG_CACHED | HP_FLAG_SHARED)) != 0;
}

// Makes *hpp safe to edit with room for `needed` payload bytes: a packet of the response cache or
// one shared by several sends is copied first, since editing it in place would change every
// later reply made from it.
int make_editable(header_t **hpp, int needed) {
  header_t *hp = *hpp;
  const int used = hp->svci.len;
  if (!is_cache_packet(hp) && needed <= std::max(hp->asize, used)) return 0;
  return headers_realloc_response(needed, used, hpp);
}

int insert_text(header_t **hpp, int pos, const char *bytes, int n) {
  const int used = (*hpp)->svci.len;
  if (make_editable(hpp, used + n) < 0) return -1;
  char *t = text_of(*hpp);
  std::memmove(t + pos + n, t + pos, static_cast<size_t>(used - pos));
  std::memcpy(t + pos, bytes, static_cast<size_t>(n));
  (*hpp)->svci.len = used + n;
  return n;
}

// The status line must leave at least a line end behind it for the block to be edited.
bool room_after_status(const header_t *hp, const hdr_reply_state &st) {
  if (hp->svci.len - st.status_line_len >= 2) return true;
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00377] Broken status line in the HTTP response. len=%d, status_line_len=%d ",
        hp->svci.len, st.status_line_len);
  kiv_dump_reply(hp, OVLOG_WARN, "reply");
  return false;
}

bool parsed(const header_t *hp, hdr_reply_state *st) {
  return st->status_line_len > 0 || headers_response_parse(hp, st) >= 0;
}

const headers_info *rule_at(int i) { return i >= 0 && i < rule_count() ? &_shmc.headers[i] : nullptr; }

bool match(const pcre2_code *re, const char *s);

// The rule's path pattern on the request path: empty applies; a leading '!' inverts.
int execute_headers_regexp(const header_t *rhp, const char *pattern, pcre2_code *re) {
  if (pattern[0] == '\0') return 1;
  if (re == nullptr || rhp == nullptr) return 0;
  const char *path = kivp_str_at(rhp, request_of(rhp)->uri[KIVP_URI_PATH]);
  const bool hit = match(re, path != nullptr ? path : "");
  return (pattern[0] == '!') != hit ? 1 : 0;
}

bool match(const pcre2_code *re, const char *s) { return re != nullptr && _ovregex_match(re, s, strlen(s)) > 0; }

pcre2_code *path_re(int i) { return headers_regexps != nullptr ? headers_regexps[i] : nullptr; }
pcre2_code *value_re(int i) { return headers_value_regexps != nullptr ? headers_value_regexps[i] : nullptr; }

bool value_needed(int action) {
  return action != HDR_UNSET_REQUEST && action != HDR_ECHO_REQUEST && action != HDR_UNSET_RESPONSE &&
         action != HDR_ECHO_RESPONSE;
}

// The rule's value for this request: the FieldValue as written, or expanded by the access-log
// format language; an expansion that fails gives the FieldValue unexpanded. -1 only when no
// buffer could be had (the rule is skipped).
int headers_make_format_string(cli_t *c, header_t *rhp, const char *format, char *out, int size) {
  if (std::strchr(format, '%') == nullptr) {
    _cpystrn(out, format, static_cast<size_t>(size));
    return 0;
  }
  ov_owned<header_t> log = ov_own(static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + 2048, "headers value", OVMEM_HEADER)));
  if (log == nullptr) return -1;
  std::memset(log.get(), 0, OVMSG_HDR_SIZE);
  log->asize = 2048;
  set_gv_ind_for_fieldvalue(c->no);
  if (convert_format_string(rhp, format, ov_lend(log)) == 0) {
    const int n = std::min(log->svci.len, size - 1);
    std::memcpy(out, text_of(log.get()), static_cast<size_t>(n));
    out[n] = '\0';
  } else {
    _cpystrn(out, format, static_cast<size_t>(size));
  }
  return 0;
}

int shdr_slot(const char *name) {
  for (const auto &row : _kivp_shdr_tab)
    if (strcasecmp(row.name, name) == 0) return row.slot;
  return -1;
}

// ---- Request side ----

// Returns false when the application of request rules ends here.
bool apply_request_rule(cli_t *c, const headers_info &r, const char *value) {
  const char *name = r.field_name;
  const char *present = c->rhp != nullptr ? getRequestHeaderValueInternal(c->rhp, name) : nullptr;
  switch (r.action) {
    case HDR_ADD_REQUEST:
      return addRequestHeaderInternal(c, name, value) >= 0;
    case HDR_ADD_IF_ABSENT_REQUEST:
      return present != nullptr || addRequestHeaderInternal(c, name, value) >= 0;
    case HDR_APPEND_REQUEST: {
      if (present == nullptr) return true;
      static char joined[kValueMax];
      const int n = snprintf(joined, sizeof joined, "%s%s", present, value);
      if (n < 0 || n >= kValueMax) return true;  // too long for a header line: left as it was
      unsetRequestHeaderInternal(c, name);
      return addRequestHeaderInternal(c, name, joined) >= 0;
    }
    case HDR_SET_REQUEST:
      if (present != nullptr) unsetRequestHeaderInternal(c, name);
      return addRequestHeaderInternal(c, name, value) >= 0;
    case HDR_UNSET_REQUEST:
      if (present != nullptr) unsetRequestHeaderInternal(c, name);
      return true;
    case HDR_ECHO_REQUEST: {
      if (present == nullptr) return false;
      static char copy[kValueMax];
      _cpystrn(copy, present, sizeof copy);  // the packet may move under the addition
      return addRequestHeaderInternal(c, name, copy) >= 0;
    }
    default:
      return true;
  }
}

// ---- Reply side ----

int echo_response(header_t **hpp, const hdr_reply_state &st, const char *name) {
  const int slot = kiv_clid_slot((*hpp)->clid);
  if (slot < 0 || slot >= max_clii) return -1;
  const header_t *req = cli[slot].saved_rhp != nullptr ? cli[slot].saved_rhp : cli[slot].rhp;
  const char *v = req != nullptr ? getRequestHeaderValueInternal(req, name) : nullptr;
  if (v == nullptr) return 0;
  return headers_add_response(hpp, st, name, v) < 0 ? -1 : 0;
}

bool header_present(const header_t *hp, const hdr_reply_state &st, const char *name) {
  if (st.rec != nullptr) {
    // As on the text: a field whose name starts with name counts.
    const size_t nlen = strlen(name);
    for (int i = 0; i < st.rec->count(); i++) {
      const std::string_view n = st.rec->name(i);
      if (n.size() >= nlen && strncasecmp(n.data(), name, nlen) == 0) return true;
    }
    return false;
  }
  const char *t = text_of(hp);
  const int end = block_end(t, hp->svci.len);
  const int nlen = static_cast<int>(strlen(name));
  for (int i = st.status_line_len - 1; i < end; i++)
    if (t[i] == '\n' && name_at(t, i + 1, end, name, nlen)) return true;
  return false;
}

int run_response_action(header_t **hpp, const hdr_reply_state &st, int action, const char *name, const char *value) {
  switch (action) {
    case HDR_ADD_RESPONSE: return headers_add_response(hpp, st, name, value) < 0 ? -1 : 0;
    case HDR_ADD_IF_ABSENT_RESPONSE:
      if (header_present(*hpp, st, name)) return 0;
      return headers_add_response(hpp, st, name, value) < 0 ? -1 : 0;
    case HDR_APPEND_RESPONSE: return headers_append_response(hpp, st, name, value) < 0 ? -1 : 0;
    case HDR_SET_RESPONSE: return headers_set_response(hpp, st, name, value);
    case HDR_UNSET_RESPONSE: return headers_unset_response(hpp, st, name) < 0 ? -1 : 0;
    case HDR_ECHO_RESPONSE: return echo_response(hpp, st, name);
    default: return 0;
  }
}

cJSON *pending_set(const cli_t *c) { return c->no >= 0 && c->no < want_set_size ? want_set[c->no] : nullptr; }

int apply_want_set(cli_t *c, header_t **hpp, hdr_reply_state *st) {
  cJSON *set = pending_set(c);
  if (set == nullptr) return 0;
  if (!parsed(*hpp, st)) return -1;
  int r = 0;
  for (cJSON *m = set->child; m != nullptr && r >= 0; m = m->next)
    if (m->string != nullptr && cJSON_IsString(m)) r = headers_set_response(hpp, *st, m->string, m->valuestring);
  cJSON_Delete(set);
  want_set[c->no] = nullptr;
  return r;
}

// FieldRegExp: "<request header> <pattern>". False skips the rule; with no FieldValue configured
// the request header's value becomes the value for this reply.
bool field_regexp_allows(const cli_t *c, const headers_info &r, int i, char *value, int size) {
  if (r.field_regexp[0] == '\0') return true;
  const header_t *req = c->saved_rhp != nullptr ? c->saved_rhp : c->rhp;
  if (req == nullptr) return true;
  char target[256];
  const char *sp = std::strchr(r.field_regexp, ' ');
  const size_t tn = sp != nullptr ? static_cast<size_t>(sp - r.field_regexp) : strlen(r.field_regexp);
  _cpystrn(target, r.field_regexp, std::min(tn + 1, sizeof target));
  const char *v = get_http_dhdrin(req, target);
  if (v == nullptr) return false;
  const char *pattern = sp != nullptr ? sp + 1 : "";
  const bool hit = match(value_re(i), v);
  if ((pattern[0] == '!') == hit) return false;
  if (!r.is_field_value_registerd) _cpystrn(value, v, static_cast<size_t>(std::min(size, 1024)));
  return true;
}

int apply_response_list(cli_t *c, header_t **hpp, hdr_reply_state *st, const int32_t *list) {
  if (apply_want_set(c, hpp, st) < 0) return -1;
  static char value[kValueMax];
  for (int k = 0; k < kRuleLists && list[k] >= 0; k++) {
    const headers_info *r = rule_at(list[k]);
    if (r == nullptr || r->action < HDR_ADD_RESPONSE || r->action > HDR_ECHO_RESPONSE) continue;
    value[0] = '\0';
    if (!field_regexp_allows(c, *r, list[k], value, sizeof value)) continue;
    const bool have_value = value[0] != '\0';
    header_t *req = c->saved_rhp != nullptr ? c->saved_rhp : c->rhp;
    if (!execute_headers_regexp(req, r->regexp, path_re(list[k]))) continue;
    if (!parsed(*hpp, st)) return -1;
    if (st->status < 100 || st->status > 599 || r->status_code[st->status - 100] == 0) continue;
    if (!room_after_status(*hpp, *st)) return -1;
    if (!have_value && value_needed(r->action) &&
        headers_make_format_string(c, req, r->field_value, value, sizeof value) < 0)
      continue;
    const int res = run_response_action(hpp, *st, r->action, r->field_name, value);
    if (res < 0) return res;
  }
  return 0;
}

bool has_set_or_unset_rule() {
  for (int i = 0; i < rule_count(); i++)
    if (_shmc.headers[i].action == HDR_SET_RESPONSE || _shmc.headers[i].action == HDR_UNSET_RESPONSE) return true;
  return false;
}

bool shedding_clients() {
  const node_info_t *n = node();
  return n != nullptr && my_kivi >= 0 && my_kivi < 100 && n->cur_closed_clicount[my_kivi] < n->todo_close_clicount[my_kivi];
}

}  // namespace

// ---- Interfaces ----

int check_header_complete(const char *text, int len) {
  // The end is a line feed, any CRs, and a second line feed: line feeds are found with memchr.
  for (int i = 0; i < len;) {
    const void *lf = std::memchr(text + i, '\n', static_cast<size_t>(len - i));
    if (lf == nullptr) return -1;
    int j = static_cast<int>(static_cast<const char *>(lf) - text) + 1;
    while (j < len && text[j] == '\r') j++;
    if (j < len && text[j] == '\n') return j;
    i = j;
  }
  return -1;
}

int headers_response_parse(const header_t *hp, hdr_reply_state *st) {
  const int n = kiv_check_status_line(text_of(hp), hp->svci.len, nullptr, nullptr, &st->status);
  if (n < 0) {
    st->status_line_len = 0;
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00376] Error while parsing the HTTP response. Invalid status line. ");
    kiv_dump_reply(hp, OVLOG_WARN, "reply");
    return -1;
  }
  st->status_line_len = n;
  return 0;
}

int headers_realloc_response(int needed, int used, header_t **hpp) {
  header_t *old = *hpp;
  const int payload = needed + kGrowReserve;
  const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(payload);
  header_t *hp = nullptr;
  if (is_cache_packet(old)) {
    hp = static_cast<header_t *>(OVMEM_ALLOC(size, "response", OVMEM_HEADER));
    if (hp != nullptr) {
      std::memcpy(hp, old, OVMSG_HDR_SIZE + static_cast<size_t>(used));
      hp->svci.flags &= ~(HP_FLAG_CACHED | HP_FLAG_SHARED);
      hp->etc = 0;
      free_cache_hp(old);
    }
  } else {
    hp = static_cast<header_t *>(OVMEM_REALLOC(old, size, "response", OVMEM_HEADER));
  }
  if (hp == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00378] Failed to allocate a response buffer while adding headers. size=%d %s",
          static_cast<int>(size), OVLOG_POS);
    return -1;
  }
  hp->asize = payload;
  *hpp = hp;
  if (kiv_stat_t *s = stat_row()) s->headers_add_response_realloc++;
  return 0;
}

int headers_add_response(header_t **hpp, const hdr_reply_state &st, const char *name, const char *value) {
  if (st.rec != nullptr) {
    if (!st.rec->add_first(name, value)) return -1;
    if (kiv_stat_t *s = stat_row()) s->headers_add_response++;
    return 1;
  }
  char line[kValueMax + 512];
  const int n = snprintf(line, sizeof line, "%s: %s\r\n", name, value);
  if (n < 0 || n >= static_cast<int>(sizeof line)) return -1;
  const int r = insert_text(hpp, st.status_line_len, line, n);
  if (r > 0)
    if (kiv_stat_t *s = stat_row()) s->headers_add_response++;
  return r;
}

int headers_unset_response(header_t **hpp, const hdr_reply_state &st, const char *name) {
  if (st.rec != nullptr) return st.rec->remove_all(name);
  int start = 0, stop = 0;
  if (!find_header_line(text_of(*hpp), (*hpp)->svci.len, st.status_line_len - 1, name, &start, &stop)) return 0;
  if (make_editable(hpp, (*hpp)->svci.len) < 0) return -1;
  header_t *hp = *hpp;
  int removed = 0;
  while (find_header_line(text_of(hp), hp->svci.len, st.status_line_len - 1, name, &start, &stop)) {
    char *t = text_of(hp);
    std::memmove(t + start, t + stop, static_cast<size_t>(hp->svci.len - stop));
    hp->svci.len -= stop - start;
    removed += stop - start;
  }
  return removed;
}

int headers_set_response(header_t **hpp, const hdr_reply_state &st, const char *name, const char *value) {
  if (headers_unset_response(hpp, st, name) < 0) return -1;
  return headers_add_response(hpp, st, name, value) < 0 ? -1 : 0;
}

int headers_append_response(header_t **hpp, const hdr_reply_state &st, const char *name, const char *value) {
  if (st.rec != nullptr) {
    const int i = st.rec->find(name);
    if (i < 0) return 0;
    return st.rec->extend(i, value) ? 1 : -1;
  }
  int start = 0, stop = 0;
  const char *t = text_of(*hpp);
  if (!find_header_line(t, (*hpp)->svci.len, st.status_line_len - 1, name, &start, &stop)) return 0;
  int pos = stop;
  if (pos > start && t[pos - 1] == '\n') pos--;
  if (pos > start && t[pos - 1] == '\r') pos--;
  return insert_text(hpp, pos, value, static_cast<int>(strlen(value)));
}

bool headers_rewrite_head(header_t **hpp, int old, const ov_reply_head &h) {
  const std::string_view head = h.http1_text();
  const int len = (*hpp)->svci.len;
  const int n = static_cast<int>(head.size());
  if (old < 0 || old > len) return false;
  if (n == old && std::memcmp(text_of(*hpp), head.data(), head.size()) == 0) return true;
  if (make_editable(hpp, len - old + n) < 0) return false;
  char *t = text_of(*hpp);
  std::memmove(t + n, t + old, static_cast<size_t>(len - old));
  std::memcpy(t, head.data(), head.size());
  (*hpp)->svci.len = len - old + n;
  return true;
}

void kiv_dump_reply(const header_t *hp, int level, const char *what) {
  if (!ovlog_level_enabled(level) || hp == nullptr) return;
  const int len = std::min(hp->svci.len, 8192);
  static char copy[8192];
  std::memcpy(copy, text_of(hp), static_cast<size_t>(len));
  // Cookie values are credentials: the dump keeps the name and masks the value.
  constexpr char kSetCookie[] = "Set-Cookie:";
  const int kn = static_cast<int>(sizeof kSetCookie - 1);
  for (int i = 0; i + kn <= len; i++) {
    if ((i != 0 && copy[i - 1] != '\n') || strncasecmp(copy + i, kSetCookie, static_cast<size_t>(kn)) != 0) continue;
    for (int j = i + kn; j < len && copy[j] != '\r' && copy[j] != '\n'; j++)
      if (copy[j] != ' ') copy[j] = '*';
  }
  ovlog_dump_data(copy, 0, len, OVLOGGER_KIV, level, "%s (%d bytes)", what, hp->svci.len);
}

int getMatchedHeadersConfigs(const cli_t *c, const int32_t *lists[3]) {
  int n = 0;
  if (c->rpinfo != nullptr) {
    lists[n++] = c->rpinfo->headers_ind;
    const int g = c->rpinfo->rpgno;
    if (g >= 0 && _shmc.reverse_proxy_group != nullptr) lists[n++] = _shmc.reverse_proxy_group[g].headers_ind;
  } else {
    if (c->svri >= 0 && _shmc.svr != nullptr && c->svri < node()->svr_count) lists[n++] = _shmc.svr[c->svri].headers_ind;
    const int g = c->svgno >= 0 ? (c->svgno & 0xffff) : -1;
    if (g >= 0 && _shmc.svg != nullptr && g < node()->svg_count) lists[n++] = _shmc.svg[g].headers_ind;
  }
  if (c->vhosti >= 0 && _shmc.vhost != nullptr && c->vhosti < node()->vhost_count)
    lists[n++] = _shmc.vhost[c->vhosti].headers_ind;
  else
    lists[n++] = node()->headers_ind;
  return std::min(n, 3);
}

const char *getRequestHeaderValueInternal(const header_t *rhp, const char *name) {
  const char *v = get_http_dhdrin(rhp, name);
  return v != nullptr ? v : get_http_shdrin(rhp, name);
}

int addRequestHeaderInternal(cli_t *c, const char *name, const char *value) {
  static char line[kValueMax];
  const int n = snprintf(line, sizeof line, "%s: %s", name, value);
  if (n < 0 || n >= kValueMax) return -1;
  // A standard field holds one value, and the header reader refuses a second one from a client:
  // the operator's addition replaces the client's value instead.
  if (shdr_slot(name) >= 0) unsetRequestHeaderInternal(c, name);
  header_t *before = c->rhp;
  const int r = parse_mime_header(c, line);
  if (r < 0) return -1;
  if (kiv_stat_t *s = stat_row()) {
    s->headers_add_request++;
    if (c->rhp != before) s->headers_add_request_realloc++;
  }
  return 0;
}

int unsetRequestHeaderInternal(cli_t *c, const char *name) {
  if (c->rhp == nullptr) return -1;
  http_hdr *h = request_of(c->rhp);
  const int slot = shdr_slot(name);
  if (slot >= 0) h->shdr[slot] = 0;
  for (int i = 0; i < h->dhcount; i++) {
    const char *key = kivp_str_at(c->rhp, h->dhdr[i].key);
    if (key == nullptr || strcasecmp(key, name) != 0) continue;
    std::memmove(&h->dhdr[i], &h->dhdr[i + 1], sizeof(h->dhdr[0]) * static_cast<size_t>(h->dhcount - i - 1));
    h->dhcount--;
    break;
  }
  return 0;
}

namespace {

// The request rules of the lists that apply to c. Kept out of its caller: folded in, its loop
// would make every request save the registers that only a configuration with rules needs.
[[gnu::noinline]] int apply_request_lists(cli_t *c) {
  const int32_t *lists[3];
  const int nl = getMatchedHeadersConfigs(c, lists);
  static char value[kValueMax];
  for (int l = 0; l < nl; l++) {
    for (int k = 0; k < kRuleLists && lists[l][k] >= 0; k++) {
      const headers_info *r = rule_at(lists[l][k]);
      if (r == nullptr || r->action < HDR_ADD_REQUEST || r->action > HDR_ECHO_REQUEST) continue;
      if (!execute_headers_regexp(c->rhp, r->regexp, path_re(lists[l][k]))) continue;
      value[0] = '\0';
      if (value_needed(r->action) && headers_make_format_string(c, c->rhp, r->field_value, value, sizeof value) < 0)
        continue;
      if (!apply_request_rule(c, *r, value)) return 0;
    }
  }
  return 0;
}

// The reply rules of the lists that apply to c, a pending set with the first list.
int apply_reply_lists(cli_t *c, header_t **hpp, hdr_reply_state *st) {
  const int32_t *lists[3];
  const int nl = getMatchedHeadersConfigs(c, lists);
  for (int l = 0; l < nl; l++)
    if (apply_response_list(c, hpp, st, lists[l]) < 0) break;
  return 0;
}

}  // namespace

int applyHeadersConfigOnRequest(cli_t *c) {
  if ((c->clitype & CLITYPE_INTERNAL) != 0 || c->protono == HTTP_PROTO_09 || c->rhp == nullptr) return 0;
  // Most configurations have no HEADERS rule: no list needs a look.
  return rule_count() > 0 ? apply_request_lists(c) : 0;
}

namespace {

// The record the carriage keeps for c's reply when it is the head of hp exactly (its text the
// packet's head): the edits then go to it. On HTTP/1 there is none.
bool take_record(cli_t *c, const header_t *hp, hdr_reply_state *st) {
  ov_reply_head *rec = kiv_cli_transport(c).pending_head(c);
  if (rec == nullptr) return false;
  const int end = check_header_complete(text_of(hp), hp->svci.len);
  if (end < 0 || std::string_view(text_of(hp), static_cast<size_t>(end) + 1) != rec->http1_text()) return false;
  st->rec = rec;
  st->head_len = end + 1;
  st->status = rec->status();
  st->status_line_len = static_cast<int>(rec->status_line().size()) + 2;
  return true;
}

// The packet's head written anew from the record the edits went to. Without room for it the
// packet keeps its text and the carriage forgets the record (HTTP/2 then has no head it could
// trust for this reply).
void rewrite_from_record(cli_t *c, header_t **hpp, const hdr_reply_state &st) {
  if (!headers_rewrite_head(hpp, st.head_len, *st.rec)) (void)kiv_cli_transport(c).head_record(c);
}

// An engine's error reply closes the connection (a byte stream's: streams end alone).
void close_engine_error(cli_t *c, header_t **hpp, hdr_reply_state *st) {
  if (c->svrtype == SVRTYPE_ZSV && !kiv_cli_transport(c).body_framed && parsed(*hpp, st) && st->status > 399)
    headers_set_response(hpp, *st, "Connection", "Close");
}

// The edits of c's reply head: shedding's close (shed), an engine's error reply closing, the
// rules and a pre-processing service's set.
void edit_reply_head(cli_t *c, header_t **hpp, hdr_reply_state *st, bool shed) {
  if (shed) {
    if (!parsed(*hpp, st) || !room_after_status(*hpp, *st)) return;
    const int added = st->rec != nullptr ? headers_add_response(hpp, *st, "Connection", "Close")
                                         : insert_text(hpp, st->status_line_len, kShedLine, sizeof kShedLine - 1);
    if (added < 0) return;
    c->flags |= CLI_CLOSE_BY_RULE;
  }
  close_engine_error(c, hpp, st);
  if (rule_count() > 0) {
    apply_reply_lists(c, hpp, st);
    return;
  }
  // Without any HEADERS rule the lists name none: only a pre-processing service's set is left.
  if (pending_set(c) != nullptr) (void)apply_want_set(c, hpp, st);
}

// The edits of a reply that has some: on the head's record when the carriage keeps it. Kept out
// of its caller, which every reply passes with nothing to edit.
[[gnu::noinline]] void edit_reply(cli_t *c, header_t **hpp, bool shed) {
  hdr_reply_state st;
  const bool on_record = take_record(c, *hpp, &st);
  edit_reply_head(c, hpp, &st, shed);
  if (on_record) rewrite_from_record(c, hpp, st);
}

}  // namespace

int applyHeadersConfigOnResponse(cli_t *c, header_t **hpp) {
  if (c->headers_applied != 0 || (c->clitype & (CLITYPE_ADMIN | CLITYPE_INTERNAL)) != 0 || c->protono == HTTP_PROTO_09)
    return 0;
  header_t *hp = *hpp;
  if (hp->msgtype == HTTP_REPLY_PART && has_set_or_unset_rule() && check_header_complete(text_of(hp), hp->svci.len) < 0)
    return -1;
  c->headers_applied = 1;
  const bool shed = shedding_clients();
  // Most replies have nothing to edit: no record is looked for.
  if (!shed && rule_count() == 0 && pending_set(c) == nullptr) {
    if (c->svrtype == SVRTYPE_ZSV) {
      hdr_reply_state st;
      close_engine_error(c, hpp, &st);
    }
    return 0;
  }
  edit_reply(c, hpp, shed);
  return 0;
}

void set_headers_response_want_set(cli_t *c, cJSON *set) {
  if (c == nullptr || c->no < 0) {
    cJSON_Delete(set);
    return;
  }
  if (!kiv_slot_table_reserve(want_set, want_set_size, c->no, cli_size, "headers set", OVMEM_CLIENT)) {
    cJSON_Delete(set);
    return;
  }
  cJSON_Delete(want_set[c->no]);
  want_set[c->no] = set;
}

void kiv_headers_release(cli_t *c) {
  if (c == nullptr || c->no < 0 || c->no >= want_set_size) return;
  cJSON_Delete(want_set[c->no]);
  want_set[c->no] = nullptr;
}
