// One SSI request: the URI mapped to a page, the checks, the page read whole, expanded into one
// reply message whose Content-Length is written once the body is known, and the reply queued.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "http_hdr.h"
#include "ovconfig.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovhttp_map.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmime.h"
#include "ovreply.h"
#include "ovsrv_gzip.h"
#include "vold.h"

// Turns one request into one queued reply, keeping its working state in the vold_tab slot that
// shares its index with the connection in kivc_tab. ssi_request checks the request, maps it to a
// file, reads that file and starts the expansion; parse_and_send_ssi calls ssi_complete directly
// unless a command is running, in which case the slot stays filled until the command ends. Reply
// paths finish with clear_kivc, which empties slot and connection, followed by restart_if_due.
// After a helper has answered, the caller must therefore return without using the request again.
vold_slot_t *vold_tab = nullptr;
int vold_count = 0;

namespace {

unsigned request_count = 0;
// Set when the request limit is reached and acted on by restart_if_due after the reply, so the
// request that hit the limit is still answered.
bool restart_pending = false;

constexpr int METHOD_GET = 1, METHOD_POST = 2, METHOD_HEAD = 4;
constexpr int KNOWN_METHODS = 0x18003fff;
constexpr int ALLOW_LISTED = 0x4f;  // GET, POST, HEAD, OPTIONS, TRACE

// Plain index arithmetic: c must point into kivc_tab, and vold_tab needs an entry for each
// connection used.
vold_slot_t *slot_of(srv_kivc_t *c) { return &vold_tab[c - kivc_tab]; }

// Callers fall back to the node's settings when this is false, so an index out of range does not
// reach the vhost table.
bool vhost_valid(int vh) { return _shmc.node != nullptr && vh >= 0 && vh < _shmc.node->vhost_count && _shmc.vhost != nullptr; }

void restart_if_due() {
  if (!restart_pending) return;
  // Cleared before the request goes out, so one reached limit asks for one restart. Later requests
  // are past the limit too and set the flag again.
  restart_pending = false;
  _spr_reboot_request(nullptr, (int)request_count);
}

// Sends the error reply and clears the connection. The text is built by the caller beforehand, so
// it may contain the realpath that the clearing discards. The -1 lets callers write return
// fail(...).
int fail(srv_kivc_t *c, int status, const std::string &text) {
  srv_set_error(c, status, text.c_str());
  send_ssi_error(c);
  return -1;
}

// An authentication step that did not let the request through: section a's 401 challenge goes
// out.
int authent_refused(srv_kivc_t *c, int a) {
  send_authent_msg(c, a);
  clear_kivc(c);
  restart_if_due();
  return 1;
}

// A filter chain that did not let the request go on: answered (0) or failed (-1, error reply).
int filter_stopped(srv_kivc_t *c, int f) {
  if (f < 0) {
    send_ssi_error(c);
    return -1;
  }
  clear_kivc(c);
  restart_if_due();
  return 1;
}

// Bytes that would end or split a header line are sent escaped: the path comes from the client.
std::string header_safe(const char *text) {
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
    // A space becomes %20 and a CR LF pair becomes %0D%0A. A '%' already present and bytes from
    // 0x80 up pass unchanged, so escapes sent by the client are not escaped twice.
    if (*p <= 0x20 || *p == 0x7f) {
      char e[4];
      std::snprintf(e, sizeof e, "%%%02X", *p);
      out += e;
    } else {
      out += (char)*p;
    }
  }
  return out;
}

// The 301 for a directory named without its trailing '/'.
int redirect_directory(srv_kivc_t *c, const char *uri) {
  header_t *rhp = c->rhp;
  const http_hdr *rq = request_of(rhp);
  const char *scheme = srv_rq_str(rhp, rq->uri[KIVP_URI_SCHEME]);
  const char *host = srv_rq_str(rhp, rq->uri[KIVP_URI_HOST]);
  const char *params = srv_rq_str(rhp, rq->uri[KIVP_URI_PATH_PARAMS]);
  const char *query = srv_rq_str(rhp, rq->uri[KIVP_URI_QUERY]);
  std::string loc = "Location: " + std::string(scheme != nullptr ? scheme : "http") + "://" +
                    header_safe(host != nullptr ? host : "") + ":" + std::to_string(rq->uri[KIVP_URI_PORT]) +
                    header_safe(uri) + "/";
  if (params != nullptr) loc += ";" + header_safe(params);
  if (query != nullptr) loc += "?" + header_safe(query);
  loc += "\r\n";
  // Passed by pointer, so the status is read back afterwards for c->http_status instead of
  // assuming 301.
  int status = 301;
  header_t *hp = _make_http_error_msg(c->vhosti, c->diri, &status, uri, c->protono, c->connection, c->err_hdrs_out,
                                      loc.c_str(), c->method);
  c->http_status = status;
  if (hp != nullptr) log_and_send_to_kiv(c, hp);
  clear_kivc(c);
  restart_if_due();
  return 1;
}

