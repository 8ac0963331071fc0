// Socket addresses and IP subnets: construction from text, text output, equality and hashing
// that treat an IPv4 address and its IPv4-mapped IPv6 form alike, and allow/deny subnets.
#include "ovsockaddr.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr size_t ADDR_MAX = sizeof(ov_sockaddr_t::addrstr) - 1;  // 95 characters of text

// The four 32-bit words of an IPv6 address as they lie in memory (network byte order).
void v6_words(const in6_addr &a, uint32_t w[4]) { std::memcpy(w, a.s6_addr, 16); }

bool v6_is_v4mapped(const in6_addr &a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, prefix, sizeof prefix) == 0;
}

uint32_t v6_last_word(const in6_addr &a) {
  uint32_t w;
  std::memcpy(&w, a.s6_addr + 12, 4);
  return w;
}

// The dotted-quad text of an IPv4 address (network byte order) into out (16 bytes at least), as
// inet_ntop writes it. The handler needs a client's text for every request (access log, error
// replies, forwarded headers) and keeps only the number; inet_ntop formats through sprintf, which
// was a tenth of the handler's own time per small-file request.
char *v4_text(uint32_t s_addr, char *out) {
  unsigned char b[4];
  std::memcpy(b, &s_addr, 4);
  char *o = out;
  for (int i = 0; i < 4; ++i) {
    const unsigned v = b[i];
    if (v >= 100) *o++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *o++ = static_cast<char>('0' + v / 10 % 10);
    *o++ = static_cast<char>('0' + v % 10);
    *o++ = i < 3 ? '.' : '\0';
  }
  return out;
}

// Copies a text that is known to fit into addrstr.
void set_addrstr(ov_sockaddr_t *sa, std::string_view text) {
  size_t n = text.size() < ADDR_MAX ? text.size() : ADDR_MAX;
  std::memcpy(sa->addrstr, text.data(), n);
  sa->addrstr[n] = '\0';
}

// Asks the system resolver; fills sa from the first IPv4 or IPv6 answer.
int find_address(ov_sockaddr_t *sa, const char *host, int family, int port) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = family == 0 ? AI_ADDRCONFIG : 0;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc == EAI_BADFLAGS && hints.ai_flags != 0) {
    hints.ai_flags = 0;
    rc = getaddrinfo(host, nullptr, &hints, &res);
  }
  if (rc != 0) return -1;

  const addrinfo *ai = res;
  while (ai != nullptr && ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ai = ai->ai_next;
  if (ai == nullptr || ai->ai_addrlen > sizeof sa->sa) {
    freeaddrinfo(res);
    return -1;
  }
  ov_sockaddr_t out{};
  std::memcpy(&out.sa, ai->ai_addr, ai->ai_addrlen);
  ov_sockaddr_vars_set(&out, ai->ai_family, port);
  freeaddrinfo(res);

  std::string_view text(host);
  if (text.size() <= ADDR_MAX)
    set_addrstr(&out, text);
  else if (ov_sockaddr_resolve_addrstr(&out) == nullptr)  // a name too long to keep: show the number
    return -1;
  *sa = out;
  return 0;
}

}  // namespace

int ov_sockaddr_vars_set(ov_sockaddr_t *sa, int family, int port) {
  sa->family = family;
  sa->port = port;
  if (family == AF_INET) {
    sa->sa.sin.sin_family = AF_INET;
    sa->sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  } else if (family == AF_INET6) {
    sa->sa.sin6.sin6_family = AF_INET6;
    sa->sa.sin6.sin6_port = htons(static_cast<uint16_t>(port));
  }
  return 0;
}

int ov_sockaddr_info_get(ov_sockaddr_t *sa, const char *host, int family, int port) {
  if (host == nullptr || *host == '\0') {
    if (family == AF_INET) return find_address(sa, "0.0.0.0", AF_INET, port);
    if (family == AF_INET6) return find_address(sa, "::", AF_INET6, port);
    if (family == 0) {
      std::memset(sa, 0, sizeof *sa);
      sa->port = port;
      return 0;
    }
    return -1;
  }
  return find_address(sa, host, family, port);
}

