// The server side of the PHP engine-module interface: loading the module, the callbacks it reads
// the request and writes the reply through, the end of a request (draining an unread body, the
// final message) and the return of a passed client socket. One engine request at a time: the
// whole request runs inside the dispatch call while the loop waits, and every write is blocking.
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovshm.h"
#include "ovstatus.h"
#include "tefa.h"

namespace {

constexpr int SAPI_READBUF = 16384;
constexpr int SAPI_NAME_BUF = 512;
constexpr int SAPI_PATH_BUF = 16384;
constexpr int SAPI_LINE_BUF = 16388;
constexpr int SAPI_CHUNK_LINE = 10;  // 8 hex digits, CR LF

struct request_info {
  header_t *request_hp;
  int kivci;
  int error;
  int end_fdsend;
  int content_len;
  int content_rem;
  int content_from_client_sofar;
  int readbuf_len;
  int readbuf_rem;
  char readbuf[SAPI_READBUF];
  header_t *response_header_hp;
  int response_header_parsed;  // 0 not yet, 1 parsed, 2 failed
  int part_len;                // body bytes inside the message of a passed-socket request
  int part_taken;              // of which handed to the module
};

request_info ri;
ov_sapi_p2s_process_request_t module_process = nullptr;
// Lines of the parsed reply header: name and value, both NUL-ended inside response_header_hp.
std::vector<std::pair<const char *, const char *>> response_lines;
// A body piece is put together here and written at once, so a failed write never leaves half a
// piece on the link.
std::string piece;

char name_buf[SAPI_NAME_BUF];
char scheme_buf[SAPI_NAME_BUF];
char docroot_buf[SAPI_PATH_BUF];
char uri_buf[SAPI_PATH_BUF];

srv_kivc_t *conn() { return &kivc_tab[ri.kivci]; }
cgi_t *slot() { return &cgi_tab[ri.kivci]; }
http_hdr *rq() { return request_of(ri.request_hp); }
const char *rq_str(int off) { return srv_rq_str(ri.request_hp, off); }
bool is_fd_request() { return ri.request_hp->msgtype == HTTP_REQUEST_FD; }
bool is_head() { return conn()->method == OVMETHOD_HEAD; }

// Body bytes the request message really carries from `content` on.
int carried_body() {
  const http_hdr *r = rq();
  const int room = ri.request_hp->svci.len - r->content;
  return r->content > 0 && room > 0 ? room : 0;
}

void errlog(const char *text) {
  srv_kivc_t *c = conn();
  header_t *log = _make_http_errlog(c->vhosti, rq()->remote_sa.addrstr, ri.request_hp, "E", text);
  if (log != nullptr) ovsend_log_to_mox(log);  // the channel owns the record from here on
}

int client_read(void *buf, int want) {
  const int limit = request_timeout(rq()->vhosti);
  return _ovreadn_with_timeout(conn()->clifd, buf, want, (unsigned)(limit > 0 ? limit : 0));
}

// The client is still there to take output (the handler publishes its state per request).
bool client_alive() {
  if (srv_conf.use_old_flow) return true;
  const spr_stat_t *row = srv_spr_row(out_cur_kivi);
  return row == nullptr || row->client_status == OVST_RUNNING || row->client_status == OVST_BLOCKED;
}

header_t *piece_header(int msgtype, int len) {
  static header_t h;
  ovmsg_init(&h, TPROC_BOOT, msgtype);
  h.asize = 11;
  h.svci.len = len;
  return &h;
}

// --- Getters ---

const char *get_method_str() { return get_method_name(rq()->method); }

void get_protocol_number(int *major, int *minor) {
  *major = rq()->protono >> 16;
  *minor = rq()->protono & 0xffff;
}

const char *get_content_type() { return rq_str(rq()->shdr[KIVP_SHDR_CONTENT_TYPE]); }
const char *get_cookie() { return rq_str(rq()->shdr[KIVP_SHDR_COOKIE]); }

// The body length the request announces (the handler keeps it in the request record).
int request_clen() {
  const int64_t n = rq()->clen;
  return n <= 0 ? 0 : n > INT32_MAX ? INT32_MAX : (int)n;
}

int get_content_length() { return request_clen(); }

const char *get_server_software() { return "Orvane/5.0.0"; }

const char *get_server_name() {
  const char *host = rq_str(rq()->uri[KIVP_URI_HOST]);
  if (host != nullptr) return host;
  if (_shmc.node == nullptr) return "";
  const int v = rq()->vhosti;
  if (v >= 0 && v < _shmc.node->vhost_count && _shmc.vhost != nullptr) return _shmc.vhost[v].hostname;
  return _shmc.node->hostname;
}

int get_server_port() { return rq()->uri[KIVP_URI_PORT] > 0 ? rq()->uri[KIVP_URI_PORT] : rq()->local_sa.port; }

const char *get_remote_addr() { return rq()->remote_sa.addrstr; }

const char *get_auth_type() { return srv_verified_auth(ri.request_hp).type; }

const char *get_remote_user() { return srv_verified_auth(ri.request_hp).user; }

const char *get_request_scheme() {
  const char *s = rq_str(rq()->uri[KIVP_URI_SCHEME]);
  // A scheme too long for the name buffer is not one the server spoke.
  if (s == nullptr || std::strlen(s) >= sizeof scheme_buf) return "HTTP";
  change_to_cgienv_form(s, scheme_buf);
  return scheme_buf;
}

const char *get_document_root() {
  if (_ov_docroot_translate(rq(), docroot_buf, sizeof docroot_buf, "") < 0) docroot_buf[0] = '\0';
  const size_t l = std::strlen(docroot_buf);
  if (l > 0 && docroot_buf[l - 1] == '/') docroot_buf[l - 1] = '\0';
  return docroot_buf;
}

const char *get_original_uri() {
  if (original_uri(ri.request_hp, uri_buf, sizeof uri_buf) < 0) uri_buf[0] = '\0';
  return uri_buf;
}

// "HTTP_" and the CGI form of name in the name buffer, or null when it does not fit.
const char *cgi_name(const char *name) {
  if (std::strlen(name) + 5 >= sizeof name_buf) return nullptr;
  std::memcpy(name_buf, "HTTP_", 5);
  change_to_cgienv_form(name, name_buf + 5);
  return name_buf;
}

int get_static_hdr(const char **field_name, const char **value, int index, int raw) {
  if (index < 0 || index >= KIVP_SHDR_TAB_ROWS) return -1;
  *field_name = *value = nullptr;
  const kivp_shdr_tab_s &row = _kivp_shdr_tab[index];
  const char *v = rq_str(rq()->shdr[row.slot]);
  if (v == nullptr) return 0;
  *value = v;
  *field_name = raw ? row.name : cgi_name(row.cgi_name);
  return 0;
}

bool is_credentials(const char *name) {
  return strcasecmp(name, "Authorization") == 0 || strcasecmp(name, "Proxy-Authorization") == 0;
}

int get_dynamic_hdr(const char **field_name, const char **value, int index, int raw) {
  const int count = rq()->dhcount < HTTP_HDR_DHDR_MAX ? rq()->dhcount : HTTP_HDR_DHDR_MAX;
  if (index < 0 || index >= count) return -1;
  *field_name = *value = nullptr;
  const char *k = rq_str(rq()->dhdr[index].key);
  const char *v = rq_str(rq()->dhdr[index].value);
  if (k == nullptr || v == nullptr) return 0;
  const bool pass_auth = _shmc.svr != nullptr && my_svri >= 0 && (_shmc.svr[my_svri].options & 0x20) != 0;
  if (is_credentials(k) && !pass_auth) return 0;
  const char *name = raw ? k : cgi_name(k);
  // A name too long to build is reported as absent rather than cut into another name.
  if (name == nullptr) return 0;
  *field_name = name;
  *value = v;
  return 0;
}

// --- Body ---

int get_body(char *buf, int buf_len) {
  if (buf_len <= 0 || ri.content_rem <= 0 || ri.error) return 0;
  const char *part = reinterpret_cast<const char *>(rq()) + rq()->content;
  int n = 0;
  if (!is_fd_request()) {
    const int taken = ri.content_len - ri.content_rem;
    // Only what the message carries is handed out, whatever its length field says.
    n = std::min(std::min(ri.content_rem, buf_len), carried_body() - taken);
    if (n <= 0) {
      ri.content_rem = 0;
      return 0;
    }
    std::memcpy(buf, part + taken, (size_t)n);
  } else if (ri.part_taken < ri.part_len) {
    n = std::min(ri.part_len - ri.part_taken, buf_len);
    std::memcpy(buf, part + ri.part_taken, (size_t)n);
    ri.part_taken += n;
  } else if (ri.readbuf_rem > 0) {
    n = std::min(ri.readbuf_rem, buf_len);
    std::memcpy(buf, ri.readbuf + ri.readbuf_len - ri.readbuf_rem, (size_t)n);
    ri.readbuf_rem -= n;
  } else {
    const int want = std::min(ri.content_len - ri.content_from_client_sofar, SAPI_READBUF);
    const int got = want > 0 ? client_read(ri.readbuf, want) : 0;
    if (got <= 0) {
      errlog("[ERR-00091] An error occurred while reading from a client(SAPI).");
      ri.error = 1;
      end_fdsend();
      return 0;
    }
    ri.content_from_client_sofar += got;
    ri.readbuf_len = got;
    n = std::min(got, buf_len);
    std::memcpy(buf, ri.readbuf, (size_t)n);
    ri.readbuf_rem = got - n;
    if (ri.content_from_client_sofar >= ri.content_len) end_fdsend();
  }
  ri.content_rem -= n;
  return n;
}

// --- Reply ---

// Parses the module's header block into the slot: each line through the CGI header parser; a
// line it refuses is dropped without failing the reply.
void collect_header_lines(cgi_t *s, const char *block) {
  static char line[SAPI_LINE_BUF];
  srv_kivc_t *c = conn();
  const char *p = block;
  while (*p != '\0') {
    const size_t len = std::strcspn(p, "\n");
    const char *next = p[len] == '\n' ? p + len + 1 : p + len;
    size_t l = len;
    if (l > 0 && p[l - 1] == '\r') --l;
    if (l == 0) return;
    // A line the collection could never hold is dropped like one the parser refuses.
    if (l < SAPI_LINE_BUF - 1) {
      std::memcpy(line, p, l);
      line[l] = '\0';
      const int status = s->http_status;
      if (parse_cgi_header(s, line) < 0) {
        s->http_status = c->http_status = status;
        if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
        c->errmsg = nullptr;
      }
    }
    p = next;
  }
}

void send_headers(int status_code, char *header_buf) {
  srv_kivc_t *c = conn();
  cgi_t *s = slot();
  s->http_status = c->http_status = status_code;
  s->cgihdr = new std::string;
  if (header_buf != nullptr) collect_header_lines(s, header_buf);
  std::free(header_buf);
  c->http_status = s->http_status;
  s->protono = rq()->protono;
  const int conn_flags = rq()->flags & HTTP_HDR_CONN_MASK;
  s->keepalive = (conn_flags & HTTP_HDR_CONN_CLOSE) == 0 &&
                 (s->protono >= HTTP_PROTO_11 || (conn_flags & HTTP_HDR_CONN_KEEPALIVE) != 0);
  s->chunked = 0;
  if (s->clen < 0 && !cgi_reply_bodiless(s)) {
    if (s->protono <= HTTP_PROTO_10)
      s->keepalive = 0;
    else if (s->ctype != 2)
      s->chunked = 1;
  }
  c->connection = s->keepalive ? (conn_flags | HTTP_HDR_CONN_KEEPALIVE) & ~HTTP_HDR_CONN_CLOSE
                               : (conn_flags | HTTP_HDR_CONN_CLOSE) & ~HTTP_HDR_CONN_KEEPALIVE;
  header_t *hh = cgi_reply_header(s);
  delete s->cgihdr;
  s->cgihdr = nullptr;
  if (hh == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00017] malloc failed. size=%d orvane_sapi:%d",
                OVMSG_HDR_SIZE + CGI_BUF_SIZE, __LINE__);
    errlog("[ERR-00092] Malloc failed while processing a SAPI.");
    c->http_status = s->http_status = 500;
    ri.error = 1;
    return;
  }
  ri.response_header_hp = hh;
  if (s->ctype != 2 && s->protono >= HTTP_PROTO_10 && !is_head() && s->http_status == 200 &&
      cravel_compress_necessary(c, s, ri.request_hp)) {
    s->compress = 1;
    if (cgi_compress_piece(s, hh, true, false) < 0) ri.error = 1;
  } else if (send_to_kiv_sync(c, hh) != 2) {
    ri.error = 1;
  }
  s->header_written = 1;
  s->transfer_len = 0;
}

