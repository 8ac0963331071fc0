// The console's relay to the other nodes: a link to each other node's remote administration
// daemon opened at start-up (211), every relayed line sent as 213 and the answers printed, and
// nodeset/nodeunset, which confine the console to one other node for a while.
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "boottool.h"
#include "korad.h"
#include "ovcfg_file.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovproc.h"

namespace {

// Keeps one socket per other node and carries console lines over it. adm_relay_open has to run
// first: it sizes the link table to the node count and tries to register with the nodes, and the
// functions after it touch only entries whose status is 1. A line goes either to the linked nodes
// together, with the answers gathered by select, or to one node with a plain read. A read that
// fails closes that link but keeps its slot, so a slot's index stays the node number. nodeset only
// records a choice, which adm_relay_set_node reports to the caller.
struct rac_t {
  int fd = -1;
  int status = 0;  // 1 linked
};

// Indexed like node[], so racs[i] belongs to node[i]. It is empty until adm_relay_open runs; until
// then the loops below do nothing and adm_relay_to_one returns -1.
std::vector<rac_t> racs;
bool any_linked = false;
bool node_set = false;
// Holds a node number only while node_set is true; cmd_nodeunset puts -1 back.
int set_nodeno = -1;
std::string set_name;
// Every wait on a link ends: a node that never answers must not hold the console for good.
int link_wait_seconds = 60;

const char *node_name(int i) { return node[i].name; }

// May be called twice for one node: the descriptor is closed only while it is 0 or more, and is
// then set to -1.
void unlink_node(int i) {
  if (racs[i].fd >= 0) close(racs[i].fd);
  racs[i].fd = -1;
  racs[i].status = 0;
}

// One message of a link: 1 and *hp (the caller frees it); -1 after the "Read failed" line, the
// link cleared when its peer closed it.
int read_rac_msg(int i, header_t **hp) {
  *hp = nullptr;
  // A message is read in two steps, the header first and then the body it announces. Any result
  // but 1 counts as a broken link.
  const int h = read_nmsg_header(racs[i].fd);
  if (h != 1) {
    ADM_MSG("[ADM-00033] Error while sending request or receiving response from RAC. Read failed. node=%s",
            node_name(i));
    // A short header leaves the stream unreadable as much as a close does.
    unlink_node(i);
    return -1;
  }
  *hp = read_nmsg_data_with_header(racs[i].fd);
  // The header is already consumed here, so the stream can't be picked up again at a message
  // start; the link is dropped as it is for a bad header.
  if (*hp == nullptr) {
    ADM_MSG("[ADM-00033] Error while sending request or receiving response from RAC. Read failed. node=%s",
            node_name(i));
    unlink_node(i);
    return -1;
  }
  return 1;
}

void print_reply(int i, const header_t *hp) {
  // The text starts right behind the header in the same block. The length is tested before
  // body[0], so a bare header is not read past its end.
  const char *body = reinterpret_cast<const char *>(hp + 1);
  if (hp->svci.len <= 0 || body[0] == '\0') {
    f_printf("No msg from rnode(%s) \n", node_name(i));
    return;
  }
  f_printf("Msg from rnode(%s): \n", node_name(i));
  f_printf("%s \n", body);
}

int send_line(int i, const char *line) {
  // The length includes the terminating zero, so an empty line still sends one byte.
  if (send_nmsg_data(racs[i].fd, RADMIN_REQUEST, 0, 0, 0, (int)std::strlen(line) + 1, line) == 1) return 1;
  ADM_MSG("[ADM-00033] Error while sending request or receiving response from RAC. Send failed. node=%s "
          "adm_relay.cpp:%d",
          node_name(i), __LINE__);
  return -1;
}

// The 211 body: the console's own options a remote console can use, then -r. A -f path names a
// file of this host, meaningless there; the batch and the node choice stay here.
std::string register_body(int argc, char **argv) {
  std::string body = "korad";
  for (int k = 1; k < argc; ++k) {
    const std::string w = argv[k];
    if (w == "-m" || w == "-s") body += " " + w;
    if (w == "-f" && k + 1 < argc) {
      // The name is consumed even when it is refused, so it isn't taken for an option on the next
      // turn. "-m -f x.cfg" gives "korad -m -f x.cfg -r", while "-m -f /etc/x.cfg" gives "korad -m
      // -r". A closing -f without a name adds nothing.
      const std::string name = argv[++k];
      if (name.find('/') == std::string::npos) body += " -f " + name;
    }
  }
  return body + " -r";
}

// A node that can't be reached or refuses costs one message and leaves its slot unlinked;
// adm_relay_open goes on to the next node.
void open_link(int i, const std::string &body) {
  const node_config_s &n = node[i];
  f_printf("KORAD for rnode (%s): starting to connect to RAC\n", n.name);
  int stage = 0;
  const int fd = adm_rac_link(i, RADMIN_REGISTER, body, link_wait_seconds, &stage);
  if (fd < 0) {
    switch (stage) {
      case 1: ADM_MSG("[ADM-00012] Failed to connect to remote admin. node=%s, host=%s ", n.name, n.nodename); break;
      case 2: ADM_MSG("[ADM-00013] Failed to send message to remote admin. "); break;
      case 3: ADM_MSG("[ADM-00014] Failed to read message from remote admin. "); break;
      default: ADM_MSG("[ADM-00015] Failed to register with remote admin. ");
    }
    return;
  }
  // A link already in the slot wins and the new socket is closed, so no descriptor is lost by
  // overwriting.
  if (racs[i].fd >= 0) {
    ADM_MSG("[ADM-00025] RAC is already registered. ");
    close(fd);
    return;
  }
  racs[i].fd = fd;
  racs[i].status = 1;
  any_linked = true;
}

}  // namespace

