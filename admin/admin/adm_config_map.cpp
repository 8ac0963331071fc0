// Configuration report: VHOST, SVRGROUP, SERVICE, URI, EXT, DIRECTORY and ALIAS.
#include <cstring>
#include <string>

#include "adm_config_sections.h"
#include "ovcfg_lookup.h"
#include "ovcfg_service_fields.h"
#include "ovcfg_svrgroup_fields.h"
#include "ovcfg_vhost_fields.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovstatus.h"
#include "ovsvrtype.h"

namespace {

constexpr unsigned QS = CR_BOTH | CR_Q | CR_SET;

// Option words of URI, EXT and DIRECTORY (UnSet only for EXT).
constexpr bit_word map_options[] = {
    {0x1, "Cache"}, {0x2, "-Cache"}, {0x10, "SSLRequireSSL"}, {0x20, "SSLDenySSL"}, {0x100, "UnSet"},
};
void map_options_row(cfg_emit &e, int options, bool with_unset) {
  if (options == 0) return;
  const std::span<const bit_word> words(map_options, with_unset ? 5 : 4);
  e.text("Options", "options", bit_words((unsigned)options, words).c_str(), CR_BOTH | CR_Q);
}

const svc_info_t *svc_at(int svci) {
  if (_shmc.svc == nullptr || _shmc.sysinfo == nullptr || svci < 0 || svci >= _shmc.sysinfo->svc_alloc_count)
    return nullptr;
  return &_shmc.svc[svci];
}

// The server of a service: its name, or the words for the handler's own threads and for a server
// of another node.
void svr_of_service(cfg_emit &e, const svc_info_t &s, unsigned f) {
  if (s.svri == OV_SVC_SVRI_WORKERTHREAD) {
    e.text("SvrName", nullptr, "(worker thread)", f & CR_CON);
    e.text("", "svrname", "worker thread", f & CR_JS);
  } else if (s.svri < 0) {
    e.text("SvrName", nullptr, "(remote node server)", f & CR_CON);
    e.text("", "svrname", "remote node server", f & CR_JS);
  } else {
    e.ref("SvrName", "svrname", REF_SVR, s.svri, f);
  }
}

// SvrName and SvcName of a URI or EXT through its service slot: each only when the compiler did
// not fill it in itself.
void service_names(cfg_emit &e, int svci) {
  const svc_info_t *s = svc_at(svci);
  if (s == nullptr || s->name[0] == '\0') return;
  if (!(s->flags & 0x100)) svr_of_service(e, *s, CR_BOTH);
  if (!(s->flags & 0x1)) e.text("SvcName", "svcname", fixed_text(s->name, sizeof s->name).c_str());
}

void scgi_fcgi(cfg_emit &e, int scgi, const ov_sockaddr_t &sa, int fcgi) {
  e.flag("SCGI", "scgi", scgi, CR_BOTH | CR_EQ1);
  e.addr("SCGIServer", "scgiserver", sa, CR_BOTH | CR_SET);
  e.flag("FCGI", "fcgi", fcgi, CR_BOTH | CR_EQ1);
}

void match_row(cfg_emit &e, int match, int last) {
  static const char *const words[] = {nullptr, "prefix", "exact", "regexp", "fn"};
  if (match >= 1 && match <= last) e.text("Match", "match", words[match]);
}

}  // namespace

