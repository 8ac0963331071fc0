#pragma once
// Runs the compiler's reader on a source text, for the reader and keyword-table tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cfl.h"
#include "test_ovlog_util.h"

namespace cfltest {

struct parse_out {
  int rc;
  std::string out;  // what the reader printed
};

// The reader's start state: compiler log profile, no error flagged, empty sections, and a host
// named web1 (web1.example).
inline void start_reader() {
  ovlog_set_profile(OVLOG_PROFILE_COMPILER, -1);
  errsw = 0;
  ASSERT_EQ(init_section(), 1);
  std::snprintf(cfl_hostname, sizeof cfl_hostname, "web1.example");
  std::snprintf(cfl_short_hostname, sizeof cfl_short_hostname, "web1");
}

// cfl_parse over src held in a temporary file, with standard output captured.
inline parse_out parse_text(const std::string &src) {
  FILE *fp = std::tmpfile();
  EXPECT_NE(fp, nullptr) << "a temporary file for the test source";
  if (fp == nullptr) return {-1, ""};
  std::fputs(src.c_str(), fp);
  std::rewind(fp);
  int rc{};
  std::string out = ovtest::capture_stdout([&] { rc = cfl_parse(fp); });
  std::fclose(fp);
  return {rc, out};
}

}  // namespace cfltest
