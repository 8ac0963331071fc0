// Value parsers of the storing step: list builders, option words, single-word enumerations,
// port and status-code lists, word pairs, path interpolation, user directories and expiry times.
// The ones that fill record sub-types (addresses, subnets, TLS file lists) are in
// cfl_value_rec.cpp.
#include <grp.h>
#include <pwd.h>
#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovconfig_node.h"
#include "ovsvrtype.h"
#include "cfl.h"

// ---------------------------------------------------------------------------------------------
// List builders.

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Copies the range first to last, both ends included, without the blanks around it. Returns the
// bytes written with the NUL, so " ab " gives 3; a range of blanks gives 0 and an empty string,
// and an inner blank gives -1 with out untouched. out needs room for the whole range plus one
// byte.
int copy_without_space(char *out, const char *first, const char *last) {
  while (first <= last && is_blank(*first)) first++;
  while (last >= first && is_blank(*last)) last--;
  if (first > last) {
    out[0] = '\0';
    return 0;
  }
  for (const char *p = first; p <= last; p++)
    if (is_blank(*p)) return -1;
  size_t n = (size_t)(last - first + 1);
  std::memcpy(out, first, n);
  out[n] = '\0';
  return (int)n + 1;
}

namespace {
// One comma-separated item, trimmed: text and where it starts in the value.
struct list_item {
  std::string text;
  // Counted from the start of the full value, which lets listen_portno_check point its message at
  // the bad item.
  size_t offset;
};

// Splits at every ","; -1 when an item holds an inner blank. Empty items are kept (callers that
// skip them do so themselves).
int split_items(const char *in, std::vector<list_item> &items) {
  // For "a, b,,c" the items are "a", "b", "" and "c" with offsets 0, 3, 5 and 6. An empty value
  // yields one empty item, not none.
  const char *p = in;
  for (;;) {
    const char *comma = std::strchr(p, ',');
    const char *end = comma != nullptr ? comma : p + std::strlen(p);
    std::string buf((size_t)(end - p) + 1, '\0');
    int n = end > p ? copy_without_space(buf.data(), p, end - 1) : 0;
    if (n < 0) return -1;  // the items before it stay
    // n counts the NUL, so n - 1 characters remain; this also drops the unused tail of the buffer,
    // which was sized before trimming.
    buf.resize(n > 0 ? (size_t)n - 1 : 0);
    const char *start = p;
    while (start < end && is_blank(*start)) start++;
    items.push_back({buf, (size_t)(start - in)});
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return (int)items.size();
}

// Items without the empty ones; -1 for an inner blank, with the items before it in `items`.
int nonempty_items(const char *in, std::vector<list_item> &items) {
  std::vector<list_item> all;
  // The result is looked at only after the items are moved over, because make_literal_to_strarr
  // still stores the good ones that precede an inner blank.
  int r = split_items(in, all);
  for (auto &it : all)
    if (!it.text.empty()) items.push_back(std::move(it));
  return r < 0 ? -1 : (int)items.size();
}

// Gives the offset of the closing empty string, which is where the next item goes: "a" and "bc"
// take 2 and 3 bytes, so 5. The list must already be closed, or the walk runs on past it.
size_t name_list_length(const char *list) {
  size_t pos = 0;
  while (list[pos] != '\0') pos += std::strlen(list + pos) + 1;
  return pos;
}
}  // namespace

// Writes the items as consecutive strings closed by an empty one and returns their number: "a, bc"
// becomes a, NUL, b, c, NUL, NUL and returns 2. On -1 the list is still closed and holds the items
// that came before the failure. The exception is a width below 2, where nothing is written.
int make_literal_to_strarr(char *out, const char *in, size_t width) {
  if (width < 2) return -1;
  std::vector<list_item> items;
  size_t pos = 0;
  int count = 0;
  int r = nonempty_items(in, items);
  for (const auto &it : items) {
    // Room for the item, its NUL and the closing empty string.
    if (pos + it.text.size() + 2 > width) {
      out[pos] = '\0';
      return -1;
    }
    std::memcpy(out + pos, it.text.c_str(), it.text.size() + 1);
    pos += it.text.size() + 1;
    count++;
  }
  out[pos] = '\0';
  return r < 0 ? -1 : count;
}

// dst must already hold a closed list, even if an empty one. Returns the number of items added, -1
// for an inner blank and -2 for lack of room, so a caller can tell the two apart; in both cases
// the items already added stay.
int make_literal_to_strarr_append(char *dst, const char *src, size_t width) {
  std::vector<list_item> items;
  int r = nonempty_items(src, items);
  size_t pos = name_list_length(dst);
  int added = 0;
  for (const auto &it : items) {
    if (pos + it.text.size() + 1 >= width) {
      dst[pos] = '\0';
      return -2;
    }
    std::memcpy(dst + pos, it.text.c_str(), it.text.size() + 1);
    pos += it.text.size() + 1;
    // Closes the list again after each item, so dst can be walked at every point.
    dst[pos] = '\0';
    added++;
  }
  dst[pos] = '\0';
  return r < 0 ? -1 : added;
}

// Arrays passed to the two functions below need this many ints, and a negative element marks the
// end.
constexpr int INTLIST_SIZE = 64;

// Appends to the list already in out, so out must start with an end mark when it is fresh. With 80
// and -1 in it, "81, 82" leaves 80, 81, 82, -1 and returns 3, the new total. A malformed or
// overlong text gives -1 without a message, while too many values give -2 after one.
int make_literal_to_intarr(int *out, const char *in) {
  // Bounds the text of one call: the items with their NULs and the closing NUL must fit in it.
  char items[264];
  int n = make_literal_to_strarr(items, in, sizeof items);
  if (n < 0) return -1;
  int used = 0;
  while (used < INTLIST_SIZE - 1 && out[used] >= 0) used++;
  // The last element stays the end mark, so 63 values at most.
  if (used + n > INTLIST_SIZE - 1) {
    CFL_F("[CFL-00604] Too many numbers in the list (%s). The maximum number allowed is %d. line=%d", in,
          INTLIST_SIZE - 1, linenum);
    return -2;
  }
  for (const char *p = items; *p; p += std::strlen(p) + 1) out[used++] = std::atoi(p);
  if (used < INTLIST_SIZE) out[used] = -1;
  return used;
}

// Returns the index at which n was stored, not the count, so the first value gives 0; -1 means
// that 63 values are already there. n must be 0 or more, since a negative one would read as the
// end mark.
int make_numeric_to_intarr(int *out, int n) {
  int used = 0;
  while (used < INTLIST_SIZE - 1 && out[used] >= 0) used++;
  if (used >= INTLIST_SIZE - 1) return -1;
  out[used] = n;
  out[used + 1] = -1;
  return used;
}

// ---------------------------------------------------------------------------------------------
// Option words.

namespace {
// A word may stand for several bits at once. A table ends with a null word, which stops the
// searches.
struct opt_word {
  const char *word;
  int bits;
};

// OPT_CACHE_PAIR makes CACHE a word of its own that drives bits 1 and 2, so tables used with it do
// not list CACHE.
enum { OPT_CACHE_PAIR = 0x1, OPT_EXACT_CASE = 0x2 };

// The entry of tab naming w (case-insensitive unless OPT_EXACT_CASE), or nullptr.
const opt_word *word_in(const opt_word *tab, const char *w, int flags) {
  for (const opt_word *o = tab; o->word != nullptr; o++)
    if ((flags & OPT_EXACT_CASE) ? std::strcmp(w, o->word) == 0 : strcasecmp(w, o->word) == 0) return o;
  return nullptr;
}

// Applies the words of `text` to `start`; -1 after the list or word message. list_msg and
// word_msg are the literals of the option checks below, each taking one %s.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int option_words(const char *text, int start, const opt_word *tab, int flags, const char *list_msg,
                 const char *word_msg) {
  // Words apply from left to right, so a later one overrides an earlier one. From 0xffff,
  // "-HTML,+INDEX" gives 0xfffe and then 0x800fffe. An empty text returns start unchanged.
  std::vector<list_item> items;
  if (nonempty_items(text, items) < 0) {
    CFL_F(list_msg, text);
    return -1;
  }
  int v = start;
  for (const auto &it : items) {
    const char *w = it.text.c_str();
    bool clear = false;
    // The increment steps over the sign whichever it is, and no sign means set. Messages print
    // it.text, so the operator sees the word with its sign.
    if (*w == '+' || *w == '-') clear = *w++ == '-';
    if ((flags & OPT_CACHE_PAIR) && strcasecmp(w, "CACHE") == 0) {
      // Each form sets its own bit and clears the other, so the last one written wins and both are
      // never left set here. When the mask started from 0, neither bit set means that CACHE was
      // not mentioned.
      v = clear ? ((v & ~1) | 2) : ((v | 1) & ~2);
      continue;
    }
    const opt_word *hit = word_in(tab, w, flags);
    if (hit == nullptr) {
      CFL_F(word_msg, it.text.c_str());
      return -1;
    }
    v = clear ? (v & ~hit->bits) : (v | hit->bits);
  }
  return v;
}
#pragma GCC diagnostic pop

// INCLUDE is a second spelling of SSI, and MSSI contains the SSI bit, so "-MSSI" takes SSI away
// too. INDEX and the high bit of MSSI lie outside ALL, so they have to be named to be set.
const opt_word http_words[] = {
    {"HTML",    0x1},
    {"CGI",     0x2},
    {"SSI",     0x4},
    {"INCLUDE", 0x4},
    {"MSSI",    0x10000004},
    {"INDEX",   0x8000000},
    {"PHP",     0x8},
    {"ZSV",     0x10},
    {"FILTER",  0x20},
    {"PYTHON",  0x40},
    {"USER",    0xff00},
    {"GATEWAY", 0xff0000},
    {"ALL",     0x7ffffff},
    {nullptr, 0},
};
// The NODE-only words a "+" or no sign sets in node_options; "-" leaves them off.
const opt_word node_words[] = {
    {"IgnoreExpect100Continue",   NODE_OPT_IGNORE_EXPECT_100},
    {"ProcessIncompleteRequest",  NODE_OPT_PROCESS_INCOMPLETE},
    {"ExcludeAllowHeaderOnError", NODE_OPT_EXCLUDE_ALLOW_ON_ERROR},
    {nullptr, 0},
};
const opt_word svr_words[] = {
    {"BlockListen",                   SVR_OPT_BLOCKLISTEN},
    {"ImageCompress",                 SVR_OPT_IMAGECOMPRESS},
    {"SecurityHolePassAuthorization", SVR_OPT_SECURITYHOLE_PASS_AUTH},
    {"NotifyClientClose",             SVR_OPT_NOTIFY_CLIENT_CLOSE},
    {"BlockListenCloseClients",       SVR_OPT_BLOCKLISTEN_CLOSE_CLIENTS},
    {"503ResponseOnSuspend",          SVR_OPT_503_ON_SUSPEND},
    {"PassOriginalUriAfterFilters",   SVR_OPT_PASS_ORIGINAL_URI},
    {"AllServers",                    SVR_OPT_ALL_SERVERS},
    {nullptr, 0},
};
// Shared by the DIRECTORY and URI checks.
const opt_word ssl_require_words[] = {{"SSLRequireSSL", 0x10}, {"SSLDenySSL", 0x20}, {nullptr, 0}};
const opt_word dirind_words[] = {{"FANCY", 0x1}, {"EncodeURL", 0x2}, {nullptr, 0}};
// The first two words keep the values they have in ssl_require_words.
const opt_word ext_words[] = {{"SSLRequireSSL", 0x10}, {"SSLDenySSL", 0x20}, {"UnSet", 0x100}, {nullptr, 0}};
const opt_word rproxy_words[] = {
    {"DynamicServerAddress", 0x4},
    {"WithoutXForwarded",    0x8},
    {"AlwaysResolveDNS",     0x10},
    {"TTLResolveDNS",        0x20},
    {nullptr, 0},
};
const opt_word rproxy_group_words[] = {{"EnableQueuing", 0x1}, {nullptr, 0}};
const opt_word precmd_words[] = {{"IgnoreFAIL", 0x1}, {nullptr, 0}};
const opt_word ssl_words[] = {{"StdEnvVars", 0x1}, {"ExportClientCert", 0x2}, {nullptr, 0}};
// One bit in each hexadecimal digit, which makes a mask such as 0x111100 easy to read off.
const opt_word protocol_words[] = {
    {"SSLv2",   0x1},
    {"SSLv3",   0x10},
    {"TLSv1",   0x100},
    {"TLSv1.1", 0x1000},
    {"TLSv1.2", 0x10000},
    {"TLSv1.3", 0x100000},
    {nullptr, 0},
};
// Compared with exact case, because HTTP method names are case-sensitive.
const opt_word method_words[] = {
    {"GET",       0x1},
    {"POST",      0x2},
    {"HEAD",      0x4},
    {"OPTIONS",   0x8},
    {"PUT",       0x10},
    {"DELETE",    0x20},
    {"TRACE",     0x40},
    {"PROPFIND",  0x80},
    {"PROPPATCH", 0x100},
    {"MKCOL",     0x200},
    {"COPY",      0x400},
    {"MOVE",      0x800},
    {"LOCK",      0x1000},
    {"UNLOCK",    0x2000},
    {"CONNECT",   0x8000000},
    {"PATCH",     0x10000000},
    {nullptr, 0},
};
}  // namespace

