// Configuration report: SSL, PROXY_SSL, REVERSE_PROXY_GROUP and REVERSE_PROXY.
#include <cstring>
#include <string>

#include "adm_config_sections.h"
#include "adm_config_xreport.h"
#include "ovcfg_rproxy_fields.h"
#include "ovcfg_rproxy_group_fields.h"
#include "ovcfg_ssl_fields.h"

namespace {

constexpr unsigned QS = CR_BOTH | CR_Q | CR_SET;

// Only the dialog kind and its program or file are shown: the image never holds a phrase.
void passphrase_dialog(cfg_emit &e, int type, const char *where, size_t width) {
  std::string v;
  switch (type) {
    case 0: v = "builtin"; break;
    case 1: v = "exec:" + fixed_text(where, width); break;
    case 2: v = "file:" + fixed_text(where, width); break;
    default: return;
  }
  e.text("PassPhraseDialog", "passphrasedialog", v.c_str(), CR_BOTH | CR_Q);
}

void random_file(cfg_emit &e, const char *label, const char *key, const RandomFile &r) {
  if (r.szFile[0] == '\0') return;
  const std::string file = fixed_text(r.szFile, sizeof r.szFile);
  if (e.con()) e.field("%s = \"%s\", %d", label, file.c_str(), r.nBytes);
  e.text("", key, file.c_str(), CR_JS);
}

// A slot of two NUL-ended strings as "first second" (the second left out when empty).
std::string two_strings(const char *slot, size_t width) {
  std::string s = fixed_text(slot, width);
  const size_t len = s.size();
  if (len + 1 < width && slot[len + 1] != '\0') s += " " + fixed_text(slot + len + 1, width - len - 1);
  return s;
}

// One quoted line per rule; JSON: array of the same texts (only when there are rules unless always).
void rule_lines(cfg_emit &e, const char *label, const char *key, const char (*slots)[256], int count, int max,
                bool always, std::string (*text)(const char *, size_t)) {
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  int n = 0;
  for (int k = 0; k < count && k < max; k++, n++) {
    const std::string one = text(slots[k], 256);
    e.text(label, nullptr, one.c_str(), CR_CON | CR_Q);
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(one.c_str()));
  }
  if (arr != nullptr && (n > 0 || always))
    e.jset(key, arr);
  else
    json_object_put(arr);
}

// An HTML URL rule: its strings, up to an empty one, joined by blanks.
std::string html_url_rule(const char *slot, size_t width) { return packed_join(slot, width, " "); }

// The rewrite rules a group and a reverse proxy share.
template <class R>
void rewrites(cfg_emit &e, const R &r) {
  rule_lines(e, "RewriteRedirect", "rewriteredirect", r.rewrite_redirect, r.rewrite_redirect_entries, 16, false,
             two_strings);
  e.text("RewriteCookieDomain", "rewritecookiedomain",
         two_strings(r.rewrite_cookie_domain, sizeof r.rewrite_cookie_domain).c_str(), QS);
  e.text("RewriteCookiePath", "rewritecookiepath",
         two_strings(r.rewrite_cookie_path, sizeof r.rewrite_cookie_path).c_str(), QS);
  e.num("RewriteHtmlMaxSize", "rewritehtmlmaxsize", r.rewrite_html_max_size);
  rule_lines(e, "RewriteHtmlUrl", "rewritehtmlurl", r.rewrite_html_url, r.rewrite_html_url_entries, 32, false,
             two_strings);
  rule_lines(e, "HtmlUrl", "htmlurl", r.html_url, r.html_url_entries, 64, true, html_url_rule);
}

// The name, then the entry's position: the JSON of both reverse-proxy sections carries it.
void rp_head(cfg_emit &e, const char *label, int i, const char *name) {
  entry_head(e, label, i, name);
  e.jset("index", json_object_new_int(i));
}

// clang-format off
// The files of PROXY_SSL in the order both forms give them.
const cfg_row proxy_ssl_files[] = {
    CFG_TEXT(proxy_ssl_info_t, szCACertificatePath,    "CACertificatePath",    "cacertificatepath",    QS),
    CFG_TEXT(proxy_ssl_info_t, szCACertificateFile,    "CACertificateFile",    "cacertificatefile",    QS),
    CFG_TEXT(proxy_ssl_info_t, szCertificateFile,      "CertificateFile",      "certificatefile",      QS),
    CFG_TEXT(proxy_ssl_info_t, szKeyFile,              "CertificateKeyFile",   "certificatekeyfile",   QS),
    CFG_TEXT(proxy_ssl_info_t, szCertificateChainFile, "CertificateChainFile", "certificatechainfile", QS),
};
constexpr bit_word ssl_option_words[] = {{0x1, "StdEnvVars"}, {0x2, "ExportClientCert"}};
constexpr bit_word rp_option_words[] = {
    {0x1, "Cache"}, {0x2, "-Cache"}, {0x4, "DynamicServerAddress"}, {0x8, "WithoutXForwarded"},
    {0x10, "AlwaysResolveDNS"}, {0x20, "TTLResolveDNS"},
};
// clang-format on

