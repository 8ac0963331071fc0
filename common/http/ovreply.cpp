// Reply buffers, basic response headers, content types with their default charset, ETags, the
// Allow list, the size column of directory listings and error-log records for the manager.

#include "ovreply.h"

#include <string_view>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "ovalog.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovmime.h"
#include "ovreply_head.h"
#include "ovstr.h"
#include "ovversion.h"

namespace {


// What the Server header shows: "Orvane/1.0.0" and, in the longer forms, the platform tag.
struct server_names_t {
  std::string minimal;
  std::string full;
};

const server_names_t &server_names() {
  static const server_names_t names = [] {
    server_names_t n;
    n.minimal = std::string(ov_version_product()) + "/" + ov_version_release();
    n.full = n.minimal + " " + ov_version_platform();
    return n;
  }();
  return names;
}

// A reply line assembled in place, cut at the buffer's end: the reply head is written on every
// request, and formatting it through printf cost more than the rest of building the reply.
class line_text {
 public:
  line_text &add(const char *text, size_t len) {
    len = std::min(len, sizeof buf_ - n_);
    std::memcpy(buf_ + n_, text, len);
    n_ += len;
    return *this;
  }
  line_text &add(const char *text) { return add(text, std::strlen(text)); }
  line_text &add(long long v) {
    const auto r = std::to_chars(buf_ + n_, buf_ + sizeof buf_, v);
    if (r.ec == std::errc()) n_ = static_cast<size_t>(r.ptr - buf_);
    return *this;
  }
  int write(header_t **hpp) const { return write_to_obuf(buf_, static_cast<int>(n_), hpp) < 0 ? -1 : 1; }
  std::string_view view() const { return std::string_view(buf_, n_); }

 private:
  char buf_[512];
  size_t n_ = 0;
};

bool vhost_valid(int vhosti) {
  return vhosti >= 0 && _shmc.vhost != nullptr && _shmc.node != nullptr && vhosti < _shmc.node->vhost_count;
}

bool svg_valid(int svgi) {
  return svgi >= 0 && _shmc.svg != nullptr && _shmc.node != nullptr && svgi < _shmc.node->svg_count;
}

bool dir_valid(int diri) {
  return diri >= 0 && _shmc.dir != nullptr && _shmc.sysinfo != nullptr && diri < _shmc.sysinfo->dir_count;
}

}  // namespace

time_t ov_reply_now() { return ovlog_clock(); }

int set_http_hp(header_t *hp, int size) {
  if (hp == nullptr) return -1;
  ovmsg_init(hp, TPROC_BOOT, OVREPLY_KEEP);  // the kind every generated reply carries
  hp->asize = size - OVMSG_HDR_SIZE;
  return 1;
}

header_t *create_new_saved_ohp(int size, const char *purpose, int kind) {
  void *block = size > 0 ? ovmem_alloc(static_cast<size_t>(size), __FILE__, __LINE__, purpose, kind) : nullptr;
  if (block == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s:%d", size + OVMSG_HDR_SIZE,
          ovlog_basename(__FILE__), __LINE__);
    return nullptr;
  }
  std::memset(block, 0, static_cast<size_t>(size));
  return static_cast<header_t *>(block);
}

int write_to_obuf(const void *data, int count, header_t **hpp) {
  if (count <= 0) return count;
  header_t *hp = *hpp;
  const int used = hp != nullptr ? hp->svci.len : 0;
  // In 64 bits: held bytes and a count past INT_MAX would wrap, and the copy run past the block.
  if (hp == nullptr || hp->asize < static_cast<int64_t>(used) + count) {
    // A buffer that cannot grow is dropped with the reply it held; the caller finds null.
    ov_owned<header_t> old(hp);
    *hpp = nullptr;
    // A size the 32-bit header fields cannot carry is a growth failure like any other.
    if (count > INT_MAX - OVMSG_HDR_SIZE - OVREPLY_GROW_SLACK - used) return -1;
    const int size = used + count + OVMSG_HDR_SIZE + OVREPLY_GROW_SLACK;
    auto *grown = static_cast<header_t *>(OVMEM_REALLOC(hp, static_cast<size_t>(size), "obuf", OVMEM_HEADER));
    if (grown == nullptr) return -1;
    (void)old.release();  // the reallocation took it
    if (used == 0)
      set_http_hp(grown, size);
    else
      grown->asize = used + count + OVREPLY_GROW_SLACK;
    hp = grown;
    *hpp = hp;
  }
  std::memcpy(reinterpret_cast<char *>(hp + 1) + used, data, static_cast<size_t>(count));
  hp->svci.len = used + count;
  return count;
}

int write_str_to_obuf(const char *text, header_t **hpp) {
  if (text == nullptr || *text == '\0') return 0;
  return write_to_obuf(text, static_cast<int>(std::strlen(text)), hpp);
}

