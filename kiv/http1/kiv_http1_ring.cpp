// The client ring buffer as the parser sees it: lines taken from line_start for rembyte bytes,
// wrapping at the ring's end without compaction, and ring bytes copied into the request packet.

#include <algorithm>
#include <cstring>

#include "kiv.h"
#include "kiv_http1.h"
#include "kiv_http1_fields.h"
#include "ovhttp_packet.h"

namespace {

char *ring_end(cli_t *c) { return c->rdata + kiv_ring_size(); }

}  // namespace

void kiv_ring_consume(cli_t *c, int n) {
  const int size = kiv_ring_size();
  long pos = (c->line_start - c->rdata) + n;
  if (pos >= size) pos -= size;
  c->line_start = c->rdata + pos;
  c->rembyte -= n;
}

namespace {

// A line at its newline: one CR and the trailing white space cut, the text ended. The line code
// (1 blank, 2 a line, -3 a NUL in a strict line); o becomes the kept length.
int line_end(char *buf, int &o, bool nul, int mode) {
  if (o > 0 && buf[o - 1] == '\r') --o;
  while (o > 1 && (buf[o - 1] == ' ' || buf[o - 1] == '\t')) --o;
  buf[o] = '\0';
  // A NUL read as a space would let "chunked\0" or "3\0" pass for a clean value once the
  // trailing white space goes; a request head refuses the line instead.
  if (nul && (mode & KIV_LINE_STRICT) != 0) return -3;
  return is_blank_line(buf) ? 1 : 2;
}

// The shared line rule over a byte source. at(i) gives the i-th available byte. Returns the
// line code and, for 1 and 2, the bytes consumed in *used.
template <typename At>
int take_line(At at, int avail, char *buf, int size, int mode, int *used) {
  int o = 0;
  bool nul = false;
  for (int n = 0; n < avail;) {
    const char ch = at(n++);
    if (ch != '\n') {
      if (o >= size - 1) {
        buf[size - 1] = '\0';
        return -1;
      }
      nul = nul || ch == '\0';
      buf[o++] = ch == '\0' ? ' ' : ch;
      continue;
    }
    const int code = line_end(buf, o, nul, mode);
    if (code == -3) return -3;
    *used = n;
    if (code == 1) return 1;
    if ((mode & KIV_LINE_FOLD) == 0) return 2;
    if (n == avail) return 0;  // the next line may still continue this one
    const char next = at(n);
    if (next != ' ' && next != '\t') return 2;
  }
  if (size > 0) buf[o < size ? o : size - 1] = '\0';
  return 0;
}

}  // namespace

int fillin_header_for_http(cli_t *c, header_t *hp) {
  const ov_sockaddr_t remote = kiv_cli_remote(c);
  timeval at = ovev_turn_time;
  if (at.tv_sec == 0) gettimeofday(&at, nullptr);  // no turn yet
  // Until a forwarded address replaced it, the peer is the TCP peer: one conversion, not two.
  if (kiv_rare_of(c).fwd == nullptr && (c->clitype & CLITYPE_INTERNAL) == 0)
    return init_kivp_at(hp, static_cast<int>(_current_time), at, &remote, c->local_sa, &remote);
  const ov_sockaddr_t direct = kiv_cli_direct_remote(c);
  return init_kivp_at(hp, static_cast<int>(_current_time), at, &remote, c->local_sa, &direct);
}

int is_blank_line(const char *text) {
  for (; *text != '\0'; ++text)
    if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n') return 0;
  return 1;
}

char *getword_white(char **cursor) {
  char *p = *cursor;
  while (*p == ' ') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char *word = p;
  p = strchrnul(p, ' ');
  if (*p == ' ') *p++ = '\0';
  *cursor = p;
  return word;
}

int cli_rdata_getline(cli_t *c, char *buf, int size, int mode) {
  if (c->rdata == nullptr || c->line_start == nullptr || c->rembyte <= 0) {
    if (size > 0) buf[0] = '\0';
    return 0;
  }
  const char *start = c->line_start;
  const char *end = ring_end(c);
  const char *ring = c->rdata;
  auto at = [start, end, ring](int i) {
    const char *p = start + i;
    return p < end ? *p : ring[p - end];
  };
  // Most lines lie whole before the ring's end and hold no NUL: found and copied at once. A line
  // that wraps, runs long, holds a NUL or may be continued by the next takes the byte rule below.
  const int ahead = static_cast<int>(std::min<long>(c->rembyte, end - start));
  if (const auto *nl = static_cast<const char *>(std::memchr(start, '\n', static_cast<size_t>(ahead)))) {
    int o = static_cast<int>(nl - start);
    const int n = o + 1;
    const bool may_fold = (mode & KIV_LINE_FOLD) != 0 && (n == c->rembyte || at(n) == ' ' || at(n) == '\t');
    if (o < size - 1 && !may_fold && std::memchr(start, '\0', static_cast<size_t>(o)) == nullptr) {
      std::memcpy(buf, start, static_cast<size_t>(o));
      const int code = line_end(buf, o, false, mode);
      kiv_ring_consume(c, n);
      return code;
    }
  }
  int used = 0;
  const int r = take_line(at, c->rembyte, buf, size, mode, &used);
  if (r == 1 || r == 2) kiv_ring_consume(c, used);
  return r;
}

int cli_rhp_getline(cli_t *c, char *buf, int size) {
  reuse_reqbuf_t *rbp = kiv_stream_rbp(c);
  if (rbp == nullptr || c->rhp == nullptr) return -1;
  const int cap = c->rhp->asize;
  const bool wrapped = (rbp->endturn & RBP_READ_WRAPPED) != 0 && (rbp->endturn & RBP_CHECK_WRAPPED) == 0;
  const int avail = wrapped ? cap + rbp->roffset - rbp->coffset : rbp->roffset - rbp->coffset;
  const char *base = reinterpret_cast<const char *>(c->rhp + 1);
  const int from = rbp->coffset;
  auto at = [base, from, cap](int i) { return base[(from + i) % cap]; };
  int used = 0;
  const int r = take_line(at, avail, buf, size, 0, &used);
  if (r == 1 || r == 2) {
    if (from + used >= cap) rbp->endturn |= RBP_CHECK_WRAPPED;
    rbp->coffset = (from + used) % cap;
    rbp->writable_msg += used;
  }
  return r;
}

int clear_read_fields(cli_t *c) {
  c->rlength = 0;
  c->rembyte = 0;
  c->line_start = nullptr;
  return 1;
}

void consume_white_spaces_remdata(cli_t *c) {
  if (c->rdata == nullptr || c->line_start == nullptr) return;
  while (c->rembyte > 0) {
    const char ch = *c->line_start;
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') break;
    kiv_ring_consume(c, 1);
  }
}

int copy_rdata_to_rhp(cli_t *c, int count) {
  if (count > c->rembyte || c->line_start == nullptr) return -1;
  if (kivp_copy_ring(&c->rhp, c->rdata, kiv_ring_size(), c->line_start, count) < 0) return -1;
  c->rhp->svci.len += count;
  kiv_ring_consume(c, count);
  return count;
}

int copy_remdata_to_rhp(cli_t *c) {
  const int count = c->rembyte;
  if (count > 0 && kivp_copy_ring(&c->rhp, c->rdata, kiv_ring_size(), c->line_start, count) < 0) return -1;
  c->rembyte = 0;
  return count;
}

int copy_partial_remdata_to_rhp(cli_t *c, int count) {
  if (copy_rdata_to_rhp(c, count) < 0) return -1;
  c->rhp->clen += count;
  return count;
}
