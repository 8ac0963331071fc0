// Configuration lookups over a small image built in the test: records by name and number, the
// service hash table, pattern lookups, the program path and argument vector of a server process,
// and the value checks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ovconfig.h"
#include "ovcfg_lookup.h"
#include "ovproc.h"
#include "ovshm_attach.h"
#include "test_ovshm_attach_image.h"
#include "test_ovlog_util.h"

namespace {

using ovtest::TestImage;

// Zero-fills the whole field before copying at most N-1 bytes, so the text always ends in a NUL
// and nothing of an earlier, longer value survives. Text that doesn't fit is cut. N comes from the
// array type, so a plain pointer doesn't compile here.
template <size_t N>
void set(char (&field)[N], const char *text) {
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 1);
}

// Copies the strings up to the terminating null, so the result stays valid after free_argv(). A
// null argv gives an empty vector.
std::vector<std::string> words(char **argv) {
  std::vector<std::string> out;
  for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) out.emplace_back(argv[i]);
  return out;
}

// A node of two nodes' domain with virtual hosts, groups, servers, an 8-slot service table, URI
// sections, TCP gateways and reverse proxies; _shmc points at it as after attaching.
class Lookup : public ::testing::Test {
 protected:
  TestImage image;
  // Holds the table pointers that build() returns. _shmc later gets a copy of the struct, and both
  // reach the same tables, which is why add_service() can write through v and the lookups see it.
  shm_config_t v{};

  void SetUp() override {
    // The counts go in before build(), which hands back the tables that the rest of SetUp fills.
    system_info_t &s = image.sys();
    s.node_count = 2;
    s.svc_alloc_count = 8;
    s.uri_count = 2;
    s.tcpgw_count = 3;
    s.reverse_proxy_group_count = 2;
    s.reverse_proxy_count = 3;
    image.domain().maxsvc = 8;
    node_info_t &n = image.node();
    n.vhost_count = 2;
    n.svg_count = 3;
    n.svr_count = 4;
    set(n.orvane_dir, "/opt/orvane/");
    set(n.appdir, "/srv/node-apps/");
    v = image.build();

    set(v.node_sysinfo[0].name, "alpha");
    set(v.node_sysinfo[1].name, "beta");
    // Numbers far away from the positions 0 and 1 let a test tell a lookup by number from a lookup
    // by index.
    v.vhost[0].no = 0x10000;
    set(v.vhost[0].name, "www");
    v.vhost[1].no = 0x10001;
    set(v.vhost[1].name, "shop");
    const char *groups[] = {"web", "apps", "cgis"};
    for (int i = 0; i < 3; ++i) {
      v.svg[i].no = i;
      set(v.svg[i].name, groups[i]);
    }
    set(v.svg[1].appdir, "/srv/group-apps/");
    // starti and endi are the first and last process index of a server, both inclusive.
    struct Svr {
      const char *name;
      int svgno, svrtype, starti, endi;
    };
    // The ranges follow on without gaps: 0-1, 2-4, 5 and 6-7. Process index 3 therefore belongs to
    // s2 at index 1, and 8 is the first index that belongs to no server.
    const Svr servers[] = {{"s1", 1, 256, 0, 1}, {"s2", 1, 256, 2, 4}, {"t1", 0, 256, 5, 5}, {"cgi1", 2, 2, 6, 7}};
    for (int i = 0; i < 4; ++i) {
      v.svr[i].no = i;
      set(v.svr[i].name, servers[i].name);
      v.svr[i].svgno = servers[i].svgno;
      v.svr[i].svrtype = servers[i].svrtype;
      v.svr[i].starti = servers[i].starti;
      v.svr[i].endi = servers[i].endi;
    }
    set(v.uri[0].name, "static");
    set(v.uri[1].name, "api");
    const char *gws[] = {"gw-a", "db", "gw-b"};
    for (int i = 0; i < 3; ++i) set(v.tcpgw[i].name, gws[i]);
    set(v.reverse_proxy_group[0].name, "pool-x");
    set(v.reverse_proxy_group[1].name, "pool-y");
    const char *rps[] = {"back1", "front", "back2"};
    for (int i = 0; i < 3; ++i) set(v.reverse_proxy[i].name, rps[i]);
    _shmc = v;
    // The mask is the table size less one, which picks a slot correctly because 8 is a power of
    // two.
    _svc_hash_mask = 7;
  }
  // Both are globals that outlive the fixture, so they are cleared to keep a later test from
  // reading this image or its mask.
  void TearDown() override {
    _shmc = shm_config_t{};
    _svc_hash_mask = 0;
  }
  // Places a service the way the image builder does: at its hash, probing onwards.
  int add_service(const char *name) {
    // Needs a free slot: the probe has no other end, so a ninth service would loop for ever.
    // Returns the slot used, which differs from the hash after a collision.
    int i = _svc_hash(name);
    while (v.svc[i].name[0] != '\0') i = (i + 1) % 8;
    set(v.svc[i].name, name);
    return i;
  }
};

