#pragma once
/* Base64 (RFC 4648, standard alphabet) and the pass-phrase scrambler: the encodings that the tools
   linking only the C library share with the runtime, the handler's TLS layer and each other.
   Plain C, so that a C-only program can link it. */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Base64 text of len bytes and a NUL; returns the text length + 1. */
int _base64_encode(char *dest, const char *src, int len);
/* Decodes the text up to the first character outside the Base64 alphabet ('=', white space, NUL
   or any other) and writes a NUL after the bytes; returns their number. dest holds
   (characters + 3) / 4 * 3 + 1 bytes. */
int _base64_decode(char *dest, const char *src);

/* Longest scrambled block (phrase, NUL and salt) and the buffers sized for it: a pass-phrase file
   line is read in pieces of at most OV_PPD_LINE_MAX characters. */
enum { OV_PPD_DATA_MAX = 8191, OV_PPD_LINE_MAX = 8191, OV_PPD_SALT = 3 };

/* Scrambles n bytes in place, last byte first, each folded with the one after it and the shared
   build-time key; ov_ppd_unscramble undoes it. */
void ov_ppd_scramble(unsigned char *data, size_t n);
void ov_ppd_unscramble(unsigned char *data, size_t n);

/* The stored form of a pass phrase: Base64 of (phrase, NUL, three salt bytes of 0 to 254 from the
   system's random source) scrambled, cut to OV_PPD_DATA_MAX bytes. Writes the text and a NUL into
   encoded (size bytes) and returns the text length, or -1 (encoded zeroed) when it does not fit or
   no random bytes can be had. Every intermediate copy of the phrase is overwritten. */
int encrypt_password(char *encoded, size_t size, const char *phrase);
/* Same, with the salt given (tests and callers with their own random source). */
int ov_ppd_encode(char *encoded, size_t size, const char *phrase, const unsigned char salt[OV_PPD_SALT]);
/* Turns a stored form back into the phrase: the decoded, unscrambled bytes with a NUL after them go
   to password (size bytes); the phrase is the text up to the first NUL. Returns the phrase length,
   or -1 (password zeroed) when the decoded bytes do not fit. */
int decrypt_password(char *password, size_t size, const char *encoded);

#ifdef __cplusplus
}
#endif
