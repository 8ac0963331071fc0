// Admission of a reply into the response cache: the status line check, the line reader and the
// header pass that decides whether a reply is stored and builds the copy replayed to later
// clients. Whatever the reply, the checks read only its bytes; a refused reply attaches nothing;
// an admitted one is a 200 whose copy is the status line, header lines that each end in CR LF
// and carry no line feed inside, the empty line, then exactly the reply's body; a cookie or Vary
// never reaches the copy; a Content-Length kept in the copy tells the body's true length; the
// header block replayed before each answer holds only lines of the copy, and its HTTP/2 fields
// are those the block's lines give in a whole answer head.
//
// Input: a flags byte (bit 0 the packet declares the body length, bit 1 the body follows a
// separate read), then the reply text.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/kiv_cache.h"
#include "h2/kiv_h2.h"
#include "kiv.h"
#include "fuzz_util.h"
#include "ovisapi.h"
#include "ovmem.h"
#include "ovreply.h"

namespace {

// The reply as its own allocation of exactly its size, so that a read past it is seen.
header_t *packet(const std::string &text, int clen) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + text.size(), "fuzz", OVMEM_HEADER));
  set_http_hp(hp, static_cast<int>(OVMSG_HDR_SIZE + text.size()));
  std::memcpy(hp + 1, text.data(), text.size());
  hp->svci.len = static_cast<int>(text.size());
  hp->clen = clen;
  hp->rcode = -1;
  return hp;
}

void check_lines(const std::string &text, size_t &at, std::vector<std::string> &lines) {
  for (;;) {
    const size_t crlf = text.find("\r\n", at);
    FUZZ_CHECK(crlf != std::string::npos, "a header line of the copy does not end in CR LF");
    const std::string line = text.substr(at, crlf - at);
    at = crlf + 2;
    if (line.empty()) return;
    // A bare CR the reply itself carried stays (the cache replays what the server sent); a line
    // feed inside a line would add a header line of the cache's own making.
    FUZZ_CHECK(line.find('\n') == std::string::npos, "a copy line carries a line feed: %s", line.c_str());
    lines.push_back(line);
  }
}

bool named(const std::string &line, const char *name) {
  const size_t n = std::strlen(name);
  return line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':';
}

