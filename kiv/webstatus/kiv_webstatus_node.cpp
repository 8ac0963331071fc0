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
#include "ovconfig.h"
#include "ovnet.h"
#include "ovsockaddr.h"

namespace {

enum {
  NODE_OPT_STRICT_AUTH_HDR = 0x2,   // clear: "StrictAuthorizationHdrFormat"
  NODE_OPT_IGNORE_EXPECT = 0x4,
  NODE_OPT_INCOMPLETE_REQUEST = 0x8,
};

void append(std::string *s, const char *word) {
  if (!s->empty()) *s += ", ";
  *s += word;
}

template <size_t N>
std::string text_of(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// Builds the "node" object key by key.
struct node_doc {
  json_object *obj;

  void add(const char *key, json_object *v) { json_object_object_add(obj, key, v); }
  void num(const char *key, int v) { add(key, json_object_new_int(v)); }
  void flag(const char *key, int v) { add(key, json_object_new_boolean(v != 0)); }
  void text(const char *key, const std::string &v) { add(key, json_object_new_string(v.c_str())); }
  template <size_t N>
  void text(const char *key, const char (&v)[N]) {
    text(key, text_of(v));
  }
  template <size_t N>
  void text_set(const char *key, const char (&v)[N]) {
    if (v[0] != '\0') text(key, v);
  }

  // The names of the records an index list selects, up to its first -1.
  template <typename Rec>
  void names(const char *key, const int32_t *ind, int capacity, const Rec *recs, int count) {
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
    if (value >= 0) num(key, value);
  }
};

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

const char *node_type_text(int t) {
  switch (t) {
    case 1: return "STD";
    case 2: return "PROXY";
    case 3: return "NOCLIENT";
    default: return nullptr;
  }
}

void zsv_listen(node_doc &d, const char *port_key, const char *listen_key, int is_port, const ov_sockaddr_t *sa) {
  if (sa[0].port <= 0) return;
  if (is_port)
    d.num(port_key, sa[0].port);
  else
    d.addrs(listen_key, sa, 10);
}

void userdir(node_doc &d, const userdir_info_t &u) {
  if (u.userdir[0] == '\0') return;
  json_object *arr = json_object_new_array();
  if (arr == nullptr) return d.add("userdir", nullptr);
  json_object_array_add(arr, json_object_new_string(text_of(u.userdir).c_str()));
  if (u.globally_disabled) json_object_array_add(arr, json_object_new_string("disabled"));
  const char *list = u.globally_disabled ? u.enabled_users : u.disabled_users;
  const std::string word = u.globally_disabled ? "enabled" : "disabled";
  const size_t width = sizeof u.enabled_users;
  for (size_t pos = 0; pos < width && list[pos] != '\0';) {
    const size_t len = strnlen(list + pos, width - pos);
    json_object_array_add(arr, json_object_new_string((word + " " + std::string(list + pos, len)).c_str()));
    pos += len + 1;
  }
  d.add("userdir", arr);
}

void keepalive_error_codes(node_doc &d, const uint8_t *flags) {
  json_object *arr = json_object_new_array();
  for (int i = 0; arr != nullptr && i < 500; i++)
    if (flags[i] != 0) json_object_array_add(arr, json_object_new_int(i + 100));
  d.add("keepaliveerrorstatuscode", arr);
}

void white_list(node_doc &d, const allowdeny_s *e) {
  json_object *arr = json_object_new_array();
  for (int i = 0; arr != nullptr && i < 256 && e[i].type == T_IP; i++)
    json_object_array_add(arr, json_object_new_string(text_of(e[i].ipsubstr).c_str()));
  d.add("dosblockwhitelist", arr);
}

std::string octal(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(v));
  return buf;
}

void fill_node(node_doc &d, const node_info_t &n, const system_info_t &sys) {
  d.text("name", n.name);
  if (n.nodename[0] != '\0' && std::strncmp(n.nodename, n.name, sizeof n.name) != 0) d.text("nodename", n.nodename);
  d.text_set("user", n.user);
  d.text_set("group", n.group);
  d.text_set("hostname", n.hostname);
  d.text_set("admin", n.admin);
  d.text_set("docroot", n.docroot);
  d.text_set("svrroot", n.svrroot);
  if (n.method != 0) d.text("method", ovcfg_method_names(n.method));
  d.num("shmkey", n.shmkey);
  d.num("kiv", n.kiv);
  d.num("kivqtimeout", n.kivq_timeout);
  d.num("nodeport", n.nodeport);
  d.addrs(n.listen_is_port ? "port" : "listen", n.listen, 100);
  zsv_listen(d, "zsvport", "zsvlisten", n.zsv_listen_is_zsvport, n.zsv_listen);
  zsv_listen(d, "zsvsslport", "zsvssllisten", n.zsv_ssl_listen_is_zsvsslport, n.zsv_ssl_listen);
  d.flag("zsvsslflag", n.zsvsslflag);
  if (n.zsvsslflag == 1) d.name("zsvsslname", n.zsv_ssl_ind, _shmc.ssl, sys.ssl_count);
  if (n.racport > 0) d.num("racport", n.racport);
  d.flag("sslflag", n.sslflag);
  if (n.sslflag == 1) d.name("sslname", n.ssl_ind, _shmc.ssl, sys.ssl_count);
  d.num("timeout", n.timeout);
  d.num("timeoutstatus", n.timeout_status == -1 ? 500 : n.timeout_status);
  d.num("initialconnectiontimeout", n.initial_connection_timeout);
  d.num("requestheadertimeout", n.request_header_timeout);
  d.num("requestbodytimeout", n.request_body_timeout);
  d.num("cacheentry", n.cache_entry);
  if (n.cache_entry > 0) {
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
  d.num("requestringbufsize", n.request_ring_buf_size);
  d.flag("keepalive", n.keep_alive);
  d.num("keepalivetimeout", n.keep_alive_timeout);
  d.num("keepalivemax", n.keep_alive_max);
  d.num("maxuser", n.maxuser);
  d.text("orvanedir", n.orvane_dir);
  d.text_set("appdir", n.appdir);
  d.text_set("pathdir", n.pathdir);
  d.text_set("usrlogdir", n.usrlog_dir);
  d.text_set("icondir", n.icondir);
  userdir(d, n.userdir);
  d.text_set("envfile", n.envfile);
  d.text_set("moxopt", n.moxopt);
  d.text_set("kivopt", n.kivopt);
  d.text("indexname", n.indexname);
  d.name("dirindex", n.dirind_ind, _shmc.dirind, sys.dirind_count);
  d.text("options", webstatus_options_text(n.options, n.node_options));
  d.names("errordocument", n.errdoc_ind, 64, _shmc.errdoc, sys.errdoc_count);
  d.text("languageprio", n.language_prio);
  d.names("logging", n.log_ind, 5, _shmc.log, sys.log_count);
  d.name("errorlog", n.errlog_ind, _shmc.log, sys.log_count);
  d.name("syslog", n.syslog_ind, _shmc.log, sys.log_count);
  d.names("filter", n.filter_ind, 64, _shmc.filter, sys.filter_count);
  if (const char *t = node_type_text(n.nodetype)) d.text("nodetype", t);
  if (n.ip == 0xffffffffu) {
    d.text("ip", "");
  } else {
    char buf[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = n.ip;
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    d.text("ip", buf);
  }
  d.text("ipcperm", octal(n.ipcperm));
  d.text("logperm", octal(n.logperm));
  d.num("listenbacklog", n.listenbacklog);
  // The IPC receive probes read a Unix-domain socket, as their send counterparts do: these
  // buffers belong to the local links, not to TCP.
  d.bufsize("sendbuffersize", n.sendbufsize, AF_INET, SO_SNDBUF);
  d.bufsize("recvbuffersize", n.recvbufsize, AF_INET, SO_RCVBUF);
  d.bufsize("ipcsendbuffersize", n.ipc_sendbufsize, AF_UNIX, SO_SNDBUF);
  d.bufsize("ipcrecvbuffersize", n.ipc_recvbufsize, AF_UNIX, SO_RCVBUF);
  d.bufsize("kivipcsendbuffersize", n.kiv_ipc_sendbufsize, AF_UNIX, SO_SNDBUF);
  d.bufsize("kivipcrecvbuffersize", n.kiv_ipc_recvbufsize, AF_UNIX, SO_RCVBUF);
  d.bufsize("svripcsendbuffersize", n.svr_ipc_sendbufsize, AF_UNIX, SO_SNDBUF);
  d.bufsize("svripcrecvbuffersize", n.svr_ipc_recvbufsize, AF_UNIX, SO_RCVBUF);
  d.text_set("mimetypesconfig", n.mimetypes_conf);
  d.text("defaultmimetype", n.default_mimetype);
  d.text_set("rpafheader", n.rpaf_header);
  d.names("expires", n.expires_ind, 64, _shmc.expires, sys.expires_count);
  d.add("limitrequestbody", json_object_new_double(static_cast<double>(n.limit_reqbody_high) * 4294967296.0 +
                                                   static_cast<uint32_t>(n.limit_reqbody_low)));
  d.num("limitrequestfields", n.limit_reqfields);
  d.num("limitrequestfieldsize", n.limit_reqfieldsize);
  d.num("limitrequestline", n.limit_reqline);
  d.text("servertokens", server_tokens_text(n));
  d.text("serviceorder", n.service_order == 2 ? "ext,uri" : "uri,ext");
  d.num("ipcbaseport", n.ipc_base_port);
  d.num("ipcportrcvtimeout", n.ipc_port_rcvtimeout);
  d.names("tcpgw", n.tcpgw_ind, 1024, _shmc.tcpgw, sys.tcpgw_count);
  if (n.default_charset[0] == 1)
    d.text("defaultcharset", "Off");
  else
    d.text_set("defaultcharset", n.default_charset);
  if (n.zsv_access_ind != -1) d.name("zsvaccessname", n.zsv_access_ind, _shmc.access, sys.access_count);
  d.flag("urlrewrite", n.url_rewrite);
  d.text_set("urlrewriteconfig", n.url_rewrite_config);
  d.flag("useetag", n.use_etag);
  d.flag("terminatecgiuponclientclose", n.terminate_cgi_upon_client_close);
  keepalive_error_codes(d, n.keepalive_error_status_code);
  d.flag("accesslogthroughmox", n.accesslog_through_mox);
  d.num("maxdechunksize", n.max_dechunk_size);
  d.flag("htmlsforbidswebinf", n.htmls_forbids_webinf);
  d.bufsize("pylkivsendsocketbuffersize", n.pylkiv_sndbufsize, AF_UNIX, SO_SNDBUF);
  d.bufsize("pylkivrecvsocketbuffersize", n.pylkiv_rcvbufsize, AF_UNIX, SO_RCVBUF);
  d.flag("useoldserverflowcontrol", n.use_old_server_flowcontrol);
  d.flag("traceaccesslog", n.trace_accesslog);
  d.flag("checkurl", n.check_url);
  if (n.check_url) {
    d.text("checkurlto", n.check_url_to);
    d.text("checkurlfrom", n.check_url_from);
    d.flag("checkurlzsvexcept", n.check_url_zsv_except);
  }
  d.num("ssimaxdepth", n.ssi_max_depth);
  d.text("handleunsolicitedreplyfromserver", n.handle_unsolicited_reply_from_server == 0   ? "Silent drop"
                                             : n.handle_unsolicited_reply_from_server == 1 ? "Drop and close"
                                                                                           : "unknown");
  d.flag("flowcontrolclienttozolt", n.flow_control_client_to_zolt);
  d.flag("flowcontrolcraveltoclient", n.flow_control_cravel_to_client);
  d.flag("forcecachemodificationcheck", n.force_cache_modification_check);
  d.num("moxflushloginterval", n.mox_flush_log_interval);
  d.num("droplogstomoxhiwat", n.drop_logs_mox_hiwat);
  d.num("droplogstomoxlowat", n.drop_logs_mox_lowat);
  d.flag("debugkivmemory", n.debug_kiv_memory);
  d.names("headers", n.headers_ind, 16, _shmc.headers, sys.headers_count);
  d.flag("dosblock", n.dos_block);
  if (n.dos_block) {
    d.num("dosblocktablesize", n.dos_block_table_size);
    d.num("dosblockpagecount", n.dos_block_page_count);
    d.num("dosblockpageinterval", n.dos_block_page_interval);
    d.num("dosblocksitecount", n.dos_block_site_count);
    d.num("dosblocksiteinterval", n.dos_block_site_interval);
    d.num("dosblockperiod", n.dos_block_period);
    white_list(d, n.dos_block_white_list);
  }
  d.flag("forceresponse10", n.force_response_10);
  d.flag("bindipv6only", n.bind_ipv6_only);
  d.num("repeatablereadcountfromserver", n.repeatable_read_cnt_from_svr);
  d.num("repeatablewritecounttoclient", n.repeatable_write_cnt_to_cli);
  d.flag("reuseportflag", n.reuseportflag);
  d.name("diskcache", n.diskcache_ind, _shmc.disk_cache, sys.disk_cache_count);
  d.flag("upperdirrestrict", n.upper_dir_restrict);
  d.num("checkpingtimeoutstatus", n.check_ping_timeout_status);
  d.flag("ignoremissingcolonerr", n.ignore_missing_colon_err);
  d.flag("http2flag", n.http2flag);
}

}  // namespace

std::string webstatus_options_text(int options, int node_options) {
  std::string s = ovcfg_option_groups(options);
  const unsigned no = static_cast<unsigned>(node_options);
  if (!(no & NODE_OPT_STRICT_AUTH_HDR)) append(&s, "StrictAuthorizationHdrFormat");
  if (no & NODE_OPT_IGNORE_EXPECT) append(&s, "IgnoreExpect100Continue");
  if (no & NODE_OPT_INCOMPLETE_REQUEST) append(&s, "ProcessIncompleteRequest");
  return s;
}

json_object *getNodeConfigJson(cli_t *c) {
  webstatus_trace(c, "getNodeConfigJson");
  if (_shmc.node == nullptr || _shmc.sysinfo == nullptr) return nullptr;
  json_object *doc = json_object_new_object();
  if (doc == nullptr) return nullptr;
  node_doc d{json_object_new_object()};
  if (d.obj != nullptr) fill_node(d, *_shmc.node, *_shmc.sysinfo);
  json_object_object_add(doc, "node", d.obj);
  return doc;
}
