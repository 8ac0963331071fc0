// Message header: making headers and messages, node byte order, process kinds, the reply rule.
#include "ovmsg.h"

#include <gtest/gtest.h>

#include <cstring>

#include "ovmem.h"
#include "ovipc_register.h"  // registration record: its layout asserts compile here

namespace {

// Restores the process-wide byte-order switch after each test.
class OvmsgTest : public ::testing::Test {
 protected:
  // _endian selects what the header converters do: the tests show 0 and 2 swapping the numeric
  // fields, and 1 leaving the bytes as they are.
  void SetUp() override { saved_endian_ = _endian; }
  void TearDown() override { _endian = saved_endian_; }
  int saved_endian_ = 0;
};

// A header with a distinct value in every numeric field and text with bytes after the NUL.
header_t sample_header() {
  header_t h;
  // Clearing the whole header gives every byte a known value, which the memcmp checks of complete
  // headers rely on.
  std::memset(&h, 0, sizeof h);
  h.magic = OV_MAGIC;
  h.seqno = 0x01020304;
  h.type = TPROC_KIV;
  h.asize = 0x11121314;
  h.msgtype = HTTP_REQUEST;
  h.rcode = -2;
  h.clid = 0x21222324;
  h.etc = 0x31323334;
  h.clen = 0x41424344;
  h.txclii = 0x51525354;
  h.xid.nkivno = 0x61626364;
  h.xid.seqno = 0x71727374;
  h.xid.bqualno = 0x0a0b0c0d;
  // The 16 bytes are 3 letters, a NUL, 11 more characters and the literal's own closing NUL. A
  // bytewise copy keeps the part behind the first NUL and a string copy loses it, so the tests can
  // tell the two apart.
  std::memcpy(h.subtype, "sub\0tail-bytes!", 16);
  std::memcpy(h.svci.name, "svc\0XYZ-after-0", 16);
  h.svci.len = 0x1a1b1c1d;
  h.svci.flags = 0x2a2b2c2d;
  h.svci.cd = 0x3a3b3c3d;
  return h;
}

// The 16 numeric fields by name, so that a failure says which one.
struct NumericField {
  const char *name;
  // Exactly one of the three member pointers is set in each row, because a pointer to a member of
  // header_t cannot name a field inside xid or svci.
  int32_t header_t::*direct;
  int32_t xid1_s::*in_xid;
  int32_t hsvcinfo::*in_svci;
};
const NumericField kFields[16] = {
    {"magic", &header_t::magic, nullptr, nullptr},     {"seqno", &header_t::seqno, nullptr, nullptr},
    {"type", &header_t::type, nullptr, nullptr},       {"asize", &header_t::asize, nullptr, nullptr},
    {"msgtype", &header_t::msgtype, nullptr, nullptr}, {"rcode", &header_t::rcode, nullptr, nullptr},
    {"clid", &header_t::clid, nullptr, nullptr},       {"etc", &header_t::etc, nullptr, nullptr},
    {"clen", &header_t::clen, nullptr, nullptr},       {"txclii", &header_t::txclii, nullptr, nullptr},
    {"xid.nkivno", nullptr, &xid1_s::nkivno, nullptr}, {"xid.seqno", nullptr, &xid1_s::seqno, nullptr},
    {"xid.bqualno", nullptr, &xid1_s::bqualno, nullptr}, {"svci.len", nullptr, nullptr, &hsvcinfo::len},
    {"svci.flags", nullptr, nullptr, &hsvcinfo::flags}, {"svci.cd", nullptr, nullptr, &hsvcinfo::cd},
};
int32_t field(const header_t &h, const NumericField &f) {
  // A pointer to the first member still counts as set, since a null member pointer differs from
  // that of any real member. The last return has no test of its own and relies on in_svci being
  // set.
  if (f.direct) return h.*f.direct;
  if (f.in_xid) return h.xid.*f.in_xid;
  return h.svci.*f.in_svci;
}
// Reverses the four bytes, so 0x01020304 becomes 0x04030201. The casts keep the swap itself in
// unsigned arithmetic.
int32_t swapped(int32_t v) { return (int32_t)__builtin_bswap32((uint32_t)v); }

TEST_F(OvmsgTest, HtonInPlaceSwapsExactlyTheSixteenNumericFieldsAndKeepsText) {
  _endian = 0;
  const header_t orig = sample_header();
  header_t h = orig;
  // Source and destination are the same header here, so each field must be read before it is
  // overwritten and the text must stay untouched.
  EXPECT_EQ(_ovhton_header(&h, &h), &h);
  for (const NumericField &f : kFields)
    EXPECT_EQ(field(h, f), swapped(field(orig, f))) << "field " << f.name << " not swapped";
  EXPECT_EQ(std::memcmp(h.subtype, orig.subtype, 16), 0) << "subtype changed by an in-place conversion";
  EXPECT_EQ(std::memcmp(h.svci.name, orig.svci.name, 16), 0) << "svci.name changed by an in-place conversion";
  // Every byte of the header belongs to a numeric field or a text field: nothing else may move.
  EXPECT_EQ(sizeof kFields / sizeof kFields[0] * 4 + 16 + 16, sizeof(header_t));
}

TEST_F(OvmsgTest, HtonThenNtohRoundTripsToTheSameBytes) {
  _endian = 0;
  header_t orig = sample_header();
  header_t wire;
  // The filler makes a field that the conversion forgets to write show up as 0x5a5a5a5a instead of
  // a harmless zero.
  std::memset(&wire, 0x5a, sizeof wire);
  _ovhton_header(&orig, &wire);
  EXPECT_EQ(wire.magic, swapped(OV_MAGIC)) << "magic travels in network order";
  header_t back;
  std::memset(&back, 0x5a, sizeof back);
  EXPECT_EQ(_ovntoh_header(&wire, &back), &back);
  for (const NumericField &f : kFields) EXPECT_EQ(field(back, f), field(orig, f)) << "field " << f.name;
  // Compared as strings only: converting into another header does not carry the bytes behind the
  // NUL. The in-place round trip below does keep them and can compare the whole header.
  EXPECT_STREQ(back.subtype, "sub");
  EXPECT_STREQ(back.svci.name, "svc");

  header_t twice = orig;
  _ovhton_header(&twice, &twice);
  _ovntoh_header(&twice, &twice);
  EXPECT_EQ(std::memcmp(&twice, &orig, sizeof orig), 0) << "converting twice in place must give the header back";
}

TEST_F(OvmsgTest, ConversionIntoAnotherHeaderCopiesTextAsAtMostFifteenCharacters) {
  _endian = 0;
  header_t src = sample_header();
  std::memcpy(src.svci.name, "ABCDEFGHIJKLMNOP", 16);  // 16 characters, no NUL
  std::memcpy(src.subtype, "abc\0junk-after!", 16);
  header_t dst;
  // A nonzero filler, so that padding bytes the conversion leaves unwritten would differ from the
  // expected NULs.
  std::memset(&dst, 0x7f, sizeof dst);
  _ovhton_header(&src, &dst);
  EXPECT_EQ(std::memcmp(dst.svci.name, "ABCDEFGHIJKLMNO\0", 16), 0) << "name must be cut to 15 characters and a NUL";
  // The initializer names three characters and the language fills the other 13 with zeros, which
  // is exactly the padding expected.
  const char expect_subtype[16] = {'a', 'b', 'c'};
  EXPECT_EQ(std::memcmp(dst.subtype, expect_subtype, 16), 0) << "subtype must be NUL-padded after its text";
}

TEST_F(OvmsgTest, NetworkOrderNodeCopiesDistinctHeadersByteForByteAndLeavesOneAlone) {
  _endian = 1;
  header_t orig = sample_header();
  header_t dst;
  std::memset(&dst, 0, sizeof dst);
  _ovhton_header(&orig, &dst);
  // With _endian 1 the whole header is copied, so the tail bytes survive, unlike in the swapping
  // case, where text is copied only up to its NUL.
  EXPECT_EQ(std::memcmp(&dst, &orig, sizeof orig), 0) << "copy must keep bytes after a NUL inside subtype";
  header_t same = orig;
  _ovntoh_header(&same, &same);
  EXPECT_EQ(std::memcmp(&same, &orig, sizeof orig), 0);
}

TEST_F(OvmsgTest, CheckNodeSelectsConversion) {
  EXPECT_EQ(_ovcheck_node(), 1);
  // The value 2 set by the check must lead to the same swapping as the 0 that other tests assign
  // by hand; the conversion below confirms it.
  EXPECT_EQ(_endian, 2);
  EXPECT_EQ(_node_type, 4);
  header_t h = sample_header();
  _ovhton_header(&h, &h);
  EXPECT_EQ(h.magic, swapped(OV_MAGIC)) << "a checked node of this platform converts";
}

TEST_F(OvmsgTest, InitHeaderClearsAllBytesAndMarksItAsGst) {
  header_t h;
  // Starting from all ones exposes any byte that the initialisation does not clear.
  std::memset(&h, 0xff, sizeof h);
  EXPECT_EQ(_ovinit_header(&h), 1);
  header_t expect;
  std::memset(&expect, 0, sizeof expect);
  // Written as plain numbers so that the values themselves are pinned, which a comparison with
  // named constants would not do.
  expect.magic = 9999;
  expect.type = 9;
  EXPECT_EQ(std::memcmp(&h, &expect, sizeof h), 0);
}

TEST_F(OvmsgTest, MadeMessageCarriesNumberAndErrorUntilTheSenderWritesItsKind) {
  header_t *hp = _ovheader_msg_make(ovmsg_reply_err(REGISTER), OVRC_SHUTTING_DOWN);
  ASSERT_NE(hp, nullptr);
  EXPECT_EQ(hp->magic, OV_MAGIC);
  EXPECT_EQ(hp->type, TPROC_GST);
  EXPECT_EQ(hp->msgtype, 2101);
  EXPECT_EQ(hp->rcode, 142);
  EXPECT_EQ(hp->svci.len, 0);
  EXPECT_EQ(hp->asize, 0);
  // The message belongs to the caller, who releases it with OVMEM_FREE.
  OVMEM_FREE(hp);
}

TEST_F(OvmsgTest, MadeMessageWithDataCopiesTheBodyBehindTheHeader) {
  struct Case {
    int size;
    const char *data;
  };
  // The size decides, not the pointer: with size 0 the text "ignored" is not taken as a body, and
  // a null pointer is accepted.
  const Case cases[] = {{0, nullptr}, {0, "ignored"}, {5, "hello"}, {1, "x"}};
  for (const Case &c : cases) {
    header_t *hp = _ovheader_msg_make_with_data(SYSLOG_TEXT, 7, c.size, c.data);
    ASSERT_NE(hp, nullptr) << "size " << c.size;
    EXPECT_EQ(hp->msgtype, 365);
    EXPECT_EQ(hp->rcode, 7);
    EXPECT_EQ(hp->type, TPROC_GST);
    EXPECT_EQ(hp->svci.len, c.size);
    if (c.size > 0) {
      // hp + 1 advances by one whole header, so it points at the first body byte. Header and body
      // share one block, and the single OVMEM_FREE below releases both.
      EXPECT_EQ(std::memcmp(hp + 1, c.data, c.size), 0) << "body of size " << c.size;
    }
    OVMEM_FREE(hp);
  }
}

TEST_F(OvmsgTest, MessageWithDataRefusesANegativeSizeOrMissingBody) {
  // With a header of 96 bytes, a size of -1 would ask for 95. A refusal returns null, so there is
  // nothing to free.
  EXPECT_EQ(_ovheader_msg_make_with_data(SYSLOG_TEXT, 0, -1, "x"), nullptr)
      << "a negative size would give a block shorter than the header";
  EXPECT_EQ(_ovheader_msg_make_with_data(SYSLOG_TEXT, 0, 4, nullptr), nullptr)
      << "a body of 4 bytes without data cannot be copied";
}

TEST(OvmsgKinds, NamesAreIndexedByKind) {
  struct Row {
    int kind;
    const char *name;
  };
  const Row rows[] = {{TPROC_MOX, "MOX"},   {TPROC_PYL, "PYL"},     {TPROC_KIV, "KIV"},
                      {TPROC_ZSV, "ZSV"},   {TPROC_SVR, "SVR"},     {TPROC_ADM, "ADM"},
                      {TPROC_BOOT, "BOOT"}, {TPROC_DOWN, "DOWN"},   {TPROC_CFL, "CFL"},
                      {TPROC_GST, "GST"},   {TPROC_RAC, "RAC"},     {TPROC_MKPW, "MKPW"},
                      {TPROC_UNCFL, "UNCFL"}, {TPROC_UNKNOWN, "UNKNOWN"}};
  // A new process kind raises TPROC_COUNT and stops the test here until it gets a row with its
  // name.
  ASSERT_EQ(sizeof rows / sizeof rows[0], (size_t)TPROC_COUNT);
  for (const Row &r : rows) EXPECT_STREQ(_ovtproc_name[r.kind], r.name) << "kind " << r.kind;
}

TEST(OvmsgCatalogue, ReplyNumbersFollowTheReplyRule) {
  struct Row {
    int reply;
    int expect;
  };
  // The left side is the number in use for a reply, the right side the one computed from its
  // request. HTTP_REPLY_LAST follows from HTTP_REQUEST_FD, not from HTTP_REQUEST as the ordinary
  // piece does. The error reply to HTTP_REQUEST is given as the bare number 2301.
  const Row rows[] = {
      {HTTP_REPLY, ovmsg_reply_ok(HTTP_REQUEST)},
      {HTTP_REPLY_PART, ovmsg_reply_piece(HTTP_REQUEST)},
      {HTTP_REPLY_LAST, ovmsg_reply_piece(HTTP_REQUEST_FD)},
      {WEBSOCKET_REPLY, ovmsg_reply_ok(WEBSOCKET_DATA)},
      {AUTO_SPRBOOT_CANCEL, ovmsg_reply_err(AUTO_SPRBOOT)},
      {AUTO_SPRDOWN_CANCEL, ovmsg_reply_err(AUTO_SPRDOWN)},
      {2301, ovmsg_reply_err(HTTP_REQUEST)},
  };
  for (const Row &r : rows) EXPECT_EQ(r.reply, r.expect);
  EXPECT_EQ(NPING, CPING) << "the keep-alive and per-request pings share one number";
}

}  // namespace

