#pragma once
// Yes/no questions about a request: may this client use this method here (ACCESS sections), does its
// User-Agent fit a server group, which value does a named request header carry, and what does a
// conditional request demand for a file. Also the method names and the start-up compilers of the
// ACCESS, SVRGROUP and HEADERS patterns.

#include <sys/stat.h>

#include "ovhttp_map.h"
#include "ovmsg.h"

struct http_hdr;
struct allowdeny_s;
struct access_info_t;

// The standard request headers, in the slot order of http_hdr.shdr; names match without regard to case.
struct kivp_shdr_tab_s {
  int slot;
  const char *name;
  const char *cgi_name;
};
enum { KIVP_SHDR_TAB_ROWS = 15 };
extern const kivp_shdr_tab_s _kivp_shdr_tab[KIVP_SHDR_TAB_ROWS];

// Method bits of http_hdr.method.
enum {
  OV_METHOD_GET = 1,
  OV_METHOD_POST = 2,
  OV_METHOD_HEAD = 4,
  OV_METHOD_OPTIONS = 8,
  OV_METHOD_PUT = 16,
  OV_METHOD_DELETE = 32,
  OV_METHOD_TRACE = 64,
  OV_METHOD_PROPFIND = 128,
  OV_METHOD_PROPPATCH = 256,
  OV_METHOD_MKCOL = 512,
  OV_METHOD_COPY = 1024,
  OV_METHOD_MOVE = 2048,
  OV_METHOD_LOCK = 4096,
  OV_METHOD_UNLOCK = 8192,
  OV_METHOD_CONNECT = 0x8000000,
  OV_METHOD_PATCH = 0x10000000,
};

// ACCESS order values.
enum {
  OV_ORDER_DENY_ALLOW = 0,
  OV_ORDER_ALLOW_DENY = 1,
  OV_ORDER_MUTUAL_FAILURE = 2,
};

// Results of check_access_deny.
enum {
  OV_ACCESS_GRANTED = 0,
  OV_ACCESS_DENIED = 1,         // the caller answers 403
  OV_ACCESS_METHOD_REFUSED = 2, // the caller answers 405
};

// AllowIf slots are 0 .. 31 of a section's 64, DenyIf slots 32 .. 63.
enum { OV_ACCESS_IF_SLOTS = 64, OV_ACCESS_DENYIF_BASE = 32 };

// Compiled patterns, built once at start-up and never freed; null slots for empty sources.
extern pcre2_code **access_allowdenyif;     // 64 per ACCESS section
extern pcre2_code **useragent_regexps;      // one per server group
extern pcre2_code **headers_regexps;        // one per HEADERS section (RegExp)
extern pcre2_code **headers_value_regexps;  // one per HEADERS section (pattern word of FieldRegExp)

// Header values of a request record (standard slots only / other headers only / standard first), or null.
const char *get_http_hdr_sfield(const http_hdr *rq, const char *name);
const char *get_http_hdr_dfield(const http_hdr *rq, const char *name);
const char *get_http_hdr_field(const http_hdr *rq, const char *name);
// The same on a request message (the record follows the 96-byte header); a null message gives null.
const char *get_http_shdrin(const header_t *hp, const char *name);
const char *get_http_dhdrin(const header_t *hp, const char *name);
const char *get_http_hdrin(const header_t *hp, const char *name);

// "GET" .. "PATCH" for one method bit; "INVALID" for any other value.
const char *get_method_name(int method);
// The method bit of a name, matched exactly and with case; 0 for any other word.
int get_method_no(const char *name);

int check_access_deny(const http_hdr *rq, int accessi);  // OV_ACCESS_*
int find_allowdeny(const http_hdr *rq, const allowdeny_s *list);  // 1 listed, 0 not
int find_allowif(const http_hdr *rq, int accessi, const access_info_t *ap);  // 0 an entry matches, -1
int find_denyif(const http_hdr *rq, int accessi, const access_info_t *ap);   // 0 an entry matches, -1
// 1 when the request fits the server group's UserAgentRegExp (pattern text as configured), 0 not.
int check_useragent_regexp(const char *pattern, const char *useragent, int svgi);

int compile_access_regexp();
int compile_useragent_regexp();
int compile_headers_regexp();
int compile_headers_value_regexp();

// 0 proceed, 304 not modified, 412 precondition failed. etag may be null; a zero st_mtime counts as now.
int meet_condition(const header_t *hp, const struct stat *st, const char *etag);
// 1 when token (given in lower case) is an element of the comma-separated list value, else 0.
int _find_list_item(const char *value, const char *token);
