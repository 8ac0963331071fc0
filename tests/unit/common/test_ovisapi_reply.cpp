// ISAPI reply, response-header, notes, server-variable and memory call-backs, the insertion of
// filter headers into engine replies, and the status-line check.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ovhttp_hooks.h"
#include "ovipc.h"
#include "ovreply.h"
#include "ovreply_head.h"
#include "test_ovisapi_fixture.h"
#include "test_ovlog_util.h"

using namespace isapi_test;

namespace {

// The empty class only gives these tests a suite name of their own, so a gtest filter such as
// IsapiReply.* selects them apart from other suites built on IsapiImage.
class IsapiReply : public IsapiImage {};

// The request codes use the last two arguments differently: NOTES passes its value in datatype,
// and SEND_RESPONSE_HEADER passes header text in size. Hence the untyped pointers, cast here to
// what the call-back's signature wants.
BOOL ssf(fake_filter &f, SF_REQ_TYPE req, void *buffer, void *size, void *datatype) {
  // Cleared first, so that an errno checked afterwards was set by this call and is not left over
  // from an earlier one.
  errno = 0;
  return filtServerSupportFunction(&f.ctx, req, buffer, static_cast<LPDWORD>(size), static_cast<LPDWORD>(datatype));
}

// The extra header text travels in the slot that other codes use for a length. It is a pointer to
// text here, not a count.
BOOL srh(fake_filter &f, const char *status, const char *extra) {
  return ssf(f, SF_REQ_SEND_RESPONSE_HEADER, const_cast<char *>(status), const_cast<char *>(extra), nullptr);
}

// count goes in as the number of bytes offered and comes back as what the call reports. It is set
// from the string, so bytes may hold data that is not NUL-terminated text.
BOOL write_client(fake_filter &f, const std::string &bytes, DWORD *count) {
  *count = static_cast<DWORD>(bytes.size());
  errno = 0;
  return filtWriteClient(&f.ctx, const_cast<char *>(bytes.data()), count, 0);
}

BOOL add_headers(fake_filter &f, const char *text) {
  errno = 0;
  return filtAddResponseHeaders(&f.ctx, const_cast<char *>(text), 0);
}

// A snapshot of one variable lookup. size is what the call left behind: on success the length with
// its NUL, on ENOMEM the size that would have been enough. "POST" gives 5 in both cases.
struct Var {
  BOOL ok;
  int err;
  DWORD size;
  std::string value;
};

Var var(fake_filter &f, const char *name, DWORD size = 256) {
  // One byte is allocated even for size 0, so there is a valid address to pass. The 0x7f filler
  // makes a forgotten terminator visible: the value would then run on into filler and fail the
  // comparison.
  std::string buf(static_cast<size_t>(size > 0 ? size : 1), '\x7f');
  DWORD s = size;
  errno = 0;
  BOOL ok = filtGetServerVariable(&f.ctx, const_cast<char *>(name), buf.data(), &s);
  // A braced list is evaluated left to right, so errno is copied before the string is built, which
  // could change it. On failure the buffer is not read and the value stays empty.
  return {ok, errno, s, ok ? std::string(buf.c_str()) : ""};
}

// Decoding happens in the caller's buffer, which is possible because the result is never longer
// than the input. In the first row %41 becomes 'A', %2F disappears, and the bad escape %zz loses
// only its '%', giving "/aAbzz".
TEST_F(IsapiReply, NormaliseUrl) {
  struct Row {
    const char *in;
    const char *out;
  } rows[] = {
      {"/a%41%2Fb%zz", "/aAbzz"},
      {"/x%2f%00y", "/xy"},       // encoded '/' and NUL are dropped
      {"/p%", "/p"},               // a '%' at the end
      {"/q%4", "/q4"},             // one hex digit only
      {"/plain", "/plain"},
      {"/%e2%82%ac", "/\xe2\x82\xac"},
  };
  auto c = make_conn("GET / HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  for (const Row &row : rows) {
    // A fresh copy for each row, since the call rewrites the text in place and the row's literal
    // must stay as it is.
    std::string buf = row.in;
    EXPECT_TRUE(ssf(f, SF_REQ_NORMALISE_URL, buf.data(), nullptr, nullptr)) << row.in;
    EXPECT_STREQ(buf.c_str(), row.out) << row.in;
  }
  EXPECT_FALSE(ssf(f, SF_REQ_NORMALISE_URL, nullptr, nullptr, nullptr));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(IsapiReply, UnservedRequestCodesAndNullContextFailWithEinval) {
  auto c = make_conn("GET / HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  for (SF_REQ_TYPE req : {SF_REQ_GET_CONNID, SF_REQ_ADD_HEADERS_ON_DENIAL, SF_REQ_SET_NEXT_READ_SIZE,
                          SF_REQ_DISABLE_NOTIFICATIONS, static_cast<SF_REQ_TYPE>(2999)}) {
    // Buffer and size are both usable, so the EINVAL expected here can only come from the request
    // code itself.
    DWORD size = 4;
    char buf[4];
    EXPECT_FALSE(ssf(f, req, buf, &size, nullptr)) << req;
    EXPECT_EQ(errno, EINVAL) << req;
  }
  EXPECT_FALSE(filtServerSupportFunction(nullptr, SF_REQ_NORMALISE_URL, nullptr, nullptr, nullptr));
  EXPECT_EQ(errno, EINVAL);
}

// Two buffers on the connection receive the lines: the Content-* ones go to hdrs_out and the
// others to err_hdrs_out. PutReshdrInsertsByStatus shows why this matters: only err_hdrs_out is
// put into a 404.
TEST_F(IsapiReply, AddResponseHeadersSortsLinesByKind) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  // One text covers several rules: the Content-Type value is trimmed and lower-cased, a bare LF
  // ends a line as well as CR LF, two Set-Cookie lines stay separate, and reading stops at the
  // blank line, so X-Ignored is not taken.
  EXPECT_TRUE(add_headers(f, "X-A: 1\r\nContent-Type:  TEXT/HTML  \r\nSet-Cookie: a=1\nSet-Cookie: b=2\r\n"
                             "Content-Length: 10\r\n\r\nX-Ignored: after the blank line\r\n"));
  EXPECT_EQ(obuf_text(c->hdrs_out), "Content-Type: text/html\r\nContent-Length: 10\r\n");
  EXPECT_EQ(obuf_text(c->err_hdrs_out), "X-A: 1\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n");

