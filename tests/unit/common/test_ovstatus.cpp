// The status vocabulary shown by the administration tools: names by code, both tables.
#include <gtest/gtest.h>

#include <string>

#include "ovstatus.h"

namespace {

// Pairs one status code with the exact text expected at that index of the long and the short name
// table.
struct StatusRow {
  int code;
  const char *name;
  const char *shortname;
};

// Long names are matched character for character, so "JUST CONNECTED", "NKIV STARTED" and "TRYING
// TO CONNECT" keep their spaces although the constants have underscores. These twenty rows and the
// seven unused codes tested below add up to the 27 entries of the short table, so a new status
// needs a row here.
const StatusRow kNamed[] = {
    {OVST_NOT_READY, "NOT_READY", "NRDY"},
    {OVST_READY, "READY", "RDY"},
    {OVST_RUNNING, "RUNNING", "RUN"},
    {OVST_BLOCKED, "BLOCKED", "BLK"},
    {OVST_REGISTERED, "REGISTERED", "REG"},
    {OVST_UNREGISTERED, "UNREGISTERED", "UNR"},
    {OVST_DOWN_WAIT, "DOWN_WAIT", "WAIT"},
    {OVST_CLIENT_END, "CLIENT_END", "CEND"},
    {OVST_CLIENT_ABEND, "CLIENT_ABEND", "CABEND"},
    {OVST_CLIENT_CONNECT, "CLIENT_CONNECT", "CCONNECT"},
    {OVST_QUEUED, "QUEUED", "QED"},
    {OVST_JUST_CONNECTED, "JUST CONNECTED", "CTD"},
    {OVST_NKIV_STARTED, "NKIV STARTED", "NSTRT"},
    {OVST_TRYING_TO_CONNECT, "TRYING TO CONNECT", "CTNG"},
    {OVST_LISTEN, "LISTEN", "LISN"},
    {OVST_BOUND, "BOUND", "BND"},
    {OVST_BINDING, "BINDING", "BIND"},
    {OVST_REBOOT_WAIT, "REBOOT_WAIT", "BWAIT"},
    {OVST_BLOCK_LISTEN, "BLOCK_LISTEN", "BLISN"},
    {OVST_CHECK_PING, "CHECK_PING", "PING"},
};

TEST(OvStatus, NamesAreIndexedByCode) {
  for (const auto &r : kNamed) {
    EXPECT_STREQ(r.name, _status_str_tab[r.code]) << "long name of status " << r.code;
    EXPECT_STREQ(r.shortname, _status_shortstr_tab[r.code]) << "short name of status " << r.code;
  }
}

TEST(OvStatus, UnusedCodesHaveEmptyNames) {
  for (int code : {10, 15, 16, 17, 18, 19, 20}) {
    EXPECT_STREQ("", _status_str_tab[code]) << "long name of unused status " << code;
    EXPECT_STREQ("", _status_shortstr_tab[code]) << "short name of unused status " << code;
  }
  // The long table is one entry longer than the short one: index 27 exists only here, and reading
  // it from the short table would run past its end. The assertions below fix both lengths at
  // compile time.
  EXPECT_STREQ("", _status_str_tab[27]) << "long table has an empty entry 27";
  static_assert(sizeof(_status_str_tab) / sizeof(_status_str_tab[0]) == 28);
  static_assert(sizeof(_status_shortstr_tab) / sizeof(_status_shortstr_tab[0]) == 27);
}

}  // namespace
