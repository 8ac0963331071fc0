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