  // A text the head reader refuses is refused whole: none of its lines reach the reply.
  const std::string kept = obuf_text(c->err_hdrs_out);
  // Most of the protection here is in the first line: the texts open with a valid X-B line, so a
  // reader that stored lines as it went would leave X-B behind and the comparison with kept would
  // fail.
  for (const char *bad : {"X-B: 2\r\nno colon here\r\nX-C: 3\r\n", "X-B: 2\r\nX-C: a\x01b\r\n", "X-B: 2\r\nX-C: a\rb\r\n",
                          "X-B: 2\r\nBad Name: 1\r\n", "X-B: 2\r\n folded\r\n", "X-B: 2\r\nX-C : 1\r\n"}) {
    EXPECT_FALSE(add_headers(f, bad)) << bad;
    EXPECT_EQ(errno, 0) << "a refused text fails with errno 0: " << bad;
    EXPECT_EQ(obuf_text(c->err_hdrs_out), kept) << bad;
  }
  // Lines without an empty line after them, LF alone, blanks around a value: each field goes on
  // as "name: value".
  EXPECT_TRUE(add_headers(f, "X-D:  d \nX-E:e"));
  EXPECT_EQ(obuf_text(c->err_hdrs_out), kept + "X-D: d\r\nX-E: e\r\n");
  // A long value goes on whole, its line ended as any other.
  const std::string cookie(3000, 'c');
  EXPECT_TRUE(add_headers(f, ("Set-Cookie: " + cookie + "\r\nX-F: f\r\n").c_str()));
  EXPECT_EQ(obuf_text(c->err_hdrs_out), kept + "X-D: d\r\nX-E: e\r\nSet-Cookie: " + cookie + "\r\nX-F: f\r\n");

  EXPECT_FALSE(filtAddResponseHeaders(&f.ctx, nullptr, 0));
  EXPECT_EQ(errno, EINVAL);
}

// In both cases the filter is told TRUE, so it cannot see from the result that its line was not
// kept.
TEST_F(IsapiReply, AddResponseHeadersIgnoredForLateEventsAndHttp09) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  fake_filter f(c.get(), SF_NOTIFY_END_OF_REQUEST);
  EXPECT_TRUE(add_headers(f, "X-A: 1\r\n"));
  EXPECT_EQ(c->err_hdrs_out, nullptr);

  auto old = make_conn("GET /a\r\n");
  fake_filter g(old.get());
  // Put in beforehand to show that the call for an HTTP/0.9 request also throws away what was
  // already collected, rather than merely adding nothing.
  write_str_to_obuf("Content-Type: text/plain\r\n", &old->hdrs_out);
  EXPECT_TRUE(add_headers(g, "X-A: 1\r\n"));
  EXPECT_EQ(old->hdrs_out, nullptr) << "HTTP/0.9 replies carry no headers";
  EXPECT_EQ(old->err_hdrs_out, nullptr);
}

// The charset is appended after the type has been lower-cased. With none configured, as in
// AddResponseHeadersSortsLinesByKind, the same header stays a bare "text/html".
TEST_F(IsapiReply, ContentTypeGetsTheConfiguredCharset) {
  std::snprintf(node_->default_charset, sizeof node_->default_charset, "utf-8");
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  EXPECT_TRUE(add_headers(f, "Content-Type: TEXT/HTML\r\n"));
  EXPECT_EQ(obuf_text(c->hdrs_out), "Content-Type: text/html; charset=utf-8\r\n");
}

// An engine reply as it comes back from a Java engine or the reverse proxy.
header_t *engine_reply(const std::string &text, int slack = 0) {
  // With slack 0 the block is exactly full, so inserting even one header line needs a larger
  // block.
  const int size = static_cast<int>(sizeof(header_t)) + static_cast<int>(text.size()) + slack;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(size, "test reply", OVMEM_GENERAL));
  // Clearing has to come before set_http_hp and the svci.len assignment, or it would wipe what
  // they write.
  std::memset(hp, 0, sizeof(header_t));
  set_http_hp(hp, size);
  // The text lands directly behind the header and without a NUL. svci.len alone says where it
  // ends, and it counts the text without the header.
  std::memcpy(hp + 1, text.data(), text.size());
  hp->svci.len = static_cast<int>(text.size());
  return hp;
}

