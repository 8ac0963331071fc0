// The request-packet editor that filters reach through their header call-backs (set, add and get
// a header; the pseudo-headers method, url and version; Authorization with Basic credentials):
// any sequence of edits on a request packet. After every edit each offset of the record must
// name a NUL-terminated string inside the used part, the used part must fit the block, and a
// header read back must fit the caller's buffer (or report the length it needs) without writing
// past it.
//
// Input: NUL-separated edits; each is an operation byte ('s' set, 'a' add, 'g' get with the
// buffer size taken from the value's length, 'r' a reply's status line check on the value's
// bytes), the header name, byte 0x01, the value. The first
// field is the request line the packet starts with.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "http_hdr.h"
#include "ovisapi.h"
#include "ovmem.h"

namespace {

constexpr int CAPACITY = 4096;

http_hdr *record(header_t *hp) { return reinterpret_cast<http_hdr *>(hp + 1); }

header_t *new_packet(const std::string &line) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t) + CAPACITY, "fuzz rq", OVMEM_GENERAL));
  std::memset(hp, 0, sizeof(header_t) + CAPACITY);
  hp->magic = OV_MAGIC;
  hp->asize = CAPACITY;
  hp->rcode = -1;
  http_hdr *r = record(hp);
  r->used = sizeof(http_hdr);
  r->vhosti = -1;
  r->urii = -1;
  r->content = -1;
  r->method = 1;
  r->protono = HTTP_PROTO_11;
  hp->svci.len = r->used;
  const std::string text = line.substr(0, 1000);
  const int off = __put_kivp_str(&hp, text.c_str(), (int)text.size());
  FUZZ_CHECK(off > 0 && hp != nullptr, "the request line does not fit a new packet");
  record(hp)->rqline = off;
  record(hp)->orig_rqline = off;
  const size_t sp = text.find(' ');
  const std::string path = sp == std::string::npos ? "/" : text.substr(sp + 1, text.find(' ', sp + 1) - sp - 1);
  FUZZ_CHECK(__put_kivp_uri(&hp, KIVP_URI_PATH, path.c_str(), (int)path.size()) > 0, "path slot");
  return hp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  std::vector<std::string> ops = ovfuzz::split(data, size, '\0');
  kivc_t *c = static_cast<kivc_t *>(std::calloc(1, sizeof(kivc_t)));
  c->method = 1;
  c->rhp = new_packet(ops[0]);
  ovfuzz::check_packet(c->rhp);
  for (size_t i = 1; i < ops.size() && i < 64; i++) {
    const std::string &op = ops[i];
    if (op.empty()) continue;
    const size_t cut = op.find('\x01');
    const std::string name = op.substr(1, cut == std::string::npos ? std::string::npos : cut - 1);
    const std::string value = cut == std::string::npos ? "" : op.substr(cut + 1);
    switch (op[0]) {
      case 's':
        setreqhdr(c, name.c_str(), value.c_str());
        break;
      case 'a':
        addreqhdr(c, name.c_str(), value.c_str());
        break;
      case 'g': {
        const int room = (int)value.size() % 300 + 1;
        std::vector<char> buf((size_t)room + 32, '\x5a');
        const int n = getreqhdr(c, name.c_str(), buf.data(), room);
        FUZZ_CHECK(n >= 0, "get returned %d", n);
        if (n > 0 && n < room) {
          FUZZ_CHECK(buf[(size_t)n] == '\0' && std::strlen(buf.data()) == (size_t)n, "value of %d bytes not as told",
                     n);
        }
        for (size_t k = (size_t)room; k < buf.size(); k++) FUZZ_CHECK(buf[k] == '\x5a', "get wrote past its buffer");
        break;
      }
      case 'r': {
        // Exactly the value's bytes, no NUL after them: the check must stay inside len.
        std::vector<char> line(value.begin(), value.end());
        int major = -1, minor = -1, status = -1;
        const int n = kiv_check_status_line(line.data(), (int)line.size(), &major, &minor, &status);
        if (n != -1) {
          FUZZ_CHECK(n >= 2 && (size_t)n <= line.size(), "status line of %d bytes in %zu", n, line.size());
          FUZZ_CHECK(line[(size_t)n - 1] == '\n' && line[(size_t)n - 2] == '\r', "status line not ended by CR LF");
          FUZZ_CHECK((major == 0 || major == 1) && minor >= 0 && minor <= 9 && status >= 0, "version %d.%d status %d",
                     major, minor, status);
        }
        break;
      }
      default:
        break;
    }
    FUZZ_CHECK(c->rhp != nullptr, "the packet was lost");
    ovfuzz::check_packet(c->rhp);
  }
  OVMEM_FREE(c->rhp);
  kivc_user_release(c);
  std::free(c);
  return 0;
}
