// Access-log records: which logs a finished request goes to, the conditions of each log, the
// handler's trace records, and delivery of a filled buffer to the manager or into the log file.
#include <fcntl.h>
#include <semaphore.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http_hdr.h"
#include "ovalog.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovfnmatch.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovmime.h"
#include "ovproc.h"
#include "ovshm.h"

int htlog_type = 0;
htlog_buf_s *htlog = nullptr;
kivc_t *(*_ovalog_get_kivc)(int clii) = nullptr;

// The handler's slot table; the program points these at its own.
alog_msg_t *alog_msg = nullptr;
int alog_msg_count = 0;

namespace {

// What this process knows of one log file it writes itself.
struct alog_file_s {
  int version;        // shared version last seen; -1 before the first record
  char path[512];
  int fd;             // -1 while none is open
  int write_failed;   // set after a failed write, so the failure is reported once
};

alog_file_s *alog_files = nullptr;
int alog_file_count = 0;

int log_count() { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->log_count : 0; }
int vhost_count() { return _shmc.node != nullptr ? _shmc.node->vhost_count : 0; }
int svg_count() { return _shmc.node != nullptr ? _shmc.node->svg_count : 0; }
int rproxy_count() { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->reverse_proxy_count : 0; }

bool list_used(const int32_t *list) { return list != nullptr && list[0] != -1; }

const char *rq_str(const http_hdr *hh, int32_t off) {
  return off > 0 ? reinterpret_cast<const char *>(hh) + off : nullptr;
}

kivc_t *client_of(int clii) { return _ovalog_get_kivc != nullptr ? _ovalog_get_kivc(clii) : nullptr; }

// Server-group index of a request: the client's group, else the one the request carries.
int svgi_of(const kivc_t *c, const header_t *rhp) {
  const int n = c != nullptr ? c->svgno : rhp->rcode;
  return n < 0 ? -1 : (n & 0xffff);
}

// The log list of the first level that applies: reverse proxy, server group, virtual host, node.
// Trace records use the virtual-host level only for requests that name a host.
const int32_t *choose_log_list(const kivc_t *c, header_t *rhp, bool need_host) {
  const http_hdr *hh = request_of(rhp);
  if ((htlog_type & HTLOG_RPROXY) && c != nullptr && c->rpinfo != nullptr && _shmc.reverse_proxy != nullptr) {
    const int rpi = c->rpinfo->no;
    if (rpi >= 0 && rpi < rproxy_count() && list_used(_shmc.reverse_proxy[rpi].log_ind))
      return _shmc.reverse_proxy[rpi].log_ind;
  }
  if ((htlog_type & HTLOG_SVRGROUP) && _shmc.svg != nullptr) {
    const int svgi = svgi_of(c, rhp);
    if (svgi >= 0 && svgi < svg_count() && list_used(_shmc.svg[svgi].log_ind)) return _shmc.svg[svgi].log_ind;
  }
  if ((htlog_type & HTLOG_VHOST) && _shmc.vhost != nullptr && (!need_host || hh->shdr[KIVP_SHDR_HOST] > 0)) {
    const int vi = hh->vhosti;
    if (vi >= 0 && vi < vhost_count() && list_used(_shmc.vhost[vi].log_ind)) return _shmc.vhost[vi].log_ind;
  }
  if ((htlog_type & HTLOG_NODE) && _shmc.node != nullptr) return _shmc.node->log_ind;
  return nullptr;
}

// Extension of the last path segment, case kept: ExcludeByExt entries are compared exactly.
// Empty for a path without one, one ending in '.' or '/', or an extension of size or more.
void path_extension(const char *path, char *dst, size_t size) {
  dst[0] = '\0';
  if (path == nullptr || *path == '\0') return;
  const char *slash = strrchr(path, '/');
  const char *seg = slash != nullptr ? slash + 1 : path;
  const char *dot = strrchr(seg, '.');
  if (dot == nullptr || dot[1] == '\0') return;
  const size_t len = strlen(dot + 1);
  if (len >= size) return;
  memcpy(dst, dot + 1, len + 1);
}

bool ext_excluded(const char *list, size_t list_size, const char *ext) {
  size_t pos = 0;
  while (pos < list_size && list[pos] != '\0') {
    const char *entry = list + pos;
    const size_t len = strnlen(entry, list_size - pos);
    if (strcmp(entry, ext) == 0) return true;
    pos += len + 1;
  }
  return false;
}

// Names of the TLS values a request carries; the values come from the connection, never from
// headers, so a client cannot satisfy a TLS condition by sending a header of that name.
struct tls_var_s {
  const char *name;
  int slot;
};
constexpr tls_var_s tls_vars[] = {
    {"SSL_SESSION_ID", KIVP_SSL_ENV_SESSION_ID},
    {"SSL_CIPHER", KIVP_SSL_ENV_CIPHER},
    {"SSL_CIPHER_USEKEYSIZE", KIVP_SSL_ENV_KEYSIZE},
    {"SSL_CLIENT_CERT", KIVP_SSL_ENV_CLIENT_CERT},
};

bool tls_var_set(const http_hdr *hh, const char *name) {
  for (const tls_var_s &v : tls_vars)
    if (strcasecmp(name, v.name) == 0) return hh->ssl_env_vars[v.slot] > 0;
  return false;
}

// Request variables an Env= condition can name.
enum var_rule_t { VAR_ALWAYS, VAR_NEVER, VAR_AUTH_TYPE, VAR_CONTENT_LENGTH, VAR_CONTENT_TYPE, VAR_QUERY, VAR_REMOTE_USER };
struct env_var_s {
  const char *name;
  var_rule_t rule;
};
constexpr env_var_s env_vars[] = {
    {"AUTH_TYPE",       VAR_AUTH_TYPE},
    {"CONTENT_LENGTH",  VAR_CONTENT_LENGTH},
    {"CONTENT_TYPE",    VAR_CONTENT_TYPE},
    {"DOCUMENT_ROOT",   VAR_ALWAYS},
    {"PATH_INFO",       VAR_NEVER},
    {"PATH_TRANSLATED", VAR_NEVER},
    {"QUERY_STRING",    VAR_QUERY},
    {"REQUEST_METHOD",  VAR_ALWAYS},
    {"REQUEST_URI",     VAR_ALWAYS},
    {"REQUEST_SCHEME",  VAR_ALWAYS},
    {"REMOTE_ADDR",     VAR_ALWAYS},
    {"REMOTE_HOST",     VAR_ALWAYS},
    {"REMOTE_IDENT",    VAR_NEVER},
    {"REMOTE_USER",     VAR_REMOTE_USER},
    {"SERVER_SOFTWARE", VAR_ALWAYS},
    {"SERVER_NAME",     VAR_ALWAYS},
    {"SERVER_PROTOCOL", VAR_ALWAYS},
    {"SERVER_PORT",     VAR_ALWAYS},
    {"SCRIPT_NAME",     VAR_ALWAYS},
    {"SCRIPT_FILENAME", VAR_ALWAYS},
};

bool request_var_set(header_t *rhp, const char *name) {
  const http_hdr *hh = request_of(rhp);
  if (strncasecmp(name, "HTTPS_", 6) == 0 || strncasecmp(name, "SSL_", 4) == 0) return tls_var_set(hh, name);
  if (strncasecmp(name, "HTTP_", 5) == 0) {
    char hdr[256];
    if (strlen(name + 5) >= sizeof hdr) return false;
    transform_to_hdr(name + 5, hdr);
    return get_http_hdrin(rhp, hdr) != nullptr;
  }
  for (const env_var_s &v : env_vars) {
    if (strcasecmp(name, v.name) != 0) continue;
    switch (v.rule) {
      case VAR_ALWAYS: return true;
      case VAR_NEVER: return false;
      case VAR_AUTH_TYPE: return hh->uri[KIVP_URI_AUTH_SCHEME] > 0;
      case VAR_CONTENT_LENGTH: return hh->shdr[KIVP_SHDR_CONTENT_LENGTH] > 0;
      case VAR_CONTENT_TYPE: return hh->shdr[KIVP_SHDR_CONTENT_TYPE] > 0;
      case VAR_QUERY: return hh->uri[KIVP_URI_QUERY] > 0 || hh->uri[KIVP_URI_FRAGMENT] > 0;
      case VAR_REMOTE_USER: {
        const char *scheme = rq_str(hh, hh->uri[KIVP_URI_AUTH_SCHEME]);
        return scheme != nullptr && strcasecmp(scheme, "Basic") == 0 && hh->uri[KIVP_URI_USER] > 0;
      }
    }
  }
  return false;
}

// 1 when the log takes the request, 0 when its conditions skip it.
int condition_log(header_t *rhp, int logind) {
  const log_info_t &li = _shmc.log[logind];
  const http_hdr *hh = request_of(rhp);
  const char *path = rq_str(hh, hh->orig_uri[0]);
  if (path == nullptr) path = rq_str(hh, hh->uri[KIVP_URI_PATH]);
  if (li.exclude_by_ext[0] != '\0') {
    char ext[32];
    path_extension(path, ext, sizeof ext);
    if (ext[0] != '\0' && ext_excluded(li.exclude_by_ext, sizeof li.exclude_by_ext, ext)) return 0;
  }
  if (li.env[0] == '\0') return 1;
  const int mode = li.option & (LOGOPT_ENV_SET | LOGOPT_ENV_UNSET);
  bool set;
  if (strcasecmp(li.env, "Image") == 0) {
    char type[256];
    const char *ct = find_content_type(path, type, hh->vhosti, gv_svgi, gv_diri, sizeof type);
    set = ct != nullptr && strncasecmp(ct, "image/", 6) == 0;
  } else {
    set = request_var_set(rhp, li.env);
  }
  return set ? mode == LOGOPT_ENV_SET : mode == LOGOPT_ENV_UNSET;
}

// Cuts a buffer back to the length it had before a record that could not be completed.
void drop_partial_record(header_t *hp, int before) {
  hp->svci.len = before;
  reinterpret_cast<char *>(hp + 1)[before] = '\0';
}

bool slot_ok(int slot) { return alog_msg != nullptr && slot >= 0 && slot < alog_msg_count && alog_msg[slot].log_hp != nullptr; }

// Opens the log's current file when the manager has published a new version. The shared path
// is copied under the log's semaphore because the manager rewrites it during a rotation; the
// semaphore is taken once per rotation, not once per record.
bool refresh_log_file(int logind, alog_file_s &st) {
  logfile_stat *ls = &_shms.logfile[logind];
  if (ls->version == st.version) return true;
  while (sem_wait(&ls->lock) != 0) {
    if (errno == EINTR) continue;
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[COM-00191] Failed to acquire access log file semaphore. log index=%d ",
          logind);
    return false;
  }
  memcpy(st.path, ls->filename, sizeof st.path);
  st.path[sizeof st.path - 1] = '\0';
  st.version = ls->version;
  if (sem_post(&ls->lock) != 0)
    ovlog(_orvane_my_logger, OVLOG_FATAL, "[COM-00192] Failed to release access log file semaphore. log index=%d ",
          logind);
  ovlog(_orvane_my_logger, OVLOG_DEBUG, "[COM-00193] Opening access log file. index=%d, version=%d, path=%s ", logind,
        st.version, st.path);
  if (st.fd >= 0) close(st.fd);
  // The manager creates the file; a writer never does, so a missing file stays missing.
  st.fd = open(st.path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (st.fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00194] Failed to open access log file. path=%s ", st.path);
    return false;
  }
  return true;
}