int send_body(const char *buf, int len) {
  cgi_t *s = slot();
  if (len < 0) len = 0;
  s->transfer_len += len;
  if (ri.error) return 0;
  if (!client_alive()) {
    ri.error = 1;
    return 0;
  }
  if (cgi_reply_bodiless(s)) return len;
  // Without a header first, the bytes would reach the client as a malformed reply.
  if (!s->header_written) {
    ri.error = 1;
    return 0;
  }
  // An empty chunk would read as the end of the body.
  if (len == 0) return 0;
  const int body = s->chunked ? len + SAPI_CHUNK_LINE + 2 : len;
  piece.assign(reinterpret_cast<const char *>(piece_header(HTTP_REPLY_PART, body)), OVMSG_HDR_SIZE);
  if (s->chunked) {
    char size_line[SAPI_CHUNK_LINE + 1];
    std::snprintf(size_line, sizeof size_line, "%08X\r\n", (unsigned)len);
    piece.append(size_line, SAPI_CHUNK_LINE);
  }
  piece.append(buf, (size_t)len);
  if (s->chunked) piece.append("\r\n", 2);
  if (s->compress) {
    header_t *blk = static_cast<header_t *>(OVMEM_ALLOC(piece.size(), "sapi piece", OVMEM_SERVER));
    if (blk == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00017] malloc failed. size=%d orvane_sapi:%d", (int)piece.size(),
            __LINE__);
      ri.error = 1;
      return 0;
    }
    std::memcpy(blk, piece.data(), piece.size());
    blk->asize = (int)piece.size() - OVMSG_HDR_SIZE;
    const int r = cgi_compress_piece(s, blk, false, false);
    OVMEM_FREE(blk);
    if (r < 0) ri.error = 1;
    return len;
  }
  if (send_to_kiv_sync_raw(conn(), piece.data(), (int)piece.size(), 1) != 2) {
    ri.error = 1;
    return 0;
  }
  return len;
}

