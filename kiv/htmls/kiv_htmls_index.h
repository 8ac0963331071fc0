#pragma once
// Directory listings: the HTML page for a directory that has no index file, built whole on a
// worker thread and sent by the static server's completion. Everything one listing needs lives
// in the call; concurrent listings share nothing but the read-only configuration.

#include "ovmsg.h"

struct http_hdr;
struct wtask_s;
class ov_reply_head;

// What one listing is made from.
struct dirindex_request_t {
  const char *realpath;  // the directory, ending in '/'
  const char *uripath;   // the URI path of the directory
  const char *query;     // the query string (sort key and order), or null
  http_hdr *rq;          // the request record: virtual host, protocol, document root and aliases
  int conn_flags;        // connection bits of the reply (OVCONN_KEEPALIVE / OVCONN_CLOSE)
};

// The complete reply into *out: for HTTP/1.0 and later the 200 head with the page's exact
// Content-Length, built as a record (in *head when given, else in this thread's) and written by
// its HTTP/1 writer, then the page. 0, or -1 with *status 500 (the directory cannot be read, no
// memory) or 400 (a path too long to list) and nothing built.
int dirindex_build(const dirindex_request_t &in, header_t **out, int *status, ov_reply_head *head = nullptr);

// The worker body of a directory-index task: the task's client names the directory (realpath)
// and its URI path (virtualpath); the request is the task's whtml.request, else the client's
// current one. On success the task's whp holds the reply and roffset its length, and the head's
// record is in the task's whtml.ctx when the event loop put one there (an HTTP/2 stream keeps it
// for its HEADERS frame); 0. On failure the client's http_status says why; -1.
int make_directory_index(wtask_s *task);
