#pragma once
// Links between the managers of a multi-node domain: the node table with its link states, the
// NodePort listener, non-blocking connects, the registration handshake with its tie-break, the
// per-link send queue, framed non-blocking reads and writes in node byte order, and the handlers
// of the node messages.

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "ovipc.h"
#include "ovmsg.h"
#include "ovsockaddr.h"

// Link states.
enum {
  NODE_ST_NONE = 0,        // no link
  NODE_ST_UP = 1,          // registered, link up
  NODE_ST_REG_SENT = 4,    // connected and NODE_REGISTER sent, no reply yet
  NODE_ST_DOWN = 5,        // that node has announced its shutdown
  NODE_ST_LINKED6 = 6,     // linked (counted as a ring neighbour like 1)
  NODE_ST_ACCEPTED = 12,   // accepted connection not yet registered (spare slot)
  NODE_ST_REG_KIV = 13,    // as 4, and a handler-start notice from that node has arrived
  NODE_ST_CONNECTING = 14, // connect in progress
};

// Marks a queued node message whose header is already in network order (kept in svci.flags of
// the stored header, never sent).
constexpr int32_t NODE_HDR_CONVERTED = 0x40000000;
// A node message starts in a buffer of this size; larger bodies enlarge it.
constexpr int NODE_MSG_FIRST_BLOCK = 1000;
// Seconds a non-blocking connect may take.
constexpr int NODE_CONNECT_SECONDS = 30;
// Seconds during which this node's own registration attempt wins the tie-break.
constexpr int NODE_TIEBREAK_SECONDS = 60;

// What may wait for one other node. Messages for a node that is down or not yet linked are kept
// for when its link comes up, but a node that stays away must not take this manager's memory
// with every forwarded message: past the bound new messages are refused (the queued ones keep
// their order), with one warning until the queue drains.
constexpr ovmsg_queue_limit_t NODE_QUEUE_LIMIT = {4096, 32 * 1024 * 1024};

// One entry of NODE_SVC_TABLE: a run-time service of the sending node (numbers in node order).
struct node_svc_entry_t {
  char name[16];  // NUL-terminated service name
  int32_t svri;   // server index on the sending node; meaningless elsewhere (-1 is sent)
  int32_t svgno;  // server-group number; the high half is the sending node
};
static_assert(sizeof(node_svc_entry_t) == 24);
static_assert(offsetof(node_svc_entry_t, name) == 0);
static_assert(offsetof(node_svc_entry_t, svri) == 16);
static_assert(offsetof(node_svc_entry_t, svgno) == 20);

struct node_t {
  int fd;          // the link's descriptor, -1 none
  int fd2;         // descriptor of a connect in progress, -1 none
  int status;      // link state
  time_t ltime;    // last sign of life
  time_t etime;    // deadline of a connect in progress
  int trycount;    // blocked writes counted by the loop
  int rlength;     // bytes of the message being read
  int wlength;     // bytes of the pending message written
  header_t *rhp;   // message being read
  header_t *whp;   // message being written
  ovmsg_queue_t q; // send queue
  time_t rtime;    // when this node sent its NODE_REGISTER on the link (tie-break)
  int close_pending; // a write failed inside a handler: the loop closes the link
  int q_refused;   // messages refused since the queue last had room (warned once)
};

struct nkiv_t {
  int status;  // 1 started, 0 stopped
};

// The NodePort listener.
struct listen_t {
  int type;
  int status;       // 0 none, 21 listening, 23 waiting to retry
  int fd;
  ov_sockaddr_t sa;
  int sslflag;
  int retry;        // retries so far
  time_t rtime;     // time of the next retry
};
enum { NLISTEN_NONE = 0, NLISTEN_LISTENING = 21, NLISTEN_RETRY = 23 };

extern node_t *mox_node_tab;  // 2 x node count slots; slots below the node count are the nodes
extern int mox_node_tab_size;
extern int mox_node_count;    // nodes in the domain
extern int mox_domain_id;
extern int mox_node_live;     // liveness interval: 2 x NLiveInq
extern int next_nodeno, prev_nodeno;
extern int linked_nodes;      // nodes with a link up
extern int dynamic_svcreg_sw; // this node has forwarded run-time service names
extern nkiv_t *nkiv;          // node count x maxkiv_system
extern int maxkiv_system;
extern listen_t _nlisten;
// Largest body a node message may carry; a header announcing more closes the link.
extern int node_body_max;

// --- Tables and sockets ---

// Node table, handler table of all nodes and the state above from segment 1; 1 or -1.
int init_node();
// The same for an explicit domain (tests): count nodes, this node's number, domain id.
int init_node_table(int count, int my_no, int domain_id, int maxkiv);
void free_node_table();
void init_node_elem(int i);
int node_add(int fd, int pos);
int node_del(int i);
int make_node_ready(int i, int fd, int status);
int compute_next_nodeno();
int compute_prev_nodeno();
void compute_ring();
int connect_to_allnode();
int mox_listen_for_node();
void mox_close_node_listen();
// Closes every link and the listener at the manager's end.
void mox_node_end();

// --- Links ---

int node_connect_nb(int nodeno);
int node_connect_check(int nodeno, short revents);
int send_to_node_nodata(int i, int msgtype, int data1, int data2, int flags);
// Takes hp (host order, allocated with the tracking allocator); 1 or -1 (hp freed).
int ready_for_send_to_node(int i, header_t *hp);
// 1 queued; -1 no memory or the queue is at NODE_QUEUE_LIMIT (hp stays with the caller).
int enqueue_node_q(int i, header_t *hp);
header_t *dequeue_node_q(int i);
int read_nodemsg_async(int i);
int write_to_node_async(int i);
int node_close(int i);
void node_io_error(int i, int io);
header_t *make_dynsvctab_for_rnode();
int reply_to_node(int i);
int not_wnode_ready(int i, int count);
// Every other node with a link up (status 1) gets a copy; returns the number handed over.
int send_to_all_node_nodata(int msgtype, int data1, int data2, int flags);

// --- Node message handlers ---

int node_register_msg(int i, header_t *hp);
int node_register_reply_msg(int i, header_t *hp);
int node_register_ereply_msg(int i);
int node_unregister_msg(int i, header_t *hp);
int node_ping_request_msg(int i);
int node_ping_reply_msg(int i);
int node_live_notify_msg(int i);
int node_dead_notify_msg(header_t *hp);
int nkiv_start_notify_msg(int i, header_t *hp);
int nkiv_down_notify_msg(header_t *hp);
int node_svcreg_msg(header_t *hp);
int node_svcreg2_msg(int i, header_t *hp);
void node_dispatch(int i, header_t *hp);

// --- Hooks of the manager's loop and shutdown ---

// Appends the listener and the link descriptors to watch; node_poll_handle takes the same range.
void node_poll_add(std::vector<pollfd> &fds);
void node_poll_handle(const pollfd *fds, size_t n, bool new_second);
// A handler of this node reported ready: NODE_KIV_START to every node link in status 1 or 13.
int node_kiv_ready(int kivi);
// A whole-node shutdown starts: NODE_UNREGISTER to every node whose link is up.
int node_down_notify();
