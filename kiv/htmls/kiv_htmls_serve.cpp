// The static file server on the event loop: the URI mapped to a file, the section rules (TLS,
// access, authentication), the method, the file checked, a directory redirected or its index
// found, conditionals answered, the response header built and the body handed to the transfer.
// The file body is never read here.
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cache/kiv_cache.h"
#include "cache/kiv_cache_disk.h"
#include "core/kiv_core_access.h"
#include "htmls/kiv_htmls_hooks.h"
#include "core/kiv_core_reply_head.h"
#include "gzip/kiv_gzip.h"
#include "htmls/kiv_htmls.h"
#include "htmls/kiv_htmls_auth.h"
#include "htmls/kiv_htmls_fcache.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_hooks.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovhttp_sections.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovmime.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "ovsvrtype.h"
#include "route/kiv_route.h"
#include "route/kiv_route_relay.h"
#include "thread/kiv_thread.h"

int htmls_read_buf_size = HTMLS_READ_BUF_DEFAULT;
int htmls_sendfile_threshold = 0;

int init_htmls() {
  const kiv_thread_info_t *kt =
      _shmc.sysinfo != nullptr && _shmc.sysinfo->kiv_thread_count > 0 ? _shmc.kiv_thread : nullptr;
  const int configured = kt != nullptr ? kt->read_buf_size : 0;
  htmls_read_buf_size = configured == 0 ? HTMLS_READ_BUF_DEFAULT : std::max<int>(configured, HTMLS_READ_BUF_MIN);
  htmls_sendfile_threshold = kt != nullptr ? kt->sendfile_threshold : 0;
  return 1;
}

const htmls_reply_s &htmls_reply_of(const cli_t *c) {
  static const htmls_reply_s none{};
  return c->htmls != nullptr ? *c->htmls : none;
}

htmls_reply_s *htmls_reply_start(cli_t *c) {
  if (c->htmls == nullptr) c->htmls = static_cast<htmls_reply_s *>(kiv_cli_record_alloc(sizeof(htmls_reply_s), "static reply"));
  else *c->htmls = htmls_reply_s{};
  return c->htmls;
}

void htmls_reply_release(cli_t *c) {
  if (c->htmls != nullptr) OVMEM_FREE(c->htmls);
  c->htmls = nullptr;
}

void htmls_keep_for_log(cli_t *c, header_t *rhp, const header_t *reply) {
  kivc_keep_request(c, rhp);
  if (c->rhp == rhp) c->rhp = nullptr;
  const size_t size = OVMSG_HDR_SIZE + static_cast<size_t>(reply->svci.len);
  kiv_keep_reply(c, static_cast<header_t *>(OVMEM_ALLOC(size, "static reply", OVMEM_HEADER)));
  if (c->saved_ohp != nullptr) std::memcpy(c->saved_ohp, reply, size);
}

