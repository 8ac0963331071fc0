// Configuration report: VHOST, SVRGROUP, SERVICE, URI, EXT, DIRECTORY and ALIAS.
#include <cstring>
#include <string>

#include "adm_config_sections.h"
#include "adm_config_xreport.h"
#include "ovcfg_content_fields.h"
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
void report_hostalias(cfg_emit &e, const vhost_info_t &v) {
  packed_first(e, "HostAlias", "hostalias", v.hostalias, sizeof v.hostalias);
}

void report_method(cfg_emit &e, const vhost_info_t &v) {
  e.text("Method", "method", get_method_names(v.method), CR_BOTH | CR_Q);
}

void report_listen(cfg_emit &e, const vhost_info_t &v) {
  e.listen("Port", "Listen", "port", "listen", v.listen_is_port != 0, v.listen, 100);
}

void report_ssl(cfg_emit &e, const vhost_info_t &v) {
  e.flag("SslFlag", "sslflag", v.sslflag, CR_BOTH | CR_EQ1);
  if (v.sslflag == 1) e.ref("SslName", "sslname", REF_SSL, v.ssl_ind);
}

void report_userdir(cfg_emit &e, const vhost_info_t &v) { userdir(e, v.userdir, true); }

void report_indexname(cfg_emit &e, const vhost_info_t &v) {
  packed_first(e, "IndexName", "indexname", v.indexname, sizeof v.indexname);
}

// The report puts Options after DirIndex, ErrorLog after Logging and DefaultMimetype after Filter.
void report_dirindex(cfg_emit &e, const vhost_info_t &v) {
  e.ref("DirIndex", "dirindex", REF_DIRIND, v.dirind_ind, CR_BOTH | CR_Q);
  e.text("Options", nullptr, get_httpoptions(v.options), CR_CON | CR_Q);
  e.text("", "options", httpoptions_backend(v.options).c_str(), CR_JS);
}

void report_logging(cfg_emit &e, const vhost_info_t &v) {
  e.refs("Logging", "logging", REF_LOG, v.log_ind, 5);
  e.ref("ErrorLog", "errorlog", REF_LOG, v.errlog_ind, CR_BOTH | CR_Q);
}

void report_filter(cfg_emit &e, const vhost_info_t &v) {
  e.refs("Filter", "filter", REF_FILTER, v.filter_ind, 64);
  e.text("DefaultMimetype", "defaultmimetype", fixed_text(v.default_mimetype, sizeof v.default_mimetype).c_str(), QS);
}

void report_serviceorder(cfg_emit &e, const vhost_info_t &v) {
  const char *order = v.service_order == 2 ? "ext,uri" : "uri,ext";
  // The label keeps two blanks after "=".
  if (e.con()) e.field("ServiceOrder =  \"%s\"", order);
  e.text("", "serviceorder", order, CR_JS);
}

void report_charset(cfg_emit &e, const vhost_info_t &v) {
  charset(e, "DefaultCharset", "defaultcharset", v.default_charset);
}

void report_checkurl(cfg_emit &e, const vhost_info_t &v) {
  checkurl(e, v.check_url, v.check_url_to, v.check_url_from, v.check_url_zsv_except);
}

void report_websocket(cfg_emit &e, const vhost_info_t &v) {
  if (v.websocket_error_service_name[0] == '\0') return;
  e.text("WebSocketErrorServiceServer", "WebSocketErrorServiceServer",
         fixed_text(v.websocket_error_service_server, sizeof v.websocket_error_service_server).c_str(), CR_BOTH | CR_Q);
  e.text("WebSocketErrorServiceName", "WebSocketErrorServiceName",
         fixed_text(v.websocket_error_service_name, sizeof v.websocket_error_service_name).c_str(), CR_BOTH | CR_Q);
}

// AllowEncodedSlashes is reported before ProxyProtocolRead.
void report_proxyline(cfg_emit &e, const vhost_info_t &v) {
  e.flag("AllowEncodedSlashes", "allowencodedslashes", v.allow_encoded_slashes, CR_BOTH | CR_EQ1CON);
  e.flag("ProxyProtocolRead", "proxyprotocolread", v.proxy_protocol_read, CR_BOTH | CR_EQ1CON);
}

}  // namespace

void cfg_vhost(cfg_emit &e, int i) {
  const vhost_info_t &rec = _shmc.vhost[i];
  entry_head(e, "VHOST", rec.no, rec.name);
  OV_VHOST_FIELDS(ADM_X_REPORT)
}