// Filter lines go in directly after the status line, ahead of the engine's own headers.
// err_hdrs_out is used for each valid status in the table, hdrs_out only for the 200 and for the
// 302 with ISAPI_FILTER_ALL_SERVERS.
TEST_F(IsapiReply, PutReshdrInsertsByStatus) {
  struct Row {
    const char *what;
    const char *reply;
    int all_servers;
    const char *expect;
  } rows[] = {
      {"200 gets both", "HTTP/1.1 200 OK\r\nServer: e\r\n\r\nbody", 0,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-A: 1\r\nServer: e\r\n\r\nbody"},
      {"404 gets only the error-reply lines", "HTTP/1.1 404 Not Found\r\nServer: e\r\n\r\n", 0,
       "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nServer: e\r\n\r\n"},
      {"302 with filters for every server gets both", "HTTP/1.0 302 Found\r\n\r\n", ISAPI_FILTER_ALL_SERVERS,
       "HTTP/1.0 302 Found\r\nContent-Type: text/html\r\nX-A: 1\r\n\r\n"},
      {"302 otherwise only the error-reply lines", "HTTP/1.0 302 Found\r\n\r\n", 0,
       "HTTP/1.0 302 Found\r\nX-A: 1\r\n\r\n"},
      {"no valid status line: unchanged", "HTTP/2 200 OK\r\n\r\n", 0, "HTTP/2 200 OK\r\n\r\n"},
      {"too small after the status line: unchanged", "HTTP/1.1 200 OK\r\n\r", 0, "HTTP/1.1 200 OK\r\n\r"},
  };
  for (const Row &row : rows) {
    auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
    write_str_to_obuf("Content-Type: text/html\r\n", &c->hdrs_out);
    write_str_to_obuf("X-A: 1\r\n", &c->err_hdrs_out);
    // This is a global, not a field of the connection, so the value of one row would carry over
    // into later tests if it were not reset after the loop.
    filter_all_servers = row.all_servers;
    // The pointer is later passed by address, because growing the block may move it. From then on
    // only the updated hp may be read or freed.
    header_t *hp = engine_reply(row.reply);  // no slack: insertion must grow it
    ovtest::capture_stdout([&] { EXPECT_EQ(isapi_put_reshdr(c.get(), &hp), 1) << row.what; });
    EXPECT_EQ(obuf_text(hp), row.expect) << row.what;
    EXPECT_LE(hp->svci.len, hp->asize) << row.what;
    OVMEM_FREE(hp);
  }
  filter_all_servers = 0;
}

// One connection serves all the cases, and their order matters: the first needs both filter
// buffers empty, the later ones need hdrs_out filled.
TEST_F(IsapiReply, PutReshdrEdgeCases) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  header_t *hp = engine_reply("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_EQ(isapi_put_reshdr(c.get(), &hp), 1) << "nothing left by filters";
  EXPECT_EQ(obuf_text(hp), "HTTP/1.1 200 OK\r\n\r\n");

  // From here the connection holds an entity header and no error-reply header. The 500 therefore
  // comes back unchanged with result 1, and the line is still there for the 200 that follows.
  write_str_to_obuf("Content-Type: text/html\r\n", &c->hdrs_out);
  header_t *none = nullptr;
  EXPECT_EQ(isapi_put_reshdr(c.get(), &none), -1);
  EXPECT_EQ(isapi_put_reshdr(c.get(), nullptr), -1);

  header_t *err = engine_reply("HTTP/1.1 500 Oops\r\n\r\n");
  EXPECT_EQ(isapi_put_reshdr(c.get(), &err), 1);
  EXPECT_EQ(obuf_text(err), "HTTP/1.1 500 Oops\r\n\r\n") << "entity headers stay out of error replies";

  // The header block lacks its closing empty line. That is reported through the log message, yet
  // it does not stop the insertion, which depends only on the end of the status line.
  header_t *open = engine_reply("HTTP/1.1 200 OK\r\nX: y\r\n");
  const std::string out = ovtest::capture_stdout([&] { EXPECT_EQ(isapi_put_reshdr(c.get(), &open), 1); });
  EXPECT_NE(out.find("[COM-00198]"), std::string::npos) << out;
  EXPECT_EQ(obuf_text(open), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX: y\r\n") << "inserted all the same";
  OVMEM_FREE(hp);
  OVMEM_FREE(err);
  OVMEM_FREE(open);
}

// The result is the length of the status line including its CR LF, or -1 when it is refused. In
// the first row that is 15 characters plus 2, so 17, and the X behind it is not counted.
TEST(IsapiStatusLine, CheckTable) {
  struct Row {
    const char *text;
    int len;
    int major, minor, status;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nX", 17, 1, 1, 200},
      {"HTTP/1.0 404\r\n", 14, 1, 0, 404},
      {"HTTP/0.9\t \t302 Moved Temporarily\r\n", 34, 0, 9, 302},
      {"HTTP/1.1 200 \r\n", 15, 1, 1, 200},
      {"HTTP/2.0 200 OK\r\n", -1, 0, 0, 0},   // major 0 or 1 only
      {"HTTP/1.1 OK\r\n", -1, 0, 0, 0},        // no status digits
      {"HTTP/1.1 200 OK\n", -1, 0, 0, 0},      // LF without CR
      {"HTTP/1.1 200 OK", -1, 0, 0, 0},        // ends before the LF
      {"HTTP/1.1200 OK\r\n", -1, 0, 0, 0},     // no blank before the status
      {"HTTP/1.12 200 OK\r\n", -1, 0, 0, 0},   // one minor digit
      {"HTTP/1.1 200x\r\n", -1, 0, 0, 0},
      {"FTP/1.1 200 OK\r\n", -1, 0, 0, 0},
  };
  for (const Row &row : rows) {
    // Preset to -1 so that the zeros expected for HTTP/0.9 and HTTP/1.0 must have been written by
    // the call.
    int major = -1, minor = -1, status = -1;
    const int n = kiv_check_status_line(row.text, static_cast<int>(std::strlen(row.text)), &major, &minor, &status);
    EXPECT_EQ(n, row.len) << row.text;
    if (row.len > 0) {
      EXPECT_EQ(major, row.major) << row.text;
      EXPECT_EQ(minor, row.minor) << row.text;
      EXPECT_EQ(status, row.status) << row.text;
    }
  }
  // The first 10 bytes are "HTTP/1.1 2". The text is valid as a whole, but no line end lies within
  // the given length, so the scan must fail instead of reading on.
  EXPECT_EQ(kiv_check_status_line("HTTP/1.1 200 OK\r\n", 10, nullptr, nullptr, nullptr), -1)
      << "the length given bounds the scan";
}

// The handler's writer may put a short reply out at once and end the request there, releasing
// what the connection holds as its request.
std::string sent_at_once;
int sent_msgtype = 0;
int write_and_end_request(kivc_t *c, header_t *hp) {
  // Text and type are copied out before hp is freed. After the hook returns the message no longer
  // exists, so tests look at these copies and not at f.reply().
  sent_at_once.assign(reinterpret_cast<char *>(hp + 1), static_cast<size_t>(hp->svci.len));
  sent_msgtype = hp->msgtype;
  // The hook owns the message it is given, so releasing it falls to this function.
  free_cache_hp(hp);
  _clear_cli(c);
  return 0;
}

// The head record the client side is handed for an HTTP/2 stream's HEADERS frame.
std::string kept_head;
// Only a reference is handed over, so the text is copied and the test does not rely on the record
// outliving the call.
void keep_head(kivc_t *, const ov_reply_head &h) { kept_head.assign(h.http1_text()); }

// Follows a reply through its three stages: a head without length, body bytes written behind it,
// and the finish that counts them and puts the length in. HEAD runs through the same steps and
// differs only in what is sent.
TEST_F(IsapiReply, SendResponseHeaderWithoutExtraTextGetsTheBodyLengthWhenFinished) {
  // The hooks are global to the process. They are set back to empty at the end, so that later
  // tests do not send through this writer.
  ovhttp_hooks_install({.ready_for_send_to_cli = write_and_end_request, .keep_reply_head = keep_head});
  for (const char *method : {"GET", "HEAD"}) {
    auto c = make_conn(std::string(method) + " /doc.txt HTTP/1.1\r\n\r\n");
    c->connection = KIVC_CONN_KEEPALIVE;
    write_str_to_obuf("Content-Language: en\r\n", &c->hdrs_out);
    write_str_to_obuf("X-A: 1\r\n", &c->err_hdrs_out);
    fake_filter f(c.get(), SF_NOTIFY_AUTHENTICATION);
    // A null status stands for "200 OK". The number must reach both the connection and the
    // outgoing message.
    ASSERT_TRUE(srh(f, nullptr, nullptr));
    EXPECT_EQ(c->http_status, 200);
    EXPECT_EQ(f.fid.ohp->rcode, 200);
    // The order is fixed: the server's own lines, then hdrs_out, then err_hdrs_out, then
    // Content-Type, which neither buffer supplied here. The literal Date can match only under a
    // fixed clock.
    const std::string head =
        "HTTP/1.1 200 OK\r\nDate: Sat, 04 Jul 2020 04:05:20 GMT\r\nServer: Orvane\r\nConnection: Keep-Alive\r\n"
        "Content-Language: en\r\nX-A: 1\r\nContent-Type: text/plain\r\n";
    // Until the body is counted the head stands without a length.
    EXPECT_EQ(f.reply(), head + "\r\n");
    // A clen of -1 means that the length is not known yet. The head record is kept for that
    // reason, so the finish can complete it, and hdrlen marks where the body starts.
    EXPECT_EQ(f.fid.clen, -1);
    EXPECT_NE(f.fid.head, nullptr);
    EXPECT_EQ(f.fid.hdrlen, static_cast<int>(f.reply().size()));
    DWORD n;
    ASSERT_TRUE(write_client(f, "hello, ", &n));
    ASSERT_TRUE(write_client(f, "world", &n));
    // Emptied on each pass, so the HEAD round cannot succeed on text left by the GET round.
    sent_at_once.clear();
    kept_head.clear();
    isapi_finish_reply(&f.fid, c.get(), c->rhp, SF_NOTIFY_AUTHENTICATION);
    // "hello, " has 7 bytes and "world" 5, which makes 12. HEAD announces the same 12 although no
    // body is sent with it.
    const std::string whole = head + "Content-Length: 12\r\n\r\n";
    EXPECT_EQ(sent_at_once, std::string(method) == "HEAD" ? whole : whole + "hello, world") << method;
    EXPECT_EQ(kept_head, whole) << "the record handed on is the head the packet leads with; " << method;
    EXPECT_EQ(sent_msgtype, OVREPLY_KEEP) << method;
    // The finish gives up the head record once the length is in, and hdrlen grows to cover the new
    // line.
    EXPECT_EQ(f.fid.head, nullptr);
    EXPECT_EQ(f.fid.hdrlen, static_cast<int>(whole.size()));
  }
  ovhttp_hooks_install({});
}

// A reply whose head says the connection closes is sent as a closing one: the client is not left
// waiting on a connection the head told it is done.
TEST_F(IsapiReply, FinishedReplyThatSaysCloseClosesTheConnection) {
  ovhttp_hooks_install({.ready_for_send_to_cli = write_and_end_request});
  // With connection at 0 the protocol version decides: HTTP/1.0 closes and HTTP/1.1 stays open. A
  // set value overrides that, as in the third row, where a 1.0 client asked to keep the
  // connection.
  const struct {
    const char *request;
    int connection;
    int msgtype;
  } rows[] = {
      {"GET /a HTTP/1.1\r\n\r\n", KIVC_CONN_CLOSE, OVREPLY_CLOSE},
      {"GET /a HTTP/1.0\r\n\r\n", 0, OVREPLY_CLOSE},
      {"GET /a HTTP/1.0\r\n\r\n", KIVC_CONN_KEEPALIVE, OVREPLY_KEEP},
      {"GET /a HTTP/1.1\r\n\r\n", 0, OVREPLY_KEEP},
  };
  for (const auto &row : rows) {
    auto c = make_conn(row.request);
    c->connection = row.connection;
    fake_filter f(c.get(), SF_NOTIFY_AUTHENTICATION);
    ASSERT_TRUE(srh(f, "403 Forbidden", "Content-Type: text/plain\r\n\r\n"));
    sent_msgtype = 0;
    isapi_finish_reply(&f.fid, c.get(), c->rhp, SF_NOTIFY_AUTHENTICATION);
    EXPECT_EQ(sent_msgtype, row.msgtype) << row.request << row.connection;
    // Checked in both directions: the close line must be present when the message type closes, and
    // absent when it keeps the connection.
    EXPECT_EQ(sent_at_once.find("\r\nConnection: close\r\n") != std::string::npos, row.msgtype == OVREPLY_CLOSE) << sent_at_once;
  }
  ovhttp_hooks_install({});
}

// The lines are rebuilt and not copied: "X-B:b" gains its blank, the type is lower-cased, and
// Content-Type moves behind Content-Length. What follows the empty line is taken as the start of
// the body.
TEST_F(IsapiReply, SendResponseHeaderTakesTheFilterLinesThroughTheHeadReader) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  ASSERT_TRUE(srh(f, "404 Not Here", "X-B:b\r\nContent-Type: TEXT/PLAIN\r\nContent-Length: 4\r\n\r\nbody"));
  EXPECT_EQ(f.reply(),
            "HTTP/1.1 404 Not Here\r\nDate: Sat, 04 Jul 2020 04:05:20 GMT\r\nServer: Orvane\r\n"
            "X-B: b\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\nbody");
  ASSERT_NE(f.fid.head, nullptr);
  EXPECT_EQ(f.fid.head->length, 4) << "an announced length leaves nothing to count";
  EXPECT_TRUE(f.fid.head->is_http1_text(f.reply().data(), static_cast<size_t>(f.fid.hdrlen)));
  EXPECT_EQ(f.fid.clen, 4);
  // The first refusal also drops the good reply built above: ohp was set by then and must be null
  // afterwards, so a failed call leaves no reply to send.
  for (const char *bad : {"X-B: a\x01b\r\n\r\n", "X-B: a\rb\r\n\r\n", "Bad Name: 1\r\n\r\n", "X-B: 1\r\n folded\r\n\r\n"}) {
    EXPECT_FALSE(srh(f, "200 OK", bad)) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    EXPECT_EQ(f.fid.ohp, nullptr) << bad;
  }
  // The status text goes into the status line, so a line break in it would let the rest pass as a
  // header of its own.
  EXPECT_FALSE(srh(f, "200 OK\r\nX-Injected: 1", nullptr)) << "a reason with a line break";
  EXPECT_EQ(f.fid.ohp, nullptr);
}

TEST_F(IsapiReply, SendResponseHeaderMultipartHasNoLength) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  ASSERT_TRUE(srh(f, "200 OK", "Content-Type: Multipart/X-Mixed-Replace; boundary=b\r\n\r\n--b"));
  // Copied out now, because finishing the reply takes ohp away from the filter's state.
  const std::string r = f.reply();
  EXPECT_EQ(r.find("Content-Length"), std::string::npos);
  EXPECT_EQ(r.substr(r.find("Content-Type")),
            "Content-Type: multipart/x-mixed-replace; boundary=b\r\n\r\n--b");
  ASSERT_NE(f.fid.head, nullptr);
  EXPECT_EQ(f.fid.head->body, ov_reply_head::body_kind::until_close) << "a multipart body runs to the connection's end";
  // Finished: no length is put in.
  header_t *request = c->rhp;
  // The request is taken off the connection and handed over as an argument, unlike the other
  // finish calls here, where the connection still holds it.
  c->rhp = nullptr;
  ovtest::capture_stdout([&] { isapi_finish_reply(&f.fid, c.get(), request, SF_NOTIFY_AUTHENTICATION); });
  EXPECT_EQ(f.fid.ohp, nullptr);
}

