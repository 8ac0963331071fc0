#pragma once
// The two parts of an HTTP Digest check (RFC 2617) that do not depend on the user file: splitting
// an Authorization value of the Digest scheme into its parameters, and computing the request
// digest the client should have sent from the stored HA1 and the request.

#include <cstddef>

typedef char HASH[16];     // binary MD5
typedef char HASHHEX[33];  // 32 lower-case hex characters and a NUL

// Pointers into the parsed header value, which the parse cuts up in place: the value must stay
// alive and unchanged while the record is used. algorithm holds the scheme word ("Digest").
// Fields the value does not name keep what the caller preset.
struct digest_auth_t {
  char *algorithm;
  char *cnonce;
  char *nc;
  char *nonce;
  char *opaque;
  char *qop;
  char *realm;
  char *username;
  char *uri;
  char *response;
};
static_assert(sizeof(digest_auth_t) == 80);

// 0 when the whole value parsed; -1 at the first parameter that cannot be taken (fields parsed
// before it stay set). An algorithm parameter is accepted only for MD5 (any case) and leaves
// algorithm as the scheme word. value is modified.
int digest_auth_parse(digest_auth_t *auth, char *value);
// 32 lower-case hex characters (high nibble first) and a NUL.
void CvtHex(const unsigned char bin[16], char hex[33]);
// Request digest from HA1 (32 hex characters), nonce, nonce count, client nonce, qop, method,
// digest URI and entity hash (32 hex characters, used only for qop "auth-int"). 1, or -1 when the
// digest cannot be computed (Response is then empty).
int DigestCalcResponse(const char *HA1, const char *nonce, const char *nc, const char *cnonce, const char *qop,
                       const char *method, const char *uri, const char *HEntity, char Response[33]);
