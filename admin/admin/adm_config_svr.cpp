// Configuration report: SERVER, TCPGW and DISK_CACHE.
#include <cstring>
#include <string>

#include "adm_config_sections.h"
#include "adm_config_xreport.h"
#include "ovcfg_disk_cache_fields.h"
#include "ovcfg_lookup.h"
#include "ovcfg_server_fields.h"
#include "ovcfg_tcpgw_fields.h"
#include "ovproc.h"
#include "ovshm.h"
#include "ovstatus.h"
#include "ovsvrtype.h"

namespace {

// Server option words. The console names -Cache only without Cache; the back end names both but
// knows fewer words.
struct svr_option {
  unsigned bit;
  const char *word;
  bool backend;
};
// Table order is the order in which set options are listed, so 0x40 NotifyClientClose is named
// before 0x20 SecurityHolePassAuthorization. A bit without a row here is dropped from both forms.
constexpr svr_option svr_options[] = {
    {0x1, "Cache", true},          {0x2, "-Cache", true},
    {0x4, "BlockListen", true},    {0x10, "ImageCompress", true},
    {0x40, "NotifyClientClose", false}, {0x20, "SecurityHolePassAuthorization", true},
    {0x80, "BlockListenCloseClients", false}, {0x100, "503ResponseOnSuspend", true},
    {0x200, "PassOriginalUriAfterFilters", false}, {0x400, "AllServers", false},
};

}  // namespace

// Falls back to entry 0 of the status table when the statistics or the node record is not
// attached, when i is negative or not below svr_count, and when the stored status lies outside the
// table.
const char *svr_status_name(int i) {
  int st = 0;
  if (_shms.svr != nullptr && i >= 0 && _shmc.node != nullptr && i < _shmc.node->svr_count) st = _shms.svr[i].status;
  if (st < 0 || st >= OVST_STR_COUNT) st = 0;
  return _status_str_tab[st];
}

