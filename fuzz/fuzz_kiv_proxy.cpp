// The PROXY-protocol line that a load balancer puts before the request: only "PROXY TCP4" with
// two dotted addresses and two ports in 1..65535 is taken. A taken line sets an address that is
// a dotted address of the line and a port in range, and consumes exactly the line; a refusal is
// a 400 with an error text and takes nothing over.
//
// Input: a byte for the size of the first read, then the bytes of the connection.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "kiv/http1/kiv_http1_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1 || size > 16000) return 0;
  const size_t first = std::min<size_t>(data[0], size - 1);
  const std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
  http1_test::Slot s(16384);
  cli_t *c = s.c();
  int r = 1;
  size_t fed = 0;  // a line taken from the first read leaves the second unread
  for (const std::string &piece : {in.substr(0, first), in.substr(first)}) {
    s.feed(piece);
    fed += piece.size();
    r = get_proxy_protocol_line(c);
    if (r != 1) break;
  }
  FUZZ_CHECK(r == 1 || r == 2 || r == 4 || r == -2, "result %d", r);
  if (r == -2) {
    FUZZ_CHECK(c->http_status == 400 && c->errmsg != nullptr, "refused with %d", c->http_status);
    FUZZ_CHECK(c->proxy_protocol_received == 0 && kiv_rare_of(c).fwd == nullptr, "a refused line set the address");
    return 0;
  }
  FUZZ_CHECK(c->errmsg == nullptr, "an error text without a refusal");
  if (r != 2) {
    FUZZ_CHECK(c->proxy_protocol_received == 0, "the address set without a line");
    return 0;
  }
  const size_t eol = in.find('\n');
  FUZZ_CHECK(eol != std::string::npos && eol < fed, "a line taken without its end");
  FUZZ_CHECK(c->rembyte == static_cast<int>(fed - eol - 1), "consumed %zu bytes of a %zu-byte line",
             fed - static_cast<size_t>(c->rembyte), eol + 1);
  FUZZ_CHECK(kiv_rare_of(c).fwd != nullptr, "a taken line kept no address");
  const ov_sockaddr_t &sa = kiv_rare_of(c).fwd->proxy_protocol_sa;
  in_addr a{};
  FUZZ_CHECK(inet_pton(AF_INET, sa.addrstr, &a) == 1, "address \"%s\"", sa.addrstr);
  FUZZ_CHECK(in.substr(0, eol).find(sa.addrstr) != std::string::npos, "address not from the line");
  FUZZ_CHECK(sa.port >= 1 && sa.port <= 65535, "port %d", sa.port);
  return 0;
}