// Methods other than GET, POST and HEAD: 405 with the Allow line, 501 for an unknown method.
int refuse_method(srv_kivc_t *c) {
  const int known = (c->method & KNOWN_METHODS) != 0 && c->method > 0;
  char text[128];
  std::snprintf(text, sizeof text, "[ERR-00040] The method is not allowed. {method = %s}", get_method_name(c->method));
  srv_set_error(c, known ? 405 : 501, text);
  std::string allow;
  if (_shmc.node == nullptr || (_shmc.node->node_options & NODE_OPT_EXCLUDE_ALLOW_ON_ERROR) == 0) {
    // The virtual host's method mask wins, then the node's, then none; ALLOW_LISTED limits which
    // of them can be named.
    const int methods = vhost_valid(c->vhosti) ? _shmc.vhost[c->vhosti].method : _shmc.node != nullptr ? _shmc.node->method : 0;
    allow = std::string("Allow: ") + _get_allow_method_names(methods & ALLOW_LISTED) + "\r\n";
  }
  send_htsvr_error(c, allow.empty() ? nullptr : allow.c_str());
  clear_kivc(c);
  restart_if_due();
  return -1;
}

// Maps the URI to the page; the tree it lies in is noted for include file. 1, 0 answered, -1.
int map_page(srv_kivc_t *c, vold_slot_t *s, const char *uri) {
  // Tries an alias, then a user directory, then the document root. In the first two, n is the
  // number of URI bytes used up: for /img/a.html with n = 4 and the directory /srv/pics, the path
  // becomes /srv/pics/a.html.
  http_hdr *rq = request_of(c->rhp);
  std::string buf(KIVC_PATH_SIZE, '\0');
  int n = get_realpath_from_alias(rq, uri, buf.data(), (int)buf.size());
  std::string real;
  if (n >= 0) {
    s->tree = buf.c_str();
    real = s->tree + (uri + n);
  } else {
    std::string url;
    n = ov_userdir_map(ov_userdir_setting(c->vhosti), uri, buf.data(), (int)buf.size(), &url);
    // A negative result means the mapping produced a redirect URL; the reply goes out here and 0
    // tells ssi_request to stop.
    if (n < 0) {
      redirect_http(c, url.c_str());
      clear_kivc(c);
      restart_if_due();
      return 0;
    }
    if (n > 0) {
      s->tree = buf.c_str();
      real = s->tree + (uri + n);
    } else {
      // Translating an empty path yields the root itself. It is copied into s->tree before the
      // second call reuses buf for the full path.
      if (_ov_docroot_translate(rq, buf.data(), (int)buf.size(), "") < 0) return fail(c, 404, "[ERR-00016] The file does not exist. {realpath=}");
      s->tree = buf.c_str();
      if (_ov_docroot_translate(rq, buf.data(), (int)buf.size(), uri) < 0)
        return fail(c, 404, "[ERR-00016] The file does not exist. {realpath=}");
      real = buf.c_str();
    }
  }
  // With the closing slash, /srv/a/ is not a prefix of /srv/ab/x, whereas /srv/a would be.
  if (!s->tree.empty() && s->tree.back() != '/') s->tree += '/';
  // The strict limit leaves room for the terminating zero that the copy below includes.
  if (real.size() >= KIVC_PATH_SIZE) return fail(c, 404, "[ERR-00016] The file does not exist. {realpath=" + real + "}");
  std::memcpy(kivc_paths(c)->realpath, real.c_str(), real.size() + 1);
  return 1;
}