void option_words(cfg_emit &e, int options, std::span<const bit_word> words) {
  if (options != 0) e.text("Options", "options", bit_words((unsigned)options, words).c_str(), CR_BOTH | CR_Q);
}

}  // namespace

namespace {

// Renderers of the SSL rows whose report is not one plain value.
void report_pairs(cfg_emit &e, const ssl_info_t &s) {
  // A later pair's file replaces the earlier one's in the JSON.
  for (int k = 0; k < 4; k++) {
    e.text("CertificateFile", "certificatefile", fixed_text(s.ssl_certlist[k].szFilePath, 256).c_str(), QS);
    e.text("CertificateKeyFile", "certificatekeyfile", fixed_text(s.ssl_keylist[k].szFilePath, 256).c_str(), QS);
  }
}

void report_protocols(cfg_emit &e, const ssl_info_t &s) {
  e.text("Protocols", "protocols", get_ssl_protocols(s.protocols), CR_BOTH | CR_Q);
}

void report_random(cfg_emit &e, const ssl_info_t &s) { random_file(e, "RandomFile", "randomfile", s.sRandomFile); }

void report_random_pc(cfg_emit &e, const ssl_info_t &s) {
  random_file(e, "RandomFilePerConnection", "randomfileperconnection", s.sRandomFilePC);
}

void report_passphrase(cfg_emit &e, const ssl_info_t &s) {
  passphrase_dialog(e, s.nPassPhraseDialogType, s.szPassPhraseDialog, sizeof s.szPassPhraseDialog);
}

void report_crypto(cfg_emit &e, const ssl_info_t &s) {
  e.text("CryptoDevice", "cryptodevice", s.szCryptoDevice[0] != '\0' ? s.szCryptoDevice : "builtin",
         CR_BOTH | CR_Q);
}

void report_renegotiation(cfg_emit &e, const ssl_info_t &s) {
  if (s.renegotiation_level == 1 || s.renegotiation_level == 2) {
    e.text("RenegotiationLevel", "renegotiationlevel", s.renegotiation_level == 1 ? "insecure" : "disable");
  } else {
    e.text("RenegotiationLevel", "renegotiationlevel", "secure");
    e.comment("# default level");
  }
}

void report_options(cfg_emit &e, const ssl_info_t &s) { option_words(e, s.options, ssl_option_words); }

}  // namespace

void cfg_ssl(cfg_emit &e, int i) {
  const ssl_info_t &rec = _shmc.ssl[i];
  entry_head(e, "SSL", i, rec.name);
  OV_SSL_FIELDS(ADM_X_REPORT)
}

void cfg_proxy_ssl(cfg_emit &e, int i) {
  const proxy_ssl_info_t &p = _shmc.proxy_ssl[i];
  entry_head(e, "PROXY_SSL", i, p.name);
  // The JSON names the files first; the console starts with the verification settings.
  if (e.js()) cfg_rows(e, &p, proxy_ssl_files);
  const bool verify = p.nVerify > 0;
  e.num("VerifyDepth", "verifydepth", p.nVerifyDepth, CR_JS);
  e.num("Verify=", "verify", p.nVerify);
  if (verify) e.num("VerifyDepth", nullptr, p.nVerifyDepth, CR_CON);
  if (verify && e.con()) {
    e.flag("CheckPeerValidPeriod", nullptr, p.nCheckPeerValidPeriod, CR_CON);
    e.comment("# (N:0, Y:1)");
  }
  e.num("", "checkpeervalidperiod", p.nCheckPeerValidPeriod, CR_JS);
  if (e.con()) cfg_rows(e, &p, proxy_ssl_files);
  e.text("Protocols", "protocols", get_ssl_protocols(p.protocols), CR_BOTH | CR_Q);
  e.text("RequiredCiphers", "requiredciphers", p.szReqCiphers, QS);
  e.text("RequiredCiphersV1_3", nullptr, p.szReqCiphersV1_3, CR_CON | CR_Q | CR_CSET);
  passphrase_dialog(e, p.nPassPhraseDialogType, p.szPassPhraseDialog, sizeof p.szPassPhraseDialog);
  e.flag("ProxySSLStapling", "sslstapling", p.stapling, CR_BOTH | CR_EQ1CON);
}

