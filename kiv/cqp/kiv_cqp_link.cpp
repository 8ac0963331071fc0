// A CQP back end's link: the records its registration and pings travel in, and who may register.
#include <sys/socket.h>

#include <cstring>

#include "kiv_cqp.h"
#include "ovhttp_access.h"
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
  // A registration claims request paths ahead of every configured route. With ZsvAccessName set
  // the engine port has checked the peer already; without it only this host may claim them.
  if (_shmc.node != nullptr && _shmc.node->zsv_access_ind >= 0) return true;
  int domain = 0;
  socklen_t len = sizeof domain;
  // The handler's own socket admits only processes of the node's user.
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) return true;
  ov_sockaddr_t peer;
  if (ov_sockaddr_getpeername(&peer, fd) < 0) return false;
  if (ov_sockaddr_is_loopback(&peer)) return true;
  ov_sockaddr_resolve_addrstr(&peer);
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00920] Engine connection refused by ZsvAccessName. remote ip=%s ", peer.addrstr);
  return false;
}