// Reads the page whole. 1, or -1 after the error reply.
int read_page(srv_kivc_t *c, vold_slot_t *s) {
  // Relies on ssi_request having stored the stat result in fsbuf. The size is checked before any
  // memory is allocated for the text.
  const int64_t size = c->fsbuf.st_size;
  if (size > SSI_MAX_PAGE) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00057] Unexpected error while reading file. file=%s, size=%lld, rem=%lld ",
          kivc_paths(c)->realpath, (long long)size, (long long)size);
    return fail(c, 500, std::string("[ERR-00098] File read error. {realpath=") + kivc_paths(c)->realpath + "}");
  }
  // O_CLOEXEC keeps the descriptor from staying open in a program that is executed.
  const int fd = open(kivc_paths(c)->realpath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[VOLD-00015] Cannot open file. path=%s ", kivc_paths(c)->realpath);
    return fail(c, 500, std::string("[ERR-00119] File open error. {realpath=") + kivc_paths(c)->realpath + "}");
  }
  std::string text((size_t)size, '\0');
  int64_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, text.data() + got, (size_t)(size - got));
    // A read interrupted by a signal is repeated. A zero result before size bytes means the file
    // shrank after the stat, and the request fails rather than serving a partial page; bytes added
    // since the stat are not read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN,
                  n < 0 ? "[VOLD-00057] Unexpected error while reading file. file=%s, size=%ld, rem=%ld "
                        : "[VOLD-00058] Unexpected end of file while reading file. file=%s, size=%ld, rem=%ld ",
                  kivc_paths(c)->realpath, (long)size, (long)(size - got));
      close(fd);
      return fail(c, 500, std::string("[ERR-00098] File read error. {realpath=") + kivc_paths(c)->realpath + "}");
    }
    got += n;
  }
  close(fd);
  s->ssi_file.clear();
  // All levels are allocated at once and only level 0 is filled; the vector's size is what bounds
  // the depth in ssi_top.
  s->ssi_file.resize((size_t)(s->max_depth > 0 ? s->max_depth : 1));
  s->ssi_depth = 0;
  s->ssi_file[0] = init_shp(kivc_paths(c)->realpath, std::move(text));
  s->ssi_file[0]->fstat = c->fsbuf;
  return 1;
}

int parse_and_send_ssi(srv_kivc_t *c, vold_slot_t *s) {
  // The first buffer is twice the file size plus the message header, raised to 16384 and capped at
  // SSI_MAX_PAGE. A 100000 byte page asks for 200000 plus the header. The sum is done in 64 bits,
  // and the cap comes before the cast to int.
  const int64_t want = 2 * (int64_t)c->fsbuf.st_size + OVMSG_HDR_SIZE;
  const int size = (int)(want < 16384 ? 16384 : want > SSI_MAX_PAGE ? SSI_MAX_PAGE : want);
  s->ohp = static_cast<header_t *>(OVMEM_ALLOC((size_t)size, "ssi reply", OVMEM_SERVER));
  if (s->ohp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00016] malloc failed. size=%d", size);
    return fail(c, 500, "[ERR-00006] Malloc failed. {size=" + std::to_string(size) + "}");
  }
  set_http_hp(s->ohp, size);
  // Protocol numbers up to 0xffff get a reply without header lines, so hdrlen then marks the body
  // as starting where the message does.
  if (c->protono > 0xffff && write_ssi_headers_to_obuf(s) < 0) {
    ssi_complete(s, -1);
    return -1;
  }
  // Has to be taken after the headers and before the first page output: the body length is later
  // computed as the total minus this value.
  s->hdrlen = s->ohp->svci.len;
  // On 0 the slot must stay as it is, because the reply so far and the scan position are needed
  // once the command ends.
  const int r = parse_ssi(s);
  if (r == 0) return 1;  // a command runs; its end completes the page
  ssi_complete(s, r);
  return r < 0 ? -1 : 1;
}

}  // namespace

