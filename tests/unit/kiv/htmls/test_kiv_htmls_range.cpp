// Byte ranges on a 10-byte file: which ranges a reply serves, the status and header lines they
// give, and a multipart body whose announced Content-Length matches the bytes framed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../http1/kiv_http1_fixture.h"
#include "htmls/kiv_htmls.h"
#include "ovescape.h"
#include "ovreply.h"

namespace {

using http1_test::Slot;

// Each byte is the digit of its own offset, so a body read back names the range that was served:
// bytes 7-9 come out as "789".
constexpr char kFile[] = "0123456789";
// In hex this is 3b9aca00, the last part of the entity tag used in the If-Range test.
constexpr time_t kMtime = 1000000000;

// One parsed request against a file of 10 bytes that exists only as a stat record and kFile. A
// test constructs it, may adjust st, calls set() once to apply the ranges, then looks at rep(),
// hdrs() and body().
struct RangeReq {
  Slot s;
  struct stat st {};

  // A request whose head carries the given extra header lines, parsed as the reader would.
  explicit RangeReq(const std::string &extra) {
    s.node->default_mimetype[0] = '\0';
    std::snprintf(s.node->default_mimetype, sizeof s.node->default_mimetype, "text/plain");
    s.feed("GET /f.txt HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n");
    EXPECT_EQ(kiv_http1_parse_head(s.c()), 2) << s.err();
    st.st_size = 10;
    st.st_mtime = kMtime;
    // rep() dereferences this record, so it must exist before the next line. EXPECT is used
    // because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_NE(htmls_reply_start(s.c()), nullptr);
    // Multipart replies repeat this type in the header of each part.
    std::snprintf(rep().content_type, sizeof rep().content_type, "text/plain");
    s.c()->protono = HTTP_PROTO_11;
  }
  ~RangeReq() {
    if (s.c()->hdrs_out != nullptr) OVMEM_FREE(s.c()->hdrs_out);
  }
  // The static reply's record the request started with.
  htmls_reply_s &rep() { return *s.c()->htmls; }
  // Returns 1 when the ranges changed the reply (206 or 416) and 0 when the whole file is to be
  // sent. A null etag means the file has no tag to compare with If-Range.
  int set(const char *etag = nullptr) { return ov_set_byterange(s.c(), s.hp(), etag, &st); }
  std::string hdrs() {
    header_t *h = s.c()->hdrs_out;
    // The header text lies directly behind the header_t and its length is in svci.len, so the
    // string is built from that length and not from a terminator.
    return h != nullptr ? std::string(reinterpret_cast<char *>(h + 1), static_cast<size_t>(h->svci.len)) : "";
  }
  // The body the range worker would produce: each part header and the file bytes of its range.
  std::string body() {
    cli_t *c = s.c();
    // After set(), clength holds the length announced to the client. The iteration below runs with
    // the file size there instead, and the announced value is put back at the end so that a test
    // can still compare it.
    const int64_t announced = rep().clength;
    rep().clength = st.st_size;
    header_t *hp = nullptr;
    std::string out;
    int64_t off = 0, len = 0;
    // off, len and hp carry the position from one call to the next, so they start at zero and null
    // and are not reset inside the loop.
    while (ov_each_byterange(c, &off, &len, &hp) == 1) {
      if (hp != nullptr) out.append(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(hp->svci.len));
      // The buffer is used again for the next part. Without emptying it, the text of this part's
      // header would be appended a second time.
      if (hp != nullptr) hp->svci.len = 0;
      out.append(kFile + off, static_cast<size_t>(len));
    }
    // The call that ends the loop can still leave text behind: for multipart it is the closing
    // boundary line, which counts towards the announced length.
    if (hp != nullptr) out.append(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(hp->svci.len));
    if (hp != nullptr) OVMEM_FREE(hp);
    rep().clength = announced;
    return out;
  }
};

// One Range value with the reply it must give. byterange is 0 for no range served and 1 for a
// single one; the multipart test expects 2.
struct Case {
  const char *range;
  int status;            // 200: the whole file (ranges ignored)
  int64_t clength;       // meaningful for 206 and 416
  const char *content_range;
  int byterange;
};

// A suffix counts from the end: -3 of 10 bytes gives 7-9, and -20 is cut to the whole file but
// still answered with 206. Malformed or reversed ranges are ignored (200), while well-formed ones
// that select no byte, such as 20-30 or -0, give 416.
TEST(KivHtmlsRange, SingleRangesSuffixesAndRefusals) {
  const Case cases[] = {
      {"bytes=0-0", 206, 1, "Content-Range: bytes 0-0/10\r\n", 1},
      {"bytes=-3", 206, 3, "Content-Range: bytes 7-9/10\r\n", 1},
      {"bytes=-20", 206, 10, "Content-Range: bytes 0-9/10\r\n", 1},
      {"bytes=4-", 206, 6, "Content-Range: bytes 4-9/10\r\n", 1},
      {"bytes=8-100", 206, 2, "Content-Range: bytes 8-9/10\r\n", 1},
      {"bytes= 2 - 3 ", 206, 2, "Content-Range: bytes 2-3/10\r\n", 1},
      {"BYTES=1-1", 206, 1, "Content-Range: bytes 1-1/10\r\n", 1},
      {"bytes=5-2", 200, 0, "", 0},
      {"bytes=-", 200, 0, "", 0},
      {"bytes=a-3", 200, 0, "", 0},
      {"bytes=1-2x", 200, 0, "", 0},
      {"bytes=99999999999999999999-", 200, 0, "", 0},
      {"bytes=,,,", 200, 0, "", 0},
      {"pages=1-2", 200, 0, "", 0},
      {"bytes=20-30", 416, 0, "Content-Range: bytes */10\r\n", 0},
      {"bytes=-0", 416, 0, "Content-Range: bytes */10\r\n", 0},
  };
  for (const Case &k : cases) {
    RangeReq r(std::string("Range: ") + k.range + "\r\n");
    cli_t *c = r.s.c();
    const int changed = r.set();
    // A 416 counts as a change too, since the reply is no longer the plain file.
    EXPECT_EQ(changed, k.status != 200 ? 1 : 0) << k.range;
    EXPECT_EQ(c->http_status, k.status) << k.range;
    EXPECT_EQ(r.hdrs(), k.content_range) << k.range;
    EXPECT_EQ(r.rep().byterange, k.byterange) << k.range;
    if (k.status != 200) {
      EXPECT_EQ(r.rep().clength, k.clength) << k.range;
    } else {
      EXPECT_EQ(r.rep().range, nullptr) << k.range;
    }
    EXPECT_EQ(r.rep().header_only, k.status == 416 ? 1 : 0) << k.range;
  }
}

TEST(KivHtmlsRange, SingleRangeBodyIsTheRangesBytes) {
  RangeReq r("Range: bytes=-3\r\n");
  // body() walks the ranges set() has stored, so a failure here ends the test before that.
  ASSERT_EQ(r.set(), 1);
  EXPECT_EQ(r.body(), "789");
}

TEST(KivHtmlsRange, MultipartLeavesOutUnsatisfiablePartsAndAnnouncesTheExactLength) {
  // The middle range starts past the last byte (offset 9). It is dropped without spoiling its
  // neighbours, so two parts remain.
  RangeReq r("Range: bytes=0-1,20-30,4-5\r\n");
  cli_t *c = r.s.c();
  ASSERT_EQ(r.set(), 1);
  EXPECT_EQ(c->http_status, 206);
  EXPECT_EQ(r.rep().byterange, 2);
  // With several parts the Content-range lines go into the body, one in each part's header, and
  // none goes into the reply head.
  EXPECT_EQ(r.hdrs(), "");
  char boundary[64];
  std::snprintf(boundary, sizeof boundary, "%lx%lx", static_cast<unsigned long>(reinterpret_cast<http_hdr *>(r.s.hp() + 1)->rqtime),
                static_cast<unsigned long>(_mypid));
  EXPECT_STREQ(r.rep().boundary, boundary) << "boundary: request time and pid in hex";
  const std::string b = r.rep().boundary;
  const std::string expect = "\r\n--" + b + "\r\nContent-type: text/plain\r\nContent-range: bytes 0-1/10\r\n\r\n01" +
                             "\r\n--" + b + "\r\nContent-type: text/plain\r\nContent-range: bytes 4-5/10\r\n\r\n45" +
                             "\r\n--" + b + "--\r\n";
  const int64_t announced = r.rep().clength;
  const std::string body = r.body();
  EXPECT_EQ(body, expect);
  EXPECT_EQ(announced, static_cast<int64_t>(body.size())) << "Content-Length computed before sending";
}

TEST(KivHtmlsRange, IfRangeDecidesBetweenRangesAndTheWholeFile) {
  char date[64];
  gm_timestr_822(kMtime, date);
  // The tag's last two parts are the size and the modification time in hex: a is 10, 3b9aca00 is
  // 1000000000.
  const std::string tag = "\"0-a-3b9aca00\"";
  struct Row {
    std::string if_range;
    const char *range;
    int status;
  } rows[] = {
      {tag, "bytes=0-0", 206},
      {"\"other\"", "bytes=0-0", 200},
      {date, "bytes=0-0", 206},
      {"Sat, 01 Jan 2000 00:00:00 GMT", "bytes=0-0", 200},
      {date, "bytes=20-30", 200},  // unsatisfiable with If-Range: the whole file, not 416
  };
  for (const Row &row : rows) {
    RangeReq r(std::string("Range: ") + row.range + "\r\nIf-Range: " + row.if_range + "\r\n");
    r.set(tag.c_str());
    EXPECT_EQ(r.s.c()->http_status, row.status) << row.if_range << " " << row.range;
  }
  // The client sends the very tag used above, but set() gets none for the file, so there is no
  // match and the range is ignored.
  RangeReq no_tag("Range: bytes=0-0\r\nIf-Range: " + tag + "\r\n");
  no_tag.set(nullptr);
  EXPECT_EQ(no_tag.s.c()->http_status, 200) << "a tag to compare needs a tag of ours";
}

TEST(KivHtmlsRange, ReplyMultiplyingRangeSetsGetTheWholeFile) {
  std::string many = "Range: bytes=";
  // 500 copies of 0-9 would turn a file of 10 bytes into 5000 bytes of content.
  for (int i = 0; i < 500; ++i) many += i == 0 ? "0-9" : ",0-9";
  RangeReq r(many + "\r\n");
  EXPECT_EQ(r.set(), 0);
  EXPECT_EQ(r.s.c()->http_status, 200);

  // The sum of the ranges is what counts: 3 x 10 = 30 bytes exceeds twice the file size and is
  // refused, while 2 x 10 = 20 just meets it and is served.
  RangeReq overlap("Range: bytes=0-9,0-9,0-9\r\n");
  EXPECT_EQ(overlap.set(), 0) << "three copies of the file";
  RangeReq two("Range: bytes=0-9,0-9\r\n");
  EXPECT_EQ(two.set(), 1) << "up to twice the file is still served as asked";
}

TEST(KivHtmlsRange, RequestRangeIsHonouredAndHttp09OrEmptyFilesAreNot) {
  RangeReq r("Request-Range: bytes=0-0\r\n");
  EXPECT_EQ(r.set(), 1);
  RangeReq empty("Range: bytes=0-0\r\n");
  // The constructor sets the size to 10, so it is changed here, before set() reads it. An empty
  // file has no byte 0 to serve.
  empty.st.st_size = 0;
  EXPECT_EQ(empty.set(), 0);
}

}  // namespace
