// The HTTP status table and the error replies built from it: ErrorDocument redirects, the
// keep-alive decision after an error, the HTML page, the 401 challenge and per-request error texts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kivc.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovnonce.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "ovstr.h"

const char *const _status_lines[OVSTATUS_ROWS] = {
    "100 Continue",
    "101 Switching Protocols",
    "102 Processing",
    "200 OK",
    "201 Created",
    "202 Accepted",
    "203 Non-Authoritative Information",
    "204 No Content",
    "205 Reset Content",
    "206 Partial Content",
    "207 Multi-Status",
    "300 Multiple Choices",
    "301 Moved Permanently",
    "302 Found",
    "303 See Other",
    "304 Not Modified",
    "305 Use Proxy",
    "306 unused",
    "307 Temporary Redirect",
    "308 Permanent Redirect",
    "400 Bad Request",
    "401 Unauthorized",
    "402 Payment Required",
    "403 Forbidden",
    "404 Not Found",
    "405 Method Not Allowed",
    "406 Not Acceptable",
    "407 Proxy Authentication Required",
    "408 Request Time-out",
    "409 Conflict",
    "410 Gone",
    "411 Length Required",
    "412 Precondition Failed",
    "413 Request Entity Too Large",
    "414 Request-URI Too Large",
    "415 Unsupported Media Type",
    "416 Requested Range Not Satisfiable",
    "417 Expectation Failed",
    "418 unused",
    "419 unused",
    "420 unused",
    "421 unused",
    "422 Unprocessable Entity",
    "423 Locked",
    "424 Failed Dependency",
    "500 Internal Server Error",
    "501 Method Not Implemented",
    "502 Bad Gateway",
    "503 Service Temporarily Unavailable",
    "504 Gateway Time-out",
    "505 HTTP Version Not Supported",
    "506 Variant Also Negotiates",
    "507 Insufficient Storage",
    "508 unused",
    "509 unused",
    "510 Not Extended",
    "Time Out Error",
};

// First row of each class 1xx to 5xx, and the end of the table.
const int status_shortcut[6] = {0, 3, 11, 20, 45, 57};

namespace {

constexpr int WORKBUF = 16384;
constexpr int ERRDOC_MAX = 64;
constexpr const char *NOROW_TEXT = "Time Out Error";

// Standard reason phrases of codes that have no row of their own in the table. Such a code goes
// out with its own number, so that the client sees what the access log records.
struct extra_reason_t {
  int code;
  const char *reason;
};
constexpr extra_reason_t extra_reasons[] = {
    {103, "Early Hints"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
};

bool list_has_status(const errdoc_info_t &ed, int status) {
  for (int i = 0; i < ERRDOC_MAX && ed.status[i] > 0; ++i)
    if (ed.status[i] == status) return true;
  return false;
}

bool errdoc_list_empty(const int32_t *list) { return list == nullptr || list[0] == -1; }

// The first ERRORDOCUMENT entry of list that names status, or null.
const errdoc_info_t *find_errdoc(const int32_t *list, int status) {
  if (list == nullptr || _shmc.errdoc == nullptr || _shmc.sysinfo == nullptr) return nullptr;
  for (int i = 0; i < ERRDOC_MAX && list[i] >= 0; ++i) {
    if (list[i] >= _shmc.sysinfo->errdoc_count) continue;
    const errdoc_info_t &ed = _shmc.errdoc[list[i]];
    if (list_has_status(ed, status)) return &ed;
  }
  return nullptr;
}

// Whether the entry's document is the one being asked for, in which case redirecting to it again
// would loop.
bool errdoc_redirects(const char *docurl, const char *url) {
  if (docurl[0] == '\0') return false;
  if (docurl[0] == '/') return url == nullptr || std::strcmp(url, docurl) != 0;
  if (url == nullptr || url[0] == '\0') return true;
  const char *slash = std::strrchr(url, '/');
  if (slash == nullptr || slash[1] == '\0') return true;
  return std::strcmp(slash + 1, docurl) != 0;
}

// The page of a 401 from the node's ERRORDOCUMENT file into buf; its length, or -1 when there is
// no usable document (the standard page is used then).
int read_401_document(char *buf, int room) {
  const node_info_t *node = _shmc.node;
  if (node == nullptr) return -1;
  const errdoc_info_t *ed = find_errdoc(errdoc_list_empty(node->errdoc_ind) ? nullptr : node->errdoc_ind, 401);
  if (ed == nullptr) return -1;
  char path[sizeof ed->url + 1];
  _cpystrn(path, ed->url, sizeof path);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ovlog_trace_errno("401 document cannot be opened. path=%s", path);
    return -1;
  }
  struct stat st {};
  int len = -1;
  if (fstat(fd, &st) != 0) {
    ovlog_trace_errno("401 document cannot be examined. path=%s", path);
  } else if (st.st_size < 1 || st.st_size >= room - 512) {
    ovlog_trace("401 document is empty or too large. path=%s, size=%lld", path, static_cast<long long>(st.st_size));
  } else {
    ssize_t n = 0, total = 0;
    while (total < st.st_size && (n = read(fd, buf + total, static_cast<size_t>(st.st_size - total))) > 0) total += n;
    if (total != st.st_size) {
      ovlog_trace_errno("401 document cannot be read. path=%s", path);
    } else {
      buf[total] = '\0';
      len = static_cast<int>(std::strlen(buf));  // the page is text: it ends at the first NUL
    }
  }
  close(fd);
  return len;
}

}  // namespace

