// The control API: ending a service (ovReturn), handing the request to another URI (ovForward,
// ovInclude) through the handler's internal redirect, the per-request allocator and tperrno.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "http_hdr.h"
#include "nort.h"
#include "ovalloc_list.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovstatus.h"

// Gives a service its ways to end or hand over the current request, all working on the shared
// state in nort_rq. A return sends the session block and then the last of the reply. A forward or
// an include resolves the target against the request's virtual path and sends the handler a
// rebuilt copy of the request as a REDIRECT. The finished flag records that the request has been
// dealt with, so the failure path adds no second answer. ovReturn and ovForward never come back to
// their caller, while ovInclude does.
int nort_tperrno = 0;

namespace {

enum { RQ_ATTRIBUTES = 0x200000 };
constexpr size_t QUERY_LIMIT = 16384;

srv_kivc_t *cur() { return nort_rq.c; }

bool client_gone() {
  // With no current connection or no row for it, the client counts as still there.
  const spr_stat_t *row = cur() != nullptr ? srv_spr_row(cur()->kivno) : nullptr;
  return row != nullptr && (row->client_status == OVST_CLIENT_END || row->client_status == OVST_CLIENT_ABEND);
}

// Both magic numbers must match. For anything else the result is null, which the redirect code
// treats as a buffer without pairs.
SKBUF *as_skbuf(void *p) {
  auto *skb = static_cast<SKBUF *>(p);
  if (skb == nullptr || skb_header(skb)->magic != OV_MAGIC || skb->magic != SKB_MAGIC) return nullptr;
  return skb;
}

// A message under construction: header and record area in one string.
struct msgbuf {
  // Growing the string can move its storage, so places are kept as offsets from the record area,
  // and h() and r() are called afresh after every add.
  std::string b;
  header_t *h() { return reinterpret_cast<header_t *>(b.data()); }
  http_hdr *r() { return reinterpret_cast<http_hdr *>(b.data() + OVMSG_HDR_SIZE); }
  // Appends bytes (and a NUL when text); their offset in the record area.
  int add(const std::string &s, bool text) {
    const int off = (int)b.size() - OVMSG_HDR_SIZE;
    b += s;
    if (text) b.push_back('\0');
    while (!text && b.size() % 4 != 0) b.push_back('\0');
    return off;
  }
};

// A redirect that could not be built: the request is answered 500 instead.
int redirect_out_of_memory(srv_kivc_t *c, int size) {
  char text[64];
  std::snprintf(text, sizeof text, "[ERR-00006] Malloc failed. {size=%d}", size);
  srv_set_error(c, 500, text);
  nort_error_reply(c);
  // The error reply has gone out, so end_unfinished must find the request finished or it would
  // answer a second time.
  nort_rq.finished = 1;
  return -1;
}

// The REDIRECT (306) that makes the handler route the request again to target.
int send_internal_redirect(srv_kivc_t *c, const std::string &target_in, SKBUF *skb) {
  std::string target = target_in.substr(0, target_in.find_first_of(" \t\r\n"));
  if (target.find(':') != std::string::npos) return redirect_http(c, target.c_str());
  header_t *src = c->rhp;
  msgbuf m;
  // The whole record area is copied, so every offset in the old request stays valid in the copy
  // and new strings are simply appended behind it.
  m.b.assign(reinterpret_cast<const char *>(src), (size_t)OVMSG_HDR_SIZE + src->svci.len);
  const char *oldpath = srv_rq_str(src, request_of(src)->uri[KIVP_URI_PATH]);
  const char *oldquery = srv_rq_str(src, request_of(src)->uri[KIVP_URI_QUERY]);
  std::string path;
  if (target[0] == '/') {
    path = target;
  } else {
    const std::string op = oldpath != nullptr ? oldpath : "";
    const size_t slash = op.rfind('/');
    path = slash == std::string::npos ? "/" + target : op.substr(0, slash + 1) + target;
  }
  std::string tquery, params;
  bool has_tquery = false;
  // The query is split off before the path parameters, so a ';' inside the query stays there.
  // "/a;p=1?x=2;y" gives path "/a", parameters "p=1" and query "x=2;y".
  if (const size_t q = path.find('?'); q != std::string::npos) {
    tquery = path.substr(q + 1);
    has_tquery = true;
    path.resize(q);
  }
  if (const size_t s = path.find(';'); s != std::string::npos) {
    params = path.substr(s + 1);
    path.resize(s);
  }
  // Both offsets are saved before the uri fields are overwritten; the original path and query
  // remain in the copied area for redirect_url and redirect_query_string to point at.
  const int oldpath_off = m.r()->uri[KIVP_URI_PATH];
  const int oldquery_off = m.r()->uri[KIVP_URI_QUERY];
  int off = m.add(path, true);
  m.r()->uri[KIVP_URI_PATH] = off;
  m.r()->redirect_url = oldpath_off;
  m.r()->redirect_status = 200;
  // The right side of an assignment runs first in C++17, so r() is evaluated after add has
  // possibly moved the string. The query assignment below relies on the same order.
  if (!params.empty()) m.r()->uri[KIVP_URI_PATH_PARAMS] = m.add(params, true);
  const bool with_pairs = skb != nullptr && skb->elem_count > 0;
  // With neither pairs nor a '?' in the target, the request keeps its own query. A target query
  // alone replaces it; pairs are merged with the target's query and the old one.
  if (with_pairs || has_tquery) {
    const std::string q = with_pairs ? nort_forward_query(skb, has_tquery ? tquery : "", oldquery) : tquery;
    m.r()->redirect_query_string = oldquery_off;
    m.r()->uri[KIVP_URI_QUERY] = m.add(q, true);
  }
  m.r()->hdrs_out = m.r()->err_hdrs_out = m.r()->notes = 0;
  // The request attributes go along, chained through their etc fields.
  m.h()->etc = 0;
  // With attributes placed at offsets 400 and 480, the message's etc is 400, the first attribute's
  // etc 480 and the second's 0, which ends the chain.
  int prev = -1;
  for (const std::string &a : nort_rq.attrs) {
    const int at = m.add(a, false);
    if (prev < 0)
      m.h()->etc = at;
    else
      reinterpret_cast<header_t *>(m.b.data() + OVMSG_HDR_SIZE + prev)->etc = at;
    reinterpret_cast<header_t *>(m.b.data() + OVMSG_HDR_SIZE + at)->etc = 0;
    prev = at;
  }
  // The lengths are taken only after the last add, because each one covers everything appended.
  m.r()->used = (int)m.b.size() - OVMSG_HDR_SIZE;
  m.h()->svci.len = (int)m.b.size() - OVMSG_HDR_SIZE;
  m.h()->asize = m.h()->svci.len;
  // The reply-header lines, error-header lines and notes gathered so far go along, so the
  // request served in the end still answers with them.
  auto *h = static_cast<header_t *>(OVMEM_ALLOC(m.b.size(), "redirect", OVMEM_SERVER));
  if (h == nullptr) return redirect_out_of_memory(c, (int)m.b.size());
  std::memcpy(h, m.b.data(), m.b.size());
  // The call gets the address of h and may put another block there, so from here on sizes are read
  // from h and no longer from m.
  if (srv_carry_redirect_blocks(c, &h) < 0) {
    const int size = OVMSG_HDR_SIZE + h->asize;
    OVMEM_FREE(h);
    return redirect_out_of_memory(c, size);
  }
  h->msgtype = REDIRECT;
  h->magic = OV_MAGIC;
  const int r = nort_write(h, OVMSG_HDR_SIZE + h->svci.len, nullptr, 0);
  OVMEM_FREE(h);
  return r;
}

// Ends an unfinished reply after a failure: the last piece after a flush (the header is out),
// else a 500.
void end_unfinished() {
  if (nort_rq.finished) return;
  if (nort_rq.flush) {
    // Bytes not yet sent are dropped, so the closing piece carries none of the failed output.
    nort_rq.body.clear();
    nort_send_final();
    return;
  }
  cur()->http_status = 500;
  nort_error_reply(cur());
}

}  // namespace

