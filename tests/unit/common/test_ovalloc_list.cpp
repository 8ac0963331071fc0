// Per-connection allocation lists: blocks hang on the connection in allocation order and go
// together at the end of the request.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ovalloc_list.h"
#include "ovhttp_hooks.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovreply.h"

namespace {

struct AllocList : ::testing::Test {
  std::unique_ptr<kivc_t> c{new kivc_t{}};
  void TearDown() override { kivc_req_release(c.get()); }

  std::vector<void *> listed() const {
    std::vector<void *> out;
    for (list_t *cell = kivc_req_of(c.get()).mhead; cell != nullptr; cell = cell->next) out.push_back(cell->objp);
    return out;
  }
};

TEST_F(AllocList, AllFreeOnEmptyListGivesZeroAndLeavesPointersNull) {
  EXPECT_EQ(_ovall_free(c.get()), 0);
  EXPECT_EQ(kivc_req_of(c.get()).mhead, nullptr);
  EXPECT_EQ(kivc_req_of(c.get()).mtail, nullptr);
}

TEST_F(AllocList, BlocksStandInAllocationOrderAndAllFreeCountsThem) {
  void *a = _ovmalloc(c.get(), 10);
  void *b = _ovmalloc(c.get(), 20);
  void *d = _ovmalloc(c.get(), 30);
  ASSERT_NE(a, nullptr);
  std::memset(d, 0x5a, 30);  // the block is really that large (ASan would object otherwise)
  EXPECT_EQ(listed(), (std::vector<void *>{a, b, d})) << "cells follow allocation order";
  EXPECT_EQ(kivc_req_of(c.get()).mtail->objp, d);
  EXPECT_EQ(_ovall_free(c.get()), 3);
  EXPECT_EQ(kivc_req_of(c.get()).mhead, nullptr);
  EXPECT_EQ(kivc_req_of(c.get()).mtail, nullptr);
}

TEST_F(AllocList, FreeOfUnlistedBlockGivesMinusOneAndReleasesNothing) {
  void *a = _ovmalloc(c.get(), 8);
  int outside = 0;
  EXPECT_EQ(_ovfree(c.get(), &outside), -1);
  EXPECT_EQ(listed(), (std::vector<void *>{a}));
}

TEST_F(AllocList, FreeingMiddleThenLastKeepsTailRight) {
  void *a = _ovmalloc(c.get(), 8);
  void *b = _ovmalloc(c.get(), 8);
  void *d = _ovmalloc(c.get(), 8);
  EXPECT_EQ(_ovfree(c.get(), b), 1);
  EXPECT_EQ(listed(), (std::vector<void *>{a, d}));
  EXPECT_EQ(_ovall_free(c.get()), 2) << "the early-released block is not counted again";

  a = _ovmalloc(c.get(), 8);
  b = _ovmalloc(c.get(), 8);
  d = _ovmalloc(c.get(), 8);
  EXPECT_EQ(_ovfree(c.get(), d), 1);
  EXPECT_EQ(kivc_req_of(c.get()).mtail->objp, b) << "releasing the last block makes the middle one the tail";
  void *e = _ovmalloc(c.get(), 8);
  EXPECT_EQ(listed(), (std::vector<void *>{a, b, e})) << "appending after a tail release";
  EXPECT_EQ(_ovfree(c.get(), a), 1);
  EXPECT_EQ(_ovfree(c.get(), b), 1);
  EXPECT_EQ(_ovfree(c.get(), e), 1);
  EXPECT_EQ(kivc_req_of(c.get()).mhead, nullptr);
  EXPECT_EQ(kivc_req_of(c.get()).mtail, nullptr) << "an emptied list has no tail";
}

TEST_F(AllocList, ReallocKeepsOneCellForMovedBlockAndListsFreshOne) {
  void *a = _ovmalloc(c.get(), 8);
  std::memcpy(a, "abcdefg", 8);
  void *grown = _ovrealloc(c.get(), a, 1 << 20);  // large enough to move in practice
  ASSERT_NE(grown, nullptr);
  EXPECT_STREQ(static_cast<char *>(grown), "abcdefg");
  EXPECT_EQ(listed(), (std::vector<void *>{grown})) << "one cell, now holding the new address";

  void *fresh = _ovrealloc(c.get(), nullptr, 16);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(listed(), (std::vector<void *>{grown, fresh})) << "realloc of null lists the new block";
  EXPECT_EQ(_ovall_free(c.get()), 2);
}

TEST_F(AllocList, EnqueueAppendsForeignBlockThatAllFreeReleases) {
  void *block = ovmem_alloc(12, __FILE__, __LINE__, "test", OVMEM_GENERAL);
  EXPECT_EQ(enqueue_m_q(c.get(), block), 1);
  EXPECT_EQ(kivc_req_of(c.get()).mhead, kivc_req_of(c.get()).mtail);
  EXPECT_EQ(_ovall_free(c.get()), 1);
}

// A request that allocated nothing and was not compressed makes no record; one that did keeps
// its blocks and counts until the request's clean-up, which leaves the connection without one.
TEST_F(AllocList, RequestRecordLivesFromFirstNeedToTheRequestsEnd) {
  EXPECT_EQ(kivc_set_compress_bytes(c.get(), 0, 0), 1);
  EXPECT_EQ(c->req, nullptr) << "not compressed needs no record";
  EXPECT_EQ(_ovall_free(c.get()), 0);
  EXPECT_EQ(c->req, nullptr);

  ASSERT_NE(_ovmalloc(c.get(), 8), nullptr);
  ASSERT_EQ(kivc_set_compress_bytes(c.get(), 300, 100), 1);
  ASSERT_NE(c->req, nullptr);
  EXPECT_EQ(kivc_req_of(c.get()).compress_inbytes, 300);
  EXPECT_EQ(kivc_req_of(c.get()).compress_outbytes, 100);
  ovhttp_clear_request(c.get());
  EXPECT_EQ(c->req, nullptr) << "the request's end releases its record";
  EXPECT_EQ(kivc_req_of(c.get()).compress_inbytes, 0);
  EXPECT_EQ(kivc_req_of(c.get()).mhead, nullptr);
}

// The connection owns one error text at a time: a new one replaces (and frees) the old, null
// clears it, and the request's end releases it. A lost text shows as a leak under the sanitizer.
TEST_F(AllocList, ErrorTextHasOneOwnerThatReplacesAndClearsIt) {
  kivc_set_errmsg(c.get(), OVMEM_STRDUP("first", "errmsg", OVMEM_SERVER));
  ASSERT_NE(c->errmsg, nullptr);
  EXPECT_STREQ(c->errmsg, "first");
  kivc_set_errmsg(c.get(), OVMEM_STRDUP("second", "errmsg", OVMEM_SERVER));
  EXPECT_STREQ(c->errmsg, "second") << "a new text replaces the old one";
  kivc_set_errmsg(c.get(), c->errmsg);
  EXPECT_STREQ(c->errmsg, "second") << "setting the held text again keeps it";
  kivc_set_errmsg(c.get(), nullptr);
  EXPECT_EQ(c->errmsg, nullptr) << "null clears the text";
  kivc_set_errmsg(c.get(), OVMEM_STRDUP("third", "errmsg", OVMEM_SERVER));
  ovhttp_clear_request(c.get());
  EXPECT_EQ(c->errmsg, nullptr) << "the request's end releases its error text";
}

// The connection's request, its kept request and its error text each change hands through one
// setter: the block before goes (LeakSanitizer reports it otherwise), except when it is the one
// handed over, which stays usable (ASan reports the write below otherwise).
TEST(ConnectionBlocks, SettersFreeThePreviousBlockUnlessItIsTheOneHandedOver) {
  struct row {
    const char *what;
    void **(*slot)(kivc_t *);
    void (*set)(kivc_t *, void *);
  };
  const row rows[] = {
      {"request", [](kivc_t *c) { return reinterpret_cast<void **>(&c->rhp); },
       [](kivc_t *c, void *b) { kivc_set_request(c, static_cast<header_t *>(b)); }},
      {"kept request", [](kivc_t *c) { return reinterpret_cast<void **>(&c->saved_rhp); },
       [](kivc_t *c, void *b) { kivc_keep_request(c, static_cast<header_t *>(b)); }},
      {"error text", [](kivc_t *c) { return reinterpret_cast<void **>(&c->errmsg); },
       [](kivc_t *c, void *b) { kivc_set_errmsg(c, static_cast<char *>(b)); }},
  };
  for (const row &r : rows) {
    kivc_t c{};
    void *first = OVMEM_ALLOC(sizeof(header_t), "test block", OVMEM_GENERAL);
    ASSERT_NE(first, nullptr);
    r.set(&c, first);
    r.set(&c, first);
    ASSERT_EQ(*r.slot(&c), first) << r.what << ": the same block handed over again stays";
    std::memset(*r.slot(&c), 0x5a, sizeof(header_t));
    void *second = OVMEM_ALLOC(sizeof(header_t), "test block", OVMEM_GENERAL);
    ASSERT_NE(second, nullptr);
    r.set(&c, second);
    EXPECT_EQ(*r.slot(&c), second) << r.what << ": a new block replaces the one before";
    r.set(&c, nullptr);
    EXPECT_EQ(*r.slot(&c), nullptr) << r.what << ": null clears it";
  }
}

}  // namespace
