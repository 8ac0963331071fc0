// Flow control of a server-process double against its client's output queue.
#include "route_double.h"

namespace {

using namespace routetest;

class KivRouteFlow : public Double {
 protected:
  spr_stat_t &row(int s) { return img.spr_rows[static_cast<size_t>(start_spri + s)]; }
};

TEST_F(KivRouteFlow, QueueLengthBlocksAndResumes) {
  struct Case {
    int flow_control, before, qcount, mode, after;
  };
  // F = FlowControl / 15: block when qcount + 1 >= F, resume when qcount <= F x 0.5.
  const Case cases[] = {
      {50, ST_RUNNING, 1, FLOW_QUEUE, ST_RUNNING},
      {50, ST_RUNNING, 2, FLOW_QUEUE, ST_BLOCKED},
      {50, ST_BLOCKED, 2, FLOW_QUEUE, ST_BLOCKED},
      {50, ST_BLOCKED, 1, FLOW_QUEUE, ST_RUNNING},
      {14, ST_RUNNING, 40, FLOW_QUEUE, ST_RUNNING},  // F 0: the queue never blocks
      {14, ST_BLOCKED, 40, FLOW_QUEUE, ST_RUNNING},  // and a compression block is lifted
      {150, ST_BLOCKED, 5, FLOW_QUEUE, ST_RUNNING},  // F 10: resumes at 5
      {150, ST_BLOCKED, 6, FLOW_QUEUE, ST_BLOCKED},
      {50, ST_RUNNING, 0, FLOW_COMPRESS_START, ST_BLOCKED},
      {50, ST_BLOCKED, 9, FLOW_COMPRESS_END, ST_RUNNING},
      {50, ST_RUNNING, 9, FLOW_COMPRESS_END, ST_RUNNING},
  };
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  for (const Case &k : cases) {
    img.svrs[0].flow_control = k.flow_control;
    row(s).client_status = k.before;
    kiv_cli_wq_take(c)->count = k.qcount;
    check_flow_control(s, c, k.mode);
    EXPECT_EQ(row(s).client_status, k.after)
        << "FlowControl " << k.flow_control << " qcount " << k.qcount << " mode " << k.mode;
  }
  kiv_cli_wq_take(c)->count = 0;
  kiv_cli_wq_release_empty(c);
}

TEST_F(KivRouteFlow, SlowClientHoldsTheProcessBackUntilItsQueueDrains) {
  img.svrs[0].flow_control = 50;
  const int s = add_process(0, SVRTYPE_CGI);
  bind(s, c);
  row(s).client_status = ST_RUNNING;
  c->flags |= CLI_HOLD_WRITE;  // nothing leaves the queue until the test lets it
  send(s, HTTP_REPLY_PART, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n");
  send(s, HTTP_REPLY_PART, "a");
  EXPECT_EQ(row(s).client_status, ST_RUNNING) << "one queued message";
  send(s, HTTP_REPLY_PART, "b");
  EXPECT_EQ(row(s).client_status, ST_BLOCKED) << "two queued messages before this piece";
  EXPECT_EQ(kiv_cli_wq_of(c).count, 3);
  c->flags &= ~CLI_HOLD_WRITE;
  c->whp = dequeue_cli_q(c);
  reply_to_client(c->no);
  EXPECT_EQ(row(s).client_status, ST_RUNNING) << "resumed once the queue holds at most one";
  send(s, HTTP_REPLY, "c");
  EXPECT_EQ(drain(tcp.b), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
}

}  // namespace