namespace {

enum : int {
  OPT_INDEX = 0x8000000,
  COND_HEADERS = HTTP_HDR_IF_MATCH | HTTP_HDR_IF_NONE_MATCH | HTTP_HDR_IF_MODIFIED_SINCE |
                 HTTP_HDR_IF_UNMODIFIED_SINCE | HTTP_HDR_IF_RANGE,
  DAV_METHODS = OV_METHOD_PUT | OV_METHOD_DELETE | OV_METHOD_MKCOL | OV_METHOD_COPY | OV_METHOD_MOVE,
};

// A URI slot's text, or null when the slot is empty.
const char *uri_slot(header_t *hp, int slot) {
  const int off = request_of(hp)->uri[slot];
  return off > 0 ? kivp_str_at(hp, off) : nullptr;
}

const vhost_info_t *vhost_of(const cli_t *c) {
  if (_shmc.vhost == nullptr || c->vhosti < 0 || c->vhosti >= _shmc.node->vhost_count) return nullptr;
  return &_shmc.vhost[c->vhosti];
}

void set_busy(cli_t *c) {
  c->status = ST_RUNNING;
  if (cli_stat_base != nullptr) ov_relaxed_store(cli_stat_base[c->no].status, ST_RUNNING);
}

// Refuses the request with status and coded text, sent at once. Returns result.
int refuse(cli_t *c, int result, int status, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
int refuse(cli_t *c, int result, int status, const char *fmt, ...) {
  char text[KIVC_PATH_SIZE + 256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  kivc_http_error(c, status, "%s", text);
  send_http_error(c);
  return result;
}

// The request cannot go on for want of memory or a task record: an answer is still owed.
int internal_error(cli_t *c) {
  c->http_status = 500;
  send_http_error(c);
  return -1;
}

int malloc_failed_close(cli_t *c, int size) {
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", size, OVLOG_POS);
  kivc_set_request(c, nullptr);
  connectionCloseWithCaller(c, 1);
  return -1;
}

// The request's reply record could not be made (logged): it is refused, as a request the
// handler cannot allocate for is.
int no_reply_record(cli_t *c) {
  return refuse(c, -1, 500, "[ERR-00006] Malloc failed. {size=%d}", static_cast<int>(sizeof(htmls_reply_s)));
}

// Appends rest to the mapped prefix already in realpath; false when it does not fit.
bool append_rest(cli_t *c, const char *rest) {
  const size_t have = std::strlen(kivc_paths(c)->realpath);
  const size_t more = std::strlen(rest);
  if (have + more + 1 > static_cast<size_t>(c->realpath_size)) return false;
  std::memcpy(kivc_paths(c)->realpath + have, rest, more + 1);
  return true;
}

// A fresh name for a file-gateway upload: the client's address without dots, its port, the time
// and a random number, all decimal. The random part comes from the kernel so that names of
// uploads in the same second cannot be guessed or collide.
std::string upload_name(const cli_t *c) {
  std::string name = "/";
  const ov_sockaddr_t peer = kiv_cli_remote(c);
  for (const char *p = peer.addrstr; *p != '\0'; ++p)
    if (*p != '.' && *p != ':') name += *p;
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint32_t>(random());
  return name + std::to_string(c->remote_sa.port) + std::to_string(time(nullptr)) + std::to_string(r);
}

// Alias, user directory, document root. 0 mapped, 1 answered (redirect or error), -1 error sent.
int translate_path(cli_t *c, header_t *rhp, const char *path) {
  http_hdr *rq = request_of(rhp);
  int n = get_realpath_from_alias(rq, path, kivc_paths(c)->realpath, c->realpath_size);
  if (n < 0) {
    n = translate_userdir(c, c->vhosti, path, kivc_paths(c)->realpath, c->realpath_size, 1);
    if (n < 0) return 1;
  }
  if (n > 0) {
    if (!append_rest(c, path + n))
      return refuse(c, -1, 414, "[ERR-00039] A request URI is too long. {uripath=%s}", path);
    return 0;
  }
  const char *found = kiv_cli_text(c, KIV_TEXT_FOUND_URIPATH);
  const bool named = found != nullptr && found[0] != '\0';
  const char *name = named ? found : path;
  std::string generated;
  if (!named && (rhp->svci.flags & KIVP_RQ_POSVC_SECTION) != 0 &&
      (rq->method == OV_METHOD_PUT || rq->method == OV_METHOD_POST)) {
    generated = upload_name(c);
    name = generated.c_str();
  }
  if (_ov_docroot_translate(rq, kivc_paths(c)->realpath, c->realpath_size, name) < 0)
    return refuse(c, -1, 414, "[ERR-00039] A request URI is too long. {uripath=%s}", name);
  return 0;
}

// The DIRECTORY, URI and EXT entries of the request, in the virtual host's service order.
void find_sections(cli_t *c, header_t *rhp, const char *path) {
  ov_find_sections(c->vhosti, request_of(rhp)->method, kivc_paths(c)->realpath, path, &c->diri, &c->urii, &c->exti);
}

// TLS, ACCESS and AUTHENT rules. 0 go on; otherwise the request was answered or handed to a
// worker and the value is htmls_request_to_worker's result.
int apply_section_rules(cli_t *c, header_t *rhp) {
  std::string refusal;
  if (const int status = htmls_section_refusal(rhp, c->diri, c->urii, c->exti, &refusal); status != 0)
    return refuse(c, 1, status, "%s", refusal.c_str());
  const int authi = htmls_section_authent(rhp, c->diri, c->urii, c->exti);
  return authi < 0 ? 0 : htmls_require_authent(c, rhp, authi);
}

// A list of consecutive NUL-terminated names ended by an empty one.
const char *index_names(const cli_t *c) {
  const vhost_info_t *vh = vhost_of(c);
  return vh != nullptr ? vh->indexname : _shmc.node->indexname;
}

int options_of(const cli_t *c) {
  const vhost_info_t *vh = vhost_of(c);
  return vh != nullptr ? vh->options : _shmc.node->options;
}

// The index file of a directory (realpath ends in '/'). 0 found (path and st replaced), 1 the
// request was re-dispatched, 2 none.
int find_index_file(cli_t *c, struct stat *st) {
  const size_t dlen = std::strlen(kivc_paths(c)->realpath);
  if (dlen >= HTMLS_INDEX_PATH_MAX) return 2;
  const char *names = index_names(c);
  const size_t room = sizeof(_shmc.node->indexname);
  for (size_t at = 0; at < room && names[at] != '\0';) {
    const char *name = names + at;
    const size_t nlen = strnlen(name, room - at);
    at += nlen + 1;
    if (nlen + dlen >= HTMLS_INDEX_PATH_MAX - 1) continue;
    char path[HTMLS_INDEX_PATH_MAX + 1];
    std::memcpy(path, kivc_paths(c)->realpath, dlen);
    std::memcpy(path + dlen, name, nlen);
    path[dlen + nlen] = '\0';
    struct stat ist;
    if (stat(path, &ist) != 0 || !S_ISREG(ist.st_mode)) continue;
    if (get_svrtype_from_ext(c->vhosti, path) != SVRTYPE_HTML) {
      // A script index is served by its own server under the index file's URI.
      const std::string target(name, nlen);
      const int r = redirect_http(c, target.c_str());
      return r == 0 ? 3 : 1;
    }
    std::memcpy(kivc_paths(c)->realpath, path, std::strlen(path) + 1);
    *st = ist;
    c->htmls->clength = ist.st_size;
    return 0;
  }
  return 2;
}

void count_reply(cli_t *c) {
  c->pcount++;
  if (cli_stat_base != nullptr) cli_stat_base[c->no].pcount++;
}

bool add_err_headers_to_head(cli_t *c, ov_reply_head *h) {
  if (c->err_hdrs_out == nullptr || c->err_hdrs_out->svci.len <= 0) return true;
  return h->add_block(reinterpret_cast<const char *>(c->err_hdrs_out + 1), static_cast<size_t>(c->err_hdrs_out->svci.len));
}


void find_type(cli_t *c) {
  find_content_type(kivc_paths(c)->realpath, c->htmls->content_type, c->vhosti, c->svgno, c->diri, sizeof c->htmls->content_type);
  content_type_tolower(c->htmls->content_type);
}

int send_not_modified(cli_t *c, header_t *rhp, const struct stat *st, const char *etag) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(HTMLS_304_SIZE, "304", OVMEM_HEADER));
  if (hp == nullptr) return malloc_failed_close(c, HTMLS_304_SIZE);
  set_http_hp(hp, HTMLS_304_SIZE);
  const time_t rqtime = request_of(rhp)->rqtime;
  bool ok = true;
  if (c->protono > 0xFFFF) {
    ov_reply_head &h = kiv_reply_head_start(c);
    ok = ov_reply_head_basic(&h, c->vhosti, 304, nullptr, c->protono, c->connection);
    if (ok && etag != nullptr) ok = h.add("ETag", etag);
    if (ok && _shmc.sysinfo->expires_count > 0) {
      find_type(c);
      ok = add_expires_to_head(c, c->htmls->content_type, &h, true, st->st_mtime, rqtime);
    }
    if (ok) ok = add_err_headers_to_head(c, &h);
    if (ok) ok = kiv_reply_head_put(c, h, &hp) > 0;
  } else {
    ok = write_str_to_obuf("\r\n", &hp) >= 0;
  }
  // Owned once it has stopped growing in place: a writer that failed freed it (hp null).
  ov_owned<header_t> reply = ov_own(hp);
  if (!ok || reply == nullptr) return malloc_failed_close(c, HTMLS_304_SIZE);
  count_reply(c);
  htmls_keep_for_log(c, rhp, hp);
  hp = reply.release();  // the header rules grow it in place too
  applyHeadersConfigOnResponse(c, &hp);
  if (_shms.kiv != nullptr) _shms.kiv[my_kivi].not_modified_responses_by_kiv++;
  ready_for_send_to_cli(c, hp);
  return 1;
}

void set_clength(header_t *hp, int64_t len) {
  hp->clen = static_cast<int32_t>(len & 0xffffffff);
  hp->txclii = static_cast<int32_t>(len >> 32);
}

// The data room a reply buffer gives worker reads of the file.
int worker_data_room(const struct stat *st) { return static_cast<int>(std::min<int64_t>(st->st_size, htmls_read_buf_size)); }

// The reply buffer with its header; a body the event loop moves needs no data room. Null after
// the connection was closed.
header_t *build_reply(cli_t *c, const struct stat *st, const char *etag, bool on_loop) {
  const int data = on_loop ? 0 : worker_data_room(st);
  const int size = data + OVMSG_HDR_SIZE + HTMLS_HEADER_ROOM;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "static reply", OVMEM_HEADER));
  if (hp == nullptr) {
    malloc_failed_close(c, size);
    return nullptr;
  }
  set_http_hp(hp, size);
  const int made = htmls_make_response_header(c, &hp, st, etag);
  // Owned once it has stopped growing in place: a writer that failed freed it (hp null).
  ov_owned<header_t> reply = ov_own(hp);
  if (made < 0 || reply == nullptr) {
    malloc_failed_close(c, size);
    return nullptr;
  }
  set_clength(hp, c->htmls->clength);
  return reply.release();
}

