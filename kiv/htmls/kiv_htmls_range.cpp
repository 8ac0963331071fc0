// Byte ranges of static files: which ranges a reply serves (with If-Range), the multipart framing
// whose length is known before the first byte goes out, and the worker step that fills a reply
// buffer range by range.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "htmls/kiv_htmls.h"
#include "http_hdr.h"
#include "kiv.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovreply.h"
#include "thread/kiv_thread.h"

namespace {

// Stops at the terminating NUL, so it can be called at the end of a list. The cast matters because
// isspace is undefined for negative char values.
const char *skip_space(const char *p) {
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// A decimal number at *p (advanced); -1 when there is none, -2 when it overflows.
int64_t read_number(const char **p) {
  // With no digit *p stays put, so the caller can tell a missing first number ("-500") from a
  // missing last one ("500-").
  if (!std::isdigit(static_cast<unsigned char>(**p))) return -1;
  int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(**p))) {
    const int d = **p - '0';
    // Tested before multiplying, since signed overflow is undefined: 9223372036854775807 is
    // accepted, while a final digit of 8 gives -2 and leaves *p on that digit.
    if (v > (INT64_MAX - d) / 10) return -2;
    v = v * 10 + d;
    ++*p;
  }
  return v;
}

// The leading CRLF ends the preceding data, so nothing has to be written after a part's bytes.
constexpr char kPartHeader[] = "\r\n--%s\r\nContent-type: %s\r\nContent-range: bytes %lld-%lld/%lld\r\n\r\n";
constexpr char kClosing[] = "\r\n--%s--\r\n";

// The Range value of the request ("Range", else "Request-Range"), null when neither came.
const char *range_value(const header_t *rhp, bool *request_range) {
  const char *v = get_http_dhdrin(rhp, "Range");
  *request_range = false;
  if (v == nullptr) {
    v = get_http_dhdrin(rhp, "Request-Range");
    *request_range = v != nullptr;
  }
  return v;
}

// If-Range lets the ranges through only for the representation the client holds.
bool if_range_matches(const header_t *rhp, const char *etag, const struct stat *st) {
  const char *v = get_http_dhdrin(rhp, "If-Range");
  if (v == nullptr) return false;
  // A leading quote marks an entity tag; other values must equal the file's formatted modification
  // time character for character, as no date is parsed.
  if (v[0] == '"') return etag != nullptr && std::strcmp(v, etag) == 0;
  char date[64];
  gm_timestr_822(st->st_mtime, date);
  return std::strcmp(v, date) == 0;
}

void add_hdr_line(cli_t *c, const char *fmt, long long a, long long b = 0, long long size = 0, bool three = false) {
  char line[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the two fixed Content-Range forms below
  if (three)
    std::snprintf(line, sizeof line, fmt, a, b, size);
  else
    std::snprintf(line, sizeof line, fmt, a);
#pragma GCC diagnostic pop
  write_str_to_obuf(line, &c->hdrs_out);
}

void no_ranges(cli_t *c) {
  // A null range is what hand_off and the worker step read as "no ranges to serve".
  c->htmls->boundary[0] = '\0';
  c->htmls->range = nullptr;
}

}  // namespace

// Consumes one list element, leaving htmls->range behind its comma. htmls->clength must hold the
// file's size here, not the reply's length. After bad syntax the position may not have moved, so a
// caller must not simply try again.
int parse_byterange(cli_t *c, int64_t *start, int64_t *end) {
  const char *p = skip_space(c->htmls->range);
  if (*p == '\0') {
    c->htmls->range = p;
    return BYTERANGE_EMPTY;
  }
  if (*p == ',') {
    c->htmls->range = p + 1;
    return BYTERANGE_EMPTY;
  }
  int64_t s = read_number(&p);
  p = skip_space(p);
  if (s == -2 || *p != '-') {
    c->htmls->range = p;
    return BYTERANGE_BADSYNTAX;
  }
  p = skip_space(p + 1);
  int64_t e = read_number(&p);
  p = skip_space(p);
  if (*p == ',') {
    ++p;
  } else if (*p != '\0') {
    c->htmls->range = p;
    return BYTERANGE_BADSYNTAX;
  }
  c->htmls->range = p;
  const int64_t size = c->htmls->clength;
  if (e == -2 || (s < 0 && e < 0)) return BYTERANGE_BADSYNTAX;
  if (s < 0) {
    // A missing first number means the last e bytes: "-500" of 2000 bytes becomes 1500-1999,
    // "-5000" becomes 0-1999. "-0" gives s = 2000, which the final test reports as unsatisfiable.
    s = std::max<int64_t>(0, size - e);
    e = size - 1;
  } else if (e < 0) {
    e = size - 1;
  } else if (e < s) {
    return BYTERANGE_BADSYNTAX;
  } else if (e >= size) {
    e = size - 1;
  }
  *start = s;
  *end = e;
  return s < size ? BYTERANGE_OK : BYTERANGE_UNSATISFIABLE;
}

