// The plug-in choice for a request: PLUGIN records in order, the first whose PathPrefix covers
// whole segments of the path; a WEBSOCKET record also needs the Upgrade and its UserKey.
#include <cstring>

#include "kiv.h"
#include "kiv_plugin.h"
#include "push/kiv_push.h"
#include "ovstr.h"

bool plugin_prefix_matches(const char *prefix, const char *path) {
  const size_t n = std::strlen(prefix);
  if (n == 0 || std::strncmp(prefix, path, n) != 0) return false;
  return prefix[n - 1] == '/' || path[n] == '/' || path[n] == '\0';
}

int plugin_match_path(const char *path, const char *query, bool upgrade, int *plugini, char *user_id, int size) {
  *plugini = -1;
  if (plugin_nevent == 0) return 0;
  const int n = _shmc.sysinfo != nullptr && _shmc.plugin != nullptr ? _shmc.sysinfo->plugin_count : 0;
  if (n == 0) return 2;
  for (int i = 0; i < n; i++) {
    const plugin_info_t &r = _shmc.plugin[i];
    if (r.path_prefix[0] == '\0') return 0;
    if (!plugin_prefix_matches(r.path_prefix, path != nullptr ? path : "")) continue;
    // A record whose library did not load takes no requests.
    if (plugin_of(i) == nullptr) return 2;
    if (r.type != PLUGIN_TYPE_WEBSOCKET) {
      *plugini = i;
      return 1;
    }
    const char *value = nullptr;
    const int len = upgrade && query != nullptr ? vqms_query_value(query, r.user_key, &value) : -1;
    if (len <= 0) return -1;
    *plugini = i;
    snprintf(user_id, static_cast<size_t>(size), "%s=%.*s", r.user_key, len, value);
    return 1;
  }
  return 2;
}
