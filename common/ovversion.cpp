/*
 * Hands out the build's version text, or prints it and flushes.
 */
#include "ovversion.h"

#include <cstdio>

#include "ovversion_build.h"

const char *ov_version_text() { return ORVANE_VERSION_TEXT_BUILD; }

void ov_print_version() {
  std::printf("%s\n", ORVANE_VERSION_TEXT_BUILD);
  std::fflush(stdout);
}
