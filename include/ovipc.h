#pragma once
// Message exchange between the processes of a node: blocking reads and writes, non-blocking
// peer channels with outgoing queues, local sockets, descriptor passing, registration with the
// manager and node messages.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "ovmsg.h"
#include "ovmsg_queue.h"
#include "ovipc_register.h"
#include "ovsockaddr.h"

// ---------------------------------------------------------------------------------------------
// Blocking exchange: exact-length loops and whole messages on blocking descriptors.

// Why the last blocking read returned null: 0 peer closed before a header, -1 read failed, was
// short or had a wrong magic, -3 out of memory.
extern int _ovprocio_errno;

// Blocking readers hand back at least this many bytes; smaller bodies need no second allocation.
constexpr int OVPROCMSG_MIN_BLOCK = 1000;
// Body capacity of a minimum block (1,000 - 96 header bytes).
constexpr int OVPROCMSG_MIN_ASIZE = OVPROCMSG_MIN_BLOCK - OVMSG_HDR_SIZE;
// Largest body any reader accepts (blocking, peer-channel and node messages). The largest
// legitimate bodies (keyed string buffers, access-log batches, reply pieces) stay far below it;
// a header announcing more is a broken or hostile peer, refused before anything is allocated.
constexpr int OVPROCMSG_MAX_BODY = 64 * 1024 * 1024;

// What may wait in the queue of one peer channel. A peer that keeps sending requests but never
// reads its replies would otherwise grow this process by every reply until the blocked-write
// cut-off; legitimate peers read far below it. Past it the channel is closed.
constexpr ovmsg_queue_limit_t OVIPC_PEER_QUEUE_LIMIT = {65536, 32 * 1024 * 1024};

// All of them: fd < 0 gives -1, nbytes <= 0 gives 0.
int _ovreadn(int fd, void *buf, int nbytes);
int _ovpipe_readn(int fd, void *buf, int nbytes);
// timeout in seconds, 0 waits without limit; each wait starts a fresh period.
int _ovreadn_with_timeout(int fd, void *buf, int nbytes, unsigned timeout);
int _orvane_read_check(int fd, int sec);
// A time-out returns -1 with errno EINTR.
int _orvane_read_timeout(int fd, void *buf, int nbytes, int sec, int block);
int _ovwriten(int fd, const void *buf, int nbytes);
int _ovpipe_writen(int fd, const void *buf, int nbytes);

int _ovwrite_procmsg_sync(int fd, header_t *hp);
int _ovsend_procmsg_nodata(int fd, int msgtype, int data1, int data2, int flags);
int _ovsend_procmsg_nodata_3(int fd, int msgtype, int data1, int data2, int data3, int64_t flags);
int _ovsend_procmsg_nodata_name(int fd, int msgtype, int data1, int data2, int data3, const char *name);
int _ovsend_procmsg_nodata_svcname(int fd, int msgtype, const char *svcname, int data1, int data2, int flags);
int _ovsend_procmsg_data(int fd, int msgtype, int data1, int data2, int flags, int datalen, const void *data);
// A message from this program with a body of datalen bytes (cleared when data is null), allocated
// under the tracking label `label`; null, logged with `site`, when memory runs out. The caller frees it.
header_t *_ovprocmsg_make_data(int msgtype, int data1, int data2, int flags, int datalen, const void *data,
                               const char *label, const char *site);
// One whole message owned by the caller (asize = body capacity, body NUL-terminated), or null;
// a body length below 0 or above OVPROCMSG_MAX_BODY is refused without reading the body.
header_t *_ovread_procmsg_sync(int fd);
header_t *_ovread_procmsg_sync_timeout(int fd, int timeout);

// ---------------------------------------------------------------------------------------------
// Peer channels: resumable non-blocking reading and writing with an outgoing queue.

