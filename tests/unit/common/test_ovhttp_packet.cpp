// The request packet editor: initialisation, the one growth rule, offsets that survive a move,
// other headers and their merging, and copies out of a ring buffer.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http_hdr.h"
#include "kivc.h"
#include "ovhttp_packet.h"
#include "ovmem.h"

namespace {

http_hdr *rq(header_t *hp) { return reinterpret_cast<http_hdr *>(hp + 1); }
std::string str(header_t *hp, int off) {
  const char *s = kivp_str_at(hp, off);
  return s != nullptr ? s : "<absent>";
}

struct Conn {
  kivc_t c{};
  Conn() {
    c.rhp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, "test", OVMEM_GENERAL));
    ov_sockaddr_t remote{};
    remote.port = 4711;
    std::snprintf(remote.addrstr, sizeof remote.addrstr, "192.0.2.7");
    init_kivp(c.rhp, 1234, &remote, nullptr, &remote);
  }
  ~Conn() {
    if (c.rhp != nullptr) OVMEM_FREE(c.rhp);
    if (c.errmsg != nullptr) OVMEM_FREE(c.errmsg);
  }
  header_t *hp() { return c.rhp; }
};

TEST(KivpInit, WritesTheRequestPacketHeader) {
  Conn k;
  header_t *hp = k.hp();
  EXPECT_EQ(hp->magic, 9999);
  EXPECT_EQ(hp->type, KIVP_HDR_TYPE);
  EXPECT_EQ(hp->type, 6) << "request packets carry header type 6";
  EXPECT_EQ(hp->msgtype, 301);
  EXPECT_EQ(hp->asize, 16384);
  EXPECT_EQ(hp->svci.len, 1256);
  const http_hdr *r = rq(hp);
  EXPECT_EQ(r->used, 0);
  EXPECT_EQ(r->rqtime, 1234);
  EXPECT_GT(r->rqtimeval.tv_sec, 0);
  EXPECT_EQ(r->method, -1);
  EXPECT_EQ(r->vhosti, -1);
  EXPECT_EQ(r->content, -1);
  EXPECT_EQ(r->sid.node_kivno, -1);
  EXPECT_STREQ(r->remote_sa.addrstr, "192.0.2.7");
  EXPECT_EQ(r->direct_remote_sa.port, 4711);
  EXPECT_EQ(r->local_sa.port, 0) << "a missing address stays zero";
}

// A released packet comes back with the bytes of its last request: every byte of the record is
// set again, as on a fresh block, whether the addresses are given or not.
TEST(KivpInit, EveryByteOfAReleasedRecordIsSetAgain) {
  ov_sockaddr_t remote{}, local{}, direct{};
  remote.port = 4711;
  std::snprintf(remote.addrstr, sizeof remote.addrstr, "192.0.2.7");
  local.port = 8080;
  direct.port = 9;
  std::memset(&direct.addrstr, 'd', sizeof direct.addrstr);
  const timeval at{1700000000, 250};
  struct Row {
    const ov_sockaddr_t *remote, *local, *direct;
  } rows[] = {{&remote, &local, &direct}, {nullptr, nullptr, nullptr}, {&remote, nullptr, &remote}};
  for (const Row &row : rows) {
    std::vector<char> block(OVMSG_HDR_SIZE + HTTP_HDR_NEW_PACKET_ASIZE, static_cast<char>(0xa5));
    auto *hp = reinterpret_cast<header_t *>(block.data());
    ASSERT_EQ(init_kivp_at(hp, 77, at, row.remote, row.local, row.direct), 1);
    http_hdr want;
    std::memset(&want, 0, sizeof want);
    want.rqtime = 77;
    want.rqtimeval = at;
    if (row.remote != nullptr) want.remote_sa = *row.remote;
    if (row.local != nullptr) want.local_sa = *row.local;
    if (row.direct != nullptr) want.direct_remote_sa = *row.direct;
    want.method = -1;
    want.vhosti = -1;
    want.content = -1;
    want.sid.node_kivno = -1;
    const auto *got = reinterpret_cast<const unsigned char *>(rq(hp));
    const auto *ref = reinterpret_cast<const unsigned char *>(&want);
    for (size_t i = 0; i < sizeof want; ++i) ASSERT_EQ(got[i], ref[i]) << "byte " << i << " of the record";
    EXPECT_EQ(hp->svci.len, 1256);
    EXPECT_EQ(hp->asize, 16384);
  }
}

