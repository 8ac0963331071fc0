// Status codes of error documents and redirects, checked against the rows of the status table
// that every error reply is built from.
#include "ovcfg_status.h"

#include <strings.h>

#include <cstring>

#include "ovreply.h"

namespace {

constexpr int ERRDOC_CODES_MAX = 64;

// A code has a row of its own when its remainder within its class stays below the first row of
// the next class; any other code would be answered with the 500 row.
bool status_has_row(int code) {
  if (code < 100 || code >= 600) return false;
  const int cls = code / 100;
  return status_shortcut[cls - 1] + code % 100 < status_shortcut[cls];
}

}  // namespace

int _errdoc_status_check(const int *codes) {
  int n = 0;
  for (; n < ERRDOC_CODES_MAX && codes[n] > 0; ++n)
    if (!status_has_row(codes[n])) return -1;
  return n;
}

int _redirect_status_check(const char *text) {
  static const struct {
    const char *word;
    const char *digits;
    int status;
  } known[] = {
      {"permanent", "301", 301}, {"found", "302", 302}, {"seeother", "303", 303},
      {"useproxy", "305", 305},  {"temp", "307", 307},  {"gone", "410", 410},
  };
  if (text == nullptr || *text == '\0') return 302;
  for (const auto &k : known)
    if (strcasecmp(text, k.word) == 0 || std::strcmp(text, k.digits) == 0) return k.status;
  int code = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    // Every status has three digits; stop counting before a long text could overflow.
    if (code < 1000) code = code * 10 + (*p - '0');
  }
  return status_has_row(code) ? code : -1;
}
