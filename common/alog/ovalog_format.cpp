// The access-log format language: a format text with %-directives expanded for one request into
// a growing log message (96-byte header, then text, always NUL-terminated).
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/time.h>

#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "http_hdr.h"
#include "ovalog.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovlog.h"
#include "ovmem.h"
#include "skbuf.h"

// Expands an access-log format into a log message. make_logmsg has convert_format_string walk the
// format, which copies plain runs, resolves backslash pairs and hands each % to
// parse_htlog_directive; that tests status conditions, reads the {argument} and calls the item
// function listed here under the directive letter. Item functions append through put_htlog_str,
// which may move the message, hence the header_t ** passed down the chain; a negative result stops
// the expansion. Request items read the record behind rhp, while reply items read the globals
// below, which must be set beforehand. init_directive_table has to run first, since a letter
// without a function prints nothing.
log_item_list log_directive_table[256];
ovalog_variant_t ovalog_variant = OVALOG_HANDLER;

// Index that log_ssl_info hands to _ovalog_get_kivc to find the client's connection; -1 until
// set_gv_ind_for_fieldvalue or another writer sets it.
int gv_ind = -1;
// Status of the reply: printed by log_status, compared with the numbers in conditional directives,
// and deciding whether a zero body length prints as 0 or as a dash.
int gv_http_status = 0;
int gv_http_scheme = 0;
// Message of the reply being logged. While it is null, the body length, reply header, ZSV and
// compression items print a dash.
header_t *gv_ohp = nullptr;
// Message whose text area holds an SKBUF of notes, read by log_note; null means there are no
// notes.
header_t *gv_notes = nullptr;
int gv_svgi = -1;
int gv_diri = -1;
// Body sizes before and after compression. If either is zero, log_compression prints a dash, which
// also keeps it from dividing by zero.
int64_t gv_compress_inbytes = 0;
int64_t gv_compress_outbytes = 0;
int64_t request_byte = 0;
int64_t response_byte = 0;
int64_t content_length64 = 0;
// Nonzero makes content_length64 override the length held in the reply's own header.
int content_length64_valid = 0;
const char *response_source = nullptr;

void log_set_request_byte(int64_t n) { request_byte = n; }
void log_set_response_byte(int64_t n) { response_byte = n; }
// A nonzero clear still stores len but marks it invalid, so log_response_body_byte goes back to
// the reply header's length.
void log_set_content_length64(int64_t len, int clear) {
  content_length64 = len;
  content_length64_valid = clear ? 0 : 1;
}
// Keeps the pointer, not a copy, so the string must stay alive until the message has been built.
void log_set_response_source(const char *source) { response_source = source; }
void set_gv_ind_for_fieldvalue(int clii) { gv_ind = clii; }

namespace {

char *msg_text(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

// Text at an offset of the request record; null when absent.
const char *rq_str(const http_hdr *hh, int32_t off) {
  // Offset 0 is the start of the record itself, so it can't be text and serves as the absent mark.
  // Callers run strlen on the result, so the stored text has to be NUL-terminated.
  if (hh == nullptr || off <= 0) return nullptr;
  return reinterpret_cast<const char *>(hh) + off;
}

// Appends text as it is, without escaping control bytes, and returns the number of characters
// added rather than the offset put_htlog_str gives. The string must not be null; an empty one adds
// nothing.
int put_str(header_t **log_hpp, const char *s) {
  if (*s == '\0') return 0;
  const int len = static_cast<int>(strlen(s));
  return put_htlog_str(log_hpp, s, len) < 0 ? -1 : len;
}

int put_dash(header_t **log_hpp) { return put_htlog_str(log_hpp, "-", 1) < 0 ? -1 : 1; }

__attribute__((format(printf, 2, 3))) int put_fmt_int(header_t **log_hpp, const char *fmt, ...) {
  // vsnprintf returns the full length even when it cuts the text, and that length is passed on as
  // the byte count. A format used here must therefore stay under 32 characters; a 64-bit decimal
  // needs 20 at most.
  char buf[32];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return put_htlog_str(log_hpp, buf, n) < 0 ? -1 : n;
}

// Text that comes from the client (request line, headers, cookies, notes a filter copied from
// the request) may carry control bytes; written raw they would forge or break log lines, so
// every control byte but tab is written as \xhh.
bool needs_escape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Appends clean stretches in one go and replaces each control byte between them. For "ab", a line
// feed and "cd" (len 5) it writes ab, \x0a and cd and returns 2 + 4 + 2 = 8.
int put_client_bytes(header_t **log_hpp, const char *s, size_t len) {
  int total = 0;
  size_t run = 0;
  // Runs one step past the last byte so that the final clean stretch is flushed by the same code;
  // s[len] itself isn't read, so the input needs no terminator.
  for (size_t i = 0; i <= len; i++) {
    const bool end = i == len;
    if (!end && !needs_escape(static_cast<unsigned char>(s[i]))) continue;
    const size_t n = i - run;
    // An empty stretch must be skipped: put_htlog_str takes length 0 as "use strlen", which would
    // append the rest of the text unescaped.
    if (n > 0) {
      if (put_htlog_str(log_hpp, s + run, static_cast<int>(n)) < 0) return -1;
      total += static_cast<int>(n);
    }
    if (end) break;
    char esc[5];
    snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[i]));
    if (put_htlog_str(log_hpp, esc, 4) < 0) return -1;
    total += 4;
    run = i + 1;
  }
  return total;
}

