// A CONNECT request's target once its head is read: the host:port text resolved, Host filled from
// it, then the target policy and the bytes that came behind the head. Whatever the text, an
// accepted target has a port in range and the address the text names; the Host text made from it
// names the same place again; a tunnel is only allowed to the listed port and never to a point
// where the node itself listens; a refusal has its status and coded text; the early bytes reach
// the packet exactly.
//
// Input: a flags byte (bit 0 the node listens on the target itself, bit 1 the request already has
// a Host, bit 2 the node refuses CONNECT), the target text up to the first LF, then the bytes the
// client sent behind the head.
//
// Texts that are no numeric address would go to the resolver; only those the system's own
// numeric parsing takes (dotted, IPv6, the short IPv4 forms) are resolved, so a run never asks
// DNS.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "connect/kiv_connect.h"
#include "fuzz_util.h"
#include "kiv/http1/kiv_http1_fixture.h"

namespace {

bool numeric(const char *addr) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET6, addr, &a6) == 1 || inet_aton(addr, &a4) != 0;
}

void check_refusal(http1_test::Slot &s, const char *what) {
  FUZZ_CHECK(s.c()->errmsg != nullptr && s.err().rfind("[ERR-", 0) == 0, "%s refused without a coded text", what);
  FUZZ_CHECK(s.c()->http_status >= 400 && s.c()->http_status < 600, "%s refused with status %d", what,
             s.c()->http_status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1 || size > 4000) return 0;
  const unsigned flags = data[0];
  const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const size_t lf = rest.find('\n');
  const std::string target = ovfuzz::c_text(rest.substr(0, lf));
  const std::string early = lf == std::string::npos ? std::string() : rest.substr(lf + 1);

  // The system's own split of the text: a malformed text leaves nothing half-filled.
  char addr[96], scope[16];
  int port = 7;
  const int family = ov_parse_addr_port(addr, scope, &port, target.c_str());
  FUZZ_CHECK(family == -1 || family == 0 || family == AF_INET || family == AF_INET6, "family %d", family);
  if (family < 0)
    FUZZ_CHECK(addr[0] == '\0' && scope[0] == '\0' && port == 0, "a refused text left addr \"%s\" port %d", addr,
               port);
  FUZZ_CHECK(std::strlen(addr) < sizeof addr && std::strlen(scope) < sizeof scope, "fields overran");
  FUZZ_CHECK(port >= -1 && port <= 65535, "port %d", port);
  if (family >= 0 && addr[0] != '\0' && !numeric(addr)) return 0;

  http1_test::Slot s(16384);
  cli_t *c = s.c();
  s.node->method = (flags & 4) ? OV_METHOD_GET : OV_METHOD_GET | OV_METHOD_CONNECT;
  c->method = OV_METHOD_CONNECT;
  s.r()->method = OV_METHOD_CONNECT;
  FUZZ_CHECK(kiv_cli_keep_text(c, KIV_TEXT_CONNECT_URI, target.c_str(), target.size() + 1) == 1, "target not kept");
  const char *given_host = "proxy.example";
  if (flags & 2) FUZZ_CHECK(put_kivp_shdr(c, KIVP_SHDR_HOST, given_host, 13) >= 0, "Host not stored");

  const int r = kiv_connect_setup(c);
  FUZZ_CHECK(r == 1 || r == -2, "set-up result %d", r);
  ovfuzz::check_packet(c->rhp);
  if (r < 0) {
    check_refusal(s, "target");
    FUZZ_CHECK(kiv_rare_of(c).connect_state == nullptr, "a refused target keeps its record");
    if (flags & 4) FUZZ_CHECK(c->http_status == 405, "CONNECT refused by Method with %d", c->http_status);
    return 0;
  }
  FUZZ_CHECK(!(flags & 4), "CONNECT taken though the node refuses the method");
  FUZZ_CHECK(family >= 0 && addr[0] != '\0' && port >= 1, "accepted \"%s\" that names no address and port",
             target.c_str());
  FUZZ_CHECK(kiv_rare_of(c).connect_state != nullptr, "an accepted target has no record");
  const ov_sockaddr_t &sa = kiv_rare_of(c).connect_state->target;
  FUZZ_CHECK(sa.port == port, "resolved port %d for %d", sa.port, port);
  FUZZ_CHECK(sa.family == AF_INET || sa.family == AF_INET6, "resolved family %d", sa.family);
  FUZZ_CHECK(kiv_cli_text(c, KIV_TEXT_CONNECT_URI) == nullptr, "the target text is kept after resolution");
  if (family != 0) {
    ov_sockaddr_t want{};
    FUZZ_CHECK(ov_sockaddr_info_get_numeric(&want, addr, 0, port) == 0, "numeric \"%s\" does not parse", addr);
    FUZZ_CHECK(ov_sockaddr_equal(&want, &sa) != 0, "\"%s\" resolved to %s", addr, sa.addrstr);
  }

  // Host: the one the client sent, or the target written out, which names the same place.
  const std::string host = http1_test::str(c->rhp, s.r()->shdr[KIVP_SHDR_HOST]);
  // The address text of an IPv4-mapped target is written without brackets, by design of the
  // text form, so that its Host does not split back into address and port.
  const bool mapped = sa.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&sa.sa.sin6.sin6_addr) &&
                      std::strchr(sa.addrstr, ':') != nullptr;
  if (flags & 2) {
    FUZZ_CHECK(host == given_host, "the client's Host was replaced by \"%s\"", host.c_str());
  } else if (!mapped) {
    // A numeric target is written out from its address, a name as the client wrote it.
    char haddr[96];
    int hport = 0;
    const int hfamily = ov_parse_addr_port(haddr, nullptr, &hport, host.c_str());
    FUZZ_CHECK(hfamily >= 0 && hport == port, "Host \"%s\" made from the target does not parse back", host.c_str());
    if (family != 0) {
      ov_sockaddr_t back{};
      FUZZ_CHECK(ov_sockaddr_info_get_numeric(&back, haddr, 0, hport) == 0 && ov_sockaddr_equal(&back, &sa) != 0,
                 "Host \"%s\" names another place than %s", host.c_str(), sa.addrstr);
    } else {
      FUZZ_CHECK(std::strcmp(haddr, addr) == 0, "Host \"%s\" for the name \"%s\"", host.c_str(), addr);
    }
  }

  // The policy, with the node listening on the target itself when asked.
  if (flags & 1) s.node->listen[0] = sa;
  if (!early.empty()) s.feed(early);
  const int f = kiv_connect_setup_finish(c);
  FUZZ_CHECK(f == 2 || f == -2, "finish result %d", f);
  ovfuzz::check_packet(c->rhp);
  if (f < 0) {
    check_refusal(s, "policy");
    FUZZ_CHECK(c->http_status == 403, "policy refusal with %d", c->http_status);
    return 0;
  }
  FUZZ_CHECK(sa.port == 443, "a tunnel allowed to port %d", sa.port);
  FUZZ_CHECK(!(flags & 1), "a tunnel allowed to where the node listens (%s)", sa.addrstr);
  FUZZ_CHECK(kiv_connect_address_is_local(sa) == 0 || kiv_connect_target_is_own(sa) == 0, "own target allowed");
  const http_hdr *rq = s.r();
  if (early.empty()) {
    FUZZ_CHECK(rq->content == -1 && rq->plen == 0, "a body of %d bytes without early bytes", rq->plen);
  } else {
    FUZZ_CHECK(rq->plen == static_cast<int>(early.size()) &&
                   std::memcmp(reinterpret_cast<const char *>(c->rhp + 1) + rq->content, early.data(), early.size()) ==
                       0,
               "the %zu early bytes did not reach the packet exactly (%d)", early.size(), rq->plen);
    FUZZ_CHECK(c->rembyte == 0, "%d early bytes left in the ring", c->rembyte);
  }
  return 0;
}