// Parses the reply header in place once: 1, or -1 (logged) when it is malformed.
int parse_response_header() {
  if (ri.response_header_parsed == 1) return 1;
  if (ri.response_header_parsed == 2) return -1;
  char *p = reinterpret_cast<char *>(ri.response_header_hp + 1);
  char *end = p + ri.response_header_hp->svci.len;
  auto malformed = [&](int line) {
    ri.response_header_parsed = 2;
    response_lines.clear();
    ovlog(_orvane_my_logger, OVLOG_WARN, "[CRAVEL-00078] Error while parsing the response header (SAPI). orvane_sapi:%d %.*s",
          line, (int)ri.response_header_hp->svci.len, reinterpret_cast<char *>(ri.response_header_hp + 1));
    return -1;
  };
  char *cr = static_cast<char *>(std::memchr(p, '\r', (size_t)(end - p)));
  if (cr == nullptr || cr + 1 >= end || cr[1] != '\n') return malformed(__LINE__);
  p = cr + 2;
  response_lines.clear();
  for (;;) {
    cr = static_cast<char *>(std::memchr(p, '\r', (size_t)(end - p)));
    if (cr == nullptr || cr + 1 >= end || cr[1] != '\n') return malformed(__LINE__);
    if (cr == p) break;
    char *colon = static_cast<char *>(std::memchr(p, ':', (size_t)(cr - p)));
    if (colon == nullptr) return malformed(__LINE__);
    *colon = '\0';
    *cr = '\0';
    char *v = colon + 1;
    while (*v == ' ' || *v == '\t') ++v;
    response_lines.emplace_back(p, v);
    p = cr + 2;
  }
  ri.response_header_parsed = 1;
  return 1;
}

