// Reader of the compiled configuration file (part 1 and the image header) and the file-name rules
// that every tool shares.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovcfg_file.h"
#include "ovlog.h"
#include "ovmem.h"

// Loads a compiled configuration file into global arrays, one per record kind, and builds the
// paths of files in the config directory. A kind number is the common index: it selects the record
// size in this table, the count in section_count, the array in conf and the typed pointer set by
// set_view. config_read checks the image header and the counts before it allocates, then fills the
// arrays in kind order. It does not release an earlier load, so config_free has to run before a
// second one. After a failed load config_free also releases the arrays that were already read.
const int ov_cfg_record_size[OV_CFG_KINDS] = {
    492,   117352, 21460, 9616, 19100, 76,    5528,  5648, 4916, 908, 296,
    2376,  96056,  592,   5904, 6228,  3656,  552,   300,  944,  26956, 36860,
    41708, 804,    4876,  25872, 4340, 320,   1488,  428,  252,  9000, 45428,
};
// config_read finds each array by adding up these sizes, so a struct whose layout drifts from its
// entry would be read from shifted bytes. The structs tested here are those of kinds 0, 1 and 32.
static_assert(sizeof(domain_config_s) == 492 && sizeof(node_config_s) == 117352 &&
              sizeof(admin_config_s) == 45428);

// Number of records of each kind; conf holds the matching arrays, with a null pointer where the
// count is 0.
int section_count[OV_CFG_KINDS];
void *conf[OV_CFG_KINDS];
system_info_t ovsysinfo;
// The typed pointers from here on own nothing: they point at the arrays held in conf and must not
// be freed themselves.
domain_config_s *domain;
node_config_s *node;
vhost_config_s *vhost;
svg_config_s *svg;
svr_config_s *svr;
svc_config_s *svc;
dir_config_s *dir;
uri_config_s *uri;
alias_config_s *alias;
dirind_config_s *dirind;
user_logformat_config_s *userlogformat;
log_config_s *hlog;
access_config_s *accessc;
authent_config_s *authent;
ext_config_s *ext;
ssl_config_s *ssl;
proxy_ssl_config_s *proxy_ssl;
errdoc_config_s *errdoc;
filter_config_s *filter;
expires_config_s *expires;
tcpgw_config_s *tcpgw;
reverse_proxy_group_config_s *reverse_proxy_group;
reverse_proxy_config_s *reverse_proxy;
loglevel_config_s *loglevel;
headers_config_s *headers;
preceding_command_config_s *preceding_command;
kiv_thread_config_s *kiv_thread;
disk_cache_config_s *disk_cache;
plugin_config_s *plugin;
apigw_config_s *apigw;
loghandler_config_s *loghandler;
admin_config_s *admin;

namespace {

// The named view of each kind, in section-number order (IPGROUP has none).
void set_view(int kind, void *array) {
  // Kind 31 ends in the default branch, so its records are reached through conf[31] alone.
  switch (kind) {
    case 0: domain = static_cast<domain_config_s *>(array); break;
    case 1: node = static_cast<node_config_s *>(array); break;
    case 2: vhost = static_cast<vhost_config_s *>(array); break;
    case 3: svg = static_cast<svg_config_s *>(array); break;
    case 4: svr = static_cast<svr_config_s *>(array); break;
    case 5: svc = static_cast<svc_config_s *>(array); break;
    case 6: dir = static_cast<dir_config_s *>(array); break;
    case 7: uri = static_cast<uri_config_s *>(array); break;
    case 8: alias = static_cast<alias_config_s *>(array); break;
    case 9: dirind = static_cast<dirind_config_s *>(array); break;
    case 10: userlogformat = static_cast<user_logformat_config_s *>(array); break;
    case 11: hlog = static_cast<log_config_s *>(array); break;
    case 12: accessc = static_cast<access_config_s *>(array); break;
    case 13: authent = static_cast<authent_config_s *>(array); break;
    case 14: ext = static_cast<ext_config_s *>(array); break;
    case 15: ssl = static_cast<ssl_config_s *>(array); break;
    case 16: proxy_ssl = static_cast<proxy_ssl_config_s *>(array); break;
    case 17: errdoc = static_cast<errdoc_config_s *>(array); break;
    case 18: filter = static_cast<filter_config_s *>(array); break;
    case 19: expires = static_cast<expires_config_s *>(array); break;
    case 20: tcpgw = static_cast<tcpgw_config_s *>(array); break;
    case 21: reverse_proxy_group = static_cast<reverse_proxy_group_config_s *>(array); break;
    case 22: reverse_proxy = static_cast<reverse_proxy_config_s *>(array); break;
    case 23: loglevel = static_cast<loglevel_config_s *>(array); break;
    case 24: headers = static_cast<headers_config_s *>(array); break;
    case 25: preceding_command = static_cast<preceding_command_config_s *>(array); break;
    case 26: kiv_thread = static_cast<kiv_thread_config_s *>(array); break;
    case 27: disk_cache = static_cast<disk_cache_config_s *>(array); break;
    case 28: plugin = static_cast<plugin_config_s *>(array); break;
    case 29: apigw = static_cast<apigw_config_s *>(array); break;
    case 30: loghandler = static_cast<loghandler_config_s *>(array); break;
    case 32: admin = static_cast<admin_config_s *>(array); break;
    default: break;
  }
}

// Closes the file on whichever return config_read takes; a null fp from a failed open is skipped.
struct file_closer {
  FILE *fp;
  ~file_closer() {
    if (fp != nullptr) std::fclose(fp);
  }
};

bool read_exact(FILE *fp, void *buf, size_t size) { return std::fread(buf, 1, size, fp) == size; }

int read_error(const char *path) {
  ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00003] Error while reading a file. file name=%s", path);
  return -1;
}

