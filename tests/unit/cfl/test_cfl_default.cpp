// Entries the compiler adds: default EXT entries only for server types that exist, the implicit
// SERVICE of every EXT with its exact flags, and the default system log of a NODE without SysLog.
#include <string>
#include <vector>

#include "test_cfl_bind_util.h"
#include "test_ovlog_util.h"

namespace {

using cflbind::CflBindTest;

// Writes one group per server: {"CGI", "cgi2"} becomes group g_cgi2 with SvrType = CGI and server
// cgi2 with SvgName = g_cgi2. Both sections grow in the same pass, so a group's zero-based
// position is that of its pair, which ExtServiceChoices relies on when it expects svgno 1. Server
// names must differ, because the group names are derived from them.
std::string servers(const std::vector<std::pair<const char *, const char *>> &type_and_server) {
  std::string groups = "*SVRGROUP\n";
  std::string svrs = "*SERVER\n";
  for (const auto &[type, server] : type_and_server) {
    groups += std::string("g_") + server + "\n    SvrType = " + type + "\n";
    svrs += std::string(server) + "\n    SvgName = g_" + server + "\n";
  }
  return groups + "\n" + svrs + "\n";
}

// Walks the EXT list from its head, so a comparison covers the order of the entries as well as
// their presence. Call it after bind() to see the added entries too.
std::vector<std::string> ext_names() {
  std::vector<std::string> out;
  for (list_s *l = section[SEC_EXT].head; l != nullptr; l = l->next)
    out.push_back(static_cast<ext_config_s *>(l->secp)->name);
  return out;
}

TEST_F(CflBindTest, DefaultExtEntriesOnlyForServerTypesThatExist) {
  parse(servers({{"CGI", "cgi1"}, {"PHP", "php1"}}));
  ASSERT_EQ(bind(), 1);
  EXPECT_EQ(ext_names(), (std::vector<std::string>{"@html", "@cgi", "@php"}))
      << "html always; no shtml without an SSI server";

  struct expect_row {
    const char *name, *extension;
    int svrtype;
    int svc_flags;
    const char *svrname;
  };
  // The flags share 0x101 and differ in one bit per type: 259 is 0x103, so html adds 0x2, while
  // cgi adds 0x4 and php 0x10. No server here has type HTML, yet the html row still names one,
  // workerthread.
  const expect_row rows[] = {
      {"@html", "html", 1, 259, "workerthread"},
      {"@cgi", "cgi", 2, 0x105, "cgi1"},
      {"@php", "php", 8, 0x111, "php1"},
  };
  for (const expect_row &r : rows) {
    SCOPED_TRACE(r.name);
    const auto *e = named<ext_config_s>(SEC_EXT, r.name);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->extension, r.extension);
    EXPECT_STREQ(e->mimetype, "text/html");
    EXPECT_EQ(e->svrtype, r.svrtype);
    EXPECT_EQ(e->flags, 1) << "a default EXT is marked as added";
    EXPECT_EQ(e->vhostname[0], '\0');
    EXPECT_EQ(e->priority, 50) << "other fields keep the EXT defaults";
    ASSERT_NE(e->svc, nullptr);
    EXPECT_STREQ(e->svc->name, r.name) << "the implicit SERVICE is named after the EXT";
    EXPECT_EQ(e->svc->flags, r.svc_flags);
    EXPECT_STREQ(e->svc->svrname, r.svrname);
  }
  // This source has no EXT section, so numbering starts at 0: @html is 0, @cgi is 1 and @php is 2.
  EXPECT_EQ(named<ext_config_s>(SEC_EXT, "@php")->no, 2) << "added entries are numbered after the source's";
}

// Six server types give seven entries, because @html needs no server. ZSV is the type behind @jsp,
// the one entry whose name does not resemble its type or SSI's.
TEST_F(CflBindTest, EveryServerTypeOfTheTableGetsItsEntry) {
  parse(servers({{"SSI", "ssi1"}, {"CGI", "cgi1"}, {"PHP", "php1"}, {"ZSV", "zsv1"}, {"QSP", "qsp1"},
                 {"FILTER", "flt1"}}));
  ASSERT_EQ(bind(), 1);
  EXPECT_EQ(ext_names(), (std::vector<std::string>{"@html", "@shtml", "@cgi", "@php", "@jsp", "@qsp", "@filter"}))
      << "the table's order";
  // The type's own flag for CGI, SSI, PHP, ZSV and FILTER; QSP has none.
  const struct {
    const char *name;
    int flags;
  } rows[] = {{"@shtml", 0x109}, {"@cgi", 0x105}, {"@php", 0x111}, {"@jsp", 0x121}, {"@qsp", 0x101}, {"@filter", 0x301}};
  for (const auto &r : rows) EXPECT_EQ(named<ext_config_s>(SEC_EXT, r.name)->svc->flags, r.flags) << r.name;
}

