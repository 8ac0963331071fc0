#pragma once
// The DIRECTORY, URI and EXT entries of a request and the rules they carry for it: the SSL
// options, the ACCESS sections and the EXPIRES lists. Shared by the handler's file server and
// the script servers, so a page is judged the same way whichever process serves it.

#include <cstdint>
#include <ctime>
#include <string>

#include "kivc.h"

struct http_hdr;
struct expires_info_t;

// Options bits of DIRECTORY, URI and EXT entries.
enum { OV_OPT_SSL_REQUIRE = 0x10, OV_OPT_SSL_DENY = 0x20 };

// The entries that apply to a request: the first DIRECTORY whose directory holds realpath, and
// the URI or EXT entry of uripath in the virtual host's service order ("ext,uri" = 2 looks at
// the extension first). Each is -1 when none applies.
void ov_find_sections(int vhosti, int method, const char *realpath, const char *uripath, int *diri, int *urii,
                      int *exti);

// The SSL options of the entries against the virtual host's SslFlag: 0 allowed, or 403 with the
// refusal's text in *text.
int ov_ssl_refusal(int vhosti, int diri, int urii, int exti, std::string *text);

// The ACCESS sections the entries name, DIRECTORY first: 0 allowed, 403 refused or 405 for a
// method the section does not cover, with the refusal's text in *text.
int ov_access_refusal(const http_hdr *rq, int diri, int urii, int exti, std::string *text);

// The expiry time one EXPIRES list gives a reply: the first entry whose MimeType and Url fit
// decides. 0 no entry fits; -1 the entry yields no time (no file, or an unknown code: that entry
// is left in *bad for the caller's log line); else the time.
time_t ov_get_expires(const int32_t *list, const char *mimetype, const char *uripath, bool have_file, time_t mtime,
                      time_t rqtime, const expires_info_t **bad);

// The Cache-Control and Expires lines of a reply to c (none for an error status), from the lists
// of server group svgi, c's virtual host and the node, tried in that order. Empty when no list
// gives a time; bad_code is called with the code and c's real path for an unknown code.
std::string ov_expires_lines(const kivc_t *c, int svgi, const char *content_type, bool have_file, time_t mtime,
                             time_t rqtime, void (*bad_code)(int code, const char *realpath));