// The one ERRORDOCUMENT list searched: the DIRECTORY's, else the virtual host's, else the node's.
// A level that has a list hides the later ones, even when its list lacks the status.
const int32_t *get_errdoc_ind(int diri, int vhosti) {
  if (diri >= 0 && _shmc.dir != nullptr && _shmc.sysinfo != nullptr && diri < _shmc.sysinfo->dir_count &&
      !errdoc_list_empty(_shmc.dir[diri].errdoc_ind))
    return _shmc.dir[diri].errdoc_ind;
  if (vhosti >= 0 && _shmc.vhost != nullptr && _shmc.node != nullptr && vhosti < _shmc.node->vhost_count &&
      !errdoc_list_empty(_shmc.vhost[vhosti].errdoc_ind))
    return _shmc.vhost[vhosti].errdoc_ind;
  if (_shmc.node != nullptr && !errdoc_list_empty(_shmc.node->errdoc_ind)) return _shmc.node->errdoc_ind;
  return nullptr;
}

int _get_index_of_status(int status) {
  if (status < 100 || status >= 600) return OVSTATUS_ROW_500;
  const int c = status / 100;
  const int row = status_shortcut[c - 1] + status % 100;
  if (row < status_shortcut[c]) return row;
  return row > 55 ? OVSTATUS_ROW_NOROW : OVSTATUS_ROW_500;
}

const char *_ov_status_reason(int status, int *shown) {
  *shown = status;
  const int row = _get_index_of_status(status);
  if (row == OVSTATUS_ROW_NOROW) return NOROW_TEXT;
  if (row != OVSTATUS_ROW_500 || status == 500) return _status_lines[row] + 4;
  if (status < 100 || status >= 600) {
    *shown = 500;
    return _status_lines[OVSTATUS_ROW_500] + 4;
  }
  for (const extra_reason_t &r : extra_reasons)
    if (r.code == status) return r.reason;
  return NOROW_TEXT;
}

namespace {

// The HTML page of an error reply for status into page (WORKBUF bytes): its length.
int errmsg_page(int status, char *page) {
  if (status == 401) {
    const int len = read_401_document(page, WORKBUF);
    if (len >= 0) return len;
  }
  int shown = status;
  const char *reason = _ov_status_reason(status, &shown);
  const int len = std::snprintf(page, WORKBUF,
                                "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<HTML><HEAD>\n<TITLE> %d %s </TITLE>\n"
                                "</HEAD><BODY>\n<H1>%s</H1>\n<HR>\n</BODY></HTML>\n",
                                shown, reason, reason);
  return std::min(len, WORKBUF - 1);
}

}  // namespace

int write_errmsg_to_obuf(int status, header_t **hpp) {
  char page[WORKBUF];
  const int len = errmsg_page(status, page);
  return write_to_obuf(page, len, hpp) < 0 ? -1 : len;
}

ov_reply_head &_last_http_error_head() {
  thread_local ov_reply_head h;
  return h;
}

