#pragma once
// The steps a helper thread runs for each task kind. Each leaves its outcome in wtask_result,
// wtask_errno and wtask_result_errstr; the loop has set wtask_result to 1 before it runs.

#include "kiv_thread.h"

// A TLS server handshake that yields: the loop puts the task back at the tail of its list.
constexpr int WTASK_REQUEUED = 0x7fff0001;

void wtask_step_sendfile(wtask_s *task);
void wtask_step_ssl_accept(wtask_s *task);
void wtask_step_ssl_connect(wtask_s *task);
void wtask_step_ssl_read(wtask_s *task);
void wtask_step_ssl_write(wtask_s *task);
void wtask_step_filecreate(wtask_s *task);
void wtask_step_filedelete(wtask_s *task);
void wtask_step_dns(wtask_s *task);
void wtask_step_readfile(wtask_s *task);
void wtask_step_dav_put(wtask_s *task);
void wtask_step_dav_mkcol(wtask_s *task);
void wtask_step_dav_copy(wtask_s *task);
void wtask_step_dav_propfind(wtask_s *task);
void wtask_step_dirindex(wtask_s *task);
void wtask_step_byterange(wtask_s *task);
void wtask_step_authent(wtask_s *task);
void wtask_step_gzip(wtask_s *task);

// The send time-out of a sendfile in blocking mode, from the client's virtual host or the node.
int wtask_sendfile_timeout(const cli_s *c);
// How many EINTR in a row a sendfile survives; the next one is an error.
constexpr int WTASK_SENDFILE_EINTR_RETRIES = 3;
// The sendfile call the step uses; tests replace it to inject interruptions.
extern ssize_t (*wtask_sendfile_call)(int out_fd, int in_fd, off_t *offset, size_t count);
// The TLS layer's handshake step (2 done, 1 again, 0 peer closed, -1 failed); null fails every
// handshake. Tests set it to drive the yield of a handshake.
extern int (*wtask_ovssl_accept)(wtask_s *task);
// The TLS layer's client handshake step of a back-end connection (2 done, 1 must write, 5 waits
// for data, 0 peer closed, -1 failed); null fails every handshake.
extern int (*wtask_ovssl_connect)(wtask_s *task);
// The acceptor's TLS step: the TLS object on its first call, then one handshake step (2 done,
// 1 again, anything else failed with the object freed); null means no TLS configuration
// (KIV-05082). Tests replace it to drive a silent client.
extern int (*wtask_ssl_acceptor)(wtask_s *task);
// The walk over one disk-cache tree the background thread runs; tests count the walks.
extern void (*wtask_disk_cache_walk)(const char *cacheroot, const char *docroot);