// One channel record; every program's table uses this record. The fields after the queue belong
// to the program's event loop and are not touched by the library.
struct tproc_s {
  int fd;          // below 0 when closed
  int type;        // process kind of the peer
  int rlength;     // bytes of the incoming message read so far
  int wlength;     // bytes of the current outgoing message written so far
  header_t *rhp;   // incoming message being read
  header_t *whp;   // outgoing message being written; null when idle
  ovmsg_queue_t q; // messages waiting behind whp
  void *ev;        // the program's event record
  int seqno;
  int status;
  time_t etime;
  int trycount;
};
typedef struct tproc_s tproc_t;

// The program's channel table and its length, set by the program; a channel's index (the argument
// of reply_to_tproc) is its position in it. A channel outside the table is passed to the hook as
// index -1, which the library's hook takes to mean the manager channel.
extern tproc_t *tproc;
extern int tproc_size;

// The channel to the manager (null in the manager itself and before registration).
extern tproc_t *mox_tprocp;

// Calls into the program's hooks (ovhooks.h), whose library forms serve programs without their own
// event loop. reply_to_tproc writes the current message of channel i and then its queue; 1 done or would
// block, -1 the channel was closed after a write error.
int reply_to_tproc(int i);
// Releases a sent message, honouring the holder count of shared messages; returns 1.
int free_cache_hp(header_t *hp);

// Never waits, even on a blocking socket (a half-sent message leaves it at 1).
// 2 whole message in rhp (caller takes it and clears rhp), 1 incomplete or would block,
// 0 peer closed, -1 error (a body length below 0 or above OVPROCMSG_MAX_BODY included). At most
// two reads per call.
int read_tprocmsg_async(tproc_t *c);
// 2 current message written (wlength left for the caller to reset), 1 partial or would block,
// -1 error.
int write_to_tproc_async(tproc_t *c);
// Hands hp to the channel, which owns it from then on (released on refusal). A message that
// would take the queue past OVIPC_PEER_QUEUE_LIMIT is refused and the channel's read side shut,
// so that the program's loop reads end of file and closes the peer through its own path, which
// releases the queue (the manager channel itself is never closed this way; the message is only
// dropped). Refusals are logged as one line a second with their count.
int ready_for_send_to_tproc_u(tproc_t *c, header_t *hp, int urgent);
int ready_for_send_to_tproc(tproc_t *c, header_t *hp);
// 1; -1 when no queue cell can be had, -2 when hp would take the queue past
// OVIPC_PEER_QUEUE_LIMIT (hp stays with the caller either way).
int enqueue_tproc_q(tproc_t *c, header_t *hp, int urgent);
header_t *dequeue_tproc_q(tproc_t *c);
int dequeue_all_tproc_q(tproc_t *c);
// io 1: the read side failed; any other value: the write side.
void tproc_io_error(tproc_t *c, int io);
header_t *make_hp_tproc_nodata(tproc_t *c, int msgtype, int data1, int data2, int flags);
int send_to_tproc_nodata(tproc_t *c, int msgtype, int data1, int data2, int flags);
int send_to_tproc_nodata_svcname(tproc_t *c, int msgtype, const char *svcname, int data1, int data2, int flags);
header_t *make_hp_tproc_data(tproc_t *c, int msgtype, int data1, int data2, int flags, int datalen,
                             const void *data);
int send_to_tproc_data(tproc_t *c, int msgtype, int data1, int data2, int flags, int datalen, const void *data);
int reply_error_to_tproc(tproc_t *c, int msgtype, int err_no);

// Hands a finished log-relay message (365, or an error-log record) to the manager channel; owns
// hp from then on on every path (written, queued, dropped or refused): the caller never frees or
// touches it again, whatever the result. Above the node's high-water mark lines are dropped until the queue drains to
// the low-water mark.
int ovsend_log_to_mox(header_t *hp);
// The notice queued in place of the first dropped line.
header_t *make_log_blocked_msg(int qcount);

// ---------------------------------------------------------------------------------------------
// Local sockets and descriptor passing.

// The 8-byte record that travels with a passed descriptor.
struct sendfd_s {
  int32_t msgtype;  // tag: message number of the descriptor's kind
  int32_t portno;   // port of the accepting listening point; for 149 the access-log id
};
typedef struct sendfd_s sendfd_t;
static_assert(sizeof(sendfd_s) == 8);
static_assert(offsetof(sendfd_s, portno) == 4);

