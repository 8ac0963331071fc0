// Reply buffers, basic response headers, content types, ETags, Allow lists, listing sizes and
// error-log records.

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ovmem.h"
#include "ovreply.h"
#include "test_ovreply_image.h"

namespace {

// Takes exactly svci.len bytes from just past the header, so slack in the block never shows up and
// no terminator is needed. A null buffer reads as empty text, which lets a case that writes
// nothing be compared with "".
std::string body_of(const header_t *hp) {
  return hp == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(hp + 1), hp->svci.len);
}

// Owns one reply block for the length of a test, and frees it even when a failed ASSERT leaves the
// test early. Tests pass &b.hp to the writers, so when growth replaces the block the guard frees
// the current one. Don't copy it: two copies would free the same block.
struct BufFree {
  header_t *hp = nullptr;
  ~BufFree() {
    if (hp != nullptr) OVMEM_FREE(hp);
  }
};

// ---- Reply buffer ----

TEST(ReplyBuffer, SetHttpHpInitialisesTheHeader) {
  alignas(8) char block[200];
  // Fills the block with non-zero bytes first, so the zero checks below prove that set_http_hp
  // cleared the fields and did not just find them clear.
  std::memset(block, 0x5a, sizeof block);
  auto *hp = reinterpret_cast<header_t *>(block);
  ASSERT_EQ(set_http_hp(hp, 200), 1);
  EXPECT_EQ(hp->magic, OV_MAGIC);
  EXPECT_EQ(hp->type, 6);
  EXPECT_EQ(hp->msgtype, 1301);
  // asize counts the data room only: 200 bytes minus the 96-byte header leaves 104.
  EXPECT_EQ(hp->asize, 104);
  EXPECT_EQ(hp->svci.len, 0) << "the rest of the header is zeroed";
  EXPECT_EQ(hp->clen, 0);
  EXPECT_EQ(set_http_hp(nullptr, 200), -1);
}

TEST(ReplyBuffer, Appending3000BytesToANullBufferAllocates5144) {
  BufFree b;
  std::string data(3000, 'x');
  // With no buffer yet, the append makes one of header, data and 2048 bytes of slack: 96 + 3000 +
  // 2048 = 5144. It also sets up the header, as the magic and msgtype checks show.
  ASSERT_EQ(write_to_obuf(data.data(), 3000, &b.hp), 3000);
  ASSERT_NE(b.hp, nullptr);
  EXPECT_EQ(b.hp->asize, 5048) << "block of 5144 bytes minus the 96-byte header";
  EXPECT_EQ(b.hp->svci.len, 3000);
  EXPECT_EQ(b.hp->magic, OV_MAGIC);
  EXPECT_EQ(b.hp->msgtype, 1301);
  EXPECT_EQ(body_of(b.hp), data);
}

TEST(ReplyBuffer, GrowthKeepsHeaderAndDataAndSetsSlack) {
  BufFree b;
  // Room for the header and exactly 10 data bytes, so the first append fills the block and the
  // next one has to grow it.
  b.hp = static_cast<header_t *>(OVMEM_ALLOC(96 + 10, "test", OVMEM_HEADER));
  set_http_hp(b.hp, 106);
  // Both values differ from what set_http_hp leaves (1301 and 0). If growth set the header up
  // again instead of carrying it over, the checks at the end would show it.
  b.hp->msgtype = 2301;
  b.hp->clen = 77;
  ASSERT_EQ(write_to_obuf("0123456789", 10, &b.hp), 10) << "exactly fits: no growth";
  EXPECT_EQ(b.hp->asize, 10);
  ASSERT_EQ(write_str_to_obuf("abc", &b.hp), 3);
  // New room is the data held, plus the data added, plus slack: 10 + 3 + 2048 = 2061.
  EXPECT_EQ(b.hp->asize, 13 + 2048);
  EXPECT_EQ(b.hp->msgtype, 2301) << "a buffer holding data keeps its header on growth";
  EXPECT_EQ(b.hp->clen, 77);
  EXPECT_EQ(body_of(b.hp), "0123456789abc");
}