// Bytes may come from the packet itself (a value copied from another slot): they arrive whole
// whether they fit the room the packet has or it must move to make room.
TEST(KivpGrowth, BytesFromThePacketItselfFitOrMove) {
  for (const bool grows : {false, true}) {
    Conn k;
    const int src = put_kivp_shdr(&k.c, KIVP_SHDR_ACCEPT, "text/html", 9);
    ASSERT_GT(src, 0);
    if (grows) k.hp()->svci.len = k.hp()->asize - 4;  // room for less than the copy
    const char *from = kivp_str_at(k.hp(), src);
    ASSERT_NE(from, nullptr);
    const int off = put_kivp_uri(&k.c, KIVP_URI_HOST, from, 9);
    ASSERT_GT(off, 0) << grows;
    EXPECT_EQ(off, grows ? 16384 - 4 : src + 10) << grows;
    EXPECT_EQ(rq(k.hp())->uri[KIVP_URI_HOST], off) << grows;
    EXPECT_EQ(str(k.hp(), off), "text/html") << grows;
    EXPECT_EQ(k.hp()->svci.len, off + 10) << grows;
    EXPECT_EQ(k.hp()->asize > 16384, grows);
  }
  // Refused arguments change nothing and report nothing.
  Conn k;
  const int before = k.hp()->svci.len;
  EXPECT_EQ(put_kivp_str(&k.c, nullptr, 3), -1);
  EXPECT_EQ(put_kivp_str(&k.c, "abc", -1), -1);
  EXPECT_EQ(put_kivp_shdr(&k.c, HTTP_HDR_SHDR_SLOTS, "abc", 3), -1);
  EXPECT_EQ(k.hp()->svci.len, before);
  EXPECT_EQ(k.c.errmsg, nullptr);
}

