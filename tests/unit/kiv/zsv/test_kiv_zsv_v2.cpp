// OZP version 2: number tables, frame types, attribute decoding with its bounds, the answers the
// handler builds and the request frame.
#include <sys/socket.h>
#include <unistd.h>

#include "zsv_fixture.h"

namespace zsvtest {
namespace {

// A record holding one frame as the reader keeps it: native header, frame header with its
// length in host order, body.
struct Frame {
  // Owns the record. hp() and f() point into it, so it must not be resized while such a pointer is
  // in use.
  std::vector<char> buf;
  header_t *hp() { return reinterpret_cast<header_t *>(buf.data()); }
  ozpv2_header *f() { return ozp2_frame(hp()); }
  // The 64 spare zero bytes count in asize but not in svci.len. With a 4-byte body, asize is 12 +
  // 4 + 64 = 80 and svci.len is 12 + 4 = 16.
  Frame(int bodytype, const std::string &body) : buf(OVMSG_HDR_SIZE + OZP2_HDR_SIZE + body.size() + 64, '\0') {
    hp()->asize = static_cast<int>(buf.size()) - OVMSG_HDR_SIZE;
    f()->magic[0] = 0x16;
    f()->magic[1] = 0x2E;
    f()->version = 2;
    f()->bodytype = static_cast<uint8_t>(bodytype);
    f()->msg = static_cast<uint32_t>(body.size());
    memcpy(f() + 1, body.data(), body.size());
    hp()->svci.len = OZP2_HDR_SIZE + static_cast<int>(body.size());
  }
  // get_ozpv2_attrs with the whole frame buffered.
  int attrs(int *out) {
    *out = OZP2_HDR_SIZE + static_cast<int>(f()->msg);
    // The last argument works both ways: it goes in as the number of buffered bytes, frame header
    // included, and comes back as the size of the attribute block in front of the data.
    return get_ozpv2_attrs(hp(), f(), static_cast<int>(f()->msg), out);
  }
};

// Writes the low n bytes of v, most significant first: be(40, 2) gives 00 28. Higher bytes are
// dropped.
std::string be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
// A number carries no length, because its type implies the width: types 1, 2, 3 and 4 go with 1,
// 2, 4 and 8 bytes.
std::string attr_num(int id, int type, uint64_t v, int n) { return std::string{char(id), char(type)} + be(v, n); }
// Type 0 is a string with a two-byte length: id 4 with "eng-1" becomes 04 00 00 05 and the five
// letters.
std::string attr_str(int id, const std::string &v) { return std::string{char(id), 0} + be(v.size(), 2) + v; }
// The count is the caller's word and is not checked against attrs, which lets the tests build
// lists that lie about it.
std::string list(int count, const std::string &attrs) { return be(static_cast<uint64_t>(count), 2) + attrs; }
// The length covers the count and the attributes but not its own two bytes.
std::string block(const std::string &l) { return be(l.size(), 2) + l; }

// A method number is the bit position plus one up to bit 26: 0x2000 is bit 13 and gives 14. Bit 27
// has no number, so bit 28 gives 28. Zero and a value with two bits set, 0x3, give 0.
TEST(ZsvV2Tables, MethodVersionAndHeaderNumbers) {
  const struct {
    int method, no;
  } methods[] = {{OV_METHOD_GET, 1}, {OV_METHOD_POST, 2}, {OV_METHOD_HEAD, 3}, {0x2000, 14}, {0x4000000, 27},
                 {0x8000000, 0},     {0x10000000, 28},   {0x3, 0},          {0, 0}};
  for (const auto &m : methods) EXPECT_EQ(get_ozpv2_method_no(m.method), m.no) << std::hex << m.method;
  const struct {
    int proto, no;
  } versions[] = {{HTTP_PROTO_09, 1}, {HTTP_PROTO_10, 2}, {HTTP_PROTO_11, 3}, {HTTP_PROTO_20, 3}, {0x30000, 0}};
  for (const auto &v : versions) EXPECT_EQ(get_ozpv2_httpversion_no(v.proto), v.no);
  const int slots[] = {10, 7, 9, 23, 30, 14, 1, 4, 2, 11, 16, 18, 15, 17, 29};
  for (int s = 0; s < 15; s++) EXPECT_EQ(get_ozpv2_reqshdr_no(s), slots[s]) << "slot " << s;
  // One past the last slot gives -1, unlike the name lookup below, where an unlisted name gives 0.
  EXPECT_EQ(get_ozpv2_reqshdr_no(15), -1);
  const struct {
    const char *name;
    int no;
  } names[] = {{"accept-encoding", 3}, {"Cookie2", 12}, {"Origin", 19}, {"Sec-WebSocket-Key", 25},
               {"OZP-SSL-SESSION-ID", 34}, {"X-Foo", 0}, {"Host", 0}, {"User-Agent", 0}, {"Accept", 0}};
  for (const auto &n : names) EXPECT_EQ(get_ozpv2_reqdhdr_no(n.name), n.no) << n.name;
}

TEST(ZsvV2Tables, BodyTypesGiveNativeMessages) {
  const struct {
    int bodytype;
    uint32_t msg;
    int msgtype;
  } cases[] = {
      {0x00, 7u << 24, SUSPEND},           {0x00, 10u << 24, RESUME},         {0x00, 2u << 24, UNREGISTER},
      {0x01, 10, REGISTER},                {0x03, 0, 1203},                   {0x08, 5, HTTP_REPLY_PART},
      {0x88, 5, HTTP_REPLY_LAST},          {0xC8, 5, 2301},                   {0x49, 5, 2301},
      {0x0a, 5, WEBSOCKET_DATA},           {0x0b, 5, WEBSOCKET_REPLY},        {0x0c, 5, WEBSOCKET_PUSH},
      {0x0d, 5, WEBSOCKET_CLOSE},          {0x0f, 5, WEBSOCKET_DATA},         {0x0e, 5, -1},
  };
  for (const auto &c : cases) {
    // Built anew for each case, because the call may change msg.
    ozpv2_header f{{0x16, 0x2E}, 2, static_cast<uint8_t>(c.bodytype), c.msg, 0};
    EXPECT_EQ(get_ozpv2_msgtype(&f), c.msgtype) << std::hex << c.bodytype;
    // A control frame keeps its code in the top byte of msg, as in 7u << 24. Once the code is
    // read, msg must become 0, or it would be taken for a huge body length.
    if ((c.bodytype & 0xf) == 0) {
      EXPECT_EQ(f.msg, 0u) << "a control frame has no body";
    }
  }
}

TEST(ZsvV2Attrs, ReplyAttributesFillTheNativeHeader) {
  // The braces in std::string{0, 0} make a string of two zero bytes, id 0 and type 0. This
  // attribute has two strings, name and value, and a decoder that skipped only one would misread
  // id 10 behind it.
  const std::string l = list(8, attr_num(1, 3, 0x01020304, 4) + attr_num(2, 3, 9, 4) + attr_num(3, 2, 200, 2) +
                                    attr_num(4, 4, 0x100000005ull, 8) + attr_num(5, 1, 1, 1) + attr_num(8, 3, 17, 4) +
                                    std::string{0, 0} + be(1, 2) + "n" + be(2, 2) + "vv" +  // id 0: name/value
                                    attr_num(10, 3, 33, 4));
  Frame fr(0x08, block(l) + "HTTP/1.1 200 OK\r\n\r\nbody");
  int out = 0;
  ASSERT_EQ(fr.attrs(&out), OZP2_ATTRS_DONE);
  // The block's two length bytes plus the list, which is the offset of "HTTP/1.1" in the body.
  EXPECT_EQ(out, static_cast<int>(l.size()) + 2);
  header_t *h = fr.hp();
  EXPECT_EQ(h->msgtype, HTTP_REPLY_PART);
  EXPECT_EQ(h->clid, 0x01020304);
  EXPECT_EQ(h->seqno, 9);
  EXPECT_EQ(h->rcode, 200);
  // The 64-bit length 0x100000005 is split: the low word 5 goes to clen and the high word 1 to
  // txclii.
  EXPECT_EQ(h->clen, 5);
  EXPECT_EQ(h->txclii, 1);
  EXPECT_EQ(h->svci.flags & 0x20002, 0x20002);
  EXPECT_EQ(h->xid.bqualno, 17);
  EXPECT_EQ(h->xid.seqno, 33);
}

TEST(ZsvV2Attrs, AttributesThatRunPastTheirPartCloseTheLink) {
  // The limit is the part an attribute lies in, not the body. In the cut number case the block
  // ends after 2 of the 4 value bytes, and the "xx" behind it must not fill the gap. The last two
  // cases are valid: an empty block, and a type whose body is data from its first byte.
  const struct {
    const char *what;
    int bodytype;
    std::string body;
    int result;
  } cases[] = {
      {"block longer than the body", 0x08, be(40, 2) + list(1, attr_num(1, 3, 1, 4)), OZP2_ATTRS_BAD},
      {"string past the block", 0x08, block(list(1, std::string{42, 0} + be(50, 2) + "abc")) + "data", OZP2_ATTRS_BAD},
      {"count larger than the list", 0x08, block(list(3, attr_num(1, 3, 1, 4))) + "data", OZP2_ATTRS_BAD},
      {"number cut by the block end", 0x08, block(list(1, attr_num(1, 3, 1, 4)).substr(0, 6)) + "xx", OZP2_ATTRS_BAD},
      {"unknown value type", 0x08, block(list(1, std::string{42, 9, 1})) + "data", OZP2_ATTRS_BAD},
      {"block on a request type", 0x04, block(list(1, attr_num(1, 3, 1, 4))), OZP2_ATTRS_BAD},
      {"registration list past its body", 0x01, list(2, attr_str(3, "alpha")), OZP2_ATTRS_BAD},
      {"WebSocket list past its body", 0x0a, list(1, std::string{1, 3, 0, 0}), OZP2_ATTRS_BAD},
      {"empty block", 0x08, be(0, 2) + "HTTP", OZP2_ATTRS_DONE},
      {"data only", 0x09, "abc", OZP2_ATTRS_DONE},
  };
  for (const auto &c : cases) {
    Frame fr(c.bodytype, c.body);
    int out = 0;
    EXPECT_EQ(fr.attrs(&out), c.result) << c.what;
  }
}

TEST(ZsvV2Attrs, AnIncompleteBlockWaits) {
  // The list takes 2 + 6 = 8 bytes and the block 10, so the body is 11 bytes long.
  const std::string body = block(list(1, attr_num(1, 3, 7, 4))) + "x";
  Frame fr(0x08, body);
  int in = OZP2_HDR_SIZE + 4;  // only part of the block buffered
  // Only 4 of the block's 10 bytes are buffered. The block does fit the stated body, so the answer
  // is to wait for more and not to close the link.
  EXPECT_EQ(get_ozpv2_attrs(fr.hp(), fr.f(), static_cast<int>(body.size()), &in), OZP2_ATTRS_MORE);
}

TEST(ZsvV2Attrs, RegistrationAttributesAndLookup) {
  // A process-wide variable that decoding sets. It is cleared before the call so the check means
  // something, and again afterwards so that other tests do not see it.
  _dynamic_routing_support = 0;
  const std::string l = list(9, attr_num(1, 2, 5, 2) + attr_str(3, "alpha") + attr_str(4, "eng-1") + attr_num(5, 3, 0, 4) +
                                    attr_str(7, "Engine One") + attr_num(8, 3, 6, 4) + attr_num(10, 3, 2, 4) +
                                    attr_num(11, 2, 1, 2) + attr_num(12, 3, 1, 4));
  // A registration body is the bare list: unlike a reply, it has no block length in front.
  Frame fr(0x01, l);
  int out = 0;
  ASSERT_EQ(fr.attrs(&out), OZP2_ATTRS_DONE);
  header_t *h = fr.hp();
  EXPECT_EQ(h->msgtype, REGISTER);
  EXPECT_EQ(h->svci.cd, 5);
  EXPECT_EQ(h->seqno, 6);
  EXPECT_EQ(h->xid.nkivno, 2);
  EXPECT_EQ(h->xid.bqualno, 1) << "a WebSocket-only connection";
  EXPECT_EQ(h->svci.flags & 0x1a60000, 0x1a60000);
  EXPECT_EQ(_dynamic_routing_support, 1);
  _dynamic_routing_support = 0;
  int len = 0;
  // Looks the attribute up by id and returns its text with a separate length. In the list the next
  // attribute follows the text directly, so the length and not a NUL ends it.
  const char *v = get_v2attrp_from_regmsg(h, 4, &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, static_cast<size_t>(len)), "eng-1");
  v = get_v2attrp_from_regmsg(h, 7, &len);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, static_cast<size_t>(len)), "Engine One");
  EXPECT_EQ(get_v2attrp_from_regmsg(h, 6, &len), nullptr);
  // The length tells a missing attribute from an empty one: -1 here, where an empty string would
  // have 0.
  EXPECT_EQ(len, -1);
}

