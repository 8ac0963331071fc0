// The script servers' side of the ISAPI filter host: loading their filters at start-up, raising
// PREPROC_HEADERS, AUTHENTICATION and URL_MAP for a request, and sending the replies filters
// finish back to the handler the request came from.
#include <sys/stat.h>

#include <cstring>

#include "http_hdr.h"
#include "ovhttp_hooks.h"
#include "ovisapi.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovshm_attach.h"
#include "ovreply.h"
#include "ovsrv.h"

namespace {

constexpr uint32_t BC_FILE = 87;

int (*send_reply)(srv_kivc_t *c, header_t *hp) = log_and_send_to_kiv;

// Set when the host handed a finished reply over during the current notification.
bool reply_handed_over = false;

// The handler drops the client connection on a header-only closing reply: the answer to a
// request that has no reply to give.
void send_close(srv_kivc_t *c) {
  header_t *hp = _ovheader_msg_make(OVREPLY_CLOSE, 0);
  if (hp != nullptr) send_reply(c, hp);
}

// A script server has no client socket: the connection record's descriptor is the handler link,
// so a filter's reply travels as the request's final reply message on that link.
int send_filter_reply(kivc_t *kc, header_t *hp) {
  auto *c = static_cast<srv_kivc_t *>(kc);
  ov_owned<header_t> own(hp);
  reply_handed_over = true;
  if (hp->msgtype != OVREPLY_KEEP) {
    // Body bytes without a header (WriteClient alone) cannot be framed as a reply; sending them
    // as one would leave the client reading an unterminated answer.
    c->http_status = 500;
    send_close(c);
    return 1;
  }
  send_reply(c, own.release());
  return 1;
}

// One event for the request on c. A filter that ends the request without a reply of its own
// still owes the handler an answer on this link, or the handler would wait on the slot for good.
int notify(srv_kivc_t *c, int event) {
  if (!(filter_nevent & event) || c->rhp == nullptr) return 1;
  reply_handed_over = false;
  const int r = isapi_filt_handler(c, c->rhp, event);
  if (r == 0 && !reply_handed_over) send_close(c);
  return r;
}

}  // namespace

int srv_filt_init(int (*send)(srv_kivc_t *c, header_t *hp)) {
  OV_BREADCRUMB(BC_FILE);
  send_reply = send != nullptr ? send : log_and_send_to_kiv;
  ovhttp_hooks_install({.ready_for_send_to_cli = send_filter_reply});
  return isapi_filt_init_svg(my_svgi);
}

int srv_filt_request(srv_kivc_t *c) {
  OV_BREADCRUMB(BC_FILE);
  const int r = notify(c, SF_NOTIFY_PREPROC_HEADERS);
  if (r != 1) return r;
  return notify(c, SF_NOTIFY_AUTHENTICATION);
}

int srv_filt_url_map(srv_kivc_t *c, bool check_path) {
  OV_BREADCRUMB(BC_FILE);
  const int r = notify(c, SF_NOTIFY_URL_MAP);
  if (r != 1 || !check_path) return r;
  if (isapi_urlmap_path_check(c) < 0) return -1;
  // The program that runs is the one the filters chose: its status replaces the split's.
  if (stat(kivc_paths(c)->realpath, &c->fsbuf) != 0) c->fsbuf.st_mode = 0;
  return 1;
}
