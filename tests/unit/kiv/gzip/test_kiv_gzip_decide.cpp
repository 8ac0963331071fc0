// What the compression decision reads from a reply: its media type and length, replies that are
// coded already, and which configured media types match.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "gzip/kiv_gzip.h"
#include "ovconfig_host.h"
#include "ovmem.h"

namespace {

TEST(KivGzipRecord, MadeWhenAReplyIsCompressedAndFreedWhenTheRequestEnds) {
  auto c = std::make_unique<cli_t>();
  EXPECT_EQ(kiv_gzip_ctx(c.get()), nullptr) << "a request without compression has no record";
  EXPECT_EQ(kiv_gzip_saved_req(c.get()), nullptr);
  ASSERT_TRUE(kiv_compress_open(c.get()));
  ASSERT_NE(c->gzip, nullptr);
  http_gzip_ctx *ctx = kiv_gzip_ctx(c.get());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->clip, c.get());
  EXPECT_EQ(c->compress, COMPRESS_YES);
  // Kept pieces belong to the record and go with it.
  auto *kept = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE, "test", OVMEM_HEADER));
  ovmsg_init(kept, TPROC_GST, 1301);
  c->gzip->waiting = kept;
  kiv_gzip_s *g = c->gzip;
  EXPECT_EQ(kiv_gzip_of(c.get()), g) << "a record is made once per request";
  kiv_compress_reset_cli_state(c.get());
  EXPECT_EQ(c->gzip, nullptr) << "the request's end frees the record";
  EXPECT_EQ(c->compress, COMPRESS_UNDECIDED);
  kiv_compress_reset_cli_state(c.get());  // and a second end finds nothing to free
}

TEST(KivGzipDecide, ContentTypeAndLengthFromTheReply) {
  const struct {
    const char *reply;
    int rc;
    const char *ct;
    const char *cl;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\ncontent-type:  text/html; charset=utf-8\r\nContent-Length: 1024\r\n\r\n", 0, "text/html", "1024"},
      {"HTTP/1.1 200 OK\r\nContent-Typex: a/b\r\n\r\n", 0, "", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type:\ttext/plain\r\n\r\n", 0, "text/plain", ""},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n\r\n", -1, "", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", -1, "", ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", -1, "", ""},
      // A value that does not fit its buffer (16 bytes with the NUL) leaves it empty.
      {"HTTP/1.1 200 OK\r\nContent-Type: application/x-long-type\r\n\r\n", 0, "", ""},
      // The scan goes past the empty line.
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 7\r\n", 0, "", "7"},
  };
  for (const auto &row : rows) {
    const size_t len = std::strlen(row.reply);
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + len, "test", OVMEM_HEADER));
    ovmsg_init(hp, TPROC_GST, 1301);
    hp->svci.len = static_cast<int>(len);
    std::memcpy(hp + 1, row.reply, len);
    char ct[16] = "x", cl[16] = "x";
    EXPECT_EQ(kiv_find_ct_cl_from_response(hp, ct, sizeof ct, cl, sizeof cl), row.rc) << row.reply;
    if (row.rc == 0) {
      EXPECT_STREQ(ct, row.ct) << row.reply;
      EXPECT_STREQ(cl, row.cl) << row.reply;
    }
    OVMEM_FREE(hp);
  }
  char ct[8], cl[8];
  EXPECT_EQ(kiv_find_ct_cl_from_response(nullptr, ct, sizeof ct, cl, sizeof cl), -1);
}

TEST(KivGzipDecide, ConfiguredTypeOccursInTheContentType) {
  svr_compression_config list[2] = {};
  std::strcpy(list[0].mimetype, "text/html");
  std::strcpy(list[1].mimetype, "application/json");
  EXPECT_TRUE(compress_type_matches(list, 2, "text/html"));
  EXPECT_TRUE(compress_type_matches(list, 2, "application/json"));
  EXPECT_FALSE(compress_type_matches(list, 2, "text/plain"));
  EXPECT_FALSE(compress_type_matches(list, 1, "application/json")) << "only the counted entries";
  EXPECT_FALSE(compress_type_matches(list, 2, ""));
}

// The decision for a relayed reply: protocol, coding, media type and the minimum size, with the
// two readings of a Content-Length that does not consist of digits only.
TEST(KivGzipDecide, RelayedReplyByProtocolTypeAndMinimumSize) {
  svr_compression_config list[2] = {};
  std::strcpy(list[0].mimetype, "text/html");
  std::strcpy(list[1].mimetype, "application/json");
  const struct {
    const char *headers;  // lines after the status line
    int protono;
    int min_size;
    bool length_prefix;
    bool want;
  } rows[] = {
      {"Content-Type: text/html; charset=utf-8\r\n", 0x10001, 0, false, true},
      {"Content-Type: text/html\r\n", 0x10000, 0, false, false},  // HTTP/1.0 cannot carry it
      {"Content-Type: text/html\r\n", 0x20000, 0, false, true},
      {"Content-Type: text/plain\r\n", 0x10001, 0, false, false},
      {"Content-Type: application/json\r\n", 0x10001, 0, false, true},
      {"Content-Length: 10\r\n", 0x10001, 0, false, false},      // no Content-Type
      {"Content-Type: text/html\r\nContent-Encoding: gzip\r\n", 0x10001, 0, false, false},
      {"Content-Type: text/html\r\nTransfer-Encoding: chunked\r\n", 0x10001, 1024, false, true},
      {"Content-Type: text/html\r\nContent-Length: 1000\r\n", 0x10001, 1024, false, false},
      {"Content-Type: text/html\r\nContent-Length: 1023\r\n", 0x10001, 1024, true, false},
      {"Content-Type: text/html\r\nContent-Length: 1024\r\n", 0x10001, 1024, false, true},
      {"Content-Type: text/html\r\nContent-Length: 0\r\n", 0x10001, 1024, false, true},
      {"Content-Type: text/html\r\n", 0x10001, 1024, false, true},  // no length: compressed
      {"Content-Type: text/html\r\nContent-Length: 1000\r\n", 0x10001, 1, false, true},
      // Digits followed by anything else: an engine's length does not count, a back end's does.
      {"Content-Type: text/html\r\nContent-Length: 100x\r\n", 0x10001, 1024, false, true},
      {"Content-Type: text/html\r\nContent-Length: 100x\r\n", 0x10001, 1024, true, false},
      {"Content-Type: text/html\r\nContent-Length: x100\r\n", 0x10001, 1024, true, true},
  };
  for (const auto &row : rows) {
    const std::string reply = std::string("HTTP/1.1 200 OK\r\n") + row.headers + "\r\n<p>body</p>";
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + reply.size(), "test", OVMEM_HEADER));
    ovmsg_init(hp, TPROC_GST, 1301);
    hp->svci.len = static_cast<int>(reply.size());
    std::memcpy(hp + 1, reply.data(), reply.size());
    EXPECT_EQ(compress_reply_wanted(hp, row.protono, list, 2, row.min_size, row.length_prefix), row.want)
        << row.headers << " protono=" << row.protono << " min=" << row.min_size;
    OVMEM_FREE(hp);
  }
  EXPECT_FALSE(compress_reply_wanted(nullptr, 0x10001, list, 2, 0, false));
}

}  // namespace
