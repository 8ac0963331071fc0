// Accept-Encoding read as a list of codings with qualities: gzip is taken only when named whole
// with a quality above zero, or through "*" when it is not named.
#include <gtest/gtest.h>

#include "ovcoding.h"

namespace {

TEST(OvCoding, AcceptEncodingGzip) {
  struct Case {
    const char *value;
    int gzip;
  };
  const Case cases[] = {
      {"gzip", 1},
      {"GZip", 1},
      {"x-gzip", 1},
      {"deflate, gzip", 1},
      {"gzip, deflate, br", 1},
      {"  gzip  ;  q=0.5 ", 1},
      {"gzip;q=1", 1},
      {"gzip;q=1.000", 1},
      {"gzip;q=0.001", 1},
      {"gzip;Q=0.8", 1},
      {"gzip;level=9;q=0.3", 1},
      {"gzip;q=0", 0},
      {"gzip;q=0.000", 0},
      {"gzip ; q=0, deflate", 0},
      {"nogzip", 0},
      {"gzipped", 0},
      {"deflate;q=0.5, br", 0},
      {"identity", 0},
      {"", 0},
      {",,,", 0},
      {"gzip;q=2", 0},
      {"gzip;q=1.5", 0},
      {"gzip;q=0.1234", 0},
      {"gzip;q=abc", 0},
      {"gzip;q=", 0},
      {"*", 1},
      {"*;q=0", 0},
      {"*;q=0.5, gzip;q=0", 0},
      {"gzip;q=0, *", 0},
      {"identity;q=1, *;q=0.1", 1},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", 1},
      {"gzip;q=0, gzip;q=0.5", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(ov_accept_encoding_gzip(c.value), c.gzip) << "'" << c.value << "'";
  EXPECT_EQ(ov_accept_encoding_gzip(nullptr), 0);
}

}  // namespace
