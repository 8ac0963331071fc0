// Status codes a configuration may name: error-document lists and redirect statuses, both checked
// against the rows of the status table the error replies are built from.
#include <gtest/gtest.h>

#include "ovcfg_status.h"

namespace {

TEST(CflStatus, ErrorDocumentCodesNeedARowOfTheirOwn) {
  const struct {
    int code;
    bool ok;
  } cases[] = {
      {100, true}, {102, true}, {103, false}, {200, true}, {207, true}, {208, false}, {250, false},
      {299, false}, {300, true}, {308, true}, {309, false}, {404, true}, {424, true}, {425, false},
      {430, false}, {500, true}, {503, true}, {511, true}, {512, false}, {99, false}, {600, false},
  };
  for (const auto &c : cases) {
    const int list[2] = {c.code, -1};
    EXPECT_EQ(_errdoc_status_check(list), c.ok ? 1 : -1) << "code " << c.code;
  }
}

TEST(CflStatus, ErrorDocumentListsEndAtTheFirstCodeThatIsNotPositive) {
  const int three[] = {404, 503, 500, 0, 999};
  EXPECT_EQ(_errdoc_status_check(three), 3) << "the list ends at 0; what follows is not looked at";
  const int none[] = {-1};
  EXPECT_EQ(_errdoc_status_check(none), 0);
  const int bad_last[] = {404, 503, 430, -1};
  EXPECT_EQ(_errdoc_status_check(bad_last), -1);

  // A full list of 64 codes is read to its end and no further, also without an end mark.
  int full[65];
  for (int &c : full) c = 404;
  full[64] = 999;
  EXPECT_EQ(_errdoc_status_check(full), 64) << "only the first 64 codes of a list are looked at";
}

TEST(CflStatus, RedirectStatusWordsAndCodes) {
  const struct {
    const char *text;
    int status;
  } cases[] = {
      {nullptr, 302},    {"", 302},       {"permanent", 301}, {"PERMANENT", 301}, {"301", 301},
      {"found", 302},    {"302", 302},    {"SeeOther", 303},  {"303", 303},       {"useproxy", 305},
      {"305", 305},      {"temp", 307},   {"307", 307},       {"Gone", 410},      {"410", 410},
      {"404", 404},      {"308", 308},    {"299", -1},        {"abc", -1},        {"30x", -1},
      {"-302", -1},      {" 302", -1},    {"600", -1},        {"099", -1},        {"99999999999999999999", -1},
      {"permanently", -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(_redirect_status_check(c.text), c.status) << "text " << (c.text != nullptr ? c.text : "(null)");
}

}  // namespace