int put_client_str(header_t **log_hpp, const char *s) { return put_client_bytes(log_hpp, s, strlen(s)); }

// Client text, or "-" when absent or empty.
int put_client_or_dash(header_t **log_hpp, const char *s) {
  if (s == nullptr || *s == '\0') return put_dash(log_hpp);
  return put_client_str(log_hpp, s);
}

// Client text, or "-" when absent (an empty value prints nothing).
int put_client_opt(header_t **log_hpp, const char *s) {
  if (s == nullptr) return put_dash(log_hpp);
  return put_client_str(log_hpp, s);
}

// Local minus UTC in minutes, from the broken-down times of the same instant.
int utc_offset_minutes(const struct tm &lt, const struct tm &gt) {
  // Across New Year the day numbers are far apart although the dates are neighbours, so a large
  // gap is turned into one day the other way. Local 01:30 on 1 January against 20:00 UTC on 31
  // December gives 0 - 364, corrected to 1, and then 30 + (24 + 1 - 20) * 60 - 0 = 330 minutes.
  int days = lt.tm_yday - gt.tm_yday;
  if (days < -1)
    days = 1;
  else if (days >= 2)
    days = -1;
  return lt.tm_min + (days * 24 + lt.tm_hour - gt.tm_hour) * 60 - gt.tm_min;
}

// ------------------------------------------------------------------------------------------------
// Item functions.

int log_remote_address(header_t **log_hpp, header_t *rhp, const char *) {
  // A null rhp means there is no request to read, which includes the body pieces
  // convert_format_string turns into null. request_of must not be reached in that case.
  if (rhp == nullptr) return put_dash(log_hpp);
  const http_hdr *hh = request_of(rhp);
  return put_str(log_hpp, hh->remote_sa.addrstr);
}

int log_local_address(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_dash(log_hpp);
  const http_hdr *hh = request_of(rhp);
  return put_str(log_hpp, hh->local_sa.addrstr);
}

// The reply's body length: clen is the low half and txclii the high half of a 64-bit count, so a
// body of 2 GiB or more is no negative number.
int64_t reply_body_length(const header_t *hp) {
  // A negative high half means clen alone is the length. Otherwise both halves go through uint32_t
  // so that the low half isn't sign-extended over the high one: high 0 with low bits 0x80000000
  // gives 2147483648, and high 1 with low 0 gives 4294967296.
  if (hp->txclii < 0) return hp->clen;
  return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(hp->txclii)) << 32 |
                              static_cast<uint32_t>(hp->clen));
}

int log_response_body_byte(header_t **log_hpp, header_t *, const char *) {
  if (gv_ohp == nullptr) return put_dash(log_hpp);
  const int64_t len = content_length64_valid ? content_length64 : reply_body_length(gv_ohp);
  // With status 200 an empty body prints as 0; with other statuses a length of zero or less prints
  // as a dash.
  if (gv_http_status == 200) return put_fmt_int(log_hpp, "%lld", static_cast<long long>(len));
  if (len <= 0) return put_dash(log_hpp);
  return put_fmt_int(log_hpp, "%lld", static_cast<long long>(len));
}

int log_response_source(header_t **log_hpp, header_t *, const char *) {
  if (response_source == nullptr || *response_source == '\0') return put_dash(log_hpp);
  return put_str(log_hpp, response_source);
}