int get_response_hdr(const char **field_name, const char **value, int index) {
  if (ri.response_header_hp == nullptr || parse_response_header() < 0) return -1;
  if (index < 0 || (size_t)index >= response_lines.size()) return -1;
  *field_name = response_lines[(size_t)index].first;
  *value = response_lines[(size_t)index].second;
  return 0;
}

// Reads and drops the body the module left unread, then gives the socket back.
void pull_and_discard_request_body() {
  if (!is_fd_request() || ri.end_fdsend) return;
  while (!ri.error && ri.content_from_client_sofar < ri.content_len) {
    const int want = std::min(ri.content_len - ri.content_from_client_sofar, SAPI_READBUF);
    const int got = client_read(ri.readbuf, want);
    if (got <= 0) {
      errlog("[ERR-00161] An error occurred while reading from a client(SAPI, pull_and_discard).");
      ri.error = 1;
      break;
    }
    ri.content_from_client_sofar += got;
  }
  end_fdsend();
}

}  // namespace

const ov_sapi_s2p_functions ov_sapi_functions = {
    get_method_str,     get_protocol_number, get_content_type,   get_content_length, get_server_software,
    get_server_name,    get_server_port,     get_remote_addr,    get_auth_type,      get_remote_user,
    get_request_scheme, get_document_root,   get_static_hdr,     get_dynamic_hdr,    get_original_uri,
    get_cookie,         get_body,            send_headers,       send_body,          get_response_hdr,
};