TEST(ZsvV2Answers, RegistrationAnswersAre12And35Bytes) {
  // The answer is built over the registration in the same buffer, so the 40-byte body leaves room
  // for the longer answer of 35 bytes.
  Frame ok(0x01, std::string(40, '\0'));
  ok.hp()->svci.cd = 3;
  ok.hp()->rcode = 1;
  ok.f()->reserved = 0xaabbccdd;
  make_ozpv2_regres_msg(ok.hp(), 0);
  const std::string a(reinterpret_cast<char *>(ok.f()), static_cast<size_t>(ok.hp()->svci.len));
  EXPECT_EQ(ok.hp()->msgtype, 1101);
  // The body is 2 bytes of count, 4 for attribute 1 and 6 for attribute 5, together 12. The length
  // is sent most significant byte first, while reserved goes back in the byte order it has in
  // memory.
  EXPECT_EQ(a, std::string("\x16\x2e\x02\x01", 4) + be(12, 4) + std::string("\xdd\xcc\xbb\xaa", 4) + list(2, attr_num(1, 2, 3, 2) + attr_num(5, 3, 1, 4)))
      << "the engine's own header bytes and reserved stay";
  Frame no(0x01, std::string(40, '\0'));
  make_ozpv2_regres_msg(no.hp(), 101);
  const std::string r(reinterpret_cast<char *>(no.f()) + OZP2_HDR_SIZE, static_cast<size_t>(no.hp()->svci.len - OZP2_HDR_SIZE));
  EXPECT_EQ(no.hp()->msgtype, 2101);
  // 2 bytes of count, 4 of attribute head and 29 of text.
  EXPECT_EQ(r.size(), 35u);
  EXPECT_EQ(r, list(1, attr_str(6, "Invalid registration message.")));
}