int write_ssi_headers_to_obuf(vold_slot_t *s) {
  srv_kivc_t *c = s->c;
  if (write_basic_headers_to_obuf(c->vhosti, c->http_status, nullptr, c->protono, c->connection, &s->ohp) < 0) return -1;
  for (header_t *blk : {c->hdrs_out, c->err_hdrs_out})
    if (blk != nullptr && blk->svci.len > 0 && write_to_obuf(blk + 1, blk->svci.len, &s->ohp) < 0) return -1;
  // Kept as an offset, not a pointer, because later writes may replace the message behind s->ohp.
  s->clen_offset = s->ohp->svci.len;
  char line[64];
  // Reserves ten columns for the number. The largest 32-bit int, 2147483647, has ten digits, so
  // the real line is not longer than this one and can be written over it.
  std::snprintf(line, sizeof line, "Content-Length: %10d\r\n", 0);
  s->clen_hdrsize = (int)std::strlen(line);
  if (write_str_to_obuf(line, &s->ohp) < 0) return -1;
  char type[512] = "";
  find_content_type(kivc_paths(c)->virtualpath, type, c->vhosti, my_svgi, c->diri, (int)sizeof type);
  if (add_expires(c, type, &s->ohp) < 0) return -1;
  const char *value = _ov_make_content_type(kivc_paths(c)->virtualpath, type[0] != '\0' ? type : nullptr, c->vhosti, my_svgi, c->diri);
  // The page's length is not known yet: only the type and the client decide.
  s->use_compress = c->http_status == 200 && c->method != METHOD_HEAD && srv_compress_necessary(c, c->rhp, value, true, -1);
  // The blank line that ends the headers is part of this string, so Content-Type has to be written
  // last.
  const std::string ct = std::string("Content-Type: ") + value + "\r\n\r\n";
  return write_str_to_obuf(ct.c_str(), &s->ohp) < 0 ? -1 : 1;
}

// Overwrites the reserved line with the real length and closes the gap, returning the new header
// length. For a 1234 byte body the line takes 22 bytes instead of 28, so everything after it moves
// down by 6, and both the message length and hdrlen shrink by 6. The body length stays the same.
int ssi_fix_content_length(header_t *hp, int hdrlen, int clen_offset, int clen_hdrsize) {
  char *body = reinterpret_cast<char *>(hp + 1);
  const int blen = hp->svci.len - hdrlen;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "Content-Length: %d\r\n", blen);
  std::memcpy(body + clen_offset, line, (size_t)n);
  if (n < clen_hdrsize) {
    const int gap = clen_hdrsize - n;
    // Source and destination overlap, hence memmove. The new line covers only the first n bytes of
    // the reserved space, so the copy above has not touched the part moved here.
    std::memmove(body + clen_offset + n, body + clen_offset + clen_hdrsize, (size_t)(hp->svci.len - clen_offset - clen_hdrsize));
    hp->svci.len -= gap;
    hdrlen -= gap;
  }
  return hdrlen;
}

// Ends a page whose expansion is over, whether at once or after a command. A negative result sends
// an error reply in place of the partial page, which is freed when the slot is cleared; otherwise
// the length is filled in and the page is sent.
void ssi_complete(vold_slot_t *s, int result) {
  srv_kivc_t *c = s->c;
  if (result < 0) {
    // A message stored by an earlier step is kept because it names the actual cause; the general
    // one is only a fallback.
    if (c->errmsg == nullptr) {
      if (result == -2 && c->orig_client_request != nullptr) {
        // The client is gone: the request message the error reply names is the page's own.
        if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
        c->rhp = c->orig_client_request;
        c->orig_client_request = nullptr;
      } else {
        srv_set_error(c, 500, "[ERR-00099] Processing error.");
      }
    }
    c->http_status = 500;
    send_ssi_error(c);
    return;
  }
  header_t *hp = s->ohp;
  // Detached from the slot first, otherwise clear_kivc at the end would free the message a second
  // time.
  s->ohp = nullptr;
  const int blen = hp->svci.len - s->hdrlen;
  if (c->protono <= 0xffff) {
    hp->clen = blen;
  } else {
    // Runs for HEAD as well: the header then states the length the body would have, and the body
    // is cut off afterwards by setting the message length to hdrlen.
    s->hdrlen = ssi_fix_content_length(hp, s->hdrlen, s->clen_offset, s->clen_hdrsize);
    if (c->method == METHOD_HEAD) {
      hp->svci.len = s->hdrlen;
      hp->clen = 0;
    } else {
      hp->clen = blen;
    }
  }
  // An explicit close wins. Without one, protocol numbers up to 0x10000 need keep-alive to stay
  // open, while higher ones stay open by default.
  const bool close = (c->connection & KIVC_CONN_CLOSE) != 0 || (c->protono <= 0x10000 && (c->connection & KIVC_CONN_KEEPALIVE) == 0);
  hp->msgtype = close ? OVREPLY_CLOSE : OVREPLY_KEEP;
  if (s->use_compress && c->method != METHOD_HEAD) {
    // The compressor writes the gzip reply to the handler itself; the page stays ours.
    const int z = srv_compress_piece(c, hp, true, true);
    OVMEM_FREE(hp);
    if (z < 0) {
      srv_set_error(c, 500, "[ERR-00099] Processing error.");
      send_ssi_error(c);
      return;
    }
  } else {
    log_and_send_to_kiv(c, hp);
  }
  clear_kivc(c);
  restart_if_due();
}

