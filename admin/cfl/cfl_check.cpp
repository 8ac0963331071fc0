// The validation pass over the whole configuration, and its checks of the DOMAIN, NODE, VHOST,
// SVRGROUP, SERVER and SERVICE sections. The other kinds are checked in cfl_check_other.cpp.
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cfl_check.h"
#include "cfl_kw.h"
#include "cfl_middle.h"
#include "ovcfg_file.h"
#include "oviconv.h"
#include "ovlog.h"
#include "ovmsg.h"
#include "ovsvrtype.h"

namespace {

// A single bit (bit 27) in the method masks of NODE and VHOST. Both checks refuse a section that
// has this bit set together with SslFlag 1.
constexpr int METHOD_CONNECT = 0x8000000;

// Listen entries made from a port list: up to 100 ports, ending at the first value below 1.
// Without ports, one entry on the default port, which also becomes the port list.
void listen_from_ports(int *port, ov_sockaddr_t *listen, int *listen_is_port, int sslflag) {
  // Listen entries that were configured win. The port list is then left as it is and
  // listen_is_port is not set.
  if (listen[0].port > 0) return;
  if (port[0] < 1) {
    // The default depends on sslflag, so a caller has to settle an inherited flag first.
    // check_vhost does that before it calls this function.
    port[0] = sslflag == 1 ? 443 : 80;
  }
  int used = 0;
  for (int i = 0; i < 100 && port[i] >= 1; i++) {
    ov_sockaddr_t sa;
    std::memset(&sa, 0, sizeof sa);
    // A port with no usable address is skipped without a gap: used grows on success alone, so with
    // ports 80, X, 443 and X failing, entries 0 and 1 hold 80 and 443.
    if (ov_sockaddr_info_get(&sa, "", 0, port[i]) < 0) continue;
    listen[used++] = sa;
  }
  *listen_is_port = 1;
}

// CFL-00024/25/32 for a section with SslFlag and SslName; the SSL entry's number into ssl_ind.
int check_ssl_pair(const char *kind, const char *name, int line, int sslflag, const char *sslname, int *ssl_ind) {
  // The name is looked up before the flag is considered, so an unknown SslName is reported as
  // unknown even where SSL is off. An empty name passes and leaves ssl_ind untouched.
  if (cfl_resolve(REF_SSL, sslname, kind, line, ssl_ind) < 0) return -1;
  if (sslflag == 1 && sslname[0] == '\0') {
    CFL_F("[CFL-00025] SSL is enabled for %s (%s) at line %d, but it does not have SslName. Set SslName to one "
          "defined in SSL section.",
          kind, name, line);
    return -1;
  }
  // A flag that is neither 0 nor 1 passes both tests, so an unset flag is not judged here.
  if (sslflag == 0 && sslname[0] != '\0') {
    CFL_F("[CFL-00032] SSL is disabled in %s (%s) at line %d, but it has SslName. SslName is unnecessary.", kind, name,
          line);
    return -1;
  }
  return 1;
}

// CheckURL of a NODE or VHOST.
int check_url_charsets(int check_url, char (&from)[32], const char (&to)[32]) {
  // With the check off, the two charset names are not examined and no default is filled in.
  if (check_url != 1) return 1;
  if (to[0] == '\0') {
    CFL_F("[CFL-00396] CheckURL is set to Y, but CheckURLTo is not set. Specify CheckURLTo and re-run gramc. ");
    return -1;
  }
  // The default has to be in place before the comparison below. With CheckURLTo=UTF-8 and no
  // CheckURLFrom, from becomes utf-8, the names match without regard to case, and the section is
  // refused.
  if (from[0] == '\0') {
    cfl_set_text(from, "utf-8");
    CFL_I("[CFL-00397] CheckURLFrom is not set. CheckURLFrom is set to the default value, utf-8. ");
  }
  if (strcasecmp(from, to) == 0) {
    CFL_F("[CFL-00398] CheckURLFrom and CheckURLTo cannot be same. Specify different charset names. "
          "CheckURLFrom=%s, CheckURLTo=%s. ",
          from, to);
    return -1;
  }
  // The converter is opened just to learn whether the pair is supported. It converts nothing here
  // and is closed again on success.
  apr_iconv_t cd = nullptr;
  if (apr_iconv_open(to, from, &cd) != 0) {
    CFL_F("[CFL-00399] Orvane cannot convert CheckURLFrom (%s) to CheckURLTo (%s). Charset names may be incorrect. "
          "Supported charsets include \"euc-kr\" and \"utf-8\". ",
          from, to);
    return -1;
  }
  apr_iconv_close(cd);
  return 1;
}

// The port-reuse option can be set on this platform.
bool reuseport_supported() {
  // The answer comes from trying the option on a throwaway socket, which is neither bound nor
  // connected. If no socket can be made, the option counts as unsupported.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const int on = 1;
  const bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  close(fd);
  return ok;
}

// Accepts 508, 509 and 511 to 599, and so refuses 510. The value -1 for "not given" would fail, so
// callers test for it first.
bool status_code_ok(int code) { return code == 508 || code == 509 || (code >= 511 && code <= 599); }

// Counts the ZSV servers of the whole configuration, without regard to the node being checked.
// node_engine_ports uses zero as the sign that engine ports are not needed.
int count_zsv_servers() {
  int n = 0;
  for (svr_config_s *s : cfl_records<svr_config_s>(SEC_SERVER))
    if (s->svrtype == SVRTYPE_ZSV) n++;
  return n;
}

// The name is not used by a later NODE.
int node_name_unique(node_config_s *n, const std::vector<node_config_s *> &nodes, size_t idx) {
  // Looking at later entries is enough, because each earlier NODE has already been compared with
  // this one. The message therefore carries the line of the first of the two duplicates.
  for (size_t j = idx + 1; j < nodes.size(); j++) {
    if (std::strcmp(nodes[j]->name, n->name) == 0) {
      CFL_F("[CFL-00021] NODE name (%s) is not unique. line=%d.", n->name, n->line);
      return -1;
    }
  }
  return 1;
}

// Node name, client check interval and document root when not given.
int node_basic_defaults(node_config_s *n) {
  if (n->nodename[0] == '\0') cfl_set_text(n->nodename, n->name);
  // Only a running check is brought forward: CliChkIntval 0 switches the client checks off.
  for (int v : {n->keepalive_timeout, n->timeout})
    if (v > 0 && n->clichk_intval > 0 && v < n->clichk_intval) n->clichk_intval = v;
  // The relative default goes in first so that the next step makes it absolute like a configured
  // value. VHOSTs without a DocRoot later copy the finished path.
  if (n->docroot[0] == '\0') cfl_set_text(n->docroot, "docs/");
  if (cfl_make_abs(n->orvane_dir, n->docroot, "DocRoot", n->line) < 0) return -1;
  return 1;
}

// SSL entry and the listen entries made from the ports.
int node_ssl_and_listen(node_config_s *n) {
  // Reference and flag are checked before listen entries are built, so a NODE with contradictory
  // SSL settings fails without its port list being changed.
  if (check_ssl_pair("NODE", n->name, n->line, n->sslflag, n->sslname, &n->ssl_ind) < 0) return -1;
  listen_from_ports(n->port, n->listen, &n->listen_is_port, n->sslflag);
  return 1;
}

// Ports the Java engines connect to, with their TLS settings.
int node_engine_ports(node_config_s *n) {
  if (cfl_resolve(REF_ZSV_SSL, n->zsvsslname, "NODE", n->line, &n->zsv_ssl_ind) < 0) return -1;
  // Taken before the listen entries are derived from the port numbers further down, so it reflects
  // what was configured. Either form, a port or a listen address, counts.
  const bool ssl_ports = n->zsvsslport > 0 || n->zsv_ssl_listen[0].port > 0;
  // Anything but 1 is treated as off, including an unset flag. In that case neither a name nor a
  // TLS port may be present; when on, both are required.
  if (n->zsvsslflag != 1) {
    if (n->zsvsslname[0] != '\0') {
      CFL_F("[CFL-00521] ZsvSSL is disabled in %s (%s) at line %d, but it has ZsvSslName. ZsvSslName is "
            "unnecessary.",
            "NODE", n->name, n->line);
      return -1;
    }
    if (ssl_ports) {
      CFL_F("[CFL-00524] ZsvSSL is disabled in %s (%s) at line %d, but it has ZsvSslPort (or ZsvSslListen). "
            "ZsvSslPort (or ZsvSslListen) is unnecessary.",
            "NODE", n->name, n->line);
      return -1;
    }
  } else {
    if (n->zsvsslname[0] == '\0') {
      CFL_F("[CFL-00522] ZsvSSL is enabled for %s (%s) at line %d, but it does not have ZsvSslName. Set ZsvSslName "
            "to one defined in SSL section.",
            "NODE", n->name, n->line);
      return -1;
    }
    if (!ssl_ports) {
      CFL_F("[CFL-00525] ZsvSSL is enabled for %s (%s) at line %d, but it does not have ZsvSslPort (or "
            "ZsvSslListen). Set ZsvSslPort (or ZsvSslListen).",
            "NODE", n->name, n->line);
      return -1;
    }
  }
  // A configured listen address has priority over the port number. The marker records that the
  // entry was made from ZsvPort and is set only if the address could be built.
  if (n->zsv_listen[0].port <= 0 && n->zsvport > 0 &&
      ov_sockaddr_info_get(&n->zsv_listen[0], "", 0, n->zsvport) >= 0)
    n->zsv_listen_is_zsvport = 1;
  if (n->zsv_ssl_listen[0].port <= 0 && n->zsvsslport > 0 &&
      ov_sockaddr_info_get(&n->zsv_ssl_listen[0], "", 0, n->zsvsslport) >= 0)
    n->zsv_ssl_listen_is_zsvsslport = 1;
  // This comes after the tests above, so contradictory ZsvSSL settings are still reported in a
  // configuration that has no ZSV server.
  if (count_zsv_servers() == 0) {
    // Nothing would accept the engines' connections.
    std::memset(n->zsv_listen, 0, sizeof n->zsv_listen);
    std::memset(n->zsv_ssl_listen, 0, sizeof n->zsv_ssl_listen);
    n->zsv_listen_is_zsvport = 0;
    n->zsv_ssl_listen_is_zsvsslport = 0;
    n->zsvsslflag = 0;
  } else if (n->zsv_listen[0].port <= 0 && n->zsv_ssl_listen[0].port <= 0) {
    // The default port 9999 applies when ZSV servers exist but neither a plain nor a TLS entry
    // does. A NODE with a TLS entry alone gets no plain port added.
    if (ov_sockaddr_info_get(&n->zsv_listen[0], "", 0, 9999) >= 0) n->zsv_listen_is_zsvport = 1;
  }
  if (n->zsvsslflag == 1 && n->zsvsslport > 0 && n->zsvsslport == n->zsvport)
    CFL_F("[CFL-00519] ZsvSslPort must be different from ZsvPort. line=%d", n->line);
  return 1;
}

// Directory index, error documents and the access, error and system logs.
int node_logs(node_config_s *n) {
  // An empty DirIndex passes the lookup and leaves dirind_ind as it was. A name that is given but
  // unknown ends the check of this NODE.
  if (cfl_resolve(REF_DIRINDEX, n->dirindex, "NODE", n->line, &n->dirind_ind) < 0) return -1;
  update_errdoc_ind(n->error_document, n->errdoc_ind, n->line);
  update_logging_ind(n->logging, n->log_ind, cfl_keyword_line(n, NODE_Logging, n->line));
  if (n->logging[0] == '\0')
    CFL_W("[CFL-00352] Logging is not defined in NODE. Orvane will not write access logs! Set Logging to write, to "
          "access logs.");
  // A missing ErrorLog costs a warning, but one that names an unknown LOGGING entry is fatal.
  if (n->errorlog[0] != '\0') {
    if (cfl_resolve(REF_ERRORLOG, n->errorlog, "NODE", n->line, &n->errlog_ind) < 0) return -1;
  } else {
    CFL_W("[CFL-00351] ErrorLog is not defined in NODE. Orvane will not produce any error messages. Set ErrorLog to "
          "record error messages.");
  }
  // Unlike the error log, the system log may not be missing: without a configured name a default
  // entry has to be added, and failure to do so fails the NODE.
  if (n->syslog[0] != '\0') {
    if (cfl_resolve(REF_SYSLOG, n->syslog, "NODE", n->line, &n->syslog_ind) < 0) return -1;
  } else if (add_default_syslog(n) < 0) {
    return -1;
  }
  return 1;
}

// Filters and the directories and files made absolute against the installation.
int node_paths(node_config_s *n) {
  update_filter_ind(n->filter, n->filter_ind, n->line);
  // SvrRoot falls back to the installation directory itself, so it is not passed through
  // cfl_make_abs.
  if (n->svrroot[0] == '\0') cfl_set_text(n->svrroot, n->orvane_dir);
  // An AppDir that was not given stays empty here. check_svr depends on that, since it reads an
  // empty string as "not defined".
  if (cfl_make_abs(n->orvane_dir, n->appdir, "AppDir", n->line) < 0) return -1;
  if (n->pathdir[0] == '\0') cfl_set_text(n->pathdir, "path/");
  if (cfl_make_abs(n->orvane_dir, n->pathdir, "PathDir", n->line) < 0) return -1;
  if (n->usrlog_dir[0] == '\0') cfl_set_text(n->usrlog_dir, "log/usrlog/");
  if (cfl_make_abs(n->orvane_dir, n->usrlog_dir, "UsrLogDir", n->line) < 0) return -1;
  if (cfl_make_abs(n->orvane_dir, n->icondir, "IconDir", n->line) < 0) return -1;
  if (cfl_make_abs(n->orvane_dir, n->envfile, "EnvFile", n->line) < 0) return -1;
  // The path is made absolute before the file is looked for, as a relative one would be resolved
  // against the directory gramc runs in. A missing file gives a warning and the check goes on.
  if (n->mimetypes_conf[0] != '\0') {
    if (cfl_make_abs(n->orvane_dir, n->mimetypes_conf, "MimetypesConfig", n->line) < 0) return -1;
    if (int err = cfl_path_errno(n->mimetypes_conf); err != 0)
      cfl_warn_errno(err,
                     "[CFL-00438] Cannot find the MimetypesConfig (%s) file.\nIf the use of MimetypesConfig is "
                     "desired, confirm it exists.\nIf the use of MimetypesConfig is not desired, set "
                     "MimetypesConfig=\"\" in the NODE section and re-run gramc.",
                     n->mimetypes_conf);
  }
  return 1;
}

// Content defaults and the gateway and engine access references.
int node_content_defaults(node_config_s *n) {
  // A file whose type is not known is not offered as a page: a browser would run what a user
  // uploaded as HTML. Without a configured default it is plain bytes.
  if (n->default_mimetype[0] == '\0') cfl_set_text(n->default_mimetype, "application/octet-stream");
  update_expires_ind(n->expires, n->expires_ind, n->line);
  // VHOSTs without an order of their own copy this value later, so it has to be settled during the
  // NODE checks.
  if (n->service_order == SvcOr_UNSET) n->service_order = SvcOr_URI_EXT;
  update_tcpgw_ind(n->tcpgw, n->tcpgw_ind, n->line);
  if (n->default_charset[0] == '\0') n->default_charset[0] = 1;  // stands for Off
  if (cfl_resolve(REF_ZSV_ACCESS, n->zsv_access_name, "NODE", n->line, &n->zsv_access_ind) < 0) return -1;
  return 1;
}

// URL charset check, rewrite rules and CONNECT versus SSL.
int node_request_rules(node_config_s *n) {
  if (check_url_charsets(n->check_url, n->check_url_from, n->check_url_to) < 0) return -1;
  if (n->url_rewrite == 1) {
    if (n->url_rewrite_config[0] == '\0') {
      CFL_F("[CFL-00408] URLRewrite is set to Y in NODE, but URLRewriteConfig is not specified. ");
      return -1;
    }
    // The file is named relative to the installation, so the path must be completed before the
    // rules in it can be checked.
    if (cfl_make_abs(n->orvane_dir, n->url_rewrite_config, "URLRewriteConfig", n->line) < 0) return -1;
    if (cfl_check_url_rewrite_config(n->url_rewrite_config) < 0) return -1;
  }
  // Tests the bit in the mask, so other methods enabled next to CONNECT make no difference.
  if ((n->method & METHOD_CONNECT) != 0 && n->sslflag == 1) {
    CFL_F("[CFL-00428] Both the CONNECT method and SSL are enabled in NODE (%s). The CONNECT method cannot use SSL. "
          "Remove CONNECT or SSL, or enable CONNECT in a separate VHOST with its own port. line=%d ",
          n->name, n->line);
    return -1;
  }
  return 1;
}

// Header rules and the DOS blocking defaults.
int node_headers_and_dos_block(node_config_s *n) {
  update_headers_ind(n->headers, n->headers_ind, cfl_headers_line(n->headers_line, n->line));
  // The settings below are left untouched, defaults included, when DOSBlock is not 1.
  if (n->dos_block == 1) {
    // Both counts must be exactly 0 to turn blocking off. A negative count means "not given" and
    // gets its default below, so a page count of 0 with no site count keeps blocking on with a
    // site count of 50.
    if (n->dos_block_page_count == 0 && n->dos_block_site_count == 0) {
      CFL_W("[CFL-00481] Turn off DOSBlock by setting DOSBlockPageCount = 0 and DOSBlockSiteCount = 0.");
      n->dos_block = 0;
    } else {
      // For table size and intervals 0 is replaced too, while for the counts and the period 0 is a
      // value that is kept. With everything at -1 the result is table 3097, pages 5 in 1, sites 50
      // in 1, period 30.
      if (n->dos_block_table_size <= 0) n->dos_block_table_size = 3097;
      if (n->dos_block_page_count < 0) n->dos_block_page_count = 5;
      if (n->dos_block_page_interval <= 0) n->dos_block_page_interval = 1;
      if (n->dos_block_site_count < 0) n->dos_block_site_count = 50;
      if (n->dos_block_site_interval <= 0) n->dos_block_site_interval = 1;
      if (n->dos_block_period < 0) n->dos_block_period = 30;
      // A count of 1 is raised after the defaults are filled in. A count of 0 stays 0, which is
      // possible for one of the two.
      if (n->dos_block_page_count == 1) {
        n->dos_block_page_count = 2;
        CFL_W("[CFL-00482] DOSBlockPageCount changed: 1 => 2. 1 is not acceptable.");
      }
      if (n->dos_block_site_count == 1) {
        n->dos_block_site_count = 2;
        CFL_W("[CFL-00483] DOSBlockSiteCount changed: 1 => 2. 1 is not acceptable.");
      }
    }
  }
  return 1;
}

// IPC buffer sizes, time-out status codes and port reuse.
int node_buffers_and_status(node_config_s *n) {
  // A size of 0 is "not given": the handler and server sizes follow the general ones.
  if (n->kiv_ipc_sendbufsize <= 0) n->kiv_ipc_sendbufsize = n->ipc_sendbufsize;
  // Each direction and each side falls back on its own. If just the general receive size is 65536
  // and the handler has a send size of 8192, the handler ends with 8192 and 65536.
  if (n->kiv_ipc_recvbufsize <= 0) n->kiv_ipc_recvbufsize = n->ipc_recvbufsize;
  if (n->svr_ipc_sendbufsize <= 0) n->svr_ipc_sendbufsize = n->ipc_sendbufsize;
  if (n->svr_ipc_recvbufsize <= 0) n->svr_ipc_recvbufsize = n->ipc_recvbufsize;
  // The value -1 means the status was not given and is left alone.
  if (n->timeout_status != -1 && !status_code_ok(n->timeout_status)) {
    CFL_F("[CFL-00582] TimeOutStatus in NODE is invalid. (Range : 511~599)");
    return -1;
  }
  if (n->check_ping_timeout_status != -1) {
    if (!status_code_ok(n->check_ping_timeout_status)) {
      CFL_F("[CFL-05055] CheckPingTimeoutStatus in NODE is invalid. (Range : 511~599)");
      return -1;
    }
    // The two statuses must differ so that a ping time-out can be told from an ordinary one. An
    // unset TimeOutStatus is -1 and cannot match here, because the ping status has already passed
    // the range test.
    if (n->check_ping_timeout_status == n->timeout_status) {
      CFL_F("[CFL-05056] CheckPingTimeoutStatus and TimeoutStaus of NODE is duplicated(%d).", n->timeout_status);
      return -1;
    }
  }
  // The probe socket is opened only when the option was asked for. Lack of support switches the
  // flag off with a warning and does not fail the NODE.
  if (n->reuseportflag == 1 && !reuseport_supported()) {
    CFL_W("[CFL-05012] ReusePortFlag=Y is not supported on this platform(or configuration). line=%d", n->line);
    n->reuseportflag = 0;
  }
  return 1;
}

// The disk cache reference.
int node_disk_cache(node_config_s *n) {
  if (cfl_resolve(REF_DISK_CACHE, n->diskcache, "NODE", n->line, &n->diskcache_ind) < 0) return -1;
  return 1;
}

// Runs the steps in order and stops at the first that fails. That step has already logged the
// reason, so nothing is added here.
int check_node(node_config_s *n, const std::vector<node_config_s *> &nodes, size_t idx) {
  const bool ok = node_name_unique(n, nodes, idx) >= 0 &&
                  node_basic_defaults(n) >= 0 &&
                  node_ssl_and_listen(n) >= 0 &&
                  node_engine_ports(n) >= 0 &&
                  node_logs(n) >= 0 &&
                  node_paths(n) >= 0 &&
                  node_content_defaults(n) >= 0 &&
                  node_request_rules(n) >= 0 &&
                  node_headers_and_dos_block(n) >= 0 &&
                  node_buffers_and_status(n) >= 0 &&
                  node_disk_cache(n) >= 0;
  return ok ? 1 : -1;
}

// own is the NODE of this host and supplies the values a VHOST leaves out. Its record must have
// been through check_node, as its document root, service order and SSL number are copied as they
// stand. It is also written to: a short VHOST time-out can lower its client check interval.
int check_vhost(vhost_config_s *v, const std::vector<vhost_config_s *> &vhosts, size_t idx, node_config_s *own) {
  for (size_t j = idx + 1; j < vhosts.size(); j++) {
    if (std::strcmp(vhosts[j]->name, v->name) == 0) {
      CFL_F("[CFL-00031] VHOST name (%s) is not unique. line=%d", v->name, v->line);
      return -1;
    }
  }
  const char *root = own->orvane_dir;
  if (v->docroot[0] == '\0') {
    cfl_set_text(v->docroot, own->docroot);
    // The option bit travels with the inherited document root. A VHOST with its own DocRoot does
    // not take the bit from the NODE.
    if ((own->node_options & 1) != 0) v->vhost_options |= 1;
  } else {
    if (cfl_make_abs(root, v->docroot, "DocRoot", v->line) < 0) return -1;
  }
  if (cfl_resolve(REF_SSL, v->sslname, "VHOST", v->line, &v->ssl_ind) < 0) return -1;
  // The value -1 means SslFlag was not given. Inheriting has to come before the tests below, which
  // judge the effective flag.
  if (v->sslflag == -1) v->sslflag = own->sslflag;
  if (v->sslflag == 1 && v->sslname[0] == '\0') {
    if (own->sslname[0] == '\0') {
      CFL_F("[CFL-00025] SSL is enabled for %s (%s) at line %d, but it does not have SslName. Set SslName to one "
            "defined in SSL section.",
            "VHOST", v->name, v->line);
      return -1;
    }
    // Name and entry number are copied together so that they keep pointing at the same SSL entry.
    // The number needs no new lookup, since the NODE check resolved it.
    cfl_set_text(v->sslname, own->sslname);
    v->ssl_ind = own->ssl_ind;
  }
  // Also hits an inherited flag: a VHOST that has SslName but no SslFlag is refused when the NODE
  // has SSL off.
  if (v->sslflag == 0 && v->sslname[0] != '\0') {
    CFL_F("[CFL-00032] SSL is disabled in %s (%s) at line %d, but it has SslName. SslName is unnecessary.", "VHOST",
          v->name, v->line);
    return -1;
  }
  if (cfl_make_abs(root, v->appdir, "AppDir", v->line) < 0) return -1;
  if (cfl_make_abs(root, v->usrlog_dir, "UsrLogDir", v->line) < 0) return -1;
  if (cfl_make_abs(root, v->icondir, "IconDir", v->line) < 0) return -1;
  if (cfl_make_abs(root, v->envfile, "EnvFile", v->line) < 0) return -1;
  // Placed after the flag is settled, so a VHOST without ports that inherits SSL gets 443 and not
  // 80.
  listen_from_ports(v->port, v->listen, &v->listen_is_port, v->sslflag);
  if (cfl_resolve(REF_DIRINDEX, v->dirindex, "VHOST", v->line, &v->dirind_ind) < 0) return -1;
  update_errdoc_ind(v->error_document, v->errdoc_ind, v->line);
  update_logging_ind(v->logging, v->log_ind, cfl_keyword_line(v, VHOST_Logging, v->line));
  if (cfl_resolve(REF_ERRORLOG, v->errorlog, "VHOST", v->line, &v->errlog_ind) < 0) return -1;
  update_filter_ind(v->filter, v->filter_ind, v->line);
  update_expires_ind(v->expires, v->expires_ind, v->line);
  // From here on the unset values, marked SvcOr_UNSET or -1, take those of the NODE. An explicit 0
  // is kept.
  if (v->service_order == SvcOr_UNSET) v->service_order = own->service_order;
  if (v->keepalive == -1) v->keepalive = own->keepalive;
  if (v->keepalive_timeout == -1) v->keepalive_timeout = own->keepalive_timeout;
  if (v->keepalive_max == -1) v->keepalive_max = own->keepalive_max;
  if (v->timeout == -1) v->timeout = own->timeout;
  // The client check must run at least as often as the shortest time-out. With an interval of 60
  // and a VHOST time-out of 30 the NODE ends at 30. An interval of 0 stays 0, because no positive
  // time-out is below it.
  for (int t : {v->keepalive_timeout, v->timeout})
    if (t > 0 && t < own->clichk_intval) own->clichk_intval = t;
  if (v->url_rewrite == 1) {
    if (v->url_rewrite_config[0] == '\0') {
      CFL_F("[CFL-00420] URLRewrite is set to Y in VHOST (%s), but URLRewriteConfig is not specified. ", v->name);
      return -1;
    }
    if (cfl_make_abs(root, v->url_rewrite_config, "URLRewriteConfig", v->line) < 0) return -1;
    if (cfl_check_url_rewrite_config(v->url_rewrite_config) < 0) return -1;
  }
  // The flag may have come from the NODE, so a VHOST with CONNECT that should run without SSL
  // below an SSL NODE has to set SslFlag off itself.
  if ((v->method & METHOD_CONNECT) != 0 && v->sslflag == 1) {
    CFL_F("[CFL-00429] Both the CONNECT method and SSL are enabled in VHOST (%s). The CONNECT method cannot use "
          "SSL. Remove CONNECT or SSL, or enable CONNECT in a separate VHOST with its own port. line=%d ",
          v->name, v->line);
    return -1;
  }
  update_headers_ind(v->headers, v->headers_ind, cfl_headers_line(v->headers_line, v->line));
  if (cfl_resolve(REF_DISK_CACHE, v->diskcache, "VHOST", v->line, &v->diskcache_ind) < 0) return -1;
  if (check_url_charsets(v->check_url, v->check_url_from, v->check_url_to) < 0) return -1;
  return 1;
}

// Groups and servers with any of these status bits are left out of the name comparison.
constexpr int STATUS_UNCOMPARED = 0x3022;
// One of the bits of the mask above. An entry with it set skips most or all of its own check,
// whereas the other bits just keep an entry from being a comparison partner.
constexpr int STATUS_SKIP = 0x2000;

// Checks one group against the later ones and against the NODE of this host. A group with the skip
// bit returns at once, so its paths and references stay as they were read.
int check_svg(svg_config_s *g, const std::vector<svg_config_s *> &svgs, size_t idx, node_config_s *own) {
  if ((g->status & STATUS_SKIP) != 0) return 1;
  for (size_t j = idx + 1; j < svgs.size(); j++) {
    if ((svgs[j]->status & STATUS_UNCOMPARED) == 0 && std::strcmp(svgs[j]->name, g->name) == 0) {
      CFL_F("[CFL-00033] SVRGROUP name (%s) is not unique. line=%d", g->name, g->line);
      return -1;
    }
  }
  // Cousin groups are no longer accepted by the reader, so a Load can never apply.
  if (g->load != -9) {
    CFL_F("[CFL-00034] SVRGROUP at line %d has Load but has no Cousin.", g->line);
    return -1;
  }
  const char *root = own->orvane_dir;
  if (cfl_make_abs(root, g->appdir, "AppDir", g->line) < 0) return -1;
  if (cfl_make_abs(root, g->usrlog_dir, "UsrLogDir", g->line) < 0) return -1;
  if (cfl_make_abs(root, g->envfile, "EnvFile", g->line) < 0) return -1;
  if (cfl_resolve(REF_AUTHENT, g->authent_name, "SVRGROUP", g->line, &g->authent_ind) < 0) return -1;
  update_logging_ind(g->logging, g->log_ind, cfl_keyword_line(g, SVG_Logging, g->line));
  update_filter_ind(g->filter, g->filter_ind, g->line);
  update_expires_ind(g->expires, g->expires_ind, g->line);
  // The chain goes from the server type to the module path and then to the file itself, so the
  // first message names the most basic mistake. Without UseSAPI=1 the SAPI paths are not examined.
  if (g->use_sapi == 1) {
    if (g->svrtype != SVRTYPE_PHP) {
      CFL_F("[CFL-00421] UseSAPI=Y but SvrType is not PHP. UseSAPI applies only to PHP. SVRGROUP=%s, line=%d ",
            g->name, g->line);
      return -1;
    }
    if (g->sapi_module_path[0] == '\0') {
      CFL_F("[CFL-00425] SapiModulePath is not specified.  UseSAPI=Y requires the module path. Specify "
            "SapiModulePath and run gramc again. For example, SapiModulePath=\"/orvane/libphp5.so\" SVRGROUP=%s, "
            "line=%d ",
            g->name, g->line);
      return -1;
    }
    if (cfl_make_abs(root, g->sapi_module_path, "SapiModulePath", g->line) < 0) return -1;
    if (int err = cfl_path_errno(g->sapi_module_path); err != 0) {
      // The error number was returned as a value, so it is put back into errno for the message
      // that reports it.
      errno = err;
      CFL_F_ERRNO("[CFL-00426] Cannot find the module file specified in SapiModulePath (%s). SVRGROUP=%s, line=%d ",
                  g->sapi_module_path, g->name, g->line);
      return -1;
    }
    // The INI file is optional, but once it is named it has to exist.
    if (g->sapi_ini_path[0] != '\0') {
      if (cfl_make_abs(root, g->sapi_ini_path, "SapiIniPath", g->line) < 0) return -1;
      if (cfl_path_errno(g->sapi_ini_path) != 0) {
        CFL_F("[CFL-00423] Cannot find the INI file specified in SapiIniPath (%s). SVRGROUP=%s, line=%d ",
              g->sapi_ini_path, g->name, g->line);
        return -1;
      }
    }
  }
  update_lb_servers_ind(g->lb_servers, g->lb_servers_ind, g->line);
  // LBBackup is passed in place of a section name, so that the message says which keyword holds
  // the unknown server.
  if (cfl_resolve(REF_SERVER, g->lb_backup, "LBBackup", g->line, &g->lb_backup_ind) < 0) return -1;
  update_headers_ind(g->headers, g->headers_ind, cfl_headers_line(g->headers_line, g->line));
  return 1;
}

// The in-memory ring space the server's processes would take; false when it leaves the int range.
bool inmemory_fits(const svr_config_s *s, int64_t *total) {
  // Log levels are matched through the logger of the server type. A type without a logger uses no
  // ring space, and the total stays at its starting value of 2.
  const int logger = ovlog_get_logger_from_type(TPROC_SVR, s->svrtype);
  *total = 2;
  if (logger < 0) return true;
  for (loglevel_config_s *l : cfl_records<loglevel_config_s>(SEC_LOGLEVEL)) {
    if (l->inmemory != 1 || ovlog_get_logger(l->name) != logger) continue;
    // Adding per process with a 64-bit product keeps the sum itself from overflowing before it is
    // compared. With a count of 1000000 each process takes 256000000: 8 processes give 2048000002
    // and fit, while the ninth brings 2304000002 and fails.
    for (int p = 0; p < s->maxproc; p++) {
      *total += static_cast<int64_t>(l->inmemory_count) * 256;
      if (*total > INT_MAX) return false;
    }
  }
  return true;
}

// Applies the defaults and rules of one SERVER in numbered steps. Later steps use earlier results:
// the keep-alive default needs the check time, and the ring space needs the final MaxProc.
int check_svr(svr_config_s *s, const std::vector<svr_config_s *> &svrs, size_t idx, node_config_s *own) {
  // 1.
  if (s->maxproc == -1) s->maxproc = s->minproc == -1 ? 1 : s->minproc;
  // MaxProc is settled first because it may follow MinProc. MinProc 3 alone gives 3 and 3, MaxProc
  // 5 alone gives 1 and 5, and neither gives 1 and 1.
  if (s->minproc == -1) s->minproc = 1;
  if (s->minproc > s->maxproc) {
    CFL_F("[CFL-00036] MinProc (%d) is greater than MaxProc (%d) for SERVER at line %d.", s->minproc, s->maxproc,
          s->line);
    return -1;
  }
  // 2.
  if (s->wsproc >= 1 && s->svrtype != SVRTYPE_ZSV) {
    CFL_F("[CFL-05047] WSProc must set only ZSV server type. line=%d", s->line);
    return -1;
  }
  // 3.
  if (s->svrchktime == -1) s->svrchktime = s->svrtype == SVRTYPE_ZSV ? 60 : 0;
  // Follows the check time after its own default, so a server with neither value gets 60 for ZSV
  // and 0 for other types.
  if (s->keepalive_timeout == -1) s->keepalive_timeout = s->svrchktime;
  // 4.
  if ((s->svrtype & 0x300) != 0 && s->svrcpc != 1) {
    CFL_F("[CFL-00037] SERVER at line %d cannot use SvrCPC.", s->line);
    return -1;
  }
  // 5.
  if ((s->svrtype & 0xEF00) != 0) {
    svg_config_s *g = get_svg_by_svgno(s->svgno);
    bool have = own->appdir[0] != '\0';
    if (g != nullptr) {
      if (g->appdir[0] != '\0') have = true;
      // Just the first VHOST of the group is consulted. An AppDir in any one of NODE, group or
      // that VHOST is enough, and a group that cannot be found leaves the decision to the NODE.
      if (g->vhost_count > 0) {
        vhost_config_s *v = get_vhost_by_vhostno(g->vhostno[0]);
        if (v != nullptr && v->appdir[0] != '\0') have = true;
      }
    }
    if (!have) {
      CFL_F("[CFL-00038] AppDir is not defined for SERVER (%s) at line %d. Specify AppDir in SVRGROUP, VHOST, or "
            "NODE.",
            s->name, s->line);
      return -1;
    }
  }
  // 6.
  if (s->svrtype == SVRTYPE_HTML && (s->options & 3) == 0) s->options |= 1;
  if (s->svrtype != SVRTYPE_ZSV) s->max_zengine_count = 0;
  // 7.
  if ((s->status & STATUS_SKIP) != 0) return 1;
  for (size_t j = idx + 1; j < svrs.size(); j++) {
    if ((svrs[j]->status & STATUS_UNCOMPARED) == 0 && std::strcmp(svrs[j]->name, s->name) == 0) {
      CFL_F("[CFL-00039] SERVER name (%s) is not unique. line=%d", s->name, s->line);
      return -1;
    }
  }
  // 8.
  if (cfl_make_abs(own->orvane_dir, s->usrlog_dir, "UsrLogDir", s->line) < 0) return -1;
  update_headers_ind(s->headers, s->headers_ind, cfl_headers_line(s->headers_line, s->line));
  // 9.
  int64_t total = 0;
  if (!inmemory_fits(s, &total)) {
    CFL_F("[CFL-05101] Inmemory size is overflowing. ssize=%d, svrname=%s", static_cast<int>(total), s->name);
    return -1;
  }
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers.

// ---------------------------------------------------------------------------------------------
// References by name.

namespace {

// One kind of reference: how its name is looked up and what is logged when that fails. Each
// message takes two strings and a number, in the order in which cfl_resolve passes them.
struct ref_row {
  cfl_ref ref;
  int (*lookup)(const char *name);  // entry number, or -1 when no entry has the name
  const char *missing;              // message: the name, the referring kind, its line
};

// Adapts the server lookup to the signature the table needs. The low 16 bits of the number are
// returned, so a found server gives 0 to 65535 and cannot be mistaken for -1.
int server_no(const char *name) {
  const svr_config_s *s = get_svr_by_svrname(name);
  return s != nullptr ? s->no & 0xffff : -1;
}

// clang-format off
constexpr ref_row REF_ROWS[] = {
    {REF_SSL,        get_sslno_by_name,       "[CFL-00024] Cannot find SSL (%s) referenced by %s at line %d."},
    {REF_ZSV_SSL,    get_sslno_by_name,       "[CFL-00520] Cannot find ZsvSSL (%s) referenced by %s at line %d."},
    {REF_PROXY_SSL,  get_proxysslno_by_name,  "[CFL-00550] Cannot find ProxySSL (%s) referenced by %s at line %d."},
    {REF_DIRINDEX,   get_dirindno_by_name,    "[CFL-00026] Cannot find %s in DIRIND. It is referenced by DirIndex of %s at line %d."},
    {REF_ERRORLOG,   get_logno_by_name,       "[CFL-00027] Cannot find %s in LOGGING. It is referenced by ErrorLog of %s at line %d."},
    {REF_SYSLOG,     get_logno_by_name,       "[CFL-00028] Cannot find %s in LOGGING. It is referenced by SysLog of %s at line %d."},
    {REF_ACCESS,     get_accessno_by_name,    "[CFL-00043] Cannot find %s in ACCESS. It is referenced by AccessName of %s at line %d."},
    {REF_ZSV_ACCESS, get_accessno_by_name,    "[CFL-00030] Cannot find %s in ACCESS. It is referenced by ZsvAccessName of %s at line %d."},
    {REF_AUTHENT,    get_authentno_by_name,   "[CFL-00035] Cannot find %s in AUTHENT. It is referenced by AuthentName of %s at line %d."},
    {REF_DISK_CACHE, get_diskcacheno_by_name, "[CFL-05027] Cannot find DISK_CAHE (%s) referenced by %s at line %d."},
    {REF_SERVER,     server_no,               "[CFL-00016] Cannot find SERVER (%s) referenced by %s at line %d."},
};
// clang-format on
static_assert(std::size(REF_ROWS) == REF_EOF);

// Compares each row's reference with its position while compiling. The size assertion above
// catches a missing row; this catches two rows that were swapped.
constexpr bool ref_rows_in_order() {
  for (size_t i = 0; i < std::size(REF_ROWS); i++)
    if (REF_ROWS[i].ref != static_cast<cfl_ref>(i)) return false;
  return true;
}
// cfl_resolve uses the reference as an index without searching, so a row out of place would look
// in the wrong section. The build stops instead.
static_assert(ref_rows_in_order());

}  // namespace

// Turns a name into an entry number. Returns 1 when the name is empty or found and -1, after
// logging, when it is unknown. In the empty and the unknown case ind keeps its old value, so a
// preset "none" survives.
int cfl_resolve(cfl_ref ref, const char *name, const char *kind, int line, int *ind) {
  if (name[0] == '\0') return 1;
  const ref_row &row = REF_ROWS[ref];
  const int no = row.lookup(name);
  if (no < 0) {
    // The messages are the fixed texts of the table above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    CFL_F(row.missing, name, kind, line);
#pragma GCC diagnostic pop
    return -1;
  }
  // A caller that wants to know just whether the name exists can pass a null pointer.
  if (ind != nullptr) *ind = no;
  return 1;
}

// Gives an empty string instead of null when the variable is not set, so callers can use the
// result as text directly. The result belongs to the environment and must not be freed.
const char *cfl_check_orvanedir() {
  const char *env = std::getenv("ORVANEDIR");
  return env != nullptr ? env : "";
}

// The number is tried first and the name is the fallback, also when the number is set but matches
// no NODE. The result can be null, which callers have to test.
node_config_s *cfl_check_own_node() {
  if (cfl_own_nodeno >= 0) {
    if (node_config_s *n = get_node_by_nodeno(cfl_own_nodeno)) return n;
  }
  return cfl_own_node[0] != '\0' ? get_node_by_nodename(cfl_own_node) : nullptr;
}

// Completes a path in place within a buffer of width bytes. An empty field counts as "not given"
// and stays empty, so defaults must be filled in before the call. A path that does not fit is
// logged with its keyword and gives -1.
int cfl_make_abs(const char *root, char *field, size_t width, const char *keyword, int line) {
  if (field[0] == '\0' || server_root_relative(root, field, width) == 1) return 1;
  // The limit in the message leaves room for the terminating null: a field of 256 bytes is
  // reported with 255.
  cfl_too_long(keyword, cfl_joined_path(root, field).c_str(), (int)width - 1, line);
  return -1;
}

// Returns 0 when the path can be examined and the error number otherwise. The value is taken right
// after stat, before another call can change errno. A directory passes as well as a file.
int cfl_path_errno(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 ? 0 : errno;
}

// The caller's text is formatted first and then passed as an argument, so a percent sign in a file
// name is not read as a format. Text beyond 2047 characters is cut off.
void cfl_warn_errno(int err, const char *fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  CFL_W("%s errno=%d(%s)", buf, err, std::strerror(err));
}

// ---------------------------------------------------------------------------------------------
// The parts of the pass.

int cfl_check_service_count() {
  const auto domains = cfl_records<domain_config_s>(SEC_DOMAIN);
  // The limit is taken from the first DOMAIN, so without one there is nothing to compare with.
  if (domains.empty()) return 1;
  // A full service table would make a lookup of a missing name probe forever, so the count
  // must stay below the table size.
  const int count = section[SEC_SERVICE].count;
  // Reaching the limit already fails: with a maximum of 100, 99 services pass and 100 do not.
  if (count >= domains[0]->maxsvc) {
    CFL_F("[CFL-00019] Too many SERVICE sections (%d) are defined. The maximum number allowed is %d.", count,
          domains[0]->maxsvc);
    return -1;
  }
  return 1;
}

// Covers every NODE and not just the one of this host. The whole list goes along with the index so
// that check_node can look for later duplicates.
int cfl_check_nodes() {
  const auto nodes = cfl_records<node_config_s>(SEC_NODE);
  for (size_t i = 0; i < nodes.size(); i++)
    if (check_node(nodes[i], nodes, i) < 0) return -1;
  return 1;
}

int cfl_check_vhosts() {
  const auto vhosts = cfl_records<vhost_config_s>(SEC_VHOST);
  // The NODE of this host is not needed if there is no VHOST, so an unknown one is not an error in
  // that case.
  if (vhosts.empty()) return 1;
  node_config_s *own = cfl_check_own_node();
  if (own == nullptr) {
    CFL_F("[CFL-00007] Internal error. The NODE of this host is not known. %s", CFL_POS);
    return -1;
  }
  for (size_t i = 0; i < vhosts.size(); i++)
    if (check_vhost(vhosts[i], vhosts, i, own) < 0) return -1;
  return 1;
}

// Needs the NODE of this host after its own checks, for the installation directory. The first
// group that fails ends the loop.
int cfl_check_svgs() {
  const auto svgs = cfl_records<svg_config_s>(SEC_SVRGROUP);
  if (svgs.empty()) return 1;
  node_config_s *own = cfl_check_own_node();
  if (own == nullptr) {
    CFL_F("[CFL-00007] Internal error. The NODE of this host is not known. %s", CFL_POS);
    return -1;
  }
  for (size_t i = 0; i < svgs.size(); i++)
    if (check_svg(svgs[i], svgs, i, own) < 0) return -1;
  return 1;
}

// Runs after the groups and VHOSTs because check_svr looks into both for an AppDir.
int cfl_check_servers() {
  const auto svrs = cfl_records<svr_config_s>(SEC_SERVER);
  if (svrs.empty()) return 1;
  node_config_s *own = cfl_check_own_node();
  if (own == nullptr) {
    CFL_F("[CFL-00007] Internal error. The NODE of this host is not known. %s", CFL_POS);
    return -1;
  }
  for (size_t i = 0; i < svrs.size(); i++)
    if (check_svr(svrs[i], svrs, i, own) < 0) return -1;
  return 1;
}

int cfl_check_service_names() {
  const auto svcs = cfl_records<svc_config_s>(SEC_SERVICE);
  for (size_t i = 0; i < svcs.size(); i++) {
    // An entry flagged as added does not start a comparison of its own, so the reported line is
    // that of an entry without the flag.
    if ((svcs[i]->flags & CFL_SVC_ADDED) != 0) continue;
    for (size_t j = i + 1; j < svcs.size(); j++) {
      if (std::strcmp(svcs[i]->name, svcs[j]->name) == 0) {
        CFL_F("[CFL-00040] SERVICE name (%s) is not unique. line=%d", svcs[i]->name, svcs[i]->line);
        return -1;
      }
    }
  }
  return 1;
}

// Returns 1 when the configuration passes and -1 at the first failing part. The order matters:
// NODE values must be final before VHOSTs inherit them, and the summary is reached only after all
// other checks have passed. The records are changed on the way, so after a failure they may be
// partly completed.
int unique_and_valid_check() {
  // 1.
  if (section[SEC_DOMAIN].count > 1) {
    CFL_F("[CFL-00017] More than one DOMAIN section is defined. Only one is allowed.");
    return -1;
  }
  // The limit is tested ahead of the other parts because they may look services up, and again
  // after them, so that a table filled up in between is caught before the names are compared.
  if (cfl_check_service_count() < 0) return -1;
  // 2.
  if (cfl_check_nodes() < 0 || cfl_check_vhosts() < 0 || cfl_check_svgs() < 0 || cfl_check_servers() < 0) return -1;
  // 3.
  if (cfl_check_service_count() < 0 || cfl_check_service_names() < 0) return -1;
  // 4.
  if (cfl_check_other_sections() < 0) return -1;
  // 5.
  cfl_check_summary();
  return 1;
}
