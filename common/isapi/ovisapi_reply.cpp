// ISAPI reply, response-header, notes, server-variable and memory call-backs, and the insertion
// of the response headers filters left into replies of Java engines and the reverse proxy.

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>

#include "http_hdr.h"
#include "ovalloc_list.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovmime.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "ovshm_attach.h"
#include "ovsockaddr.h"
#include "skbuf.h"

namespace {

constexpr uint32_t BC_FILE = 85;
// First allocation for a reply with a head; longer replies grow from there.
constexpr int REPLY_BLOCK = 16384;
constexpr int NOTES_SIZE = 4096;

char var_buf[ISAPI_WORK_SIZE];  // computed server-variable values, valid until the next call

isapi_fid_t *fid_of(HTTP_FILTER_CONTEXT *pfc) {
  return pfc != nullptr ? static_cast<isapi_fid_t *>(pfc->ServerContext) : nullptr;
}

kivc_t *conn_of(HTTP_FILTER_CONTEXT *pfc) {
  isapi_fid_t *fid = fid_of(pfc);
  return fid != nullptr ? fid->kivcp : nullptr;
}

char *body_of(header_t *hp) { return reinterpret_cast<char *>(hp + 1); }

// Turns an offset stored in the request into a string. Zero, negative and out-of-range offsets
// mean absent, and the terminator must lie inside the message, so callers may use strlen on the
// result. The pointer is good only until the message moves.
const char *rq_str(header_t *hp, int off) {
  if (hp == nullptr || off <= 0 || off >= hp->svci.len) return nullptr;
  const char *s = body_of(hp) + off;
  if (std::memchr(s, '\0', static_cast<size_t>(hp->svci.len - off)) == nullptr) return nullptr;
  return s;
}

// The lower 16 bits of the request's rcode, or -1 without a request or with a negative rcode.
int svgi_of(const kivc_t *c) {
  if (c->rhp == nullptr || c->rhp->rcode < 0) return -1;
  return c->rhp->rcode & 0xffff;
}

int protono_of(const kivc_t *c) {
  return c->rhp != nullptr ? request_of(c->rhp)->protono : c->protono;
}

// Sets errno and returns FALSE, so that a failing path can be written as one return statement.
BOOL fail(int err) {
  errno = err;
  return FALSE;
}

// Grows a reply so that need bytes fit behind its header; 1, or -1 (unchanged).
int grow_for(header_t **hpp, int64_t need) { return ovmsg_grow(hpp, need, "isapi", OVMEM_HEADER) == 1 ? 1 : -1; }

// The field lines of a filter's or plug-in's header text, up to an empty line or the text's end,
// read into *h by the one reader of reply-head text (bounded, refusing a line without a colon,
// a bad name, a control byte, a folded line): the text stands behind a status line of its own.
// The bytes of text the fields and their empty line took (the rest is body), or -1 refused.
int read_fields(const char *text, ov_reply_head *h) {
  static constexpr std::string_view kStatus = "HTTP/1.1 200 OK\r\n";
  const size_t len = std::strlen(text);
  if (len > ov_reply_head::kMaxBytes) return -1;
  std::string whole;
  whole.reserve(kStatus.size() + len + 4);
  whole.append(kStatus).append(text, len);
  // A result of 0 means the parser saw no end of the head yet; that case is tried once more with
  // the missing empty line supplied.
  int n = ov_reply_head_parse(whole.data(), whole.size(), ov_head_form::status_line, h, nullptr);
  if (n == 0) {
    // Text without its empty line: all of it is fields.
    if (len > 0 && text[len - 1] != '\n') whole.append("\r\n");
    whole.append("\r\n");
    n = ov_reply_head_parse(whole.data(), whole.size(), ov_head_form::status_line, h, nullptr);
    // The added line ends are not part of the caller's text, so the text's own length is returned
    // instead of n.
    if (n > 0) return static_cast<int>(len);
  }
  if (n <= 0) return -1;
  // The parser also counted the 17 bytes of the status line put in front. For "A: b", its line
  // end, an empty line and "hi", n is 25 and the result 8, where "hi" begins.
  return n - static_cast<int>(kStatus.size());
}

// Reads up to want bytes from the client within timeout seconds in all: the caller is the event
// loop, so a client that trickles bytes must not hold it longer than the limit. The bytes read
// (possibly fewer), 0 when the client closed or nothing came in time, -1 on error.
int read_client_bounded(int fd, char *dst, int want, int timeout) {
  // The monotonic clock keeps the limit right when the system time is changed.
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const int64_t limit_ms = static_cast<int64_t>(timeout) * 1000;
  int got = 0;
  while (got < want) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The time spent is measured anew in each round and poll gets just the remainder, so neither
    // signals nor small reads extend the limit.
    const int64_t spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= limit_ms) break;
    struct pollfd pfd = {fd, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(limit_ms - spent));
    if (r < 0) {
      if (errno == EINTR) continue;
      // Bytes that already arrived are reported rather than lost; the error is returned only when
      // there are none.
      return got > 0 ? got : -1;
    }
    if (r == 0) break;
    const ssize_t n = read(fd, dst + got, static_cast<size_t>(want - got));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return got > 0 ? got : -1;
    }
    if (n == 0) break;
    got += static_cast<int>(n);
  }
  return got;
}

// The virtual host's timeout is used when its index is valid, otherwise the node's. A value of 0
// or less, or no shared memory, gives the default, so the result is a positive number of seconds.
int client_timeout(const kivc_t *c) {
  int t = 0;
  const int vhosti = c->rhp != nullptr ? request_of(c->rhp)->vhosti : c->vhosti;
  if (_shmc.node != nullptr && vhosti >= 0 && vhosti < _shmc.node->vhost_count && _shmc.vhost != nullptr)
    t = _shmc.vhost[vhosti].timeout;
  else if (_shmc.node != nullptr)
    t = _shmc.node->timeout;
  return t > 0 ? t : ISAPI_READ_CLIENT_DEFAULT_TIMEOUT;
}

