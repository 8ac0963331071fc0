// The response cache's table: the hash, buckets, LRU order and trimming, memory accounting,
// replacement, peer updates, refresh by type and pattern, and the cache list.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cache/kiv_cache.h"
#include "h2/kiv_h2.h"
#include "cache_fixture.h"
#include "kiv.h"
#include "kiv_http1.h"
#include "ovescape.h"
#include "ovcfg_keyword.h"
#include "ovmem.h"
#include "ovreply.h"
#include "ovsection.h"

namespace {

using cachetest::DATE;
using cachetest::reply_packet;
using cachetest::reply_text;
using cachetest::sized_reply;

constexpr int MIB = 1048576;

TEST(CacheHash, ValuesWorkedOutFromTheAlgorithm) {
  cache_hash_mask = 0xffffffffu;
  struct Row {
    const char *key;
    unsigned int hash;
  };
  // Tails of 1, 2 and 3 bytes, whole groups, and bytes above 127 in the tail (signed there).
  const Row rows[] = {
      {"a", 0x115ea782},           {"ab", 0x516b8b44},          {"abc", 0xd2be198a},
      {"abcd", 0xdad8b8db},        {"/index.html", 0x5ea75a21}, {"h.example/a/b.html", 0xc71c5943},
      {"\xe9", 0x69ea06c0},        {"x\xff\xfe", 0xd18a1078},   {"\xc3\xa9z", 0x2d608088},
  };
  for (const Row &r : rows)
    EXPECT_EQ(cache_hash(r.key, static_cast<int>(std::strlen(r.key)), 0), r.hash) << r.key;
  EXPECT_EQ(cache_hash("abc", 3, 1000), 0xd2be198au % 1000);
  EXPECT_EQ(cache_hash("", 0, 0), 0u);
  EXPECT_EQ(cache_hash("abc", -1, 0), 0u);
  cache_hash_mask = 0;
}

// The bucket of each key in turn is the one its own hash gives, whatever key came before: one a
// byte apart of the same length, its start, a longer one, one past the kept room, and the same
// key under another mask (the table made again to another size).
TEST(CacheHash, BucketOfEachKeyInTurn) {
  const std::string long_key = "h.example/" + std::string(300, 'p');
  const std::string keys[] = {"h.example/a.html", "h.example/a.html", "h.example/b.html", "h.example/a.htm",
                              "h.example/a.html", "h.example/a.html/", long_key,          long_key + "q",
                              long_key,           "h.example/a.html", std::string("\xe9"), "h.example/a.html"};
  for (unsigned int mask : {0xffffffffu, 0xfu, 0x3ffu}) {
    cache_hash_mask = mask;
    for (const std::string &k : keys)
      EXPECT_EQ(cache_bucket(k.data(), static_cast<int>(k.size())), cache_hash(k.data(), static_cast<int>(k.size()), 0))
          << k.substr(0, 24) << " mask " << mask;
  }
  EXPECT_EQ(cache_bucket("", 0), 0u);
  EXPECT_EQ(cache_bucket("abc", -1), 0u);
  cache_hash_mask = 0;
}

class CacheTable : public cachetest::CacheOn {};

TEST_F(CacheTable, HundredEntriesUseSixteenBuckets) {
  configure(100, 40, 4 << 20);
  std::set<unsigned int> used;
  for (int k = 0; k < 5000; k++) {
    const std::string key = "host/" + std::to_string(k);
    used.insert(cache_hash(key.c_str(), static_cast<int>(key.size()), 0));
  }
  EXPECT_EQ(used.size(), 16u);  // 99 has four bits set
  for (unsigned int b : used) EXPECT_EQ(b & ~99u, 0u);
}

TEST_F(CacheTable, OffWhenAnySizeIsZeroOrTheMemoryTooSmall) {
  struct Row {
    int entries, mem_mb, max_file;
    bool on;
  };
  const Row rows[] = {{64, 40, 1000, true}, {0, 40, 1000, false}, {64, 0, 1000, false},
                      {64, 40, 0, false},   {64, 1, 2 << 20, false}};
  for (const Row &r : rows) {
    configure(r.entries, r.mem_mb, r.max_file);
    EXPECT_EQ(cache_is_on(), r.on) << r.entries << " " << r.mem_mb << " " << r.max_file;
    header_t *hp = reply_packet(reply_text("x"));
    hp->svci.flags = KIVP_RQ_CACHEABLE;
    EXPECT_EQ(cache_add("k", -1, hp, 4, 0), r.on ? 1 : -1);
    EXPECT_EQ(hp->svci.flags & KIVP_RQ_CACHEABLE, r.on ? KIVP_RQ_CACHEABLE : 0);
    OVMEM_FREE(hp);
  }
}

// A SET of one of the cache's size settings rebuilds the table to the new sizes; any other
// field, or the same number in another section, leaves it as it is.
TEST_F(CacheTable, OnlyTheCacheSizeSettingsRebuildTheTable) {
  struct Row {
    int section, field;
    bool rebuilt;
  };
  const Row rows[] = {
      {SEC_NODE, NODE_MaxCacheMemorySize, true}, {SEC_NODE, NODE_CacheEntry, true},
      {SEC_NODE, NODE_CacheMaxFileSize, true},   {SEC_NODE, NODE_CacheMaxCompressSize, true},
      {SEC_NODE, NODE_CacheKey, false},          {SEC_NODE, NODE_CacheRefreshImage, false},
      {SEC_NODE, NODE_KeepAliveTimeout, false},  {SEC_DOMAIN, NODE_CacheEntry, false},
  };
  for (const Row &r : rows) {
    configure(64, 40, 4 << 20);
    ASSERT_EQ(add("h/kept", sized_reply(100)), 1);
    cache_setting_changed(r.section, r.field);
    EXPECT_EQ(find("h/kept") == nullptr, r.rebuilt) << "section " << r.section << " field " << r.field;
  }
}

TEST_F(CacheTable, KeyLengthLimit) {
  const std::string k511(511, 'k'), k512(512, 'k');
  EXPECT_EQ(add(k511.c_str(), reply_packet(reply_text("x"))), 1);
  EXPECT_EQ(add(k512.c_str(), reply_packet(reply_text("x"))), -1);
  EXPECT_EQ(cache_manager->total_count, 1);
}

TEST_F(CacheTable, StoredPacketMarksAndAccounting) {
  header_t *hp = sized_reply(MIB + 10);
  hp->msgtype = CACHE_LAST_PIECE;
  hp->rcode = 3;
  hp->etc = 9;
  _current_time = 5000;
  ASSERT_EQ(add("h/a", hp), 1);
  cache_elem_s *e = find("h/a");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hp->msgtype, OVREPLY_KEEP);
  EXPECT_NE(e->hp->svci.flags & HP_FLAG_CACHED, 0);
  EXPECT_EQ(e->hp->etc, 0);
  EXPECT_EQ(e->hp->rcode, 0);
  EXPECT_EQ(e->hp->svci.cd, 5000);
  EXPECT_EQ(e->diri, -1);  // rcode 3 names no DIRECTORY of this image
  EXPECT_EQ(stats().mem_cache_cur_inuse_mb, 1u);
  EXPECT_EQ(sum_size_of_cache_items, 10);
  EXPECT_EQ(stats().cached_response_count, 1u);
  ASSERT_EQ(add("h/b", sized_reply(MIB - 5)), 1);
  EXPECT_EQ(stats().mem_cache_cur_inuse_mb, 2u);
  EXPECT_EQ(sum_size_of_cache_items, 5);
  // Deleting the first gives back its MiB and its 10 bytes, borrowing from the whole MiB.
  EXPECT_EQ(del_from_cache_item(find("h/a")), 1);
  EXPECT_EQ(stats().mem_cache_cur_inuse_mb, 0u);
  EXPECT_EQ(sum_size_of_cache_items, MIB - 5);
  EXPECT_EQ(stats().cached_response_count, 1u);
}