TEST(ZsvV2Answers, ControlAnswersAndHeaderOnlyFrames) {
  const struct {
    int msgtype, error, code;
  } cases[] = {{SUSPEND, 0, 8}, {SUSPEND, 1, 9}, {UNREGISTER, 0, 5}, {UNREGISTER, 1, 6}, {RESUME, 0, 0}};
  for (const auto &c : cases) {
    Frame fr(0x00, "");
    fr.hp()->msgtype = c.msgtype;
    ASSERT_NE(make_ozpv2_ctrlres_msg(fr.hp(), c.error), nullptr);
    // Bytes 0 to 3 are magic, version and body type, 4 to 7 are msg and 8 to 11 are reserved.
    const auto *b = reinterpret_cast<const unsigned char *>(fr.f());
    EXPECT_EQ(fr.hp()->svci.len, 12);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(b[4], c.code) << c.msgtype << "/" << c.error << ": the code is the first byte of msg";
  }
  Frame none(0x00, "");
  // With no room stated behind the native header, the answer must be refused and not written.
  none.hp()->asize = 0;
  EXPECT_EQ(make_ozpv2_ctrlres_msg(none.hp(), 0), nullptr);
  for (int t : {NPING, CLIENT_CLOSED}) {
    header_t *h = make_ozpv2_hdr_msg(t);
    ASSERT_NE(h, nullptr);
    const auto *b = reinterpret_cast<const unsigned char *>(h + 1);
    EXPECT_EQ(h->svci.len, 12);
    EXPECT_EQ(h->type, TPROC_GST);
    EXPECT_EQ(b[3], t == NPING ? 2 : 0);
    EXPECT_EQ(b[4], t == NPING ? 0 : 3);
    // The message is newly allocated and belongs to the caller.
    OVMEM_FREE(h);
  }
}

