// Socket-address values and subnets: text forms, IPv4 against IPv4-mapped IPv6, "addr:port"
// splitting and allow/deny subnet matching.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "ovsockaddr.h"

namespace {

// Builds a record from numeric text, with family 0 so that the text itself decides between IPv4
// and IPv6. An empty text gives an unspecified record that holds just the port. The check is an
// EXPECT because ASSERT cannot be used in a function that returns a value.
ov_sockaddr_t numeric(const char *text, int port = 0) {
  ov_sockaddr_t sa;
  EXPECT_EQ(ov_sockaddr_info_get_numeric(&sa, text, 0, port), 0) << "numeric address " << text;
  return sa;
}

// The word is in network byte order, as s_addr holds it: the bytes in memory are the octets from
// left to right. inet_ntop supplies a text that does not depend on the code under test.
std::string v4_text(uint32_t word) {
  char buf[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = word;
  return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

// Takes the 16 address bytes as four words in memory order, the form in which ov_ipsubnet_t keeps
// networks and masks.
std::string v6_text(const uint32_t words[4]) {
  char buf[INET6_ADDRSTRLEN];
  in6_addr a;
  std::memcpy(a.s6_addr, words, 16);
  return inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

// ---------------------------------------------------------------------------------------------
// Text form

struct ToStringCase {
  const char *addr;  // numeric text
  int port;
  bool resolve;  // rewrite addrstr with the numeric text first
  const char *expect;
};
// GoogleTest finds PrintTo through the namespace of the parameter type, so it has to stay beside
// the struct. Without it a failed case would be shown as raw bytes.
void PrintTo(const ToStringCase &c, std::ostream *os) { *os << c.addr << " port " << c.port; }

class SockaddrToString : public testing::TestWithParam<ToStringCase> {};

// Each case is printed twice, into a buffer of the caller and, with a null pointer, into the
// module's own buffer. Both ways must give the same text.
TEST_P(SockaddrToString, PrintsAddressAndPort) {
  const ToStringCase &c = GetParam();
  ov_sockaddr_t sa = numeric(c.addr, c.port);
  if (c.resolve) {
    ASSERT_NE(ov_sockaddr_resolve_addrstr(&sa), nullptr);
  }
  char buf[OV_SOCKADDR_STRLEN];
  EXPECT_STREQ(ov_sockaddr_to_string(&sa, buf), c.expect) << "text form of " << c.addr << " port " << c.port;
  EXPECT_STREQ(ov_sockaddr_to_string(&sa, nullptr), c.expect) << "text form in the module buffer";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SockaddrToString,
    testing::Values(ToStringCase{"192.0.2.1", 80, false, "192.0.2.1:80"},
                    ToStringCase{"::ffff:192.0.2.1", 80, true, "192.0.2.1:80"},
                    ToStringCase{"::ffff:192.0.2.1", 80, false, "::ffff:192.0.2.1:80"},  // mapped: never bracketed
                    ToStringCase{"2001:db8::1", 80, false, "[2001:db8::1]:80"},
                    ToStringCase{"2001:0db8:0::1", 443, true, "[2001:db8::1]:443"},
                    ToStringCase{"192.0.2.1", 0, false, "192.0.2.1"},
                    ToStringCase{"2001:db8::1", 0, false, "2001:db8::1"},
                    ToStringCase{"2001:db8::1", -1, false, "2001:db8::1"},
                    ToStringCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, false,
                                 "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
                    ToStringCase{"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 65535, false,
                                 "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535"},
                    // No TCP port has more than 16 bits: the address alone, never a longer text.
                    ToStringCase{"2001:db8::1", 65536, false, "2001:db8::1"},
                    ToStringCase{"192.0.2.1", 2147483647, false, "192.0.2.1"},
                    ToStringCase{"", 8080, false, "8080"},  // unspecified with a port
                    ToStringCase{"", 0, false, ""}));

TEST(SockaddrToString, EmptyRecordLeavesBufferUntouched) {
  ov_sockaddr_t sa{};
  char buf[OV_SOCKADDR_STRLEN];
  std::memset(buf, 'x', sizeof buf);
  // The returned empty string cannot be the caller's buffer, because the next check finds that
  // buffer unchanged. Callers must use the return value and not rely on what they passed in.
  EXPECT_STREQ(ov_sockaddr_to_string(&sa, buf), "");
  EXPECT_EQ(buf[0], 'x') << "an empty address must not write the caller's buffer";
}

TEST(SockaddrToString, OtherFamilyPrintsPortOnly) {
  ov_sockaddr_t sa{};
  // Only the family and port count here. The path put into addrstr below must not show up in the
  // result, as this family has no address text to print.
  ov_sockaddr_vars_set(&sa, AF_UNIX, 7);
  std::strcpy(sa.addrstr, "/tmp/sock");
  EXPECT_STREQ(ov_sockaddr_to_string(&sa, nullptr), "7");
}

TEST(SockaddrToString, LongestTextFitsTheDocumentedRoom) {
  ov_sockaddr_t sa = numeric("2001:db8::1", 65535);
  // The family stays IPv6, so brackets are still added, while the stored text is stretched to 95
  // characters. The longest result is 1 + 95 + 1 + 1 + 5 = 103 characters, and the terminator
  // makes it 104.
  std::memset(sa.addrstr, 'a', 95);
  sa.addrstr[95] = '\0';
  // The 8 extra bytes are a guard zone. They are filled with 'z' so that a write past the
  // documented size changes the first of them.
  char buf[OV_SOCKADDR_STRLEN + 8];
  std::memset(buf, 'z', sizeof buf);
  const char *text = ov_sockaddr_to_string(&sa, buf);
  EXPECT_EQ(std::strlen(text), 103u) << "95-character address in brackets, colon and five-digit port";
  EXPECT_EQ(std::string(text, 3), "[aa");
  // The opening bracket is at 0 and the address fills 1 to 95, so the closing bracket is at 96 and
  // the seven characters from there are the end of the text.
  EXPECT_EQ(std::string(text + 96, 7), "]:65535");
  EXPECT_EQ(buf[OV_SOCKADDR_STRLEN], 'z') << "text form wrote past its 104 bytes";
}

// ---------------------------------------------------------------------------------------------
// Construction

struct NumericCase {
  const char *text;
  int family;  // asked for
  int rc;
  int expect_family;
  const char *expect_addrstr;
};
void PrintTo(const NumericCase &c, std::ostream *os) {
  *os << "'" << (c.text ? c.text : "(null)") << "' family " << c.family;
}

class SockaddrNumeric : public testing::TestWithParam<NumericCase> {};

TEST_P(SockaddrNumeric, ParsesOnlyNumericTexts) {
  const NumericCase &c = GetParam();
  ov_sockaddr_t sa;
  // The record starts as garbage, so each field checked below must have been written by the call
  // and cannot pass by being zero already.
  std::memset(&sa, 0x5a, sizeof sa);
  ASSERT_EQ(ov_sockaddr_info_get_numeric(&sa, c.text, c.family, 8080), c.rc)
      << "numeric construction of '" << (c.text ? c.text : "(null)") << "' family " << c.family;
  // For a refused text only the return code is checked. The content of the record after a failure
  // is left open here.
  if (c.rc != 0) return;
  EXPECT_EQ(sa.family, c.expect_family);
  EXPECT_EQ(sa.port, 8080);
  EXPECT_STREQ(sa.addrstr, c.expect_addrstr);
  if (c.expect_family == AF_INET) {
    EXPECT_EQ(sa.sa.sin.sin_family, AF_INET);
    EXPECT_EQ(sa.sa.sin.sin_port, htons(8080)) << "socket address carries the port in network order";
  } else if (c.expect_family == AF_INET6) {
    EXPECT_EQ(sa.sa.sin6.sin6_family, AF_INET6);
    EXPECT_EQ(sa.sa.sin6.sin6_port, htons(8080));
  } else {
    // The comparison covers the whole record, unused address bytes included, so the call has to
    // clear the record and not just set the family and port.
    ov_sockaddr_t zero{};
    zero.port = 8080;
    EXPECT_EQ(std::memcmp(&sa, &zero, sizeof sa), 0) << "unspecified address holds nothing but the port";
  }
}

// An empty or null text with a family asked for gives that family's wildcard, while an empty text
// with family 0 gives the unspecified record. IPv4-mapped text stays AF_INET6 at this point.
// Brackets belong to the "address:port" form and are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SockaddrNumeric,
    testing::Values(NumericCase{"fe80::1", 0, 0, AF_INET6, "fe80::1"},
                    NumericCase{"example", 0, -1, 0, ""},
                    NumericCase{"localhost", 0, -1, 0, ""},  // never resolves names
                    NumericCase{"192.0.2.7", 0, 0, AF_INET, "192.0.2.7"},
                    NumericCase{"::ffff:192.0.2.7", 0, 0, AF_INET6, "::ffff:192.0.2.7"},
                    NumericCase{"192.0.2.7", AF_INET, 0, AF_INET, "192.0.2.7"},
                    NumericCase{"192.0.2.7", AF_INET6, -1, 0, ""},
                    NumericCase{"::1", AF_INET, -1, 0, ""},
                    NumericCase{"::1", AF_INET6, 0, AF_INET6, "::1"},
                    NumericCase{"", AF_INET, 0, AF_INET, "0.0.0.0"},
                    NumericCase{nullptr, AF_INET, 0, AF_INET, "0.0.0.0"},
                    NumericCase{"", AF_INET6, 0, AF_INET6, "::"},
                    NumericCase{"", 0, 0, 0, ""},
                    NumericCase{"192.0.2.7", AF_UNIX, -1, 0, ""},
                    NumericCase{"192.0.2.256", 0, -1, 0, ""},
                    NumericCase{"[::1]", 0, -1, 0, ""}));

TEST(SockaddrNumeric, TooLongTextIsRefused) {
  std::string text(120, '1');
  ov_sockaddr_t sa;
  EXPECT_EQ(ov_sockaddr_info_get_numeric(&sa, text.c_str(), 0, 1), -1);
}

TEST(SockaddrInfoGet, LocalhostKeepsItsName) {
  ov_sockaddr_t sa;
  ASSERT_EQ(ov_sockaddr_info_get(&sa, "localhost", 0, 8080), 0) << "resolving localhost";
  EXPECT_STREQ(sa.addrstr, "localhost");
  // Which family localhost gives depends on the machine's resolver setup, so both are accepted,
  // and the checks that follow hold for either one.
  EXPECT_TRUE(sa.family == AF_INET || sa.family == AF_INET6);
  EXPECT_EQ(ov_sockaddr_is_loopback(&sa), 1) << "localhost resolves to a loopback address";
  // The record keeps the name it was asked for, so the text form shows localhost and not the
  // number behind it.
  EXPECT_STREQ(ov_sockaddr_to_string(&sa, nullptr), "localhost:8080");
}

TEST(SockaddrInfoGet, FamilyIsHonoured) {
  ov_sockaddr_t sa;
  ASSERT_EQ(ov_sockaddr_info_get(&sa, "127.0.0.1", AF_INET, 80), 0);
  EXPECT_EQ(sa.family, AF_INET);
  EXPECT_EQ(sa.sa.sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(sa.sa.sin.sin_port, htons(80));
  // The family is a strict demand: IPv4 text is not turned into an IPv4-mapped IPv6 address to
  // satisfy it.
  EXPECT_EQ(ov_sockaddr_info_get(&sa, "127.0.0.1", AF_INET6, 80), -1) << "IPv4 text asked as IPv6";
  ASSERT_EQ(ov_sockaddr_info_get(&sa, "::1", 0, 80), 0);
  EXPECT_EQ(sa.family, AF_INET6);
  EXPECT_STREQ(sa.addrstr, "::1");
}

TEST(SockaddrInfoGet, EmptyHostGivesWildcardOrUnspecified) {
  ov_sockaddr_t sa;
  ASSERT_EQ(ov_sockaddr_info_get(&sa, "", AF_INET, 81), 0);
  EXPECT_EQ(sa.family, AF_INET);
  EXPECT_STREQ(sa.addrstr, "0.0.0.0");
  EXPECT_EQ(ov_sockaddr_is_unspecified(&sa), 1);

  ASSERT_EQ(ov_sockaddr_info_get(&sa, nullptr, AF_INET6, 82), 0);
  EXPECT_EQ(sa.family, AF_INET6);
  EXPECT_STREQ(sa.addrstr, "::");
  EXPECT_EQ(sa.port, 82);

  // The record was used above, so it is filled with 0x33 first. Only a call that clears all of it
  // can match the zeroed record with port 83.
  std::memset(&sa, 0x33, sizeof sa);
  ASSERT_EQ(ov_sockaddr_info_get(&sa, "", 0, 83), 0);
  ov_sockaddr_t expect{};
  expect.port = 83;
  EXPECT_EQ(std::memcmp(&sa, &expect, sizeof sa), 0) << "empty host, any family: only the port is set";

  EXPECT_EQ(ov_sockaddr_info_get(&sa, "", AF_UNIX, 84), -1);
}

TEST(SockaddrInfoGet, UnknownHostFails) {
  ov_sockaddr_t sa;
  // The top-level name "invalid" is reserved and never resolves, so the failure does not depend on
  // the network the test runs in.
  EXPECT_EQ(ov_sockaddr_info_get(&sa, "no-such-host.invalid", 0, 80), -1);
}

TEST(SockaddrVarsSet, MirrorsFamilyAndPortIntoSocketAddress) {
  ov_sockaddr_t sa{};
  EXPECT_EQ(ov_sockaddr_vars_set(&sa, AF_INET6, 4433), 0);
  EXPECT_EQ(sa.family, AF_INET6);
  EXPECT_EQ(sa.port, 4433);
  EXPECT_EQ(sa.sa.sin6.sin6_family, AF_INET6);
  // The record holds the port in host order and the socket address in network order: 4433 is
  // 0x1151, stored as the bytes 11 51. The two have to be set together or they would disagree.
  EXPECT_EQ(sa.sa.sin6.sin6_port, htons(4433));
  ov_sockaddr_t other{};
  ov_sockaddr_vars_set(&other, AF_UNIX, 5);
  EXPECT_EQ(other.family, AF_UNIX);
  EXPECT_EQ(other.sa.sin.sin_family, 0) << "other families leave the socket address alone";
}

// ---------------------------------------------------------------------------------------------
// Numeric text

struct ResolveCase {
  const char *addr;
  const char *expect;  // null: no text
};
void PrintTo(const ResolveCase &c, std::ostream *os) { *os << "'" << c.addr << "'"; }

class SockaddrResolve : public testing::TestWithParam<ResolveCase> {};

TEST_P(SockaddrResolve, WritesNumericText) {
  const ResolveCase &c = GetParam();
  ov_sockaddr_t sa = numeric(c.addr);
  // The stale text proves that the result is derived from the binary address and not from what
  // addrstr held before.
  std::strcpy(sa.addrstr, "old");
  char *text = ov_sockaddr_resolve_addrstr(&sa);
  if (c.expect == nullptr) {
    EXPECT_EQ(text, nullptr) << "no numeric text for " << c.addr;
  } else {
    // On success the return value is the record's own addrstr, so the text lives as long as the
    // record and changes with the next write to it.
    ASSERT_EQ(text, sa.addrstr);
    EXPECT_STREQ(text, c.expect);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SockaddrResolve,
                         testing::Values(ResolveCase{"192.0.2.1", "192.0.2.1"},
                                         ResolveCase{"::ffff:192.0.2.1", "192.0.2.1"},
                                         ResolveCase{"2001:0DB8:0000::0001", "2001:db8::1"},
                                         ResolveCase{"::", "::"},
                                         ResolveCase{"", nullptr}));  // family 0

// Every value of every byte, each byte in turn and the others at their widest, plain and
// IPv4-mapped: the text must be the system's, with no leading zeros and nothing left of a
// longer text that was there before.
TEST(SockaddrResolve, Ipv4TextIsTheSystemsForEveryByteValue) {
  // This makes 4 * 256 * 3 = 3072 addresses, each tried plain and mapped. With pos 1, v 5 and rest
  // 255, for example, the address is 255.5.255.255.
  for (int pos = 0; pos < 4; ++pos) {
    for (int v = 0; v < 256; ++v) {
      for (int rest : {0, 7, 255}) {
        unsigned char b[4] = {static_cast<unsigned char>(rest), static_cast<unsigned char>(rest),
                              static_cast<unsigned char>(rest), static_cast<unsigned char>(rest)};
        b[pos] = static_cast<unsigned char>(v);
        uint32_t word;
        // Copying the bytes keeps them in network order on any machine, so word can go straight
        // into s_addr.
        std::memcpy(&word, b, 4);
        const std::string want = v4_text(word);
        ov_sockaddr_t sa{};
        ov_sockaddr_vars_set(&sa, AF_INET, 80);
        sa.sa.sin.sin_addr.s_addr = word;
        // The last byte stays zero from the initialisation, so the field is still a valid string.
        // The 'x' characters would show up behind the new text if its terminator were missing.
        std::memset(sa.addrstr, 'x', sizeof sa.addrstr - 1);
        ASSERT_STREQ(ov_sockaddr_resolve_addrstr(&sa), want.c_str()) << "IPv4 " << want;
        ov_sockaddr_t m = numeric(("::ffff:" + want).c_str());
        // This text is longer than any IPv4 text, so leftovers from it would be seen in the
        // comparison.
        std::strcpy(m.addrstr, "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff");
        ASSERT_STREQ(ov_sockaddr_resolve_addrstr(&m), want.c_str()) << "IPv4-mapped " << want;
      }
    }
  }
}

TEST(SockaddrResolve, NameIsReplacedByNumber) {
  ov_sockaddr_t sa;
  ASSERT_EQ(ov_sockaddr_info_get(&sa, "localhost", AF_INET, 1), 0);
  ASSERT_NE(ov_sockaddr_resolve_addrstr(&sa), nullptr);
  EXPECT_STREQ(sa.addrstr, "127.0.0.1");
}

// ---------------------------------------------------------------------------------------------
// Equality, hash, classification

struct EqualCase {
  const char *a;
  int aport;
  const char *b;
  int bport;
  int equal;
};
void PrintTo(const EqualCase &c, std::ostream *os) { *os << "'" << c.a << "' vs '" << c.b << "'"; }

class SockaddrEqual : public testing::TestWithParam<EqualCase> {};

// Each pair is compared both ways round, since an IPv4 address against a mapped one puts the
// mapped side first in one call and second in the other.
TEST_P(SockaddrEqual, ComparesAddressesNotPorts) {
  const EqualCase &c = GetParam();
  ov_sockaddr_t a = numeric(c.a, c.aport);
  ov_sockaddr_t b = numeric(c.b, c.bport);
  EXPECT_EQ(ov_sockaddr_equal(&a, &b), c.equal) << c.a << " against " << c.b;
  EXPECT_EQ(ov_sockaddr_equal(&b, &a), c.equal) << c.b << " against " << c.a << " (reversed)";
}

INSTANTIATE_TEST_SUITE_P(Table, SockaddrEqual,
                         testing::Values(EqualCase{"192.0.2.1", 80, "::ffff:192.0.2.1", 80, 1},
                                         EqualCase{"192.0.2.1", 80, "192.0.2.1", 8080, 1},
                                         EqualCase{"192.0.2.1", 0, "192.0.2.2", 0, 0},
                                         EqualCase{"192.0.2.1", 0, "::ffff:192.0.2.2", 0, 0},
                                         EqualCase{"192.0.2.1", 0, "::c000:201", 0, 0},  // IPv4-compatible, not mapped
                                         EqualCase{"2001:db8::1", 1, "2001:db8:0::1", 2, 1},
                                         EqualCase{"2001:db8::1", 1, "2001:db8::2", 1, 0},
                                         EqualCase{"", 80, "", 80, 0}));  // unspecified is never equal

TEST(SockaddrEqual, OtherFamiliesAreNeverEqual) {
  ov_sockaddr_t a{};
  ov_sockaddr_vars_set(&a, AF_UNIX, 1);
  // Even an exact copy of the record is not equal, so a caller cannot use this function to compare
  // records of other families.
  ov_sockaddr_t b = a;
  EXPECT_EQ(ov_sockaddr_equal(&a, &b), 0);
}

TEST(SockaddrHash, IsAddressWordOrWrappingSum) {
  ov_sockaddr_t v4 = numeric("192.0.2.1");
  // inet_addr also returns the word in network byte order, so the hash is the stored address word
  // without a byte swap.
  EXPECT_EQ(ov_sockaddr_hashcode(&v4), inet_addr("192.0.2.1"));

  // Two words of all ones force an overflow: 0xffffffff + 0xffffffff wraps to 0xfffffffe. On a
  // little-endian machine the last word is 0x05000000, which brings the sum to 0x04fffffe.
  ov_sockaddr_t v6 = numeric("ffff:ffff:ffff:ffff::5");
  uint32_t w[4];
  std::memcpy(w, v6.sa.sin6.sin6_addr.s6_addr, 16);
  uint32_t sum = w[0] + w[1] + w[2] + w[3];
  EXPECT_EQ(ov_sockaddr_hashcode(&v6), sum) << "IPv6 hash is the 32-bit wrapping sum of the four words";

  ov_sockaddr_t none = numeric("", 80);
  EXPECT_EQ(ov_sockaddr_hashcode(&none), 0u);
}

struct ClassCase {
  const char *addr;
  int unspecified;
  int loopback;
};
void PrintTo(const ClassCase &c, std::ostream *os) { *os << "'" << c.addr << "'"; }

class SockaddrClass : public testing::TestWithParam<ClassCase> {};

// The two properties are checked side by side for every address, so a change to one test cannot
// start to claim addresses of the other.
TEST_P(SockaddrClass, UnspecifiedAndLoopback) {
  const ClassCase &c = GetParam();
  ov_sockaddr_t sa = numeric(c.addr, 1);
  EXPECT_EQ(ov_sockaddr_is_unspecified(&sa), c.unspecified) << "unspecified test of '" << c.addr << "'";
  EXPECT_EQ(ov_sockaddr_is_loopback(&sa), c.loopback) << "loopback test of '" << c.addr << "'";
}

INSTANTIATE_TEST_SUITE_P(Table, SockaddrClass,
                         testing::Values(ClassCase{"", 1, 0}, ClassCase{"0.0.0.0", 1, 0}, ClassCase{"::", 1, 0},
                                         ClassCase{"127.0.0.1", 0, 1}, ClassCase{"::1", 0, 1},
                                         ClassCase{"::ffff:127.0.0.1", 0, 1},
                                         ClassCase{"127.0.0.2", 0, 0},  // only the one well-known address
                                         ClassCase{"::ffff:127.0.0.2", 0, 0}, ClassCase{"192.0.2.1", 0, 0},
                                         ClassCase{"::ffff:0.0.0.0", 0, 0}));

// ---------------------------------------------------------------------------------------------
// Addresses of a connected socket

TEST(SockaddrSocket, ReadsLocalAndPeerAddresses) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide. getsockname below
  // then puts the chosen port into sin for the connect and the comparisons.
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr *>(&sin), &len), 0);
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes the connection from the listen queue, so no accept call or second thread
  // is needed.
  ASSERT_EQ(connect(cfd, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);

  ov_sockaddr_t peer{};
  // The call fills only the binary address, family and port. A caller who wants the text has to
  // run ov_sockaddr_resolve_addrstr afterwards.
  std::strcpy(peer.addrstr, "kept");
  ASSERT_EQ(ov_sockaddr_getpeername(&peer, cfd), 0);
  EXPECT_EQ(peer.family, AF_INET);
  EXPECT_EQ(peer.port, ntohs(sin.sin_port)) << "peer port in host order";
  EXPECT_EQ(ov_sockaddr_is_loopback(&peer), 1);
  EXPECT_STREQ(peer.addrstr, "kept") << "getpeername leaves the text alone";

  ov_sockaddr_t local{};
  ASSERT_EQ(ov_sockaddr_getsockname(&local, lfd), 0);
  EXPECT_EQ(local.port, ntohs(sin.sin_port));
  // The client's peer is the listener's own address, so both calls have to describe the same
  // endpoint.
  EXPECT_EQ(ov_sockaddr_equal(&local, &peer), 1);

  ov_sockaddr_t none{};
  EXPECT_EQ(ov_sockaddr_getpeername(&none, lfd), -1) << "a listening socket has no peer";
  EXPECT_EQ(ov_sockaddr_getsockname(&none, -1), -1);
  close(cfd);
  close(lfd);
}

TEST(SockaddrSocket, UnixSocketIsRefused) {
  int sv[2];
  // A socket pair is connected, so both system calls succeed on it. The -1 therefore comes from
  // the address family and not from a missing peer.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ov_sockaddr_t sa{};
  EXPECT_EQ(ov_sockaddr_getsockname(&sa, sv[0]), -1);
  EXPECT_EQ(ov_sockaddr_getpeername(&sa, sv[0]), -1);
  EXPECT_EQ(sa.family, 0) << "a refused family leaves the record";
  close(sv[0]);
  close(sv[1]);
}

// ---------------------------------------------------------------------------------------------
// "address:port"

struct SplitCase {
  const char *text;
  bool with_scope;
  // Also tells the kind of address: 0 for a name or a lone port, 2 for IPv4, 10 for IPv6 and -1
  // for a refused text. On Linux, 2 and 10 are AF_INET and AF_INET6.
  int rc;
  const char *addr;
  const char *scope;
  int port;
};
void PrintTo(const SplitCase &c, std::ostream *os) {
  *os << "'" << c.text << "'" << (c.with_scope ? "" : " without scope output");
}

class ParseAddrPort : public testing::TestWithParam<SplitCase> {};

// The outputs start with junk and port 12345, so an output that is left unwritten on success fails
// the comparison. A text without a port has to give -1, which keeps it apart from an explicit port
// 0.
TEST_P(ParseAddrPort, SplitsAddressScopeAndPort) {
  const SplitCase &c = GetParam();
  char addr[96];
  char scope[16];
  int port = 12345;
  std::memset(addr, 'x', sizeof addr);
  std::memset(scope, 'x', sizeof scope);
  // A null scope pointer means that the caller cannot take a scope. A text that carries one is
  // then refused and not silently shortened.
  int rc = ov_parse_addr_port(addr, c.with_scope ? scope : nullptr, &port, c.text);
  ASSERT_EQ(rc, c.rc) << "split of '" << c.text << "'";
  if (rc < 0) return;
  EXPECT_STREQ(addr, c.addr) << "address of '" << c.text << "'";
  if (c.with_scope) {
    EXPECT_STREQ(scope, c.scope) << "scope of '" << c.text << "'";
  }
  EXPECT_EQ(port, c.port) << "port of '" << c.text << "'";
}

// The table stores plain char pointers, so these strings must be objects that live as long as the
// test run. A temporary string would leave dangling pointers. 95 characters plus the terminator
// just fill the 96-byte address buffer, and 96 do not fit.
const std::string k95(95, 'h');
const std::string k96(96, 'h');
const std::string k95_port = k95 + ":80";
const std::string k96_port = k96 + ":80";

// Digits alone are a port, but digits after other characters need a colon before them. "host:" has
// no digits, so its colon stays in the address. Unbracketed "::1" splits at its last colon into
// ":" and port 1. The scope buffer has 16 bytes, so 15 letters fit and 16 are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseAddrPort,
    testing::Values(SplitCase{"8080", true, 0, "", "", 8080},
                    SplitCase{"0", true, 0, "", "", 0},
                    SplitCase{"65535", true, 0, "", "", 65535},
                    SplitCase{"65536", true, -1, "", "", 0},
                    SplitCase{"99999999999999999999", true, -1, "", "", 0},
                    SplitCase{"", true, 0, "", "", 0},
                    SplitCase{"host:99999", true, -1, "", "", 0},
                    SplitCase{"host:65535", true, 0, "host", "", 65535},
                    SplitCase{"1.2.3.4", true, 2, "1.2.3.4", "", -1},
                    SplitCase{"1.2.3.4:80", true, 2, "1.2.3.4", "", 80},
                    SplitCase{"example.com:8080", true, 0, "example.com", "", 8080},
                    SplitCase{"host", true, 0, "host", "", -1},
                    SplitCase{"host:", true, 0, "host:", "", -1},
                    SplitCase{"a1", true, 0, "a1", "", -1},  // digits not after ':' are no port
                    SplitCase{"[fe80::1%eth0]:443", true, 10, "fe80::1", "eth0", 443},
                    SplitCase{"[fe80::1%eth0]:443", false, -1, "", "", 0},  // scope needs an output
                    SplitCase{"[fe80::1%]:443", true, -1, "", "", 0},
                    SplitCase{"[fe80::1%abcdefghijklmno]:1", true, 10, "fe80::1", "abcdefghijklmno", 1},
                    SplitCase{"[fe80::1%abcdefghijklmnop]:1", true, -1, "", "", 0},
                    SplitCase{"[::1]:8080", false, 10, "::1", "", 8080},
                    SplitCase{"[::1]", true, 10, "::1", "", -1},
                    SplitCase{"[::1]x", true, -1, "", "", 0},
                    SplitCase{"[::1", true, -1, "", "", 0},
                    SplitCase{"[::1]]:80", true, -1, "", "", 0},
                    SplitCase{"[]:80", true, -1, "", "", 0},
                    SplitCase{"[1.2.3.4]:80", true, -1, "", "", 0},
                    SplitCase{":80", true, -1, "", "", 0},
                    SplitCase{"::1", true, 0, ":", "", 1},  // unbracketed IPv6 is not recognised
                    SplitCase{k95.c_str(), true, 0, k95.c_str(), "", -1},
                    SplitCase{k95_port.c_str(), true, 0, k95.c_str(), "", 80},
                    SplitCase{k96.c_str(), true, -1, "", "", 0},
                    SplitCase{k96_port.c_str(), true, -1, "", "", 0}));

TEST(ParseAddrPort, FailureLeavesOutputsEmpty) {
  char addr[96];
  char scope[16];
  int port = 7;
  // The scope part is well formed and the address is not, so the scope must be cleared even if it
  // was split off before the address was checked. The buffers are not initialised, hence the empty
  // strings can only come from the call.
  EXPECT_EQ(ov_parse_addr_port(addr, scope, &port, "[fe80::zz%eth0]:80"), -1);
  EXPECT_STREQ(addr, "") << "a failed IPv6 parse clears the address";
  EXPECT_STREQ(scope, "") << "a failed IPv6 parse clears the scope";
}

// ---------------------------------------------------------------------------------------------
// Subnets

struct SubnetCase {
  const char *addr;
  const char *mask;
  int rc;
  int family;
  const char *sub;   // network address as text
  const char *mask_text;  // IPv4: dotted word 0; IPv6: the four mask words as an address
};
void PrintTo(const SubnetCase &c, std::ostream *os) {
  *os << "'" << c.addr << "' mask '" << (c.mask ? c.mask : "(null)") << "'";
}

class IpsubnetCreate : public testing::TestWithParam<SubnetCase> {};

// For a good case the network and mask are compared as text. For a refused one the record is used
// all the same, to show that a caller who ignores the return code lets nobody in.
TEST_P(IpsubnetCreate, BuildsMaskedNetwork) {
  const SubnetCase &c = GetParam();
  ov_ipsubnet_t s;
  ASSERT_EQ(ov_ipsubnet_create(&s, c.addr, c.mask), c.rc)
      << "subnet '" << c.addr << "' mask '" << (c.mask ? c.mask : "(null)") << "'";
  if (c.rc != 0) {
    ov_sockaddr_t client;  // the address itself where it is one, else some IPv4 client
    // Using the case's own address gives the client most likely to match by mistake. Texts such as
    // "256" or "host.example" are not addresses, so a fixed IPv4 client takes their place.
    if (ov_sockaddr_info_get_numeric(&client, c.addr, 0, 1) < 0) client = numeric("10.0.0.1");
    EXPECT_EQ(ov_ipsubnet_test(&s, &client), 0) << "a refused subnet must match no client";
    return;
  }
  ASSERT_EQ(s.family, c.family);
  if (c.family == AF_INET) {
    EXPECT_EQ(v4_text(s.sub[0]), c.sub);
    EXPECT_EQ(v4_text(s.mask[0]), c.mask_text);
  } else {
    EXPECT_EQ(v6_text(s.sub), c.sub);
    EXPECT_EQ(v6_text(s.mask), c.mask_text);
  }
  // No network bit may lie outside the mask, or a masked client could never equal the network. The
  // loop covers all four words for IPv4 as well, so the unused ones must be written too.
  for (int w = 0; w < 4; ++w) EXPECT_EQ(s.sub[w] & s.mask[w], s.sub[w]) << "network word " << w << " is masked";
}

INSTANTIATE_TEST_SUITE_P(
    Table, IpsubnetCreate,
    testing::Values(SubnetCase{"10.1", nullptr, 0, AF_INET, "10.1.0.0", "255.255.0.0"},
                    SubnetCase{"10", nullptr, 0, AF_INET, "10.0.0.0", "255.0.0.0"},
                    SubnetCase{"10.", "", 0, AF_INET, "10.0.0.0", "255.0.0.0"},
                    SubnetCase{"192.168", "", 0, AF_INET, "192.168.0.0", "255.255.0.0"},
                    SubnetCase{"10.1.2", nullptr, 0, AF_INET, "10.1.2.0", "255.255.255.0"},
                    SubnetCase{"1.2.3.4.", nullptr, 0, AF_INET, "1.2.3.4", "255.255.255.255"},
                    SubnetCase{"", nullptr, 0, AF_INET, "0.0.0.0", "0.0.0.0"},
                    SubnetCase{"10.1.2.3", nullptr, 0, AF_INET, "10.1.2.3", "255.255.255.255"},
                    SubnetCase{"10.1.2.3", "16", 0, AF_INET, "10.1.0.0", "255.255.0.0"},
                    SubnetCase{"10.1.2.3", "255.255.255.0", 0, AF_INET, "10.1.2.0", "255.255.255.0"},
                    SubnetCase{"10.1.2.3", "32", 0, AF_INET, "10.1.2.3", "255.255.255.255"},
                    SubnetCase{"10.1.2.3", "1", 0, AF_INET, "0.0.0.0", "128.0.0.0"},
                    SubnetCase{"2001:db8::", "32", 0, AF_INET6, "2001:db8::", "ffff:ffff::"},
                    SubnetCase{"2001:db8:abcd::", "33", 0, AF_INET6, "2001:db8:8000::", "ffff:ffff:8000::"},
                    SubnetCase{"2001:db8::1", nullptr, 0, AF_INET6, "2001:db8::1",
                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
                    SubnetCase{"2001:db8::1", "128", 0, AF_INET6, "2001:db8::1",
                               "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
                    SubnetCase{"2001:db8::1:2", "96", 0, AF_INET6, "2001:db8::", "ffff:ffff:ffff:ffff:ffff:ffff::"},
                    SubnetCase{"::ffff:10.0.0.0", nullptr, -1, 0, "", ""},
                    SubnetCase{"10.0.0.0", "0", -1, 0, "", ""},
                    SubnetCase{"10.0.0.0", "33", -1, 0, "", ""},
                    SubnetCase{"10.0.0.0", "abc", -1, 0, "", ""},
                    SubnetCase{"10.0.0.0", "16x", -1, 0, "", ""},
                    SubnetCase{"2001:db8::", "129", -1, 0, "", ""},
                    SubnetCase{"2001:db8::", "255.255.0.0", -1, 0, "", ""},  // dotted mask needs IPv4
                    SubnetCase{"10.1", "16", -1, 0, "", ""},                 // partial form only without mask
                    SubnetCase{"1.2.3.4.5", nullptr, -1, 0, "", ""},
                    SubnetCase{"256", nullptr, -1, 0, "", ""},
                    SubnetCase{"10.a", nullptr, -1, 0, "", ""},
                    SubnetCase{"10..1", nullptr, -1, 0, "", ""},
                    SubnetCase{".10", nullptr, -1, 0, "", ""},
                    SubnetCase{"0010.0000.0001", nullptr, 0, AF_INET, "10.0.1.0", "255.255.255.0"},
                    SubnetCase{"0010.0000.000001", nullptr, -1, 0, "", ""},  // 16 characters
                    SubnetCase{"host.example", nullptr, -1, 0, "", ""}));

struct SubnetTestCase {
  const char *net;
  const char *mask;
  const char *client;
  int inside;
};
void PrintTo(const SubnetTestCase &c, std::ostream *os) {
  *os << c.client << " in '" << c.net << "' mask '" << (c.mask ? c.mask : "(null)") << "'";
}

class IpsubnetTest : public testing::TestWithParam<SubnetTestCase> {};

// The client gets a port that is not 0, which must have no effect on the match.
TEST_P(IpsubnetTest, MatchesClientAddress) {
  const SubnetTestCase &c = GetParam();
  ov_ipsubnet_t s;
  ASSERT_EQ(ov_ipsubnet_create(&s, c.net, c.mask), 0);
  ov_sockaddr_t client = numeric(c.client, 40000);
  EXPECT_EQ(ov_ipsubnet_test(&s, &client), c.inside)
      << c.client << " in " << c.net << "/" << (c.mask ? c.mask : "");
}

INSTANTIATE_TEST_SUITE_P(Table, IpsubnetTest,
                         testing::Values(SubnetTestCase{"10.1", nullptr, "10.1.200.3", 1},
                                         SubnetTestCase{"10.1", nullptr, "10.2.0.1", 0},
                                         SubnetTestCase{"2001:db8::", "32", "2001:db8:1::5", 1},
                                         SubnetTestCase{"2001:db8::", "32", "2001:db9::5", 0},
                                         SubnetTestCase{"2001:db8::", "32", "32.1.13.184", 0},  // IPv4 never in IPv6
                                         SubnetTestCase{"10.0.0.0", "8", "::ffff:10.2.3.4", 1},
                                         SubnetTestCase{"10.0.0.0", "8", "::ffff:11.2.3.4", 0},
                                         SubnetTestCase{"10.0.0.0", "8", "::a02:304", 0},  // not mapped
                                         SubnetTestCase{"10.0.0.0", "8", "a00::", 0},
                                         SubnetTestCase{"", nullptr, "203.0.113.9", 1},
                                         SubnetTestCase{"", nullptr, "2001:db8::1", 0},
                                         SubnetTestCase{"192.0.2.0", "255.255.255.128", "192.0.2.127", 1},
                                         SubnetTestCase{"192.0.2.0", "255.255.255.128", "192.0.2.128", 0},
                                         SubnetTestCase{"::1", nullptr, "::1", 1},
                                         SubnetTestCase{"::1", nullptr, "127.0.0.1", 0}));

TEST(IpsubnetCreate, NullTextIsRefused) {
  ov_ipsubnet_t s;
  // Null and empty text differ here: an empty text is the network of all IPv4 clients, so treating
  // a missing setting the same way would open the list to everyone.
  EXPECT_EQ(ov_ipsubnet_create(&s, nullptr, nullptr), -1) << "a missing address must not match every client";
}

TEST(IpsubnetTest, UnspecifiedClientIsNeverInside) {
  ov_ipsubnet_t s;
  ASSERT_EQ(ov_ipsubnet_create(&s, "", nullptr), 0);
  ov_sockaddr_t none{};
  EXPECT_EQ(ov_ipsubnet_test(&s, &none), 0);
}

}  // namespace
