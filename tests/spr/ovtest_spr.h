#pragma once
// A fake server process's end of a handler link: registration messages built as a script or
// application server builds them, framed sends (well-formed or broken on purpose) and framed
// reads with a bound on the wait. Used by the unit tests over socket pairs and by stub_spr
// against a running handler.
#include <climits>
#include <string>

#include "ovmsg.h"

namespace ovtest {

// A header-only native message: magic, the given number and first data word, body length len.
header_t spr_header(int msgtype, int rcode, int len);
// REGISTER as a server process sends it to a handler: rcode = server, svci.cd = slot, etc = pid.
header_t spr_register(int svri, int slot, int pid, int flags, int type = TPROC_SVR);
// REGISTER_CPC for further connection c of the process in base slot base.
header_t spr_register_cpc(int svri, int base, int c, int pid);

struct SprLink {
  int fd = -1;
  SprLink() = default;
  explicit SprLink(int f) : fd(f) {}
  SprLink(const SprLink &) = delete;
  SprLink &operator=(const SprLink &) = delete;
  ~SprLink();
  // Connects to the handler's socket at path (blocking). true on success.
  bool connect_to(const char *path);
  // Writes the header and body whole. true on success.
  bool send(const header_t &h, const std::string &body = "");
  bool send_raw(const std::string &bytes);
  // Reads one native message within timeout_ms. 1 read, 0 peer closed, -1 timeout or error.
  int recv(header_t *h, std::string *body, int timeout_ms);
  // The two halves of recv, for a process that answers before it reads a message's body.
  int recv_header(header_t *h, int timeout_ms);
  int recv_body(const header_t &h, std::string *body, int timeout_ms);
  // Whether the peer closed the link within timeout_ms (bytes before the end are skipped).
  bool closed_within(int timeout_ms);
};

}  // namespace ovtest
