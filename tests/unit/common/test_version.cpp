/*
 * Checks that the version text is one line starting with the product name, contains the descriptor
 * set and event mechanism as separate words, and agrees with the product and platform functions;
 * the release is compared with a fixed string.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ovversion.h"

TEST(Version, TextNamesProductDescriptorSetAndEventMechanism) {
  const char *v = ov_version_text();
  EXPECT_EQ(0, std::strncmp(v, "Orvane ", 7)) << v;
  EXPECT_NE(nullptr, std::strstr(v, " FD16384 ")) << v;
  EXPECT_NE(nullptr, std::strstr(v, " epoll ")) << v;
  EXPECT_EQ(nullptr, std::strchr(v, '\n')) << "version text is one line";
}

TEST(Version, PartsAgreeWithTheText) {
  const std::string v = ov_version_text();
  EXPECT_EQ(0u, v.find(std::string(ov_version_product()) + " ")) << v;
  EXPECT_STREQ("1.0.0", ov_version_release()) << "release number is major.minor.fix";
  EXPECT_NE(std::string::npos, v.find(std::string(" ") + ov_version_platform() + " ")) << v;
}