// With HTTP/2 on, an entry keeps its stored block once more as HTTP/2 fields: made when the reply
// is stored, counted in the cache's memory, given back with the entry. Without it, none is made.
TEST_F(CacheTable, Http2FieldsAreMadeWithTheEntryAndCounted) {
  for (const int http2 : {0, 1}) {
    SCOPED_TRACE(http2);
    img.node->http2flag = http2;
    configure(64, 40, 4 << 20);
    ASSERT_EQ(sum_size_of_cache_items, 0);
    header_t *offered = reply_packet(reply_text("BODY"));
    const int64_t offered_len = offered->svci.len;
    ASSERT_EQ(add("h/a", offered), 1);
    cache_elem_s *e = find("h/a");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->h2_fields != nullptr, http2 == 1);
    const auto bytes = static_cast<int64_t>(h2_head_fields_bytes(e->h2_fields));
    if (http2 == 1) {
      EXPECT_EQ(h2_head_fields_block(e->h2_fields), e->hdr_hp->svci.len);
      EXPECT_GT(bytes, e->hdr_hp->svci.len);
    }
    EXPECT_EQ(sum_size_of_cache_items, offered_len + bytes);
    // The deletion gives back the stored copy's length (which may differ from the offered one)
    // and every byte of the fields.
    const int64_t kept = e->hp->svci.len;
    EXPECT_EQ(del_from_cache_item(e), 0);
    EXPECT_EQ(sum_size_of_cache_items, (offered_len - kept + MIB) % MIB);
  }
  img.node->http2flag = 0;
}

