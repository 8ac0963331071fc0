// Loading and unloading plug-in libraries. Each PLUGIN record gets its own library and entry
// points, so two plug-ins under different prefixes never answer for each other.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "kiv.h"
#include "kiv_plugin.h"
#include "push/kiv_push.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovsection.h"

// Keeps a table of opened plug-in libraries, indexed like the PLUGIN records, so slot i answers
// for record i. plugin_init hands the records to plugin_load, which opens a library, checks its
// entry points and version, and fills the slot once everything has passed. Request code reaches a
// plug-in through plugin_of, while _chk_plugin and distribute_plugin_msg call the optional timer
// and message entries. A reload is plugin_terminate followed by plugin_init, so pointers taken
// from the table before it must not be used after it.
int plugin_nevent = 0;
time_t _plugin_expire_time = 0;

namespace {

kiv_plugin_t *loaded = nullptr;  // one per PLUGIN record
int loaded_size = 0;

// A missing sysinfo or plugin table counts as no records; plugin_init then loads nothing and
// returns 0.
int record_count() { return _shmc.sysinfo != nullptr && _shmc.plugin != nullptr ? _shmc.sysinfo->plugin_count : 0; }

const char *dl_error() {
  const char *e = dlerror();
  return e != nullptr ? e : "(null)";
}

template <class F>
F symbol(void *h, const char *name) {
  return reinterpret_cast<F>(dlsym(h, name));
}

// The position matters: plugin_load stores the address of kRequired[k] in req[k], logs kMissing[k]
// when it is absent, and later reads req[0], req[1] and req[2] as the version, request and client
// exception calls.
constexpr const char *kRequired[] = {"GetPluginVersion", "HttpRequestProcess", "HttpClientException"};
constexpr const char *kMissing[] = {
    "[COM-00502] Cannot find GetPluginVersion symbol in the PLUGIN filter. plugin=%s, err=%s ",
    "[COM-00503] Cannot find HttpRequestProcess symbol in the PLUGIN filter. plugin=%s, err=%s ",
    "[COM-00507] Cannot find HttpClientException symbol in the PLUGIN filter. plugin=%s, err=%s ",
};

// The table becomes t with n rows (null, 0: none); the table before goes.
void set_table(kiv_plugin_t *t, int n) {
  if (loaded != nullptr) OVMEM_FREE(loaded);
  loaded = t;
  loaded_size = n;
}

// Copies the rows into a larger zeroed table, so open handles move along and new slots read as not
// loaded. Pointers got from plugin_of before the growth dangle afterwards. Without memory the old
// table stays.
bool ensure_table(int n) {
  if (n <= loaded_size) return true;
  auto *t = static_cast<kiv_plugin_t *>(OVMEM_ALLOC(sizeof(kiv_plugin_t) * static_cast<size_t>(n), "plugin", OVMEM_GENERAL));
  if (t == nullptr) return false;
  std::memset(static_cast<void *>(t), 0, sizeof(kiv_plugin_t) * static_cast<size_t>(n));
  if (loaded != nullptr)
    std::memcpy(static_cast<void *>(t), loaded, sizeof(kiv_plugin_t) * static_cast<size_t>(loaded_size));
  set_table(t, n);
  return true;
}

void unload(kiv_plugin_t &p) {
  if (p.handle == nullptr) return;
  // terminate is library code, so it has to run before dlclose can unmap it. The zeroed row then
  // makes plugin_of return null and a second unload do nothing.
  if (p.terminate != nullptr) p.terminate(0);
  dlclose(p.handle);
  std::memset(static_cast<void *>(&p), 0, sizeof p);
}

}  // namespace

const kiv_plugin_t *plugin_of(int i) {
  return i >= 0 && i < loaded_size && loaded[i].handle != nullptr ? &loaded[i] : nullptr;
}

