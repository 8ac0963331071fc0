#pragma once
// Checks of request-head text that HTTP/1 and HTTP/2 share (HTTP/2 meets them through
// kiv_request_field, the rules of a header line for one decoded field), and the modes of the
// HTTP/1 line reader.

#include <cstddef>

// Modes of cli_rdata_getline (kiv_http1.h): KIV_LINE_FOLD joins a line that the next one
// continues (it starts with a space or tab) to it; with KIV_LINE_STRICT a line that holds a NUL
// byte gives -3 (nothing consumed) instead of reading the NUL as a space.
enum { KIV_LINE_FOLD = 0x1, KIV_LINE_STRICT = 0x2 };

// The protocol word of a request line: HTTP_PROTO_10 or _11 (a later HTTP/1 minor version as
// 1.1), HTTP_PROTO_09, -2 a version not supported (another major version), -1 no version
// ("HTTP/" DIGIT "." DIGIT exactly, the name in capitals).
int kiv_http_version(const char *word);

// A Host value (or an absolute URI's host): a host, optionally ':' and up to five digits no larger
// than 65535; the host a name of unreserved, sub-delimiter and percent-encoded characters, or an
// address in brackets. 1 valid (an empty value too), 0 not.
int kiv_host_value_valid(const char *value);
int kiv_host_name_valid(const char *host, size_t len);

// A set of bytes as a table: the letters, the digits and the given marks. Request heads check
// their names and hosts a byte at a time against one.
struct kiv_char_table {
  bool in[256] = {};
  constexpr explicit kiv_char_table(const char *marks) {
    for (int ch = '0'; ch <= '9'; ++ch) in[ch] = true;
    for (int ch = 'a'; ch <= 'z'; ++ch) in[ch] = true;
    for (int ch = 'A'; ch <= 'Z'; ++ch) in[ch] = true;
    for (const char *m = marks; *m != '\0'; ++m) in[static_cast<unsigned char>(*m)] = true;
  }
};
// The bytes of a token (RFC 9110), which every field name of every request, HTTP/1 and HTTP/2,
// is made of. A name with any other byte ("a(b", "a/b", a quote, a byte above 0x7e) is no field
// name, and a back end that reads it otherwise would frame or route the request differently.
inline constexpr kiv_char_table kiv_token_chars("!#$%&'*+-.^_`|~");

// 1 when text holds a byte below 0x20 or DEL (a tab allowed when tab_allowed), else 0.
int kiv_has_control_byte(const char *text, bool tab_allowed);

// How one Transfer-Encoding value frames a request body: chunked (the only coding, last, without
// parameters), unknown (codings the handler does not decode before a final chunked), or malformed
// (not a list of codings, chunked not last or repeated, or no coding at all).
enum kiv_te_verdict { KIV_TE_CHUNKED, KIV_TE_UNKNOWN, KIV_TE_MALFORMED };
kiv_te_verdict kiv_transfer_coding(const char *value);