// An answer from the cache says when it is made, not when its copy was stored, and how old the
// copy is; the stored Date and Age lines are not repeated, the other lines are kept in order.
TEST_F(CacheTable, AnswersCarryTheirOwnDateAndAge) {
  _current_time = 5000;
  ASSERT_EQ(add("h/d", reply_packet(reply_text("hello", "Age: 7\r\nETag: \"x\"\r\n"))), 1);
  cache_elem_s *e = find("h/d");
  ASSERT_NE(e, nullptr);
  struct Row {
    time_t now;
    const char *age;
  };
  const Row rows[] = {{5000, "Age: 0\r\n"}, {5042, "Age: 42\r\n"}, {4990, "Age: 0\r\n"}};
  for (const Row &r : rows) {
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(4096, "test", OVMEM_HEADER));
    set_http_hp(hp, 4096);
    ASSERT_EQ(write_stored_header(e, r.now, &hp), 1);
    const std::string text(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(hp->svci.len));
    OVMEM_FREE(hp);
    char date[64];
    gm_timestr_822(r.now, date);
    EXPECT_EQ(text.find(DATE), std::string::npos) << text;
    EXPECT_EQ(text.find("Age: 7"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Date: ") + date + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(r.age), std::string::npos) << r.now << ": " << text;
    EXPECT_NE(text.find("ETag: \"x\"\r\n"), std::string::npos) << text;
  }
}

TEST_F(CacheTable, PacketStillBeingSentOutlivesItsEntry) {
  ASSERT_EQ(add("h/a", reply_packet(reply_text("body"))), 1);
  header_t *stored = find("h/a")->hp;
  stored->etc = 1;  // one client is sending it
  del_from_cache_item(find("h/a"));
  EXPECT_EQ(stored->svci.cd, 0);
  EXPECT_EQ(free_cache_hp(stored), 1);  // the last sender's release frees it (ASan checks)
}

TEST_F(CacheTable, StaticReofferUnchangedCountsAHitChangedReplaces) {
  img.node->cache_key = CACHE_KEY_REAL_PATH;
  header_t *hp = reply_packet(reply_text("v1"));
  hp->type = CACHE_TYPE_HTML;
  hp->xid = {11, 2, 300};
  ASSERT_EQ(cache_add("/doc/a.html", 0, hp, 1, 0), 1);
  // Same file under another virtual host: the real path alone is the key.
  EXPECT_EQ(cache_add("/doc/a.html", 5, hp, 1, 0), -1);
  EXPECT_EQ(find("/doc/a.html")->acount, 1);
  OVMEM_FREE(hp);
  header_t *changed = reply_packet(reply_text("v2"));
  changed->type = CACHE_TYPE_HTML;
  changed->xid = {11, 2, 301};
  ASSERT_EQ(add("/doc/a.html", changed, 0, 1), 1);
  EXPECT_EQ(cache_manager->total_count, 1);
  cache_elem_s *e = find("/doc/a.html");
  EXPECT_EQ(e->acount, 0);
  EXPECT_EQ(e->hp->xid.bqualno, 301);
}

TEST_F(CacheTable, TrimsBelowThreeQuartersFromTheLeastRecentlyUsed) {
  // 80 replies of half a MiB fill 40 MiB without a trim (each counts 0 whole MiB when offered).
  for (int k = 0; k < 80; k++) ASSERT_EQ(add(("h/" + std::to_string(k)).c_str(), sized_reply(MIB / 2)), 1) << k;
  ASSERT_EQ(stats().mem_cache_cur_inuse_mb, 40u);
  ASSERT_EQ(cache_manager->total_count, 80);
  // A hit makes h/0 the most recently used, so the trim spares it.
  cli_t c{};
  c.vhosti = -1;
  c.svrtype = 4;
  c.compress = COMPRESS_NO;
  header_t *rq = cachetest::request("h", "/0");
  int err = 0;
  header_t *answer = get_outmsg_from_cache(&c, rq, nullptr, &err);
  ASSERT_NE(answer, nullptr);
  free_cache_hp(answer);  // the caller's share; the element keeps the answer
  OVMEM_FREE(rq);
  ASSERT_EQ(add("h/new", reply_packet(reply_text("small"))), 1);
  EXPECT_LT(stats().mem_cache_cur_inuse_mb, 30u);
  EXPECT_EQ(del_flag_for_cache_mem_size, 0);
  EXPECT_EQ(cache_manager->total_count, 80 - 21 + 1);  // 21 halves bring 40 MiB to 29.5
  EXPECT_NE(find("h/0"), nullptr);
  EXPECT_EQ(find("h/1"), nullptr);
  EXPECT_NE(find("h/22"), nullptr);
}

TEST_F(CacheTable, TrimStopsAfterFiveHundredAndGoesOnAtTheNextAddition) {
  configure(1024, 1, MIB);
  // 1000 small replies, then one just under a MiB: 150 KiB above one MiB in all, so 500 small
  // deletions (100,000 bytes) cannot bring the use below one whole MiB.
  for (int k = 0; k < 1000; k++) ASSERT_EQ(add(("s/" + std::to_string(k)).c_str(), sized_reply(200)), 1);
  ASSERT_EQ(add("big", sized_reply(MIB + 150 * 1024 - 200000)), 1);
  ASSERT_EQ(stats().mem_cache_cur_inuse_mb, 1u);
  ASSERT_EQ(add("t/1", sized_reply(200)), 1);
  EXPECT_EQ(cache_manager->total_count, 1001 - 500 + 1);
  EXPECT_EQ(del_flag_for_cache_mem_size, 1);
  EXPECT_EQ(find("s/499"), nullptr);
  EXPECT_NE(find("s/500"), nullptr);
  // The flag makes the next addition trim again, this time to below the limit.
  ASSERT_EQ(add("t/2", sized_reply(200)), 1);
  EXPECT_EQ(del_flag_for_cache_mem_size, 0);
  // 53,800 bytes above the MiB took 270 more deletions; t/2 then fills it to the MiB again.
  EXPECT_EQ(cache_manager->total_count, 502 - 270 + 1);
  EXPECT_NE(find("big"), nullptr);
}

TEST_F(CacheTable, PeerUpdateDropsOnlyAnotherIdentity) {
  header_t *hp = reply_packet(reply_text("x"));
  hp->xid = {1, 2, 3};
  ASSERT_EQ(add("h/a", hp, 4), 1);
  auto update = [](const char *key, int vhosti, xid1_s id) {
    std::string msg(OVMSG_HDR_SIZE, '\0');
    msg.append(key, std::strlen(key) + 1);
    auto *m = reinterpret_cast<header_t *>(msg.data());
    m->msgtype = CACHE_UPDATE;
    m->rcode = vhosti;
    m->type = 4;
    m->xid = id;
    m->svci.len = static_cast<int>(std::strlen(key)) + 1;
    return _cache_update(m);
  };
  EXPECT_EQ(update("h/a", 4, {1, 2, 3}), 1);  // the same reply: kept
  EXPECT_NE(find("h/a"), nullptr);
  EXPECT_EQ(update("h/a", 5, {1, 2, 9}), 1);  // another virtual host: kept
  EXPECT_NE(find("h/a"), nullptr);
  EXPECT_EQ(update("h/a", 4, {1, 2, 9}), 1);
  EXPECT_EQ(find("h/a"), nullptr);
}

TEST_F(CacheTable, RefreshByTypeAndPattern) {
  const struct {
    const char *key;
    int type;
  } entries[] = {{"h/a/x.html", CACHE_TYPE_HTML}, {"h/a/y.gif", CACHE_TYPE_IMAGE}, {"h/a/b/z.html", CACHE_TYPE_HTML},
                 {"h/c/x.html", CACHE_TYPE_HTML}};
  for (const auto &e : entries) {
    header_t *hp = reply_packet(reply_text("x"));
    hp->type = e.type;
    ASSERT_EQ(add(e.key, hp), 1);
  }
  const std::string pattern = "h/a/*";
  std::string msg(OVMSG_HDR_SIZE, '\0');
  msg.append(pattern.c_str(), pattern.size() + 1);
  auto *m = reinterpret_cast<header_t *>(msg.data());
  m->msgtype = CACHEREFRESH;
  m->svci.flags = CACHE_TYPE_HTML | CACHE_REFRESH_PATTERN;
  m->svci.len = static_cast<int>(pattern.size()) + 1;
  EXPECT_EQ(cache_refresh(m), 1);
  EXPECT_EQ(find("h/a/x.html"), nullptr);
  EXPECT_NE(find("h/a/y.gif"), nullptr);     // not an html entry
  EXPECT_NE(find("h/a/b/z.html"), nullptr);  // the wildcard does not cross "/"
  EXPECT_NE(find("h/c/x.html"), nullptr);
  m->svci.flags = CACHE_TYPE_IMAGE | CACHE_TYPE_HTML;  // no pattern: every entry of the types
  EXPECT_EQ(cache_refresh(m), 1);
  EXPECT_EQ(cache_manager->total_count, 0);
}

TEST_F(CacheTable, ClearEmptiesAndSwitchesOff) {
  for (int k = 0; k < 10; k++) ASSERT_EQ(add(("h/" + std::to_string(k)).c_str(), reply_packet(reply_text("x"))), 1);
  EXPECT_EQ(clear_cache(), 1);
  EXPECT_FALSE(cache_is_on());
  EXPECT_EQ(stats().cached_response_count, 0u);
  EXPECT_EQ(clear_cache(), 0);
}

TEST_F(CacheTable, ListFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  _current_time = 1797505200;  // 17 Dec 2026 11:00:00
  img.node->cache_refresh_html = 60;
  configure(1, 40, 4 << 20);
  header_t *hp = reply_packet(reply_text("12345"));
  hp->type = CACHE_TYPE_HTML;
  hp->xid = {4242, 5, 1797498000};
  ASSERT_EQ(add("h/a.html", hp), 1);
  header_t *other = reply_packet(reply_text("xy"));
  other->type = 0x4000;
  ASSERT_EQ(add("h/b", other), 1);
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  cache_write_list(out);
  std::fclose(out);
  char line1[256], line2[256];
  std::snprintf(line1, sizeof line1, "%5d %-6s %-50s %9d %8d %8d %s%s%s%s%11d %9d\n", 1, "N/A", "h/b", 2, 0, 0,
                "12-17T11:00:00 ", "12-17T11:00:00 ", "           N/A ", "             0 ", 0, 0);
  std::snprintf(line2, sizeof line2, "%5d %-6s %-50s %9d %8d %8d %s%s%s%s%11d %9d\n", 2, "html", "h/a.html", 5, 0, 0,
                "12-17T11:00:00 ", "12-17T11:00:00 ", "12-17T11:01:00 ", "12-17T09:00:00 ", 4242, 5);
  const std::string expect =
      std::string("Each line represents a cached response and shows the following information.\n") +
      " [no] [type] [url(real path)]                             [content length]    [hit] [in-use] [cache added]  "
      "[last access]  [expires at]   [last-modified] [st_inode] [st_size]\n" +
      line1 + line2 + "Total cached response=2\nTotal content length=7\n";
  EXPECT_EQ(std::string(text, size), expect);
  free(text);
}

}  // namespace

