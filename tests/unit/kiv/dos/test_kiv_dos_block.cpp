// The request-rate blocker against a test clock: bucket counts, windows and answers, blocks that
// run out or last until restart, page and site counting, the sweep of idle records, and the
// memory each record takes (tracked through the allocator's debug table).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/kiv_dos.h"
#include "ovmem.h"

namespace {

// The structure is zeroed before parsing, and a text that does not parse only records a failure,
// so the caller carries on with an address that has no IP family. The default port is arbitrary,
// because the blocker's key leaves ports out.
ov_sockaddr_t addr(const char *text, int port = 40000) {
  ov_sockaddr_t sa;
  std::memset(&sa, 0, sizeof sa);
  EXPECT_EQ(ov_sockaddr_info_get_numeric(&sa, text, 0, port), 0) << text;
  return sa;
}

// Live blocks the allocator holds under one purpose text.
int live(const char *purpose) {
  // The comparison is exact, so "dos block page" leaves out "dos block page url" and "dos block
  // page table". The table is read under the debug flag that SetUp turns on.
  int n = 0;
  for (int i = 0; i < ovmem_table_top; i++)
    if (ovmem_table[i]->comment != nullptr && std::strcmp(ovmem_table[i]->comment, purpose) == 0) n++;
  return n;
}

// Walks every bucket instead of hashing the address, so a record is found even if it hangs in an
// unexpected bucket. The record still belongs to the blocker: the pointer dangles once a sweep, a
// removal or a release frees it. With no table, ahp_size is 0 and the answer is null.
ahp_node *record_of(const ov_sockaddr_t &sa) {
  for (int b = 0; b < ahp_size; b++)
    for (ahp_node *n = ahp_tbl[b]; n != nullptr; n = n->next)
      if (ov_sockaddr_equal(&n->sa, &sa)) return n;
  return nullptr;
}

// Both counts start at zero, which leaves the blocker off, so a test that wants counting must set
// at least one of them. The default table size of 100 gives 193 buckets.
struct Settings {
  int table_size = 100, period = 60, page_count = 0, page_interval = 1, site_count = 0, site_interval = 1;
};

// The blocker's state is global, so each test starts it with its own settings and TearDown
// releases it. Tests may also release it themselves or start it again while it runs.
class DosBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_memory = 1;
    ASSERT_EQ(ovmem_init(), 0);
  }
  void TearDown() override {
    // This may be the second release in a row, since some tests release the blocker themselves. It
    // has to come before the checks, which expect an empty allocator table and zeroed totals; a
    // test must therefore hold no allocator block of its own when it ends.
    ov_dos_block_release();
    EXPECT_EQ(ovmem_table_top, 0) << "releasing the blocker returns every block it allocated";
    EXPECT_EQ(ahp_total_clients, 0);
    EXPECT_EQ(ahp_total_pages, 0);
    debug_memory = 0;
  }
  static int init(const Settings &s) {
    return ov_dos_block_init(s.table_size, 4, s.period, s.page_count, s.page_interval, s.site_count,
                             s.site_interval);
  }
  // Answers of one client's requests, each at its time, to one URL.
  static std::vector<int> answers(const ov_sockaddr_t &sa, const std::vector<time_t> &times,
                                  const char *url = "/index.html", int vhosti = 0) {
    // Each answer depends on the state the earlier requests left behind, so the times must be
    // given in the order they would arrive.
    std::vector<int> out;
    for (time_t t : times) out.push_back(ov_dos_block_check(&sa, vhosti, url, t));
    return out;
  }
};

