// The statistics reports over segments 2 and 3 laid out by _ovshm_layout in real System V
// segments (keys derived from the pid, removed at the end) and filled from a table: two handlers,
// the second NOT_READY; a CGI server with a blocked RUNNING slot; an engine server; counters
// above 2^31. Console texts are compared byte for byte; JSON documents are parsed back.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "adm_stat.h"
#include "korad.h"
#include "test_korad_collect.h"
#include "ovconfig.h"
#include "ovshm.h"
#include "ovsockaddr.h"
#include "ovstatus.h"
#include "ovsvrtype.h"

namespace {

// Stands in for the current time, and the rows below take their times as offsets from it (NOW - 60
// is a minute old), so ages in the golden texts do not change from run to run.
constexpr time_t NOW = 1700000000;


// The memory comes from calloc, so TearDown must release it with free, and fields that SetUp
// leaves alone read as zero. The count is in elements of T, not bytes.
template <typename T>
T *zeroed(size_t n) {
  void *p = calloc(n, sizeof(T));
  return static_cast<T *>(p);
}

// SetUp builds the configuration in _shmc and the counters in _shms, both globals, and run() and
// json() then call the commands that report on them. Tests may change a row after SetUp, since the
// next test builds its own.
struct StatNode : ::testing::Test {
  // The starting values -1 and nullptr mean not created and not attached. TearDown relies on them
  // when an ASSERT ends SetUp halfway.
  int ids[2] = {-1, -1};
  void *seg[2] = {nullptr, nullptr};

