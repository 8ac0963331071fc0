// Process-level services: type tables, the node's environment file, daemon start, user switch,
// core dumps, signal handlers, argument vectors, directories and descriptor flags.
#include "ovproc.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovstr.h"

// ---------------------------------------------------------------------------------------------
// Type tables

const svrtype_s _svrtype_tab[] = {
    //  svrtype  name       progname        needprog bootsys
    {1,     "HTML",    "htmls",        1, 1},
    {2,     "CGI",     "cravel",       1, 1},
    {4,     "SSI",     "vold",         1, 1},
    {8,     "PHP",     "tefa",         1, 1},
    {16,    "ZSV",     "zsvs",         1, 1},
    {4096,  "QSP",     "qsps",         1, 1},
    {8192,  "RPROXY",  "reverseproxy", 1, 1},
    {256,   "WEBSTD",  "",             0, 0},
    {32,    "FILTER",  "filters",      1, 1},
    {64,    "PYTHON",  "pythons",      1, 1},
    {0,     "UNKNOWN", "unknown",      0, 0},
};

const plugin_type_s _plugin_type_tab[] = {
    {0,  "APIGW"},
    {1,  "WEBSOCKET"},
    {-1, "UNKNOWN"},
};

const loghandler_protocol_s _loghandler_protocol_tab[] = {
    {1, "http"},
    {2, "https"},
    {4, "PlexoLoader"},
    {0, "Unknown"},
};

int _daemon = 0;
int _ovcoredump = 0;
char ovcoredump_dir[256] = "";

int _get_ind_by_svrtype(int svrtype) {
  for (int i = 0; _svrtype_tab[i].svrtype != 0; ++i)
    if (_svrtype_tab[i].svrtype == svrtype) return i;
  return -1;
}

const char *_get_svrtype_name(int svrtype) {
  int i = _get_ind_by_svrtype(svrtype);
  return i < 0 ? "UNKNOWN" : _svrtype_tab[i].name;
}

int _get_svrtype_by_name(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; _svrtype_tab[i].svrtype != 0; ++i)
    if (strcasecmp(_svrtype_tab[i].name, name) == 0) return _svrtype_tab[i].svrtype;
  return -1;
}

const char *_get_plugin_type_name(int type) {
  for (int i = 0; _plugin_type_tab[i].type != -1; ++i)
    if (_plugin_type_tab[i].type == type) return _plugin_type_tab[i].name;
  return "UNKNOWN";
}

int _get_plugin_type_by_name(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; _plugin_type_tab[i].type != -1; ++i)
    if (strcasecmp(_plugin_type_tab[i].name, name) == 0) return _plugin_type_tab[i].type;
  return -1;
}

const char *_get_loghandler_protocol_name(int protocol) {
  for (int i = 0; _loghandler_protocol_tab[i].protocol != 0; ++i)
    if (_loghandler_protocol_tab[i].protocol == protocol) return _loghandler_protocol_tab[i].name;
  return "UNKNOWN";
}

int _get_loghandler_protocol_by_name(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; _loghandler_protocol_tab[i].protocol != 0; ++i)
    if (strcasecmp(_loghandler_protocol_tab[i].name, name) == 0) return _loghandler_protocol_tab[i].protocol;
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Environment file

namespace {

constexpr size_t ENV_LINE_MAX = 1023;

// White space and name characters of the C locale.
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Outcome of one NAME=VALUE line: the text to put into the environment, or the code of the
// message that rejects the line.
enum class EnvParse { ok, ref_before_eq, no_braces, two_eq, no_eq };

// The line's text ends at the first white space. After the "=" a reference "$NAME", "$(NAME)"
// or "${NAME}" (also written "\$...") is replaced by the variable's value and ends the text.
EnvParse parse_env_assignment(std::string_view text, std::string *out) {
  out->clear();
  bool seen_eq = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    bool ref = (c == '$') || (c == '\\' && i + 1 < text.size() && text[i + 1] == '$');
    if (ref) {
      if (!seen_eq) return EnvParse::ref_before_eq;
      i += (c == '\\') ? 2 : 1;
      std::string name;
      if (i < text.size() && (text[i] == '(' || text[i] == '{')) {
        // Either closing bracket closes either opening one.
        size_t close = text.find_first_of(")}", i + 1);
        if (close == std::string_view::npos) return EnvParse::no_braces;
        name.assign(text.substr(i + 1, close - i - 1));
      } else {
        size_t j = i;
        while (j < text.size() && is_name_char(text[j])) ++j;
        if (j < text.size() && (text[j] == ')' || text[j] == '}')) return EnvParse::no_braces;
        name.assign(text.substr(i, j - i));
      }
      const char *value = name.empty() ? nullptr : std::getenv(name.c_str());
      if (value != nullptr) out->append(value);
      return EnvParse::ok;
    }
    if (c == '=') {
      if (seen_eq) return EnvParse::two_eq;
      seen_eq = true;
    }
    out->push_back(c);
    ++i;
  }
  return seen_eq ? EnvParse::ok : EnvParse::no_eq;
}