int send_ssi_error(srv_kivc_t *c) {
  // Keeps an error reply from going out with a success or redirect status, for instance the 200
  // that ssi_request sets at the start.
  if (c->http_status < 400) c->http_status = 500;
  send_htsvr_error(c, nullptr);
  clear_kivc(c);
  restart_if_due();
  return 1;
}

// Can be called repeatedly, since the reply pointer is nulled after it is freed. It does not touch
// cmdpid or cmdfd, so a running command has to be ended by the caller first, as client_closed_msg
// does.
void vold_slot_reset(vold_slot_t *s) {
  if (s->ohp != nullptr) OVMEM_FREE(s->ohp);
  s->ohp = nullptr;
  s->ssi_file.clear();
  s->ssi_depth = 0;
  s->hdrlen = 0;
  s->clen_offset = -1;
  s->tree.clear();
}

// The slot is emptied before the connection. Request data must not be used after this call.
int clear_kivc(srv_kivc_t *c) {
  vold_slot_reset(slot_of(c));
  _clear_kivc(c);
  return 1;
}

// kivc_tab has to exist already, because each slot stores the address of its connection. For n of
// zero or less one entry is still allocated, but vold_count keeps n. The include depth is 8 unless
// the node sets a positive one.
int init_vold_slots(int n) {
  delete[] vold_tab;
  vold_tab = new vold_slot_t[(size_t)(n > 0 ? n : 1)];
  vold_count = n;
  const int depth = _shmc.node != nullptr && _shmc.node->ssi_max_depth > 0 ? _shmc.node->ssi_max_depth : 8;
  for (int i = 0; i < n; ++i) {
    vold_tab[i].c = &kivc_tab[i];
    vold_tab[i].max_depth = depth;
  }
  return 1;
}

int client_closed_msg(srv_kivc_t *c, header_t *hp) {
  vold_slot_t *s = slot_of(c);
  // The closing message may be the one stored in the connection; forgetting it first prevents
  // clear_kivc from freeing it again.
  if (c->rhp == hp) c->rhp = nullptr;
  OVMEM_FREE(hp);
  // Without a command there is no page in progress, so clearing is enough and no reply is sent.
  if (s->cmdfd < 0) {
    clear_kivc(c);
    return 1;
  }
  ovlog(_orvane_my_logger, OVLOG_DEBUG, "[VOLD-00017] CLIENT_CLOSED arrived while the child process is still running. ");
  // The test matters: cmdpid is -1 once the child has been reaped, and kill with -1 signals every
  // process this one has permission to signal.
  if (s->cmdpid > 0) kill(s->cmdpid, SIGKILL);
  cmd_close(s);
  if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
  c->errmsg = nullptr;
  if (c->orig_client_request != nullptr) {
    if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
    // Puts the page's own request back in place, so the error reply below refers to it and not to
    // the message just freed.
    c->rhp = c->orig_client_request;
    c->orig_client_request = nullptr;
  }
  c->http_status = 500;
  send_ssi_error(c);
  return 1;
}