std::string nort_url_encode(const char *s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned, which isalnum requires and which keeps the hex index within 0 to
  // 15. "a b&c" becomes "a+b%26c".
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; ++p) {
    if (std::isalnum(*p) || std::strchr("-_.*", *p) != nullptr) {
      out.push_back((char)*p);
    } else if (*p == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[*p >> 4]);
      out.push_back(hex[*p & 15]);
    }
  }
  return out;
}

std::string nort_forward_query(SKBUF *skb, const std::string &target_query, const char *request_query) {
  std::string q;
  const char *body = reinterpret_cast<const char *>(skb);
  // Records start right behind the SKBUF structure, each a header, the key and the value. The walk
  // stops at the element count or at the used size, whichever comes first.
  int pos = (int)sizeof(SKBUF);
  for (int k = 0; k < skb->elem_count && pos < skb->used; ++k) {
    const auto *rec = reinterpret_cast<const skb_rec_s *>(body + pos);
    const char *key = body + pos + sizeof(skb_rec_s);
    const char *value = key + rec->keylen;
    q += "&" + nort_url_encode(key) + "=" + nort_url_encode(value);
    pos += skb_rec_size(rec->keylen, rec->valuelen);
  }
  if (!target_query.empty()) q += "&" + target_query;
  if (request_query != nullptr && *request_query != '\0') q += std::string("&") + request_query;
  // Every part was added with a leading '&', so only the first has to go: "&a=1&b=2&c=3" becomes
  // "a=1&b=2&c=3", with buffer pairs first, then the target's query, then the request's.
  if (!q.empty()) q.erase(0, 1);
  if (q.size() > QUERY_LIMIT) q.resize(QUERY_LIMIT);
  return q;
}

