// Request dispatch: map the URI, split it at the service name, decode the form, carry the request
// attributes over and call the service under its time limit. A service leaves by ovReturn or
// ovForward, both of which jump back here; one that returns normally gets a 500.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <ctime>
#include <string>

#include "http_hdr.h"
#include "nort.h"
#include "ovconfig.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovproc.h"
#include "ovreply.h"
#include "ovshm.h"
#include "ovstatus.h"

nort_req_t nort_rq;
OVSVCINFO nort_svcinfo;

namespace {

enum { M_GET = 1, M_POST = 2, M_HEAD = 4 };
enum { RQ_ATTRIBUTES = 0x200000 };

sigjmp_buf jump_point;
volatile sig_atomic_t svc_running = 0;
volatile sig_atomic_t svc_limit = 0;
volatile time_t svc_start = 0;
bool restart_pending = false;

int fail(srv_kivc_t *c, int status, const char *text) {
  if (text != nullptr)
    srv_set_error(c, status, text);
  else
    c->http_status = status;
  nort_error_reply(c);
  return -1;
}

const svr_info_t &my_server() { return _shmc.svr[my_svri]; }

// The node's (or virtual host's) TimeOut for reads from the client socket.
int client_timeout(int vhosti) {
  if (vhosti >= 0 && _shmc.vhost != nullptr && vhosti < _shmc.node->vhost_count && _shmc.vhost[vhosti].timeout > 0)
    return _shmc.vhost[vhosti].timeout;
  return _shmc.node->timeout;
}

int decode_post(srv_kivc_t *c, header_t *hp) {
  http_hdr *rq = request_of(hp);
  if (rq->clen <= 0) return 1;
  const char *body = rq->content > 0 ? reinterpret_cast<const char *>(rq) + rq->content : "";
  const int plen = rq->content > 0 ? rq->plen : 0;
  const char *ctype = srv_rq_str(hp, rq->shdr[KIVP_SHDR_CONTENT_TYPE]);
  const char *query = srv_rq_str(hp, rq->uri[KIVP_URI_QUERY]);
  nort_svcinfo.data = const_cast<char *>(body);
  nort_svcinfo.len = (int)rq->clen;
  const bool fd_path = hp->msgtype == HTTP_REQUEST_FD && c->clifd >= 0;
  if (ctype != nullptr && std::strncmp(ctype, "multipart/form-data", 19) == 0) {
    // The query comes first for a POST, as with URL-encoded bodies.
    if (query != nullptr) nort_decode_urlencoded(nort_rq.form, query, std::strlen(query));
    const std::string boundary = nort_multipart_boundary(ctype);
    if (!fd_path) return nort_decode_multipart(nort_rq.form, boundary, body, (size_t)rq->clen);
    nort_stream_src src{body, plen, c->clifd, client_timeout(c->vhosti), my_server().http_inbuf_size, rq->clen,
                        std::string(_shmc.node->pathdir)};
    nort_svcinfo.data = nullptr;
    nort_svcinfo.len = 0;
    return nort_decode_multipart_stream(nort_rq.form, boundary, src);
  }
  std::string text;
  if (query != nullptr) text = std::string(query) + "&";
  if (rq->clen > OVPROCMSG_MAX_BODY) return -1;
  std::string whole(body, (size_t)(fd_path ? plen : rq->clen));
  if (fd_path && (int64_t)whole.size() < rq->clen) {
    const size_t have = whole.size();
    whole.resize((size_t)rq->clen);
    const int n = _ovreadn_with_timeout(c->clifd, whole.data() + have, (int)(rq->clen - (int64_t)have),
                                        (unsigned)client_timeout(c->vhosti));
    if (n != (int)(rq->clen - (int64_t)have)) {
      nort_tperrno = NORT_ECLOSE;
      return -1;
    }
    // The body lives in the request from now on, so data stays valid for the service.
    const int off = put_kivp_str(&c->rhp, whole.data(), (int)whole.size());
    if (off < 0) return -1;
    nort_svcinfo.data = reinterpret_cast<char *>(request_of(c->rhp)) + off;
  }
  text += whole;
  return nort_decode_urlencoded(nort_rq.form, text.data(), text.size());
}

int decode_form(srv_kivc_t *c, header_t *hp) {
  http_hdr *rq = request_of(hp);
  const int m = rq->method;
  if (m == M_GET || m == M_HEAD) {
    const char *q = srv_rq_str(hp, rq->uri[KIVP_URI_QUERY]);
    nort_svcinfo.data = const_cast<char *>(q);
    nort_svcinfo.len = q != nullptr ? (int)std::strlen(q) : 0;
    if (q != nullptr) nort_decode_urlencoded(nort_rq.form, q, std::strlen(q));
    return 1;
  }
  if (m != M_POST) return -2;
  nort_tperrno = 0;
  const int r = decode_post(c, hp);
  hp = c->rhp;  // decoding may have moved the request to make room for the body
  if (hp->msgtype == HTTP_REQUEST_FD && c->clifd >= 0) {
    close(c->clifd);
    c->clifd = -1;
    header_t ret{};
    ret.magic = OV_MAGIC;
    ret.type = TPROC_SVR;
    ret.msgtype = CLIENT_RETURN;
    ret.rcode = r > 0 ? 0 : nort_tperrno;
    ret.clid = hp->clid;
    if (r > 0) nort_tperrno = 0;
    const int keep = c->http_status;
    c->http_status = ret.rcode;
    nort_write(&ret, OVMSG_HDR_SIZE, nullptr, 0);
    c->http_status = keep;
  }
  return r;
}

// The attribute chain: every block a whole message, the first at the header's etc, each block's
// etc naming the next. Offsets outside the message end the walk.
int copy_attributes(header_t *hp) {
  int off = hp->etc;
  const int total = hp->svci.len;
  for (int guard = 0; off > 0 && guard < 4096; ++guard) {
    if ((int64_t)off + OVMSG_HDR_SIZE > total) return -1;
    const auto *blk = reinterpret_cast<const header_t *>(reinterpret_cast<const char *>(hp + 1) + off);
    if (blk->svci.len < 0 || (int64_t)off + OVMSG_HDR_SIZE + blk->svci.len > total) return -1;
    std::string copy(reinterpret_cast<const char *>(blk), (size_t)OVMSG_HDR_SIZE + blk->svci.len);
    reinterpret_cast<header_t *>(copy.data())->etc = 0;
    nort_rq.attrs.push_back(std::move(copy));
    off = blk->etc;
  }
  return 1;
}

// The time the service may run; 0 none.
int svc_time(int svci) {
  if (svci < 0 || _shmc.svc == nullptr) return 0;
  return _shmc.svc[svci].svctime;
}

void restart_if_due() {
  if (!restart_pending) return;
  restart_pending = false;
  _spr_reboot_request(nullptr, (int)nort_request_count);
}

// Ends a request whose service has run (or was cut off).
int service_ended(srv_kivc_t *c, bool timed_out) {
  if (svc_limit > 0) alarm(0);
  svc_running = 0;
  svc_limit = 0;
  if (timed_out) {
    if (nort_rq.writing) {
      // A reply was half written when the time ran out: the stream to the handler no longer
      // starts on a message, so the link is dropped and made anew.
      nort_rq.writing = false;
      nort_report("SVR0040(%d): svc time out while sending the reply", my_spri);
      const int kivno = c->kivno, cpci = c->cpci;
      c->status = OVST_UNREGISTERED;
      kivc_close(c);
      _kiv_connect_nb(kivno, cpci);
    } else if (!nort_rq.finished) {
      if (nort_rq.flush) {
        nort_rq.body.clear();
        nort_rq.finished = 1;
        nort_send_final();
      } else {
        fail(c, 500, nullptr);
      }
    }
  }
  nort_clear_request(c);
  restart_if_due();
  return 1;
}

}  // namespace