// The bucket count is strictly larger than the table size: 52 gives 53, but 53 already moves on to
// 97. 25165843 is the last prime available, so 25165842 is the largest size that works; from
// 25165843 up the start fails and leaves neither table nor bucket count.
TEST_F(DosBlock, BucketCountIsTheFirstLargerPrimeAndTooLargeFails) {
  struct Case {
    int table_size;
    int rc;
    int buckets;
  };
  const Case cases[] = {
      {1, 0, 53},         {52, 0, 53},          {53, 0, 97},         {96, 0, 97},
      {97, 0, 193},       {3097, 0, 6151},      {25165842, 0, 25165843}, {25165843, -1, 0},
      {INT_MAX, -1, 0},
  };
  for (const Case &c : cases) {
    Settings s;
    s.table_size = c.table_size;
    // Without a count the start would succeed but make no table, and the bucket checks would see
    // 0.
    s.site_count = 5;
    EXPECT_EQ(init(s), c.rc) << "table size " << c.table_size;
    EXPECT_EQ(ahp_size, c.buckets) << "table size " << c.table_size;
    EXPECT_EQ(ahp_tbl == nullptr, c.rc < 0) << "table size " << c.table_size;
    // Also runs after the starts that failed, so releasing must cope with a blocker that has no
    // table.
    ov_dos_block_release();
  }
}

// Being off is a success, not an error: the start returns 0 without a table, and requests then
// pass without leaving a record, even six in the same second.
TEST_F(DosBlock, BothCountsZeroLeavesTheBlockerOff) {
  Settings s;
  ASSERT_EQ(init(s), 0);
  EXPECT_EQ(ahp_tbl, nullptr);
  const ov_sockaddr_t a = addr("192.0.2.1");
  EXPECT_EQ(answers(a, {1, 1, 1, 1, 1, 1}), std::vector<int>(6, OV_DOS_PASS));
  EXPECT_EQ(ahp_total_clients, 0);
}

// A count of 1 becomes 2, an interval of 0 becomes 1, and a count of 0 stays 0. The removal times
// fit this sum: begin with the period, add the site interval if it is larger than the total so
// far, then do the same with the page interval. Period 0, site 3 and page 7 give 0, 3, then 10;
// period 60 with intervals 10 and 1 stays at 60.
TEST_F(DosBlock, SettingsAreNormalisedAndRemovalTimeCoversEveryWindow) {
  struct Case {
    int period, page_count, page_interval, site_count, site_interval;
    int want_page_count, want_page_interval, want_site_count, want_site_interval, want_removal;
  };
  const Case cases[] = {
      {30, 5, 60, 5, 10, /**/ 5, 60, 5, 10, 90},
      {5, 5, 2, 5, 10, /**/ 5, 2, 5, 10, 15},
      {60, 1, 1, 1, 10, /**/ 2, 1, 2, 10, 60},
      {0, 3, 0, 0, 0, /**/ 3, 1, 0, 1, 1},
      {0, 2, 7, 2, 3, /**/ 2, 7, 2, 3, 10},
  };
  for (const Case &c : cases) {
    // Each row starts the blocker again without a release in between, so a start has to replace
    // the settings and memory of the one before.
    ASSERT_EQ(ov_dos_block_init(100, 4, c.period, c.page_count, c.page_interval, c.site_count, c.site_interval), 0);
    EXPECT_EQ(ahp_page_count, c.want_page_count);
    EXPECT_EQ(ahp_page_interval, c.want_page_interval);
    EXPECT_EQ(ahp_site_count, c.want_site_count);
    EXPECT_EQ(ahp_site_interval, c.want_site_interval);
    EXPECT_EQ(ahp_block_period, c.period);
    EXPECT_EQ(ahp_removal_time, c.want_removal)
        << "period " << c.period << ", site interval " << c.site_interval << ", page interval " << c.page_interval;
  }
}

