// Lookups of configuration records in the attached image: by name or number, through the
// service hash table, by wildcard pattern, and the program path and argument vector with which
// a server process is started. Every search is linear over the node's records except the
// service table; names compare exactly.
#include "ovcfg_lookup.h"

#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "ovconfig.h"
#include "ovfnmatch.h"
#include "ovlog.h"
#include "ovproc.h"
#include "ovshm_attach.h"
#include "ovstr.h"

// Reads the tables reached through _shmc and answers with a row index, a number or a pointer to a
// name that stays in the attached image, so nothing returned by a lookup is the caller's to free.
// Lookups by name share find_by_name and those by pattern share find_by_pattern, while services
// are also found by probing from their hash. The start-up functions join a server's row, its
// group's row and its type's row into a program path and an argument vector. The rest works on the
// caller's strings and bit masks alone.
unsigned int _clid_hash_mask = 0;

namespace {

// Index of the server-process row of PRECEDING_COMMAND.
constexpr int PRECEDING_SVR = 3;
constexpr const char WORKERTHREAD[] = "workerthread";

// A fixed-width name of a record, up to its NUL or its width.
template <size_t N>
std::string_view field(const char (&name)[N]) {
  // strnlen stops at the field's width, so a name that fills it is not read past its end. The view
  // borrows the record's memory.
  return std::string_view(name, strnlen(name, N));
}

template <size_t N>
bool name_is(const char (&name)[N], const char *wanted) {
  // The null test has to come first, since a string_view cannot be built from a null pointer. A
  // wanted name longer than the field never matches, because the lengths differ.
  return wanted != nullptr && field(name) == std::string_view(wanted);
}

int sum_of(const char *s) {
  // Bytes from 0x80 up count as negative whatever the platform's plain char is: 0xE9 adds -23.
  // Order does not matter, so "AB" and "BA" both give 131 and collide.
  int sum = 0;
  if (s != nullptr)
    for (; *s != '\0'; ++s) sum += (signed char)*s;
  return sum;
}

// A count is 0 while its block is not attached, which makes the loops below run zero times.
int32_t node_count(int32_t node_info_t::*count) {
  return _shmc.node != nullptr ? _shmc.node->*count : 0;
}
int32_t sys_count(int32_t system_info_t::*count) {
  return _shmc.sysinfo != nullptr ? _shmc.sysinfo->*count : 0;
}

// Slots of the service table a walk may visit: the domain's maxsvc, never beyond the table.
int svc_slots() {
  const int alloc = sys_count(&system_info_t::svc_alloc_count);
  if (_shmc.svc == nullptr || alloc <= 0) return 0;
  // With 1024 slots allocated and maxsvc 600 the walk covers 600; a negative maxsvc is ignored and
  // all 1024 are walked.
  if (_shmc.domain != nullptr && _shmc.domain->maxsvc >= 0 && _shmc.domain->maxsvc < alloc)
    return _shmc.domain->maxsvc;
  return alloc;
}

// First record at or after start whose name matches pattern as a path name.
template <typename T>
int find_by_pattern(const T *records, int count, const char *pattern, int start, const char **name) {
  if (records == nullptr || pattern == nullptr) return -1;
  // To go on after a hit, pass the returned index plus one as start; a negative start means the
  // beginning.
  for (int i = start < 0 ? 0 : start; i < count; ++i) {
    // A bounded copy: a name that fills its whole field has no NUL of its own.
    std::string text(field(records[i].name));
    if (_match_wc(text.c_str(), pattern)) {
      // The caller gets the record's own field, because text is destroyed at the end of this pass.
      if (name != nullptr) *name = records[i].name;
      return i;
    }
  }
  return -1;
}

template <typename T>
int find_by_name(const T *records, int count, const char *wanted) {
  if (records == nullptr || wanted == nullptr) return -1;
  // With duplicate names the lowest index wins.
  for (int i = 0; i < count; ++i)
    if (name_is(records[i].name, wanted)) return i;
  return -1;
}

// The cast matters: isalnum is undefined for a negative char.
bool is_word_char(char c) { return std::isalnum((unsigned char)c) || c == '-' || c == '_'; }

}  // namespace