// Value of one cookie of a Cookie header (a copy is parsed; the request stays as it is).
int log_cookie(header_t **log_hpp, header_t *rhp, const char *arg) {
  const char *hdr = rhp != nullptr ? get_http_hdrin(rhp, "Cookie") : nullptr;
  if (hdr == nullptr || *arg == '\0') return put_dash(log_hpp);
  const size_t arglen = strlen(arg);
  const char *p = hdr;
  // One round handles one name and its value. For sid in the header a=1; sid="x y" the first round
  // reads a, finds no match and stops at the semicolon; the second reads sid and logs x y. The
  // first cookie with the name decides the result, even when its value is empty.
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t' || *p == ';' || *p == ',') p++;
    if (*p == '\0') break;
    const char *name = p;
    while (*p != '\0' && *p != '=' && *p != ';' && *p != ',' && *p != ' ' && *p != '\t') p++;
    const size_t namelen = static_cast<size_t>(p - name);
    while (*p == ' ' || *p == '\t') p++;
    // The lengths are compared first so that a name which merely begins with the argument doesn't
    // match. Case is ignored.
    const bool match = namelen == arglen && strncasecmp(name, arg, arglen) == 0;
    if (*p != '=') {
      // A name without '=': for the cookie asked for there is no value; skip anything else.
      if (match) return put_dash(log_hpp);
      while (*p != '\0' && *p != ';' && *p != ',') p++;
      continue;
    }
    p++;
    while (*p == ' ' || *p == '\t') p++;
    const char *val;
    size_t vlen;
    // Inside quotes a semicolon, comma or space belongs to the value, and the quotes are left out.
    // If the closing quote is missing, the value runs to the end of the header.
    if (*p == '"') {
      val = ++p;
      while (*p != '\0' && *p != '"') p++;
      vlen = static_cast<size_t>(p - val);
      if (*p == '"') p++;
      while (*p != '\0' && *p != ';' && *p != ',') p++;
    } else {
      val = p;
      while (*p != '\0' && *p != ';' && *p != ',') p++;
      vlen = static_cast<size_t>(p - val);
      while (vlen > 0 && (val[vlen - 1] == ' ' || val[vlen - 1] == '\t')) vlen--;
    }
    if (match) {
      if (vlen == 0) return put_dash(log_hpp);
      return put_client_bytes(log_hpp, val, vlen);
    }
  }
  return put_dash(log_hpp);
}

int log_request_time_ex(header_t **log_hpp, header_t *, const char *arg) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const time_t sec = tv.tv_sec;
  struct tm lt, gt;
  localtime_r(&sec, &lt);
  char buf[512];
  int n;
  if (*arg != '\0') {
    // The time format is the administrator's, from the log's format directive; strftime reads
    // no arguments, so an unchecked format cannot reach past them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    n = static_cast<int>(strftime(buf, sizeof buf, arg, &lt));
#pragma GCC diagnostic pop
  } else {
    // UTC is needed just for the offset in the default layout. The sign is printed apart from the
    // magnitude so that hours and minutes both come from a positive number: -210 prints as -0330.
    gmtime_r(&sec, &gt);
    int off = utc_offset_minutes(lt, gt);
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n = snprintf(buf, sizeof buf, "[%02d/%s/%d:%02d:%02d:%02d.%03u %c%.2d%.2d]", lt.tm_mday, month_snames[lt.tm_mon],
                 lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec, static_cast<unsigned>(tv.tv_usec / 1000), sign,
                 off / 60, off % 60);
  }
  // strftime returns 0 when the result doesn't fit or is empty, and buf then can't be relied on,
  // so the item adds nothing.
  if (n <= 0) return 0;
  return put_htlog_str(log_hpp, buf, n) < 0 ? -1 : n;
}

int log_request_duration_ex(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_htlog_str(log_hpp, "0", 1) < 0 ? -1 : 1;
  const http_hdr *hh = request_of(rhp);
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Elapsed milliseconds since the request's start time. The microsecond part may be negative and
  // then borrows from the seconds: from 10.900000 to 12.100000 it is 2 * 1000 + (100000 - 900000)
  // / 1000 = 1200.
  const long long ms = (static_cast<long long>(now.tv_sec) - hh->rqtimeval.tv_sec) * 1000 +
                       (static_cast<long long>(now.tv_usec) - hh->rqtimeval.tv_usec) / 1000;
  return put_fmt_int(log_hpp, "%d", static_cast<int>(ms));
}

int log_env_var(header_t **log_hpp, header_t *, const char *arg) {
  const char *v = *arg != '\0' ? getenv(arg) : nullptr;
  if (v == nullptr) return put_dash(log_hpp);
  return put_client_str(log_hpp, v);
}

int log_tmp_noval(header_t **log_hpp, header_t *, const char *) { return put_dash(log_hpp); }

