// MD5 and SHA-1 for the authentication forms and the WebSocket accept value.
#include "ovhash.h"

#include <openssl/evp.h>

#include <cstring>

#include "ovlog.h"

namespace {

// Creates the context that digest_final frees. A context already in *md is overwritten without
// being freed, so finish one digest before starting the next on the same variable. On failure *md
// is null.
int digest_init(evp_md_ctx_st **md, const EVP_MD *type, const char *site) {
  *md = EVP_MD_CTX_new();
  if (*md == nullptr || EVP_DigestInit_ex(*md, type, nullptr) != 1) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
          static_cast<int>(sizeof(void *)), site);
    // EVP_MD_CTX_free accepts null, so both causes of failure can share this path.
    EVP_MD_CTX_free(*md);
    *md = nullptr;
    return -1;
  }
  return 1;
}

// A null context, as a failed init leaves it, gives -1 instead of a crash.
int digest_update(evp_md_ctx_st *md, const void *data, size_t len) {
  if (md == nullptr) return -1;
  return EVP_DigestUpdate(md, data, len) == 1 ? 1 : -1;
}

// Ends the digest in either case: the context is freed and *md set to null. On failure out is
// filled with zeros, so it never holds stray bytes. outlen serves this clearing only; out must
// have room for the whole digest.
int digest_final(evp_md_ctx_st **md, unsigned char *out, size_t outlen) {
  int rc = -1;
  if (*md != nullptr && EVP_DigestFinal_ex(*md, out, nullptr) == 1) rc = 1;
  if (rc < 0) std::memset(out, 0, outlen);
  EVP_MD_CTX_free(*md);
  *md = nullptr;
  return rc;
}

constexpr const char APR1_MAGIC[] = "$apr1$";
// Leaves out the terminator: 6 characters.
constexpr size_t APR1_MAGIC_LEN = sizeof APR1_MAGIC - 1;

}  // namespace

int MD5Init(_MD5_CTX *ctx) { return digest_init(&ctx->md, EVP_md5(), "ovhash.cpp:MD5Init"); }
int MD5Update(_MD5_CTX *ctx, const unsigned char *input, size_t len) { return digest_update(ctx->md, input, len); }
int MD5Final(unsigned char digest[16], _MD5_CTX *ctx) { return digest_final(&ctx->md, digest, 16); }

int SHA1Init(SHA1_CTX *ctx) { return digest_init(&ctx->md, EVP_sha1(), "ovhash.cpp:SHA1Init"); }
int SHA1Update(SHA1_CTX *ctx, const char *text, size_t len) { return digest_update(ctx->md, text, len); }
int SHA1Update_binary(SHA1_CTX *ctx, const unsigned char *data, size_t len) {
  return digest_update(ctx->md, data, len);
}
int SHA1Final(unsigned char digest[20], SHA1_CTX *ctx) { return digest_final(&ctx->md, digest, 20); }

const char itoa64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Writes n characters, lowest six bits first, and no terminator. With v = 66 and n = 2, 66 & 63 =
// 2 gives '0', then 66 >> 6 = 1 gives '/'.
void to64(char *s, unsigned long v, int n) {
  while (--n >= 0) {
    *s++ = itoa64[v & 0x3f];
    v >>= 6;
  }
}