// With a limit of three, the third request in the window blocks. A further request in the same
// second as the block or its renewal is only refused; one in a later second also renews it. The
// block holds while less than the period has passed: 1062 is 59 s after the renewal at 1003 and is
// refused, while 1181 is a full 60 s after the one at 1121 and passes.
TEST_F(DosBlock, SiteLimitBlocksThenHoldsThenRenewsThenRunsOut) {
  Settings s;
  s.site_count = 3;
  s.site_interval = 10;
  s.period = 60;
  ASSERT_EQ(init(s), 0);
  const ov_sockaddr_t a = addr("192.0.2.7");
  EXPECT_EQ(answers(a, {1000, 1001, 1002, 1002, 1003}),
            (std::vector<int>{OV_DOS_PASS, OV_DOS_PASS, OV_DOS_BLOCKED_NOW, OV_DOS_BLOCKED, OV_DOS_BLOCK_RENEWED}));
  // Each renewal starts the whole period again from its own second.
  EXPECT_EQ(answers(a, {1062, 1062, 1121}), (std::vector<int>{OV_DOS_BLOCK_RENEWED, OV_DOS_BLOCKED,
                                                              OV_DOS_BLOCK_RENEWED}));
  // A whole period of silence ends the block; the next requests count anew.
  EXPECT_EQ(answers(a, {1181, 1182, 1183}), (std::vector<int>{OV_DOS_PASS, OV_DOS_PASS, OV_DOS_BLOCKED_NOW}));
  // Another address keeps its own counts.
  EXPECT_EQ(answers(addr("192.0.2.8"), {1183, 1183}), (std::vector<int>{OV_DOS_PASS, OV_DOS_PASS}));
}

// The window is fixed by the request that opens it and does not look back from each new one. 1009,
// 1010 and 1011 lie within 3 s and would reach the limit of three in a look-back count, yet 1011
// passes; the block comes at 1012, the third request since 1010.
TEST_F(DosBlock, SiteWindowSlidesFromItsFirstRequest) {
  Settings s;
  s.site_count = 3;
  s.site_interval = 10;
  ASSERT_EQ(init(s), 0);
  const ov_sockaddr_t a = addr("198.51.100.3");
  // 1000 and 1009 share a window; 1010 opens a new one, so 1011 is only its second request.
  EXPECT_EQ(answers(a, {1000, 1009, 1010, 1011, 1012}),
            (std::vector<int>{OV_DOS_PASS, OV_DOS_PASS, OV_DOS_PASS, OV_DOS_PASS, OV_DOS_BLOCKED_NOW}));
}

// A limit of 1 taken literally would refuse a client's very first request, so it is raised to 2,
// for pages and for the site alike.
TEST_F(DosBlock, CountOfOneActsAsTwo) {
  struct Case {
    const char *what;
    int page_count, site_count;
  };
  const Case cases[] = {{"page", 1, 0}, {"site", 0, 1}};
  for (const Case &c : cases) {
    Settings s;
    s.page_count = c.page_count;
    s.site_count = c.site_count;
    s.page_interval = s.site_interval = 5;
    // The second start must forget the first case's client. The same address was blocked at 101
    // for 60 s, and a surviving record would refuse its request at 100 in the next case.
    ASSERT_EQ(init(s), 0);
    EXPECT_EQ(answers(addr("203.0.113.9"), {100, 101}), (std::vector<int>{OV_DOS_PASS, OV_DOS_BLOCKED_NOW}))
        << c.what << " count 1 blocks the second request in the window";
  }
}

// Site counting stays off, so eleven requests from one client in one second can only be stopped by
// a page limit. The page "/ab" on host 0 is asked for first, seventh and last, and that third time
// blocks; the other five pages get at most two requests each.
TEST_F(DosBlock, PagesAreVirtualHostAndExactUrl) {
  Settings s;
  s.page_count = 3;
  s.page_interval = 10;
  ASSERT_EQ(init(s), 0);
  const ov_sockaddr_t a = addr("192.0.2.20");
  struct Req {
    int vhosti;
    const char *url;
    int want;
  };
  // "/ab" and "/ba" share a page bucket (same byte sum) but are different pages, as are "/ab"
  // under indexes 0 and 193 (193 buckets); a request without a virtual host (-1) has its own.
  const Req reqs[] = {
      {0, "/ab", OV_DOS_PASS}, {1, "/ab", OV_DOS_PASS}, {0, "/ba", OV_DOS_PASS}, {-1, "/ab", OV_DOS_PASS},
      {193, "/ab", OV_DOS_PASS}, {0, "/ab/", OV_DOS_PASS}, {0, "/ab", OV_DOS_PASS}, {1, "/ab", OV_DOS_PASS},
      {-1, "/ab", OV_DOS_PASS}, {193, "/ab", OV_DOS_PASS}, {0, "/ab", OV_DOS_BLOCKED_NOW},
  };
  for (const Req &r : reqs) EXPECT_EQ(ov_dos_block_check(&a, r.vhosti, r.url, 500), r.want) << r.vhosti << r.url;
  // The clash of host indexes 0 and 193 in the table above exists only with 193 buckets. A
  // different default table size would quietly take that case out of the test.
  EXPECT_EQ(ahp_size, 193);
  // Six different pairs of host and URL were requested. Their records outlive the block because it
  // has a period; a block until restart would have dropped them.
  EXPECT_EQ(ahp_total_pages, 6);
  EXPECT_EQ(live("dos block page url"), 6);
}