bool nort_split_at_service(const char *path, const char *name, const char *root, int prefix, std::string *vpath,
                           std::string *rpath, std::string *pathinfo) {
  const size_t plen = std::strlen(path);
  if ((size_t)prefix > plen || name[0] == '\0') return false;
  const char *at = std::strstr(path + prefix, name);
  if (at == nullptr) return false;
  const size_t nl = std::strlen(name);
  const char *between = path + prefix;
  if (prefix == 0 && *between == '/') ++between;
  *rpath = std::string(root) + std::string(between, at) + name;
  *vpath = std::string(path, at) + name;
  const char *slash = std::strchr(at, '/');
  *pathinfo = slash != nullptr ? slash : "";
  (void)nl;
  return true;
}

int nort_find_svc(const char *name) {
  for (int k = 0; k < _svc_tab_size; ++k)
    if (std::strncmp(_svc_tab[k].name, name, NORT_SVC_NAME - 1) == 0 && std::strlen(_svc_tab[k].name) < NORT_SVC_NAME)
      return k;
  nort_report("SVR0106: cannot find service name (%s) in svc_table", name);
  return -1;
}

void nort_on_alarm(int) {
  if (!svc_running || svc_limit <= 0) return;
  const time_t spent = std::time(nullptr) - svc_start;
  if (spent < svc_limit) {
    alarm((unsigned)(svc_limit - spent));
    return;
  }
  // No reply is built here: the dispatcher's frame does that once the jump has landed.
  siglongjmp(jump_point, 2);
}