// Starts with the low 16 bits set, so HTML to USER are on until a "-" removes them, while GATEWAY
// and INDEX are off until named.
int httpoption_check(const char *text) {
  return option_words(text, 0xffff, http_words, 0,
                      "[CFL-00291] Incorrect Option string (%s). Options must be comma-separated.",
                      "[CFL-00292] Option (%s) is not supported.");
}

// Fills two masks from one list. *options is reset to 0xffff here, but *node_options only has bits
// added, so the caller must have initialised it. Returns *options, or -1 after a message, with the
// words before the bad one already applied.
int node_options_check(int *options, int *node_options, const char *text) {
  *options = 0xffff;
  std::vector<list_item> items;
  if (nonempty_items(text, items) < 0) {
    CFL_F("[CFL-00293] Incorrect NODE Option string (%s). Options must be comma-separated.", text);
    return -1;
  }
  for (const auto &it : items) {
    const char *w = it.text.c_str();
    bool clear = false;
    if (*w == '+' || *w == '-') clear = *w++ == '-';
    // This word works in reverse: its "-" form sets a bit in node_options, and the plain or "+"
    // form changes nothing.
    if (strcasecmp(w, "StrictAuthorizationHdrFormat") == 0) {
      if (clear) *node_options |= NODE_OPT_BARE_AUTH_IS_BASIC;
      continue;
    }
    // NODE words are tried first; what they do not match falls through to the words shared with
    // httpoption_check.
    if (const opt_word *node_word = word_in(node_words, w, 0); node_word != nullptr) {
      if (!clear) *node_options |= node_word->bits;
      continue;
    }
    const opt_word *hit = word_in(http_words, w, 0);
    if (hit == nullptr) {
      CFL_F("[CFL-00294] NODE Option (%s) is not supported.", it.text.c_str());
      return -1;
    }
    *options = clear ? (*options & ~hit->bits) : (*options | hit->bits);
  }
  return *options;
}