TEST_F(CflBindTest, AnOperatorEntryWithoutVhostSuppressesTheDefault) {
  parse(servers({{"CGI", "cgi1"}, {"PHP", "php1"}}) +
        "*VHOST\nv1\n    HostName = \"a.example\"\n\n"
        "*EXT\n"
        "PHP\n"                          // stored lower-cased: suppresses the php row
        "    SvrType = PHP\n"
        "cgi\n"
        "    SvrType = CGI,\n"
        "    VhostName = \"v1\"\n"       // bound to a virtual host: the default cgi entry stays
        "html\n"
        "    SvrType = HTML\n");         // never suppresses the html row
  ASSERT_EQ(bind(), 1);
  // @php is missing because the operator's PHP entry replaces it. The operator's html entry and
  // the default @html stand side by side, which the @ prefix makes possible without a name clash.
  EXPECT_EQ(ext_names(), (std::vector<std::string>{"PHP", "cgi", "html", "@html", "@cgi"}))
      << "operator entries come first";
  const auto *php = named<ext_config_s>(SEC_EXT, "PHP");
  // The operator's entry names no server, so its implicit SERVICE finds php1 through the type and
  // gets the same flags as the default @php would.
  EXPECT_EQ(php->svc->flags, 0x111);
  EXPECT_STREQ(php->svc->svrname, "php1");
  EXPECT_EQ(named<ext_config_s>(SEC_EXT, "html")->svc->flags, 259);
}

TEST_F(CflBindTest, ExtServiceChoices) {
  parse(servers({{"CGI", "cgi1"}, {"CGI", "cgi2"}}) +
        "*SERVICE\nsvc2\n    SvrName = cgi2\n\n"
        "*EXT\n"
        "a\n    SvrName = cgi2\n"             // takes the server's type
        "b\n    SvcName = svc2\n"             // takes the SERVICE's server's type, no new SERVICE
        "c\n    MimeType = \"text/plain\"\n"); // no type at all: HTML
  std::string out;
  // The captured output is attached to the assertion, so a failed bind shows its own messages.
  ASSERT_EQ(bind(&out), 1) << out;
  const auto *a = named<ext_config_s>(SEC_EXT, "a");
  EXPECT_EQ(a->svrtype, 2);
  // An EXT that names its server gets plain flags 1, not the 0x105 of an entry that was given
  // SvrType = CGI or added by default.
  EXPECT_EQ(a->svc->flags, 1);
  EXPECT_STREQ(a->svc->svrname, "cgi2");
  const auto *b = named<ext_config_s>(SEC_EXT, "b");
  EXPECT_EQ(b->svrtype, 2);
  // Compares pointers, so a copy of svc2 with equal fields would fail.
  EXPECT_EQ(b->svc, named<svc_config_s>(SEC_SERVICE, "svc2"));
  const auto *c = named<ext_config_s>(SEC_EXT, "c");
  EXPECT_EQ(c->svrtype, 1);
  EXPECT_EQ(c->svc->flags, 259);
  EXPECT_EQ(named<svc_config_s>(SEC_SERVICE, "b"), nullptr) << "an EXT naming a SERVICE adds none";
  // cgi2 is the second pair given to servers(), so its group g_cgi2 has number 1.
  EXPECT_EQ(a->svc->svgno, 1) << "an implicit SERVICE gets its server's group";
}

TEST_F(CflBindTest, DefaultSystemLogIsSharedByNodesWithoutSysLog) {
  // The source gives node2 and one LOGGING entry, acc, which takes number 0. The test also looks
  // up node1, which this text does not define.
  parse("*NODE\nnode2\n    ShmKey = 0x9100,\n    OrvaneDir = \"/opt/o2\"\n\n"
        "*LOGGING\nacc\n    FileName = \"log/access.log\",\n    Format = \"common\"\n\n");
  ASSERT_EQ(bind(), 1);
  auto *n1 = named<node_config_s>(SEC_NODE, "node1");
  auto *n2 = named<node_config_s>(SEC_NODE, "node2");
  // Both calls run in one capture, so the output shows how often the warning is printed while the
  // list shows how often the entry is added.
  const std::string out = ovtest::capture_stdout([&] {
    EXPECT_EQ(add_default_syslog(n1), 1);
    EXPECT_EQ(add_default_syslog(n2), 1);
  });
  const std::string warning =
      "[CFL-00029] SysLog is not defined in NODE. Orvane will use the default syslog file "
      "(log/system_%Y%%M%%D%.log). Set SysLog if the use of the default syslog file is not desired.\n";
  EXPECT_EQ(out, warning + warning) << "each NODE is warned about";
  EXPECT_EQ(errsw, 0) << "a warning does not fail the run";
  EXPECT_EQ(section[SEC_LOGGING].count, 2) << "one entry for every NODE";
  const auto *l = named<log_config_s>(SEC_LOGGING, "default_syslog");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->no, 1) << "numbered after the last LOGGING";
  EXPECT_STREQ(l->filename, "log/system_%Y%%M%%D%.log");
  EXPECT_EQ(l->option & 1, 1) << "the system log is written synchronously";
  EXPECT_EQ(l->rotate_by_seconds, -1) << "other fields keep the LOGGING defaults";
  // syslog_ind holds the number of the shared entry, so both nodes must point at 1.
  EXPECT_EQ(n1->syslog_ind, 1);
  EXPECT_EQ(n2->syslog_ind, 1);
}

TEST_F(CflBindTest, DefaultSystemLogWithoutAnyLogging) {
  parse("");
  ASSERT_EQ(bind(), 1);
  (void)ovtest::capture_stdout([&] { add_default_syslog(named<node_config_s>(SEC_NODE, "node1")); });
  // With no LOGGING in the source the added entry is the first one, so 0 is a valid index here and
  // must not be read as unset.
  EXPECT_EQ(named<log_config_s>(SEC_LOGGING, "default_syslog")->no, 0);
  EXPECT_EQ(named<node_config_s>(SEC_NODE, "node1")->syslog_ind, 0);
}

}  // namespace
