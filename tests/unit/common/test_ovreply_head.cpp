// The reply head record: the HTTP/1 text it writes (exactly, field order and spelling kept),
// its edits, its bounds, and the reader of reply-head text over good and hostile heads.
#include <gtest/gtest.h>

#include <string>

#include "ovmem.h"
#include "ovreply.h"
#include "ovreply_head.h"

namespace {

std::string http1(const ov_reply_head &h) {
  std::string out(h.http1_size(), '\0');
  EXPECT_EQ(h.write_http1(out.data(), out.size()), out.size());
  return out;
}

TEST(OvReplyHead, WritesTheHttp1TextOfItsStatusAndFieldsInOrder) {
  ov_reply_head h;
  h.clear();
  EXPECT_EQ(http1(h), "\r\n");
  ASSERT_TRUE(h.add("Date", "Thu, 24 Dec 2026 10:00:00 GMT"));
  ASSERT_TRUE(h.set_status("HTTP/1.1", 200, "OK"));  // set after a field: the line still leads
  ASSERT_TRUE(h.add("ETag", "\"1b-264\""));
  ASSERT_TRUE(h.add_line("X-Raw:no blank"));
  const std::string block = "Set-Cookie: a=1\r\nCache-Control: max-age=60\r\n";
  ASSERT_TRUE(h.add_block(block.data(), block.size()));
  ASSERT_TRUE(h.add("Content-Length", "612"));
  const std::string want =
      "HTTP/1.1 200 OK\r\nDate: Thu, 24 Dec 2026 10:00:00 GMT\r\nETag: \"1b-264\"\r\nX-Raw:no blank\r\n"
      "Set-Cookie: a=1\r\nCache-Control: max-age=60\r\nContent-Length: 612\r\n\r\n";
  EXPECT_EQ(http1(h), want);
  EXPECT_TRUE(h.is_http1_text(want.data(), want.size()));
  EXPECT_FALSE(h.is_http1_text(want.data(), want.size() - 1));
  EXPECT_EQ(h.status(), 200);
  EXPECT_EQ(h.status_digits(), "200");
  EXPECT_EQ(h.count(), 6);
  EXPECT_EQ(h.name(2), "X-Raw");
  EXPECT_EQ(h.value(2), "no blank");
  EXPECT_EQ(h.find("content-length"), 5);
  EXPECT_EQ(h.find("Nothing"), -1);

  // A field removed: the others keep their order and their text.
  h.remove(h.find("set-cookie"));
  EXPECT_EQ(http1(h),
            "HTTP/1.1 200 OK\r\nDate: Thu, 24 Dec 2026 10:00:00 GMT\r\nETag: \"1b-264\"\r\nX-Raw:no blank\r\n"
            "Cache-Control: max-age=60\r\nContent-Length: 612\r\n\r\n");
  EXPECT_EQ(h.value(h.find("Cache-Control")), "max-age=60");
  // Another status line replaces the first; a copy is the same head.
  ASSERT_TRUE(h.set_status("HTTP/1.0", 304, ""));
  const ov_reply_head copy = h;
  EXPECT_EQ(http1(copy).substr(0, 15), "HTTP/1.0 304 \r\n");
  EXPECT_EQ(http1(copy), http1(h));
  EXPECT_EQ(copy.value(copy.find("etag")), "\"1b-264\"");

  char small[8];
  EXPECT_EQ(h.write_http1(small, sizeof small), 0u);
}

// HTTP/0.9 has no status line: the replies that have always sent their fields there write a
// record without one, its fields and the empty line alone.
// The edits the reply rules make on a record: after each, the record's fields are the fields its
// HTTP/1 text reads back as (names, values and order), and the text is the one expected.
TEST(OvReplyHead, RuleEditsKeepTheRecordAndItsTextOneHead) {
  enum class op { first, extend, remove_all };
  struct row {
    op what;
    const char *name;   // the field's name (extend: the field found by it)
    const char *value;  // the value added or appended
    bool ok;
    const char *fields;  // the text after the status line, afterwards
  };
  const row rows[] = {
      {op::first,      "X-Table",      "added",      true,  "X-Table: added\r\nDate: d\r\nContent-Type: text/plain\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n"},
      {op::extend,     "content-type", ";q=1",       true,  "X-Table: added\r\nDate: d\r\nContent-Type: text/plain;q=1\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n"},
      {op::remove_all, "x-two",        "",           true,  "X-Table: added\r\nDate: d\r\nContent-Type: text/plain;q=1\r\n\r\n"},
      {op::first,      "Content-Type", "text/x-set", true,  "Content-Type: text/x-set\r\nX-Table: added\r\nDate: d\r\nContent-Type: text/plain;q=1\r\n\r\n"},
      {op::remove_all, "Content-Type", "",           true,  "X-Table: added\r\nDate: d\r\n\r\n"},
      {op::first,      "Bad Name",     "v",          false, "X-Table: added\r\nDate: d\r\n\r\n"},
      {op::first,      "X-Split",      "a\r\nb: c",  false, "X-Table: added\r\nDate: d\r\n\r\n"},
      {op::extend,     "date",         "\n",         false, "X-Table: added\r\nDate: d\r\n\r\n"},
      {op::extend,     "x-none",       "more",       false, "X-Table: added\r\nDate: d\r\n\r\n"},
      {op::extend,     "date",         "",           true,  "X-Table: added\r\nDate: d\r\n\r\n"},
      {op::remove_all, "x-none",       "",           true,  "X-Table: added\r\nDate: d\r\n\r\n"},
      {op::first,      "Connection",   "Close",      true,  "Connection: Close\r\nX-Table: added\r\nDate: d\r\n\r\n"},
  };
  ov_reply_head h;
  ASSERT_TRUE(h.set_status("HTTP/1.1", 200, "OK"));
  for (const char *f : {"Date: d", "Content-Type: text/plain", "X-Two: 1", "X-Two: 2"}) ASSERT_TRUE(h.add_line(f));
  for (const row &r : rows) {
    bool done = false;
    switch (r.what) {
      case op::first: done = h.add_first(r.name, r.value); break;
      case op::extend: done = h.extend(h.find(r.name), r.value); break;
      case op::remove_all: done = h.remove_all(r.name) >= 0; break;
    }
    EXPECT_EQ(done, r.ok) << r.name;
    EXPECT_EQ(h.http1_text(), std::string("HTTP/1.1 200 OK\r\n") + r.fields) << r.name;
    EXPECT_EQ(h.http1_fields(), r.fields) << r.name;
    ov_reply_head back;
    const std::string text(h.http1_text());
    ASSERT_EQ(ov_reply_head_parse(text.data(), text.size(), ov_head_form::status_line, &back, nullptr), static_cast<int>(text.size()));
    ASSERT_EQ(back.count(), h.count()) << r.name;
    for (int i = 0; i < h.count(); ++i) {
      EXPECT_EQ(h.name(i), back.name(i)) << r.name << " field " << i;
      EXPECT_EQ(h.value(i), back.value(i)) << r.name << " field " << i;
      EXPECT_EQ(h.line(i).data() - h.http1_text().data(), back.line(i).data() - back.http1_text().data()) << r.name;
    }
  }
  EXPECT_EQ(h.remove_all("x-table"), 1);
  // A head of fields alone takes a first field as well.
  ov_reply_head bare;
  bare.clear();
  ASSERT_TRUE(bare.add_first("X-A", "1"));
  ASSERT_TRUE(bare.add_first("X-B", "2"));
  EXPECT_EQ(bare.http1_text(), "X-B: 2\r\nX-A: 1\r\n\r\n");
  EXPECT_EQ(bare.value(1), "1");
}

TEST(OvReplyHead, FieldsWithoutAStatusLineAreWrittenAlone) {
  ov_reply_head h;
  h.clear();
  ASSERT_TRUE(h.add("Content-Length", "0"));
  ASSERT_TRUE(h.add("Allow", ""));
  EXPECT_EQ(http1(h), "Content-Length: 0\r\nAllow: \r\n\r\n");
  EXPECT_EQ(h.status(), 0);
  EXPECT_EQ(h.status_line(), "");
  EXPECT_EQ(h.http1_fields(), "Content-Length: 0\r\nAllow: \r\n\r\n");
}

TEST(OvReplyHead, RefusesWhatNoHeadLineMayHold) {
  ov_reply_head h;
  h.clear();
  EXPECT_FALSE(h.set_status("HTTP/2", 200, "OK"));
  EXPECT_FALSE(h.set_status("HTTP/1.1", 1000, "OK"));
  EXPECT_FALSE(h.set_status("HTTP/1.1", 200, "O\rK"));
  EXPECT_FALSE(h.add("Bad Name", "v"));
  EXPECT_FALSE(h.add("", "v"));
  EXPECT_FALSE(h.add("X", "a\r\nInjected: 1"));
  EXPECT_FALSE(h.add("X", std::string("a\0b", 3)));
  EXPECT_FALSE(h.add_line("X: a\rb"));
  const std::string bad = "A: 1\r\nB: 2\nC: 3\r\n";
  EXPECT_FALSE(h.add_block(bad.data(), bad.size()));
  EXPECT_EQ(h.count(), 1);  // the block's lines before the bad one stay
  h.clear();
  for (int i = 0; i < ov_reply_head::kMaxFields; ++i) ASSERT_TRUE(h.add("X-N", std::to_string(i)));
  EXPECT_FALSE(h.add("X-N", "one more"));
  h.clear();
  EXPECT_FALSE(h.add("X", std::string(ov_reply_head::kMaxLine, 'v')));
  // A line without a colon is kept for HTTP/1 as configured, marked raw.
  ASSERT_TRUE(h.add_line("NoColonHere"));
  EXPECT_TRUE(h.raw(0));
  EXPECT_EQ(h.find("NoColonHere"), -1);
}

// The field room grows past what a record makes at once and is kept by clear; a copy takes the
// fields in use, and a smaller head written over a larger one keeps none of the larger's fields.
TEST(OvReplyHead, FieldRoomGrowsAndCopiesTakeTheFieldsInUse) {
  ov_reply_head big;
  ASSERT_TRUE(big.set_status("HTTP/1.1", 200, "OK"));
  for (int i = 0; i < ov_reply_head::kMaxFields; ++i) ASSERT_TRUE(big.add("X-N", std::to_string(i)));
  ov_reply_head copy(big);
  ASSERT_EQ(copy.count(), ov_reply_head::kMaxFields);
  EXPECT_EQ(copy.value(ov_reply_head::kMaxFields - 1), std::to_string(ov_reply_head::kMaxFields - 1));
  EXPECT_EQ(copy.http1_text(), big.http1_text());
  EXPECT_FALSE(copy.add("X-N", "one more"));
  ov_reply_head small;
  ASSERT_TRUE(small.set_status("HTTP/1.1", 404, "Not Found"));
  ASSERT_TRUE(small.add("A", "1"));
  copy = small;
  ASSERT_EQ(copy.count(), 1);
  EXPECT_EQ(copy.line(0), "A: 1");
  EXPECT_EQ(copy.find("X-N"), -1);
  big.clear();
  for (int i = 0; i < ov_reply_head::kMaxFields; ++i) ASSERT_TRUE(big.add("Y", std::to_string(i)));
  EXPECT_EQ(big.value(200), "200");
}

// A record is the same as another only when assigning it would change nothing: a copy is, and
// a record a status, a field or its body's description apart is not.
TEST(OvReplyHead, SameAsOnlyWhatAnAssignmentWouldLeaveAsItIs) {
  auto made = [](int status, const char *name, const char *value) {
    ov_reply_head h;
    EXPECT_TRUE(h.set_status("HTTP/1.1", status, "OK"));
    EXPECT_TRUE(h.add(name, value));
    return h;
  };
  const ov_reply_head a = made(200, "ETag", "\"x\"");
  ov_reply_head copy;
  copy = a;
  EXPECT_TRUE(copy.same_as(a));
  EXPECT_TRUE(a.same_as(a));
  EXPECT_FALSE(made(201, "ETag", "\"x\"").same_as(a));
  EXPECT_FALSE(made(200, "ETag", "\"y\"").same_as(a));
  EXPECT_FALSE(made(200, "Etag", "\"x\"").same_as(a));
  ov_reply_head body = a;
  body.body = ov_reply_head::body_kind::length;
  body.length = 5;
  EXPECT_FALSE(body.same_as(a));
  ov_reply_head length = body;
  length.length = 6;
  EXPECT_FALSE(length.same_as(body));
  ov_reply_head source = a;
  source.source = ov_reply_head::body_source::file;
  EXPECT_FALSE(source.same_as(a));
  // A record cleared and filled again keeps room past its fields: it is still the same.
  ov_reply_head reused = made(200, "A", "1");
  ASSERT_TRUE(reused.add("B", "2"));
  reused.clear();
  ASSERT_TRUE(reused.set_status("HTTP/1.1", 200, "OK"));
  ASSERT_TRUE(reused.add("ETag", "\"x\""));
  EXPECT_TRUE(reused.same_as(a));
  ov_reply_head empty, other_empty;
  EXPECT_TRUE(empty.same_as(other_empty));
}

TEST(OvReplyHead, BackEndStatusLineIsKeptAsWritten) {
  ov_reply_head h;
  h.clear();
  ASSERT_TRUE(h.add("Server", "up"));
  ASSERT_TRUE(h.set_status_line("HTTP/1.0  404 Not  Found", 404));
  EXPECT_EQ(h.http1_text(), "HTTP/1.0  404 Not  Found\r\nServer: up\r\n\r\n");
  EXPECT_EQ(h.status_digits(), "404");
  EXPECT_EQ(h.value(0), "up");
  ASSERT_TRUE(h.set_status_line("HTTP/1.1 200", 200));
  EXPECT_EQ(h.http1_text(), "HTTP/1.1 200\r\nServer: up\r\n\r\n");
  EXPECT_EQ(h.status_digits(), "200");
  EXPECT_FALSE(h.set_status_line("HTTP/1.1 600 X", 600));
  EXPECT_FALSE(h.set_status_line("HTTP/1.1 OK", 200));
  EXPECT_FALSE(h.set_status_line("HTTP/1.1 200 O\nK", 200));
  EXPECT_EQ(h.http1_text(), "HTTP/1.1 200\r\nServer: up\r\n\r\n");
}

TEST(OvReplyHead, BasicFieldsAreThoseTheTextWriterWrites) {
  // write_basic_headers_to_obuf writes the record's lines: both forms hold the same lines.
  ov_reply_head h;
  h.clear();
  ASSERT_TRUE(ov_reply_head_basic(&h, -1, 404, nullptr, OVPROTO_HTTP11, OVCONN_CLOSE));
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + 512, "test", OVMEM_HEADER));
  set_http_hp(hp, OVMSG_HDR_SIZE + 512);
  ASSERT_EQ(write_basic_headers_to_obuf(-1, 404, nullptr, OVPROTO_HTTP11, OVCONN_CLOSE, &hp), 1);
  const std::string text(reinterpret_cast<const char *>(hp + 1), static_cast<size_t>(hp->svci.len));
  OVMEM_FREE(hp);
  EXPECT_EQ(text + "\r\n", http1(h).substr(0, text.size() + 2));
  EXPECT_EQ(text.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  EXPECT_NE(h.find("Date"), -1);
  EXPECT_EQ(h.value(h.find("Connection")), "close");
}

