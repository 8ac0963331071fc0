// The shared accessors of statistics rows: a slot index outside its table, or rows not yet
// attached, give null instead of a row of someone else.
#include <gtest/gtest.h>

#include "core/kiv_core_access.h"

namespace {

TEST(KivAccess, StatisticsRowsOfSlotsInsideTheirTablesOnly) {
  cli_stat_t clients[4] = {};
  spr_stat_t node_rows[8] = {};
  cli_stat_t *const saved_cli = cli_stat_base;
  const int saved_size = cli_size;
  spr_stat_t *const saved_spr = _shms.spr;
  const int saved_max = _max_sprs_cpc, saved_start = start_spri;
  cli_stat_base = clients;
  cli_size = 4;
  _shms.spr = node_rows;
  _max_sprs_cpc = 3;
  start_spri = 2;  // this handler's server-process rows start at the node's third
  const struct {
    int slot;
    const cli_stat_t *client;
    const spr_stat_t *spr;
  } rows[] = {
      {-1, nullptr,     nullptr},
      {0,  &clients[0], &node_rows[2]},
      {2,  &clients[2], &node_rows[4]},
      {3,  &clients[3], nullptr},
      {4,  nullptr,     nullptr},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(stat_of(r.slot), r.client) << "client slot " << r.slot;
    EXPECT_EQ(kiv_spr_row(r.slot), r.spr) << "server-process slot " << r.slot;
  }
  cli_stat_base = nullptr;
  _shms.spr = nullptr;
  EXPECT_EQ(stat_of(0), nullptr) << "client rows not attached";
  EXPECT_EQ(kiv_spr_row(0), nullptr) << "server-process rows not attached";
  cli_stat_base = saved_cli;
  cli_size = saved_size;
  _shms.spr = saved_spr;
  _max_sprs_cpc = saved_max;
  start_spri = saved_start;
}

// A client's state goes to its record and, when the rows are attached, to its statistics row.
TEST(KivAccess, ClientStateReachesItsStatisticsRowWhenThereIsOne) {
  cli_stat_t rows[2] = {};
  cli_stat_t *const saved_cli = cli_stat_base;
  const int saved_size = cli_size;
  cli_stat_base = rows;
  cli_size = 2;
  cli_t c{};
  c.no = 1;
  kiv_set_status(&c, ST_RUNNING);
  EXPECT_EQ(c.status, ST_RUNNING);
  EXPECT_EQ(rows[1].status, ST_RUNNING);
  EXPECT_EQ(rows[0].status, 0);
  cli_stat_base = nullptr;
  kiv_set_status(&c, ST_READY);
  EXPECT_EQ(c.status, ST_READY) << "no rows attached: the record alone";
  cli_stat_base = saved_cli;
  cli_size = saved_size;
}

}  // namespace