// A request exactly one interval after the window began opens a new one, so 13 and 16 each count
// as a first request. 18 comes only 2 s after 16 and is the second in that window.
TEST_F(DosBlock, PageWindowRestartsAfterItsInterval) {
  Settings s;
  s.page_count = 2;
  s.page_interval = 3;
  ASSERT_EQ(init(s), 0);
  const ov_sockaddr_t a = addr("192.0.2.21");
  EXPECT_EQ(answers(a, {10, 13, 16, 18}),
            (std::vector<int>{OV_DOS_PASS, OV_DOS_PASS, OV_DOS_PASS, OV_DOS_BLOCKED_NOW}));
}

// With period 0 a block never turns into a renewal: later seconds keep answering with the plain
// refusal. The client's page records serve no purpose from then on and are freed while its own
// record stays.
TEST_F(DosBlock, PeriodZeroBlocksUntilRestartAndReleasesPages) {
  Settings s;
  s.period = 0;
  s.page_count = 2;
  s.page_interval = 10;
  s.site_count = 0;
  ASSERT_EQ(init(s), 0);
  const ov_sockaddr_t a = addr("2001:db8::5");
  ASSERT_EQ(ov_dos_block_check(&a, 0, "/other", 100), OV_DOS_PASS);
  ASSERT_EQ(ov_dos_block_check(&a, 0, "/x", 100), OV_DOS_PASS);
  // Two different URLs, each asked for once, so both stay below the page limit of two.
  EXPECT_EQ(live("dos block page"), 2);
  ASSERT_EQ(ov_dos_block_check(&a, 0, "/x", 101), OV_DOS_BLOCKED_NOW);
  const ahp_node *n = record_of(a);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->page_tbl, nullptr) << "pages of a block until restart are released at once";
  EXPECT_EQ(ahp_total_pages, 0);
  // None of the three counts can be negative, so a sum of zero means each one is zero.
  EXPECT_EQ(live("dos block page") + live("dos block page url") + live("dos block page table"), 0);
  // Requests that keep coming within the removal time keep it blocked.
  EXPECT_EQ(answers(a, {101, 105, 114, 123}), std::vector<int>(4, OV_DOS_BLOCKED));
}

// The page table is allocated along with the client's record, on its first request. The second
// case also shows that starting again freed the first case's record, since only one node is live.
TEST_F(DosBlock, RecordHasPageTableOnlyWhenPagesAreCounted) {
  struct Case {
    int page_count;
    bool has_table;
  };
  const Case cases[] = {{0, false}, {4, true}};
  for (const Case &c : cases) {
    Settings s;
    s.page_count = c.page_count;
    s.site_count = 10;
    ASSERT_EQ(init(s), 0);
    const ov_sockaddr_t a = addr("192.0.2.30");
    ASSERT_EQ(ov_dos_block_check(&a, 0, "/", 100), OV_DOS_PASS);
    const ahp_node *n = record_of(a);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->page_tbl != nullptr, c.has_table) << "page count " << c.page_count;
    EXPECT_EQ(live("dos block page table"), c.has_table ? 1 : 0);
    EXPECT_EQ(live("dos block node"), 1);
  }
}

