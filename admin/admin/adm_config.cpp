// The `config` command: the section table, selection by entry name, the console text and the
// JSON document of the web administration back end.
#include <cstring>
#include <string>

#include "adm_config_sections.h"
#include "korad.h"

namespace {

enum : unsigned {
  S_NAME = 1u,      // the console takes an entry name as word 2
  S_JSNAME = 2u,    // the back end takes one too
  S_EVERY = 4u,     // every entry of that name is printed
  S_SHORT = 8u,     // entries end with one newline, one more after the last
  S_OBJECT = 16u,   // one record: the JSON section holds an object, not an array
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
};

int sys_count(int32_t system_info_t::*m) { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->*m : 0; }

const cfg_section sections[] = {
    {1, "domain", [] { return 1; }, [](int) { return (const char *)_shmc.domain->name; }, cfg_domain, nullptr,
     nullptr, S_OBJECT},
    {2, "node", [] { return 1; }, [](int) { return (const char *)_shmc.node->name; }, cfg_node, nullptr, nullptr,
     S_OBJECT},
    {4, "server", [] { return _shmc.node->svr_count; }, [](int i) { return (const char *)_shmc.svr[i].name; },
     cfg_server, nullptr, "No such svrname: %s\n", S_NAME | S_JSNAME},
    {17, "tcpgw", [] { return sys_count(&system_info_t::tcpgw_count); },
     [](int i) { return (const char *)_shmc.tcpgw[i].name; }, cfg_tcpgw, "No tcpgw is defined\n",
     "No such tcpgwname: %s\n", S_NAME | S_JSNAME},
    {31, "kiv_thread", [] { return sys_count(&system_info_t::kiv_thread_count); },
     [](int i) { return (const char *)_shmc.kiv_thread[i].name; }, cfg_kiv_thread, "There are no THREAD entries\n",
     nullptr, S_SHORT},
    {33, "disk_cache", [] { return sys_count(&system_info_t::disk_cache_count); },
     [](int i) { return (const char *)_shmc.disk_cache[i].name; }, cfg_disk_cache, "DISK_CACHE section is empty\n",
     "No such diskcachesname: %s\n", S_NAME},
    {43, "admin", [] { return sys_count(&system_info_t::admin_count); },
     [](int i) { return (const char *)_shmc.admin[i].name; }, cfg_admin, "There are no ADMIN entries\n", nullptr,
     S_SHORT},
};

const cfg_section *find_section(int code) {
  for (const cfg_section &s : sections)
    if (s.code == code) return &s;
  return nullptr;
}

// The codes of the section options that exist but whose report is not built yet.
bool known_code(int code) {
  return code == 3 || code == 6 || (code >= 15 && code <= 43 && code != 30);
}

int print_section(const cfg_section &s, const char *want) {
  const int count = s.count();
  if (count <= 0) {
    if (s.empty != nullptr) f_printf("%s", s.empty);
    return 1;
  }
  bool found = false;
  for (int i = 0; i < count; i++) {
    if (want != nullptr && (s.flags & S_NAME) && std::strcmp(s.name(i), want) != 0) continue;
    std::string text;
    cfg_emit e(&text, nullptr);
    s.entry(e, i);
    text += (s.flags & S_SHORT) ? "\n" : "\n\n";
    f_printf("%s", text.c_str());
    found = true;
    if (want != nullptr && (s.flags & S_NAME) && !(s.flags & S_EVERY)) break;
  }
  if (s.flags & S_SHORT) f_printf("\n");
  if (!found && s.unknown != nullptr) {
    // The unknown-name texts of the table each take exactly one %s: the name asked for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    f_printf(s.unknown, want);
#pragma GCC diagnostic pop
  }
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
    // STUB(report): the sections not built yet print nothing (issue 49).
    if (known_code(code)) return 1;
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
    if (code >= 0 && known_code(code)) return nullptr;  // STUB(report): not built yet (issue 49)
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
  const int count = s->count();
  for (int i = 0; i < count; i++) {
    if (want != nullptr && std::strcmp(s->name(i), want) != 0) continue;
    json_object *obj = json_object_new_object();
    cfg_emit e(nullptr, obj);
    s->entry(e, i);
    json_object_array_add(arr, obj);
    if (want != nullptr && !(s->flags & S_EVERY)) break;
  }
  return root;
}