void write_log_file(int logind, header_t *hp) {
  if (_shms.logfile == nullptr || alog_files == nullptr || logind >= alog_file_count) return;
  alog_file_s &st = alog_files[logind];
  if (!refresh_log_file(logind, st) || st.fd < 0) return;
  const int len = hp->svci.len;
  if (len <= 0) return;
  // The buffer holds whole records: they go out whole or not at all.
  if (ov_append_whole(st.fd, hp + 1, static_cast<size_t>(len)) != len) {
    if (!st.write_failed)
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00195] Failed to write access log. length=%d, path=%s ", len, st.path);
    st.write_failed = 1;
  } else {
    st.write_failed = 0;
  }
}

}  // namespace

header_t *new_alog_buffer() {
  const int size = OVMSG_HDR_SIZE + ALOG_BUF_ASIZE;
  // Kind 0: the manager takes these buffers by message number and never reads the sender's kind.
  header_t *hp = ovmsg_alloc(0, HTTPLOG, ALOG_BUF_ASIZE, "accesslog", OVMEM_ACCESSLOG);
  if (hp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d etc.c:2564", size);
    return nullptr;
  }
  hp->asize = ALOG_BUF_ASIZE;
  reinterpret_cast<char *>(hp + 1)[0] = '\0';
  return hp;
}