// Starts from 0, so an option is off until it is named.
int svr_option_check(const char *text) {
  return option_words(text, 0, svr_words, OPT_CACHE_PAIR,
                      "[CFL-00295] Incorrect SERVER Option string (%s). Options must be comma-separated.",
                      "[CFL-00296] SERVER Option (%s) is not supported.");
}

int dir_option_check(const char *text) {
  return option_words(text, 0, ssl_require_words, OPT_CACHE_PAIR,
                      "[CFL-00299] Incorrect DIRECTORY Option string (%s). Options must be comma-separated.",
                      "[CFL-00300] DIRECTORY option (%s) is not supported.");
}

int uri_option_check(const char *text) {
  return option_words(text, 0, ssl_require_words, OPT_CACHE_PAIR,
                      "[CFL-00301] Incorrect URI Option string (%s). Options must be comma-separated.",
                      "[CFL-00302] URI option (%s) is not supported.");
}

int dirind_option_check(const char *text) {
  // Starts with FANCY and EncodeURL both on, so only the "-" forms change the result: "-FANCY"
  // gives 2.
  return option_words(text, 3, dirind_words, 0,
                      "[CFL-00303] Incorrect DIRIND Option string (%s). Options must be comma-separated.",
                      "[CFL-00304] DIRIND option (%s) is not supported.");
}

