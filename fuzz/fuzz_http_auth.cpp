// Authorization values from clients: the Digest parameter parser and the Base64 decoding of Basic
// credentials. The Digest parser cuts the value up in place, so every field it reports must point
// into that value and end inside it; parsing the same text twice gives the same fields; a digest
// computed from whatever was parsed is 32 hex digits or refused. Base64 decoding writes exactly
// the bytes its valid prefix holds, within the room the header promises, and a whole-quantum
// prefix encodes back to itself.
//
// Input: the Authorization value (cut at the first NUL, as the header text is).
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "ovdigest.h"
#include "ovhash.h"

namespace {

char *const *fields(const digest_auth_t &a, int i) {
  char *const *all[] = {&a.algorithm, &a.cnonce, &a.nc,    &a.nonce,    &a.opaque,
                        &a.qop,       &a.realm,  &a.username, &a.uri, &a.response};
  return all[i];
}
constexpr int FIELD_COUNT = 10;

struct parsed {
  int rc;
  std::vector<std::string> values;  // "<null>" for an unset field
};

parsed parse_once(const std::string &text) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char *const begin = buf.data();
  char *const end = begin + buf.size();  // one past the terminating NUL
  digest_auth_t auth{};
  parsed out;
  out.rc = digest_auth_parse(&auth, begin);
  FUZZ_CHECK(out.rc == 0 || out.rc == -1, "result %d", out.rc);
  for (int i = 0; i < FIELD_COUNT; i++) {
    const char *f = *fields(auth, i);
    if (f == nullptr) {
      out.values.emplace_back("<null>");
      continue;
    }
    FUZZ_CHECK(f >= begin && f < end, "field %d points outside the value", i);
    FUZZ_CHECK(std::memchr(f, '\0', (size_t)(end - f)) != nullptr, "field %d does not end inside the value", i);
    out.values.emplace_back(f);
  }
  if (!text.empty()) FUZZ_CHECK(auth.algorithm == begin, "the scheme word is not the value's start");

  if (out.rc == 0) {
    char response[33];
    const char *ha1 = "0123456789abcdef0123456789abcdef";
    int r = DigestCalcResponse(ha1, auth.nonce, auth.nc, auth.cnonce, auth.qop, "GET", auth.uri, ha1, response);
    FUZZ_CHECK(r == 1 || r == -1, "digest result %d", r);
    if (r == 1) {
      FUZZ_CHECK(std::strlen(response) == 32, "digest of length %zu", std::strlen(response));
      for (int i = 0; i < 32; i++)
        FUZZ_CHECK((response[i] >= '0' && response[i] <= '9') || (response[i] >= 'a' && response[i] <= 'f'),
                   "digest not lower-case hex");
    } else {
      FUZZ_CHECK(response[0] == '\0', "a refused digest leaves text behind");
    }
  }
  return out;
}

bool is_b64(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

void check_base64(const std::string &text) {
  size_t n = 0;
  while (n < text.size() && is_b64((unsigned char)text[n])) n++;
  const size_t room = (n + 3) / 4 * 3 + 1;
  // Guard bytes after the promised room catch a write past it.
  std::vector<char> dest(room + 16, '\x5a');
  int got = _base64_decode(dest.data(), text.c_str());
  const size_t want = n / 4 * 3 + (n % 4 >= 2 ? 1 : 0) + (n % 4 >= 3 ? 1 : 0);
  FUZZ_CHECK(got >= 0 && (size_t)got == want, "decoded %d bytes from %zu characters, expected %zu", got, n, want);
  FUZZ_CHECK(dest[(size_t)got] == '\0', "no NUL after the decoded bytes");
  for (size_t i = room; i < dest.size(); i++) FUZZ_CHECK(dest[i] == '\x5a', "decoding wrote past its room");
  if (n % 4 == 0) {
    std::vector<char> again((size_t)got / 3 * 4 + 8);
    _base64_encode(again.data(), dest.data(), got);
    FUZZ_CHECK(std::string(again.data()) == text.substr(0, n), "whole quanta do not encode back");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  const std::string text = ovfuzz::c_text(std::string_view((const char *)data, size));
  parsed a = parse_once(text);
  parsed b = parse_once(text);
  FUZZ_CHECK(a.rc == b.rc && a.values == b.values, "two parses of one value differ");
  // Basic credentials: the text after the scheme word.
  size_t sp = text.find(' ');
  check_base64(sp == std::string::npos ? text : text.substr(sp + 1));
  return 0;
}
