// The texts the host-routing table keeps: a host is a DNS name or an address literal, a
// destination an engine's address (or name) with an optional port. Both reach the table from an
// administration client or from the routing file and are printed in every document, shown in
// error texts and compared with request hosts: a control byte, a blank, a quote or a port that no
// connection can have is refused before it is kept.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <string_view>

#include "hostroute/kiv_hostroute.h"

namespace {

bool letter_or_digit(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}
bool digit(char ch) { return ch >= '0' && ch <= '9'; }

bool all_digits(std::string_view s) {
  for (const char ch : s)
    if (!digit(ch)) return false;
  return !s.empty();
}

// Labels of letters, digits, '-' and '_' (names in use carry it), 1 to 63 bytes, never starting
// or ending with '-'; the last label is no number, else "999.1.1.1" would pass for an address.
bool dns_name(std::string_view s) {
  if (s.empty() || s.size() > HOST_ROUTING_NAME_MAX) return false;
  std::string_view last;
  for (size_t at = 0; at <= s.size();) {
    size_t end = s.find('.', at);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(at, end - at);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char ch : label)
      if (!letter_or_digit(ch) && ch != '-' && ch != '_') return false;
    last = label;
    at = end + 1;
  }
  return !all_digits(last);
}

bool address(std::string_view s, int family) {
  char buf[64];
  if (s.empty() || s.size() >= sizeof buf) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  unsigned char out[16];
  return inet_pton(family, buf, out) == 1;
}

// An address literal: dotted IPv4, IPv6 bare or in brackets.
bool literal(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return address(s.substr(1, s.size() - 2), AF_INET6);
  return address(s, AF_INET) || address(s, AF_INET6);
}

// 1 to 65535, in decimal, at most five digits.
bool port(std::string_view s) {
  if (s.empty() || s.size() > 5 || !all_digits(s)) return false;
  const long n = std::stol(std::string(s));
  return n >= 1 && n <= 65535;
}

}  // namespace

bool host_routing_host_ok(const char *host) {
  if (host == nullptr) return false;
  const std::string_view s(host);
  return s.size() <= HOST_ROUTING_NAME_MAX && (literal(s) || dns_name(s));
}

bool host_routing_destination_ok(const char *destination) {
  if (destination == nullptr) return false;
  const std::string_view s(destination);
  if (s.empty() || s.size() > HOST_ROUTING_DESTINATION_MAX) return false;
  if (literal(s) || dns_name(s)) return true;
  // With a port: "[v6]:port", or a name or IPv4 address and ":port" (a bare IPv6 address has
  // colons of its own and takes no port without its brackets).
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || !port(s.substr(colon + 1))) return false;
  const std::string_view where = s.substr(0, colon);
  if (where.size() >= 2 && where.front() == '[') return literal(where);
  return address(where, AF_INET) || dns_name(where);
}

bool host_routing_json_names_nul(const char *json, size_t len) {
  // cJSON decodes "\u0000" into a NUL that ends its text early: "a.test\u0000x" would be kept
  // as "a.test". No name the table keeps has a backslash, so any such escape refuses the text.
  static constexpr std::string_view kEscape = "\\u0000";
  if (json == nullptr) return false;
  const std::string_view s(json, len);
  for (size_t at = s.find('\\'); at != std::string_view::npos; at = s.find('\\', at + 1)) {
    if (s.size() - at < kEscape.size()) return false;
    if ((s[at + 1] == 'u' || s[at + 1] == 'U') && s.substr(at + 2, 4) == "0000") return true;
  }
  return false;
}