int ov_sapi_load(const char *module_path, const char *ini_path) {
  if (module_path == nullptr || module_path[0] == '\0') {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[CRAVEL-00074] SAPI module file (SapiModulePath) is not specified. Aborting. ");
    return -1;
  }
  void *h = dlopen(module_path, RTLD_NOW);
  if (h == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[CRAVEL-00075] Failed to load SAPI module (%s). error=%s ", module_path,
          dlerror());
    return -1;
  }
  void *sym[3];
  const char *names[3] = {"ov_sapi_p2s_version", "ov_sapi_p2s_php_init", "ov_sapi_p2s_process_request"};
  for (int i = 0; i < 3; ++i) {
    dlerror();
    sym[i] = dlsym(h, names[i]);
    if (sym[i] == nullptr) {
      const char *e = dlerror();
      ovlog(_orvane_my_logger, OVLOG_FATAL, "[CRAVEL-00076] Failed to find the required function (%s) in the SAPI module (%s). error=%s ",
            names[i], module_path, e != nullptr ? e : "");
      dlclose(h);
      return -1;
    }
  }
  const int version = reinterpret_cast<ov_sapi_p2s_version_t>(sym[0])();
  if (version != OV_SAPI_VERSION) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[CRAVEL-00081] The SAPI module is incompatible with the current Orvane. Aborting. Module version=%d, expected version=%d ",
          version, OV_SAPI_VERSION);
    dlclose(h);
    return -1;
  }
  const char *ini = ini_path != nullptr && ini_path[0] != '\0' ? ini_path : nullptr;
  if (reinterpret_cast<ov_sapi_p2s_php_init_t>(sym[1])(ini, &ov_sapi_functions) != 0) {
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[CRAVEL-00082] Cannot initialize the SAPI module. ov_sapi_p2s_php_init failed. Aborting. ");
    return -1;
  }
  module_process = reinterpret_cast<ov_sapi_p2s_process_request_t>(sym[2]);
  return 0;
}

