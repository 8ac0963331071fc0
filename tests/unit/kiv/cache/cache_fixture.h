#pragma once
// Reply packets offered to the response cache, and a cache switched on over a hand-made image.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cache/kiv_cache.h"
#include "kiv.h"
#include "kiv/core/kiv_tables_fixture.h"
#include "http_hdr.h"
#include "ovhttp_access.h"
#include "ovhttp_packet.h"
#include "ovmem.h"
#include "ovreply.h"

namespace cachetest {

constexpr const char *DATE = "Date: Thu, 17 Dec 2026 10:00:00 GMT\r\n";

// A reply packet whose body is the reply text; the caller frees it.
inline header_t *reply_packet(const std::string &text, int clen = 0) {
  const size_t size = OVMSG_HDR_SIZE + text.size();
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(size, "test reply", OVMEM_HEADER));
  set_http_hp(hp, static_cast<int>(size));
  std::memcpy(hp + 1, text.data(), text.size());
  hp->svci.len = static_cast<int>(text.size());
  hp->clen = clen;
  hp->rcode = -1;
  return hp;
}

// A cacheable 200 reply with the given body and extra header lines.
inline std::string reply_text(const std::string &body, const std::string &extra = "ETag: \"x\"\r\n") {
  return std::string("HTTP/1.1 200 OK\r\n") + DATE + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// A reply of exactly total bytes after the message header (svci.len), body filled with 'b'.
inline header_t *sized_reply(int total, int type = CACHE_TYPE_HTML) {
  const std::string head = std::string("HTTP/1.1 200 OK\r\n") + DATE + "ETag: \"x\"\r\n\r\n";
  header_t *hp = reply_packet(head + std::string(static_cast<size_t>(total) - head.size(), 'b'));
  hp->type = type;
  return hp;
}

// A GET request packet for host and path (host null: no Host header).
inline header_t *request(const char *host, const char *path, int protono = HTTP_PROTO_11, int flags = 0) {
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, "test", OVMEM_HEADER));
  init_kivp(hp, 0, nullptr, nullptr, nullptr);
  http_hdr *h = reinterpret_cast<http_hdr *>(hp + 1);
  h->method = OV_METHOD_GET;
  h->protono = protono;
  h->flags = flags;
  __put_kivp_uri(&hp, KIVP_URI_PATH, path, static_cast<int>(std::strlen(path)));
  if (host != nullptr) __put_kivp_shdr(&hp, KIVP_SHDR_HOST, host, static_cast<int>(std::strlen(host)), 0);
  return hp;
}

// The cache on over an image: CacheEntry, MaxCacheMemorySize (MiB), CacheMaxFileSize.
class CacheOn : public ::testing::Test {
 protected:
  kivtest::Image img;
  void SetUp() override {
    _current_time = 1000;
    configure(64, 40, 4 << 20);
  }
  void TearDown() override { clear_cache(); }
  void configure(int entries, int mem_mb, int max_file) {
    clear_cache();
    img.node->cache_entry = entries;
    img.node->max_cache_memory_size = mem_mb;
    img.node->cache_max_file_size = max_file;
    img.publish();
    ASSERT_EQ(init_cache(), 1);
  }
  kiv_stat_t &stats() { return _shms.kiv[my_kivi]; }
  // Offers a packet and frees it (the cache keeps its own copy).
  int add(const char *key, header_t *hp, int vhosti = -1, int svrtype = 4, int compression = 0) {
    const int r = cache_add(key, vhosti, hp, svrtype, compression);
    OVMEM_FREE(hp);
    return r;
  }
  cache_elem_s *find(const char *key) {
    const int b = static_cast<int>(cache_hash(key, static_cast<int>(std::strlen(key)), 0));
    for (cache_elem_s *e = cache[b].e_head; e != nullptr; e = e->e_next)
      if (std::strcmp(e->url, key) == 0) return e;
    return nullptr;
  }
};

}  // namespace cachetest