// An absolute name is used as it is; any other is placed under ORVANEDIR, so "/opt/ov" and
// "web.cfg" give "/opt/ov/config/web.cfg". Returns 1, or -1 after logging the reason. size
// includes the final NUL, so the longest path that fits has size - 1 characters.
int config_path(char *path, const char *name, size_t size) {
  if (name[0] == '/') {
    if (std::strlen(name) >= size) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00008] File name is too long. name=%s", name);
      return -1;
    }
    std::strcpy(path, name);
    return 1;
  }
  const char *dir_env = std::getenv("ORVANEDIR");
  if (dir_env == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00001] Environment variable ORVANEDIR is not set. Set it to the Orvane installation path.");
    return -1;
  }
  std::string full = dir_env;
  if (full.empty() || full.back() != '/') full.push_back('/');
  full += "config/";
  full += name;
  // A cut path would name some other file; refuse it instead.
  if (full.size() >= size) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00008] File name is too long. name=%s", full.c_str());
    return -1;
  }
  std::memcpy(path, full.c_str(), full.size() + 1);
  return 1;
}

}  // namespace

int get_config_filename(char *path, const char *name, size_t size) { return config_path(path, name, size); }

int get_config_infilename(char *path, const char *name, size_t size) { return config_path(path, name, size); }

// When ORVANEDIR is not set, ZOLT_WSDIR is exported under that name, so config_path and child
// processes find it too. The returned pointer belongs to the environment: the caller must not free
// it, and a later setenv may invalidate it. Null means that neither variable is set or that the
// export failed.
const char *_set_orvanedir() {
  const char *dir_env = std::getenv("ORVANEDIR");
  if (dir_env != nullptr) return dir_env;
  const char *ws = std::getenv("ZOLT_WSDIR");
  if (ws == nullptr) return nullptr;
  if (setenv("ORVANEDIR", ws, 1) != 0) return nullptr;
  return std::getenv("ORVANEDIR");
}

// Clears the array, the typed pointer and the count together, so no view is left pointing at freed
// memory and a second call finds nothing to free. ovsysinfo keeps its last contents.
void config_free() {
  for (int k = 0; k < OV_CFG_KINDS; k++) {
    if (conf[k] != nullptr) OVMEM_FREE(conf[k]);
    conf[k] = nullptr;
    set_view(k, nullptr);
    section_count[k] = 0;
  }
}