int _init_htlog() {
  if (htlog != nullptr) _ovalog_reset();
  switch (ovlog_profile) {
    case OVLOG_PROFILE_NORTLIB: ovalog_variant = OVALOG_NORTLIB; break;
    case OVLOG_PROFILE_SERVER: ovalog_variant = OVALOG_SCRIPT_SERVER; break;
    default: ovalog_variant = OVALOG_HANDLER; break;
  }
  htlog_type = 0;
  if (_shmc.node != nullptr) {
    if (list_used(_shmc.node->log_ind)) htlog_type |= HTLOG_NODE;
    for (int i = 0; _shmc.vhost != nullptr && i < vhost_count(); i++)
      if (list_used(_shmc.vhost[i].log_ind)) htlog_type |= HTLOG_VHOST;
    for (int i = 0; _shmc.svg != nullptr && i < svg_count(); i++)
      if (list_used(_shmc.svg[i].log_ind)) htlog_type |= HTLOG_SVRGROUP;
    for (int i = 0; _shmc.reverse_proxy != nullptr && i < rproxy_count(); i++)
      if (list_used(_shmc.reverse_proxy[i].log_ind)) htlog_type |= HTLOG_RPROXY;
  }
  const int n = log_count() > 0 ? log_count() : 1;
  const size_t size = sizeof(htlog_buf_s) * n + sizeof(alog_file_s) * n;
  void *block = OVMEM_ALLOC(size, "htlogbuf", OVMEM_ACCESSLOG);
  if (block == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d http_log.c:240",
          static_cast<int>(size));
    return -1;
  }
  htlog = static_cast<htlog_buf_s *>(block);
  alog_files = reinterpret_cast<alog_file_s *>(htlog + n);
  alog_file_count = n;
  for (int i = 0; i < n; i++) {
    htlog[i].hp = nullptr;
    alog_files[i].version = -1;
    alog_files[i].path[0] = '\0';
    alog_files[i].fd = -1;
    alog_files[i].write_failed = 0;
  }
  init_directive_table();
  return 1;
}

