// The `config` command: the section table, selection by entry name, the console text and the
// JSON document of the web administration back end.
#include <cstdio>
#include <cstring>
#include <string>

#include "adm_config_sections.h"
#include "korad.h"
#include "ovcfg_precmd.h"
#include "ovlog.h"

namespace {

enum : unsigned {
  S_NAME = 1u,      // the console takes an entry name as word 2
  S_JSNAME = 2u,    // the back end takes one too
  S_EVERY = 4u,     // every entry of that name is printed
  S_SHORT = 8u,     // entries end with one newline, one more after the last
  S_OBJECT = 16u,   // one record: the JSON section holds an object, not an array
  S_SKIPEMPTY = 32u,  // slots with an empty name are not entries (the service table)
  S_EMPTYNAME = 64u,  // an empty section asked for a name also prints the unknown-name text
};

struct cfg_section {
  int code;
  const char *jkey;
  int (*count)();
  const char *(*name)(int i);
  void (*entry)(cfg_emit &e, int i);
  const char *empty;    // console text of an empty section (null: prints nothing)
  const char *unknown;  // console text of an unmatched name (null: prints nothing)
  unsigned flags;
  // Word 2 names a record kind (a logger, a process) rather than an entry: its position, or -1.
  int (*lookup)(const char *word) = nullptr;
  // JSON: the error message of an unmatched name (null: the document with an empty array).
  const char *jerror = nullptr;
};

int sys_count(int32_t system_info_t::*m) { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->*m : 0; }

#define SYS_COUNT(m) [] { return sys_count(&system_info_t::m); }
#define NAME_OF(arr) [](int i) { return (const char *)_shmc.arr[i].name; }

// clang-format off
const cfg_section sections[] = {
    {1, "domain", [] { return 1; }, [](int) { return (const char *)_shmc.domain->name; }, cfg_domain, nullptr,
     nullptr, S_OBJECT},
    {2, "node", [] { return 1; }, [](int) { return (const char *)_shmc.node->name; }, cfg_node, nullptr, nullptr,
     S_OBJECT},
    {3, "svrgroup", [] { return _shmc.node->svg_count; }, NAME_OF(svg), cfg_svrgroup, nullptr,
     "No such svgname: %s\n", S_NAME | S_JSNAME},
    {4, "server", [] { return _shmc.node->svr_count; }, NAME_OF(svr), cfg_server, nullptr,
     "No such svrname: %s\n", S_NAME | S_JSNAME},
    {6, "service", SYS_COUNT(svc_alloc_count), NAME_OF(svc), cfg_service, nullptr,
     "No such service name: %s\n", S_NAME | S_JSNAME | S_SKIPEMPTY},
    {15, "vhost", [] { return _shmc.node->vhost_count; }, NAME_OF(vhost), cfg_vhost, "No vhost is defined\n",
     nullptr, S_NAME | S_JSNAME | S_EVERY},
    {16, "ssl", SYS_COUNT(ssl_count), NAME_OF(ssl), cfg_ssl, "No ssl is defined\n", "No such sslname: %s\n",
     S_NAME | S_JSNAME},
    {17, "tcpgw", SYS_COUNT(tcpgw_count), NAME_OF(tcpgw), cfg_tcpgw, "No tcpgw is defined\n",
     "No such tcpgwname: %s\n", S_NAME | S_JSNAME},
    {18, "uri", SYS_COUNT(uri_count), NAME_OF(uri), cfg_uri, "No uri is defined\n", "No such uriname: %s\n",
     S_NAME | S_JSNAME},
    {19, "alias", SYS_COUNT(alias_count), NAME_OF(alias), cfg_alias, "No alias is defined \n",
     "No such aliasname: %s\n", S_NAME | S_JSNAME},
    {20, "logging", SYS_COUNT(log_count), NAME_OF(log), cfg_logging, "No logging is defined\n",
     "No such logname: %s\n", S_NAME | S_JSNAME},
    {21, "ext", SYS_COUNT(ext_count), NAME_OF(ext), cfg_ext, "No ext is defined\n", "No such extname: %s\n",
     S_NAME | S_JSNAME},
    {22, "directory", SYS_COUNT(dir_count), NAME_OF(dir), cfg_directory, "No directory is defined\n",
     "No such dirname: %s\n", S_NAME | S_JSNAME},
    {23, "reverseproxygroup", SYS_COUNT(reverse_proxy_group_count), NAME_OF(reverse_proxy_group),
     cfg_reverse_proxy_group, "There are no reverse proxy groups\n", "Cannot find reverse proxy group name %s\n",
     S_NAME | S_JSNAME, nullptr, "invalid reverse proxy group name (%s)"},
    {24, "reverseproxy", SYS_COUNT(reverse_proxy_count), NAME_OF(reverse_proxy), cfg_reverse_proxy,
     "There are no reverse proxies\n", "Cannot find reverse proxy name %s\n", S_NAME | S_JSNAME, nullptr,
     "invalid reverse proxy name (%s)"},
    {25, "loglevel", SYS_COUNT(loglevel_count), nullptr, cfg_loglevel, "There are no log levels\n",
     "Invalid logger name %s\n", S_NAME | S_JSNAME | S_SHORT, ovlog_get_logger, "invalid logger name %s"},
    {26, "headers", SYS_COUNT(headers_count), NAME_OF(headers), cfg_headers, "HEADERS section is empty\n",
     "No such headersname: %s\n", S_NAME},
    {27, "access", SYS_COUNT(access_count), NAME_OF(access), cfg_access, "There are no ACCESS entries\n", nullptr,
     S_NAME | S_JSNAME | S_SHORT},
    {28, "preceding_command", SYS_COUNT(preceding_command_count), nullptr, cfg_preceding_command,
     "There are no preceding commands\n", "Invalid process name %s\n", S_NAME | S_SHORT, ovpreceding_get_process},
    {29, "proxyssl", SYS_COUNT(proxy_ssl_count), NAME_OF(proxy_ssl), cfg_proxy_ssl, "No proxy ssl is defined\n",
     "No such proxy ssl name: %s\n", S_NAME | S_JSNAME},
    {31, "kiv_thread", SYS_COUNT(kiv_thread_count), NAME_OF(kiv_thread), cfg_kiv_thread,
     "There are no THREAD entries\n", nullptr, S_SHORT},
    {32, "userlogformat", SYS_COUNT(userlogformat_count), NAME_OF(userlogformat), cfg_userlogformat,
     "no userlogformat is defined\n", "no such userlogformat name : %s\n", S_NAME | S_JSNAME | S_EMPTYNAME},
    {33, "disk_cache", SYS_COUNT(disk_cache_count), NAME_OF(disk_cache), cfg_disk_cache,
     "DISK_CACHE section is empty\n", "No such diskcachesname: %s\n", S_NAME},
    {34, "authent", SYS_COUNT(authent_count), NAME_OF(authent), cfg_authent, "There are no AUTHENT entries\n",
     nullptr, S_SHORT},
    {35, "errordocument", SYS_COUNT(errdoc_count), NAME_OF(errdoc), cfg_errordocument,
     "There are no ERRORDOCUMENT entries\n", nullptr, S_SHORT},
    {36, "expires", SYS_COUNT(expires_count), NAME_OF(expires), cfg_expires, "There are no EXPIRES entries\n",
     nullptr, S_SHORT},
    {37, "dirindex", SYS_COUNT(dirind_count), NAME_OF(dirind), cfg_dirindex, "There are no DIRINDEX entries\n",
     nullptr, S_SHORT},
    {38, "filter", SYS_COUNT(filter_count), NAME_OF(filter), cfg_filter, "There are no FILTER entries\n", nullptr,
     S_SHORT},
    {39, "plugin", SYS_COUNT(plugin_count), NAME_OF(plugin), cfg_plugin, "There are no PLUGIN entries\n", nullptr,
     S_SHORT},
    {40, "apigw", SYS_COUNT(apigw_count), NAME_OF(apigw), cfg_apigw, "There are no APIGW entries\n", nullptr,
     S_SHORT},
    {41, "loghandler", SYS_COUNT(loghandler_count), NAME_OF(loghandler), cfg_loghandler,
     "There are no LOGHANDLER entries\n", nullptr, S_SHORT},
    {42, "ipgroup", SYS_COUNT(ipgroup_count), NAME_OF(ipgroup), cfg_ipgroup, "There are no IPGROUP entries\n",
     nullptr, S_SHORT},
    {43, "admin", SYS_COUNT(admin_count), NAME_OF(admin), cfg_admin, "There are no ADMIN entries\n", nullptr,
     S_SHORT},
};
// clang-format on
#undef SYS_COUNT
#undef NAME_OF

const cfg_section *find_section(int code) {
  for (const cfg_section &s : sections)
    if (s.code == code) return &s;
  return nullptr;
}

// The unknown-name texts of the table each take exactly one %s: the name asked for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void print_unknown(const cfg_section &s, const char *want) { f_printf(s.unknown, want); }
std::string json_error_text(const char *fmt, const char *want) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, want);
  return buf;
}
#pragma GCC diagnostic pop