// The number a Content-Length line states, or -1.
long long length_value(const std::string &line) {
  const std::string v = line.substr(line.find(':') + 1);
  const size_t from = v.find_first_not_of(" \t");
  if (from == std::string::npos || v.size() - from > 18 || v.find_first_not_of("0123456789", from) != std::string::npos)
    return -1;
  return std::stoll(v.substr(from));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1 || size > 40000) return 0;
  const unsigned flags = data[0];
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  // The status line check and the line reader alone, on a buffer of exactly the text's size.
  std::vector<char> exact(text.begin(), text.end());
  {
    int major = -1, minor = -1, status = -1;
    const int n = kiv_check_status_line(exact.data(), static_cast<int>(exact.size()), &major, &minor, &status);
    if (n >= 0) {
      FUZZ_CHECK(n >= 12 && n <= static_cast<int>(exact.size()) && exact[n - 1] == '\n',
                 "status line of %d bytes in %zu", n, exact.size());
      FUZZ_CHECK((major == 0 || major == 1) && minor >= 0 && minor <= 9 && status >= 0, "version %d.%d status %d",
                 major, minor, status);
    }
  }
  // The line reader: each line lies inside the text and the position only moves forward.
  {
    std::string line(CACHE_LINE_MAX + 1, '\0');
    const char *pos = exact.data();
    const char *last = exact.data() + exact.size();
    for (int r; (r = get_reply_line(&pos, last, line.data())) > 0;) {
      FUZZ_CHECK(pos > exact.data() && pos <= last && pos[-1] == '\n', "line end outside the text");
      FUZZ_CHECK(r == 2 || line[0] == '\0', "an empty line read as \"%s\"", line.c_str());
    }
  }

  const size_t head_end = text.find("\r\n\r\n");
  const int64_t body_len = head_end == std::string::npos ? -1 : static_cast<int64_t>(text.size() - head_end - 4);
  header_t *offered = packet(text, (flags & 1) && body_len > 0 ? static_cast<int>(body_len) : 0);
  cache_elem_s e{};
  _current_time = 1800000000;
  const int r = parse_reply_header(&e, offered);
  FUZZ_CHECK(r == 1 || r == -1, "admission result %d", r);
  if (r < 0) {
    FUZZ_CHECK(e.hp == nullptr && e.hdr_hp == nullptr, "a refused reply attached packets");
    OVMEM_FREE(offered);
    return 0;
  }
  FUZZ_CHECK(e.status == 200 && e.hp != nullptr && e.hdr_hp != nullptr, "admitted status %d", e.status);
  const std::string copy(reinterpret_cast<const char *>(e.hp + 1), static_cast<size_t>(e.hp->svci.len));
  FUZZ_CHECK(e.hdrlen > 0 && e.hdrlen <= e.hp->svci.len, "header length %d of %d", e.hdrlen, e.hp->svci.len);
  size_t at = 0;
  std::vector<std::string> lines;
  check_lines(copy, at, lines);
  FUZZ_CHECK(at == static_cast<size_t>(e.hdrlen), "header ends at %zu, recorded %d", at, e.hdrlen);
  FUZZ_CHECK(!lines.empty() && lines[0].rfind("HTTP/", 0) == 0, "the copy does not start with the status line");
  // The body is what followed the reply's header, byte for byte.
  const std::string body = copy.substr(at);
  FUZZ_CHECK(text.size() >= body.size() && text.compare(text.size() - body.size(), body.size(), body) == 0,
             "the copy's body is not the reply's");
  FUZZ_CHECK(e.hp->clen == static_cast<int32_t>(body.size()), "copy length %d for %zu body bytes", e.hp->clen,
             body.size());
  for (size_t k = 1; k < lines.size(); ++k) {
    FUZZ_CHECK(!named(lines[k], "Set-Cookie") && !named(lines[k], "Vary"), "stored line %s", lines[k].c_str());
    if (named(lines[k], "Content-Length") && e.chunked_yn == 0)
      FUZZ_CHECK(length_value(lines[k]) == static_cast<long long>(body.size()),
                 "the copy says \"%s\" for a body of %zu bytes", lines[k].c_str(), body.size());
  }
  const std::string block(reinterpret_cast<const char *>(e.hdr_hp + 1), static_cast<size_t>(e.hdr_hp->svci.len));
  size_t b = 0;
  while (b < block.size()) {
    const size_t crlf = block.find("\r\n", b);
    FUZZ_CHECK(crlf != std::string::npos, "a header block line does not end in CR LF");
    const std::string line = block.substr(b, crlf - b);
    b = crlf + 2;
    bool found = false;
    for (size_t k = 1; k < lines.size() && !found; ++k) found = lines[k] == line;
    FUZZ_CHECK(found, "header block line \"%s\" is not in the copy", line.c_str());
    FUZZ_CHECK(!named(line, "Connection") && !named(line, "Keep-Alive"), "connection line replayed: %s",
               line.c_str());
    FUZZ_CHECK(!named(line, "Date") && !named(line, "Age"), "stored Date or Age replayed: %s", line.c_str());
  }
  // The block's HTTP/2 fields, made once for every HTTP/2 answer, are the fields of those lines in
  // an answer's whole head parsed per answer: the same list in the same order, or no fields when
  // the whole head fails to parse.
  {
    const std::string status = "HTTP/1.1 200 OK\r\n", tail = "Date: Sun, 20 Dec 2026 04:00:00 GMT\r\nAge: 0\r\n\r\n";
    std::string whole = status + block + tail;
    const std::string answer = whole;
    h2_nv parsed[H2_RESPONSE_FIELDS], listed[H2_RESPONSE_FIELDS];
    const int n = parse_headers(whole.data(), static_cast<int>(whole.size()), parsed);
    // The entries point into the reader's copy, which the next read replaces: kept as text.
    std::vector<std::pair<std::string, std::string>> want;
    for (int k = 0; k < n; ++k)
      want.emplace_back(std::string(parsed[k].name, parsed[k].nlen), std::string(parsed[k].value, parsed[k].vlen));
    h2_head_fields *f = h2_head_fields_make(block.data(), static_cast<int>(block.size()));
    FUZZ_CHECK(f != nullptr || n < 0, "no fields for a block whose head parses (%d fields)", n);
    if (f != nullptr) {
      const int from = static_cast<int>(status.size() + block.size());
      const ov_reply_head *rest = h2_head_rest(answer.data(), static_cast<int>(answer.size()), from);
      FUZZ_CHECK(rest != nullptr, "the answer's own lines do not read");
      std::string rest_text(rest->http1_text());
      const int m = h2_head_list(*rest, rest_text.data(), f, listed);
      FUZZ_CHECK(m == n, "%d fields from the stored block's, %d parsed", m, n);
      for (int k = 0; k < m; ++k)
        FUZZ_CHECK(std::string(listed[k].name, listed[k].nlen) == want[static_cast<size_t>(k)].first &&
                       std::string(listed[k].value, listed[k].vlen) == want[static_cast<size_t>(k)].second,
                   "field %d differs", k);
      h2_head_fields_drop(f);
    }
  }
  OVMEM_FREE(e.hp);
  OVMEM_FREE(e.hdr_hp);
  OVMEM_FREE(offered);
  return 0;
}
