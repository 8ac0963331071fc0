// The runtime library's hook table and its own forms of the hooks. Programs with their own event
// loop replace them (the handler arms write events and keeps reference-counted replies); these
// forms serve the programs that need nothing more and let the library link on its own.
#include "ovhooks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"

namespace {

// Shared-message flags: a reply also held by the response cache, and one packet queued on
// several channels; both keep their holder count in etc.
constexpr int FLAG_CACHED = 0x10000;
constexpr int FLAG_SHARED = 0x20000000;

tproc_t *channel_at(int i) {
  if (i >= 0 && tproc != nullptr && i < tproc_size) return &tproc[i];
  if (i == -1) return mox_tprocp;
  return nullptr;
}

int lib_abend_control() { return 1; }

void lib_log_request_to_selector(char *buf, int, int noconsole) {
  if (noconsole == 0) std::printf("%s", buf);
}

// Whether the caller held the last hold on the message: a cached or shared one counts its
// holders in etc (a cached one stays while the cache refers to it, svci.cd), any other is the
// caller's alone.
bool last_holder(header_t *hp) {
  if (hp->msgtype < OVMSG_REPLY_ERR && (hp->svci.flags & FLAG_CACHED)) {
    ovlog_trace("free--1() hp=%p", (void *)hp);
    const int holders = hp->etc--;
    return holders <= 1 && hp->svci.cd == 0;
  }
  if (hp->msgtype < OVMSG_REPLY_ERR && (hp->svci.flags & FLAG_SHARED)) {
    ovlog_trace("free--2() hp=%p", (void *)hp);
    const int holders = hp->etc--;
    return holders <= 1;
  }
  ovlog_trace("free--3() hp=%p", (void *)hp);
  return true;
}

int lib_free_cache_hp(header_t *hp) {
  if (hp != nullptr && last_holder(hp)) OVMEM_FREE(hp);
  return 1;
}

int lib_reply_to_tproc(int i) {
  tproc_t *c = channel_at(i);
  if (c == nullptr) return -1;
  while (c->whp != nullptr) {
    ovlog_trace("%x: msg to tproc: msgtype=%d, svcname=%.16s, len=%d", (unsigned)i, c->whp->msgtype, c->whp->svci.name,
                c->whp->svci.len);
    int r = write_to_tproc_async(c);
    // Would block: the program's loop calls again when the descriptor is writable.
    if (r == 1) return 1;
    // Written or failed, the message leaves the channel.
    const ov_msg done(c->whp);
    c->whp = nullptr;
    c->wlength = 0;
    if (r < 0) {
      const int saved = errno;
      // Nothing queued can ever go out on a closed channel.
      dequeue_all_tproc_q(c);
      close(c->fd);
      c->fd = -1;
      errno = saved;
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[KIV-00019] Error while writing to tproc. Closing connection. ");
      return -1;
    }
    c->whp = dequeue_tproc_q(c);
  }
  return 1;
}

// Constant-initialised, so a hook called by another file's static initialiser finds it set.
constexpr ovhooks_t LIB_HOOKS = {
    .abend_control = lib_abend_control,
    .log_request_to_selector = lib_log_request_to_selector,
    .free_cache_hp = lib_free_cache_hp,
    .reply_to_tproc = lib_reply_to_tproc,
};

ovhooks_t hooks = LIB_HOOKS;

}  // namespace

int ovhooks_free_unshared(header_t *hp) {
  if (hp != nullptr) OVMEM_FREE(hp);
  return 1;
}

void ovhooks_install(const ovhooks_t &h) {
  hooks = {
      .abend_control = ovhook_or(h.abend_control, LIB_HOOKS.abend_control),
      .log_request_to_selector = ovhook_or(h.log_request_to_selector, LIB_HOOKS.log_request_to_selector),
      .free_cache_hp = ovhook_or(h.free_cache_hp, LIB_HOOKS.free_cache_hp),
      .reply_to_tproc = ovhook_or(h.reply_to_tproc, LIB_HOOKS.reply_to_tproc),
  };
}

int _orvane_abend_control() { return hooks.abend_control(); }
void log_request_to_selector(char *buf, int len, int noconsole) { hooks.log_request_to_selector(buf, len, noconsole); }
int free_cache_hp(header_t *hp) { return hooks.free_cache_hp(hp); }
int reply_to_tproc(int i) { return hooks.reply_to_tproc(i); }
