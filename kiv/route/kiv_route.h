#pragma once
// Where a complete request goes once the reader has it: the request dispatch (messages 301, 302,
// 303) and the continuation dispatch (body pieces 304, 305). Both take the client whose rhp holds
// the message; a non-zero result means the receiver took the message over (the read callback then
// clears rhp), 0 leaves it as the client's current request.
//
// Before that, once the head is parsed: the choice of virtual host, service, server type and
// server (written into the client record and the packet), and the routing cookies taken out of
// the Cookie header.

#include <cstdint>
#include <string>

#include "http_hdr.h"
#include "kiv_core_read.h"
#include "kiv_core_tables.h"

struct kiv_dispatch_t {
  int (*request)(cli_t *c) = nullptr;    // http_request_msg
  int (*body_cont)(cli_t *c) = nullptr;  // http_request_cont_msg
};

// Replaces the table; null members take the handler's own forms (install({}) restores them).
void kiv_dispatch_install(const kiv_dispatch_t &table);

int http_request_msg(cli_t *c);
int http_request_cont_msg(cli_t *c);

// ---- The hand-off of what a reader read (kiv_route_intake.cpp) ----

// A read event of a request reader: read_message reads, take takes a message read whole; a
// refusal gets its error reply, a close or failure ends the connection.
void kiv_read_request(ovev *ev, cli_t *c, kiv_read (*read_message)(cli_t *), void (*take)(cli_t *, header_t *));
// The readers of HTTP/1 and HTTP/2 connections (kiv_core_hooks.readers[KIV_READ_HTTP1] and
// [KIV_READ_HTTP2]). HTTP/1's runs the reader's pass (kiv_http1_read), the request-head steps on
// a head it completed (kiv_http1_request_head) and the body's framing (kiv_http1_frame_body)
// itself.
void kiv_http1_read_event(ovev *ev, void *arg);
void kiv_http2_read_event(ovev *ev, void *arg);
// The request of an HTTP/2 stream slot, with its reader's result, goes where a request read
// whole goes (kiv_h2_hooks.h2_stream_request).
void kiv_take_stream_request(cli_t *c, kiv_read result);
// A request an internal redirection produced gives the client back what it carried: the extra
// reply header texts (appended to the client's) and the notes list (the client's own copy).
void take_over_redirect_texts(cli_t *c);

// ---- Virtual host, service and server choice (kiv_route_vhost.cpp) ----

// The server index that marks a request for the handler's own static server.
enum { KIV_SVRI_STATIC = -2 };

// Chooses virtual host, service, server type and server for the client's request: 1 chosen (or
// nothing to choose), -1 refused with http_status and errmsg set. Only the door calls it
// (kiv_resolve_target), on a path it made canonical.
int _get_http_svc(cli_t *c, header_t *rhp);
// The same choice made for path instead of the packet's path slot (the file that runs, its path
// info left out).
int kiv_route_choose(cli_t *c, header_t *rhp, const char *path);
// Whether the request's proxy route still stands as the last choice made it: the same request
// packet, sequence number, virtual host, host, path, query and route, and nothing added to the
// packet since. The dispatch then need not choose again.
bool kiv_proxy_choice_holds(const cli_t *c);
// Virtual-host index of the request (stored in the packet), -1 the node itself, -2 neither.
int set_vhosti_from_inmsg(cli_t *c, header_t *rhp);
// Service index, or -1; *urii, *exti and *svrtype are the entries and type that gave it.
int get_svci_from_uri_ext(header_t *rhp, int vhosti, const char *path, int *urii, int *exti, int *svrtype);
int get_svci_from_ext_uri(header_t *rhp, int vhosti, const char *path, int *urii, int *exti, int *svrtype);
// The server type a request of this packet's method for another path of the same virtual host
// would be routed to, without touching the packet; 0 when no service takes it.
int kiv_route_svrtype_of(header_t *rhp, int vhosti, const char *path);
// -1 when no URI entry matches.
int get_svci_search_uri(header_t *rhp, int vhosti, int method, const char *path, const char *ext, int *urii,
                        int *exti, int *svrtype);
// A server of the group's balancing list (the handler's own rotation), or -1.
int ovlb_schedule(int svgno, int zengineno);
// 1 pass, -1 refused (403).
int check_proxy_msg(cli_t *c, header_t *rhp);
// 0 pass, -1 refused (403).
int SSLCheckCipher(cli_t *c, header_t *rhp);
// 1 when the request's URI entry is a POSVC entry.
int isPOService(cli_t *c);
// The packet flags a chosen URI entry asks for (hidden path, POSVC and its keys).
void kiv_mark_uri_section(cli_t *c);