namespace {

constexpr unsigned QS = CR_BOTH | CR_Q | CR_SET;

// Renderers of the SERVER rows whose report is not one plain value, or that show later
// keywords' fields beside their own.
void report_group(cfg_emit &e, const svr_info_t &s) {
  e.ref("SvgName", "svgname", REF_SVG, s.svgno);
  vhosts(e, "VhostName", nullptr, s.vhostno, s.vhost_count, CR_CON);
}

void report_seqno(cfg_emit &e, const svr_info_t &s) {
  // Zero is a real sequence number and is reported; a negative one is left out.
  if (s.seqno >= 0) e.num("SeqNo", "seqno", s.seqno);
}

void report_maxqurl(cfg_emit &e, const svr_info_t &s) {
  e.text("MaxQUrl", "maxqurl", fixed_text(s.maxqurl, sizeof s.maxqurl).c_str(), QS);
  // The redirect status belongs to the URL: without a URL, or with a status of zero or less, the
  // row is left out.
  if (s.maxqurl[0] != '\0' && s.maxqurl_redirect_status > 0)
    e.num("MaxQUrlRedirectStatus", "maxqurlredirectstatus", s.maxqurl_redirect_status);
}

void report_svrtype(cfg_emit &e, const svr_info_t &s) { e.text("SvrType", "svrtype", _get_svrtype_name(s.svrtype)); }

void report_outbuf(cfg_emit &e, const svr_info_t &s) {
  e.num("HttpOutbufSize(obs)", "httpoutbufsize", s.http_outbuf_size);
  e.comment("# (Bytes)");
}

void report_inbuf(cfg_emit &e, const svr_info_t &s) {
  e.num("HttpInbufSize(ibs)", "httpinbufsize", s.http_inbuf_size);
  e.comment("# (Bytes)");
}

// The check interval is shown as the keep-alive timeout it defaults; the server's TimeOut after.
void report_chktime(cfg_emit &e, const svr_info_t &s) {
  e.num("SvrChkTime(sct)", "svrchktime", s.keep_alive_timeout);
  // A server timeout of -1 gives no row; any other value, zero included, is shown on the console
  // only.
  if (s.timeout != -1) e.num("Timeout", nullptr, s.timeout, CR_CON);
}

void report_schedule(cfg_emit &e, const svr_info_t &s) {
  if (e.con()) {
    e.field("Schedule(sch) = %s", s.schedule == 1 ? "FA" : "RR");
    e.comment("# (RR:0, FA:1)");
  }
  e.jset("schedule", json_object_new_string(s.schedule == 1 ? "FA" : "RR"));
}

// Builds both forms in one pass over svr_options. With options 0x43 the console shows "Cache,
// NotifyClientClose", since -Cache is hidden beside Cache, while the JSON array gets "Cache" and
// "-Cache", since NotifyClientClose is not a back-end word.
void report_options_row(cfg_emit &e, const svr_info_t &s) {
  e.comment_line(
      "# (toggle) 0: Reset, 1: Cache, 2: -Cache, 3: BlockListen, 4: ImageCompress, 5: 503ResponseOnSuspend");
  std::string words;
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  const unsigned o = (unsigned)s.options;
  for (const svr_option &w : svr_options) {
    if (!(o & w.bit)) continue;
    if (!(w.bit == 0x2 && (o & 0x1))) words += words.empty() ? w.word : std::string(", ") + w.word;
    if (arr != nullptr && w.backend) json_object_array_add(arr, json_object_new_string(w.word));
  }
  e.text("Options(opt)", nullptr, words.c_str(), CR_CON | CR_Q);
  e.jset("options", arr);
}

void report_sticky(cfg_emit &e, const svr_info_t &s) {
  if (s.svrtype != SVRTYPE_ZSV) return;
  e.flag("FlexibleStickySessionRouting(fssr)", "flexiblestickysessionrouting", s.flexible_sticky_session_routing);
  e.comment("# (N:0, Y:1)");
}

void report_compression(cfg_emit &e, const svr_info_t &s) {
  compression(e, "CompressionMinSize", "compressionminsize", s.compression_minsize, "Compression", "compression",
              s.compression, s.compression_entries);
}

// The two kill limits come before the environment entries.
void report_fcgi(cfg_emit &e, const svr_info_t &s) {
  e.num("FcgiKillTimeout", "fcgikilltimeout", s.fcgi_kill_timeout);
  e.num("FcgiKillMaxRequest", "fcgikillmaxrequest", s.fcgi_kill_max_request);
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  // At most 32 entries are read whatever the count says, and strnlen stops at 256 bytes for an
  // entry that has no NUL within its width.
  for (int k = 0; k < s.fcgi_initenv_count && k < 32; k++) {
    const std::string v(s.fcgi_initenv[k], strnlen(s.fcgi_initenv[k], 256));
    e.text("FcgiInitEnv", nullptr, v.c_str(), CR_CON | CR_Q);
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(v.c_str()));
  }
  e.jset("fcgiinitenv", arr);
}

void report_lbfactor(cfg_emit &e, const svr_info_t &s) {
  if (s.lb_factor > 0) e.num("LBFactor(lbf)", "lbfactor", s.lb_factor);
}

// The console shows the ping settings of an engine server that pings; the JSON always.
void report_ping(cfg_emit &e, const svr_info_t &s) {
  const bool ping = s.svrtype == SVRTYPE_ZSV && s.request_level_ping != 0;
  if (ping) {
    // The literal Y is enough here because ping already implies a nonzero flag; the JSON gets the
    // real flag from the separate call below.
    e.field("RequestLevelPing = Y");
    e.comment("# (N:0, Y:1)");
  }
  e.flag("", "requestlevelping", s.request_level_ping, CR_JS);
  e.num("RequestLevelPingTimeout", "requestlevelpingtimeout", s.request_level_ping_timeout, ping ? CR_BOTH : CR_JS);
  e.num("RequestLevelPingRetryCount", "requestlevelpingretrycount", s.request_level_ping_retry_count,
        ping ? CR_BOTH : CR_JS);
}

void report_zengine(cfg_emit &e, const svr_info_t &s) {
  e.num("MaxZengineCount", "maxzenginecount", s.max_zengine_count, s.svrtype == SVRTYPE_ZSV ? CR_BOTH : CR_JS);
}

void report_webtoken(cfg_emit &e, const svr_info_t &s) {
  e.text("WebTokenCookieKey", nullptr, fixed_text(s.webtoken_cookie_key, sizeof s.webtoken_cookie_key).c_str(),
         CR_CON | CR_Q | CR_CSET);
}

}  // namespace