  // The order matters: the configuration tables and counts come first because the layout is
  // computed from them, then the segments are created at the computed sizes, then the _shms
  // pointers are set, and fill() writes through those pointers last.
  void SetUp() override {
    stat_clock = [] { return NOW; };
    _shmc = shm_config_t{};
    _shmc.sysinfo = zeroed<system_info_t>(1);
    _shmc.node = zeroed<node_info_t>(1);
    _shmc.svg = zeroed<svg_info_t>(1);
    _shmc.svr = zeroed<svr_info_t>(2);
    _shmc.svc = zeroed<svc_info_t>(4);
    _shmc.kiv_thread = zeroed<kiv_thread_info_t>(1);
    _shmc.reverse_proxy_group = zeroed<reverse_proxy_group_info_t>(1);
    _shmc.reverse_proxy = zeroed<reverse_proxy_info_t>(2);
    _shmc.tcpgw = zeroed<tcpgw_info_t>(1);
    system_info_t &sys = *_shmc.sysinfo;
    node_info_t &node = *_shmc.node;
    // These counts have to agree with the array lengths allocated above (4 services, 2 reverse
    // proxies and so on). A larger count would let a loop run past the end of its calloc block.
    sys.node_count = 1;
    sys.svc_alloc_count = 4;
    sys.kiv_thread_count = 1;
    sys.reverse_proxy_group_count = 1;
    sys.reverse_proxy_count = 2;
    sys.tcpgw_count = 1;
    // Two handlers, and three process slots that the server ranges below divide up: 0 to 1 for
    // cgi1 and 2 to 2 for zsv1. The client rows written in fill() use indexes 1 and 3, below
    // maxuser.
    node.kiv = 2;
    node.svg_count = 1;
    node.svr_count = 2;
    node.zsv_count = 1;
    node.maxuser = 8;
    node.maxsprs = 3;
    _shmc.svg[0].no = 0;
    std::strcpy(_shmc.svg[0].name, "grp1");
    // svgno is left at zero from calloc, which equals the no of grp1, so this server belongs to
    // that group.
    svr_info_t &cgi = _shmc.svr[0];
    std::strcpy(cgi.name, "cgi1");
    cgi.svrtype = SVRTYPE_CGI;
    cgi.starti = 0, cgi.endi = 1, cgi.cpc_starti = cgi.cpc_endi = -1;
    svr_info_t &zsv = _shmc.svr[1];
    std::strcpy(zsv.name, "zsv1");
    zsv.svrtype = SVRTYPE_ZSV;
    zsv.svgno = 7;  // names no group
    zsv.starti = zsv.endi = 2, zsv.cpc_starti = zsv.cpc_endi = -1;
    std::strcpy(_shmc.svc[0].name, "svcA");
    _shmc.svc[0].svri = 0;
    std::strcpy(_shmc.svc[2].name, "svcZ");
    _shmc.svc[2].svri = 1;
    // Service slots 1 and 3 have no owner, which leaves a gap between svcA in slot 0 and svcZ in
    // slot 2. A loop over services has to cover the 4 allocated slots and skip those with svri -1.
    _shmc.svc[1].svri = _shmc.svc[3].svri = -1;
    // The thread numbers add up to 2 + 1 + 1 + 1 = 5, the rows per handler that SetUp asserts
    // before calling fill(). Changing one of them means changing that assertion and the thread
    // table too.
    kiv_thread_info_t &kt = _shmc.kiv_thread[0];
    kt.worker_threads = 2, kt.sendfile_threads = 1, kt.sendfile_threshold = 1, kt.acceptor_threads = 1;
    kt.accesslog_thread = 1;
    std::strcpy(_shmc.reverse_proxy_group[0].name, "rpg1");
    _shmc.reverse_proxy_group[0].rproxy_entries = 1;
    _shmc.reverse_proxy_group[0].rproxy_no[0] = 0;
    std::strcpy(_shmc.reverse_proxy[0].name, "rp1");
    std::strcpy(_shmc.reverse_proxy[0].rpgname, "rpg1");
    _shmc.reverse_proxy[0].rpgno = 0;
    ov_sockaddr_info_get_numeric(&_shmc.reverse_proxy[0].server_sa, "127.0.0.1", 0, 8081);
    std::strcpy(_shmc.reverse_proxy[1].name, "rp2");
    // A group number of -1 leaves rp2 ungrouped, which the -rpg tests depend on.
    _shmc.reverse_proxy[1].rpgno = -1;
    ov_sockaddr_info_get_numeric(&_shmc.reverse_proxy[1].server_sa, "127.0.0.1", 0, 8082);
    std::strcpy(_shmc.tcpgw[0].name, "gw1");
    ov_sockaddr_info_get_numeric(&_shmc.tcpgw[0].server_sa[0], "127.0.0.1", 0, 9000);

    ov_shm_counts_t c;
    ov_shm_layout_t l;
    ASSERT_EQ(_ovshm_counts_from_config(&_shmc, &c), 1);
    ASSERT_EQ(_ovshm_layout(&c, &l), 1);
    // The step of 4 keeps the two keys used here, base and base + 1, apart from those of a process
    // with a neighbouring pid. Pid 4242 gives 0x3b000000 + 16968. The largest sum still fits in a
    // 32-bit key.
    const key_t base = (key_t)(0x3b000000 + (getpid() % 100000) * 4);
    const int sizes[2] = {l.size2, l.size3};
    for (int i = 0; i < 2; i++) {
      // IPC_EXCL makes the call fail if the key is already taken, instead of attaching to a
      // segment with old contents. A new segment starts zero-filled, so rows that fill() does not
      // touch read as zero.
      ids[i] = shmget(base + i, sizes[i], IPC_CREAT | IPC_EXCL | 0600);
      ASSERT_GE(ids[i], 0);
      seg[i] = shmat(ids[i], nullptr, 0);
      // shmat reports failure as (void *)-1, not as null, which is why TearDown tests for both
      // values.
      ASSERT_NE(seg[i], (void *)-1);
    }
    // Offsets in the layout count from the start of their own segment: spr and kiv belong to the
    // second one and the other tables to the first. Adding an offset to the wrong base would give
    // a pointer into unrelated rows.
    char *s2 = static_cast<char *>(seg[0]), *s3 = static_cast<char *>(seg[1]);
    _shms = shm_stat_t{};
    _shms.node = reinterpret_cast<node_stat_t *>(s2 + l.node);
    _shms.tproc = reinterpret_cast<tproc_stat_t *>(s2 + l.tproc);
    _shms.svr = reinterpret_cast<svr_stat_t *>(s2 + l.svr);
    _shms.zsv = reinterpret_cast<zsv_stat_t *>(s2 + l.zsv);
    _shms.svc = reinterpret_cast<svc_stat_t *>(s2 + l.svc);
    _shms.cli = reinterpret_cast<cli_stat_t *>(s2 + l.cli);
    _shms.rpg = reinterpret_cast<rpg_stat_t *>(s2 + l.rpg);
    _shms.rproxy = reinterpret_cast<rproxy_stat_t *>(s2 + l.rproxy);
    _shms.tcpgw = reinterpret_cast<tcpgw_stat_t *>(s2 + l.tcpgw);
    _shms.kivthread = reinterpret_cast<kivthread_stat_t *>(s2 + l.kivthread);
    _shms.spr = reinterpret_cast<spr_stat_t *>(s3 + l.spr);
    _shms.kiv = reinterpret_cast<kiv_stat_t *>(s3 + l.kiv);
    // fill() writes exactly five thread rows for handler 0, so a different layout must stop here
    // before those writes spill into the next handler's rows.
    ASSERT_EQ(l.kivthread_per_kiv, 5);
    fill(l);
  }