// The sum may be negative; as unsigned it can be masked with a defined result.
int _svc_hash(const char *svc) { return (int)((unsigned)sum_of(svc) & _svc_hash_mask); }

// The mask starts at 0, so every id hashes to 0 until it is set.
int _clid_hash(const char *id) { return (int)((unsigned)sum_of(id) & _clid_hash_mask); }

int _hash2(const char *s) {
  unsigned int h = 0;
  if (s != nullptr) {
    for (; *s != '\0'; ++s) {
      h = (h << 4) + (unsigned int)(int)(signed char)*s;
      const unsigned int g = h & 0xf0000000u;
      // Clears the top four bits after folding them into bits 4 to 7, so the next shift by four
      // loses nothing.
      if (g != 0) h = h ^ g ^ (g >> 24);
    }
  }
  // The result lies in 0 to 210. "AB" gives 65 * 16 + 66 = 1106, and 1106 % 211 = 51; null and ""
  // give 0.
  return (int)(h % 211);
}

int _find_svci_by_svc(const char *svc) {
  const int slots = sys_count(&system_info_t::svc_alloc_count);
  if (_shmc.svc == nullptr || slots <= 0 || svc == nullptr) return -1;
  // Probing uses the whole allocated table, not svc_slots(). With 8 slots and a hash of 14 it
  // visits 6, 7, 0, 1 and so on.
  int i = _svc_hash(svc) % slots;
  // Every probe ends at an empty slot or after one pass over the table.
  for (int probes = 0; probes < slots; ++probes) {
    const svc_info_t &slot = _shmc.svc[i];
    // An empty slot ends the chain, so blanking a slot in the middle of one would hide the names
    // stored after it.
    if (slot.name[0] == '\0') return -1;
    if (name_is(slot.name, svc)) return i;
    i = i + 1 < slots ? i + 1 : 0;
  }
  return -1;
}

int _get_free_svccount() {
  const int slots = sys_count(&system_info_t::svc_alloc_count);
  if (_shmc.svc == nullptr) return 0;
  int free_slots = 0;
  // Counts over all allocated slots, including those beyond maxsvc that the pattern walk leaves
  // out.
  for (int i = 0; i < slots; ++i)
    if (_shmc.svc[i].name[0] == '\0') ++free_slots;
  return free_slots;
}

int _find_svri_by_spri(int spri) {
  const int count = node_count(&node_info_t::svr_count);
  if (_shmc.svr == nullptr) return -1;
  // Both ends of a server's range belong to it: with ranges 0-4 and 5-9, spri 5 gives row 1.
  for (int i = 0; i < count; ++i)
    if (_shmc.svr[i].starti <= spri && spri <= _shmc.svr[i].endi) return i;
  return -1;
}

const char *_get_nodename_by_nodeno(int nodeno) {
  // Here the number is itself the index, unlike virtual host and group numbers, which are compared
  // with each record's no field. The fallback is a string, so the result is never null.
  if (_shmc.node_sysinfo == nullptr || nodeno < 0 || nodeno >= sys_count(&system_info_t::node_count))
    return "UNKNOWN";
  return _shmc.node_sysinfo[nodeno].name;
}

const char *_get_vhostname_by_vhostno(int vhostno) {
  const int count = node_count(&node_info_t::vhost_count);
  if (_shmc.vhost == nullptr) return nullptr;
  for (int i = 0; i < count; ++i)
    if (_shmc.vhost[i].no == vhostno) return _shmc.vhost[i].name;
  return nullptr;
}

const char *_find_svgname_by_svgno(int svgno) {
  const int count = node_count(&node_info_t::svg_count);
  if (_shmc.svg == nullptr) return nullptr;
  for (int i = 0; i < count; ++i)
    if (_shmc.svg[i].no == svgno) return _shmc.svg[i].name;
  return nullptr;
}