// The head line shows the record's own number, rec.no, but the status is looked up by the array
// position i. The table then expands to the report column of its rows, in table order. Those
// macros use the names e and rec, so renaming either breaks the expansion, and an RCUST row picks
// its report_ function by the type of rec.
void cfg_server(cfg_emit &e, int i) {
  const svr_info_t &rec = _shmc.svr[i];
  entry_head(e, "SERVER", rec.no, rec.name);
  e.jset("status", json_object_new_string(svr_status_name(i)));
  OV_SERVER_FIELDS(ADM_X_REPORT)
}

namespace {

// Renderers of the TCPGW rows whose report is not one plain value, or that show other
// keywords' fields beside their own.
void report_listen(cfg_emit &e, const tcpgw_info_t &t) {
  e.listen("Port", "Listen", "port", "listen", t.listen_is_port != 0, t.listen, 100);
}

void report_servers(cfg_emit &e, const tcpgw_info_t &t) {
  e.addrs("ServerAddress", "serveraddress", t.server_sa, 100, CR_BOTH | CR_JSET);
}

void report_checkalive(cfg_emit &e, const tcpgw_info_t &t) {
  e.num("CheckAliveTime", "checkalivetime", t.check_alive_time);
  e.comment("#(0: disable)");
}

void report_connecttimeout(cfg_emit &e, const tcpgw_info_t &t) {
  e.num("ConnectTimeout(cto)", "connecttimeout", t.connect_timeout);
  e.comment("#(0: disable)");
}

// Gateways take no options: the row is always empty.
void report_options(cfg_emit &e, const tcpgw_info_t &) { e.text("Options", "options", "", CR_BOTH | CR_Q); }

// The TLS settings are reported after the connection log.
void report_log_ssl(cfg_emit &e, const tcpgw_info_t &t) {
  e.flag("ClientConnectionLog", "clientconnectionlog", t.client_connection_log, CR_BOTH | CR_EQ1);
  // Console and JSON get separate calls because only the console one passes CR_EQ1.
  e.flag("SslFlag", "sslflag", t.sslflag, CR_CON | CR_EQ1);
  e.flag("", "sslflag", t.sslflag, CR_JS);
  // A certificate is named only for a flag of exactly 1, so ssl_ind is not looked up for a gateway
  // without TLS.
  if (t.sslflag == 1) e.ref("SslName", "sslname", REF_SSL, t.ssl_ind);
}

}  // namespace

// Unlike a server, a gateway is headed by its array position i; RCUST rows resolve to the
// overloads that take a tcpgw_info_t.
void cfg_tcpgw(cfg_emit &e, int i) {
  const tcpgw_info_t &rec = _shmc.tcpgw[i];
  entry_head(e, "TCPGW", i, rec.name);
  OV_TCPGW_FIELDS(ADM_X_REPORT)
}

namespace {

void disk_cache_maxsize(cfg_emit &e, const disk_cache_info_t &d) {
  e.num64("MaxFileSize", "maxfilesize", d.max_file_size_high, d.max_file_size_low);
}

}  // namespace

// Writes the head and the JSON name itself rather than through entry_head, since this head shows
// no entry number. The record is named d because the row macros defined below read d, not rec.
void cfg_disk_cache(cfg_emit &e, int i) {
  const disk_cache_info_t &d = _shmc.disk_cache[i];
  e.head("    DISK_CAHCE: Name = %s", d.name);
  e.jset("name", json_object_new_string(d.name));
// The DISK_CACHE table keeps the report forms of the NODE table.
#undef RCUST
#define RNUM(label, key, f) e.num(label, key, d.f);
#define RTXT(label, key, f, form) e.text(label, key, d.f, CR_BOTH | CR_##form);
#define RCUST(name) disk_cache_##name(e, d);
// This definition matches the one in adm_config_xreport.h token for token, which is what lets it
// stand without an #undef first; changing either one alone makes it a conflicting redefinition. It
// is undefined again after use, so a printer that expands a table through it has to stand above
// this one.
#define ADM_X_REPORT(kw, type, must, width, store, field, code, hint, copy, report, ...) report
  OV_DISK_CACHE_FIELDS(ADM_X_REPORT)
#undef ADM_X_REPORT
#include "ovcfg_node_report_end.h"
}