int log_global_unique_id(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_htlog_str(log_hpp, "0", 1) < 0 ? -1 : 1;
  char buf[24];
  // Both numbers are padded to eight hex digits, so the result has a fixed 16 characters: clid 26
  // and seqno 255 give 0000001A000000FF.
  const int n = snprintf(buf, sizeof buf, "%08X%08X", static_cast<unsigned>(rhp->clid), static_cast<unsigned>(rhp->seqno));
  return put_htlog_str(log_hpp, buf, n) < 0 ? -1 : n;
}

int log_request_protocol(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_dash(log_hpp);
  const http_hdr *hh = request_of(rhp);
  char buf[32];
  // The major version sits in the upper 16 bits of protono and the minor in the lower 16, so
  // 0x10001 prints as HTTP/1.1.
  const int n = snprintf(buf, sizeof buf, "HTTP/%01d.%01d", (hh->protono >> 16) & 0xffff, hh->protono & 0xffff);
  return put_htlog_str(log_hpp, buf, n) < 0 ? -1 : n;
}

int log_header_in(header_t **log_hpp, header_t *rhp, const char *arg) {
  if (rhp == nullptr) return put_dash(log_hpp);
  return put_client_opt(log_hpp, get_http_hdrin(rhp, arg));
}

int log_request_bytes(header_t **log_hpp, header_t *, const char *) {
  const int64_t n = request_byte;
  request_byte = 0;
  if (n == 0) return put_dash(log_hpp);
  return put_fmt_int(log_hpp, "%lld", static_cast<long long>(n));
}

int log_response_bytes(header_t **log_hpp, header_t *, const char *) {
  const int64_t n = response_byte;
  response_byte = 0;
  if (n == 0) return put_dash(log_hpp);
  return put_fmt_int(log_hpp, "%lld", static_cast<long long>(n));
}

// Replies relayed from a Java-engine connection (and compressed replies) carry type 11, with
// that connection's id and request sequence number in clid and seqno.
int log_zsv_identifier(header_t **log_hpp, header_t *, const char *arg) {
  // For other reply types clid and seqno don't have this meaning, so the type is checked before
  // either is printed.
  if (gv_ohp == nullptr || gv_ohp->type != 11) return put_dash(log_hpp);
  if (strcmp(arg, "ZSVCid") == 0) return put_fmt_int(log_hpp, "%d", gv_ohp->clid);
  if (strcmp(arg, "ZSVReqSeq") == 0) return put_fmt_int(log_hpp, "%d", gv_ohp->seqno);
  return put_dash(log_hpp);
}

int log_request_method(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_dash(log_hpp);
  const http_hdr *hh = request_of(rhp);
  return put_str(log_hpp, get_method_name(hh->method));
}

int log_note(header_t **log_hpp, header_t *, const char *arg) {
  if (gv_notes == nullptr) return put_dash(log_hpp);
  char key[256];
  size_t i = 0;
  // The name is lowercased before the lookup, so %{Foo}n and %{foo}n ask for the same key. Names
  // beyond 255 characters are cut to fit.
  for (; arg[i] != '\0' && i < sizeof key - 1; i++) key[i] = static_cast<char>(tolower(static_cast<unsigned char>(arg[i])));
  key[i] = '\0';
  const char *v = skbgetnth(reinterpret_cast<SKBUF *>(gv_notes + 1), key, 0);
  if (v == nullptr) return put_dash(log_hpp);
  return put_client_str(log_hpp, v);
}

// A header line of the reply: scanned from the second line up to the empty line or the end of
// the header block (svci.len - clen bytes).
int log_header_out(header_t **log_hpp, header_t *, const char *arg) {
  if (gv_ohp == nullptr || *arg == '\0') return put_dash(log_hpp);
  const char *text = msg_text(gv_ohp);
  // The empty line ends the head. The body length says nothing of where: a static reply's message
  // is its head alone, its body (of any size) counted but sent from the file.
  const int hdr_end = gv_ohp->svci.len;
  if (hdr_end <= 0) return put_dash(log_hpp);
  const size_t arglen = strlen(arg);
  const char *end = text + hdr_end;
  // Steps over the status line so that it can't be taken for a header.
  const char *line = static_cast<const char *>(memchr(text, '\n', static_cast<size_t>(hdr_end)));
  if (line == nullptr) return put_dash(log_hpp);
  line++;
  while (line < end) {
    const char *nl = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (nl == nullptr) break;
    if (nl == line || (nl == line + 1 && line[0] == '\r')) break;  // the empty line ends the block
    // The length test guarantees that line[arglen] lies before the line feed, and the colon test
    // rejects longer names: Content doesn't match Content-Type: text/html. The first matching line
    // is used.
    if (static_cast<size_t>(nl - line) > arglen && strncasecmp(line, arg, arglen) == 0 && line[arglen] == ':') {
      const char *v = line + arglen + 1;
      while (v < nl && (*v == ' ' || *v == '\t')) v++;
      const char *vend = nl;  // the value stops before the line's CR LF
      if (vend > v && vend[-1] == '\r') vend--;
      return put_client_bytes(log_hpp, v, static_cast<size_t>(vend - v));
    }
    line = nl + 1;
  }
  return put_dash(log_hpp);
}

