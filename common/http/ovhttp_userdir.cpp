// User directories: "/~user/rest" mapped through a UserDir setting to a path, or to a URL the
// client is sent to. Shared by the static server and the script servers.
#include <pwd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ovconfig.h"
#include "ovescape.h"
#include "ovhttp_map.h"

namespace {

// Turns a "/~user/rest" uri into a file path or a redirect URL. ov_userdir_setting picks the
// vhost's or node's setting, and ov_userdir_map checks the user against its lists, then tries the
// setting's words in turn until one gives a usable result. Home directories come through the
// replaceable pointer ov_userdir_home.
enum { USERDIR_NAME_MAX = 255, USERDIR_PATH_MAX = 255 };

// The result points into per-thread storage that the next call on the same thread overwrites, so
// copy it at once. Null covers both an unknown user and a failed lookup.
const char *passwd_home(const char *user) {
  // getpwnam_r: the handler's event loop is not the only thread of its process.
  static thread_local char buf[4096];
  static thread_local passwd pw;
  passwd *found = nullptr;
  if (getpwnam_r(user, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return nullptr;
  return found->pw_dir;
}

// A name in a list of consecutive NUL-terminated names ended by an empty one.
bool listed(const char *list, size_t room, const std::string &name) {
  for (size_t at = 0; at < room && list[at] != '\0';) {
    const size_t n = strnlen(list + at, room - at);
    if (name.compare(0, std::string::npos, list + at, n) == 0) return true;
    at += n + 1;
  }
  return false;
}

}  // namespace

const char *(*ov_userdir_home)(const char *user) = passwd_home;

const userdir_info_t *ov_userdir_setting(int vhosti) {
  if (_shmc.node == nullptr) return nullptr;
  if (vhosti >= 0 && vhosti < _shmc.node->vhost_count && _shmc.vhost != nullptr) return &_shmc.vhost[vhosti].userdir;
  return &_shmc.node->userdir;
}

int ov_userdir_map(const userdir_info_t *ud, const char *uri, char *out, int out_size, std::string *url) {
  if (ud == nullptr || ud->userdir[0] == '\0' || std::strncmp(uri, "/~", 2) != 0) return 0;
  const char *name_at = uri + 2;
  const char *slash = std::strchr(name_at, '/');
  const std::string user(name_at, slash != nullptr ? static_cast<size_t>(slash - name_at) : std::strlen(name_at));
  // "." and ".." would act as path steps rather than names once placed in a path.
  if (user.empty() || user == "." || user == ".." || user.size() > USERDIR_NAME_MAX) return 0;
  // Tested before the enabled list, so a user on both lists stays disabled.
  if (listed(ud->disabled_users, sizeof ud->disabled_users, user)) return 0;
  if (ud->globally_disabled && !listed(ud->enabled_users, sizeof ud->enabled_users, user)) return 0;
  // The remainder starts at the last of the slashes after the name.
  const char *rest = "";
  int consumed = static_cast<int>(std::strlen(uri));
  if (slash != nullptr) {
    const char *last = slash;
    while (last[1] == '/') ++last;
    rest = last;
    consumed = static_cast<int>(last - uri) + 1;
  }

  // The extra byte leaves room for a terminator when the setting fills its whole array.
  char words[sizeof ud->userdir + 1];
  std::snprintf(words, sizeof words, "%.*s", static_cast<int>(sizeof ud->userdir), ud->userdir);
  const char *cursor = words;
  std::string chosen;
  bool have = false;
  for (;;) {
    const char *w = getword_conf(&cursor);
    if (w == nullptr || w[0] == '\0') break;
    const std::string word(w);
    const bool last_word = *cursor == '\0';
    std::string path;
    const size_t star = word.find('*');
    const std::string suffix = star != std::string::npos ? word.substr(star + 1) : word;
    if (suffix.empty() || suffix[0] == '/') {
      if (star == std::string::npos) {
        path = word + "/" + user;
      } else {
        const std::string prefix = word.substr(0, star);
        if (prefix.find(':') != std::string::npos) {
          *url = prefix + user + suffix + rest;
          return -1;
        }
        path = prefix + user + suffix;
      }
    } else if (word.find(':') != std::string::npos) {
      *url = word + "/" + user + rest;
      return -1;
    } else if (const char *home = ov_userdir_home(user.c_str()); home != nullptr) {
      path = std::string(home) + "/" + word;
    }
    if (path.size() > USERDIR_PATH_MAX) path.clear();
    if (path.empty()) continue;
    struct stat st;
    // The last word is taken without checking that it exists; earlier ones must pass stat, or the
    // next word is tried.
    if (last_word || stat(path.c_str(), &st) == 0) {
      chosen = path;
      have = true;
      break;
    }
  }
  if (!have) return 0;
  if (slash != nullptr) chosen += "/";
  // The extra one counts the terminating NUL.
  if (chosen.size() + 1 > static_cast<size_t>(out_size)) return 0;
  std::memcpy(out, chosen.c_str(), chosen.size() + 1);
  return consumed;
}
