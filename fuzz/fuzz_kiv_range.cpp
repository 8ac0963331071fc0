// Byte ranges of a static file: the Range value a client sends, against a file of a size the
// input chooses. Whatever the value, a reply with ranges serves only bytes inside the file, never
// more parts than the limit, and announces exactly the bytes it then frames; a 416 has no body; a
// value that is refused leaves the whole file to be served.
//
// Input: a flags byte (bits 0-5 choose the file size, bit 6 sends Request-Range instead of Range,
// bit 7 adds an If-Range that matches), then the header value.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "htmls/kiv_htmls.h"
#include "kiv/http1/kiv_http1_fixture.h"

namespace {

constexpr int64_t kSizes[] = {1, 2, 10, 100, 4096, 65536, 1 << 20, (int64_t)1 << 40};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1) return 0;
  const unsigned flags = data[0];
  std::string value(reinterpret_cast<const char *>(data + 1), size - 1);
  // One header line: the reader's own refusals of line breaks and NULs are fuzzed elsewhere.
  for (char &ch : value)
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  if (value.size() > 2000) value.resize(2000);

  http1_test::Slot s(16384);
  std::snprintf(s.node->default_mimetype, sizeof s.node->default_mimetype, "text/plain");
  const int64_t fsize = kSizes[flags & 7] + ((flags >> 3) & 7);
  const char *etag = "\"1-a-3b9aca00\"";
  std::string head = "GET /f.txt HTTP/1.1\r\nHost: h\r\n";
  head += (flags & 0x40) ? "Request-Range: " : "Range: ";
  head += value + "\r\n";
  if (flags & 0x80) head += std::string("If-Range: ") + etag + "\r\n";
  head += "\r\n";
  s.feed(head);
  cli_t *c = s.c();
  if (kiv_http1_parse_head(c) != 2) return 0;
  htmls_reply_s *rep = htmls_reply_start(c);
  FUZZ_CHECK(rep != nullptr, "no reply record");
  std::snprintf(rep->content_type, sizeof rep->content_type, "text/plain");
  struct stat st {};
  st.st_size = fsize;
  st.st_mtime = 1000000000;

  const int changed = ov_set_byterange(c, s.hp(), etag, &st);
  FUZZ_CHECK(changed == 0 || changed == 1, "result %d", changed);
  if (changed == 0) {
    FUZZ_CHECK(rep->byterange == 0 && rep->range == nullptr, "whole file with ranges left set (%d)", rep->byterange);
    FUZZ_CHECK(c->http_status == 200, "whole file with status %d", c->http_status);
  } else if (c->http_status == 416) {
    FUZZ_CHECK(rep->header_only == 1 && rep->byterange == 0, "416 with a body (%d)", rep->byterange);
  } else {
    FUZZ_CHECK(c->http_status == 206, "ranges with status %d", c->http_status);
    FUZZ_CHECK(rep->byterange == 1 || rep->byterange == 2, "byterange %d", rep->byterange);
    const int64_t announced = rep->clength;
    rep->clength = fsize;
    header_t *hp = nullptr;
    int64_t off = 0, len = 0, framed = 0;
    int parts = 0, r;
    while ((r = ov_each_byterange(c, &off, &len, &hp)) == 1) {
      FUZZ_CHECK(off >= 0 && len > 0 && off + len <= fsize, "part %lld+%lld outside a file of %lld", (long long)off,
                 (long long)len, (long long)fsize);
      FUZZ_CHECK(++parts <= HTMLS_RANGE_MAX_PARTS, "more than %d parts", HTMLS_RANGE_MAX_PARTS);
      framed += len;
      if (hp != nullptr) framed += hp->svci.len, hp->svci.len = 0;
    }
    FUZZ_CHECK(r == 0, "ranges ended with %d", r);
    if (hp != nullptr) framed += hp->svci.len;
    if (hp != nullptr) OVMEM_FREE(hp);
    FUZZ_CHECK(parts >= 1, "206 without a part");
    FUZZ_CHECK(framed == announced, "announced %lld bytes, framed %lld", (long long)announced, (long long)framed);
  }
  if (c->hdrs_out != nullptr) OVMEM_FREE(c->hdrs_out);
  return 0;
}