// ---- The door (kiv_route_target.cpp) ----

// Resolves the target entry brings to the resource it reaches: the request's path slot made
// canonical in place (refused as a client's request line spelling it would be), then its virtual
// host, service, server type and server chosen, a script's server from the file that runs and not
// from its path info. 1 resolved: the client record holds the choice and c->target the resource;
// -1 refused, with http_status and errmsg set and nothing sent. For kiv_entry::destination the
// path is *dest instead (a WebDAV Destination, decoded by its parser): it is made canonical and
// *svrtype gets the server type a request for it would reach; the client record is not touched.
int kiv_resolve_target(cli_t *c, kiv_entry entry, std::string *dest = nullptr, int *svrtype = nullptr);
// A request whose target entry has just replaced (a local redirect, an include, an index file)
// goes through the door, then to the dispatch: http_request_msg's result, or -1 when the door
// refused it (the error reply sent). A request the dispatch meets unresolved is resolved there
// as a client's (kiv_target_resolved), so a path never reaches a step unjudged.
int kiv_redispatch(cli_t *c, kiv_entry entry);
// Whether c->target is the resolution of the request in c->rhp as it stands.
bool kiv_target_resolved(const cli_t *c);
// The length of path's first part that names a regular file (the file a script server runs for
// it), mapped as the script servers map a request; -1 when no part of it names one.
int kiv_target_file_len(header_t *rhp, const char *path);

// ---- Routing cookies (kiv_route_cookie.cpp) ----

// What the scan of one Cookie value found. The value is edited in place: the session cookie is
// taken out of it, everything else stays.
struct kiv_cookie_scan_t {
  int jsession_at = -1;   // offset of the first JSESSIONID cookie in the edited value, -1 none
  int jsession_len = 0;   // its length up to the next ';' or the end
  int session_found = 0;  // a session cookie was taken out
  int session_len = 0;    // length of its text ("_ovsession=...")
  char session[64] = "";  // the text, cut to 63 characters
};
// Scans and edits value (NUL-terminated). Pure: no client, no log.
void kiv_cookie_scan(char *value, kiv_cookie_scan_t *out);
// The session id a session-cookie text names: 1 decoded into *sid (spri -1), 0 no '=' in it,
// -1 a value that is not 17 digits.
int kiv_session_id_decode(const char *text, int len, int domain_id, session_id_t *sid);
// The Cookie step of the header parser: the scan, the engine id of JSESSIONID, the rest of the
// value into the packet's Cookie slot, then the session. -1 fails the header line.
int kiv_cookie_header(cli_t *c, char *value);
// Engine id of a JSESSIONID cookie text: 1 done (ids set or cleared), 0 no '=', -1 refused.
int parse_cookie_for_jsession(cli_t *c, const char *text, int len);
// The first cookie of a Cookie value named key (case-blind, followed by '=' or white space; white
// space before names skipped, cookies separated by ';'): its offset, the text from its name to the
// next ';' or the end in *len. -1 when there is none.
int kiv_find_cookie(const char *cookies, const char *key, int *len);

// ---- OPTIONS and TRACE (kiv_route_options.cpp) ----

// Allowed-method mask of a server type: for dispatch (the method check) and for the OPTIONS
// answer, which differ for the reverse proxy.
int kiv_dispatch_method_mask(int svrtype);
int kiv_options_method_mask(int svrtype);
// The configured methods of the request's virtual host (the node's without one).
int kiv_configured_methods(int vhosti);
// True when the dispatch's method check will refuse the request (405 or 501): its answer needs
// nothing of a body.
bool kiv_method_refused(cli_t *c);
// 1 reply queued, -1 failure (error reply sent).
int _send_http_options(cli_t *c);
// Queues a 200 reply the handler made itself: the request (c->rhp) and a copy of the reply start
// stay with the client for the access log. 1.
int kiv_keep_and_send(cli_t *c, header_t *hp);
int _send_http_trace(cli_t *c);

// ---- Dispatch (kiv_route_dispatch.cpp) ----

// 1 when the request path is not empty and ends with '/'.
int _is_uri_type_directory(const header_t *rhp);
// Called with the name of every dispatch step as it is entered (tests follow the order); null
// by default.
extern void (*kiv_dispatch_step_trace)(const char *step);
