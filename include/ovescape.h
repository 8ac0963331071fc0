#pragma once
// URL and path text, HTTP dates and configuration words shared by the handler, the script
// servers, the SSI server and the application-server library: percent-decoding with the status
// it implies, escaping by character class, HTML escaping, "." and ".." normalisation, the three
// HTTP date forms, header-name conversions, wildcard matching and word splitting.
//
// Only substring_conf logs. ht_time, getword_conf and substring_conf return static buffers that
// the next call of the same function overwrites (event-loop thread only); get_time returns the C
// library's static ctime text. Everything else is reentrant.

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "ovmsg.h"

// Character classes of test_char_table (NUL belongs to none).
enum {
  T_ESCAPE_SHELL_CMD = 1,     // newline and " $ & ' ( ) * ; < > ? [ \ ] ^ ` { | } ~
  T_ESCAPE_PATH_SEGMENT = 2,  // 0x01-0x20, 0x7f-0xff and " # % / ; < > ? [ \ ] ^ ` { | }
  T_OS_ESCAPE_PATH = 4,       // the path-segment set without '/'
};
extern const unsigned char test_char_table[256];
extern const char c2x_table[];           // "0123456789abcdef"
extern const char *const day_snames[7];  // "Sun" .. "Sat"
extern const char *const month_snames[12];  // "Jan" .. "Dec"

// Byte encoded by two hex digits (either case); the caller has checked them.
char x2c(const char *what);
// Writes '%' and two lower-case hex digits of what; returns the position after them.
char *c2x(unsigned int what, char *where);

// Copy with a backslash before every shell metacharacter; dest holds 2 * strlen(text) + 1. Returns 1.
int escape_shell_cmd(const char *text, char *dest);
// Copy with every character not allowed in a path segment written as %xx; dest holds 3 * len + 1. Returns 1.
int escape_path_segment(const char *segment, char *dest);
// Mode bits of os_escape_path.
enum { OS_ESCAPE_PREFIX_DOT = 1, OS_ESCAPE_KEEP_8BIT = 2 };
// Copy with every character not allowed in a path written as %xx; mode bit 1 puts "./" in front
// when a ':' comes before the first '/' (or there is no '/'); mode bit 2 keeps bytes >= 0x80.
// dest holds 3 * len + 3. Returns 1.
int os_escape_path(const char *path, char *dest, int mode);

// Percent-decoding in place, always to the end of the text: 200; 400 for a '%' not followed by
// two hex digits (it stays as it is); else 404 when a decoded byte is NUL or, unless allow_slash,
// '/'. unescape_url never allows an encoded '/'.
int unescape_url(char *text);
int unescape_url_with_slash(char *text, int allow_slash);

// Removes "./" segments and resolves "../" in place. 1; -1 for a path that does not begin with
// '/' (left unchanged) or that climbed above the root (left normalised, the excess ".." dropped).
int _uripath_check(char *path);

// 1 when the text begins with a scheme (letters, digits, '+', '-', '.') followed by ':'.
int is_url(const char *text);

// Copy with '<', '>' and '&' written as entities. With dest null the copy is a new block of
// exactly the needed size (purpose "escape url", OVMEM_GENERAL; the caller frees it with
// OVMEM_FREE). Returns the copy, null when the block cannot be allocated.
char *escape_html(const char *text, char *dest);
// Text for an HTML or XML document, in an element or in a quoted attribute alike: '&', '<', '>',
// '"' and '\'' written as references.
std::string escape_markup_text(const std::string &text);

// "Accept-Language" -> "ACCEPT_LANGUAGE" (lower-case letters up, '-' to '_'). Returns 1.
int change_to_cgienv_form(const char *name, char *dest);
// '_' to '-', everything else as it is. Returns 1.
int transform_to_hdr(const char *name, char *dest);
// Lower-cases the media type (the part before the first ';') in place. Returns 1.
int content_type_tolower(char *value);

// 1 when the text fits the date mask ('@' upper-case letter, '$' lower-case letter, '#' digit,
// '&' hex digit, '~' blank or digit, '*' the rest, NUL end of text; others literal), else 0.
int checkmask(const char *text, const char *mask);
// Seconds since 1970 (UTC) of an RFC 1123, RFC 850 or asctime date; 0 when invalid.
time_t parse_http_date(const char *text);
// The same date read with its validity apart from its value, for callers to which the first
// second of 1970 is a date like any other: 1 valid (*out set), 0 invalid (*out unchanged).
int parse_http_date_checked(const char *text, time_t *out);
// Seconds since 1970 of a broken-down UTC time; 0 for years before 1970 or a negative total.
time_t tm2sec(const struct tm *t);
// "Sun, 06 Nov 1994 08:49:37 GMT" (dest holds at least 30 bytes). Returns 1.
int gm_timestr_822(time_t sec, char *dest);
// The time formatted by strftime in UTC (gmt non-zero; %Z gives GMT, %z +0000) or local time,
// in a static 8,192-byte buffer; an empty text when the time cannot be broken down.
char *ht_time(time_t sec, const char *fmt, int gmt);
// ctime() of now without its newline (the C library's static buffer).
char *get_time();
// Local broken-down time of now; *tz gets its offset from UTC in minutes. When local time cannot
// be computed the offset is 0 and the time is all zero.
struct tm get_gmtoff(int *tz);
// As get_gmtoff; *msec gets the milliseconds of the current second.
struct tm get_gmtoff_ex(int *msec, int *tz);

// Shell-style match of '*' and '?': 0 match, 1 mismatch, -1 the text ran out before the pattern.
int strcmp_match(const char *text, const char *pattern);
int strcasecmp_match(const char *text, const char *pattern);  // ignoring case

// First c in [start, end), or null.
char *strchr2(const char *start, const char *end, int c);

// Copies the text before the first stop character into dest and returns the position after it
// and after any stop characters that directly follow; without a stop character copies the whole
// text and returns null. dest holds strlen(text) + 1.
char *getword_stop(const char *text, char *dest, char stop);
// As getword_stop, but white space before the word is skipped and only the one stop character
// is passed. The stop character is never white space.
char *getword_white_stop(const char *text, char *dest, char stop);
// Next word of a configuration value (quoted with " or ', backslash escapes as substring_conf)
// in a static 4,096-byte buffer; the pointer moves past the word and the white space after it.
// An empty rest gives "". Null when the word does not fit the buffer.
char *getword_conf(const char **line);
inline char *getword_conf(char **line) { return getword_conf(const_cast<const char **>(line)); }
// The len characters at start, a backslash before a backslash or before quote dropped, in the
// static buffer; null (COM-00130 logged) when len + 2 exceeds 4,095.
char *substring_conf(const char *start, int len, char quote);

// The second word of the request line as received (request message hp: header, http_hdr,
// strings). Its length; 0 and "" when the message has no request line; -1 for a missing
// message or dest, a size of 0 or less, or a word that does not fit size - 1 characters.
int original_uri(const header_t *hp, char *dest, int size);
// The second word of the request line as the client sent it, whatever the handler made of the
// request since (a rewrite result, a script's local redirect, an include's own line): the line
// kept for the logs, or the working line when no such line was kept. Results as original_uri's.
int client_uri(const header_t *hp, char *dest, int size);

// dir, '/' unless dir already ends in one, name. Returns 1.
int make_full_path(const char *dir, const char *name, char *dest);
// Non-zero when the process's real user, real group or others may write / execute the file.
int _can_write(const struct stat *st);
int can_exec(const struct stat *st);
// Non-zero when the path exists and is a directory.
int is_directory(const char *path);