// A reply buffer built for the event loop, whose body the workers read after all, gets their
// data room. false after the connection was closed.
bool room_for_workers(cli_t *c, const struct stat *st) {
  header_t *&hp = kiv_aworker(c).out.hp;
  const int need = kiv_aworker_of(c).out.roffset + worker_data_room(st);
  if (hp->asize >= need) return true;
  auto *grown = static_cast<header_t *>(OVMEM_REALLOC(hp, OVMSG_HDR_SIZE + static_cast<size_t>(need), "static reply",
                                                      OVMEM_HEADER));
  if (grown == nullptr) {
    malloc_failed_close(c, need);
    return false;
  }
  grown->asize = need;
  hp = grown;
  return true;
}

// The reply and its body go to the transfer (or the range worker); fd, when not -1, is the
// file's cached descriptor for a body the event loop may move.
int hand_off(cli_t *c, header_t *rhp, header_t *hp, const struct stat *st, int fd) {
  cli_aworker_s &a = kiv_aworker(c);
  const int hdrlen = hp->svci.len;
  // The access log's copy of what was sent: the header part of the reply.
  a.whtml.response = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(hdrlen), "static log",
                                                          OVMEM_HEADER));
  if (a.whtml.response != nullptr) std::memcpy(a.whtml.response, hp, OVMSG_HDR_SIZE + static_cast<size_t>(hdrlen));
  a.out.roffset = hdrlen;
  a.whtml.hdrlen = hdrlen;
  a.out.woffset = 0;
  a.out.hp = hp;
  a.whtml.file_fd = -1;
  a.whtml.rem_fsize = st->st_size;
  a.whtml.read_unit = a.whtml.fread_size = htmls_read_buf_size;
  a.whtml.total_write = 0;
  a.whtml.large_file = 0;
  a.whtml.use_sendfile = 0;
  a.whtml.request = rhp;
  if (c->rhp == rhp) c->rhp = nullptr;
  a.status = AWORKER_STATIC;
  c->htmls->file_dev = st->st_dev;
  c->htmls->file_ino = st->st_ino;
  if (c->htmls->range == nullptr) {
    if (fd >= 0 && a.whtml.cache_hp == nullptr) {
      if (const int r = htmls_transfer_on_loop(c, fd); r != 0) return 1;
    }
    if (!room_for_workers(c, st)) return -1;
    htmls_transfer_content(c);
    return 1;
  }
  c->htmls->clength = st->st_size;
  a.whtml.rem_fsize = 0;
  if (htmls_range_request_to_worker(c, rhp) < 0) {
    // No task record: the header is not out yet, so a 500 can still replace the reply.
    a.whtml.request = nullptr;
    a.status = 0;
    c->rhp = rhp;
    return internal_error(c);
  }
  return 1;
}