int log_server_port(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_htlog_str(log_hpp, "0", 1) < 0 ? -1 : 1;
  const http_hdr *hh = request_of(rhp);
  // A port given in the request's URI takes precedence over the port the connection was accepted
  // on.
  const int port = hh->uri[KIVP_URI_PORT] > 0 ? hh->uri[KIVP_URI_PORT] : hh->local_sa.port;
  return put_fmt_int(log_hpp, "%d", port);
}

int log_request_query(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return 0;
  const http_hdr *hh = request_of(rhp);
  // The original query is preferred and the current one is the fallback. Without either the item
  // prints nothing, not even a dash, so that %U%q forms a URI without a stray mark.
  const char *q = rq_str(hh, hh->orig_uri[2]);
  if (q == nullptr) q = rq_str(hh, hh->uri[KIVP_URI_QUERY]);
  if (q == nullptr) return 0;
  if (put_htlog_str(log_hpp, "?", 1) < 0) return -1;
  const int n = put_client_str(log_hpp, q);
  return n < 0 ? -1 : n + 1;
}

int log_original_request_line(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_dash(log_hpp);
  const http_hdr *hh = request_of(rhp);
  const char *line = rq_str(hh, hh->orig_rqline);
  if (line == nullptr) line = rq_str(hh, hh->rqline);
  return put_client_opt(log_hpp, line);
}

int log_request_line(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_dash(log_hpp);
  const http_hdr *hh = request_of(rhp);
  return put_client_opt(log_hpp, rq_str(hh, hh->rqline));
}

int log_status(header_t **log_hpp, header_t *, const char *) { return put_fmt_int(log_hpp, "%d", gv_http_status); }

int log_scheme(header_t **log_hpp, header_t *, const char *) {
  // The scheme flag counts just in the OVALOG_HANDLER variant; other variants log http whatever
  // its value.
  if (ovalog_variant == OVALOG_HANDLER && gv_http_scheme != 0) return put_str(log_hpp, "https");
  return put_str(log_hpp, "http");
}

// The t text is cached for the clock second, the zone tzset last read (a program that changes
// TZ and calls tzset sees the new offset at once) and the argument format.
char t_cache[512];
int t_cache_len = 0;
// Starts at -1 so that the first call doesn't match the cache and formats the text.
time_t t_cache_clock = -1;
long t_cache_zone = 0;
char t_cache_arg[256];

int log_request_time(header_t **log_hpp, header_t *, const char *arg) {
  const time_t clk = ovlog_clock();
  // The text is rebuilt when the second, the zone or the argument differs. Two %t directives with
  // different arguments in one format therefore evict each other and are formatted again for each
  // message.
  if (clk != t_cache_clock || timezone != t_cache_zone || strcmp(arg, t_cache_arg) != 0) {
    const time_t now = clk;
    struct tm lt;
    localtime_r(&now, &lt);
    int n;
    if (*arg != '\0') {
      // Administrator's format, as in log_request_time_ex: strftime reads no arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      n = static_cast<int>(strftime(t_cache, sizeof t_cache, arg, &lt));
#pragma GCC diagnostic pop
    } else {
      struct tm gt;
      gmtime_r(&now, &gt);
      int off = utc_offset_minutes(lt, gt);
      const char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      n = snprintf(t_cache, sizeof t_cache, "[%02d/%s/%d:%02d:%02d:%02d %c%.2d%.2d]", lt.tm_mday,
                   month_snames[lt.tm_mon], lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec, sign, off / 60,
                   off % 60);
    }
    // A result that is empty or doesn't fit is cached as length 0. The check before the append
    // must stay, because put_htlog_str would read a zero length as "use strlen".
    t_cache_len = n > 0 ? n : 0;
    t_cache_clock = clk;
    t_cache_zone = timezone;
    snprintf(t_cache_arg, sizeof t_cache_arg, "%s", arg);
  }
  if (t_cache_len == 0) return 0;
  return put_htlog_str(log_hpp, t_cache, t_cache_len) < 0 ? -1 : t_cache_len;
}

