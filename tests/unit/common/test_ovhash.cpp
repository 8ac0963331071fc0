// MD5, SHA-1, the "$apr1$" and "{SHA}" password forms, the WebSocket accept value and Base64.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ovhash.h"

namespace {

// Checks the digest, password-form and Base64 routines against fixed expected strings. Digests
// come back as raw bytes, so they pass through the lower-case hex helper here before they are
// compared, while the password, WebSocket and Base64 routines write text that is compared as it
// stands. Each test works on its own local buffers and contexts and may run in any order. Some
// buffers are filled with 'Z' first, so a byte the routine wrote can be told from one it left
// alone.
std::string hex(const unsigned char *d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The high nibble goes first, so the byte 0xd4 gives "d4"; the unsigned type keeps both
    // indexes within 0 to 15.
    out += digits[d[i] >> 4];
    out += digits[d[i] & 0xf];
  }
  return out;
}

TEST(OvHash, Md5AndSha1KnownDigests) {
  struct Case {
    const char *in;
    const char *md5;
    const char *sha1;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"Mufasa:testrealm@host.com:Circle Of Life", "939e7578ed9e3c518a452acee763bce9", nullptr},
  };
  for (const Case &c : cases) {
    _MD5_CTX m;
    ASSERT_EQ(MD5Init(&m), 1);
    // Fed in two pieces: the running state must carry across updates.
    size_t half = std::strlen(c.in) / 2;
    // For "abc" half is 1, so the pieces are "a" and "bc"; for "" both updates have length zero
    // and must leave the state as it was.
    MD5Update(&m, reinterpret_cast<const unsigned char *>(c.in), half);
    MD5Update(&m, reinterpret_cast<const unsigned char *>(c.in) + half, std::strlen(c.in) - half);
    unsigned char d[16];
    EXPECT_EQ(MD5Final(d, &m), 1);
    EXPECT_EQ(m.md, nullptr) << "MD5Final clears the context";
    EXPECT_EQ(hex(d, 16), c.md5) << "MD5 of \"" << c.in << "\"";
    if (c.sha1 == nullptr) continue;
    SHA1_CTX s;
    ASSERT_EQ(SHA1Init(&s), 1);
    // The two halves go through different entry points on one context, which shows that both feed
    // the same running state.
    SHA1Update(&s, c.in, half);
    SHA1Update_binary(&s, reinterpret_cast<const unsigned char *>(c.in) + half, std::strlen(c.in) - half);
    unsigned char sd[20];
    EXPECT_EQ(SHA1Final(sd, &s), 1);
    EXPECT_EQ(hex(sd, 20), c.sha1) << "SHA-1 of \"" << c.in << "\"";
  }
}

// Expected values from `openssl passwd -apr1 -salt <salt> <password>`.
TEST(OvHash, Md5EncodeMatchesOpensslApr1) {
  struct Case {
    const char *pw;
    const char *salt;
    const char *want;
  };
  const Case cases[] = {
      {"secret pw", "saltsalt", "$apr1$saltsalt$X8iAgaDJSyuAMkpLmM5/H/"},
      {"secret pw", "x", "$apr1$x$hNl50LZ42gb9alPJ4I2iD1"},
      {"", "12345678", "$apr1$12345678$sHuPAw7VA9xjRbJz7zKV7/"},
      {"a-much-longer-password-over-16-chars", "abcdefgh", "$apr1$abcdefgh$4VCdW2Q1Dg8xBlqqgba/U1"},
      {"pw", "123456789", "$apr1$12345678$A8zrX.CLhuutTWymwJp2a."},     // salt cut to 8
      {"pw", "$apr1$12345678", "$apr1$12345678$A8zrX.CLhuutTWymwJp2a."},  // magic skipped
  };
  for (const Case &c : cases) {
    char out[120];
    MD5Encode(c.pw, c.salt, out, sizeof out);
    EXPECT_STREQ(out, c.want) << "apr1 of \"" << c.pw << "\" with salt " << c.salt;
  }
}

TEST(OvHash, Md5EncodeWithStoredEntryAsSaltReproducesIt) {
  const char *stored = "$apr1$saltsalt$X8iAgaDJSyuAMkpLmM5/H/";
  char out[120];
  MD5Encode("secret pw", stored, out, sizeof out);
  EXPECT_STREQ(out, stored) << "the right password reproduces the stored entry";
  MD5Encode("secret pX", stored, out, sizeof out);
  EXPECT_STRNE(out, stored) << "a wrong password does not";
  // The 15 characters are the magic (6), the salt (8) and the closing '$', so the wrong password
  // may change only the digest text after them.
  EXPECT_EQ(std::strncmp(out, "$apr1$saltsalt$", 15), 0);
}