// An index file re-dispatched whose new receiver left the packet as the client's request: the
// dispatcher's 0 ("not taken") goes back to our caller.
constexpr int HTMLS_PACKET_KEPT = 0x7fff;
int serve_result(int r) { return r == HTMLS_PACKET_KEPT ? 0 : r; }

// Whether path holds "/web-inf/" in any case. Every match starts at a slash: only those are
// compared (a general substring search costs every static request several hundred instructions).
bool has_webinf_segment(const char *path) {
  for (const char *p = std::strchr(path, '/'); p != nullptr; p = std::strchr(p + 1, '/'))
    if (strncasecmp(p, "/web-inf/", 9) == 0) return true;
  return false;
}

// Steps from the method switch on; the request was mapped and its rules passed.
int serve_mapped(cli_t *c, header_t *rhp) {
  // Made by the request's first step; one that comes back from its credential check keeps it.
  if (c->htmls == nullptr && htmls_reply_start(c) == nullptr) return no_reply_record(c);
  htmls_reply_s &r = *c->htmls;
  http_hdr *rq = request_of(rhp);
  const char *path = kivc_paths(c)->virtualpath;
  const int method = rq->method;
  if ((method & DAV_METHODS) != 0 || (method == OV_METHOD_POST && (rhp->svci.flags & KIVP_RQ_POSVC_SECTION) != 0)) {
    if (kiv_htmls_hooks.dav_write_request(c, rhp) < 0) return internal_error(c);
    return 1;
  }
  if (method == OV_METHOD_PROPFIND) {
    kiv_aworker(c).whtml.read_unit = 0;
    if (kiv_htmls_hooks.dav_propfind_request(c, rhp) < 0) return internal_error(c);
    return 1;
  }
  if (method == OV_METHOD_HEAD) r.header_only = 1;
  else if (method != OV_METHOD_GET && method != OV_METHOD_POST) return -1;

  if (_shmc.node->htmls_forbids_webinf && has_webinf_segment(kivc_paths(c)->realpath))
    return refuse(c, 1, 403, "[ERR-00117] Access to WEB-INF is forbidden. {uri=%s, filepath=%s}", path, kivc_paths(c)->realpath);

  struct stat st;
  int fd = -1;
  // ForceCacheModificationCheck asks for the file's status on every request the response cache
  // may answer: a copy must never outlive a change of its file, not even for a second.
  const bool fresh = (rhp->svci.flags & KIVP_RQ_CACHEABLE) != 0 && _shmc.node->force_cache_modification_check != 0;
  if (htmls_files().lookup(kivc_paths(c)->realpath, htmls_files_now_ms(), &st, &fd, fresh, ovev_turn) ==
      fcache_result::missing) {
    if (errno == EACCES) {
      c->http_status = 403;
      send_http_error(c);
      return 1;
    }
    return refuse(c, 1, 404, "[ERR-00016] The file does not exist. {realpath=%s}", kivc_paths(c)->realpath);
  }
  r.clength = st.st_size;
  const int checked = htmls_check_file_type_and_path(c, rhp, &st);
  if (checked != 0) return checked;
  // A directory's index file (which replaced path and st) has no descriptor: the directory had none.

  char etag_buf[64];
  const char *etag = nullptr;
  if (_shmc.node->use_etag) {
    make_etag(rq->rqtime, &st, etag_buf);
    etag = etag_buf;
  }
  if ((rq->flags & COND_HEADERS) != 0) {
    if (_shms.kiv != nullptr) _shms.kiv[my_kivi].conditional_get_requests_served_by_kiv++;
    const int cond = meet_condition(rhp, &st, etag);
    if (cond == 304) return send_not_modified(c, rhp, &st, etag);
    if (cond != 0) {
      c->http_status = cond;
      send_http_error(c);
      return 1;
    }
  }
  if ((rhp->svci.flags & KIVP_RQ_CACHEABLE) != 0 &&
      (_shmc.node->force_cache_modification_check != 0 || (rq->flags & COND_HEADERS) != 0) &&
      cache_answer(c, rhp, &st) == 1)
    return 1;
  find_type(c);
  if (c->range_flag) ov_set_byterange(c, rhp, etag, &st);
  // Only a file under a disk cache has the cache's record; the worker checks its copy by the
  // source's time.
  if (dcache_configured(c)) dcache_start(c, st.st_mtime);
  else dcache_release(c);
  // HEAD takes the GET's decision: a compressed reply's header (its gzip length included) is known
  // only from the engine, so such a HEAD goes through the transfer, which stops after the header.
  if (st.st_size == 0) c->compress = COMPRESS_NO;
  else if (htmls_compress_decide(c, st.st_size, r.content_type) < 0) return malloc_failed_close(c, static_cast<int>(sizeof(http_gzip_ctx)));
  const bool header_alone = (r.header_only && c->compress != COMPRESS_YES) || st.st_size == 0;
  const bool on_loop = fd >= 0 && !header_alone && htmls_loop_may_serve(c);
  ov_msg reply(build_reply(c, &st, etag, on_loop));
  if (reply == nullptr) return -1;
  if (cache_prepare_static_copy(c, rhp, reply.get(), &st, r.byterange != 0, r.content_type) < 0)
    return malloc_failed_close(c, 0);
  // The header rules may move the packet (they grow it in place).
  header_t *hp = reply.release();
  applyHeadersConfigOnResponse(c, &hp);
  if (header_alone) {
    count_reply(c);
    htmls_keep_for_log(c, rhp, hp);
    ready_for_send_to_cli(c, hp);
    return 1;
  }
  return hand_off(c, rhp, hp, &st, on_loop ? fd : -1);
}

}  // namespace