  // The rows of the table: handler 0 READY with traffic, handler 1 NOT_READY.
  void fill(const ov_shm_layout_t &l) {
    ovshm_kiv_row(_shms, 0) = tproc_stat_t{};
    ovshm_kiv_row(_shms, 0).status = OVST_READY;
    ovshm_kiv_row(_shms, 0).pid = 4242;
    ovshm_kiv_row(_shms, 1).status = OVST_NOT_READY;
    ovshm_kiv_row(_shms, 1).pid = -1;
    // Above 2^31 on purpose: cut to a signed 32-bit number it would show as -1294967296.
    _shms.kiv[0].requests = 3000000000LL;
    _shms.kiv[0].regular_connections = 12;
    _shms.kiv[0].cached_response_count = 4;
    // The t and p values of WORKER001 lie on either side of 2^31 and differ by 10. Read as signed,
    // 2147483650 would print as -2147483646. The last row, with number -1 and an empty id, is an
    // unused one.
    struct thr {
      int no, status;
      uint32_t t, p;
      int type;
      time_t ctime;
      int acc;
      const char *id;
    } const threads[] = {
        {0, 1, 10, 9, -1, NOW - 100, 1, "ACCESSLOG"},
        {1, 2, 2147483650u, 2147483640u, 0x1, NOW - 3, 0, "WORKER001"},
        {2, 1, 5, 5, -1, NOW - 7, 0, "WORKER002"},
        {3, 1, 1, 1, -1, NOW - 8, 0, "SENDFILE001"},
        {-1, 0, 0, 0, -1, 0, 0, ""},
    };
    for (int i = 0; i < 5; i++) {
      kivthread_stat_t &r = _shms.kivthread[i];
      r.no = threads[i].no, r.status = threads[i].status, r.tcount = threads[i].t, r.pcount = threads[i].p;
      r.task_type = threads[i].type, r.ctime = threads[i].ctime, r.run_acceptor_threads = threads[i].acc;
      std::strcpy(r.kivthread_id, threads[i].id);
    }
    svr_stat_t &sv = _shms.svr[0];
    sv.status = OVST_READY, sv.requests = 2147483651u, sv.pcount = 1, sv.qcount = 2, sv.asqcount = 3;
    _shms.svr[1].status = 99;  // past the name table
    spr_stat_t *spr = _shms.spr;
    // The three slots have different counts (4, 2 and 0) and start times, so that a change of sort
    // order changes the printed order.
    spr[0].status = OVST_READY, spr[0].pid = 100, spr[0].requests = 10, spr[0].count = 4;
    spr[0].ttime = {2, 0}, spr[0].pstime = NOW - 60, spr[0].svci = -1;
    // RUNNING together with a BLOCKED client is the pair that the process report shows as BRUN,
    // which JsonDocuments checks. Its svci of 0 points at svcA, while slot 0 has -1 for no
    // service.
    spr[1].status = OVST_RUNNING, spr[1].client_status = OVST_BLOCKED, spr[1].pid = 101, spr[1].requests = 7;
    spr[1].count = 2, spr[1].ttime = {1, 500000}, spr[1].stime = {NOW - 4, 0}, spr[1].pstime = NOW - 30;
    spr[1].clid = 7, spr[1].svci = 0;
    spr[2].status = OVST_READY, spr[2].pid = 102, spr[2].pstime = NOW - 10, spr[2].version = 3;
    spr[2].first_sched_count = 5;
    std::strcpy(spr[2].zengineid, "ZW5naW5lMQ");  // "engine1"
    svc_stat_t &sc = _shms.svc[0];
    sc.count = 4, sc.ttime = {2, 0}, sc.cqcount = 1, sc.qcount = 3, sc.qtime = {1, 0};
    zsv_stat_t &z = _shms.zsv[0];
    // svri 1 ties this row to zsv1 in the server table. The row after it has -1 in both index
    // fields and so names no server.
    z.svri = 1, z.zengineno = 0, z.connections = 2, z.requests = 9, z.count = 8, z.ttime = {4, 0};
    z.thread_threshold = -1;
    std::strcpy(z.zengineid, "ZW5naW5lMQ");
    std::strcpy(z.addrstr, "127.0.0.1:9009");
    _shms.zsv[1].svri = -1, _shms.zsv[1].zengineno = -1;
    rproxy_stat_t &rp = _shms.rproxy[0];
    // rclii is the head of a list of client rows: it starts at cli[1], goes on to cli[3] and
    // returns to 1, two entries to match server_connections. The second proxy has -1, an empty
    // list.
    rp.pcount = 6, rp.ttime = {3, 0}, rp.server_connections = 2, rp.rclii = 1;
    _shms.rproxy[1].pcount = 1, _shms.rproxy[1].qcount = 4, _shms.rproxy[1].rclii = -1;
    cli_stat_t *cli = _shms.cli;
    cli[1].status = OVST_RUNNING, cli[1].pcount = 3, cli[1].litime = NOW - 2, cli[1].lotime = NOW - 5;
    // next_rclii closes a ring (1, 3, 1), so code that walks it has to stop on reaching the head
    // again and not wait for -1.
    cli[1].spri = 0, cli[1].next_rclii = 3;
    cli[3].status = OVST_READY, cli[3].pcount = 3, cli[3].litime = NOW - 9, cli[3].next_rclii = 1;
    std::strcpy(cli[3].usrname, "rproxy-ws-s");
    _shms.rpg[0].qcount = 1;
    // Entries have to be marked free explicitly, because the zero-filled segment would make them
    // all read as number 0, which is the valid index of gw1. The one used entry is written after
    // this loop, or it would be wiped.
    for (int h = 0; h < 2; h++)
      for (int e = 0; e < OVSHM_TCPGW_ENTRIES; e++) _shms.tcpgw[h].arr[e].no = -1;
    _shms.tcpgw[0].arr[0] = {0, 0, 2, 5, {1, 0}};
    (void)l;
  }

