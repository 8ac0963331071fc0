// The node configuration document: the local NODE record of the image, key by key in a fixed
// order, with some values rendered as words and buffer sizes left at 0 shown as the system's
// default for a fresh socket.
#include <json-c/json.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kiv_webstatus.h"
#include "ovcfg_lookup.h"
#include "ovcfg_node_fields.h"
#include "ovconfig.h"
#include "ovnet.h"
#include "ovsockaddr.h"

namespace {

// The separator goes in only when the string already holds text, so words can follow an empty or a
// filled string alike: "" then "A" then "B" gives "A, B".
void append(std::string *s, const char *word) {
  if (!s->empty()) *s += ", ";
  *s += word;
}

template <size_t N>
std::string text_of(const char (&field)[N]) {
  // strnlen stops at N, so a field that fills its whole array without a terminator is still read
  // no further than its end.
  return std::string(field, strnlen(field, N));
}

// Builds the "node" object key by key.
struct node_doc {
  // Borrowed, not owned: getNodeConfigJson creates it, calls fill_node only when it is not null,
  // and then hands it to the document. The methods below do not check it.
  json_object *obj;

  // json-c takes over the reference to v, so the caller must not release it. A null v is stored as
  // JSON null, and adding a key a second time replaces its value.
  void add(const char *key, json_object *v) { json_object_object_add(obj, key, v); }
  void num(const char *key, int v) { add(key, json_object_new_int(v)); }
  void flag(const char *key, int v) { add(key, json_object_new_boolean(v != 0)); }
  void text(const char *key, const std::string &v) { add(key, json_object_new_string(v.c_str())); }
  // Overload for fixed-size char arrays. It wins over the std::string form for record fields and
  // string literals, so a field without a terminator is cut at N instead of being read as a C
  // string.
  template <size_t N>
  void text(const char *key, const char (&v)[N]) {
    text(key, text_of(v));
  }
  // Leaves the key out when the first byte is 0, whereas text would write an empty string. A
  // reader can therefore tell an unset value by the missing key.
  template <size_t N>
  void text_set(const char *key, const char (&v)[N]) {
    if (v[0] != '\0') text(key, v);
  }
  // The text forms of the NODE field table: Q always, QS and S only when set.
  template <size_t N>
  void text_Q(const char *key, const char (&v)[N]) {
    text(key, v);
  }
  template <size_t N>
  void text_QS(const char *key, const char (&v)[N]) {
    text_set(key, v);
  }
  template <size_t N>
  void text_S(const char *key, const char (&v)[N]) {
    text_set(key, v);
  }

  // The names of the records an index list selects, up to its first -1.
  template <typename Rec>
  void names(const char *key, const int32_t *ind, int capacity, const Rec *recs, int count) {
    // An index outside the records is skipped and does not end the list: with 5 records, {2, 9, 0,
    // -1} gives the names of records 2 and 0. If the array cannot be created, the key is written
    // as null.
    json_object *arr = json_object_new_array();
    for (int i = 0; arr != nullptr && i < capacity && ind[i] != -1; i++)
      if (recs != nullptr && ind[i] >= 0 && ind[i] < count)
        json_object_array_add(arr, json_object_new_string(text_of(recs[ind[i]].name).c_str()));
    add(key, arr);
  }
  // The name of one record; left out for an index outside the records.
  template <typename Rec>
  void name(const char *key, int index, const Rec *recs, int count) {
    if (recs != nullptr && index >= 0 && index < count) text(key, recs[index].name);
  }

  // The first entry whose port is not above 0 ends the list, so the used entries must stand
  // together at the front. One buffer serves all addresses because json-c copies the text.
  void addrs(const char *key, const ov_sockaddr_t *sa, int max) {
    json_object *arr = json_object_new_array();
    char buf[OV_SOCKADDR_STRLEN];
    for (int i = 0; arr != nullptr && i < max && sa[i].port > 0; i++)
      json_object_array_add(arr, json_object_new_string(ov_sockaddr_to_string(&sa[i], buf)));
    add(key, arr);
  }

