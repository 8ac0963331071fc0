// Reply-head text as a back end sends it (an upstream's head, a script server's output), read
// into the reply head record. Whatever the bytes, in either form: the result is -1, 0 or a
// length within the text; a head taken has a status in 100..599, ends at an empty line, holds
// at most the bounded count of fields with no CR, LF, NUL or other control byte in any line;
// its HTTP/1 text reads back to the same record; and no prefix of the head is taken as a head.
//
// Input: a byte choosing the form (bit 0: script), then the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "ovreply_head.h"

namespace {

void check_taken(const ov_reply_head &h, std::string_view text, int n) {
  FUZZ_CHECK(h.status() >= 100 && h.status() <= 599, "status %d", h.status());
  FUZZ_CHECK(h.count() <= ov_reply_head::kMaxFields, "%d fields", h.count());
  FUZZ_CHECK(text[static_cast<size_t>(n) - 1] == '\n', "the head does not end at a line end");
  const std::string_view out = h.http1_text();
  FUZZ_CHECK(out.size() >= 4 && out.substr(out.size() - 4) == "\r\n\r\n", "the HTTP/1 text has no empty line");
  for (int i = 0; i < h.count(); ++i) {
    for (unsigned char ch : h.line(i)) FUZZ_CHECK((ch >= 0x20 && ch != 0x7f) || ch == '\t', "byte 0x%02x in field %d", ch, i);
    FUZZ_CHECK(!h.name(i).empty(), "field %d has no name", i);
  }
  ov_reply_head back;
  const int m = ov_reply_head_parse(out.data(), out.size(), ov_head_form::status_line, &back, nullptr);
  FUZZ_CHECK(m == static_cast<int>(out.size()), "the record's own text reads %d of %zu bytes", m, out.size());
  FUZZ_CHECK(back.http1_text() == out && back.count() == h.count(), "the record's text reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1) return 0;
  const ov_head_form form = (data[0] & 1) != 0 ? ov_head_form::script : ov_head_form::status_line;
  const std::string text(reinterpret_cast<const char *>(data + 1), std::min<size_t>(size - 1, 200000));
  ov_reply_head h;
  const char *why = nullptr;
  const int n = ov_reply_head_parse(text.data(), text.size(), form, &h, &why);
  FUZZ_CHECK(n >= -1 && n <= static_cast<int>(text.size()), "result %d of %zu bytes", n, text.size());
  FUZZ_CHECK(n != -1 || why != nullptr, "a refusal without its fault");
  if (n <= 0) return 0;
  check_taken(h, text, n);
  // The head's text cut before its empty line is no head yet (or is refused).
  ov_reply_head part;
  const int p = ov_reply_head_parse(text.data(), static_cast<size_t>(n) - 1, form, &part, nullptr);
  FUZZ_CHECK(p <= 0, "a head cut short was taken (%d bytes)", p);
  return 0;
}