struct FileCloser {
  FILE *fp;
  ~FileCloser() {
    if (fp != nullptr) std::fclose(fp);
  }
};

}  // namespace

int _each_orvaneenv(const char *file, const char *label, bool log,
                    const std::function<int(const std::string &)> &take) {
  FILE *fp = (file != nullptr) ? std::fopen(file, "r") : nullptr;
  if (fp == nullptr) {
    if (log)
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00024] Failed to open Orvane environment file. file name=%s",
                  file != nullptr ? file : "(null)");
    return -1;
  }
  FileCloser closer{fp};
  const auto warn = [log](const char *text) {
    if (log) ovlog(_orvane_my_logger, OVLOG_WARN, "%s", text);
  };

  bool applying = true;
  int taken = 0;
  std::string line;
  std::string assignment;
  for (;;) {
    // Read one whole line; a line longer than the limit is cut there and its rest is dropped,
    // so that the rest is never taken for a line of its own.
    line.clear();
    int ch;
    bool got = false;
    while ((ch = std::fgetc(fp)) != EOF) {
      got = true;
      if (ch == '\n') break;
      if (line.size() < ENV_LINE_MAX) line.push_back(static_cast<char>(ch));
    }
    if (!got) break;

    size_t b = 0;
    while (b < line.size() && is_blank(line[b])) ++b;
    if (b == line.size()) continue;
    char first = line[b];
    if (first == '#' || first == '/' || first == ';' || first == '!') continue;

    if (first == '[') {
      size_t close = line.find(']', b + 1);
      if (close == std::string::npos) {
        warn("[COM-00019] Invalid environment variable. Label missing ].");
        continue;
      }
      std::string_view part(line.data() + b + 1, close - b - 1);
      applying = part.empty() || (label != nullptr && part == label);
      continue;
    }

    size_t e = b;
    while (e < line.size() && !is_blank(line[e])) ++e;
    switch (parse_env_assignment(std::string_view(line.data() + b, e - b), &assignment)) {
      case EnvParse::ok:
        break;
      case EnvParse::ref_before_eq:
        warn("[COM-00020] Invalid environment variable. $ or \\$ met without =.");
        continue;
      case EnvParse::no_braces:
        warn("[COM-00021] Invalid environment variable. No surrounding braces.");
        continue;
      case EnvParse::two_eq:
        warn("[COM-00022] Invalid environment variable. Two ='s.");
        continue;
      case EnvParse::no_eq:
        warn("[COM-00023] Invalid environment variable. No =.");
        continue;
    }
    if (!applying) continue;

    // An expansion may make the text longer than a line may be; it is cut to the limit.
    if (assignment.size() > ENV_LINE_MAX) assignment.resize(ENV_LINE_MAX);
    if (const int r = take(assignment); r < 0) return r;
    ++taken;
  }
  return taken;
}

int _set_orvaneenv(const char *file, const char *label) {
  const int r = _each_orvaneenv(file, label, true, [](const std::string &assignment) {
    size_t size = assignment.size() + 1;
    ov_owned<char> owned(static_cast<char *>(OVMEM_ALLOC(size, "env", OVMEM_GENERAL)));
    char *env = owned.get();
    if (env == nullptr) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d common.c:1897",
                  static_cast<int>(size));
      return -1;
    }
    std::memcpy(env, assignment.c_str(), size);
    // putenv keeps the block itself: it stays allocated for the life of the process.
    if (putenv(env) != 0) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00026] putenv failed. string=%s ", env);
      return -1;
    }
    (void)owned.release();
    return 1;
  });
  return r > 0 ? 1 : -1;
}