int ext_option_check(const char *text) {
  return option_words(text, 0, ext_words, OPT_CACHE_PAIR,
                      "[CFL-00305] Incorrect EXT Option string (%s). Options must be comma-separated.",
                      "[CFL-00306] EXT option (%s) is not supported.");
}

// Has its own loop instead of option_words because "Env=" carries a name that must be stored
// beside the bits. "Sync,Env=!bot" returns 0x9 and writes "bot" to env. env may be null when just
// the bits are wanted.
int log_option_check(const char *text, char *env, size_t env_width) {
  std::vector<list_item> items;
  if (nonempty_items(text, items) < 0) {
    CFL_F("[CFL-00289] Incorrect LOG Option string (%s). Options must be comma-separated.", text);
    return -1;
  }
  static const opt_word log_words[] = {
      {"Sync", 0x1}, {"NODISPLAY", 0x2}, {"NoErrorClientAddress", 0x10}, {nullptr, 0}};
  int v = 0;
  for (const auto &it : items) {
    const char *w = it.text.c_str();
    bool clear = false;
    if (*w == '+' || *w == '-') clear = *w++ == '-';
    int bits = 0;
    if (strncasecmp(w, "Env=", 4) == 0) {
      const char *name = w + 4;
      bits = 0x4;
      if (*name == '!') {
        bits = 0x8;
        name++;
      }
      if (env != nullptr && env_width > 0) {
        size_t n = std::strlen(name);
        // A longer name is cut to fit, without a message, and the NUL always has its place.
        if (n > env_width - 1) n = env_width - 1;
        std::memcpy(env, name, n);
        env[n] = '\0';
      }
    } else {
      // Stops at the first hit, and bits still being 0 afterwards means an unknown word. A new row
      // therefore needs a nonzero value.
      for (const opt_word *o = log_words; o->word != nullptr && bits == 0; o++)
        if (strcasecmp(w, o->word) == 0) bits = o->bits;
    }
    if (bits == 0) {
      CFL_F("[CFL-00290] LOG Option (%s) is not supported.", it.text.c_str());
      return -1;
    }
    v = clear ? (v & ~bits) : (v | bits);
  }
  return v;
}

int reverse_proxy_option_check(const char *text) {
  // Here the cache word is written "Cache"; it is compared ignoring case like every other word.
  return option_words(text, 0, rproxy_words, OPT_CACHE_PAIR,
                      "[CFL-00499] Incorrect REVERSE_PROXY Option string (%s). Options must be comma-separated.",
                      "[CFL-00500] REVERSE_PROXY Option (%s) is not supported.");
}

int reverse_proxy_group_option_check(const char *text) {
  return option_words(text, 0, rproxy_group_words, 0,
                      "[CFL-00540] Incorrect REVERSE_PROXY_GROUP Option string (%s). Options be comma-separated.",
                      "[CFL-00541] REVERSE_PROXY_GROUP Option (%s) is not supported.");
}

int preceding_command_option_check(const char *text) {
  return option_words(text, 0, precmd_words, 0,
                      "[CFL-00512] Incorrect PRECEDING_COMMAND Option string (%s). Options must be comma-separated.",
                      "[CFL-00513] PRECEDING_COMMAND Option (%s) is not supported.");
}

// Both messages share one text, but they print different things: the whole value when the list is
// malformed, the single word when it is unknown.
int ssl_option_check(const char *text) {
  return option_words(text, 0, ssl_words, 0,
                      "[CFL-00508] Incorrect SSL Option string (%s). Options must be comma-separated.",
                      "[CFL-00508] Incorrect SSL Option string (%s). Options must be comma-separated.");
}

int ssl_protocol_check(const char *text) {
  // The default turns on TLSv1 to TLSv1.3 and leaves SSLv2 and SSLv3 off. "-TLSv1,-TLSv1.1" leaves
  // 0x110000.
  return option_words(text, 0x111100, protocol_words, 0,
                      "[CFL-00557] Incorrect SSL Protocol string (%s). Protocols must be comma-separated.",
                      "[CFL-00557] Incorrect SSL Protocol string (%s). Protocols must be comma-separated.");
}

// start lets a caller apply the words to a mask it already has. Lower-case "get" is refused.
int method_check(const char *text, int start) {
  return option_words(text, start, method_words, OPT_EXACT_CASE,
                      "[CFL-00280] Incorrect Method string (%s). Methods must be comma-separated.",
                      "[CFL-00281] Method (%s) is not supported.");
}