namespace {

// Renderers of the VHOST rows whose report is not one plain value, or that show a later
// keyword's field beside their own.
void vhost_hostalias(cfg_emit &e, const vhost_info_t &v) {
  std::string first;
  const std::string all = packed_join(v.hostalias, sizeof v.hostalias, ", ", &first);
  e.text("HostAlias", nullptr, all.c_str(), CR_CON | CR_Q);
  e.text("", "hostalias", first.c_str(), CR_JS);
}

void vhost_method(cfg_emit &e, const vhost_info_t &v) {
  e.text("Method", "method", get_method_names(v.method), CR_BOTH | CR_Q);
}

void vhost_listen(cfg_emit &e, const vhost_info_t &v) {
  e.listen("Port", "Listen", "port", "listen", v.listen_is_port != 0, v.listen, 100);
}

void vhost_ssl(cfg_emit &e, const vhost_info_t &v) {
  e.flag("SslFlag", "sslflag", v.sslflag, CR_BOTH | CR_EQ1);
  if (v.sslflag == 1) e.ref("SslName", "sslname", REF_SSL, v.ssl_ind);
}

void vhost_userdir(cfg_emit &e, const vhost_info_t &v) { userdir(e, v.userdir, true); }

void vhost_indexname(cfg_emit &e, const vhost_info_t &v) {
  std::string first;
  const std::string all = packed_join(v.indexname, sizeof v.indexname, ", ", &first);
  e.text("IndexName", nullptr, all.c_str(), CR_CON | CR_Q);
  e.text("", "indexname", first.c_str(), CR_JS);
}

// The report puts Options after DirIndex, ErrorLog after Logging and DefaultMimetype after Filter.
void vhost_dirindex(cfg_emit &e, const vhost_info_t &v) {
  e.ref("DirIndex", "dirindex", REF_DIRIND, v.dirind_ind, CR_BOTH | CR_Q);
  e.text("Options", nullptr, get_httpoptions(v.options), CR_CON | CR_Q);
  e.text("", "options", httpoptions_backend(v.options).c_str(), CR_JS);
}

void vhost_logging(cfg_emit &e, const vhost_info_t &v) {
  e.refs("Logging", "logging", REF_LOG, v.log_ind, 5);
  e.ref("ErrorLog", "errorlog", REF_LOG, v.errlog_ind, CR_BOTH | CR_Q);
}

void vhost_filter(cfg_emit &e, const vhost_info_t &v) {
  e.refs("Filter", "filter", REF_FILTER, v.filter_ind, 64);
  e.text("DefaultMimetype", "defaultmimetype", v.default_mimetype, QS);
}

void vhost_serviceorder(cfg_emit &e, const vhost_info_t &v) {
  const char *order = v.service_order == 2 ? "ext,uri" : "uri,ext";
  // The label keeps two blanks after "=".
  if (e.con()) e.field("ServiceOrder =  \"%s\"", order);
  e.text("", "serviceorder", order, CR_JS);
}

void vhost_charset(cfg_emit &e, const vhost_info_t &v) {
  charset(e, "DefaultCharset", "defaultcharset", v.default_charset);
}

void vhost_checkurl(cfg_emit &e, const vhost_info_t &v) {
  checkurl(e, v.check_url, v.check_url_to, v.check_url_from, v.check_url_zsv_except);
}

void vhost_websocket(cfg_emit &e, const vhost_info_t &v) {
  if (v.websocket_error_service_name[0] == '\0') return;
  e.text("WebSocketErrorServiceServer", "WebSocketErrorServiceServer", v.websocket_error_service_server,
         CR_BOTH | CR_Q);
  e.text("WebSocketErrorServiceName", "WebSocketErrorServiceName", v.websocket_error_service_name, CR_BOTH | CR_Q);
}

// AllowEncodedSlashes is reported before ProxyProtocolRead.
void vhost_proxyline(cfg_emit &e, const vhost_info_t &v) {
  e.flag("AllowEncodedSlashes", "allowencodedslashes", v.allow_encoded_slashes, CR_BOTH | CR_EQ1CON);
  e.flag("ProxyProtocolRead", "proxyprotocolread", v.proxy_protocol_read, CR_BOTH | CR_EQ1CON);
}

}  // namespace

