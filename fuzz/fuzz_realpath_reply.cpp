// The real-path lookup in a mapping server's reply: "key" then a colon and the quoted value,
// searched only within the reply's length (the reply need not end in a NUL). A found value is
// 1..255 bytes copied from inside the reply and terminated; nothing is written past it.
//
// Input: the key, a NUL, then the reply bytes.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "ovhttp_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, '\0', size));
  if (nul == nullptr) return 0;
  const std::string key(reinterpret_cast<const char *>(data), static_cast<size_t>(nul - data));
  const size_t len = size - static_cast<size_t>(nul - data) - 1;
  // The reply in a block of exactly its length, so that a read past it is caught.
  char *reply = new char[len > 0 ? len : 1];
  std::memcpy(reply, nul + 1, len);
  char dst[257];
  std::memset(dst, 'Z', sizeof dst);
  const int rc = find_realpath(len > 0 ? reply : nullptr, static_cast<int>(len), key.c_str(), dst);
  FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2, "result %d", rc);
  FUZZ_CHECK(dst[256] == 'Z', "wrote past 256 bytes");
  if (rc == 0) {
    const size_t n = strnlen(dst, 256);
    FUZZ_CHECK(n >= 1 && n <= 255, "value of %zu bytes", n);
    FUZZ_CHECK(std::string(reply, len).find(std::string(dst, n)) != std::string::npos, "value not from the reply");
  }
  delete[] reply;
  return 0;
}