int access_method_check(const char *text) { return method_check(text, 0); }

// ---------------------------------------------------------------------------------------------
// Single-word enumerations.

namespace {
// Values must be 0 or more, because lookup_word returns -1 for no match.
struct enum_word {
  const char *word;
  int value;
};

// Prints nothing itself, so reporting a -1 is up to the caller of the checks below.
int lookup_word(const char *text, const enum_word *tab) {
  for (const enum_word *e = tab; e->word != nullptr; e++)
    if (strcasecmp(text, e->word) == 0) return e->value;
  return -1;
}
}  // namespace

// The value is compared as a whole, comma included, and is not split into items: "ext,uri"
// matches, while "ext, uri" with a blank does not.
int service_order_check(const char *text) {
  static const enum_word tab[] = {{"uri,ext", SvcOr_URI_EXT}, {"ext,uri", SvcOr_EXT_URI}, {nullptr, 0}};
  return lookup_word(text, tab);
}

int nodetype_check(const char *text) {
  static const enum_word tab[] = {{"std", 1}, {"proxy", 2}, {"noclient", 3}, {nullptr, 0}};
  return lookup_word(text, tab);
}

int authent_type_check(const char *text) {
  static const enum_word tab[] = {{"BASIC", 1}, {"DIGEST", 4}, {nullptr, 0}};
  return lookup_word(text, tab);
}

// As in service_order_check, each comma-separated pair is one word and blanks inside it do not
// match. 0 is a valid result here, so test for a negative value and not for zero.
int access_order_check(const char *text) {
  static const enum_word tab[] = {{"deny,allow", 0}, {"allow,deny", 1}, {"mutual-failure", 2}, {nullptr, 0}};
  return lookup_word(text, tab);
}

int lb_type_check(const char *text) {
  static const enum_word tab[] = {{"dynamic", 0}, {"static", 1}, {nullptr, 0}};
  return lookup_word(text, tab);
}

int ext_match_check(const char *text) {
  static const enum_word tab[] = {{"prefix", 1}, {"exact", 2}, {"regexp", 3}, {nullptr, 0}};
  return lookup_word(text, tab);
}

// The first three values agree with ext_match_check; "fn" exists for URIs alone.
int uri_match_check(const char *text) {
  static const enum_word tab[] = {{"prefix", 1}, {"exact", 2}, {"regexp", 3}, {"fn", 4}, {nullptr, 0}};
  return lookup_word(text, tab);
}

// text must be writable, for the custom form replaces it with the custom string: "Custom = My
// Server" returns SvrTk_CUSTOM and leaves "My Server" in text. The fixed words leave it as it was.
int server_tokens_check(char *text) {
  static const enum_word tab[] = {
      {"Off", SvrTk_OFF}, {"Prod", SvrTk_PROD},   {"ProductOnly", SvrTk_PROD}, {"Min", SvrTk_MIN},
      {"Minimal", SvrTk_MIN}, {"OS", SvrTk_OS}, {"Full", SvrTk_FULL},        {nullptr, 0},
  };
  int v = lookup_word(text, tab);
  if (v >= 0) return v;
  const char *eq = std::strchr(text, '=');
  if (strncasecmp(text, "Custom", 6) != 0 || eq == nullptr) return -1;
  const char *b = eq + 1;
  while (*b == ' ' || *b == '\t') b++;
  size_t n = std::strlen(b);
  while (n > 0 && (b[n - 1] == ' ' || b[n - 1] == '\t')) n--;
  // Source and destination overlap in the same buffer, which memcpy does not allow. The result is
  // shorter than the original, so it fits.
  std::memmove(text, b, n);
  text[n] = '\0';
  return SvrTk_CUSTOM;
}

// field needs 32 bytes. A charset name is stored in lower case and cut to 31 characters, so
// "UTF-8" becomes "utf-8".
void _charset_check(char *field, const char *value) {
  if (strcasecmp(value, "on") == 0) {
    std::strcpy(field, "iso-8859-1");
  } else if (value[0] == '\0' || strcasecmp(value, "off") == 0) {
    // A one-byte marker instead of an empty string, so that "switched off" can be told from a
    // field that was not set.
    field[0] = '\x01';  // charset switched off
    field[1] = '\0';
  } else {
    size_t n = 0;
    for (; value[n] != '\0' && n < 31; n++) field[n] = (char)std::tolower((unsigned char)value[n]);
    field[n] = '\0';
  }
}

// ---------------------------------------------------------------------------------------------
// Port and status-code lists.

int listen_portno_check(int *ports, const char *text) {
  // Writes the ports in the order given and returns 1, not their number. ports needs room for 100,
  // and the elements after the last port keep what the caller put there.
  std::vector<list_item> items;
  if (nonempty_items(text, items) < 0) {
    CFL_F("[CFL-00309] Incorrect port number string (%s). Ports must be comma-separated.", text);
    return -1;
  }
  if (items.size() > 100) {
    CFL_F("[CFL-00310] Too many port numbers in one string. The maximum number allowed is %d.", 100);
    return -1;
  }
  int i = 0;
  for (const auto &it : items) {
    for (char c : it.text) {
      if (!std::isdigit((unsigned char)c)) {
        // Prints from the bad item to the end of the value: for "80,8x,90" the message shows
        // "8x,90".
        CFL_F("[CFL-00308] Invalid port number (%s). Port number must be numeric.", text + it.offset);
        return -1;
      }
    }
    // Six digits or more are refused before atoi could overflow. This and the range test below
    // return -1 without a message.
    if (it.text.size() > 5) return -1;
    int port = std::atoi(it.text.c_str());
    if (port < 1 || port > 65535) return -1;
    ports[i++] = port;
  }
  return 1;
}

