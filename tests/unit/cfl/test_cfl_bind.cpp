// Binding over sources read by the real reader: record numbers, servers completed from their
// groups, every URI and EXT bound to its SERVICE (implicit ones with their flags), the binding
// messages, and the lookups the checks and the image writer use.
#include <string>
#include <vector>

#include "cfl_backend.h"
#include "test_cfl_bind_util.h"

namespace {

using cflbind::CflBindTest;

// Groups numbered htmlg 0, cgig 1, phpg 2, lbg 3, nolbg 4.
const char kServers[] =
    "*SVRGROUP\n"
    "htmlg\n"
    "    SvrType = HTML\n"
    "cgig\n"
    "    SvrType = CGI\n"
    "phpg\n"
    "    SvrType = PHP\n"
    "lbg\n"
    "    SvrType = CGI,\n"
    "    LBServers = \"cgi1\"\n"
    "nolbg\n"
    "    SvrType = CGI\n"
    "\n"
    "*SERVER\n"
    "html1\n"
    "    SvgName = htmlg\n"
    "cgi1\n"
    "    SvgName = cgig\n"
    "cgi2\n"
    "    SvgName = cgig\n"
    "php1\n"
    "    SvgName = phpg\n"
    "\n"
    "*SERVICE\n"
    "svc_cgi\n"
    "    SvrName = cgi2\n"
    "\n";

// Builds a *URI section with one record, u1, whose remaining keywords come from the caller. The
// comma after URI keeps the record open for them, so keywords must hold at least one "Key = value"
// pair and no trailing comma.
std::string uri_section(const std::string &keywords) {
  return "*URI\nu1\n    URI = \"/a/\",\n    " + keywords + "\n\n";
}

// One way of choosing a server and the SERVICE expected from it. In the table, flag 1 appears
// where the SERVICE is created from the URI, 256 is added when the server is picked by SvrType
// alone (256 + 1 = 257), and 1024 when LBSvgName names a group (1024 + 1 = 1025). Naming an
// existing SERVICE leaves 0. An svgno of -1 goes with workerthread, which belongs to no group.
struct uri_case {
  const char *keywords;
  int flags;
  const char *svc_name;
  const char *svrname;
  int svgno;
};

TEST_F(CflBindTest, EveryUriGetsItsServiceWithTheFlagsOfHowItWasChosen) {
  const uri_case cases[] = {
      // HTML is served by the worker threads even though an HTML server exists.
      {"SvrType = HTML", 257, "u1", "workerthread", -1},
      {"SvrType = CGI", 257, "u1", "cgi1", 1},
      {"SvrType = PHP", 257, "u1", "php1", 2},
      {"SvrType = CGI, SvrName = cgi2", 1, "u1", "cgi2", 1},
      {"SvrType = CGI, LBSvgName = lbg", 1025, "u1", "", 3},
      {"SvrType = CGI, SvcName = svc_cgi", 0, "svc_cgi", "cgi2", 1},
  };
  // Each case parses the whole configuration again, so record 0 of SEC_URI is u1 only because the
  // sections are emptied at the end of every pass.
  for (const uri_case &c : cases) {
    SCOPED_TRACE(c.keywords);
    parse(std::string(kServers) + uri_section(c.keywords));
    std::string out;
    ASSERT_EQ(bind(&out), 1) << out;
    const auto *u = rec<uri_config_s>(SEC_URI, 0);
    // This has to be an ASSERT: the checks below dereference svc, and a null one would crash the
    // run instead of failing the case.
    ASSERT_NE(u->svc, nullptr) << "a bound URI refers to its SERVICE";
    EXPECT_EQ(u->svc->flags, c.flags);
    EXPECT_STREQ(u->svc->name, c.svc_name);
    EXPECT_STREQ(u->svc->svrname, c.svrname);
    EXPECT_EQ(u->svc->svgno, c.svgno) << "the SERVICE's group is its server's (or the URI's LB group)";
    // Compares addresses, not contents: a private copy of the SERVICE with equal fields would fail
    // here.
    EXPECT_EQ(u->svc, named<svc_config_s>(SEC_SERVICE, c.svc_name)) << "the URI points into the SERVICE chain";
    // Frees the records that u points to, so u must not be used after this. The init that follows
    // gives the next parse empty sections, and without the pair a second u1 would join the first.
    cfl_free_sections();
    ASSERT_EQ(init_section(), 1);
  }
}

// A section appended to kServers that breaks one binding rule, and the message code that must open
// the output.
struct error_case {
  const char *extra;
  const char *code;
};

TEST_F(CflBindTest, AFailedBindingPrintsItsMessageAndStops) {
  // Each entry relies on facts in kServers. cgi1 sits in a CGI group, so asking for it with PHP
  // gives 00274, the same code as for a server that does not exist. lbg is CGI, so a PHP URI
  // clashes with it, while nolbg has the right type but no LBServers. No group is of type SSI, so
  // no default server can be found for it.
  const error_case cases[] = {
      {"*URI\nu1\n URI=\"/a\", SvrType=CGI, SvcName=svc_cgi, Redirect=\"http://x/\"\n", "[CFL-00269]"},
      {"*URI\nu1\n URI=\"/a\", SvrType=CGI, SvcName=nosuch\n", "[CFL-00270]"},
      {"*URI\nu1\n URI=\"/a\", SvrType=CGI, SvcName=svc_cgi, SvrName=cgi1\n", "[CFL-00271]"},
      {"*URI\nu1\n URI=\"/a\", SvrType=PHP, SvcName=svc_cgi\n", "[CFL-00272]"},
      {"*URI\nu1\n URI=\"/a\", SvrType=PHP, SvrName=cgi1\n", "[CFL-00274]"},
      {"*URI\nu1\n URI=\"/a\", SvrType=CGI, SvrName=nosuch\n", "[CFL-00274]"},
      {"*URI\nu1\n URI=\"/a\", SvrType=CGI, LBSvgName=nosuch\n", "[CFL-00015]"},
      {"*URI\nu1\n URI=\"/a\", SvrType=PHP, LBSvgName=lbg\n", "[CFL-05068]"},
      {"*URI\nu1\n URI=\"/a\", SvrType=CGI, LBSvgName=nolbg\n", "[CFL-05069]"},
      {"*URI\nu1\n URI=\"/a\", SvrType=SSI\n", "[CFL-00273]"},
      {"*EXT\nx\n SvcName=nosuch\n", "[CFL-00275]"},
      {"*EXT\nx\n SvcName=svc_cgi, SvrName=cgi1\n", "[CFL-00276]"},
      {"*EXT\nx\n SvcName=svc_cgi, SvrType=PHP\n", "[CFL-00277]"},
      {"*EXT\nx\n SvrName=cgi1, SvrType=PHP\n", "[CFL-00278]"},
      {"*EXT\nx\n SvrType=SSI\n", "[CFL-00279]"},
      {"*SERVER\nbad\n SvgName=nosuch\n", "[CFL-00015]"},
      {"*SERVER\nbad\n SvgName=phpg, SvrType=CGI\n", "[CFL-00014]"},
      {"*SERVICE\nbad\n SvrName=nosuch\n", "[CFL-00016]"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.extra);
    parse(std::string(kServers) + c.extra);
    std::string out;
    EXPECT_EQ(bind(&out), -1) << "the binding stops at its first failed check";
    // rfind with position 0 can match only at the very start, so this is a "starts with" test that
    // does not scan the rest of the text.
    EXPECT_EQ(out.rfind(c.code, 0), 0u) << "expected " << c.code << ", got: " << out;
    // The first newline must also be the last character, which rules out a second message. Empty
    // output would satisfy this too, as both sides become npos, so the prefix check above is what
    // proves that something was printed.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one message only: " << out;
    EXPECT_EQ(errsw, 1) << "a binding message fails the run";
    cfl_free_sections();
    ASSERT_EQ(init_section(), 1);
    // errsw is a global that outlives the case. Left at 1, it would let the next case pass its
    // errsw check without setting anything.
    errsw = 0;
  }
}

TEST_F(CflBindTest, MessagesNameTheServerTypesAndLines) {
  parse(std::string(kServers) + "*SERVER\nbad\n    SvgName = phpg,\n    SvrType = CGI\n");
  std::string out;
  ASSERT_EQ(bind(&out), -1);
  EXPECT_EQ(out,
            "[CFL-00014] SvrType (CGI) of SERVER (bad) at line 43 is different from SvrType (PHP) of SVRGROUP (phpg) "
            "at line 20.\n");
}

TEST_F(CflBindTest, ServersTakeTheirGroupsTypeAndNumber) {
  // A second *SVRGROUP section continues the count of the first: kServers uses 0 to 4, so zsvg
  // becomes 5. Servers are counted the same way across sections, html1 being 0 and php1 3.
  parse(std::string(kServers) + "*SVRGROUP\nzsvg\n SvrType = ZSV\n*SERVER\nz1\n SvgName = zsvg\n");
  ASSERT_EQ(bind(), 1);
  const auto *php1 = named<svr_config_s>(SEC_SERVER, "php1");
  EXPECT_EQ(php1->svrtype, 8) << "a SERVER without SvrType becomes its group's type";
  EXPECT_EQ(php1->svgno, 2);
  EXPECT_EQ(php1->no, 3);
  EXPECT_EQ(php1->svrcpc_type, 0);
  const auto *z1 = named<svr_config_s>(SEC_SERVER, "z1");
  EXPECT_EQ(z1->svgno, 5);
  EXPECT_EQ(named<svg_config_s>(SEC_SVRGROUP, "zsvg")->no, 5);
}

TEST_F(CflBindTest, ImplicitServicesAreNumberedAfterThoseOfTheSource) {
  parse(std::string(kServers) +
        "*URI\n"
        "a_rather_long_uri_name\n"
        "    URI = \"/a/\",\n"
        "    SvrType = CGI,\n"
        "    SvrName = cgi1\n"
        "u2\n"
        "    URI = \"/b/\",\n"
        "    SvrType = CGI,\n"
        "    SvrName = cgi1,\n"
        "    Priority = 7\n"
        "\n"
        "*SERVICE\n"
        "svc_wt\n"
        "    SvrName = workerthread\n");
  ASSERT_EQ(bind(), 1);
  // Source: svc_cgi 0, svc_wt 1; then u1's and u2's, then the default html EXT's.
  EXPECT_EQ(named<svc_config_s>(SEC_SERVICE, "svc_wt")->no, 1);
  // The *SERVICE section stands after *URI in this source, yet svc_wt keeps number 1 and the
  // implicit services start at 2. The records of the source are therefore numbered before any URI
  // adds its own at the end of the chain.
  const auto *s1 = rec<svc_config_s>(SEC_SERVICE, 2);
  EXPECT_STREQ(s1->name, "a_rather_long_u") << "an implicit SERVICE takes the first 15 characters";
  EXPECT_EQ(s1->no, 2);
  EXPECT_EQ(s1->flags, 1);
  const auto *s2 = rec<svc_config_s>(SEC_SERVICE, 3);
  EXPECT_STREQ(s2->name, "u2");
  EXPECT_EQ(s2->priority, 7) << "the SERVICE takes the URI's priority";
  EXPECT_EQ(rec<svc_config_s>(SEC_SERVICE, 4)->no, 4);
  EXPECT_EQ(named<svc_config_s>(SEC_SERVICE, "svc_wt")->svgno, -1) << "workerthread binds without a SERVER";
  EXPECT_EQ(named<svc_config_s>(SEC_SERVICE, "svc_cgi")->svgno, 1);
}

TEST_F(CflBindTest, AServerMarkedAbsentDoesNotBindAService) {
  parse(kServers);
  // The mark is set between parse and bind because the record exists only after parsing. cgi2
  // stays in the chain, but the binding treats it as missing and reports svc_cgi, which refers to
  // it.
  named<svr_config_s>(SEC_SERVER, "cgi2")->status = 0x20;
  std::string out;
  EXPECT_EQ(bind(&out), -1);
  EXPECT_EQ(out, "[CFL-00016] Cannot find SERVER (cgi2) referenced by SERVICE at line 39.\n");
}

TEST_F(CflBindTest, VhostNumbersCarryTheLastNodesNumber) {
  parse(
      "*NODE\nnode2\n    ShmKey = 0x9100,\n    OrvaneDir = \"/opt/o2\"\n\n"
      "*VHOST\nv0\n    HostName = \"a.example\"\nv1\n    HostName = \"b.example\"\n\n"
      "*SVRGROUP\ng\n    SvrType = HTML,\n    VhostName = \"v1,v0\"\n\n");
  ASSERT_EQ(bind(), 1);
  EXPECT_EQ(named<node_config_s>(SEC_NODE, "node2")->no, 1);
  // The node number fills the bits above the low 16 and the position among the VHOSTs the low
  // ones. With node2 as number 1, v0 is 1 * 65536 + 0 and v1 is 65537.
  EXPECT_EQ(named<vhost_config_s>(SEC_VHOST, "v0")->no, 65536);
  EXPECT_EQ(named<vhost_config_s>(SEC_VHOST, "v1")->no, 65537);
  const auto *g = named<svg_config_s>(SEC_SVRGROUP, "g");
  EXPECT_EQ(g->vhost_count, 2);
  // The group keeps the order of its own list, "v1,v0", and not the order of the *VHOST section.
  EXPECT_EQ(g->vhostno[0], 65537);
  EXPECT_EQ(g->vhostno[1], 65536);
}

TEST_F(CflBindTest, AnUnknownVhostNameFailsTheRunButNotTheBinding) {
  parse("*REVERSE_PROXY\nrp\n    PathPrefix = \"/p/\",\n    ServerPathPrefix = \"/\",\n"
        "    ServerAddress = \"127.0.0.1:8080\",\n    VhostName = \"nosuch\"\n\n");
  std::string out;
  // The return value alone does not tell success here: bind reports 1 while errsw is raised, so a
  // caller has to look at both.
  EXPECT_EQ(bind(&out), 1);
  EXPECT_NE(out.find("[CFL-00360]"), std::string::npos) << out;
  EXPECT_EQ(errsw, 1);
}

TEST_F(CflBindTest, MoreThan64VhostNamesStopTheBinding) {
  std::string vhosts = "*VHOST\n";
  // All 65 hosts are defined, so no name is unknown and only the count can stop the binding.
  for (int i = 0; i < 65; i++)
    vhosts += "v" + std::to_string(i) + "\n    HostName = \"h" + std::to_string(i) + ".example\"\n";
  // VhostName repeats and appends; 20 names per value keep each value short.
  std::string group = "*SVRGROUP\ng\n    SvrType = HTML";
  std::string chunk;
  for (int i = 0; i < 65; i++) {
    chunk += (chunk.empty() ? "" : ",") + std::string("v") + std::to_string(i);
    // Closes a value after names 19, 39 and 59 and after the last one, giving four VhostName
    // keywords with 20, 20, 20 and 5 names. The limit of 64 thus has to be applied to the sum over
    // the keywords, since no single value comes near it.
    if (i % 20 == 19 || i == 64) {
      group += ",\n    VhostName = \"" + chunk + "\"";
      chunk.clear();
    }
  }
  parse(vhosts + "\n" + group + "\n\n");
  std::string out;
  EXPECT_EQ(bind(&out), -1);
  // The expected text stops at "line=", so the line number itself is left unchecked.
  EXPECT_EQ(out.rfind("[CFL-00444] Too many VHOST names for SVRGROUP (g). The maximum number allowed is 64. Create "
                      "another SVRGROUP if necessary. line=",
                      0),
            0u)
      << out;
}

// ---------------------------------------------------------------------------------------------
// Lookups.

TEST_F(CflBindTest, ServerLookupsGoThroughTheGroup) {
  // There is no bind in this test, because a group named nosuch would make it fail. The servers
  // still lack the type binding would copy into them, so the lookups have to find it through
  // svgname.
  parse(std::string(kServers) + "*SERVER\norphan\n    SvgName = nosuch\nlate\n    SvgName = cgig\n");
  EXPECT_EQ(get_svrtype_by_svrname("php1"), 8);
  EXPECT_EQ(get_svrtype_by_svrname("orphan"), -1) << "a server whose group is missing has no type";
  EXPECT_EQ(get_svrtype_by_svrname("workerthread"), 1);
  EXPECT_EQ(get_svrtype_by_svrname("WorkerThread"), -1) << "names compare exactly";
  EXPECT_EQ(get_svrtype_by_svrname("nosuch"), -1);
  // cgi1 and cgi2 are both of type 2, and the first in source order is the default.
  EXPECT_EQ(get_dflt_svr_by_svrtype(2), named<svr_config_s>(SEC_SERVER, "cgi1"));
  EXPECT_EQ(get_dflt_svr_by_svrtype(16), nullptr);
  // The search ends at the server without a group, so "late" is never reached.
  named<svr_config_s>(SEC_SERVER, "cgi1")->svgname[0] = 'X';
  named<svr_config_s>(SEC_SERVER, "cgi2")->svgname[0] = 'X';
  EXPECT_EQ(get_dflt_svr_by_svrtype(2), nullptr);
}

TEST_F(CflBindTest, NumberAndNameLookups) {
  parse(std::string(kServers) + "*IPGROUP\nlan\n    IP = \"127.0.0.1\"\n");
  ASSERT_EQ(bind(), 1);
  EXPECT_EQ(get_svgno_by_svgname("phpg"), 2);
  EXPECT_EQ(get_svgno_by_svgname("PHPG"), -1);
  EXPECT_EQ(get_svgno_by_svrname("cgi2"), 1);
  EXPECT_EQ(get_svgno_by_svrname("nosuch"), -1);
  EXPECT_STREQ(get_svgname_by_svgno(3), "lbg");
  // A miss is reported by the kind of result: name lookups by number give an empty string, number
  // lookups give -1 and pointer lookups give nullptr.
  EXPECT_STREQ(get_svgname_by_svgno(99), "");
  EXPECT_STREQ(get_nodename_by_nodeno(0), "node1");
  EXPECT_STREQ(get_nodename_by_nodeno(1), "");
  EXPECT_EQ(get_nodeno_by_nodename("node1"), 0);
  EXPECT_EQ(get_node_by_nodeno(0), get_node_by_nodename("node1"));
  EXPECT_EQ(get_svg_by_svgno(4), get_svg_by_svgname("nolbg"));
  EXPECT_NE(get_ipgroupip_by_name("lan"), nullptr);
  EXPECT_STREQ(get_ipgroupip_by_name("lan"), "127.0.0.1");
  EXPECT_EQ(get_ipgroupip_by_name("wan"), nullptr);
  EXPECT_EQ(get_logno_by_name("none"), -1);
  EXPECT_EQ(get_svc_by_svcname("svc_cgi")->no, 0);
  // The result is the server's position among all servers, html1 0, cgi1 1, cgi2 2, and not its
  // position within group 1.
  EXPECT_EQ(get_shmsvri_by_svgno_svrname(1, "cgi2"), 2);
  EXPECT_EQ(get_shmsvri_by_svgno_svrname(2, "cgi2"), -1) << "the group must match too";
  // -2 stands for the worker threads and is distinct from the -1 of a miss, so callers cannot
  // treat every negative result as "not found".
  EXPECT_EQ(get_shmsvri_by_svgno_svrname(0, "workerthread"), -2);
}

TEST(CflBindLookup, ImageLookupsEndWithinTheirTables) {
  // These lookups work on arrays passed in by the caller, so the test needs neither the fixture
  // nor any parsed section.
  svr_info_t svrs[2]{};
  std::snprintf(svrs[0].name, sizeof svrs[0].name, "a");
  std::snprintf(svrs[1].name, sizeof svrs[1].name, "workerthread");
  EXPECT_EQ(get_svri_by_svrname("workerthread", svrs, 2), 1) << "a real server of that name wins";
  // With a count of 1 the second entry lies outside the table, so the name falls back to the -2 of
  // the worker threads.
  EXPECT_EQ(get_svri_by_svrname("workerthread", svrs, 1), -2);
  EXPECT_EQ(get_svri_by_svrname("b", svrs, 2), -1);

  // A table with no empty slot left: a lookup of a missing name still ends.
  svc_info_t slots[4]{};
  for (int i = 0; i < 4; i++) std::snprintf(slots[i].name, sizeof slots[i].name, "s%d", i);
  // The slots were filled by index and not through an insert, so s3 must be found wherever it lies
  // in the table.
  EXPECT_EQ(get_svci_by_svcname("s3", slots, 4), 3);
  EXPECT_EQ(get_svci_by_svcname("zz", slots, 4), -1);
}

TEST(CflBindLookup, HashTableSizes) {
  // The size is the smallest power of two above twice the count, and at least 64. A count of 31
  // needs more than 62 and gets 64, while 32 needs more than 64 and gets 128. Less than half of
  // the slots are therefore taken when the table holds that count.
  const struct {
    int count, size;
  } cases[] = {{0, 64}, {1, 64}, {31, 64}, {32, 128}, {63, 128}, {64, 256}, {127, 256}, {128, 512}, {65535, 131072}};
  for (const auto &c : cases) EXPECT_EQ(compute_hash_count(c.count), c.size) << "count " << c.count;
}

TEST_F(CflBindTest, HandlersOfTheOtherNodes) {
  parse("*NODE\nnode2\n    ShmKey = 0x9100,\n    OrvaneDir = \"/opt/o2\",\n    Kiv = 3\n\n");
  auto *d = rec<domain_config_s>(SEC_DOMAIN, 0);
  // The values are written straight into the parsed records, as the computation is tested here
  // without binding.
  d->nodecpc = 2;
  rec<node_config_s>(SEC_NODE, 0)->kiv = 5;
  // A node's own kiv is left out and the others' are multiplied by nodecpc: node 0 gets 3 * 2 = 6
  // from node2, and node 1 gets 5 * 2 = 10 from node1. A null domain gives 0.
  EXPECT_EQ(compute_true_nkivn_size(d, 0), 6);
  EXPECT_EQ(compute_true_nkivn_size(d, 1), 10);
  EXPECT_EQ(compute_true_nkivn_size(nullptr, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// Redirect targets of the bound URIs (the table the image writer builds).

TEST_F(CflBindTest, UrisRedirectingToTheSameTargetShareOneEntry) {
  // Entries are keyed by URL and numeric status together. "permanent" is read as 301, so r3 joins
  // r1 in entry 0, while r4 has the same URL with 302 and opens entry 2.
  parse(
      "*URI\n"
      "r1\n    URI = \"/a\",\n    SvrType = HTML,\n    Redirect = \"http://x.example/\",\n    RedirectStatus = \"301\"\n"
      "r2\n    URI = \"/b\",\n    SvrType = HTML,\n    Redirect = \"http://y.example/\",\n    RedirectStatus = \"302\"\n"
      "r3\n    URI = \"/c\",\n    SvrType = HTML,\n    Redirect = \"http://x.example/\",\n    RedirectStatus = \"permanent\"\n"
      "r4\n    URI = \"/d\",\n    SvrType = HTML,\n    Redirect = \"http://x.example/\",\n    RedirectStatus = \"302\"\n"
      "plain\n    URI = \"/e\",\n    SvrType = HTML\n");
  ASSERT_EQ(bind(), 1);
  // Starts at a value the table cannot have, so a count that was never written fails the check
  // below.
  int count = -1;
  redirect_info_t *table = get_redirect_from_uri(&count);
  // The caller owns the table and must release it with cfl_free. A failed ASSERT returns from the
  // test at once, so the release sits in a destructor that runs on that path too.
  struct release {
    redirect_info_t *p;
    ~release() { cfl_free(p); }
  } guard{table};
  ASSERT_EQ(count, 3) << "same URL with 301 and 302 are two entries; r1 and r3 share one";
  EXPECT_STREQ(table[0].url, "http://x.example/");
  EXPECT_EQ(table[0].status, 301);
  EXPECT_EQ(table[1].status, 302);
  EXPECT_EQ(table[2].status, 302);
  EXPECT_STREQ(table[2].url, "http://x.example/");
  // Building the table also writes each URI's entry index back into its record, with -1 for a URI
  // that has no Redirect.
  EXPECT_EQ(named<uri_config_s>(SEC_URI, "r1")->redirect_ind, 0);
  EXPECT_EQ(named<uri_config_s>(SEC_URI, "r3")->redirect_ind, 0);
  EXPECT_EQ(named<uri_config_s>(SEC_URI, "r2")->redirect_ind, 1);
  EXPECT_EQ(named<uri_config_s>(SEC_URI, "r4")->redirect_ind, 2);
  EXPECT_EQ(named<uri_config_s>(SEC_URI, "plain")->redirect_ind, -1);
}

}  // namespace