// A negative start or end selects the closing boundary. With hpp null the text is only measured;
// measuring and writing share the same formatting, which keeps the announced length equal to what
// is sent.
int64_t byterange_boundary(cli_t *c, int64_t start, int64_t end, header_t **hpp) {
  char buf[512];
  int n;
  if (start < 0 || end < 0)
    n = std::snprintf(buf, sizeof buf, kClosing, c->htmls->boundary);
  else
    n = std::snprintf(buf, sizeof buf, kPartHeader, c->htmls->boundary, c->htmls->range_type, static_cast<long long>(start),
                      static_cast<long long>(end), static_cast<long long>(c->htmls->clength));
  // snprintf returns the untruncated length, which could exceed what buf holds.
  n = std::min<int>(n, static_cast<int>(sizeof buf) - 1);
  if (hpp == nullptr) return n;
  return write_to_obuf(buf, n, hpp) < 0 ? -1 : n;
}

// Returns 1 when status and length were set for a 206 or 416, and 0 when the whole file is to be
// sent. It must run after the content type is found and before the header is built, because it
// changes http_status, clength and hdrs_out.
int ov_set_byterange(cli_t *c, header_t *rhp, const char *etag, const struct stat *st) {
  const http_hdr *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
  bool request_range = false;
  const char *value = range_value(rhp, &request_range);
  no_ranges(c);
  if (st->st_size == 0 || c->protono < HTTP_PROTO_10 || value == nullptr || strncasecmp(value, "bytes=", 6) != 0)
    return 0;
  const bool if_range = (rq->flags & HTTP_HDR_IF_RANGE) != 0;
  if (if_range && !if_range_matches(rhp, etag, st)) return 0;

  const char *list = value + 6;
  // The parser needs the file size throughout this pass. The reply's length replaces it at the
  // end, and hand_off restores the size before the worker parses the list again.
  c->htmls->clength = st->st_size;
  // Boundary and type are fixed before the loop because their lengths count towards total.
  std::snprintf(c->htmls->boundary, sizeof c->htmls->boundary, "%lx%lx", static_cast<unsigned long>(rq->rqtime),
                static_cast<unsigned long>(_mypid));
  std::snprintf(c->htmls->range_type, sizeof c->htmls->range_type, "%s",
                _ov_make_content_type(c->realpath, c->htmls->content_type, c->vhosti, c->svgno, c->diri));
  c->htmls->range = list;
  int parts = 0;
  bool unsatisfiable = false;
  int64_t first_start = 0, first_end = 0, data = 0, total = 0;
  while (*skip_space(c->htmls->range) != '\0') {
    int64_t s = 0, e = 0;
    const int t = parse_byterange(c, &s, &e);
    if (t == BYTERANGE_EMPTY) continue;
    if (t == BYTERANGE_BADSYNTAX) {
      no_ranges(c);
      return 0;
    }
    if (t == BYTERANGE_UNSATISFIABLE) {
      unsatisfiable = true;
      continue;
    }
    if (parts == 0) {
      first_start = s;
      first_end = e;
    }
    ++parts;
    // Overlaps count repeatedly: "0-,0-,0-" on 1000 bytes gives 3000, above the limit of 2000,
    // whereas two full copies still pass.
    data += e - s + 1;
    total += (e - s + 1) + byterange_boundary(c, s, e, nullptr);
  }
  // Many parts, or parts that repeat the file, are what a reply-multiplying request looks like;
  // ignoring Range is always allowed, so the whole file answers it.
  if (parts > HTMLS_RANGE_MAX_PARTS || data > 2 * c->htmls->clength) {
    no_ranges(c);
    return 0;
  }
  if (parts == 1) {
    add_hdr_line(c, "Content-Range: bytes %lld-%lld/%lld\r\n", first_start, first_end, c->htmls->clength, true);
    c->htmls->boundary[0] = '\0';
    c->htmls->byterange = 1;
    c->http_status = 206;
    c->htmls->clength = first_end - first_start + 1;
    // The loop used up the list, so it is rewound for the worker's own pass.
    c->htmls->range = list;
    return 1;
  }
  if (parts > 1) {
    // For "0-99,200-299" the length is 200 data bytes, two part headers and this closing line.
    total += byterange_boundary(c, -1, -1, nullptr);
    c->htmls->byterange = 2;
    c->http_status = 206;
    c->htmls->clength = total;
    c->htmls->range = list;
    return 1;
  }
  // With a matching If-Range, an unsatisfiable list gets the whole file instead of a 416.
  if (unsatisfiable && !if_range) {
    add_hdr_line(c, "Content-Range: bytes */%lld\r\n", st->st_size);
    c->htmls->clength = 0;
    c->htmls->boundary[0] = '\0';
    c->htmls->header_only = 1;
    c->http_status = 416;
    c->htmls->range = list;
    return 1;
  }
  no_ranges(c);
  return 0;
}

