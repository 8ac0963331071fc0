// Admission of replies into the response cache: which replies are stored, the two stored forms,
// line reading and the gathering of a server reply in pieces.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "cache/kiv_cache.h"
#include "cache_fixture.h"
#include "kiv.h"
#include "ovmem.h"

namespace {

using cachetest::DATE;
using cachetest::reply_packet;

// Offers hand-written replies to the response cache and checks which are admitted, in what form
// they are stored, and how a reply arriving in pieces is gathered. admit() parses one reply into a
// zeroed element and copies the two stored packets into strings: the full reply, and the header
// block used for answers that get their own Date and Age. It then frees both packets, so e.hp and
// e.hdr_hp of an Admitted must not be followed. A result of 1 means stored, -1 refused.
struct Admitted {
  int result;
  cache_elem_s e;
  std::string full, block;
};

// The offered packet stays the caller's whatever the result, because the parser stores copies.
// Only a result of 1 leaves two packets to free. A nonzero compression marks the compressed
// variant, and clen is the body length announced with the packet, 0 when none is given.
Admitted admit(const std::string &text, int compression = 0, int clen = 0) {
  Admitted a{};
  std::memset(&a.e, 0, sizeof a.e);
  a.e.compression = compression;
  header_t *hp = reply_packet(text, clen);
  a.result = parse_reply_header(&a.e, hp);
  OVMEM_FREE(hp);
  if (a.result == 1) {
    // The stored text is taken by svci.len, the count of bytes after the packet header, and not as
    // a C string.
    a.full.assign(reinterpret_cast<char *>(a.e.hp + 1), static_cast<size_t>(a.e.hp->svci.len));
    a.block.assign(reinterpret_cast<char *>(a.e.hdr_hp + 1), static_cast<size_t>(a.e.hdr_hp->svci.len));
    OVMEM_FREE(a.e.hp);
    OVMEM_FREE(a.e.hdr_hp);
  }
  return a;
}

const std::string OK = "HTTP/1.1 200 OK\r\n";

// Admission needs status 200, a Date, and either a validator (ETag or Last-Modified) or a lifetime
// of more than 5 seconds: max-age=5 is refused and max-age=6 is stored. Directives that forbid
// sharing or storing, a Vary the cache cannot serve, Set-Cookie, and malformed headers refuse the
// reply even when it has an ETag.
TEST(CacheAdmit, DecisionTable) {
  // A fixed clock makes the expiry exact: max-age=6 gives 1006. An Expires one minute after Date
  // gives 1060, because the lifetime is the distance between those two headers and does not depend
  // on the local clock.
  _current_time = 1000;
  struct Row {
    const char *what;
    std::string text;
    int compression;
    int result;
    time_t lifetime;  // exptime - now when admitted; -1: no lifetime
  };
  // One byte short of the announced 100. The plain reply is refused as incomplete, while the
  // compressed variant passes, since its stored body need not have the length in the header.
  const std::string body99(99, 'x');
  const Row rows[] = {
      {"status line without reason", "HTTP/1.1 200\r\n" + std::string(DATE) + "ETag: \"a\"\r\n\r\n", 0, 1, -1},
      {"major version 2", "HTTP/2.0 200 OK\r\n" + std::string(DATE) + "ETag: \"a\"\r\n\r\n", 0, -1, 0},
      {"reason ends in bare LF", "HTTP/1.1 200 OK\n" + std::string(DATE) + "ETag: \"a\"\r\n\r\n", 0, -1, 0},
      {"not 200", "HTTP/1.1 404 Not Found\r\n" + std::string(DATE) + "ETag: \"a\"\r\n\r\n", 0, -1, 0},
      {"ETag without Date", OK + "ETag: \"a\"\r\n\r\n", 0, -1, 0},
      {"Date alone", OK + DATE + "\r\n", 0, -1, 0},
      {"max-age 5", OK + DATE + "Cache-Control: max-age=5\r\n\r\n", 0, -1, 0},
      {"max-age 6", OK + DATE + "Cache-Control: public, max-age=6\r\n\r\n", 0, 1, 6},
      {"max-age 0", OK + DATE + "Cache-Control: max-age=0\r\n\r\n", 0, -1, 0},
      {"max-age without value", OK + DATE + "Cache-Control: max-age\r\n\r\n", 0, -1, 0},
      {"max-age not a number", OK + DATE + "Cache-Control: max-age=ten\r\n\r\n", 0, -1, 0},
      {"no-store after others", OK + DATE + "ETag: \"a\"\r\nCache-Control: public, No-Store\r\n\r\n", 0, -1, 0},
      {"no-cache", OK + DATE + "ETag: \"a\"\r\nCache-Control: no-cache\r\n\r\n", 0, -1, 0},
      {"private", OK + DATE + "ETag: \"a\"\r\nCache-Control: private\r\n\r\n", 0, -1, 0},
      {"Pragma no-cache", OK + DATE + "ETag: \"a\"\r\nPragma: x, no-cache\r\n\r\n", 0, -1, 0},
      {"Vary", OK + DATE + "ETag: \"a\"\r\nVary: Accept\r\n\r\n", 0, -1, 0},
      // The cache keeps compressed and plain copies apart itself, so Vary on the coding alone is kept.
      {"Vary on the coding", OK + DATE + "ETag: \"a\"\r\nVary: accept-encoding\r\n\r\n", 1, 1, -1},
      {"Vary on the coding and more", OK + DATE + "ETag: \"a\"\r\nVary: Accept-Encoding, Cookie\r\n\r\n", 1, -1, 0},
      {"Set-Cookie", OK + DATE + "ETag: \"a\"\r\nSet-Cookie: s=1\r\n\r\n", 0, -1, 0},
      {"Expires equal to Date", OK + DATE + "Expires: Thu, 17 Dec 2026 10:00:00 GMT\r\n\r\n", 0, -1, 0},
      {"Expires a minute on", OK + DATE + "Expires: Thu, 17 Dec 2026 10:01:00 GMT\r\n\r\n", 0, 1, 60},
      {"Last-Modified after Date", OK + DATE + "Last-Modified: Thu, 17 Dec 2026 10:00:01 GMT\r\n\r\n", 0, -1, 0},
      {"Last-Modified equal to Date", OK + DATE + "Last-Modified: Thu, 17 Dec 2026 10:00:00 GMT\r\n\r\n", 0, 1, -1},
      {"line without colon", OK + DATE + "ETag: \"a\"\r\nbroken\r\n\r\n", 0, -1, 0},
      {"no empty line", OK + DATE + "ETag: \"a\"\r\n", 0, -1, 0},
      {"length 100, 99 bytes", OK + DATE + "ETag: \"a\"\r\nContent-Length: 100\r\n\r\n" + body99, 0, -1, 0},
      {"same, compressed variant", OK + DATE + "ETag: \"a\"\r\nContent-Length: 100\r\n\r\n" + body99, 1, 1, -1},
      // The copy is replayed with its own Content-Length: it must frame the stored body.
      {"length 0 with a body", OK + DATE + "ETag: \"a\"\r\nContent-Length: 0\r\n\r\nhello", 0, -1, 0},
      {"length 0, no body", OK + DATE + "ETag: \"a\"\r\nContent-Length: 0\r\n\r\n", 0, 1, -1},
      {"length not a number", OK + DATE + "ETag: \"a\"\r\nContent-Length: 5x\r\n\r\nhello", 0, -1, 0},
      {"two lengths that disagree",
       OK + DATE + "ETag: \"a\"\r\nContent-Length: 9\r\nContent-Length: 5\r\n\r\nhello", 0, -1, 0},
      {"the same length twice", OK + DATE + "ETag: \"a\"\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 0, 1,
       -1},
  };
  for (const Row &r : rows) {
    const Admitted a = admit(r.text, r.compression);
    EXPECT_EQ(a.result, r.result) << r.what;
    if (a.result == 1) {
      // A reply with only a validator is stored with exptime 0, which stands for no lifetime and
      // not for one already over.
      EXPECT_EQ(a.e.exptime, r.lifetime >= 0 ? 1000 + r.lifetime : 0) << r.what;
    }
  }
}

// This reply has no Content-Length line, so the length given with the packet is what the 50 body
// bytes are measured against. 0 switches the check off, as in the rows of the decision table.
TEST(CacheAdmit, OfferedLengthMustMatchBody) {
  const std::string text = OK + DATE + "ETag: \"a\"\r\n\r\n" + std::string(50, 'x');
  EXPECT_EQ(admit(text, 0, 50).result, 1);
  EXPECT_EQ(admit(text, 0, 51).result, -1);
  EXPECT_EQ(admit(text, 1, 51).result, 1);  // a compressed body is not held to the plain length
}

// The media type is put in lower case but its parameter keeps its case, blanks around values are
// trimmed, and Upgrade and TE vanish from both forms. The block also leaves out the status line,
// Date, Connection, Keep-Alive, age and the closing empty line, since more header lines follow it
// in an answer.
TEST(CacheAdmit, StoredFormsKeepAndDropLines) {
  const Admitted a = admit(OK + DATE +
                           "Content-Type: Text/HTML; charset=UTF-8\r\n"
                           "Connection:   Keep-Alive  \r\n"
                           "Keep-Alive: timeout=5\r\n"
                           "Upgrade: h2c\r\n"
                           "TE: trailers\r\n"
                           "Transfer-Encoding: chunked\r\n"
                           "X-Other:  v \r\n"
                           "age: 3\r\n"
                           "ETag: \"a\"\r\n\r\n"
                           "BODY");
  ASSERT_EQ(a.result, 1);
  EXPECT_EQ(a.e.connection, KIVC_CONN_KEEPALIVE);
  EXPECT_EQ(a.e.chunked_yn, 1);
  EXPECT_EQ(a.e.status, 200);
  EXPECT_EQ(a.e.protono, 0x10001);
  const std::string head = OK + DATE +
                           "Content-Type: text/html; charset=UTF-8\r\n"
                           "Connection: Keep-Alive\r\n"
                           "Keep-Alive: timeout=5\r\n"
                           "Transfer-Encoding: chunked\r\n"
                           "X-Other: v\r\n"
                           "age: 3\r\n"
                           "ETag: \"a\"\r\n\r\n";
  EXPECT_EQ(a.full, head + "BODY");
  // The header length includes the closing empty line, so the body starts exactly hdrlen bytes
  // into the full form.
  EXPECT_EQ(a.e.hdrlen, static_cast<int>(head.size()));
  // The block is replayed whole before each answer's own Date and Age: it holds neither.
  EXPECT_EQ(a.block, "Content-Type: text/html; charset=UTF-8\r\n"
                         "Transfer-Encoding: chunked\r\n"
                         "X-Other: v\r\n"
                         "ETag: \"a\"\r\n");
}

// An identity already in the packet wins over Last-Modified. With an empty word, 17 Dec 2026
// 09:00:00 GMT is stored as seconds since 1970, 1797498000.
TEST(CacheAdmit, LastModifiedGoesIntoIdentityWordOnlyWhenEmpty) {
  const std::string text = OK + DATE + "Last-Modified: Thu, 17 Dec 2026 09:00:00 GMT\r\n\r\n";
  for (int preset : {0, 12345}) {
    cache_elem_s e;
    std::memset(&e, 0, sizeof e);
    header_t *hp = reply_packet(text);
    hp->xid.bqualno = preset;
    ASSERT_EQ(parse_reply_header(&e, hp), 1);
    EXPECT_EQ(e.hp->xid.bqualno, preset == 0 ? 1797498000 : preset);
    OVMEM_FREE(hp);
    OVMEM_FREE(e.hp);
    OVMEM_FREE(e.hdr_hp);
  }
}

TEST(CacheAdmit, LongHeaderLines) {
  // "X-Long: " takes 8 characters, so the lines are 16000 and 16384 long without their CRLF. The
  // longer one makes the whole reply refused; it is not cut or skipped.
  const std::string ok_line = "X-Long: " + std::string(16000 - 8, 'a') + "\r\n";
  const std::string long_line = "X-Long: " + std::string(16384 - 8, 'a') + "\r\n";
  EXPECT_EQ(admit(OK + DATE + "ETag: \"a\"\r\n" + ok_line + "\r\n").result, 1);
  EXPECT_EQ(admit(OK + DATE + "ETag: \"a\"\r\n" + long_line + "\r\n").result, -1);
}

// The reader returns 2 for a line with text, 1 for an empty line and -1 when no LF is left, and
// moves pos past each line it returns. It takes a bare LF as a line end as well, although the
// status line check in the decision table does not.
TEST(CacheAdmit, ReplyLineReader) {
  const std::string data = "abc\r\n\r\nx\ny";
  const char *pos = data.data();
  const char *last = data.data() + data.size();
  // The reader is not told the buffer's size, so a caller has to provide CACHE_LINE_MAX bytes.
  std::string line(CACHE_LINE_MAX, '\0');
  EXPECT_EQ(get_reply_line(&pos, last, line.data()), 2);
  EXPECT_STREQ(line.c_str(), "abc");
  EXPECT_EQ(get_reply_line(&pos, last, line.data()), 1);
  EXPECT_EQ(get_reply_line(&pos, last, line.data()), 2);
  EXPECT_STREQ(line.c_str(), "x");
  EXPECT_EQ(get_reply_line(&pos, last, line.data()), -1);  // "y" has no LF
}

class CacheGather : public cachetest::CacheOn {};

TEST_F(CacheGather, PiecesUpToTheLimitAndOneByteMore) {
  // A limit of 1000 bytes replaces the fixture's 4 MiB, so that pieces of 600 and 400 reach it
  // exactly.
  configure(64, 40, 1000);
  spr_t s;
  // A null chp means that nothing has been gathered yet; the first piece starts the packet.
  std::memset(&s, 0, sizeof s);
  header_t *a = reply_packet(std::string(600, 'a'));
  header_t *b = reply_packet(std::string(400, 'b'));
  a->seqno = 77;
  EXPECT_EQ(save_cont_for_cache_add(&s, a), 1);
  EXPECT_EQ(save_cont_for_cache_add(&s, b), 1);
  ASSERT_NE(s.chp, nullptr);
  EXPECT_EQ(s.chp->svci.len, 1000);
  EXPECT_EQ(s.chp->seqno, 77);  // the header of the first piece
  const std::string got(reinterpret_cast<char *>(s.chp + 1), 1000);
  EXPECT_EQ(got, std::string(600, 'a') + std::string(400, 'b'));
  header_t *c = reply_packet("z");
  EXPECT_EQ(save_cont_for_cache_add(&s, c), -1);  // one byte past CacheMaxFileSize
  // Freeing and clearing the gathered packet makes the next piece count as the start of a new
  // reply.
  OVMEM_FREE(s.chp);
  s.chp = nullptr;
  // A piece announcing a total above the limit stops at once; a piece alone above it too.
  a->clen = 1001;
  EXPECT_EQ(save_cont_for_cache_add(&s, a), -1);
  header_t *big = reply_packet(std::string(1001, 'x'));
  EXPECT_EQ(save_cont_for_cache_add(&s, big), -1);
  EXPECT_EQ(s.chp, nullptr);
  // Gathering copies the bytes, so the offered pieces are still the test's to free.
  for (header_t *hp : {a, b, c, big}) OVMEM_FREE(hp);
}

}  // namespace