// ---- ServerSupportFunction requests ----

BOOL send_response_header(isapi_fid_t *fid, kivc_t *c, const char *status_text, const char *extra) {
  // Starts the reply of a filter. status_text such as "404 Not Found" gives status 404 and reason
  // "Not Found"; null means 200. The head is collected in a record, written as text into a fresh
  // message, and both are left in fid: ohp for the message, head for the record. filtWriteClient
  // then appends the body.
  int status = 200;
  const char *reason = nullptr;
  if (status_text != nullptr) {
    const char *p = status_text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return fail(EINVAL);
    char *end = nullptr;
    const long n = std::strtol(p, &end, 10);
    if (n < 100 || n > 999) return fail(EINVAL);
    status = static_cast<int>(n);
    const char *blank = std::strchr(status_text, ' ');
    reason = blank != nullptr ? blank + 1 : "";
  }
  c->http_status = status;

  // A second reply in one request replaces the first; the first is released, not lost.
  isapi_drop_reply(fid);
  // The owner frees the block on the early returns below, until release() hands it to fid.
  ov_owned<header_t> hp(static_cast<header_t *>(OVMEM_ALLOC(REPLY_BLOCK, "isapi", OVMEM_HEADER)));
  if (hp == nullptr) return fail(ENOMEM);
  std::memset(hp.get(), 0, OVMSG_HDR_SIZE);
  set_http_hp(hp.get(), REPLY_BLOCK);
  hp->rcode = status;
  fid->clen = -1;
  fid->rembyte = 0;
  const int protono = protono_of(c);
  // A client below HTTP/1.0 gets no head, so the reply is body only: hdrlen is 0, no record is
  // kept and extra is not read.
  if (protono < HTTP_PROTO_10) {
    fid->hdrlen = 0;
    fid->ohp = hp.release();
    return TRUE;
  }

  // The head as a record: its HTTP/1 text leads the reply; a head whose length waits for the body
  // keeps its record until the reply is finished (isapi_put_length).
  thread_local ov_reply_head h;
  // The record keeps its contents between calls on this thread, so it must be emptied first.
  h.clear();
  if (!ov_reply_head_basic(&h, c->vhosti, status, reason, protono, c->connection)) return fail(EINVAL);
  // These are the fields that isapi_add_response_headers gathered earlier in the request, already
  // in the form of header text.
  for (const header_t *block : {c->hdrs_out, c->err_hdrs_out})
    if (block != nullptr && block->svci.len > 0 &&
        !h.add_block(reinterpret_cast<const char *>(block + 1), static_cast<size_t>(block->svci.len)))
      return fail(EINVAL);
  const char *path = c->rhp != nullptr ? rq_str(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]) : nullptr;
  const int svgi = svgi_of(c);

  char kept_type[256] = "";
  bool multipart = false;
  int announced = -1;
  const char *rest = nullptr;
  if (extra != nullptr) {
    // The filter's lines, read by the one reader of head text; what follows their empty line is
    // the start of the body.
    thread_local ov_reply_head lines;
    const int taken = read_fields(extra, &lines);
    if (taken < 0) return fail(EINVAL);
    if (extra[taken] != '\0') rest = extra + taken;
    for (int i = 0; i < lines.count(); ++i) {
      const std::string name(lines.name(i));
      const std::string value(lines.value(i));
      // The type is held back and added once, after the loop, because _ov_make_content_type has to
      // work on the final value. The last one given wins.
      if (strcasecmp(name.c_str(), "Content-Type") == 0) {
        std::snprintf(kept_type, sizeof kept_type, "%s", value.c_str());
        content_type_tolower(kept_type);
        multipart = strncasecmp(kept_type, "multipart/", 10) == 0;
        continue;
      }
      if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        char *end = nullptr;
        const long n = std::strtol(value.c_str(), &end, 10);
        if (end != value.c_str() && n >= 0 && n <= INT_MAX) announced = static_cast<int>(n);
      }
      if (!h.add(name, value)) return fail(EINVAL);
    }
  }
  // Without a type from the filter it is looked up by the request's path. A filter that sends its
  // own lines on a connection without a request must name the type itself.
  if (kept_type[0] == '\0') {
    if (extra != nullptr && c->rhp == nullptr) return fail(EINVAL);
    find_content_type(path != nullptr ? path : "", kept_type, c->vhosti, svgi, c->diri, sizeof kept_type);
  }
  if (!h.add("Content-Type", _ov_make_content_type(path, kept_type, c->vhosti, svgi, c->diri))) return fail(EINVAL);
  // A multipart body runs to the connection's end; a body neither announced nor multipart is
  // counted when the reply is finished (a length not known yet: -1).
  h.source = ov_reply_head::body_source::packet;
  // Announced length 500: counted, length 500. Multipart without a length: runs until close.
  // Neither: counted, length -1, which isapi_put_length replaces later.
  h.body = multipart && announced < 0 ? ov_reply_head::body_kind::until_close : ov_reply_head::body_kind::length;
  h.length = multipart ? announced : announced >= 0 ? announced : -1;
  // The record goes with the reply until it is finished, and then to the client side (an HTTP/2
  // stream encodes its HEADERS from it).
  fid->head = new (std::nothrow) ov_reply_head(h);
  if (fid->head == nullptr) return fail(ENOMEM);
  // On failure the record is deleted by hand, since no reply is left for it to belong to.
  if (h.append_http1(ov_lend(hp)) < 0) {
    delete fid->head;
    fid->head = nullptr;
    return fail(ENOMEM);  // the writer released the reply
  }
  // hdrlen marks where the head ends and the body starts; isapi_put_length relies on it to move
  // the body.
  fid->hdrlen = hp->svci.len;
  fid->ohp = hp.release();
  if (rest != nullptr && write_str_to_obuf(rest, &fid->ohp) < 0) {
    // Clearing ohp first makes isapi_drop_reply delete just the record and leave the message
    // pointer alone.
    fid->ohp = nullptr;
    isapi_drop_reply(fid);
    return fail(ENOMEM);
  }
  const header_t *out = fid->ohp;
  // clen of -1 tells filtWriteClient that no length was announced and it may append without a
  // limit.
  fid->clen = announced;
  if (announced >= 0) {
    // Room for the whole announced body is made at once, so the writes that follow need not move
    // the message. The sum is done in 64 bits because an announced length can be close to INT_MAX.
    const int64_t need = static_cast<int64_t>(out->svci.len) + announced;
    if (out->asize < need) {
      const int64_t size = need + OVMSG_HDR_SIZE;
      header_t *grown = size <= INT_MAX ? static_cast<header_t *>(
                                              OVMEM_REALLOC(fid->ohp, static_cast<size_t>(size), "isapi", OVMEM_HEADER))
                                        : nullptr;
      if (grown == nullptr) {
        ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00129] Failed to allocate a buffer (realloc). size=%d %s",
                    static_cast<int>(size > INT_MAX ? -1 : size), OVLOG_POS);
        return fail(ENOMEM);
      }
      // asize counts the text behind the header struct, so it gets need and not the allocated
      // size, which is larger by OVMSG_HDR_SIZE.
      grown->asize = static_cast<int>(need);
      fid->ohp = grown;
    }
    fid->rembyte = announced;
  }
  return TRUE;
}

