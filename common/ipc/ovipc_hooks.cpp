// Library forms of the two hooks the peer channels call. A program with its own event loop
// replaces them (the handler arms write events and keeps reference-counted replies); these
// forms serve the programs that need nothing more and let the library link on its own.
#include <unistd.h>

#include <cerrno>

#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"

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

}  // namespace

__attribute__((weak)) int free_cache_hp(header_t *hp) {
  if (hp == nullptr) return 1;
  if (hp->msgtype < OVMSG_REPLY_ERR && (hp->svci.flags & FLAG_CACHED)) {
    ovlog_trace("free--1() hp=%p", (void *)hp);
    const int holders = hp->etc--;
    if (holders <= 1 && hp->svci.cd == 0) OVMEM_FREE(hp);
    return 1;
  }
  if (hp->msgtype < OVMSG_REPLY_ERR && (hp->svci.flags & FLAG_SHARED)) {
    ovlog_trace("free--2() hp=%p", (void *)hp);
    const int holders = hp->etc--;
    if (holders <= 1) OVMEM_FREE(hp);
    return 1;
  }
  ovlog_trace("free--3() hp=%p", (void *)hp);
  OVMEM_FREE(hp);
  return 1;
}

__attribute__((weak)) int reply_to_tproc(int i) {
  tproc_t *c = channel_at(i);
  if (c == nullptr) return -1;
  while (c->whp != nullptr) {
    ovlog_trace("%x: msg to tproc: msgtype=%d, svcname=%.16s, len=%d", (unsigned)i, c->whp->msgtype, c->whp->svci.name,
                c->whp->svci.len);
    int r = write_to_tproc_async(c);
    if (r < 0) {
      const int saved = errno;
      free_cache_hp(c->whp);
      c->whp = nullptr;
      c->wlength = 0;
      // Nothing queued can ever go out on a closed channel.
      dequeue_all_tproc_q(c);
      close(c->fd);
      c->fd = -1;
      errno = saved;
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[KIV-00019] Error while writing to tproc. Closing connection. ");
      return -1;
    }
    // Would block: the program's loop calls again when the descriptor is writable.
    if (r == 1) return 1;
    free_cache_hp(c->whp);
    c->wlength = 0;
    c->whp = dequeue_tproc_q(c);
  }
  return 1;
}