int _get_svgi_by_svgname(const char *svgname) {
  return find_by_name(_shmc.svg, node_count(&node_info_t::svg_count), svgname);
}

int _get_svgno_by_svgname(const char *svgname) {
  const int i = _get_svgi_by_svgname(svgname);
  return i < 0 ? -1 : _shmc.svg[i].no;
}

int _get_vhosti_by_name(const char *name) {
  return find_by_name(_shmc.vhost, node_count(&node_info_t::vhost_count), name);
}

int _get_urii_by_name(const char *name) {
  return find_by_name(_shmc.uri, sys_count(&system_info_t::uri_count), name);
}

int _get_tcpgwi_by_name(const char *name) {
  return find_by_name(_shmc.tcpgw, sys_count(&system_info_t::tcpgw_count), name);
}

int _get_svri_by_svrname(const char *svrname) {
  const int i = find_by_name(_shmc.svr, node_count(&node_info_t::svr_count), svrname);
  if (i >= 0) return i;
  // A configured record of this name wins. Otherwise -2 tells this name from an unknown one, and
  // since neither is a row, callers must test for any negative value.
  if (svrname != nullptr && std::strcmp(svrname, WORKERTHREAD) == 0) return -2;
  return -1;
}

int _find_svri_by_svr_svgno(const char *svr, int svgno) {
  if (svr == nullptr || svgno < 0 || _shmc.svr == nullptr) return -1;
  const int count = node_count(&node_info_t::svr_count);
  for (int i = 0; i < count; ++i)
    if (_shmc.svr[i].svgno == svgno && name_is(_shmc.svr[i].name, svr)) return i;
  return -1;
}

int _find_svri_by_svr_svg(const char *svr, const char *svg) {
  // An unknown group arrives as -1, which the callee refuses before it searches.
  return _find_svri_by_svr_svgno(svr, _get_svgno_by_svgname(svg));
}

int _find_tcpgwi_by_tcpgw_pattern(const char *pattern, int start, const char **name) {
  return find_by_pattern(_shmc.tcpgw, sys_count(&system_info_t::tcpgw_count), pattern, start, name);
}

int _find_svci_by_svc_pattern(const char *pattern, int start, const char **name) {
  return find_by_pattern(_shmc.svc, svc_slots(), pattern, start, name);
}

int _find_rpi_by_rp_pattern(const char *pattern, int start, const char **name) {
  return find_by_pattern(_shmc.reverse_proxy, sys_count(&system_info_t::reverse_proxy_count), pattern, start, name);
}

int _find_rpgi_by_rpg_pattern(const char *pattern, int start, const char **name) {
  return find_by_pattern(_shmc.reverse_proxy_group, sys_count(&system_info_t::reverse_proxy_group_count), pattern,
                         start, name);
}

int _find_svri_by_svr_pattern(const char *pattern, int start, const char **name) {
  return find_by_pattern(_shmc.svr, node_count(&node_info_t::svr_count), pattern, start, name);
}

int _get_execname_for_svr(int svrtype, const char *svrname, char *execname) {
  if (execname == nullptr) return -1;
  // Emptied first, so an unknown server type leaves a valid empty string. The buffer must hold
  // OV_EXECNAME_SIZE bytes.
  execname[0] = '\0';
  const int row = _get_ind_by_svrtype(svrtype);
  if (row < 0) return -1;
  const svrtype_s &t = _svrtype_tab[row];
  _cpystrn(execname, t.needprog ? t.progname : (svrname != nullptr ? svrname : ""), OV_EXECNAME_SIZE);
  return 1;
}