  // A configured size, or the system's default for a fresh socket; left out when the default
  // cannot be read.
  void bufsize(const char *key, int value, int family, int option) {
    if (value == 0) value = ov_default_bufsize(family, option);
    // The test covers both sources of the value: a failed lookup of the default and a negative
    // configured size both leave the key out.
    if (value >= 0) num(key, value);
  }
};

// Any number outside 0 to 5 reads the same as 2, "Minimal". The custom text is used for 5 alone.
std::string server_tokens_text(const node_info_t &n) {
  switch (n.server_tokens) {
    case 0: return "Off";
    case 1: return "ProductOnly";
    case 2: return "Minimal";
    case 3: return "OS";
    case 4: return "Full";
    case 5: return "Custom=" + text_of(n.custom_server);
    default: return "Minimal";
  }
}

// Returns null for a type outside 1 to 3, on which node_nodetype leaves the key out.
const char *node_type_text(int t) {
  switch (t) {
    case 1: return "STD";
    case 2: return "PROXY";
    case 3: return "NOCLIENT";
    default: return nullptr;
  }
}

// Writes one of the two keys or neither. A first port of 0 or less means there is nothing to show;
// with is_port set the first entry's port is given as a plain number, otherwise up to 10 addresses
// are given as an array.
void zsv_listen(node_doc &d, const char *port_key, const char *listen_key, int is_port, const ov_sockaddr_t *sa) {
  if (sa[0].port <= 0) return;
  if (is_port)
    d.num(port_key, sa[0].port);
  else
    d.addrs(listen_key, sa, 10);
}

// The array holds the directory, then "disabled" if the feature is off for everyone, then the
// exceptions to that setting. With the users ann and bob, the globally disabled form ends in
// "disabled", "enabled ann", "enabled bob"; the other form ends in "disabled ann", "disabled bob".
void userdir(node_doc &d, const userdir_info_t &u) {
  if (u.userdir[0] == '\0') return;
  json_object *arr = json_object_new_array();
  if (arr == nullptr) return d.add("userdir", nullptr);
  json_object_array_add(arr, json_object_new_string(text_of(u.userdir).c_str()));
  if (u.globally_disabled) json_object_array_add(arr, json_object_new_string("disabled"));
  const char *list = u.globally_disabled ? u.enabled_users : u.disabled_users;
  const std::string word = u.globally_disabled ? "enabled" : "disabled";
  // This width bounds whichever list was chosen, so enabled_users and disabled_users must keep the
  // same size.
  const size_t width = sizeof u.enabled_users;
  // The names lie one after another, each closed by a zero byte, and an empty name ends the list.
  // For "ann\0bob\0\0" pos goes 0, 4, 8 and stops there. A name that runs to the end of the array
  // puts pos past width, which ends the loop too.
  for (size_t pos = 0; pos < width && list[pos] != '\0';) {
    const size_t len = strnlen(list + pos, width - pos);
    json_object_array_add(arr, json_object_new_string((word + " " + std::string(list + pos, len)).c_str()));
    pos += len + 1;
  }
  d.add("userdir", arr);
}

// Flag i stands for status i + 100, so the 500 flags cover 100 to 599; flags[304] set gives 404.
// With no flag set the key holds an empty array.
void keepalive_error_codes(node_doc &d, const uint8_t *flags) {
  json_object *arr = json_object_new_array();
  for (int i = 0; arr != nullptr && i < 500; i++)
    if (flags[i] != 0) json_object_array_add(arr, json_object_new_int(i + 100));
  d.add("keepaliveerrorstatuscode", arr);
}

// The scan ends at the first entry that is not of type T_IP, so address entries behind another
// type would not be listed.
void white_list(node_doc &d, const allowdeny_s *e) {
  json_object *arr = json_object_new_array();
  for (int i = 0; arr != nullptr && i < 256 && e[i].type == T_IP; i++)
    json_object_array_add(arr, json_object_new_string(text_of(e[i].ipsubstr).c_str()));
  d.add("dosblockwhitelist", arr);
}

// Puts a 0 before the octal digits: 384 gives "0600" and 0 gives "00". A 32-bit value needs at
// most 11 digits, so 16 bytes are enough.
std::string octal(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(v));
  return buf;
}