// Connects, sends the registration and waits for one answer, whose type must be regtype + 1000: a
// registration sent as 211 needs 1211 back. On success the caller owns the returned descriptor. On
// failure the socket is closed, the result is -1 and *stage tells how far it got: 1 connect, 2
// send, 3 no whole answer, 4 wrong answer type.
int adm_rac_link(int i, int regtype, const std::string &body, int wait_seconds, int *stage) {
  const node_config_s &n = node[i];
  const int port = n.racport > 0 ? n.racport : BOOTTOOL_RAC_PORT;
  const int fd = _ovnetwork_connect_with_timeout(n.nodename, n.ip, port, BOOTTOOL_CONNECT_SECONDS, 0, 0);
  if (fd < 0) {
    *stage = 1;
    return -1;
  }
  _ovset_fd(fd, 1);
  timeval tv{wait_seconds, 0};
  // Set before the first read so that the wait for the registration answer is bounded too. It
  // stays on the socket and so covers the later relay reads.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (send_nmsg_data(fd, regtype, 0, 0, 0, (int)body.size() + 1, body.c_str()) != 1) {
    *stage = 2;
    close(fd);
    return -1;
  }
  header_t *hp = read_nmsg_header(fd) == 1 ? read_nmsg_data_with_header(fd) : nullptr;
  if (hp == nullptr) {
    *stage = 3;
    close(fd);
    return -1;
  }
  // Copied out because the message is freed before the type is judged.
  const int type = hp->msgtype;
  OVMEM_FREE(hp);
  if (type != regtype + 1000) {
    *stage = 4;
    close(fd);
    return -1;
  }
  return fd;
}

// Fails only when the link table can't be allocated. Nodes that could not be linked don't change
// the result; adm_relay_linked tells whether there is a link at all.
int adm_relay_open(int argc, char **argv) {
  const int count = section_count[SEC_NODE];
  try {
    racs.assign((size_t)count, rac_t{});
  } catch (const std::bad_alloc &) {
    ADM_MSG("[ADM-00024] Failed to allocate a buffer (malloc). %s size=%d adm_relay.cpp:%d", "rac",
            count * (int)sizeof(rac_t), __LINE__);
    return -1;
  }
  // Must come before the loop, since open_link hands the wait on to each new socket.
  const int timeout = node[adm.my_nodeno].ipc_port_rcvtimeout;
  if (timeout > 0) link_wait_seconds = timeout;
  const std::string body = register_body(argc, argv);
  for (int i = 0; i < count; ++i) {
    if (i == adm.my_nodeno) continue;
    // With nflag only the chosen node is dialled. The table still has a slot for each node, so
    // indexes don't shift.
    if (adm.nflag && i != adm.nnodeno) continue;
    open_link(i, body);
  }
  return 1;
}

bool adm_relay_linked() {
  for (const rac_t &r : racs)
    if (r.status == 1) return true;
  return false;
}

// Gives -1 both when no node is set and when the set node is this one.
int adm_relay_set_node() { return node_set && set_nodeno != adm.my_nodeno ? set_nodeno : -1; }

