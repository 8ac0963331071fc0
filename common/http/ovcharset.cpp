// Request-line charset conversion (CheckURL, CheckURLFrom, CheckURLTo).
#include "ovcharset.h"

#include <cstring>

#include "ovconfig.h"
#include "ovlog.h"

// Converts the non-ASCII part of a request line's path from one charset to another and writes it
// back as escapes. init_checkurl opens a conversion handle for the node and for the virtual hosts
// that ask for one, and files it in this table under its pair of charset names.
// convert_request_line_charset looks the handle up by the same names; a pair not opened beforehand
// is reported as -2, not opened on demand. Bytes are gathered in input_area, converted into
// output_area and assembled in the caller's buffer, so successive calls share the handles and both
// areas.
check_url_t checkurl_iconv[CHECKURL_ICONV_MAX];
int checkurl_iconv_cnt = 0;

namespace {

// Static so that a request costs no allocation; only the event-loop thread converts.
char input_area[CHECKURL_WORK_SIZE];
char output_area[CHECKURL_WORK_SIZE];
constexpr size_t kOutputRoom = CHECKURL_WORK_SIZE - 1;

// Hosts that name the same pair share one handle, so a known pair counts as success without a
// second open.
int open_pair(const char *from, const char *to) {
  if (get_iconv_handle(from, to) != nullptr) return 0;
  apr_iconv_t handle = nullptr;
  // Room is tested first, so that no handle is opened that the table could not hold.
  // apr_iconv_open takes the target charset before the source, the reverse of this function's
  // order.
  if (checkurl_iconv_cnt >= CHECKURL_ICONV_MAX || apr_iconv_open(to, from, &handle) != 0) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[COM-00203] Failed to initialize charset conversion from %s to %s. ",
          from, to);
    return -1;
  }
  add_iconv_handle(from, to, handle);
  return 0;
}