int htmls_section_refusal(const header_t *rhp, int diri, int urii, int exti, std::string *text) {
  const auto *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
  if (const int status = ov_ssl_refusal(rq->vhosti, diri, urii, exti, text); status != 0) return status;
  return ov_access_refusal(rq, diri, urii, exti, text);
}

int htmls_section_authent(const header_t *rhp, int diri, int urii, int exti) {
  const system_info_t &sys = *_shmc.sysinfo;
  if (sys.authent_count <= 0) return -1;
  int named[3];
  int n = 0;
  if (diri >= 0 && diri < sys.dir_count && _shmc.dir != nullptr) named[n++] = _shmc.dir[diri].authent_ind;
  if (urii >= 0 && urii < sys.uri_count && _shmc.uri != nullptr) named[n++] = _shmc.uri[urii].authent_ind;
  if (exti >= 0 && exti < sys.ext_count && _shmc.ext != nullptr) named[n++] = _shmc.ext[exti].authent_ind;
  for (int i = 0; i < n; ++i) {
    const int authi = named[i];
    if (authi < 0 || authi >= sys.authent_count) continue;
    return _access_check_for_authent(rhp, authi) == -1 ? -1 : authi;
  }
  return -1;
}

bool htmls_authent_passed(const header_t *rhp, int authi) {
  // A worker check that succeeds marks the packet and leaves the section it checked in rcode.
  return (rhp->svci.flags & KIVP_RQ_AUTH_DONE) != 0 && rhp->rcode == authi;
}

