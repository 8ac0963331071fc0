// The start report of the listener and the handlers: what they write the boot tool reads back,
// with the process that failed, and a report that is cut, forged or oversized never yields a
// failure that was not written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ovboot_report.h"

namespace {

struct parse_row {
  const char *text;
  int count;
  ov_binder first_who;
  const char *first_addr;
  int first_port;
  int first_err;
};

TEST(BootReport, ParsesOnlyWellFormedLines) {
  constexpr ov_binder L = ov_binder::listener, H = ov_binder::handler;
  const parse_row rows[] = {
      {"BIND listener 127.0.0.1 8080 98\n", 1, L, "127.0.0.1", 8080, 98},
      {"BIND handler ::1 443 99\nBIND listener * 80 13\n", 2, H, "::1", 443, 99},
      {"", 0, L, "", 0, 0},
      {"BIND listener 127.0.0.1 8080 98", 0, L, "", 0, 0},       // cut before its end of line
      {"BIND listener 127.0.0.1 0 98\n", 0, L, "", 0, 0},        // no port 0
      {"BIND listener 127.0.0.1 65536 98\n", 0, L, "", 0, 0},    // past the last port
      {"BIND listener 127.0.0.1 8080 0\n", 0, L, "", 0, 0},      // no error number
      {"BIND listener 127.0.0.1 8080 98 x\n", 0, L, "", 0, 0},   // trailing words
      {"LISTEN listener 127.0.0.1 8080 98\n", 0, L, "", 0, 0},   // another kind of line
      {"junk\nBIND handler 10.0.0.1 81 98\n", 1, H, "10.0.0.1", 81, 98},
      {"BIND listener 127.0.0.1 8080 98\r\n", 0, L, "", 0, 0},   // a control byte
      {"BIND 127.0.0.1 8080 98\n", 0, L, "", 0, 0},              // no process named
      {"BIND manager 127.0.0.1 8080 98\n", 0, L, "", 0, 0},      // a process that does not bind
      {"BIND listenerX 8080 98\n", 0, L, "", 0, 0},              // a longer word is not "listener"
      {"BIND handlers 8080 98\n", 0, L, "", 0, 0},
  };
  for (const parse_row &r : rows) {
    ov_bind_failure f[4];
    EXPECT_EQ(ovboot_parse_report(r.text, f, 4), r.count) << r.text;
    if (r.count > 0) {
      EXPECT_EQ(f[0].who, r.first_who) << r.text;
      EXPECT_EQ(f[0].addr, r.first_addr) << r.text;
      EXPECT_EQ(f[0].port, r.first_port) << r.text;
      EXPECT_EQ(f[0].err, r.first_err) << r.text;
    }
  }
}

TEST(BootReport, AnAddressLongerThanTheBoundIsRefused) {
  ov_bind_failure f[1];
  const std::string addr(OV_BOOT_REPORT_ADDR_MAX + 1, 'a');
  EXPECT_EQ(ovboot_parse_report("BIND listener " + addr + " 80 98\n", f, 1), 0);
  const std::string fits(OV_BOOT_REPORT_ADDR_MAX, 'a');
  EXPECT_EQ(ovboot_parse_report("BIND listener " + fits + " 80 98\n", f, 1), 1);
}

TEST(BootReport, ReadsAtMostTheLineBound) {
  std::string text;
  for (int i = 0; i < OV_BOOT_REPORT_MAX_LINES + 10; ++i) text += "BIND handler 127.0.0.1 80 98\n";
  ov_bind_failure f[OV_BOOT_REPORT_MAX_LINES + 10];
  EXPECT_EQ(ovboot_parse_report(text, f, OV_BOOT_REPORT_MAX_LINES + 10), OV_BOOT_REPORT_MAX_LINES);
}

TEST(BootReport, WhatTheBindersWriteTheBootToolReads) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ovboot_report_bind(fds[1], ov_binder::listener, "127.0.0.1", 8080, EADDRINUSE);
  ovboot_report_bind(fds[1], ov_binder::handler, "", 9090, EACCES);  // a port alone: every address
  ovboot_report_bind(-1, ov_binder::listener, "127.0.0.1", 1, 1);     // no report: nothing written
  close(fds[1]);
  char buf[256];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  ov_bind_failure f[4];
  ASSERT_EQ(ovboot_parse_report(std::string(buf, (size_t)n), f, 4), 2);
  EXPECT_EQ(f[0].who, ov_binder::listener);
  EXPECT_EQ(f[0].addr, "127.0.0.1");
  EXPECT_EQ(f[0].port, 8080);
  EXPECT_EQ(f[0].err, EADDRINUSE);
  EXPECT_EQ(f[1].who, ov_binder::handler);
  EXPECT_EQ(f[1].addr, "*");
  EXPECT_EQ(f[1].port, 9090);
}

TEST(BootReport, TheDescriptorIsTakenOnceAndOnlyWhenSound) {
  const struct {
    const char *value;
    int fd;
  } rows[] = {{"7", 7}, {"2", -1}, {"x", -1}, {"7x", -1}, {"", -1}, {"99999999", -1}};
  for (const auto &r : rows) {
    setenv(OV_BOOT_REPORT_ENV, r.value, 1);
    EXPECT_EQ(ovboot_report_take_fd(), r.fd) << r.value;
    EXPECT_EQ(std::getenv(OV_BOOT_REPORT_ENV), nullptr) << "the variable must not reach the listener's children";
  }
  EXPECT_EQ(ovboot_report_take_fd(), -1);
}

}  // namespace