std::string nort_resolve_target(const std::string &vpath, const char *uri) {
  std::string t;
  if (uri[0] == '/') {
    t = uri;
  } else {
    // A relative target replaces the last component of the virtual path: "y?z=../1" against
    // "/app/x" gives "/app/y?z=../1".
    const size_t slash = vpath.rfind('/');
    t = (slash == std::string::npos ? std::string("/") : vpath.substr(0, slash + 1)) + uri;
  }
  // Only the path is normalised; a query keeps its dots.
  const size_t q = t.find_first_of("?;");
  std::string path = t.substr(0, q), rest = q == std::string::npos ? "" : t.substr(q);
  if (_uripath_check(path.data()) < 0) return "";
  // The check works in the string's own buffer and may shorten the text, so the size is reset to
  // the first NUL before the rest is appended.
  path.resize(std::strlen(path.c_str()));
  return path + rest;
}

extern "C" {

int *_ovget_tperrno_addr(void) { return &nort_tperrno; }
int ovGetErrno(void) { return nort_tperrno; }

void *ovMalloc(OVSVCINFO *, int size) {
  // A negative size is refused here because the cast to size_t would turn it into a huge request.
  if (cur() == nullptr || size < 0) return nullptr;
  return _ovmalloc(cur(), (size_t)size);
}

int ovFree(OVSVCINFO *, void *block) {
  if (cur() == nullptr) return -1;
  return _ovfree(cur(), block);
}

int orvanereadenv(const char *file, const char *label) {
  nort_tperrno = 0;
  return _set_orvaneenv(file != nullptr ? file : _shmc.node->envfile, label);
}

// The server is registered already, and the administration calls use its manager connection.
int korad_init(const char *) { return 1; }
int korad_done(void) { return 1; }

void ovReturn(OVSVCINFO *, int rval) {
  bool failed = false;
  if (!nort_web) {
    nort_report("NORT0301: ovreturn called not from USER_WEB_SVR");
    failed = true;
  }
  const bool good = rval == OVSUCCESS || rval == OVEXIT || rval == OVDOWN || rval == 16;
  if (good && !failed && !client_gone()) {
    // The session goes first: the client may come back before the handler would have it.
    if (nort_send_session_msg() < 0) failed = true;
    // A request already finished, for instance by an include that sent a redirect, gets no final
    // piece.
    if (!failed && !nort_rq.finished && nort_send_final() < 0) failed = true;
  } else {
    failed = true;
  }
  if (failed) end_unfinished();
  // The process ends only after the reply has been dealt with, and it does so even when sending
  // failed.
  if (rval == OVEXIT) {
    nort_report("SVR0305: svr (%s) is down due to ovReturn(OVEXIT)", my_svrname);
    nort_exit_now(1);
  }
  if (rval == OVDOWN) {
    nort_report("SVR0305: svr (%s) is down due to ovReturn(OVDOWN)", my_svrname);
    nort_graceful_down();
  }
  nort_jump_back();
}

void ovForward(OVSVCINFO *, const char *uri, void *skbuf) {
  if (!nort_web) {
    nort_report("NORT0301: ovForward called not from USER_WEB_SVR");
  } else if (uri != nullptr && !client_gone() && !nort_rq.flush && !nort_rq.finished) {
    nort_send_session_msg();
    // Output the service has buffered is discarded, since the forward target produces the reply.
    nort_rq.body.clear();
    const std::string target = nort_resolve_target(cur()->virtualpath, uri);
    if (!target.empty()) {
      // The flag must be set before the redirect is built, because the message is a copy of this
      // header. It is cleared afterwards if the request block still exists.
      cur()->rhp->svci.flags |= RQ_ATTRIBUTES;
      send_internal_redirect(cur(), target, as_skbuf(skbuf));
      if (cur()->rhp != nullptr) cur()->rhp->svci.flags &= ~RQ_ATTRIBUTES;
      nort_rq.finished = 1;
    }
  }
  // This does nothing after a redirect attempt. A null or refused target, an earlier flush or a
  // vanished client ends here as a failed reply.
  end_unfinished();
  nort_jump_back();
}

int ovInclude(OVSVCINFO *, const char *uri, void *skbuf) {
  if (!nort_web) {
    nort_report("NORT0301: ovInclude called not from USER_WEB_SVR");
    return -1;
  }
  if (uri == nullptr || client_gone() || nort_rq.finished) return -1;
  const std::string target = nort_resolve_target(cur()->virtualpath, uri);
  if (target.empty()) return -1;
  cur()->rhp->svci.flags |= RQ_ATTRIBUTES;
  if (skbuf == nullptr) return 1;
  if (send_internal_redirect(cur(), target, as_skbuf(skbuf)) < 0) return -1;
  // Set only after a successful send, so when the write fails the service can still answer the
  // request itself.
  nort_rq.finished = 1;
  return 1;
}

}  // extern "C"