void nort_jump_back() { siglongjmp(jump_point, 1); }

int nort_error_reply(srv_kivc_t *c) {
  if (!nort_web) {
    if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
    c->rhp = nullptr;
    return -1;
  }
  srv_log_pending_error(c);
  const char *url = c->rhp != nullptr ? srv_rq_str(c->rhp, request_of(c->rhp)->uri[KIVP_URI_PATH]) : nullptr;
  int status = c->http_status;
  header_t *hp = _make_http_error_msg(c->vhosti, c->diri, &status, url != nullptr ? url : "", c->protono, c->connection,
                                      c->err_hdrs_out, nullptr, c->method);
  if (hp != nullptr) {
    c->http_status = status;
    hp->rcode = status;
    nort_write_raw(hp, OVMSG_HDR_SIZE + hp->svci.len, nullptr, 0);
    OVMEM_FREE(hp);
  }
  nort_rq.finished = 1;
  return 1;
}

// A reply an ISAPI filter finished (or the closing answer when it ended the request without
// one), written on the connection like every reply of the library.
int nort_send_filter_reply(srv_kivc_t *c, header_t *hp) {
  hp->rcode = c->http_status;
  nort_write_raw(hp, OVMSG_HDR_SIZE + hp->svci.len, nullptr, 0);
  OVMEM_FREE(hp);
  nort_rq.finished = 1;
  return 1;
}

// The 401 challenge of section authi, written on the connection like every reply of the library.
int _send_authent_msg(srv_kivc_t *c, int authi) {
  header_t *hp = make_authent_msg(c, authi);
  if (hp != nullptr) {
    hp->rcode = c->http_status;
    nort_write_raw(hp, OVMSG_HDR_SIZE + hp->svci.len, nullptr, 0);
    OVMEM_FREE(hp);
  }
  nort_rq.finished = 1;
  return 1;
}

// An authentication step that did not let the request through: section a's 401 challenge goes
// out.
static int authent_refused(srv_kivc_t *c, int a) {
  _send_authent_msg(c, a);
  nort_clear_request(c);
  restart_if_due();
  return 1;
}

// A filter chain that did not let the request go on: answered (0) or failed (-1, error reply).
static int filter_stopped(srv_kivc_t *c, int f) {
  if (f < 0) nort_error_reply(c);
  nort_clear_request(c);
  restart_if_due();
  return f < 0 ? -1 : 1;
}