ssize_t ov_append_whole(int fd, const void *buf, size_t len, ssize_t (*write_fn)(int, const void *, size_t)) {
  struct stat st{};
  const off_t start = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
  const char *p = static_cast<const char *>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t w = write_fn(fd, p + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    const int err = w == 0 ? EIO : errno;
    // Only our own bytes are taken back: a size other than ours means another writer came in.
    if (done > 0 && start >= 0 && fstat(fd, &st) == 0 && st.st_size == start + static_cast<off_t>(done) &&
        ftruncate(fd, start) != 0) {
      // The torn record stays; nothing more can be done about it here.
    }
    errno = err;
    return -1;
  }
  return static_cast<ssize_t>(len);
}

// ---------------------------------------------------------------------------------------------
// Daemon, console, waiting, identity

int _daemon_init() {
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) _exit(0);

  setsid();
  _orvane_detach_console(stdin);
  _orvane_detach_console(stdout);
  _orvane_detach_console(stderr);
  if (chdir("/tmp") != 0) {
    // The daemon runs on in its start directory; nothing depends on /tmp being there.
  }
  // The file-creation mask is left as inherited: a mask of 0 would make every file and socket
  // the daemon creates writable by everyone.
  _daemon = 1;
  return 0;
}

int _orvane_detach_console(FILE *stream) {
  if (stream == stdin) {
    if (std::freopen("/dev/null", "r", stdin) == nullptr) return 0;
  } else if (stream == stdout || stream == stderr) {
    if (std::freopen("/dev/null", "w", stream) == nullptr) return 0;
  }
  return 0;
}

int _orvane_real_wait(int sec) {
  if (sec <= 0) return 0;
  // A signal may cut a sleep short; the elapsed time, not the number of sleeps, decides.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const long long limit_ns = static_cast<long long>(sec) * 1000000000LL;
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long elapsed = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
    if (elapsed >= limit_ns) return 0;
    long long left = limit_ns - elapsed;
    if (left > 1000000000LL) left = 1000000000LL;
    timespec step{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
    nanosleep(&step, nullptr);
  }
}