// Decodes in place; this works because the output is never longer than the input. An encoded '/'
// or NUL is dropped, so "/a%20b%2Fc" becomes "/a bc". It makes one pass: "%2541" gives "%41",
// which is not decoded again.
void normalise_url(char *url) {
  char *out = url;
  for (const char *in = url; *in != '\0'; ++in) {
    if (*in != '%') {
      *out++ = *in;
      continue;
    }
    // The second digit is looked at only when the first is one, so a '%' at the end of the string
    // does not lead past the terminator.
    if (std::isxdigit(static_cast<unsigned char>(in[1])) && std::isxdigit(static_cast<unsigned char>(in[2]))) {
      const char ch = x2c(in + 1);
      in += 2;
      if (ch != '\0' && ch != '/') *out++ = ch;
    }
    // A '%' without two hex digits is dropped; what follows stays.
  }
  *out = '\0';
}

// Checks the notes arguments and lower-cases the key into key; false: *size 0 and EINVAL.
bool notes_args(const char *buffer, LPDWORD size, const void *value, char *key, size_t keysize) {
  if (buffer == nullptr || value == nullptr || size == nullptr || *size <= 0) {
    if (size != nullptr) *size = 0;
    return false;
  }
  const size_t len = std::strlen(buffer);
  if (len + 1 > keysize) {
    *size = 0;
    return false;
  }
  // The loop runs to len inclusive and so copies the terminator too. Lower-casing here makes the
  // keys of all three notes requests independent of case.
  for (size_t i = 0; i <= len; ++i) key[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[i])));
  return true;
}

// c->notes points at the message header in front of the SKBUF, which starts right behind it.
// set_notes stores it through skb_header, and _clear_cli makes the same step before freeing.
SKBUF *notes_of(kivc_t *c) { return c->notes != nullptr ? reinterpret_cast<SKBUF *>(c->notes + 1) : nullptr; }

// buffer holds the key, *size the capacity of value. A missing key is not an error: the value is
// empty and *size is 1. When value is too small, it stays empty, *size tells the bytes needed and
// errno is ENOMEM.
BOOL get_notes(kivc_t *c, const char *buffer, LPDWORD size, char *value) {
  char key[ISAPI_WORK_SIZE];
  if (!notes_args(buffer, size, value, key, sizeof key)) return fail(EINVAL);
  value[0] = '\0';
  SKBUF *skb = notes_of(c);
  // skbget walks on to the next occurrence on repeated calls; the first value is wanted here.
  const char *found = skb != nullptr ? skbgetnth(skb, key, 0) : nullptr;
  if (found == nullptr) {
    *size = 1;
    return TRUE;
  }
  const int len = static_cast<int>(std::strlen(found));
  if (*size < len + 1) {
    *size = len + 1;
    return fail(ENOMEM);
  }
  std::memcpy(value, found, static_cast<size_t>(len) + 1);
  *size = len + 1;
  return TRUE;
}

// Setting replaces the first value of the key, adding puts one more beside it. The store is
// created by the first set; an add without a store keeps nothing, sets *size to 1 and returns
// TRUE.
BOOL set_notes(kivc_t *c, const char *buffer, LPDWORD size, const char *value, bool add) {
  char key[ISAPI_WORK_SIZE];
  if (!notes_args(buffer, size, value, key, sizeof key)) return fail(EINVAL);
  SKBUF *skb = notes_of(c);
  if (skb == nullptr) {
    if (add) {
      *size = 1;
      return TRUE;
    }
    skb = skbcreate(NOTES_SIZE);
    if (skb == nullptr) return fail(ENOMEM);
    c->notes = skb_header(skb);
  }
  // An empty value deletes the key's entry instead of storing it, and the call succeeds whether or
  // not there was one.
  if (value[0] == '\0') {
    skbdelete(skb, key, 0);
    return TRUE;
  }
  int r;
  if (add)
    r = skbput(skb, key, value);
  else
    r = skbgetnth(skb, key, 0) != nullptr ? skbupdate(skb, key, value, 0) : skbput(skb, key, value);
  return r == 1 ? TRUE : fail(ENOMEM);
}

