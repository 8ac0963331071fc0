// A configuration source read by the real reader into the real keyword tables: the value kinds
// of the tables meet the lexer (octal numbers, quoted texts, repeated keywords, required ones),
// and every kind's records come out with their values.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "cfl_kw.h"
#include "test_cfl_parse_util.h"

namespace {

using cfltest::parse_out;

// Feeds configuration sources to the reader with the real keyword tables and checks three results:
// the text printed, the global errsw and the typed records hung on the global section table. The
// fixture starts the reader before a test and frees the records after it; between the two, parse
// runs a source and rec fetches a record to compare. Because the section table is shared state,
// the tests that parse several inputs in a loop repeat the free and the start themselves before
// each input.
class CflKwParse : public ::testing::Test {
 protected:
  void SetUp() override { cfltest::start_reader(); }
  void TearDown() override { cfl_free_sections(); }

  static parse_out parse(const std::string &src) { return cfltest::parse_text(src); }

  // Walks the section's list index steps from its head and returns null when the list is shorter.
  // The cast is unchecked, so the caller must pair T with the section, as node_config_s with
  // SEC_NODE.
  template <class T>
  static T *rec(int sec, int index = 0) {
    list_s *l = section[sec].head;
    for (int i = 0; i < index && l != nullptr; i++) l = l->next;
    return l != nullptr ? static_cast<T *>(l->secp) : nullptr;
  }
};

// Each keyword line ends with a comma except the last one of its subsection. The comma tells the
// reader that more keywords follow, so a line added at the end of a subsection also needs a comma
// put on the line before it.
const char kSource[] =
    "*DOMAIN\n"
    "dom1\n"
    "    MaxSvc = 100,\n"
    "    DomainID = 3\n"
    "\n"
    "*NODE\n"
    "node1\n"
    "    ShmKey = 0x9000,\n"
    "    OrvaneDir = \"/opt/orvane\",\n"
    "    IpcPerm = 0600,\n"
    "    Kiv = 4,\n"
    "    CacheEntry = 1000,\n"
    "    Listen = \"127.0.0.1:8080\",\n"
    "    Listen = \"127.0.0.1:8443\",\n"
    "    KeepAlive = N,\n"
    "    NodeType = proxy\n"
    "\n"
    "*SVRGROUP\n"
    "htmlg\n"
    "    SvrType = HTML\n"
    "\n"
    "*SERVER\n"
    "cgi1\n"
    "    SvgName = htmlg,\n"
    "    MinProc = 2,\n"
    "    Compression = \"text/html\",\n"
    "    Compression = \"text/css\",\n"
    "    Schedule = FA\n"
    "\n"
    "*SERVICE\n"
    "svc_1\n"
    "    SvrName = cgi1,\n"
    "    Priority = 10\n"
    "\n"
    "*ACCESS\n"
    "acc\n"
    "    MethodExcept = \"GET,POST\",\n"
    "    AllowIf = \"User-Agent ^curl\",\n"
    "    AllowIf = \"Referer example\"\n"
    "\n"
    "*SSL\n"
    "ssl1\n"
    "    CertificateFile = \"/c/a.pem\",\n"
    "    CertificateKeyFile = \"/c/a.key\",\n"
    "    Protocols = \"TLSv1.2\"\n"
    "\n"
    "*KIV_THREAD\n"
    "kt\n"
    "    WorkerThreads = 16\n";

TEST_F(CflKwParse, ASourceFillsTheRecordsOfEveryKindItNames) {
  parse_out p = parse(kSource);
  EXPECT_EQ(p.rc, 1);
  EXPECT_EQ(p.out, "") << "a valid source prints nothing";
  EXPECT_EQ(errsw, 0);

  auto *d = rec<domain_config_s>(SEC_DOMAIN);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "dom1");
  // The stored number is not the written one: MaxSvc = 100 comes out as 256, and in the node
  // record below CacheEntry = 1000 comes out as 1024. Both are rounded up on the way into the
  // record.
  EXPECT_EQ(d->maxsvc, 256);
  EXPECT_EQ(d->domain_id, 3);

  auto *n = rec<node_config_s>(SEC_NODE);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->shmkey, 0x9000);
  EXPECT_EQ(n->ipcperm, 0600) << "IpcPerm written 0600 is octal";
  // The source writes the directory without a final slash, and the reader adds one.
  EXPECT_STREQ(n->orvane_dir, "/opt/orvane/");
  EXPECT_EQ(n->kiv, 4);
  EXPECT_EQ(n->cache_entry, 1024);
  EXPECT_EQ(n->listen[0].port, 8080);
  EXPECT_EQ(n->listen[1].port, 8443) << "Listen may repeat";
  EXPECT_EQ(n->keepalive, 0);
  EXPECT_EQ(n->nodetype, 2);
  // The source has no host name keyword, so this value is filled in by the reader's side and not
  // by a line of the text.
  EXPECT_STREQ(n->hostname, "web1.example");

  auto *s = rec<svr_config_s>(SEC_SERVER);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->svgname, "htmlg");
  // Each Compression line takes the next entry, so the second line, text/css, is found at index 1.
  EXPECT_EQ(s->compression_entries, 2);
  EXPECT_STREQ(s->compression[1].mimetype, "text/css");
  EXPECT_EQ(s->schedule, 1);

  auto *c = rec<svc_config_s>(SEC_SERVICE);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name, "svc_1");
  EXPECT_EQ(c->priority, 10);

  auto *a = rec<access_config_s>(SEC_ACCESS);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->method, 0x18003ffc);
  EXPECT_EQ(a->allowif_count, 2) << "AllowIf may repeat";

  auto *l = rec<ssl_config_s>(SEC_SSL);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->protocols, 0x111100);
  EXPECT_STREQ(l->ssl_keylist[0].szFilePath, "/c/a.key");

  auto *k = rec<kiv_thread_config_s>(SEC_KIV_THREAD);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->worker_threads, 16);
}

