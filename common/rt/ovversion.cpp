/*
 * Hands out the product and version strings fixed at build time, and prints the version text to
 * standard output, flushed at once.
 */
#include "ovversion.h"

#include <cstdio>

#include "ovversion_build.h"

const char *ov_version_text() { return ORVANE_VERSION_TEXT_BUILD; }
const char *ov_version_product() { return ORVANE_PRODUCT_BUILD; }
const char *ov_version_release() { return ORVANE_RELEASE_NUMBER_BUILD; }
const char *ov_version_platform() { return ORVANE_PLATFORM_BUILD; }

void ov_print_version() {
  std::printf("%s\n", ORVANE_VERSION_TEXT_BUILD);
  std::fflush(stdout);
}
