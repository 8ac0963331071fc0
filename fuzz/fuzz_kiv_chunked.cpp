// The two chunked-body decoders on the same bytes: the de-chunking one over the client ring (the
// body copied into the packet) and the validating one over the packet ring of a streamed body.
// Both must agree: the same bytes are a complete body to both, a refusal with the same status to
// both, or incomplete to both; a complete body has the same data length in both, the
// de-chunked copy is exactly the chunk data, and the bytes behind the body stay for the next
// request in both. A refusal sets an error text; nothing reported exceeds the input.
//
// Input: a byte for the size of the first read (the rest comes in a second read), then the body.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "kiv/http1/kiv_http1_fixture.h"

namespace {

constexpr int RING = 16384;

// The outcome of one decoder: 2 complete, 1 incomplete, -2 refused.
struct outcome {
  int result;
  int status;
  int64_t data;   // chunk data bytes decoded or validated
  int rest;       // bytes behind the body left for the next request
  std::string body;
};

void check_refusal(http1_test::Slot &s, int r) {
  if (r != -2) return;
  FUZZ_CHECK(s.c()->errmsg != nullptr && s.c()->errmsg[0] != '\0', "refused without an error text");
  FUZZ_CHECK(s.c()->http_status >= 400, "refused with status %d", s.c()->http_status);
}

outcome dechunk(const std::string &a, const std::string &b) {
  http1_test::Slot s(RING);
  cli_t *c = s.c();
  c->flags |= CLI_CHUNKED | CLI_HEADER_DONE;
  const int head = c->rhp->svci.len;
  int r = 1;
  for (const std::string *piece : {&a, &b}) {
    s.feed(*piece);
    r = parse_climsg_chunked_body(c);
    FUZZ_CHECK(r == 1 || r == 2 || r == -2, "ring decoder result %d", r);
    check_refusal(s, r);
    if (r != 1) break;
  }
  ovfuzz::check_packet(c->rhp);
  outcome o{r, c->http_status, kiv_chunked_of(c).total_chunk_size, c->rembyte, {}};
  if (r == 2) {
    // Complete: the data sits at content, followed by the Content-Length text.
    const http_hdr *rq = http1_test::rq(c->rhp);
    FUZZ_CHECK(rq->content == head && rq->plen == kiv_chunked_of(c).total_chunk_size && rq->clen == kiv_chunked_of(c).total_chunk_size,
               "body at %d (+%d, length %lld) for %lld data bytes behind %d", rq->content, rq->plen,
               static_cast<long long>(rq->clen), static_cast<long long>(kiv_chunked_of(c).total_chunk_size), head);
    o.body.assign(reinterpret_cast<const char *>(c->rhp + 1) + head, static_cast<size_t>(rq->plen));
  } else if (r == 1) {
    FUZZ_CHECK(c->rhp->svci.len - head == kiv_chunked_of(c).total_chunk_size, "packet grew by %d for %lld data bytes",
               c->rhp->svci.len - head, static_cast<long long>(kiv_chunked_of(c).total_chunk_size));
  }
  return o;
}

outcome validate(const std::string &a, const std::string &b) {
  http1_test::Slot s(RING);
  cli_t *c = s.c();
  kiv_chunked_s *k = kiv_chunked_take(c);
  FUZZ_CHECK(k != nullptr, "no chunked decoder");
  k->streaming = true;
  reuse_reqbuf_t &rbp = k->rbp;
  header_t *hp = c->rhp;
  hp->msgtype = HTTP_REQUEST_STREAM;
  rbp.coffset = rbp.roffset = hp->svci.len;
  c->flags |= CLI_CHUNKED | CLI_HEADER_DONE;
  int r = 2;
  bool complete = false;
  int given = 0;
  for (const std::string *piece : {&a, &b}) {
    std::memcpy(reinterpret_cast<char *>(hp + 1) + hp->svci.len, piece->data(), piece->size());
    hp->svci.len += static_cast<int>(piece->size());
    rbp.roffset = hp->svci.len;
    given += static_cast<int>(piece->size());
    r = parse_climsg_chunked_body_in_rhp(c);
    FUZZ_CHECK(r == 2 || r == -2, "packet decoder result %d", r);
    check_refusal(s, r);
    FUZZ_CHECK(rbp.writable_msg >= 0 && rbp.writable_msg <= given, "%d bytes validated of %d", rbp.writable_msg,
               given);
    complete = hp->msgtype == HTTP_REQUEST;
    if (r != 2 || complete) break;
  }
  outcome o{r, c->http_status, kiv_chunked_of(c).total_chunk_size, 0, {}};
  if (r == 2) {
    o.result = complete ? 2 : 1;
    if (complete) {
      o.rest = c->rembyte;
      FUZZ_CHECK(rbp.writable_msg + c->rembyte == given, "validated %d and handed back %d of %d bytes",
                 rbp.writable_msg, c->rembyte, given);
    }
  }
  return o;
}

// The chunk data of a body the decoders accepted, by the plain reading of the syntax.
std::string reference_data(const std::string &in) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t eol = in.find('\n', at);
    std::string line = in.substr(at, eol - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const unsigned long size = std::stoul(line, nullptr, 16);
    at = eol + 1;
    if (size == 0) return out;
    out += in.substr(at, size);
    at += size + (in[at + size] == '\r' ? 2 : 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  // Both decoders get the whole input at once; the packet ring holds 16,384 - 1,256 bytes.
  if (size < 1 || size > 8000) return 0;
  const size_t first = std::min<size_t>(data[0], size - 1);
  const std::string a(reinterpret_cast<const char *>(data + 1), first);
  const std::string b(reinterpret_cast<const char *>(data + 1 + first), size - 1 - first);

  const outcome x = dechunk(a, b);
  const outcome y = validate(a, b);
  FUZZ_CHECK(x.result == y.result, "ring decoder %d, packet decoder %d", x.result, y.result);
  if (x.result == -2) {
    FUZZ_CHECK(x.status == y.status, "refused with %d and %d", x.status, y.status);
    return 0;
  }
  if (x.result != 2) return 0;
  FUZZ_CHECK(x.data == y.data, "%lld and %lld data bytes", static_cast<long long>(x.data),
             static_cast<long long>(y.data));
  FUZZ_CHECK(x.rest == y.rest, "%d and %d bytes left for the next request", x.rest, y.rest);
  FUZZ_CHECK(x.data + x.rest <= static_cast<int64_t>(a.size() + b.size()), "more data than input");
  FUZZ_CHECK(x.body == reference_data(a + b), "the de-chunked data differs from the chunks' data");
  return 0;
}