int htmls_require_authent(cli_t *c, header_t *rhp, int authi) {
  if (request_of(rhp)->uri[KIVP_URI_AUTH_SCHEME] <= 0) return send_authent_msg(c, authi);
  c->flags |= CLI_HTMLS_AUTH_CHECKED;
  rhp->rcode = authi;
  if (http_auth_request_to_worker(c, rhp) < 0) {
    c->flags &= ~CLI_HTMLS_AUTH_CHECKED;
    return internal_error(c);
  }
  if (c->rhp == rhp) c->rhp = nullptr;
  return 1;
}

int htmls_check_file_type_and_path(cli_t *c, header_t *rhp, struct stat *st) {
  const size_t len = std::strlen(kivc_paths(c)->realpath);
  const bool slash = len > 0 && kivc_paths(c)->realpath[len - 1] == '/';
  if (S_ISREG(st->st_mode)) {
    if (slash) return refuse(c, 1, 404, "[ERR-00016] The file does not exist. {realpath=%s}", kivc_paths(c)->realpath);
    return 0;
  }
  if (!S_ISDIR(st->st_mode))
    return refuse(c, 1, 406, "[ERR-00118] Not a regular file or directory. {realpath=%s}", kivc_paths(c)->realpath);
  if (!slash) {
    std::string location = "Location: ";
    location += kivc_paths(c)->virtualpath;
    location += "/";
    if (const char *params = uri_slot(rhp, KIVP_URI_PATH_PARAMS); params != nullptr) location += std::string(";") + params;
    if (const char *query = uri_slot(rhp, KIVP_URI_QUERY); query != nullptr) location += std::string("?") + query;
    location += "\r\n";
    c->http_status = 301;
    c->vhosti = -2;
    make_and_send_msg(c, location.c_str(), -2);
    return 1;
  }
  const int found = find_index_file(c, st);
  if (found == 0) return 0;
  if (found == 1) return 1;
  if (found == 3) return HTMLS_PACKET_KEPT;
  if ((options_of(c) & OPT_INDEX) == 0) {
    c->http_status = 403;
    send_http_error(c);
    return 1;
  }
  if (htmls_dirindex_request_to_worker(c, rhp) < 0) return internal_error(c);
  if (c->rhp == rhp) c->rhp = nullptr;
  return 1;
}

