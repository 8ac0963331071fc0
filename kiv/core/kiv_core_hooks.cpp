// What the handler supplies to the libraries: its peer-link table, the write step the peer
// channels call, its access-log buffer table, the client lookup of the access logs and its
// abnormal end. The libraries carry weak defaults; the definitions here replace them.
#include "kiv.h"
#include "ovalog.h"
#include "ovipc.h"
#include "ovlog.h"

int kiv_reply_to_tproc(int i);

tproc_t *tproc = nullptr;
int tproc_size = 0;
tproc_t *mox_tprocp = nullptr;

alog_msg_t *alog_msg = nullptr;
int alog_msg_count = 0;

// The peer channels hand a message to an idle link and call this to start writing it; a link
// that would block gets write interest and finishes from the loop.
int reply_to_tproc(int i) { return kiv_reply_to_tproc(i == -1 ? TPROC_SLOT_MOX : i); }

int _orvane_abend_control() {
  OV_BREADCRUMB(KIV_BC_HOOKS);
  return kiv_abend();
}

void kiv_install_hooks() {
  _ovalog_get_kivc = kiv_get_kivc;
}
