// STUB(static): the static file server. Until it exists a static request is answered 503
// through the error reply, so the connection follows the keep-alive rules.
#include "htmls/kiv_htmls.h"

#include "kiv.h"
#include "kiv_http1.h"
#include "ovmem.h"
#include "ovreply.h"

int htmls_request_to_worker(cli_t *c, header_t *rhp) {
  if (c->rhp != rhp && rhp != nullptr) OVMEM_FREE(rhp);
  kivc_http_error(c, 503, "Static files are not served yet. {URI=%s}", kiv_request_path(c));
  send_http_error(c);
  return 1;
}

int init_htmls() { return 1; }

void htmls_response_finished(cli_t *) {}
