// The listener's choice of a handler for a new client: the least loaded below twice maxuser, a
// random pick among equal minima (at most 100 of them), and round robin once every handler is at
// or above the bound, preferring those still below maxuser.
#include <vector>

#include <gtest/gtest.h>

#include "pyl.h"

namespace {

// A scripted random source: returns the queued numbers in turn.
std::vector<long> script;
size_t script_at = 0;
long scripted() { return script[script_at++ % script.size()]; }

struct Case {
  const char *name;
  std::vector<kiv_load_t> kivs;
  int maxuser;
  std::vector<long> randoms;
  int next;
  std::vector<int> picks;  // one choice per random number, in order
  int next_after;          // the round-robin position afterwards
};

TEST(PylChoice, Table) {
  const kiv_load_t off{false, 0, 0};
  const std::vector<Case> cases = {
      {"lower load always wins", {{true, 2, 2}, {true, 3, 3}}, 10, {0, 1, 7}, 0, {0, 0, 0}, 0},
      {"equal loads share by the random pick", {{true, 3, 3}, {true, 3, 3}}, 10, {0, 1, 2, 5}, 0, {0, 1, 0, 1}, 0},
      {"a later lower load replaces the candidates", {{true, 4, 4}, {true, 4, 4}, {true, 1, 1}}, 10, {0, 1}, 0, {2, 2}, 0},
      {"handlers not ready are never chosen", {off, {true, 9, 9}, off}, 10, {0, 1, 2}, 0, {1, 1, 1}, 0},
      {"sockets passed but not taken count as load", {{true, 5, 0}, {true, 1, 1}}, 10, {0}, 0, {1}, 0},
      {"at the bound: round robin from next", {{true, 20, 5}, {true, 20, 5}, {true, 25, 5}}, 10, {0, 0, 0, 0}, 1,
       {1, 2, 0, 1}, 2},
      {"round robin prefers clients below maxuser", {{true, 30, 12}, {true, 20, 9}, {true, 20, 10}}, 10, {0, 0}, 2,
       {1, 1}, 2},
      {"round robin falls back to any ready handler", {{true, 30, 12}, off, {true, 20, 10}}, 10, {0, 0}, 0, {0, 2}, 3},
      {"none ready", {off, off}, 10, {0}, 0, {-1}, 0},
      {"maxuser 0: every load is at the bound", {{true, 0, 0}, {true, 1, 1}}, 0, {0, 0}, 0, {0, 1}, 2},
  };
  for (const Case &c : cases) {
    script = c.randoms;
    script_at = 0;
    int next = c.next;
    for (size_t k = 0; k < c.picks.size(); ++k)
      EXPECT_EQ(choose_kiv(c.kivs.data(), (int)c.kivs.size(), c.maxuser, &next, scripted), c.picks[k])
          << c.name << ", pick " << k;
    EXPECT_EQ(next, c.next_after) << c.name;
  }
}

// More than 100 handlers at the same minimum: the pick stays among the first 100.
TEST(PylChoice, AtMostHundredCandidates) {
  std::vector<kiv_load_t> kivs(101, kiv_load_t{true, 3, 3});
  script = {99, 100, 150, 199};
  script_at = 0;
  int next = 0;
  const int expect[] = {99, 0, 50, 99};
  for (int want : expect) EXPECT_EQ(choose_kiv(kivs.data(), 101, 10, &next, scripted), want);
}

// With loads 3 and 3 and the process's own random numbers, both handlers get clients.
TEST(PylChoice, EqualLoadsSpreadWithRealRandom) {
  const kiv_load_t kivs[2] = {{true, 3, 3}, {true, 3, 3}};
  srandom(12345);
  int hits[2] = {0, 0};
  int next = 0;
  for (int k = 0; k < 200; ++k) hits[choose_kiv(kivs, 2, 10, &next, random)]++;
  EXPECT_GT(hits[0], 50);
  EXPECT_GT(hits[1], 50);
}

}  // namespace