int log_request_duration(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_dash(log_hpp);
  const http_hdr *hh = request_of(rhp);
  // Whole seconds by the logging clock; log_request_duration_ex gives milliseconds from
  // gettimeofday instead.
  return put_fmt_int(log_hpp, "%d", static_cast<int>(ovlog_clock() - hh->rqtime));
}

int log_remote_user(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_dash(log_hpp);
  const http_hdr *hh = request_of(rhp);
  return put_client_or_dash(log_hpp, rq_str(hh, hh->uri[KIVP_URI_USER]));
}

int log_request_uri(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return 0;
  const http_hdr *hh = request_of(rhp);
  // Path and parameters fall back from the original to the current value independently of each
  // other, and are joined again with the semicolon that separated them. A missing part adds
  // nothing.
  const char *path = rq_str(hh, hh->orig_uri[0]);
  if (path == nullptr) path = rq_str(hh, hh->uri[KIVP_URI_PATH]);
  int total = 0;
  if (path != nullptr) {
    const int n = put_client_str(log_hpp, path);
    if (n < 0) return -1;
    total += n;
  }
  const char *params = rq_str(hh, hh->orig_uri[1]);
  if (params == nullptr) params = rq_str(hh, hh->uri[KIVP_URI_PATH_PARAMS]);
  if (params != nullptr) {
    if (put_htlog_str(log_hpp, ";", 1) < 0) return -1;
    const int n = put_client_str(log_hpp, params);
    if (n < 0) return -1;
    total += n + 1;
  }
  return total;
}

int log_virtual_host(header_t **log_hpp, header_t *rhp, const char *) {
  if (rhp == nullptr) return put_dash(log_hpp);
  const http_hdr *hh = request_of(rhp);
  return put_client_opt(log_hpp, rq_str(hh, hh->shdr[KIVP_SHDR_HOST]));
}

// Maps the version numbers OpenSSL reports to names. Versions outside the list, DTLS among them,
// come out as a question mark.
const char *ssl_protocol_name(int version) {
  switch (version) {
    case 0x0002: return "SSLv2";
    case 0x0300: return "SSLv3";
    case 0x0301: return "TLSv1";
    case 0x0302: return "TLSv1.1";
    case 0x0303: return "TLSv1.2";
    case 0x0304: return "TLSv1.3";
    default: return "?";
  }
}

int log_ssl_info(header_t **log_hpp, header_t *, const char *arg) {
  if (ovalog_variant != OVALOG_HANDLER) return 0;
  // The lookup is a function pointer that may be unset. A missing connection, a connection without
  // the TLS bit or one without an SSL object prints a dash.
  kivc_t *c = _ovalog_get_kivc != nullptr ? _ovalog_get_kivc(gv_ind) : nullptr;
  if (c == nullptr || (c->clitype & KIVC_CLITYPE_TLS) == 0 || c->ssl == nullptr) return put_dash(log_hpp);
  SSL *ssl = c->ssl;
  if (strcmp(arg, "ssl_cipher") == 0) {
    // No cipher is set before one has been negotiated, hence the question mark instead of a null
    // name.
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    const char *name = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : nullptr;
    return put_str(log_hpp, name != nullptr && *name != '\0' ? name : "?");
  }
  if (strcmp(arg, "ssl_protocol") == 0) {
    // The session carries the negotiated version; the connection's own field is the method's
    // range until the handshake ends.
    const SSL_SESSION *sess = SSL_get_session(ssl);
    const int version = sess != nullptr ? SSL_SESSION_get_protocol_version(sess) : SSL_version(ssl);
    return put_str(log_hpp, ssl_protocol_name(version));
  }
  return put_str(log_hpp, "?");
}

int log_compression(header_t **log_hpp, header_t *, const char *) {
  if (ovalog_variant == OVALOG_NORTLIB) return put_dash(log_hpp);
  if (gv_ohp == nullptr || !(gv_http_status == 200 || reply_body_length(gv_ohp) > 0) || gv_compress_inbytes == 0 ||
      gv_compress_outbytes == 0)
    return put_dash(log_hpp);
  // Share of the input saved, with the fraction dropped. 1000 bytes in and 250 out give 750 / 1000
  // * 100 = 75, logged as 250//1000(75%). Output larger than the input gives a negative
  // percentage.
  const int saving = static_cast<int>(static_cast<double>(gv_compress_inbytes - gv_compress_outbytes) /
                                      static_cast<double>(gv_compress_inbytes) * 100);
  char buf[80];
  const int n = snprintf(buf, sizeof buf, "%lld//%lld(%d%%)", static_cast<long long>(gv_compress_outbytes),
                         static_cast<long long>(gv_compress_inbytes), saving);
  return put_htlog_str(log_hpp, buf, n) < 0 ? -1 : n;
}

