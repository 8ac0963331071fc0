// The validation pass over log levels, preceding commands, handler threads, disk caches, plugins,
// API gateways, log handlers, address groups and the administration listener.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfl_check.h"
#include "cfl_middle.h"
#include "ovfnmatch.h"
#include "ovlog.h"
#include "ovproc.h"
#include "ovsvrtype.h"

// Validates the parsed log level, cache, plugin, gateway and ADMIN records one section at a time.
// The functions return 1 when a section passes and -1 at its first fault, which makes
// cfl_check_other_sections stop the whole pass. They also finish the records in place: relative
// paths become absolute, referenced names are resolved to indexes, and port lists become listen
// entries. Some checks depend on that, so the order of steps inside a function matters.
int cfl_check_loglevels(const node_config_s *own) {
  auto recs = cfl_records<loglevel_config_s>(SEC_LOGLEVEL);
  int64_t total = 2;
  for (size_t i = 0; i < recs.size(); i++) {
    loglevel_config_s *l = recs[i];
    for (size_t j = i + 1; j < recs.size(); j++) {
      // Names are compared without regard to case, so "Trace" and "TRACE" clash. This comes before
      // the inmemory test below, so levels that are not kept in memory must be unique too.
      if (strcasecmp(recs[j]->name, l->name) == 0) {
        CFL_F("[CFL-00065] LOGLEVEL name (%s) appears more than once. line=%d", l->name, l->line);
        return -1;
      }
    }
    if (l->inmemory != 1) continue;
    const int logger = ovlog_get_logger(l->name);
    int procs = 0;
    // A KIV level counts once for each of the node's kiv processes, PYL and MOX levels count once,
    // and other loggers add nothing. Without an own node the KIV share is zero.
    if (logger == OVLOGGER_KIV)
      procs = own != nullptr ? own->kiv : 0;
    else if (logger == OVLOGGER_PYL || logger == OVLOGGER_MOX)
      procs = 1;
    for (int p = 0; p < procs; p++) {
      // The cast widens the product to 64 bits before it is compared with INT_MAX. With
      // inmemory_count 100000 each round adds 25,600,000, so a node with kiv=100 is refused in
      // round 84, when the total reaches 2,150,400,002.
      total += static_cast<int64_t>(l->inmemory_count) * 256;
      if (total > INT_MAX) {
        CFL_F("[CFL-05102] Inmemory size is overflowing. ssize=%d", static_cast<int>(total));
        return -1;
      }
    }
  }
  return 1;
}

int cfl_check_preceding_commands() {
  auto recs = cfl_records<preceding_command_config_s>(SEC_PRECEDING_COMMAND);
  for (size_t i = 0; i < recs.size(); i++) {
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00517] PRECEDING_COMMAND name (%s) appears more than once. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
  }
  return 1;
}

int cfl_check_kiv_threads() {
  auto recs = cfl_records<kiv_thread_config_s>(SEC_KIV_THREAD);
  if (recs.size() > 1) {
    CFL_F("[CFL-05008] KIV_THREAD appears more than once. line=%d", recs[1]->line);
    return -1;
  }
  // A threshold of zero or less overrides whatever thread count was configured.
  for (kiv_thread_config_s *k : recs)
    if (k->sendfile_threshold <= 0) k->sendfile_threads = 0;
  return 1;
}

