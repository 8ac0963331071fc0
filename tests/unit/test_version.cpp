/*
 * Checks that the version text starts with the product name, names FD16384 and epoll, and holds no
 * line feed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ovversion.h"

TEST(Version, TextNamesProductDescriptorSetAndEventMechanism) {
  const char *v = ov_version_text();
  EXPECT_EQ(0, std::strncmp(v, "Orvane ", 7)) << v;
  EXPECT_NE(nullptr, std::strstr(v, " FD16384 ")) << v;
  EXPECT_NE(nullptr, std::strstr(v, " epoll ")) << v;
  EXPECT_EQ(nullptr, std::strchr(v, '\n')) << "version text is one line";
}