int plugin_load(int no, const char *name, const char *path) {
  if (no < 0 || !ensure_table(no + 1)) return 0;
  void *h = dlopen(path, RTLD_NOW);
  if (h == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[COM-00501] Failed to load PLUGIN filter (dlopen). plugin=%s, err=%s ", name, dl_error());
    return 0;
  }
  void *req[3];
  for (int k = 0; k < 3; k++) {
    // Clears any older error, so that the text logged below belongs to this dlsym.
    dlerror();
    req[k] = dlsym(h, kRequired[k]);
    if (req[k] == nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      // The three texts differ only in the symbol they name; each is a fixed catalogue entry.
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, kMissing[k], name, dl_error());
#pragma GCC diagnostic pop
      dlclose(h);
      return 0;
    }
  }
  kiv_plugin_t p{};
  p.handle = h;
  p.request = reinterpret_cast<PFN_HTTPREQUESTPROCESS>(req[1]);
  p.client_exception = reinterpret_cast<PFN_HTTPCLIENTEXCEPTION>(req[2]);
  // These three entries are optional: a missing one stays null and is tested before it is called.
  p.timer = symbol<PFN_TIMERSCHEDULERPROCESS>(h, "TimerSchedulerProcess");
  p.message = symbol<PFN_MESSAGEDISTRIBUTE>(h, "MessageDistribute");
  p.terminate = symbol<PFN_TERMINATEPLUGIN>(h, "TerminatePlugin");
  HTTP_PLUGIN_VERSION v;
  std::memset(&v, 0, sizeof v);
  v.dServerPluginVersion = HTTP_PLUGIN_REVISION;
  if (reinterpret_cast<PFN_GETPLUGINVERSION>(req[0])(&v) != 1) {
    ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[COM-00504] PLUGIN filter's GetPluginVersion failed. Plugin may be faulty. plugin=%s ", name);
    dlclose(h);
    return 0;
  }
  // The plug-in filled this buffer; the forced end keeps the %s below inside it.
  v.sPluginDesc[sizeof v.sPluginDesc - 1] = '\0';
  ovlog_trace("plugin %s version 0x%x desc %s", name, static_cast<unsigned>(v.dPluginVersion), v.sPluginDesc);
  if (auto pre = symbol<PFN_PLUGINPREPROCESS>(h, "PluginPreProcess")) {
    OV_PLUGIN_PREPROC *t = plugin_callback_table();
    if (t == nullptr) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
            static_cast<int>(sizeof(OV_PLUGIN_PREPROC)), OVLOG_POS);
      if (p.terminate != nullptr) p.terminate(0);
      dlclose(h);
      return 0;
    }
    if (pre(t) != 1) {
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[COM-00506] PLUGIN PreProcess failed. Plugin may be faulty. plugin=%s ", name);
      if (p.terminate != nullptr) p.terminate(0);
      plugin_callback_table_free();
      dlclose(h);
      return 0;
    }
  }
  // The slot's former library goes after the new one has passed its checks, so a failed load
  // leaves that row in place.
  unload(loaded[no]);
  loaded[no] = p;
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00530] Successfully loaded PLUGIN(%s). Version=[%d.%d(plugin)]/[%d.%d(server)] ", name,
        v.dPluginVersion >> 16, v.dPluginVersion & 0xffff, HTTP_PLUGIN_REVISION >> 16, HTTP_PLUGIN_REVISION & 0xffff);
  return 1;
}

int plugin_init() {
  plugin_nevent = 0;
  const int n = record_count();
  for (int i = 0; i < n; i++) {
    // A failed record leaves its slot empty and does not stop the rest: with three records and the
    // second failing, plugin_nevent ends at 2 and plugin_of(1) is null.
    if (plugin_load(i, _shmc.plugin[i].name, _shmc.plugin[i].kiv_realpath) != 1) continue;
    plugin_nevent++;
    if (_shmc.plugin[i].type == PLUGIN_TYPE_WEBSOCKET) vqms_user_init();
  }
  return plugin_nevent > 0 ? 1 : 0;
}

void plugin_terminate() {
  // The libraries are closed first, because set_table frees the rows without closing their
  // handles.
  for (int i = 0; i < loaded_size; i++) unload(loaded[i]);
  set_table(nullptr, 0);
  plugin_nevent = 0;
  plugin_callback_table_free();
}

void plugin_reload() {
  ovlog(OVLOGGER_KIV, OVLOG_INFO, "[KIV-00606] Trying to reload PLUGIN.");
  plugin_terminate();
  plugin_init();
}

int _chk_plugin(time_t now) {
  if (plugin_nevent == 0) return 0;
  // Due when the expiry is now or past. Otherwise _timeout is lowered to the seconds left: with
  // expiry 105 and now 100, a _timeout of 10 becomes 5, while 3 stays.
  if (_plugin_expire_time - now < 1) {
    for (int i = 0; i < loaded_size; i++)
      if (loaded[i].handle != nullptr && loaded[i].timer != nullptr) loaded[i].timer();
    return 1;
  }
  const int left = static_cast<int>(_plugin_expire_time - now);
  if (_timeout < 1 || left < _timeout) _timeout = left;
  return 1;
}

int distribute_plugin_msg(header_t *hp) {
  const ov_msg own(hp);
  const int len = hp->svci.len;
  if (len > 0)
    for (int i = 0; i < loaded_size; i++)
      if (loaded[i].handle != nullptr && loaded[i].message != nullptr) loaded[i].message(hp + 1, len);
  return len > 0 ? 1 : 0;
}

void plugin_setting_changed(int section, int field) {
  if (section != SEC_NODE && section != SEC_DOMAIN && section != SEC_PLUGIN) return;
  ovlog(OVLOGGER_KIV, OVLOG_DEBUG, "plug-in reload asked. section=%d, field=%d", section, field);
  plugin_reload();
}