// The hook clears the connection while isapi_finish_reply is still running. Once it returns, the
// finish must not use or release the request through a pointer it took earlier.
TEST_F(IsapiReply, FinishedReplyWrittenAtOnceReleasesTheRequestOnce) {
  ovhttp_hooks_install({.ready_for_send_to_cli = write_and_end_request});
  for (const int event : {SF_NOTIFY_AUTHENTICATION, SF_NOTIFY_PREPROC_HEADERS}) {
    auto c = make_conn("GET /app/secret HTTP/1.1\r\nHost: a\r\n\r\n");
    fake_filter f(c.get(), event);
    ASSERT_TRUE(srh(f, "403 Forbidden", "Content-Type: text/plain\r\n\r\nrefused"));
    sent_at_once.clear();
    // A request released twice aborts under the address checker.
    isapi_finish_reply(&f.fid, c.get(), c->rhp, event);
    // 22 is the length of "HTTP/1.1 403 Forbidden", so only the status line is compared.
    EXPECT_EQ(sent_at_once.substr(0, 22), "HTTP/1.1 403 Forbidden") << event;
    EXPECT_EQ(c->rhp, nullptr) << event;
    EXPECT_EQ(c->saved_rhp, nullptr) << "the end of the request released it; event " << event;
  }
  ovhttp_hooks_install({});
}