struct ParseRow {
  const char *name;
  std::string text;
  ov_head_form form;
  int want;              // bytes taken, 0 more needed, -1 refused
  int status = 0;        // when taken
  std::string http1 = "";  // the record's HTTP/1 text, when taken and given
};

TEST(OvReplyHeadParse, GoodAndHostileHeads) {
  const auto L = ov_head_form::status_line;
  const auto S = ov_head_form::script;
  const std::string long_value(ov_reply_head::kMaxLine + 1, 'v');
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i <= ov_reply_head::kMaxFields; ++i) many += "X-N: " + std::to_string(i) + "\r\n";
  many += "\r\n";
  const ParseRow rows[] = {
      {"upstream head", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello", L, 63, 200,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n"},
      {"lines as written, less their closing spaces", "HTTP/1.0 404 Not Found\r\nX-A:b  \r\nX-B: \t c\r\n\r\n", L, 45, 404,
       "HTTP/1.0 404 Not Found\r\nX-A:b\r\nX-B: \t c\r\n\r\n"},
      {"LF line ends", "HTTP/1.1 204 No Content\nServer: s\n\n", L, 35, 204, "HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n"},
      {"no reason", "HTTP/1.1 200\r\n\r\n", L, 16, 200, "HTTP/1.1 200 \r\n\r\n"},
      {"not the end yet", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", L, 0},
      {"empty text waits", "", L, 0},
      {"script head with Status", "Content-Type: text/plain\nStatus: 201 Created\n\nbody", S, 46, 201,
       "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\n\r\n"},
      {"script head without Status", "Content-Type: text/plain\r\n\r\n", S, 28, 200},
      {"script redirect", "Location: /x\r\n\r\n", S, 16, 302, "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n"},
      {"no status line", "HTTP/1.1 OK\r\n\r\n", L, -1},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", L, -1},
      {"status out of range", "HTTP/1.1 600 No\r\n\r\n", L, -1},
      {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", L, -1},
      {"missing colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", L, -1},
      {"empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", L, -1},
      {"space before the colon", "HTTP/1.1 200 OK\r\nX-A : v\r\n\r\n", L, -1},
      {"obs-fold", "HTTP/1.1 200 OK\r\nX-A: v\r\n  more\r\n\r\n", L, -1},
      {"NUL in a value", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 29), L, -1},
      {"lone CR in a value", "HTTP/1.1 200 OK\r\nX-A: a\rInjected: 1\r\n\r\n", L, -1},
      {"CR in the reason", "HTTP/1.1 200 O\rK\r\n\r\n", L, -1},
      {"control byte in a value", "HTTP/1.1 200 OK\r\nX-A: a\x01\r\n\r\n", L, -1},
      {"duplicate Status", "Status: 200 OK\r\nStatus: 500 Oops\r\n\r\n", S, -1},
      {"Status without digits", "Status: OK\r\n\r\n", S, -1},
      {"Status out of range", "Status: 99\r\n\r\n", S, -1},
      {"overlong line", "HTTP/1.1 200 OK\r\nX-A: " + long_value + "\r\n\r\n", L, -1},
      {"overlong line without its end", "HTTP/1.1 200 OK\r\nX-A: " + long_value, L, -1},
      {"too many fields", many, L, -1},
      {"head over the size limit", "HTTP/1.1 200 OK\r\n" + std::string(ov_reply_head::kMaxBytes, 'x'), L, -1},
  };
  for (const ParseRow &r : rows) {
    ov_reply_head h;
    const char *why = nullptr;
    const int n = ov_reply_head_parse(r.text.data(), r.text.size(), r.form, &h, &why);
    EXPECT_EQ(n, r.want) << r.name << (why != nullptr ? std::string(": ") + why : "");
    if (r.want < 0) {
      EXPECT_NE(why, nullptr) << r.name;
      continue;
    }
    if (r.want == 0) continue;
    EXPECT_EQ(h.status(), r.status) << r.name;
    if (!r.http1.empty()) {
      EXPECT_EQ(h.http1_text(), r.http1) << r.name;
    }
  }
}