void _ovalog_reset() {
  for (int i = 0; htlog != nullptr && i < alog_file_count; i++) {
    if (htlog[i].hp != nullptr) OVMEM_FREE(htlog[i].hp);
    if (alog_files[i].fd >= 0) close(alog_files[i].fd);
  }
  if (htlog != nullptr) OVMEM_FREE(htlog);
  htlog = nullptr;
  alog_files = nullptr;
  alog_file_count = 0;
  ovalog_free_own_slots();
  htlog_type = 0;
  gv_ohp = nullptr;
  gv_notes = nullptr;
}

int _log_httpmsg(int clii, header_t *rhp, header_t *ohp) {
  if (rhp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[COM-00154] Trying to create an access log, but the request message is null. clii=%d ", clii);
    return -1;
  }
  if (rhp->msgtype == INTERNAL_REQUEST) return 0;
  // Script servers and application servers write no records: the handler logs the requests
  // whose replies it relays.
  if (ovalog_variant != OVALOG_HANDLER) return 1;
  // No kind of log configured: no list to choose (choose_log_list would find none).
  if (htlog_type == 0) return 1;
  kivc_t *c = client_of(clii);
  const int32_t *list = choose_log_list(c, rhp, false);
  if (list == nullptr) return 1;

  gv_ind = clii;
  gv_http_status = c != nullptr ? c->http_status : (ohp != nullptr ? ohp->rcode : 0);
  gv_http_scheme = c != nullptr && (c->clitype & KIVC_CLITYPE_TLS) != 0;
  gv_notes = c != nullptr ? c->notes : nullptr;
  gv_svgi = svgi_of(c, rhp);
  gv_diri = c != nullptr ? c->diri : -1;
  gv_compress_inbytes = c != nullptr ? kivc_req_of(c).compress_inbytes : 0;
  gv_compress_outbytes = c != nullptr ? kivc_req_of(c).compress_outbytes : 0;
  gv_ohp = ohp;

  for (int k = 0; k < 5 && list[k] != -1; k++) {
    const int logind = list[k];
    if (logind < 0 || logind >= log_count()) continue;
    const log_info_t &li = _shmc.log[logind];
    if (((li.option & (LOGOPT_ENV_SET | LOGOPT_ENV_UNSET)) != 0 || li.exclude_by_ext[0] != '\0') &&
        condition_log(rhp, logind) == 0)
      continue;
    const int slot = get_htlog_buf(logind);
    if (!slot_ok(slot)) continue;
    header_t *hp = alog_msg[slot].log_hp;
    const int before = hp->svci.len;
    const int len = make_logmsg(rhp, li.format, &hp, 0);
    alog_msg[slot].log_hp = hp;  // growth may have moved it, also on failure of a later append
    if (len < 0) {
      drop_partial_record(hp, before);
      continue;
    }
    const char *rec = reinterpret_cast<const char *>(hp + 1) + before;
    ovlog_trace("process_log: n=%d, log_hp=%p, logind=%d, before_len=%d, len=%d, data=\"%.*s\"", slot, (void *)hp,
                logind, before, len, len - before, rec);
    if (verboseLogMode) ovlog(_orvane_my_logger, OVLOG_WARN, "[ACCESS_LOG] %.*s", len - before - 1, rec);
  }
  gv_ohp = nullptr;
  return 1;
}