int config_read(const char *path) {
  file_closer file{std::fopen(path, "rb")};
  FILE *fp = file.fp;
  if (fp == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00002] Failed to open file. file name=%s", path);
    return -1;
  }
  struct stat st;
  if (fstat(fileno(fp), &st) != 0) return read_error(path);
  const int64_t file_size = st.st_size;

  // The first word locates the image header; a word that points past the end of the file (or a
  // file too short to hold part 1's fixed fields) is a broken file, not a short read later on.
  int32_t L = 0;
  if (!read_exact(fp, &L, sizeof L)) return read_error(path);
  // The image header starts 4 bytes after offset L and must lie wholly inside the file. The sum is
  // done in 64 bits because L + 4 could overflow an int32_t when L is near its maximum.
  if (L < OV_CFG_RECORDS_OFFSET || (int64_t)L + 4 + (int64_t)sizeof(system_info_t) > file_size) {
    // The file is malformed but no system call failed, so errno is cleared to keep an unrelated
    // error out of the log.
    errno = 0;
    return read_error(path);
  }
  if (std::fseek(fp, (long)L + 4, SEEK_SET) != 0) return read_error(path);
  if (!read_exact(fp, &ovsysinfo, sizeof ovsysinfo)) return read_error(path);

  if (ovsysinfo.magic != OV_CONFIG_MAGIC) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[COM-00004] Incorrect magic value in the compiled configuration file. The compiled configuration file may "
          "be corrupt Confirm magic value is generated by gramc. magic=0x%x",
          (unsigned)ovsysinfo.magic);
    return -1;
  }
  // Tested after the magic value, so a file of another sort is reported as corrupt rather than as
  // the wrong version.
  if (ovsysinfo.shmversion != OV_SHM_VERSION) {
    char found[64];
    char expected[64];
    const char *dir_env = std::getenv("ORVANEDIR");
    ovlog(_orvane_my_logger, OVLOG_FATAL,
          "[COM-00005] Incompatible version found in the compiled configuration file.\nCompiled configuration "
          "file=%s, ORVANEDIR=%s, configuration version=%s, expected version=%s.\nLikely cause: the Orvane version "
          "that compiled the configuration file is not the currently executing Orvane version.\nCheck the "
          "following.\n1. ORVANEDIR is set to the correct version of Orvane.\n2. PATH includes the correct Orvane "
          "bin directory.\n3. Re-run gramc if Orvane has been recently upgraded.",
          path, dir_env != nullptr ? dir_env : "not set",
          ov_shm_version_to_string((uint32_t)ovsysinfo.shmversion, found),
          ov_shm_version_to_string((uint32_t)OV_SHM_VERSION, expected));
    return -1;
  }

  // Back to the second word of part 1. It is followed by one count per kind and then by the
  // records themselves, in kind order.
  if (std::fseek(fp, 4, SEEK_SET) != 0) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00007] Error while seeking a file (fseek). file name=%s", path);
    return -1;
  }
  int32_t A = 0;
  int32_t counts[OV_CFG_KINDS];
  if (!read_exact(fp, &A, sizeof A) || !read_exact(fp, counts, sizeof counts)) return read_error(path);

  // Every count is checked against the bytes part 1 really holds before anything is allocated, so a
  // damaged count can neither ask for a huge block nor read records from part 2.
  int64_t records = 0;
  for (int k = 0; k < OV_CFG_KINDS; k++) {
    if (counts[k] < 0) {
      errno = 0;
      return read_error(path);
    }
    // The sum cannot overflow 64 bits: 33 counts below 2^31 times record sizes below 2^17 stay
    // under 2^54.
    records += (int64_t)counts[k] * ov_cfg_record_size[k];
  }
  // A covers the counts and the records: one record each of kinds 0 and 1 need 132 + 492 + 117352
  // = 117976. With the two leading words, 8 bytes more, part 1 must end no later than offset L.
  if (records + 4 * OV_CFG_KINDS != (int64_t)A || (int64_t)A + 8 > (int64_t)L) {
    errno = 0;
    return read_error(path);
  }
  std::memcpy(section_count, counts, sizeof counts);

  for (int k = 0; k < OV_CFG_KINDS; k++) {
    if (counts[k] == 0) {
      conf[k] = nullptr;
      continue;
    }
    const size_t size = (size_t)counts[k] * (size_t)ov_cfg_record_size[k];
    void *array = OVMEM_ALLOC(size, "config_read", OVMEM_INIT);
    if (array == nullptr) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
                  (int)size, OVLOG_POS);
      return -1;
    }
    if (!read_exact(fp, array, size)) {
      // The half-filled array goes into conf so that config_free can release it, but no typed
      // pointer is set to it.
      conf[k] = array;
      return read_error(path);
    }
    conf[k] = array;
    set_view(k, array);
  }
  return 1;
}