namespace {
// Shared walk of the two status-code parsers: 0, or the bad item's text/number through `bad`.
enum { SC_OK = 0, SC_NOT_DIGITS = 1, SC_RANGE = 2 };
// table has 500 elements indexed by code - 100, so "404, 503" sets elements 304 and 403; a null
// table just checks the text. Codes that come before a bad one stay marked. Blanks are skipped
// only in front of an item, so "404 ,503" ends as SC_NOT_DIGITS.
int walk_status_codes(const char *text, char *table, std::string &bad_text, int &bad_code) {
  const char *p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    const char *comma = std::strchr(p, ',');
    std::string item = comma != nullptr ? std::string(p, (size_t)(comma - p)) : std::string(p);
    for (char c : item) {
      if (!std::isdigit((unsigned char)c)) {
        bad_text = item;
        return SC_NOT_DIGITS;
      }
    }
    // Long digit strings are replaced by a value out of range, so atol cannot overflow. An empty
    // item reads as 0 and is refused by the same range test.
    long code = item.size() > 4 ? 100000 : std::atol(item.c_str());
    if (code < 100 || code >= 600) {
      bad_code = (int)code;
      return SC_RANGE;
    }
    if (table != nullptr) table[code - 100] = 1;
    if (comma == nullptr) return SC_OK;
    p = comma + 1;
  }
}
}  // namespace

// Returns 0 on success, unlike the neighbouring checks that return 1. The line number comes from
// the caller and is used only in the messages.
int parse_headers_status_code(const char *text, char *table, int line) {
  std::string bad;
  int code = 0;
  switch (walk_status_codes(text, table, bad, code)) {
    case SC_NOT_DIGITS:
      CFL_F("[CFL-00464] StatusCode (%s) at line %d contains illegal code(s). A code must be a decimal number. ",
            text, line);
      return -1;
    case SC_RANGE:
      CFL_F("[CFL-00465] StatusCode at line %d contains an illegal code (%d). A code must be greater than or equal "
            "to %d and less than %d.",
            line, code, 100, 600);
      return -1;
    default:
      return 0;
  }
}