TEST(ZsvV2Answers, DownCarriesItsFlagLeastSignificantByteFirst) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(send_v2nmsg_nodata(sv[0], DOWN, 0, 0, 1, -1), 1);
  unsigned char b[16] = {};
  // Asks for 16 bytes and expects 12, so anything sent after the frame header would fail the test.
  ASSERT_EQ(read(sv[1], b, sizeof b), 12);
  // Byte 4 is the control code and byte 8 the flag. Sent most significant byte first, the flag
  // would be in byte 11.
  const unsigned char want[12] = {0x16, 0x2e, 0x02, 0x00, 0x01, 0, 0, 0, 0x01, 0, 0, 0};
  EXPECT_EQ(memcmp(b, want, 12), 0);
  close(sv[0]);
  close(sv[1]);
}

class V2 : public Convert {};

TEST_F(V2, GetMatchesTheGoldenFrame) {
  Request r(OV_METHOD_GET, "/app/hello", "a=1");
  golden_request(r);
  header_t *out = transform_to_ozpv2_format(client.get(), r.hp);
  ASSERT_NE(out, nullptr);
  const std::string frame(reinterpret_cast<char *>(out + 1), static_cast<size_t>(out->svci.len));
  EXPECT_EQ(frame, golden_hex("zsv_v2_get.hex"));
  OVMEM_FREE(out);
}

