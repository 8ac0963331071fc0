// A CQP back end's link: the records its registration and pings travel in, and who may register.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kiv_cqp.h"
#include "ovhttp_access.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"

header_t *kiv_cqp_register_record(const void *frame) {
  header_t *r = _ovheader_msg_make_with_data(REGISTER, 0, CQP_HDR_SIZE, frame);
  if (r == nullptr) {
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", OVMSG_HDR_SIZE + CQP_HDR_SIZE, OVLOG_POS);
    return nullptr;
  }
  r->type = TPROC_ZSV;
  r->asize = CQP_HDR_SIZE;
  snprintf(r->svci.name, sizeof r->svci.name, "%s", "MyGroup");
  // The link's registration flags: it takes 64-bit lengths and streamed bodies, may reconnect.
  r->svci.flags |= 0x1860000;
  return r;
}

header_t *make_cqp_ping_msg(int msgtype, int version) {
  unsigned char frame[CQP_HDR_SIZE];
  cqp_put_header(frame, version, CQP_T_PING, 0, 0);
  header_t *h = _ovheader_msg_make_with_data(msgtype, 0, CQP_HDR_SIZE, frame);  // logs COM-00006
  if (h != nullptr) h->type = 9;
  return h;
}

void kiv_cqp_answer_frame(header_t *hp, int version) {
  memset(hp, 0, sizeof *hp);
  hp->magic = OV_MAGIC;
  hp->type = 9;
  hp->msgtype = ovmsg_reply_ok(NPING);
  hp->asize = CQP_HDR_SIZE;
  hp->svci.len = CQP_HDR_SIZE;
  cqp_put_header(hp + 1, version, CQP_T_PONG, 0, 0);
}

bool kiv_cqp_peer_admitted(int fd) {
  // A registration claims request paths ahead of every configured route and then receives their
  // requests, credentials included. A peer on this host is admitted only when the kernel says it
  // runs as the node's user or root: being local proves nothing on a host with other users.
  const int uid = ov_peer_uid(fd);
  if (uid >= 0) {
    if (uid == 0 || uid == static_cast<int>(geteuid())) return true;
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00903] CQP registration refused from a process of another user. uid=%d ", uid);
    return false;
  }
  // A peer on another host: with ZsvAccessName set the engine port has checked it already.
  if (_shmc.node != nullptr && _shmc.node->zsv_access_ind >= 0) return true;
  ov_sockaddr_t peer;
  if (ov_sockaddr_getpeername(&peer, fd) < 0) return false;
  ov_sockaddr_resolve_addrstr(&peer);
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00920] Engine connection refused by ZsvAccessName. remote ip=%s ", peer.addrstr);
  return false;
}