int log_remote_logname(header_t **log_hpp, header_t *, const char *) { return put_dash(log_hpp); }

}  // namespace

void init_directive_table() {
  memset(log_directive_table, 0, sizeof log_directive_table);
  static const log_item_list rows[] = {
      {'a', log_remote_address},
      {'A', log_local_address},
      {'b', log_response_body_byte},
      {'c', log_response_source},
      {'C', log_cookie},
      {'d', log_request_time_ex},
      {'D', log_request_duration_ex},
      {'e', log_env_var},
      {'f', log_tmp_noval},
      {'g', log_global_unique_id},
      {'h', log_remote_address},
      {'H', log_request_protocol},
      {'i', log_header_in},
      {'I', log_request_bytes},
      {'J', log_zsv_identifier},
      {'l', log_remote_logname},
      {'m', log_request_method},
      {'n', log_note},
      {'o', log_header_out},
      {'O', log_response_bytes},
      {'p', log_server_port},
      {'q', log_request_query},
      {'r', log_original_request_line},
      {'R', log_request_line},
      {'s', log_status},
      {'S', log_scheme},
      {'t', log_request_time},
      {'T', log_request_duration},
      {'u', log_remote_user},
      {'U', log_request_uri},
      {'v', log_virtual_host},
      {'x', log_ssl_info},
      {'z', log_compression},
  };
  // Rows are placed by character code, so their order is free, but a second row for the same
  // letter would replace the first.
  for (const log_item_list &row : rows) log_directive_table[row.ch] = row;
}

// Appends dlen bytes at the end of the text and returns the offset where they start, or -1. That
// offset can be 0, so callers must test for a negative value. A dlen of 0 means the whole
// NUL-terminated string. When the message grows, *log_hpp is replaced: older copies of the pointer
// become invalid, and data must not point into the message itself.
int put_htlog_str(header_t **log_hpp, const char *data, int dlen) {
  if (log_hpp == nullptr || *log_hpp == nullptr || data == nullptr || dlen < 0) return -1;
  if (dlen == 0) dlen = static_cast<int>(strlen(data));
  header_t *hp = *log_hpp;
  const int off = hp->svci.len;
  const int newlen = off + dlen;
  // asize is compared with the text plus its NUL, without the header. The allocation does have to
  // hold the header, so OVALOG_GROW_BLOCK must exceed OVALOG_GROW_ASIZE by at least the header's
  // size. The spare room lets later short appends go without another realloc.
  if (hp->asize < newlen + 1) {
    const size_t size = static_cast<size_t>(newlen) + OVALOG_GROW_BLOCK;
    header_t *np = static_cast<header_t *>(OVMEM_REALLOC(hp, size, "accesslog", OVMEM_ACCESSLOG));
    if (np == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00129] Failed to allocate a buffer (realloc). size=%d http_log.c:1090",
            static_cast<int>(size));
      // *log_hpp and the recorded length are left as they were.
      return -1;
    }
    np->asize = newlen + OVALOG_GROW_ASIZE;
    *log_hpp = hp = np;
  }
  char *text = msg_text(hp);
  memcpy(text + off, data, static_cast<size_t>(dlen));
  text[newlen] = '\0';
  hp->svci.len = newlen;
  return off;
}