  // Runs even when an ASSERT failed in SetUp, so each step checks what was really created. System
  // V segments outlive the process, and without IPC_RMID they would stay in the system after the
  // test.
  void TearDown() override {
    for (int i = 0; i < 2; i++) {
      if (seg[i] != nullptr && seg[i] != (void *)-1) shmdt(seg[i]);
      if (ids[i] >= 0) shmctl(ids[i], IPC_RMID, nullptr);
    }
    // Tables not yet allocated are null here, which free accepts.
    for (void *p : {(void *)_shmc.sysinfo, (void *)_shmc.node, (void *)_shmc.svg, (void *)_shmc.svr,
                    (void *)_shmc.svc, (void *)_shmc.kiv_thread, (void *)_shmc.reverse_proxy_group,
                    (void *)_shmc.reverse_proxy, (void *)_shmc.tcpgw})
      free(p);
    // The globals outlive the fixture object, so they are cleared to keep later code from
    // following pointers into freed or detached memory.
    _shmc = shm_config_t{};
    _shms = shm_stat_t{};
  }

  // Runs one console line and returns the text it printed. The line is copied because adm_split
  // takes a writable buffer, and the collector exists before the command starts so that it catches
  // the output. A first word beginning with "si" goes to svrinfo and others go to stat, so the
  // line must hold at least one word.
  static std::string run(const char *line, int *rc = nullptr) {
    collect out;
    std::string text = line;
    char *words[32];
    const int argc = adm_split(text.data(), words, 32);
    const int r = words[0][0] == 's' && words[0][1] == 'i' ? svrinfo_cmd_process(argc, words, "")
                                                            : stat_cmd_process(argc, words, "");
    if (rc != nullptr) *rc = r;
    return out.take();
  }