int _get_exec_path_argv(int svri, int svgi, char *path, const char *argp, const char **svrname, char ***nargv) {
  if (path == nullptr || svrname == nullptr || nargv == nullptr || _shmc.svr == nullptr || _shmc.svg == nullptr ||
      _shmc.node == nullptr)
    return -1;
  // Both arguments are row indexes, not numbers. Whether the server belongs to that group is not
  // checked here.
  if (svri < 0 || svri >= node_count(&node_info_t::svr_count) || svgi < 0 ||
      svgi >= node_count(&node_info_t::svg_count))
    return -1;
  const svr_info_t &svr = _shmc.svr[svri];
  const svg_info_t &svg = _shmc.svg[svgi];
  const node_info_t &node = *_shmc.node;

  const int row = _get_ind_by_svrtype(svr.svrtype);
  if (row < 0) return -1;
  const svrtype_s &type = _svrtype_tab[row];

  std::string dir;
  if (type.bootsys) {
    // The program name is appended to dir with no separator, so apart from this "bin/" the
    // configured directories must end in a slash themselves.
    dir = std::string(field(node.orvane_dir)) + "bin/";
  } else {
    dir = std::string(field(svg.appdir));
    if (dir.empty()) dir = std::string(field(node.appdir));
  }
  const std::string server(field(svr.name));
  const std::string program = type.needprog ? std::string(type.progname) : server;
  *svrname = type.needprog ? type.progname : svr.name;

  // Server "s1" of group 3 running program "p" gives "p -s s1 -g 3 "; the trailing space keeps
  // argp apart.
  std::string head = program + " -s " + server + " -g " + std::to_string(svg.no) + " ";
  const std::string extra = argp != nullptr ? argp : "";

  std::string exec_path = dir + program;
  std::string first_word;
  std::string args;
  const preceding_command_info_t *pre =
      _shmc.preceding_command != nullptr ? &_shmc.preceding_command[PRECEDING_SVR] : nullptr;
  // The first word of the preceding command becomes the path, and the server's own command line
  // moves into its arguments. With "nice -n 5" the path is "nice" and the arguments begin "-n 5 p
  // -s s1 -g 3".
  if (pre != nullptr && pre->command_entries > 0) {
    const std::string line(field(pre->command[0]));
    const size_t ws = line.find_first_of(" \t");
    first_word = line.substr(0, ws);
    const std::string rest = ws == std::string::npos ? "" : line.substr(ws + 1);
    exec_path = first_word;
    args = rest + " " + head + " " + extra;
  } else {
    args = head + extra;
  }
  // An equal length is refused too, since the copy below needs one more byte for the NUL.
  if (exec_path.size() >= (size_t)OV_EXEC_PATH_SIZE) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00232] Internal error. Program path too long. path=%.64s... ovcfg_lookup.cpp:%d",
          exec_path.c_str(), __LINE__);
    return -1;
  }
  char **argv = first_word.empty() ? _build_argv(args.c_str(), nullptr) : _build_argv(first_word.c_str(), args.c_str());
  if (argv == nullptr) return -1;
  // path and nargv are written only once nothing can fail any more, whereas *svrname may already
  // be set when -1 is returned. The vector passes to the caller.
  std::memcpy(path, exec_path.c_str(), exec_path.size() + 1);
  *nargv = argv;
  return 1;
}

