// Message headers: making a header or a message, and converting a header to and from node byte
// order for the links that leave the node.
#include "ovmsg.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "ovlog.h"
#include "ovmem.h"

int _orvane_my_tproc = TPROC_UNKNOWN;

const char *const _ovtproc_name[TPROC_COUNT] = {
    "MOX",    // 0
    "PYL",    // 1
    "KIV",    // 2
    "ZSV",    // 3
    "SVR",    // 4
    "ADM",    // 5
    "BOOT",   // 6
    "DOWN",   // 7
    "CFL",    // 8
    "GST",    // 9
    "RAC",    // 10
    "MKPW",   // 11
    "UNCFL",  // 12
    "UNKNOWN" // 13
};

int _endian = 0;
int _node_type = 0;

void ovmsg_init(header_t *hp, int kind, int msgtype) {
  std::memset(hp, 0, sizeof *hp);
  hp->magic = OV_MAGIC;
  hp->type = kind;
  hp->msgtype = msgtype;
}

header_t *ovmsg_alloc(int kind, int msgtype, int body, const char *label, int purpose) {
  if (body < 0) return nullptr;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + static_cast<size_t>(body), label, purpose));
  if (hp != nullptr) ovmsg_init(hp, kind, msgtype);
  return hp;
}

int ovmsg_grow(header_t **hpp, int64_t need, const char *label, int purpose) {
  return ovmsg_grow_slack(hpp, need, OVMSG_GROW_SLACK, label, purpose);
}

int ovmsg_grow_slack(header_t **hpp, int64_t need, int slack, const char *label, int purpose) {
  if ((*hpp)->asize >= need) return 1;
  if (slack < 0 || need > INT_MAX - 2 * OVMSG_HDR_SIZE - slack) {
    errno = ENOMEM;
    return -1;
  }
  const int size = static_cast<int>(need) + OVMSG_HDR_SIZE + slack;
  auto *grown = static_cast<header_t *>(OVMEM_REALLOC(*hpp, static_cast<size_t>(size), label, purpose));
  if (grown == nullptr) return -2;
  grown->asize = static_cast<int>(need) + slack;
  *hpp = grown;
  return 1;
}

int _ovinit_header(header_t *hp) {
  ovmsg_init(hp, TPROC_GST, 0);
  return 1;
}

header_t *_ovheader_msg_make(int msgtype, int err_no) {
  header_t *hp = ovmsg_alloc(TPROC_GST, msgtype, 0, "msg", OVMEM_HEADER);
  if (hp == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d common.c:618",
                OVMSG_HDR_SIZE);
    return nullptr;
  }
  hp->rcode = err_no;
  return hp;
}

header_t *_ovheader_msg_make_with_data(int msgtype, int err_no, int size, const void *data) {
  // A negative size would make a block shorter than the header it must hold, and a body
  // without its bytes cannot be copied: both are refused like an allocation that failed.
  header_t *hp = nullptr;
  if (size >= 0 && (size == 0 || data != nullptr)) hp = ovmsg_alloc(TPROC_GST, msgtype, size, "msg", OVMEM_HEADER);
  if (hp == nullptr) {
    ovlog_errno(_orvane_my_logger, OVLOG_WARN, "[COM-00006] Failed to allocate a buffer (malloc). size=%d common.c:641",
                size);
    return nullptr;
  }
  hp->rcode = err_no;
  hp->svci.len = size;
  if (size > 0) std::memcpy(hp + 1, data, static_cast<size_t>(size));
  return hp;
}

namespace {

// The 16 numeric fields, in header order; the two text fields are never converted.
constexpr size_t NUMERIC_FIELDS[16] = {
    offsetof(header_t, magic),       offsetof(header_t, seqno),      offsetof(header_t, type),
    offsetof(header_t, asize),       offsetof(header_t, msgtype),    offsetof(header_t, rcode),
    offsetof(header_t, clid),        offsetof(header_t, etc),        offsetof(header_t, clen),
    offsetof(header_t, txclii),      offsetof(header_t, xid.nkivno), offsetof(header_t, xid.seqno),
    offsetof(header_t, xid.bqualno), offsetof(header_t, svci.len),   offsetof(header_t, svci.flags),
    offsetof(header_t, svci.cd),
};

// A text field copied into a distinct header: at most 15 characters, NUL-padded, the 16th byte
// always NUL so that a peer's unterminated name cannot run past the field.
void copy_text16(char *dst, const char *src) {
  size_t n = strnlen(src, 15);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, 16 - n);
}

header_t *convert_header(header_t *hp, header_t *hp2) {
  if (_endian == 1) {
    if (hp != hp2) std::memcpy(hp2, hp, sizeof *hp);
    return hp2;
  }
  // Read every word before writing any, so that converting onto an overlapping header is safe.
  uint32_t words[16];
  const auto *src = reinterpret_cast<const unsigned char *>(hp);
  for (int i = 0; i < 16; ++i) std::memcpy(&words[i], src + NUMERIC_FIELDS[i], 4);
  auto *dst = reinterpret_cast<unsigned char *>(hp2);
  for (int i = 0; i < 16; ++i) {
    uint32_t w = __builtin_bswap32(words[i]);
    std::memcpy(dst + NUMERIC_FIELDS[i], &w, 4);
  }
  if (hp != hp2) {
    copy_text16(hp2->subtype, hp->subtype);
    copy_text16(hp2->svci.name, hp->svci.name);
  }
  return hp2;
}

}  // namespace

header_t *_ovhton_header(header_t *hp, header_t *hp2) { return convert_header(hp, hp2); }

// A byte swap is its own inverse.
header_t *_ovntoh_header(header_t *hp, header_t *hp2) { return convert_header(hp, hp2); }

int _ovcheck_node() {
  _endian = 2;
  _node_type = 4;
  return 1;
}