// Hands the filter the request body in pieces: first the part that came with the request message,
// then bytes from the socket, which are also appended to the message. readclient_rlength counts
// the bytes handed out, readclient_rembyte those still to come; both must move together. TRUE with
// *size 0 means no more data.
BOOL read_client(isapi_fid_t *fid, kivc_t *c, char *buf, LPDWORD size) {
  if (c->rhp == nullptr || buf == nullptr || size == nullptr || *size < 0) return fail(EINVAL);
  if (*size > 0) buf[0] = '\0';
  header_t *hp = c->rhp;
  if (hp->clen <= 0 || fid->readclient_rembyte <= 0) {
    *size = 0;
    return TRUE;
  }
  const int want = fid->readclient_rembyte < *size ? fid->readclient_rembyte : *size;
  if (want <= 0) {
    *size = 0;
    return TRUE;
  }
  http_hdr *rq = request_of(hp);
  int carried = 0;
  // The carried part counts only when its offset and length lie inside the message.
  if (rq->content > 0 && rq->plen > 0 && rq->content <= hp->svci.len - rq->plen) carried = rq->plen;
  // With 100 bytes carried and 60 handed out, avail is 40. A request for 50 then copies these 40
  // and asks the socket for 10.
  int avail = carried - fid->readclient_rlength;
  if (avail < 0) avail = 0;
  if (avail >= want) {
    std::memcpy(buf, body_of(hp) + rq->content + fid->readclient_rlength, static_cast<size_t>(want));
    fid->readclient_rembyte -= want;
    fid->readclient_rlength += want;
    *size = want;
    return TRUE;
  }
  if (avail > 0) std::memcpy(buf, body_of(hp) + rq->content + fid->readclient_rlength, static_cast<size_t>(avail));

  // The rest comes from the socket, which only a plain HTTP/1.x connection lets us read
  // directly: TLS records and HTTP/2 frames belong to the connection's own read path.
  if ((c->clitype & KIVC_CLITYPE_TLS) || rq->protono >= HTTP_PROTO_20 || c->fd < 0) {
    // What is already in memory can still be given, as a short read. When that is used up, the
    // call fails with EINVAL.
    if (avail > 0) {
      fid->readclient_rembyte -= avail;
      fid->readclient_rlength += avail;
      *size = avail;
      return TRUE;
    }
    *size = 0;
    return fail(EINVAL);
  }
  const int got = read_client_bounded(c->fd, buf + avail, want - avail, client_timeout(c));
  // After a close, an error or a timeout the rest of the body cannot be had. The socket is closed
  // and fd set to -1 so that nobody uses the number again, and the zeroed remainder makes later
  // calls return 0 bytes. Carried bytes copied for this call are not reported.
  if (got <= 0) {
    close(c->fd);
    c->fd = -1;
    fid->readclient_rembyte = 0;
    buf[0] = '\0';
    *size = 0;
    return TRUE;
  }

  // Keep the request whole for the server it goes to: the carried body moves to the end of the
  // message when needed, and the new bytes follow it.
  int64_t need = static_cast<int64_t>(hp->svci.len) + got;
  // When other text follows the carried body, the body is copied to the end and needs its own
  // length once more.
  if (carried > 0 && rq->content + carried != hp->svci.len) need += carried;
  if (grow_for(&c->rhp, need) < 0) {
    buf[0] = '\0';
    *size = 0;
    return TRUE;
  }
  // Growing may have moved the message, so both pointers are taken again before use.
  hp = c->rhp;
  rq = request_of(hp);
  // With content at 300, 50 bytes carried and a message of 400, the body is copied to 400, content
  // becomes 400 and the length 450; the new bytes then go to 450. The body must lie in one piece,
  // since content and plen describe a single range.
  if (carried > 0 && rq->content + carried != hp->svci.len) {
    std::memmove(body_of(hp) + hp->svci.len, body_of(hp) + rq->content, static_cast<size_t>(carried));
    rq->content = hp->svci.len;
    hp->svci.len += carried;
    rq->used += carried;
  } else if (carried == 0) {
    // Nothing was carried, so the body starts at the present end of the message and plen counts
    // from 0.
    rq->content = hp->svci.len;
    rq->plen = 0;
  }
  std::memcpy(body_of(hp) + hp->svci.len, buf + avail, static_cast<size_t>(got));
  hp->svci.len += got;
  rq->used += got;
  rq->plen += got;
  // Both the carried bytes handed out now and the new ones count, or the next call would hand
  // the carried part out a second time.
  fid->readclient_rlength += avail + got;
  fid->readclient_rembyte -= avail + got;
  *size = avail + got;
  return TRUE;
}

BOOL set_server_variable(kivc_t *c, const char *name, LPDWORD size, const char *value) {
  if (c->rhp == nullptr || name == nullptr || value == nullptr || size == nullptr || *size <= 0) {
    if (size != nullptr) *size = 0;
    return fail(EINVAL);
  }
  // The client address is the one variable a filter may set.
  if (strcasecmp(name, "REMOTE_ADDR") != 0) return fail(EINVAL);
  char addr[96];
  // strnlen stops at the size of addr, so an overlong value is refused without reading it to its
  // end.
  const size_t len = strnlen(value, sizeof addr);
  if (len >= sizeof addr) return fail(EINVAL);
  std::memcpy(addr, value, len);
  addr[len] = '\0';
  http_hdr *rq = request_of(c->rhp);
  ov_sockaddr_t sa;
  std::memset(&sa, 0, sizeof sa);
  // The address is parsed into a local copy, so a bad one leaves the request's address as it was.
  // The client's port is kept.
  if (ov_sockaddr_info_get_numeric(&sa, addr, 0, rq->remote_sa.port) != 0) return fail(EINVAL);
  rq->remote_sa = sa;
  return TRUE;
}