// Without a leading zero the number is decimal. The limits 0600 and 0777 are 384 and 511, so
// decimal 600 lies above the upper one and is refused, although its digits look like a valid
// permission. The keyword stands on the fifth line of the source, hence line=5.
TEST_F(CflKwParse, IpcPermWrittenInDecimalFailsTheRun) {
  parse_out p = parse(
      "*NODE\n"
      "node1\n"
      "    ShmKey = 40000,\n"
      "    OrvaneDir = \"/opt/orvane\",\n"
      "    IpcPerm = 600\n");
  EXPECT_NE(p.out.find("[CFL-00148] IpcPerm (600) must be between 0600 and 0777 (inclusive). line=5"),
            std::string::npos)
      << p.out;
  EXPECT_EQ(errsw, 1);
  // The record survives the refusal and its field holds 0700, not the number that was refused.
  EXPECT_EQ(rec<node_config_s>(SEC_NODE)->ipcperm, 0700);
}

// Each subsection leaves out one required keyword, and both messages are expected from a single
// run: the first missing keyword must not stop the reader before it reaches the next section.
TEST_F(CflKwParse, RequiredKeywordsOfTheTablesAreChecked) {
  parse_out p = parse(
      "*KIV_THREAD\n"
      "kt\n"
      "    SendfileThreads = 2\n"
      "*NODE\n"
      "node1\n"
      "    OrvaneDir = \"/opt\"\n");
  EXPECT_NE(p.out.find("[CFL-00069] Required parameter WorkerThreads is missing in section KIV_THREAD."),
            std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("[CFL-00069] Required parameter ShmKey is missing in section NODE."), std::string::npos)
      << p.out;
}

// A table lookup that compared only the length of the shorter name would take InMemory_Count for
// InMemory, or RandomFilePerConnection for RandomFile. The shorter name comes first in LOGLEVEL
// and second in SSL, so a match that depends on the order of the lines fails in one of them.
TEST_F(CflKwParse, KeywordsThatShareAPrefixAreTold) {
  parse_out p = parse(
      "*LOGLEVEL\n"
      ".kiv\n"
      "    Level = INFO,\n"
      "    InMemory = Y,\n"
      "    InMemory_Count = 50\n"
      "*SSL\n"
      "s\n"
      "    CertificateFile = \"/a\",\n"
      "    CertificateKeyFile = \"/k\",\n"
      "    RandomFilePerConnection = \"/dev/urandom,32\",\n"
      "    RandomFile = \"/dev/random\"\n");
  EXPECT_EQ(p.out, "");
  auto *g = rec<loglevel_config_s>(SEC_LOGLEVEL);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->inmemory, 1);
  EXPECT_EQ(g->inmemory_count, 50);
  auto *s = rec<ssl_config_s>(SEC_SSL);
  ASSERT_NE(s, nullptr);
  // The quoted value is split at its comma: the part before it is the file, the part after it the
  // byte count, 32.
  EXPECT_STREQ(s->sRandomFilePC.szFile, "/dev/urandom");
  EXPECT_EQ(s->sRandomFilePC.nBytes, 32);
  EXPECT_STREQ(s->sRandomFile.szFile, "/dev/random");
}

// Numbers against the range of the field they go to: a 32-bit field takes INT_MIN..INT_MAX and
// nothing wider (the low word alone would be stored), a 64-bit field takes the whole 64-bit range,
// and each keyword's own limits still hold inside that.
struct range_case {
  const char *line;          // NODE keyword line
  const char *refused_with;  // message expected, or null when the value is stored
  // A pointer to member lets one loop compare different int fields. Refused rows set it to null,
  // and the loop goes on to the next row before it would be used.
  int node_config_s::*field;
  long long want;
};