int ov_sockaddr_info_get_numeric(ov_sockaddr_t *sa, const char *host, int family, int port) {
  std::memset(sa, 0, sizeof *sa);
  bool empty = host == nullptr || *host == '\0';
  if (family != 0 && family != AF_INET && family != AF_INET6) return -1;
  if (empty) {
    if (family == 0) {
      sa->port = port;
      return 0;
    }
    set_addrstr(sa, family == AF_INET ? "0.0.0.0" : "::");
    ov_sockaddr_vars_set(sa, family, port);
    return 0;
  }
  // Longer texts are no numeric address and would not fit the record's text.
  if (std::strlen(host) > ADDR_MAX) return -1;

  int found = 0;
  if ((family == 0 || family == AF_INET) && inet_pton(AF_INET, host, &sa->sa.sin.sin_addr) == 1)
    found = AF_INET;
  else if ((family == 0 || family == AF_INET6) && inet_pton(AF_INET6, host, &sa->sa.sin6.sin6_addr) == 1)
    found = AF_INET6;
  if (found == 0) {
    std::memset(sa, 0, sizeof *sa);
    return -1;
  }
  set_addrstr(sa, host);
  ov_sockaddr_vars_set(sa, found, port);
  return 0;
}

namespace {

// The last IPv4 address made text on this thread: a kept-alive connection asks for its client's
// text two or three times a request, always the same one.
struct v4_memo {
  uint32_t s_addr = 0;
  char text[16] = "0.0.0.0";
};

char *v4_text_memo(uint32_t s_addr, char *out) {
  static thread_local v4_memo last;
  if (s_addr != last.s_addr) {
    v4_text(s_addr, last.text);
    last.s_addr = s_addr;
  }
  std::memcpy(out, last.text, sizeof last.text);
  return out;
}

}  // namespace

char *ov_sockaddr_resolve_addrstr(ov_sockaddr_t *sa) {
  if (sa->family == AF_INET) return v4_text_memo(sa->sa.sin.sin_addr.s_addr, sa->addrstr);
  if (sa->family == AF_INET6) {
    const in6_addr &a = sa->sa.sin6.sin6_addr;
    if (v6_is_v4mapped(a)) {
      v4_text_memo(v6_last_word(a), sa->addrstr);
    } else if (inet_ntop(AF_INET6, &a, sa->addrstr, sizeof sa->addrstr) == nullptr) {
      return nullptr;
    }
    return sa->addrstr;
  }
  return nullptr;
}

const char *ov_sockaddr_to_string(const ov_sockaddr_t *sa, char *buf) {
  // Threads other than the handler's event loop may call without a buffer too; one buffer per
  // thread keeps them from overwriting each other's text.
  static thread_local char module_buf[OV_SOCKADDR_STRLEN];
  if (sa->family == 0 && sa->port == 0) return "";
  char *out = buf != nullptr ? buf : module_buf;
  const int room = OV_SOCKADDR_STRLEN;

  bool bracket = false;
  if (sa->family == AF_INET6) bracket = !v6_is_v4mapped(sa->sa.sin6.sin6_addr);
  if (sa->family == AF_INET || sa->family == AF_INET6) {
    // A TCP port has 16 bits: a larger value in a record names no port, and keeping to five
    // digits is what lets the longest bracketed address and its port fit the caller's room.
    // Written by hand: the proxy names its upstream this way in every request it forwards, and
    // a format costs several times the copy.
    const bool has_port = sa->port > 0 && sa->port <= 65535;
    const size_t len = strnlen(sa->addrstr, ADDR_MAX);
    char *o = out;
    if (has_port && bracket) *o++ = '[';
    std::memcpy(o, sa->addrstr, len);
    o += len;
    if (has_port) {
      if (bracket) *o++ = ']';
      *o++ = ':';
      o = std::to_chars(o, out + room - 1, static_cast<unsigned>(sa->port)).ptr;
    }
    *o = '\0';
  } else {
    std::snprintf(out, room, "%d", sa->port);
  }
  return out;
}

int ov_sockaddr_equal(const ov_sockaddr_t *a, const ov_sockaddr_t *b) {
  if (a->family == AF_INET && b->family == AF_INET)
    return a->sa.sin.sin_addr.s_addr == b->sa.sin.sin_addr.s_addr;
  if (a->family == AF_INET6 && b->family == AF_INET6)
    return std::memcmp(&a->sa.sin6.sin6_addr, &b->sa.sin6.sin6_addr, 16) == 0;
  const ov_sockaddr_t *v4 = nullptr;
  const ov_sockaddr_t *v6 = nullptr;
  if (a->family == AF_INET && b->family == AF_INET6) {
    v4 = a;
    v6 = b;
  } else if (a->family == AF_INET6 && b->family == AF_INET) {
    v4 = b;
    v6 = a;
  } else {
    return 0;
  }
  const in6_addr &m = v6->sa.sin6.sin6_addr;
  return v6_is_v4mapped(m) && v6_last_word(m) == v4->sa.sin.sin_addr.s_addr;
}