namespace {

// Renderers of the SVRGROUP rows whose report is not one plain value, or that show later
// keywords' fields beside their own.
void report_vhosts(cfg_emit &e, const svg_info_t &g) { vhosts(e, "VhostName", "vhostname", g.vhostno, g.vhost_count); }

void report_svrtype(cfg_emit &e, const svg_info_t &g) { e.text("SvrType", "svrtype", _get_svrtype_name(g.svrtype)); }

// The interpreter follows the logs.
void report_logging(cfg_emit &e, const svg_info_t &g) {
  e.refs("Logging", "logging", REF_LOG, g.log_ind, 5, CR_BOTH | CR_SET);
  e.text("ScriptLoc", "scriptloc", fixed_text(g.scriptloc, sizeof g.scriptloc).c_str(), QS);
  if (g.scriptloc[0] != '\0') e.text("ScriptArgs", "scriptargs", fixed_text(g.scriptargs, sizeof g.scriptargs).c_str(), QS);
}

void report_charset(cfg_emit &e, const svg_info_t &g) { charset(e, "DefaultCharset", "defaultcharset", g.default_charset); }

void report_sapi(cfg_emit &e, const svg_info_t &g) {
  if (g.svrtype != SVRTYPE_PHP) return;
  e.flag("UseSAPI", "usesapi", g.use_sapi);
  e.text("SapiIniPath", "sapiinipath", fixed_text(g.sapi_ini_path, sizeof g.sapi_ini_path).c_str(), CR_BOTH | CR_SET);
  e.text("SapiModulePath", "sapimodulepath", fixed_text(g.sapi_module_path, sizeof g.sapi_module_path).c_str(),
         CR_BOTH | CR_SET);
}

void report_lb(cfg_emit &e, const svg_info_t &g) {
  if (cfg_ref_name(REF_SVR, g.lb_servers_ind[0]) == nullptr) return;
  e.refs("LBServers", "lbservers", REF_SVR, g.lb_servers_ind, 32, CR_BOTH | CR_SET);
  e.text("LBType", "lbtype", g.lb_type == 0 ? "Dynamic" : g.lb_type == 1 ? "Static" : "Unknown");
  e.ref("LBBackup", "lbbackup", REF_SVR, g.lb_backup_ind, CR_BOTH | CR_Q);
}

// The header rules come last, after the user-agent patterns and the php-fpm address.
void report_tail(cfg_emit &e, const svg_info_t &g) {
  e.text("UserAgentRegExp", "useragentregexp", fixed_text(g.useragent_regexp, sizeof g.useragent_regexp).c_str(), QS);
  e.addr("PhpFpmAddress", "phpfpmaddress", g.php_fpm_sa, CR_BOTH | CR_Q | CR_SET);
  e.refs("Headers", "headers", REF_HEADERS, g.headers_ind, 16, CR_BOTH | CR_SKIPNEG);
}

}  // namespace

void cfg_svrgroup(cfg_emit &e, int i) {
  const svg_info_t &rec = _shmc.svg[i];
  entry_head(e, "SVRGROUP", rec.no, rec.name);
  OV_SVRGROUP_FIELDS(ADM_X_REPORT)
}