TEST(ReplyBuffer, GrowthFailureFreesAndClearsThePointer) {
  header_t *hp = nullptr;
  ASSERT_EQ(write_str_to_obuf("start", &hp), 5);
  static const char byte = 'x';
  // A size beyond what the header can describe cannot be had; the data is never read.
  EXPECT_EQ(write_to_obuf(&byte, INT_MAX - 100, &hp), -1);
  EXPECT_EQ(hp, nullptr) << "the buffer is released and the caller's pointer cleared";
  ASSERT_EQ(write_str_to_obuf("new", &hp), 3) << "a later append starts a fresh buffer";
  EXPECT_EQ(body_of(hp), "new");
  OVMEM_FREE(hp);
}

TEST(ReplyBuffer, EmptyAndNegativeWritesWriteNothing) {
  BufFree b;
  EXPECT_EQ(write_to_obuf("x", 0, &b.hp), 0);
  // A length of zero or less is handed back unchanged, so a negative result can be the caller's
  // own length and not only the -1 of a failed growth.
  EXPECT_EQ(write_to_obuf("x", -5, &b.hp), -5);
  EXPECT_EQ(write_str_to_obuf(nullptr, &b.hp), 0);
  EXPECT_EQ(write_str_to_obuf("", &b.hp), 0);
  EXPECT_EQ(b.hp, nullptr) << "nothing allocated for empty writes";
}

TEST(ReplyBuffer, CreateNewSavedOhpIsZeroFilled) {
  BufFree b;
  b.hp = create_new_saved_ohp(500, "test", OVMEM_HEADER);
  ASSERT_NE(b.hp, nullptr);
  const char *p = reinterpret_cast<const char *>(b.hp);
  // Checks from the start of the block, header included. The magic is therefore zero too, unlike
  // in a buffer that set_http_hp or a first append has prepared.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
}

// ---- Listing sizes ----

TEST(ReplyBuffer, SizeColumn) {
  // The rows sit on the edges where the format changes. Below 1 MiB the size is in rounded k, with
  // any non-empty file showing at least 1k: 1536 is 1.5k and shows 2k, and 1048575 still shows
  // 1024k. From 1 MiB one decimal is shown, up to 99 MiB (103809024), where whole M begin; one
  // byte less rounds to 99.0M.
  struct Row {
    int64_t size;
    const char *text;
  } rows[] = {
      {-1, "-"},       {0, "0k"},         {1, "1k"},          {1023, "1k"},         {1024, "1k"},
      {1536, "2k"},    {1048575, "1024k"}, {1048576, "1.0M"}, {1572864, "1.5M"},    {103809023, "99.0M"},
      {103809024, "99M"}, {104857600, "100M"},
  };
  for (const Row &r : rows) {
    BufFree b;
    // The 1 means success and is not a byte count: "1.0M" is four bytes long and still returns 1.
    ASSERT_EQ(write_size_to_obuf(r.size, &b.hp), 1);
    EXPECT_EQ(body_of(b.hp), r.text) << "size " << r.size;
  }
}

// ---- Basic headers ----

class BasicHeaders : public ReplyImage {};

