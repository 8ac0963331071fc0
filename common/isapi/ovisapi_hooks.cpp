// Library forms of the handler services the filter host calls. The handler replaces them with
// its own client writer and per-request clean-up; these forms let the library and its tests link
// and behave sensibly in programs without a client event loop.

#include <cerrno>

#include "ovalloc_list.h"
#include "ovipc.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "skbuf.h"

// STUB(handler): writes the reply to the client socket at once (blocking) instead of handing it
// to the handler's write queue, and releases it.
__attribute__((weak)) int ready_for_send_to_cli(kivc_t *c, header_t *hp) {
  if (hp == nullptr) return 1;
  if (c == nullptr || c->fd < 0) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[KIV-00097] Writing to closed client. Discard message. clii=%d ", -1);
    free_cache_hp(hp);
    return 1;
  }
  _ovwriten(c->fd, hp + 1, hp->svci.len);
  free_cache_hp(hp);
  return 0;
}

// STUB(handler): releases what the library hangs on a connection for one request.
__attribute__((weak)) int _clear_cli(kivc_t *c) {
  if (c == nullptr) return 1;
  if (c->hdrs_out != nullptr) OVMEM_FREE(c->hdrs_out);
  if (c->err_hdrs_out != nullptr) OVMEM_FREE(c->err_hdrs_out);
  if (c->notes != nullptr) skbfree(reinterpret_cast<SKBUF *>(c->notes + 1));
  if (c->rhp != nullptr) OVMEM_FREE(c->rhp);
  if (c->saved_rhp != nullptr) OVMEM_FREE(c->saved_rhp);
  if (c->errmsg != nullptr) OVMEM_FREE(c->errmsg);
  c->hdrs_out = c->err_hdrs_out = c->notes = nullptr;
  c->rhp = c->saved_rhp = nullptr;
  c->errmsg = nullptr;
  _ovall_free(c);
  return 1;
}