namespace {

// Renderers of the REVERSE_PROXY_GROUP rows whose report is not one plain value, or that show
// later keywords' fields beside their own.
void report_vhosts(cfg_emit &e, const reverse_proxy_group_info_t &g) {
  vhosts(e, "VhostName", "vhostname", g.vhostno, g.vhost_count);
}

void report_rewrites(cfg_emit &e, const reverse_proxy_group_info_t &g) { rewrites(e, g); }

void report_options(cfg_emit &e, const reverse_proxy_group_info_t &g) {
  if (g.options != 0) e.text("Options", "options", (g.options & 0x1) ? "EnableQueuing" : "", CR_BOTH | CR_Q);
}

// The routing cookie comes before the session cookie, and the member count after them.
void report_sticky(cfg_emit &e, const reverse_proxy_group_info_t &g) {
  e.text("OVRoutingCookieKey", "ovroutingcookiekey",
         fixed_text(g.ov_routing_cookie_key, sizeof g.ov_routing_cookie_key).c_str(), QS);
  e.text("SessionIdCookieKey", "sessionidcookiekey",
         fixed_text(g.sessionid_cookie_key, sizeof g.sessionid_cookie_key).c_str(), QS);
  e.flag("FlexibleStickySessionRouting", "flexiblestickysessionrouting", g.flexible_sticky_session_routing);
  e.comment("# (N:0, Y:1)");
  e.num("ReverseProxyEntries", "reverseproxyentries", g.rproxy_entries);
}

void report_backup(cfg_emit &e, const reverse_proxy_group_info_t &g) {
  if (g.lb_backup[0] == '\0') return;
  e.text("LBBackup", "lbbackup", fixed_text(g.lb_backup, sizeof g.lb_backup).c_str(), CR_BOTH | CR_Q);
  e.num("FailbackCheckTime", "failbackchecktime", g.failback_check_time);
}

void report_sni(cfg_emit &e, const reverse_proxy_group_info_t &g) {
  e.text("SetSslSni", "setsslsni", fixed_text(g.set_ssl_sni, sizeof g.set_ssl_sni).c_str(), QS);
}

}  // namespace

void cfg_reverse_proxy_group(cfg_emit &e, int i) {
  const reverse_proxy_group_info_t &rec = _shmc.reverse_proxy_group[i];
  rp_head(e, "REVERSE_PROXY_GROPUP", i, rec.name);
  OV_REVERSE_PROXY_GROUP_FIELDS(ADM_X_REPORT)
}

namespace {

// Renderers of the REVERSE_PROXY rows whose report is not one plain value, or that show later
// keywords' fields beside their own.
void report_vhosts(cfg_emit &e, const reverse_proxy_info_t &r) {
  e.text("ReverseProxyGroupName", "reverseproxygroupname", fixed_text(r.rpgname, sizeof r.rpgname).c_str(), QS);
  vhosts(e, "VhostName", "vhostname", r.vhostno, r.vhost_count);
}

void report_address(cfg_emit &e, const reverse_proxy_info_t &r) { e.addr("ServerAddress", "serveraddress", r.server_sa, QS); }

void report_host_header(cfg_emit &e, const reverse_proxy_info_t &r) {
  e.text("SetHostHeader", "sethostheader", fixed_text(r.set_host_header, sizeof r.set_host_header).c_str(), QS);
  e.num("HttpInBufSize", "httpinbufsize", r.http_inbuf_size);
}

void report_rewrites(cfg_emit &e, const reverse_proxy_info_t &r) { rewrites(e, r); }

void report_options(cfg_emit &e, const reverse_proxy_info_t &r) { option_words(e, r.options, rp_option_words); }

void report_ssl(cfg_emit &e, const reverse_proxy_info_t &r) {
  e.flag("ProxySslFlag", "proxysslflag", r.proxy_sslflag, CR_BOTH | CR_EQ1CON);
  if (r.proxy_sslflag == 1) e.ref("ProxySslName", "proxysslname", REF_PROXY_SSL, r.proxy_ssl_ind);
}

void report_compression(cfg_emit &e, const reverse_proxy_info_t &r) {
  compression(e, "CompressionMinSize", "compressionminsize", r.compression_minsize, "Compression", "compression",
              r.compression, r.compression_entries);
}

}  // namespace

void cfg_reverse_proxy(cfg_emit &e, int i) {
  const reverse_proxy_info_t &rec = _shmc.reverse_proxy[i];
  rp_head(e, "REVERSE_PROXY", i, rec.name);
  OV_REVERSE_PROXY_FIELDS(ADM_X_REPORT)
}
