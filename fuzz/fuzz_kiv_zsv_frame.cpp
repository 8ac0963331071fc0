// What the handler reads out of a Java engine's messages: the attribute lists of a version-2
// frame (any body type, in one piece or with part of it still missing), the string attributes a
// registration is searched for, and the text records of a version-1 registration. Whatever the
// bytes, a decoder answers done, more or bad; the attribute bytes it reports lie inside the
// frame's body; and every value it hands out lies inside the message.
//
// Input: the first byte picks the form (even: a version-2 frame, the 12-byte header then its
// body; odd: a version-1 body of text records), the second how many bytes have arrived of a
// version-2 body; the rest is the message.
#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "ovmsg.h"
#include "zsv/kiv_zsv.h"

namespace {

bool inside(const header_t *hp, const char *v, int len) {
  const char *b = reinterpret_cast<const char *>(hp + 1);
  return v >= b && len >= 0 && v + len <= b + hp->svci.len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 2 || size > 70000) return 0;
  const bool v2 = (data[0] & 1) == 0;
  const uint8_t arrived = data[1];
  const uint8_t *msg = data + 2;
  const int n = static_cast<int>(size - 2);
  std::vector<unsigned char> buf(sizeof(header_t) + static_cast<size_t>(n) + OZP2_HDR_SIZE, 0);
  auto *hp = reinterpret_cast<header_t *>(buf.data());
  hp->magic = OV_MAGIC;
  hp->asize = n + OZP2_HDR_SIZE;
  std::memcpy(hp + 1, msg, static_cast<size_t>(n));
  hp->svci.len = n;

  if (!v2) {
    const char *names[] = {"ZENGINEID", "ZENGINENAME", "S", "C", "R"};
    for (int first = 0; first < 3; first++)
      for (const char *name : names) {
        int len = -1;
        const char *v = zsv_v1_find_record(hp, first, name, &len);
        if (v != nullptr) FUZZ_CHECK(inside(hp, v, len), "record %s lies outside the message", name);
      }
    return 0;
  }
  if (n < OZP2_HDR_SIZE) return 0;
  // The frame's stated length is the body that follows its header; part of it may be missing.
  const int body = n - OZP2_HDR_SIZE;
  ozp2_frame(hp)->msg = static_cast<uint32_t>(body);
  const int have = OZP2_HDR_SIZE + (arrived == 0xff ? body : body * arrived / 255);
  header_t out = *hp;
  int bytes = have;
  const int got = get_ozpv2_attrs(&out, ozp2_frame(hp), body, &bytes);
  FUZZ_CHECK(got == OZP2_ATTRS_DONE || got == OZP2_ATTRS_MORE || got == OZP2_ATTRS_BAD, "decoder answered %d", got);
  if (got == OZP2_ATTRS_DONE) FUZZ_CHECK(bytes >= 0 && bytes <= body, "%d attribute bytes of a %d-byte body", bytes, body);
  for (int id = 0; id < 64; id++) {
    int len = -1;
    const char *v = get_v2attrp_from_regmsg(hp, id, &len);
    if (v != nullptr) FUZZ_CHECK(inside(hp, v, len), "attribute %d lies outside the message", id);
  }
  return 0;
}
