// The status table and complete error replies, compared byte for byte with golden files.
// OV_UPDATE_GOLDEN=1 rewrites the golden files from the current output (review the diff!).

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ovmem.h"
#include "ovnonce.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "test_ovreply_image.h"

namespace {

// Checks the status lookup functions directly, and builds whole error replies through the
// fixture's make() to compare them with stored bytes or search them for single fields. A Reply
// guard owns each finished packet, and body_of turns it into the string that both kinds of check
// read. The ErrorReply tests set up the fixture's node, vhost, directory and authent state before
// calling make(), because the reply is chosen from that state. The status goes in by pointer and
// may come back as 302, so tests that build several replies set it again before a call that could
// find it changed.
const std::string kGoldenDir = OV_TEST_UNIT_DIR "/golden/reply/";

// The payload starts right behind the header, so hp + 1 steps over one whole header_t. The length
// comes from svci.len and not from a terminator, so a zero byte in a reply would be kept and
// compared. A null packet gives an empty string.
std::string body_of(const header_t *hp) {
  return hp == nullptr ? std::string() : std::string(reinterpret_cast<const char *>(hp + 1), hp->svci.len);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The variable only has to exist: even an empty value or "0" rewrites the file and returns before
// anything is compared. A failed ASSERT in here leaves this helper only, and the calling test goes
// on with its next check.
void expect_golden(const header_t *hp, const std::string &name) {
  const std::string path = kGoldenDir + name;
  const std::string got = body_of(hp);
  if (std::getenv("OV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream probe(path);
  ASSERT_TRUE(probe.good()) << "golden file missing: " << path;
  EXPECT_EQ(got, read_file(path)) << "reply bytes differ from " << name;
}

// Frees the packet when the scope ends, also when a failed ASSERT leaves the test early. Don't
// copy one, since both copies would free the same packet.
struct Reply {
  header_t *hp = nullptr;
  ~Reply() {
    if (hp != nullptr) OVMEM_FREE(hp);
  }
};

// ---- Status table ----

TEST(StatusTable, RowsAndQuirks) {
  // The expected rows follow from first row of the class + last two digits. A sum of 56 or more
  // gives row 56, and a smaller sum beyond the rows of its own class gives row 45, the one for
  // 500. For 2xx, which starts at row 3: 207 gives 10, 208 gives 11, which belongs to 3xx, so 45;
  // 252 gives 55, so 45; 253 gives 56. Codes outside 100 to 599 give 45.
  struct Row {
    int status;
    int row;
  } rows[] = {
      {99, 45},  {100, 0},  {102, 2},  {103, 45}, {155, 45}, {156, 56}, {199, 56}, {200, 3},
      {207, 10}, {208, 45}, {252, 45}, {253, 56}, {299, 56}, {300, 11}, {308, 19}, {309, 45},
      {344, 45}, {345, 56}, {399, 56}, {400, 20}, {404, 24}, {424, 44}, {425, 45}, {429, 45},
      {435, 45}, {436, 56}, {499, 56}, {500, 45}, {510, 55}, {511, 56}, {599, 56}, {600, 45},
      {-1, 45},
  };
  for (const Row &r : rows) EXPECT_EQ(_get_index_of_status(r.status), r.row) << "status " << r.status;
  EXPECT_STREQ(_status_lines[0], "100 Continue");
  EXPECT_STREQ(_status_lines[24], "404 Not Found");
  EXPECT_STREQ(_status_lines[38], "418 unused");
  EXPECT_STREQ(_status_lines[55], "510 Not Extended");
  EXPECT_STREQ(_status_lines[56], "Time Out Error");
  // Stops at row 55 because row 56 holds a text without a code.
  for (int row = 0; row < 56; ++row) {
    // Every row but the last is "code reason" with the code of its class position.
    int c = row < 3 ? 1 : row < 11 ? 2 : row < 20 ? 3 : row < 45 ? 4 : 5;
    // status_shortcut holds the first row of each class. Row 24 lies in class 4, whose first row
    // is 20, so the code is 400 + 24 - 20 = 404.
    int code = c * 100 + row - status_shortcut[c - 1];
    EXPECT_EQ(std::atoi(_status_lines[row]), code) << "row " << row;
    EXPECT_EQ(_get_index_of_status(code), row) << "code " << code;
  }
}

TEST(StatusTable, ReasonSentForCodesWithoutARow) {
  // The reason sent is not simply the text of the table row: 429 maps to row 45 but has a reason
  // of its own, while 150 and 320, also row 45, get the time-out text. The number shown stays the
  // caller's within 100 to 599 and becomes 500 outside.
  struct Row {
    int status;
    int shown;
    const char *reason;
  } rows[] = {
      {404, 404, "Not Found"},          {500, 500, "Internal Server Error"}, {599, 599, "Time Out Error"},
      {429, 429, "Too Many Requests"},  {103, 103, "Early Hints"},           {226, 226, "IM Used"},
      {426, 426, "Upgrade Required"},   {431, 431, "Request Header Fields Too Large"},
      {150, 150, "Time Out Error"},     {320, 320, "Time Out Error"},        {99, 500, "Internal Server Error"},
      {600, 500, "Internal Server Error"},
  };
  for (const Row &r : rows) {
    int shown = 0;
    EXPECT_STREQ(_ov_status_reason(r.status, &shown), r.reason) << "status " << r.status;
    EXPECT_EQ(shown, r.shown) << "status " << r.status;
  }
}

// ---- Error replies ----

class ErrorReply : public ReplyImage {
 protected:
  // Puts the arguments that vary most first and defaults the rest. Method 1 is GET and 4 is HEAD;
  // protono 0x10001 is HTTP/1.1 and 0x9 is HTTP/0.9. An index of -1 means no vhost or no
  // DIRECTORY.
  header_t *make(int vhosti, int diri, int *status, const char *url, int protono, int method = 1,
                 int conn = 0, header_t *err_hdrs = nullptr, const char *extra = nullptr) {
    return _make_http_error_msg(vhosti, diri, status, url, protono, conn, err_hdrs, extra, method);
  }
};

TEST_F(ErrorReply, NotFoundGetHttp11) {
  int status = 404;
  Reply r;
  r.hp = make(-1, -1, &status, "/x", 0x10001);
  ASSERT_NE(r.hp, nullptr);
  expect_golden(r.hp, "404_get_http11.bin");
  EXPECT_EQ(status, 404);
  // 2301 marks a reply after which the connection closes; KeepAliveErrorStatusCode shows 1301 for
  // one that stays open.
  EXPECT_EQ(r.hp->msgtype, 2301);
  EXPECT_EQ(r.hp->magic, OV_MAGIC);
  EXPECT_EQ(r.hp->type, 6);
  const std::string b = body_of(r.hp);
  const size_t end = b.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // svci.len counts head and page together, so the head and its four closing bytes are taken off
  // to get the page.
  EXPECT_EQ(r.hp->clen, static_cast<int>(b.size() - end - 4)) << "clen is the page length";
  EXPECT_NE(b.find("Content-Length: " + std::to_string(r.hp->clen) + "\r\n\r\n<!DOCTYPE"), std::string::npos)
      << "the page follows the patched length line directly";
}

// Builds the same error for both methods and cuts the GET reply behind its blank line. The
// Content-Length text must therefore still give the GET page's size, although clen is 0 because no
// page follows.
TEST_F(ErrorReply, NotFoundHeadKeepsLengthDropsBody) {
  int status = 404;
  Reply get, head;
  get.hp = make(-1, -1, &status, "/x", 0x10001, 1);
  head.hp = make(-1, -1, &status, "/x", 0x10001, 4);
  ASSERT_NE(get.hp, nullptr);
  ASSERT_NE(head.hp, nullptr);
  expect_golden(head.hp, "404_head_http11.bin");
  EXPECT_EQ(head.hp->clen, 0);
  const std::string g = body_of(get.hp);
  EXPECT_EQ(body_of(head.hp), g.substr(0, g.find("\r\n\r\n") + 4)) << "HEAD has the GET reply's headers only";
}

TEST_F(ErrorReply, Http09GetsThePageOnly) {
  int status = 404;
  Reply r;
  r.hp = make(-1, -1, &status, "/x", 0x9);
  ASSERT_NE(r.hp, nullptr);
  expect_golden(r.hp, "404_http09.bin");
  // rfind with position 0 can match only at the very start, so this shows that no status line or
  // field comes before the page.
  EXPECT_EQ(body_of(r.hp).rfind("<!DOCTYPE", 0), 0u);
  EXPECT_EQ(r.hp->msgtype, 2301);
}

TEST_F(ErrorReply, Status599TimeOutError) {
  int status = 599;
  Reply r;
  r.hp = make(-1, -1, &status, "/x", 0x10001);
  ASSERT_NE(r.hp, nullptr);
  expect_golden(r.hp, "599_get_http11.bin");
}

// Both codes are compared with one golden file, so neither number may show up in the reply.
TEST_F(ErrorReply, OutOfRangeCodesGive500) {
  for (int code : {99, 600}) {
    int status = code;
    Reply r;
    r.hp = make(-1, -1, &status, "/x", 0x10001);
    ASSERT_NE(r.hp, nullptr);
    expect_golden(r.hp, "500_out_of_range.bin");
    EXPECT_EQ(status, code) << "the caller's status is left alone";
  }
}

TEST_F(ErrorReply, RowlessCodeKeepsItsNumber) {
  int status = 429;
  Reply r;
  r.hp = make(-1, -1, &status, "/x", 0x10001);
  ASSERT_NE(r.hp, nullptr);
  expect_golden(r.hp, "429_get_http11.bin");
}

TEST_F(ErrorReply, ErrorDocumentRedirectsWith302AndLocation) {
  set_errdoc(0, {403, 404}, "/err/404.html");
  // Lists are built from indexes: slot 0 of the node's list now names ErrorDocument entry 0. With
  // both indexes -1 below, the node's list is the one used.
  node_->errdoc_ind[0] = 0;
  int status = 404;
  Reply r;
  r.hp = make(-1, -1, &status, "/x", 0x10001);
  ASSERT_NE(r.hp, nullptr);
  EXPECT_EQ(status, 302) << "the caller learns the redirect";
  expect_golden(r.hp, "errdoc_302_absolute.bin");
}

// The failing URL is the error document itself. A redirect here would send the client back to the
// same missing page again and again, so the plain reply is expected, byte for byte the one sent
// without any ErrorDocument.
TEST_F(ErrorReply, ErrorDocumentItselfGetsThePlain404) {
  set_errdoc(0, {404}, "/err/404.html");
  node_->errdoc_ind[0] = 0;
  int status = 404;
  Reply r;
  r.hp = make(-1, -1, &status, "/err/404.html", 0x10001);
  ASSERT_NE(r.hp, nullptr);
  EXPECT_EQ(status, 404);
  expect_golden(r.hp, "404_get_http11.bin");
}

// Only what follows the last slash is compared with the relative document name. "/a/missing.html"
// ends in the document's own name and keeps 404, while "/a/" has an empty last segment and
// redirects. A null, empty or slashless URL must redirect too.
TEST_F(ErrorReply, RelativeDocumentComparesTheLastSegment) {
  set_errdoc(0, {404}, "missing.html");
  vhost_[0].errdoc_ind[0] = 0;
  struct Row {
    const char *url;
    int status;
  } rows[] = {
      {"/a/missing.html", 404}, {"/a/", 302}, {"/a/other.html", 302}, {"", 302},
      {nullptr, 302},           {"noslash", 302},
  };
  for (const Row &row : rows) {
    // Set anew for each row, because a redirect overwrites it with 302.
    int status = 404;
    Reply r;
    r.hp = make(0, -1, &status, row.url, 0x10001);
    ASSERT_NE(r.hp, nullptr);
    EXPECT_EQ(status, row.status) << "url " << (row.url ? row.url : "(null)");
  }
  int status = 404;
  Reply r;
  r.hp = make(0, -1, &status, "/a/", 0x10001);
  expect_golden(r.hp, "errdoc_302_relative.bin");
}

// The most specific list wins outright: DIRECTORY first, then vhost, then node. Lists are not
// merged, so a code absent from the chosen list gets the plain reply even if a wider list has it.
TEST_F(ErrorReply, OnlyTheChosenListIsSearched) {
  set_errdoc(0, {404}, "/err/404.html");
  set_errdoc(1, {500}, "/err/500.html");
  node_->errdoc_ind[0] = 0;
  vhost_[0].errdoc_ind[0] = 0;
  dir_[0].errdoc_ind[0] = 1;  // the DIRECTORY has a list without 404
  int status = 404;
  Reply r;
  r.hp = make(0, 0, &status, "/x", 0x10001);
  ASSERT_NE(r.hp, nullptr);
  EXPECT_EQ(status, 404) << "a DIRECTORY list hides the vhost's and node's lists";
  EXPECT_EQ(body_of(r.hp).find("Location:"), std::string::npos);

  status = 404;
  Reply v;
  v.hp = make(1, 1, &status, "/x", 0x10001);  // DIRECTORY 1 and vhost 1 have no list: the node's
  EXPECT_EQ(status, 302);

  status = 404;
  Reply off;
  off.hp = make(-2, 0, &status, "/x", 0x10001);
  EXPECT_EQ(status, 404) << "a vhost index below -1 turns ErrorDocument off";

  set_errdoc(2, {404}, "");
  node_->errdoc_ind[0] = 2;
  // Both slots match 404, so a search that went on past slot 0 would reach entry 0 and answer 302.
  node_->errdoc_ind[1] = 0;
  status = 404;
  Reply empty;
  empty.hp = make(-1, -1, &status, "/x", 0x10001);
  EXPECT_EQ(status, 404) << "the first matching entry decides, even with an empty url";
}

TEST_F(ErrorReply, KeepAliveErrorStatusCode) {
  // The flags are indexed from code 100, so 404 uses element 304. The 403 reply further down reads
  // element 303, which this test leaves unset.
  node_->keepalive_error_status_code[404 - 100] = 1;
  node_->keep_alive_timeout = 15;
  node_->keep_alive_max = 100;
  int status = 404;
  Reply r;
  r.hp = make(-1, -1, &status, "/x", 0x10001);
  ASSERT_NE(r.hp, nullptr);
  EXPECT_EQ(r.hp->msgtype, 1301);
  expect_golden(r.hp, "404_keepalive.bin");

  status = 404;
  Reply closing;
  // The 404 flag is still set here; the connection bits 0x200 carry the client's wish to close,
  // which outranks it.
  closing.hp = make(-1, -1, &status, "/x", 0x10001, 1, 0x200);
  ASSERT_NE(closing.hp, nullptr);
  EXPECT_EQ(closing.hp->msgtype, 2301) << "a client that asked to close is closed";
  EXPECT_NE(body_of(closing.hp).find("Connection: close\r\n"), std::string::npos);

  status = 403;
  Reply other;
  other.hp = make(-1, -1, &status, "/x", 0x10001);
  EXPECT_EQ(other.hp->msgtype, 2301) << "codes without the flag close";
}

TEST_F(ErrorReply, ExtraHeadersInOrder) {
  authent_[0].type = 1;
  std::snprintf(authent_[0].name, sizeof authent_[0].name, "members");
  char challenge[16384];
  ASSERT_EQ(_make_unauthorized_error_msg(0, challenge, sizeof challenge), 1);
  header_t *err_hdrs = nullptr;
  ASSERT_GT(write_str_to_obuf("Set-Cookie: a=b\r\nX-Trace: 1\r\n", &err_hdrs), 0);
  int status = 401;
  Reply r;
  r.hp = make(-2, -1, &status, "/private", 0x10000, 1, 0, err_hdrs, challenge);
  // The caller keeps ownership of the extra headers. They are freed before the reply is compared,
  // so the reply must hold its own copy of their bytes.
  OVMEM_FREE(err_hdrs);
  ASSERT_NE(r.hp, nullptr);
  expect_golden(r.hp, "401_basic_extra_headers.bin");
}

// The error reply's head is kept as the record it was written from: its HTTP/1 text is the
// packet's head byte for byte (so that HTTP/2 may encode the record), with the fields the caller
// added in their order; a reply without a head (HTTP/0.9) leaves an empty record.
TEST_F(ErrorReply, HeadRecordIsThePacketsHead) {
  header_t *err_hdrs = nullptr;
  ASSERT_GT(write_str_to_obuf("Set-Cookie: a=b\r\nX-Trace: 1\r\n", &err_hdrs), 0);
  // The same err_hdrs serves both rounds, so it may be freed only after the loop.
  for (const int method : {1, 4}) {
    int status = 403;
    Reply r;
    r.hp = make(-1, -1, &status, "/x", 0x10001, method, 0, err_hdrs, "Location: /y\r\n");
    ASSERT_NE(r.hp, nullptr);
    const std::string b = body_of(r.hp);
    // Read the record before the next error reply is built, since that replaces it, as the
    // HTTP/0.9 reply below shows.
    const ov_reply_head &h = _last_http_error_head();
    EXPECT_EQ(std::string(h.http1_text()), b.substr(0, b.find("\r\n\r\n") + 4)) << method;
    EXPECT_EQ(h.status(), 403);
    EXPECT_LT(h.find("Set-Cookie"), h.find("X-Trace"));
    EXPECT_LT(h.find("X-Trace"), h.find("Location"));
    EXPECT_LT(h.find("Location"), h.find("Content-Length"));
    EXPECT_EQ(std::string(h.value(h.find("Content-Length"))), std::to_string(h.length));
    // For HEAD the record's length still gives the size of the page that was left out, so only the
    // GET packet has a body to measure against it.
    if (method == 1) {
      EXPECT_EQ(static_cast<int64_t>(b.size() - b.find("\r\n\r\n") - 4), h.length);
    }
  }
  OVMEM_FREE(err_hdrs);
  int status = 404;
  Reply old;
  old.hp = make(-1, -1, &status, "/x", 0x9);
  ASSERT_NE(old.hp, nullptr);
  EXPECT_EQ(_last_http_error_head().status(), 0);
}

// The placeholder line with its blank line takes 16 bytes for "Content-Length: ", 10 for the
// right-aligned number and 4 for the line ends, 30 in all. With 350 the number needs 3 bytes,
// giving 23, so the page has to move 7 bytes left. For a 401 the document's file is sent as the
// page itself, without a redirect, even with vhost index -2.
TEST_F(ErrorReply, PageOf350BytesShrinksTheLengthLineBy7) {
  // A writable array, because mkdtemp puts the generated name over the X characters.
  char dir[] = "/tmp/ovreplyXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string doc = std::string(dir) + "/401.html";
  std::string page = "<html><body>Please log in.</body></html>\n";
  // The markup is 41 bytes, so 308 filler characters and a newline bring the page to exactly 350.
  page += std::string(350 - page.size() - 1, 'z') + "\n";
  ASSERT_EQ(page.size(), 350u);
  // The temporary stream is closed at the end of this statement, so the whole page is on disk
  // before the reply is built.
  std::ofstream(doc, std::ios::binary) << page;
  set_errdoc(0, {401}, doc.c_str());
  node_->errdoc_ind[0] = 0;

  int status = 401;
  Reply r;
  r.hp = make(-2, -1, &status, "/private", 0x10001);
  ASSERT_NE(r.hp, nullptr);
  expect_golden(r.hp, "401_document_350.bin");
  EXPECT_EQ(r.hp->clen, 350);
  const std::string b = body_of(r.hp);
  EXPECT_EQ(b.substr(b.size() - 350), page) << "the document is the page";
  EXPECT_NE(b.find("Content-Length: 350\r\n\r\n<html>"), std::string::npos);
  // The 30-byte placeholder line became a 23-byte line and the page moved left behind it.
  EXPECT_EQ(b.find("\r\n\r\n") + 4 - b.find("Content-Length: "), 30u - 7u);
  // The packet must end with the page: a length not reduced by the 7 bytes would leave stray bytes
  // behind it.
  EXPECT_EQ(b.find("\r\n\r\n") + 4 + 350, b.size());
  EXPECT_EQ(b.find("Content-Length:          0"), std::string::npos) << "no trace of the placeholder";

  // A document that cannot be used falls back to the standard page.
  std::ofstream(doc, std::ios::binary | std::ios::trunc);  // now empty
  status = 401;
  Reply empty;
  empty.hp = make(-2, -1, &status, "/private", 0x10001);
  ASSERT_NE(empty.hp, nullptr);
  EXPECT_NE(body_of(empty.hp).find("<TITLE> 401 Unauthorized </TITLE>"), std::string::npos);
  // Removed here so that the directory is empty for rmdir at the end; the next path is one that
  // was never created.
  unlink(doc.c_str());
  set_errdoc(0, {401}, (std::string(dir) + "/absent.html").c_str());
  status = 401;
  Reply absent;
  absent.hp = make(-2, -1, &status, "/private", 0x10001);
  ASSERT_NE(absent.hp, nullptr);
  EXPECT_NE(body_of(absent.hp).find("<H1>Unauthorized</H1>"), std::string::npos);
  rmdir(dir);
}

// Starts from a null pointer, so the first write allocates the buffer. The address of hp is passed
// because growing may replace the block, and the returned length counts only the bytes added
// behind the 2040 already there.
TEST_F(ErrorReply, WriteErrmsgAppendsToAGrowingBuffer) {
  header_t *hp = nullptr;
  std::string filler(2040, 'f');
  ASSERT_EQ(write_str_to_obuf(filler.c_str(), &hp), 2040);
  const int len = write_errmsg_to_obuf(503, &hp);
  ASSERT_GT(len, 0);
  EXPECT_EQ(hp->svci.len, 2040 + len);
  EXPECT_NE(body_of(hp).find("<H1>Service Temporarily Unavailable</H1>"), std::string::npos);
  OVMEM_FREE(hp);
}

// ---- 401 challenge ----

TEST_F(ErrorReply, ChallengeLines) {
  authent_[0].type = 1;
  std::snprintf(authent_[0].name, sizeof authent_[0].name, "members");
  authent_[1].type = 4;
  std::snprintf(authent_[1].name, sizeof authent_[1].name, "staff");
  authent_[2].type = 2;
  char buf[512];
  ASSERT_EQ(_make_unauthorized_error_msg(0, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "WWW-Authenticate: Basic realm=\"members\"\r\n");

  // buf still holds the Basic line from the call before, so this also shows that the old text is
  // cleared.
  ASSERT_EQ(_make_unauthorized_error_msg(2, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "") << "other types leave the buffer empty";
  EXPECT_EQ(_make_unauthorized_error_msg(9, buf, sizeof buf), -1);

  char first[512], second[512];
  ASSERT_EQ(_make_unauthorized_error_msg(1, first, sizeof first), 1);
  ASSERT_EQ(_make_unauthorized_error_msg(1, second, sizeof second), 1);
  char nonce[128], opaque[64], nonce2[128], opaque2[64];
  // The widths 127 and 63 leave room for the terminator in the 128 and 64 byte arrays, and the
  // sets accept lowercase hex only. A result of 2 means both values were read, but says nothing
  // about the text after the last one; the line end is therefore checked separately below.
  ASSERT_EQ(std::sscanf(first, "WWW-Authenticate: Digest realm=\"staff\", qop=\"auth\", nonce=\"%127[0-9a-f]\", "
                               "opaque=\"%63[0-9a-f]\"\r\n",
                        nonce, opaque),
            2)
      << first;
  ASSERT_EQ(std::sscanf(second, "WWW-Authenticate: Digest realm=\"staff\", qop=\"auth\", nonce=\"%127[0-9a-f]\", "
                                "opaque=\"%63[0-9a-f]\"\r\n",
                        nonce2, opaque2),
            2);
  EXPECT_EQ(std::strlen(opaque), 32u);
  EXPECT_STREQ(opaque, opaque2) << "the opaque value is the same for every challenge";
  EXPECT_STRNE(nonce, nonce2) << "every challenge gets a fresh nonce";
  // Checked at 10 past the fixture's time against a limit of 300, so the nonce is well within its
  // lifetime.
  EXPECT_EQ(ov_nonce_check(ov_node_secret(), nonce, kNow + 10, 300), 1) << "the nonce verifies as issued";
  EXPECT_EQ(std::string(first).substr(std::strlen(first) - 2), "\r\n");
}

// ---- Error texts ----

TEST(ErrorText, FormatsAndCuts) {
  // The text is allocated for the caller, who releases it with OVMEM_FREE.
  char *t = _make_errmsg("[ERR-%05d] %s", 7, "bad thing");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "[ERR-00007] bad thing");
  OVMEM_FREE(t);
  // 20,000 characters are more than the limit; the 16,383 kept and the terminator make 16,384
  // bytes.
  std::string huge(20000, 'h');
  t = _make_errmsg("%s", huge.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::strlen(t), 16383u) << "texts are cut at 16,383 characters";
  OVMEM_FREE(t);
}

}  // namespace
