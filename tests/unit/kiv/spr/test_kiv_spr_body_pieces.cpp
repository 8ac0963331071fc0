// Request-body pieces (304, the last 305) of a client whose request a server process is serving:
// they reach that process in order, never a process that moved on, and an engine speaking the
// version-2 framing gets each piece behind its piece header.
#include "kiv/route/route_double.h"

namespace {

using namespace routetest;

class KivSprBodyPieces : public Double {
 protected:
  // Hands one piece of the client's body to the dispatch, as the client reader does.
  void piece(int msgtype, const std::string &bytes) {
    auto *hp = static_cast<header_t *>(OVMEM_ALLOC(OVMSG_HDR_SIZE + bytes.size(), "test", OVMEM_HEADER));
    ovmsg_init(hp, KIVP_HDR_TYPE, msgtype);
    hp->svci.len = hp->asize = static_cast<int>(bytes.size());
    std::memcpy(hp + 1, bytes.data(), bytes.size());
    hp->clid = c->clid;
    c->rhp = hp;
    if (msgtype == HTTP_BODY_CONT_LAST) c->flags &= ~(CLI_REQ_CONT | CLI_CHUNKED);
    http_request_cont_msg(c);
  }
  int running_process() {
    const int s = add_process(0, SVRTYPE_CGI);
    c->seqno = 7;
    bind(s, c);
    c->flags |= CLI_REQ_CONT;
    return s;
  }
};

TEST_F(KivSprBodyPieces, PiecesReachTheProcessServingTheRequestInOrder) {
  const int s = running_process();
  piece(HTTP_BODY_CONT, "first-");
  piece(HTTP_BODY_CONT, "second-");
  piece(HTTP_BODY_CONT_LAST, "last");
  // The request announced the whole length: the pieces follow it as body bytes only.
  EXPECT_EQ(drain(far[static_cast<size_t>(s)]), "first-second-last");
  EXPECT_GE(c->fd, 0) << "the client waits for its reply";
  EXPECT_EQ(c->nodespri & 0xffff, max_cindex + s);
  EXPECT_EQ(c->rhp, nullptr) << "the dispatch owns the piece";
}

// A process that is no longer serving this request never sees the rest of its body; the last
// piece closes the client, whose request can never be answered whole.
TEST_F(KivSprBodyPieces, PieceForAProcessThatMovedOnIsDropped) {
  struct Case {
    const char *what;
    void (*change)(spr_t &p, cli_t *k);
    int msgtype;
    bool closed;
  };
  const Case cases[] = {
      {"process READY again",      [](spr_t &p, cli_t *) { p.status = ST_READY; },  HTTP_BODY_CONT,      false},
      {"process READY again, last", [](spr_t &p, cli_t *) { p.status = ST_READY; }, HTTP_BODY_CONT_LAST, true},
      {"slot serves another client", [](spr_t &p, cli_t *) { p.fclid ^= 1; },       HTTP_BODY_CONT_LAST, true},
      {"slot serves a later request", [](spr_t &p, cli_t *) { p.seqno = 8; },       HTTP_BODY_CONT_LAST, true},
      {"client bound to no process", [](spr_t &, cli_t *k) { k->nodespri = -1; },  HTTP_BODY_CONT_LAST, true},
      {"bound on another node", [](spr_t &, cli_t *k) { k->nodespri += 1 << 16; },  HTTP_BODY_CONT_LAST, true},
  };
  std::vector<std::unique_ptr<TcpPair>> conns;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    if (c->fd < 0) {
      const int i = cli_add_for_cli(1, conns.emplace_back(std::make_unique<TcpPair>())->give(), CLIENT_HTTP,
                                    ST_RUNNING, nullptr);
      ASSERT_GE(i, 0);
      c = &cli[i];
    }
    const int s = running_process();
    k.change(spr[s], c);
    piece(k.msgtype, "body");
    EXPECT_EQ(drain(far[static_cast<size_t>(s)], nullptr, 50), "") << "the piece went to the process";
    EXPECT_EQ(c->fd < 0, k.closed);
    EXPECT_EQ(c->nodespri, -1);
    spr[s].status = ST_READY;
    spr[s].cindex = -1;
  }
}

TEST_F(KivSprBodyPieces, VersionTwoEngineGetsEachPieceBehindItsPieceHeader) {
  const int s = running_process();
  spr[s].version = SPR_V_OZP2;
  piece(HTTP_BODY_CONT, "abc");
  piece(HTTP_BODY_CONT_LAST, "de");
  const std::string got = drain(far[static_cast<size_t>(s)]);
  const std::string want = std::string("\x16\x2e\x02\x05\0\0\0\x03\0\0\0\0abc", 15) +
                           std::string("\x16\x2e\x02\x85\0\0\0\x02\0\0\0\0de", 14);
  EXPECT_EQ(got, want);
}

}  // namespace