void cfg_vhost(cfg_emit &e, int i) {
  const vhost_info_t &v = _shmc.vhost[i];
  e.head("    VHOST(%d): Name = %s", v.no, v.name);
  e.jset("name", json_object_new_string(v.name));
#define ADM_REC v
#define ADM_CUST(name) vhost_##name
#include "adm_config_rows.h"
#define ADM_X_REPORT(kw, type, must, width, store, field, code, hint, copy, report, ...) report
  OV_VHOST_FIELDS(ADM_X_REPORT)
#undef ADM_X_REPORT
#include "ovcfg_node_report_end.h"
#undef ADM_CUST
#undef ADM_REC
}

namespace {

// Renderers of the SVRGROUP rows whose report is not one plain value, or that show later
// keywords' fields beside their own.
void svg_vhosts(cfg_emit &e, const svg_info_t &g) { vhosts(e, "VhostName", "vhostname", g.vhostno, g.vhost_count); }

void svg_svrtype(cfg_emit &e, const svg_info_t &g) { e.text("SvrType", "svrtype", _get_svrtype_name(g.svrtype)); }

// The interpreter follows the logs.
void svg_logging(cfg_emit &e, const svg_info_t &g) {
  e.refs("Logging", "logging", REF_LOG, g.log_ind, 5, CR_BOTH | CR_SET);
  e.text("ScriptLoc", "scriptloc", fixed_text(g.scriptloc, sizeof g.scriptloc).c_str(), QS);
  if (g.scriptloc[0] != '\0') e.text("ScriptArgs", "scriptargs", fixed_text(g.scriptargs, sizeof g.scriptargs).c_str(), QS);
}

void svg_charset(cfg_emit &e, const svg_info_t &g) { charset(e, "DefaultCharset", "defaultcharset", g.default_charset); }

void svg_sapi(cfg_emit &e, const svg_info_t &g) {
  if (g.svrtype != SVRTYPE_PHP) return;
  e.flag("UseSAPI", "usesapi", g.use_sapi);
  e.text("SapiIniPath", "sapiinipath", fixed_text(g.sapi_ini_path, sizeof g.sapi_ini_path).c_str(), CR_BOTH | CR_SET);
  e.text("SapiModulePath", "sapimodulepath", fixed_text(g.sapi_module_path, sizeof g.sapi_module_path).c_str(),
         CR_BOTH | CR_SET);
}

void svg_lb(cfg_emit &e, const svg_info_t &g) {
  if (cfg_ref_name(REF_SVR, g.lb_servers_ind[0]) == nullptr) return;
  e.refs("LBServers", "lbservers", REF_SVR, g.lb_servers_ind, 32, CR_BOTH | CR_SET);
  e.text("LBType", "lbtype", g.lb_type == 0 ? "Dynamic" : g.lb_type == 1 ? "Static" : "Unknown");
  e.ref("LBBackup", "lbbackup", REF_SVR, g.lb_backup_ind, CR_BOTH | CR_Q);
}

// The header rules come last, after the user-agent patterns and the php-fpm address.
void svg_tail(cfg_emit &e, const svg_info_t &g) {
  e.text("UserAgentRegExp", "useragentregexp", fixed_text(g.useragent_regexp, sizeof g.useragent_regexp).c_str(), QS);
  e.addr("PhpFpmAddress", "phpfpmaddress", g.php_fpm_sa, CR_BOTH | CR_Q | CR_SET);
  e.refs("Headers", "headers", REF_HEADERS, g.headers_ind, 16, CR_BOTH | CR_SKIPNEG);
}

}  // namespace

void cfg_svrgroup(cfg_emit &e, int i) {
  const svg_info_t &g = _shmc.svg[i];
  e.head("    SVRGROUP(%d): Name = %s", g.no, g.name);
  e.jset("name", json_object_new_string(g.name));
#define ADM_REC g
#define ADM_CUST(name) svg_##name
#include "adm_config_rows.h"
#define ADM_X_REPORT(kw, type, must, width, store, field, code, hint, copy, report, ...) report
  OV_SVRGROUP_FIELDS(ADM_X_REPORT)
#undef ADM_X_REPORT
#include "ovcfg_node_report_end.h"
#undef ADM_CUST
#undef ADM_REC
}

