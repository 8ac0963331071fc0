// Configuration report: DOMAIN, NODE, KIV_THREAD and ADMIN.
#include <sys/socket.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "adm_config.h"
#include "adm_config_sections.h"
#include "adm_config_xreport.h"
#include "ovcfg_admin_fields.h"
#include "ovcfg_domain_fields.h"
#include "ovcfg_kiv_thread_fields.h"
#include "ovcfg_node_fields.h"
#include "ovcfg_print.h"
#include "ovnet.h"

namespace {

// A stored 0 means no size was configured, so the row falls back to what ov_default_bufsize
// returns for that address family and socket option and is marked as a default. With value 8192
// the row shows 8192 and carries no note.
void bufsize(cfg_emit &e, const char *label, const char *key, int value, int family, int option) {
  if (value != 0) {
    e.num(label, key, value);
    return;
  }
  const int d = ov_default_bufsize(family, option);
  // A negative result means there is no default to show, so the row is left out of the report
  // altogether.
  if (d < 0) return;
  e.num(label, key, d);
  e.comment("#(default)");
}

// The two outputs treat values below 1 differently. With v = -1 the console prints "= 0", plus the
// NO_REFRESH note if the caller asked for it, while the JSON key receives -1 unchanged.
void cache_refresh(cfg_emit &e, const char *label, const char *key, int v, bool no_refresh_comment) {
  if (e.con()) {
    if (v >= 1) {
      e.field("%s = %d", label, v);
      e.comment("# (sec.)");
    } else {
      e.field("%s = 0", label);
      if (no_refresh_comment) e.comment("# NO_REFRESH");
    }
  }
  e.jset(key, json_object_new_int(v));
}

// Engine listen addresses: shown only when the first one has a port.
void zsv_listen(cfg_emit &e, const char *port_label, const char *listen_label, const char *port_key,
                const char *listen_key, bool is_port, const ov_sockaddr_t *sa) {
  // The first slot decides for the whole list: if its port is 0 or negative, later slots are not
  // looked at and neither form of the row appears.
  if (sa[0].port <= 0) return;
  if (is_port) {
    e.num(port_label, port_key, sa[0].port);
    return;
  }
  // The plain port form has already returned above, so the flag is fixed to false here and the
  // list form is used, with a limit of 10 addresses.
  e.listen(port_label, listen_label, port_key, listen_key, false, sa, 10);
}

// The domain's check interval follows MaxSvc in the report.
void report_maxsvc(cfg_emit &e, const domain_info_t &d) {
  e.num("MaxSvc", "maxsvc", d.maxsvc);
  e.num("NKivChkTime(nct)", "nkivchktime", d.nkivchkint);
}

}  // namespace

// The index parameter has no name because the domain is a single record behind _shmc.domain, not
// an array element.
void cfg_domain(cfg_emit &e, int) {
  const domain_info_t &rec = *_shmc.domain;
  e.head("    DOMAIN: Name = %s", rec.name);
  e.jset("name", json_object_new_string(rec.name));
  OV_DOMAIN_FIELDS(ADM_X_REPORT)
}
// The renderers below define the report forms of the NODE table themselves.
#include "ovcfg_node_report_end.h"