int htmls_make_response_header(cli_t *c, header_t **hpp, const struct stat *st, const char *etag) {
  if (c->protono < HTTP_PROTO_10) return 1;
  ov_reply_head &h = kiv_reply_head_start(c);
  if (!ov_reply_head_basic(&h, c->vhosti, c->http_status, nullptr, c->protono, c->connection)) return -1;
  if (etag != nullptr && !h.add("ETag", etag)) return -1;
  char length[24];
  const auto len_end = std::to_chars(length, length + sizeof length, static_cast<long long>(c->htmls->clength)).ptr;
  char modified[64];
  gm_timestr_822(st->st_mtime, modified);
  if (!h.add("Last-Modified", modified) || !h.add("Accept-Ranges", "bytes") ||
      !h.add("Content-Length", std::string_view(length, static_cast<size_t>(len_end - length))))
    return -1;
  if (c->htmls->byterange < 2) {
    if (!h.add("Content-Type", _ov_make_content_type(kivc_paths(c)->realpath, c->htmls->content_type, c->vhosti, c->svgno, c->diri)))
      return -1;
  } else {
    const header_t *rhp = kiv_aworker_of(c).whtml.request != nullptr ? kiv_aworker_of(c).whtml.request : c->rhp;
    const char *ua = rhp != nullptr ? get_http_shdrin(rhp, "User-Agent") : nullptr;
    const bool old_form = (rhp != nullptr && get_http_dhdrin(rhp, "Request-Range") != nullptr) ||
                          (ua != nullptr && std::strstr(ua, "MSIE 3") != nullptr);
    const std::string type = std::string(old_form ? "multipart/x-byteranges" : "multipart/byteranges") + "; boundary=" + c->htmls->boundary;
    if (!h.add("Content-Type", type)) return -1;
  }
  const time_t rqtime = c->rhp != nullptr ? request_of(c->rhp)->rqtime : _current_time;
  if (!add_expires_to_head(c, c->htmls->content_type, &h, true, st->st_mtime, rqtime)) return -1;
  if (c->hdrs_out != nullptr && c->hdrs_out->svci.len > 0 &&
      !h.add_block(reinterpret_cast<const char *>(c->hdrs_out + 1), static_cast<size_t>(c->hdrs_out->svci.len)))
    return -1;
  if (!add_err_headers_to_head(c, &h)) return -1;
  h.body = c->htmls->header_only != 0 ? ov_reply_head::body_kind::none : ov_reply_head::body_kind::length;
  h.source = ov_reply_head::body_source::file;
  h.length = c->htmls->clength;
  return kiv_reply_head_put(c, h, hpp);
}