TEST_F(IsapiReply, SendResponseHeaderRefusals) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  EXPECT_FALSE(srh(f, "Moved", nullptr)) << "a status text without a number";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(srh(f, "302 Moved", "Location /x\r\n\r\n")) << "a line without ':'";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(f.fid.ohp, nullptr);
  // A second reply in one request replaces the first (ASan sees the first released).
  ASSERT_TRUE(srh(f, "200 OK", nullptr));
  ASSERT_TRUE(srh(f, "404 Gone", nullptr));
  // rfind with position 0 can match only at the very start, which makes this a prefix check. The
  // reason text is kept as given, whatever is usual for the number.
  EXPECT_EQ(f.reply().rfind("HTTP/1.1 404 Gone\r\n", 0), 0u);
}

// An HTTP/0.9 client gets the body alone. The call still succeeds and creates a reply, but hdrlen
// is 0, so the first body byte is the first byte sent.
TEST_F(IsapiReply, SendResponseHeaderForHttp09HasNoHeaderBlock) {
  auto c = make_conn("GET /a\r\n");
  fake_filter f(c.get());
  ASSERT_TRUE(srh(f, "200 OK", nullptr));
  EXPECT_EQ(f.fid.hdrlen, 0);
  DWORD n;
  ASSERT_TRUE(write_client(f, "raw", &n));
  EXPECT_EQ(f.reply(), "raw");
}