// TLS variables from the request's TLS slots, which only the connection's TLS layer fills.
const char *tls_variable(header_t *hp, const char *name) {
  const http_hdr *rq = request_of(hp);
  struct tls_row {
    const char *name;
    int slot;
  };
  static constexpr tls_row kTls[] = {
      {"SSL_SESSION_ID", KIVP_SSL_ENV_SESSION_ID},      {"SSL_CIPHER", KIVP_SSL_ENV_CIPHER},
      {"SSL_CIPHER_USEKEYSIZE", KIVP_SSL_ENV_KEYSIZE},  {"HTTPS_KEYSIZE", KIVP_SSL_ENV_KEYSIZE},
      {"HTTPS_SECRETKEYSIZE", KIVP_SSL_ENV_KEYSIZE},    {"SSL_CLIENT_CERT", KIVP_SSL_ENV_CLIENT_CERT},
  };
  for (const tls_row &row : kTls) {
    if (strcasecmp(name, row.name) != 0) continue;
    // The key-size slot holds the number itself, while the other slots hold offsets of strings in
    // the message.
    const int v = rq->ssl_env_vars[row.slot];
    if (row.slot == KIVP_SSL_ENV_KEYSIZE) {
      if (v <= 0) return nullptr;
      std::snprintf(var_buf, sizeof var_buf, "%d", v);
      return var_buf;
    }
    return rq_str(hp, v);
  }
  return nullptr;
}

}  // namespace

// ---- Call-backs ----

void isapi_drop_reply(isapi_fid_t *fid) {
  // Message and record belong together and are released together. Both pointers become null, so a
  // second call does nothing.
  if (fid->ohp != nullptr) OVMEM_FREE(fid->ohp);
  fid->ohp = nullptr;
  delete fid->head;
  fid->head = nullptr;
}

// Adds Content-Length to a finished reply whose body length was open. It returns 1 when done or
// when there is nothing to do, -1 on failure. It has to run after the last body byte is written,
// because the length is taken from the message as it stands.
int isapi_put_length(isapi_fid_t *fid) {
  ov_reply_head *h = fid->head;
  header_t *hp = fid->ohp;
  if (h == nullptr || hp == nullptr || h->body != ov_reply_head::body_kind::length || h->length >= 0 || fid->hdrlen < 0 ||
      fid->hdrlen > hp->svci.len)
    return 1;
  const int body = hp->svci.len - fid->hdrlen;
  if (!h->add("Content-Length", std::to_string(body))) return -1;
  // The head is longer now. With a head of 200 bytes and a body of 500, the new line takes 21
  // bytes, so the body moves from 200 to 221 and the message length becomes 721.
  const auto head = static_cast<int>(h->http1_size());
  if (ovmsg_grow(&fid->ohp, static_cast<int64_t>(head) + body, "isapi", OVMEM_HEADER) != 1) return -1;
  hp = fid->ohp;
  char *text = body_of(hp);
  // The body must move before the head is written, or the longer head would overwrite its first
  // bytes. The ranges can overlap, hence memmove.
  std::memmove(text + head, text + fid->hdrlen, static_cast<size_t>(body));
  h->write_http1(text, static_cast<size_t>(head));
  hp->svci.len = head + body;
  fid->hdrlen = head;
  // With the length known, a repeated call returns at the first test and adds no second field.
  h->length = body;
  return 1;
}

// Appends body bytes to the reply and reports in *count how many were taken, which may be fewer
// than offered.
BOOL filtWriteClient(HTTP_FILTER_CONTEXT *pfc, LPVOID buffer, LPDWORD count, DWORD /*reserved*/) {
  OV_BREADCRUMB(BC_FILE);
  isapi_fid_t *fid = fid_of(pfc);
  if (fid == nullptr || buffer == nullptr || count == nullptr || *count < 0) return fail(EINVAL);
  int n = *count;
  // Bytes beyond the announced length are cut off: with 10 left and 25 offered, 10 are stored and
  // *count becomes 10. The next call stores none and still succeeds.
  if (fid->clen != -1) {
    const int room = fid->rembyte > 0 ? fid->rembyte : 0;
    if (n > room) n = room;
  }
  if (n == 0) {
    *count = 0;
    return TRUE;
  }
  if (fid->ohp == nullptr) {
    // No reply message is at hand, so one for body bytes alone is made. With an announced length
    // it gets room for all that remains, otherwise for these bytes and some slack.
    const int64_t size = fid->clen == -1 ? static_cast<int64_t>(n) + (OVMSG_HDR_SIZE + OVMSG_GROW_SLACK) : static_cast<int64_t>(fid->rembyte) + OVMSG_HDR_SIZE;
    auto *hp = size <= INT_MAX ? static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "isapi", OVMEM_HEADER))
                               : nullptr;
    if (hp == nullptr) {
      *count = 0;
      return fail(ENOMEM);
    }
    std::memset(hp, 0, OVMSG_HDR_SIZE);
    set_http_hp(hp, static_cast<int>(size));
    hp->msgtype = HTTP_REPLY_PART;
    fid->ohp = hp;
  }
  if (grow_for(&fid->ohp, static_cast<int64_t>(fid->ohp->svci.len) + n) < 0) {
    *count = 0;
    return fail(ENOMEM);
  }
  // The address is read after growing, which may have moved the message.
  header_t *hp = fid->ohp;
  std::memcpy(body_of(hp) + hp->svci.len, buffer, static_cast<size_t>(n));
  hp->svci.len += n;
  if (fid->clen > 0) fid->rembyte -= n;
  *count = n;
  return TRUE;
}

BOOL filtAddResponseHeaders(HTTP_FILTER_CONTEXT *pfc, LPSTR headers, DWORD /*reserved*/) {
  OV_BREADCRUMB(BC_FILE);
  isapi_fid_t *fid = fid_of(pfc);
  kivc_t *c = conn_of(pfc);
  if (fid == nullptr || c == nullptr || headers == nullptr) return fail(EINVAL);
  // Under these events the headers are ignored, but the filter still sees success.
  if (fid->nevent & 0x780) return TRUE;
  return isapi_add_response_headers(c, headers);
}