// The entries the selection word picks, in record order: every entry without a word; the first
// entry of that name (every one for S_EVERY); or the one record a lookup gives (-1 in *bad when
// the word names none).
template <class F>
void select_entries(const cfg_section &s, const char *want, bool by_name, bool *bad, F each) {
  *bad = false;
  const int count = s.count();
  if (want != nullptr && by_name && s.lookup != nullptr) {
    const int k = s.lookup(want);
    if (k < 0 || k >= count) {
      *bad = true;
      return;
    }
    each(k);
    return;
  }
  for (int i = 0; i < count; i++) {
    if ((s.flags & S_SKIPEMPTY) && s.name(i)[0] == '\0') continue;
    if (want != nullptr && by_name && std::strncmp(s.name(i), want, 256) != 0) continue;
    each(i);
    if (want != nullptr && by_name && !(s.flags & S_EVERY)) return;
  }
}

int print_section(const cfg_section &s, const char *want) {
  if (s.count() <= 0) {
    if (s.empty != nullptr) f_printf("%s", s.empty);
    if ((s.flags & S_EMPTYNAME) && want != nullptr) print_unknown(s, want);
    return 1;
  }
  int printed = 0;
  bool bad = false;
  select_entries(s, want, (s.flags & S_NAME) != 0, &bad, [&](int i) {
    std::string text;
    cfg_emit e(&text, nullptr);
    e.seq = printed++;
    s.entry(e, i);
    text += (s.flags & S_SHORT) ? "\n" : "\n\n";
    f_printf("%s", text.c_str());
  });
  if (bad) {
    print_unknown(s, want);
    return -1;
  }
  if (s.flags & S_SHORT) f_printf("\n");
  if (printed == 0 && want != nullptr && s.unknown != nullptr) print_unknown(s, want);
  return 1;
}