// --- Hashes ---

TEST(Hashes, ElfHashModulo211) {
  struct Case {
    const char *text;
    int hash;
  };
  // For "ab" the hash is 97 * 16 + 98 = 1650, and 1650 mod 211 = 173. The two long texts carry
  // bits into the top four, which get folded back. The last text shows that bytes count as signed:
  // taking 0xe9 as 233 instead of -23 would give 125.
  const Case cases[] = {
      {"", 0}, {"a", 97}, {"ab", 173}, {"service-name-long", 135}, {"abcdefghijklmnop", 191}, {"\xe9t\xe9", 86},
  };
  for (const Case &c : cases) EXPECT_EQ(_hash2(c.text), c.hash) << '"' << c.text << '"';
}

TEST(Hashes, ServiceAndClientHashesSumSignedBytesUnderTheirMasks) {
  // The two hashes have separate masks, set here by hand because this test runs without the
  // fixture. With 1023, -23 becomes 1024 - 23 = 1001, so a negative sum still gives a valid slot.
  _svc_hash_mask = 1023;
  _clid_hash_mask = 15;
  EXPECT_EQ(_svc_hash(""), 0);
  EXPECT_EQ(_svc_hash("ab"), 195);
  EXPECT_EQ(_svc_hash("\xe9"), 1001) << "a byte above 127 counts as negative (-23)";
  // The sum is the same 195 as above; only the mask differs, which leaves 3.
  EXPECT_EQ(_clid_hash("ab"), 195 & 15);
  _svc_hash_mask = 0;
  _clid_hash_mask = 0;
}

// --- Service table ---

TEST_F(Lookup, CollidingServicesAreFoundByProbingAndAMissStopsAtAnEmptySlot) {
  // "ab", "ba" and "`c" all sum to 195, slot 3 of 8.
  ASSERT_EQ(add_service("ab"), 3);
  // 195 & 7 is 3, which "ab" already holds, so "ba" moves on to slot 4.
  ASSERT_EQ(add_service("ba"), 4);
  EXPECT_EQ(_find_svci_by_svc("ab"), 3);
  EXPECT_EQ(_find_svci_by_svc("ba"), 4) << "the second of a collision lies one slot further";
  EXPECT_EQ(_find_svci_by_svc("`c"), -1) << "same hash, stops at the first empty slot";
  // "zz" sums to 244 and starts at slot 4. It passes "ba" there and ends at the empty slot 5, so a
  // name that differs doesn't end the search.
  EXPECT_EQ(_find_svci_by_svc("zz"), -1);
  EXPECT_EQ(_get_free_svccount(), 6);
}