uint32_t ov_sockaddr_hashcode(const ov_sockaddr_t *sa) {
  if (sa->family == AF_INET) return sa->sa.sin.sin_addr.s_addr;
  if (sa->family == AF_INET6) {
    uint32_t w[4];
    v6_words(sa->sa.sin6.sin6_addr, w);
    return w[0] + w[1] + w[2] + w[3];
  }
  return 0;
}

int ov_sockaddr_is_unspecified(const ov_sockaddr_t *sa) {
  if (sa->family == 0) return 1;
  if (sa->family == AF_INET) return sa->sa.sin.sin_addr.s_addr == htonl(INADDR_ANY);
  if (sa->family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&sa->sa.sin6.sin6_addr) ? 1 : 0;
  return 0;
}

int ov_sockaddr_is_loopback(const ov_sockaddr_t *sa) {
  // Only the one well-known loopback address counts, not the rest of 127/8.
  if (sa->family == AF_INET) return sa->sa.sin.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (sa->family == AF_INET6) {
    const in6_addr &a = sa->sa.sin6.sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return 1;
    return v6_is_v4mapped(a) && v6_last_word(a) == htonl(INADDR_LOOPBACK);
  }
  return 0;
}

namespace {

int fill_from_socket(ov_sockaddr_t *sa, int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  if (rc < 0) return -1;
  return ov_sockaddr_from(sa, ss);
}

}  // namespace

int ov_sockaddr_from(ov_sockaddr_t *sa, const sockaddr_storage &ss) {
  if (ss.ss_family == AF_INET) {
    std::memcpy(&sa->sa.sin, &ss, sizeof sa->sa.sin);
    sa->family = AF_INET;
    sa->port = ntohs(sa->sa.sin.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    std::memcpy(&sa->sa.sin6, &ss, sizeof sa->sa.sin6);
    sa->family = AF_INET6;
    sa->port = ntohs(sa->sa.sin6.sin6_port);
  } else {
    return -1;
  }
  return 0;
}

int ov_sockaddr_getsockname(ov_sockaddr_t *sa, int fd) { return fill_from_socket(sa, fd, false); }
int ov_sockaddr_getpeername(ov_sockaddr_t *sa, int fd) { return fill_from_socket(sa, fd, true); }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of a digit run, capped so that long runs cannot overflow.
long digits_value(std::string_view d) {
  long v = 0;
  for (char c : d) {
    v = v * 10 + (c - '0');
    if (v > 1000000) return 1000000;
  }
  return v;
}

int parse_addr_port(char *addr, char *scope, int *port, std::string_view text) {
  if (text.empty()) return 0;

  size_t start = text.size();
  while (start > 0 && is_digit(text[start - 1])) --start;
  std::string_view addrpart = text;
  int portval = -1;
  if (start == 0) {  // a port alone
    long v = digits_value(text);
    if (v >= 65536) return -1;
    *port = static_cast<int>(v);
    return 0;
  }
  if (start < text.size() && text[start - 1] == ':') {
    if (start - 1 == 0) return -1;
    long v = digits_value(text.substr(start));
    if (v > 65535) return -1;
    portval = static_cast<int>(v);
    addrpart = text.substr(0, start - 1);
  }

  if (addrpart.front() == '[') {
    size_t close = addrpart.find(']');
    if (close == std::string_view::npos || close != addrpart.size() - 1) return -1;
    std::string_view inner = addrpart.substr(1, close - 1);
    size_t pct = inner.find('%');
    std::string_view host = inner;
    if (pct != std::string_view::npos) {
      std::string_view sc = inner.substr(pct + 1);
      host = inner.substr(0, pct);
      if (scope == nullptr || sc.empty() || sc.size() > 15) return -1;
      std::memcpy(scope, sc.data(), sc.size());
      scope[sc.size()] = '\0';
    }
    if (host.size() > ADDR_MAX) return -1;
    std::memcpy(addr, host.data(), host.size());
    addr[host.size()] = '\0';
    in6_addr a6;
    if (inet_pton(AF_INET6, addr, &a6) != 1) return -1;
    *port = portval;
    return AF_INET6;
  }

  if (addrpart.size() > ADDR_MAX) return -1;
  std::memcpy(addr, addrpart.data(), addrpart.size());
  addr[addrpart.size()] = '\0';
  *port = portval;
  in_addr a4;
  return inet_pton(AF_INET, addr, &a4) == 1 ? AF_INET : 0;
}

}  // namespace

int ov_parse_addr_port(char *addr, char *scope, int *port, const char *text) {
  addr[0] = '\0';
  if (scope != nullptr) scope[0] = '\0';
  *port = 0;
  int rc = parse_addr_port(addr, scope, port, text != nullptr ? std::string_view(text) : std::string_view());
  if (rc < 0) {  // nothing half-filled is left for a caller that looks anyway
    addr[0] = '\0';
    if (scope != nullptr) scope[0] = '\0';
    *port = 0;
  }
  return rc;
}