// Renderers of the NODE rows whose value is not one plain key.
void node_nodename(node_doc &d, const node_info_t &n, const system_info_t &) {
  // The key appears only when nodename is set and differs from name, which the document already
  // carries.
  if (n.nodename[0] != '\0' && std::strncmp(n.nodename, n.name, sizeof n.name) != 0) d.text("nodename", n.nodename);
}
void node_method(node_doc &d, const node_info_t &n, const system_info_t &) {
  if (n.method != 0) d.text("method", ovcfg_method_names(n.method));
}
void node_listen(node_doc &d, const node_info_t &n, const system_info_t &) {
  // Both keys hold an array of addresses here, even "port"; this differs from zsv_listen, where
  // the port form is a single number.
  d.addrs(n.listen_is_port ? "port" : "listen", n.listen, 100);
}
void node_zsv(node_doc &d, const node_info_t &n, const system_info_t &sys) {
  zsv_listen(d, "zsvport", "zsvlisten", n.zsv_listen_is_zsvport, n.zsv_listen);
  zsv_listen(d, "zsvsslport", "zsvssllisten", n.zsv_ssl_listen_is_zsvsslport, n.zsv_ssl_listen);
  d.flag("zsvsslflag", n.zsvsslflag);
  // The flag above is true for any nonzero value, but the certificate record's name is looked up
  // only for exactly 1.
  if (n.zsvsslflag == 1) d.name("zsvsslname", n.zsv_ssl_ind, _shmc.ssl, sys.ssl_count);
}
void node_racport(node_doc &d, const node_info_t &n, const system_info_t &) {
  if (n.racport > 0) d.num("racport", n.racport);
}
void node_ssl(node_doc &d, const node_info_t &n, const system_info_t &sys) {
  d.flag("sslflag", n.sslflag);
  if (n.sslflag == 1) d.name("sslname", n.ssl_ind, _shmc.ssl, sys.ssl_count);
}
void node_timeout(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.num("timeout", n.timeout);
  // A stored -1 is shown as 500; other values are shown as they are.
  d.num("timeoutstatus", n.timeout_status == -1 ? 500 : n.timeout_status);
}
void node_cache(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.num("cacheentry", n.cache_entry);
  // Without cache entries the remaining cache keys are left out, so readers must not count on them
  // being there.
  if (n.cache_entry <= 0) return;
  d.text("cachekey", n.cache_key == 1 ? "REAL_PATH" : "HOST_URI");
  d.num("maxcachememorysize", n.max_cache_memory_size);
  d.num("cachemaxfilesize", n.cache_max_file_size);
  d.num("cachemaxcompresssize", n.cache_max_compress_size);
  d.num("cacherefreshimage", n.cache_refresh_image);
  d.num("cacherefreshhtml", n.cache_refresh_html);
  d.num("cacherefreshzsv", n.cache_refresh_zsv);
  d.num("cacherefreshrproxy", n.cache_refresh_rproxy);
  d.num("cacherefreshdir", n.cache_refresh_dir);
}
void node_userdir(node_doc &d, const node_info_t &n, const system_info_t &) { userdir(d, n.userdir); }
void node_indexname(node_doc &d, const node_info_t &n, const system_info_t &) { d.text("indexname", n.indexname); }
void node_options(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.text("options", webstatus_options_text(n.options, n.node_options));
}
void node_errorlog(node_doc &d, const node_info_t &n, const system_info_t &sys) {
  d.name("errorlog", n.errlog_ind, _shmc.log, sys.log_count);
  d.name("syslog", n.syslog_ind, _shmc.log, sys.log_count);
}
void node_nodetype(node_doc &d, const node_info_t &n, const system_info_t &) {
  if (const char *t = node_type_text(n.nodetype)) d.text("nodetype", t);
}
void node_ip(node_doc &d, const node_info_t &n, const system_info_t &) {
  // All bits set is shown as an empty string; without this test it would come out as
  // 255.255.255.255.
  if (n.ip == 0xffffffffu) return d.text("ip", "");
  char buf[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = n.ip;
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  d.text("ip", buf);
}
void node_perms(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.text("ipcperm", octal(n.ipcperm));
  d.text("logperm", octal(n.logperm));
}
void node_backlog(node_doc &d, const node_info_t &n, const system_info_t &) { d.num("listenbacklog", n.listenbacklog); }
void node_reqbody(node_doc &d, const node_info_t &n, const system_info_t &) {
  // The limit is stored as two 32-bit halves and joined as high * 2^32 + low: high 1 and low 0
  // give 4294967296. The cast to uint32_t matters once the low half has its top bit set, since a
  // negative low half would otherwise be subtracted.
  d.add("limitrequestbody", json_object_new_double(static_cast<double>(n.limit_reqbody_high) * 4294967296.0 +
                                                   static_cast<uint32_t>(n.limit_reqbody_low)));
}
void node_servertokens(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.text("servertokens", server_tokens_text(n));
}
void node_serviceorder(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.text("serviceorder", n.service_order == 2 ? "ext,uri" : "uri,ext");
}
void node_tcpgw(node_doc &d, const node_info_t &n, const system_info_t &sys) {
  d.names("tcpgw", n.tcpgw_ind, 1024, _shmc.tcpgw, sys.tcpgw_count);
}
void node_charset(node_doc &d, const node_info_t &n, const system_info_t &) {
  // A first byte of 1 is a marker and not text, so it has to be tested before the field is treated
  // as a charset name.
  if (n.default_charset[0] == 1)
    d.text("defaultcharset", "Off");
  else
    d.text_set("defaultcharset", n.default_charset);
}
void node_etag(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.flag("urlrewrite", n.url_rewrite);
  d.text_set("urlrewriteconfig", n.url_rewrite_config);
  d.flag("useetag", n.use_etag);
  d.flag("terminatecgiuponclientclose", n.terminate_cgi_upon_client_close);
}
void node_kaerror(node_doc &d, const node_info_t &n, const system_info_t &) {
  keepalive_error_codes(d, n.keepalive_error_status_code);
}
void node_checkurl(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.flag("checkurl", n.check_url);
  // The settings that depend on the check are written only while it is on.
  if (!n.check_url) return;
  d.text("checkurlto", n.check_url_to);
  d.text("checkurlfrom", n.check_url_from);
  d.flag("checkurlzsvexcept", n.check_url_zsv_except);
}
void node_unsolicited(node_doc &d, const node_info_t &n, const system_info_t &) {
  const int h = n.handle_unsolicited_reply_from_server;
  d.text("handleunsolicitedreplyfromserver", h == 0 ? "Silent drop" : h == 1 ? "Drop and close" : "unknown");
}
void node_dos(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.flag("dosblock", n.dos_block);
  if (!n.dos_block) return;
  d.num("dosblocktablesize", n.dos_block_table_size);
  d.num("dosblockpagecount", n.dos_block_page_count);
  d.num("dosblockpageinterval", n.dos_block_page_interval);
  d.num("dosblocksitecount", n.dos_block_site_count);
  d.num("dosblocksiteinterval", n.dos_block_site_interval);
  d.num("dosblockperiod", n.dos_block_period);
  white_list(d, n.dos_block_white_list);
}
void node_v6only(node_doc &d, const node_info_t &n, const system_info_t &) { d.flag("bindipv6only", n.bind_ipv6_only); }
// The document ends with these three keys in this order; the rows after CheckPingTimeoutStatus
// are not shown at their own place.
void node_pingstatus(node_doc &d, const node_info_t &n, const system_info_t &) {
  d.num("checkpingtimeoutstatus", n.check_ping_timeout_status);
  d.flag("ignoremissingcolonerr", n.ignore_missing_colon_err);
  d.flag("http2flag", n.http2flag);
}

// The NODE field table row by row, each row's key as the configuration report names it.
void fill_node(node_doc &d, const node_info_t &n, const system_info_t &sys) {
  d.text("name", n.name);
#define RNONE
// Each of these row macros expands to a complete statement with its own semicolon, because the
// table places the rows side by side with nothing between them.
#define RNUM(label, key, f) d.num(key, n.f);
#define RNUMC(label, key, f, note) d.num(key, n.f);
#define RFLAG(label, key, f) d.flag(key, n.f);
#define RFLAG1(label, key, f) d.flag(key, n.f);
// The form is pasted into the method name, so Q, QS and S select text_Q, text_QS and text_S. A new
// form in the table needs a method of that name.
#define RTXT(label, key, f, form) d.text_##form(key, n.f);
// The section name picks both the records and their count: log becomes _shmc.log and
// sys.log_count. The two names must therefore stay in step.
#define RREF(label, key, sec, f, form) d.name(key, n.f, _shmc.sec, sys.sec##_count);
#define RREFS(label, key, sec, f, count, form) d.names(key, n.f, count, _shmc.sec, sys.sec##_count);
#define RBUF(label, key, f, family, option) d.bufsize(key, n.f, family, option);
// The pasted name selects a node_ function above, which is why they all take the same three
// parameters even where sys is not used.
#define RCUST(name) node_##name(d, n, sys);
#define WS WEB_SHOWN
#define NOWS WEB_NOT_SHOWN
#define WEB_SHOWN(report) report
#define WEB_NOT_SHOWN(report)
// The web argument decides whether a row is shown: WS turns into WEB_SHOWN, which passes the
// report through, and NOWS into WEB_NOT_SHOWN, which drops it. These macros must be defined when
// the table is expanded below.
#define WS_X_NODE_FIELD(kw, type, must, width, store, field, code, hint, copy, report, web, ...) web(report)
  OV_NODE_FIELDS(WS_X_NODE_FIELD)
#undef WS_X_NODE_FIELD
#undef WEB_NOT_SHOWN
#undef WEB_SHOWN
#undef NOWS
#undef WS
#include "ovcfg_node_report_end.h"
}

}  // namespace