namespace {

// Renderers of the SERVICE rows whose report is not one plain value. The server comes with the
// JSON-only status of the service and the note when the compiler chose the server.
void svc_server(cfg_emit &e, const svc_info_t &s) {
  const char *status = nullptr;
  if (s.svri >= 0 && cfg_ref_name(REF_SVR, s.svri) != nullptr && _shmc.svr[s.svri].svrtype == SVRTYPE_ZSV)
    status = svr_status_name(s.svri);
  else
    status = _status_str_tab[s.status >= 0 && s.status < OVST_STR_COUNT ? s.status : 0];
  e.text("", "status", status, CR_JS);
  svr_of_service(e, s, CR_BOTH);
  if (s.flags & 0x100) {
    e.comment("# Automatically assigned by gramc", ", ");
    e.jset("isdefaultserver", json_object_new_boolean(1));
  }
}

void svc_svctime(cfg_emit &e, const svc_info_t &s) {
  e.num("SvcTime(st)", "svctime", s.svctime);
  e.comment("# 0: Unlimited", ", ");
}

}  // namespace

void cfg_service(cfg_emit &e, int i) {
  const svc_info_t &s = _shmc.svc[i];
  const std::string name = fixed_text(s.name, sizeof s.name);
  e.head("    SERVICE(%d): Name = %s", e.seq, name.c_str());
  // These two comments follow a comma and a blank rather than a tab.
  if (s.flags & 0x1) e.comment("# Automatically defined by gramc", ", ");
  e.jset("name", json_object_new_string(name.c_str()));
  if (s.flags & 0x1) e.jset("isinternalservice", json_object_new_boolean(1));
#define ADM_REC s
#define ADM_CUST(name) svc_##name
#include "adm_config_rows.h"
#define ADM_X_REPORT(kw, type, must, width, store, field, code, hint, copy, report, ...) report
  OV_SERVICE_FIELDS(ADM_X_REPORT)
#undef ADM_X_REPORT
#include "ovcfg_node_report_end.h"
#undef ADM_CUST
#undef ADM_REC
}

void cfg_uri(cfg_emit &e, int i) {
  const uri_info_t &u = _shmc.uri[i];
  e.head("    URI(%d): Name = %s", i, u.name);
  e.jset("name", json_object_new_string(u.name));
  e.text("URI", "uri", u.uri, QS);
  e.text("SvrType", "svrtype", _get_svrtype_name(u.svrtype));
  service_names(e, u.svci);
  const svc_info_t *svc = svc_at(u.svci);
  if (svc != nullptr && (svc->flags & 0x400)) {
    const char *g = _find_svgname_by_svgno(svc->svgno);
    if (g != nullptr) e.text("LBSvgName", nullptr, g, CR_CON);
  }
  const int nredirect = _shmc.sysinfo->redirect_count;
  if (u.redirect_ind >= 0 && u.redirect_ind < nredirect && _shmc.redirect != nullptr) {
    const redirect_info_t &r = _shmc.redirect[u.redirect_ind];
    e.text("Redirect", "redirect", fixed_text(r.url, sizeof r.url).c_str(), CR_BOTH | CR_Q);
    e.num("RedirectStatus", "redirectstatus", r.status);
    e.flag("RedirectNoSub", "redirectnosub", u.redirect_nosub, CR_BOTH | CR_EQ1CON);
  }
  vhosts(e, "VhostName", "vhostname", u.vhostno, u.vhost_count);
  e.ref("AccessName", "accessname", REF_ACCESS, u.access_ind);
  e.ref("AuthentName", "authentname", REF_AUTHENT, u.authent_ind);
  map_options_row(e, u.options, false);
  scgi_fcgi(e, u.scgi, u.scgi_sa, u.fcgi);
  match_row(e, u.match, 4);
  e.num("Priority(pr)", "priority", u.priority);
  e.flag("GotoEXT", "gotoext", u.goto_ext, CR_BOTH | CR_EQ1CON);
  e.flag("StopIfNoEXT", "stopifnoext", u.stop_if_noext, CR_BOTH | CR_EQ1CON);
  packed_list(e, "Ext", "ext", u.ext, sizeof u.ext, CR_BOTH);
  e.flag("UseHiddenPath", "usehiddenpath", u.use_hidden_path, CR_BOTH | CR_EQ1CON);
  e.text("RealPathKey", "realpathkey", u.realpath_key, QS);
  e.flag("UsePOSvc", nullptr, u.use_posvc, CR_CON | CR_EQ1);
  e.text("PreProcKey", nullptr, u.preproc_key, CR_CON | CR_Q | CR_CSET);
  e.text("PostProcKey=", nullptr, u.postproc_key, CR_CON | CR_Q | CR_CSET);
  e.text("ErrorProcKey", nullptr, u.errorproc_key, CR_CON | CR_Q | CR_CSET);
  if (u.match_method != 0) e.text("MatchMethod", nullptr, get_method_names(u.match_method), CR_CON);
}

