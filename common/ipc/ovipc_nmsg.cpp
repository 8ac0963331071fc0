// Node messages: the blocking exchange for links that leave the node (remote administration over
// TCP). The 16 numeric header fields travel in network byte order; text fields and the body go
// as they are, since the body's own format decides its byte order.
#include <cerrno>
#include <cstring>

#include "ovipc.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovown.h"

int my_nodeno = 0;

namespace {


// The last header read, in host order; the programs using node messages are single-threaded.
header_t last_header;

}  // namespace

const header_t *_ovnmsg_last_header() { return &last_header; }

int send_nmsg_data(int fd, int msgtype, int data1, int data2, int flags, int datalen, const void *data) {
  if (datalen < 0) datalen = 0;
  const int size = OVMSG_HDR_SIZE + datalen;
  ov_owned<header_t> own(ovmsg_alloc(my_nodeno, msgtype, datalen, "nmsg", OVMEM_HEADER));
  header_t *hp = own.get();
  if (hp == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d nmsg.c:47",
                size);
    return -1;
  }
  hp->rcode = data1;
  hp->svci.cd = data2;
  hp->svci.len = hp->asize = datalen;
  hp->svci.flags = flags;
  if (datalen > 0) {
    // Without data the body is sent cleared rather than with whatever the heap held.
    if (data != nullptr)
      std::memcpy(hp + 1, data, (size_t)datalen);
    else
      std::memset(hp + 1, 0, (size_t)datalen);
  }
  _ovhton_header(hp, hp);
  return _ovwriten(fd, hp, size) == size ? 1 : -1;
}

int read_nmsg_header(int fd) {
  header_t wire;
  const int n = _ovreadn(fd, &wire, OVMSG_HDR_SIZE);
  if (n == 0) return 0;
  if (n != OVMSG_HDR_SIZE) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00009] Read message failed. code=%d nmsg.c:82", n);
    return -1;
  }
  _ovntoh_header(&wire, &last_header);
  if (last_header.magic != OV_MAGIC) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00010] Unexpected magic value in message. magic=0x%x nmsg.c:89",
                (unsigned)last_header.magic);
    return -1;
  }
  return 1;
}

header_t *read_nmsg_data_with_header(int fd) {
  const int len = last_header.svci.len;
  if (len < 0 || len > OVPROCMSG_MAX_BODY) {
    // A length no sender can have meant, refused before anything is allocated; the stream
    // cannot be followed any further.
    errno = EMSGSIZE;
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00009] Read message failed. code=%d nmsg.c:122", len);
    return nullptr;
  }
  const int size = OVMSG_HDR_SIZE + len + 1;
  ov_owned<header_t> own(static_cast<header_t *>(OVMEM_ALLOC((size_t)size, "nmsg", OVMEM_HEADER)));
  header_t *hp = own.get();
  if (hp == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d nmsg.c:110",
                OVMSG_HDR_SIZE + len);
    return nullptr;
  }
  std::memcpy(hp, &last_header, sizeof last_header);
  char *body = reinterpret_cast<char *>(hp + 1);
  body[len] = '\0';
  const int n = _ovreadn(fd, body, len);
  if (n != len) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00009] Read message failed. code=%d nmsg.c:122", n);
    return nullptr;
  }
  return own.release();
}

header_t *read_nmsg_header_and_data(int fd) {
  if (read_nmsg_header(fd) != 1) return nullptr;
  if (last_header.svci.len == 0) {
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "nmsg", OVMEM_HEADER));
    if (hp == nullptr) {
      ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d nmsg.c:147",
                  OVMSG_HDR_SIZE);
      return nullptr;
    }
    std::memcpy(hp, &last_header, sizeof last_header);
    return hp;
  }
  return read_nmsg_data_with_header(fd);
}
