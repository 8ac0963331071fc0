// The commands of `korad` over a node image: argument checks (nothing reaches the manager),
// paging, handler selection, the two layouts of command 102, the record texts, and the manager
// exchanges of commands 3, 6, 7 and 8 with replies queued by a fake manager.
#include <string>

#include "test_korad_api_fixture.h"

namespace {

// A field filled to all 32 characters holds no NUL, so the length is capped at 32; building the
// string from the bare pointer would run on into the next field.
std::string name_of(const char (&field)[32]) { return std::string(field, strnlen(field, 32)); }

// --- Bad input: -1, the error number, and no request sent ---

struct bad_case {
  const char *what;
  int cmd;
  // The failing sizes in the table sit one byte under the smallest that works: a server entry
  // takes 1228 bytes after a 64-byte header, so 64 + 1227 fails, and a node summary takes 76 after
  // 196, so 196 + 75 fails.
  int size;    // buffer bytes; 0 passes a null buffer
  int offset;
  int opt;
  // Goes into the header and picks the handler when opt is KORAD_OPT_KIV. With two handlers in the
  // image, 2 and -1 are out of range, while 1 exists but is not ready and so gives a different
  // error.
  int opt_int;
  int err;
};

const bad_case bad_cases[] = {
    {"unknown command",                    99,  4096, 0, 0, 0, KORAD_EBADARG},
    {"null buffer",                        206, 0,    0, 0, 0, KORAD_EBADARG},
    {"buffer smaller than one entry",      206, 64 + 1227, 0, 0, 0, KORAD_EBADARG},
    {"negative offset",                    206, 8192, -1, 0, 0, KORAD_EBADARG},
    {"offset equal to the count",          206, 8192, 4, 0, 0, KORAD_EBADARG},
    {"node summaries: offset = nodes",     201, 4096, 3, 0, 0, KORAD_EBADARG},
    {"node summaries: no room for one",    201, 196 + 75, 0, 0, 0, KORAD_EBADARG},
    {"domain into 151 bytes",              202, 151, 0, 0, 0, KORAD_EBADARG},
    {"node into 100 bytes",                203, 100, 0, 0, 0, KORAD_EBADARG},
    {"node into 6,571 bytes",              203, 6571, 0, 0, 0, KORAD_EBADARG},
    {"handler index = Kiv",                103, 4096, 0, KORAD_OPT_KIV, 2, KORAD_EBADARG},
    {"negative handler index",             101, 4096, 0, KORAD_OPT_KIV, -1, KORAD_EBADARG},
    {"stopped handler",                    103, 4096, 0, KORAD_OPT_KIV, 1, KORAD_ENOTRUNNING},
    {"stopped handler, processes",         102, 4096, 0, KORAD_OPT_KIV, 1, KORAD_ENOTRUNNING},
    {"pattern matching nothing",           206, 8192, 0, KORAD_OPT_NAME, 0, KORAD_EBADARG},
    {"102 short form: 223 bytes",          102, 64 + 159, 0, 0, 0, KORAD_EBADARG},
    {"clients: no room for one",           2,   64 + 159, 0, 0, 0, KORAD_EBADARG},
};

TEST_F(KoradNode, BadArgumentsFailWithoutSending) {
  for (const bad_case &c : bad_cases) {
    SCOPED_TRACE(c.what);
    // A row of size 0 still gets a real 64-byte buffer, because the header is written below
    // whatever the row says; the null pointer is passed in the call itself.
    result_buf b(c.size > 0 ? c.size : 64, c.offset);
    b.head()->opt_int = c.opt_int;
    // Matches none of the image's servers. It is set for every row, but of these rows just the one
    // with KORAD_OPT_NAME asks for a pattern.
    std::strcpy(b.head()->opt_char, "nomatch*");
    // Cleared per row so that an error number left by the row before cannot satisfy the check.
    tperrno = 0;
    EXPECT_EQ(korad(c.cmd, c.size > 0 ? b.bytes.data() : nullptr, c.opt), -1);
    EXPECT_EQ(tperrno, c.err);
  }
  // Checked once after the loop: requests would stay queued in the socket pair, so one from an
  // earlier row would still be found here.
  EXPECT_TRUE(sent().empty());
}

struct act_case {
  const char *what;
  int cmd;
  const char *name;
  int opt;
};

TEST_F(KoradNode, BadNamesOfActionsFailWithoutSending) {
  // Thirty-two characters leave no room for a NUL in a 32-byte name. The string must outlive the
  // table, which keeps just its c_str() pointer.
  const std::string long_name(32, 'a');
  const act_case cases[] = {
      {"32-character server name", KORAD_QPURGE,  long_name.c_str(), KORAD_OPT_SVR},
      {"null name",                KORAD_SUSPEND, nullptr,           KORAD_OPT_SVR},
      {"no option bit",            KORAD_RESUME,  "cgi1",            0},
      {"unknown server",           KORAD_SUSPEND, "nosuch",          KORAD_OPT_SVR},
      {"unknown service",          KORAD_QPURGE,  "nosvc",           KORAD_OPT_NAME},
      {"clear without 0x400",      KORAD_CLEAR,   "cgi*",            0},
      {"clear with a null pattern", KORAD_CLEAR,  nullptr,           KORAD_OPT_SVR},
  };
  for (const act_case &c : cases) {
    SCOPED_TRACE(c.what);
    tperrno = 0;
    EXPECT_EQ(korad(c.cmd, const_cast<char *>(c.name), c.opt), -1);
    EXPECT_EQ(tperrno, KORAD_EBADARG);
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(KoradNode, DetachedCallsFailWithSystemError) {
  // SetUp marks the process as attached; clearing the flag is enough to make the call fail,
  // although the whole image is still in place.
  orvane_boot = 0;
  result_buf b(8192);
  EXPECT_EQ(korad(KORAD_SVR_CONF, b.bytes.data(), 0), -1);
  EXPECT_EQ(tperrno, KORAD_ESYSTEM);
}

// --- Paging ---

TEST_F(KoradNode, ServersPageByOffsetAndZeroTheRest) {
  // 64 + 2 * 1228 + 100 = 2620 bytes. The last 100 cannot hold a third entry, so they belong to no
  // record.
  const int size = 64 + 2 * 1228 + 100;  // room for two, and a tail that must be cleared
  // With four servers, left is 4 - offset - entries: offset 0 gives 2 and 2 left, offset 3 gives 1
  // and none left although a second entry would fit.
  struct page {
    int offset, entries, left;
    const char *first;
  } const pages[] = {{0, 2, 2, "cgi1"}, {2, 2, 0, "__dummy"}, {3, 1, 0, "zsv1"}};
  for (const page &p : pages) {
    SCOPED_TRACE(p.offset);
    result_buf b(size, p.offset);
    ASSERT_EQ(korad(KORAD_SVR_CONF, b.bytes.data(), 0), 0);
    EXPECT_EQ(b.head()->num_entry, p.entries);
    EXPECT_EQ(b.head()->num_left, p.left);
    EXPECT_EQ(name_of(b.entry<korad_svr_conf_body>(0)->name), p.first);
    // The buffer starts filled with 0xAA, so a zero here proves that the library wrote it. For
    // offset 3 the check runs from byte 1292 to 2619, covering the unused second entry as well as
    // the tail.
    for (size_t i = 64 + (size_t)p.entries * 1228; i < (size_t)size; i++) ASSERT_EQ(b.bytes[i], 0) << i;
  }
}

TEST_F(KoradNode, ServerRecordsCarryGroupAndType) {
  result_buf b(64 + 4 * 1228);
  ASSERT_EQ(korad(KORAD_SVR_CONF, b.bytes.data(), 0), 0);
  EXPECT_EQ(name_of(b.entry<korad_svr_conf_body>(0)->svgname), "grp");
  // Server 1 carries group number 9, which matches no group in the image; the record then shows
  // this text instead of failing the call.
  EXPECT_EQ(name_of(b.entry<korad_svr_conf_body>(1)->svgname), "Unknown");
  EXPECT_STREQ(b.entry<korad_svr_conf_body>(3)->svrtype, "ZSV");
  EXPECT_EQ(b.entry<korad_svr_conf_body>(3)->no, 3);
}

TEST_F(KoradNode, PatternSelectsAndOptCharIsTerminated) {
  result_buf b(8192);
  std::memset(b.head()->opt_char, 'c', 32);  // no NUL: the library must end it
  b.head()->opt_char[0] = 'c', b.head()->opt_char[1] = 'g', b.head()->opt_char[2] = 'i';
  b.head()->opt_char[3] = '*';
  b.head()->opt_char[4] = '\0';
  ASSERT_EQ(korad(KORAD_SVR_CONF, b.bytes.data(), KORAD_OPT_NAME), 0);
  EXPECT_EQ(b.head()->num_entry, 2);
  result_buf u(8192);
  // All 32 bytes are stars. The library has to overwrite the last one with a NUL, and the 31 stars
  // left still match all four servers.
  std::memset(u.head()->opt_char, '*', 32);
  ASSERT_EQ(korad(KORAD_SVR_CONF, u.bytes.data(), KORAD_OPT_NAME), 0);
  EXPECT_EQ(u.head()->opt_char[31], '\0');
  EXPECT_EQ(u.head()->num_entry, 4);
}

// Two of the eight service slots have names, 1 and 5, so two entries come back even though the
// buffer has room for four. Slot 5 has server index -1, which turns into the name "-".
TEST_F(KoradNode, ServicesListSlotsWithNamesAndDashForNoServer) {
  result_buf b(64 + 4 * 116);
  ASSERT_EQ(korad(KORAD_SVC_CONF, b.bytes.data(), 0), 0);
  ASSERT_EQ(b.head()->num_entry, 2);
  EXPECT_EQ(name_of(b.entry<korad_svc_conf_body>(0)->svrname), "cgi1");
  EXPECT_EQ(name_of(b.entry<korad_svc_conf_body>(1)->name), "lonely");
  EXPECT_EQ(name_of(b.entry<korad_svc_conf_body>(1)->svrname), "-");
  EXPECT_EQ(b.entry<korad_svc_conf_body>(1)->svri, -1);
}

TEST_F(KoradNode, SystemInformationVersionCountsAndNodePages) {
  // Starting at node 1 with room for two summaries returns nodes 1 and 2 of three, so nothing is
  // left.
  result_buf b(196 + 2 * 76, 1);
  ASSERT_EQ(korad(KORAD_ORVANE_INFO, b.bytes.data(), 0), 0);
  auto *info = reinterpret_cast<korad_orvane_info *>(b.bytes.data());
  // The image packs 5, 4 and 3 into separate bit fields; the API gives them as decimal digits, 5 *
  // 1,000,000 + 4 * 1,000 + 3.
  EXPECT_EQ(info->body.version, 5004003);
  EXPECT_EQ(info->body.nodecount, 3);
  // The count is that of allocated slots, 8, not of the two that have names.
  EXPECT_EQ(info->body.svccount, SVC);
  EXPECT_EQ(info->header.num_entry, 2);
  EXPECT_EQ(info->header.num_left, 0);
  EXPECT_EQ(info->node[0].no, 1);
  EXPECT_EQ(name_of(info->node[1].name), "node2");
  EXPECT_EQ(info->node[1].nodeport, 7002);
}

TEST_F(KoradNode, SingleRecordsResetThePage) {
  std::strcpy(_shmc.domain->name, "dom");
  _shmc.domain->nkivchkint = 7;
  // 152 bytes is the exact size of the domain record with its header; one byte less is a failing
  // row in bad_cases. The offset of 5 would be past the end of a list, but here it is ignored and
  // written back as 0.
  result_buf b(152, 5);
  ASSERT_EQ(korad(KORAD_DOMAIN_CONF, b.bytes.data(), 0), 0);
  auto *d = reinterpret_cast<korad_domain_conf *>(b.bytes.data());
  EXPECT_EQ(d->header.offset, 0);
  EXPECT_EQ(d->header.num_entry, 1);
  EXPECT_EQ(name_of(d->body.name), "dom");
  EXPECT_EQ(d->body.nkivchktime, 7);
  EXPECT_EQ(d->body.no, 0);
}

TEST_F(KoradNode, NodeRecordTexts) {
  node_info_t &n = *_shmc.node;
  n.method = 0x1 | 0x4;
  n.options = 0x7FFFFFF;
  n.nodetype = 2;
  ov_sockaddr_info_get_numeric(&n.listen[0], "127.0.0.1", 0, 8080);
  ov_sockaddr_info_get_numeric(&n.listen[1], "127.0.0.1", 0, 8081);
  n.clicount[0] = 3;
  // The smallest buffer that is accepted for this command; 6571 bytes is refused.
  result_buf b(6572);
  ASSERT_EQ(korad(KORAD_NODE_CONF, b.bytes.data(), 0), 0);
  auto *c = reinterpret_cast<korad_node_conf *>(b.bytes.data());
  EXPECT_STREQ(c->body.method, "GET, HEAD");
  EXPECT_STREQ(c->body.options, "ALL");
  EXPECT_STREQ(c->body.nodetype, "PROXY");
  EXPECT_STREQ(c->body.listen, "127.0.0.1:8080, 127.0.0.1:8081");
  // The listen addresses were set above but no port was, and the record shows -1 for the first
  // port rather than 0.
  EXPECT_EQ(c->body.port[0], -1);
  EXPECT_EQ(c->body.clicount[0], 3);
  EXPECT_EQ(c->body.svccount, SVC);
}

struct text_case {
  int bits;
  const char *text;
};

// Callers see these strings as they are, uneven spacing included: PUT, OPTIONS and CONNECT carry a
// trailing blank, so 0x10 | 0x4 reads "PUT , HEAD". That row also shows that names do not follow
// the order of the bits.
TEST(KoradApiTexts, MethodText) {
  const text_case cases[] = {
      {0x1 | 0x2, "GET, POST"},
      {0x10 | 0x4, "PUT , HEAD"},
      {0x8 | 0x40, "OPTIONS , TRACE"},
      {0x8000000, "CONNECT "},
      {0x2 | 0x20, "POST, DELETE"},
      {0x80 | 0x1000, ""},  // methods outside the eight are not shown
  };
  for (const text_case &c : cases) EXPECT_EQ(korad_method_text(c.bits), c.text) << c.bits;
}

// "ALL" stands for the low 27 bits set together. INDEX lies above them at 0x8000000 and is still
// printed first, and two different bits, 0x0100 and 0x4000, both read "USER".
TEST(KoradApiTexts, OptionsText) {
  const text_case cases[] = {
      {0x7FFFFFF, "ALL"},
      {0x1 | 0x2, "HTML, CGI"},
      {0x8000000 | 0x8, "INDEX, PHP"},
      {0x0100, "USER"},
      {0x10 | 0x4000, "ZSV, USER"},
      {0, ""},
  };
  for (const text_case &c : cases) EXPECT_EQ(korad_options_text(c.bits), c.text) << c.bits;
}

// --- Statistics ---

TEST_F(KoradNode, ServerProcessEntriesFollowTheVersion) {
  spr(0, 0).status = OVST_RUNNING;
  spr(0, 0).svci = 1;
  spr(0, 0).clid = 77;
  std::strcpy(spr(0, 0).request_url, "/cgi-bin/x?y");
  // The layout changes at version 10300. Of 1024 bytes, 960 follow the header: 960 / 160 gives 6
  // short entries with 2 of 8 left, and 960 / 672 gives 1 long entry with 7 left.
  struct version_case {
    int version, size, entries, left;
    size_t esize;
  } const cases[] = {
      {10200, 1024, 6, 2, 160},  // eight slots of handler 0; none of handler 1
      {10250, 1024, 6, 2, 160},  // still the short form, counted as such
      {10299, 1024, 6, 2, 160},
      {10300, 1024, 1, 7, 672},
  };
  for (const version_case &c : cases) {
    SCOPED_TRACE(c.version);
    result_buf b(c.size, 0, c.version);
    ASSERT_EQ(korad(KORAD_SPR_STAT, b.bytes.data(), 0), 0);
    EXPECT_EQ(b.head()->num_entry, c.entries);
    EXPECT_EQ(b.head()->num_left, c.left);
    // The long type also reads the short form here, which works as long as status, service and
    // clid sit at the same offsets in both. request_url is read below for the long form alone.
    auto *first = reinterpret_cast<korad_spr_stat_body *>(b.bytes.data() + 64);
    EXPECT_STREQ(first->status, "RUN");
    EXPECT_STREQ(first->service, "svcA");
    EXPECT_EQ(first->clid, 77);
    // The distance to the second entry depends on the layout, so it is computed from esize. The
    // pointer is followed only when a second entry was returned.
    auto *second = reinterpret_cast<korad_spr_stat_body_10200 *>(b.bytes.data() + 64 + c.esize);
    if (c.entries > 1) {
      EXPECT_EQ(second->no, 1);
      // Slot 1 is ready but not running, and its clid in the image is zero; the record must give
      // -1, since 0 could be taken for a client.
      EXPECT_EQ(second->clid, -1);
      EXPECT_EQ(second->pid, 1001);
    }
    if (c.esize == 672) {
      EXPECT_STREQ(first->request_url, "/cgi-bin/x?y");
    }
  }
}

TEST_F(KoradNode, ServerProcessesOfStoppedSlotsAndHandlersAreLeftOut) {
  spr(0, 2).status = OVST_NOT_READY;
  // Room for all 16 rows of both handlers, so a row that is missing was left out by choice and not
  // for lack of space.
  result_buf b(64 + 16 * 160, 0, 10200);
  ASSERT_EQ(korad(KORAD_SPR_STAT, b.bytes.data(), 0), 0);
  EXPECT_EQ(b.head()->num_entry, 7);
  for (int k = 0; k < 7; k++) EXPECT_EQ(b.entry<korad_spr_stat_body_10200>(k)->kivno, 0);
  EXPECT_EQ(name_of(b.entry<korad_spr_stat_body_10200>(1)->name), "cgi1");
  // Slot 2 is skipped, so from here on the entry index lags the slot number by one: entry 2 is
  // slot 3 and entry 5 is slot 6, the slot of __dummy.
  EXPECT_EQ(b.entry<korad_spr_stat_body_10200>(2)->no, 3);
  EXPECT_EQ(name_of(b.entry<korad_spr_stat_body_10200>(5)->name), "__dummy");
}

TEST_F(KoradNode, ServerStatisticsSkipDummyAndCountRunningHandlersOnly) {
  _shms.svr[0].status = OVST_READY;
  _shms.svr[0].pcount = 5;
  _shms.svr[0].emaxcount = 2;
  // A value that is no known status. The server is number 3 but turns up as entry 2 below, because
  // __dummy is skipped.
  _shms.svr[3].status = 99;
  result_buf b(64 + 160);
  ASSERT_EQ(korad(KORAD_SVR_STAT, b.bytes.data(), 0), 0);
  EXPECT_EQ(b.head()->num_entry, 1);
  EXPECT_EQ(b.head()->num_left, 2);  // cgi2 and zsv1 of handler 0 only
  auto *e = b.entry<korad_svr_stat_body>(0);
  EXPECT_EQ(e->count, 5);
  EXPECT_EQ(e->emcount, 2);
  EXPECT_STREQ(e->status, "RDY");
  result_buf all(64 + 3 * 160);
  ASSERT_EQ(korad(KORAD_SVR_STAT, all.bytes.data(), 0), 0);
  EXPECT_STREQ(all.entry<korad_svr_stat_body>(2)->status, "UNKNOWN");
}

TEST_F(KoradNode, ServiceStatisticsAverages) {
  svc_stat_t &s = _shms.svc[1];
  // The average is 2 s / 4 = 0.5. The queue average of 0.5 fits 1 s / (3 - 1), so cqcount is taken
  // off qcount first; dividing by 3 would give 0.33.
  s.count = 4, s.ttime = {2, 0}, s.cqcount = 1, s.qcount = 3, s.qtime = {1, 0};
  // The status text comes from the configuration record, not from the statistics row filled above.
  _shmc.svc[1].status = OVST_READY;
  result_buf b(64 + 4 * 104);
  ASSERT_EQ(korad(KORAD_SVC_STAT, b.bytes.data(), 0), 0);
  ASSERT_EQ(b.head()->num_entry, 2);
  auto *e = b.entry<korad_svc_stat_body>(0);
  EXPECT_EQ(e->no, 1);
  EXPECT_EQ(e->count, 4);
  EXPECT_FLOAT_EQ(e->average, 0.5f);
  EXPECT_EQ(e->aq_count, 3);
  EXPECT_FLOAT_EQ(e->q_average, 0.5f);
  EXPECT_STREQ(e->status, "RDY");
}

TEST_F(KoradNode, ClientRowsOfRunningHandlersAndCountOnly) {
  const int per = l.cli_per_kiv;
  cli_stat_t &c = _shms.cli[1];
  c.status = OVST_RUNNING, c.pcount = 2, c.vhosti = 1, c.spri = 3;
  // The test below accepts 5 or more, as the clock may move on before the call reads it.
  c.litime = c.lotime = time(nullptr) - 5;
  ov_sockaddr_info_get_numeric(&c.remote_sa, "127.0.0.9", 0, 5555);
  ov_sockaddr_info_get_numeric(&c.local_sa, "127.0.0.1", 0, 8080);
  _shms.cli[per + 1].status = OVST_RUNNING;  // handler 1 is not running
  _shmc.node->clicount[0] = 4;
  // A count that wrongly included the handler that is not running would come out as 13 instead of
  // 4.
  _shmc.node->clicount[1] = 9;
  result_buf b(64 + 2 * 160, 3);  // offset is not used
  ASSERT_EQ(korad(KORAD_CLIINFO, b.bytes.data(), 0), 0);
  ASSERT_EQ(b.head()->num_entry, 1);
  EXPECT_EQ(b.head()->num_left, 0);
  auto *e = b.entry<korad_cliinfo_body>(0);
  EXPECT_EQ(e->no, 1);
  EXPECT_EQ(e->clid, (1 << 21) + 1);
  EXPECT_EQ(e->count, 2);
  EXPECT_EQ(e->local_port, 8080);
  EXPECT_STREQ(e->remote_ipaddr, "127.0.0.9");
  EXPECT_GE(e->idle, 5);
  result_buf n(64 + 160);
  // With this option no rows are returned, and num_left carries the handler's client counter. It
  // is 4 although a single row is filled in, so the rows are not what is counted.
  ASSERT_EQ(korad(KORAD_CLIINFO, n.bytes.data(), KORAD_OPT_NAME), 0);
  EXPECT_EQ(n.head()->num_entry, 0);
  EXPECT_EQ(n.head()->num_left, 4);
}

// --- Manager exchanges ---

TEST_F(KoradNode, QueuePurgeReturnsThePurgedCountAfterSkippingOtherMessages) {
  queue_reply(ovmsg_reply_ok(INFO), 0, 0);  // an unrelated message first
  queue_reply(ovmsg_reply_ok(QPURGE), 0, 5);
  // The reply's cd, 5, becomes the return value. Both replies are already waiting in the socket,
  // which lets the test run without a second thread.
  EXPECT_EQ(korad(KORAD_QPURGE, const_cast<char *>("cgi2"), KORAD_OPT_SVR), 5);
  const auto r = sent();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].msgtype, QPURGE);
  EXPECT_EQ(r[0].rcode, 4);
  // cgi2 is server 1; the name was resolved to its number before sending.
  EXPECT_EQ(r[0].cd, 1);
}

TEST_F(KoradNode, RefusalAndLostConnection) {
  queue_reply(ovmsg_reply_err(SUSPEND), 0, 0);
  EXPECT_EQ(korad(KORAD_SUSPEND, const_cast<char *>("cgi1"), KORAD_OPT_SVR), -1);
  EXPECT_EQ(tperrno, KORAD_EREFUSED);
  close(mox[1]);
  // Stops TearDown from closing the same descriptor number a second time.
  mox[1] = -1;
  EXPECT_EQ(korad(KORAD_RESUME, const_cast<char *>("cgi1"), KORAD_OPT_SVR), -1);
  EXPECT_EQ(tperrno, KORAD_ESYSTEM);
}

TEST_F(KoradNode, ClearForms) {
  struct clear_case {
    const char *what;
    const char *pattern;
    int opt;
    // Clearing everything returns 0, while a pattern returns the number of servers cleared, here 2
    // for cgi1 and cgi2.
    int result;
    // A full clear is a single request with rcode -1; a pattern sends one request per matching
    // server, with the server number in rcode.
    std::vector<req> requests;
  };
  const clear_case cases[] = {
      {"all", nullptr, KORAD_OPT_ALL, 0, {{CLEAR, -1, 4}}},
      {"empty pattern clears all at once", "", KORAD_OPT_SVR, 0, {{CLEAR, -1, 4}}},
      {"pattern per server", "cgi*", KORAD_OPT_SVR, 2, {{CLEAR, 0, 1}, {CLEAR, 1, 1}}},
  };
  for (const clear_case &c : cases) {
    SCOPED_TRACE(c.what);
    // One reply per expected request, queued ahead, since the call waits for its answers.
    for (size_t i = 0; i < c.requests.size(); i++) queue_reply(ovmsg_reply_ok(CLEAR), 0, 0);
    EXPECT_EQ(korad(KORAD_CLEAR, const_cast<char *>(c.pattern), c.opt), c.result);
    // Reading the requests also removes them, so the next case starts with an empty socket.
    const auto r = sent();
    ASSERT_EQ(r.size(), c.requests.size());
    for (size_t i = 0; i < r.size(); i++) {
      EXPECT_EQ(r[i].msgtype, c.requests[i].msgtype);
      EXPECT_EQ(r[i].rcode, c.requests[i].rcode);
      EXPECT_EQ(r[i].cd, c.requests[i].cd);
    }
  }
  queue_reply(ovmsg_reply_err(CLEAR), 0, 0);
  EXPECT_EQ(korad(KORAD_CLEAR, nullptr, KORAD_OPT_ALL), -1);
  // A refused clear ends in the system error, unlike a refused suspend, which gives
  // KORAD_EREFUSED.
  EXPECT_EQ(tperrno, KORAD_ESYSTEM);
}

}  // namespace
