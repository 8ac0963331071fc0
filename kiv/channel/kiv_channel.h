#pragma once
// An engine's administration channel: one connection per engine and server beside its request
// links, on which the engine registers its id, leaves in order and answers keepalive pings, and
// the handler tells it of clients that went away. It hangs off the engine's group (adm_ch).
#include <ctime>

#include "kiv.h"
#include "ovmsg_queue.h"

struct channel_t {
  int fd;  // -1 once closed
  ovev *ev;
  int svri, svrtype;
  int pcount, qcount, trycount;
  int status;  // REGISTERED 4 until the answer is out, READY 1, UNREGISTERED 5
  int client_status;
  int rlength, wlength;
  header_t *rhp, *whp;
  ovmsg_queue_t q;  // messages waiting behind whp
  int zengineno;
  int svc_flags;
  time_t last_time;  // last keepalive activity
  int nping_cnt;     // keepalive pings sent and not answered
  time_t litime, lotime;
};

// Channels open in this handler; the periodic check looks at channels only when above 0.
extern int _maxchanni;

// Bytes of a new read buffer: a header and the body most messages fit in.
constexpr int CHANNEL_RBUF_SIZE = 2000;

int init_channel_elem(channel_t *ch);
// A REGISTER with flag 0x80000 on slot s, whose read and write state the caller has released:
// the connection leaves the slot table and becomes the engine's channel, answered 1101. The
// result of reply_to_channel (0 or 1), or -1 (connection closed).
int _register_from_admin_channel(int s, header_t *hp);
// Writes hp now or behind what is queued; on a closed channel it is dropped. 1.
int ready_for_send_to_channel(channel_t *ch, header_t *hp);
// 1 nothing left to write; 0 waiting for the descriptor (or a failed write left the channel
// UNREGISTERED); -1 the channel was closed.
int reply_to_channel(channel_t *ch);
// 2 written; 1 not finished; -1 write error.
int write_to_channel_async(channel_t *ch);
// 2 a whole message is in rhp; 1 not finished; 0 the engine closed; -1 error.
int read_channel_async(channel_t *ch);
void channel_read_event_cb(ovev *ev, void *arg);
void channel_write_event_cb(ovev *ev, void *arg);
// Closes the descriptor and frees the record (the group forgets it). 1, or -1 when closed already.
int channel_close(channel_t *ch);
// The channel of engine e in server i, or null.
channel_t *kiv_channel_of(int svri, int zengineno);
// Tells the channel of the engine behind slot s that the client of the request running there
// went away (CLIENT_CLOSED 140). Nothing when the engine has no channel. 1, or -1.
int kiv_channel_client_closed(int s);