// Words joined by single spaces become one string, written in place when they fit and through
// the growth rule when they do not; words from the packet itself arrive whole either way.
TEST(KivpWords, JoinedBySingleSpacesFittingOrGrowing) {
  const std::string big(20000, 'p');
  struct Row {
    const char *what;
    std::vector<std::string> words;
    bool nearly_full;  // the packet is left with room for less than the string
  };
  const Row rows[] = {
      {"a request line", {"GET", "/index.html", "HTTP/2.0"}, false},
      {"a request line that makes the packet grow", {"GET", "/index.html", "HTTP/2.0"}, true},
      {"one word", {"GET"}, false},
      {"an empty word keeps both spaces", {"a", "", "b"}, false},
      {"no word", {}, false},
      {"a long path", {"GET", big, "HTTP/2.0"}, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    Conn k;
    if (row.nearly_full) k.hp()->svci.len = k.hp()->asize - 8;
    std::string want;
    std::vector<std::string_view> views;
    for (const std::string &w : row.words) {
      if (!views.empty()) want += ' ';
      want += w;
      views.emplace_back(w);
    }
    const int before = k.hp()->svci.len;
    int off = -1;
    switch (views.size()) {
      case 0: off = put_kivp_words(&k.c, {}); break;
      case 1: off = put_kivp_words(&k.c, {views[0]}); break;
      default: off = put_kivp_words(&k.c, {views[0], views[1], views[2]}); break;
    }
    ASSERT_EQ(off, before);
    EXPECT_EQ(str(k.hp(), off), want);
    EXPECT_EQ(k.hp()->svci.len, before + static_cast<int>(want.size()) + 1);
    EXPECT_EQ(k.c.errmsg, nullptr);
  }
  // The words may be the packet's own strings.
  Conn k;
  const int m = put_kivp_str(&k.c, "POST", 4);
  const int p = put_kivp_str(&k.c, "/up", 3);
  const std::string_view method(kivp_str_at(k.hp(), m)), path(kivp_str_at(k.hp(), p));
  const int off = put_kivp_words(&k.c, {method, path, "HTTP/2.0"});
  EXPECT_EQ(str(k.hp(), off), "POST /up HTTP/2.0");
}

// A string is found at its offset when its NUL lies inside the packet's strings, whatever its
// length (shorter than a word, in any of the words read without a call, or past them) and
// however near the end it starts; the bytes of a string cut by the end are not one. A NUL past
// svci.len does not count.
TEST(KivpStrAt, EveryLengthAndEveryDistanceFromTheEnd) {
  for (int len = 0; len <= 48; ++len) {
    Conn k;
    const std::string text(static_cast<size_t>(len), 'a');
    const int off = put_kivp_str(&k.c, text.data(), len);
    ASSERT_GT(off, 0);
    EXPECT_EQ(str(k.hp(), off), text) << len;
    for (int at = 1; at <= len; ++at) EXPECT_EQ(str(k.hp(), off + at), text.substr(static_cast<size_t>(at))) << len << " " << at;
    // The same bytes with the NUL left out of the strings' end: no string there.
    k.hp()->svci.len -= 1;
    for (int at = 0; at < len; ++at) EXPECT_EQ(str(k.hp(), off + at), "<absent>") << len << " " << at;
    k.hp()->svci.len += 1;
  }
  Conn k;
  const int off = put_kivp_str(&k.c, "abc", 3);
  EXPECT_EQ(str(k.hp(), 0), "<absent>");
  EXPECT_EQ(str(k.hp(), -1), "<absent>");
  EXPECT_EQ(str(k.hp(), k.hp()->svci.len), "<absent>");
  EXPECT_EQ(kivp_str_at(static_cast<header_t *>(nullptr), off), nullptr);
}

// One rule for both families of editors: svci.len counts, used stays 0.
TEST(KivpGrowth, UsedStaysZeroWhoeverAppends) {
  Conn k;
  const int before = k.hp()->svci.len;
  ASSERT_EQ(put_kivp_str(&k.c, "abc", 3), before);
  ASSERT_EQ(__put_kivp_str(&k.c.rhp, "defg", 4), before + 4);
  ASSERT_GE(put_http_hdrin(&k.c, &k.c.rhp, "X-One", "1", ISAPI_EDIT_ADD), 0);
  EXPECT_EQ(k.hp()->svci.len, before + 4 + 5 + 6 + 2);
  EXPECT_EQ(rq(k.hp())->used, 0);
}

TEST(KivpGrowth, NulOnTheLastByteFitsOneMoreByteGrowsWithReserve) {
  struct Row {
    int extra;  // bytes beyond the string that exactly fills the capacity
    bool grows;
  } rows[] = {{0, false}, {1, true}};
  for (const Row &row : rows) {
    Conn k;
    const int room = k.hp()->asize - k.hp()->svci.len;  // string + NUL fill exactly this
    const std::string s(static_cast<size_t>(room - 1 + row.extra), 'x');
    const int off = put_kivp_str(&k.c, s.data(), static_cast<int>(s.size()));
    ASSERT_EQ(off, 1256) << row.extra;
    if (!row.grows) {
      EXPECT_EQ(k.hp()->asize, 16384) << "the NUL on the last byte fits without a reallocation";
    } else {
      EXPECT_EQ(k.hp()->asize, 1256 + static_cast<int>(s.size()) + 2049) << "U + length + 2,049";
    }
    EXPECT_EQ(str(k.hp(), off), s);
  }
}

TEST(KivpGrowth, MergeReservesTwoThousandFiftyOneAndKeepsOffsets) {
  Conn k;
  ASSERT_GT(put_kivp_shdr(&k.c, KIVP_SHDR_ACCEPT, "a", 1), 0);
  const int host = put_kivp_shdr(&k.c, KIVP_SHDR_HOST, "h.example", 9);
  const std::string big(20000, 'b');
  const int off = merge_kivp_shdr(&k.c, KIVP_SHDR_ACCEPT, big.data(), static_cast<int>(big.size()));
  ASSERT_GT(off, 0);
  EXPECT_EQ(k.hp()->asize, off + 20000 + 1 + 2051) << "U + N + O + 2,051";
  EXPECT_EQ(str(k.hp(), rq(k.hp())->shdr[KIVP_SHDR_ACCEPT]), "a, " + big);
  EXPECT_EQ(str(k.hp(), host), "h.example") << "offsets taken before the move stay valid";
  EXPECT_EQ(k.c.errmsg, nullptr);
}

TEST(KivpOtherHeaders, SixtyFirstIsRefusedWith400) {
  Conn k;
  for (int i = 0; i < HTTP_HDR_DHDR_MAX; ++i)
    ASSERT_GT(put_kivp_dhdr(&k.c, ("X-" + std::to_string(i)).c_str(), "v", 1), 0) << i;
  EXPECT_EQ(put_kivp_dhdr(&k.c, "X-60", "v", 1), -1);
  EXPECT_EQ(k.c.http_status, 400);
  ASSERT_NE(k.c.errmsg, nullptr);
  EXPECT_STREQ(k.c.errmsg, "[ERR-00042] The input header count is too high.");
  EXPECT_EQ(rq(k.hp())->dhcount, 60);
}

TEST(KivpOtherHeaders, OverlapJoinsRepeatsInArrivalOrderAndCompacts) {
  Conn k;
  const int empty_len = k.hp()->svci.len;
  EXPECT_EQ(overlap_kivp_dhdr(&k.c), 0) << "no other header: nothing to join";
  EXPECT_EQ(rq(k.hp())->dhcount, 0);
  EXPECT_EQ(k.hp()->svci.len, empty_len);
  ASSERT_GT(put_kivp_dhdr(&k.c, "X-Forwarded-For", "a", 1), 0);
  ASSERT_GT(put_kivp_dhdr(&k.c, "X-Other", "o", 1), 0);
  ASSERT_GT(put_kivp_dhdr(&k.c, "x-forwarded-for", "b", 1), 0);
  ASSERT_GT(put_kivp_dhdr(&k.c, "X-Gone", "g", 1), 0);
  ASSERT_GT(put_kivp_dhdr(&k.c, "X-FORWARDED-FOR", "c", 1), 0);
  rq(k.hp())->dhdr[3].key = 0;  // cleared by a header rule
  EXPECT_EQ(overlap_kivp_dhdr(&k.c), 2);
  const http_hdr *r = rq(k.hp());
  EXPECT_EQ(r->dhcount, 2);
  EXPECT_EQ(str(k.hp(), r->dhdr[0].key), "X-Forwarded-For");
  EXPECT_EQ(str(k.hp(), r->dhdr[0].value), "a, b, c");
  EXPECT_EQ(str(k.hp(), r->dhdr[1].key), "X-Other");
  EXPECT_EQ(str(k.hp(), r->dhdr[1].value), "o");
  EXPECT_EQ(r->dhdr[2].key, 0);
  EXPECT_EQ(overlap_kivp_dhdr(&k.c), 2) << "a second pass changes nothing";
  EXPECT_EQ(str(k.hp(), rq(k.hp())->dhdr[0].value), "a, b, c");
}

TEST(KivpRing, CopyWrapsAndGrowsToTheExactSize) {
  Conn k;
  char ring[8];
  std::memcpy(ring, "45678123", 8);  // the text "12345678" starts at ring[5]
  EXPECT_EQ(kivp_copy_ring(&k.c.rhp, ring, 8, ring + 5, 8), 8);
  EXPECT_EQ(std::memcmp(reinterpret_cast<char *>(rq(k.hp())) + 1256, "12345678", 8), 0);
  EXPECT_EQ(k.hp()->svci.len, 1256) << "svci.len is the caller's";
  k.hp()->svci.len = 16380;
  const char big_ring[16] = "abcdefghijklmno";
  EXPECT_EQ(kivp_copy_ring(&k.c.rhp, big_ring, 16, big_ring, 10), 10);
  EXPECT_EQ(k.hp()->asize, 16390) << "ring copies grow to the exact size";
  EXPECT_EQ(kivp_copy_ring(&k.c.rhp, big_ring, 16, big_ring, 17), -1) << "more than the ring holds";
}

}  // namespace