// The byte counts of a compressed reply piece (before and after compression) travel in two
// 32-bit header words: read back, every count below 4 GiB is exact, also past 2 GiB where the
// words' sign bit is set, and also after the node byte-order conversion.
TEST_F(OvmsgTest, CompressedReplyCountsUpTo4GiBReadBackWhole) {
  struct Row {
    int64_t in, out;
  };
  // The header words are signed, so 2147483648 is held as -2147483648 and 4294967295 as -1.
  // Reading must go through an unsigned 32-bit value before widening to 64 bits, or these rows
  // would come back negative.
  const Row rows[] = {
      {0, 0},
      {1000, 333},
      {2147483647LL, 2147483647LL},
      {2147483648LL, 1},                // 2 GiB: the first count with the sign bit set
      {2306867200LL, 2147483649LL},
      {4294967295LL, 4000000000LL},     // the largest count the words hold
  };
  for (const Row &r : rows) {
    // The sample header has its numeric fields filled already, so storing the counts has to
    // replace old values and cannot rely on zeros.
    header_t h = sample_header();
    ovmsg_put_compress_counts(&h, r.in, r.out);
    EXPECT_EQ(ovmsg_compress_in(&h), r.in) << r.in;
    EXPECT_EQ(ovmsg_compress_out(&h), r.out) << r.out;
    _endian = 0;
    header_t wire, back;
    // Going through separate headers cuts text fields at their NUL, so the counts survive only in
    // numeric fields, which are swapped on the way out and swapped back on return.
    _ovhton_header(&h, &wire);
    _ovntoh_header(&wire, &back);
    EXPECT_EQ(ovmsg_compress_in(&back), r.in) << r.in << " after the byte-order conversion";
    EXPECT_EQ(ovmsg_compress_out(&back), r.out) << r.out << " after the byte-order conversion";
  }
}
