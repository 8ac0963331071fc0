// The request record: its layout is asserted where it is declared; here the packet it sits in.
#include "http_hdr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ovmsg.h"

namespace {

// The record follows the 96-byte header directly, so the header must keep it aligned.
static_assert(sizeof(header_t) % alignof(http_hdr) == 0);

// A request packet: header, record, then the string area from record offset 1,256 on.
struct Packet {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(sizeof(header_t) + HTTP_HDR_NEW_PACKET_ASIZE);
  header_t *hp() { return reinterpret_cast<header_t *>(bytes.data()); }
  http_hdr *rec() { return reinterpret_cast<http_hdr *>(bytes.data() + sizeof(header_t)); }
  // Appends text with its NUL to the string area; returns its offset from the record's start.
  int32_t put(const char *text) {
    int32_t at = hp()->svci.len;
    std::memcpy(reinterpret_cast<char *>(rec()) + at, text, std::strlen(text) + 1);
    hp()->svci.len += (int32_t)std::strlen(text) + 1;
    return at;
  }
  const char *text(int32_t offset) { return reinterpret_cast<const char *>(rec()) + offset; }
};

TEST(HttpHdr, OffsetsCountFromTheRecordAndSurviveACopyOfThePacket) {
  Packet p;
  _ovinit_header(p.hp());
  p.hp()->asize = HTTP_HDR_NEW_PACKET_ASIZE;
  p.hp()->svci.len = (int32_t)sizeof(http_hdr);
  http_hdr *r = p.rec();
  r->method = 1;
  r->protono = HTTP_PROTO_11;
  r->uri[KIVP_URI_PATH] = p.put("/index.html");
  r->uri[KIVP_URI_PORT] = 8080;  // a number, not an offset
  r->shdr[KIVP_SHDR_HOST] = p.put("example.test");
  r->dhdr[0] = {p.put("X-Forwarded-For"), p.put("192.0.2.1")};
  r->dhcount = 1;
  r->clen = 0x100000000LL;  // bodies beyond 4 GiB keep their length

  EXPECT_EQ(r->uri[KIVP_URI_PATH], 1256) << "the first string starts right after the record";
  EXPECT_EQ(p.hp()->svci.len, 1256 + 12 + 13 + 16 + 10);

  // Queues, peers and the cache move packets as bytes: the copy must read the same.
  Packet q;
  q.bytes = p.bytes;
  http_hdr *c = q.rec();
  EXPECT_STREQ(q.text(c->uri[KIVP_URI_PATH]), "/index.html");
  EXPECT_EQ(c->uri[KIVP_URI_PORT], 8080);
  EXPECT_STREQ(q.text(c->shdr[KIVP_SHDR_HOST]), "example.test");
  EXPECT_STREQ(q.text(c->dhdr[0].key), "X-Forwarded-For");
  EXPECT_STREQ(q.text(c->dhdr[0].value), "192.0.2.1");
  EXPECT_EQ(c->clen, 0x100000000LL);
  EXPECT_EQ(c->protono, 0x10001);
  // Bytes at the record's fixed positions, as another program reads them.
  int32_t at_method;
  std::memcpy(&at_method, q.bytes.data() + 96 + 572, 4);
  EXPECT_EQ(at_method, 1);
  int64_t at_clen;
  std::memcpy(&at_clen, q.bytes.data() + 96 + 1184, 8);
  EXPECT_EQ(at_clen, 0x100000000LL);
}

}  // namespace
