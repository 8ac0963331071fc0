// The handler's reader of a server-process link, without the socket: bytes arrive in the receive
// buffer in reads of a size the input chooses, as read_svrmsg_rest leaves them, and the framing
// cuts them into records. Then the conversion of a chunked reply for an HTTP/2 client, fed in
// pieces of sizes the input chooses.
//
// Framing: a record is only ever made of complete messages, in order, their bodies one after
// another; a one-shot message is never merged with another; a record's body fits its capacity;
// a bad magic or a length above the cap ends the link; a link's first message is only taken when
// it is a registration that fits the first buffer, and the record is exactly that message.
// Conversion: a reply without chunked coding passes unchanged; a well-formed chunked body comes
// out as exactly its chunk data, whatever the cut points, with the Transfer-Encoding field gone.
//
// Input: a flags byte (bit 0 conversion instead of framing; framing: bit 1 the link's first
// message, bit 2 an engine link in network byte order; conversion: bit 1 a chunked reply), a
// byte for the read or piece size, then the bytes.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kiv.h"
#include "ovmem.h"
#include "spr/kiv_spr.h"

namespace {

// Messages announcing more than this are not driven: the reader grows its buffer to the announced
// size (up to the 64 MiB cap) before the bytes arrive, by design.
constexpr int kDriveLimit = 1 << 20;

struct Slots {
  std::vector<spr_t> slots;
  Slots() : slots(1) {
    std::memset(static_cast<void *>(slots.data()), 0, sizeof(spr_t));
    spr = slots.data();
    spr_size = 1;
    init_cli(1);
    max_clii = 1;
    spr_t &p = slots[0];
    p.fd = -1;
    p.svri = -1;
    p.cindex = -1;
    p.http2_chunk_status = SPR_CHUNK_UNSEEN;
  }
  ~Slots() {
    spr_drop_read_state(slots[0]);
    spr = nullptr;
    spr_size = 0;
    free_cli_table();
    max_clii = 0;
  }
  spr_t &p() { return slots[0]; }
};

header_t header_at(const std::string &in, size_t at, bool network) {
  header_t h;
  std::memcpy(&h, in.data() + at, sizeof h);
  if (network) _ovntoh_header(&h, &h);
  return h;
}

// Appends up to step bytes of in (from *fed) to the receive buffer, allocating it as the reader
// does; false when nothing could be added.
bool fill(spr_t &p, const std::string &in, size_t *fed, size_t step) {
  if (*fed >= in.size()) return false;
  if (p.rhp == nullptr) {
    const int size = spr_recv_buf_size(0);
    p.rhp = static_cast<header_t *>(OVMEM_ALLOC(static_cast<size_t>(size), "fuzz", OVMEM_SERVER));
    std::memset(p.rhp, 0, sizeof(header_t));
    p.asize = size;
    p.rlength = 0;
  }
  const size_t room = static_cast<size_t>(p.asize - p.rlength);
  const size_t n = std::min({step, room, in.size() - *fed});
  if (n == 0) return false;
  std::memcpy(reinterpret_cast<char *>(p.rhp) + p.rlength, in.data() + *fed, n);
  p.rlength += static_cast<int>(n);
  *fed += n;
  return true;
}

void first_message(const std::string &in, size_t step) {
  Slots t;
  spr_t &p = t.p();
  size_t fed = 0;
  int r = SPR_RD_WAIT;
  while (r == SPR_RD_WAIT && fill(p, in, &fed, step)) r = get_msg_from_spr(0);
  FUZZ_CHECK(r == SPR_RD_WAIT || r == SPR_RD_READY || r == SPR_RD_ERROR, "first message result %d", r);
  if (r != SPR_RD_READY) return;
  const header_t h = header_at(in, 0, false);
  FUZZ_CHECK(h.magic == OV_MAGIC && (h.msgtype == REGISTER || h.msgtype == REGISTER_CPC), "took type %d magic %x",
             h.msgtype, h.magic);
  FUZZ_CHECK(p.version == SPR_V_NATIVE && p.mhp != nullptr && p.rhp == nullptr, "registration left the link unset");
  FUZZ_CHECK(h.svci.len >= 0 && OVMSG_HDR_SIZE + h.svci.len <= SPR_FIRST_BUF_SIZE, "a registration of %d bytes taken",
             h.svci.len);
  FUZZ_CHECK(p.mhp->svci.len == h.svci.len && p.mhp->asize >= h.svci.len, "record body %d of capacity %d for %d",
             p.mhp->svci.len, p.mhp->asize, h.svci.len);
  FUZZ_CHECK(std::memcmp(p.mhp + 1, in.data() + OVMSG_HDR_SIZE, static_cast<size_t>(h.svci.len)) == 0,
             "the registration's body changed");
}

void framing(const std::string &in, size_t step, bool network) {
  // The messages as the framing reads them: complete ones, up to the first bad header.
  struct msg {
    size_t at;
    header_t h;
  };
  std::vector<msg> msgs;
  bool bad = false;
  size_t at = 0;
  while (in.size() - at >= OVMSG_HDR_SIZE) {
    const header_t h = header_at(in, at, network);
    if (h.magic != OV_MAGIC || h.svci.len < 0 || h.svci.len > OVPROCMSG_MAX_BODY) {
      bad = true;
      break;
    }
    if (h.svci.len > kDriveLimit) return;
    if (in.size() - at - OVMSG_HDR_SIZE < static_cast<size_t>(h.svci.len)) break;
    msgs.push_back({at, h});
    at += OVMSG_HDR_SIZE + static_cast<size_t>(h.svci.len);
  }

  Slots t;
  spr_t &p = t.p();
  p.version = SPR_V_NATIVE;
  if (network) p.cindex = SPR_CINDEX_ENGINE_PORT;  // an engine port link speaks network order
  size_t fed = 0, next = 0;
  int r = SPR_RD_WAIT;
  for (int guard = 0; guard < 1000000; ++guard) {
    const bool added = fill(p, in, &fed, step);
    // A buffer that still holds a complete message is cut again before anything more is read.
    if (!added && r != SPR_RD_READY) break;
    r = get_msg_from_spr(0);
    FUZZ_CHECK(r == SPR_RD_WAIT || r == SPR_RD_READY || r == SPR_RD_ERROR, "framing result %d", r);
    FUZZ_CHECK(p.rhp == nullptr ? p.rlength == 0 : p.rlength >= 0 && p.rlength <= p.asize,
               "%d bytes held in a buffer of %d", p.rlength, p.asize);
    if (r == SPR_RD_ERROR) {
      // A broken stream ends the link; the messages merged with the record before the broken
      // header go with it.
      FUZZ_CHECK(bad, "link ended after %zu of %zu good messages and no broken header", next, msgs.size());
      return;
    }
    if (r != SPR_RD_READY) continue;
    // The record: the messages the framing consumed since the last record, in order.
    header_t *m = p.mhp;
    p.mhp = nullptr;
    const size_t consumed = fed - static_cast<size_t>(p.rhp != nullptr ? p.rlength : 0);
    const size_t first = next;
    std::string body;
    for (; next < msgs.size() && msgs[next].at + OVMSG_HDR_SIZE + msgs[next].h.svci.len <= consumed; ++next)
      body.append(in, msgs[next].at + OVMSG_HDR_SIZE, static_cast<size_t>(msgs[next].h.svci.len));
    FUZZ_CHECK(next > first, "a record though no complete message was consumed (%zu bytes)", consumed);
    FUZZ_CHECK(next == msgs.size() ? consumed == at : consumed == msgs[next].at,
               "consumed %zu bytes, which ends inside a message", consumed);
    for (size_t k = first; k < next && next - first > 1; ++k)
      FUZZ_CHECK(spr_one_msg_yn(msgs[k].h.msgtype) == 0, "one-shot message %zu (type %d) merged with others", k,
                 msgs[k].h.msgtype);
    const header_t &last = msgs[next - 1].h;
    FUZZ_CHECK(m->svci.len == static_cast<int>(body.size()) &&
                   std::memcmp(m + 1, body.data(), body.size()) == 0,
               "record of %d bytes is not messages %zu..%zu (%zu bytes)", m->svci.len, first, next - 1, body.size());
    FUZZ_CHECK(m->msgtype == last.msgtype && m->magic == OV_MAGIC, "record type %d for a last message of %d",
               m->msgtype, last.msgtype);
    FUZZ_CHECK(m->svci.len <= m->asize, "record body %d beyond its capacity %d", m->svci.len, m->asize);
    OVMEM_FREE(m);
  }
  FUZZ_CHECK(next == msgs.size() || bad, "%zu of %zu complete messages delivered", next, msgs.size());
}

// The chunk data of a well-formed chunked body (plain hex sizes of at most 8 digits, an optional
// extension, data and CRLF, a last chunk); false for anything else.
bool reference_dechunk(const std::string &body, std::string *out) {
  size_t at = 0;
  for (;;) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos || eol - at > SPR_CHUNK_SIZE_DIGITS || eol == at) return false;
    const std::string line = body.substr(at, eol - at);
    const std::string digits = line.substr(0, line.find(';'));
    if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    const unsigned long size = std::stoul(digits, nullptr, 16);
    at = eol + 2;
    if (size == 0) return true;
    if (size > body.size() - at || body.compare(at + size, 2, "\r\n") != 0) return false;
    out->append(body, at, size);
    at += size + 2;
  }
}