// Same walk as for the headers, with messages that name neither the item nor the line.
int parse_keepalive_error_status_code(const char *text, char *table) {
  std::string bad;
  int code = 0;
  switch (walk_status_codes(text, table, bad, code)) {
    case SC_NOT_DIGITS:
      CFL_F("[CFL-00340] KeepAliveErrorStatusCode contains illegal code(s). Codes should be decimal numbers.");
      return -1;
    case SC_RANGE:
      CFL_F("[CFL-00341] KeepAliveErrorStatusCode contains illegal code(s). Codes should be at least %d and less "
            "than %d.",
            100, 600);
      return -1;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Pairs and word groups. Entries are 256 bytes.

constexpr size_t ENTRY_SIZE = 256;

namespace {
// Splits at runs of spaces and tabs and gives quotes no meaning; quoted_words is the splitter that
// does.
std::vector<std::string> blank_words(const char *text) {
  std::vector<std::string> words;
  const char *p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') break;
    const char *s = p;
    while (*p != '\0' && *p != ' ' && *p != '\t') p++;
    words.emplace_back(s, (size_t)(p - s));
  }
  return words;
}

// Writes words as consecutive strings closed by an empty one; -1 when they do not fit.
int store_words(char *entry, const std::vector<std::string> &words, size_t count) {
  // Starts at 1 for the closing empty string. Two words of 2 characters need 1 + 3 + 3 = 7 bytes.
  // The size is settled before the first copy, so a refusal leaves entry untouched.
  size_t need = 1;
  for (size_t i = 0; i < count; i++) need += words[i].size() + 1;
  if (need > ENTRY_SIZE) return -1;
  size_t pos = 0;
  for (size_t i = 0; i < count; i++) {
    std::memcpy(entry + pos, words[i].c_str(), words[i].size() + 1);
    pos += words[i].size() + 1;
  }
  entry[pos] = '\0';
  return 1;
}
}  // namespace

// Stores the text whole, "=" included, after checking that something follows the "=". At most 255
// characters fit.
int fcgi_initenv_check(char *entry, const char *text) {
  const char *eq = std::strchr(text, '=');
  if (eq == nullptr || eq[1] == '\0') return -1;
  size_t n = std::strlen(text);
  if (n > ENTRY_SIZE - 1) return -1;
  std::memcpy(entry, text, n + 1);
  return 1;
}

// Cuts at the first blank and keeps all that follows it, further blanks included: "User-Agent My
// Browser" gives "User-Agent" and "My Browser". Both outputs need 256 bytes, and on -1 neither is
// written.
int access_allowdenyif_check(const char *text, char *field, char *expression) {
  const char *blank = text;
  while (*blank != '\0' && *blank != ' ' && *blank != '\t') blank++;
  if (*blank == '\0' || blank[1] == '\0') return -1;
  size_t fn = (size_t)(blank - text);
  size_t en = std::strlen(blank + 1);
  if (fn > ENTRY_SIZE - 1 || en > ENTRY_SIZE - 1) return -1;
  std::memcpy(field, text, fn);
  field[fn] = '\0';
  std::memcpy(expression, blank + 1, en + 1);
  return 1;
}

// Needs two words and stores just the first two; words after them are ignored.
int reverse_proxy_check_rewrite_redirect(char *entry, const char *text) {
  std::vector<std::string> words = blank_words(text);
  if (words.size() < 2) return -1;
  return store_words(entry, words, 2);
}

int reverse_proxy_check_rewrite_cookie_path(char *entry, const char *text) {
  return reverse_proxy_check_rewrite_redirect(entry, text);
}

// Unlike the redirect and path forms, one word or none is accepted, and the result is 1 in each
// case.
int reverse_proxy_check_rewrite_cookie_domain(char *entry, const char *text) {
  std::vector<std::string> words = blank_words(text);
  if (words.size() > 2) words.resize(2);
  if (store_words(entry, words, words.size()) < 0) entry[0] = entry[1] = '\0';
  return 1;
}

// Keeps every word, not just two, as long as they fit in the entry together.
int reverse_proxy_check_html_url(char *entry, const char *text) {
  std::vector<std::string> words = blank_words(text);
  if (words.size() < 2) return -1;
  return store_words(entry, words, words.size());
}

// ---------------------------------------------------------------------------------------------
// Paths, users and times.

int virtual_alias_check(const char *path) {
  // Returns 0 for a plain path, 1 for one with valid fields and -1 after a message. A relative
  // path counts as plain even if it holds a "%".
  if (path[0] != '/' || std::strchr(path, '%') == nullptr) return 0;
  for (const char *p = std::strchr(path, '%'); p != nullptr; p = std::strchr(p, '%')) {
    p++;
    // Stepping over both characters keeps the second "%" of "%%" from being taken as the start of
    // a new field.
    if (*p == '%' || *p == 'p') {
      p++;
      continue;
    }
    // A field is one digit with an optional "-" before and "+" after it, and may go on with "."
    // and a second such part, as in "/home/%-1.2+/www". One digit is read, so in "%12" the 2 is
    // ordinary text.
    if (*p == '-') p++;
    if (!std::isdigit((unsigned char)*p)) {
      CFL_F("[CFL-00288] Invalid format string in the path (%s).", path);
      return -1;
    }
    p++;
    if (*p == '+') p++;
    if (*p == '.') {
      p++;
      if (*p == '-') p++;
      if (!std::isdigit((unsigned char)*p)) {
        CFL_F("[CFL-00288] Invalid format string in the path (%s).", path);
        return -1;
      }
      p++;
      if (*p == '+') p++;
    }
  }
  return 1;
}

namespace {
// Words separated by blanks, each optionally quoted with " or ' (a backslash escapes the mark).
std::vector<std::string> quoted_words(const char *text) {
  // A quote mark counts only at the start of a word. An unclosed quote runs to the end of the
  // text, and a pair of marks with nothing between them gives an empty word.
  std::vector<std::string> words;
  const char *p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') break;
    std::string w;
    if (*p == '"' || *p == '\'') {
      char q = *p++;
      while (*p != '\0' && *p != q) {
        // The backslash is dropped just before the mark that opened the word; elsewhere it stays
        // as written.
        if (*p == '\\' && p[1] == q) p++;
        w.push_back(*p++);
      }
      if (*p == q) p++;
    } else {
      while (*p != '\0' && *p != ' ' && *p != '\t') w.push_back(*p++);
    }
    words.push_back(std::move(w));
  }
  return words;
}
}  // namespace

