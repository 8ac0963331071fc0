// Digest Authorization values and the request digest (RFC 2617).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ovdigest.h"
#include "ovhash.h"

namespace {

// The address of this array, not its content, marks a field as untouched: preset() points the
// fields here and unset() compares pointers. It is a named object because two equal string
// literals need not share one address.
const char kPreset[] = "";

// A record whose fields all point at the empty string, as the callers preset it.
digest_auth_t preset() {
  char *e = const_cast<char *>(kPreset);
  // The initialisers go by position, so a member added to the record after these ten would start
  // as null and unset() would report it as set.
  return digest_auth_t{e, e, e, e, e, e, e, e, e, e};
}

// The fields of a point into buf's heap storage. Moving a Parsed keeps that storage and so the
// pointers; a copy would get its own buffer while its fields still pointed into the source's.
struct Parsed {
  int rc;
  digest_auth_t a;
  std::vector<char> buf;  // the value the fields point into
};

Parsed parse(const char *value) {
  Parsed p;
  // The parser ends each field with a NUL inside the text it is given, so it needs a writable
  // copy. The + 1 takes the terminator along.
  p.buf.assign(value, value + std::strlen(value) + 1);
  // The preset must come before the parse, which leaves the fields the value does not name as they
  // were; without it they would be uninitialised pointers.
  p.a = preset();
  p.rc = digest_auth_parse(&p.a, p.buf.data());
  return p;
}

bool unset(const char *field) { return field == kPreset; }

TEST(OvDigest, ParsesTheRfc2617Value) {
  Parsed p = parse(
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
      "response=\"6629fae49393a05397450978507c4ef1\"");
  ASSERT_EQ(p.rc, 0) << "a well-formed Digest value parses";
  EXPECT_STREQ(p.a.algorithm, "Digest") << "algorithm holds the scheme word";
  EXPECT_STREQ(p.a.username, "Mufasa");
  EXPECT_STREQ(p.a.realm, "testrealm@host.com");
  EXPECT_STREQ(p.a.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
  EXPECT_STREQ(p.a.uri, "/dir/index.html");
  EXPECT_STREQ(p.a.qop, "auth");
  EXPECT_STREQ(p.a.nc, "00000001");
  EXPECT_STREQ(p.a.cnonce, "0a4f113b");
  EXPECT_STREQ(p.a.response, "6629fae49393a05397450978507c4ef1");
  EXPECT_TRUE(unset(p.a.opaque)) << "a field the value does not name keeps its preset";
}

// Parsing goes left to right and stops at the first fault, so a refused value still leaves the
// earlier fields filled in. Callers must look at rc before using the record.
TEST(OvDigest, ParseCases) {
  struct Case {
    const char *name;
    const char *value;
    int rc;
    const char *username;  // null: still preset
    const char *realm;
    const char *nonce;
  };
  // Parameter names need a lower-case first letter, while the rest may be in any case: of
  // uSERNAME="u", REALM="r" the username is stored, then the capital R gives -1. In nonce=abc def
  // the value abc is stored before the second word is refused, but an unclosed quote stores
  // nothing for its own field.
  const Case cases[] = {
      {"curl's algorithm=MD5", "Digest username=\"u\", realm=\"r\", algorithm=MD5, nonce=\"n\"", 0, "u", "r", "n"},
      {"algorithm quoted, lower case", "Digest username=\"u\", algorithm=\"md5\", nonce=\"n\"", 0, "u", nullptr, "n"},
      {"algorithm MD5-sess refused", "Digest username=\"u\", realm=\"r\", algorithm=MD5-sess, nonce=\"n\"", -1, "u",
       "r", nullptr},
      {"algorithm SHA-256 refused", "Digest username=\"u\", realm=\"r\", algorithm=SHA-256, nonce=\"n\"", -1, "u",
       "r", nullptr},
      {"algorithm without value refused", "Digest username=\"u\", algorithm, nonce=\"n\"", -1, "u", nullptr, nullptr},
      {"Algorithm upper-case first letter", "Digest username=\"u\", Algorithm=MD5", -1, "u", nullptr, nullptr},
      {"comma inside quotes", "Digest realm=\"a, b\", nonce=\"n\"", 0, nullptr, "a, b", "n"},
      {"unclosed quote", "Digest username=\"u\", realm=\"r", -1, "u", nullptr, nullptr},
      {"second word after a value", "Digest username=\"u\" extra, realm=\"r\"", -1, "u", nullptr, nullptr},
      {"second word after a token", "Digest nonce=abc def, realm=\"r\"", -1, nullptr, nullptr, "abc"},
      {"upper-case first letter", "Digest Username=\"u\"", -1, nullptr, nullptr, nullptr},
      {"rest of the name in any case", "Digest uSERNAME=\"u\", REALM=\"r\"", -1, "u", nullptr, nullptr},
      {"unknown parameter", "Digest username=\"u\", stale=true", -1, "u", nullptr, nullptr},
      {"blanks around '='", "Digest username = \"u\" ,realm=  r", 0, "u", "r", nullptr},
      {"scheme only", "Digest", 0, nullptr, nullptr, nullptr},
      {"trailing comma", "Digest nonce=n, ", 0, nullptr, nullptr, "n"},
      {"empty quoted value", "Digest realm=\"\"", 0, nullptr, "", nullptr},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.value);
    EXPECT_EQ(p.rc, c.rc) << c.name;
    // A null want asks for pointer identity with the preset, anything else for equal text.
    auto check = [&](const char *got, const char *want, const char *field) {
      if (want == nullptr)
        EXPECT_TRUE(unset(got)) << c.name << ": " << field << " stays preset";
      else
        EXPECT_STREQ(got, want) << c.name << ": " << field;
    };
    check(p.a.username, c.username, "username");
    check(p.a.realm, c.realm, "realm");
    check(p.a.nonce, c.nonce, "nonce");
    // An algorithm parameter is checked but not stored: the field keeps the scheme word, both for
    // an accepted MD5 and for a refused SHA-256.
    EXPECT_STREQ(p.a.algorithm, "Digest") << c.name;
  }
}

// Null is a third state beside preset and parsed text, so code reading a field after rc 0 must
// allow for it. For the algorithm parameter a missing value is refused with -1 instead.
TEST(OvDigest, NameWithoutValueGetsNull) {
  Parsed p = parse("Digest opaque, realm=\"r\"");
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.a.opaque, nullptr) << "a name without '=' gets a null value";
  EXPECT_STREQ(p.a.realm, "r");
}