int ov_sapi_internal_init() {
  const svg_info_t *g = tefa_group();
  return ov_sapi_load(g != nullptr ? g->sapi_module_path : "", g != nullptr ? g->sapi_ini_path : "");
}

void ov_sapi_internal_save_request_info(header_t *hp, int kivci) {
  ri.request_hp = hp;
  ri.kivci = kivci;
  ri.error = ri.end_fdsend = ri.readbuf_len = ri.readbuf_rem = ri.response_header_parsed = 0;
  ri.response_header_hp = nullptr;
  response_lines.clear();
  ri.content_len = ri.content_rem = request_clen();
  ri.part_taken = 0;
  // Only bytes the message really carries count as the part inside it.
  ri.part_len = std::min(std::min(std::max(rq()->plen, 0), carried_body()), ri.content_len);
  ri.content_from_client_sofar = hp->msgtype == HTTP_REQUEST_FD ? ri.part_len : ri.content_len;
}

void ov_sapi_internal_process_request(const char *realpath, const char *virtualpath, const char *pathinfo,
                                      const char *query) {
  if (module_process != nullptr) module_process(realpath, virtualpath, pathinfo, query);
}

void end_fdsend() {
  if (ri.end_fdsend) return;
  ri.end_fdsend = 1;
  srv_kivc_t *c = conn();
  if (c->clifd >= 0) close(c->clifd);
  c->clifd = -1;
  header_t *m = _ovheader_msg_make(CLIENT_RETURN, ri.error ? 32 : 0);
  if (m == nullptr) return;
  send_to_kiv_sync_raw(c, m, OVMSG_HDR_SIZE, 1);
  OVMEM_FREE(m);
}

void ov_sapi_internal_end_of_request() {
  srv_kivc_t *c = conn();
  cgi_t *s = slot();
  pull_and_discard_request_body();
  if (!s->header_written) {
    // The module gave no reply at all: the client gets an error page, not an empty success.
    if (c->http_status < 400) c->http_status = 500;
    send_htsvr_error(c, nullptr);
    cgi_close(ri.kivci);
    return;
  }
  struct {
    header_t h;
    char last[5];
  } fin;
  const int msgtype = s->keepalive && !ri.error ? OVREPLY_KEEP : OVREPLY_CLOSE;
  // A failed reply ends without the last chunk: the client must see a cut body, not a whole one.
  std::memcpy(&fin.h, piece_header(msgtype, s->chunked && !ri.error ? 5 : 0), sizeof fin.h);
  std::memcpy(fin.last, "0\r\n\r\n", 5);
  bool sent = false;
  if (s->compress && !ri.error) {
    header_t *blk = static_cast<header_t *>(OVMEM_ALLOC(sizeof fin, "sapi final", OVMEM_SERVER));
    if (blk == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_FATAL,
            "[CRAVEL-00073] malloc failed while processing Orvane SAPI. This is an unrecoverable error. Terminating the process.");
      ovlog_quit();
    }
    std::memcpy(blk, &fin, sizeof fin);
    blk->rcode = c->http_status;
    sent = cgi_compress_piece(s, blk, false, true) >= 0;
    OVMEM_FREE(blk);
    if (!sent) {
      ri.error = 1;
      fin.h.msgtype = OVREPLY_CLOSE;
      fin.h.svci.len = 0;
    }
  }
  if (!sent) {
    fin.h.rcode = c->http_status;
    fin.h.clen = (int32_t)s->transfer_len;
    send_to_kiv_sync_raw(c, &fin, OVMSG_HDR_SIZE + fin.h.svci.len, 1);
  }
  if (ri.response_header_hp != nullptr) OVMEM_FREE(ri.response_header_hp);
  ri.response_header_hp = nullptr;
  response_lines.clear();
  cgi_close(ri.kivci);
}
