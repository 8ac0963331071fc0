// The kept request of a slot handed on at the end of its reply: the taker owns what it gets,
// and a request the writer still holds stays the writer's, also when no copy can be had.
#include "kiv/route/route_double.h"
#include "test_alloc_refusal.h"

namespace {

using namespace routetest;

enum class held { no, writing, queued };

class KivSprTakeRequest : public Double {};

TEST_F(KivSprTakeRequest, TakerOwnsWhatItGetsAndTheWriterKeepsItsOwn) {
  struct Case {
    const char *what;
    held where;
    bool refuse;  // no memory for a copy
  };
  const Case cases[] = {
      {"written whole: the request itself", held::no, false},
      {"being written: a copy", held::writing, false},
      {"queued behind another message: a copy", held::queued, false},
      {"being written, no memory: nothing", held::writing, true},
  };
  for (const Case &k : cases) {
    if (k.refuse && !ovtest::refuse_allocs(0)) GTEST_SKIP() << "the release build has no allocation seam";
    const int s = add_process(0, SVRTYPE_CGI);
    bind(s, c);
    spr_t &p = spr[s];
    header_t *const kept = p.saved_rhp;
    const std::string packet = packet_of(kept);
    if (k.where == held::writing) writing_request(s, 10);
    if (k.where == held::queued) queued_request(s, 10);
    if (k.refuse) ovtest::refuse_allocs(1);
    header_t *got = spr_take_request(p);
    if (k.refuse) {
      EXPECT_EQ(ovtest::alloc_refusals_left(), 0) << k.what << ": the copy was the allocation refused";
      ovtest::refuse_allocs(0);
    }
    EXPECT_EQ(p.saved_rhp, nullptr) << k.what << ": the slot no longer keeps it";
    EXPECT_EQ(spr_writer_holds(p, kept), k.where != held::no) << k.what;
    if (k.refuse) {
      EXPECT_EQ(got, nullptr) << k.what;
    } else {
      ASSERT_NE(got, nullptr) << k.what;
      EXPECT_EQ(got == kept, k.where == held::no) << k.what;
      EXPECT_EQ(packet_of(got), packet) << k.what << ": the same request";
      EXPECT_GE(got->asize, got->svci.len) << k.what;
      OVMEM_FREE(got);  // the taker's
    }
    // The writer still writes and frees what it holds: the process reads the request whole.
    reply_to_server(s);
    EXPECT_EQ(p.whp, nullptr) << k.what;
    const std::string wire = drain(far[static_cast<size_t>(s)], nullptr, 50);
    if (k.where != held::no) {
      ASSERT_GE(wire.size(), packet.size()) << k.what;
      EXPECT_EQ(wire.substr(wire.size() - packet.size()), packet) << k.what << ": the writer's bytes, not freed memory";
    }
    spr_close(s);
  }
}

}  // namespace