namespace {

// Renderers of the NODE rows whose report is not one plain value.
const unsigned QS = CR_BOTH | CR_Q | CR_SET;

// The row appears only when it adds something: an empty nodename, or one equal to the entry's own
// name already printed in the heading, is skipped.
void node_nodename(cfg_emit &e, const node_info_t &n) {
  if (n.nodename[0] != '\0' && std::strcmp(n.nodename, n.name) != 0)
    e.text("NodeName", "nodename", n.nodename, CR_BOTH | CR_Q);
}

void node_method(cfg_emit &e, const node_info_t &n) {
  if (n.method != 0) e.text("Method", "method", get_method_names(n.method), CR_BOTH | CR_Q);
}

void node_listen(cfg_emit &e, const node_info_t &n) {
  e.listen("Port", "Listen", "port", "listen", n.listen_is_port != 0, n.listen, 100);
}

void node_zsv(cfg_emit &e, const node_info_t &n) {
  zsv_listen(e, "ZsvPort", "ZsvListen", "zsvport", "zsvlisten", n.zsv_listen_is_zsvport != 0, n.zsv_listen);
  e.flag("ZsvSslFlag", "zsvsslflag", n.zsvsslflag, CR_BOTH | CR_EQ1);
  // The SSL certificate and SSL listen rows depend on the flag being exactly 1. zsv_listen still
  // applies its own port test, so an enabled flag without a port gives the name row but no listen
  // row.
  if (n.zsvsslflag == 1) {
    e.ref("ZsvSslName", "zsvsslname", REF_SSL, n.zsv_ssl_ind);
    zsv_listen(e, "ZsvSslPort", "ZsvSslListen", "zsvsslport", "zsvssllisten", n.zsv_ssl_listen_is_zsvsslport != 0,
               n.zsv_ssl_listen);
  }
}

void node_racport(cfg_emit &e, const node_info_t &n) {
  if (n.racport > 0) e.num("RacPort", "racport", n.racport);
}

// ssl_ind is looked up only when the flag is exactly 1; otherwise the SslName row is absent
// whatever the index holds.
void node_ssl(cfg_emit &e, const node_info_t &n) {
  e.flag("SslFlag", "sslflag", n.sslflag, CR_BOTH | CR_EQ1);
  if (n.sslflag == 1) e.ref("SslName", "sslname", REF_SSL, n.ssl_ind);
}

void node_timeout(cfg_emit &e, const node_info_t &n) {
  e.num("Timeout(to)", "timeout", n.timeout);
  // -1 marks a status that was not configured, and the report shows 500 in its place in both
  // outputs.
  e.num("TimeoutStatus", "timeoutstatus", n.timeout_status == -1 ? 500 : n.timeout_status);
  // The null key goes with a console-only row: here -1 is shown as 503. The JSON key for the same
  // field is written separately by node_pingstatus.
  e.num("CheckPingTimeoutStatus", nullptr, n.check_ping_timeout_status == -1 ? 503 : n.check_ping_timeout_status,
        CR_CON);
}

void node_cache(cfg_emit &e, const node_info_t &n) {
  // The console names the cache key even when caching is off, whereas the JSON key is added only
  // after the entry count test below. With cache_entry 0 the console shows CacheKey and
  // CacheEntry, and the JSON has just cacheentry.
  if (e.con()) {
    if (n.cache_key == 1) {
      e.field("CacheKey = REAL_PATH");
    } else {
      e.field("CacheKey = HOST_URI");
      e.comment("#(default)");
    }
  }
  e.num("CacheEntry(ce)", "cacheentry", n.cache_entry);
  // Without cache entries the size limits and refresh times have no meaning, so everything after
  // this point is dropped from both outputs.
  if (n.cache_entry <= 0) return;
  e.jset("cachekey", json_object_new_string(n.cache_key == 1 ? "REAL_PATH" : "HOST_URI"));
  e.num("MaxCacheMemorySize(mcms)", "maxcachememorysize", n.max_cache_memory_size);
  e.comment("# (MByte)");
  e.num("CacheMaxFileSize(cmfs)", "cachemaxfilesize", n.cache_max_file_size);
  e.comment("# (Byte)");
  e.num("CacheMaxCompressSize(cmcs)", "cachemaxcompresssize", n.cache_max_compress_size);
  e.comment("# (Byte)");
  // The console and the JSON name the refresh times in different orders.
  if (e.con()) {
    cache_refresh(e, "CacheRefreshImage", "cacherefreshimage", n.cache_refresh_image, true);
    cache_refresh(e, "CacheRefreshHtml", "cacherefreshhtml", n.cache_refresh_html, true);
    cache_refresh(e, "CacheRefreshDir", "cacherefreshdir", n.cache_refresh_dir, true);
    // The last argument is false for Zsv and Rproxy, so a 0 there is printed without the
    // NO_REFRESH note that the image, HTML and directory times get.
    cache_refresh(e, "CacheRefreshZsv", "cacherefreshzsv", n.cache_refresh_zsv, false);
    cache_refresh(e, "CacheRefreshRproxy", "cacherefreshrproxy", n.cache_refresh_rproxy, false);
  } else {
    e.num("", "cacherefreshimage", n.cache_refresh_image, CR_JS);
    e.num("", "cacherefreshhtml", n.cache_refresh_html, CR_JS);
    e.num("", "cacherefreshzsv", n.cache_refresh_zsv, CR_JS);
    e.num("", "cacherefreshrproxy", n.cache_refresh_rproxy, CR_JS);
    e.num("", "cacherefreshdir", n.cache_refresh_dir, CR_JS);
  }
}

void node_userdir(cfg_emit &e, const node_info_t &n) { userdir(e, n.userdir, false); }

void node_indexname(cfg_emit &e, const node_info_t &n) {
  packed_first(e, "IndexName", "indexname", n.indexname, sizeof n.indexname);
}

void node_options(cfg_emit &e, const node_info_t &n) {
  // The back end's word list ends at GATEWAY and leaves out the last NODE word.
  std::string con_words = get_httpoptions(n.options);
  std::string js_words = httpoptions_backend(n.options);
  // Puts ", " before a word only when the list already has one, so it works both on an empty list
  // and on one started by the HTTP option words.
  auto add = [](std::string &s, const char *w) { s += s.empty() ? std::string(w) : std::string(", ") + w; };
  const unsigned no = (unsigned)n.node_options;
  // This bit works in reverse: the word is reported when the bit is clear, so node_options 0 still
  // yields StrictAuthorizationHdrFormat. The comma operator keeps both additions under the one
  // condition; splitting them into two statements without braces would make the second
  // unconditional.
  if (!(no & NODE_OPT_BARE_AUTH_IS_BASIC)) add(con_words, "StrictAuthorizationHdrFormat"), add(js_words, "StrictAuthorizationHdrFormat");
  if (no & NODE_OPT_IGNORE_EXPECT_100) add(con_words, "IgnoreExpect100Continue"), add(js_words, "IgnoreExpect100Continue");
  if (no & NODE_OPT_PROCESS_INCOMPLETE) add(con_words, "ProcessIncompleteRequest"), add(js_words, "ProcessIncompleteRequest");
  if (no & NODE_OPT_EXCLUDE_ALLOW_ON_ERROR) add(con_words, "ExcludeAllowHeaderOnError");
  e.text("Options", nullptr, con_words.c_str(), CR_CON | CR_Q);
  e.text("", "options", js_words.c_str(), CR_JS);
}

void node_errorlog(cfg_emit &e, const node_info_t &n) {
  e.ref("ErrorLog", "errorlog", REF_LOG, n.errlog_ind, CR_BOTH | CR_Q);
  e.ref("SysLog", "syslog", REF_LOG, n.syslog_ind, CR_BOTH | CR_Q);
}

void node_nodetype(cfg_emit &e, const node_info_t &n) {
  static const char *const nodetypes[] = {nullptr, "STD", "PROXY", "NOCLIENT"};
  // The range test must come before the array access, since slot 0 holds a null pointer and
  // nothing exists past 3. Other values produce no row.
  if (n.nodetype >= 1 && n.nodetype <= 3) e.text("NodeType", "nodetype", nodetypes[n.nodetype], CR_BOTH);
}

void node_ip(cfg_emit &e, const node_info_t &n) {
  // All bits set is INADDR_NONE, meaning no address was given. It has to be caught before the
  // conversion, which would otherwise print it as 255.255.255.255.
  if (n.ip == 0xffffffffu) {
    e.field("Ip = \"\"");
    e.comment("#(default): INADDR_NONE");
    e.jset("ip", json_object_new_string(""));
    return;
  }
  struct in_addr a{};
  // The value is copied without conversion, so n.ip must already be in network byte order for
  // inet_ntop to print the octets in the right sequence.
  a.s_addr = n.ip;
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  e.text("IP", "ip", buf, CR_BOTH | CR_Q);
}

void node_perms(cfg_emit &e, const node_info_t &n) {
  char perm[16];
  // Permissions are shown in octal with a leading 0, so a stored decimal 384 prints as 0600. The
  // buffer is shared by both rows, which is why the first is emitted before the second is
  // formatted.
  std::snprintf(perm, sizeof perm, "0%o", (unsigned)n.ipcperm);
  e.text("IpcPerm", "ipcperm", perm);
  std::snprintf(perm, sizeof perm, "0%o", (unsigned)n.logperm);
  e.text("LogPerm", "logperm", perm);
}

void node_backlog(cfg_emit &e, const node_info_t &n) {
  // 511 is the default and is shown on the console as a commented-out setting with a note, so the
  // JSON needs its own call at the end. Any other value takes the ordinary row for both outputs at
  // once.
  if (n.listenbacklog != 511) return e.num("ListenBacklog", "listenbacklog", n.listenbacklog);
  char line[48];
  std::snprintf(line, sizeof line, "#ListenBacklog = %d", n.listenbacklog);
  e.comment_line(line);
  e.comment("#(default)", "\t");
  e.num("", "listenbacklog", n.listenbacklog, CR_JS);
}

void node_reqbody(cfg_emit &e, const node_info_t &n) {
  // The limit is stored as two halves of a 64-bit number, and the high half is passed first.
  e.num64("LimitRequestBody(lrb)", "limitrequestbody", n.limit_reqbody_high, n.limit_reqbody_low);
}

void node_servertokens(cfg_emit &e, const node_info_t &n) {
  std::string tokens;
  switch (n.server_tokens) {
    case 0: tokens = "Off"; break;
    case 1: tokens = "ProductOnly"; break;
    case 3: tokens = "OS"; break;
    case 4: tokens = "Full"; break;
    // The custom text is read no further than the width of its field, so a value that fills the
    // field without a terminator stays within bounds. A stored "abc" gives Custom=abc.
    case 5: tokens = "Custom=" + std::string(n.custom_server, strnlen(n.custom_server, sizeof n.custom_server)); break;
    // Code 2 has no case of its own and lands here together with unknown codes.
    default: tokens = "Minimal"; break;
  }
  e.text("ServerTokens", "servertokens", tokens.c_str(), CR_BOTH | CR_Q);
}

void node_serviceorder(cfg_emit &e, const node_info_t &n) {
  e.text("ServiceOrder", "serviceorder", n.service_order == 2 ? "ext,uri" : "uri,ext", CR_BOTH | CR_Q);
}

void node_tcpgw(cfg_emit &e, const node_info_t &n) {
  if (n.tcpgw_ind[0] < 0) return;
  // The console list is cut into rows of ten. With 23 gateways the rows hold 10, 10 and 3; the
  // loop then tests slot 30 and stops, which relies on the slots behind the end of the list being
  // negative too.
  for (int g = 0; g < 1024 && n.tcpgw_ind[g] >= 0; g += 10) {
    int k = g;
    while (k < g + 10 && k < 1024 && n.tcpgw_ind[k] >= 0) k++;
    // k is one past the last used slot of this row, so k - g is the row's length. The bound of
    // 1024 matters for a full table, whose last row starts at 1020 and holds 4.
    e.refs("TcpGW", nullptr, REF_TCPGW, n.tcpgw_ind + g, k - g, CR_CON);
  }
  // The JSON gets one array instead of rows of ten, so the call passes the whole table with its
  // full capacity rather than a counted length.
  e.refs("", "tcpgw", REF_TCPGW, n.tcpgw_ind, 1024, CR_JS);
}

void node_charset(cfg_emit &e, const node_info_t &n) {
  charset(e, "DefaultCharset", "defaultcharset", n.default_charset);
}

void node_etag(cfg_emit &e, const node_info_t &n) {
  e.flag("URLRewrite", "urlrewrite", n.url_rewrite);
  e.text("URLRewriteConfig", "urlrewriteconfig", n.url_rewrite_config, QS);
  e.flag("UseETag", "useetag", n.use_etag);
  e.flag("TerminateCgiUponClientClose", "terminatecgiuponclientclose", n.terminate_cgi_upon_client_close);
}

void node_kaerror(cfg_emit &e, const node_info_t &n) {
  status_codes(e, "KeepAliveErrorStatusCode", "keepaliveerrorstatuscode", n.keepalive_error_status_code, false);
}

void node_checkurl(cfg_emit &e, const node_info_t &n) {
  checkurl(e, n.check_url, n.check_url_to, n.check_url_from, n.check_url_zsv_except);
}

void node_unsolicited(cfg_emit &e, const node_info_t &n) {
  const int h = n.handle_unsolicited_reply_from_server;
  e.text("HandleUnsolicitedReplyFromServer", "handleunsolicitedreplyfromserver",
         h == 0 ? "Silent drop" : h == 1 ? "Drop and close" : "unknown");
}

void node_dos(cfg_emit &e, const node_info_t &n) {
  e.flag("DOSBlock", "dosblock", n.dos_block);
  // With blocking off only the flag itself is reported; the counters and the white list are absent
  // from both outputs.
  if (n.dos_block == 0) return;
  e.num("DOSBlockTableSize", "dosblocktablesize", n.dos_block_table_size);
  e.num("DOSBlockPageCount", "dosblockpagecount", n.dos_block_page_count);
  e.num("DOSBlockPageInterval", "dosblockpageinterval", n.dos_block_page_interval);
  e.num("DOSBlockSiteCount", "dosblocksitecount", n.dos_block_site_count);
  e.num("DOSBlockSiteInterval", "dosblocksiteinterval", n.dos_block_site_interval);
  e.num("DOSBlockPeriod", "dosblockperiod", n.dos_block_period);
  std::string list;
  // The array is created only when JSON is being written. On the console it stays null, and the
  // loop checks for that before adding to it.
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  // The white list has no count: it ends at the first entry whose type is not T_IP, or after 256
  // entries.
  for (int k = 0; k < 256 && n.dos_block_white_list[k].type == T_IP; k++) {
    const allowdeny_s &w = n.dos_block_white_list[k];
    const std::string one(w.ipsubstr, strnlen(w.ipsubstr, sizeof w.ipsubstr));
    list += list.empty() ? one : ", " + one;
    // json_object_array_add hands the new string object over to the array, so it needs no release
    // of its own.
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(one.c_str()));
  }
  e.text("DOSBlockWhiteList", nullptr, list.c_str(), CR_CON | CR_Q);
  e.jset("dosblockwhitelist", arr);
}

