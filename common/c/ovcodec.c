/* Base64 and the pass-phrase scrambler, in plain C for the tools that link only the C library. */
#include "ovcodec.h"

#include <string.h>
#include <sys/random.h>

#include "ovppd_key.h"

static const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Value of a Base64 character, 64 for anything outside the alphabet ('=' included). */
static unsigned b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 64;
}

int _base64_encode(char *dest, const char *src, int len) {
  const unsigned char *s = (const unsigned char *)src;
  char *p = dest;
  int i = 0;
  for (; i + 2 < len; i += 3) {
    *p++ = BASE64[s[i] >> 2];
    *p++ = BASE64[((s[i] & 0x03) << 4) | (s[i + 1] >> 4)];
    *p++ = BASE64[((s[i + 1] & 0x0f) << 2) | (s[i + 2] >> 6)];
    *p++ = BASE64[s[i + 2] & 0x3f];
  }
  if (i < len) {
    *p++ = BASE64[s[i] >> 2];
    if (i + 1 == len) {
      *p++ = BASE64[(s[i] & 0x03) << 4];
      *p++ = '=';
    } else {
      *p++ = BASE64[((s[i] & 0x03) << 4) | (s[i + 1] >> 4)];
      *p++ = BASE64[(s[i + 1] & 0x0f) << 2];
    }
    *p++ = '=';
  }
  *p++ = '\0';
  return (int)(p - dest);
}

int _base64_decode(char *dest, const char *src) {
  const unsigned char *in = (const unsigned char *)src;
  size_t n = 0;
  while (b64_value(in[n]) < 64) ++n;
  unsigned char *out = (unsigned char *)dest;
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    unsigned a = b64_value(in[k]), b = b64_value(in[k + 1]), c = b64_value(in[k + 2]), d = b64_value(in[k + 3]);
    *out++ = (unsigned char)(a << 2 | b >> 4);
    *out++ = (unsigned char)(b << 4 | c >> 2);
    *out++ = (unsigned char)(c << 6 | d);
  }
  size_t rest = n - k; /* a single left-over character carries no whole byte */
  if (rest >= 2) *out++ = (unsigned char)(b64_value(in[k]) << 2 | b64_value(in[k + 1]) >> 4);
  if (rest >= 3) *out++ = (unsigned char)(b64_value(in[k + 1]) << 4 | b64_value(in[k + 2]) >> 2);
  *out = '\0';
  return (int)((char *)out - dest);
}

/* The key is a build setting shared with the handler: changing it makes every stored pass-phrase
   file unreadable. The scrambling only keeps the phrase from being read at a glance; the file's
   0600 mode is what protects it. */
static const char PPD_KEY[] = OV_PPD_KEY;
_Static_assert(sizeof PPD_KEY == 9, "the pass-phrase scrambler key has 8 characters");

void ov_ppd_scramble(unsigned char *data, size_t n) {
  unsigned char c = 0;
  for (size_t i = n; i-- > 0;) {
    c ^= data[i] ^ (unsigned char)PPD_KEY[i % 8];
    data[i] = c;
  }
}

void ov_ppd_unscramble(unsigned char *data, size_t n) {
  unsigned char next = 0; /* the scrambled value of byte i + 1, 0 past the end */
  for (size_t i = n; i-- > 0;) {
    unsigned char cur = data[i];
    data[i] = cur ^ next ^ (unsigned char)PPD_KEY[i % 8];
    next = cur;
  }
}

int ov_ppd_encode(char *encoded, size_t size, const char *phrase, const unsigned char salt[OV_PPD_SALT]) {
  unsigned char data[OV_PPD_DATA_MAX];
  size_t len = strlen(phrase);
  if (len > OV_PPD_DATA_MAX) len = OV_PPD_DATA_MAX;
  memcpy(data, phrase, len);
  size_t n = len;
  /* The NUL and the salt fill up to the block limit; a phrase at the limit gets neither. */
  if (n < OV_PPD_DATA_MAX) data[n++] = '\0';
  for (int s = 0; s < OV_PPD_SALT && n < OV_PPD_DATA_MAX; ++s) data[n++] = salt[s];
  int rc = -1;
  if ((n + 2) / 3 * 4 + 1 <= size) {
    ov_ppd_scramble(data, n);
    rc = _base64_encode(encoded, (const char *)data, (int)n) - 1;
  } else if (size > 0) {
    explicit_bzero(encoded, size);
  }
  explicit_bzero(data, sizeof data);
  return rc;
}

int encrypt_password(char *encoded, size_t size, const char *phrase) {
  unsigned char raw[OV_PPD_SALT], salt[OV_PPD_SALT];
  if (getrandom(raw, sizeof raw, 0) != (ssize_t)sizeof raw) {
    if (size > 0) explicit_bzero(encoded, size);
    return -1;
  }
  /* 0 to 254, as the file format has always had; the bias of one value in 255 does not matter for
     a salt. */
  for (int s = 0; s < OV_PPD_SALT; ++s) salt[s] = (unsigned char)(raw[s] % 255);
  return ov_ppd_encode(encoded, size, phrase, salt);
}

int decrypt_password(char *password, size_t size, const char *encoded) {
  size_t chars = 0;
  while (b64_value((unsigned char)encoded[chars]) < 64) ++chars;
  /* Whole groups give 3 bytes, a rest of 2 or 3 characters 1 or 2; then the NUL. */
  size_t need = chars / 4 * 3 + (chars % 4 > 1 ? chars % 4 - 1 : 0) + 1;
  if (need > size) {
    if (size > 0) explicit_bzero(password, size);
    return -1;
  }
  int n = _base64_decode(password, encoded);
  ov_ppd_unscramble((unsigned char *)password, (size_t)n);
  return (int)strnlen(password, (size_t)n);
}
