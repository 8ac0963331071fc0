#pragma once
// The 96-byte message header that starts every message between two processes of the system.

#include <cstddef>
#include <cstdint>

#define OV_MAGIC 9999

struct xid1_s {
  int32_t nkivno;
  int32_t seqno;
  int32_t bqualno;
};

struct hsvcinfo {
  char name[16];
  int32_t len;  // body length in bytes
  int32_t flags;
  int32_t cd;
};

struct header {
  int32_t magic;
  int32_t seqno;
  int32_t type;
  int32_t asize;
  int32_t msgtype;
  int32_t rcode;
  int32_t clid;
  int32_t etc;
  int32_t clen;
  int32_t txclii;
  xid1_s xid;
  char subtype[16];
  hsvcinfo svci;
};
typedef struct header header_t;
static_assert(sizeof(header_t) == 96);
static_assert(offsetof(header_t, xid) == 40);
static_assert(offsetof(header_t, subtype) == 52);
static_assert(offsetof(header_t, svci) == 68);
static_assert(offsetof(header_t, svci.len) == 84);

// Process kinds (the header's type and the kind a process registers as).
enum {
  OVTPROC_MOX = 0,
  OVTPROC_PYL = 1,
  OVTPROC_KIV = 2,
  OVTPROC_ZSV = 3,
  OVTPROC_SVR = 4,
  OVTPROC_ADM = 5,
  OVTPROC_BOOT = 6,
  OVTPROC_DOWN = 7,
  OVTPROC_CFL = 8,
  OVTPROC_GST = 9,
  OVTPROC_RAC = 10,
  OVTPROC_MKPW = 11,
  OVTPROC_UNCFL = 12,
  OVTPROC_UNKNOWN = 13,
  OVTPROC_COUNT = 14,
};

// This program's own kind; every program sets it at start.
extern int _orvane_my_tproc;
