// Commands that act through the manager: queue purge (3), suspend (6), resume (7) and clearing
// of statistics (8). Arguments are checked before anything is sent.
#include <cstring>

#include "korad_int.h"
#include "ovcfg_lookup.h"
#include "ovmem.h"
#include "ovmsg.h"

namespace {

constexpr int NAME_MAX_LEN = 31;


// Sends one request and frees the reply: its svci.cd, or -1 with tperrno set.
int call(int msgtype, int data1, int data2) {
  header_t *hp = korad_call_mox(msgtype, data1, data2);
  if (hp == nullptr) return -1;
  const int cd = hp->svci.cd;
  OVMEM_FREE(hp);
  return cd;
}

// A server (0x400) or service (0x100) named by buf: 1 with *kind and *index, or -1 (tperrno 4).
int target_of(const void *buf, int opt, int *kind, int *index) {
  const char *name = static_cast<const char *>(buf);
  if (name == nullptr || strnlen(name, NAME_MAX_LEN + 1) > NAME_MAX_LEN) return korad_fail(KORAD_EBADARG);
  if (opt & KORAD_OPT_SVR) {
    *kind = OVADM_KIND_SERVER;
    *index = _get_svri_by_svrname(name);
  } else if (opt & KORAD_OPT_NAME) {
    *kind = OVADM_KIND_SERVICE;
    *index = _find_svci_by_svc(name);
  } else {
    return korad_fail(KORAD_EBADARG);
  }
  return *index < 0 ? korad_fail(KORAD_EBADARG) : 1;
}

int act(int msgtype, const void *buf, int opt) {
  int kind = 0, index = -1;  // set by target_of on success; korad_fail lives in another unit
  if (target_of(buf, opt, &kind, &index) < 0) return -1;
  return call(msgtype, kind, index);
}

}  // namespace

int korad_cmd_qpurge(void *buf, int opt) { return act(QPURGE, buf, opt); }

int korad_cmd_suspend(void *buf, int opt) { return act(SUSPEND, buf, opt) < 0 ? -1 : 0; }

int korad_cmd_resume(void *buf, int opt) { return act(RESUME, buf, opt) < 0 ? -1 : 0; }

int korad_cmd_clear(void *buf, int opt) {
  if (opt & KORAD_OPT_ALL) return call(CLEAR, -1, OVADM_CLEAR_ALL) < 0 ? korad_fail(KORAD_ESYSTEM) : 0;
  if (!(opt & KORAD_OPT_SVR) || buf == nullptr) return korad_fail(KORAD_EBADARG);
  char pattern[NAME_MAX_LEN + 1];
  korad_copy(pattern, static_cast<const char *>(buf));
  // An empty pattern clears every server at once; the manager knows that request as "all".
  if (pattern[0] == '\0') return call(CLEAR, -1, OVADM_CLEAR_ALL) < 0 ? korad_fail(KORAD_ESYSTEM) : 0;
  int cleared = 0;
  for (int i = _find_svri_by_svr_pattern(pattern, 0, nullptr); i >= 0;
       i = _find_svri_by_svr_pattern(pattern, i + 1, nullptr)) {
    if (call(CLEAR, i, OVADM_CLEAR_SERVER) < 0) return -1;
    cleared++;
  }
  return cleared > 0 ? cleared : korad_fail(KORAD_EBADARG);
}