// Writing before any response header is allowed and starts a message with no head in front. Later
// writes append to it, and the buffer must grow along, which the comparison of len with asize
// checks.
TEST_F(IsapiReply, WriteClientWithoutReplyStartsBareMessage) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  DWORD n;
  ASSERT_TRUE(write_client(f, "hello ", &n));
  ASSERT_TRUE(write_client(f, std::string(5000, 'x'), &n));
  EXPECT_EQ(n, 5000);
  EXPECT_EQ(f.fid.ohp->msgtype, 5301);
  EXPECT_EQ(f.reply(), "hello " + std::string(5000, 'x'));
  EXPECT_LE(f.fid.ohp->svci.len, f.fid.ohp->asize);
  ASSERT_TRUE(write_client(f, "", &n));
  EXPECT_EQ(n, 0);
  // A count of -1 is refused although the buffer is usable, while the count of 0 just above is a
  // valid write of nothing.
  DWORD bad = -1;
  EXPECT_FALSE(filtWriteClient(&f.ctx, const_cast<char *>("x"), &bad, 0));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(filtWriteClient(&f.ctx, nullptr, &n, 0));
}

// For these codes the buffer argument is the key and the datatype argument is the value, read by
// SET and ADD and filled by GET. For GET, size is the room on entry and the length with NUL on
// return.
TEST_F(IsapiReply, Notes) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  char value[64];
  DWORD size = sizeof value;
  ASSERT_TRUE(ssf(f, SF_REQ_GET_NOTES, const_cast<char *>("never"), &size, value));
  EXPECT_EQ(size, 1) << "a key never set answers an empty value";
  EXPECT_STREQ(value, "");
  EXPECT_EQ(c->notes, nullptr);

  size = 1;
  ASSERT_TRUE(ssf(f, SF_REQ_ADD_NOTES, const_cast<char *>("k"), &size, const_cast<char *>("v")));
  EXPECT_EQ(c->notes, nullptr) << "ADD without notes stores nothing";

  // For SET and ADD the size only has to be non-zero; the value is taken up to its NUL. Further
  // down, "longer value" is stored whole with its 12 characters although size says 10.
  size = 10;
  ASSERT_TRUE(ssf(f, SF_REQ_SET_NOTES, const_cast<char *>("Session-Key"), &size, const_cast<char *>("abc")));
  size = sizeof value;
  ASSERT_TRUE(ssf(f, SF_REQ_GET_NOTES, const_cast<char *>("SESSION-KEY"), &size, value));
  EXPECT_STREQ(value, "abc") << "keys are lower-cased on both sides";
  EXPECT_EQ(size, 4);
  EXPECT_NE(skbgetnth(reinterpret_cast<SKBUF *>(c->notes + 1), "session-key", 0), nullptr);

  // "abc" needs 4 bytes with its NUL, so 3 is too small. The call reports the 4 in size, and a
  // filter can retry with that.
  size = 3;
  EXPECT_FALSE(ssf(f, SF_REQ_GET_NOTES, const_cast<char *>("session-key"), &size, value));
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(size, 4);

  size = 10;
  // SET overwrites the first record under the key, while ADD puts another behind it, which leaves
  // two records in that order.
  ASSERT_TRUE(ssf(f, SF_REQ_SET_NOTES, const_cast<char *>("session-key"), &size, const_cast<char *>("longer value")));
  ASSERT_TRUE(ssf(f, SF_REQ_ADD_NOTES, const_cast<char *>("session-key"), &size, const_cast<char *>("second")));
  // The records start directly behind the message header. skb is read again after the deleting SET
  // below, so that call must leave the block where it is.
  SKBUF *skb = reinterpret_cast<SKBUF *>(c->notes + 1);
  EXPECT_EQ(skbkeyoccur(skb, "session-key"), 2);
  EXPECT_STREQ(skbgetnth(skb, "session-key", 0), "longer value");
  EXPECT_STREQ(skbgetnth(skb, "session-key", 1), "second");
  ASSERT_TRUE(ssf(f, SF_REQ_SET_NOTES, const_cast<char *>("session-key"), &size, const_cast<char *>("")));
  EXPECT_EQ(skbkeyoccur(skb, "session-key"), 1) << "an empty value deletes the first record";
  EXPECT_STREQ(skbgetnth(skb, "session-key", 0), "second");

  size = 0;
  EXPECT_FALSE(ssf(f, SF_REQ_SET_NOTES, const_cast<char *>("k"), &size, const_cast<char *>("v")));
  EXPECT_EQ(errno, EINVAL);
  size = 5;
  EXPECT_FALSE(ssf(f, SF_REQ_GET_NOTES, nullptr, &size, value));
  EXPECT_EQ(size, 0);

  const std::string big(5000, 'b');
  // The 10 is accepted as in the calls above, so it is the 5000-character value that makes the
  // store fail.
  size = 10;
  EXPECT_FALSE(ssf(f, SF_REQ_SET_NOTES, const_cast<char *>("big"), &size, const_cast<char *>(big.c_str())));
  EXPECT_EQ(errno, ENOMEM) << "a store that does not fit";
}