int _orvane_svrname_from_path(char *path, char *svrname) {
  if (path == nullptr || svrname == nullptr || path[0] == '\0') return -1;
  char *base = path;
  for (char *p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  // The name ends at the first dot, not the last: "/a/srv.x.y" gives "srv".
  char *dot = std::strchr(base, '.');
  const size_t len = dot != nullptr ? (size_t)(dot - base) : std::strlen(base);
  // An empty last component or one starting with a dot names nothing.
  if (len == 0) return -1;
  // Cuts the caller's path in place, to "/a/srv" in that case. It must precede the copy, which
  // takes this NUL along as its last byte.
  if (dot != nullptr) *dot = '\0';
  std::memcpy(svrname, base, len + 1);
  return 0;
}

int _orvane_signal_boot(int bootpid) {
  // Only a real process: 0 would signal the whole process group and -1 every process we may
  // signal.
  if (bootpid > 0) kill((pid_t)bootpid, SIGUSR1);
  // The result of kill is not looked at, so 1 does not show that the process exists.
  return 1;
}

int _valid_check_url(const char *url) {
  if (url == nullptr) return 0;
  static const char *const schemes[] = {"http://", "ftp://", "telnet://", "mailto:", "news:"};
  for (const char *scheme : schemes)
    if (std::strncmp(url, scheme, std::strlen(scheme)) == 0) return 1;
  return 0;
}

int _valid_check_email(const char *email) {
  if (email == nullptr || email[0] == '\0') return 0;
  int words = 0, dots = 0;
  bool at_seen = false;
  char prev = '\0';
  for (const char *p = email; *p != '\0'; prev = *p, ++p) {
    const char c = *p;
    if (is_word_char(c)) {
      ++words;
    } else if (c == '@') {
      if (at_seen || words == 0) return 0;
      at_seen = true;
    } else if (c == '.') {
      // Empty labels are refused only after the '@'; "a..b@cd" gets through this test.
      if (at_seen && (prev == '@' || prev == '.')) return 0;
      ++dots;
    } else {
      return 0;
    }
  }
  return (at_seen && dots > 0 && words > 3) ? 1 : 0;
}

void _print_env(char **env) {
  if (env == nullptr) return;
  for (int i = 0; env[i] != nullptr; ++i) std::printf("env[%d]=\"%s\"\n", i, env[i]);
  std::fflush(stdout);
}

int _remove_2slash(char *name) {
  if (name == nullptr) return 1;
  char *out = name;
  for (const char *in = name; *in != '\0'; ++in) {
    if (*in == '/' && out > name && out[-1] == '/') continue;
    *out++ = *in;
  }
  *out = '\0';
  return 1;
}

namespace {

struct bit_name {
  unsigned bit;
  const char *name;
};

// The order of rows is the order of names in the output.
constexpr bit_name kMethodNames[] = {
    {0x1,        "GET"},
    {0x2,        "POST"},
    {0x10,       "PUT"},
    {0x4,        "HEAD"},
    {0x20,       "DELETE"},
    {0x8000000,  "CONNECT"},
    {0x8,        "OPTIONS"},
    {0x40,       "TRACE"},
    {0x10000000, "PATCH"},
    {0x80,       "PROPFIND"},
    {0x100,      "PROPPATCH"},
    {0x200,      "MKCOL"},
    {0x400,      "COPY"},
    {0x800,      "MOVE"},
    {0x1000,     "LOCK"},
    {0x2000,     "UNLOCK"},
};

constexpr bit_name kOptionGroups[] = {
    {0x1,       "HTML"},
    {0x2,       "CGI"},
    {0x4,       "SSI"},
    {0x8000000, "INDEX"},
    {0x8,       "PHP"},
    {0x10,      "ZSV"},
    {0xff00,    "USER"},
    {0xff0000,  "GATEWAY"},
};

// Covers bits 0 to 26, so the INDEX bit, 0x8000000, lies outside it.
constexpr int kAllOptions = 0x7ffffff;

}  // namespace

std::string ovcfg_method_names(int method) {
  std::string s;
  for (const bit_name &b : kMethodNames) {
    // Bits without a row are left out silently: 0x13 gives "GET, POST, PUT", and 0 gives an empty
    // string.
    if ((static_cast<unsigned>(method) & b.bit) != b.bit) continue;
    if (!s.empty()) s += ", ";
    s += b.name;
  }
  return s;
}

std::string ovcfg_option_groups(int options) {
  // Only this exact value reads "ALL"; with the INDEX bit added the groups are listed one by one.
  if (options == kAllOptions) return "ALL";
  std::string s;
  for (const bit_name &b : kOptionGroups) {
    // One bit of a group is enough, as USER and GATEWAY span eight bits each: 0x0300 gives "USER".
    if ((static_cast<unsigned>(options) & b.bit) == 0) continue;
    if (!s.empty()) s += ", ";
    s += b.name;
  }
  return s;
}
