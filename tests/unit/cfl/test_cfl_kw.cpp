// Keyword tables and parsed records of the 33 section kinds: table shape, defaults that
// init_param writes, and one row per keyword behaviour handed to the dispatcher as the reader
// hands it: the result, the message and what the record holds afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <strings.h>

#include "cfl_kw.h"
#include "test_ovlog_util.h"

namespace {

// A record of one kind, zero-filled and defaulted as the reader allocates it.
struct record {
  // Kept beside the untyped pointer so that give() can select the section again. Records of
  // different kinds can then be used in turn within one test.
  int sec;
  void *p;
  // The block is zeroed before init_param runs, so a field without a default reads as 0 or as an
  // empty string; the checks that a refused text left its field empty depend on it. The section
  // number is used as an index unchecked and must be below SEC_EOF.
  explicit record(int s) : sec(s), p(std::calloc(1, (size_t)section_size[s])) {
    // init_param gets the section as an argument, but the current section is global state that
    // must agree with it.
    cur_section = s;
    init_param(p, s);
  }
  ~record() { std::free(p); }
  // The record owns its block, and a copy would free the same memory a second time.
  record(const record &) = delete;
  record &operator=(const record &) = delete;
  template <class T>
  T &as() {
    // The cast is unchecked: T must be the struct of the section the record was made for. The
    // reference stays valid while the record lives.
    return *static_cast<T *>(p);
  }
};

struct outcome {
  // What param_value_update returned: 1 when the value is accepted and -1 when it is refused. A
  // value can be accepted and still print a message, so tests look at both members.
  int rc;
  std::string out;
};

// Hands one value to the dispatcher the way the reader does: a token whose text is allocated
// and owned by it until stored.
outcome give(record &r, int kw, const std::string &text, long long value, int type) {
  // Another record may have been created since this one, and its constructor moved the current
  // section.
  cur_section = r.sec;
  // The text is a heap copy because the dispatcher may keep it. The value is passed separately, so
  // a test can hand over the text "0600" together with the number 0600, as for an octal value in
  // the source.
  token_t tok{kw, CFL_STRDUP(text.c_str(), "test token"), type, value};
  int rc{};
  std::string out = ovtest::capture_stdout([&] { rc = param_value_update(r.p, &tok); });
  // Frees whatever text the token still holds after the call. If the dispatcher kept the string
  // itself, it must have detached it from the token, or the record would point at freed memory.
  cfl_free(tok.str);
  return {rc, out};
}
outcome give_text(record &r, int kw, const std::string &text) { return give(r, kw, text, 0, VT_LITERAL); }
// The text is made from the number in decimal. A value whose written form matters, such as an
// octal permission, has to go through give() with its own text.
outcome give_num(record &r, int kw, long long v) { return give(r, kw, std::to_string(v), v, VT_NUMBER); }

// Returns a packed string list as raw bytes: strings that each end in a NUL, with an empty string
// closing the list. For root and admin the offset goes 0, 5, 11, finds the closing NUL there and
// returns 12 bytes. An empty list gives one byte. The list must be closed, because the loop has no
// other bound.
std::string list_bytes(const char *list) {
  size_t n = 0;
  while (list[n] != '\0') n += std::strlen(list + n) + 1;
  // The closing NUL is included, so a list with a missing or misplaced end does not compare equal.
  // In the expected literals that last byte is the terminator the compiler appends, which is why
  // their lengths count one more than the characters written.
  return std::string(list, n + 1);
}

class CflKw : public ::testing::Test {
 protected:
  void SetUp() override {
    ovlog_set_profile(OVLOG_PROFILE_COMPILER, -1);
    // errsw is global and is set by refusals, so a value left by an earlier test would hide
    // whether this one set it.
    errsw = 0;
    // A fixed line number lets the expected messages spell out line=7. Tests that check where a
    // line number is stored set another one.
    linenum = 7;
    // The default host name of a NODE is taken from this global, so the default check does not
    // depend on the machine that runs the tests.
    std::snprintf(cfl_hostname, sizeof cfl_hostname, "web1.example");
    std::snprintf(cfl_short_hostname, sizeof cfl_short_hostname, "web1");
  }
};

// ---------------------------------------------------------------------------------------------
// Table shape: row i is keyword i, keyword 0 is the required String Name, the end row carries
// the keyword count, text kinds have a width and the others none.

TEST_F(CflKw, EveryKeywordTableHasTheShapeTheReaderRelyOn) {
  // Stops the test at once on failure, because the checks below index rows by keyword number and
  // would only repeat the same mistake.
  ASSERT_EQ(init_section(), 1) << "a keyword table row number differs from its position";
  for (int s = 0; s < SEC_EOF; ++s) {
    const param_info_s *t = section[s].param;
    // eof is both the number of keywords and the index of the end row, so a table has eof + 1 rows
    // and t[eof] may be read.
    const int eof = section[s].eof;
    SCOPED_TRACE(sec_name_tab[s]);
    EXPECT_STREQ(t[0].name, "Name");
    EXPECT_EQ(t[0].type, VT_STRING);
    EXPECT_EQ(t[0].mode, 1) << "Name must be required";
    std::set<std::string> names;
    for (int i = 0; i < eof; ++i) {
      // The dispatcher is given a keyword number and the row is found by position, so a number
      // that differs from its position would apply another keyword's rule.
      EXPECT_EQ(t[i].token, i);
      EXPECT_TRUE(t[i].type == VT_NUMBER || t[i].type == VT_STRING || t[i].type == VT_LITERAL ||
                  t[i].type == VT_YESNO)
          << t[i].name;
      // A width above 1 leaves room for at least one character and the terminating NUL. Numbers
      // and flags carry -1 instead, so a width can't be mistaken for theirs.
      if (t[i].type == VT_STRING || t[i].type == VT_LITERAL)
        EXPECT_GT(t[i].tsize, 1) << t[i].name;
      else
        EXPECT_EQ(t[i].tsize, -1) << t[i].name;
      // Names are compared in lower case, so two keywords that differ only in case count as a
      // duplicate.
      std::string lower(t[i].name);
      for (char &c : lower) c = (char)std::tolower((unsigned char)c);
      EXPECT_TRUE(names.insert(lower).second) << "keyword listed twice: " << t[i].name;
    }
    EXPECT_EQ(t[eof].type, VT_SPECIAL) << "end row missing";
    EXPECT_EQ(t[eof].token, eof);
  }
}

TEST_F(CflKw, KeywordNumbersAreTheTablePositions) {
  // A sample from several kinds, chosen by enumerator. It catches an enumerator and a table row
  // that drifted apart, which the shape test does not see because it never uses the enumerators.
  struct row {
    int sec, kw;
    const char *name;
  } rows[] = {
      {SEC_NODE, NODE_Kiv, "Kiv"},
      {SEC_NODE, NODE_ShmKey, "ShmKey"},
      {SEC_NODE, NODE_IgnoreMissingColonErr, "IgnoreMissingColonErr"},
      {SEC_DOMAIN, DOMAIN_CloudMasterAddress, "CloudMasterAddress"},
      {SEC_SERVICE, SVC_Routing, "Routing"},
      {SEC_SSL, SSL_RequiredCiphersV1_3, "RequiredCiphersV1_3"},
      {SEC_LOGLEVEL, LOGLEVEL_InMemory_Index, "InMemory_Index"},
      {SEC_REVERSE_PROXY, REVERSE_PROXY_CompressionMinSize, "CompressionMinSize"},
      {SEC_ADMIN, ADMIN_SslName, "SslName"},
  };
  for (const auto &r : rows) EXPECT_STREQ(section[r.sec].param[r.kw].name, r.name);
  // These two pin absolute numbers. A keyword inserted into both the enumeration and the table
  // would pass the name checks above but shift the numbers behind it, and NODE_EOF would no longer
  // be 144, the count of keywords 0 to 143.
  EXPECT_EQ(NODE_Kiv, 10);
  EXPECT_EQ(NODE_EOF, 144);
  EXPECT_EQ(section[SEC_NODE].param[NODE_ShmKey].mode, 1) << "ShmKey is required";
  EXPECT_EQ(section[SEC_KIV_THREAD].param[KIV_THREAD_WorkerThreads].mode, 1) << "WorkerThreads is required";
  // The width is the size of the text field, including its NUL. The two list keywords here are far
  // wider than the 32 bytes many names have.
  EXPECT_EQ(section[SEC_VHOST].param[VHOST_HostAlias].tsize, 2048);
  EXPECT_EQ(section[SEC_ACCESS].param[ACCESS_Allow].tsize, 8960);
}

// ---------------------------------------------------------------------------------------------
// Defaults.

#define CHECK(T, expr)                                \
  [](void *p) {                                       \
    const T &r = *static_cast<const T *>(p);          \
    (void)r;                                          \
    return static_cast<bool>(expr);                   \
  }

// One group of defaults of one kind. A kind may have several rows, so a failure names the group
// that changed and not just the section.
struct default_case {
  const char *what;
  int sec;
  // CHECK turns an expression on r into a function that takes the untyped record. The type named
  // in CHECK must match sec, since nothing compares them. A comma outside parentheses in the
  // expression would be read as a further macro argument.
  std::function<bool(void *)> check;
};

// Checks that the first n slots of an index, port or status array are unset. Here -1 means unset
// because 0 is a valid index. The caller must pass a count no larger than the array.
bool all_minus_one(const int *a, int n) {
  for (int i = 0; i < n; ++i)
    if (a[i] != -1) return false;
  return true;
}

// The defaults a table row documents are written before the kind's init hook: a plain number
// (octal when written with a leading 0), Y or N for a flag, also into the field a CODE row names;
// words, brackets and text fields are left to the hook.
TEST_F(CflKw, TableDefaultsAreWrittenFromTheDefaultColumn) {
  // A record made for this test, so the rules of the default column can be checked without the
  // tables and init hooks of a real kind.
  struct rec_s {
    // Each field belongs to one form of default. The names say what the column holds, not what the
    // field ends up with: words, bracket and junk must stay untouched.
    int number, octal, flag_y, flag_n, words, bracket, junk, nodefault, code;
    char text[8];
  };
  // The columns that matter are the storage kind, the field and the last one, the default text.
  // The final row has a CODE kind without a field, so its 18 has nowhere to go and must not be
  // written over anything else.
  const param_info_s rows[] = {
      {0, "Number", VT_NUMBER, 0, -1, KS_NUMBER, KW_AT(rec_s, number), nullptr, nullptr, "60"},
      {1, "Octal", VT_NUMBER, 0, -1, KS_NUMBER, KW_AT(rec_s, octal), nullptr, nullptr, "0700"},
      {2, "FlagY", VT_YESNO, 0, -1, KS_FLAG, KW_AT(rec_s, flag_y), nullptr, nullptr, "Y"},
      {3, "FlagN", VT_YESNO, 0, -1, KS_FLAG, KW_AT(rec_s, flag_n), nullptr, nullptr, "N"},
      {4, "Words", VT_NUMBER, 0, -1, KS_NUMBER, KW_AT(rec_s, words), nullptr, nullptr, "Minimal"},
      {5, "Bracket", VT_NUMBER, 0, -1, KS_NUMBER, KW_AT(rec_s, bracket), nullptr, nullptr, "(from the counts)"},
      {6, "Junk", VT_NUMBER, 0, -1, KS_NUMBER, KW_AT(rec_s, junk), nullptr, nullptr, "12abc"},
      {7, "None", VT_NUMBER, 0, -1, KS_NUMBER, KW_AT(rec_s, nodefault), nullptr, nullptr, nullptr},
      {8, "Text", VT_LITERAL, 0, 8, KS_TEXT, KW_AT(rec_s, text), nullptr, nullptr, "12"},
      {9, "Code", VT_NUMBER, 0, -1, KS_CODE, KW_AT(rec_s, code), nullptr, nullptr, "17"},
      {10, "CodeNoField", VT_NUMBER, 0, -1, KS_CODE, kw_field{}, nullptr, nullptr, "18"},
  };
  rec_s r;
  // Fills the record with a pattern and not with zeros, so a field that was left alone
  // (0x55555555) can be told from one that was set to 0, such as flag_n.
  std::memset(&r, 0x55, sizeof r);
  // The count is passed because this table has no end row. It must be raised with each row added,
  // or the new row is not applied.
  kw_apply_defaults(&r, rows, 11);
  EXPECT_EQ(r.number, 60);
  // "0700" is read as octal because of its leading 0, giving 448. Reading it as decimal would give
  // 700.
  EXPECT_EQ(r.octal, 0700);
  EXPECT_EQ(r.flag_y, 1);
  EXPECT_EQ(r.flag_n, 0);
  EXPECT_EQ(r.code, 17) << "a CODE row that names its field starts with the documented number";
  // "12abc" is among these: a text that merely starts with digits is not taken as 12, the whole
  // column must be a number.
  for (int untouched : {r.words, r.bracket, r.junk, r.nodefault}) EXPECT_EQ(untouched, 0x55555555);
  // The row's default is "12" and the field would hold it, yet the first byte keeps the fill
  // pattern.
  EXPECT_EQ(r.text[0], 0x55) << "text fields are the init hook's";
}

TEST_F(CflKw, InitParamWritesTheKindDefaults) {
  // The expected values are those after init_param as a whole, so both the default column and the
  // init hook of the kind take part. Many fields start at -1 so that a later step can tell a value
  // that was never given from a real 0; a VHOST, for example, starts with keepalive and timeout at
  // -1. Masks start full instead: options is 0xffff for NODE and VHOST, and words such as -CGI
  // then take bits away.
  const default_case cases[] = {
      {"DOMAIN numbers", SEC_DOMAIN,
       CHECK(domain_config_s, r.nliveinq == 30 && r.nkivchkint == 30 && r.maxsvc == 512 && r.nodecpc == 1 &&
                                  r.cloud_friend_web_servers == 1 && r.cloud_connection_balance == 50)},
      {"NODE host name of this machine", SEC_NODE, CHECK(node_config_s, std::strcmp(r.hostname, "web1.example") == 0)},
      {"NODE ports unset", SEC_NODE, CHECK(node_config_s, all_minus_one(r.port, 100) && r.zsvport == -1 &&
                                                              r.racport == 3333 && r.nodeport == 7777)},
      {"NODE index list", SEC_NODE, CHECK(node_config_s, list_bytes(r.indexname) == std::string("index.html\0", 12))},
      {"NODE permissions", SEC_NODE, CHECK(node_config_s, r.ipcperm == 0700 && r.logperm == 0600)},
      {"NODE cache", SEC_NODE, CHECK(node_config_s, r.cache_entry == 1024 && r.cache_max_file_size == 8192 &&
                                                        r.cache_refresh_rproxy == 3600)},
      {"NODE limits", SEC_NODE, CHECK(node_config_s, r.limit_reqfields == 100 && r.limit_reqfieldsize == 8190 &&
                                                         r.max_dechunk_size == 10485760 && r.maxuser == -1)},
      {"NODE handlers and request buffers", SEC_NODE,
       CHECK(node_config_s, r.kiv == 1 && r.request_ring_buf_size == 16384 && r.limit_reqline == 8190)},
      {"NODE options and method", SEC_NODE, CHECK(node_config_s, r.options == 0xffff && r.method == 15)},
      {"NODE addresses unset", SEC_NODE, CHECK(node_config_s, r.ip == 0xffffffffu && r.proxy_ipaddr == -1)},
      {"NODE mime types", SEC_NODE,
       CHECK(node_config_s, std::strcmp(r.mimetypes_conf, "config/mime.types") == 0 && r.mimetypes_conf_magic == 17)},
      {"NODE indexes", SEC_NODE, CHECK(node_config_s, r.no == -1 && all_minus_one(r.tcpgw_ind, 1024) &&
                                                          all_minus_one(r.log_ind, 5) && r.diskcache_ind == -1)},
      {"NODE DOS block", SEC_NODE,
       CHECK(node_config_s, r.dos_block_page_count == -1 && r.dos_block_period == -1 && r.bind_ipv6_only == -1)},
      {"VHOST inherits", SEC_VHOST, CHECK(vhost_config_s, r.sslflag == -1 && r.keepalive == -1 &&
                                                              r.keepalive_timeout == -1 && r.timeout == -1)},
      {"VHOST options", SEC_VHOST, CHECK(vhost_config_s, r.options == 0xffff && r.method == 15 && r.port[99] == -1)},
      {"SVRGROUP", SEC_SVRGROUP, CHECK(svg_config_s, r.svrtype == -1 && r.load == -9 && r.cgi == -1 && r.bgi == -1 &&
                                                         all_minus_one(r.lb_servers_ind, 32))},
      {"SERVER", SEC_SERVER, CHECK(svr_config_s, r.flow_control == 50 && r.maxrestart == 20 && r.svrcpc == 1 &&
                                                     r.http_outbuf_size == 8192 && r.max_zengine_count == 64 &&
                                                     r.compression_minsize == 1 && r.minproc == -1)},
      {"SERVICE", SEC_SERVICE, CHECK(svc_config_s, r.no == -1 && r.svci == -1 && r.svgno == -1 && r.priority == 50)},
      {"URI", SEC_URI, CHECK(uri_config_s, r.match == -1 && r.priority == 50 && r.stop_if_noext == 1 &&
                                               r.redirect_ind == -1 && r.svc == nullptr)},
      {"DIRINDEX options", SEC_DIRINDEX, CHECK(dirind_config_s, r.options == 3)},
      {"LOGGING rotation", SEC_LOGGING, CHECK(log_config_s, r.rotate_by_seconds == -1 && r.loghandler_ind[4] == -1)},
      {"ACCESS all methods", SEC_ACCESS, CHECK(access_config_s, r.method == 0x18003fff && r.order == 0)},
      {"ERRORDOCUMENT empty list", SEC_ERRORDOCUMENT, CHECK(errdoc_config_s, all_minus_one(r.status, 64))},
      {"EXT", SEC_EXT, CHECK(ext_config_s, r.match == -1 && r.priority == 50 && r.svc == nullptr)},
      {"SSL", SEC_SSL, CHECK(ssl_config_s, r.protocols == 0x111100 && std::strcmp(r.szReqCiphers, "HIGH:!RSA") == 0 &&
                                               r.nVerifyClient == -1 && r.nPassPhraseDialogType == -1 &&
                                               r.bSSLServerCipherPref == -1)},
      {"PROXY_SSL", SEC_PROXY_SSL, CHECK(proxy_ssl_config_s, r.protocols == 0x111100 && r.nVerify == -1 &&
                                                                 std::strcmp(r.szReqCiphers, "HIGH:!RSA") == 0)},
      {"TCPGW line counts from 0", SEC_TCPGW,
       CHECK(tcpgw_config_s, r.timeout == 300 && r.connect_timeout == 5 && r.connect_try == 1 &&
                                 r.client_connection_log == 1 && r.line == 0 && r.port[0] == -1)},
      {"REVERSE_PROXY_GROUP", SEC_REVERSE_PROXY_GROUP,
       CHECK(reverse_proxy_group_config_s, r.rewrite_html_max_size == 10240 && r.failback_check_time == 60 &&
                                               r.line == -1)},
      {"REVERSE_PROXY", SEC_REVERSE_PROXY,
       CHECK(reverse_proxy_config_s, r.http_inbuf_size == 16384 && r.connect_retry_count == 3 &&
                                         r.websocket_close_timewait == 3 && r.persistent_server_timeout == 300 &&
                                         r.persistent_server_check_time == 30 &&
                                         r.line == -1 && r.log_ind[0] == -1)},
      {"LOGLEVEL", SEC_LOGLEVEL, CHECK(loglevel_config_s, r.inmemory_count == 10000 && r.rotatebyseconds == 300)},
      {"KIV_THREAD", SEC_KIV_THREAD, CHECK(kiv_thread_config_s, r.worker_threads == 8 && r.sendfile_threads == 4 &&
                                                                    r.read_buf_size == 1048576 && r.schedule == 1 &&
                                                                    r.accesslog_thread == 1)},
      {"DISK_CACHE", SEC_DISK_CACHE, CHECK(disk_cache_config_s, r.max_file_size_high == 0 &&
                                                                    r.max_file_size_low == 1000000 &&
                                                                    r.retry_wait_cnt == 5 && r.min_file_size == 1)},
      {"APIGW", SEC_APIGW,
       CHECK(apigw_config_s, std::strcmp(r.script_engine, "Python") == 0 && r.min_api_server_connections == -1)},
      {"LOGHANDLER", SEC_LOGHANDLER,
       CHECK(loghandler_config_s, r.connect_timeout == 3 && r.reconnect_time == 10 && r.timeout == 60)},
      {"ADMIN", SEC_ADMIN, CHECK(admin_config_s, r.ssl_ind == -1 && r.port[50] == -1)},
  };
  for (const auto &c : cases) {
    // A fresh record per row, so the rows do not depend on their order.
    record r(c.sec);
    EXPECT_TRUE(c.check(r.p)) << "defaults of " << c.what;
  }
}

TEST_F(CflKw, EveryNumberedKindStartsWithNoUnset) {
  // Every kind but DOMAIN begins with `no`; the binding pass numbers the entries.
  for (int s = SEC_NODE; s < SEC_EOF; ++s) {
    record r(s);
    // Reads the first int of the block without knowing its type. This holds as long as no is the
    // first member of each of these structs; putting another field in front of it breaks the test
    // and any code that reads the number in the same way.
    EXPECT_EQ(*static_cast<int *>(r.p), -1) << sec_name_tab[s];
  }
}

TEST_F(CflKw, UnknownSectionNumberIsRefused) {
  // A small buffer is enough because the refusal has to come before anything is written. The
  // record helper can't be used here, as its constructor would look up a size for the unknown
  // section first.
  char rec[16];
  // 33 is the first number after the known kinds, 0 to 32, so this tests the bound itself.
  std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(init_param(rec, 33), -1); });
  EXPECT_NE(out.find("[CFL-00007] Internal error. Unknown section=33"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------------------------
// One value per row: result, message (a piece of the line printed, "" for none) and record.

struct value_case {
  // Names the row in the trace and in each failure message, since many rows run in a single test.
  const char *what;
  int sec;
  // The keyword number counts within its section. The same number means another keyword in another
  // section, so sec and kw have to be changed together.
  int kw;
  // The type the reader would have given the token. It should fit the keyword: a number reaches
  // the rule through value, a word or a quoted text through text.
  int type;
  // Messages quote this text for text keywords. For numbers it shows how the value was written:
  // "0600" goes with 0600, which is 384 and accepted as IpcPerm, while "600" goes with decimal
  // 600, which is above 0777 (511) and refused.
  const char *text;  // value as written
  // Wide enough for the keywords stored as two 32-bit halves. 5000000000 is 1 * 4294967296 +
  // 705032704, so the high half holds 1 and the low half 705032704. Keywords that take text are
  // given 0 here, and a flag is given 1 for Y.
  long long value;   // number or flag
  // 1 for accepted, -1 for refused. Rows with 1 and a message are values that are reported or
  // obsolete but do not make the dispatcher refuse the line, such as CacheKey uri or TxLogDir.
  int rc;
  // Matched as a part of the output, so a row may give just the message number or a line's
  // beginning. An empty string is stricter: it requires that nothing at all is printed.
  const char *msg;
  // nullptr leaves the record unchecked. For refused values the check shows which rule the keyword
  // follows: MaxSvc keeps its default 512 after 65536, while ZsvPort holds the refused 70000.
  std::function<bool(void *)> check;
};

// Short names for the token types, to keep a row of the table below on one or two lines.
constexpr int N = VT_NUMBER;
constexpr int L = VT_LITERAL;
constexpr int S = VT_STRING;
constexpr int Y = VT_YESNO;

// One character too many for a 32-byte name field, which also needs its NUL. Used with the
// keywords that must refuse such a text and leave the field empty.
const std::string long32(32, 'x');
// The longest text that fits the same field; DiskCache must store it whole.
const std::string long31(31, 'd');
// A UserDir value whose name list can't fit. Each name, such as user1000, takes 9 bytes with its
// NUL, so 40 names need 360 bytes, while the check looks at byte 255 of the list to see that it
// still ends in a NUL.
const std::string longusers = [] {
  std::string t = "disabled";
  for (int i = 0; i < 40; ++i) t += " user" + std::to_string(1000 + i);
  return t;
}();

// Many rows come in pairs around a limit. ShmKey takes 32768 and 262143 and refuses 32767 and
// 262144; Kiv takes 100 and refuses 101; RotateBySeconds takes 0 and refuses -1. When a limit
// changes, both rows of its pair and the numbers inside the expected message have to move
// together.
TEST_F(CflKw, ValuesAreCheckedAndStoredByTheirRule) {
  // Some stored values differ from the ones given. MaxSvc stores 64 for 20, 128 for 32 and 256 for
  // 100: twice 32 is already a power of two, yet the next one is expected. CacheEntry rounds 1000
  // up to 1024 but leaves 1024 alone. Of the method lists, NODE adds to its default, so PUT gives
  // 15 | 0x10, while ACCESS replaces, so GET,HEAD gives 1 | 4 = 5. EXPIRES sums its parts in
  // seconds: one month counts as 30 days, 2592000, plus 172800 for two days.
  const value_case cases[] = {
      // DOMAIN
      {"MaxSvc 100 sizes the table to 256", SEC_DOMAIN, DOMAIN_MaxSvc, N, "100", 100, 1, "",
       CHECK(domain_config_s, r.maxsvc == 256)},
      {"MaxSvc 20 sizes the table to 64", SEC_DOMAIN, DOMAIN_MaxSvc, N, "20", 20, 1, "",
       CHECK(domain_config_s, r.maxsvc == 64)},
      {"MaxSvc 32 sizes the table to 128", SEC_DOMAIN, DOMAIN_MaxSvc, N, "32", 32, 1, "",
       CHECK(domain_config_s, r.maxsvc == 128)},
      {"MaxSvc 65536 is over the maximum", SEC_DOMAIN, DOMAIN_MaxSvc, N, "65536", 65536, -1,
       "[CFL-00097] MaxSvc (65536) must not exceed the maximum allowed value 65535. line=7",
       CHECK(domain_config_s, r.maxsvc == 512)},
      {"MaxSvc 0 is not positive", SEC_DOMAIN, DOMAIN_MaxSvc, N, "0", 0, -1,
       "[CFL-00096] MaxSvc (0) must be a positive integer. line=7", CHECK(domain_config_s, r.maxsvc == 512)},
      {"CloudConnectionBalance 51 rounds to 100", SEC_DOMAIN, DOMAIN_CloudConnectionBalance, N, "51", 51, 1, "",
       CHECK(domain_config_s, r.cloud_connection_balance == 100)},
      {"CloudConnectionBalance 7 rounds to 50", SEC_DOMAIN, DOMAIN_CloudConnectionBalance, N, "7", 7, 1, "",
       CHECK(domain_config_s, r.cloud_connection_balance == 50)},
      {"DomainID 256 over the maximum", SEC_DOMAIN, DOMAIN_DomainID, N, "256", 256, -1, "[CFL-00095] DomainID (256)",
       CHECK(domain_config_s, r.domain_id == 0)},
      {"NLiveInq negative", SEC_DOMAIN, DOMAIN_NLiveInq, N, "-1", -1, -1,
       "[CFL-00092] NLiveInq (-1) must be a non-negative integer (0 = disable). line=7", nullptr},
      {"DOMAIN MaxUser is refused", SEC_DOMAIN, DOMAIN_MaxUser, N, "5", 5, -1, "[CFL-00090] MaxUser is unnecessary.",
       nullptr},
      {"CloudDasAddress without a port", SEC_DOMAIN, DOMAIN_CloudDasAddress, L, "nohost", 0, -1,
       "[CFL-05037] Invalid CloudDasAddress (nohost). line=7.\nExample: CloudDasAddress=", nullptr},
      {"CloudDasAddress host:port", SEC_DOMAIN, DOMAIN_CloudDasAddress, L, "127.0.0.1:9736", 0, 1, "",
       CHECK(domain_config_s, r.cloud_das_sa.port == 9736)},

      // NODE
      {"ShmKey lower bound", SEC_NODE, NODE_ShmKey, N, "32768", 32768, 1, "", CHECK(node_config_s, r.shmkey == 32768)},
      {"ShmKey upper bound", SEC_NODE, NODE_ShmKey, N, "262143", 262143, 1, "",
       CHECK(node_config_s, r.shmkey == 262143)},
      {"ShmKey below the range", SEC_NODE, NODE_ShmKey, N, "32767", 32767, -1,
       "[CFL-00111] ShmKey (32767) must be at least 32768 and at most 262143. line=7",
       CHECK(node_config_s, r.shmkey == -1)},
      {"ShmKey above the range", SEC_NODE, NODE_ShmKey, N, "262144", 262144, -1, "[CFL-00111] ShmKey (262144)",
       CHECK(node_config_s, r.shmkey == -1)},
      {"ShmKey negative counts as large", SEC_NODE, NODE_ShmKey, N, "-40000", -40000, -1, "[CFL-00111]", nullptr},
      {"IpcPerm written in octal", SEC_NODE, NODE_IpcPerm, N, "0600", 0600, 1, "",
       CHECK(node_config_s, r.ipcperm == 384)},
      {"IpcPerm written in decimal", SEC_NODE, NODE_IpcPerm, N, "600", 600, -1,
       "[CFL-00148] IpcPerm (600) must be between 0600 and 0777 (inclusive). line=7",
       CHECK(node_config_s, r.ipcperm == 0700)},
      {"LogPerm 0777", SEC_NODE, NODE_LogPerm, N, "0777", 0777, 1, "", CHECK(node_config_s, r.logperm == 511)},
      {"CacheEntry 1000 rounds to 1024", SEC_NODE, NODE_CacheEntry, N, "1000", 1000, 1, "",
       CHECK(node_config_s, r.cache_entry == 1024)},
      {"CacheEntry 1024 stays", SEC_NODE, NODE_CacheEntry, N, "1024", 1024, 1, "",
       CHECK(node_config_s, r.cache_entry == 1024)},
      {"CacheEntry 0 disables", SEC_NODE, NODE_CacheEntry, N, "0", 0, 1, "", CHECK(node_config_s, r.cache_entry == 0)},
      {"CacheEntry negative", SEC_NODE, NODE_CacheEntry, N, "-2", -2, -1,
       "[CFL-00121] CacheEntry (-2) must be a non-negative integer (0 = disable). line=7", nullptr},
      {"CacheEntry beyond the largest power of two", SEC_NODE, NODE_CacheEntry, N, "2000000000", 2000000000, -1,
       "[CFL-00626]", CHECK(node_config_s, r.cache_entry == 1024)},
      {"Kiv 100", SEC_NODE, NODE_Kiv, N, "100", 100, 1, "", CHECK(node_config_s, r.kiv == 100)},
      {"Kiv 101", SEC_NODE, NODE_Kiv, N, "101", 101, -1,
       "[CFL-00113] Kiv (101) must not exceed the maximum allowed value 100. line=7", CHECK(node_config_s, r.kiv == 1)},
      {"TimeOut 0 prints Timeout", SEC_NODE, NODE_TimeOut, N, "0", 0, -1,
       "[CFL-00118] Timeout (0) must be a positive integer. line=7", nullptr},
      {"ZsvPort out of range is kept", SEC_NODE, NODE_ZsvPort, N, "70000", 70000, -1,
       "[CFL-05038] Invalid ZsvPort (70000). line=7", CHECK(node_config_s, r.zsvport == 70000)},
      {"RacPort 0", SEC_NODE, NODE_RacPort, N, "0", 0, -1, "[CFL-05040] Invalid RacPort (0). line=7", nullptr},
      {"HttpZoltPort is retired", SEC_NODE, NODE_HttpZoltPort, N, "80", 80, -1,
       "[CFL-00456] HttpZolt is obsolete. Remove the line. line=7 ", nullptr},
      {"CacheKey real_path", SEC_NODE, NODE_CacheKey, S, "REAL_PATH", 0, 1, "", CHECK(node_config_s, r.cache_key == 1)},
      {"CacheKey uri is reported, not stored", SEC_NODE, NODE_CacheKey, S, "uri", 0, 1,
       "[CFL-00496] Invalid CacheKey (uri). line=7. CacheKey must be one of the following. host_uri, real_path.",
       CHECK(node_config_s, r.cache_key == 0)},
      {"DiskCache of 32 characters", SEC_NODE, NODE_DiskCache, L, long32.c_str(), 0, -1,
       "[CFL-05041] DiskCache(", CHECK(node_config_s, r.diskcache[0] == '\0')},
      {"DiskCache of 31 characters", SEC_NODE, NODE_DiskCache, L, long31.c_str(), 0, 1, "",
       CHECK(node_config_s, std::strlen(r.diskcache) == 31)},
      {"SysLogDir leaves UsrLogDir alone", SEC_NODE, NODE_SysLogDir, L, "/var/log", 0, 1,
       "[CFL-00132] SysLogDir is obsolete. Remove the line.\nDefine a syslog entry in LOGGING",
       CHECK(node_config_s, r.usrlog_dir[0] == '\0')},
      {"IndexName of commas keeps the default", SEC_NODE, NODE_IndexName, L, ",,,", 0, -1,
       "[CFL-00137] Invalid IndexName (,,,). line=7",
       CHECK(node_config_s, list_bytes(r.indexname) == std::string("index.html\0", 12))},
      {"IndexName list", SEC_NODE, NODE_IndexName, L, "index.htm, default.html", 0, 1, "",
       CHECK(node_config_s, list_bytes(r.indexname) == std::string("index.htm\0default.html\0", 24))},
      {"Method GET, POST with blanks", SEC_NODE, NODE_Method, L, " GET , POST ", 0, 1, "",
       CHECK(node_config_s, r.method == 15)},
      {"Method PUT adds to the default", SEC_NODE, NODE_Method, L, "PUT", 0, 1, "",
       CHECK(node_config_s, r.method == (15 | 0x10))},
      {"Method of two words without a comma", SEC_NODE, NODE_Method, L, "GET POST", 0, -1,
       "[CFL-00110] Invalid Method (GET POST). line=7", nullptr},
      {"DocRoot with host interpolation", SEC_NODE, NODE_DocRoot, L, "/www/%2/%1.0+", 0, 1, "",
       CHECK(node_config_s, std::strcmp(r.docroot, "/www/%2/%1.0+/") == 0 && (r.node_options & 1) == 1)},
      {"DocRoot with a bad placeholder", SEC_NODE, NODE_DocRoot, L, "/www/%x", 0, -1,
       "[CFL-00108] Invalid DocRoot (/www/%x). line=7", CHECK(node_config_s, r.docroot[0] == '\0')},
      {"OrvaneDir gets its slash", SEC_NODE, NODE_OrvaneDir, L, "/opt/orvane", 0, 1, "",
       CHECK(node_config_s, std::strcmp(r.orvane_dir, "/opt/orvane/") == 0)},
      {"ProxyIpAddr in network order", SEC_NODE, NODE_ProxyIpAddr, L, "10.1.2.3", 0, 1, "",
       CHECK(node_config_s, r.proxy_ipaddr == (int)htonl(0x0a010203))},
      {"Ip of all ones is refused", SEC_NODE, NODE_Ip, L, "255.255.255.255", 0, -1,
       "[CFL-00147] Invalid IP (255.255.255.255). line=7", CHECK(node_config_s, r.ip == 0xffffffffu)},
      {"ServerTokens Custom keeps its text", SEC_NODE, NODE_ServerTokens, L, "Custom = MyServer/1.0", 0, 1, "",
       CHECK(node_config_s, r.server_tokens == 5 && std::strcmp(r.custom_server, "MyServer/1.0") == 0)},
      {"ServerTokens unknown", SEC_NODE, NODE_ServerTokens, L, "Tiny", 0, -1,
       "[CFL-00160] Unrecognized keywords in ServerTokens (Tiny). line=7", nullptr},
      {"ServiceOrder ext,uri", SEC_NODE, NODE_ServiceOrder, L, "ext,uri", 0, 1, "",
       CHECK(node_config_s, r.service_order == 2)},
      {"LimitRequestBody 64-bit", SEC_NODE, NODE_LimitRequestBody, N, "5000000000", 5000000000LL, 1, "",
       CHECK(node_config_s, r.limit_reqbody_high == 1 && r.limit_reqbody_low == 705032704)},
      {"LimitRequestBody negative prints the full value", SEC_NODE, NODE_LimitRequestBody, N, "-5000000000",
       -5000000000LL, -1, "[CFL-00154] LimitRequestBody (-5000000000) must be a non-negative integer (0 = no limit).",
       nullptr},
      {"LimitRequestFieldSize over the maximum", SEC_NODE, NODE_LimitRequestFieldSize, N, "16383", 16383, -1,
       "[CFL-00157] LimitRequestFieldSize (16383) cannot be greater than 16382. line=7", nullptr},
      {"IPCBasePort above 65535", SEC_NODE, NODE_IPCBasePort, N, "65536", 65536, -1,
       "[CFL-05042] Invalid IPCBasePort (65536). (must be less than 65535) line=7", nullptr},
      {"RequestRingBufSize below its minimum", SEC_NODE, NODE_RequestRingBufSize, N, "1024", 1024, -1,
       "[CFL-00501] RequestRingBufSize (1024) must be greater than or equal to 16384. line=7", nullptr},
      {"MimetypesConfigMagic 512", SEC_NODE, NODE_MimetypesConfigMagic, N, "512", 512, -1,
       "[CFL-00439] MimetypesConfig: invalid MimetypesConfigMagic (512), valid range = 1-511 ", nullptr},
      {"HandleUnsolicitedReplyFromServer 2", SEC_NODE, NODE_HandleUnsolicitedReplyFromServer, N, "2", 2, -1,
       "[CFL-00440] Invalid HandleUnsolicitedReplyFromServer (2).", nullptr},
      {"PylKivRecvSocketBufferSize keeps its wording", SEC_NODE, NODE_PylKivRecvSocketBufferSize, N, "-1", -1, -1,
       "[CFL-00366] PylKivRecvSocketBufferSize -1 must be a non-negative integer (0 = system default). line=7 ",
       nullptr},
      {"DOSBlockTableSize 0", SEC_NODE, NODE_DOSBlockTableSize, N, "0", 0, -1,
       "[CFL-00470] Invalid DOSBlockTableSize (0) at line 7. DOSBlockTableSize must be greater than 0.", nullptr},
      {"KeepAliveErrorStatusCode bad list is reported and kept", SEC_NODE, NODE_KeepAliveErrorStatusCode, L, "404,abc",
       0, 1, "[CFL-00339] Invalid KeepAliveErrorStatusCode (404,abc).",
       CHECK(node_config_s, std::strcmp(r.keepalive_error_status_code, "404,abc") == 0)},
      {"NodeType proxy", SEC_NODE, NODE_NodeType, S, "proxy", 0, 1, "", CHECK(node_config_s, r.nodetype == 2)},
      {"DefaultMimetype lower case", SEC_NODE, NODE_DefaultMimetype, L, "Text/HTML", 0, 1, "",
       CHECK(node_config_s, std::strcmp(r.default_mimetype, "text/html") == 0)},
      {"MaxUser 0 means no limit", SEC_NODE, NODE_MaxUser, N, "0", 0, 1, "", CHECK(node_config_s, r.maxuser == 0)},
      {"TxLogDir is obsolete but accepted", SEC_NODE, NODE_TxLogDir, L, "/x", 0, 1,
       "[CFL-00091] TxLogDir is obsolete. Remove the parameter. line=7", nullptr},

      {"UserDir disabled alone switches user directories off", SEC_NODE, NODE_UserDir, L, "disabled", 0, 1, "",
       CHECK(node_config_s, r.userdir.globally_disabled == 1 && r.userdir.disabled_users[0] == '\0')},
      {"UserDir disabled with names fills the list", SEC_NODE, NODE_UserDir, L, "disabled root admin", 0, 1, "",
       CHECK(node_config_s, r.userdir.globally_disabled == 0 &&
                                list_bytes(r.userdir.disabled_users) == std::string("root\0admin\0", 12))},
      {"UserDir enable without names", SEC_NODE, NODE_UserDir, L, "enable", 0, -1,
       "[CFL-00167] Invalid UserDir (enable). line=7", nullptr},
      {"UserDir user list longer than its field", SEC_NODE, NODE_UserDir, L, longusers.c_str(), 0, -1,
       "[CFL-00167] Invalid UserDir (disabled ", CHECK(node_config_s, r.userdir.disabled_users[255] == '\0')},

      // VHOST
      {"VHOST Listen that does not parse", SEC_VHOST, VHOST_Listen, L, "no-port-here", 0, -1,
       "[CFL-00146] Invalid Listen (no-port-here). line=7", nullptr},
      {"VHOST DocRoot marks the vhost", SEC_VHOST, VHOST_DocRoot, L, "/www/%0", 0, 1, "",
       CHECK(vhost_config_s, (r.vhost_options & 1) == 1)},
      {"VHOST WebSocketErrorServiceServer of 32 characters", SEC_VHOST, VHOST_WebSocketErrorServiceServer, L,
       long32.c_str(), 0, -1, "[CFL-00620] WebSocketErrorServiceServer (",
       CHECK(vhost_config_s, r.websocket_error_service_server[0] == '\0')},
      {"VHOST HostAlias of blanks", SEC_VHOST, VHOST_HostAlias, L, " , ", 0, -1,
       "[CFL-00166] Invalid HostAlias. line=7", nullptr},
      {"VHOST Options replaces", SEC_VHOST, VHOST_Options, L, "-CGI", 0, 1, "",
       CHECK(vhost_config_s, r.options == 0xfffd)},

      // SVRGROUP
      {"SVRGROUP SvrType CGI", SEC_SVRGROUP, SVG_SvrType, S, "cgi", 0, 1, "", CHECK(svg_config_s, r.svrtype == 2)},
      {"SVRGROUP unknown SvrType leaves -1", SEC_SVRGROUP, SVG_SvrType, S, "PERL", 0, -1,
       "[CFL-00169] Unknown SvrType (PERL). line=7", CHECK(svg_config_s, r.svrtype == -1)},
      {"SVRGROUP Cousin fails the run", SEC_SVRGROUP, SVG_Cousin, L, "x", 0, -1,
       "[CFL-00447] SVRGROUP Cousin is obsolete. Remove the line. line=7 ", nullptr},
      {"SVRGROUP DBName is only noted", SEC_SVRGROUP, SVG_DBName, S, "db", 0, 1, "[CFL-00091] DBName is obsolete.",
       nullptr},
      {"SVRGROUP Load over the maximum", SEC_SVRGROUP, SVG_Load, N, "10001", 10001, -1,
       "[CFL-00174] Load (10001) cannot be greater than 10000. line=7", CHECK(svg_config_s, r.load == -9)},
      {"SVRGROUP LBType static", SEC_SVRGROUP, SVG_LBType, S, "Static", 0, 1, "", CHECK(svg_config_s, r.lb_type == 1)},
      {"SVRGROUP LBType random is not accepted", SEC_SVRGROUP, SVG_LBType, S, "random", 0, -1, "[CFL-00504]", nullptr},

      // SERVER
      {"SERVER Schedule is upper case only", SEC_SERVER, SVR_Schedule, S, "rr", 0, -1,
       "[CFL-00189] Schedule (rr) must be RR (round-robin) or FA (first-available). line=7", nullptr},
      {"SERVER Schedule FA", SEC_SERVER, SVR_Schedule, S, "FA", 0, 1, "", CHECK(svr_config_s, r.schedule == 1)},
      {"SERVER SvrCPC 4 stores 1", SEC_SERVER, SVR_SvrCPC, N, "4", 4, 1, "", CHECK(svr_config_s, r.svrcpc == 1)},
      {"SERVER FlowControl 0 keeps 50", SEC_SERVER, SVR_FlowControl, N, "0", 0, 1, "",
       CHECK(svr_config_s, r.flow_control == 50)},
      {"SERVER FlowControl 80", SEC_SERVER, SVR_FlowControl, N, "80", 80, 1, "",
       CHECK(svr_config_s, r.flow_control == 80)},
      {"SERVER TimeOut is retired", SEC_SERVER, SVR_TimeOut, N, "30", 30, -1,
       "[CFL-00381] TimeOut in SERVER section is obsolete.", CHECK(svr_config_s, r.timeout == -1)},
      {"SERVER MaxQUrlRedirectStatus seeother", SEC_SERVER, SVR_MaxQUrlRedirectStatus, S, "SeeOther", 0, 1, "",
       CHECK(svr_config_s, r.maxqurl_redirect_status == 303)},
      {"SERVER MaxQUrlRedirectStatus empty", SEC_SERVER, SVR_MaxQUrlRedirectStatus, S, "", 0, 1, "",
       CHECK(svr_config_s, r.maxqurl_redirect_status == 302)},
      {"SERVER MaxQUrlRedirectStatus 308 has a row", SEC_SERVER, SVR_MaxQUrlRedirectStatus, S, "308", 0, 1, "",
       CHECK(svr_config_s, r.maxqurl_redirect_status == 308)},
      {"SERVER MaxQUrlRedirectStatus 309 has none", SEC_SERVER, SVR_MaxQUrlRedirectStatus, S, "309", 0, -1,
       "[CFL-00492] Invalid MaxQUrlRedirectStatus (309). line=7", nullptr},
      {"SERVER LBFactor 1001", SEC_SERVER, SVR_LBFactor, N, "1001", 1001, -1,
       "[CFL-00506] LBFactor (1001) cannot be greater than 1000. line=7", nullptr},
      {"SERVER SvrType with the CPC bit", SEC_SERVER, SVR_SvrType, S, "WEBSTD", 0, 1, "",
       CHECK(svr_config_s, r.svrtype == 256 && r.svrcpc_type == 0)},
      {"SERVER CompressionMinSize 0", SEC_SERVER, SVR_CompressionMinSize, N, "0", 0, -1,
       "[CFL-00576] CompressionMinSize (0) must be greater than 0. line=7", nullptr},

      // SERVICE
      {"SERVICE Routing is not stored", SEC_SERVICE, SVC_Routing, S, "r1", 0, -1,
       "[CFL-00195] Unknown SERVICE parameter. parameter=r1, line=7", nullptr},
      {"SERVICE Priority 100", SEC_SERVICE, SVC_Priority, N, "100", 100, 1, "", CHECK(svc_config_s, r.priority == 100)},
      {"SERVICE Priority 0", SEC_SERVICE, SVC_Priority, N, "0", 0, 1, "", CHECK(svc_config_s, r.priority == 0)},
      {"SERVICE Priority 101", SEC_SERVICE, SVC_Priority, N, "101", 101, -1,
       "[CFL-00196] Priority (101) must be at least 0 and at most 100. line=7",
       CHECK(svc_config_s, r.priority == 50)},
      {"SERVICE Priority -1", SEC_SERVICE, SVC_Priority, N, "-1", -1, -1, "[CFL-00196] Priority (-1)", nullptr},

      // DIRECTORY, URI, ALIAS, EXT
      {"DIRECTORY with wildcards", SEC_DIRECTORY, DIR_Directory, L, "/www/*/img", 0, 1, "",
       CHECK(dir_config_s, r.options == 0x10000)},
      {"DIRECTORY Options add to the wildcard bit", SEC_DIRECTORY, DIR_Options, L, "SSLRequireSSL", 0, 1, "",
       CHECK(dir_config_s, r.options == 0x10)},
      {"URI Routing is not stored", SEC_URI, URI_Routing, S, "r", 0, -1,
       "[CFL-00201] Unknown URI parameter. parameter=r, line=7", nullptr},
      {"URI RedirectStatus gone", SEC_URI, URI_RedirectStatus, S, "gone", 0, 1, "",
       CHECK(uri_config_s, r.redirect_status == 410)},
      {"URI RedirectStatus 511 has a row", SEC_URI, URI_RedirectStatus, S, "511", 0, 1, "",
       CHECK(uri_config_s, r.redirect_status == 511)},
      {"URI RedirectStatus 512", SEC_URI, URI_RedirectStatus, S, "512", 0, -1,
       "[CFL-00200] Invalid RedirectStatus (512). line=7", nullptr},
      {"URI unknown SvrType leaves -1", SEC_URI, URI_SvrType, S, "nosuch", 0, -1, "[CFL-00169]",
       CHECK(uri_config_s, r.svrtype == -1)},
      {"URI Priority 101", SEC_URI, URI_Priority, N, "101", 101, -1,
       "[CFL-00382] URI Priority (101) must be greater than 0 and not exceed the maximum 100 (0 = Low). line=7 ",
       nullptr},
      {"URI Match fn", SEC_URI, URI_Match, L, "fn", 0, 1, "", CHECK(uri_config_s, r.match == 4)},
      {"URI MatchMethod starts from nothing", SEC_URI, URI_MatchMethod, L, "POST", 0, 1, "",
       CHECK(uri_config_s, r.match_method == 2)},
      {"ALIAS RealPath with host interpolation", SEC_ALIAS, ALIAS_RealPath, L, "/www/%1", 0, 1, "",
       CHECK(alias_config_s, r.options == 1 && std::strcmp(r.realpath, "/www/%1") == 0)},
      {"EXT named .php", SEC_EXT, EXT_Name, S, ".php", 0, -1,
       "[CFL-00236] Invalid EXT name (.php). line=7. It contains illegal characters: '.' (dot), '/' (slash)",
       CHECK(ext_config_s, r.name[0] == '\0')},
      {"EXT named PHP", SEC_EXT, EXT_Name, S, "PHP", 0, 1, "",
       CHECK(ext_config_s, std::strcmp(r.name, "PHP") == 0 && std::strcmp(r.extension, "php") == 0)},
      {"EXT Extension with a slash", SEC_EXT, EXT_Extension, L, "a/b", 0, -1, "[CFL-00480] Invalid EXT.Extension (a/b).",
       nullptr},
      {"EXT unknown SvrType stores nothing", SEC_EXT, EXT_SvrType, S, "nosuch", 0, -1, "[CFL-00169]",
       CHECK(ext_config_s, r.svrtype == 0)},
      {"EXT Charset off is empty", SEC_EXT, EXT_Charset, L, "off", 0, 1, "", CHECK(ext_config_s, r.charset[0] == '\0')},
      {"EXT Routing is not stored", SEC_EXT, EXT_Routing, S, "r", 0, -1, "[CFL-00235] Unknown EXT parameter.", nullptr},

      // LOGGING, ACCESS, AUTHENT, HEADERS, EXPIRES, FILTER
      {"LOGGING Format COMMON", SEC_LOGGING, LOG_Format, L, "COMMON", 0, 1, "",
       CHECK(log_config_s, std::strcmp(r.format, "%h %l %u %t \"%r\" %s %b") == 0)},
      {"LOGGING Format combinedio", SEC_LOGGING, LOG_Format, L, "combinedio", 0, 1, "",
       CHECK(log_config_s,
             std::strcmp(r.format, "%h %l %u %t \"%r\" %s %b \"%{Referer}i\" \"%{User-Agent}i\" %I %O") == 0)},
      {"LOGGING Format as written", SEC_LOGGING, LOG_Format, L, "%h %r", 0, 1, "",
       CHECK(log_config_s, std::strcmp(r.format, "%h %r") == 0)},
      {"LOGGING RotateBySeconds 0", SEC_LOGGING, LOG_RotateBySeconds, N, "0", 0, 1, "",
       CHECK(log_config_s, r.rotate_by_seconds == 0)},
      {"LOGGING RotateBySeconds -1", SEC_LOGGING, LOG_RotateBySeconds, N, "-1", -1, -1,
       "[CFL-00209] RotateBySeconds (-1) must be a positive integer. line=7", nullptr},
      {"LOGGING ValidDays is retired", SEC_LOGGING, LOG_ValidDays, L, "3", 0, -1,
       "For example, FileName=\"log/access_%Y%%M%%D%.log\". line=7", nullptr},
      {"LOGGING ValidHours 24", SEC_LOGGING, LOG_ValidHours, N, "24", 24, -1,
       "[CFL-00384] LOGGING ValidHours (24) must be greater than or equal to 0 and less than 24.  0 means", nullptr},
      {"ACCESS MethodExcept GET,POST", SEC_ACCESS, ACCESS_MethodExcept, L, "GET,POST", 0, 1, "",
       CHECK(access_config_s, r.method == 0x18003ffc)},
      {"ACCESS Method replaces", SEC_ACCESS, ACCESS_Method, L, "GET,HEAD", 0, 1, "",
       CHECK(access_config_s, r.method == 5)},
      {"ACCESS Method get is lower case", SEC_ACCESS, ACCESS_Method, L, "get", 0, -1,
       "[CFL-00110] Invalid Method (get). line=7", CHECK(access_config_s, r.method == 0x18003fff)},
      {"ACCESS Order mutual-failure", SEC_ACCESS, ACCESS_Order, L, "mutual-failure", 0, 1, "",
       CHECK(access_config_s, r.order == 2)},
      {"AUTHENT Type digest", SEC_AUTHENT, AUTHENT_Type, S, "DIGEST", 0, 1, "", CHECK(authent_config_s, r.type == 4)},
      {"AUTHENT Type NTLM", SEC_AUTHENT, AUTHENT_Type, S, "NTLM", 0, -1,
       "[CFL-00234] Invalid AUTHENT type (NTLM). line=7. Type must be \"BASIC\" or \"DIGEST\"", nullptr},
      {"HEADERS Action setresponse", SEC_HEADERS, HEADERS_Action, S, "setresponse", 0, 1, "",
       CHECK(headers_config_s, r.action == 11)},
      {"HEADERS Action 7 has no word", SEC_HEADERS, HEADERS_Action, S, "Drop", 0, -1,
       "[CFL-00467] Invalid Action (Drop) at line 7. ", CHECK(headers_config_s, r.action == -1)},
      {"HEADERS StatusCode with a bad code keeps the text", SEC_HEADERS, HEADERS_StatusCode, S, "200,x", 0, -1,
       "[CFL-00466] Invalid StatusCode (200,x) at line 7.",
       CHECK(headers_config_s, std::strcmp(r.status_code, "200,x") == 0)},
      {"EXPIRES access plus 1 month 2 days", SEC_EXPIRES, EXPIRES_ExpiresTime, L, "access plus 1 month 2 days", 0, 1,
       "", CHECK(expires_config_s, r.expires_code == 2 && r.expires_time == 2592000 + 172800)},
      {"EXPIRES fortnight", SEC_EXPIRES, EXPIRES_ExpiresTime, L, "now plus 1 fortnight", 0, -1,
       "[CFL-00244] Invalid ExpiresTime (now plus 1 fortnight). line=7", nullptr},
      {"FILTER Options are dropped", SEC_FILTER, FILTER_Options, L, "anything", 0, 1, "",
       CHECK(filter_config_s, r.options == 0)},
      {"ERRORDOCUMENT Status 999", SEC_ERRORDOCUMENT, ERRDOC_Status, N, "999", 999, -1,
       "[CFL-00247] Invalid Status (999). Status must be a legal HTTP status code. line=7", nullptr},

      // SSL, PROXY_SSL, TCPGW, reverse proxies
      {"SSL Protocols TLSv1.2 keeps the default", SEC_SSL, SSL_Protocols, L, "TLSv1.2", 0, 1, "",
       CHECK(ssl_config_s, r.protocols == 0x111100)},
      {"SSL Protocols narrowed by minus words", SEC_SSL, SSL_Protocols, L, "-TLSv1,-TLSv1.1", 0, 1, "",
       CHECK(ssl_config_s, r.protocols == 0x110000)},
      {"SSL Protocols -SSLv3 changes nothing", SEC_SSL, SSL_Protocols, L, "-SSLv3", 0, 1, "",
       CHECK(ssl_config_s, r.protocols == 0x111100)},
      {"SSL Protocols unknown word", SEC_SSL, SSL_Protocols, L, "TLSv9", 0, -1,
       "[CFL-00558] Invalid SSL Protocols (TLSv9). line=7", nullptr},
      {"SSL four certificates", SEC_SSL, SSL_CertificateFile, L, "/a.pem,/b.pem,/c.pem,/d.pem", 0, 1, "",
       CHECK(ssl_config_s, std::strcmp(r.ssl_certlist[3].szFilePath, "/d.pem") == 0)},
      {"SSL five certificates", SEC_SSL, SSL_CertificateFile, L, "/a,/b,/c,/d,/e", 0, -1,
       "[CFL-05048] Too many certificates have been set. (must be less than 4) line=7", nullptr},
      {"SSL VerifyClient 3", SEC_SSL, SSL_VerifyClient, N, "3", 3, 1, "", CHECK(ssl_config_s, r.nVerifyClient == 3)},
      {"SSL VerifyClient 4", SEC_SSL, SSL_VerifyClient, N, "4", 4, -1,
       "[CFL-00253] Invalid VerifyClient (4). line=7. VerifyClient must be one of the following values. 0=none, "
       "1=optional, 2=require, 3=optional no CA.",
       CHECK(ssl_config_s, r.nVerifyClient == -1)},
      {"SSL VerifyClient -1", SEC_SSL, SSL_VerifyClient, N, "-1", -1, -1, "[CFL-00253] Invalid VerifyClient (-1).",
       nullptr},
      {"SSL CryptoDevice BUILTIN", SEC_SSL, SSL_CryptoDevice, L, "BUILTIN", 0, 1, "",
       CHECK(ssl_config_s, r.szCryptoDevice[0] == '\0')},
      {"SSL CryptoDevice cswift", SEC_SSL, SSL_CryptoDevice, L, "cswift", 0, 1, "",
       CHECK(ssl_config_s, std::strcmp(r.szCryptoDevice, "cswift") == 0)},
      {"SSL CryptoDevice CSWIFT is exact case", SEC_SSL, SSL_CryptoDevice, L, "CSWIFT", 0, -1,
       "[CFL-00249] Invalid CryptoDevice (CSWIFT).", nullptr},
      {"SSL RenegotiationLevel strict is reported", SEC_SSL, SSL_RenegotiationLevel, S, "strict", 0, 1,
       "[CFL-00490] Invalid RenegotiationLevel (strict). line=7. RenegotiationLevel must be one of the following. "
       "secure, insecure, disable.",
       CHECK(ssl_config_s, r.renegotiation_level == 0)},
      {"SSL PassPhraseDialog builtin", SEC_SSL, SSL_PassPhraseDialog, L, "builtin", 0, 1, "",
       CHECK(ssl_config_s, r.nPassPhraseDialogType == 0 && std::strcmp(r.szPassPhraseDialog, "builtin") == 0)},
      {"SSL PassPhraseDialog exec expands", SEC_SSL, SSL_PassPhraseDialog, L, "exec:$CFLKW_HOME/bin/pp", 0, 1, "",
       CHECK(ssl_config_s, r.nPassPhraseDialogType == 1 && std::strcmp(r.szPassPhraseDialog, "/home/t/bin/pp") == 0)},
      {"SSL PassPhraseDialog file", SEC_SSL, SSL_PassPhraseDialog, L, "FILE:/etc/pp", 0, 1, "",
       CHECK(ssl_config_s, r.nPassPhraseDialogType == 2 && std::strcmp(r.szPassPhraseDialog, "/etc/pp") == 0)},
      {"PROXY_SSL CheckPeerCN is not stored", SEC_PROXY_SSL, PROXY_SSL_CheckPeerCN, Y, "Y", 1, -1,
       "[CFL-00549] Unknown PROXY_SSL parameter. parameter=Y, line=7", nullptr},
      {"PROXY_SSL Verify 2", SEC_PROXY_SSL, PROXY_SSL_Verify, N, "2", 2, 1, "", CHECK(proxy_ssl_config_s, r.nVerify == 2)},
      {"PROXY_SSL Verify 9", SEC_PROXY_SSL, PROXY_SSL_Verify, N, "9", 9, -1,
       "[CFL-00548] Invalid Verify (9). line=7. Verify must be one of the following values.", nullptr},
      {"PROXY_SSL Protocols", SEC_PROXY_SSL, PROXY_SSL_Protocols, L, "SSLv2", 0, 1, "",
       CHECK(proxy_ssl_config_s, r.protocols == 0x111101)},
      {"TCPGW ConnectDirection sc", SEC_TCPGW, TCPGW_ConnectDirection, S, "sc", 0, -1,
       "[CFL-00238] ConnectDirection (sc) must be CS or SC. line=7", nullptr},
      {"TCPGW ConnectDirection SC", SEC_TCPGW, TCPGW_ConnectDirection, S, "SC", 0, 1, "",
       CHECK(tcpgw_config_s, r.connect_direction == 1)},
      {"TCPGW TimeOut negative", SEC_TCPGW, TCPGW_TimeOut, N, "-1", -1, -1,
       "[CFL-00242] TCPGW TimeOut (-1) must be a non-negative integer (0 = disable). line=7", nullptr},
      {"REVERSE_PROXY RewriteHtmlMaxSize 0 is kept", SEC_REVERSE_PROXY, REVERSE_PROXY_RewriteHtmlMaxSize, N, "0", 0, -1,
       "[CFL-00220] RewriteHtmlMaxSize (0) must be a positive integer. line=7",
       CHECK(reverse_proxy_config_s, r.rewrite_html_max_size == 0)},
      {"REVERSE_PROXY MinPersistentServerConnections kept when refused", SEC_REVERSE_PROXY,
       REVERSE_PROXY_MinPersistentServerConnections, N, "-3", -3, -1,
       "[CFL-00544] MinPersistentServerConnections (-3) must be a non-negative integer. line=7",
       CHECK(reverse_proxy_config_s, r.min_persistent_server_connections == -3)},
      {"REVERSE_PROXY RewriteCookiePath of one word", SEC_REVERSE_PROXY, REVERSE_PROXY_RewriteCookiePath, L, "/test", 0,
       -1, "[CFL-00221] Invalid RewriteCookiePath (/test). line=7.\nExample: RewriteCookiePath=\"/test /test_proxy\"",
       nullptr},
      {"REVERSE_PROXY Options add", SEC_REVERSE_PROXY, REVERSE_PROXY_Options, L, "Cache,WithoutXForwarded", 0, 1, "",
       CHECK(reverse_proxy_config_s, r.options == (1 | 8))},
      {"REVERSE_PROXY WebSocketErrorServiceServer of 32", SEC_REVERSE_PROXY,
       REVERSE_PROXY_WebSocketErrorServiceServer, L, long32.c_str(), 0, -1, "[CFL-00620]", nullptr},
      {"REVERSE_PROXY_GROUP FailbackCheckTime kept when refused", SEC_REVERSE_PROXY_GROUP,
       REVERSE_PROXY_GROUP_FailbackCheckTime, N, "-1", -1, -1,
       "[CFL-00572] FailbackCheckTime (-1) must be a non-negative integer (0 = no check). line=7",
       CHECK(reverse_proxy_group_config_s, r.failback_check_time == -1)},

      // LOGLEVEL, PRECEDING_COMMAND, KIV_THREAD, DISK_CACHE, PLUGIN, APIGW, LOGHANDLER, ADMIN
      {"LOGLEVEL named by a logger path", SEC_LOGLEVEL, LOGLEVEL_Name, S, ".server.cravel", 0, 1, "",
       CHECK(loglevel_config_s, std::strcmp(r.name, ".server.cravel") == 0 && r.line == 7)},
      {"LOGLEVEL named by a display name stays in the field", SEC_LOGLEVEL, LOGLEVEL_Name, S, "CRAVEL", 0, -1,
       "[CFL-00214] Invalid LOGLEVEL name (CRAVEL). line=7", CHECK(loglevel_config_s, std::strcmp(r.name, "CRAVEL") == 0)},
      {"LOGLEVEL InMemory_Index is not stored", SEC_LOGLEVEL, LOGLEVEL_InMemory_Index, N, "3", 3, -1,
       "[CFL-00212] Unknown LOGLEVEL parameter. parameter=3, line=7", nullptr},
      {"LOGLEVEL Level unknown stays in the field", SEC_LOGLEVEL, LOGLEVEL_Level, S, "LOUD", 0, -1,
       "[CFL-00213] Invalid LOGLEVEL level (LOUD). line=7", CHECK(loglevel_config_s, std::strcmp(r.level, "LOUD") == 0)},
      {"LOGLEVEL Level debug", SEC_LOGLEVEL, LOGLEVEL_Level, S, "debug", 0, 1, "", nullptr},
      {"LOGLEVEL Options bad word", SEC_LOGLEVEL, LOGLEVEL_Options, S, "xyz", 0, -1,
       "[CFL-00338] Invalid flags in Options (xyz) at line 7.", nullptr},
      {"LOGLEVEL RotateByFileSize 64-bit", SEC_LOGLEVEL, LOGLEVEL_RotateByFileSize, N, "4294967297", 4294967297LL, 1,
       "", CHECK(loglevel_config_s, r.rotatebyfilesize_high == 1 && r.rotatebyfilesize_low == 1)},
      {"PRECEDING_COMMAND named .KIV", SEC_PRECEDING_COMMAND, PRECEDING_COMMAND_Name, S, ".KIV", 0, 1, "", nullptr},
      {"PRECEDING_COMMAND named kiv", SEC_PRECEDING_COMMAND, PRECEDING_COMMAND_Name, S, "kiv", 0, -1,
       "[CFL-00516] Invalid PRECEDING_COMMAND name (kiv). line=7",
       CHECK(preceding_command_config_s, std::strcmp(r.name, "kiv") == 0)},
      {"KIV_THREAD WorkerThreads 100", SEC_KIV_THREAD, KIV_THREAD_WorkerThreads, N, "100", 100, 1, "",
       CHECK(kiv_thread_config_s, r.worker_threads == 100)},
      {"KIV_THREAD WorkerThreads 101", SEC_KIV_THREAD, KIV_THREAD_WorkerThreads, N, "101", 101, -1,
       "[CFL-05001] WorkerThreads (101) must be at least 1 and at most 100. line=7", nullptr},
      {"KIV_THREAD WorkerThreads 0", SEC_KIV_THREAD, KIV_THREAD_WorkerThreads, N, "0", 0, -1, "[CFL-05001]", nullptr},
      {"KIV_THREAD SendfileThreads 100", SEC_KIV_THREAD, KIV_THREAD_SendfileThreads, N, "100", 100, 1, "",
       CHECK(kiv_thread_config_s, r.sendfile_threads == 100)},
      {"KIV_THREAD SendfileThreads 101", SEC_KIV_THREAD, KIV_THREAD_SendfileThreads, N, "101", 101, -1,
       "[CFL-05002] SendfileThreads (101) must be at least 0 and at most 100. line=7", nullptr},
      {"KIV_THREAD ReadBufSize 65536", SEC_KIV_THREAD, KIV_THREAD_ReadBufSize, N, "65536", 65536, 1, "",
       CHECK(kiv_thread_config_s, r.read_buf_size == 65536)},
      {"KIV_THREAD ReadBufSize 65535", SEC_KIV_THREAD, KIV_THREAD_ReadBufSize, N, "65535", 65535, -1,
       "[CFL-05044] ReadBufSize (65535) must be greater than or equal to 65536. line=7", nullptr},
      {"KIV_THREAD ReadBufSize -1", SEC_KIV_THREAD, KIV_THREAD_ReadBufSize, N, "-1", -1, -1,
       "[CFL-05003] ReadBufSize (-1) must be a non-negative integer. line=7", nullptr},
      {"KIV_THREAD Name of 32 characters", SEC_KIV_THREAD, KIV_THREAD_Name, S, long32.c_str(), 0, -1,
       "[CFL-00620] KIV_THREAD Name (", CHECK(kiv_thread_config_s, r.name[0] == '\0')},
      {"DISK_CACHE RetryWaitCount 0", SEC_DISK_CACHE, DISK_CACHE_RetryWaitCount, N, "0", 0, 1, "",
       CHECK(disk_cache_config_s, r.retry_wait_cnt == 0)},
      {"DISK_CACHE RetryWaitCount -1", SEC_DISK_CACHE, DISK_CACHE_RetryWaitCount, N, "-1", -1, -1,
       "[CFL-05031] RetryWaitCount (-1) must be a non-negative integer (0 = noretry). line=7", nullptr},
      {"DISK_CACHE MaxFileSize 5000000000", SEC_DISK_CACHE, DISK_CACHE_MaxFileSize, N, "5000000000", 5000000000LL, 1, "",
       CHECK(disk_cache_config_s, r.max_file_size_high == 1 && r.max_file_size_low == 705032704)},
      {"DISK_CACHE MaxFileSize 0", SEC_DISK_CACHE, DISK_CACHE_MaxFileSize, N, "0", 0, -1,
       "[CFL-05022] MaxFileSize (0) must be greater than 0. line=7", nullptr},
      {"DISK_CACHE DirLevels negative", SEC_DISK_CACHE, DISK_CACHE_DirLevels, N, "-1", -1, -1, "[CFL-00624]", nullptr},
      {"DISK_CACHE Name of 32 characters", SEC_DISK_CACHE, DISK_CACHE_Name, S, long32.c_str(), 0, -1, "[CFL-00620]",
       nullptr},
      {"PLUGIN Type websocket", SEC_PLUGIN, PLUGIN_Type, S, "websocket", 0, 1, "", CHECK(plugin_config_s, r.type == 1)},
      {"PLUGIN Type unknown leaves -1", SEC_PLUGIN, PLUGIN_Type, S, "grpc", 0, -1,
       "[CFL-05091] Unknown Type (grpc). line=7", CHECK(plugin_config_s, r.type == -1)},
      {"PLUGIN Name of 32 characters", SEC_PLUGIN, PLUGIN_Name, S, long32.c_str(), 0, -1, "[CFL-00620]", nullptr},
      {"APIGW StatisticsUpdateTime kept when refused", SEC_APIGW, APIGW_StatisticsUpdateTime, N, "-5", -5, -1,
       "[CFL-05077] StatisticsUpdateTime (-5) must be a non-negative integer (0 = no update). line=7",
       CHECK(apigw_config_s, r.statistics_update_time == -5)},
      {"LOGHANDLER Protocol ftp", SEC_LOGHANDLER, LOGHANDLER_Protocol, S, "ftp", 0, -1,
       "[CFL-05079] Unknown LOGHANDLER.Protocol (ftp). line=7", CHECK(loghandler_config_s, r.protocol == -1)},
      {"LOGHANDLER Protocol https", SEC_LOGHANDLER, LOGHANDLER_Protocol, S, "HTTPS", 0, 1, "",
       CHECK(loghandler_config_s, r.protocol == 2)},
      {"LOGHANDLER ServerAddress", SEC_LOGHANDLER, LOGHANDLER_ServerAddress, L, "127.0.0.1:9000", 0, 1, "",
       CHECK(loghandler_config_s, r.server_sa.port == 9000)},
      {"LOGHANDLER ServerAddress without port", SEC_LOGHANDLER, LOGHANDLER_ServerAddress, L, "127.0.0.1", 0, -1,
       "[CFL-00225] Invalid ServerAddress (127.0.0.1). line=7.\nExample: ServerAddress=", nullptr},
      {"ADMIN WebStatusPath with a slash", SEC_ADMIN, ADMIN_WebStatusPath, L, "status/json", 0, -1,
       "[CFL-05095] WebStatusPath (status/json) must be used without slash (/). line=7",
       CHECK(admin_config_s, r.WebStatusPath[0] == '\0')},
      {"ADMIN Port list", SEC_ADMIN, ADMIN_Port, L, "8080,8443", 0, 1, "",
       CHECK(admin_config_s, r.port[0] == 8080 && r.port[1] == 8443 && r.port[2] == -1)},
      {"IPGROUP IP sets the line", SEC_IPGROUP, IPGROUP_IP, L, "10.0.0.0/8", 0, 1, "",
       CHECK(ipgroup_config_s, r.line == 7 && std::strcmp(r.ip, "10.0.0.0/8") == 0)},
  };
  // Needed before the loop by the PassPhraseDialog row: exec:$CFLKW_HOME/bin/pp loses its exec:
  // prefix and must be stored as /home/t/bin/pp.
  setenv("CFLKW_HOME", "/home/t", 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared per row, because a refusal in the row before would otherwise satisfy the check
    // below.
    errsw = 0;
    // Each row gets a defaulted record of its own. Checks that a refused value left the default in
    // place, such as a Priority of 50, depend on it.
    record r(c.sec);
    // Goes through give() with the row's own type and text, not through the shorter helpers,
    // because those fix the type or derive the text from the number.
    outcome o = give(r, c.kw, c.text, c.value, c.type);
    EXPECT_EQ(o.rc, c.rc) << c.what << ": " << o.out;
    // An unexpected message is a failure even if the value was stored correctly, since the user of
    // the compiler would see it.
    if (*c.msg == '\0') {
      EXPECT_EQ(o.out, "") << c.what << " printed a message";
    } else {
      // The failure text shows the expected piece and the full output, as a mere "not found" would
      // not tell which part of the wording changed.
      EXPECT_NE(o.out.find(c.msg), std::string::npos) << c.what << ": expected \"" << c.msg << "\" in \"" << o.out
                                                      << "\"";
    }
    // Checked for refusals alone. With a result of 1 the switch may be either: an obsolete keyword
    // can pass with a notice, while a reported CacheKey still fails the run, which the next test
    // covers.
    if (c.rc < 0) {
      EXPECT_EQ(errsw, 1) << c.what << ": a refusal must fail the run";
    }
    // Runs for refused rows too, so it also proves what a refusal leaves behind in the record.
    if (c.check) {
      EXPECT_TRUE(c.check(r.p)) << c.what << ": record content";
    }
  }
}

// The return value and errsw are two separate answers. 1 lets the reader go on with the next line
// and collect further messages, while errsw makes the run fail in the end.
TEST_F(CflKw, ReportedValuesFailTheRunButAreNotRefused) {
  record n(SEC_NODE);
  EXPECT_EQ(give(n, NODE_CacheKey, "uri", 0, VT_STRING).rc, 1);
  EXPECT_EQ(errsw, 1) << "CFL-00496 is level F";
}

// ---------------------------------------------------------------------------------------------
// Names.

TEST_F(CflKw, NameStoresTextAndLine) {
  record n(SEC_NODE);
  // Differs from the 7 of SetUp, so the line check below can't pass by way of a leftover value.
  linenum = 42;
  give(n, NODE_Name, "node1", 0, VT_STRING);
  EXPECT_STREQ(n.as<node_config_s>().name, "node1");
  EXPECT_STREQ(n.as<node_config_s>().nodename, "node1") << "NODE Name fills an empty nodename";
  EXPECT_EQ(n.as<node_config_s>().line, 42);

  // The reverse order of the case above: NodeName comes first, so Name finds the field filled and
  // has to leave it alone.
  record m(SEC_NODE);
  setenv("CFLKW_NODE", "host7", 1);
  // The variable is replaced when the value is stored, so the record holds host7 and not the text
  // with the dollar sign.
  give(m, NODE_NodeName, "$CFLKW_NODE", 0, VT_LITERAL);
  give(m, NODE_Name, "node2", 0, VT_STRING);
  EXPECT_STREQ(m.as<node_config_s>().nodename, "host7") << "NodeName is expanded and Name does not replace it";

  record k(SEC_KIV_THREAD);
  // The counterpart of the table row that refuses a name of 32 characters.
  give(k, KIV_THREAD_Name, std::string(31, 'k'), 0, VT_STRING);
  EXPECT_EQ(std::strlen(k.as<kiv_thread_config_s>().name), 31u) << "31 characters fit the field";
}

TEST_F(CflKw, NodeNameOfOldSourcesIsNotedOncePerKind) {
  // Two records of one kind and one of another. The memory of having shown the note belongs to the
  // kind and outlives the record, so v2 must stay silent while u may still print.
  record v1(SEC_VHOST), v2(SEC_VHOST), u(SEC_URI);
  outcome a = give(v1, VHOST_NodeName, "n", 0, VT_STRING);
  outcome b = give(v2, VHOST_NodeName, "n", 0, VT_STRING);
  outcome c = give(u, URI_NodeName, "n", 0, VT_STRING);
  // The note is shown once per run and kind; another test may already have shown it.
  EXPECT_EQ(a.rc, 1);
  // Accepts silence or the exact note, because the result depends on which tests ran before in
  // this process. The second call is exact in either case: by then the note for VHOST has been
  // used up.
  EXPECT_TRUE(a.out.empty() ||
              a.out == "[CFL-00445] VHOST NodeName is no longer necessary. Can be removed. line=7 \n")
      << a.out;
  EXPECT_EQ(b.out, "") << "second VHOST NodeName is silent";
  EXPECT_TRUE(c.out.empty() || c.out.find("[CFL-00450] URI NodeName is no longer necessary.") != std::string::npos)
      << c.out;
  EXPECT_EQ(errsw, 0) << "the note does not fail the run";
}

// ---------------------------------------------------------------------------------------------
// Repeatable and counted keywords: capacity, what a refused line uses up and which refusals keep
// the keyword given (so that the reader ends the run on a further line of it).

TEST_F(CflKw, ThirtyThirdCompressionIsRefusedAndBadLinesUseNoEntry) {
  record r(SEC_SERVER);
  // Refers into the block of r, so it shows the effect of each later call without a new lookup.
  auto &s = r.as<svr_config_s>();
  // Stops half way on purpose, so that the refused line below falls between accepted ones and a
  // slot lost to it would show up in the final count.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(give_text(r, SVR_Compression, "text/t" + std::to_string(i)).rc, 1);
  outcome bad = give_text(r, SVR_Compression, "text/a, text/b");
  EXPECT_EQ(bad.rc, -1);
  EXPECT_NE(bad.out.find("[CFL-00193] Invalid Compression (text/a, text/b). line=7"), std::string::npos) << bad.out;
  // input[] records which keywords were already given in the current entry. A repeatable keyword
  // has to be reset to 0 after each line, or the reader would treat the next one as a duplicate.
  EXPECT_EQ(input[SVR_Compression], 0) << "a refused Compression still frees the keyword";
  // 16 entries, one refused line and 16 more must make exactly 32. If the refused line had used a
  // slot, the last of these would already be over the limit.
  for (int i = 16; i < 32; ++i) ASSERT_EQ(give_text(r, SVR_Compression, "text/t" + std::to_string(i)).rc, 1);
  EXPECT_EQ(s.compression_entries, 32);
  // The last slot holds the last accepted text, so no gap was left where the refused line came in.
  EXPECT_STREQ(s.compression[31].mimetype, "text/t31");
  outcome over = give_text(r, SVR_Compression, "text/late");
  EXPECT_EQ(over.rc, -1);
  EXPECT_NE(over.out.find("[CFL-00192] Too many Compression parameters for one SERVER. The maximum number allowed "
                          "is 32. line=7"),
            std::string::npos)
      << over.out;
  // The line over the limit must not raise the count either, as code that walks the entries would
  // then read past the array.
  EXPECT_EQ(s.compression_entries, 32);

  // The same limit of 32 holds for two further kinds, each with a message number of its own. The
  // same text is repeated here, so duplicates are accepted and each of them takes an entry.
  record p(SEC_REVERSE_PROXY);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(give_text(p, REVERSE_PROXY_Compression, "text/html").rc, 1);
  outcome rp = give_text(p, REVERSE_PROXY_Compression, "text/html");
  EXPECT_EQ(rp.rc, -1);
  EXPECT_NE(rp.out.find("[CFL-00623]"), std::string::npos) << rp.out;
  EXPECT_EQ(p.as<reverse_proxy_config_s>().compression_entries, 32);

  record k(SEC_KIV_THREAD);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(give_text(k, KIV_THREAD_HtmlsCompression, "text/css").rc, 1);
  EXPECT_NE(give_text(k, KIV_THREAD_HtmlsCompression, "text/css").out.find("[CFL-05005] Too many HtmlsCompression"),
            std::string::npos);
}

TEST_F(CflKw, FcgiInitEnvAndAllowIfStayGivenAfterARefusal) {
  record r(SEC_SERVER);
  EXPECT_EQ(give_text(r, SVR_FcgiInitEnv, "PATH=/bin").rc, 1);
  // give() does not touch input[] itself, so the value seen here comes from the dispatcher.
  EXPECT_EQ(input[SVR_FcgiInitEnv], 0) << "a stored FcgiInitEnv frees the keyword";
  // Has a name and an equals sign but nothing behind it, so an empty value counts as invalid.
  outcome bad = give_text(r, SVR_FcgiInitEnv, "NOVALUE=");
  EXPECT_EQ(bad.rc, -1);
  EXPECT_NE(bad.out.find("[CFL-00405] Invalid FcgiInitEnv (NOVALUE=)."), std::string::npos) << bad.out;
  // Unlike Compression, this keyword is reset only when the value was stored. A further line of it
  // then looks like a duplicate to the reader.
  EXPECT_EQ(input[SVR_FcgiInitEnv], 1) << "a refused FcgiInitEnv keeps the keyword given";
  // The refused text did not take an entry, and slot 0 still holds the first value.
  EXPECT_EQ(r.as<svr_config_s>().fcgi_initenv_count, 1);
  EXPECT_STREQ(r.as<svr_config_s>().fcgi_initenv[0], "PATH=/bin");

  record a(SEC_ACCESS);
  // The line number is stored with each condition and also printed, so a number other than the 7
  // of SetUp shows that both places read the current one. It stays 9 for the rest of this test.
  linenum = 9;
  EXPECT_EQ(give_text(a, ACCESS_AllowIf, "User-Agent ^curl").rc, 1);
  const auto &acc = a.as<access_config_s>();
  // The value is split at the blank: the part before it is the field and the rest is the
  // expression.
  EXPECT_STREQ(acc.allowif[0].field, "User-Agent");
  EXPECT_STREQ(acc.allowif[0].expression, "^curl");
  EXPECT_EQ(acc.allowif[0].line, 9);
  // Without a blank there is no expression to store, so the value is refused.
  outcome nob = give_text(a, ACCESS_AllowIf, "NoBlank");
  EXPECT_EQ(nob.rc, -1);
  EXPECT_NE(nob.out.find("[CFL-00387] Invalid AllowIf (NoBlank)."), std::string::npos) << nob.out;
  EXPECT_NE(nob.out.find("line=9 "), std::string::npos) << nob.out;
  EXPECT_EQ(input[ACCESS_AllowIf], 1) << "a refused AllowIf keeps the keyword given";

  record d(SEC_ACCESS);
  // DenyIf has room for 32 conditions, and the call after this loop is the 33rd. Its message names
  // DenyIf, while the earlier one names AllowIf.
  for (int i = 0; i < 32; ++i) ASSERT_EQ(give_text(d, ACCESS_DenyIf, "Referer x").rc, 1);
  outcome over = give_text(d, ACCESS_DenyIf, "Referer x");
  EXPECT_NE(over.out.find("[CFL-00388] Too many DenyIf settings. Up to 32 are allowed. line=9 "), std::string::npos)
      << over.out;
}

TEST_F(CflKw, RewriteEntriesCountAsTheirRulesSay) {
  record r(SEC_REVERSE_PROXY);
  auto &p = r.as<reverse_proxy_config_s>();
  // Each value holds two words, and both go into one entry. That makes 16 entries here, which is
  // the limit for this keyword, half of what Compression allows.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(give_text(r, REVERSE_PROXY_RewriteRedirect, "http://b/ http://f/").rc, 1);
  EXPECT_EQ(p.rewrite_redirect_entries, 16);
  // The pair is kept as a packed list: two times 9 characters and a NUL, plus the closing NUL,
  // make 21 bytes.
  EXPECT_EQ(list_bytes(p.rewrite_redirect[0]), std::string("http://b/\0http://f/\0", 21));
  outcome over = give_text(r, REVERSE_PROXY_RewriteRedirect, "http://b/ http://f/");
  EXPECT_NE(over.out.find("[CFL-00224] Too many RewriteRedirect parameters for one reverse proxy. The maximum number "
                          "allowed is 16. Line=7"),
            std::string::npos)
      << over.out;

  // The group kind has its own struct and keyword numbers, so it is tested apart from
  // REVERSE_PROXY.
  record g(SEC_REVERSE_PROXY_GROUP);
  auto &q = g.as<reverse_proxy_group_config_s>();
  outcome bad = give_text(g, REVERSE_PROXY_GROUP_RewriteRedirect, "onlyone");
  EXPECT_EQ(bad.rc, -1);
  EXPECT_NE(bad.out.find("[CFL-00223] Invalid RewriteRedirect (onlyone). line=7.\n"), std::string::npos) << bad.out;
  // The count goes up after the check for this keyword. RewriteHtmlUrl below does the opposite,
  // and the two must not be made alike without changing these expectations.
  EXPECT_EQ(q.rewrite_redirect_entries, 0) << "a refused RewriteRedirect is not counted";
  EXPECT_EQ(input[REVERSE_PROXY_GROUP_RewriteRedirect], 1) << "and it keeps the keyword given";

  outcome html = give_text(g, REVERSE_PROXY_GROUP_RewriteHtmlUrl, "single");
  EXPECT_NE(html.out.find("[CFL-00218] Invalid RewriteHtmlUrl (single). line=7"), std::string::npos) << html.out;
  // The count is raised even though the value was refused, so such lines bring the keyword closer
  // to its limit.
  EXPECT_EQ(q.rewrite_html_url_entries, 1) << "a refused RewriteHtmlUrl uses up its entry";
  // The keyword is free again after the refusal, so a further line of it is still read and
  // checked.
  EXPECT_EQ(input[REVERSE_PROXY_GROUP_RewriteHtmlUrl], 0);
  EXPECT_EQ(give_text(g, REVERSE_PROXY_GROUP_HtmlUrl, "a href src").rc, 1);
  // Three words in one entry: 2 + 5 + 4 bytes with their NULs, and the closing NUL, make 12.
  EXPECT_EQ(list_bytes(q.html_url[0]), std::string("a\0href\0src\0", 12));
  EXPECT_EQ(give_text(g, REVERSE_PROXY_GROUP_HtmlUrl, "a").rc, -1);
  // One stored and one refused value give 2, so HtmlUrl counts like RewriteHtmlUrl.
  EXPECT_EQ(q.html_url_entries, 2);
}

TEST_F(CflKw, ErrorDocumentStatusListsAddUpAndAreBounded) {
  record r(SEC_ERRORDOCUMENT);
  auto &e = r.as<errdoc_config_s>();
  // Status takes one number and MultiStatus a list, but both append to the same array at its first
  // free slot. 404 therefore lands in slot 0, and 500 and 503 follow it.
  EXPECT_EQ(give_num(r, ERRDOC_Status, 404).rc, 1);
  EXPECT_EQ(give_text(r, ERRDOC_MultiStatus, "500,503").rc, 1);
  EXPECT_EQ(e.status[0], 404);
  EXPECT_EQ(e.status[1], 500);
  EXPECT_EQ(e.status[2], 503);
  // The first unused slot still holds -1, which marks the end of the list for code that reads it.
  EXPECT_EQ(e.status[3], -1);

  // One code that is not legal, 999, is enough to refuse the whole line, although 418 stands in
  // front of it.
  outcome bad = give_text(r, ERRDOC_MultiStatus, "418,999");
  EXPECT_EQ(bad.rc, -1);
  EXPECT_NE(bad.out.find("[CFL-05085] Incorrect ERRODOC multi status code string (418,999). Status codes must be "
                         "comma-separated. line=7"),
            std::string::npos)
      << bad.out;

  record full(SEC_ERRORDOCUMENT);
  // Fills the array to its last usable slot: 64 slots less one for the end mark leave 63. The same
  // code is repeated, so duplicates are not merged and each uses a slot.
  std::string many;
  for (int i = 0; i < 63; ++i) many += (i ? "," : "") + std::string("404");
  EXPECT_EQ(give_text(full, ERRDOC_MultiStatus, many).rc, 1) << "63 codes fit";
  outcome over = give_text(full, ERRDOC_MultiStatus, "500");
  EXPECT_EQ(over.rc, -1) << "the 64th code has no room";
  // If the 64th code were stored, a reader that looks for -1 would run past the array.
  EXPECT_EQ(full.as<errdoc_config_s>().status[63], -1) << "the end mark survives";
  // The single-number keyword has to respect the same bound, since it writes to the same array.
  EXPECT_EQ(give_num(full, ERRDOC_Status, 500).rc, -1);
}

TEST_F(CflKw, PrecedingCommandHoldsAHundredWords) {
  record r(SEC_PRECEDING_COMMAND);
  // The words are numbered so that the last slot can be told from the others after the limit has
  // been hit.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(give_text(r, PRECEDING_COMMAND_Command, "w" + std::to_string(i)).rc, 1);
  outcome over = give_text(r, PRECEDING_COMMAND_Command, "w100");
  EXPECT_EQ(over.rc, -1);
  EXPECT_NE(over.out.find("[CFL-00514] Too many command parameters for one PROCEDING_COMMAND. The maximum number "
                          "allowed is 100. line=7"),
            std::string::npos)
      << over.out;
  // The 101st word was neither stored nor written over the last accepted one.
  EXPECT_STREQ(r.as<preceding_command_config_s>().command[99], "w99");
}

TEST_F(CflKw, ListenAndVhostNamesAccumulateOverLines) {
  record r(SEC_NODE);
  auto &n = r.as<node_config_s>();
  // 120 addresses over two lines against room for 100. The port is 10000 plus the index, so a slot
  // shows which address it holds. Neither line is too long by itself; the limit is passed only
  // when the second is added to the first.
  std::string first, second;
  for (int i = 0; i < 60; ++i) first += (i ? "," : "") + std::string("127.0.0.1:") + std::to_string(10000 + i);
  for (int i = 60; i < 120; ++i) second += (i > 60 ? "," : "") + std::string("127.0.0.1:") + std::to_string(10000 + i);
  EXPECT_EQ(give_text(r, NODE_Listen, first).rc, 1);
  EXPECT_EQ(input[NODE_Listen], 0) << "Listen is repeatable";
  outcome over = give_text(r, NODE_Listen, second);
  EXPECT_EQ(over.rc, -1);
  EXPECT_NE(over.out.find("[CFL-05043] Too many Listen have been set. (must be less than 100) line=7"),
            std::string::npos)
      << over.out;
  // The second line starts at slot 60 and fills up to slot 99, which gets port 10099, before the
  // refusal. Addresses that still fit are thus kept although the line as a whole returns -1.
  EXPECT_EQ(n.listen[99].port, 10099);

  record g(SEC_SVRGROUP);
  EXPECT_EQ(give(g, SVG_VhostName, "v1,v2", 0, VT_STRING).rc, 1);
  // Appends behind the names of the first line: the closing NUL of the old list moves, and the
  // result reads as if the three names had been given together.
  EXPECT_EQ(give(g, SVG_VhostName, "v3", 0, VT_STRING).rc, 1);
  EXPECT_EQ(list_bytes(g.as<svg_config_s>().vhostname), std::string("v1\0v2\0v3\0", 10));
  // A blank inside a name is refused, as names are separated by commas. The message quotes the
  // value as written.
  outcome inner = give(g, SVG_VhostName, "v4 v5", 0, VT_STRING);
  EXPECT_NE(inner.out.find("[CFL-00442] VhostName (v4 v5) at line 7 contains invalid names."), std::string::npos)
      << inner.out;

  record t(SEC_NODE);
  std::string names;
  // Names of 60 equal letters, so each takes 61 characters with its comma.
  for (int i = 0; i < 1000; ++i) names += (i ? "," : "") + std::string(60, 'a' + i % 26);
  int rc = 1;
  // Each line is the first 1000 characters of names: 16 whole names with commas are 976, and the
  // remaining 24 start the 17th. The same 17 names are given three times and must be accepted each
  // time. The loop ends at the first refusal, so rc keeps it for the check below.
  for (int i = 0; i < 3 && rc == 1; ++i) rc = give_text(t, NODE_TcpGW, names.substr(0, 1000)).rc;
  EXPECT_EQ(rc, 1) << "TcpGW names accumulate";
}

TEST_F(CflKw, UnknownKeywordNumbersAreRefusedWithTheKindMessage) {
  for (int s = 0; s < SEC_EOF; ++s) {
    record r(s);
    // eof is the first number that is no keyword of the kind, which makes it the closest value the
    // dispatcher has to refuse. A row of the table exists at that position, the end row, so it
    // must not be taken for a keyword.
    outcome o = give(r, section[s].eof, "x", 0, VT_STRING);
    EXPECT_EQ(o.rc, -1) << sec_name_tab[s];
    // Each kind has a message number of its own, such as CFL-00195 for SERVICE and CFL-00201 for
    // URI, so just the part behind the number is compared. It also ties the name in the message to
    // sec_name_tab.
    std::string want = std::string(" Unknown ") + sec_name_tab[s] + " parameter. parameter=x, line=7";
    EXPECT_NE(o.out.find(want), std::string::npos) << o.out;
  }
}

}  // namespace