void MD5Encode(const char *pw, const char *salt, char *result, size_t size) {
  if (size == 0) return;
  // Emptied first, so a failed digest leaves the caller an empty string.
  result[0] = '\0';
  // The salt may be a whole stored entry: take what lies between the magic and the next '$'.
  const char *sp = salt;
  if (std::strncmp(sp, APR1_MAGIC, APR1_MAGIC_LEN) == 0) sp += APR1_MAGIC_LEN;
  // At most 8 salt characters count. For "$apr1$abcdefgh$xyz" sp stands at 'a' and sl becomes 8.
  size_t sl = 0;
  while (sl < 8 && sp[sl] != '\0' && sp[sl] != '$') ++sl;
  const size_t pwlen = std::strlen(pw);
  const auto *upw = reinterpret_cast<const unsigned char *>(pw);
  const auto *usalt = reinterpret_cast<const unsigned char *>(sp);

  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_MD_CTX *ctx1 = EVP_MD_CTX_new();
  const EVP_MD *md5 = EVP_md5();
  unsigned char final[16];
  // Once ok is false the remaining steps are skipped, and control falls through to the common
  // release of both contexts.
  bool ok = ctx != nullptr && ctx1 != nullptr;

  ok = ok && EVP_DigestInit_ex(ctx, md5, nullptr) == 1;
  ok = ok && EVP_DigestUpdate(ctx, upw, pwlen) == 1;
  ok = ok && EVP_DigestUpdate(ctx, APR1_MAGIC, APR1_MAGIC_LEN) == 1;
  ok = ok && EVP_DigestUpdate(ctx, usalt, sl) == 1;

  // A second digest over password, salt, password; its bytes are then mixed into the first, as
  // many as the password is long.
  ok = ok && EVP_DigestInit_ex(ctx1, md5, nullptr) == 1;
  ok = ok && EVP_DigestUpdate(ctx1, upw, pwlen) == 1;
  ok = ok && EVP_DigestUpdate(ctx1, usalt, sl) == 1;
  ok = ok && EVP_DigestUpdate(ctx1, upw, pwlen) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx1, final, nullptr) == 1;
  // A password of 20 characters adds 16 bytes, then 4.
  for (long pl = static_cast<long>(pwlen); ok && pl > 0; pl -= 16)
    ok = EVP_DigestUpdate(ctx, final, pl > 16 ? 16 : static_cast<size_t>(pl)) == 1;
  // The next loop needs this: it reads final[0] as a zero byte.
  std::memset(final, 0, sizeof final);
  // Walks the bits of the password length, lowest first: a set bit adds a zero byte, a clear one
  // the password's first character. Length 5 (binary 101) adds zero, first character, zero.
  for (size_t i = pwlen; ok && i != 0; i >>= 1)
    ok = EVP_DigestUpdate(ctx, (i & 1) ? final : upw, 1) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, final, nullptr) == 1;

  // The rounds only slow down a search; they add nothing else.
  for (int i = 0; ok && i < 1000; ++i) {
    ok = EVP_DigestInit_ex(ctx1, md5, nullptr) == 1;
    // Each round hashes the previous result again, and the order depends on i: round 0 takes
    // result, password; round 1 takes password, salt, password, result. Changing any of these
    // conditions makes stored entries stop matching.
    ok = ok && ((i & 1) ? EVP_DigestUpdate(ctx1, upw, pwlen) : EVP_DigestUpdate(ctx1, final, 16)) == 1;
    if (i % 3) ok = ok && EVP_DigestUpdate(ctx1, usalt, sl) == 1;
    if (i % 7) ok = ok && EVP_DigestUpdate(ctx1, upw, pwlen) == 1;
    ok = ok && ((i & 1) ? EVP_DigestUpdate(ctx1, final, 16) : EVP_DigestUpdate(ctx1, upw, pwlen)) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx1, final, nullptr) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_CTX_free(ctx1);
  if (!ok) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d %s",
          static_cast<int>(sizeof final), "ovhash.cpp:MD5Encode");
    std::memset(final, 0, sizeof final);
    return;
  }

  // The longest text is 6 + 8 + 1 + 22 = 37 characters and a terminator.
  char passwd[120];
  char *p = passwd;
  std::memcpy(p, APR1_MAGIC, APR1_MAGIC_LEN);
  p += APR1_MAGIC_LEN;
  std::memcpy(p, sp, sl);
  p += sl;
  *p++ = '$';
  // The byte order is part of the stored format. Five groups of 24 bits give 4 characters each and
  // the last byte gives 2, 22 in all.
  to64(p, (static_cast<unsigned long>(final[0]) << 16) | (final[6] << 8) | final[12], 4); p += 4;
  to64(p, (static_cast<unsigned long>(final[1]) << 16) | (final[7] << 8) | final[13], 4); p += 4;
  to64(p, (static_cast<unsigned long>(final[2]) << 16) | (final[8] << 8) | final[14], 4); p += 4;
  to64(p, (static_cast<unsigned long>(final[3]) << 16) | (final[9] << 8) | final[15], 4); p += 4;
  to64(p, (static_cast<unsigned long>(final[4]) << 16) | (final[10] << 8) | final[5], 4); p += 4;
  to64(p, final[11], 2); p += 2;
  *p = '\0';
  std::memset(final, 0, sizeof final);

  size_t n = static_cast<size_t>(p - passwd);
  // The copy stops at size - 2 characters, so a full 37-character result needs a size of at least
  // 39; a smaller one cuts the end without notice.
  size_t room = size >= 2 ? size - 2 : 0;
  if (n > room) n = room;
  std::memcpy(result, passwd, n);
  result[n] = '\0';
}

namespace {

int sha1_of(const void *data, size_t len, unsigned char digest[20]) {
  SHA1_CTX ctx;
  if (SHA1Init(&ctx) < 0) {
    std::memset(digest, 0, 20);
    return -1;
  }
  SHA1Update_binary(&ctx, static_cast<const unsigned char *>(data), len);
  return SHA1Final(digest, &ctx);
}

}  // namespace

// A leading "{SHA}" in pw is skipped and the rest hashed. result must hold at least 33 characters:
// the prefix and 28 of Base64 for 20 bytes.
void sha1_base64(const char *pw, int len, char *result) {
  if (len >= 5 && std::strncmp(pw, "{SHA}", 5) == 0) {
    pw += 5;
    len -= 5;
  }
  unsigned char digest[20];
  sha1_of(pw, len > 0 ? static_cast<size_t>(len) : 0, digest);
  std::memcpy(result, "{SHA}", 5);
  _base64_encode(result + 5, reinterpret_cast<const char *>(digest), 20);
}

// Hashes msg exactly as given, so the caller must already have joined the client's key and the
// protocol's fixed GUID. A negative len counts as empty.
void sha1_base64_for_websocket(const char *msg, int len, char *result) {
  unsigned char digest[20];
  sha1_of(msg, len > 0 ? static_cast<size_t>(len) : 0, digest);
  _base64_encode(result, reinterpret_cast<const char *>(digest), 20);
}