TEST_F(BasicHeaders, Table) {
  // The date is a literal, so these tests depend on a fixed clock. It is the same second as
  // 1593835520 in the ETag table.
  const std::string date = "Date: Sat, 04 Jul 2020 04:05:20 GMT\r\n";
  // Each row names what differs from a 1.1 request with ServerTokens 1, no flags, no virtual host,
  // no keep-alive values and status 200.
  struct Row {
    const char *name;
    // The major version is in the upper 16 bits and the minor in the lower: 0x10001 is 1.1,
    // 0x10000 is 1.0 and 0x9 is 0.9.
    int protono = 0x10001;
    int force10 = 0;
    int tokens = 1;
    // 0x100 asks for keep-alive and 0x200 for close; the row with 0x300 sets both and expects
    // close.
    int flags = 0;
    // A virtual host's keep-alive values replace the node's as a pair. With a vhost timeout of 15
    // and no vhost max, the node's max of 99 is not filled in, and only timeout=15 is sent.
    int vhosti = -1;
    int vhost_timeout = 0, vhost_max = 0;
    int node_timeout = 0, node_max = 0;
    int status = 200;
    const char *reason = nullptr;
    std::string expect;
  } rows[] = {
      {.name = "1.0 without keep-alive answers 1.1 and closes", .protono = 0x10000,
       .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Orvane\r\nConnection: close\r\n"},
      {.name = "ForceResponse10 answers 1.0 to a 1.0 request", .protono = 0x10000, .force10 = 1,
       .expect = "HTTP/1.0 200 OK\r\n" + date + "Server: Orvane\r\nConnection: close\r\n"},
      {.name = "ForceResponse10 leaves 1.1 requests alone", .force10 = 1,
       .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Orvane\r\n"},
      {.name = "1.1 without flags: no Connection line", .status = 204,
       .expect = "HTTP/1.1 204 No Content\r\n" + date + "Server: Orvane\r\n"},
      {.name = "close flag wins over keep-alive", .flags = 0x300, .node_timeout = 5, .node_max = 5,
       .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Orvane\r\nConnection: close\r\n"},
      {.name = "vhost timeout only", .flags = 0x100, .vhosti = 0, .vhost_timeout = 15, .node_timeout = 30,
       .node_max = 99,
       .expect = "HTTP/1.1 200 OK\r\n" + date +
                 "Server: Orvane\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=15\r\n"},
      {.name = "vhost max only", .flags = 0x100, .vhosti = 1, .vhost_max = 7, .node_timeout = 30, .node_max = 99,
       .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Orvane\r\nConnection: Keep-Alive\r\nKeep-Alive: max=7\r\n"},
      {.name = "node values without a vhost", .protono = 0x10000, .flags = 0x100, .vhost_timeout = 15,
       .vhost_max = 7, .node_timeout = 30, .node_max = 99,
       .expect = "HTTP/1.1 200 OK\r\n" + date +
                 "Server: Orvane\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=30, max=99\r\n"},
      {.name = "neither value: no Keep-Alive line", .flags = 0x100,
       .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Orvane\r\nConnection: Keep-Alive\r\n"},
      {.name = "ServerTokens Off: no Server line", .tokens = 0, .expect = "HTTP/1.1 200 OK\r\n" + date},
      {.name = "ServerTokens Min", .tokens = 2, .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Orvane/1.0.0\r\n"},
      {.name = "ServerTokens OS", .tokens = 3,
       .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Orvane/1.0.0 Linux_x86_64\r\n"},
      {.name = "ServerTokens Full", .tokens = 4,
       .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Orvane/1.0.0 Linux_x86_64\r\n"},
      {.name = "ServerTokens Custom", .tokens = 5, .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Acme-Web\r\n"},
      {.name = "ServerTokens above 5 as Min", .tokens = 9,
       .expect = "HTTP/1.1 200 OK\r\n" + date + "Server: Orvane/1.0.0\r\n"},
      {.name = "given reason text", .status = 299, .reason = "Custom Thing",
       .expect = "HTTP/1.1 299 Custom Thing\r\n" + date + "Server: Orvane\r\n"},
      {.name = "436 without reason", .status = 436,
       .expect = "HTTP/1.1 436 Time Out Error\r\n" + date + "Server: Orvane\r\n"},
      {.name = "429 keeps its own number", .status = 429,
       .expect = "HTTP/1.1 429 Too Many Requests\r\n" + date + "Server: Orvane\r\n"},
      {.name = "150 has no phrase: the table's no-row text", .status = 150,
       .expect = "HTTP/1.1 150 Time Out Error\r\n" + date + "Server: Orvane\r\n"},
      {.name = "600 is out of range: 500", .status = 600,
       .expect = "HTTP/1.1 500 Internal Server Error\r\n" + date + "Server: Orvane\r\n"},
      {.name = "HTTP/0.9 gets nothing", .protono = 0x9, .flags = 0x200, .expect = ""},
  };
  for (const Row &r : rows) {
    // Every setting a row can change is written again on each pass, so no row depends on the one
    // before it. Both kinds of keep-alive values are set even when vhosti is -1, which shows that
    // the index alone decides which are used.
    node_->force_response_10 = r.force10;
    node_->server_tokens = r.tokens;
    std::snprintf(node_->custom_server, sizeof node_->custom_server, "Acme-Web");
    node_->keep_alive_timeout = r.node_timeout;
    node_->keep_alive_max = r.node_max;
    for (auto &v : vhost_) {
      v.keep_alive_timeout = r.vhost_timeout;
      v.keep_alive_max = r.vhost_max;
    }
    BufFree b;
    ASSERT_EQ(write_basic_headers_to_obuf(r.vhosti, r.status, r.reason, r.protono, r.flags, &b.hp), 1) << r.name;
    EXPECT_EQ(body_of(b.hp), r.expect) << r.name;
  }
}

// ---- Content type and charset chain ----

class ContentType : public ReplyImage {};

TEST_F(ContentType, CharsetChain) {
  // Gives each level its own charset, so the result tells which level supplied it. The most
  // specific wins: directory 1, then svg 1, then vhost 1, then the node.
  std::snprintf(node_->default_charset, sizeof node_->default_charset, "utf-8");
  std::snprintf(vhost_[1].default_charset, sizeof vhost_[1].default_charset, "iso-8859-1");
  std::snprintf(svg_[1].default_charset, sizeof svg_[1].default_charset, "shift_jis");
  std::snprintf(dir_[1].default_charset, sizeof dir_[1].default_charset, "euc-jp");
  // A first byte of 1 marks Off. It differs from an empty charset, which lets the search go on to
  // the next level, whereas Off ends it with no charset.
  vhost_[0].default_charset[0] = 1;  // "Off"
  // A charset is added only to text types, matched in any letter case, and only when the type does
  // not carry one already. The type itself keeps the spelling it was given.
  struct Row {
    const char *type;
    int vhosti, svgi, diri;
    const char *expect;
  } rows[] = {
      {"text/html", -1, -1, -1, "text/html; charset=utf-8"},
      {"text/html; charset=euc-kr", -1, -1, -1, "text/html; charset=euc-kr"},
      {"text/html; CHARSET=euc-kr", -1, -1, -1, "text/html; CHARSET=euc-kr"},
      {"image/png", 1, 1, 1, "image/png"},
      {"TEXT/PLAIN", -1, -1, -1, "TEXT/PLAIN; charset=utf-8"},
      {"text/plain", 1, -1, -1, "text/plain; charset=iso-8859-1"},
      {"text/plain", 1, 1, -1, "text/plain; charset=shift_jis"},
      {"text/plain", 1, 1, 1, "text/plain; charset=euc-jp"},
      {"text/plain", 0, -1, -1, "text/plain"},       // the vhost says Off: the node's is not used
      {"text/plain", 0, -1, 0, "text/plain"},        // a DIRECTORY without a charset passes on
      {"text/plain", 5, 5, 5, "text/plain; charset=utf-8"},  // out-of-range indexes are ignored
      {"application/json", -1, -1, -1, "application/json"},
  };
  for (const Row &r : rows)
    EXPECT_STREQ(_ov_make_content_type(nullptr, r.type, r.vhosti, r.svgi, r.diri), r.expect)
        << r.type << " vhost " << r.vhosti << " svg " << r.svgi << " dir " << r.diri;
}

TEST_F(ContentType, TypeOfThePathWhenNoneIsGiven) {
  std::snprintf(node_->default_charset, sizeof node_->default_charset, "utf-8");
  EXPECT_STREQ(_ov_make_content_type("/docs/index.html", nullptr, -1, -1, -1), "text/html; charset=utf-8");
  // An empty type counts as not given, just like null, so the path's extension decides.
  EXPECT_STREQ(_ov_make_content_type("/img/a.png", "", -1, -1, -1), "image/png");
}

TEST_F(ContentType, NoCharsetAnywhereLeavesTheType) {
  EXPECT_STREQ(_ov_make_content_type(nullptr, "text/html", -1, -1, -1), "text/html");
}

TEST_F(ContentType, LongTypeIsCutAt255) {
  std::string t(400, 'a');
  EXPECT_EQ(std::strlen(_ov_make_content_type(nullptr, t.c_str(), -1, -1, -1)), 255u);
}

// ---- ETag ----

TEST(ETag, Table) {
  // The tag is weak when the file changed less than two seconds before the request, or after it:
  // with mtime 1593835520, a request at ...521 gives W/ and one at ...522 does not. Numbers are in
  // hex, so size 10 is a and that mtime is 5f000000. With mode 0 only the time is used.
  struct Row {
    time_t rqtime;
    mode_t mode;
    off_t size;
    time_t mtime;
    const char *expect;
  } rows[] = {
      {1593835530, S_IFREG | 0644, 10, 1593835520, "\"0-a-5f000000\""},
      {1593835520, S_IFREG | 0644, 10, 1593835520, "W/\"0-a-5f000000\""},
      {1593835521, S_IFREG | 0644, 10, 1593835520, "W/\"0-a-5f000000\""},
      {1593835522, S_IFREG | 0644, 10, 1593835520, "\"0-a-5f000000\""},
      {1593835510, S_IFREG | 0644, 0x1234567, 1593835520, "W/\"0-1234567-5f000000\""},
      {1593835530, 0, 10, 1593835520, "\"5f000000\""},
      {1593835520, 0, 10, 1593835520, "W/\"5f000000\""},
      {1593835530, S_IFREG | 0644, 0, 0, "\"0-0-0\""},
      {1593835530, S_IFREG | 0644, 0x7fffffffffffffff, 1593835520, "\"0-7fffffffffffffff-5f000000\""},
      {1593835530, S_IFREG | 0644, 10, -1, "\"0-a-ffffffffffffffff\""},  // a time before 1970, as printf showed it
  };
  for (const Row &r : rows) {
    // Zeroed so that the fields not set here cannot put stray digits into the tag.
    struct stat st {};
    st.st_mode = r.mode;
    st.st_size = r.size;
    st.st_mtime = r.mtime;
    char tag[64];
    ASSERT_EQ(make_etag(r.rqtime, &st, tag), 1);
    EXPECT_STREQ(tag, r.expect) << "rqtime " << r.rqtime << " mode " << r.mode;
  }
}

// ---- Allow list ----

TEST(AllowList, FixedOrder) {
  EXPECT_STREQ(_get_allow_method_names(0), "");
  EXPECT_STREQ(_get_allow_method_names(1 | 2 | 4 | 8 | 16), "GET, POST, PUT, HEAD, OPTIONS");
  EXPECT_STREQ(_get_allow_method_names(0x8000000 | 32 | 64 | 0x10000000), "DELETE, CONNECT, TRACE, PATCH");
  EXPECT_STREQ(_get_allow_method_names(128 | 256 | 512 | 1024 | 2048 | 4096 | 8192),
               "PROPFIND, PROPPATCH, MKCOL, COPY, MOVE, LOCK, UNLOCK");
  // All bits set gives the 16 names from the rows above, so bits without a name add nothing.
  // DELETE and CONNECT come between HEAD and OPTIONS here, which the separate rows cannot show.
  EXPECT_STREQ(_get_allow_method_names(-1),
               "GET, POST, PUT, HEAD, DELETE, CONNECT, OPTIONS, TRACE, PATCH, PROPFIND, PROPPATCH, MKCOL, COPY, "
               "MOVE, LOCK, UNLOCK");
}

// ---- Error-log records ----

class ErrorLog : public ReplyImage {
 protected:
  void SetUp() override {
    // This override replaces the base set-up, so it has to call it.
    ReplyImage::SetUp();
    // Record times are expected in UTC; in another zone the hour would differ. tzset makes the C
    // library take up the new TZ, which stays set for later tests in the same process.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(ErrorLog, NoErrorLogGivesNull) {
  EXPECT_EQ(_make_http_errlog(-1, "10.0.0.1", nullptr, "E", "boom"), nullptr);
  node_->errlog_ind = 7;  // beyond the LOGGING records
  EXPECT_EQ(_make_http_errlog(-1, "10.0.0.1", nullptr, "E", "boom"), nullptr);
}

TEST_F(ErrorLog, RecordWithClientAndLevelChoice) {
  node_->errlog_ind = 0;
  // Only vhost 1 gets its own error log, so vhost 0 can show the fallback to the node's. The
  // chosen LOGGING index comes back in svci.cd.
  vhost_[1].errlog_ind = 1;
  BufFree b;
  b.hp = _make_http_errlog(-1, "10.0.0.1", nullptr, "E", "[ERR-00001] Input header error.");
  ASSERT_NE(b.hp, nullptr);
  EXPECT_EQ(b.hp->magic, OV_MAGIC);
  EXPECT_EQ(b.hp->msgtype, 142);
  EXPECT_EQ(b.hp->svci.cd, 0) << "node's error log without a virtual host";
  EXPECT_EQ(b.hp->asize, 1024 - 96);
  EXPECT_EQ(body_of(b.hp), "[2020-07-04T04:05:20] [CLIENT(10.0.0.1)] [E] [ERR-00001] Input header error. ");

  BufFree v;
  v.hp = _make_http_errlog(1, "", nullptr, "E", "x");
  ASSERT_NE(v.hp, nullptr);
  EXPECT_EQ(v.hp->svci.cd, 1) << "the virtual host's own error log";
  EXPECT_EQ(body_of(v.hp), "[2020-07-04T04:05:20] [CLIENT(-)] [E] x ") << "empty client shows -";

  BufFree n;
  n.hp = _make_http_errlog(0, nullptr, nullptr, "E", "x");
  ASSERT_NE(n.hp, nullptr);
  EXPECT_EQ(n.hp->svci.cd, 0) << "a vhost without its own error log uses the node's";
}

TEST_F(ErrorLog, NoErrorClientAddressOption) {
  node_->errlog_ind = 0;
  // Option 0x10 drops the whole CLIENT group, unlike an empty address, which keeps the group and
  // shows a dash.
  log_[0].option = 0x10;
  BufFree b;
  b.hp = _make_http_errlog(-1, "10.0.0.1", nullptr, "W", "text");
  ASSERT_NE(b.hp, nullptr);
  EXPECT_EQ(body_of(b.hp), "[2020-07-04T04:05:20] [W] text ");
}

TEST_F(ErrorLog, FormatIsRenderedWithItsLineEnd) {
  node_->errlog_ind = 0;
  // Percent signs are halved twice: snprintf stores "fmt %% done", and rendering that as a log
  // format gives "fmt % done". The line end comes with the format; records without one end in the
  // space after the message.
  std::snprintf(log_[0].format, sizeof log_[0].format, "fmt %%%% done");
  BufFree b;
  b.hp = _make_http_errlog(-1, "10.0.0.1", nullptr, "E", "x");
  ASSERT_NE(b.hp, nullptr);
  EXPECT_EQ(body_of(b.hp), "[2020-07-04T04:05:20] [CLIENT(10.0.0.1)] [E] x fmt % done\n");

  // Stored as "broken %", with a lone percent sign at the end. The whole record is given up, not
  // just the format part.
  std::snprintf(log_[0].format, sizeof log_[0].format, "broken %%");
  EXPECT_EQ(_make_http_errlog(-1, "10.0.0.1", nullptr, "E", "x"), nullptr)
      << "a format ending inside a directive fails the record";
}

TEST_F(ErrorLog, LongMessageGetsRoom) {
  node_->errlog_ind = 0;
  std::string msg(3000, 'm');
  BufFree b;
  b.hp = _make_http_errlog(-1, "10.0.0.1", nullptr, "E", msg.c_str());
  ASSERT_NE(b.hp, nullptr);
  // The block grows with the message: 3000 + 196 = 3196 bytes, or 3100 after the header. The 928
  // bytes of room in a short record could not hold it.
  EXPECT_EQ(b.hp->asize, 3000 + 196 - 96);
  EXPECT_NE(body_of(b.hp).find(msg + " "), std::string::npos) << "the whole message is kept";
}

}  // namespace