// Sorts the fields into two blocks kept on the connection. hdrs_out takes Content-Type,
// Content-Length and Transfer-Encoding, which describe a body; err_hdrs_out takes the rest,
// Set-Cookie included. isapi_put_reshdr adds the second block to error replies too, but the first
// only to certain statuses, so a field in the wrong block would show up on the wrong replies.
int isapi_add_response_headers(kivc_t *c, const char *headers) {
  if (c == nullptr || headers == nullptr) return fail(EINVAL);
  if (protono_of(c) < HTTP_PROTO_10) {
    if (c->hdrs_out != nullptr) OVMEM_FREE(c->hdrs_out);
    c->hdrs_out = nullptr;
    return TRUE;
  }
  thread_local ov_reply_head h;
  // The whole text is checked before the first field is stored, so refused text leaves both blocks
  // unchanged.
  if (read_fields(headers, &h) < 0) return fail(0);
  const int svgi = svgi_of(c);
  for (int i = 0; i < h.count(); ++i) {
    const std::string name(h.name(i));
    std::string value(h.value(i));
    int r;
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      content_type_tolower(value.data());
      const char *ct = _ov_make_content_type(nullptr, value.c_str(), c->vhosti, svgi, c->diri);
      r = write_field_to_obuf(name.c_str(), ct, &c->hdrs_out);
    } else if (strcasecmp(name.c_str(), "Content-Length") == 0 || strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
      r = write_field_to_obuf(name.c_str(), value.c_str(), &c->hdrs_out);
    } else if (strcasecmp(name.c_str(), "Set-Cookie") == 0) {
      r = write_field_to_obuf("Set-Cookie", value.c_str(), &c->err_hdrs_out);
    } else {
      r = write_field_to_obuf(name.c_str(), value.c_str(), &c->err_hdrs_out);
    }
    // Fields written before the failure stay in their blocks.
    if (r < 0) return fail(ENOMEM);
  }
  return TRUE;
}

BOOL filtServerSupportFunction(HTTP_FILTER_CONTEXT *pfc, enum SF_REQ_TYPE req, PVOID buffer, LPDWORD size,
                               LPDWORD datatype) {
  OV_BREADCRUMB(BC_FILE);
  isapi_fid_t *fid = fid_of(pfc);
  kivc_t *c = conn_of(pfc);
  if (fid == nullptr || c == nullptr) return fail(EINVAL);
  // The meaning of the pointers depends on the request. For a response header, buffer is the
  // status text and size really points to header text. For the notes, buffer is the key and
  // datatype the value. The casts must match the request, as the compiler cannot check them.
  switch (req) {
    case SF_REQ_SEND_RESPONSE_HEADER:
      return send_response_header(fid, c, static_cast<const char *>(buffer), reinterpret_cast<const char *>(size));
    case SF_REQ_NORMALISE_URL:
      if (buffer == nullptr) return fail(EINVAL);
      normalise_url(static_cast<char *>(buffer));
      return TRUE;
    case SF_REQ_GET_NOTES:
      return get_notes(c, static_cast<const char *>(buffer), size, reinterpret_cast<char *>(datatype));
    case SF_REQ_SET_NOTES:
      return set_notes(c, static_cast<const char *>(buffer), size, reinterpret_cast<const char *>(datatype), false);
    case SF_REQ_ADD_NOTES:
      return set_notes(c, static_cast<const char *>(buffer), size, reinterpret_cast<const char *>(datatype), true);
    case SF_REQ_READ_CLIENT:
      return read_client(fid, c, static_cast<char *>(buffer), size);
    case SF_REQ_SET_SERVER_VARIABLE:
      return set_server_variable(c, static_cast<const char *>(buffer), size, reinterpret_cast<const char *>(datatype));
    default:
      return fail(EINVAL);
  }
}