TEST(OvHash, Md5EncodeKeepsWithinResultSize) {
  char out[16];
  std::memset(out, 'Z', sizeof out);
  // With size 10 the text fills bytes 0 to 7 and the NUL is at 8.
  MD5Encode("secret pw", "saltsalt", out, 10);
  EXPECT_STREQ(out, "$apr1$sa") << "at most size - 2 characters and a NUL";
  EXPECT_EQ(out[9], 'Z') << "nothing beyond the given size is written";
}

TEST(OvHash, To64WritesLowBitsFirst) {
  char out[5] = {};
  to64(out, 0, 4);
  EXPECT_STREQ(out, "....");
  // Six bits per character, lowest first: 1 gives '/', 63 gives 'z' and 12 gives 'A'.
  to64(out, 1 | (63u << 6) | (12u << 12), 3);
  // Only three characters were asked for, and out[3] still holds a '.' from the call before.
  out[3] = '\0';
  EXPECT_STREQ(out, "/zA");
}

// Expected values from `printf %s <password> | openssl dgst -sha1 -binary | base64`.
TEST(OvHash, Sha1Base64Form) {
  // "{SHA}" takes 5 bytes, the Base64 of a 20-byte digest 28 and the NUL 1.
  char out[34];
  sha1_base64("hello", 5, out);
  EXPECT_STREQ(out, "{SHA}qvTGHdzF6KLavt4PO0gs2a6pQ00=");
  char again[34];
  sha1_base64("{SHA}hello", 10, again);
  EXPECT_STREQ(again, out) << "a leading {SHA} of the password is skipped";
  sha1_base64("a", 1, out);
  EXPECT_STREQ(out, "{SHA}hvfkN/qlp/zhXR3cuerq6jd2Z7g=");
  sha1_base64("", 0, out);
  EXPECT_STREQ(out, "{SHA}2jmj7l5rSw0yVb/vlWAYkK/YBwk=");
}

TEST(OvHash, WebSocketAcceptOfRfc6455Sample) {
  std::string msg = std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  char out[29];
  sha1_base64_for_websocket(msg.data(), static_cast<int>(msg.size()), out);
  EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(OvHash, Base64Encode) {
  struct Case {
    std::string in;
    const char *want;
    // The return value counts the NUL: 19 input bytes give 28 characters and 29, and empty input
    // gives 1.
    int rc;
  };
  const Case cases[] = {
      {"abc", "YWJj", 5},
      {"a", "YQ==", 5},
      {"ab", "YWI=", 5},
      {"", "", 1},
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 29},
      {std::string("\xff\xfe\x00\x01", 4), "//4AAQ==", 9},
  };
  for (const Case &c : cases) {
    char out[64];
    EXPECT_EQ(_base64_encode(out, c.in.data(), static_cast<int>(c.in.size())), c.rc) << c.want;
    EXPECT_STREQ(out, c.want);
  }
}

TEST(OvHash, Base64DecodeStopsAtFirstStrayCharacter) {
  struct Case {
    const char *in;
    // Characters before the first stray one carry six bits each and only whole bytes come out:
    // "YW" has 12 bits and gives one byte, "Y" has 6 and gives none.
    int rc;
    std::string want;
  };
  const Case cases[] = {
      {"YWJj", 3, "abc"},
      {"YWJj=more", 3, "abc"},
      {"YWJjYQ", 4, "abca"},
      {"YQ", 1, "a"},
      {"YWI", 2, "ab"},
      {"Y", 0, ""},
      {"YWJjY", 3, "abc"},
      {"", 0, ""},
      {"YW Jj", 1, "a"},
      {"YWJj\nYWJj", 3, "abc"},
      {"YWJj*YWJj", 3, "abc"},
      {"QWxhZGRpbjpvcGVuIHNlc2FtZQ==", 19, "Aladdin:open sesame"},
      {"//4AAQ==", 4, std::string("\xff\xfe\x00\x01", 4)},
  };
  for (const Case &c : cases) {
    char out[64];
    std::memset(out, 'Z', sizeof out);
    int rc = _base64_decode(out, c.in);
    EXPECT_EQ(rc, c.rc) << "decoded length of \"" << c.in << "\"";
    // The string is built from the length because decoded bytes may include a NUL, as in the last
    // row.
    EXPECT_EQ(std::string(out, static_cast<size_t>(rc > 0 ? rc : 0)), c.want) << c.in;
    EXPECT_EQ(out[rc], '\0') << "a NUL follows the bytes of \"" << c.in << "\"";
  }
}

}  // namespace
