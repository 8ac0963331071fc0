#pragma once
// Request-to-file mapping against the configuration image: which URI or EXT section serves a request,
// which file-system path its URI names (document roots, aliases, host-name templates), which DIRECTORY
// governs that path and which server type an extension maps to. Every lookup is a linear walk over the
// section records in configuration order and the first entry that applies wins; there is no
// longest-match rule, so the order the compiler stores the records in is part of the behaviour.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct http_hdr;
struct header;
typedef struct header header_t;

// Option bits the compiler sets in the image.
enum {
  OV_ALIAS_REALPATH_TEMPLATE = 0x1,  // alias_info_t.options: realpath holds "%" directives
  OV_DOCROOT_TEMPLATE = 0x1,         // vhost_options / node_options: docroot holds "%" directives
  OV_EXT_UNSET = 0x100,              // ext_info_t.options: option "UnSet", the entry never matches
  OV_DIR_WILDCARD = 0x10000,         // dir_info_t.options: directory holds wildcard characters
};

// Kinds of the Match keyword of URI (all four) and EXT (1 to 3) sections.
enum {
  OV_MATCH_PREFIX = 1,
  OV_MATCH_EXACT = 2,
  OV_MATCH_REGEXP = 3,
  OV_MATCH_FNMATCH = 4,
};

#include "ovsvrtype.h"

// Compiled patterns of the URI and EXT entries whose match kind is 3 (null slots otherwise), one per
// entry. Built once at start-up before the first request and then only read, from any thread.
extern pcre2_code **uri_regexps;
extern pcre2_code **ext_regexps;

// Configuration patterns, shared by every start-up compiler: no options, no captures; a pattern matches
// when it is found anywhere in the whole subject. The compile helper returns null and fills the error
// offset and the library's error text on failure.
pcre2_code *_ovregex_compile(const char *pattern, int *erroffset, char *errtext, size_t errsize);
// 1 when the compiled pattern is found in the len bytes of subject, 0 otherwise (also for a null pattern
// and for a match that stopped at its bounds, which is logged).
int _ovregex_match(const pcre2_code *re, const char *subject, size_t len);
void _ovregex_free_table(pcre2_code **table, int count);

// Bounds of every match over request input. The step limit is the library's own default, so a
// pattern decides as it always did; the heap bound replaces the library's default of gigabytes.
// Compiled patterns need about 32 bytes of stack per repeated character, so the largest stack
// covers a 16 KB path eight times over.
constexpr uint32_t OV_REGEX_MATCH_LIMIT = 10000000;
constexpr uint32_t OV_REGEX_HEAP_LIMIT_KB = 64 * 1024;
constexpr size_t OV_REGEX_JIT_STACK_MAX = 4 * 1024 * 1024;

// Compiles a pattern to machine code where the library can; when it cannot, the pattern stays
// with the interpreter and matches the same, only slower.
void _ovregex_jit(pcre2_code *re);
// pcre2_match over len bytes of subject under the bounds above (one match context per thread,
// made on its first match).
int _ovregex_exec(const pcre2_code *re, const char *subject, size_t len, pcre2_match_data *md);
// True for a result that decides nothing (a bound reached, no memory): never read it as "no match".
bool _ovregex_undecided(int rc);

// 1 when vhosti (>= 0) is one of the first count numbers of list, else -1.
int vhostno_contains_vhosti(const int32_t *list, int count, int vhosti);

int compile_uri_ext_regexp();
int match_one_uri(int urii, const char *path, const char *ext);  // 0 match, -1 no match
int match_one_ext(int exti, const char *ext);                    // 0 match, -1 no match
// 0 with exactly one of *urii and *exti set (the other -1); -1 when nothing matches (both -1).
int search_uri_section(int vhosti, int method, const char *path, const char *ext, int *urii, int *exti);
int search_ext_section(int vhosti, const char *ext);  // first matching EXT entry naming a service, -1
int find_matching_ext(int vhosti, const char *ext);   // first matching EXT entry, -1
int get_svrtype_from_ext(int vhosti, const char *path);
// The VHOST (configuration order) whose HostName or a HostAlias pattern names the request's host
// and that listens on the connection's local address; -1 none.
int _get_vhosti_from_inmsg(int clii, header_t *rhp);
// The lower-cased extension of the path's last non-empty segment ("/a/b.CGI/" has "cgi"), or an
// empty text; returns dst.
char *get_ext_from_uri_path(const char *path, char *dst, int dst_size);

int _ov_docroot_translate(http_hdr *rq, char *dst, int dst_size, const char *uri);

// User directories. The UserDir setting of a virtual host (the node's without one), or null.
struct userdir_info_t;
const userdir_info_t *ov_userdir_setting(int vhosti);
// Maps "/~user/rest": 0 not a user-directory URI (or the user is refused); a positive value:
// out holds the path and the value is the URI offset for the split; -1: *url holds a URL target
// for the client.
int ov_userdir_map(const userdir_info_t *ud, const char *uri, char *out, int out_size, std::string *url);
// The home directory of a user (the password database; tests replace it).
extern const char *(*ov_userdir_home)(const char *user);
// Number of URI bytes the alias consumed (the caller appends the rest); -1 when none applies or it fails.
int get_realpath_from_alias(http_hdr *rq, const char *uri, char *dst, int dst_size);
int _ov_alias_realpath_translate(http_hdr *rq, char *dst, int dst_size, const char *tmpl);
int vhost_alias_interpolate(http_hdr *rq, char *dst, int dst_size, const char *hostname, const char *tmpl,
                            const char *uri);
int get_diri_from_realpath(int vhosti, const char *realpath);
// 0 found (dst holds the value, at least 256 bytes); -1 malformed; -2 key absent or no text.
int find_realpath(const char *text, int textlen, const char *key, char *dst);

// The one canonical form of a request path, the form every rule (DIRECTORY, URI, EXT, ACCESS,
// AUTHENT, a service's methods, confinement) is judged on, whichever road the path came by: a
// request line, a WebDAV Destination, an SSI include, a proxied path. In place: percent-decoded
// exactly once, runs of '/' made one, "." and ".." segments resolved. 200; 400 for a bad escape;
// 404 for a decoded NUL or, unless allow_slash, a decoded '/'; -1 for a path that does not start
// with '/' or climbs above the root. The text is the canonical path only on 200.
int ov_canonical_path(char *path, int allow_slash);

// The forms a target's path comes in. A request line, a :path, a script's Location and a
// Destination carry it escaped: it is decoded here, exactly once. A URL-rewrite result and the
// path an SSI server or the handler itself put into a request's path slot are in the decoded form
// already: decoding them again would turn "%2541" into "A", a name no rule was judged on.
enum ov_path_form { OV_PATH_ESCAPED = 0, OV_PATH_DECODED = 1 };
// ov_canonical_path for a path of either form (a decoded one is only normalised: runs of '/' made
// one, "." and ".." resolved). Same results; a decoded path never gives 400 or 404.
int ov_target_canonical(char *path, ov_path_form form, int allow_slash);

// Whether path names dir or lies below it, dir being len bytes with or without its trailing '/':
// "/a/b/" and "/a/b" both hold "/a/b", "/a/b/" and "/a/b/c" but not "/a/bc". A directory named
// without its slash is the same resource and must meet the same rules.
bool ov_path_within(const char *dir, size_t len, const char *path);

// 1 when a request's host name may be put into a file-system path: no '/', '\\', control byte or "..".
int _ov_host_is_path_safe(const char *host);