void node_v6only(cfg_emit &e, const node_info_t &n) {
  // -1 means not configured and leaves the console row out.
  if (n.bind_ipv6_only != -1) e.flag("BindIPv6Only=", nullptr, n.bind_ipv6_only, CR_CON);
  e.jset("bindipv6only", json_object_new_boolean(n.bind_ipv6_only != 0));
}

void node_pingstatus(cfg_emit &e, const node_info_t &n) {
  // Writes the stored number as it is, so an unset status appears in the JSON as -1 where the
  // console row from node_timeout shows 503.
  e.num("", "checkpingtimeoutstatus", n.check_ping_timeout_status, CR_JS);
}

// Forms and section references named in the table.
constexpr unsigned form_P = CR_BOTH, form_Q = CR_BOTH | CR_Q, form_QS = QS, form_S = CR_BOTH | CR_SET,
                   form_SKIPNEG = CR_BOTH | CR_SKIPNEG;
// The lowercase names exist for token pasting: a table row that says log or QS becomes ref_log or
// form_QS in the macros of cfg_node. A section or form newly used in the table needs a constant
// here under the same spelling.
constexpr cfg_ref ref_dirind = REF_DIRIND, ref_errdoc = REF_ERRDOC, ref_log = REF_LOG, ref_filter = REF_FILTER,
                  ref_expires = REF_EXPIRES, ref_access = REF_ACCESS, ref_disk_cache = REF_DISK_CACHE,
                  ref_headers = REF_HEADERS;

}  // namespace

