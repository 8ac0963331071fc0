/*
 * Lays out each message as one block, a header_t with its payload directly behind it at hp + 1.
 * Requests and replies sit in a zeroed vector that lives as long as the object, while log messages
 * come from OVMEM_ALLOC and go back through OVMEM_FREE. In each, hp->asize is the room behind the
 * header and hp->svci.len the bytes in use, which a request first sets when a string is added.
 */
#pragma once
// Helpers of the access-log tests: request and reply messages built in test memory, and log
// messages that free themselves.

#include <cstring>
#include <string>
#include <vector>

#include "http_hdr.h"
#include "ovalog.h"
#include "ovmem.h"
#include "ovmsg.h"

namespace alogtest {

// A request message: 96-byte header, http_hdr, string area.
class Req {
 public:
  Req() : buf_(sizeof(header_t) + sizeof(http_hdr) + 16384, 0) {
    hp = reinterpret_cast<header_t *>(buf_.data());
    hp->magic = OV_MAGIC;
    hp->msgtype = 301;
    hp->asize = static_cast<int>(buf_.size() - sizeof(header_t));
    hp->rcode = -1;
    hh = reinterpret_cast<http_hdr *>(hp + 1);
    hh->used = sizeof(http_hdr);
    hh->vhosti = -1;
    hh->urii = -1;
    hh->method = 1;
    hh->protono = HTTP_PROTO_11;
  }
  // hp and hh point into this object's own buf_, so a copy would still write to the first object's
  // message.
  Req(const Req &) = delete;
  Req &operator=(const Req &) = delete;

  // Appends s with its terminator at hh->used and returns that offset, counted from hh. The first
  // put("/a") returns sizeof(http_hdr) and moves used on by 3. All strings together must fit in
  // the 16384 bytes.
  int put(const char *s) {
    const int off = hh->used;
    std::strcpy(reinterpret_cast<char *>(hh) + off, s);
    hh->used += static_cast<int>(std::strlen(s)) + 1;
    hp->svci.len = hh->used;
    return off;
  }
  Req &uri(int slot, const char *s) { hh->uri[slot] = put(s); return *this; }
  Req &shdr(int slot, const char *s) { hh->shdr[slot] = put(s); return *this; }
  Req &dhdr(const char *name, const char *value) {
    hh->dhdr[hh->dhcount].key = put(name);
    hh->dhdr[hh->dhcount].value = put(value);
    hh->dhcount++;
    return *this;
  }
  Req &rqline(const char *s) { hh->rqline = put(s); return *this; }
  Req &remote(const char *addr, int port = 40000) {
    hh->remote_sa.family = AF_INET;
    hh->remote_sa.port = port;
    std::strcpy(hh->remote_sa.addrstr, addr);
    return *this;
  }
  Req &local(const char *addr, int port) {
    ov_sockaddr_info_get_numeric(&hh->local_sa, addr, 0, port);
    std::strcpy(hh->local_sa.addrstr, addr);
    return *this;
  }

  header_t *hp;
  http_hdr *hh;

 private:
  std::vector<char> buf_;
};

// A log message from the tracking allocator (put_htlog_str may reallocate it).
class LogMsg {
 public:
  explicit LogMsg(int asize = 64) {
    hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + asize, "test", OVMEM_ACCESSLOG));
    std::memset(hp, 0, sizeof(header_t) + asize);
    hp->magic = OV_MAGIC;
    hp->asize = asize;
    hp->msgtype = HTTPLOG;
  }
  // Frees the block hp holds at the end, so a test whose call moved the message must store the new
  // pointer in hp.
  ~LogMsg() { OVMEM_FREE(hp); }
  LogMsg(const LogMsg &) = delete;
  LogMsg &operator=(const LogMsg &) = delete;
  std::string text() const { return std::string(reinterpret_cast<const char *>(hp + 1), hp->svci.len); }
  void clear() {
    hp->svci.len = 0;
    reinterpret_cast<char *>(hp + 1)[0] = '\0';
  }

  header_t *hp;
};

// A reply message: header text, then body; clen = body length.
class Reply {
 public:
  // The extra byte keeps a zero behind the body. A head of 40 and a body of 10 give svci.len 50,
  // asize 51 and clen 10.
  Reply(const std::string &head, const std::string &body, int status = 200)
      : buf_(sizeof(header_t) + head.size() + body.size() + 1, 0) {
    hp = reinterpret_cast<header_t *>(buf_.data());
    hp->magic = OV_MAGIC;
    hp->msgtype = 1301;
    hp->rcode = status;
    hp->svci.len = static_cast<int>(head.size() + body.size());
    hp->asize = hp->svci.len + 1;
    hp->clen = static_cast<int>(body.size());
    std::memcpy(hp + 1, head.data(), head.size());
    std::memcpy(reinterpret_cast<char *>(hp + 1) + head.size(), body.data(), body.size());
  }
  header_t *hp;

 private:
  std::vector<char> buf_;
};

}  // namespace alogtest
