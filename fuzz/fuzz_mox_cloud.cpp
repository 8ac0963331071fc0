// The manager's reader of the cloud link: 8-byte frame headers, bodies, messages assembled from
// parts, and the handling of each whole message. Without a configuration image (no domain) the
// handlers change nothing and look nothing up, so only the framing and dispatch run. Every state
// the reader keeps between frames must stay consistent: an assembled message inside its bound
// and NUL-terminated, the inline body used when nothing is being assembled, and a refused stream
// leaves nothing assembled behind.
//
// Input: the byte stream the administration server sends.
#include <unistd.h>

#include <cstring>

#include "fuzz_util.h"
#include "mox.h"
#include "mox_cloud.h"
#include "ovmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size > 60000) return 0;  // the whole stream waits in one pipe
  FUZZ_CHECK(init_cloud_das_msg() == 1, "init_cloud_das_msg failed");
  int p[2];
  FUZZ_CHECK(pipe(p) == 0, "pipe failed");
  FUZZ_CHECK(write(p[1], data, size) == (ssize_t)size, "pipe write failed");
  close(p[1]);
  cdmsgp->fd = p[0];
  cdmsgp->status = CLOUD_REGISTERED;
  for (int guard = 0; guard < 100000 && cdmsgp->fd >= 0; guard++) {
    const int r = request_from_cloud_das();
    FUZZ_CHECK(r >= -1 && r <= 1, "result %d", r);
    FUZZ_CHECK(cdmsgp->msg_len >= 0 && cdmsgp->msg_len <= CLOUD_MSG_MAX, "assembled %d bytes", cdmsgp->msg_len);
    if (cdmsgp->msg_type == 0) {
      FUZZ_CHECK(cdmsgp->msg_body == cdmsgp->body, "a finished message left its assembly buffer");
    } else {
      FUZZ_CHECK(cdmsgp->msg_body != nullptr && cdmsgp->msg_body[cdmsgp->msg_len] == '\0',
                 "assembled message not NUL-terminated");
    }
    // -1 is a refused stream (the link is closed) or a handler that could not act (no domain
    // here; the link stays); either way nothing stays assembled.
    if (r == -1) FUZZ_CHECK(cdmsgp->msg_type == 0 && cdmsgp->msg_len == 0, "a refused message left state");
  }
  init_cdmsg_elem();  // closes the descriptor and drops any assembly
  FUZZ_CHECK(cdmsgp->msg_body == cdmsgp->body && cdmsgp->fd < 0, "reset left state");
  return 0;
}
