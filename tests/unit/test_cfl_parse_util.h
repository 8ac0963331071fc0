#pragma once
// Runs the compiler's reader on a source text, for the reader and keyword-table tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cfl.h"

namespace cfltest {

struct parse_out {
  int rc;
  std::string out;  // what the reader printed
};

// cfl_parse over src held in a temporary file, with standard output captured.
inline parse_out parse_text(const std::string &src) {
  FILE *fp = std::tmpfile();
  std::fputs(src.c_str(), fp);
  std::rewind(fp);
  testing::internal::CaptureStdout();
  int rc = cfl_parse(fp);
  std::fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  std::fclose(fp);
  return {rc, out};
}

}  // namespace cfltest