// Like the domain, the node is a single record, so the index is ignored. The R macros below refer
// to the locals e and n by name, and renaming either breaks the expansion.
void cfg_node(cfg_emit &e, int) {
  const node_info_t &n = *_shmc.node;
  e.head("    NODE(%d): Name = %s", n.no, n.name);
  e.jset("name", json_object_new_string(n.name));
#define RNONE
// Each form carries its own semicolon because the table places the rows one after another with
// nothing between them.
#define RNUM(label, key, f) e.num(label, key, n.f);
#define RNUMC(label, key, f, note) e.num(label, key, n.f), e.comment(note);
#define RFLAG(label, key, f) e.flag(label, key, n.f);
#define RFLAG1(label, key, f) e.flag(label, key, n.f, CR_BOTH | CR_EQ1);
#define RTXT(label, key, f, form) e.text(label, key, n.f, form_##form);
#define RREF(label, key, sec, f, form) e.ref(label, key, ref_##sec, n.f, form_##form);
#define RREFS(label, key, sec, f, count, form) e.refs(label, key, ref_##sec, n.f, count, form_##form);
#define RBUF(label, key, f, family, option) bufsize(e, label, key, n.f, family, option);
// Pastes the name from the table onto node_, so RCUST(ssl) calls node_ssl(e, n). A custom row in
// the table therefore needs a renderer with that name above.
#define RCUST(name) node_##name(e, n);
// Picks the report column out of each table row and discards the rest. The chosen form is then
// expanded by the macros above, so rows come out in table order, and the trailing dots absorb any
// further columns.
#define ADM_X_NODE_REPORT(kw, type, must, width, store, field, code, hint, copy, report, ...) report
  OV_NODE_FIELDS(ADM_X_NODE_REPORT)
#undef ADM_X_NODE_REPORT
#include "ovcfg_node_report_end.h"
}