// The result may point into the request message, into var_buf or at a constant. It must be used or
// copied before the next call and before the message moves; the caller must not free it. Names are
// compared without regard to case, and null means no value.
const char *filtovgetenv(kivc_t *c, const char *name) {
  OV_BREADCRUMB(BC_FILE);
  if (c == nullptr || c->rhp == nullptr || name == nullptr) return nullptr;
  header_t *hp = c->rhp;
  http_hdr *rq = request_of(hp);
  auto is = [name](const char *n) { return strcasecmp(name, n) == 0; };
  auto uri = [&](int slot) { return rq_str(hp, rq->uri[slot]); };
  auto non_empty = [](const char *s) { return s != nullptr && *s != '\0' ? s : nullptr; };

  if (is("AUTH_TYPE")) return non_empty(uri(KIVP_URI_AUTH_SCHEME));
  if (is("CONTENT_LENGTH")) return non_empty(rq_str(hp, rq->shdr[KIVP_SHDR_CONTENT_LENGTH]));
  if (is("CONTENT_TYPE")) {
    const char *ct = rq_str(hp, rq->shdr[KIVP_SHDR_CONTENT_TYPE]);
    if (ct != nullptr) return ct;
    // Without a Content-Type field the answer depends on the method: the form type for POST,
    // "text/html" for others.
    return rq->method == OV_METHOD_POST ? "application/x-www-form-urlencoded" : "text/html";
  }
  if (is("DOCUMENT_ROOT")) {
    if (_ov_docroot_translate(rq, var_buf, sizeof var_buf, "") < 0) return nullptr;
    size_t len = std::strlen(var_buf);
    // A closing slash is cut, so a path starting with '/' can be put behind the result.
    if (len > 0 && var_buf[len - 1] == '/') var_buf[len - 1] = '\0';
    return var_buf;
  }
  if (is("PATH_INFO") || is("PATH_TRANSLATED") || is("REMOTE_IDENT") || is("SCRIPT_NAME") || is("SCRIPT_FILENAME"))
    return nullptr;
  if (is("PARSED_URI")) {
    const char *path = uri(KIVP_URI_PATH);
    const char *params = uri(KIVP_URI_PATH_PARAMS);
    if (params != nullptr)
      std::snprintf(var_buf, sizeof var_buf, "%s;%s", path != nullptr ? path : "", params);
    else
      std::snprintf(var_buf, sizeof var_buf, "%s", path != nullptr ? path : "");
    return var_buf;
  }
  if (is("QUERY_STRING")) {
    const char *q = uri(KIVP_URI_QUERY);
    // A missing query gives an empty string and not null, so isapi_server_variable succeeds with a
    // size of 1 instead of failing.
    return q != nullptr ? q : "";
  }
  if (is("REMOTE_ADDR") || is("REMOTE_HOST")) {
    // The precision limits the copy to the size of the field, even if the text fills it without a
    // terminator.
    std::snprintf(var_buf, sizeof var_buf, "%.*s", static_cast<int>(sizeof rq->remote_sa.addrstr),
                  rq->remote_sa.addrstr);
    return var_buf;
  }
  if (is("REMOTE_USER")) {
    const char *scheme = uri(KIVP_URI_AUTH_SCHEME);
    // The user name is given out only for the Basic scheme.
    return scheme != nullptr && strcasecmp(scheme, "Basic") == 0 ? uri(KIVP_URI_USER) : nullptr;
  }
  if (is("REQUEST_METHOD")) return get_method_name(rq->method);
  if (is("REQUEST_URI")) return original_uri(hp, var_buf, sizeof var_buf) >= 0 ? var_buf : "";
  if (is("REQUEST_SCHEME")) {
    const char *scheme = uri(KIVP_URI_SCHEME);
    // The length is tested first, because the conversion writes into var_buf without being told
    // its size.
    if (scheme == nullptr || std::strlen(scheme) >= sizeof var_buf) return "HTTP";
    change_to_cgienv_form(scheme, var_buf);
    return var_buf;
  }
  if (is("SERVER_SOFTWARE")) {
    // The top byte is the major version and the next one the minor: 0x02050000 gives "Orvane/2.5".
    const uint32_t v = _shmc.sysinfo != nullptr ? static_cast<uint32_t>(_shmc.sysinfo->version) : 0;
    std::snprintf(var_buf, sizeof var_buf, "Orvane/%1d.%1d", static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xff));
    return var_buf;
  }
  if (is("SERVER_NAME")) {
    // The host named in the request comes first, then the name of its virtual host, then that of
    // the node.
    const char *host = uri(KIVP_URI_HOST);
    if (host != nullptr) return host;
    const node_info_t *node = _shmc.node;
    if (node != nullptr && rq->vhosti >= 0 && rq->vhosti < node->vhost_count && _shmc.vhost != nullptr) {
      std::snprintf(var_buf, sizeof var_buf, "%.*s", static_cast<int>(sizeof _shmc.vhost[0].hostname),
                    _shmc.vhost[rq->vhosti].hostname);
      return var_buf;
    }
    if (node == nullptr) return nullptr;
    std::snprintf(var_buf, sizeof var_buf, "%.*s", static_cast<int>(sizeof node->hostname), node->hostname);
    return var_buf;
  }
  if (is("SERVER_PROTOCOL")) {
    std::snprintf(var_buf, sizeof var_buf, "HTTP/%1d.%1d", (rq->protono >> 16) & 0xffff, rq->protono & 0xffff);
    return var_buf;
  }
  if (is("SERVER_PORT")) {
    // The port slot holds a number, not an offset. Without one in the request, the port of the
    // local address is used.
    const int port = rq->uri[KIVP_URI_PORT] >= 1 ? rq->uri[KIVP_URI_PORT] : rq->local_sa.port;
    std::snprintf(var_buf, sizeof var_buf, "%d", port);
    return var_buf;
  }
  if (is("TRANSLATED_URI")) {
    const char *path = uri(KIVP_URI_PATH);
    if (path == nullptr) return nullptr;
    // used is the length of the path's part that the alias replaced. If "/img/a.png" has used 4
    // and var_buf holds "/srv/pics", the rest "/a.png" is appended. A negative result means no
    // alias, and the document root applies.
    const int used = get_realpath_from_alias(rq, path, var_buf, sizeof var_buf);
    if (used >= 0) {
      const size_t len = std::strlen(var_buf);
      std::snprintf(var_buf + len, sizeof var_buf - len, "%s", path + used);
      return var_buf;
    }
    return _ov_docroot_translate(rq, var_buf, sizeof var_buf, path) < 0 ? nullptr : var_buf;
  }
  // These names are answered from the TLS slots alone and are not looked up among the header
  // fields a client sends.
  if (strncasecmp(name, "HTTPS_", 6) == 0 || strncasecmp(name, "SSL_", 4) == 0) return tls_variable(hp, name);
  if (strncasecmp(name, "HTTP_", 5) == 0) {
    char hdr[ISAPI_WORK_SIZE];
    if (std::strlen(name + 5) >= sizeof hdr) return nullptr;
    transform_to_hdr(name + 5, hdr);
    return get_http_hdrin(hp, hdr);
  }
  return nullptr;
}

BOOL filtGetServerVariable(HTTP_FILTER_CONTEXT *pfc, LPSTR name, LPVOID buffer, LPDWORD size) {
  OV_BREADCRUMB(BC_FILE);
  return isapi_server_variable(conn_of(pfc), name, buffer, size);
}

// Copies the value with its terminator into buffer. A *size of 0 is allowed and serves to ask for
// the size: the call fails with ENOMEM and *size holds the bytes needed. The copy is needed
// because filtovgetenv may answer from a shared buffer.
int isapi_server_variable(kivc_t *c, const char *name, void *buffer, int32_t *size) {
  if (c == nullptr || name == nullptr || buffer == nullptr || size == nullptr || *size < 0) return fail(EINVAL);
  char *out = static_cast<char *>(buffer);
  if (*size > 0) out[0] = '\0';
  if (c->rhp == nullptr) return fail(EINVAL);
  header_t *hp = c->rhp;
  const char *value;
  if (strcasecmp(name, "UNMAPPED_REMOTE_USER") == 0)
    value = filtovgetenv(c, "REMOTE_USER");
  else if (strcasecmp(name, "SERVER_PORT_SECURE") == 0)
    // The connection knows whether it is TLS; the scheme slot is what the client wrote.
    value = (c->clitype & KIVC_CLITYPE_TLS) ? "1" : "0";
  else if (strcasecmp(name, "URL") == 0)
    value = rq_str(hp, request_of(hp)->uri[KIVP_URI_PATH]);
  else
    value = filtovgetenv(c, name);
  if (value == nullptr) return fail(EINVAL);
  const int len = static_cast<int>(std::strlen(value));
  if (*size < len + 1) {
    *size = len + 1;
    return fail(ENOMEM);
  }
  std::memcpy(out, value, static_cast<size_t>(len) + 1);
  *size = len + 1;
  return TRUE;
}

