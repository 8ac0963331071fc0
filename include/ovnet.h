#pragma once
// TCP sockets of every program: listening sockets, accepted connections and outgoing connections
// (non-blocking, blocking, blocking with a time-out), all with the socket options the system relies
// on (Nagle off everywhere, address reuse and keep-alive on listening sockets). Also the map from
// the loopback ports of a node's local endpoints to their names.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ovsockaddr.h"

// Prefer IPv6 for wildcard listening and loopback connections (ORVANE_PREFER_IPV6 "1", "Y", "y").
extern int _orvane_prefer_ipv6;
int _orvane_prefer_ipv6_init();

// One row of the loopback-port table; the table ends with a row whose offset is 0.
struct port_to_pipe_s {
  const char *name;
  int offset;  // added to the IPC base port
};
extern const port_to_pipe_s port_to_pipe[];

void ovsock_disable_nagle(int fd);

// One receive or send on a connected socket, with the results and errno of recv and send, but
// without the thread-cancellation bookkeeping the C library wraps around those calls: no program
// of the system cancels a thread, and the bookkeeping cost the handler a twentieth of its own
// time on every keep-alive request.
ssize_t ovsock_recv(int fd, void *buf, size_t size);
ssize_t ovsock_send(int fd, const void *buf, size_t size, int flags);

// Listening descriptor; -1 bad family or no socket, -2 bind failed, -3 listen failed. ipv6only -1
// leaves the system's IPV6_V6ONLY setting.
int _ovnetwork_listen_sockaddr(const ov_sockaddr_t *sa, int backlog, int sndbufsize, int rcvbufsize, int reuseport,
                               int ipv6only);
// Listens on the port of all addresses (one dual-stack socket when IPv6 is preferred); sa (or
// null) receives the address used.
int _ovnetwork_listen(int port, int backlog, int sndbufsize, int rcvbufsize, ov_sockaddr_t *sa);
// An accepted connection, close-on-exec and with Nagle's delay off; -1 with errno from accept.
int _ovnetwork_accept(int fd);
// The same, non-blocking too, with the peer's address in *peer when peer is not null (zeroed
// when the kernel gave no IPv4 or IPv6 address): a socket the event loop serves needs neither
// flags nor its peer asked for afterwards. nagle_inherited: the listening socket has Nagle off
// (ovsock_nagle_off), which an accepted socket inherits, so no call per client sets it again.
int _ovnetwork_accept_nb(int fd, ov_sockaddr_t *peer, bool nagle_inherited = false);
// True when Nagle's delay is off on fd: asked once per listening socket.
bool ovsock_nagle_off(int fd);

// Non-blocking connects: 1 connected (socket blocking again), 0 in progress (socket left
// non-blocking; the caller waits for writability and reads SO_ERROR), -1 failed.
int _ovnetwork_connect_sockaddr_nb(const ov_sockaddr_t *sa, int *fdp, int sndbufsize, int rcvbufsize);
int _ovnetwork_connect_loopback_nb(int port, int *fdp, int sndbufsize, int rcvbufsize);
// ipaddr in network order; 0 or all ones means: resolve host.
int _ovnetwork_connect_nb(const char *host, uint32_t ipaddr, int port, int *fdp, int sndbufsize, int rcvbufsize);

// Blocking connects; a connected blocking descriptor or -1.
int _ovnetwork_connect(const char *host, int port, int sndbufsize, int rcvbufsize);
// seconds 0 or less: no limit. On failure errno tells why (ETIME when the time ran out).
int _ovnetwork_connect_sockaddr_with_timeout(const ov_sockaddr_t *sa, int seconds, int sndbufsize, int rcvbufsize);
int _ovnetwork_connect_with_timeout(const char *host, uint32_t ipaddr, int port, int seconds, int sndbufsize,
                                    int rcvbufsize);

// IPv4 address of a dotted text or host name in network order; all ones when unknown.
uint32_t _orvane_getipbyname(const char *host);
// name holds 8 bytes. 1 an endpoint's loopback port, 0 not one, -1 port below 1.
int get_name_from_port(char *name, int port);
// 1 when the connection on fd is local (loopback, or local address equal to the remote one).
int _ov_is_localhost(int fd, int loopback_only, const ov_sockaddr_t *local, const ov_sockaddr_t *remote);

// The buffer size the system gives a new stream socket of the family for the option (SO_SNDBUF,
// SO_RCVBUF); -1 when the socket cannot be made or read. Shown wherever a configured size of 0
// means "the system's default".
int ov_default_bufsize(int family, int option);
