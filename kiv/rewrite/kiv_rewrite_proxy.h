#pragma once
// A rule with P: the request goes to the back end named by the rule's result through a
// temporary route record of its own (number -4), which lives until the client slot takes the
// next one.

#include <string>

#include "kiv.h"

enum { RPROXY_TMP_ROUTE_NO = -4 };

// The parts of a P rule's result.
struct rewrite_proxy_target {
  bool tls = false;
  std::string address;  // host:port (port added when absent)
  std::string path;     // from the first '/' after the address; "/" when none
};
// Splits a P result. The scheme must start the text: a back-reference holding "http://..."
// further on never chooses the back end. 0, or -1 (no scheme, address over 95 characters).
int rewrite_proxy_parse_target(const std::string &uri, rewrite_proxy_target *t);
// Makes the client a reverse-proxy client of a temporary route to uri. 0 the request goes to the
// proxy; 1 an error reply is decided (status 500 and the text in the client).
int rewrite_proxy_to(cli_t *c, const std::string &uri);
// The client's temporary route, or null.
const reverse_proxy_info_t *rewrite_proxy_route_of(const cli_t *c);
// Releases every temporary route (process end, tests).
void rewrite_proxy_fini();