// Sends to the linked nodes before waiting for any of them, so they work at the same time and the
// answers print in order of arrival. Each node owes one message and leaves the waiting list once
// it is read or its link fails.
void adm_relay_to_all(const char *line) {
  std::vector<int> waiting;
  for (int i = 0; i < (int)racs.size(); ++i)
    if (racs[i].status == 1 && send_line(i, line) == 1) waiting.push_back(i);
  while (!waiting.empty()) {
    // Rebuilt each round because select overwrites the set with the ready descriptors.
    fd_set r;
    FD_ZERO(&r);
    int maxfd = -1;
    for (int i : waiting) {
      FD_SET(racs[i].fd, &r);
      if (racs[i].fd > maxfd) maxfd = racs[i].fd;
    }
    // The full wait starts anew each round, so it bounds the silence between answers and not the
    // whole command. With 60 seconds, answers after 50 and 100 seconds are both printed.
    timeval tv{link_wait_seconds, 0};
    const int n = select(maxfd + 1, &r, nullptr, nullptr, &tv);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADM_MSG("[ADM-00033] Error while sending request or receiving response from RAC. select failed. "
              "adm_relay.cpp:%d",
              __LINE__);
      std::fflush(stdout);
      std::exit(1);
    }
    if (n == 0) {
      // Nodes silent for the whole wait are given up: their answers would come out of turn.
      for (int i : waiting) {
        ADM_MSG("[ADM-00033] Error while sending request or receiving response from RAC. Read failed. node=%s",
                node_name(i));
        unlink_node(i);
      }
      return;
    }
    // Collects the nodes that have not answered yet; erasing from waiting inside its own loop
    // would invalidate the iteration.
    std::vector<int> still;
    for (int i : waiting) {
      if (!FD_ISSET(racs[i].fd, &r)) {
        still.push_back(i);
        continue;
      }
      header_t *hp = nullptr;
      // The failed link now has descriptor -1, so the node must not go into still: the next round
      // would hand -1 to FD_SET.
      if (read_rac_msg(i, &hp) < 0) continue;
      if (hp->msgtype == RADMIN_REQUEST + 1000 || hp->msgtype == RADMIN_REQUEST + 2000)
        print_reply(i, hp);
      else
        ADM_MSG("[ADM-00033] Error while sending request or receiving response from RAC. Unexpected msgtype 0x%x. "
                "node=%s",
                (unsigned)hp->msgtype, node_name(i));
      OVMEM_FREE(hp);
    }
    waiting.swap(still);
  }
}

// Returns 1 only when a reply was printed. A bad index or an unlinked node gives -1 without a
// message, so the caller has to tell the user. An answer of another type is reported and freed,
// and the link stays open.
int adm_relay_to_one(int i, const char *line) {
  if (i < 0 || i >= (int)racs.size() || racs[i].status != 1) return -1;
  if (send_line(i, line) < 0) return -1;
  header_t *hp = nullptr;
  if (read_rac_msg(i, &hp) < 0) return -1;
  int rc = 1;
  if (hp->msgtype == RADMIN_REQUEST + 1000) {
    print_reply(i, hp);
  } else {
    ADM_MSG("[ADM-00033] Error while sending request or receiving response from RAC. Unexpected msgtype 0x%x. "
            "node=%s",
            (unsigned)hp->msgtype, node_name(i));
    rc = -1;
  }
  OVMEM_FREE(hp);
  return rc;
}

// Adds to what the caller has already put in the set and only ever raises *maxfd, so the caller
// clears the set and gives *maxfd a starting value.
void adm_relay_fds(fd_set *set, int *maxfd) {
  for (const rac_t &r : racs) {
    if (r.status != 1) continue;
    FD_SET(r.fd, set);
    if (r.fd > *maxfd) *maxfd = r.fd;
  }
}

// Counterpart of adm_relay_fds, to be called after select. Messages that arrive while no command
// is waiting are read and thrown away, and a closed peer is noticed and unlinked. Left unread,
// such a socket would make each later select return at once.
void adm_relay_readable(const fd_set *set) {
  for (int i = 0; i < (int)racs.size(); ++i) {
    if (racs[i].status != 1 || !FD_ISSET(racs[i].fd, set)) continue;
    header_t *hp = nullptr;
    if (read_rac_msg(i, &hp) == 1) OVMEM_FREE(hp);
  }
}

// Each refusal prints its reason and returns before any state changes, so a failed nodeset leaves
// the console as it was. A second nodeset needs a nodeunset first, even for the same node.
int cmd_nodeset(int argc, char **argv, const char *usage) {
  if (adm.lflag) {
    f_printf("Node cannot be set with lflag \n");
    return -1;
  }
  if (adm.rflag) {
    f_printf("Node cannot be set with rflag \n");
    return -1;
  }
  if (node_set) {
    f_printf("Node is already set to node %s \n", set_name.c_str());
    return -1;
  }
  if (argc < 2) {
    f_printf("%s", usage);
    return -1;
  }
  if (section_count[SEC_NODE] <= 1) {
    f_printf("Node cannot be set with nodecount 1 \n");
    return -1;
  }
  const int i = boottool_node_by_name(argv[1]);
  if (i < 0) {
    f_printf("Nodename(%s) is not found in config \n", argv[1]);
    return -1;
  }
  // The size test comes first because it guards the table access beside it.
  if (i >= (int)racs.size() || racs[i].status != 1) {
    f_printf("Node(%s) is not connected \n", argv[1]);
    return -1;
  }
  node_set = true;
  set_nodeno = i;
  set_name = node[i].name;
  f_printf("Node is set to %s \n", set_name.c_str());
  return 1;
}

// Forgets the choice only; the links stay open.
int cmd_nodeunset(int, char **, const char *) {
  if (!node_set) {
    f_printf("Node is not set \n");
    return -1;
  }
  node_set = false;
  set_nodeno = -1;
  set_name.clear();
  f_printf("Node is unset\n");
  return 1;
}