// -1 no socket, -2 bind failed, -3 listen failed.
int _tproc_listen(const char *name, int backlog, int sndbufsize, int rcvbufsize, ov_sockaddr_t *sa);
// Connected blocking descriptor; -1 no socket, -4 connect failed.
int _tproc_connect(const char *path, int sndbufsize, int rcvbufsize);
// 1 connected (blocking), 0 in progress (non-blocking, wait for writability), -1 failure.
int _tproc_connect_nb(const char *path, int *newfd, int sndbufsize, int rcvbufsize);
int _tproc_accept(int listenfd);
// 1 sent; -2 not sent; -1 no control buffer. tpid (the receiving process) is not used.
int send_fd(int clifd, int fd, int tpid, int imsgtype, int portno);
// What the kernel says about the other end of a connected Unix socket. A peer's claims in its
// messages (its pid, its kind) are never trusted where these can be had.
struct ov_peer_cred_t {
  int pid;  // -1 unknown
  int uid;  // -1 unknown
};
// 1 and *out filled, or -1 (not a Unix socket, or the kernel gave nothing).
int ov_peer_cred(int fd, ov_peer_cred_t *out);
// The peer's pid, or -1 when unknown.
int ov_peer_pid(int fd);
// The user id owning the TCP connection's far end when that end is a socket of this host, or -1
// (a peer on another host, or a socket that is not TCP).
int ov_tcp_peer_uid(int fd);
// The user id behind the other end of fd: a Unix socket's peer, or a TCP peer on this host; -1
// when the kernel cannot say (a peer on another host).
int ov_peer_uid(int fd);
// 1 when the peer runs as this process's effective user or as root, 0 otherwise or unknown.
int ov_peer_same_user(int fd);
// The descriptor; -1 peer closed, -10 interrupted or would block, -2 failure, -3 bad record,
// -4 no room for the descriptor in this process (errno EMFILE; the record is consumed).
// flags go to recvmsg (MSG_CMSG_CLOEXEC: the descriptor arrives close-on-exec).
int recv_fd(int servfd, int *omsgtype, int *portno, int flags = 0);

// ---------------------------------------------------------------------------------------------
// Registration with the manager.

// The record (moxreg / mox_reg_t) is in ovipc_register.h.

// Room the caller gives _get_mox_path.
constexpr int OVMOX_PATH_SIZE = 264;
int _get_mox_path(char *path);
// Seconds a registering process waits for the whole reply of the manager; a manager that
// accepts the connection but never answers must not hang the process's start-up for good.
constexpr int OVMOX_REPLY_TIMEOUT = 60;
// The limit in force (OVMOX_REPLY_TIMEOUT; tests lower it).
extern int _ovmox_reply_timeout;
// 1 registered, -1 failure (also no reply within the limit), -2 no connection, -3 refused
// (errcode set).
int _register_to_mox(mox_reg_t *reg);
// The same with one connection attempt and no message when it fails (console, web back end,
// administration libraries, shutdown tool).
int _register_to_mox_once(mox_reg_t *reg);
// The same, with flags sent in the REGISTER's svci.flags (the boot tool's verbose mode: 1).
int _register_to_mox_once_flags(mox_reg_t *reg, int flags);

// ---------------------------------------------------------------------------------------------
// Node messages: headers in network byte order over TCP.

// This node's number, written into type of every node message (set by the program).
extern int my_nodeno;

int send_nmsg_data(int fd, int msgtype, int data1, int data2, int flags, int datalen, const void *data);
// 1 valid header in the module header, 0 peer closed before any byte, -1 short read or bad magic.
int read_nmsg_header(int fd);
// Null also for a body length below 0 or above OVPROCMSG_MAX_BODY (nothing of it is read).
header_t *read_nmsg_data_with_header(int fd);
header_t *read_nmsg_header_and_data(int fd);
// The last header read (host order).
const header_t *_ovnmsg_last_header();