  // The caller owns the returned document and must release it with json_object_put. It is null if
  // the printed text does not parse.
  static json_object *json(const char *line, int *rc) {
    std::string text = line;
    char *words[32];
    const int argc = adm_split(text.data(), words, 32);
    json_object *doc = words[0][0] == 's' && words[0][1] == 'i' ? svrinfo_json(argc, words, "node1", rc)
                                                                 : stat_json(argc, words, "node1", rc);
    // Printed and parsed back, as the back end's reader would.
    json_object *back = json_tokener_parse(json_object_to_json_string(doc));
    // The printed text belongs to doc, so doc can be released only after the parse has finished
    // with it.
    json_object_put(doc);
    return back;
  }
};


// One golden file per report over the table's node; OV_GOLDEN_WRITE=1 rewrites them.
TEST_F(StatNode, GoldenTexts) {
  // Each row gives the command, the golden file's base name and the expected return code. The last
  // case expects -1, yet its text is compared like the others.
  const struct {
    const char *line, *file;
    int rc;
  } cases[] = {
      {"st -h", "h", 1},         {"st -T", "T", 1},           {"st -t", "t", 1},
      {"st -v", "v", 1},         {"st -p", "p", 1},           {"st -p -o ca", "p_ca", 1},
      {"st -p -o ca-", "p_ca_asc", 1}, {"st -s", "s", 1},      {"st -j", "j", 1},
      {"st -rp", "rp", 1},       {"st -rpg", "rpg", 1},       {"st -tcpgw", "tcpgw", 1},
      {"si cgi*", "si", 1},      {"st -v a,,cgi1", "v_required", -1},
  };
  for (const auto &c : cases) {
    // Starts at 0, a value no case expects, so a return code that was never stored shows up as a
    // failure.
    int rc = 0;
    const std::string got = run(c.line, &rc);
    EXPECT_EQ(rc, c.rc) << c.line;
    const std::string path = std::string(OV_TEST_UNIT_DIR) + "/golden/korad_stat/" + c.file + ".txt";
    // After rewriting, the file is read back and compared with the same text, so a run with the
    // variable set says nothing about whether the report is right. The changed files have to be
    // looked at by hand.
    if (getenv("OV_GOLDEN_WRITE") != nullptr) {
      FILE *f = fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr) << path;
      fputs(got.c_str(), f);
      fclose(f);
    }
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr) << path;
    std::string want;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) want.append(buf, n);
    fclose(f);
    EXPECT_EQ(got, want) << c.line;
  }
}

// Refused arguments: the line printed and the failure.
TEST_F(StatNode, BadArguments) {
  // With two handlers, 5 is a number but out of range, and so is -1, while x is not a number at
  // all, hence the two wordings. Order conditions depend on the report: cq is refused for -p and
  // ce for -s. An option can be refused as unknown or as illegal, and the cases keep those
  // messages apart.
  const struct {
    const char *line, *text;
  } cases[] = {
      {"st -h 5", "st -h option value (5) is invalid \n"},
      {"st -h x", "st -h option value (x) is not numeric \n"},
      {"st -h -1", "st -h option value (-1) is invalid \n"},
      {"st -p -o cq", "Order condition (cq) is not supported\n"},
      {"st -s -o ce", "Order condition (ce) is not supported\n"},
      {"st -s -n 1x", "Option value (1x) is not numeric \n"},
      {"st -d", "Unknown option: -d\n"},
      {"st -zz", "Illegal option: -zz\n"},
      {"si a b", "Too many arguments for such svr.\n"},
  };
  for (const auto &c : cases) {
    int rc = 0;
    EXPECT_EQ(run(c.line, &rc), c.text) << c.line;
    EXPECT_EQ(rc, -1) << c.line;
  }
}

TEST_F(StatNode, PatternChecks) {
  int rc = 0;
  // No piece matches: no report, only the check lines.
  EXPECT_EQ(run("st -s nosuch", &rc), "\nNo such service (nosuch) is found\n\n");
  EXPECT_EQ(rc, -1);
  // A 40-character name is echoed as its first 32 characters and two dots. The gw1 piece of the
  // same pattern is still reported, but the command as a whole returns -1.
  const std::string longname(40, 'x');
  const std::string line = "st -tcpgw gw1," + longname;
  const std::string out = run(line.c_str(), &rc);
  EXPECT_NE(out.find("gw1"), std::string::npos);
  EXPECT_NE(out.find("Such tcpgw(" + std::string(32, 'x') + "..) is too long\n"), std::string::npos) << out;
  EXPECT_EQ(rc, -1);
  // With a pattern the ungrouped proxies are left out.
  EXPECT_EQ(run("st -rpg rpg1", &rc).find("rp2"), std::string::npos);
  EXPECT_EQ(rc, 1);
}