namespace {

// "10", "192.168", "10." : one to four decimal components; the mask covers the given ones.
int parse_partial_v4(ov_ipsubnet_t *subnet, std::string_view text) {
  uint32_t bytes[4] = {0, 0, 0, 0};
  int count = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (count == 4) return -1;
    size_t j = i;
    uint32_t v = 0;
    while (j < text.size() && is_digit(text[j])) {
      v = v * 10 + static_cast<uint32_t>(text[j] - '0');
      if (v > 255) return -1;
      ++j;
    }
    if (j == i) return -1;  // empty component or a character that is no digit
    bytes[count++] = v;
    if (j < text.size()) {
      if (text[j] != '.') return -1;
      ++j;
    }
    i = j;
  }
  uint32_t host = (bytes[0] << 24) | (bytes[1] << 16) | (bytes[2] << 8) | bytes[3];
  uint32_t mask = count == 0 ? 0 : ~uint32_t{0} << (32 - 8 * count);
  subnet->family = AF_INET;
  subnet->sub[0] = htonl(host);
  subnet->mask[0] = htonl(mask);
  return 0;
}

// "16", "64": a bit count over the four words, or -1 when the text is not one within max.
int parse_bitcount(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return -1;
  int v = 0;
  for (char c : text) {
    if (!is_digit(c)) return -1;
    v = v * 10 + (c - '0');
  }
  return v > 0 && v <= max ? v : -1;
}

int create_subnet(ov_ipsubnet_t *subnet, const char *addr, const char *mask) {
  for (uint32_t &m : subnet->mask) m = ~uint32_t{0};
  // No text at all is refused rather than read as the empty network that matches everyone.
  if (addr == nullptr) return -1;
  const bool mask_given = mask != nullptr && *mask != '\0';
  std::string_view text(addr);

  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET6, addr, &a6) == 1) {
    // A mapped address would make an IPv6 subnet that IPv4 clients never match; the plain
    // IPv4 form is the one to write.
    if (v6_is_v4mapped(a6)) return -1;
    subnet->family = AF_INET6;
    v6_words(a6, subnet->sub);
  } else if (inet_pton(AF_INET, addr, &a4) == 1) {
    subnet->family = AF_INET;
    subnet->sub[0] = a4.s_addr;
  } else {
    // Without a mask text an allow/deny entry may name a network by its leading components.
    if (mask_given || text.size() > 15) return -1;
    if (parse_partial_v4(subnet, text) < 0) return -1;
  }

  if (mask_given) {
    int bits = parse_bitcount(mask, subnet->family == AF_INET6 ? 128 : 32);
    if (bits > 0) {
      for (int w = 0; w < 4; ++w) {
        int n = bits - 32 * w;
        uint32_t host = n >= 32 ? ~uint32_t{0} : n <= 0 ? 0 : ~uint32_t{0} << (32 - n);
        subnet->mask[w] = htonl(host);
      }
    } else {
      in_addr m4;
      if (inet_pton(AF_INET, mask, &m4) != 1 || subnet->family != AF_INET) return -1;
      subnet->mask[0] = m4.s_addr;
    }
  }

  for (int w = 0; w < 4; ++w) subnet->sub[w] &= subnet->mask[w];
  return 0;
}

}  // namespace

int ov_ipsubnet_create(ov_ipsubnet_t *subnet, const char *addr, const char *mask) {
  std::memset(subnet, 0, sizeof *subnet);
  if (create_subnet(subnet, addr, mask) == 0) return 0;
  // A refused entry has no family, so a caller that keeps it anyway matches no client with it.
  std::memset(subnet, 0, sizeof *subnet);
  return -1;
}

int ov_ipsubnet_test(const ov_ipsubnet_t *subnet, const ov_sockaddr_t *sa) {
  sa_family_t family = sa->sa.sin.sin_family;
  if (family == AF_INET)
    return subnet->family == AF_INET && (sa->sa.sin.sin_addr.s_addr & subnet->mask[0]) == subnet->sub[0];
  if (family != AF_INET6) return 0;
  const in6_addr &a = sa->sa.sin6.sin6_addr;
  if (v6_is_v4mapped(a))
    return subnet->family == AF_INET && (v6_last_word(a) & subnet->mask[0]) == subnet->sub[0];
  if (subnet->family != AF_INET6) return 0;
  uint32_t w[4];
  v6_words(a, w);
  for (int i = 0; i < 4; ++i)
    if ((w[i] & subnet->mask[i]) != subnet->sub[i]) return 0;
  return 1;
}