// Returns 1 with the next range, 0 at the end of the list, -1 when framing could not be written.
// In multipart replies the part header is already in *hpp on return, so the caller must append
// that range's data next.
int ov_each_byterange(cli_t *c, int64_t *offset, int64_t *length, header_t **hpp) {
  for (;;) {
    if (*skip_space(c->htmls->range) == '\0') {
      if (c->htmls->byterange == 2 && byterange_boundary(c, -1, -1, hpp) < 0) return -1;
      return 0;
    }
    int64_t s = 0, e = 0;
    // Skips empty and unsatisfiable elements. Bad syntax would loop here, so the list must first
    // have passed ov_set_byterange.
    if (parse_byterange(c, &s, &e) != BYTERANGE_OK) continue;
    if (c->htmls->byterange == 2 && byterange_boundary(c, s, e, hpp) < 0) return -1;
    *offset = s;
    *length = e - s + 1;
    return 1;
  }
}

// --- The worker's range step ---

void htmls_range_step(wtask_s *task) {
  cli_t *c = static_cast<cli_t *>(wtask_cli(task));
  whtml_s &w = task->whtml;
  task->wtask_result = 1;
  // Each call fills one buffer; the descriptor, rem_fsize and the list position carry over to the
  // next.
  if (w.file_fd == -1) {
    w.file_fd = open(c->realpath, O_RDONLY | O_CLOEXEC);
    if (w.file_fd < 0) {
      w.file_fd = -1;
      task->wtask_result = -1;
      task->wtask_errno = errno;
      task->wtask_result_errstr = "[ERR-05027] File open error.";
      return;
    }
  }
  for (;;) {
    // The current range is finished before another is parsed. With 8000 bytes of room and 20000
    // remaining, 8000 are read and the rest waits for a later call.
    if (w.rem_fsize > 0) {
      const int room = task->whp->asize - task->roffset;
      if (room <= 0) break;
      w.fread_size = static_cast<int>(std::min<int64_t>(room, w.rem_fsize));
      if (wtask_process_readfile(task) < 0) return;
      continue;
    }
    if (c->htmls->range == nullptr) break;
    // Framing is appended at svci.len while file reads advance roffset, so the two are
    // synchronised before and after.
    task->whp->svci.len = task->roffset;
    int64_t off = 0, len = 0;
    const int r = ov_each_byterange(c, &off, &len, &task->whp);
    if (r < 0) {
      task->wtask_result = -1;
      task->wtask_errno = ENOMEM;
      task->wtask_result_errstr = "[ERR-00120] Worker error. {range buffer}";
      return;
    }
    task->roffset = task->whp->svci.len;
    if (r == 0) {
      // Keeps a later call from writing the closing boundary twice.
      c->htmls->range = nullptr;
      break;
    }
    if (lseek(w.file_fd, static_cast<off_t>(off), SEEK_SET) < 0) {
      task->wtask_result = -1;
      task->wtask_errno = errno;
      task->wtask_result_errstr = "[ERR-05008] lseek byterange failed.";
      return;
    }
    w.rem_fsize = len;
  }
  w.fread_size = 0;
  task->whp->svci.len = task->roffset;
}
