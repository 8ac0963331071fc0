// The routing file ov_routing_config.json: read into the table at handler start, rewritten by
// the file-writing worker after every change made through the REST interface.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dav/kiv_dav.h"
#include "hostroute/kiv_hostroute.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"

namespace {

constexpr const char kFileName[] = "ov_routing_config.json";

// Kept for the life of the handler: the file-writing tasks point at it.
char routing_path[4096] = "";

bool set(const char *s) { return s != nullptr && s[0] != '\0'; }

}  // namespace

int host_routing_config_path(char *out, size_t size) {
  const char *dir = std::getenv("OV_ROUTING_CONFIG_DIR");
  const char *sub = "";
  if (!set(dir)) {
    dir = std::getenv("ORVANEDIR");
    sub = "config/";
  }
  if (!set(dir)) {
    dir = std::getenv("PWD");
    sub = "";
  }
  if (!set(dir) || out == nullptr || size == 0) return -1;
  const char *slash = dir[std::strlen(dir) - 1] == '/' ? "" : "/";
  const int n = std::snprintf(out, size, "%s%s%s%s", dir, slash, sub, kFileName);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

const char *host_routing_file_path() { return routing_path; }

int host_routing_config_init() {
  if (host_routing_config_path(routing_path, sizeof routing_path) < 0) return -1;
  struct stat st;
  if (stat(routing_path, &st) != 0) return -1;
  const int fd = open(routing_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00633] Failed to open file for host_routing. file name=%s%s", routing_path,
          OVLOG_POS);
    return -1;
  }
  if (fstat(fd, &st) != 0 || st.st_size < 0) st.st_size = 0;
  const size_t size = static_cast<size_t>(st.st_size);
  ov_owned<char> owned = ov_own(static_cast<char *>(OVMEM_ALLOC(size + 1, "routing file", OVMEM_PROXY)));
  char *text = owned.get();
  if (text == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(size + 1), OVLOG_POS);
    close(fd);
    return -1;
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00634] Failed to read from file (host_routing). path=%s %s", routing_path,
            OVLOG_POS);
      break;
    }
    if (n == 0) {
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00635] An unexpected file size occured (host_routing). path=%s %s",
            routing_path, OVLOG_POS);
      break;
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  int rc = -1;
  if (done == size) {
    text[size] = '\0';
    char fault[64];
    rc = apply_to_host_routing_len(text, size, fault, sizeof fault);
    // The handler starts with what was read before the fault; the operator learns where it is.
    if (rc < 0)
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "host_routing: %s is not a whole routing document (at %s); %d host(s) kept. ",
            routing_path, fault, _dynamic_host_count);
  }
  return rc;
}

int host_routing_save() {
  if (routing_path[0] == '\0') return -1;
  char *printed = get_json_routing_config();
  if (printed == nullptr) return -1;
  const size_t len = std::strlen(printed);
  // The task frees its bytes with the handler's allocator, whatever cJSON allocated with.
  ov_owned<char> bytes = ov_own(static_cast<char *>(OVMEM_ALLOC(len + 1, "routing file", OVMEM_WORKER)));
  if (bytes == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", static_cast<int>(len + 1), OVLOG_POS);
    cJSON_free(printed);
    return -1;
  }
  std::memcpy(bytes.get(), printed, len + 1);
  cJSON_free(printed);
  // A refused task leaves the bytes to us; a taken one frees them when the write completes.
  if (filecreate_request_to_worker(bytes.get(), static_cast<int>(len), routing_path) < 0) return -1;
  bytes.release();
  return 1;
}
