#pragma once
// The TCP gateway: a client accepted on a gateway's Listen address is paired with a connection to
// one of the gateway's back ends, and bytes are copied both ways until either side ends. Both
// sides are ordinary client slots of the event loop, linked to each other. Back ends that refuse
// connections are marked down for CheckAliveTime and probed until they answer again. Rotation
// and up/down marks belong to this handler process.

#include <sys/time.h>

#include <ctime>

#include "kiv.h"

struct ovev;
struct allowdeny_s;

// Status of a back end.
enum { TCPGW_SPR_DOWN = 0, TCPGW_SPR_UP = 1, TCPGW_SPR_PROBING = ST_TRYING_TO_CONNECT };
// Data bytes of one relay message.
enum { TCPGW_RELAY_SIZE = 16384 };
// Close cause of an idle pair.
enum { TCPGW_CLOSE_TIMEOUT = 3 };

struct tcpgw_svr_t;

// One back end of a gateway, in a ring through next (the last points to the first).
struct tcpgw_spr_t {
  int no;                 // position in ServerAddress, 0..
  int status;             // TCPGW_SPR_*
  time_t etime;           // next re-check while not up; 0 none
  int alive_fd;           // probe socket, -1 none
  ovev *ev;               // probe event record
  ov_sockaddr_t server_sa;
  tcpgw_svr_t *tcpgw_svr;  // owner
  tcpgw_spr_t *next;
};

// One gateway of the node.
struct tcpgw_svr_t {
  int tcpgw_ind;                // configuration index
  const tcpgw_info_t *tcpgw;    // configuration record
  tcpgw_spr_t *tcpgw_spr;       // back ends, spr_count of them
  int spr_count;
  int prev_sched_spri;          // rotation counter, -1 at start
  tcpgw_stat_t *stat;           // this handler's statistics of the gateway; null without segment 2
};

// A gateway side's part of its pair: the back end chosen (on the upstream side, its back end),
// the other side, connect attempts, ClientConnectionLog, the set-up mark (PROXY line sent), and
// an upstream's statistics entry and connected start. Made when the side is set up, freed with
// its slot.
struct tcpgw_conn_s {
  tcpgw_spr_t *spr;
  cli_t *svr;  // client side: its upstream connection
  cli_t *cli;  // upstream side: its client
  int retry_count, connection_log, reuse_connection;
  tcpgw_array_t *stat;
  timeval stime;
};

extern tcpgw_svr_t *tcpgw_svr;
extern int tcpgw_svr_count;
extern time_t _tcpgw_expire_time;

// ---- Tables and the choice of a gateway (kiv_tcpgw_init.cpp) ----

// Builds the gateways of the node and resets this handler's statistics slice. Number of
// gateways (0 none), -1 when memory ran out (logged).
int _init_tcpgw();
void free_tcpgw_tables();
// Configuration index of the gateway whose Listen list holds the client's local port (and
// address, unless the entry's family is 0); -1 none.
int get_tcpgw_ind(const cli_t *c);
// 1 when the address is in the list: T_ALL matches all, T_IP by subnet, other kinds never; the
// list ends at T_NUL or after 256 entries.
int tg_find_allowdeny(const ov_sockaddr_t *addr, const allowdeny_s *list);
// 1 when the ACCESS section (access_ind, -1 none) lets the address in.
int tcpgw_access_allowed(int access_ind, const ov_sockaddr_t *addr);
// The PROXY protocol version 1 line for a client at remote reaching the gateway at local. Bytes
// written (without the NUL), -1 when it does not fit.
int tcpgw_proxy_line(char *out, int room, const ov_sockaddr_t *remote, const ov_sockaddr_t *local);

// ---- Pairing with a back end (kiv_tcpgw_conn.cpp) ----

// The side's record, made on first use; null when memory ran out (logged).
tcpgw_conn_s *tcpgw_state(cli_t *c);
// Frees the side's record when its slot is released.
void tcpgw_release(cli_t *c);

// Starts the upstream of a new gateway client: 0 or 1 under way or done, -1 the client was closed.
int _cli_add_for_tcpgw_svr(cli_t *c);
// Connects the client's chosen back end (its record's spr): 1 connected, 0 under way, -1 failed.
int tcpgw_svr_connect_nb(cli_t *c);
// The end of an upstream connect (or its time-out): 1 set up, 0 a retry is under way, -1 failed
// (the pair was closed).
int _tcpgw_svr_connect_check(cli_t *up);

// ---- Relay (kiv_tcpgw_relay.cpp) ----

// Read event of either side; err_event when the loop reported an error on the socket.
void _request_from_tcpgw_cs(cli_t *c, bool err_event);
// Hands a relay message to side y: written at once, queued, or freed when y is gone.
int ready_for_send_to_tcpgw_cs(cli_t *y, header_t *hp);
// Writes what side z holds: 1 all out (or the rest waits for writability), 0 the side closed after
// its end marker, -1 write error (the pair was ended).
int _reply_to_tcpgw_cs(cli_t *z);
// Ends a pair: both sides are closed with cause.
int _tcpgw_cs_close(cli_t *c, int cause);
// Per-connection clean-up: the statistics of an upstream connection, the set-up mark, and a
// still linked other side, which drains what it holds and closes.
void tcpgw_reset_cli_state(cli_t *c);
// The idle sweep found a gateway connection idle past its idle_limit.
void tcpgw_timeout(cli_t *c);
// The reader of either side of a pair (kiv_core_hooks.readers[KIV_READ_TCPGW]).
void tcpgw_read_event(ovev *ev, void *arg);
// The write event of either side of a pair, its upstream connect under way or done: true when c
// is such a side (kiv_core_hooks.writers[kiv_writer::tcpgw_pair]).
bool tcpgw_writable(cli_t *c);

// ---- Back-end probes (kiv_tcpgw_probe.cpp) ----

// Marks a back end down for the gateway's CheckAliveTime (nothing when that is 0 or less).
void tcpgw_spr_mark_down(tcpgw_spr_t *p, time_t now);
// The probe pass, once a second.
void _chk_tcpgw(time_t now);
void tcpgw_check_alive_write_event_cb(ovev *ev, void *arg);