TEST_F(Lookup, ProbingWrapsFromTheLastSlotToTheFirst) {
  // "g" (103) and "o" (111) both hash to slot 7.
  ASSERT_EQ(add_service("g"), 7);
  // Slot 7 is taken, and (7 + 1) % 8 leads back to slot 0. The search has to wrap in the same way,
  // or it would run past the table.
  ASSERT_EQ(add_service("o"), 0);
  EXPECT_EQ(_find_svci_by_svc("o"), 0);
}

TEST_F(Lookup, AFullTableEndsTheSearchAfterOnePass) {
  const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  // The sums 97 to 104 map to slots 1 to 7 and then 0, so the eight names fill the table without a
  // collision.
  for (const char *n : names) add_service(n);
  EXPECT_EQ(_get_free_svccount(), 0);
  // No empty slot is left to stop the probe, so the end has to come from having visited the whole
  // table once.
  EXPECT_EQ(_find_svci_by_svc("zz"), -1) << "a miss in a full table must not probe for ever";
  EXPECT_EQ(_find_svci_by_svc("h"), _svc_hash("h"));
}

// --- Records by name or number ---

TEST_F(Lookup, RecordsByNameAndNumber) {
  EXPECT_STREQ(_get_nodename_by_nodeno(1), "beta");
  EXPECT_STREQ(_get_nodename_by_nodeno(-1), "UNKNOWN");
  EXPECT_STREQ(_get_nodename_by_nodeno(2), "UNKNOWN") << "node_count itself is out of range";

  EXPECT_STREQ(_get_vhostname_by_vhostno(0x10001), "shop") << "by the record's no, not its position";
  // 1 is a valid position in the table but no record's number, so the result is null and not
  // "shop".
  EXPECT_EQ(_get_vhostname_by_vhostno(1), nullptr);
  EXPECT_STREQ(_find_svgname_by_svgno(2), "cgis");
  EXPECT_EQ(_find_svgname_by_svgno(3), nullptr);

  struct Case {
    const char *what;
    int got, expected;
  };
  // The lookups run while this array is being filled; the loop below just compares. "shopping" and
  // "ap" check that neither a longer name nor a prefix matches. The rows with a group need both
  // the server name and the group to fit: t1 is in group 0, "web", and is not found in "apps".
  const Case cases[] = {
      {"svgno apps", _get_svgno_by_svgname("apps"), 1},  {"svgno none", _get_svgno_by_svgname("nope"), -1},
      {"svgi cgis", _get_svgi_by_svgname("cgis"), 2},    {"svgi case", _get_svgi_by_svgname("CGIS"), -1},
      {"vhosti shop", _get_vhosti_by_name("shop"), 1},   {"vhosti none", _get_vhosti_by_name("shopping"), -1},
      {"urii api", _get_urii_by_name("api"), 1},         {"urii none", _get_urii_by_name("ap"), -1},
      {"tcpgwi db", _get_tcpgwi_by_name("db"), 1},       {"tcpgwi null", _get_tcpgwi_by_name(nullptr), -1},
      {"svri t1", _get_svri_by_svrname("t1"), 2},        {"svri none", _get_svri_by_svrname("t2"), -1},
      {"spri 3", _find_svri_by_spri(3), 1},              {"spri 5", _find_svri_by_spri(5), 2},
      {"spri 8", _find_svri_by_spri(8), -1},             {"spri -1", _find_svri_by_spri(-1), -1},
      {"svr s2 in 1", _find_svri_by_svr_svgno("s2", 1), 1},
      {"svr s2 in 0", _find_svri_by_svr_svgno("s2", 0), -1},
      {"svr neg group", _find_svri_by_svr_svgno("t1", -1), -1},
      {"svr null", _find_svri_by_svr_svgno(nullptr, 0), -1},
      {"svr t1 in web", _find_svri_by_svr_svg("t1", "web"), 2},
      {"svr t1 in apps", _find_svri_by_svr_svg("t1", "apps"), -1},
      {"svr in no group", _find_svri_by_svr_svg("t1", "nope"), -1},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST_F(Lookup, WorkerThreadIsAPseudoServerUnlessOneHasThatName) {
  // -2 is kept apart from the -1 of a miss, so a caller can tell the pseudo server from an unknown
  // name.
  EXPECT_EQ(_get_svri_by_svrname("workerthread"), -2);
  EXPECT_EQ(_get_svri_by_svrname("WorkerThread"), -1) << "names compare exactly";
  set(_shmc.svr[3].name, "workerthread");
  // A configured server of that name takes precedence over the pseudo server and gives its real
  // index.
  EXPECT_EQ(_get_svri_by_svrname("workerthread"), 3);
}

TEST_F(Lookup, LookupsWithoutAnImageFindNothing) {
  // Clears the table pointers that SetUp stored, while the hash mask stays at 7. The lookups have
  // to notice the lack of an image themselves.
  _shmc = shm_config_t{};
  EXPECT_EQ(_find_svci_by_svc("ab"), -1);
  EXPECT_EQ(_get_svri_by_svrname("s1"), -1);
  EXPECT_STREQ(_get_nodename_by_nodeno(0), "UNKNOWN");
  EXPECT_EQ(_find_svri_by_svr_pattern("*", 0, nullptr), -1);
}

// --- Pattern lookups ---

TEST_F(Lookup, PatternLookupsHonourTheirStartIndex) {
  using Finder = int (*)(const char *, int, const char **);
  // The finders share one signature, so a single table can drive the four of them.
  struct Case {
    const char *what;
    Finder find;
    const char *pattern;
    int start, expected;
  };
  // start is the first index examined, not the one after it: "s*" from 1 still finds s2 at 1. A
  // negative start counts as 0, and a start equal to the table's count, such as 3 for the
  // gateways, finds nothing. "?1" from 1 passes s2 and stops at t1.
  const Case cases[] = {
      {"svr s* 0", _find_svri_by_svr_pattern, "s*", 0, 0},
      {"svr s* 1", _find_svri_by_svr_pattern, "s*", 1, 1},
      {"svr s* 2", _find_svri_by_svr_pattern, "s*", 2, -1},
      {"svr s* -5", _find_svri_by_svr_pattern, "s*", -5, 0},
      {"svr ?1 1", _find_svri_by_svr_pattern, "?1", 1, 2},
      {"tcpgw gw-* 0", _find_tcpgwi_by_tcpgw_pattern, "gw-*", 0, 0},
      {"tcpgw gw-* 1", _find_tcpgwi_by_tcpgw_pattern, "gw-*", 1, 2},
      {"tcpgw gw-* 3", _find_tcpgwi_by_tcpgw_pattern, "gw-*", 3, -1},
      {"rp back? 1", _find_rpi_by_rp_pattern, "back?", 1, 2},
      {"rp [f]* 0", _find_rpi_by_rp_pattern, "[f]*", 0, 1},
      {"rpg pool-* 1", _find_rpgi_by_rpg_pattern, "pool-*", 1, 1},
      {"rpg pool-* 2", _find_rpgi_by_rpg_pattern, "pool-*", 2, -1},
      {"rpg exact", _find_rpgi_by_rpg_pattern, "pool-x", 0, 0},
  };
  for (const Case &c : cases) {
    // Reset for each case, so that a name left by an earlier match can't hide a write made on a
    // miss.
    const char *name = nullptr;
    const int i = c.find(c.pattern, c.start, &name);
    EXPECT_EQ(i, c.expected) << c.what;
    if (c.expected < 0) {
      EXPECT_EQ(name, nullptr) << c.what << ": no name stored without a match";
    }
  }
}

TEST_F(Lookup, PatternLookupHandsBackTheNameInsideTheImage) {
  const char *name = nullptr;
  ASSERT_EQ(_find_svri_by_svr_pattern("c*", 0, &name), 3);
  // Compares addresses, not text: the caller gets a pointer into the table and must neither free
  // it nor use it once the image is gone.
  EXPECT_EQ(name, _shmc.svr[3].name);
  EXPECT_EQ(_find_rpi_by_rp_pattern("front", 0, nullptr), 1) << "the name output may be null";
}

TEST_F(Lookup, ServicePatternsVisitEverySlotEmptyOnesIncluded) {
  add_service("ab");  // slot 3
  add_service("ba");  // slot 4
  const char *name = nullptr;
  EXPECT_EQ(_find_svci_by_svc_pattern("*", 0, &name), 0) << "\"*\" matches the empty name of slot 0";
  EXPECT_EQ(_find_svci_by_svc_pattern("?a", 0, &name), 4);
  EXPECT_EQ(name, _shmc.svc[4].name);
  // "?*" asks for at least one character and so passes over the empty slots 0 to 2. Callers that
  // want real services need such a pattern instead of "*".
  EXPECT_EQ(_find_svci_by_svc_pattern("?*", 0, nullptr), 3);
  // Slots 5 to 7 are empty, and a pattern search doesn't wrap round to slot 3 as a lookup by hash
  // would.
  EXPECT_EQ(_find_svci_by_svc_pattern("?*", 5, nullptr), -1);
}

// --- Server processes ---

TEST(ExecName, ProgramOfTheTypeOrTheServersOwnName) {
  char exec[OV_EXECNAME_SIZE];
  // Type 2 has a fixed program and ignores the server's name, while type 256 uses the name itself.
  EXPECT_EQ(_get_execname_for_svr(2, "cgi1", exec), 1);
  EXPECT_STREQ(exec, "cravel");
  EXPECT_EQ(_get_execname_for_svr(256, "myapp", exec), 1);
  EXPECT_STREQ(exec, "myapp");
  // exec still holds "myapp" from the call above, so the empty string below proves that a failure
  // clears the buffer.
  EXPECT_EQ(_get_execname_for_svr(3, "x", exec), -1);
  EXPECT_STREQ(exec, "") << "an unknown type leaves the name empty";
}

TEST_F(Lookup, CgiServerRunsTheInstallationsProgramWithItsNameAndGroup) {
  char path[OV_EXEC_PATH_SIZE];
  const char *prog = nullptr;
  char **argv = nullptr;
  // Server index 3 is cgi1 and group index 2 is "cgis". The two blanks in the extra arguments
  // separate words without producing an empty one between them.
  ASSERT_EQ(_get_exec_path_argv(3, 2, path, "-x  extra", &prog, &argv), 1);
  EXPECT_STREQ(path, "/opt/orvane/bin/cravel");
  EXPECT_STREQ(prog, "cravel");
  EXPECT_EQ(words(argv), (std::vector<std::string>{"cravel", "-s", "cgi1", "-g", "2", "-x", "extra"}));
  // A successful call hands over an argv that the caller releases with free_argv(). That has to
  // happen before argv is used for the next call, or the first vector leaks.
  free_argv(argv);
}

TEST_F(Lookup, PrecedingCommandRunsFirstWithItsOwnWords) {
  // The commands are indexed by server, so entry 3 belongs to cgi1.
  preceding_command_info_t &pre = _shmc.preceding_command[3];
  set(pre.command[0], "/usr/bin/nice -n 5");
  pre.command_entries = 1;
  char path[OV_EXEC_PATH_SIZE];
  const char *prog = nullptr;
  char **argv = nullptr;
  // path is now the first word of the command, since that is what gets executed, while prog still
  // names the server's program. The server's own argument vector follows the command's words
  // unchanged.
  ASSERT_EQ(_get_exec_path_argv(3, 2, path, nullptr, &prog, &argv), 1);
  EXPECT_STREQ(path, "/usr/bin/nice");
  EXPECT_STREQ(prog, "cravel");
  EXPECT_EQ(words(argv),
            (std::vector<std::string>{"/usr/bin/nice", "-n", "5", "cravel", "-s", "cgi1", "-g", "2"}));
  free_argv(argv);

  set(pre.command[0], "/usr/bin/wrapper");
  // command_entries is still 1, and set() has wiped the longer text, so nothing of "-n 5" reaches
  // this vector.
  ASSERT_EQ(_get_exec_path_argv(3, 2, path, "-q", &prog, &argv), 1);
  EXPECT_STREQ(path, "/usr/bin/wrapper");
  EXPECT_EQ(words(argv), (std::vector<std::string>{"/usr/bin/wrapper", "cravel", "-s", "cgi1", "-g", "2", "-q"}));
  free_argv(argv);
}

TEST_F(Lookup, UserServersRunFromTheGroupsOrTheNodesApplicationDirectory) {
  char path[OV_EXEC_PATH_SIZE];
  const char *prog = nullptr;
  char **argv = nullptr;
  ASSERT_EQ(_get_exec_path_argv(0, 1, path, nullptr, &prog, &argv), 1);
  EXPECT_STREQ(path, "/srv/group-apps/s1");
  // Address comparison again: for a user server prog points at the name in the table rather than
  // at a copy.
  EXPECT_EQ(prog, _shmc.svr[0].name) << "the program is the server itself";
  EXPECT_EQ(words(argv), (std::vector<std::string>{"s1", "-s", "s1", "-g", "1"}));
  free_argv(argv);
  // Server t1 with group 0, for which SetUp sets no directory.
  ASSERT_EQ(_get_exec_path_argv(2, 0, path, nullptr, &prog, &argv), 1);
  EXPECT_STREQ(path, "/srv/node-apps/t1") << "a group without AppDir uses the node's";
  free_argv(argv);
}

TEST_F(Lookup, UnknownTypeOrServerGivesNoProgram) {
  char path[OV_EXEC_PATH_SIZE];
  const char *prog = nullptr;
  char **argv = nullptr;
  // Type 3 has no program. The change affects server 0 alone, so the group check below uses server
  // 1, whose type is still valid.
  _shmc.svr[0].svrtype = 3;
  EXPECT_EQ(_get_exec_path_argv(0, 1, path, nullptr, &prog, &argv), -1);
  EXPECT_EQ(_get_exec_path_argv(4, 1, path, nullptr, &prog, &argv), -1) << "server index past the table";
  EXPECT_EQ(_get_exec_path_argv(1, 3, path, nullptr, &prog, &argv), -1) << "group index past the table";
  // argv has been null from the start, so this shows that none of the three failures stored a
  // vector the caller would have to free.
  EXPECT_EQ(argv, nullptr);
}

TEST(SvrnameFromPath, LastComponentUpToItsFirstDot) {
  // path_after is the buffer after the call, because the function cuts the path in place at the
  // dot.
  struct Case {
    const char *path;
    int result;
    const char *name;
    const char *path_after;
  };
  // Both kinds of slash separate components, and the last one of either kind counts. The cut is at
  // the first dot: "myserver.exe.bak" gives "myserver". A component that is empty or starts with a
  // dot leaves no name, which gives -1 with the path untouched.
  const Case cases[] = {
      {"/opt/app/bin/myserver.exe.bak", 0, "myserver", "/opt/app/bin/myserver"},
      {"C:\\apps\\srv.bin", 0, "srv", "C:\\apps\\srv"},
      {"dir\\sub/name", 0, "name", "dir\\sub/name"},
      {"plain", 0, "plain", "plain"},
      {"", -1, "", ""},
      {"/a/b/", -1, "", "/a/b/"},
      {"/a/...", -1, "", "/a/..."},
      {"/a/.hidden", -1, "", "/a/.hidden"},
  };
  for (const Case &c : cases) {
    // The function writes into the path, so it gets a copy of the literal. A cut places a NUL
    // inside the string without changing its size, hence the comparison through c_str().
    std::string buf(c.path);
    char name[64] = "";
    EXPECT_EQ(_orvane_svrname_from_path(buf.data(), name), c.result) << c.path;
    EXPECT_STREQ(name, c.name) << c.path;
    EXPECT_STREQ(buf.c_str(), c.path_after) << c.path;
  }
}

// A signal handler writes this, and volatile sig_atomic_t is the type the language allows for
// that.
volatile sig_atomic_t usr1_count = 0;
void on_usr1(int) { usr1_count = usr1_count + 1; }

TEST(SignalBoot, OnlyARealProcessIsSignalled) {
  struct sigaction sa{}, old{};
  // The handler has to be in place before the first call, because the default action of SIGUSR1
  // would end the test program. The old action is put back at the end.
  sa.sa_handler = on_usr1;
  sigaction(SIGUSR1, &sa, &old);
  usr1_count = 0;
  EXPECT_EQ(_orvane_signal_boot((int)getpid()), 1);
  EXPECT_EQ(usr1_count, 1);
  // The result is 1 here too, so the return value doesn't tell whether a signal was sent; the
  // counter does.
  EXPECT_EQ(_orvane_signal_boot(0), 1);
  EXPECT_EQ(_orvane_signal_boot(-1), 1);
  EXPECT_EQ(usr1_count, 1) << "0 and -1 would signal the process group or every process";
  sigaction(SIGUSR1, &old, nullptr);
}

// --- Value checks ---

TEST(ValueChecks, Email) {
  struct Case {
    const char *email;
    int valid;
  };
  // The check is looser than mail syntax. The needed dot may stand before the @, as in "ab.cd@ef",
  // and a final dot passes. Two dots in a row are refused after the @ but not before it, and so is
  // a dot right behind the @.
  const Case cases[] = {
      {"ab@cd.ef", 1},     {"a@b.c", 0},          {"ab@.cd", 0},        {"ab@cd..ef", 0},
      {"ab.cd@ef", 1},     {"ab..cd@ef", 1},      {"abcd@ef", 0},       {"ab@cd@ef.gh", 0},
      {"@abcd.ef", 0},     {"ab cd@ef.gh", 0},    {"a-b_c@d.e", 1},     {"", 0},
      {nullptr, 0},        {"ab@cd.ef.", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(_valid_check_email(c.email), c.valid) << (c.email ? c.email : "(null)");
}

TEST(ValueChecks, Url) {
  struct Case {
    const char *url;
    int valid;
  };
  // The prefix is compared with case and has to be complete: "http:/a" lacks a slash. mailto and
  // news need just the colon. https is not among the accepted schemes.
  const Case cases[] = {
      {"http://a", 1}, {"ftp://a", 1},   {"telnet://h", 1}, {"mailto:x@y", 1}, {"news:comp", 1},
      {"https://a", 0}, {"HTTP://a", 0}, {"http:/a", 0},    {"", 0},           {nullptr, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(_valid_check_url(c.url), c.valid) << (c.url ? c.url : "(null)");
}

TEST(ValueChecks, RunsOfSlashesCollapse) {
  struct Case {
    const char *in, *out;
  };
  const Case cases[] = {
      {"//a///b/c//", "/a/b/c/"}, {"/a/b", "/a/b"}, {"////", "/"}, {"", ""}, {"a//b", "a/b"},
  };
  for (const Case &c : cases) {
    // The text can only shrink, so the work is done in place and the buffer needs no spare room.
    std::string buf(c.in);
    // The result is 1 whether or not anything was removed, even for an empty string.
    EXPECT_EQ(_remove_2slash(buf.data()), 1);
    EXPECT_STREQ(buf.c_str(), c.out) << c.in;
  }
}

TEST(PrintEnv, OneQuotedLinePerEntry) {
  // The null entry ends the list, as in environ; without it the printing would run past the array.
  const char *env[] = {"A=1", "PATH=/bin", nullptr};
  EXPECT_EQ(ovtest::capture_stdout([&] { _print_env(const_cast<char **>(env)); }),
            "env[0]=\"A=1\"\nenv[1]=\"PATH=/bin\"\n");
}

}  // namespace