int _log_httpmsg_request(int clii, header_t *rhp, const char *note) {
  if (rhp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[KIV-00339] Trying to make an intermediate access log for the request, but the request message is null. "
          "clii=%d ",
          clii);
    return -1;
  }
  const int32_t *list = choose_log_list(client_of(clii), rhp, true);
  if (list == nullptr) return 1;
  char tail[64];
  const int taillen = snprintf(tail, sizeof tail, "%x ", static_cast<unsigned>(rhp->seqno));
  for (int k = 0; k < 5 && list[k] != -1; k++) {
    const int logind = list[k];
    if (logind < 0 || logind >= log_count()) continue;
    const int slot = get_htlog_buf(logind);
    if (!slot_ok(slot)) return -1;
    header_t *hp = alog_msg[slot].log_hp;
    const int before = hp->svci.len;
    const bool ok = convert_format_string(rhp, "%a %t \"%m %U %H\" ", &hp) == 0 &&
                    put_htlog_str(&hp, tail, taillen) >= 0 &&
                    (note == nullptr || *note == '\0' || put_htlog_str(&hp, note, 0) >= 0) &&
                    put_htlog_str(&hp, "\n", 1) >= 0;
    alog_msg[slot].log_hp = hp;
    if (!ok) {
      drop_partial_record(hp, before);
      return -1;
    }
  }
  return 1;
}

