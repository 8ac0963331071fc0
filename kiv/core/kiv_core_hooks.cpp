// What the handler supplies to the libraries: the write step the peer channels call, the client
// lookup of the access logs and its abnormal end. Its peer-link table and access-log buffer table
// are the libraries' own variables, pointed at the handler's tables when they are made.
#include "kiv.h"
#include "ovalog.h"
#include "ovhooks.h"
#include "ovhttp_hooks.h"
#include "ovipc.h"
#include "ovlog.h"
#include "kiv_http1.h"
#include "thread/kiv_thread.h"

int kiv_reply_to_tproc(int i);

namespace {

// The peer channels hand a message to an idle link and call this to start writing it; a link
// that would block gets write interest and finishes from the loop.
int kiv_reply_to_tproc_hook(int i) { return kiv_reply_to_tproc(i == -1 ? TPROC_SLOT_MOX : i); }

int kiv_abend_control() {
  OV_BREADCRUMB(KIV_BC_HOOKS);
  return kiv_abend();
}

}  // namespace

void kiv_install_hooks() {
  ovhooks_install({.abend_control = kiv_abend_control,
                   .log_request_to_selector = kiv_log_request_to_selector,
                   .reply_to_tproc = kiv_reply_to_tproc_hook});
  // One table: a member left out would fall back to the library's form.
  ovhttp_hooks_install({.ready_for_send_to_cli = kiv_send_to_cli,
                        .clear_cli = kiv_clear_cli,
                        .wtask_request_accesslog = kiv_wtask_accesslog});
  _ovalog_get_kivc = kiv_get_kivc;
}
