// The boot tool's lines for the start report: one line per address and process kind, naming the
// process that could not bind (the listener, or the handlers that bind the client ports
// themselves), with its own message code.
#include <gtest/gtest.h>

#include <string>

#include "stenk.h"

namespace {

struct report_row {
  const char *report;
  int failures;       // what stenk_print_bind_report returns
  const char *lines;  // the expected output
};

// The lines below end with the bind status.
static_assert(STENK_EXIT_BIND == 2);

TEST(StenkBindReport, NamesTheProcessThatFailed) {
  const report_row rows[] = {
      {"", 0, ""},
      {"BIND listener 127.0.0.1 8080 98\n", 1,
       "[BOOT-00036] The listener could not bind address 127.0.0.1 port 8080: Address already in use. The node runs "
       "without it and the listener tries again every 10 seconds; stenk ends with status 2.\n"},
      {"BIND handler 127.0.0.1 8080 98\n", 1,
       "[BOOT-00036] A handler could not bind address 127.0.0.1 port 8080: Address already in use. The node runs "
       "without it and the handler tries again every 10 seconds; stenk ends with status 2.\n"},
      // Every handler tries the client ports itself: one line for the address, with their number.
      {"BIND handler * 80 13\nBIND handler * 80 13\nBIND handler * 80 13\n", 3,
       "[BOOT-00036] 3 handlers could not bind address * port 80: Permission denied. The node runs without it and "
       "each of them tries again every 10 seconds; stenk ends with status 2.\n"},
      // With ReusePortFlag the listener still binds its own points: each kind is told apart.
      {"BIND handler 127.0.0.1 8080 98\nBIND listener 127.0.0.1 9000 98\nBIND handler 127.0.0.1 8080 98\n", 3,
       "[BOOT-00036] 2 handlers could not bind address 127.0.0.1 port 8080: Address already in use. The node runs "
       "without it and each of them tries again every 10 seconds; stenk ends with status 2.\n"
       "[BOOT-00036] The listener could not bind address 127.0.0.1 port 9000: Address already in use. The node runs "
       "without it and the listener tries again every 10 seconds; stenk ends with status 2.\n"},
      // A line that names no binding process is no failure.
      {"BIND 127.0.0.1 8080 98\n", 0, ""},
  };
  for (const report_row &r : rows) {
    testing::internal::CaptureStdout();
    const int got = stenk_print_bind_report(r.report);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, r.failures) << r.report;
    EXPECT_EQ(out, r.lines) << r.report;
  }
}

}  // namespace