void cfg_ext(cfg_emit &e, int i) {
  const ext_info_t &x = _shmc.ext[i];
  e.head("    EXT(%d): Name = %s", i, x.name);
  if (x.options & 0x100) e.comment("# UnSet", "\t ");
  if (x.flags & 0x1) e.comment("# Automatically defined by gramc", "\t ");
  e.jset("name", json_object_new_string(x.name));
  e.text("Extension", "extension", x.extension, CR_BOTH | CR_Q);
  e.text("Mimetype", "mimetype", x.mimetype, QS);
  e.text("SvrType", "svrtype", _get_svrtype_name(x.svrtype));
  service_names(e, x.svci);
  vhosts(e, "VhostName", "vhostname", x.vhostno, x.vhost_count);
  e.ref("AccessName", "accessname", REF_ACCESS, x.access_ind);
  e.ref("AuthentName", "authentname", REF_AUTHENT, x.authent_ind);
  map_options_row(e, x.options, true);
  charset(e, "Charset", "charset", x.charset);
  scgi_fcgi(e, x.scgi, x.scgi_sa, x.fcgi);
  match_row(e, x.match, 3);
  if (x.match == 3) e.text("RegExp", "regexp", x.regexp, CR_BOTH | CR_Q);
  e.num("Priority(pr)", "priority", x.priority);
}

void cfg_directory(cfg_emit &e, int i) {
  const dir_info_t &d = _shmc.dir[i];
  e.head("    DIRECTORY(%d): Name = %s", i, d.name);
  e.jset("name", json_object_new_string(d.name));
  e.text("Directory", "directory", d.directory, QS);
  e.text("DefaultMimetype", "defaultmimetype", d.default_mimetype, CR_BOTH | CR_SET);
  e.text("ForceMimetype", "forcemimetype", d.force_mimetype, CR_BOTH | CR_SET);
  vhosts(e, "VhostName", "vhostname", d.vhostno, d.vhost_count);
  e.ref("AccessName", "accessname", REF_ACCESS, d.access_ind);
  e.ref("AuthentName", "authentname", REF_AUTHENT, d.authent_ind);
  map_options_row(e, d.options, false);
  charset(e, "DefaultCharset", "defaultcharset", d.default_charset);
  e.refs("ErrorDocument", "errorDocument", REF_ERRDOC, d.errdoc_ind, 64, CR_BOTH | CR_CSET);
}

void cfg_alias(cfg_emit &e, int i) {
  const alias_info_t &a = _shmc.alias[i];
  e.head("    ALIAS(%d): Name = %s", i, a.name);
  e.jset("name", json_object_new_string(a.name));
  e.text("URI", "uri", a.uri, QS);
  e.text("RealPath", "realpath", a.realpath, QS);
  if (a.svrtype != 0) e.text("SvrType", "svrtype", _get_svrtype_name(a.svrtype));
  vhosts(e, "VhostName", "vhostname", a.vhostno, a.vhost_count);
}