// Covers where the values come from: the request line, client headers, the authentication fields,
// the socket addresses and server settings. The forged SSL_CIPHER header must not show up under
// the variable of that name.
TEST_F(IsapiReply, ServerVariables) {
  auto c = make_conn(
      "POST /app/run.cgi;jsessionid=9?x=1 HTTP/1.1\r\n"
      "Host: www.example:8080\r\n"
      "X-Forwarded-For: 127.0.0.9\r\n"
      "SSL_CIPHER: forged-by-client\r\n"
      "\r\n");
  http_hdr *r = rq(c->rhp);
  r->uri[KIVP_URI_AUTH_SCHEME] = append(c->rhp, "basic");
  r->uri[KIVP_URI_USER] = append(c->rhp, "alice");
  std::snprintf(r->remote_sa.addrstr, sizeof r->remote_sa.addrstr, "127.0.0.5");
  r->local_sa.port = 8443;
  // With no port in the URI slot, SERVER_PORT falls to the local socket's 8443 and not to the 8080
  // in the Host header.
  r->uri[KIVP_URI_PORT] = 0;
  fake_filter f(c.get());
  struct Row {
    const char *name;
    BOOL ok;
    const char *value;
  } rows[] = {
      {"URL", TRUE, "/app/run.cgi"},
      {"PARSED_URI", TRUE, "/app/run.cgi;jsessionid=9"},
      {"QUERY_STRING", TRUE, "x=1"},
      {"REQUEST_METHOD", TRUE, "POST"},
      {"request_method", TRUE, "POST"},
      {"CONTENT_TYPE", TRUE, "application/x-www-form-urlencoded"},
      {"CONTENT_LENGTH", FALSE, ""},
      {"AUTH_TYPE", TRUE, "basic"},
      {"REMOTE_USER", TRUE, "alice"},
      {"UNMAPPED_REMOTE_USER", TRUE, "alice"},
      {"REMOTE_ADDR", TRUE, "127.0.0.5"},
      {"REMOTE_HOST", TRUE, "127.0.0.5"},
      {"REQUEST_URI", TRUE, "/app/run.cgi;jsessionid=9?x=1"},
      {"REQUEST_SCHEME", TRUE, "HTTP"},
      {"SERVER_NAME", TRUE, "www.example"},
      {"SERVER_PROTOCOL", TRUE, "HTTP/1.1"},
      {"SERVER_PORT", TRUE, "8443"},
      {"SERVER_SOFTWARE", TRUE, "Orvane/5.0"},
      {"SERVER_PORT_SECURE", TRUE, "0"},
      {"HTTP_X_FORWARDED_FOR", TRUE, "127.0.0.9"},
      {"HTTP_HOST", TRUE, "www.example:8080"},
      {"SSL_CIPHER", FALSE, ""},  // the client's header is not a TLS variable
      {"PATH_INFO", FALSE, ""},
      {"NO_SUCH_VARIABLE", FALSE, ""},
  };
  for (const Row &row : rows) {
    Var v = var(f, row.name);
    EXPECT_EQ(v.ok, row.ok) << row.name;
    EXPECT_EQ(v.value, row.value) << row.name;
    if (row.ok) {
      // The reported size includes the NUL, so "x=1" gives 4.
      EXPECT_EQ(v.size, static_cast<DWORD>(std::strlen(row.value) + 1)) << row.name;
    } else {
      EXPECT_EQ(v.err, EINVAL) << row.name;
    }
  }
  // "POST" fills 4 bytes and its NUL needs a fifth. The failed call names the 5 in size.
  Var small = var(f, "REQUEST_METHOD", 4);
  EXPECT_FALSE(small.ok);
  EXPECT_EQ(small.err, ENOMEM);
  EXPECT_EQ(small.size, 5);
}

// Whether a connection is secure is decided by the connection, not by what the client wrote: an
// https URI over plain TCP still answers "0".
TEST_F(IsapiReply, ServerPortSecureAndTlsVariablesComeFromTheConnection) {
  auto plain = make_conn("GET https://h/a HTTP/1.1\r\n\r\n");
  fake_filter p(plain.get());
  EXPECT_EQ(var(p, "SERVER_PORT_SECURE").value, "0") << "an https URI on a plain connection";

  auto tls = make_conn("GET /a HTTP/1.1\r\n\r\n", true);
  http_hdr *r = rq(tls->rhp);
  r->ssl_env_vars[KIVP_SSL_ENV_CIPHER] = append(tls->rhp, "TLS_AES_128_GCM_SHA256");
  // The key size is stored as the number itself, while the cipher slot holds what append returned
  // for its text.
  r->ssl_env_vars[KIVP_SSL_ENV_KEYSIZE] = 128;
  fake_filter t(tls.get());
  // Two bytes are exactly enough for "1" and its NUL; the call below with one byte less must fail.
  Var v = var(t, "SERVER_PORT_SECURE", 2);
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.value, "1");
  EXPECT_EQ(v.size, 2);
  v = var(t, "SERVER_PORT_SECURE", 1);
  EXPECT_FALSE(v.ok);
  EXPECT_EQ(v.err, ENOMEM);
  EXPECT_EQ(v.size, 2);
  EXPECT_EQ(var(t, "SSL_CIPHER").value, "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(var(t, "HTTPS_KEYSIZE").value, "128");
  EXPECT_FALSE(var(t, "SSL_CLIENT_CERT").ok);
}

// The request has no Host header, so the name must come from configuration: the node's while
// vhosti is still untouched, then that of virtual host 1 once it is selected.
TEST_F(IsapiReply, ServerNameFallsBackToVhostThenNode) {
  auto c = make_conn("GET /a HTTP/1.0\r\n\r\n");
  fake_filter f(c.get());
  EXPECT_EQ(var(f, "SERVER_NAME").value, "node.example");
  rq(c->rhp)->vhosti = 1;
  EXPECT_EQ(var(f, "SERVER_NAME").value, "vhost1.example");
  EXPECT_EQ(var(f, "CONTENT_TYPE").value, "text/html");
}

// Of the two names tried, only REMOTE_ADDR can be set, in either case of letters. A new address
// also switches the family, as "::1" does to AF_INET6, but leaves the port alone.
TEST_F(IsapiReply, SetServerVariableRemoteAddr) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  rq(c->rhp)->remote_sa.port = 40000;
  fake_filter f(c.get());
  DWORD size = 16;
  ASSERT_TRUE(ssf(f, SF_REQ_SET_SERVER_VARIABLE, const_cast<char *>("remote_addr"), &size,
                  const_cast<char *>("127.0.0.7")));
  EXPECT_EQ(var(f, "REMOTE_ADDR").value, "127.0.0.7");
  EXPECT_EQ(rq(c->rhp)->remote_sa.port, 40000) << "the client port stays";
  ASSERT_TRUE(ssf(f, SF_REQ_SET_SERVER_VARIABLE, const_cast<char *>("REMOTE_ADDR"), &size, const_cast<char *>("::1")));
  EXPECT_EQ(rq(c->rhp)->remote_sa.family, AF_INET6);
  EXPECT_FALSE(ssf(f, SF_REQ_SET_SERVER_VARIABLE, const_cast<char *>("REMOTE_ADDR"), &size,
                   const_cast<char *>("not-an-address")));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(ssf(f, SF_REQ_SET_SERVER_VARIABLE, const_cast<char *>("SERVER_NAME"), &size, const_cast<char *>("x")));
  size = 0;
  EXPECT_FALSE(ssf(f, SF_REQ_SET_SERVER_VARIABLE, const_cast<char *>("REMOTE_ADDR"), &size,
                   const_cast<char *>("127.0.0.8")));
  EXPECT_EQ(size, 0);
}