TEST(OvReplyHeadParse, ManySizedHeadsReadBackAsWritten) {
  // A head the record wrote reads back into the same record, whatever the count of fields.
  for (int fields = 0; fields <= ov_reply_head::kMaxFields; fields += 9) {
    ov_reply_head h;
    h.clear();
    ASSERT_TRUE(h.set_status("HTTP/1.1", 200, "OK"));
    for (int i = 0; i < fields; ++i) ASSERT_TRUE(h.add("X-Field-" + std::to_string(i), std::string(static_cast<size_t>(i), 'v')));
    const std::string text(h.http1_text());
    ov_reply_head back;
    ASSERT_EQ(ov_reply_head_parse(text.data(), text.size(), ov_head_form::status_line, &back, nullptr),
              static_cast<int>(text.size()));
    EXPECT_EQ(back.http1_text(), text);
    EXPECT_EQ(back.count(), fields);
  }
}

// A compressor reads a head's coding from its fields (names and values' starts without case,
// every field of a name counted) and rewrites it for a gzip body.
TEST(OvReplyHeadCoding, FieldsSayTheBodysCodingAndTheGzipHeadDropsTheLength) {
  struct row {
    const char *head;
    bool content_gzip, transfer_gzip, transfer_chunked, transfer_other, has_length;
  };
  const row rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", false, false, false, false, false},
      {"HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n", false, false, false, false, true},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\n\r\n", true, false, false, false, false},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: br\r\n\r\n", false, false, false, false, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", false, false, true, false, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", false, true, true, false, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate\r\nContent-Length: 3\r\n\r\n", false, false, false, true, true},
      // A name that only starts like one of them is another field.
      {"HTTP/1.1 200 OK\r\nContent-Lengthy: 3\r\nX-Content-Encoding: gzip\r\n\r\n", false, false, false, false, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.head);
    ov_reply_head h;
    const std::string text = r.head;
    ASSERT_EQ(ov_reply_head_parse(text.data(), text.size(), ov_head_form::status_line, &h, nullptr), static_cast<int>(text.size()));
    const ov_reply_coding c = ov_reply_head_coding(h);
    EXPECT_EQ(c.content_gzip, r.content_gzip);
    EXPECT_EQ(c.transfer_gzip, r.transfer_gzip);
    EXPECT_EQ(c.transfer_chunked, r.transfer_chunked);
    EXPECT_EQ(c.transfer_other, r.transfer_other);
    EXPECT_EQ(c.has_length, r.has_length);
  }

  const std::string text =
      "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\nETag: \"a\"\r\ncontent-length: 9\r\n\r\n";
  ov_reply_head in, out;
  ASSERT_EQ(ov_reply_head_parse(text.data(), text.size(), ov_head_form::status_line, &in, nullptr), static_cast<int>(text.size()));
  ASSERT_TRUE(ov_reply_head_gzipped(in, &out, false));
  EXPECT_EQ(http1(out),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nETag: \"a\"\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n\r\n");
  ASSERT_TRUE(ov_reply_head_gzipped(in, &out, true));
  EXPECT_EQ(http1(out), "HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n\r\n");
  EXPECT_EQ(in.count(), 4);  // the record read stays as it was
}

}  // namespace
