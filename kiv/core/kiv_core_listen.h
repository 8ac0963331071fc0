#pragma once
// The handler's own client listening points: with ReusePortFlag every handler opens the node's,
// the virtual hosts' and the ADMIN ports itself and accepts its clients in its event loop.

#include <ctime>

#include "ovsockaddr.h"

struct ovev;

enum {
  KIV_LISTEN_CLIENT = 1,  // a client port of the NODE or a VHOST
  KIV_LISTEN_ADMIN = 2,   // an ADMIN port
};
enum {
  KIV_LSTAT_FREE = 0,
  KIV_LSTAT_READY = 1,
  KIV_LSTAT_LISTEN = 21,
  KIV_LSTAT_BINDING = 23,
};
// A failed bind is tried again this many seconds later; after a suspected network failure the
// points are re-created this long after they were closed.
constexpr int KIV_LISTEN_RETRY_SECONDS = 10;
constexpr int KIV_NET_RECOVERY_SECONDS = 15;

struct listen_t {
  int type;      // KIV_LISTEN_*
  int status;    // KIV_LSTAT_*
  int fd;        // -1 none
  ov_sockaddr_t sa;
  int vhosti;    // virtual host of a VHOST address, else -1
  int ssl_flag;  // 0 plain, 1 TLS
  int rcount;    // failed binds
  time_t etime;  // next bind attempt
  ovev *ev;      // the open socket's event record
  // Nagle is off on the open socket, so every accepted socket starts with it off.
  bool nodelay;
};

extern listen_t *_listen_cli;
extern int max_listen_cli_size;
extern int max_pyl_listen;
extern int _clear_inet_flag;
extern time_t issue_time;
// The boot tool's start report (ovboot_report.h) until the first opening of the points, else -1.
extern int kiv_boot_report_fd;

// Builds the table on the first call and opens every point without a socket. 1, or -1 when the
// table cannot be built. The first call reports the points it could not bind to the boot tool
// and closes the report.
int prepare_listen_cli();
// Adds one address: 0 added or merged, -1 refused (table full, or a duplicate when merge is false).
int init_listen_cli_add_sa(listen_t *table, int size, const ov_sockaddr_t *sa, int type, int vhosti, int ssl,
                           bool merge);
// A listening socket for the point: the descriptor, -2 bind failed, another negative value otherwise.
int network_listen_sockaddr_async(const ov_sockaddr_t *sa, int ignore_bind_error);
void kiv_listen_cli_cb(ovev *ev, void *arg);
// Network recovery: closes every point, or re-creates them 15 s after closing.
int clear_inet_socks();
// The one-second step: the recovery while it runs, and points left BINDING tried again.
void kiv_listen_sweep();
// The message number a client of the point is started with.
int kiv_listen_msgtype(const listen_t *lp);
// The local address of a client passed by the listener from its point on `port`, when the
// node's, the virtual hosts' and the ADMIN addresses give that port exactly one address and it
// is one IPv4 address: the socket need not be asked then. Null (ask the socket) for a wildcard
// or IPv6 address, a port shared by several addresses, a port no list names, or lists longer
// than a cheap look-up should walk for every client. The lists are the node's image, fixed for
// the life of the node.
const ov_sockaddr_t *kiv_local_of_port(int port, ov_sockaddr_t &out);
// Closes every point and frees the table (the end of the process, and tests).
void kiv_listen_close_all();