TEST(OvDigest, CvtHexIsLowerCaseHighNibbleFirst) {
  unsigned char bin[16];
  // Each step of 17 raises both nibbles by one: i = 0 gives 0x0a, i = 1 gives 0x1b. The last, 15 *
  // 17 + 10 = 265, wraps to 0x09. The low nibbles thus run through all 16 hex digits.
  for (int i = 0; i < 16; ++i) bin[i] = static_cast<unsigned char>(i * 17 + 0x0a);
  char out[33];
  CvtHex(bin, out);
  EXPECT_STREQ(out, "0a1b2c3d4e5f708192a3b4c5d6e7f809");
}

TEST(OvDigest, ResponseDigests) {
  // HA1 of Mufasa / testrealm@host.com / Circle Of Life, as a user file stores it.
  const char *ha1 = "939e7578ed9e3c518a452acee763bce9";
  const char *nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  const char *empty_body = "d41d8cd98f00b204e9800998ecf8427e";
  struct Case {
    const char *name;
    const char *qop;
    const char *want;  // computed with openssl md5 from the RFC's formulas
  };
  const Case cases[] = {
      {"RFC 2617 section 3.5", "auth", "6629fae49393a05397450978507c4ef1"},
      {"qop empty: HA1, nonce and HA2 only", "", "670fd8c2df070c60b045671b8b24ff02"},
      {"auth-int: the entity hash enters HA2", "auth-int", "5e6610ecf9ba3017a4870ad48e3ad30b"},
  };
  for (const Case &c : cases) {
    HASHHEX out;
    // The arguments are HA1, nonce, nonce count, cnonce, qop, method, URI, entity hash and the
    // output buffer. The 1 is the return value for each qop form.
    EXPECT_EQ(DigestCalcResponse(ha1, nonce, "00000001", "0a4f113b", c.qop, "GET", "/dir/index.html", empty_body,
                                 out),
              1);
    EXPECT_STREQ(out, c.want) << c.name;
  }
  HASHHEX upper;
  // The digest differs from the one for "auth-int" above, because the qop text is hashed as the
  // client spelled it; only the choice to include the entity hash ignores case.
  DigestCalcResponse(ha1, nonce, "00000001", "0a4f113b", "AUTH-INT", "GET", "/dir/index.html", empty_body, upper);
  EXPECT_STREQ(upper, "03b30671546babef62af594bd514544f") << "auth-int is recognised in any case";
  // Only the first 32 characters of HA1 count.
  std::string long_ha1 = std::string(ha1) + "trailing";
  HASHHEX out;
  DigestCalcResponse(long_ha1.c_str(), nonce, "00000001", "0a4f113b", "auth", "GET", "/dir/index.html", empty_body,
                     out);
  EXPECT_STREQ(out, "6629fae49393a05397450978507c4ef1");
}

TEST(OvDigest, ParseThenComputeMatchesTheClient) {
  // The flow of a Digest check: parse the client's value, recompute, compare as strings.
  Parsed p = parse(
      "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "uri=\"/dir/index.html\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
      "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
  ASSERT_EQ(p.rc, 0);
  HASHHEX out;
  // The entity hash can be empty here since qop is auth: the result equals the first row of
  // ResponseDigests, where a hash was passed.
  DigestCalcResponse("939e7578ed9e3c518a452acee763bce9", p.a.nonce, p.a.nc, p.a.cnonce, p.a.qop, "GET", p.a.uri, "",
                     out);
  EXPECT_STREQ(out, p.a.response);
  EXPECT_STREQ(p.a.opaque, "5ccc069c403ebaf9f0171e9517f40e41");
}

}  // namespace