// Every handler NOT_READY: the thread report is printed and fails, the console goes on.
TEST_F(StatNode, ThreadsAllNotReady) {
  // fill() already left handler 1 NOT_READY, so changing handler 0 is enough to have none ready.
  ovshm_kiv_row(_shms, 0).status = OVST_NOT_READY;
  int rc = 0;
  const std::string out = run("st -t", &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("KIV 0: NRDY\n"), std::string::npos);
  EXPECT_EQ(out.find("WORKER001"), std::string::npos);
}

// The result is borrowed from o and must not be released on its own. A missing key gives null, and
// so does a null o, so calls can be nested.
json_object *at(json_object *o, const char *key) {
  json_object *v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// Rows are arrays without keys, so the checks go by column position, and a column inserted in a
// report moves the indexes used here. Each document is released before doc is reused.
TEST_F(StatNode, JsonDocuments) {
  int rc = 0;
  json_object *doc = json("stat -s", &rc);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(rc, 1);
  json_object *kivs = at(at(doc, "data"), "kiv");
  ASSERT_EQ(json_object_array_length(kivs), 2u);
  // The handler that is not ready keeps its place in the array with an empty service list, so
  // positions still match handler numbers.
  EXPECT_EQ(json_object_array_length(at(json_object_array_get_idx(kivs, 1), "service")), 0u);
  json_object *svc = json_object_array_get_idx(at(json_object_array_get_idx(kivs, 0), "service"), 0);
  EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(svc, 0)), "svcA");
  json_object_put(doc);

  // A counter above 2^31 keeps the value the console prints.
  doc = json("stat -v", &rc);
  json_object *row = json_object_array_get_idx(at(at(doc, "data"), "server"), 0);
  EXPECT_EQ(json_object_get_int64(json_object_array_get_idx(row, 11)), 2147483651LL);
  EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(json_object_array_get_idx(at(at(doc, "data"), "server"), 1), 3)), "");
  json_object_put(doc);

  // -rpg rows are one array, ungrouped proxies always included.
  doc = json("stat -rpg rpg1", &rc);
  json_object *rows = at(at(doc, "data"), "reverseproxygroup");
  ASSERT_EQ(json_object_array_length(rows), 2u);
  // The second row is rp2 with its group number -1. The console, given the same pattern, leaves
  // rp2 out, as PatternChecks shows.
  EXPECT_EQ(json_object_get_int(json_object_array_get_idx(json_object_array_get_idx(rows, 1), 1)), -1);
  json_object_put(doc);

  // -p: the blocked RUNNING slot is BRUN.
  doc = json("stat -p", &rc);
  json_object *procs = at(json_object_array_get_idx(at(at(doc, "data"), "kiv"), 0), "process");
  EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(json_object_array_get_idx(procs, 1), 4)), "BRUN");
  // The engine's slot shows the stored id followed by the readable name in parentheses.
  EXPECT_STREQ(json_object_get_string(json_object_array_get_idx(json_object_array_get_idx(procs, 2), 12)),
               "ZW5naW5lMQ(engine1)");
  json_object_put(doc);

  // Failures of stat come back as a document too: an error object with code 400 and a message,
  // next to a return code of -1.
  const struct {
    const char *line, *message;
  } errors[] = {
      {"stat", "Bad request: no option is given for stat command"},
      {"stat -x", "Bad request: unknown stat command option (-x)"},
      {"stat -rp nosuch", "Bad request: invalid reverse proxy name (nosuch)"},
      {"stat -rpg nosuch", "Bad request: invalid reverse proxy group name (nosuch)"},
  };
  for (const auto &e : errors) {
    doc = json(e.line, &rc);
    EXPECT_EQ(rc, -1) << e.line;
    EXPECT_EQ(json_object_get_int(at(at(doc, "error"), "code")), 400) << e.line;
    EXPECT_STREQ(json_object_get_string(at(at(doc, "error"), "message")), e.message) << e.line;
    json_object_put(doc);
  }
  doc = json("si nosuch", &rc);
  EXPECT_EQ(rc, -1);
  // svrinfo answers with a two-element array and puts the error object in the second element,
  // unlike stat, whose error sits at the top level. Its message does not repeat the name that
  // failed to match.
  ASSERT_EQ(json_object_array_length(doc), 2u);
  EXPECT_STREQ(json_object_get_string(at(at(json_object_array_get_idx(doc, 1), "error"), "message")),
               "Bad request: invalid svrinfo command");
  json_object_put(doc);
}

}  // namespace