TEST_F(CflKwParse, NumbersOutsideTheirFieldAreRefused) {
  // Many refused numbers are picked so that their low 32 bits would pass: 4294967298 is 2^32 + 2
  // and would be stored as Kiv 2, and 4294967356 would become a timeout of 60. The twenty-digit
  // NodePort gets the 64-bit limits in its message, because it fails before the width of the field
  // matters. LimitRequestBody is kept in two int halves, so 2^32 + 2 leaves 2 in the low one.
  const range_case cases[] = {
      {"Kiv = 4294967298", "[CFL-00627] Kiv (4294967298) is out of range. The value must be between -2147483648 "
                           "and 2147483647. line=5", nullptr, 0},
      {"Kiv = -4294967294", "[CFL-00627] Kiv (-4294967294) is out of range.", nullptr, 0},
      {"ShmKey = 4295004416", "[CFL-00627] ShmKey (4295004416) is out of range.", nullptr, 0},
      {"KeepAliveTimeout = 4294967356", "[CFL-00627] KeepAliveTimeout (4294967356) is out of range.", nullptr, 0},
      {"NodePort = 2147483647", nullptr, &node_config_s::nodeport, 2147483647},
      {"NodePort = 2147483648", "[CFL-00627] NodePort (2147483648) is out of range.", nullptr, 0},
      {"NodePort = -2147483648", nullptr, &node_config_s::nodeport, -2147483648LL},
      {"NodePort = -2147483649", "[CFL-00627] NodePort (-2147483649) is out of range.", nullptr, 0},
      {"NodePort = 0x7fffffff", nullptr, &node_config_s::nodeport, 2147483647},
      {"NodePort = 0xffffffff", "[CFL-00627] NodePort (0xffffffff) is out of range.", nullptr, 0},
      {"NodePort = 017777777777", nullptr, &node_config_s::nodeport, 2147483647},
      {"NodePort = 99999999999999999999", "[CFL-00627] NodePort (99999999999999999999) is out of range. The value "
                                          "must be between -9223372036854775808 and 9223372036854775807.", nullptr, 0},
      {"Kiv = 100", nullptr, &node_config_s::kiv, 100},
      {"Kiv = 101", "[CFL-00113] Kiv (101) must not exceed the maximum allowed value 100.", nullptr, 0},
      {"ShmKey = 262143", nullptr, &node_config_s::shmkey, 262143},
      {"ShmKey = 262144", "[CFL-00111] ShmKey (262144) must be at least 32768 and at most 262143.", nullptr, 0},
      {"KeepAliveTimeout = 2147483647", nullptr, &node_config_s::keepalive_timeout, 2147483647},
      {"LimitRequestBody = 4294967298", nullptr, &node_config_s::limit_reqbody_low, 2},
      {"LimitRequestBody = 9223372036854775807", nullptr, &node_config_s::limit_reqbody_high, 0x7fffffff},
      {"LimitRequestBody = 9223372036854775808", "[CFL-00627] LimitRequestBody (9223372036854775808) is out of "
                                                 "range.", nullptr, 0},
  };
  for (const range_case &c : cases) {
    SCOPED_TRACE(c.line);
    // SetUp ran only once for the whole table, so each row drops the records of the row before it
    // and starts the reader again; otherwise rec would not be looking at a fresh list.
    cfl_free_sections();
    cfltest::start_reader();
    const bool own_key = std::strncmp(c.line, "ShmKey", 6) == 0;
    parse_out p = parse(std::string("*NODE\nnode1\n") + (own_key ? "" : "    ShmKey = 0x9000,\n") + "    OrvaneDir = \"/opt/orvane\",\n    " +
                        c.line + "\n");
    auto *n = rec<node_config_s>(SEC_NODE);
    ASSERT_NE(n, nullptr);
    if (c.refused_with != nullptr) {
      EXPECT_NE(p.out.find(c.refused_with), std::string::npos) << p.out;
      EXPECT_EQ(errsw, 1) << "a refused value fails the run";
      continue;
    }
    // An accepted number must also be silent; checking the field alone would miss a value that was
    // stored and complained about.
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(n->*c.field, c.want);
  }
}

// An input that never ends (a device, a pipe that stays open) stops at the source limit instead of
// reading forever; a source of exactly the limit is still read.
TEST_F(CflKwParse, SourcePastTheSizeLimitIsRefused) {
  // The two sizes sit on either side of the limit: the first must return 1 without the size
  // message, the second, one byte longer, must return -1 with it.
  for (int64_t size : {CFL_SOURCE_MAX, CFL_SOURCE_MAX + 1}) {
    SCOPED_TRACE(size);
    cfl_free_sections();
    cfltest::start_reader();
    FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    // Extending the file does not move its read position, so the parse starts at byte 0 without a
    // rewind.
    ASSERT_EQ(ftruncate(fileno(fp), size), 0);  // zero bytes, as a read of /dev/zero gives
    std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(cfl_parse(fp), size > CFL_SOURCE_MAX ? -1 : 1); });
    std::fclose(fp);
    // The limit is spelled out in the expected text, 67108864 being 64 * 1024 * 1024, so a change
    // of CFL_SOURCE_MAX needs a change here too.
    const bool told = out.find("[CFL-00628] The configuration source is larger than 67108864 bytes.") !=
                      std::string::npos;
    EXPECT_EQ(told, size > CFL_SOURCE_MAX) << out;
  }
}

}  // namespace