// '?' and '#' end the range too, so a query string is passed on unconverted.
inline bool ends_uri(char c) { return c == ' ' || c == '\0' || c == '?' || c == '#'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte an escape at p (before end) encodes; -1 when the '%' is not followed by two hex digits.
int escape_value(const char *p, const char *end) {
  // Keeps p[1] and p[2] inside the line. "%E9" gives 14 * 16 + 9 = 233.
  if (end - p < 3) return -1;
  int hi = hexval(p[1]);
  int lo = hexval(p[2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

}  // namespace

// Returns 1 when the entry was added, 0 when the pair is already known and -1 when the table is
// full. In the last two cases the handle is not stored and stays with the caller.
int add_iconv_handle(const char *from, const char *to, apr_iconv_t handle) {
  if (get_iconv_handle(from, to) != nullptr) return 0;
  if (checkurl_iconv_cnt >= CHECKURL_ICONV_MAX) return -1;
  check_url_t &e = checkurl_iconv[checkurl_iconv_cnt];
  // strncpy adds no terminator when a name fills its count; the zeroed last byte of the field
  // supplies it.
  std::memset(&e, 0, sizeof e);
  std::strncpy(e.from, from, sizeof e.from - 1);
  std::strncpy(e.to, to, sizeof e.to - 1);
  e.handle = handle;
  ++checkurl_iconv_cnt;
  return 1;
}

apr_iconv_t get_iconv_handle(const char *from, const char *to) {
  for (int i = 0; i < checkurl_iconv_cnt; ++i) {
    const check_url_t &e = checkurl_iconv[i];
    if (std::strncmp(e.from, from, sizeof e.from) == 0 && std::strncmp(e.to, to, sizeof e.to) == 0) return e.handle;
  }
  return nullptr;
}

int init_checkurl() {
  const node_info_t *node = _shmc.node;
  if (node == nullptr) return 0;
  if (node->check_url > 0 && open_pair(node->check_url_from, node->check_url_to) < 0) return -1;
  for (int i = 0; i < node->vhost_count && _shmc.vhost != nullptr; ++i) {
    const vhost_info_t &vh = _shmc.vhost[i];
    if (vh.check_url > 0 && open_pair(vh.check_url_from, vh.check_url_to) < 0) return -1;
  }
  return 0;
}

// Returns 0 with the new line in dest, -2 when the pair has no handle or the path has nothing to
// convert, and -1 for malformed or oversized input or a failed conversion. dest is complete only
// on 0 and must not overlap line.
int convert_request_line_charset(const char *line, int len, char *dest, int dest_size, const char *from,
                                 const char *to) {
  apr_iconv_t handle = get_iconv_handle(from, to);
  if (handle == nullptr) return -2;
  if (line == nullptr || len <= 0 || dest == nullptr || dest_size <= 0) return -1;
  const char *end = line + len;
  if (const void *nul = std::memchr(line, '\0', static_cast<size_t>(len))) end = static_cast<const char *>(nul);

  const char *p = line;
  while (p < end && is_blank(*p)) ++p;
  if (p >= end) {
    ovlog_trace("convert_request_line_charset: no method found");
    return -1;
  }
  while (p < end && !is_blank(*p)) ++p;
  while (p < end && is_blank(*p)) ++p;
  if (p >= end) {
    ovlog_trace("convert_request_line_charset: no uri found");
    return -1;
  }

  // Where conversion starts: the first byte of 0x80 or above, raw or escaped. Escapes below
  // 0x80 are ASCII already and stay as the client wrote them.
  const char *start = nullptr;
  while (p < end && !ends_uri(*p)) {
    if (*p == '%') {
      int v = escape_value(p, end);
      if (v < 0) return -1;
      if (v >= 0x80) {
        start = p;
        break;
      }
      p += 3;
    } else if (static_cast<unsigned char>(*p) >= 0x80) {
      start = p;
      break;
    } else {
      ++p;
    }
  }
  if (start == nullptr) return -2;

  // Collect the bytes to convert; the range ends after the last byte of 0x80 or above.
  size_t collected = 0;
  size_t range_len = 0;           // input bytes up to the last high byte
  const char *range_end = start;  // request-line position after it
  // For "GET /a%E9b%20c HTTP/1.1" the byte E9 and then "b%20c" are collected, but range_len stays
  // 1: the tail is copied from the request line later.
  for (p = start; p < end && !ends_uri(*p);) {
    if (*p == '%') {
      int v = escape_value(p, end);
      if (v < 0) return -1;
      if (collected + (v >= 0x80 ? 1 : 3) > CHECKURL_COLLECT_MAX) return -1;
      if (v >= 0x80) {
        input_area[collected++] = static_cast<char>(v);
        p += 3;
        range_len = collected;
        range_end = p;
      } else {
        // An escape below 0x80 between high bytes is converted as its three characters, so "%2F"
        // does not turn into a separator.
        std::memcpy(input_area + collected, p, 3);
        collected += 3;
        p += 3;
      }
    } else {
      if (collected + 1 > CHECKURL_COLLECT_MAX) return -1;
      bool high = static_cast<unsigned char>(*p) >= 0x80;
      input_area[collected++] = *p++;
      if (high) {
        range_len = collected;
        range_end = p;
      }
    }
  }

  size_t dummy = 0;
  // The handle is reused, so a shift state left by an earlier conversion has to be cleared first.
  if (apr_iconv(handle, nullptr, nullptr, nullptr, nullptr, &dummy) != 0) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[COM-00204] Failed to reset charset conversion state. ");
    return -1;
  }
  const char *in = input_area;
  size_t inleft = range_len;
  char *out = output_area;
  size_t outleft = kOutputRoom;
  int rc = apr_iconv(handle, &in, &inleft, &out, &outleft, &dummy);
  if (rc != 0) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[COM-00205] Failed to convert charset. error=%d ", rc);
    return -1;
  }
  if (inleft != 0) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG,
          "[COM-00206] Failed to convert charset (failed to consume all input bytes). bytes=%d ",
          static_cast<int>(inleft));
    return -1;
  }
  size_t converted = static_cast<size_t>(out - output_area);

  // Prefix, converted bytes (non-ASCII as upper-case escapes), then the rest of the line as received.
  static const char hex[] = "0123456789ABCDEF";
  const size_t room = static_cast<size_t>(dest_size);
  size_t d = 0;
  size_t prefix = static_cast<size_t>(start - line);
  if (prefix >= room) return -1;
  std::memcpy(dest, line, prefix);
  d = prefix;
  for (size_t i = 0; i < converted; ++i) {
    unsigned char c = static_cast<unsigned char>(output_area[i]);
    if (c >= 0x80) {
      // Three characters and the final terminator must fit: with d at 6, a room of 10 is enough
      // and 9 is not.
      if (d + 3 >= room) return -1;
      dest[d++] = '%';
      dest[d++] = hex[c >> 4];
      dest[d++] = hex[c & 0xf];
    } else {
      if (d + 1 >= room) return -1;
      dest[d++] = static_cast<char>(c);
    }
  }
  // Takes in the query and the protocol version as well.
  size_t rest = static_cast<size_t>(end - range_end);
  if (d + rest >= room) return -1;
  std::memcpy(dest + d, range_end, rest);
  d += rest;
  dest[d] = '\0';
  return 0;
}