std::string webstatus_options_text(int options, int node_options) {
  std::string s = ovcfg_option_groups(options);
  const unsigned no = static_cast<unsigned>(node_options);
  // This bit is read the other way round from the two below: the word is added when the bit is
  // clear. With node_options 0 it is the one word added to the option groups.
  if (!(no & NODE_OPT_BARE_AUTH_IS_BASIC)) append(&s, "StrictAuthorizationHdrFormat");
  if (no & NODE_OPT_IGNORE_EXPECT_100) append(&s, "IgnoreExpect100Continue");
  if (no & NODE_OPT_PROCESS_INCOMPLETE) append(&s, "ProcessIncompleteRequest");
  return s;
}

json_object *getNodeConfigJson(cli_t *c) {
  webstatus_trace(c, "getNodeConfigJson");
  // fill_node takes both records by reference, so both pointers must be checked before it is
  // called.
  if (_shmc.node == nullptr || _shmc.sysinfo == nullptr) return nullptr;
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  node_doc d{json_object_new_object()};
  if (d.obj != nullptr) fill_node(d, *_shmc.node, *_shmc.sysinfo);
  // Passes d.obj to doc, which the caller then owns. If the inner object could not be created,
  // "node" is null and the document is still returned.
  json_object_object_add(doc, "node", d.obj);
  return doc;
}