int _log_httpmsg_connected(const ov_sockaddr_t *remote_sa, int local_port) {
  if (!(htlog_type & HTLOG_NODE) || _shmc.node == nullptr) return 1;
  const int32_t *list = _shmc.node->log_ind;
  const char *addr = remote_sa != nullptr && remote_sa->addrstr[0] != '\0' ? remote_sa->addrstr : "UNKNOWN";
  char tail[48];
  const int taillen = snprintf(tail, sizeof tail, " %d CONNECTED\n", local_port);
  for (int k = 0; k < 5 && list[k] != -1; k++) {
    const int logind = list[k];
    if (logind < 0 || logind >= log_count()) continue;
    const int slot = get_htlog_buf(logind);
    if (!slot_ok(slot)) return -1;
    header_t *hp = alog_msg[slot].log_hp;
    const int before = hp->svci.len;
    const bool ok = put_htlog_str(&hp, addr, 0) >= 0 && put_htlog_str(&hp, " ", 1) >= 0 &&
                    convert_format_string(nullptr, "%t", &hp) == 0 && put_htlog_str(&hp, tail, taillen) >= 0;
    alog_msg[slot].log_hp = hp;
    if (!ok) {
      drop_partial_record(hp, before);
      return -1;
    }
  }
  return 1;
}

int _send_htlog_buffered_msg(int logind, header_t *hp) {
  ov_owned<header_t> own(hp);
  if (htlog == nullptr || logind < 0 || logind >= alog_file_count) {
    // Nowhere to deliver it: the records are dropped like those of a log without a file.
    ovlog_trace("send_htlog_buffered_msg: no slot for logind=%d", logind);
    return -1;
  }
  if (htlog[logind].hp != nullptr) _send_htlog_msg(logind);
  htlog[logind].hp = own.release();
  return _send_htlog_msg(logind);
}

int _send_htlog_msg(int logind) {
  if (htlog == nullptr || logind < 0 || logind >= alog_file_count) return 1;
  header_t *hp = htlog[logind].hp;
  htlog[logind].hp = nullptr;
  if (hp == nullptr) return 1;
  ov_owned<header_t> own(hp);
  ovlog_trace("send_htlog_msg: logind=%d, hp_svci.len=%d", logind, hp->svci.len);
  // The application-server library always leaves the writing to the manager.
  if (ovalog_variant == OVALOG_NORTLIB || (_shmc.node != nullptr && _shmc.node->accesslog_through_mox)) {
    hp->svci.cd = logind;
    ovsend_log_to_mox(own.release());  // the channel frees it on every way
    return 1;
  }
  write_log_file(logind, hp);
  return 1;
}

int _get_vhosti_from_inmsg(int, header_t *rhp) {
  if (rhp == nullptr || _shmc.vhost == nullptr) return -1;
  const http_hdr *hh = request_of(rhp);
  const char *host = rq_str(hh, hh->uri[KIVP_URI_HOST]);
  if (host == nullptr) return -1;
  // "vh.test." is the same name as "vh.test" (the root's empty label spelled out): one trailing
  // dot is left out of the comparison, so such a request reaches its virtual host and not the
  // node's default tree with the node's rules.
  char bare[256];
  if (const size_t hl = std::strlen(host); hl > 1 && hl < sizeof bare && host[hl - 1] == '.') {
    std::memcpy(bare, host, hl - 1);
    bare[hl - 1] = '\0';
    host = bare;
  }
  // The first virtual host that listens where the request came and names its host. The listen
  // list is looked at first: it is a few numbers, where the names are compared without case
  // and the aliases are patterns, and most virtual hosts of a port leave the others out.
  for (int v = 0; v < vhost_count(); v++) {
    const vhost_info_t &vh = _shmc.vhost[v];
    bool listens = false;
    for (int k = 0; !listens && k < 100 && vh.listen[k].port >= 1; k++) {
      const ov_sockaddr_t &l = vh.listen[k];
      listens = l.port == hh->local_sa.port && (l.family == 0 || ov_sockaddr_equal(&l, &hh->local_sa));
    }
    if (!listens) continue;
    // Clients mostly send the name as configured: the exact comparison is the cheaper one.
    bool match = std::strcmp(vh.hostname, host) == 0 || strcasecmp(vh.hostname, host) == 0;
    for (size_t pos = 0; !match && pos < sizeof vh.hostalias && vh.hostalias[pos] != '\0';) {
      const char *pattern = vh.hostalias + pos;
      match = ov_fnmatch(pattern, host, OV_FNM_CASE_BLIND) == OV_FNM_MATCH;
      pos += strnlen(pattern, sizeof vh.hostalias - pos) + 1;
    }
    if (match) return v;
  }
  return -1;
}