namespace {

class CacheLookup : public cachetest::CacheOn {
 protected:
  cli_t c{};
  void SetUp() override {
    CacheOn::SetUp();
    c.vhosti = -1;
    c.svrtype = 4;
    c.compress = COMPRESS_NO;
  }
  // The answer text for a request, "" when the cache gives none.
  std::string ask(const char *path, int protono = HTTP_PROTO_11, int flags = 0) {
    header_t *rq = cachetest::request("h", path, protono, flags);
    int err = 0;
    header_t *answer = get_outmsg_from_cache(&c, rq, nullptr, &err);
    OVMEM_FREE(rq);
    if (answer == nullptr) return "";
    std::string text(reinterpret_cast<char *>(answer + 1), static_cast<size_t>(answer->svci.len));
    EXPECT_EQ(answer->type, CACHE_ANSWER_TYPE);
    free_cache_hp(answer);  // the caller's share; the element may keep the answer
    return text;
  }
  // The answer packet itself, of which the caller then holds a share.
  header_t *hold(const char *path, int protono = HTTP_PROTO_11, int flags = 0) {
    header_t *rq = cachetest::request("h", path, protono, flags);
    int err = 0;
    header_t *answer = get_outmsg_from_cache(&c, rq, nullptr, &err);
    OVMEM_FREE(rq);
    return answer;
  }
  static std::string text_of(const header_t *hp) {
    return std::string(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
  }
};

TEST_F(CacheLookup, AnswerHeaderFollowsTheRequestsConnectionWish) {
  _current_time = 5000;
  ASSERT_EQ(add("h/a", reply_packet(reply_text("BODY", "ETag: \"x\"\r\nConnection: close\r\n"))), 1);
  _current_time = 5010;
  char date[64];
  gm_timestr_822(5010, date);
  // The stored Date gives way to the answer's own, with the copy's age.
  const std::string block = "ETag: \"x\"\r\nContent-Length: 4\r\nDate: " + std::string(date) + "\r\nAge: 10\r\n";
  img.node->keep_alive_max = 7;
  img.node->keep_alive_timeout = 3;
  struct Row {
    int protono, flags;
    std::string connection;
  };
  const Row rows[] = {
      {HTTP_PROTO_11, 0, ""},
      {HTTP_PROTO_10, 0, "Connection: close\r\n"},
      {HTTP_PROTO_11, KIVC_CONN_CLOSE, "Connection: close\r\n"},
      {HTTP_PROTO_10, KIVC_CONN_KEEPALIVE, "Connection: Keep-Alive\r\nKeep-Alive: timeout=3, max=7\r\n"},
  };
  for (const Row &r : rows)
    EXPECT_EQ(ask("/a", r.protono, r.flags), "HTTP/1.1 200 OK\r\n" + block + r.connection + "\r\nBODY") << r.protono;
  EXPECT_EQ(ask("/a", 9), "BODY");  // HTTP/0.9: the body alone
}

TEST_F(CacheLookup, VariantsExpiryAndChunkedReplies) {
  ASSERT_EQ(add("h/p", reply_packet(reply_text("plain"))), 1);
  ASSERT_EQ(add("h/p", reply_packet(reply_text("zipped")), -1, 4, 1), 1);
  EXPECT_NE(ask("/p").find("plain"), std::string::npos);  // no gzip accepted: the plain variant
  c.compress = COMPRESS_OFFERED;
  EXPECT_NE(ask("/p").find("zipped"), std::string::npos);
  ASSERT_EQ(add("h/onlyplain", reply_packet(reply_text("plain"))), 1);
  EXPECT_NE(ask("/onlyplain").find("plain"), std::string::npos);
  c.compress = COMPRESS_NO;
  ASSERT_EQ(add("h/x", reply_packet(reply_text("x", "Cache-Control: max-age=10\r\n"))), 1);
  _current_time += 11;
  EXPECT_EQ(ask("/x"), "");
  EXPECT_EQ(find("h/x"), nullptr);  // the lookup that found it expired deleted it
  ASSERT_EQ(add("h/ch", reply_packet(reply_text("5\r\nchunk\r\n0\r\n\r\n", "ETag: \"c\"\r\nTransfer-Encoding: chunked\r\n"))), 1);
  EXPECT_EQ(ask("/ch", HTTP_PROTO_10), "");
  EXPECT_NE(ask("/ch", HTTP_PROTO_11), "");
  EXPECT_EQ(stats().cache_accesses, 6);  // one per lookup, hit or not
}

// Hits in the same second with the same connection lines share one answer packet: no
// allocation, no copy of the body. Anything that changes the answer's bytes makes a new one.
TEST_F(CacheLookup, AnswerIsSharedOnlyWhileItsBytesWouldBeTheSame) {
  _current_time = 5000;
  ASSERT_EQ(add("h/a", reply_packet(reply_text("BODY"))), 1);
  header_t *first = hold("/a");
  ASSERT_NE(first, nullptr);
  const std::string first_text = text_of(first);
  EXPECT_NE(first->svci.flags & HP_FLAG_SHARED, 0);
  struct Row {
    const char *what;
    int protono, flags;
    time_t later;
    bool shared;
  };
  const Row rows[] = {
      {"same second, same form", HTTP_PROTO_11, 0, 0, true},
      {"the client asks to close", HTTP_PROTO_11, KIVC_CONN_CLOSE, 0, false},
      {"HTTP/1.0", HTTP_PROTO_10, 0, 0, false},
      {"keep-alive lines", HTTP_PROTO_11, KIVC_CONN_KEEPALIVE, 0, false},
      {"the next second", HTTP_PROTO_11, 0, 1, false},
  };
  for (const Row &r : rows) {
    _current_time = 5000 + r.later;
    header_t *again = hold("/a", r.protono, r.flags);
    ASSERT_NE(again, nullptr) << r.what;
    EXPECT_EQ(again == first, r.shared) << r.what;
    EXPECT_EQ(text_of(again) == first_text, r.shared) << r.what << ": " << text_of(again);
    char date[64];
    gm_timestr_822(_current_time, date);
    EXPECT_NE(text_of(again).find(std::string("Date: ") + date + "\r\n"), std::string::npos) << r.what;
    free_cache_hp(again);
  }
  // The element now shares the last answer made; the first is the test's alone.
  EXPECT_EQ(first->etc, 1);
  EXPECT_EQ(text_of(first), first_text);
  free_cache_hp(first);
  // HTTP/2 framing reads the packet without writing into it: such a client shares the answer
  // of its form too.
  header_t *plain = hold("/a");
  ASSERT_NE(plain, nullptr);
  kiv_cli_set_transport(&c, kiv_transport_kind::frames);
  header_t *h2 = hold("/a");
  ASSERT_NE(h2, nullptr);
  EXPECT_EQ(h2, plain);
  EXPECT_EQ(h2, find("h/a")->answer_hp);
  EXPECT_EQ(h2->etc, 3);  // the element and both clients
  free_cache_hp(h2);
  free_cache_hp(plain);
  kiv_cli_set_transport(&c, kiv_transport_kind::bytes);
}

// A client still writing an answer keeps its bytes whole when the element goes: replaced by a
// new reply, deleted, or the whole cache cleared (ASan reports a read of freed bytes).
TEST_F(CacheLookup, AnswerBeingWrittenOutlivesItsElement) {
  enum Drop { REPLACED, DELETED, CLEARED };
  struct Row {
    const char *what;
    Drop drop;
  };
  const Row rows[] = {{"replaced", REPLACED}, {"deleted", DELETED}, {"cleared", CLEARED}};
  for (const Row &r : rows) {
    configure(64, 40, 4 << 20);
    _current_time = 5000;
    ASSERT_EQ(add("h/a", reply_packet(reply_text("OLDER"))), 1);
    header_t *writing = hold("/a");
    ASSERT_NE(writing, nullptr) << r.what;
    const std::string text = text_of(writing);
    ASSERT_NE(text.find("OLDER"), std::string::npos);
    const int dropped = r.drop == REPLACED  ? add("h/a", reply_packet(reply_text("NEWER")))
                        : r.drop == DELETED ? del_from_cache_item(find("h/a"))
                                            : clear_cache();
    ASSERT_GE(dropped, r.drop == DELETED ? 0 : 1) << r.what;
    EXPECT_EQ(text_of(writing), text) << r.what;
    EXPECT_EQ(writing->etc, 1) << r.what << ": the writer is the last holder";
    if (cache_is_on()) {
      const std::string now = ask("/a");
      EXPECT_EQ(now.find("OLDER"), std::string::npos) << r.what << ": " << now;
    }
    free_cache_hp(writing);
  }
}

}  // namespace

namespace {

// The dispatch's cache step: a GET the cache may answer is marked cacheable, and when the cache
// holds its key (Host and path) it is answered and the dispatch ends; any other request goes on.
TEST_F(CacheLookup, DispatchStepAnswersTheCacheableRequestsItHolds) {
  _current_time = 5000;
  ASSERT_EQ(add("h/a", reply_packet(reply_text("BODY"))), 1);
  ASSERT_EQ(add("h/p;x=1", reply_packet(reply_text("PARAMS"))), 1);
  c.svri = -2;  // the static server: cacheable
  c.svci = -1;
  c.fd = -1;
  struct Case {
    const char *what, *host, *path, *query;
    int method;
    bool on;
    int want;
    bool marked;
    const char *params = nullptr;
  } const cases[] = {
      {"held", "h", "/a", nullptr, OV_METHOD_GET, true, 1, true},
      {"not held", "h", "/b", nullptr, OV_METHOD_GET, true, 0, true},
      {"another host's key", "x", "/a", nullptr, OV_METHOD_GET, true, 0, true},
      {"a longer path", "h", "/ab", nullptr, OV_METHOD_GET, true, 0, true},
      {"a directory", "h", "/a/", nullptr, OV_METHOD_GET, true, 0, false},
      {"an empty path", "h", "", nullptr, OV_METHOD_GET, true, 0, false},
      {"a query", "h", "/a", "q=1", OV_METHOD_GET, true, 0, false},
      {"not a GET", "h", "/a", nullptr, OV_METHOD_POST, true, 0, false},
      {"cache off", "h", "/a", nullptr, OV_METHOD_GET, false, 0, false},
      // The parameters are part of what the server receives, so part of the key.
      {"parameters on a held path", "h", "/a", nullptr, OV_METHOD_GET, true, 0, true, "x=1"},
      {"empty parameters on a held path", "h", "/a", nullptr, OV_METHOD_GET, true, 0, true, ""},
      {"held parameters", "h", "/p", nullptr, OV_METHOD_GET, true, 1, true, "x=1"},
      {"the path of held parameters", "h", "/p", nullptr, OV_METHOD_GET, true, 0, true},
      {"other parameters", "h", "/p", nullptr, OV_METHOD_GET, true, 0, true, "x=2"},
      {"an escaped ';' in the path", "h", "/p;x=1", nullptr, OV_METHOD_GET, true, 0, true},
  };
  for (const Case &k : cases) {
    header_t *rq = cachetest::request(k.host, k.path);
    request_of(rq)->method = k.method;
    if (k.query != nullptr) __put_kivp_uri(&rq, KIVP_URI_QUERY, k.query, static_cast<int>(std::strlen(k.query)));
    if (k.params != nullptr)
      __put_kivp_uri(&rq, KIVP_URI_PATH_PARAMS, k.params, static_cast<int>(std::strlen(k.params)));
    const int entries = img.node->cache_entry;
    if (!k.on) img.node->cache_entry = 0;
    const int64_t served = stats().requests_served_by_cache;
    c.rhp = rq;
    EXPECT_EQ(cache_dispatch_step(&c), k.want) << k.what;
    img.node->cache_entry = entries;
    EXPECT_EQ((rq->svci.flags & KIVP_RQ_CACHEABLE) != 0, k.marked) << k.what;
    EXPECT_EQ(stats().requests_served_by_cache - served, k.want == 1 ? 1 : 0) << k.what;
    // An answered request's packet is the client's now.
    if (c.saved_rhp != rq) OVMEM_FREE(rq);
    if (c.saved_rhp != nullptr) OVMEM_FREE(c.saved_rhp);
    if (c.saved_ohp != nullptr) free_cache_hp(c.saved_ohp);
    c.saved_rhp = c.saved_ohp = c.rhp = nullptr;
  }
}

// An answer from the cache counts in the service row of the handler that sent it: the rows are
// handler-major, and every handler once counted in the first handler's rows.
TEST_F(CacheLookup, AnswerCountsInThisHandlersServiceRow) {
  _current_time = 5000;
  ASSERT_EQ(add("h/a", reply_packet(reply_text("BODY"))), 1);
  img.sys->svc_alloc_count = 3;
  std::vector<svc_stat_t> rows(6);
  _shms.svc = rows.data();
  const int saved_start = start_svci;
  start_svci = 3;  // the second handler of two
  c.svci = 1;
  c.fd = -1;
  header_t *rq = cachetest::request("h", "/a", HTTP_PROTO_11, 0);
  int err = 0;
  header_t *answer = get_outmsg_from_cache(&c, rq, nullptr, &err);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(send_reply_from_cache(&c, rq, answer), 1);
  EXPECT_EQ(rows[4].count, 1u) << "this handler's row of the service";
  EXPECT_EQ(rows[1].count, 0u) << "not the first handler's";
  c.svci = 3;  // beyond the table: no row
  EXPECT_EQ(kiv_svc_row(c.svci), nullptr);
  EXPECT_EQ(kiv_svc_row(-1), nullptr);
  if (c.saved_rhp != nullptr) OVMEM_FREE(c.saved_rhp);
  if (c.saved_ohp != nullptr) OVMEM_FREE(c.saved_ohp);
  c.saved_rhp = c.saved_ohp = nullptr;
  _shms.svc = nullptr;
  start_svci = saved_start;
}

}  // namespace

namespace {

// The key names the whole target: Host, the decoded path with the bytes that would make it
// ambiguous escaped, then the parameters and the query; the request path comes back from it
// for the URI and EXT entries a hit re-checks.
TEST(CacheKey, NamesTheWholeTargetAndGivesBackThePath) {
  struct Case {
    const char *host, *path, *params, *query, *key, *back;
  } const cases[] = {
      {"h", "/a.html", nullptr, nullptr, "h/a.html", "/a.html"},
      {nullptr, "/a.html", nullptr, nullptr, "/a.html", "/a.html"},
      {"h:81", "/x", "<script>", nullptr, "h:81/x;<script>", "/x"},
      {"h", "/x", "", nullptr, "h/x;", "/x"},
      {"h", "/x", "a=1", "q=2", "h/x;a=1?q=2", "/x"},
      {"h", "/x", nullptr, "", "h/x?", "/x"},
      {"h", "/a;b", nullptr, nullptr, "h/a%3Bb", "/a;b"},
      {"h", "/a?b", nullptr, nullptr, "h/a%3Fb", "/a?b"},
      {"h", "/100%", nullptr, nullptr, "h/100%25", "/100%"},
      {"h", "/%3B", "p", nullptr, "h/%253B;p", "/%3B"},
  };
  for (const Case &k : cases) {
    header_t *rq = cachetest::request(k.host, k.path);
    if (k.params != nullptr)
      __put_kivp_uri(&rq, KIVP_URI_PATH_PARAMS, k.params, static_cast<int>(std::strlen(k.params)));
    if (k.query != nullptr) __put_kivp_uri(&rq, KIVP_URI_QUERY, k.query, static_cast<int>(std::strlen(k.query)));
    char key[64];
    EXPECT_EQ(cache_host_path_key(rq, key, sizeof key), static_cast<int>(std::strlen(k.key))) << k.key;
    EXPECT_STREQ(key, k.key);
    EXPECT_EQ(cache_key_request_path(key), k.back) << k.key;
    // Cut to the buffer, the whole length still counted.
    char small[6];
    EXPECT_EQ(cache_host_path_key(rq, small, sizeof small), static_cast<int>(std::strlen(k.key))) << k.key;
    EXPECT_EQ(std::string(small), std::string(k.key).substr(0, 5));
    OVMEM_FREE(rq);
  }
  EXPECT_EQ(cache_key_request_path("host-without-path"), "/");
  EXPECT_EQ(cache_key_request_path(nullptr), "/");
}

}  // namespace