int ovsvc_request_msg(srv_kivc_t *c, header_t *hp) {
  http_hdr *rq = request_of(hp);
  nort_rq.c = c;
  c->http_status = 200;
  c->protono = rq->protono;
  c->connection = rq->flags & KIVC_CONN_MASK;
  c->method = rq->method;
  c->vhosti = rq->vhosti;
  c->logged = 0;
  c->virtualpath[0] = c->realpath[0] = '\0';
  c->realpath_size = KIVC_PATH_SIZE;
  nort_rq.outbuf_size = my_server().http_outbuf_size;

  // After DOWN the process takes nothing new, but the client is told so rather than left waiting.
  if (spr_down_request_sw) {
    nort_report("SVR0095: Processing spr down");
    fail(c, 503, nullptr);
    nort_clear_request(c);
    return -1;
  }
  ++nort_request_count;
  // The request that reaches the limit is still served; the restart follows its reply.
  if (my_server().maxrequests > 0 && nort_request_count >= (unsigned)my_server().maxrequests) restart_pending = true;

  const spr_stat_t *row = srv_spr_row(c->kivno);
  if (row != nullptr && (row->client_status == OVST_CLIENT_END || row->client_status == OVST_CLIENT_ABEND)) {
    fail(c, c->http_status, nullptr);
    nort_clear_request(c);
    restart_if_due();
    return -1;
  }
  // A request back from an internal redirect keeps the header lines and notes gathered before
  // it and is not shown to the filters again.
  if (rq->redirect_status != 0) {
    ov_take_redirect_blocks(c);
  } else if (const int f = srv_filt_request(c); f != 1) {
    return filter_stopped(c, f);
  } else {
    // The filters may have edited the request into a new message.
    hp = c->rhp;
    rq = request_of(hp);
  }
  if (const int a = srv_svg_authent(c, hp); a != -1) return authent_refused(c, a);

  const char *path = srv_rq_str(hp, rq->uri[KIVP_URI_PATH]);
  if (path == nullptr) path = "/";
  std::string root(16384, '\0');
  int prefix = get_realpath_from_alias(rq, path, root.data(), (int)root.size());
  if (prefix < 0) {
    prefix = 0;
    if (_ov_docroot_translate(rq, root.data(), (int)root.size(), "") < 0) root[0] = '\0';
  }
  root.resize(std::strlen(root.c_str()));
  char name[NORT_SVC_NAME];
  std::memcpy(name, hp->svci.name, sizeof name);
  name[NORT_SVC_NAME - 1] = '\0';
  std::string vpath, rpath, pinfo;
  const bool at_service = nort_split_at_service(path, name, root.c_str(), prefix, &vpath, &rpath, &pinfo);
  if (!at_service) {
    vpath = path;
    rpath = root + (prefix == 0 && path[0] == '/' ? path + 1 : path + prefix);
    pinfo.clear();
  }
  std::snprintf(c->virtualpath, sizeof c->virtualpath, "%s", vpath.c_str());
  std::snprintf(c->realpath, sizeof c->realpath, "%s", rpath.c_str());
  std::snprintf(nort_rq.pathinfo, sizeof nort_rq.pathinfo, "%s", pinfo.c_str());
  if (!at_service && (filter_nevent & SF_NOTIFY_URL_MAP) && rq->redirect_status == 0) {
    const int f = srv_filt_url_map(c, true);
    if (f == 0) return filter_stopped(c, 0);
    if (f < 0) {
      // The service is found by name, not by file: a path the filters could not map leaves the
      // request on its plain mapping.
      if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
      c->errmsg = nullptr;
      c->http_status = 200;
      std::snprintf(c->realpath, sizeof c->realpath, "%s", rpath.c_str());
    }
  }

  // The DIRECTORY, URI and EXT entries of the request: their SSL and ACCESS rules, then their
  // authentication.
  _dir_uri_check(c, hp);
  if (_access_check(c, hp) < 0) {
    fail(c, c->http_status, nullptr);
    nort_clear_request(c);
    restart_if_due();
    return -1;
  }
  if (const int a = srv_entry_authent(c, hp); a != -1) return authent_refused(c, a);

  const int k = nort_find_svc(name);
  if (k < 0) {
    const std::string text = std::string("[ERR-00002] The service does not exist. {service name=") + name + "}";
    fail(c, 404, text.c_str());
    nort_clear_request(c);
    restart_if_due();
    return -1;
  }
  hp->type = 6;
  if (nort_alloc_outbuf() < 0) {
    fail(c, 500, nullptr);
    nort_clear_request(c);
    restart_if_due();
    return -1;
  }
  std::memset(&nort_svcinfo, 0, sizeof nort_svcinfo);
  std::memcpy(nort_svcinfo.name, name, sizeof nort_svcinfo.name);
  nort_svcinfo.flags = hp->svci.flags;
  const int d = decode_form(c, hp);
  hp = c->rhp;
  if (d < 0 || ((hp->svci.flags & RQ_ATTRIBUTES) && copy_attributes(c->rhp) < 0)) {
    fail(c, d == -2 ? 405 : 500, nullptr);
    nort_clear_request(c);
    restart_if_due();
    return -1;
  }

  nort_tperrno = 0;
  const int limit = svc_time(_svc_tab[k].svci);
  svc_limit = limit > 0 ? limit : 0;
  svc_start = std::time(nullptr);
  svc_running = 1;
  if (svc_limit > 0) alarm((unsigned)svc_limit);
  const int jumped = sigsetjmp(jump_point, 1);
  if (jumped != 0) return service_ended(c, jumped == 2);
  _svc_tab[k].func(&nort_svcinfo);
  nort_report("SVR0039(%d): svc returned without ovReturn", my_spri);
  if (svc_limit > 0) alarm(0);
  svc_running = 0;
  if (!nort_rq.finished) fail(c, 500, nullptr);
  nort_jump_back();
}

void nort_clear_request(srv_kivc_t *c) {
  if (c->clifd >= 0) close(c->clifd);
  c->clifd = -1;
  nort_rq.form.clear();
  nort_session_clear();
  if (nort_rq.ohp != nullptr) OVMEM_FREE(nort_rq.ohp);
  nort_rq.ohp = nullptr;
  nort_rq.body.clear();
  nort_rq.body.shrink_to_fit();
  nort_rq.ctype = nort_rq.multipart = nort_rq.header_written = nort_rq.flush = nort_rq.finished = 0;
  nort_rq.clen = 0;
  nort_rq.content_type[0] = '\0';
  nort_rq.pathinfo[0] = '\0';
  nort_rq.attrs.clear();
  nort_rq.writing = false;
  nort_rq.c = nullptr;
  std::memset(&nort_svcinfo, 0, sizeof nort_svcinfo);
  _clear_kivc(c);
  c->http_status = 200;
  c->protono = -1;
  c->connection = 0;
  c->vhosti = -1;
  nort_korad_release();
}