namespace {

size_t name_buffer_size(int which) {
  long n = sysconf(which);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

bool lookup_group(const char *name, gid_t *gid) {
  std::vector<char> buf(name_buffer_size(_SC_GETGR_R_SIZE_MAX));
  group gr{};
  group *res = nullptr;
  for (;;) {
    int rc = getgrnam_r(name, &gr, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return false;
    *gid = gr.gr_gid;
    return true;
  }
}

bool lookup_user(const char *name, uid_t *uid, gid_t *gid) {
  std::vector<char> buf(name_buffer_size(_SC_GETPW_R_SIZE_MAX));
  passwd pw{};
  passwd *res = nullptr;
  for (;;) {
    int rc = getpwnam_r(name, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return false;
    *uid = pw.pw_uid;
    *gid = pw.pw_gid;
    return true;
  }
}

}  // namespace

int _set_id(const char *user, const char *group) {
  bool want_group = group != nullptr && *group != '\0';
  bool want_user = user != nullptr && *user != '\0';

  // Both names are resolved before anything changes, so that a bad name leaves the process as
  // it was.
  gid_t gid = 0;
  if (want_group && !lookup_group(group, &gid)) return -2;
  uid_t uid = 0;
  gid_t user_gid = 0;
  if (want_user && !lookup_user(user, &uid, &user_gid)) return -1;

  // A privileged process must not carry its own supplementary groups (root's among them) into
  // the new identity: it takes the target user's groups, or none when only a group is named.
  // An unprivileged process has no other groups to shed and could not change them.
  if (geteuid() == 0 && (want_user || want_group)) {
    if (want_user) {
      if (initgroups(user, want_group ? gid : user_gid) != 0) return -2;
    } else if (setgroups(0, nullptr) != 0) {
      return -2;
    }
  }
  if (want_group && setgid(gid) != 0) return -2;
  if (want_user && setuid(uid) != 0) return -1;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Core dumps and signals

void _ovset_coredumpdir() {
  _ovcoredump = 0;
  ovcoredump_dir[0] = '\0';
  const char *dir = std::getenv("ORVANEDIR");
  if (dir != nullptr && *dir != '\0') {
    size_t len = std::strlen(dir);
    bool slash = dir[len - 1] == '/';
    static constexpr char sub[] = "log/syslog";
    if (len + (slash ? 0 : 1) + sizeof(sub) - 1 < sizeof(ovcoredump_dir)) {
      char *end = _cpystrn(ovcoredump_dir, dir, sizeof(ovcoredump_dir));
      if (!slash) end = _cpystrn(end, "/", sizeof(ovcoredump_dir) - (end - ovcoredump_dir));
      _cpystrn(end, sub, sizeof(ovcoredump_dir) - (end - ovcoredump_dir));
    }
  }
  rlimit rl{};
  if (getrlimit(RLIMIT_CORE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_CORE, &rl);
  }
}

int _ovsig_coredump(int sig) {
  if (_ovcoredump != 0 || ovcoredump_dir[0] == '\0') return _ovcoredump;
  // The default action writes the core file into the working directory once the handler that
  // called us returns.
  if (chdir(ovcoredump_dir) != 0) {
    // The core file then lands in the current directory; the dump itself still matters more.
  }
  signal(sig, SIG_DFL);
  int rc = kill(getpid(), sig);
  _ovcoredump = 1;
  return rc;
}

ov_sighandler_t _orvane_register_signal(int signo, ov_sighandler_t handler) {
  sigset_t set;
  sigemptyset(&set);
  if (sigaddset(&set, signo) != 0) return SIG_ERR;
  if (sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) return SIG_ERR;

  struct sigaction act{};
  struct sigaction old{};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  // Interrupted system calls return EINTR instead of restarting, so that main loops see the
  // signal at once.
  act.sa_flags = 0x20000000;  // SA_INTERRUPT
  if (sigaction(signo, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

// ---------------------------------------------------------------------------------------------
// Argument vectors

char **_build_argv_argc(const char *text, int *argc) {
  if (text == nullptr) text = "";
  size_t len = std::strlen(text);

  int count = 0;
  for (const char *p = text; *p != '\0';) {
    while (*p != '\0' && is_blank(*p)) ++p;
    if (*p == '\0') break;
    ++count;
    while (*p != '\0' && !is_blank(*p)) ++p;
  }

  size_t ptrs = (static_cast<size_t>(count) + 5) * sizeof(char *);
  size_t textsize = len + 10;
  char **argv = static_cast<char **>(OVMEM_ALLOC(ptrs + textsize, "argv", OVMEM_GENERAL));
  if (argv == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d common.c:1449",
                static_cast<int>(textsize));
    ovlog_quit();
  }
  char *copy = reinterpret_cast<char *>(argv) + ptrs;
  std::memcpy(copy, text, len + 1);

  int n = 0;
  for (char *p = copy; *p != '\0';) {
    while (*p != '\0' && is_blank(*p)) ++p;
    if (*p == '\0') break;
    argv[n++] = p;
    while (*p != '\0' && !is_blank(*p)) ++p;
    if (*p != '\0') *p++ = '\0';
  }
  argv[n] = nullptr;
  if (argc != nullptr) *argc = count;
  return argv;
}

char **_build_argv(const char *name, const char *args) {
  if (name == nullptr) return nullptr;
  size_t nlen = std::strlen(name);
  size_t alen = (args != nullptr) ? std::strlen(args) : 0;
  size_t size = nlen + 1 + alen + 1;
  const ov_owned<char> text(static_cast<char *>(OVMEM_ALLOC(size, "_build_argv", OVMEM_GENERAL)));
  char *buf = text.get();
  if (buf == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d common.c:1359",
                static_cast<int>(size));
    return nullptr;
  }
  char *end = _cpystrn(buf, name, size);
  if (args != nullptr) {
    end = _cpystrn(end, " ", size - (end - buf));
    _cpystrn(end, args, size - (end - buf));
  }
  ovlog_trace("_build_argv: buf=[%s] \n", buf);
  int argc = 0;
  return _build_argv_argc(buf, &argc);  // the vector holds a copy of the text
}

void free_argv(char **argv) {
  if (argv != nullptr) OVMEM_FREE(argv);
}

char *_make_string_from_argv(int argc, char **argv) {
  if (argv == nullptr || argc < 0) return nullptr;
  int n = 0;
  size_t size = 1;
  for (; n < argc && argv[n] != nullptr; ++n) size += std::strlen(argv[n]) + 1;
  char *text = static_cast<char *>(OVMEM_ALLOC(size, "argv string", OVMEM_GENERAL));
  if (text == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d common.c:1395",
                static_cast<int>(size));
    return nullptr;
  }
  char *end = text;
  *end = '\0';
  for (int i = 0; i < n; ++i) {
    end = _cpystrn(end, argv[i], size - (end - text));
    end = _cpystrn(end, " ", size - (end - text));
  }
  return text;
}

int _ovget_argc_from_argv(char **argv) {
  if (argv == nullptr) return 0;
  int n = 0;
  while (argv[n] != nullptr) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Directories and paths

namespace {

bool is_dir(const char *path) {
  struct stat st{};
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int _orvane_create_dir(const char *path, mode_t mode) {
  if (path == nullptr || *path == '\0') return -1;
  if (mkdir(path, mode) == 0) return 0;
  // A file of that name is not the directory the caller asked for.
  if (errno == EEXIST) return is_dir(path) ? 0 : -1;
  if (errno != ENOENT) return -1;

  char buf[256];
  size_t len = std::strlen(path);
  if (len > 255) return -1;
  std::memcpy(buf, path, len + 1);
  while (len > 1 && buf[len - 1] == '/') buf[--len] = '\0';

  // Create the missing parents from the top of the path downwards.
  for (size_t i = 1; i < len; ++i) {
    if (buf[i] != '/') continue;
    if (buf[i - 1] == '/') continue;
    buf[i] = '\0';
    if (mkdir(buf, mode) != 0 && !(errno == EEXIST && is_dir(buf))) return -1;
    buf[i] = '/';
  }
  if (mkdir(buf, mode) != 0 && !(errno == EEXIST && is_dir(buf))) return -1;
  return 0;
}

char *_orvane_path_prefix(const char *path) {
  static char prefix[256];
  if (path == nullptr || *path == '\0') return nullptr;
  const char *sep = std::strrchr(path, '/');
  if (sep == nullptr) sep = std::strrchr(path, '\\');
  if (sep == nullptr) return nullptr;
  size_t len = static_cast<size_t>(sep - path) + 1;
  if (len > 255) return nullptr;
  std::memcpy(prefix, path, len);
  prefix[len] = '\0';
  return prefix;
}

// ---------------------------------------------------------------------------------------------
// Descriptor flags

int _ovset_fd(int fd, int val) {
  if (val != 1) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00016] Unsupported fcntl(F_SETFD) value. value=%d common.c:594", val);
    return -1;
  }
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00017] fcntl(F_SETFD) failed. value=%d common.c:601", val);
    return -1;
  }
  return 1;
}

int _ovset_fl(int fd, int flags) {
  int val = fcntl(fd, F_GETFL, 0);
  if (val < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00013] fcntl(F_GETFL) failed. code=%d common.c:548", val);
    return -1;
  }
  val |= flags;
  if (fcntl(fd, F_SETFL, val) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00014] Set fcntl(F_SETFL) failed. code=%d common.c:557", val);
    return -1;
  }
  return 1;
}

int _ovclr_fl(int fd, int flags) {
  int val = fcntl(fd, F_GETFL, 0);
  if (val < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00013] fcntl(F_GETFL) failed. code=%d common.c:572", val);
    return -1;
  }
  val &= ~flags;
  if (fcntl(fd, F_SETFL, val) < 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00015] Clear fcntl(F_SETFL) failed. flag=%d common.c:581", val);
    return -1;
  }
  return 1;
}

int _ovvalid_fd(int fd) {
  if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) return 0;
  return 1;
}