// Released request packets of the standard size serve the next requests of the thread, a few
// at most; a packet that grew goes back to the allocator.
TEST(KivpPackets, ReleasedStandardPacketsAreReused) {
  // Whatever earlier tests of this thread left kept is taken out of the way first.
  std::vector<header_t *> earlier;
  for (int i = 0; i < 8; i++) earlier.push_back(kivp_packet_alloc());
  header_t *a = kivp_packet_alloc();
  ASSERT_NE(a, nullptr);
  a->asize = HTTP_HDR_NEW_PACKET_ASIZE;
  kivp_packet_free(a);
  header_t *b = kivp_packet_alloc();
  EXPECT_EQ(b, a) << "the packet just released is taken again";
  b->asize = HTTP_HDR_NEW_PACKET_ASIZE;

  // A grown packet is not kept: the next one is a block of the standard size again.
  header_t *grown = static_cast<header_t *>(OVMEM_REALLOC(b, OVMSG_HDR_SIZE + 2 * HTTP_HDR_NEW_PACKET_ASIZE, "t", OVMEM_GENERAL));
  ASSERT_NE(grown, nullptr);
  grown->asize = 2 * HTTP_HDR_NEW_PACKET_ASIZE;
  kivp_packet_free(grown);
  header_t *c = kivp_packet_alloc();
  ASSERT_NE(c, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // Only the sanitizer's allocator holds a freed block back from the next allocation, so only
  // there does the same address mean the grown packet was kept; a plain malloc may hand the
  // freed block straight back.
  EXPECT_NE(c, grown);
#endif
  init_kivp(c, 1, nullptr, nullptr, nullptr);
  EXPECT_EQ(c->asize, HTTP_HDR_NEW_PACKET_ASIZE);
  std::memset(c + 1, 'x', HTTP_HDR_NEW_PACKET_ASIZE);  // the whole room is the caller's (ASan checks)

  // More releases than are kept: the rest are freed, and the kept ones come back newest first.
  std::vector<header_t *> many{c};
  for (int i = 0; i < 11; i++) many.push_back(kivp_packet_alloc());
  for (header_t *p : many) {
    p->asize = HTTP_HDR_NEW_PACKET_ASIZE;
    kivp_packet_free(p);
  }
  std::vector<header_t *> back;
  for (int i = 0; i < 8; i++) back.push_back(kivp_packet_alloc());
  for (size_t i = 0; i < 8; i++) EXPECT_EQ(back[i], many[7 - i]) << i;
  for (header_t *p : back) kivp_packet_free(p);
  kivp_packet_free(nullptr);
  for (header_t *p : earlier) OVMEM_FREE(p);
}