TEST_F(IsapiReply, AllocMemBlocksHangOnTheConnection) {
  auto c = make_conn("GET /a HTTP/1.1\r\n\r\n");
  fake_filter f(c.get());
  errno = 0;
  EXPECT_EQ(filtAllocMem(&f.ctx, 0, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(filtAllocMem(&f.ctx, -5, 0), nullptr);
  void *a = filtAllocMem(&f.ctx, 100, 0);
  void *b = filtAllocMem(&f.ctx, 200, 0);
  ASSERT_NE(a, nullptr);
  // Writes the full 200 bytes, so a block shorter than requested would show under the address
  // checker.
  std::memset(b, 1, 200);
  // Blocks are linked in the order of allocation, oldest at the head. The two refused sizes above
  // leave no entry, which is why the release counts 2.
  EXPECT_EQ(kivc_req_of(c.get()).mhead->objp, a);
  EXPECT_EQ(kivc_req_of(c.get()).mtail->objp, b);
  EXPECT_EQ(_ovall_free(c.get()), 2) << "the request's end releases them; the filter never frees them";
}

// The client end of a socketpair stands in for the browser.
struct ClientPair {
  int server = -1, client = -1;
  ClientPair() {
    int sv[2];
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    server = sv[0];
    client = sv[1];
  }
  // Only the client end is closed here. The server end is handed to the connection, and the code
  // under test may close it, so closing it here as well could hit a descriptor already reused.
  ~ClientPair() {
    if (client >= 0) close(client);
  }
};

BOOL read_client(fake_filter &f, char *buf, DWORD *size) { return ssf(f, SF_REQ_READ_CLIENT, buf, size, nullptr); }

// The announced body has 10 bytes: 4 arrived with the request and 6 wait in the socket. What the
// filter reads must also be added to the request, since the server still needs the whole body
// afterwards.
TEST_F(IsapiReply, ReadClientServesCarriedBytesThenTheSocket) {
  ClientPair pair;
  auto c = make_conn("POST /up HTTP/1.1\r\nContent-Length: 10\r\nX-After: 1\r\n\r\nabcd");
  // Something after the carried body, as when a filter added a header during PREPROC_HEADERS.
  append(c->rhp, "trailing string");
  c->fd = pair.server;
  fake_filter f(c.get());
  // Written before the first read, so the call finds its bytes at once and does not have to wait
  // for a time-out.
  ASSERT_EQ(write(pair.client, "efghij", 6), 6);

  char buf[64];
  DWORD size = 3;
  ASSERT_TRUE(read_client(f, buf, &size));
  EXPECT_EQ(size, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  size = sizeof buf;
  ASSERT_TRUE(read_client(f, buf, &size));
  // One carried byte, 'd', was left over by the first read; with the 6 from the socket that makes
  // 7 in a single answer.
  EXPECT_EQ(size, 7);
  EXPECT_EQ(std::string(buf, 7), "defghij");
  // Looked up only now, since taking in the socket bytes may have moved the request.
  http_hdr *r = rq(c->rhp);
  EXPECT_EQ(r->plen, 10);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(r) + r->content, 10), "abcdefghij")
      << "the server receives the whole body";
  // The string behind the body had to make way for 6 more bytes, so the offsets kept in the
  // request are checked to still point inside it.
  expect_offsets_inside(c->rhp);

  size = sizeof buf;
  ASSERT_TRUE(read_client(f, buf, &size));
  EXPECT_EQ(size, 0) << "the announced body is used up";
  EXPECT_EQ(c->fd, pair.server);
  close(pair.server);
  // The descriptor is closed by the test, so the connection must forget it before it is torn down.
  c->fd = -1;
}

// The client end stays open but silent, so only the time-out can end the wait. The filter sees
// TRUE with size 0, the same answer as at the end of a body.
TEST_F(IsapiReply, ReadClientTimeOutClosesTheClient) {
  node_->timeout = 1;
  ClientPair pair;
  auto c = make_conn("POST /up HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
  c->fd = pair.server;
  fake_filter f(c.get());
  // The buffer starts with text so that the check for an empty string proves the call wrote a
  // terminator. No close of pair.server follows, because the call-back has already closed it.
  char buf[16] = "junk";
  DWORD size = sizeof buf;
  ASSERT_TRUE(read_client(f, buf, &size));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(c->fd, -1) << "the silent client is closed";
  EXPECT_EQ(f.fid.readclient_rembyte, 0);
}

// Ten bytes are announced and two were carried. Those two are served from memory, but the other
// eight could only come from the encrypted stream, so the next read fails and leaves the
// connection open.
TEST_F(IsapiReply, ReadClientRefusesTlsSocketsAndBadArguments) {
  ClientPair pair;
  auto c = make_conn("POST /up HTTP/1.1\r\nContent-Length: 10\r\n\r\nab", true);
  c->fd = pair.server;
  fake_filter f(c.get());
  char buf[16];
  DWORD size = sizeof buf;
  ASSERT_TRUE(read_client(f, buf, &size));
  EXPECT_EQ(size, 2) << "the carried bytes are still handed out";
  size = sizeof buf;
  EXPECT_FALSE(read_client(f, buf, &size)) << "TLS records are not read from the raw socket";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(c->fd, pair.server);
  size = -1;
  EXPECT_FALSE(read_client(f, buf, &size));
  EXPECT_FALSE(read_client(f, nullptr, &size));
  close(pair.server);
  c->fd = -1;
}

}  // namespace