namespace {

// Renderers of the KIV_THREAD rows whose report is not one plain value.
void thread_workers(cfg_emit &e, const kiv_thread_info_t &k) {
  e.num("WorkerThreads", "workerthreads", k.worker_threads);
  if (e.con()) {
    // Only 1 selects FA; every other stored value is reported as RR, here and in the JSON.
    e.field("Schedule = %s", k.schedule == 1 ? "FA" : "RR");
    e.comment("# (RR:0, FA:1)");
  }
  e.jset("schedule", json_object_new_string(k.schedule == 1 ? "FA" : "RR"));
}

void thread_acceptors(cfg_emit &e, const kiv_thread_info_t &k) {
  if (k.acceptor_threads != 0) e.num("AcceptorThreads", "acceptorthreads", k.acceptor_threads);
}

void thread_handshake(cfg_emit &e, const kiv_thread_info_t &k) {
  if (k.sslhandshake_byworker == 1) e.field("SslHandshakeByWorker = Y");
}

void thread_compression(cfg_emit &e, const kiv_thread_info_t &k) {
  compression(e, "HtmlsCompressionMinSize", "htmlscompressionminsize", k.htmls_compression_minsize,
              "HtmlsCompression", "htmlscompression", k.htmls_compression, k.compression_entries);
}

}  // namespace

