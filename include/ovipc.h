#pragma once
// Message exchange between the processes of a node: blocking reads and writes, non-blocking
// peer channels with outgoing queues, local sockets, descriptor passing, registration with the
// manager and node messages.

#include "ovmsg.h"

struct cmsg {
  header_t *hp;
  cmsg *next;
};
typedef struct cmsg cmsg_t;

// Library side of a peer channel; each program's table may hold more fields of its own.
struct tproc_s {
  int fd;          // below 0 when closed
  int type;        // process kind of the peer
  int qcount;      // queued messages
  int rlength;     // bytes of the incoming message read so far
  int wlength;     // bytes of the current outgoing message written so far
  header_t *rhp;   // incoming message being read
  header_t *whp;   // outgoing message being written; null when idle
  cmsg_t *head;
  cmsg_t *tail;
};
typedef struct tproc_s tproc_t;

// The channel to the manager (null in the manager itself and before registration).
extern tproc_t *mox_tprocp;

// Hands a finished log-relay message (365) to the manager channel; owns hp from then on.
int ovsend_log_to_mox(header_t *hp);