int cfl_check_disk_caches(const node_config_s *own) {
  auto recs = cfl_records<disk_cache_config_s>(SEC_DISK_CACHE);
  for (size_t i = 0; i < recs.size(); i++) {
    disk_cache_config_s *d = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-05025] DISK_CACHE name (%s) appears more than once. line=%d", d->name, d->line);
      return -1;
    }
    if (d->cacheroot[0] == '/') {
      if (cfl_path_errno(d->cacheroot) != 0) {
        // The cache directory may be made at start-up, but only inside an existing one.
        std::string parent = d->cacheroot;
        while (parent.size() > 1 && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
        // The path starts with a slash, so a separator is always found. "/var/cache/orv/" loses
        // its trailing slash and is cut to "/var/cache"; "/orv" has its only slash at position 0,
        // and the parent becomes "/" instead of an empty string.
        const size_t cut = parent.find_last_of("/\\");
        parent = cut == 0 ? std::string("/") : parent.substr(0, cut);
        if (int err = cfl_path_errno(parent.c_str()); err != 0) {
          // The saved code goes back into errno because the message on the next line is the
          // errno-reporting variant.
          errno = err;
          CFL_F_ERRNO("[CFL-05033] Cannot find the CacheRoot(or the parent) directory (%s).  line=%d", d->cacheroot,
                      d->line);
          return -1;
        }
      }
    } else if (d->cacheroot[0] != '\0' && own != nullptr) {
      // A relative CacheRoot is taken from the own node's orvane_dir. Without an own node it stays
      // relative, and an empty one stays empty.
      if (cfl_make_abs(own->orvane_dir, d->cacheroot, "CacheRoot", d->line) < 0) return -1;
    }
    const size_t n = std::strlen(d->cacheroot);
    // The closing slash makes "/a/c" and "/a/c/" equal for the comparison below. The size test
    // leaves room for both the slash and the NUL: in a 256-byte field, a text of 254 characters is
    // the longest that still gets one.
    if (n > 0 && d->cacheroot[n - 1] != '/' && n + 1 < sizeof d->cacheroot) {
      d->cacheroot[n] = '/';
      d->cacheroot[n + 1] = '\0';
    }
  }
  // This needs a loop of its own, because a root can only be compared once all of them are
  // absolute and end in a slash. Two entries that both have an empty CacheRoot count as equal and
  // are refused.
  for (size_t i = 0; i < recs.size(); i++) {
    for (size_t j = i + 1; j < recs.size(); j++) {
      if (std::strcmp(recs[i]->cacheroot, recs[j]->cacheroot) == 0) {
        CFL_F("[CFL-05026] DISK_CACHE CacheRoot (%s) cannot be same. line=%d", recs[j]->cacheroot, recs[j]->line);
        return -1;
      }
    }
  }
  // One cache keeps files of one document root.
  auto vhosts = cfl_records<vhost_config_s>(SEC_VHOST);
  for (size_t i = 0; i < vhosts.size(); i++) {
    vhost_config_s *v = vhosts[i];
    if (v->diskcache_ind < 0) continue;
    // The own node shares the cache index space with the virtual hosts, so a host using the node's
    // cache must also have the node's DocRoot.
    if (own != nullptr && v->diskcache_ind == own->diskcache_ind && std::strcmp(v->docroot, own->docroot) != 0) {
      CFL_F("[CFL-05028] NODE DocRoot is different from VHOST (%s) DocRoot. Their DiskCache must be different from "
            "each other. ",
            v->name);
      return -1;
    }
    // Looking only at later hosts covers each pair once. A host without a cache has a negative
    // index and cannot match here, since v's index is zero or more.
    for (size_t j = i + 1; j < vhosts.size(); j++) {
      if (vhosts[j]->diskcache_ind == v->diskcache_ind && std::strcmp(vhosts[j]->docroot, v->docroot) != 0) {
        CFL_F("[CFL-05029] VHOST (%s) DocRoot is different from VHOST (%s) DocRoot. Their DiskCache must be different "
              "from each other. ",
              v->name, vhosts[j]->name);
        return -1;
      }
    }
  }
  return 1;
}