namespace {

// Renderers of the SERVICE rows whose report is not one plain value. The server comes with the
// JSON-only status of the service and the note when the compiler chose the server.
void report_server(cfg_emit &e, const svc_info_t &s) {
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

void report_svctime(cfg_emit &e, const svc_info_t &s) {
  e.num("SvcTime(st)", "svctime", s.svctime);
  e.comment("# 0: Unlimited", ", ");
}

}  // namespace

void cfg_service(cfg_emit &e, int i) {
  const svc_info_t &rec = _shmc.svc[i];
  const std::string name = fixed_text(rec.name, sizeof rec.name);
  e.head("    SERVICE(%d): Name = %s", e.seq, name.c_str());
  // These two comments follow a comma and a blank rather than a tab.
  if (rec.flags & 0x1) e.comment("# Automatically defined by gramc", ", ");
  e.jset("name", json_object_new_string(name.c_str()));
  if (rec.flags & 0x1) e.jset("isinternalservice", json_object_new_boolean(1));
  OV_SERVICE_FIELDS(ADM_X_REPORT)
}

// The URI rows the report shows out of keyword order: the service names before LBSvgName, the
// redirect with its status and flag, and Match, Priority, GotoEXT and StopIfNoEXT after the
// gateway flags.
namespace {

void report_service(cfg_emit &e, const uri_info_t &u) {
  service_names(e, u.svci);
  const svc_info_t *svc = svc_at(u.svci);
  if (svc != nullptr && (svc->flags & 0x400)) {
    const char *g = _find_svgname_by_svgno(svc->svgno);
    if (g != nullptr) e.text("LBSvgName", nullptr, g, CR_CON);
  }
}

void report_redirect(cfg_emit &e, const uri_info_t &u) {
  const int nredirect = _shmc.sysinfo->redirect_count;
  if (u.redirect_ind < 0 || u.redirect_ind >= nredirect || _shmc.redirect == nullptr) return;
  const redirect_info_t &r = _shmc.redirect[u.redirect_ind];
  e.text("Redirect", "redirect", fixed_text(r.url, sizeof r.url).c_str(), CR_BOTH | CR_Q);
  e.num("RedirectStatus", "redirectstatus", r.status);
  e.flag("RedirectNoSub", "redirectnosub", u.redirect_nosub, CR_BOTH | CR_EQ1CON);
}

void report_options(cfg_emit &e, const uri_info_t &u) { map_options_row(e, u.options, false); }

void report_gateway(cfg_emit &e, const uri_info_t &u) {
  scgi_fcgi(e, u.scgi, u.scgi_sa, u.fcgi);
  match_row(e, u.match, 4);
  e.num("Priority(pr)", "priority", u.priority);
  e.flag("GotoEXT", "gotoext", u.goto_ext, CR_BOTH | CR_EQ1CON);
  e.flag("StopIfNoEXT", "stopifnoext", u.stop_if_noext, CR_BOTH | CR_EQ1CON);
}

void report_matchmethod(cfg_emit &e, const uri_info_t &u) {
  if (u.match_method != 0) e.text("MatchMethod", nullptr, get_method_names(u.match_method), CR_CON);
}

}  // namespace

void cfg_uri(cfg_emit &e, int i) {
  const uri_info_t &rec = _shmc.uri[i];
  entry_head(e, "URI", i, rec.name);
  OV_URI_FIELDS(ADM_X_REPORT)
}

// The EXT rows the report shows out of keyword order: the extension first, then Match, RegExp
// and Priority after the gateway flags.
namespace {

void report_extension(cfg_emit &e, const ext_info_t &x) { e.text("Extension", "extension", x.extension, CR_BOTH | CR_Q); }

void report_service(cfg_emit &e, const ext_info_t &x) { service_names(e, x.svci); }

void report_options(cfg_emit &e, const ext_info_t &x) { map_options_row(e, x.options, true); }

void report_gateway(cfg_emit &e, const ext_info_t &x) {
  scgi_fcgi(e, x.scgi, x.scgi_sa, x.fcgi);
  match_row(e, x.match, 3);
  if (x.match == 3) e.text("RegExp", "regexp", x.regexp, CR_BOTH | CR_Q);
  e.num("Priority(pr)", "priority", x.priority);
}

}  // namespace

void cfg_ext(cfg_emit &e, int i) {
  const ext_info_t &rec = _shmc.ext[i];
  entry_head(e, "EXT", i, rec.name);
  if (rec.options & 0x100) e.comment("# UnSet", "\t ");
  if (rec.flags & 0x1) e.comment("# Automatically defined by gramc", "\t ");
  OV_EXT_FIELDS(ADM_X_REPORT)
}

namespace {

void report_options(cfg_emit &e, const dir_info_t &d) { map_options_row(e, d.options, false); }

}  // namespace

void cfg_directory(cfg_emit &e, int i) {
  const dir_info_t &rec = _shmc.dir[i];
  entry_head(e, "DIRECTORY", i, rec.name);
  OV_DIRECTORY_FIELDS(ADM_X_REPORT)
}

namespace {

void report_svrtype(cfg_emit &e, const alias_info_t &a) {
  if (a.svrtype != 0) e.text("SvrType", "svrtype", _get_svrtype_name(a.svrtype));
}

}  // namespace

void cfg_alias(cfg_emit &e, int i) {
  const alias_info_t &rec = _shmc.alias[i];
  entry_head(e, "ALIAS", i, rec.name);
  OV_ALIAS_FIELDS(ADM_X_REPORT)
}