TEST_F(V2, BodyLengthAttributeAndTheLastBit) {
  const struct {
    const char *what;
    int cli_flags;
    bool attr11, last;
  } cases[] = {
      {"whole body", 0, true, true},
      {"chunked body", 0x10, false, true},
      {"body still arriving", 0x100, true, false},
      {"body complete", 0x300, true, true},
  };
  for (const auto &c : cases) {
    Request r(OV_METHOD_POST, "/app/x");
    r.body("abc");
    // The client outlives the rounds, so its flags are assigned, not ORed, and cleared after the
    // loop.
    client->flags = c.cli_flags;
    header_t *out = transform_to_ozpv2_format(client.get(), r.hp);
    ASSERT_NE(out, nullptr) << c.what;
    const std::string f(reinterpret_cast<char *>(out + 1), static_cast<size_t>(out->svci.len));
    // The top bit of the body type says that no more body follows. With 0x100 alone it stays clear
    // although the length is already stated; 0x300 adds the bit 0x200 and sets it.
    EXPECT_EQ((f[3] & 0x80) != 0, c.last) << c.what;
    // Searches for the whole encoded attribute, 0b 04 and the length 3 in eight bytes, so a stray
    // 3 elsewhere does not count.
    EXPECT_EQ(f.find(attr_num(11, 4, 3, 8)) != std::string::npos, c.attr11) << c.what;
    EXPECT_EQ(f.substr(f.size() - 3), "abc") << c.what;
    OVMEM_FREE(out);
  }
  client->flags = 0;
}

TEST_F(V2, UserAttributeOnlyAfterTheHandlerCheckedTheCredentials) {
  for (bool verified : {false, true}) {
    Request r(OV_METHOD_GET, "/app/x");
    r.uri(KIVP_URI_AUTH_SCHEME, "basic");
    r.uri(KIVP_URI_USER, "alice");
    if (verified) r.hp->svci.flags |= KIVP_RQ_AUTH_DONE;
    header_t *out = transform_to_ozpv2_format(client.get(), r.hp);
    ASSERT_NE(out, nullptr);
    const std::string f(reinterpret_cast<char *>(out + 1), static_cast<size_t>(out->svci.len));
    EXPECT_NE(f.find(attr_str(9, "basic")), std::string::npos);
    // Only the encoded attribute is looked for, 0a 00 00 05 and then "alice". Id 9, the scheme, is
    // sent in both rounds.
    EXPECT_EQ(f.find(attr_str(10, "alice")) != std::string::npos, verified);
    OVMEM_FREE(out);
  }
}

}  // namespace
}  // namespace zsvtest