// Threads are an array, so the caller must pass an index within it. The heading prints that index,
// whereas the node's heading prints the number stored in its record.
void cfg_kiv_thread(cfg_emit &e, int i) {
  const kiv_thread_info_t &k = _shmc.kiv_thread[i];
  e.head("    THREAD(%d): Name = %s", i, k.name);
  e.jset("name", json_object_new_string(k.name));
#define RNONE
#define RNUM(label, key, f) e.num(label, key, k.f);
#define RFLAG1(label, key, f) e.flag(label, key, k.f, CR_BOTH | CR_EQ1);
// The same form names are bound to k and the thread_ renderers here, so one table notation serves
// several record types.
#define RCUST(name) thread_##name(e, k);
#define ADM_X_REPORT(kw, type, must, width, store, field, code, hint, copy, report, ...) report
  OV_KIV_THREAD_FIELDS(ADM_X_REPORT)
#undef ADM_X_REPORT
#include "ovcfg_node_report_end.h"
}

namespace {

// Renderers of the ADMIN rows whose report is not one plain value.
void admin_listen(cfg_emit &e, const admin_info_t &a) {
  e.listen("Port", "Listen", "port", "listen", a.listen_is_port != 0, a.listen, 100);
}

void admin_allow(cfg_emit &e, const admin_info_t &a) { e.allowdeny("Allow", "AllowIp", a.AllowIp, 256); }

void admin_ssl(cfg_emit &e, const admin_info_t &a) {
  e.flag("SslFlag", "sslflag", a.sslflag, CR_BOTH | CR_EQ1);
  if (a.sslflag == 1) e.ref("SslName", "sslname", REF_SSL, a.ssl_ind);
}

}  // namespace

void cfg_admin(cfg_emit &e, int i) {
  const admin_info_t &a = _shmc.admin[i];
  e.head("    admin(%d): Name = %s", i, a.name);
  e.jset("name", json_object_new_string(a.name));
#define RNONE
// Uses the form_ constants declared with the node renderers, which must therefore stay above this
// function.
#define RTXT(label, key, f, form) e.text(label, key, a.f, form_##form);
#define RCUST(name) admin_##name(e, a);
#define ADM_X_REPORT(kw, type, must, width, store, field, code, hint, copy, report, ...) report
  OV_ADMIN_FIELDS(ADM_X_REPORT)
#undef ADM_X_REPORT
#include "ovcfg_node_report_end.h"
}
