// The pass-phrase scrambler and its stored form, as fassd writes it and the TLS layer reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ovcodec.h"
#include "ovppd_key.h"

namespace {

// The reader's rule, written from the file format rather than from the scrambler: plain[i] =
// data[i] ^ data[i + 1] ^ key[i mod 8], data[n] = 0.
std::string reader_unscramble(const std::string &data) {
  // The result goes into a second string because each byte needs its right-hand neighbour in
  // scrambled form. The last byte has no neighbour and is XORed with the key alone.
  std::string plain(data.size(), '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    const unsigned char next = i + 1 < data.size() ? static_cast<unsigned char>(data[i + 1]) : 0;
    plain[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ next ^ static_cast<unsigned char>(OV_PPD_KEY[i % 8]));
  }
  return plain;
}

std::string b64_decoded(const char *text) {
  std::vector<char> buf(std::strlen(text) / 4 * 3 + 4);
  // The length comes from the decoder and not from strlen, because the scrambled bytes may include
  // NULs. Four characters give at most three bytes, so 12 characters need 9 of the 13 bytes
  // reserved.
  const int n = _base64_decode(buf.data(), text);
  return std::string(buf.data(), static_cast<size_t>(n));
}

TEST(OvPpd, StoredFormHoldsPhraseNulAndSaltScrambledForTheReader) {
  const unsigned char salt[OV_PPD_SALT] = {0, 17, 254};
  char enc[64];
  ASSERT_EQ(ov_ppd_encode(enc, sizeof enc, "abcd", salt), 12) << "4 characters give 8 bytes, 12 Base64 characters";
  // The explicit length of 8 keeps the NUL after the phrase and the zero salt byte, where a plain
  // literal would end at "abcd".
  EXPECT_EQ(reader_unscramble(b64_decoded(enc)), std::string("abcd\0\x00\x11\xfe", 8));
}

TEST(OvPpd, RoundTripThroughTheDecoder) {
  // The last three lengths walk over the block limit. At 4 below it the phrase, its NUL and the 3
  // salt bytes just fit, at 1 below only the NUL still fits, and at the limit the phrase fills the
  // block with no NUL. The decoder must still return the full length and a terminated string.
  const std::vector<size_t> lengths = {1, 4, 185, 1000, OV_PPD_DATA_MAX - 4, OV_PPD_DATA_MAX - 1, OV_PPD_DATA_MAX};
  std::vector<char> enc(11000), dec(9000);
  for (size_t len : lengths) {
    std::string phrase(len, 'x');
    // The characters run from '!' to 'z' and never include a NUL, which would end the phrase
    // early.
    for (size_t i = 0; i < len; ++i) phrase[i] = static_cast<char>('!' + (i * 7) % 90);
    const int n = encrypt_password(enc.data(), enc.size(), phrase.c_str());
    ASSERT_GT(n, 0) << len;
    const size_t data = std::min<size_t>(len + 1 + OV_PPD_SALT, OV_PPD_DATA_MAX);
    // Each started group of 3 bytes becomes 4 characters. A phrase of 185 gives 189 bytes, 63
    // groups and 252 characters.
    EXPECT_EQ(static_cast<size_t>(n), (data + 2) / 3 * 4) << len << ": the data is cut at the block limit";
    EXPECT_EQ(decrypt_password(dec.data(), dec.size(), enc.data()), static_cast<int>(len)) << len;
    EXPECT_EQ(std::string(dec.data()), phrase) << len;
  }
}

TEST(OvPpd, SamePhraseTwiceGivesDifferentValues) {
  char a[64], b[64];
  // Three salt bytes of 255 values: two draws agree once in about 16.5 million.
  ASSERT_GT(encrypt_password(a, sizeof a, "secret"), 0);
  ASSERT_GT(encrypt_password(b, sizeof b, "secret"), 0);
  EXPECT_STRNE(a, b);
}

TEST(OvPpd, BuffersTooSmallAreRefusedAndZeroed) {
  char enc[12];  // 12 characters need 13 bytes
  std::memset(enc, 'z', sizeof enc);
  EXPECT_EQ(encrypt_password(enc, sizeof enc, "abcd"), -1);
  EXPECT_EQ(std::string(enc, sizeof enc), std::string(sizeof enc, '\0'));

  char ok[64];
  ASSERT_EQ(encrypt_password(ok, sizeof ok, "abcd"), 12);
  char dec[9];  // 8 bytes and a NUL fit exactly
  // The buffer has to hold the whole decoded block, NUL and salt included, although the result
  // counts only the 4 characters of the phrase.
  EXPECT_EQ(decrypt_password(dec, sizeof dec, ok), 4);
  char small[8];
  std::memset(small, 'z', sizeof small);
  EXPECT_EQ(decrypt_password(small, sizeof small, ok), -1);
  EXPECT_EQ(std::string(small, sizeof small), std::string(sizeof small, '\0'));
}

TEST(OvPpd, UnscrambleUndoesScramble) {
  // The length is explicit because the first byte is NUL. It counts the 12 characters written and
  // the literal's own terminator, and at 13 it runs past the 8-byte key, so the key index wraps.
  std::string data = std::string("\x00\xff phrase\x00zz", 13);
  std::string copy = data;
  ov_ppd_scramble(reinterpret_cast<unsigned char *>(copy.data()), copy.size());
  EXPECT_NE(copy, data);
  EXPECT_EQ(reader_unscramble(copy), data);
  ov_ppd_unscramble(reinterpret_cast<unsigned char *>(copy.data()), copy.size());
  EXPECT_EQ(copy, data);
}

}  // namespace
