#pragma once
// Keyed string buffers: an ordered list of key/value texts in one allocation that is at the same
// time a message (the 96-byte header, then the body), so the whole list can be sent to another
// process, saved to a file or turned into network byte order without walking it record by record.
// Keys may repeat; the n-th occurrence of a key is addressable. Key comparison is exact.
//
// Body: the head below, then records { keylen, valuelen, key NUL, value NUL, 0 to 3 pad bytes },
// each 8 + ((keylen + valuelen + 3) & ~3) bytes long (lengths include the NULs).

#include <cstddef>
#include <cstdint>

#include "ovmsg.h"

enum {
  SKB_MAGIC = 8485,
  SKB_HEADER_TYPE = 7,
  SKB_MIN_SIZE = 4096,
  SKB_MAX_SIZE = 4194112,
};

struct skbuf_s {
  int32_t magic;       // SKB_MAGIC
  int32_t elem_count;  // number of records
  int32_t used;        // bytes of the body in use, these 16 included
  int32_t recent;      // body offset of the record last found by skbget / skbgetnth; 0 none
};
typedef struct skbuf_s SKBUF;
static_assert(sizeof(SKBUF) == 16);
static_assert(offsetof(SKBUF, magic) == 0);
static_assert(offsetof(SKBUF, elem_count) == 4);
static_assert(offsetof(SKBUF, used) == 8);
static_assert(offsetof(SKBUF, recent) == 12);

// One record's head; the key follows, then the value.
struct skb_rec_s {
  int32_t keylen;    // key length with its NUL
  int32_t valuelen;  // value length with its NUL
};
static_assert(sizeof(skb_rec_s) == 8);

// Length of a record with these key and value lengths (NULs included).
constexpr int skb_rec_size(int keylen, int valuelen) { return 8 + ((keylen + valuelen + 3) & ~3); }

// The message header in front of a buffer's head.
inline header_t *skb_header(SKBUF *skb) { return reinterpret_cast<header_t *>(skb) - 1; }

SKBUF *skbcreate(int size);
void skbfree(SKBUF *skb);
int skbput(SKBUF *skb, const char *key, const char *value);
int skbputnth(SKBUF *skb, const char *key, const char *value, int n);
int skbupdate(SKBUF *skb, const char *key, const char *value, int n);
int skbdelete(SKBUF *skb, const char *key, int n);
int skbdelall(SKBUF *skb, const char *key);
char *skbgetnth(SKBUF *skb, const char *key, int n);
char *skbget(SKBUF *skb, const char *key);
int skbkeyoccur(SKBUF *skb, const char *key);
int skbelemcount(SKBUF *skb);
int skbget_used(SKBUF *skb);
int skbget_asize(SKBUF *skb);
int skbprint(SKBUF *skb, const char *key);
int skbwrite(SKBUF *skb, const char *path);
int skbread(SKBUF *skb, const char *path);

// Network-order copies of a buffer's body. The header argument is not read. With a null
// destination _hton_data_skb allocates a new message of 96 + used bytes; src and dst may be the
// same body (converted in place). _hton_data_skb returns the header in front of the destination
// (null when it could not be allocated) and stores the length in *len; _ntoh_data_skb returns the
// destination body.
header_t *_hton_data_skb(header_t *hp, SKBUF *src, SKBUF *dst, int *len);
SKBUF *_ntoh_data_skb(header_t *hp, SKBUF *src, SKBUF *dst);

// 1 when the header in front of body carries the message magic, else -1.
int is_data_buf_valid(const void *body);