// Reads two forms: "A3600" or "M3600", and words such as "access plus 1 month 2 days". *code
// becomes 2 for A and for bases starting with n or a, and 1 for M or m. Both outputs are written
// only on success. A capital A or M at the start selects the short form, so "Access plus 1 day"
// fails there for its digits.
int expirestime_check(const char *text, int *code, int *seconds) {
  if (text[0] == 'A' || text[0] == 'M') {
    const char *d = text + 1;
    bool ok = *d != '\0';
    for (const char *p = d; *p; p++)
      if (!std::isdigit((unsigned char)*p)) ok = false;
    if (!ok) {
      CFL_F("[CFL-00333] Invalid ExpiresTime. <seconds> (%s) must be numeric.", d);
      return -1;
    }
    long long v = std::strtoll(d, nullptr, 10);
    // INT_MAX has 10 digits, so anything longer is refused by its length, leading zeros included.
    if (std::strlen(d) > 10 || v > INT_MAX) {
      CFL_F("[CFL-00606] Invalid ExpiresTime (%s). The maximum number of seconds is %d.", text, INT_MAX);
      return -1;
    }
    *code = text[0] == 'A' ? 2 : 1;
    *seconds = (int)v;
    return 1;
  }
  std::vector<std::string> words = quoted_words(text);
  size_t i = 0;
  if (words.empty()) {
    CFL_F("[CFL-00334] Invalid ExpiresTime. Unrecognized <base> (%s).", text);
    return -1;
  }
  // Only the first letter decides. An empty quoted word reads as a NUL here and falls through to
  // the unrecognized base message.
  char b = (char)std::tolower((unsigned char)words[0][0]);
  int c;
  if (b == 'n' || b == 'a') {
    c = 2;
  } else if (b == 'm') {
    c = 1;
  } else {
    CFL_F("[CFL-00334] Invalid ExpiresTime. Unrecognized <base> (%s).", words[0].c_str());
    return -1;
  }
  i = 1;
  // A word starting with p, such as "plus", is optional and skipped.
  if (i < words.size() && std::tolower((unsigned char)words[i][0]) == 'p') i++;
  long long total = 0;
  // Takes number and unit in pairs and adds them up: "1 month 2 days" is 2592000 + 172800 =
  // 2764800. With no pair at all the total stays 0, which is accepted.
  while (i < words.size()) {
    const std::string &num = words[i++];
    bool digits = !num.empty();
    for (char ch : num)
      if (!std::isdigit((unsigned char)ch)) digits = false;
    if (!digits) {
      CFL_F("[CFL-00335] Invalid ExpiresTime. <num> (%s) must be numeric.", num.c_str());
      return -1;
    }
    if (i >= words.size()) {
      CFL_F("[CFL-00336] Invalid ExpiresTime. <type> is missing.");
      return -1;
    }
    const std::string &unit = words[i++];
    char u0 = (char)std::tolower((unsigned char)unit[0]);
    char u1 = unit.size() > 1 ? (char)std::tolower((unsigned char)unit[1]) : '\0';
    // Only m needs a second letter, to tell months from minutes, so a bare "m" is refused. A month
    // counts as 30 days and a year as 365.
    long long mult = u0 == 'y'                ? 31536000
                     : u0 == 'w'              ? 604800
                     : u0 == 'd'              ? 86400
                     : u0 == 'h'              ? 3600
                     : u0 == 's'              ? 1
                     : (u0 == 'm' && u1 == 'o') ? 2592000
                     : (u0 == 'm' && u1 == 'i') ? 60
                                                : 0;
    if (mult == 0) {
      CFL_F("[CFL-00337] Invalid ExpiresTime. Unrecognized <type> (%s).", unit.c_str());
      return -1;
    }
    // The total is kept in an int of the record: refuse what does not fit instead of wrapping.
    long long n = num.size() > 10 ? (long long)INT_MAX + 1 : std::strtoll(num.c_str(), nullptr, 10);
    // Cannot overflow 64 bits: n has at most 10 digits, the largest multiplier is 31536000, and
    // the test below keeps total within INT_MAX from one round to the next.
    total += n * mult;
    if (n > INT_MAX || total > INT_MAX) {
      CFL_F("[CFL-00606] Invalid ExpiresTime (%s). The maximum number of seconds is %d.", text, INT_MAX);
      return -1;
    }
  }
  *code = c;
  *seconds = (int)total;
  return 1;
}

// Adds a slash only where root lacks one: "/srv" and "a.pem" give "/srv/a.pem". An empty root
// gives "/a.pem".
std::string cfl_joined_path(const char *root, const char *path) {
  std::string full = root;
  if (full.empty() || full.back() != '/') full.push_back('/');
  return full += path;
}

// Rewrites path in place, and an absolute path is left as it is. width is the size of path with
// its NUL, so "/srv/a.pem" needs 11; when the result does not fit, path stays unchanged and the
// result is -1.
int server_root_relative(const char *root, char *path, size_t width) {
  if (path[0] == '/') return 1;
  // Built in a string of its own first, since path is both an input and the destination.
  const std::string full = cfl_joined_path(root, path);
  if (width == 0 || full.size() > width - 1) return -1;
  std::memcpy(path, full.c_str(), full.size() + 1);
  return 1;
}

namespace {
std::string trim_blanks(const char *s) {
  while (*s == ' ' || *s == '\t') s++;
  size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) n--;
  return std::string(s, n);
}
}  // namespace

// The name must exist in the user database of the machine that runs the check. The name is stored,
// not its id, and field needs 32 bytes.
int user_check(char *field, const char *name) {
  std::string n = trim_blanks(name);
  if (n.empty() || n.size() > 31 || getpwnam(n.c_str()) == nullptr) return -1;
  std::memcpy(field, n.c_str(), n.size() + 1);
  return 1;
}

// The same rules as user_check, looked up in the group database.
int group_check(char *field, const char *name) {
  std::string n = trim_blanks(name);
  if (n.empty() || n.size() > 31 || getgrnam(n.c_str()) == nullptr) return -1;
  std::memcpy(field, n.c_str(), n.size() + 1);
  return 1;
}

// Cuts a long value to width - 1 characters instead of refusing it; a width of 0 writes nothing.
int admin_check(char *field, size_t width, const char *value) {
  size_t n = std::strlen(value);
  if (width == 0) return 1;
  if (n > width - 1) n = width - 1;
  std::memcpy(field, value, n);
  field[n] = '\0';
  return 1;
}

int log_format_check(const char *) { return 1; }

// userdir_check lives with the record-filling parsers (it writes a userdir_info_t); the word
// splitter it shares with expirestime_check is exported here.
std::vector<std::string> cfl_quoted_words(const char *text) { return quoted_words(text); }
