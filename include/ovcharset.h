#pragma once
// Request-line charset conversion: clients that send the non-ASCII bytes of a URI in a legacy
// charset get the URI rewritten into the server's charset (CheckURL, CheckURLFrom, CheckURLTo of
// the node or a virtual host) before it is parsed. Converters are opened once at start-up, one per
// distinct (from, to) pair, and stay open for the life of the process. The conversion uses static
// work areas and the converters' state: event-loop thread only.

#include "oviconv.h"

enum {
  CHECKURL_ICONV_MAX = 2,         // distinct (from, to) pairs a process keeps
  CHECKURL_WORK_SIZE = 16382,     // each work area; also the handler's destination size
  CHECKURL_COLLECT_MAX = 16380,   // bytes that may be collected for conversion
};

struct check_url_t {
  char from[32];
  char to[32];
  apr_iconv_t handle;
};

extern check_url_t checkurl_iconv[CHECKURL_ICONV_MAX];
extern int checkurl_iconv_cnt;

// Opens the converters of the node and of every virtual host that sets CheckURL (from _shmc).
// 0; -1 after COM-00203 when a converter cannot be opened or a third distinct pair is named
// (converters opened before stay open).
int init_checkurl();
// Stores the pair unless an entry with the same from and to exists. 1 stored, 0 already there,
// -1 the table is full.
int add_iconv_handle(const char *from, const char *to, apr_iconv_t handle);
// Handle of the entry whose names equal from and to, or null.
apr_iconv_t get_iconv_handle(const char *from, const char *to);

// Converts the non-ASCII part of the URI of a request line (line, len bytes) from one charset to
// the other. 0: dest holds the new request line, NUL-terminated, the converted bytes of 0x80 and
// above written as upper-case %XX; -2: nothing to convert or no converter for the pair; -1: error.
// On any result but 0 dest is not to be used and the request goes on unchanged.
int convert_request_line_charset(const char *line, int len, char *dest, int dest_size, const char *from,
                                 const char *to);