// Three ports and two spellings of one address must add up in a single record. If any of them made
// a separate record, the third request would pass instead of blocking.
TEST_F(DosBlock, AddressIsTheKeyWithoutPortAndIpv4MatchesItsMappedForm) {
  Settings s;
  s.site_count = 3;
  s.site_interval = 10;
  ASSERT_EQ(init(s), 0);
  const ov_sockaddr_t plain = addr("192.0.2.44", 1111), mapped = addr("::ffff:192.0.2.44", 2222),
                      other_port = addr("192.0.2.44", 3333);
  EXPECT_EQ(ov_dos_block_check(&plain, 0, "/", 100), OV_DOS_PASS);
  EXPECT_EQ(ov_dos_block_check(&mapped, 0, "/", 100), OV_DOS_PASS);
  EXPECT_EQ(ov_dos_block_check(&other_port, 0, "/", 100), OV_DOS_BLOCKED_NOW);
  EXPECT_EQ(ahp_total_clients, 1);
}

// A zeroed address is neither IPv4 nor IPv6 and gives no key to count under. With a limit of two,
// five requests in one second would otherwise be refused from the second on.
TEST_F(DosBlock, AddressWithoutIpFamilyPassesUncounted) {
  Settings s;
  s.site_count = 2;
  ASSERT_EQ(init(s), 0);
  ov_sockaddr_t none;
  std::memset(&none, 0, sizeof none);
  for (int i = 0; i < 5; i++) EXPECT_EQ(ov_dos_block_check(&none, 0, "/", 100), OV_DOS_PASS);
  EXPECT_EQ(ahp_total_clients, 0);
}

// A client that is not blocked ages from the start of its window, not from its last request. The
// request at 1009 falls into the window a opened at 1000 and does not move it, so at 1030 a is 30
// s old and goes, while x, begun at 1005, is 25 s old and stays.
TEST_F(DosBlock, SweepRunsOncePerRemovalTimeAndDropsRecordsByWindowStart) {
  Settings s;
  s.site_count = 5;
  s.site_interval = 10;
  s.period = 30;  // removal time 30
  ASSERT_EQ(init(s), 0);
  const ov_sockaddr_t a = addr("192.0.2.51"), b = addr("192.0.2.52"), x = addr("192.0.2.53");
  ASSERT_EQ(ov_dos_block_check(&a, 0, "/", 1000), OV_DOS_PASS);  // first sweep at 1000
  ASSERT_EQ(ov_dos_block_check(&x, 0, "/", 1005), OV_DOS_PASS);
  ASSERT_EQ(ov_dos_block_check(&a, 0, "/", 1009), OV_DOS_PASS);
  ASSERT_EQ(ov_dos_block_check(&b, 0, "/", 1029), OV_DOS_PASS);  // too soon for another sweep
  EXPECT_NE(record_of(a), nullptr);
  ASSERT_EQ(ov_dos_block_check(&b, 0, "/", 1030), OV_DOS_PASS);  // sweeps
  EXPECT_EQ(record_of(a), nullptr) << "a's window began 30 s ago, though its last request was 21 s ago";
  EXPECT_NE(record_of(x), nullptr);
  EXPECT_NE(record_of(b), nullptr);
  // x is due at 1035, but the next sweep waits a whole removal time after the last one.
  ASSERT_EQ(ov_dos_block_check(&b, 0, "/", 1035), OV_DOS_PASS);
  EXPECT_NE(record_of(x), nullptr) << "swept again only 5 s after the last sweep";
  ASSERT_EQ(ov_dos_block_check(&b, 0, "/", 1060), OV_DOS_PASS);  // sweeps
  EXPECT_EQ(record_of(x), nullptr);
  EXPECT_EQ(ahp_total_clients, 1);
}

