#pragma once
// HEADERS rule records as the compiler leaves them, for the route tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ovconfig.h"

namespace routetest {

// codes: "404,410" for StatusCode, null for every status.
inline headers_info rule(int action, const char *name, const char *value = "", const char *codes = nullptr) {
  headers_info r;
  std::memset(&r, 0, sizeof r);
  r.action = action;
  std::snprintf(r.field_name, sizeof r.field_name, "%s", name);
  std::snprintf(r.field_value, sizeof r.field_value, "%s", value);
  r.is_field_value_registerd = value[0] != '\0';
  if (codes == nullptr) {
    std::memset(r.status_code, 1, sizeof r.status_code);
    return r;
  }
  for (const char *p = codes; *p != '\0';) {
    r.status_code[std::atoi(p) - 100] = 1;
    const char *comma = std::strchr(p, ',');
    p = comma != nullptr ? comma + 1 : p + std::strlen(p);
  }
  return r;
}

}  // namespace routetest
