// The status line a server process's reply starts with, as the relay takes it. Whatever the
// bytes: a line taken has a status of three digits in 100..599 that an HTTP/2 client can be sent,
// ends at its first CR LF, reads the same to the handler's general status-line reader, and is
// taken the same way whatever follows it; a text cut short of the line waits for more.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "ovisapi.h"
#include "relay/kiv_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  const std::string text(reinterpret_cast<const char *>(data), size < 65536 ? size : 65536);
  const int len = static_cast<int>(text.size());
  int status = -7;
  const int n = kiv_reply_status_line(text.data(), len, &status);
  FUZZ_CHECK(n >= -1 && n <= len, "result %d of %d bytes", n, len);
  if (n > 0) {
    FUZZ_CHECK(status >= 100 && status <= 599, "status %d", status);
    FUZZ_CHECK(text.compare(9, 3, std::to_string(status)) == 0, "the digits are not the status %d", status);
    FUZZ_CHECK(text.compare(static_cast<size_t>(n) - 2, 2, "\r\n") == 0 && text.find('\n') == static_cast<size_t>(n) - 1,
               "the line does not end at its first CR LF");
    int st = 0;
    FUZZ_CHECK(kiv_check_status_line(text.data(), len, nullptr, nullptr, &st) == n && st == status,
               "the general reader reads the line otherwise");
    const std::string more = text + "HTTP/1.1 600 X\r\n";
    int again = 0;
    FUZZ_CHECK(kiv_reply_status_line(more.data(), static_cast<int>(more.size()), &again) == n && again == status,
               "what follows the line changed it");
  } else {
    FUZZ_CHECK(status == -7, "a refused or unfinished line set the status");
  }
  // Every proper prefix of a line taken waits for more; none of a refused text is taken.
  for (int cut = 0; cut < len && cut < 64; cut++) {
    int st = 0;
    const int r = kiv_reply_status_line(text.data(), cut, &st);
    if (n > 0 && cut < n) FUZZ_CHECK(r == 0, "a prefix of %d bytes of a line taken: %d", cut, r);
    if (n < 0) FUZZ_CHECK(r <= 0, "a prefix of a refused text was taken");
  }
  return 0;
}