int htmls_request_to_worker(cli_t *c, header_t *rhp) {
  if (rhp == nullptr || _shmc.node == nullptr || _shmc.sysinfo == nullptr) return -1;
  c->rhp = rhp;
  if ((c->flags & CLI_HTMLS_AUTH_CHECKED) != 0) {
    c->flags &= ~CLI_HTMLS_AUTH_CHECKED;
    return serve_result(serve_mapped(c, rhp));
  }
  http_hdr *rq = request_of(rhp);
  c->http_status = 200;
  c->svrtype = SVRTYPE_HTML;
  c->protono = rq->protono;
  c->connection = rq->flags & KIVC_CONN_MASK;
  c->method = rq->method;
  c->logged = 0;
  kivc_paths_clear(c);
  c->realpath_size = KIVC_PATH_SIZE;
  dcache_release(c);
  if (htmls_reply_start(c) == nullptr) return no_reply_record(c);
  kivc_set_compress_bytes(c, 0, 0);
  const char *path = uri_slot(rhp, KIVP_URI_PATH);
  if (path == nullptr || path[0] == '\0') return refuse(c, -1, 500, "[ERR-00038] A request URI is empty.");
  if (std::strlen(path) >= KIVC_PATH_SIZE)
    return refuse(c, -1, 414, "[ERR-00039] A request URI is too long. {uripath=%.*s}", 256, path);
  set_busy(c);
  std::memcpy(kivc_paths(c)->virtualpath, path, std::strlen(path) + 1);
  const int mapped = translate_path(c, rhp, kivc_paths(c)->virtualpath);
  if (mapped != 0) return mapped;
  if ((c->rhp->svci.flags & KIVP_RQ_CACHEABLE) != 0 && _shmc.node->cache_key == CACHE_KEY_REAL_PATH &&
      _shmc.node->force_cache_modification_check == 0 && (request_of(c->rhp)->flags & COND_HEADERS) == 0 &&
      cache_answer(c, c->rhp, nullptr) == 1)
    return 1;
  find_sections(c, c->rhp, kivc_paths(c)->virtualpath);
  if (const int r = apply_section_rules(c, c->rhp); r != 0) return r;
  return serve_result(serve_mapped(c, c->rhp));
}