// A blocked client ages from its last request instead, so a block "until restart" lasts only while
// the client keeps coming. The sweep at 105 finds a silent for 1 s and keeps it; the one at 113
// finds it silent since 108, the full 5 s, and drops it along with the block.
TEST_F(DosBlock, BlockedRecordAgesFromItsLastRequestAndIsThenForgotten) {
  Settings s;
  s.period = 0;
  s.site_count = 2;
  s.site_interval = 5;  // removal time 5
  ASSERT_EQ(init(s), 0);
  const ov_sockaddr_t a = addr("192.0.2.60"), other = addr("192.0.2.61");
  EXPECT_EQ(answers(a, {100, 100, 104}), (std::vector<int>{OV_DOS_PASS, OV_DOS_BLOCKED_NOW, OV_DOS_BLOCKED}));
  ASSERT_EQ(ov_dos_block_check(&other, 0, "/", 105), OV_DOS_PASS);  // sweeps
  EXPECT_NE(record_of(a), nullptr) << "blocked 5 s ago, but its last request was 1 s ago";
  EXPECT_EQ(ov_dos_block_check(&a, 0, "/", 108), OV_DOS_BLOCKED);
  ASSERT_EQ(ov_dos_block_check(&other, 0, "/", 113), OV_DOS_PASS);  // sweeps
  EXPECT_EQ(record_of(a), nullptr) << "silent for the removal time";
  EXPECT_EQ(ov_dos_block_check(&a, 0, "/", 114), OV_DOS_PASS) << "a forgotten client starts anew";
}

// Both helpers answer -1 for a null record, and the page helper also for a record without a page
// table. The record itself is untouched by that refusal and is freed by TearDown.
TEST_F(DosBlock, RemoveHelpersRefuseMissingRecords) {
  Settings s;
  s.site_count = 3;
  ASSERT_EQ(init(s), 0);
  EXPECT_EQ(ahp_remove_pages(nullptr), -1);
  EXPECT_EQ(ahp_remove_node(nullptr, 0), -1);
  const ov_sockaddr_t a = addr("192.0.2.70");
  ASSERT_EQ(ov_dos_block_check(&a, 0, "/", 1), OV_DOS_PASS);
  ahp_node *n = record_of(a);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(ahp_remove_pages(n), -1) << "site counting alone gives no page table to release";
}

TEST_F(DosBlock, RemovingFromTheMiddleOfABucketKeepsItsNeighbours) {
  Settings s;
  s.table_size = 1;  // 53 buckets
  s.site_count = 100;
  ASSERT_EQ(init(s), 0);
  // The first three addresses of a run that land in one bucket.
  std::vector<ov_sockaddr_t> same;
  // The first address is taken as it is and sets the bucket; later ones join only if their hash
  // leaves the same remainder by 53. The upper bound keeps a poor hash from looping forever, and
  // the size check below then reports it.
  for (int i = 1; same.size() < 3 && i < 5000; i++) {
    const ov_sockaddr_t sa = addr(("2001:db8::" + std::to_string(i)).c_str());
    if (same.empty() || ov_sockaddr_hashcode(&sa) % 53 == ov_sockaddr_hashcode(&same[0]) % 53) same.push_back(sa);
  }
  ASSERT_EQ(same.size(), 3u);
  const ov_sockaddr_t &first = same[0], &middle = same[1], &last = same[2];
  for (const ov_sockaddr_t *sa : {&first, &middle, &last}) ASSERT_EQ(ov_dos_block_check(sa, 0, "/", 1), OV_DOS_PASS);
  ahp_node *m = record_of(middle);
  ASSERT_NE(m, nullptr);
  // With three records in the bucket, the middle one has a neighbour on both sides whether new
  // records go to the head or to the tail.
  ASSERT_NE(m->prev, nullptr);
  ASSERT_NE(m->next, nullptr) << "the three addresses must share one bucket for this test";
  // The removal needs the bucket's index. As the bucket holds just these three, the record before
  // the middle one is its head, and that is what the search looks for.
  int bucket = 0;
  while (bucket < ahp_size && ahp_tbl[bucket] != m->prev) bucket++;
  ASSERT_LT(bucket, ahp_size);
  EXPECT_EQ(ahp_remove_node(m, bucket), 0);
  EXPECT_EQ(record_of(middle), nullptr);
  EXPECT_NE(record_of(first), nullptr);
  EXPECT_NE(record_of(last), nullptr);
  // The two remaining records must be linked in both directions; the searches above follow only
  // the next pointers and would miss a stale prev.
  EXPECT_EQ(ahp_tbl[bucket]->next->prev, ahp_tbl[bucket]);
  EXPECT_EQ(ahp_total_clients, 2);
}

}  // namespace
