// The reply: a header block and a body buffer per request, sent to the handler as one final reply
// with a Content-Length, or, once a service flushes on HTTP/1.1, as chunked pieces ending with a
// last piece. Files go out in HttpOutbufSize pieces. All writes block.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "http_hdr.h"
#include "nort.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmime.h"
#include "ovproc.h"
#include "ovreply.h"
#include "ovshm.h"
#include "ovstatus.h"

namespace {

enum { M_HEAD = 4 };
// ovSetStatus takes a code from this list and refuses the rest, so 301 or 503 fails with
// NORT_EINVAL although HTTP defines them. A code added here also needs its text in _status_lines,
// which ovSetStatus and finish_with_page look up by status.
constexpr int ALLOWED_STATUS[] = {100, 101, 200, 201, 204, 206, 302, 304, 400, 401, 403,
                                  404, 405, 407, 409, 411, 412, 413, 414, 500, 501, 505};

// Null while no request is being served. nort_write and nort_write_raw test for that; the code
// that builds a reply assumes a request.
srv_kivc_t *cur() { return nort_rq.c; }
bool is_head() { return cur()->method == M_HEAD; }
// The header text lies right behind the header_t in one block. write_to_obuf gets the address of
// nort_rq.ohp and so may put another block there: take this pointer, and ohp itself, afresh after
// an append.
char *htext() { return reinterpret_cast<char *>(nort_rq.ohp + 1); }

// A message header for one reply piece.
header_t piece(int msgtype, int64_t clen, int len) {
  // Fields not set below go out as zero. svci.len counts the bytes that follow the header_t, and
  // clen is cut to 32 bits.
  header_t h{};
  h.magic = OV_MAGIC;
  h.type = 6;
  h.msgtype = msgtype;
  h.rcode = cur()->http_status;
  h.clen = (int32_t)clen;
  h.svci.len = len;
  return h;
}

// Sends the reply block and data as one message. svci.len otherwise counts the header text alone,
// so it is raised for the write and put back afterwards: with 120 bytes of header text and 30 of
// data it reads 150 while writing, then 120 again.
int send_header_and(const char *data, int dlen) {
  header_t *h = nort_rq.ohp;
  h->svci.len = h->svci.len > 0 ? h->svci.len : 0;
  const int hl = h->svci.len;
  h->svci.len = hl + dlen;
  const int r = nort_write(h, OVMSG_HDR_SIZE + hl, data, dlen);
  h->svci.len = hl;
  return r;
}

bool append(const std::string &s) { return write_to_obuf(s.data(), (int)s.size(), &nort_rq.ohp) >= 0; }

// The Content-Type the request path calls for.
std::string type_for_path(const char *path) {
  // If find_content_type leaves this empty, null is passed on below instead of an empty type. The
  // caller gets an empty string when no type comes back at all.
  char found[128] = "";
  srv_kivc_t *c = cur();
  find_content_type(path, found, c->vhosti, my_svgi, c->diri, sizeof found);
  const char *t = _ov_make_content_type(path, found[0] != '\0' ? found : nullptr, c->vhosti, my_svgi, c->diri);
  return t != nullptr ? t : "";
}

// The whole reply (first_flush false) or its first chunked piece (true).
int send_whole(bool first_flush) {
  srv_kivc_t *c = cur();
  std::string &body = nort_rq.body;
  // Below HTTP/1.0 a reply has no status line and no headers, so the block's text is dropped and
  // the bare body goes out.
  if (c->protono < HTTP_PROTO_10) {
    nort_rq.ohp->svci.len = 0;
    nort_rq.clen = (int64_t)body.size();
  } else {
    // A Content-Type set by the service wins. Otherwise the type follows the path the client asked
    // for, or the real path when the request carries no URI path.
    if (!nort_rq.ctype) {
      const char *upath = c->rhp != nullptr ? srv_rq_str(c->rhp, reinterpret_cast<http_hdr *>(c->rhp + 1)->uri[KIVP_URI_PATH]) : nullptr;
      const std::string t = type_for_path(upath != nullptr ? upath : kivc_paths(c)->realpath);
      if (!t.empty() && !append("Content-Type: " + t + "\r\n")) return -1;
    }
    // The cookie has to go in here, because the header block leaves with this message and cannot
    // be added to later.
    const std::string session_cookie = nort_session_cookie();
    if (!session_cookie.empty() && !append("Set-Cookie: " + session_cookie + "\r\n")) return -1;
    // Both blocks hold ready header lines and are copied as they are. finish_with_page empties
    // hdrs_out but not err_hdrs_out, so the latter also reach redirects and error pages.
    for (header_t *extra : {c->hdrs_out, c->err_hdrs_out})
      if (extra != nullptr && extra->svci.len > 0 && write_to_obuf(extra + 1, extra->svci.len, &nort_rq.ohp) < 0) return -1;
    char line[96];
    if (!first_flush) {
      // The length is printed before a HEAD body is dropped, so HEAD announces the size GET would
      // send: a 500-byte body gives Content-Length: 500 with clen 0 and no body bytes.
      std::snprintf(line, sizeof line, "Content-Length: %d\r\n\r\n", (int)body.size());
      if (!append(line)) return -1;
      if (is_head()) body.clear();
      nort_rq.clen = (int64_t)body.size();
    } else if (is_head()) {
      // For HEAD the block goes out without the blank line that ends it. send_piece supplies that
      // closing CR LF with the last piece.
      body.clear();
      nort_rq.clen = 0;
    } else {
      // The size line of the first chunk travels at the end of the header text. A 300-byte body
      // gives "12c"; clen is set to 300 before the chunk's closing CR LF is added, so it counts
      // payload and not framing.
      std::snprintf(line, sizeof line, "Transfer-Encoding: chunked\r\n\r\n%x\r\n", (unsigned)body.size());
      if (!append(line)) return -1;
      nort_rq.clen = (int64_t)body.size();
      body += "\r\n";
    }
  }
  nort_rq.header_written = 1;
  header_t *h = nort_rq.ohp;
  // HTTP_REPLY_PART tells the handler that more follows; HTTP_REPLY ends the reply.
  h->msgtype = first_flush ? HTTP_REPLY_PART : HTTP_REPLY;
  h->rcode = c->http_status;
  h->clen = (int32_t)nort_rq.clen;
  return send_header_and(body.data(), (int)body.size());
}

// A later piece of a chunked reply.
int send_piece(bool last) {
  std::string &body = nort_rq.body;
  // nort_rq.clen runs up the payload of all pieces so far, and each piece carries the total up to
  // and including itself.
  nort_rq.clen += (int64_t)body.size();
  if (is_head()) {
    // Pieces of a HEAD reply are dropped, but the last one must still go: its two bytes are the
    // blank line that send_whole left out.
    if (!last) return 1;
    header_t h = piece(HTTP_REPLY, 0, 2);
    nort_rq.clen = 0;
    return nort_write(&h, OVMSG_HDR_SIZE, "\r\n", 2);
  }
  char size[24];
  // Nothing is left to send, so the last piece is the bare zero-size chunk "0", CR LF, CR LF that
  // ends a chunked body.
  if (last && body.empty()) {
    std::snprintf(size, sizeof size, "0\r\n");
    body = "\r\n";
  } else {
    // The size is printed before the framing is added to body. With 26 bytes left in the last
    // piece, size is "1a" and CR LF (4 bytes), body grows by 7 to 33, and the data chunk and the
    // closing zero chunk go out in one message of 37 bytes.
    std::snprintf(size, sizeof size, "%x\r\n", (unsigned)body.size());
    body += last ? "\r\n0\r\n\r\n" : "\r\n";
  }
  const int sl = (int)std::strlen(size);
  // Keeps the size line directly behind the header, so that both go out as one stretch of memory
  // in front of the body.
  struct {
    header_t h;
    char text[24];
  } blk{};
  blk.h = piece(last ? HTTP_REPLY : HTTP_REPLY_PART, nort_rq.clen, sl + (int)body.size());
  std::memcpy(blk.text, size, (size_t)sl);
  return nort_write(&blk.h, OVMSG_HDR_SIZE + sl, body.data(), (int)body.size());
}

// Gives the error code and the -1 in one step, so a caller can return the result directly.
int refuse(int e) {
  nort_tperrno = e;
  return -1;
}

bool allowed(int sc) {
  for (int a : ALLOWED_STATUS)
    if (a == sc) return true;
  return false;
}

// Adds one header line, and with set first takes out an earlier one. Once a flush has sent the
// block, or the reply is finished, a header can no longer reach the client and is refused.
int put_hdr(const char *name, const char *value, bool set) {
  if (!nort_web) return refuse(NORT_EPROTO);
  if (name == nullptr || value == nullptr || nort_rq.flush || nort_rq.finished) return refuse(NORT_EINVAL);
  // Both cases report success and write nothing: below HTTP/1.0 there are no headers, and
  // Content-Length is worked out by send_whole or ovPutPartialFile, so a second one from the
  // service would clash.
  if (cur()->protono < HTTP_PROTO_10 || strcasecmp(name, "Content-Length") == 0) return 1;
  std::string v = value;
  const bool is_ctype = strcasecmp(name, "Content-Type") == 0;
  if (is_ctype) {
    std::snprintf(nort_rq.content_type, sizeof nort_rq.content_type, "%s", value);
    nort_rq.multipart = strncasecmp(value, "multipart/", 10) == 0;
    // The line gets what _ov_make_content_type returns, or the service's own value if that is
    // null. nort_rq.content_type keeps the value as given, cut to its size.
    const char *t = _ov_make_content_type(kivc_paths(cur())->realpath, value, cur()->vhosti, my_svgi, cur()->diri);
    if (t != nullptr) v = t;
  }
  // While ctype is 0 the service has written no Content-Type, so there is nothing to look for.
  if (set && !(is_ctype && !nort_rq.ctype)) {
    // The first line that begins with the name goes.
    header_t *h = nort_rq.ohp;
    std::string text(htext(), (size_t)h->svci.len);
    const size_t nl = std::strlen(name);
    for (size_t pos = 0; pos < text.size();) {
      const size_t eol = text.find("\r\n", pos);
      const size_t end = eol == std::string::npos ? text.size() : eol + 2;
      if (end - pos >= nl && strncasecmp(text.c_str() + pos, name, nl) == 0) {
        // The text only gets shorter here, so copying it back into the same block cannot overrun
        // it. The new line is appended at the end and does not take the old place.
        text.erase(pos, end - pos);
        std::memcpy(htext(), text.data(), text.size());
        h->svci.len = (int)text.size();
        break;
      }
      pos = end;
    }
  }
  if (!append(std::string(name) + ": " + v + "\r\n")) return refuse(NORT_ESYSTEM);
  // Stops send_whole and ovPutPartialFile from adding a default type.
  if (is_ctype) nort_rq.ctype = 1;
  nort_rq.header_written = 1;
  return 1;
}

// Replaces whatever the service has built by a short HTML page and ends the reply. The status must
// come first, since ovSetStatus empties the body and may rebuild the header block; headers or text
// put before it could be lost.
int finish_with_page(int status, const char *location, const char *msg) {
  if (!nort_web) return refuse(NORT_EPROTO);
  srv_kivc_t *c = cur();
  if (c->protono >= HTTP_PROTO_10) {
    if (ovSetStatus(&nort_svcinfo, status, nullptr) < 0) return -1;
    if (location != nullptr) ovSetHdr(&nort_svcinfo, "Location", location);
    ovSetHdr(&nort_svcinfo, "Content-Type", "text/html");
    // Header lines gathered for the normal reply do not belong to this page.
    if (c->hdrs_out != nullptr) c->hdrs_out->svci.len = 0;
  }
  const char *line = _status_lines[_get_index_of_status(status)];
  // The title shows the whole status line and the heading the part after the first blank: for "404
  // Not Found" the heading is "Not Found".
  const char *text = std::strchr(line, ' ');
  text = text != nullptr ? text + 1 : line;
  ovprint(&nort_svcinfo,
          "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<HTML><HEAD>\n<TITLE> %s </TITLE>\n</HEAD><BODY>\n<H1>%s</H1>\n",
          line, text);
  const char *raw = location != nullptr ? location : msg;
  // Six bytes for each input byte leave room for a text made up of the longest usual escape,
  // &quot;, plus the final null.
  std::unique_ptr<char[]> esc(new char[std::strlen(raw) * 6 + 1]);
  const char *shown = escape_html(raw, esc.get()) != nullptr ? esc.get() : raw;
  if (location != nullptr)
    ovprint(&nort_svcinfo, "The document has moved <A HREF=\"%s\">here</A>.<P>\n", shown);
  else
    ovprint(&nort_svcinfo, "%s.<P>\n", shown);
  ovPutStr(&nort_svcinfo, "<HR>\n</BODY></HTML>\n");
  if (nort_send_final() < 0) {
    c->http_status = 500;
    nort_error_reply(c);
  }
  nort_rq.finished = 1;
  return 1;
}

}  // namespace

