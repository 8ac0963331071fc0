// The CQP frame header and the registration payload on bare bytes: where frames are cut, which
// lengths close a link, and what each payload key becomes.
#include <gtest/gtest.h>

#include <string>

#include "cqp/kiv_cqp.h"
#include "ovipc.h"

namespace {

// The length field counts the payload alone: "u1;hello" gives a length of 8 in a frame of 16
// bytes. The header is written over the zero bytes put there to hold it.
std::string frame(int version, int type, const std::string &payload, int data = 0) {
  std::string f(CQP_HDR_SIZE, '\0');
  cqp_put_header(f.data(), version, type, data, static_cast<int32_t>(payload.size()));
  return f + payload;
}
// Claims a length without sending any payload. The unsigned argument lets a case spell out the
// bits of a negative length: 0xffffffff is written as -1.
std::string header_with_len(int version, uint32_t len) {
  std::string f(CQP_HDR_SIZE, '\0');
  cqp_put_header(f.data(), version, CQP_T_PING, 0, static_cast<int32_t>(len));
  return f;
}
int cut(const std::string &b, int version, int32_t *msglen, int *need) {
  return cqp_cut(reinterpret_cast<const unsigned char *>(b.data()), static_cast<int>(b.size()), version, msglen, need);
}

TEST(CqpFrame, HeaderIsMagicTypeDataAndABigEndianLength) {
  // A payload of 0x0102 bytes gives the two low length bytes different values, so a swapped byte
  // order would show. The expected text needs its explicit size because it contains zero bytes.
  const std::string f = frame(9, CQP_T_BROADCAST, std::string(0x0102, 'x'), 0x80);
  EXPECT_EQ(f.substr(0, 8), std::string("\x08\x16\x14\x80\x00\x00\x01\x02", 8));
  EXPECT_EQ(frame(8, CQP_T_PONG, "").substr(0, 2), std::string("\x08\x15", 2)) << "version 8 is magic 21";
}

// Every split of a stream of two frames: the first is cut only once all its bytes are there,
// and the bytes it needs are known as soon as its header is.
TEST(CqpFrame, AFrameIsCutOnlyWhenWholeAtEverySplit) {
  const std::string a = frame(8, CQP_T_PING, "");
  const std::string b = frame(8, CQP_T_BROADCAST, "u1;hello");
  // The 16-byte push comes first and the 8-byte ping after it, 24 bytes in all, so the loop also
  // covers splits that fall inside the second frame.
  const std::string stream = b + a;
  for (size_t n = 0; n <= stream.size(); n++) {
    // A value no frame here carries, so a length that was never written cannot pass for the right
    // one.
    int32_t len = -7;
    int need = 0;
    const int r = cut(stream.substr(0, n), 8, &len, &need);
    // Below 8 bytes the length is unknown and only the header can be asked for. From 8 to 15 bytes
    // the cut still waits but already asks for 16, and from 16 on the frame is there.
    if (n < CQP_HDR_SIZE) {
      EXPECT_EQ(r, CQP_CUT_WAIT) << n;
      EXPECT_EQ(need, CQP_HDR_SIZE) << n;
    } else {
      EXPECT_EQ(r, n < b.size() ? CQP_CUT_WAIT : CQP_CUT_FRAME) << n;
      // Bytes of the following frame do not count: with all 24 present, the size reported is still
      // 16.
      EXPECT_EQ(need, static_cast<int>(b.size())) << n;
      EXPECT_EQ(len, 8) << n;
    }
  }
  int32_t len = 0;
  int need = 0;
  EXPECT_EQ(cut(stream.substr(b.size()), 8, &len, &need), CQP_CUT_FRAME) << "the second frame follows on its own";
  EXPECT_EQ(need, CQP_HDR_SIZE);
}

TEST(CqpFrame, BadMagicsAndLengthsAreRefused) {
  // The cap applies to header and payload together: a length equal to the cap is refused, while
  // the cap less the header size is accepted and merely waits for its payload. Lengths are judged
  // from the header alone, so these cases need no payload bytes.
  struct Case {
    const char *what;
    std::string bytes;
    int version;
    int want;
  } cases[] = {
      {"version 9 bytes on a version 8 link", frame(9, CQP_T_PING, ""), 8, CQP_CUT_BAD_MAGIC},
      {"first byte not 8", std::string("\x07\x15\x02\x00\x00\x00\x00\x00", 8), 8, CQP_CUT_BAD_MAGIC},
      {"length -1", header_with_len(8, 0xffffffffu), 8, CQP_CUT_BAD_LEN},
      {"length 2^31-1 (8 + it overflows)", header_with_len(8, 0x7fffffffu), 8, CQP_CUT_BAD_LEN},
      {"length past the message cap", header_with_len(9, OVPROCMSG_MAX_BODY), 9, CQP_CUT_BAD_LEN},
      {"the largest length taken", header_with_len(9, OVPROCMSG_MAX_BODY - CQP_HDR_SIZE), 9, CQP_CUT_WAIT},
  };
  for (const Case &c : cases) {
    int32_t len = 0;
    int need = 0;
    EXPECT_EQ(cut(c.bytes, c.version, &len, &need), c.want) << c.what;
  }
}

TEST(CqpFrame, FrameTypesBecomeHandlerMessages) {
  // Types outside the known set give -1 and not some default message. Types 12 and 13 give the
  // numbers of 2 and 3 plus 1000: 203 becomes 1203 and 508 becomes 1508.
  struct Case {
    int type, msgtype;
  } cases[] = {{1, 101}, {2, 203}, {3, 508}, {11, 105}, {12, 1203}, {13, 1508}, {20, 506}, {0, -1}, {7, -1}, {255, -1}};
  for (const Case &c : cases) EXPECT_EQ(cqp_msgtype(c.type), c.msgtype) << c.type;
}

// The initialisers below are positional: seven texts in the order declared here, then pool, ping
// and the flag. Swapping two text fields would still compile and quietly check the wrong member.
struct PayloadCase {
  const char *what;
  std::string payload;
  std::string path, sid, routingid, ip, port, regid, pushidkey;
  int pool, ping;
  bool too_long;
};

TEST(CqpPayload, KeysValuesAndLimits) {
  const std::string long_path(300, 'p');
  // A payload without regid gets "MyGroup". The routing id is built from the value as sent and not
  // from the shortened sid: with 70 characters the sid keeps 31, while the routing id keeps "sid="
  // and 55 more. Overlong paths, sids and groups are just cut, but an overlong port or address
  // also raises the flag: 90 characters of address and 6 of port make 96, one above the limit.
  const PayloadCase cases[] = {
      {"a proxy server", "path:/app,sid:a1,port:8080,connectionpool:10,pingtime:30", "/app", "a1", "sid=a1", "",
       "8080", "MyGroup", "", 10, 30, false},
      {"keys compare without case; the routing id keeps the key as sent", "PATH:/p,SID:a1,PingTime:2", "/p", "a1",
       "SID=a1", "", "", "MyGroup", "", 0, 2, false},
      {"a push server with its own group", "path:/p,sid:s1,pushidkey:K,pingtime:10,regid:alpha", "/p", "s1", "sid=s1",
       "", "", "alpha", "K", 0, 10, false},
      {"values are taken as they stand", "path: /x ,sid:a:b,pingtime:5", " /x ", "a:b", "sid=a:b", "", "", "MyGroup",
       "", 0, 5, false},
      {"unknown keys are ignored", "foo:bar,path:/q,sid:z,pingtime:1", "/q", "z", "sid=z", "", "", "MyGroup", "", 0, 1,
       false},
      {"parsing stops at an item without ':'", "path:/q,junk,sid:z,pingtime:1", "/q", "", "", "", "", "MyGroup", "", 0,
       0, false},
      {"a later key wins", "path:/a,path:/b", "/b", "", "", "", "", "MyGroup", "", 0, 0, false},
      {"a non-number counts as none", "pingtime:abc,connectionpool:-3", "", "", "", "", "", "MyGroup", "", 0, 0, false},
      {"long texts are cut at their limit", "path:" + long_path + ",sid:" + std::string(70, 's') + ",regid:" +
       std::string(20, 'r'), long_path.substr(0, 255), std::string(31, 's'), "sid=" + std::string(55, 's'),
       "", "", std::string(15, 'r'), "", 0, 0, false},
      {"a port of 8 characters is unusable", "port:12345678", "", "", "", "", "1234567", "MyGroup", "", 0, 0, true},
      {"address and port above 95 characters are unusable", "ip:" + std::string(90, '1') + ",port:123456", "", "", "",
       std::string(90, '1'), "123456", "MyGroup", "", 0, 0, true},
      {"an empty payload", "", "", "", "", "", "", "MyGroup", "", 0, 0, false},
  };
  for (const PayloadCase &c : cases) {
    // Nothing is assigned here before the parse, so it is the parse that has to settle each field
    // compared below, even for an empty payload.
    cqp_reg_t r;
    cqp_parse_payload(c.payload.data(), static_cast<int>(c.payload.size()), &r);
    EXPECT_EQ(r.path, c.path) << c.what;
    EXPECT_EQ(r.sid, c.sid) << c.what;
    EXPECT_EQ(r.routingid, c.routingid) << c.what;
    EXPECT_EQ(r.ip, c.ip) << c.what;
    EXPECT_EQ(r.port, c.port) << c.what;
    EXPECT_EQ(r.regid, c.regid) << c.what;
    EXPECT_EQ(r.pushidkey, c.pushidkey) << c.what;
    EXPECT_EQ(r.connectionpool, c.pool) << c.what;
    EXPECT_EQ(r.pingtime, c.ping) << c.what;
    EXPECT_EQ(r.addr_too_long, c.too_long) << c.what;
  }
}

TEST(CqpPayload, TheLengthBoundsTheParseWithoutANul) {
  const std::string buf = "path:/a,sid:b,pingtime:3GARBAGE";
  cqp_reg_t r;
  // The 7 taken off is the length of "GARBAGE", so the parse is told to end right after the 3.
  cqp_parse_payload(buf.data(), static_cast<int>(buf.size()) - 7, &r);
  EXPECT_EQ(r.pingtime, 3);
  EXPECT_STREQ(r.path, "/a");
}

}  // namespace