// The order of steps decides which answer a client gets: filters and authentication come before
// mapping, and access checks come before the method, the file's existence and its type. Each step
// that does not let the request through has already replied, so its result is returned unchanged.
int ssi_request(srv_kivc_t *c, header_t *hp) {
  vold_slot_t *s = slot_of(c);
  vold_slot_reset(s);
  http_hdr *rq = request_of(hp);
  c->http_status = 200;
  c->protono = rq->protono;
  c->connection = rq->flags & KIVC_CONN_MASK;
  c->method = rq->method;
  c->vhosti = rq->vhosti;
  c->logged = 0;
  c->access_logging_required = 0;
  kivc_set_compress_bytes(c, 0, 0);
  kivc_paths_clear(c);
  c->realpath_size = KIVC_PATH_SIZE;
  ++request_count;
  // The request that reaches the limit is still served; the restart follows its reply.
  if (srv_conf.maxrequests > 0 && request_count >= (unsigned)srv_conf.maxrequests) restart_pending = true;

  // A request back from an internal redirect keeps the header lines gathered before it and is
  // not shown to the filters again.
  if (rq->redirect_status != 0) {
    ov_take_redirect_blocks(c);
  } else if (const int f = srv_filt_request(c); f != 1) {
    return filter_stopped(c, f);
  } else {
    // The filters may have edited the request into a new message.
    hp = c->rhp;
    // rq points into the message, so it must be fetched again once the filters may have replaced
    // it.
    rq = request_of(hp);
  }
  // Here -1 means that the request may pass; any other value is the section whose challenge is
  // sent.
  if (const int a = srv_svg_authent(c, hp); a != -1) return authent_refused(c, a);
  const char *uri = srv_rq_str(hp, rq->uri[KIVP_URI_PATH]);
  if (uri == nullptr) return fail(c, 400, "[ERR-00001] Input header error. {uri}");
  std::snprintf(kivc_paths(c)->virtualpath, sizeof kivc_paths(c)->virtualpath, "%s", uri);
  const char *query = srv_rq_str(hp, rq->uri[KIVP_URI_QUERY]);
  s->query = query != nullptr ? query : "";
  const int options = vhost_valid(c->vhosti) ? _shmc.vhost[c->vhosti].options : _shmc.node != nullptr ? _shmc.node->options : 0;
  // Only these bits are kept; get_tagkey_tagval reads them to decide whether unquoted values are
  // allowed.
  s->moption = options & SSI_MSSI_BITS;

  const int m = map_page(c, s, uri);
  if (m <= 0) return m;
  // A page is read, not run: the status checks below judge whatever path the filters leave.
  if (rq->redirect_status == 0)
    if (const int f = srv_filt_url_map(c, false); f != 1) return filter_stopped(c, f);
  _dir_uri_check(c, hp);
  if (_access_check(c, hp) < 0) {
    send_ssi_error(c);
    return -1;
  }
  if (const int a = srv_entry_authent(c, hp); a != -1) return authent_refused(c, a);
  if (c->method != METHOD_GET && c->method != METHOD_POST && c->method != METHOD_HEAD) return refuse_method(c);

  struct stat st{};
  if (stat(kivc_paths(c)->realpath, &st) != 0) return fail(c, 404, std::string("[ERR-00016] The file does not exist. {realpath=") + kivc_paths(c)->realpath + "}");
  if (S_ISDIR(st.st_mode)) {
    const size_t ul = std::strlen(uri);
    // Without the trailing slash a browser would resolve the page's relative links against the
    // parent directory, so the client is sent to the proper URL first.
    if (ul == 0 || uri[ul - 1] != '/') return redirect_directory(c, uri);
    // A result of 0 means the request was already answered. On success st has to describe the
    // index file, because the regular-file test below and the page size both use it.
    const int r = get_dfltfile_for_dirindex(c, c->vhosti, kivc_paths(c)->realpath, &st);
    if (r == 0) {
      clear_kivc(c);
      restart_if_due();
      return 1;
    }
    if (r < 0) return fail(c, 403, std::string("[ERR-00017] There is no index file. {realpath=") + kivc_paths(c)->realpath + "}");
  }
  if (!S_ISREG(st.st_mode))
    return fail(c, 406, std::string("[ERR-00041] The file is neither a regular file nor a directory. {realpath = ") +
                            kivc_paths(c)->realpath + "}");
  // Stored before read_page, which takes the number of bytes to read from it; parse_and_send_ssi
  // sizes the reply from the same value.
  c->fsbuf = st;
  if (read_page(c, s) < 0) return -1;
  return parse_and_send_ssi(c, s);
}