int cfl_check_plugins(const char *root) {
  auto recs = cfl_records<plugin_config_s>(SEC_PLUGIN);
  for (size_t i = 0; i < recs.size(); i++) {
    plugin_config_s *p = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-05061] PLUGIN name (%s) is not unique. line=%d", p->name, p->line);
      return -1;
    }
    // The width travels with the pointer because sizeof on a char pointer would no longer give the
    // size of the field.
    const struct {
      char *path;
      size_t width;
      const char *keyword;
    } paths[] = {{p->mox_realpath, sizeof p->mox_realpath, "RealPathForMOX"},
                 {p->kiv_realpath, sizeof p->kiv_realpath, "RealPathForKIV"},
                 {p->config_path, sizeof p->config_path, "ConfigPath"}};
    for (const auto &[path, width, keyword] : paths) {
      if (path[0] == '\0') continue;
      if (cfl_make_abs(root, path, width, keyword, p->line) < 0) return -1;
      // The existence test must follow cfl_make_abs, otherwise a relative path would be looked up
      // from the current directory of the process.
      if (int err = cfl_path_errno(path); err != 0) {
        errno = err;
        CFL_F_ERRNO("[CFL-05062] Cannot find PLUGIN (%s) module. module path=%s, line=%d ", p->name, path, p->line);
        return -1;
      }
    }
    // Only type 1 needs these two fields; other types may leave them empty.
    if (p->type == 1) {
      if (p->path_prefix[0] == '\0') {
        CFL_F("[CFL-05089] PLUGIN (%s) type is WebSocket. A non-empty PathPrefix is required. line=%d", p->name,
              p->line);
        return -1;
      }
      if (p->user_key[0] == '\0') {
        CFL_F("[CFL-05089] PLUGIN (%s) type is WebSocket. A non-empty UserKey is required. line=%d", p->name, p->line);
        return -1;
      }
    }
  }
  return 1;
}

int cfl_check_apigws() {
  auto recs = cfl_records<apigw_config_s>(SEC_APIGW);
  if (recs.size() > 1) {
    CFL_F("[CFL-05075] APIGW appears more than once. line=%d", recs[1]->line);
    return -1;
  }
  for (apigw_config_s *a : recs) {
    if (cfl_resolve(REF_PROXY_SSL, a->proxy_sslname, "APIGW", a->line, &a->proxy_ssl_ind) < 0) return -1;
    update_headers_ind(a->headers, a->headers_ind, cfl_headers_line(a->headers_line, a->line));
  }
  return 1;
}

int cfl_check_loghandlers() {
  auto recs = cfl_records<loghandler_config_s>(SEC_LOGHANDLER);
  for (size_t i = 0; i < recs.size(); i++) {
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-05082] LOGHANDLER name (%s) appears more than once. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
  }
  return 1;
}

int cfl_check_ipgroups() {
  auto recs = cfl_records<ipgroup_config_s>(SEC_IPGROUP);
  for (size_t i = 0; i < recs.size(); i++) {
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-05086] IPGROUP name (%s) appears more than once. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
  }
  return 1;
}

int cfl_check_admins() {
  auto recs = cfl_records<admin_config_s>(SEC_ADMIN);
  if (recs.size() > 1) {
    CFL_F("[CFL-05097] ADMIN appears more than once. line=%d", recs[1]->line);
    return -1;
  }
  for (admin_config_s *a : recs) {
    // Listen takes precedence: Port is read only when the first listen slot holds no port.
    if (a->listen[0].port <= 0) {
      if (a->port[0] < 1) {
        CFL_F("[CFL-05099] Port or Listen must be defined in ADMIN (%s) at line %d.", a->name, a->line);
        return -1;
      }
      // Ports {8080, 8443, 0} give two listen entries, as the list ends at the first value below
      // 1. cfl_check_summary looks only at listen, so without this step a low Port would go
      // unnoticed there.
      cfl_listen_from_port_list(a->port, a->listen, &a->listen_is_port);
    }
    if (a->AllowIp_s[0] != '\0' && access_allowdeny_check(a->AllowIp_s, a->AllowIp) < 0) {
      CFL_F("[CFL-05096] Invalid Allow (%s). line=%d", a->AllowIp_s, a->line);
      return -1;
    }
    // Resolving comes first, so an unknown SslName is reported as such even when SSL is disabled.
    if (cfl_resolve(REF_SSL, a->sslname, "ADMIN", a->line, &a->ssl_ind) < 0) return -1;
    if (a->sslflag != 1 && a->sslname[0] != '\0') {
      CFL_F("[CFL-00032] SSL is disabled in %s (%s) at line %d, but it has SslName. SslName is unnecessary.", "ADMIN",
            a->name, a->line);
      return -1;
    }
  }
  return 1;
}
