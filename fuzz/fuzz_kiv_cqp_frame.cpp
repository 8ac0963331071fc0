// What the handler takes from a CQP back end's bytes: the 8-byte frame header of a stream cut at
// any point, and a registration payload. Whatever the bytes, a cut answers wait, frame or bad;
// a frame's length lies within the message cap and never past what was buffered when cut; the
// payload's texts stay within their fields.
//
// Input: the first byte picks the version (even 8, odd 9); the rest is both the stream and the
// payload.
#include <cstring>

#include "cqp/kiv_cqp.h"
#include "fuzz_util.h"
#include "ovipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size < 1 || size > 70000) return 0;
  const int version = (data[0] & 1) == 0 ? 8 : 9;
  const uint8_t *b = data + 1;
  const int n = static_cast<int>(size - 1);
  for (int at = 0; at < n;) {
    int32_t msglen = -1;
    int need = 0;
    const int r = cqp_cut(b + at, n - at, version, &msglen, &need);
    if (r != CQP_CUT_WAIT && r != CQP_CUT_FRAME && r != CQP_CUT_BAD_MAGIC && r != CQP_CUT_BAD_LEN) __builtin_trap();
    if (r != CQP_CUT_FRAME) break;
    if (need < CQP_HDR_SIZE || need > n - at || msglen > OVPROCMSG_MAX_BODY) __builtin_trap();
    at += need;
  }
  cqp_reg_t reg;
  cqp_parse_payload(reinterpret_cast<const char *>(b), n, &reg);
  if (strnlen(reg.path, sizeof reg.path) == sizeof reg.path || strnlen(reg.routingid, sizeof reg.routingid) > 59 ||
      strnlen(reg.sid, sizeof reg.sid) == sizeof reg.sid || strnlen(reg.regid, sizeof reg.regid) == sizeof reg.regid ||
      reg.pingtime < 0 || reg.connectionpool < 0)
    __builtin_trap();
  return 0;
}
