#pragma once
// The request packet editor: the one place that builds and changes request packets (the 96-byte
// message header, http_hdr, then the string area and body bytes). The HTTP/1 reader, the header
// parser and the ISAPI filter host's request editor all append through it, so a packet grows by
// one rule whoever writes to it:
//
//   - every string is appended at svci.len with its NUL; svci.len grows by length + 1 and the
//     string is then referred to by its offset from the first byte of http_hdr;
//   - http_hdr.used stays 0 (it is not a second length: readers use svci.len alone);
//   - when the append does not fit (svci.len + length + 1 > asize) the packet is reallocated with
//     OVMSG_GROW_SLACK (2,048) bytes to spare beyond the need; copies from the client ring grow it
//     to the exact size instead, because a body is usually the last thing appended.
//
// Appending may move the packet: callers keep offsets, never pointers, and reread the packet
// pointer (c->rhp) after every call. A failed append leaves the previous packet intact.

#include <sys/time.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "http_hdr.h"
#include "kivc.h"
#include "ovmsg.h"
#include "ovsockaddr.h"

// The header type of a request packet (and of the replies the HTTP libraries generate, see
// set_http_hp): 6. Server processes take the packet by its msgtype and magic and do not check
// the type; engines' own records carry 3, so 6 also tells a handler-made packet from them.
enum { KIVP_HDR_TYPE = 6 };

// Edit modes of the filter host's editors (SetHeader replaces, AddHeader joins).
enum { ISAPI_EDIT_SET = 1, ISAPI_EDIT_ADD = 2 };

// The string at off inside the used part of the packet, or null when off does not name a
// NUL-terminated string there.
char *kivp_str_at(header_t *hp, int off);
const char *kivp_str_at(const header_t *hp, int off);

// A request back from an internal redirect brings the reply-header texts, error-header texts and
// notes gathered before it (offsets hdrs_out, err_hdrs_out, notes of its http_hdr): they are
// appended to c's own blocks (the notes replace c's). A notes block that does not lie wholly
// inside the packet, or is not a keyed buffer, is ignored: its lengths come from another process.
void ov_take_redirect_blocks(kivc_t *c);

// ---- Building a packet (the handler's request reader) ----

// A block for a new request packet (96 + 16,384 bytes, not yet initialised), null when memory
// ran out; and its release. A released packet of that size is kept for the next request of the
// same thread, up to a few per thread; any other goes back to the allocator. Every request takes
// one, and the one just released is still in the processor's cache.
header_t *kivp_packet_alloc();
void kivp_packet_free(header_t *hp);

// Initialises a freshly allocated packet of 96 + asize bytes: zeroes the header and http_hdr;
// magic 9999, type KIVP_HDR_TYPE, msgtype 301, asize 16,384, svci.len 1,256; rqtime = now (the
// loop clock), rqtimeval = the wall clock; the three addresses copied whole (null leaves it
// zero); method, vhosti, content and sid.node_kivno -1. Returns 1.
int init_kivp(header_t *hp, int now, const ov_sockaddr_t *remote_sa, const ov_sockaddr_t *local_sa,
              const ov_sockaddr_t *direct_remote_sa);
// The same with the wall clock given: the event loop passes the moment its turn's events came,
// which every request of the turn shares, instead of reading the clock once a request.
int init_kivp_at(header_t *hp, int now, const struct timeval &at, const ov_sockaddr_t *remote_sa,
                 const ov_sockaddr_t *local_sa, const ov_sockaddr_t *direct_remote_sa);

// The client forms: they work on c->rhp and, on failure, log "[KIV-00091] realloc failed." and
// leave status 500 with "[ERR-00008] Realloc failed. {size=%d}" in the connection (ERR-00042 with
// 400 for a 61st other header). Results are offsets, or -1.
int put_kivp_str(kivc_t *c, const char *bytes, int len);
// The words joined by single spaces as one string (a request line made from its parts).
int put_kivp_words(kivc_t *c, std::initializer_list<std::string_view> words);
int put_kivp_shdr(kivc_t *c, int slot, const char *value, int len);    // a repeat replaces
int merge_kivp_shdr(kivc_t *c, int slot, const char *value, int len);  // a repeat joins with ", "
int put_kivp_uri(kivc_t *c, int slot, const char *value, int len);
void put_kivp_ssl_env_vars(kivc_t *c, int slot, const char *value, int len);
int put_kivp_dhdr(kivc_t *c, const char *name, const char *value, int len);
// Joins the string at right onto the string at left, which must be the last string of the
// packet (its NUL is overwritten): left becomes "left, right". The offset of left, or -1.
int merge_kivp_dhdr(kivc_t *c, int left, int right);
// Compacts the other headers (empty entries dropped, order kept) and joins every repeated name
// (compared without regard to case) into its first entry, values in arrival order. The new
// dhcount, or -1.
int overlap_kivp_dhdr(kivc_t *c);

// Copies count bytes of a ring buffer of ring_size bytes, starting at from and wrapping at the
// ring's end, to offset svci.len of the packet, growing it to exactly svci.len + count payload
// bytes when needed. svci.len is left to the caller. count, or -1 (logged KIV-00091; no error
// text: the caller decides).
int kivp_copy_ring(header_t **hpp, const char *ring, int ring_size, const char *from, int count);

// ---- The filter host's editors (message address forms) ----
// The filters' SetHeader replaces a value in place when the old string is long enough; AddHeader
// joins. A failed growth logs "[COM-00129] Failed to allocate a buffer (realloc)."

int __put_kivp_str(header_t **hpp, const char *bytes, int len);
int __put_kivp_uri(header_t **hpp, int slot, const char *value, int len);
int __merge_kivp_str(header_t **hpp, int old_offset, const char *value, int len);
int __put_kivp_shdr(header_t **hpp, int slot, const char *value, int len, int mode);
int __put_kivp_dhdr(header_t **hpp, const char *name, const char *value, int len, int mode);
// Stores one request header by name as a filter's SetHeader/AddHeader asks (mode ISAPI_EDIT_*):
// Content-Length, Connection, Host, the standard and conditional headers, Authorization; any
// other name as an other header. The offset of the stored value, or -1.
int put_http_hdrin(kivc_t *c, header_t **hpp, const char *name, const char *value, int mode);