VOID *filtAllocMem(HTTP_FILTER_CONTEXT *pfc, DWORD size, DWORD /*reserved*/) {
  OV_BREADCRUMB(BC_FILE);
  kivc_t *c = conn_of(pfc);
  if (c == nullptr || size <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The memory is tied to the connection, and _clear_cli releases it with _ovall_free, so the
  // filter does not free it.
  return _ovmalloc(c, static_cast<size_t>(size));
}

// Inserts the stored header blocks right behind the status line of a finished reply. A reply that
// cannot take them is left as it is and the result is still 1, so it can be sent without them; -1
// stands for a missing connection or message.
int isapi_put_reshdr(kivc_t *c, header_t **hpp) {
  OV_BREADCRUMB(BC_FILE);
  if (c == nullptr) return -1;
  const int hdrs_len = c->hdrs_out != nullptr ? c->hdrs_out->svci.len : 0;
  const int err_len = c->err_hdrs_out != nullptr ? c->err_hdrs_out->svci.len : 0;
  if (c->hdrs_out == nullptr && c->err_hdrs_out == nullptr) return 1;
  if (hpp == nullptr || *hpp == nullptr) return -1;
  header_t *hp = *hpp;
  const int len = hp->svci.len;
  const char *text = body_of(hp);

  int major = 0, minor = 0, status = 0;
  const int line = kiv_check_status_line(text, len, &major, &minor, &status);
  if (line < 0) {
    ovlog_dump_data(text, 0, len, _orvane_my_logger, OVLOG_WARN,
                    "[COM-00196] Trying to insert a field to the HTTP response from ZOLT,  but no valid status line "
                    "exists. ");
    return 1;
  }
  // At least the two bytes of an empty line must follow the status line.
  if (len - line < 2) {
    ovlog_dump_data(text, 0, len, _orvane_my_logger, OVLOG_WARN,
                    "[COM-00197] Trying to insert a field to the HTTP response from ZOLT, but the header is too small. "
                    "message length=%d, status line length=%d ",
                    len, line);
    return 1;
  }
  const bool all = (filter_all_servers & ISAPI_FILTER_ALL_SERVERS) != 0;
  // For a status other than 200 the body-related fields do not count, so without other fields
  // there is nothing to insert, unless the setting for all servers is on.
  if (status != 200 && err_len <= 0 && !all) return 1;
  if (memmem(text, static_cast<size_t>(len), "\r\n\r\n", 4) == nullptr)
    ovlog_dump_data(text, 0, len, _orvane_my_logger, OVLOG_WARN,
                    "[COM-00198] Trying to insert a field to the HTTP response from ZOLT, but no end of the header "
                    "exists in the message. ");

  // A 200 reply takes both blocks. With the setting on, a 302 takes both as well; a 404 takes just
  // err_hdrs_out in either case.
  const bool with_entity = status == 200 || (status < 400 && all);
  const int ins = (with_entity && hdrs_len > 0 ? hdrs_len : 0) + (err_len > 0 ? err_len : 0);
  if (ins == 0) return 1;
  if (grow_for(hpp, static_cast<int64_t>(len) + ins) < 0) return 1;
  hp = *hpp;
  char *body = body_of(hp);
  std::memmove(body + line + ins, body + line, static_cast<size_t>(len - line));
  int at = line;
  if (with_entity && hdrs_len > 0) {
    std::memcpy(body + at, c->hdrs_out + 1, static_cast<size_t>(hdrs_len));
    at += hdrs_len;
  }
  if (err_len > 0) std::memcpy(body + at, c->err_hdrs_out + 1, static_cast<size_t>(err_len));
  hp->svci.len = len + ins;
  return 1;
}

int kiv_check_status_line(const char *buf, int len, int *major, int *minor, int *status) {
  if (buf == nullptr || len < 5 || std::strncmp(buf, "HTTP/", 5) != 0) return -1;
  int i = 5;
  // Reading past the end yields NUL, which fails the tests below, so a line cut short is refused
  // without a length check at each step.
  auto at = [&](int k) { return k < len ? buf[k] : '\0'; };
  if (at(i) != '0' && at(i) != '1') return -1;
  const int ma = at(i++) - '0';
  if (at(i++) != '.') return -1;
  if (!std::isdigit(static_cast<unsigned char>(at(i)))) return -1;
  const int mi = at(i++) - '0';
  if (at(i) != ' ' && at(i) != '\t') return -1;
  while (i < len && (buf[i] == ' ' || buf[i] == '\t')) ++i;
  if (!std::isdigit(static_cast<unsigned char>(at(i)))) return -1;
  int st = 0;
  while (i < len && std::isdigit(static_cast<unsigned char>(buf[i]))) {
    // Digits stop counting once the value reaches 100000, so a long run of them cannot overflow
    // the int.
    if (st < 100000) st = st * 10 + (buf[i] - '0');
    ++i;
  }
  if (at(i) == ' ' || at(i) == '\t') {
    while (i < len && buf[i] != '\n') ++i;
    // The reason text may be of any length, but its line must end inside the buffer with CR LF; a
    // lone LF is refused.
    if (i >= len || buf[i - 1] != '\r') return -1;
  } else if (at(i) == '\r' && at(i + 1) == '\n') {
    // i is left on the LF in both accepted forms, so that i + 1 is the length of the line.
    ++i;
  } else {
    return -1;
  }
  if (major != nullptr) *major = ma;
  if (minor != nullptr) *minor = mi;
  if (status != nullptr) *status = st;
  return i + 1;
}
