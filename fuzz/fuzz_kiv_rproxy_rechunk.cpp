// A chunked request body framed again for the back end. Whatever the bytes and however they are
// cut into pieces, the result is the same as for the body in one piece (the place between pieces
// is kept exactly), never outgrows the room asked for, and is in the one framing: a lower-case hex
// size without leading zeros, CR LF, the data, CR LF, and at the end "0" CR LF CR LF with nothing
// behind it.
//
// Input: a byte for the size of the pieces (0 taken as 1), then the body.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "rproxy/kiv_rproxy.h"

namespace {

struct framed {
  bool ok = true;
  bool ended = false;
  std::string out;
};

framed rechunk(const uint8_t *data, size_t size, size_t cut) {
  framed f;
  rproxy_rechunk_state st{};
  for (size_t at = 0; at < size; at += cut) {
    const int len = static_cast<int>(size - at < cut ? size - at : cut);
    std::string buf(static_cast<size_t>(rproxy_rechunk_room(len)), '\0');
    const int n = rproxy_rechunk(st, reinterpret_cast<const char *>(data + at), len, buf.data());
    if (n < 0) {
      f.ok = false;
      return f;
    }
    FUZZ_CHECK(n <= static_cast<int>(buf.size()), "%d bytes written into room for %zu", n, buf.size());
    f.out.append(buf.data(), static_cast<size_t>(n));
  }
  f.ended = rproxy_rechunk_ended(st);
  return f;
}

// The framing check of the result: true when out is canonical chunks, ended or not.
void check_canonical(const std::string &out, bool ended) {
  size_t i = 0;
  for (;;) {
    if (i == out.size()) {
      FUZZ_CHECK(!ended, "the body ended without its last chunk");
      return;
    }
    size_t e = i;
    while (e < out.size() && ((out[e] >= '0' && out[e] <= '9') || (out[e] >= 'a' && out[e] <= 'f'))) e++;
    FUZZ_CHECK(e > i && e + 2 <= out.size() && out.compare(e, 2, "\r\n") == 0, "a size line at %zu", i);
    FUZZ_CHECK(out[i] != '0' || e == i + 1, "a size with a leading zero at %zu", i);
    const unsigned long long size = std::stoull(out.substr(i, e - i), nullptr, 16);
    i = e + 2;
    if (size == 0) {
      FUZZ_CHECK(ended && out.compare(i, std::string::npos, "\r\n") == 0, "the end of the body at %zu", i);
      return;
    }
    // A chunk cut off by the end of the input so far ends the check.
    if (out.size() - i < size + 2) {
      FUZZ_CHECK(!ended, "a chunk cut short in an ended body");
      return;
    }
    i += size;
    FUZZ_CHECK(out.compare(i, 2, "\r\n") == 0, "the end of a chunk's data at %zu", i);
    i += 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1) return 0;
  const size_t cut = data[0] == 0 ? 1 : data[0];
  const framed whole = rechunk(data + 1, size - 1, size);
  const framed pieces = rechunk(data + 1, size - 1, cut);
  FUZZ_CHECK(whole.ok == pieces.ok, "a refusal in one piece (%d) but not in pieces of %zu (%d)", whole.ok, cut, pieces.ok);
  if (!whole.ok) return 0;
  FUZZ_CHECK(whole.out == pieces.out && whole.ended == pieces.ended, "pieces of %zu framed otherwise", cut);
  check_canonical(whole.out, whole.ended);
  return 0;
}
