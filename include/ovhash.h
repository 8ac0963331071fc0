#pragma once
// MD5 (RFC 1321), SHA-1 (FIPS 180-1) and Base64 (RFC 4648, standard alphabet) for Digest and
// Basic authentication, the "$apr1$" and "{SHA}" password forms and the WebSocket accept value.
// The digests are computed by libcrypto.

#include <cstddef>
#include <cstdint>

#include "ovcodec.h"  // _base64_encode, _base64_decode

typedef uint32_t UINT4;

struct evp_md_ctx_st;  // libcrypto's EVP_MD_CTX

// A running digest. Init starts it, Update feeds it, Final writes the digest, releases the
// running state and clears the context; a context that was started must be finished with Final.
struct _MD5_CTX {
  evp_md_ctx_st *md;
};
struct SHA1_CTX {
  evp_md_ctx_st *md;
};

// 1, or -1 (COM-00006 logged) when libcrypto cannot start or run the digest; Final writes a
// zero digest after a failure.
int MD5Init(_MD5_CTX *ctx);
int MD5Update(_MD5_CTX *ctx, const unsigned char *input, size_t len);
int MD5Final(unsigned char digest[16], _MD5_CTX *ctx);

int SHA1Init(SHA1_CTX *ctx);
int SHA1Update(SHA1_CTX *ctx, const char *text, size_t len);
int SHA1Update_binary(SHA1_CTX *ctx, const unsigned char *data, size_t len);
int SHA1Final(unsigned char digest[20], SHA1_CTX *ctx);

// The MD5-crypt alphabet "./0-9A-Za-z".
extern const char itoa64[];
// Writes n characters of the crypt alphabet from v, 6 bits at a time, lowest bits first (no NUL).
void to64(char *s, unsigned long v, int n);
// "$apr1$" form of pw: "$apr1$", the salt (the text of salt after a leading "$apr1$", up to the
// next '$' or NUL, at most 8 characters), '$' and 22 characters. A whole stored entry may be given
// as salt, so that the entry is reproduced for the right password. At most size - 2 characters
// and a NUL go to result.
void MD5Encode(const char *pw, const char *salt, char *result, size_t size);

// "{SHA}" and the Base64 of the SHA-1 digest of the password (a leading "{SHA}" of the password
// itself is skipped); result holds at least 34 bytes.
void sha1_base64(const char *pw, int len, char *result);
// Base64 of the SHA-1 digest of msg (the client's key with the RFC 6455 GUID appended): 28
// characters and a NUL; result holds at least 29 bytes.
void sha1_base64_for_websocket(const char *msg, int len, char *result);