const char *my_node_name() { return _shmc.node != nullptr ? _shmc.node->name : ""; }

json_object *error_object(const std::string &message) {
  json_object *root = json_object_new_object();
  json_object_object_add(root, "name", json_object_new_string(my_node_name()));
  json_object *err = json_object_new_object();
  json_object_object_add(err, "code", json_object_new_int(400));
  json_object_object_add(err, "message", json_object_new_string(("Bad request: " + message).c_str()));
  json_object_object_add(root, "error", err);
  return root;
}

}  // namespace

int cmd_config(int argc, char **argv, const char *usage) {
  const int code = parse_cmdargs(argc, argv);
  if (code < 0) {
    f_printf("%s", usage);
    return -1;
  }
  if (code == 11 || code == 12) return 1;
  const cfg_section *s = find_section(code);
  if (s == nullptr) {
    f_printf("Unknown option: %s\n", argv[1]);
    f_printf("%s", usage);
    return 1;
  }
  if (_shmc.node == nullptr || _shmc.domain == nullptr) return 1;
  return print_section(*s, argc > 2 ? argv[2] : nullptr);
}

json_object *cfg_json_build(int argc, char **argv, int *rc) {
  *rc = 1;
  if (argc < 2) return error_object(std::string("no option is given for ") + argv[0] + " command");
  // The option words are the console's; its messages are not part of a document.
  const int code = adm_option_code(argv[1]);
  if (code == 11 || code == 12) return nullptr;
  const cfg_section *s = code < 0 ? nullptr : find_section(code);
  if (s == nullptr) {
    // The words of the other commands (-p, -c, ...) have no configuration document.
    return error_object(std::string("unknown config command option (") + argv[1] + ")");
  }
  json_object *root = json_object_new_object();
  json_object *data = json_object_new_object();
  json_object_object_add(root, "name", json_object_new_string(my_node_name()));
  json_object_object_add(root, "data", data);
  if (_shmc.node == nullptr || _shmc.domain == nullptr) return root;
  const char *want = argc > 2 && (s->flags & S_JSNAME) ? argv[2] : nullptr;
  if (s->flags & S_OBJECT) {
    json_object *obj = json_object_new_object();
    cfg_emit e(nullptr, obj);
    s->entry(e, 0);
    json_object_object_add(data, s->jkey, obj);
    return root;
  }
  json_object *arr = json_object_new_array();
  json_object_object_add(data, s->jkey, arr);
  bool bad = false;
  int found = 0;
  select_entries(*s, want, want != nullptr, &bad, [&](int i) {
    json_object *obj = json_object_new_object();
    cfg_emit e(nullptr, obj);
    e.seq = found++;
    s->entry(e, i);
    json_object_array_add(arr, obj);
  });
  if ((bad || found == 0) && want != nullptr && s->jerror != nullptr) {
    json_object_put(root);
    *rc = s->lookup != nullptr ? -1 : 1;
    return error_object(json_error_text(s->jerror, want));
  }
  return root;
}
