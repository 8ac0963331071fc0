// The CQP frame and the registration payload, without any link state: pure, so the fuzzer and
// the tests drive them on bare bytes.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "kiv_cqp.h"
#include "ovipc.h"
#include "ovmsg.h"

namespace {

int32_t be32(const unsigned char *b) {
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                              static_cast<uint32_t>(b[2]) << 8 | b[3]);
}

struct type_row {
  int type;
  int msgtype;
};
const type_row types[] = {
    {CQP_T_REGISTER,   REGISTER},
    {CQP_T_PING,       NPING},
    {CQP_T_PRESERVICE, 508},
    {CQP_T_UNREGISTER, UNREGISTER},
    {CQP_T_PONG,       ovmsg_reply_ok(NPING)},
    {CQP_T_UPGRADE,    WEBSOCKET_UPGRADE},
    {CQP_T_BROADCAST,  WEBSOCKET_BROADCAST},
};

// Copies a value cut at the field's room.
void take(char *dst, size_t room, const char *v, int vlen) {
  const size_t n = static_cast<size_t>(vlen) < room - 1 ? static_cast<size_t>(vlen) : room - 1;
  memcpy(dst, v, n);
  dst[n] = '\0';
}

// A decimal value; what is not a number counts as 0, so a required value is then missing.
int decimal(const char *v, int vlen) {
  long n = 0;
  for (int i = 0; i < vlen && v[i] >= '0' && v[i] <= '9'; i++) {
    n = n * 10 + (v[i] - '0');
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

bool key_is(const char *k, int klen, const char *name) {
  return static_cast<size_t>(klen) == strlen(name) && strncasecmp(k, name, static_cast<size_t>(klen)) == 0;
}

}  // namespace

int cqp_cut(const unsigned char *b, int n, int version, int32_t *msglen, int *need) {
  *need = CQP_HDR_SIZE;
  if (n < CQP_HDR_SIZE) return CQP_CUT_WAIT;
  if (b[0] != CQP_MAGIC0 || b[1] != cqp_magic1(version)) return CQP_CUT_BAD_MAGIC;
  *msglen = be32(b + 4);
  // The record made of a frame must stay within the handler's message cap; a longer length
  // would have the reader allocate (and wait for) gigabytes on a peer's word.
  if (*msglen < 0 || *msglen > OVPROCMSG_MAX_BODY - CQP_HDR_SIZE) return CQP_CUT_BAD_LEN;
  *need = CQP_HDR_SIZE + *msglen;
  return n < *need ? CQP_CUT_WAIT : CQP_CUT_FRAME;
}

int cqp_msgtype(int type) {
  for (const type_row &r : types)
    if (r.type == type) return r.msgtype;
  return -1;
}

void cqp_put_header(void *out, int version, int type, int data, int32_t msglen) {
  auto *b = static_cast<unsigned char *>(out);
  const auto len = static_cast<uint32_t>(msglen);
  b[0] = CQP_MAGIC0;
  b[1] = static_cast<unsigned char>(cqp_magic1(version));
  b[2] = static_cast<unsigned char>(type);
  b[3] = static_cast<unsigned char>(data);
  b[4] = static_cast<unsigned char>(len >> 24);
  b[5] = static_cast<unsigned char>(len >> 16);
  b[6] = static_cast<unsigned char>(len >> 8);
  b[7] = static_cast<unsigned char>(len);
}

void cqp_parse_payload(const char *payload, int len, cqp_reg_t *r) {
  memset(r, 0, sizeof *r);
  snprintf(r->regid, sizeof r->regid, "%s", "MyGroup");
  const char *at = payload;
  const char *end = payload + len;
  while (at < end) {
    const char *comma = static_cast<const char *>(memchr(at, ',', static_cast<size_t>(end - at)));
    const char *item_end = comma != nullptr ? comma : end;
    const char *colon = static_cast<const char *>(memchr(at, ':', static_cast<size_t>(item_end - at)));
    if (colon == nullptr) break;
    const char *k = at;
    const int klen = static_cast<int>(colon - at);
    const char *v = colon + 1;
    const int vlen = static_cast<int>(item_end - v);
    if (key_is(k, klen, "path")) {
      take(r->path, sizeof r->path, v, vlen);
    } else if (key_is(k, klen, "sid")) {
      take(r->sid, sizeof r->sid, v, vlen);
      // The routing id keeps the key in the letter case it was sent in: requests must name it so.
      char id[sizeof r->routingid + 1];
      const int n = snprintf(id, sizeof id, "%.*s=%.*s", klen, k, vlen, v);
      take(r->routingid, 60, id, n < 0 ? 0 : n);
    } else if (key_is(k, klen, "ip")) {
      if (vlen >= static_cast<int>(sizeof r->ip)) r->addr_too_long = true;
      take(r->ip, sizeof r->ip, v, vlen);
    } else if (key_is(k, klen, "port")) {
      if (vlen >= static_cast<int>(sizeof r->port)) r->addr_too_long = true;
      take(r->port, sizeof r->port, v, vlen);
    } else if (key_is(k, klen, "connectionpool")) {
      r->connectionpool = decimal(v, vlen);
    } else if (key_is(k, klen, "pingtime")) {
      r->pingtime = decimal(v, vlen);
    } else if (key_is(k, klen, "regid")) {
      take(r->regid, sizeof r->regid, v, vlen);
    } else if (key_is(k, klen, "pushidkey")) {
      take(r->pushidkey, sizeof r->pushidkey, v, vlen);
    } else if (key_is(k, klen, "preservice")) {
      take(r->preservice, sizeof r->preservice, v, vlen);
    }
    if (comma == nullptr) break;
    at = comma + 1;
  }
  // Address and port share one 95-character text.
  if (strlen(r->ip) + 1 + strlen(r->port) > 95) r->addr_too_long = true;
}
