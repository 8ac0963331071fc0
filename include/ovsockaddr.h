#pragma once
// Socket addresses and IP subnets: value types stored in configuration records, request records
// and statistics rows, so their layout crosses processes and must not change.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct ov_sockaddr_t {
  int32_t family;  // 0 unspecified, AF_INET, AF_INET6 (AF_UNIX in some records)
  int32_t port;    // host byte order; 0 or less = none
  union {
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
  } sa;
  char addrstr[96];  // numeric text, or the host name it was resolved from
};
static_assert(sizeof(ov_sockaddr_t) == 132);
static_assert(offsetof(ov_sockaddr_t, sa) == 8);
static_assert(offsetof(ov_sockaddr_t, addrstr) == 36);

struct ov_ipsubnet_t {
  int32_t family;   // AF_INET or AF_INET6
  uint32_t sub[4];  // network address, already masked, bytes in network order
  uint32_t mask[4];
};
static_assert(sizeof(ov_ipsubnet_t) == 36);

// Room a caller gives ov_sockaddr_to_string: "[" + 95-character address + "]:" + 5-digit port + NUL.
enum { OV_SOCKADDR_STRLEN = 104 };

int ov_sockaddr_vars_set(ov_sockaddr_t *sa, int family, int port);
// Resolves names; a resolved name stays the record's text. 0, or -1 when nothing usable is found.
int ov_sockaddr_info_get(ov_sockaddr_t *sa, const char *host, int family, int port);
// Numeric texts only (family 0: IPv4 first, then IPv6); never asks the resolver. 0 / -1.
int ov_sockaddr_info_get_numeric(ov_sockaddr_t *sa, const char *host, int family, int port);
// Rewrites addrstr with the numeric text (an IPv4-mapped address as plain IPv4); null for
// another family or a conversion failure.
char *ov_sockaddr_resolve_addrstr(ov_sockaddr_t *sa);
// "addr:port", "[v6]:port", the address alone without a port (0 or less, or beyond 65535), the
// port alone for other families.
// With buf null the text lives in a per-thread buffer that the next call of the thread overwrites.
const char *ov_sockaddr_to_string(const ov_sockaddr_t *sa, char *buf);
// Ports are ignored; an IPv4 address equals its IPv4-mapped IPv6 form.
int ov_sockaddr_equal(const ov_sockaddr_t *a, const ov_sockaddr_t *b);
uint32_t ov_sockaddr_hashcode(const ov_sockaddr_t *sa);
int ov_sockaddr_is_unspecified(const ov_sockaddr_t *sa);
int ov_sockaddr_is_loopback(const ov_sockaddr_t *sa);
// sa from a socket address the kernel gave (accept, getpeername); 0, or -1 for a family other
// than IPv4 and IPv6.
int ov_sockaddr_from(ov_sockaddr_t *sa, const sockaddr_storage &ss);
// Fill family, port and the socket address from the descriptor; addrstr is left as it was.
int ov_sockaddr_getsockname(ov_sockaddr_t *sa, int fd);
int ov_sockaddr_getpeername(ov_sockaddr_t *sa, int fd);

// Splits "addr", "addr:port", "port" or "[v6%scope]:port". addr holds 96 bytes, scope 16 (or null).
// Returns AF_INET (2) or AF_INET6 (10) for a numeric address, 0 for a name or no address, -1 for a
// malformed text. port is -1 when the text names no port.
int ov_parse_addr_port(char *addr, char *scope, int *port, const char *text);

// Mask text: null or empty (then a partial dotted IPv4 network is accepted), a bit count or a
// dotted IPv4 mask. 0 / -1.
int ov_ipsubnet_create(ov_ipsubnet_t *subnet, const char *addr, const char *mask);
int ov_ipsubnet_test(const ov_ipsubnet_t *subnet, const ov_sockaddr_t *sa);
