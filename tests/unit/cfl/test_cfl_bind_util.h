#pragma once
// Fixture of the binding and default-entry tests: a small source read by the real reader into the
// real keyword tables on a host named web1, then the middle passes run over it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cfl_middle.h"
#include "test_cfl_parse_util.h"
#include "test_ovlog_util.h"

namespace cflbind {

// DOMAIN, a NODE for this host and the handler threads; tests append the sections they need.
inline const char kBase[] =
    "*DOMAIN\n"
    "dom1\n"
    "    MaxSvc = 100\n"
    "\n"
    "*NODE\n"
    "node1\n"
    "    NodeName = \"web1\",\n"
    "    ShmKey = 0x9000,\n"
    "    OrvaneDir = \"/opt/orvane\"\n"
    "\n"
    "*KIV_THREAD\n"
    "kt\n"
    "    WorkerThreads = 4\n"
    "\n";

class CflBindTest : public ::testing::Test {
 protected:
  void SetUp() override { cfltest::start_reader(); }
  void TearDown() override { cfl_free_sections(); }

  // Reads the base and the extra sections; the source must read without an error.
  void parse(const std::string &extra) {
    const std::string src = std::string(kBase) + extra;
    const auto [rc, out] = cfltest::parse_text(src);
    ASSERT_EQ(rc, 1) << out;
    ASSERT_EQ(errsw, 0) << "the test source must read cleanly:\n" << out << "\nsource:\n" << src;
  }

  // Driver steps 9 and 11 (default EXT entries, binding); the result and what was printed.
  int bind(std::string *out = nullptr) {
    int rc{};
    const std::string text = ovtest::capture_stdout([&] {
      rc = add_default_ext_to_config();
      if (rc > 0) rc = cfl_bind_sections(0);
    });
    if (out != nullptr) *out = text;
    return rc;
  }

  template <class T>
  static T *rec(int sec, int index) {
    list_s *l = section[sec].head;
    for (int i = 0; i < index && l != nullptr; i++) l = l->next;
    return l != nullptr ? static_cast<T *>(l->secp) : nullptr;
  }

  template <class T>
  static T *named(int sec, const char *name) {
    for (list_s *l = section[sec].head; l != nullptr; l = l->next)
      if (std::strcmp(static_cast<T *>(l->secp)->name, name) == 0) return static_cast<T *>(l->secp);
    return nullptr;
  }
};

}  // namespace cflbind