// 6 is the message type that piece() also stamps on replies.
int nort_is_http() { return nort_rq.c != nullptr && nort_rq.c->rhp != nullptr && nort_rq.c->rhp->type == 6; }

// Polls the client's row in shared memory once a second for as long as it is blocked, with no
// upper limit. A missing row or a zero status counts as running; any other status means the client
// is gone.
int nort_client_wait() {
  for (;;) {
    const spr_stat_t *row = srv_spr_row(cur()->kivno);
    const int st = row != nullptr ? row->client_status : OVST_RUNNING;
    if (st == OVST_BLOCKED) {
      sleep(1);
      continue;
    }
    return st == OVST_RUNNING || st == 0 ? 1 : -1;
  }
}

// Waits for the client to be ready before writing. nort_write_raw leaves that test out, which the
// session messages use: they are meant for the handler and must go out even when the client has
// left.
int nort_write(header_t *hp, int hlen, const char *data, int dlen) {
  if (cur() == nullptr) return refuse(NORT_ECLOSE);
  if (nort_client_wait() < 0) return refuse(NORT_EGONE);
  return nort_write_raw(hp, hlen, data, dlen);
}

int nort_write_raw(header_t *hp, int hlen, const char *data, int dlen) {
  srv_kivc_t *c = cur();
  if (c == nullptr) return refuse(NORT_ECLOSE);
  if (c->fd < 0) {
    nort_report("SVR0318: process is closed while processing request");
    return refuse(NORT_ECLOSE);
  }
  const int fl = fcntl(c->fd, F_GETFL);
  // The socket may be non-blocking. It is made blocking for this write, and the saved flags are
  // put back at the end on success and failure alike.
  fcntl(c->fd, F_SETFL, fl & ~O_NONBLOCK);
  iovec iov[2] = {{hp, (size_t)hlen}, {const_cast<char *>(data), (size_t)(dlen > 0 ? dlen : 0)}};
  int n = dlen > 0 && data != nullptr ? 2 : 1;
  iovec *v = iov;
  int result = 1;
  nort_rq.writing = true;
  while (n > 0) {
    const ssize_t w = writev(c->fd, v, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      result = -1;
      break;
    }
    size_t left = (size_t)w;
    // writev may stop part way. Buffers sent in full are skipped and the next is moved on: with
    // 100 and 50 bytes and w = 120, the first is done, left becomes 20, and the second goes on at
    // byte 20 with 30 to send.
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<char *>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  nort_rq.writing = false;
  // Saved at once, because the fcntl below may change errno.
  const int err = errno;
  if (c->fd >= 0) fcntl(c->fd, F_SETFL, fl);
  if (result > 0) return 1;
  nort_report("SVR0319: send to kiv error:(%d) %s", err, std::strerror(err));
  // The handler has closed its end, so the connection is closed here too and the caller learns
  // NORT_ECLOSE instead of a general system error.
  if (err == EPIPE) {
    c->status = OVST_UNREGISTERED;
    kivc_close(c);
    return refuse(NORT_ECLOSE);
  }
  return refuse(NORT_ESYSTEM);
}

int nort_alloc_outbuf() {
  header_t *h = create_new_saved_ohp(OVMSG_HDR_SIZE + NORT_OBUF_SIZE, "nort ohp", OVMEM_SERVER);
  if (h == nullptr) {
    nort_report("NORT0111: malloc error: size = %d", OVMSG_HDR_SIZE + NORT_OBUF_SIZE);
    return -1;
  }
  set_http_hp(h, OVMSG_HDR_SIZE + NORT_OBUF_SIZE);
  h->svci.len = 0;
  nort_rq.ohp = h;
  nort_rq.body.clear();
  nort_rq.flush = nort_rq.header_written = nort_rq.finished = 0;
  srv_kivc_t *c = cur();
  // The status line goes in before the service can add headers. ovSetStatus relies on it being the
  // first line of the block.
  if (c->protono >= HTTP_PROTO_10 &&
      write_basic_headers_to_obuf(c->vhosti, c->http_status, nullptr, c->protono, c->connection, &nort_rq.ohp) < 0)
    return -1;
  return 1;
}

// The flush flag decides the form: after a flush the rest goes as the last chunk, otherwise as one
// reply with a length. The body is emptied and the reply marked finished even when the send fails.
int nort_send_final() {
  const int r = nort_rq.flush ? send_piece(true) : send_whole(false);
  nort_rq.body.clear();
  nort_rq.finished = 1;
  return r;
}

extern "C" {

int ovPut(OVSVCINFO *, const char *value, int len) {
  if (!nort_web) return refuse(NORT_EPROTO);
  if (value == nullptr || len < 0 || nort_rq.finished) return refuse(NORT_EINVAL);
  if (len == 0) return 1;
  nort_rq.body.append(value, (size_t)len);
  // Above HTTP/1.0 a full buffer is flushed at once. With outbuf_size 8192 and 8000 bytes waiting,
  // a put of 500 sends one piece of 8500. With outbuf_size 0, or up to HTTP/1.0, the body grows
  // until the end.
  if (cur()->protono > HTTP_PROTO_10 && nort_rq.outbuf_size > 0 && (int)nort_rq.body.size() >= nort_rq.outbuf_size)
    return ovFlush(&nort_svcinfo);
  return 1;
}

// Stops at the first null byte; binary data has to go through ovPut with its length.
int ovPutStr(OVSVCINFO *s, const char *value) {
  if (value == nullptr) return refuse(NORT_EINVAL);
  return ovPut(s, value, (int)std::strlen(value));
}

// Formats into a buffer of its own and passes the result to ovPutStr. Text beyond
// NORT_PRINT_BUFFER - 1 characters is cut off without an error.
static int vprint(OVSVCINFO *s, const char *fmt, va_list ap) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[NORT_PRINT_BUFFER]);
  if (!buf) {
    nort_report("NORT0111: malloc error: size = %d", NORT_PRINT_BUFFER);
    return refuse(NORT_ESYSTEM);
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the service's own format, checked at its call
  std::vsnprintf(buf.get(), NORT_PRINT_BUFFER, fmt, ap);
#pragma GCC diagnostic pop
  return ovPutStr(s, buf.get());
}

int ovprint(OVSVCINFO *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vprint(s, fmt, ap);
  va_end(ap);
  return r;
}

int ovPrint(OVSVCINFO *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int r = vprint(s, fmt, ap);
  va_end(ap);
  return r;
}

// Adds a line even if the name is already there, as repeated headers such as Set-Cookie need;
// ovSetHdr replaces the first one.
int ovPutHdr(OVSVCINFO *, const char *name, const char *value) { return put_hdr(name, value, false); }
int ovSetHdr(OVSVCINFO *, const char *name, const char *value) { return put_hdr(name, value, true); }

int ovPutIntHdr(OVSVCINFO *s, const char *name, int ivalue) {
  if (name == nullptr) return refuse(NORT_EINVAL);
  return ovPutHdr(s, name, std::to_string(ivalue).c_str());
}

int ovPutDateHdr(OVSVCINFO *s, const char *name, long date) {
  if (name == nullptr) return refuse(NORT_EINVAL);
  char buf[64];
  gm_timestr_822((time_t)date, buf);
  return ovPutHdr(s, name, buf);
}

// Changes the status in the connection and in the first line of the header block, and throws away
// the body put so far. Call it before any output, and before the first flush, after which it is
// refused.
int ovSetStatus(OVSVCINFO *, int sc, const char *sm) {
  if (!nort_web) return refuse(NORT_EPROTO);
  if (!allowed(sc) || nort_rq.flush || nort_rq.finished) return refuse(NORT_EINVAL);
  srv_kivc_t *c = cur();
  c->http_status = sc;
  if (c->protono >= HTTP_PROTO_10) {
    header_t *h = nort_rq.ohp;
    char line[512];
    if (sm != nullptr)
      std::snprintf(line, sizeof line, "%s %d %s", "HTTP/1.1", sc, sm);
    else
      std::snprintf(line, sizeof line, "%s %s", "HTTP/1.1", _status_lines[_get_index_of_status(sc)]);
    const std::string text(htext(), (size_t)(h->svci.len > 0 ? h->svci.len : 0));
    const size_t eol = text.find("\r\n");
    if (eol != std::string::npos) {
      const size_t nl = std::strlen(line);
      // Going from "HTTP/1.1 404 Not Found" (22 characters) back to "HTTP/1.1 200 OK" (15) fits
      // and leaves 7 blanks. The other way round does not fit, and the block is rebuilt.
      if (nl <= eol) {
        // Padded with blanks up to the old CR LF: the rest of the block stays where it is.
        std::memcpy(htext(), line, nl);
        std::memset(htext() + nl, ' ', eol - nl);
      } else {
        // substr starts at the old CR LF, so the headers already set follow the new line
        // unchanged.
        const std::string rebuilt = std::string(line) + text.substr(eol);
        h->svci.len = 0;
        if (write_to_obuf(rebuilt.data(), (int)rebuilt.size(), &nort_rq.ohp) < 0) return refuse(NORT_ESYSTEM);
      }
    } else {
      h->svci.len = 0;
      if (write_basic_headers_to_obuf(c->vhosti, sc, sm, c->protono, c->connection, &nort_rq.ohp) < 0)
        return refuse(NORT_ESYSTEM);
      // The service's own headers went with the old text, so the marks for them go too; otherwise
      // the default Content-Type would be left out.
      nort_rq.ctype = nort_rq.multipart = nort_rq.header_written = 0;
    }
  }
  nort_rq.body.clear();
  return 1;
}

int ovSendRedirect(OVSVCINFO *, const char *location) {
  if (!nort_web) return refuse(NORT_EPROTO);
  if (location == nullptr) return refuse(NORT_EINVAL);
  std::string loc = location;
  // A location with a colon counts as complete and goes out as given. Others are made absolute
  // from the request's scheme, host and port.
  if (loc.find(':') == std::string::npos) {
    http_hdr *rq = reinterpret_cast<http_hdr *>(cur()->rhp + 1);
    const char *scheme = srv_rq_str(cur()->rhp, rq->uri[KIVP_URI_SCHEME]);
    const char *host = srv_rq_str(cur()->rhp, rq->uri[KIVP_URI_HOST]);
    char base[1024];
    std::snprintf(base, sizeof base, "%s://%s:%d", scheme != nullptr ? scheme : "http", host != nullptr ? host : "",
                  rq->uri[KIVP_URI_PORT]);
    std::string dir;
    // A relative location is resolved against the directory of the virtual path: from /shop/cart,
    // "pay" becomes /shop/pay.
    if (loc[0] != '/') {
      const std::string sn = kivc_paths(cur())->virtualpath;
      const size_t slash = sn.rfind('/');
      dir = slash == std::string::npos ? "/" : sn.substr(0, slash + 1);
    }
    loc = base + dir + loc;
  }
  return finish_with_page(302, loc.c_str(), nullptr);
}

int ovSendError(OVSVCINFO *, int status, const char *msg) {
  if (!nort_web) return refuse(NORT_EPROTO);
  if (msg == nullptr) return refuse(NORT_EINVAL);
  return finish_with_page(status, nullptr, msg);
}

int ovFlush(OVSVCINFO *) {
  if (!nort_web) return refuse(NORT_EPROTO);
  if (nort_rq.finished) {
    nort_rq.body.clear();
    return refuse(NORT_EINVAL);
  }
  if (nort_client_wait() < 0) {
    nort_rq.body.clear();
    return refuse(NORT_EGONE);
  }
  // Up to HTTP/1.0 there is no chunked coding, so the body stays buffered for the final reply. An
  // empty body must not be sent either: its chunk would have size 0, which ends a chunked reply.
  if (cur()->protono <= HTTP_PROTO_10 || nort_rq.body.empty()) return 1;
  const int r = nort_rq.flush ? send_piece(false) : send_whole(true);
  nort_rq.body.clear();
  if (r < 0) return refuse(nort_tperrno == NORT_EGONE ? NORT_EGONE : NORT_ESYSTEM);
  // Set only after the first piece has gone out. From here on status and header changes are
  // refused and later output goes through send_piece.
  nort_rq.flush = 1;
  return 1;
}

int ovPutFile(OVSVCINFO *s, const char *path) {
  if (path == nullptr) return refuse(NORT_EINVAL);
  return ovPutPartialFile(s, path, 0, 0);
}

// Sends a file as the complete reply, so body text, an earlier flush or a finished reply rule it
// out. The status stays as it is: a service that wants 206 sets it beforehand.
int ovPutPartialFile(OVSVCINFO *, const char *path, int offset, int sz) {
  if (!nort_web) return refuse(NORT_EPROTO);
  if (path == nullptr || !nort_rq.body.empty() || nort_rq.flush || nort_rq.finished || offset < 0)
    return refuse(NORT_EINVAL);
  srv_kivc_t *c = cur();
  struct stat st{};
  if (stat(path, &st) != 0) return refuse(NORT_ENOENT);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return refuse(NORT_ESYSTEM);
  // Closes the file on each return below, the early ones included.
  struct closer {
    int fd;
    ~closer() { close(fd); }
  } guard{fd};
  if (offset > st.st_size || lseek(fd, offset, SEEK_SET) < 0) return refuse(NORT_ESYSTEM);
  const int64_t rest = (int64_t)st.st_size - offset;
  // A size of 0, below 0 or beyond the end means the rest of the file. For 1000 bytes and offset
  // 200, rest is 800: sz 300 sends 300, sz 900 sends 800.
  const int64_t length = sz > 0 && sz <= rest ? sz : rest;
  if (c->protono >= HTTP_PROTO_10) {
    char etag[64] = "", date[64] = "";
    make_etag(ov_reply_now(), &st, etag);
    gm_timestr_822(st.st_mtime, date);
    std::string extra = std::string("ETag: ") + etag + "\r\nLast-Modified: " + date + "\r\nContent-Length: " +
                        std::to_string(length) + "\r\n";
    if (!nort_rq.ctype) extra += "Content-Type: " + type_for_path(path) + "\r\n";
    // The blank line closes the block here; send_whole is not used for files.
    extra += "\r\n";
    if (!append(extra)) return refuse(NORT_ESYSTEM);
  }
  header_t *h = nort_rq.ohp;
  h->rcode = c->http_status;
  nort_rq.header_written = 1;
  if (is_head()) {
    h->msgtype = HTTP_REPLY;
    h->clen = 0;
    nort_rq.finished = 1;
    nort_rq.clen = length;
    return send_header_and(nullptr, 0) < 0 ? refuse(NORT_ESYSTEM) : 1;
  }
  // An empty file has no pieces to follow, so the header message itself must be the final one.
  h->msgtype = length == 0 ? HTTP_REPLY : HTTP_REPLY_PART;
  h->clen = length == 0 ? 0 : (int32_t)length;
  // Set before the first write: the length is about to be announced, and other output mixed in
  // would break the count.
  nort_rq.finished = 1;
  nort_rq.clen = length;
  if (send_header_and(nullptr, 0) < 0) return refuse(NORT_ESYSTEM);
  const int64_t block = nort_rq.outbuf_size > 0 ? nort_rq.outbuf_size : (length > 0 ? length : 1);
  std::string buf((size_t)block, '\0');
  for (int64_t sent = 0; sent < length;) {
    // With a block of 8192, a file of 20000 bytes goes as 8192, 8192 and 3616, the last marked
    // HTTP_REPLY.
    const int64_t want = length - sent < block ? length - sent : block;
    const ssize_t r = read(fd, buf.data(), (size_t)want);
    // The client has been promised the full length, so a short read, as from a file that shrank
    // meanwhile, ends the transfer as an error.
    if (r != want) {
      nort_report("SVR0391(%d): file read error: path = %s", my_spri, path);
      return refuse(NORT_ESYSTEM);
    }
    sent += r;
    header_t p = piece(sent >= length ? HTTP_REPLY : HTTP_REPLY_PART, length, (int)r);
    if (nort_write(&p, OVMSG_HDR_SIZE, buf.data(), (int)r) < 0) return -1;
  }
  return 1;
}

}  // extern "C"
