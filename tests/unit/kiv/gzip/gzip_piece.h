#pragma once
// A reply piece as the relay hands it to the gzip engine: a message header and the bytes.
#include <cstring>
#include <string>

#include "gzip/kiv_gzip.h"
#include "ovmem.h"

namespace gziptest {

inline header_t *make_piece(const std::string &bytes) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + bytes.size() + 1, "test piece", OVMEM_HEADER));
  ovmsg_init(hp, TPROC_GST, HTTP_REPLY_PART);
  hp->asize = static_cast<int>(bytes.size() + 1);
  hp->svci.len = static_cast<int>(bytes.size());
  std::memcpy(hp + 1, bytes.data(), bytes.size());
  return hp;
}

}  // namespace gziptest