int write_size_to_obuf(int64_t size, header_t **hpp) {
  char buf[64];
  if (size == -1)
    std::snprintf(buf, sizeof buf, "-");
  else if (size == 0)
    std::snprintf(buf, sizeof buf, "0k");
  else if (size < 1024)
    std::snprintf(buf, sizeof buf, "1k");
  else if (size < 1048576)
    std::snprintf(buf, sizeof buf, "%dk", static_cast<int>((size + 512) / 1024));
  else if (size < 103809024)
    std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(size) / 1048576.0);
  else
    std::snprintf(buf, sizeof buf, "%dM", static_cast<int>((size + 524288) / 1048576));
  return write_str_to_obuf(buf, hpp) < 0 ? -1 : 1;
}

int write_field_to_obuf(const char *name, const char *value, header_t **hpp) {
  // Whole however long: a line cut short would lose its CR LF and run into the next one.
  std::string line(name);
  line.append(": ", 2).append(value).append("\r\n", 2);
  return write_to_obuf(line.data(), static_cast<int>(line.size()), hpp) < 0 ? -1 : 1;
}

bool ov_reply_head_basic(ov_reply_head *h, int vhosti, int status, const char *reason, int protono, int conn_flags) {
  const node_info_t *node = _shmc.node;
  const char *proto = protono == OVPROTO_HTTP10 && node != nullptr && node->force_response_10 ? "HTTP/1.0" : "HTTP/1.1";
  int shown = status;
  if (reason == nullptr) reason = _ov_status_reason(status, &shown);
  if (!h->set_status(proto, shown, std::string_view(reason, strnlen(reason, 400)))) return false;
  char date[64];
  gm_timestr_822(ov_reply_now(), date);
  if (!h->add("Date", date)) return false;

  const int tokens = node != nullptr ? node->server_tokens : 2;
  if (tokens != 0) {
    const char *server;
    char custom[sizeof node->custom_server + 1];
    if (tokens == 1) {
      server = "Orvane";
    } else if (tokens == 3 || tokens == 4) {
      server = server_names().full.c_str();
    } else if (tokens == 5) {
      _cpystrn(custom, node->custom_server, sizeof custom);
      server = custom;
    } else {
      server = server_names().minimal.c_str();
    }
    // An operator's name that is no field value leaves the field out rather than the reply.
    h->add("Server", server);
  }

  if (conn_flags & OVCONN_CLOSE) return h->add("Connection", "close");
  if (!(conn_flags & OVCONN_KEEPALIVE)) return protono == OVPROTO_HTTP10 ? h->add("Connection", "close") : true;
  int timeout = 0, max = 0;
  if (vhost_valid(vhosti)) {
    timeout = _shmc.vhost[vhosti].keep_alive_timeout;
    max = _shmc.vhost[vhosti].keep_alive_max;
  } else if (node != nullptr) {
    timeout = node->keep_alive_timeout;
    max = node->keep_alive_max;
  }
  return ov_reply_head_keep_alive(h, timeout, max);
}

bool ov_reply_head_keep_alive(ov_reply_head *h, int timeout, int max) {
  if (!h->add("Connection", "Keep-Alive")) return false;
  if (timeout <= 0 && max <= 0) return true;
  line_text l;
  if (timeout > 0) l.add("timeout=").add(timeout);
  if (timeout > 0 && max > 0) l.add(", ", 2);
  if (max > 0) l.add("max=").add(max);
  return h->add("Keep-Alive", l.view());
}

int write_basic_headers_to_obuf(int vhosti, int status, const char *reason, int protono, int conn_flags,
                                header_t **hpp) {
  if (protono <= 0xFFFF) return 1;  // HTTP/0.9 replies carry no header
  // The lines of the record, which the caller's further lines follow.
  thread_local ov_reply_head h;
  h.clear();
  if (!ov_reply_head_basic(&h, vhosti, status, reason, protono, conn_flags)) return -1;
  return h.append_http1_open(hpp);
}

const char *_ov_make_content_type(const char *path, const char *type, int vhosti, int svgi, int diri) {
  // One buffer per thread: directory listings are built on worker threads.
  thread_local char ctype[256];
  if (type != nullptr && *type != '\0')
    _cpystrn(ctype, type, sizeof ctype);
  else
    find_content_type(path, ctype, vhosti, svgi, diri, static_cast<int>(sizeof ctype));

  // The first level that sets a charset decides, even when it says "Off".
  const char *charset = nullptr;
  if (dir_valid(diri) && _shmc.dir[diri].default_charset[0] != '\0')
    charset = _shmc.dir[diri].default_charset;
  else if (svg_valid(svgi) && _shmc.svg[svgi].default_charset[0] != '\0')
    charset = _shmc.svg[svgi].default_charset;
  else if (vhost_valid(vhosti) && _shmc.vhost[vhosti].default_charset[0] != '\0')
    charset = _shmc.vhost[vhosti].default_charset;
  else if (_shmc.node != nullptr && _shmc.node->default_charset[0] != '\0')
    charset = _shmc.node->default_charset;
  if (charset == nullptr || charset[0] == 1) return ctype;

  if (_strcasestr(ctype, "charset=") != nullptr) return ctype;
  if (_strcasestr(ctype, "text/plain") == nullptr && _strcasestr(ctype, "text/html") == nullptr) return ctype;
  char cs[33];
  _cpystrn(cs, charset, sizeof cs);  // the image field need not carry its NUL
  _catstrn(ctype, "; charset=", sizeof ctype);
  _catstrn(ctype, cs, sizeof ctype);
  return ctype;
}

