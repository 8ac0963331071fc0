#pragma once
// What every way back from the servers shares: header rules on requests and on raw reply text,
// and flow control of server processes and proxied back ends against slow clients. The relay of
// the replies themselves sits above the back ends (relay/kiv_relay.h). Everything here runs on
// the event-loop thread.

#include <algorithm>

#include "kiv_core_tables.h"
#include "ovmem.h"
#include "ovmsg.h"

struct cJSON;

// Side tables of per-slot pointers (client or server-process slots) kept beside the tables: grows `table` to hold index i (at least `floor` entries, new ones null). False when
// no memory; the table is then left as it was.
template <class T>
bool kiv_slot_table_reserve(T **&table, int &size, int i, int floor, const char *purpose, int kind) {
  if (i < size) return true;
  const int n = std::max(i + 1, floor);
  auto **grown = static_cast<T **>(OVMEM_ALLOC(sizeof(T *) * static_cast<size_t>(n), purpose, kind));
  if (grown == nullptr) return false;
  std::fill(grown, grown + n, nullptr);
  if (table != nullptr) {
    std::copy(table, table + size, grown);
    OVMEM_FREE(table);
  }
  table = grown;
  size = n;
  return true;
}

// ---- Header rules (kiv_route_headers.cpp) ----

// Actions of a HEADERS rule (7 names none).
enum {
  HDR_ADD_REQUEST = 1,
  HDR_ADD_IF_ABSENT_REQUEST = 2,
  HDR_APPEND_REQUEST = 3,
  HDR_SET_REQUEST = 4,
  HDR_UNSET_REQUEST = 5,
  HDR_ECHO_REQUEST = 6,
  HDR_ADD_RESPONSE = 8,
  HDR_ADD_IF_ABSENT_RESPONSE = 9,
  HDR_APPEND_RESPONSE = 10,
  HDR_SET_RESPONSE = 11,
  HDR_UNSET_RESPONSE = 12,
  HDR_ECHO_RESPONSE = 13,
};

// The status line of the reply being edited, found once per application.
class ov_reply_head;
struct hdr_reply_state {
  int status_line_len = 0;  // with its line end; 0 not parsed yet
  int status = 0;
  // The head's record, when the carriage keeps one for the reply (HTTP/2 encodes its HEADERS
  // frame from it): the edits go to the record, and the packet's head (its first head_len bytes)
  // is written anew from it once they are done.
  ov_reply_head *rec = nullptr;
  int head_len = 0;
};

// Request rules on c->rhp (may move it). 0.
int applyHeadersConfigOnRequest(cli_t *c);
// Reply rules on the raw reply *hpp (may replace it by a larger copy). 0, or -1 when a 5301 piece
// does not hold its whole header block yet while SetResponse/UnsetResponse rules exist: the
// caller keeps the piece and offers the complete header later.
int applyHeadersConfigOnResponse(cli_t *c, header_t **hpp);
// Takes over a JSON object of name/string pairs to set on the client's next reply.
void set_headers_response_want_set(cli_t *c, cJSON *set);
// Releases the client's rule state (pending set) when its slot is given back.
void kiv_headers_release(cli_t *c);
// The rule lists that apply to the client, in order. 1 to 3.
int getMatchedHeadersConfigs(const cli_t *c, const int32_t *lists[3]);
const char *getRequestHeaderValueInternal(const header_t *rhp, const char *name);
int addRequestHeaderInternal(cli_t *c, const char *name, const char *value);
int unsetRequestHeaderInternal(cli_t *c, const char *name);

// Raw reply text (96-byte header, then the HTTP reply of svci.len bytes).
int check_header_complete(const char *text, int len);
int headers_response_parse(const header_t *hp, hdr_reply_state *st);
int headers_realloc_response(int needed, int used, header_t **hpp);
int headers_add_response(header_t **hpp, const hdr_reply_state &st, const char *name, const char *value);
int headers_unset_response(header_t **hpp, const hdr_reply_state &st, const char *name);
int headers_set_response(header_t **hpp, const hdr_reply_state &st, const char *name, const char *value);
int headers_append_response(header_t **hpp, const hdr_reply_state &st, const char *name, const char *value);
// The head of *hpp (its first old bytes) written anew as h's text, the bytes after it kept (a
// cached or shared packet is copied first). false when the packet could not grow: it keeps its
// text.
bool headers_rewrite_head(header_t **hpp, int old, const ov_reply_head &h);
// Logs a reply with its Set-Cookie values masked.
void kiv_dump_reply(const header_t *hp, int level, const char *what);

// ---- Flow control (kiv_route_flow.cpp) ----

enum { FLOW_QUEUE = 0, FLOW_COMPRESS_START = 1, FLOW_COMPRESS_END = 2 };
void check_flow_control(int s, cli_t *c, int mode);
// A proxied exchange: reading from the back end up stops while a piece of the reply to request
// is compressed (FLOW_COMPRESS_START) and resumes after (FLOW_COMPRESS_END).
void rproxy_check_flow_control(const reverse_proxy_info_t *rp, cli_t *c, cli_t *up, header_t *request, int mode);