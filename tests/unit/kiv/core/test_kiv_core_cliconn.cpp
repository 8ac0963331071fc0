// A client connection's tables in core: each kind's reader comes from the readers the areas
// placed (a kind left without one is closed when read, never called through null), and a write
// event asks the areas' writers in their order, the first that takes it ending the turn, the
// reply queue written when none does.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "kiv_core_hooks.h"
#include "kiv_tables_fixture.h"
#include "ovmem.h"

namespace {

using namespace kivtest;

std::vector<int> seen;
template <int K>
void reader(ovev *, void *) {
  seen.push_back(K);
}
template <int K, bool Takes>
bool writer(cli_t *) {
  seen.push_back(K);
  return Takes;
}

class KivCliConn : public Tables {
 protected:
  void SetUp() override {
    Tables::SetUp();
    ASSERT_EQ(init_cli(4), 1);
    const int i = cli_add_for_cli(1, tcp.give(), CLIENT_HTTP, ST_READY, nullptr);
    ASSERT_GE(i, 0);
    c = &cli[i];
    seen.clear();
  }
  void TearDown() override {
    kiv_core_hooks = saved;
    Tables::TearDown();
  }
  const kiv_core_hooks_t saved = kiv_core_hooks;
  ovtest::TcpPair tcp;
  cli_t *c = nullptr;
};

TEST_F(KivCliConn, EachKindReadsWithTheReaderItsAreaPlaced) {
  const ovev_read_callback_t readers[] = {reader<0>, reader<1>, reader<2>, reader<3>,
                                          reader<4>, reader<5>, reader<6>, reader<7>};
  static_assert(std::size(readers) == KIV_READ_KINDS);
  std::copy(std::begin(readers), std::end(readers), kiv_core_hooks.readers.begin());
  for (int kind = 0; kind < KIV_READ_KINDS; kind++) {
    kiv_cli_set_reader(c, static_cast<kiv_cli_kind>(kind));
    kiv_cli_read(c);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // A connection back from a relay reads as its own protocol again.
  seen.clear();
  kiv_cli_set_transport(c, kiv_transport_kind::frames);
  kiv_cli_reset_reader(c);
  kiv_cli_read(c);
  EXPECT_EQ(seen, std::vector<int>{KIV_READ_HTTP2});
}

TEST_F(KivCliConn, AKindPastTheTableIsClosedWhenRead) {
  c->reader = KIV_READ_KINDS;
  ASSERT_NE(kiv_cli_reader(c), nullptr) << "never a null reader";
  kiv_cli_read(c);
  EXPECT_LT(c->fd, 0) << "nothing would ever take the connection's bytes";
}

TEST_F(KivCliConn, AWriteEventGoesToTheFirstWriterThatTakesIt) {
  const struct {
    const char *what;
    bool (*writers[5])(cli_t *);
    std::vector<int> asked;
  } cases[] = {
      {"the second takes it", {writer<0, false>, writer<1, true>, writer<2, true>, writer<3, true>, writer<4, true>},
       {0, 1}},
      {"the writers that decline are passed over",
       {writer<0, false>, writer<1, false>, writer<2, false>, writer<3, true>, writer<4, true>}, {0, 1, 2, 3}},
      {"none takes it: the reply queue", {writer<0, false>, writer<1, false>, writer<2, false>, writer<3, false>,
                                          writer<4, false>}, {0, 1, 2, 3, 4}},
  };
  for (const auto &k : cases) {
    std::copy(std::begin(k.writers), std::end(k.writers), kiv_core_hooks.writers.begin());
    seen.clear();
    cli_write_event_cb(c->ev, c);
    EXPECT_EQ(seen, k.asked) << k.what;
    EXPECT_GE(c->fd, 0) << k.what;
  }
}

// The access log's reply copy, the parked request and the request change hands through one
// function each: the block before goes (LeakSanitizer reports it otherwise), except when it is
// the one handed over, which stays usable (ASan reports the write below otherwise).
TEST_F(KivCliConn, HeldMessagesChangeHandsFreeingTheOneBefore) {
  struct row {
    const char *what;
    header_t *cli_s::*member;
    void (*set)(cli_t *, header_t *);
  };
  const row rows[] = {
      {"reply copy",     &cli_s::saved_ohp, kiv_keep_reply},
      {"parked request", &cli_s::saved_rhp, kiv_park_request},
      {"request",        &cli_s::rhp,       kiv_resume_request},
  };
  for (const row &r : rows) {
    auto *first = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "test message", OVMEM_HEADER));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0, sizeof *first);
    r.set(c, first);
    r.set(c, first);
    ASSERT_EQ(c->*r.member, first) << r.what << ": the same message handed over again stays";
    std::memset(c->*r.member, 0, sizeof(header_t));
    auto *second = static_cast<header_t *>(OVMEM_ALLOC(sizeof(header_t), "test message", OVMEM_HEADER));
    ASSERT_NE(second, nullptr);
    std::memset(second, 0, sizeof *second);
    r.set(c, second);
    EXPECT_EQ(c->*r.member, second) << r.what << ": a new message replaces the one before";
    r.set(c, nullptr);
    EXPECT_EQ(c->*r.member, nullptr) << r.what << ": null clears it";
  }
}

}  // namespace