// Handles one directive and leaves *sa behind it. Returns the item function's result, 0 for an
// unknown letter, or -1 on failure.
int parse_htlog_directive(const char **sa, header_t **log_hpp, header_t *rhp) {
  const char *s = *sa + 1;  // past the '%'
  if (*s == '%') {
    *sa = s + 1;
    return put_htlog_str(log_hpp, "%", 1) < 0 ? -1 : 1;
  }
  log_format_item item;
  item.arg[0] = '\0';
  // -1 means no status was given, 0 that none has matched so far, and 1 that one has. Just the
  // value 0 suppresses the item.
  item.condition = -1;
  item.condition_equal = 1;
  for (;;) {
    const char c = *s;
    if (c == '\0') {
      *sa = s;
      // The format ended before a directive letter came. This fails the whole expansion, so a
      // format ending in a lone % yields no log line.
      return -1;
    }
    if (c == '!') {
      item.condition_equal = !item.condition_equal;
      s++;
    } else if (c == ',') {
      item.condition_equal = 1;
      s++;
    } else if (c == '<' || c == '>') {
      // Accepted in the syntax but without effect on what is logged.
      s++;
    } else if (c >= '0' && c <= '9') {
      long n = 0;
      while (*s >= '0' && *s <= '9') {
        // Stops adding digits once the number reaches 100000, so a long digit string can't
        // overflow; the remaining digits are still consumed.
        if (n < 100000) n = n * 10 + (*s - '0');
        s++;
      }
      // A match is final, so a list works as "one of these". For %400,501{User-Agent}i and status
      // 501, 400 sets the condition to 0 and 501 sets it to 1; with status 200 it stays 0 and a
      // dash is printed. The number 0 is ignored.
      if (n != 0 && item.condition != 1) {
        const bool hit = item.condition_equal ? n == gv_http_status : n != gv_http_status;
        item.condition = hit ? 1 : 0;
      }
    } else if (c == '{') {
      const char *start = s + 1;
      const char *close = strchr(start, '}');
      const char *stop = close != nullptr ? close : start + strlen(start);
      size_t len = static_cast<size_t>(stop - start);
      // An argument too long for the item is cut, keeping a byte for the NUL; reading still goes
      // on after the closing brace.
      if (len > sizeof item.arg - 1) len = sizeof item.arg - 1;
      memcpy(item.arg, start, len);
      item.arg[len] = '\0';
      if (close != nullptr) {
        s = close;
        while (*s == '}') s++;
      } else {
        // Without a closing brace the text after the '{' is read on as directive characters.
        s = start;
      }
    } else {
      *sa = s + 1;
      if (item.condition == 0) return put_dash(log_hpp);
      // The cast keeps a byte above 0x7f from becoming a negative index where char is signed.
      const item_key_func func = log_directive_table[static_cast<unsigned char>(c)].func;
      if (func == nullptr) return 0;
      return func(log_hpp, rhp, item.arg);
    }
  }
}

// Returns 0 on success and -1 on failure. Text appended before a failure stays in the message, so
// the caller must not take a nonempty message as a complete one.
int convert_format_string(header_t *rhp, const char *format, header_t **log_hpp) {
  if (format == nullptr || log_hpp == nullptr || *log_hpp == nullptr) return -1;
  // A request-body piece has the client's body bytes where a request record would be: read as
  // one, its offsets would be the client's numbers. It logs as no request.
  if (rhp != nullptr && (rhp->msgtype == HTTP_BODY_CONT || rhp->msgtype == HTTP_BODY_CONT_LAST)) rhp = nullptr;
  const char *s = format;
  while (*s != '\0') {
    if (*s == '\\') {
      // A backslash at the very end stands for itself.
      const char c = s[1];
      if (c == '\0') {
        if (put_htlog_str(log_hpp, "\\", 1) < 0) return -1;
        s++;
        continue;
      }
      // Apart from n and t the character stands for itself, so \% writes a percent sign without
      // starting a directive.
      const char out = c == 'n' ? '\n' : c == 't' ? '\t' : c;
      if (put_htlog_str(log_hpp, &out, 1) < 0) return -1;
      s += 2;
    } else if (*s == '%') {
      // parse_htlog_directive moves the position itself, past the directive letter, so nothing is
      // added to it here.
      if (parse_htlog_directive(&s, log_hpp, rhp) < 0) return -1;
    } else {
      const char *run = s;
      while (*s != '\0' && *s != '\\' && *s != '%') s++;
      if (put_htlog_str(log_hpp, run, static_cast<int>(s - run)) < 0) return -1;
    }
  }
  return 0;
}

// Builds one complete line, ending in a line feed, and returns the length of the message's text or
// -1. The length includes text that was already in the message before the call.
int make_logmsg(header_t *rhp, const char *format, header_t **log_hpp, int errlog) {
  if (convert_format_string(rhp, format, log_hpp) < 0) return -1;
  // With tracing on, access-log lines end in the request's sequence number in hex, or 0 without a
  // request. convert_format_string cleared just its own copy of rhp, so a body piece still shows
  // its number here.
  if (errlog == 0 && _shmc.node != nullptr && _shmc.node->trace_accesslog) {
    char buf[24];
    const int n = rhp != nullptr ? snprintf(buf, sizeof buf, " %x", static_cast<unsigned>(rhp->seqno))
                                 : snprintf(buf, sizeof buf, " 0");
    if (put_htlog_str(log_hpp, buf, n) < 0) return -1;
  }
  if (put_htlog_str(log_hpp, "\n", 1) < 0) return -1;
  // Read through *log_hpp because the appends above may have moved the message.
  return (*log_hpp)->svci.len;
}