void conversion(const std::string &in, size_t step, bool chunked) {
  const std::string head = chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-After: 1\r\n\r\n"
                                   : "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n";
  const std::string reply = head + in;
  Slots t;
  spr_t &p = t.p();
  p.cindex = 0;
  kiv_cli_set_transport(&cli[0], kiv_transport_kind::frames);
  p.mhp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + reply.size() + 1, "fuzz", OVMEM_SERVER));
  std::memset(p.mhp, 0, sizeof(header_t));
  // The first piece holds the whole head, as a server process's first reply message does.
  size_t at = 0;
  int r = 2;
  for (size_t cut = head.size() + std::min(step, in.size()); r == 2 && at < reply.size();
       cut = std::min(reply.size(), at + step)) {
    int n = static_cast<int>(cut - at);
    const int before = p.mhp->svci.len;
    r = convert_chunked_for_http_v2(0, reply.data() + at, &n, static_cast<int>(cut - at));
    FUZZ_CHECK(r == 2 || r == -1, "conversion result %d", r);
    FUZZ_CHECK(p.mhp->svci.len - before <= static_cast<int>(cut - at), "a piece of %zu bytes grew to %d",
               cut - at, p.mhp->svci.len - before);
    at = cut;
  }
  const std::string out(reinterpret_cast<const char *>(p.mhp + 1), static_cast<size_t>(p.mhp->svci.len));
  if (!chunked) {
    FUZZ_CHECK(r == 2 && out == reply, "a reply without chunked coding changed");
    return;
  }
  std::string data;
  if (!reference_dechunk(in, &data)) return;
  FUZZ_CHECK(r == 2, "a well-formed chunked body refused");
  const std::string want = "HTTP/1.1 200 OK\r\nX-After: 1\r\n\r\n" + data;
  FUZZ_CHECK(out == want, "converted to %zu bytes, the chunk data make %zu", out.size(), want.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 2 || size > 65536) return 0;
  const unsigned flags = data[0];
  const size_t step = data[1] == 0 ? 1 : static_cast<size_t>(data[1]) * ((flags & 8) ? 61 : 1);
  const std::string in(reinterpret_cast<const char *>(data + 2), size - 2);
  if (flags & 1)
    conversion(in, step, (flags & 2) != 0);
  else if (flags & 2)
    first_message(in, step);
  else
    framing(in, step, (flags & 4) != 0);
  return 0;
}
