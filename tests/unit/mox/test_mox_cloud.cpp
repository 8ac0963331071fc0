// The cloud administration link: frames and multi-part messages read from the socket, the
// answers and resets they cause, the backup address and the primary/backup alternation, and the
// Java engine a WAS_SCALE names (by name, by id, or by the Base64 form of the id).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "mox.h"
#include "ovhooks.h"
#include "mox_cloud.h"
#include "ovconfig.h"
#include "ovhash.h"
#include "ovshm.h"

namespace {

// Builds one frame: an eight-byte header, then the body. Byte 2 is the type, byte 3 the data
// value, byte 4 the body length and byte 5 tells that more parts follow. The length is a single
// byte, so a body may be at most 255 bytes; a longer text has to be cut into several frames by the
// caller.
std::string frame(int type, int data, const std::string &body, int more) {
  std::string f = {0x07, 0x14, (char)type, (char)data, (char)body.size(), (char)more, 0, 0};
  return f + body;
}

// Puts the manager's end of a socket pair into the link record, so a test plays the cloud server
// through server_ without any network. Some tests call TearDown and SetUp themselves to get a
// fresh link for each case, so the two must stay repeatable as a pair.
class CloudLink : public ::testing::Test {
 protected:
  void SetUp() override {
    mox_install_hooks();  // replies reach the manager's writer, as in the program
    mox_now = time(nullptr);
    // Both shared-memory records are saved whole, because tests point their members at local
    // objects that are gone after the test.
    saved_c_ = _shmc;
    saved_s_ = _shms;
    std::memset(&dom_, 0, sizeof dom_);
    dom_.cloud_das_primary_backup_state = CLOUD_PRIMARY;
    // The primary address gets port 1. BackupAddressAndAlternation relies on this number to tell
    // the primary from the backup.
    ov_sockaddr_info_get_numeric(&dom_.cloud_das_sa, "127.0.0.1", AF_INET, 1);
    _shmc.domain = &dom_;
    ASSERT_EQ(init_cloud_das_msg(), 1);
    cloud_das = 1;
    cloud_webscale_started = 0;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Only the manager's end is non-blocking: a frame that stops too early must come back as a
    // failure at once instead of holding up the reader.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    cdmsgp->fd = sv[0];
    // The link is declared registered by hand, which skips the registration exchange;
    // RegistrationBodies covers those messages separately.
    cdmsgp->status = CLOUD_REGISTERED;
    server_ = sv[1];
    // A missing answer makes a read on the server end fail after one second, so a broken reply
    // fails the test instead of hanging it.
    timeval tv{1, 0};
    setsockopt(server_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void TearDown() override {
    ovhooks_install({});
    cloud_das_end();
    close(server_);
    _shmc = saved_c_;
    _shms = saved_s_;
  }
  void send(const std::string &bytes) { ASSERT_EQ(write(server_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  domain_info_t dom_{};
  shm_config_t saved_c_{};
  shm_stat_t saved_s_{};
  int server_ = -1;
};

TEST_F(CloudLink, PingIsAnsweredWithAnEightBytePong) {
  send(frame(CWDP_PING, 0, "", 0));
  EXPECT_EQ(request_from_cloud_das(), 1);
  unsigned char pong[16];
  // The buffer is larger than the pong on purpose: any bytes sent after the eight would raise the
  // count and fail the check.
  ASSERT_EQ(read(server_, pong, sizeof pong), 8);
  const unsigned char want[8] = {0x07, 0x14, CWDP_PONG, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(pong, want, 8), 0);
  EXPECT_EQ(cdmsgp->status, CLOUD_REGISTERED);
  EXPECT_EQ(cdmsgp->etime, mox_now + CLOUD_ALIVE_SECONDS) << "every frame renews the liveness deadline";
}

TEST_F(CloudLink, MessageInPartsIsHandledOnceWhenComplete) {
  // Starts from a value other than the 5 carried in the frames, so a part handled too early would
  // show.
  dom_.cloud_friend_web_servers = 1;
  const std::string body(600, 'a');
  // The 600 bytes travel as 255 + 255 + 90. The first two frames set the more flag and each gives
  // a result of 0, meaning pending; the last one clears it and gives 1.
  send(frame(CWDP_WEB_SCALE, 5, body.substr(0, 255), 1));
  EXPECT_EQ(request_from_cloud_das(), 0);
  send(frame(CWDP_WEB_SCALE, 5, body.substr(255, 255), 1));
  EXPECT_EQ(request_from_cloud_das(), 0);
  EXPECT_EQ(dom_.cloud_friend_web_servers, 1) << "nothing is handled before the last part";
  // Two full parts make 2 * 255 = 510, so the length counts body bytes only and leaves the frame
  // headers out.
  EXPECT_EQ(cdmsgp->msg_len, 510);
  send(frame(CWDP_WEB_SCALE, 5, body.substr(510), 0));
  EXPECT_EQ(request_from_cloud_das(), 1);
  EXPECT_EQ(dom_.cloud_friend_web_servers, 5);
  EXPECT_EQ(cdmsgp->msg_type, 0) << "the assembled message is dropped after handling";
  EXPECT_EQ(cdmsgp->msg_len, 0);
}

TEST_F(CloudLink, BadFramesResetTheLink) {
  // The first two rows give std::string an explicit length, since their bytes could contain NULs
  // that would end a plain literal early. The third takes a valid PING and overwrites its length
  // byte with 10 while no body follows. The last is a PING that is valid alone and wrong only
  // because a WEB_SCALE message is still being assembled.
  struct Case {
    const char *what;
    std::string bytes;
    bool assembling;  // a WEB_SCALE part is pending first
  } cases[] = {
      {"wrong magic", std::string("\x07\x15\x02\x00\x00\x00\x00\x00", 8), false},
      {"short header", std::string("\x07\x14\x02", 3), false},
      {"body shorter than announced", frame(CWDP_PING, 0, "", 0).replace(4, 1, 1, (char)10), false},
      {"another type in the middle of a message", frame(CWDP_PING, 0, "", 0), true},
  };
  for (const Case &c : cases) {
    // A reset closes the descriptor, so every case needs a new socket pair. The framework's own
    // SetUp is undone by the first pass, and its final TearDown matches the last SetUp here.
    TearDown();
    SetUp();
    if (c.assembling) {
      send(frame(CWDP_WEB_SCALE, 1, std::string(255, 'x'), 1));
      ASSERT_EQ(request_from_cloud_das(), 0) << c.what;
    }
    send(c.bytes);
    EXPECT_EQ(request_from_cloud_das(), -1) << c.what;
    EXPECT_EQ(cdmsgp->fd, -1) << c.what;
    EXPECT_EQ(cdmsgp->status, CLOUD_DOWN) << c.what;
    EXPECT_EQ(cdmsgp->etime, mox_now + CLOUD_RETRY_SECONDS) << c.what;
    EXPECT_EQ(cdmsgp->msg_type, 0) << c.what << ": the partial message is dropped";
  }
}

TEST_F(CloudLink, EndlessContinuationIsBounded) {
  const std::string part = frame(CWDP_WAS_SCALE, 1, std::string(255, 'y'), 1);
  int r = 0;
  int parts = 0;
  // The limit plus two parts bounds the loop, so it ends even if the link never refuses; r is then
  // still 0 and the check after the loop fails.
  for (; parts < CLOUD_MSG_MAX / 255 + 2; ++parts) {
    send(part);
    r = request_from_cloud_das();
    if (r != 0) break;
  }
  EXPECT_EQ(r, -1) << "a message beyond the limit resets the link";
  // The break skips the increment, so parts is the number of parts accepted before the refused
  // one. Their total may pass the limit by at most one part of 255 bytes.
  EXPECT_LE(parts * 255, CLOUD_MSG_MAX + 255);
  EXPECT_EQ(cdmsgp->fd, -1);
}

// Calls the handler directly, without the socket, and with no body at all: the count comes from
// the data argument alone.
TEST_F(CloudLink, FirstWebScaleOnlyRecords) {
  EXPECT_EQ(cloud_das_handle(CWDP_WEB_SCALE, 2, nullptr, 0), 1);
  EXPECT_EQ(dom_.cloud_friend_web_servers, 2);
  EXPECT_EQ(cloud_webscale_started, 1);
  EXPECT_EQ(cloud_das_handle(CWDP_WEB_SCALE, 3, nullptr, 0), 1);
  EXPECT_EQ(dom_.cloud_friend_web_servers, 3);
}

TEST_F(CloudLink, BackupAddressAndAlternation) {
  struct Case {
    const char *text;
    bool valid;
    int port;
  } cases[] = {
      {"127.0.0.2:7000", true, 7000},
      {"*:7001", true, 7001},
      {"127.0.0.2:0", false, 0},
      {"127.0.0.2", false, 0},
      {"[::1:7000", false, 0},
  };
  for (const Case &c : cases) {
    // The state is put back for each case; otherwise the known-backup bit set by a valid address
    // would still be there when an invalid one is checked. Port 0, a missing port and an unclosed
    // bracket must all leave the state as it was.
    dom_.cloud_das_primary_backup_state = CLOUD_PRIMARY;
    std::string body = std::string("\x01") + c.text;
    cloud_das_handle(CWDP_BACKUP_DAS, 0, body.c_str(), (int)body.size());
    if (c.valid) {
      EXPECT_EQ(dom_.cloud_das_primary_backup_state, CLOUD_PRIMARY | CLOUD_BACKUP_KNOWN) << c.text;
      EXPECT_EQ(dom_.cloud_das_backup_sa.port, c.port) << c.text;
    } else {
      EXPECT_EQ(dom_.cloud_das_primary_backup_state, CLOUD_PRIMARY) << c.text;
    }
  }
  // With a backup known, reconnects alternate between the primary and the backup.
  const std::string body = "\x01" "127.0.0.1:2";
  // The literal is written in two pieces because a hex escape takes in every hex digit after it,
  // so the 1 of the address would become part of the escape. The last case above was invalid, so
  // the state holds no backup until this call.
  cloud_das_handle(CWDP_BACKUP_DAS, 0, body.c_str(), (int)body.size());
  int ports[4];
  for (int &p : ports) {
    init_cdmsg_elem();
    // A retry time of 0 lies in the past, so the reconnect is due at once and need not wait for
    // the clock.
    cdmsgp->etime = 0;
    reconnect_to_cloud_das();
    // Only the chosen address matters here, not whether a connection succeeds. The port identifies
    // it: 1 is the primary from SetUp, 2 the backup just announced.
    p = cloud_das_addr_in_use()->port;
  }
  EXPECT_EQ(ports[0], 2) << "first reconnect goes to the backup";
  EXPECT_EQ(ports[1], 1);
  EXPECT_EQ(ports[2], 2);
  EXPECT_EQ(ports[3], 1);
}

TEST_F(CloudLink, SilenceClosesARegisteredLink) {
  cdmsgp->etime = mox_now + CLOUD_ALIVE_SECONDS;
  EXPECT_EQ(check_if_cloud_das_alive(), 1);
  // One second beyond the deadline, so the test does not depend on what happens exactly at it.
  mox_now += CLOUD_ALIVE_SECONDS + 1;
  EXPECT_EQ(check_if_cloud_das_alive(), 0);
  EXPECT_EQ(cdmsgp->fd, -1);
  EXPECT_EQ(cdmsgp->status, CLOUD_DOWN);
}

TEST_F(CloudLink, RegistrationBodies) {
  std::strcpy(dom_.cloud_service_group_id, "sg");
  node_info_t *node = new node_info_t{};
  ov_sockaddr_info_get_numeric(&node->zsv_listen[0], "127.0.0.1", AF_INET, 0x1234);
  _shmc.node = node;
  // Both bodies start with the listen port as four bytes, high byte first: 0x1234 gives 00 00 12
  // 34. Each text then follows its length byte. REG carries the service group only, 4 + 1 + 2 = 7
  // bytes; MOXREG adds the cluster and the empty product, 7 + 2 + 1 = 10.
  struct Case {
    const char *cluster;
    int type;
    std::string body;
  } cases[] = {
      {"", CWDP_REG, std::string("\x00\x00\x12\x34\x02sg", 7)},
      {"c", CWDP_MOXREG, std::string("\x00\x00\x12\x34\x02sg\x01" "c\x00", 10)},
  };
  for (const Case &c : cases) {
    std::strcpy(dom_.cloud_cluster_id, c.cluster);
    ASSERT_EQ(send_to_cloud_das_msg(c.type), 1);
    char got[300];
    const ssize_t n = read(server_, got, sizeof got);
    ASSERT_EQ(n, (ssize_t)(8 + c.body.size())) << c.type;
    EXPECT_EQ(got[2], (char)c.type);
    EXPECT_EQ((unsigned char)got[4], c.body.size());
    EXPECT_EQ(std::string(got + 8, (size_t)n - 8), c.body) << c.type;
  }
  std::strcpy(dom_.cloud_service_group_id, "");
  std::strcpy(dom_.cloud_cluster_id, "");
  std::strcpy(dom_.cloud_product_id, "");
  ASSERT_EQ(send_to_cloud_das_msg(CWDP_MOXREG), 1);
  char got[64];
  EXPECT_EQ(read(server_, got, sizeof got), 8 + 4 + 3) << "empty texts are three zero length bytes";
  delete node;
}

}  // namespace

namespace {

// WAS_SCALE down naming an engine: every handler is told ZSV_ENGINE_REMOVED with the number of
// the row found and the engine's id, by which each handler finds its own number.
TEST_F(CloudLink, WasScaleDownNamesTheEngineThatLeft) {
  // The row holds the encoded id while the message carries the plain "node-x", so the row is found
  // only if the encoded form is compared too.
  char b64[64];
  _base64_encode(b64, "node-x", 6);
  struct Row {
    int svri, engine;
    const char *id, *name;
  } rows[] = {
      {0, 3, "", "eng-a"},    // a row of a server that is no Java server
      {1, -1, "", "eng-a"},   // an unused row
      {1, 4, "", "eng-a"},
      {1, 5, "id_1", ""},
      {1, 6, b64, ""},
  };
  // The first two rows bear the name eng-a as well and must be passed over, so 4 is the answer and
  // not 3 or -1. The empty text must match nothing, although several rows have an empty id or
  // name.
  struct Case {
    const char *text;
    int want;  // engine number told, -1 none
  } cases[] = {{"eng-a", 4}, {"id_1", 5}, {"node-x", 6}, {"unknown", -1}, {"", -1}};

  static node_info_t node;
  node = node_info_t{};
  node.svr_count = 2;
  node.kiv = 1;
  node.zsv_count = 5;
  static svr_info_t svr[2];
  std::memset(svr, 0, sizeof svr);
  std::strcpy(svr[0].name, "html");
  svr[0].svrtype = 1;
  std::strcpy(svr[1].name, "zsv");
  svr[1].svrtype = 16;
  static zsv_stat_t zsv[5];
  std::memset(zsv, 0, sizeof zsv);
  for (int r = 0; r < 5; ++r) {
    zsv[r].svri = rows[r].svri;
    zsv[r].zengineno = rows[r].engine;
    std::strcpy(zsv[r].zengineid, rows[r].id);
    std::strcpy(zsv[r].zenginenm, rows[r].name);
  }
  _shmc.node = &node;
  _shmc.svr = svr;
  _shms.zsv = zsv;

  // One registered handler on a socket pair.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  // The handler's end must not block either: when nobody is told, the read returns -1 at once,
  // which is what the -1 cases check.
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  tproc_t *saved_tproc = tproc;
  const int saved_size = tproc_size;
  mox_tpx_t *saved_tpx = tpx;
  kiv_t *saved_kiv = mox_kiv;
  const int saved_kiv_count = mox_kiv_count;
  static tproc_t t[1];
  static mox_tpx_t x[1];
  std::memset(t, 0, sizeof t);
  std::memset(x, 0, sizeof x);
  t[0].fd = sv[0];
  t[0].type = TPROC_KIV;
  t[0].status = MOX_TPROC_REGISTERED;
  tproc = t;
  tproc_size = 1;
  tpx = x;
  static kiv_t k[1];
  k[0] = kiv_t{0, 0, 0, 0, 1};
  mox_kiv = k;
  mox_kiv_count = 1;

  for (const Case &c : cases) {
    // Set back to 3 in every round, so that the announced 2 is a decrease each time.
    dom_.cloud_friend_zsv_servers = 3;
    const std::string body = std::string("\x01") + c.text;
    EXPECT_EQ(cloud_das_handle(CWDP_WAS_SCALE, 2, body.c_str(), (int)body.size()), 1);
    EXPECT_EQ(dom_.cloud_friend_zsv_servers, 2);
    header_t h;
    const ssize_t n = read(sv[1], &h, sizeof h);
    if (c.want < 0) {
      EXPECT_EQ(n, -1) << c.text << ": no handler is told";
    } else {
      ASSERT_EQ(n, (ssize_t)sizeof h) << c.text;
      EXPECT_EQ(h.msgtype, ZSV_ENGINE_REMOVED) << c.text;
      EXPECT_EQ(h.rcode, c.want) << c.text;
      std::string id(static_cast<size_t>(h.svci.len), '\0');
      // The rows found by name have an empty id and therefore a header without a body. Where there
      // is a body, it has to be read completely, or the next header read would start in the middle
      // of it.
      if (h.svci.len > 0) {
        ASSERT_EQ(read(sv[1], id.data(), id.size()), (ssize_t)id.size()) << c.text;
      }
      // Engines 4, 5 and 6 sit in rows 2, 3 and 4, hence the minus 2. For node-x the body is the
      // encoded id as stored in the row, not the text received.
      EXPECT_EQ(id, rows[c.want - 2].id) << c.text << ": the body names the engine by id";
    }
  }
  // Growing sends SET DOMAIN field 13 with the new value instead.
  dom_.cloud_friend_zsv_servers = 2;
  cloud_das_handle(CWDP_WAS_SCALE, 4, nullptr, 0);
  header_t h;
  ASSERT_EQ(read(sv[1], &h, sizeof h), (ssize_t)sizeof h);
  EXPECT_EQ(h.msgtype, SET);
  EXPECT_EQ(h.rcode, 0);
  EXPECT_EQ(h.svci.cd, 13);
  EXPECT_EQ(h.svci.flags, 4);

  tproc = saved_tproc;
  tproc_size = saved_size;
  tpx = saved_tpx;
  mox_kiv = saved_kiv;
  mox_kiv_count = saved_kiv_count;
  close(sv[0]);
  close(sv[1]);
}

}  // namespace

namespace {

// DOWN says goodbye: UNREG, link closed; a partial DOWN keeps the link record for a reconnect,
// a whole-node DOWN switches the link off.
TEST_F(CloudLink, DownSendsUnregAndCloses) {
  for (int whole : {0, 1}) {
    TearDown();
    SetUp();
    cloud_das_down(whole);
    unsigned char got[16];
    // The bytes written before the close stay readable on the other end of a socket pair, so UNREG
    // can be checked after the link is down.
    ASSERT_EQ(read(server_, got, sizeof got), 8) << "whole=" << whole;
    EXPECT_EQ(got[2], CWDP_UNREG);
    if (whole) {
      EXPECT_EQ(cdmsgp, nullptr);
      EXPECT_EQ(cloud_das, 0);
      ASSERT_EQ(init_cloud_das_msg(), 1);  // for the fixture's tear-down
    } else {
      ASSERT_NE(cdmsgp, nullptr);
      EXPECT_EQ(cdmsgp->fd, -1);
      EXPECT_EQ(cdmsgp->status, CLOUD_DOWN);
      EXPECT_EQ(cloud_das, 1) << "a partial DOWN lets the link reconnect";
    }
  }
}

}  // namespace