header_t *_make_http_error_msg(int vhosti, int diri, int *status, const char *url, int protono, int conn_flags,
                               header_t *err_hdrs, const char *extra, int method) {
  ov_reply_head &h = _last_http_error_head();
  h.clear();
  // The buffer writers free the buffer when it cannot grow (ov_lend then leaves the owner empty).
  ov_owned<header_t> hp(static_cast<header_t *>(OVMEM_ALLOC(OVREPLY_ERRMSG_SIZE, "error", OVMEM_ERRORLOG)));
  if (hp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s:%d",
          OVREPLY_ERRMSG_SIZE, ovlog_basename(__FILE__), __LINE__);
    return nullptr;
  }
  set_http_hp(hp.get(), OVREPLY_ERRMSG_SIZE);
  hp->msgtype = OVREPLY_CLOSE;

  if (protono < OVPROTO_HTTP10) {  // HTTP/0.9: the page alone
    int len = write_errmsg_to_obuf(*status, ov_lend(hp));
    if (len < 0) return nullptr;
    hp->clen = len;
    hp->msgtype = OVREPLY_CLOSE;
    return hp.release();
  }

  char location[300];
  if (vhosti >= -1) {
    const errdoc_info_t *ed = find_errdoc(get_errdoc_ind(diri, vhosti), *status);
    if (ed != nullptr) {
      char docurl[sizeof ed->url + 1];
      _cpystrn(docurl, ed->url, sizeof docurl);
      if (errdoc_redirects(docurl, url)) {
        *status = 302;
        std::snprintf(location, sizeof location, "Location: %s\r\n", docurl);
        extra = location;
      }
    }
  }

  const bool keep = *status >= 100 && *status <= 599 && _shmc.node != nullptr &&
                    _shmc.node->keepalive_error_status_code[*status - 100] != 0 && !(conn_flags & OVCONN_CLOSE);

  // The head is built whole as a record before the page is written behind it: its length is
  // known from the page made first.
  char page[WORKBUF];
  const int page_len = errmsg_page(*status, page);
  char length[16];
  const int length_len = std::snprintf(length, sizeof length, "%d", page_len);
  if (!ov_reply_head_basic(&h, vhosti, *status, nullptr, protono, keep ? OVCONN_KEEPALIVE : OVCONN_CLOSE)) return nullptr;
  if (err_hdrs != nullptr && err_hdrs->svci.len > 0 &&
      !h.add_block(reinterpret_cast<const char *>(err_hdrs + 1), static_cast<size_t>(err_hdrs->svci.len)))
    return nullptr;
  if (extra != nullptr && *extra != '\0' && !h.add_block(extra, std::strlen(extra))) return nullptr;
  if (!h.add("Content-Type", _ov_make_content_type(nullptr, "text/html", vhosti, -1, -1)) ||
      !h.add("Content-Length", std::string_view(length, static_cast<size_t>(length_len))))
    return nullptr;
  h.body = method == OVMETHOD_HEAD ? ov_reply_head::body_kind::none : ov_reply_head::body_kind::length;
  h.source = ov_reply_head::body_source::packet;
  h.length = page_len;
  if (h.append_http1(ov_lend(hp)) < 0) return nullptr;
  if (method == OVMETHOD_HEAD) {
    hp->clen = 0;
  } else {
    if (write_to_obuf(page, page_len, ov_lend(hp)) < 0) return nullptr;
    hp->clen = page_len;
  }
  hp->msgtype = keep ? OVREPLY_KEEP : OVREPLY_CLOSE;
  return hp.release();
}

int _make_unauthorized_error_msg(int authi, char *buf, int size) {
  if (buf == nullptr || size <= 0) return -1;
  std::memset(buf, 0, static_cast<size_t>(size));
  if (authi < 0 || _shmc.authent == nullptr || _shmc.sysinfo == nullptr || authi >= _shmc.sysinfo->authent_count)
    return -1;
  const authent_info_t &au = _shmc.authent[authi];
  char realm[sizeof au.name + 1];
  _cpystrn(realm, au.name, sizeof realm);
  if (au.type == 1) {
    std::snprintf(buf, static_cast<size_t>(size), "WWW-Authenticate: Basic realm=\"%s\"\r\n", realm);
  } else if (au.type == 4) {
    const ov_node_secret_t *secret = ov_node_secret();
    char nonce[OV_NONCE_LEN + 1];
    char opaque[OV_OPAQUE_LEN + 1];
    if (secret == nullptr || ov_nonce_make(secret, ov_reply_now(), nonce) < 0 || ov_nonce_opaque(secret, opaque) < 0)
      return -1;
    std::snprintf(buf, static_cast<size_t>(size),
                  "WWW-Authenticate: Digest realm=\"%s\", qop=\"%s\", nonce=\"%s\", opaque=\"%s\"\r\n", realm, "auth",
                  nonce, opaque);
  }
  return 1;
}

char *_make_errmsg(const char *fmt, ...) {
  char work[WORKBUF];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(work, sizeof work, fmt, ap);
  va_end(ap);
  if (n < 0) n = 0;
  if (n > WORKBUF - 1) n = WORKBUF - 1;
  auto *text = static_cast<char *>(OVMEM_ALLOC(static_cast<size_t>(n) + 1, "error", OVMEM_ERRORLOG));
  if (text == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s:%d", n + 1,
          ovlog_basename(__FILE__), __LINE__);
    return nullptr;
  }
  std::memcpy(text, work, static_cast<size_t>(n));
  text[n] = '\0';
  return text;
}

int kivc_http_error(kivc_t *c, int status, const char *fmt, ...) {
  char work[WORKBUF];
  va_list ap;
  va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"  // the callers' formats are checked by the attribute
  std::vsnprintf(work, sizeof work, fmt, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  if (c == nullptr) return -2;
  kivc_set_errmsg(c, _make_errmsg("%s", work));
  c->http_status = status;
  return -2;
}

void kivc_set_errmsg(kivc_t *c, char *text) {
  if (c->errmsg != nullptr && c->errmsg != text) OVMEM_FREE(c->errmsg);
  c->errmsg = text;
}
