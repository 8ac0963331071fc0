// The disk-cache background thread: every configured disk-cache tree is walked once at start and
// again each RefreshTime seconds.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "kiv.h"
#include "kiv_thread.h"
#include "kiv_thread_steps.h"
#include "ovconfig.h"
#include "ovlog.h"

namespace {

// The walk of one tree, as the cache area placed it in the task table.
void walk(const char *cacheroot, const char *docroot) {
  if (wtask_steps.disk_cache_walk != nullptr) wtask_steps.disk_cache_walk(cacheroot, docroot);
}

struct refresh_entry_t {
  bool valid;
  int index;
  int refresh_time;
  time_t expiry;
  const char *cacheroot;
  const char *docroot;
};

}  // namespace

void *wtask_background(void *) {
  const int n = _shmc.sysinfo != nullptr ? _shmc.sysinfo->disk_cache_count : 0;
  if (n <= 0 || _shmc.node == nullptr) return nullptr;
  auto *entries = static_cast<refresh_entry_t *>(std::calloc(static_cast<size_t>(n), sizeof(refresh_entry_t)));
  if (entries == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s",
          static_cast<int>(n * sizeof(refresh_entry_t)), OVLOG_POS);
    return nullptr;
  }
  time_t now = time(nullptr);
  for (int i = 0; i < n; i++) {
    const disk_cache_info_t &dc = _shmc.disk_cache[i];
    entries[i] = {false, i, dc.refresh_time, now + dc.refresh_time, dc.cacheroot, nullptr};
  }
  // A record named several times keeps the last document root: the node's, then the virtual
  // hosts' in configuration order.
  auto name = [&](int ind, const char *docroot) {
    if (ind < 0 || ind >= n) return;
    entries[ind].valid = true;
    entries[ind].docroot = docroot;
  };
  name(_shmc.node->diskcache_ind, _shmc.node->docroot);
  for (int v = 0; v < _shmc.node->vhost_count; v++) name(_shmc.vhost[v].diskcache_ind, _shmc.vhost[v].docroot);
  for (int i = 0; i < n; i++)
    if (entries[i].valid) walk(entries[i].cacheroot, entries[i].docroot);

  for (;;) {
    now = time(nullptr);
    int64_t next = 0;
    for (int i = 0; i < n; i++) next = std::max<int64_t>(next, entries[i].refresh_time);
    for (int i = 0; i < n; i++) {
      refresh_entry_t &e = entries[i];
      if (!e.valid) continue;
      if (e.expiry - now <= 1) {
        walk(e.cacheroot, e.docroot);
        e.expiry = now + e.refresh_time;
      }
      next = std::min<int64_t>(next, e.expiry - now);
    }
    if (next < 1) break;
    sleep(static_cast<unsigned>(std::min<int64_t>(next, INT_MAX)));
  }
  std::free(entries);
  return nullptr;
}
