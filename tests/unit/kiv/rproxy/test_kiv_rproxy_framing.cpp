// What a client gets of a back end's response: the head checked byte by byte, the framing the
// fields give the body, the fields of this hop left out, the chunked body re-framed, and whether
// the upstream connection may serve another request afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "http_hdr.h"
#include "ovhttp_access.h"
#include "ovmem.h"
#include "rproxy/kiv_rproxy.h"

namespace {

// Feeds literal back-end responses to the proxy's header and body functions and compares the
// outcome with literal bytes, placing the input straight in the context's read buffer instead of
// reading it from a connection. Apart from the last two tests everything goes through relay, which
// builds an Exchange, runs the check, parse and finalize steps and then takes the body, returning
// its findings in a Relayed. The context is the shared state: each step works on the flags,
// lengths and buffer contents the step before left there, so their order is fixed. The last two
// tests call the head functions directly, one for the fault texts, one for several heads in a
// single context.
enum Framing { NONE, LENGTH, CHUNKED, CLOSE };

// The defaults describe a refused response, and relay fills in only what it reaches: a refused
// head changes nothing but bad_gateway, while a chunked body that breaks keeps its head and
// framing and leaves reuse false.
struct Relayed {
  bool bad_gateway = false;  // the head was refused: the client gets 502
  std::string client;        // head and body as the client receives them
  int framing = NONE;
  bool reuse = false;        // the upstream may go back to the pool
};

// Owns a zeroed server entry and the context made from it. The context is built on the raw pointer
// to that entry, so both must live equally long; the unique_ptr member and the declared destructor
// also keep an Exchange from being copied or moved, so the context is reset once.
struct Exchange {
  std::unique_ptr<reverse_proxy_info_t> rp = std::make_unique<reverse_proxy_info_t>();
  reverse_proxy_context *x = nullptr;
  explicit Exchange(int method) {
    std::memset(rp.get(), 0, sizeof(reverse_proxy_info_t));
    x = rproxy_make_new_ctx(rp.get());
    // One block holds the header_t and, directly behind it, the http_hdr; this is why the request
    // is reached as orig_request + 1 below.
    const size_t size = sizeof(header_t) + sizeof(http_hdr);
    x->orig_request = static_cast<header_t *>(OVMEM_ALLOC(size, "test", OVMEM_CLIENT));
    std::memset(x->orig_request, 0, size);
    // The method is the only request field set, the rest stays zero. It is what makes a HEAD
    // exchange differ from a GET one, and with it whether a body is expected after the head.
    reinterpret_cast<http_hdr *>(x->orig_request + 1)->method = method;
  }
  // A destructor's body runs before the members are destroyed, so the context is reset while the
  // server entry it was made from still exists.
  ~Exchange() { rproxy_reset_context(x); }
};

// The proxy's steps over the back end's bytes, as one read: head collected, parsed, the client's
// head built, then the body by the framing found.
Relayed relay(const std::string &bytes, bool h2 = false, int method = OV_METHOD_GET, bool trailers = false) {
  Exchange e(method);
  reverse_proxy_context *x = e.x;
  Relayed r;
  std::memcpy(x->read_buf, bytes.data(), bytes.size());
  x->read_buf_len = static_cast<int>(bytes.size());
  // The short circuit keeps the order: parsing needs a head the check found complete (1), and
  // finalizing needs the parsed fields. A failure at any of the three gives the same bad_gateway,
  // so a row of the table does not tell which step refused its head.
  if (rproxy_check_response_header_state(x) != 1 || rproxy_parse_response_header(x, false, "GET / HTTP/1.1") < 0 ||
      rproxy_finalize_response_header(x, h2) < 0) {
    r.bad_gateway = true;
    return r;
  }
  // The client's head lies behind the message header and is measured by svci.len, so it is copied
  // by length and not as a terminated string.
  r.client.assign(reinterpret_cast<const char *>(x->mhp + 1), static_cast<size_t>(x->mhp->svci.len));
  OVMEM_FREE(x->mhp);
  // The block is freed here, so the pointer is cleared before the Exchange resets the context at
  // the end of relay; otherwise the context would carry a dangling pointer into that call.
  x->mhp = nullptr;
  // By now the read buffer holds only what followed the head. The copy has to be taken before the
  // chunked branch, because decoding writes its output over the same buffer, and the raw size is
  // needed afterwards to see whether everything was used.
  const std::string rest(x->read_buf, static_cast<size_t>(x->read_buf_len));
  const int f = x->header_flags;
  // Stays true when the body runs until the close. In that case reuse comes out false only because
  // RPH_CLOSE is set along with RPH_BY_CLOSE, which the two CLOSE rows of the table check.
  bool complete = true;
  if ((f & RPH_CHUNKED) != 0) {
    r.framing = CHUNKED;
    x->trailers_to_client = trailers;
    int piece = 0, used = 0;
    bool ended = false;
    // Decodes in place: piece is the number of bytes for the client now at the start of read_buf,
    // used the number of raw bytes consumed, ended whether the last chunk and its trailers were
    // seen. For the 12 bytes "2\r\nok\r\n0\r\n\r\n" an HTTP/2 client gives piece 2 and used 12, as
    // only "ok" is passed on.
    if (rproxy_decode_chunked(x, h2, &piece, &used, &ended) < 0) {
      // The head has already been handed over at this point, so a 502 is no longer possible. The
      // marker makes the break visible in the compared text, and reuse keeps its default of false.
      r.client += "<broken>";
      return r;
    }
    r.client.append(x->read_buf, static_cast<size_t>(piece));
    // Bytes left after the last chunk would be taken for the start of the next response, and a
    // body without its last chunk is still under way; either keeps the connection from being
    // reused.
    complete = ended && used == static_cast<int>(rest.size());
  } else if ((f & RPH_CONTENT_LENGTH) != 0) {
    r.framing = LENGTH;
    r.client += rest.substr(0, static_cast<size_t>(x->header_content_length));
    // Must be equal, not merely enough: fewer bytes mean the body is unfinished, more mean stray
    // bytes that belong to no response. The substr above keeps such a surplus from the client.
    complete = static_cast<int64_t>(rest.size()) == x->header_content_length;
  } else if ((f & RPH_BY_CLOSE) != 0) {
    r.framing = CLOSE;
    r.client += rest;
  } else {
    EXPECT_NE(f & RPH_NO_BODY, 0) << "one framing is always chosen: " << bytes;
    // A response without a body must have nothing behind its head. The "xx" after the 304 makes
    // this false, so that connection is not reused although the client's copy is correct.
    complete = rest.empty();
  }
  // Both halves matter. "Connection: Close" with a full two-byte body is complete but flagged,
  // while the 304 with stray bytes fails on completeness; the chunked 204 with nothing behind its
  // head is refused by the flag alone.
  r.reuse = (f & RPH_CLOSE) == 0 && complete;
  return r;
}

// Taking the array by reference keeps its size N, which counts the terminator, hence N - 1. Built
// from a plain pointer, the string would end at the first NUL and lose the very byte the row is
// about.
template <size_t N>
std::string with_nul(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

TEST(KivRproxyFraming, BackEndResponsesAsTheClientGetsThem) {
  // Each row is run as a GET from a client that did not ask for trailers; only the h2 column
  // varies the call. The odd blanks in "X-A:  1 " show how the head was treated: with a bare LF
  // left among its lines the value comes out trimmed as "X-A: 1", otherwise the blanks pass as
  // written.
  const struct {
    const char *why;
    std::string in;
    bool h2;
    bool bad;
    std::string client;
    int framing;
    bool reuse;
  } rows[] = {
      // Well-formed heads pass unchanged.
      {"plain length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", LENGTH, true},
      // Bare LF line ends are read, and written as CR LF: a client must not meet line ends
      // another reader on its way splits differently.
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", LENGTH, true},
      {"one bare LF among CR LF", "HTTP/1.1 200 OK\r\nX-A:  1 \nContent-Length: 2\r\n\r\nok", false, false,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok", LENGTH, true},
      {"bare LF before the empty line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nok", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", LENGTH, true},
      {"bare LF, interim", "HTTP/1.1 103 Early Hints\nLink: </a>\n\n", false, false,
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", NONE, true},
      // A line end that goes with a merged repeat leaves none behind: the head passes as written.
      {"bare LF on a merged Content-Type", "HTTP/1.1 200 OK\r\nX-A:  1 \r\nContent-Type: a\r\nContent-Type: b\nContent-Length: 2\r\n\r\nok",
       false, false, "HTTP/1.1 200 OK\r\nX-A:  1 \r\nContent-Type: a, b\r\nContent-Length: 2\r\n\r\nok", LENGTH, true},
      // Field names in any case.
      {"names in other cases", "HTTP/1.1 200 OK\r\ncONNECTION: close\r\ncontent-length: 40\r\nTRANSFER-ENCODING: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, false, "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", CHUNKED, false},
      {"obs-text in a value", "HTTP/1.1 200 OK\r\nX: caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n", false, false,
       "HTTP/1.1 200 OK\r\nX: caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n", LENGTH, true},
      // Header validation: refused, never relayed.
      {"bare CR injects a field", "HTTP/1.1 200 OK\r\nX: a\rSet-Cookie: s=1\r\nContent-Length: 0\r\n\r\n", false, true, "",
       NONE, false},
      {"NUL in a value", with_nul("HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 0\r\n\r\n"), false, true, "", NONE,
       false},
      {"control byte in the status line", "HTTP/1.1 200 O\x01K\r\nContent-Length: 0\r\n\r\n", false, true, "", NONE, false},
      {"bare CR in the status line", "HTTP/1.1 200 O\rK\r\nContent-Length: 0\r\n\r\n", false, true, "", NONE, false},
      {"space in a field name", "HTTP/1.1 200 OK\r\nX Y: 1\r\nContent-Length: 0\r\n\r\n", false, true, "", NONE, false},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", false, true, "", NONE, false},
      {"obs-fold", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n", false, true, "", NONE, false},
      {"status of two digits", "HTTP/1.1 99 Odd\r\nContent-Length: 0\r\n\r\n", false, true, "", NONE, false},
      // A status outside the classes HTTP defines is a bad gateway, to either protocol.
      {"status 600", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", false, true, "", NONE, false},
      {"status 600 to HTTP/2", "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", true, true, "", NONE, false},
      {"status 999", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", false, true, "", NONE, false},
      {"status 599 is relayed", "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n", false, false,
       "HTTP/1.1 599 Odd\r\nContent-Length: 0\r\n\r\n", LENGTH, true},
      {"no status line", "\r\n\r\n", false, true, "", NONE, false},
      // Framing.
      {"final chunked wins over the length", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       false, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", CHUNKED, true},
      {"chunked to HTTP/2: data only, no framing fields", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       true, false, "HTTP/1.1 200 OK\r\n\r\nok", CHUNKED, true},
      {"final coding not chunked: until the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\nzz",
       false, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nConnection: close\r\n\r\nzz", CLOSE, false},
      {"no framing: until the close", "HTTP/1.1 200 OK\r\n\r\nall", false, false,
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall", CLOSE, false},
      {"two equal lengths are one", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", LENGTH, true},
      {"an equal list is one", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nok", LENGTH, true},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false, true, "", NONE, false},
      {"a different list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nok", false, true, "", NONE, false},
      {"a blank inside the length", "HTTP/1.1 200 OK\r\nContent-Length: 2 40\r\n\r\nok", false, true, "", NONE, false},
      {"a negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, true, "", NONE, false},
      {"a signed length", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", false, true, "", NONE, false},
      {"a huge length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n", false, true, "", NONE, false},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false, true, "", NONE, false},
      {"an empty transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: \r\n\r\n", false, true, "", NONE, false},
      // Responses without a body end at their head.
      {"204 with a length and a body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false, false,
       "HTTP/1.1 204 No Content\r\n\r\n", NONE, false},
      {"204 chunked", "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", false, false,
       "HTTP/1.1 204 No Content\r\n\r\n", NONE, false},
      {"304 keeps its length, ends at the head", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, false,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", NONE, true},
      {"304 followed by stray bytes", "HTTP/1.1 304 Not Modified\r\n\r\nxx", false, false,
       "HTTP/1.1 304 Not Modified\r\n\r\n", NONE, false},
      {"100 with body fields", "HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n", false, false,
       "HTTP/1.1 100 Continue\r\n\r\n", NONE, true},
      // Fields of this hop are left out.
      {"hop-by-hop fields", "HTTP/1.1 200 OK\r\nConnection: keep-alive, X-Hop\r\nKeep-Alive: timeout=5\r\nX-Hop: 1\r\n"
                            "Proxy-Connection: keep-alive\r\nTE: trailers\r\nTrailer: X-T\r\nUpgrade: h2c\r\nX-End: 1\r\n"
                            "Content-Length: 2\r\n\r\nok",
       false, false, "HTTP/1.1 200 OK\r\nX-End: 1\r\nContent-Length: 2\r\n\r\nok", LENGTH, true},
      {"Connection cannot take the framing away", "HTTP/1.1 200 OK\r\nConnection: Content-Length\r\nContent-Length: 2\r\n\r\nok",
       false, false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", LENGTH, true},
      {"close in any case", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", LENGTH, false},
      {"close inside a list", "HTTP/1.1 200 OK\r\nConnection: keep-alive, CLOSE\r\nContent-Length: 2\r\n\r\nok", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", LENGTH, false},
      // Chunk extensions are dropped; trailers only to a client that asked for them (below).
      {"extension and odd sizes", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=\"v\"\r\nabc\r\n1 ; x\r\nd\r\n0;last\r\n\r\n",
       false, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n", CHUNKED, true},
      {"trailer not asked for", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 9\r\n\r\n",
       false, false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", CHUNKED, true},
      {"trailer to HTTP/2", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 9\r\n\r\n", true, false,
       "HTTP/1.1 200 OK\r\n\r\nok", CHUNKED, true},
      {"folded trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX: 9\r\n y\r\n\r\n", false, false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n<broken>", CHUNKED, false},
  };
  for (const auto &r : rows) {
    const Relayed got = relay(r.in, r.h2);
    EXPECT_EQ(got.bad_gateway, r.bad) << r.why;
    // For a refused head the remaining columns of the row are placeholders and are not compared.
    if (r.bad) continue;
    EXPECT_EQ(got.client, r.client) << r.why;
    EXPECT_EQ(got.framing, r.framing) << r.why;
    EXPECT_EQ(got.reuse, r.reuse) << r.why;
  }
}

// A HEAD answer keeps the framing fields a GET would have had, yet nothing follows its head.
TEST(KivRproxyFraming, AnswerToHeadEndsAtItsHead) {
  const Relayed chunked = relay("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, OV_METHOD_HEAD);
  EXPECT_EQ(chunked.client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(chunked.framing, NONE);
  EXPECT_TRUE(chunked.reuse);
  const Relayed length = relay("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", false, OV_METHOD_HEAD);
  EXPECT_EQ(length.client, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  // This also proves the framing: had the length been taken as that of a body, relay would compare
  // 0 bytes received with 100 and report the connection as not reusable.
  EXPECT_TRUE(length.reuse);
}

TEST(KivRproxyFraming, TrailersReachAClientThatAskedForThem) {
  // The extension on the first chunk must still disappear when trailers are passed on, so both
  // rules are checked in one body.
  const std::string in = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\nok\r\n0\r\nX-Sum: 9\r\nX-B: b\r\n\r\n";
  const Relayed got = relay(in, false, OV_METHOD_GET, true);
  EXPECT_EQ(got.client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Sum: 9\r\nX-B: b\r\n\r\n");
  EXPECT_TRUE(got.reuse);
}

// The bound on fields holds whether the parse takes the lines the check found or, for a head of
// more lines than the check records, finds them itself; repeats of Content-Type merged into the
// first do not count against it.
TEST(KivRproxyFraming, FieldBoundAcrossLongHeads) {
  // Builds a head with others + content_types + 1 lines of fields, the last being Content-Length.
  // The X- names are numbered so that no two are alike and each counts as a field of its own.
  auto head = [](int others, int content_types) {
    std::string h = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < others; i++) h += "X-" + std::to_string(i) + ": 1\r\n";
    for (int i = 0; i < content_types; i++) h += "Content-Type: t\r\n";
    return h + "Content-Length: 2\r\n\r\nok";
  };
  std::string merged = "Content-Type: t";
  // Starts at 1 because the first value is already in the string. The 290 has to match the
  // content_types of the last row.
  for (int i = 1; i < 290; i++) merged += ", t";
  // The fields that count are others, plus one for Content-Length, plus one if there is any
  // Content-Type. So RPROXY_MAX_FIELDS - 1 others land exactly on the bound, and 10 others with
  // 290 repeats make 301 lines but only 12 fields.
  const struct {
    const char *why;
    int others, content_types;
    bool bad;
  } rows[] = {
      {"at the bound", RPROXY_MAX_FIELDS - 1, 0, false},
      {"one past it", RPROXY_MAX_FIELDS, 0, true},
      {"more lines than the check records", 300, 0, true},
      {"many lines merged into one field", 10, 290, false},
  };
  for (const auto &r : rows) {
    const std::string in = head(r.others, r.content_types);
    const Relayed got = relay(in);
    EXPECT_EQ(got.bad_gateway, r.bad) << r.why;
    if (r.bad) continue;
    const std::string want_fields = r.content_types > 0 ? merged + "\r\n" : "";
    std::string want = head(r.others, 0);
    // The merged field stands where its first repeat stood, after the X- fields and before
    // Content-Length, so the expected text is a head without Content-Type with the field put in at
    // that place.
    want.insert(want.find("Content-Length"), want_fields);
    EXPECT_EQ(got.client, want) << r.why;
    EXPECT_EQ(got.framing, LENGTH) << r.why;
  }
}

TEST(KivRproxyFraming, HeadFaultsByLine) {
  // The texts are compared in full, so rewording a message of rproxy_head_fault means changing it
  // here too. In the inputs, a letter straight after an escape such as \x01 must not be a hex
  // digit, or the compiler would take it into the escape; that is why "k" and "q" follow.
  const struct {
    std::string head;
    const char *fault;  // null: well formed
  } rows[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nA: b\tc\r\n\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nA:\r\n\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", "no empty line"},
      {"HTTP/1.1 200 OK\r\nA: b", "a line without its end"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nX", "bytes after the empty line"},
      {"HTTP/1.1 200 OK\r\nA: \x7f\r\n\r\n", "a control byte"},
      {"HTTP/1.1 200 OK\r\n: b\r\n\r\n", "an empty field name"},
      {"HTTP/1.1 200 OK\r\nA\t: b\r\n\r\n", "a blank in or after a field name"},
      {"HTTP/1.1 200 OK\r\nA(b): c\r\n\r\n", "a field name that is not a token"},
      {"HTTP/1.1 200 OK\r\nAbc\r\n\r\n", "a line without a colon"},
      {"HTTP/1.1 200 OK\r\n\tA: b\r\n\r\n", "a folded line"},
      {"HTTP/1.1 200 OK\r\r\n\r\n", "a bare CR"},
      // Past the first word of a line, where the scan goes eight bytes at a time.
      {"HTTP/1.1 200 OK\r\nX-Long-Name: abcdefghij\x01klm\r\n\r\n", "a control byte"},
      {"HTTP/1.1 200 OK\r\nX-Long-Name: abcdefghijklmnop\rq\r\n\r\n", "a bare CR"},
      {"HTTP/1.1 200 OK\r\nX-Long-Name: abcdefghijklmnopq\x7f\r\n\r\n", "a control byte"},
      {"HTTP/1.1 200 OK\r\nX-Long-Name: abcdefgh\tijklmnopq\r\n\r\n", nullptr},
      // In the last bytes after the whole words: a tab passes, a control byte does not.
      {"HTTP/1.1 200 OK\r\nX-Long-Name: abcdefghijklmnopq\t\r\n\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nX-Long-Name: abcdefghijklmno\x01q\r\n\r\n", "a control byte"},
      {"HTTP/1.1 200 OK\r\nX-Long-Name: abcdefghijklmnopqr\x1f\r\n\r\n", "a control byte"},
  };
  for (const auto &r : rows) {
    const char *got = rproxy_head_fault(r.head.data(), static_cast<int>(r.head.size()));
    if (r.fault == nullptr) {
      EXPECT_EQ(got, nullptr) << r.head;
    } else {
      // A null result is replaced by a text that no row expects, so a fault that goes unnoticed
      // fails as an ordinary mismatch.
      EXPECT_STREQ(got != nullptr ? got : "(none)", r.fault) << r.head;
    }
  }
}

// All heads go through one context, as they would on one upstream connection, because the number
// of interim responses is carried in it from head to head.
TEST(KivRproxyFraming, InterimResponsesUpToTheLimitThenTheFinalOne) {
  Exchange e(OV_METHOD_GET);
  reverse_proxy_context *x = e.x;
  auto parse = [&](const std::string &h) {
    // Clears what belongs to a single head so that the next one is checked from its start. The
    // record of interim responses is deliberately not touched; clearing it here would make the
    // limit unreachable.
    x->header_state = x->header_len = x->header_flags = x->header_field_num = 0;
    std::memcpy(x->read_buf, h.data(), h.size());
    x->read_buf_len = static_cast<int>(h.size());
    EXPECT_EQ(rproxy_check_response_header_state(x), 1);
    return rproxy_parse_response_header(x, false, "GET / HTTP/1.1");
  };
  EXPECT_EQ(parse("HTTP/1.1 100 Continue\r\n\r\n"), 0);
  EXPECT_EQ(parse("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"), 0) << "a 103 after a 100";
  // Holds the status of the latest interim response and goes back to 0 with a final one, which is
  // how the two kinds are told apart after parsing.
  EXPECT_EQ(x->response_1xx, 103);
  EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), 0);
  EXPECT_EQ(x->response_1xx, 0);
  // The 100 and the 103 above were the first two, so counting from 2 brings the accepted total to
  // RPROXY_MAX_INTERIM, and the next one is refused. The 200 in between does not start the count
  // again.
  for (int k = 2; k < RPROXY_MAX_INTERIM; k++) EXPECT_EQ(parse("HTTP/1.1 102 Processing\r\n\r\n"), 0) << k;
  EXPECT_EQ(parse("HTTP/1.1 102 Processing\r\n\r\n"), -1) << "a back end that never ends its interim responses";
}

}  // namespace