int make_etag(time_t rqtime, const struct stat *st, char *dest) {
  // Made for every static reply: the hexadecimal numbers are written directly, not by printf.
  // At most 2 + 1 + 2 + 16 + 1 + 16 + 1 + 1 bytes, within the callers' 64.
  char *o = dest;
  auto hex = [&o](unsigned long v) { o = std::to_chars(o, o + 16, v, 16).ptr; };
  if (rqtime - st->st_mtime <= 1) {
    std::memcpy(o, "W/", 2);
    o += 2;
  }
  *o++ = '"';
  if (st->st_mode != 0) {
    std::memcpy(o, "0-", 2);
    o += 2;
    hex(static_cast<unsigned long>(st->st_size));
    *o++ = '-';
  }
  hex(static_cast<unsigned long>(st->st_mtime));
  *o++ = '"';
  *o = '\0';
  return 1;
}

const char *_get_allow_method_names(int methods) {
  static const struct {
    int bit;
    const char *name;
  } order[] = {
      {1, "GET"},           {2, "POST"},        {16, "PUT"},     {4, "HEAD"},    {32, "DELETE"},
      {0x8000000, "CONNECT"}, {8, "OPTIONS"},  {64, "TRACE"},   {0x10000000, "PATCH"},
      {128, "PROPFIND"},    {256, "PROPPATCH"}, {512, "MKCOL"}, {1024, "COPY"}, {2048, "MOVE"},
      {4096, "LOCK"},       {8192, "UNLOCK"},
  };
  static char names[256];
  names[0] = '\0';
  for (const auto &m : order) {
    if (!(methods & m.bit)) continue;
    if (names[0] != '\0') _catstrn(names, ", ", sizeof names);
    _catstrn(names, m.name, sizeof names);
  }
  return names;
}

header_t *_make_http_errlog(int vhosti, const char *client, header_t *rhp, const char *kind, const char *msg) {
  const node_info_t *node = _shmc.node;
  if (node == nullptr) return nullptr;
  int logi = node->errlog_ind;
  if (vhosti >= 0 && vhosti < node->vhost_count && _shmc.vhost != nullptr && _shmc.vhost[vhosti].errlog_ind >= 0)
    logi = _shmc.vhost[vhosti].errlog_ind;
  if (logi < 0 || _shmc.log == nullptr || _shmc.sysinfo == nullptr || logi >= _shmc.sysinfo->log_count)
    return nullptr;
  const log_info_t &log = _shmc.log[logi];

  if (msg == nullptr) msg = "";
  if (kind == nullptr) kind = "";
  const bool no_client = (log.option & 0x10) != 0;
  if (client == nullptr || *client == '\0') client = "-";
  const int msglen = static_cast<int>(std::strlen(msg));
  // The fixed part of the line is small; a long client text or kind still has to fit.
  int size = msglen + 196 > 1024 ? msglen + 196 : 1024;
  const int need = OVMSG_HDR_SIZE + msglen + static_cast<int>(std::strlen(kind)) +
                   (no_client ? 0 : static_cast<int>(std::strlen(client))) + 64;
  if (need > size) size = need;

  ov_owned<header_t> own(ovmsg_alloc(_orvane_my_tproc, HTTPLOG_ISO, size - OVMSG_HDR_SIZE, "error", OVMEM_ERRORLOG));
  header_t *hp = own.get();
  if (hp == nullptr) {
    ovlog_trace("_make_http_errlog: no memory. size=%d", size);
    return nullptr;
  }
  hp->asize = size - OVMSG_HDR_SIZE;
  hp->svci.cd = logi;

  time_t now = ov_reply_now();
  struct tm tm {};
  localtime_r(&now, &tm);
  char *text = reinterpret_cast<char *>(hp + 1);
  int n;
  if (no_client)
    n = std::snprintf(text, static_cast<size_t>(hp->asize), "[%04d-%02d-%02dT%02d:%02d:%02d] [%s] %s ",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kind, msg);
  else
    n = std::snprintf(text, static_cast<size_t>(hp->asize), "[%04d-%02d-%02dT%02d:%02d:%02d] [CLIENT(%s)] [%s] %s ",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, client, kind,
                      msg);
  hp->svci.len = n < hp->asize ? n : hp->asize - 1;

  char format[sizeof log.format + 1];
  _cpystrn(format, log.format, sizeof format);
  if (std::strchr(format, '%') != nullptr) {
    // A format that cannot be rendered fails this record only; the record stays the caller's.
    if (make_logmsg(rhp, format, ov_lend(own), 1) < 0) return nullptr;
  }
  return own.release();
}
