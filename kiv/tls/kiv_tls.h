#pragma once
// The handler's TLS layer: server contexts built once at start-up, server-side handshakes (on the
// event loop or on a worker), the server-name and ALPN callbacks, reads and writes (a client's on
// the event loop, an engine link's on worker threads), and the close of every TLS connection.
//
// OpenSSL 3 differences from the older library the settings were written for: option values are
// 64-bit (the 32-bit values of the settings are widened); an unexpected EOF is reported as an error
// unless SSL_OP_IGNORE_UNEXPECTED_EOF is set, which is set so that a peer closing without
// close_notify reads as "closed"; ENGINE and the temporary-DH callback are deprecated, so
// CryptoDevice is not applied and DH parameters are chosen automatically; TLS 1.0 and 1.1 are
// refused at the library's default security level unless the cipher list lowers it.

#include <openssl/ocsp.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <sys/types.h>

#include "kiv_core_read.h"

struct cli_s;
struct spr_t;
struct wtask_s;
struct proxy_ssl_info_t;
enum class kiv_tls_handoff;  // kiv_core_hooks.h
enum class kiv_tls_start;    // kiv_core_hooks.h

// The TLS facts of one connection, for the request's TLS variables.
struct ssl_csi_t {
  char *szClientX509;       // one-line subject of the client certificate, or null
  char *ssl_session_id;     // upper-case hex, or null
  char *ssl_cipher;         // negotiated cipher name, or null
  int ssl_cipher_usekeysize;
  char *ssl_client_cert;    // PEM of the client certificate, or null
  int nVerifyError;
};

// The TLS option bits of an SSL section.
enum { SSL_OPT_STDENVVARS = 1, SSL_OPT_EXPORTCERTDATA = 2 };
// Read and write kinds of ssl_rw_error.
enum { SSL_RW_READ = 0x4000, SSL_RW_WRITE = 0x8000 };
// The protocol bits of an SSL section and the compiler's default set.
enum {
  SSL_PROTO_SSLV3 = 0x10,
  SSL_PROTO_TLSV1 = 0x100,
  SSL_PROTO_TLSV1_1 = 0x1000,
  SSL_PROTO_TLSV1_2 = 0x10000,
  SSL_PROTO_TLSV1_3 = 0x100000,
  SSL_PROTO_DEFAULT = 0x111100,
};

// --- Contexts ---
// Builds every server context the node's listeners use. 1, or -1 (the caller ends start-up).
int ssl_init();
// Why the last ssl_init failed: the SSL section, the file and the reason ("" when it did not).
const char *ssl_init_failure();
// The server context of an SSL index, null when none was built.
SSL_CTX *ssl_ctx_of(int ssl_ind);
// The client context of a PROXY_SSL index, null when none was built.
SSL_CTX *proxy_ssl_ctx_of(int proxy_ssl_ind);
// The SSL index whose server context ctx is, -1 when none.
int ssl_ind_of_ctx(const SSL_CTX *ctx);
// The record buffers of the connections of a server context (kiv_tls_buffers.cpp): given back
// as soon as they are empty, so that an idle connection holds none, until the connection reads
// or writes (tls_buffers_keep); a connection that then idles about a second has them back on that
// rule (tls_buffers_sweep).
void tls_server_buffers(SSL_CTX *ctx);
// Called by each read and write of a client connection on the event loop: a server connection
// whose object gives its buffers back keeps them from now on, and is watched by the sweep.
void tls_buffers_keep_slow(cli_s *c, SSL *ssl);
inline void tls_buffers_keep(cli_s *c, SSL *ssl) {
  if ((SSL_get_mode(ssl) & SSL_MODE_RELEASE_BUFFERS) != 0) tls_buffers_keep_slow(c, ssl);
}
// The one-second sweep: a connection that kept its buffers and moved no byte through the library
// since the sweep before gives them back (they are made again by its next record) and returns to
// its context's rule. Wanted while the node has server contexts.
void tls_buffers_sweep(time_t now);
bool tls_buffers_sweep_wanted();
// The connections the sweep watches (with entries of closed ones not yet swept away).
size_t tls_buffers_kept();
int init_protocols_ciphers(SSL_CTX *ctx, int protocols, const char *ciphers, const char *ciphers_v13,
                           int server_cipher_pref);
int VerifyFlags(int verify_level);

// --- Server-side set-up and handshake ---
// What a client's handshake step left: the handshake is done; it goes on at the next read event
// (or a worker runs the step); the peer closed; it failed. The TLS object is freed on closed and
// failed.
enum class kiv_tls_step { done, again, closed, failed };
// The reader's result for a step that did not finish the handshake.
constexpr kiv_read kiv_tls_step_read(kiv_tls_step s) {
  return s == kiv_tls_step::again ? kiv_read::wait : s == kiv_tls_step::closed ? kiv_read::closed : kiv_read::failed;
}
int ssl_check(const cli_s *c);
// The client's TLS object made from its section, then its first handshake step (failed when the
// object could not be made).
kiv_tls_step prepare_for_ssl_client(cli_s *c);
// The client's TLS object made, its first handshake step: read-ahead on for the handshake, the
// facts reset, the step run; a handshake done at once with request bytes in the library
// announces them by an injected read.
kiv_tls_step ssl_client_first_step(cli_s *c);
// TLS for a new client of a TLS listening point that passed it with msgtype (its section, the
// SNI check, the session): set_up; plain when the point's section is unusable; failed when the
// session could not be made (it is freed; the caller closes the connection).
kiv_tls_start ssl_client_start(cli_s *c, int msgtype);
SSL *prepare_ssl_accept(int ssl_ind, int fd);
// One handshake step of a client: on a worker (SslHandshakeByWorker; again when submitted, failed
// when no task was free) or inline.
kiv_tls_step ssl_handshake_step(cli_s *c);
// 2 done, 1 again later, 0 peer closed, -1 failed (0 and -1: the object is freed).
int ovSSL_accept(cli_s *c, int ssl_ind, SSL *ssl, ssl_csi_t *scp, wtask_s *task);
// The client record's TLS facts, made on first use; null when out of memory.
ssl_csi_t *cli_sct_of(cli_s *c);
// The TLS object of an engine link that arrived on the engine TLS port (its ssl_ind set): facts
// reset, status TRYING TO CONNECT until the handshake is done. 1, or -1 without an object.
int prepare_for_ssl_zsv(spr_t *s);
// The handshake step of engine link s before its bytes are read: 2 done, 1 again later (or
// handed to a worker), 0 peer closed, -1 failed. A failure is logged and the object freed.
int zsv_ssl_handshake(int s);

// --- Client side towards back ends ---
// The TLS object of a back-end connection (its ssl_ind names the PROXY_SSL section; SetSslSni of
// its route is sent as the server name). 2, or -1 (the connection's ssl is cleared).
int prepare_for_ssl_server(cli_s *up);
// One client handshake step: 2 done, 1 again when writable (or EAGAIN), 5 again when readable,
// 0 peer closed, -1 failed (0 and -1: the object is freed). task is null on the event loop.
int ovSSL_connect(int proxy_ssl_ind, SSL *ssl, wtask_s *task);
// Verify callback of every client context: the back-end policy of the connection's section.
int ovSSLVerifyServerCallback(int ok, X509_STORE_CTX *store);
// The final check of a finished client handshake against the section's policy: 0 passes, or
// the text of the refusal. verify_result is the library's verification code.
const char *proxy_ssl_final_check(const proxy_ssl_info_t &pi, long verify_result, bool subject_ok);
// --- Acceptor threads (handler-owned listening sockets) ---
// The SSL index of a listening point: its virtual host's, else the node's; -1 when none.
int ssl_acceptor_index(int vhosti);
// The connection's TLS object, or null with the reason in the task.
SSL *ssl_newconnection_for_acceptor(int ssl_ind, int fd, wtask_s *task);
// One handshake step: 2 done, 1 again, 0 peer closed, -1 failed (0 and -1: the object is freed).
int ssl_acceptor(int ssl_ind, SSL *ssl, wtask_s *task);
// The acceptor thread's step: the object on the first call (the listening point's index), then
// ssl_acceptor. The object and index are left in the task's wssl.
int kiv_tls_acceptor_step(wtask_s *task);
// A client that an acceptor thread handed over: bound to its TLS object, facts reset; with a
// finished handshake the client-certificate check runs and the facts are recorded. 1, or -1 when
// the section refuses the client.
int ssl_adopt_acceptor_connection(cli_s *c);

// --- Mapping table: the client a callback inside a handshake step serves ---
// Slot 0 belongs to the event loop, slots 1..worker_cnt to the workers; false when the table could
// not be made (KIV-00038).
bool ssl_thread_setup(int worker_cnt);
void set_ssl_mapping_table(int wid, SSL *ssl, int clii);
void clear_ssl_mapping_table(SSL *ssl);
int get_ssl_mapping_table(const SSL *ssl);

// --- Server name and ALPN ---
// Parses a server_name extension body. 1 with the name copied (NUL-terminated) into out, 0 when
// malformed, holding more than one name, or longer than out can hold.
int ssl_parse_sni(const unsigned char *ext, size_t extlen, char *out, size_t outsize);
int matches_aliases(int vhosti, const char *hostname);
void ssl_install_callbacks(SSL_CTX *ctx);
// The server name the client's hello asked for, or null.
const char *ssl_hello_name(const SSL *ssl);
// Seals session tickets with keys derived from the node's secret, alike in every handler; one
// TLS 1.3 ticket a handshake.
void ssl_install_ticket_keys(SSL_CTX *ctx);

// --- Reads, writes and close ---
int ssl_rw_error(int kind, int ssl_errno, int socket_errno);
// A client connection's TLS read and write, on the event loop, with the results of read and write:
// bytes; 0 when the peer closed (reads); -1 with errno (EAGAIN: wait for the socket; EPIPE after
// the peer's close or without a TLS object). A read that leaves bytes in the library injects a
// read event, since the socket will not announce them.
ssize_t ovSSL_read_from_cli(cli_s *c, char *buf, int size);
ssize_t ovSSL_write_to_cli(cli_s *c, const char *buf, int size);
// --- Gathered writes of client connections (kiv_tls_gather.cpp) ---
// A client write longer than a record has its records gathered, up to TLS_GATHER_MAX bytes, and
// written to the socket together instead of one system call per record. The buffer is the
// connection's only while bytes wait in it (a socket that took part of a write); else it goes
// back to a small pool of the thread. It holds a whole chunk of an HTTP/2 file body (256 KB of
// payload, its frame heads and the HEADERS frame that may lead it) once sealed into records, so
// that each chunk leaves in one write: every write pushes its segments and wakes the reader, so
// fewer of them per reply cost the kernel less.
enum { TLS_GATHER_MAX = 256 * 1024 + 8192 };
// Puts the writer under the write side of ssl (once, after the handshake): 1, or 0 when it is
// not there (records then go out one by one, as before).
int tls_gather_attach(SSL *ssl);
// While on, a record that fits waits in the buffer; off, the waiting bytes and the record go out
// in one write. The caller turns it on only for records followed by more of the same write, so
// that a write never ends with bytes waiting.
void tls_gather_hold(SSL *ssl, bool on);
// The session tickets of a TLS 1.3 handshake the loop finishes for an HTTP/1.1 client leave
// with the connection's first write instead of in a write of their own: the last step is told
// to send none (tls_tickets_defer, before it), and the writer, put under the object once the
// handshake is over, keeps the count (tls_tickets_owe); the first write issues them into the
// buffer and sends them with its own records (tls_tickets_issue). A connection that is never
// written to gets none, as a client that sends no request needs none. tls_tickets_defer gives
// the count it took from the object (0: none deferred); tls_tickets_owe gives false when the
// writer cannot be put there, and the caller then issues the tickets itself at once.
int tls_tickets_defer(SSL *ssl);
bool tls_tickets_owe(SSL *ssl, int count);
void tls_tickets_issue(SSL *ssl);
// What the writer of ssl holds (tests): bytes waiting, whether it holds a buffer, the socket
// writes it made (-1 without the writer), and the spare buffers of this thread.
size_t tls_gather_waiting(const SSL *ssl);
bool tls_gather_has_buffer(const SSL *ssl);
long tls_gather_writes(const SSL *ssl);
int tls_gather_spares();
// The same for an engine link; the call that collects a read passes the buffer it submitted.
ssize_t ovSSL_read_from_zsv(spr_t *s, char *buf, int size);
ssize_t ovSSL_write_to_zsv(spr_t *s, const char *buf, int size);
// One TLS write on the event loop: the bytes written, 0 for nothing, or -1 with errno (EAGAIN
// when the library waits for the socket, EPIPE after the peer's close).
ssize_t ovSSL_write(int fd, SSL *ssl, const void *buf, int num);
// ovSSL_write on an engine link; EAGAIN while a worker holds its TLS object.
ssize_t zsv_ssl_write_now(spr_t *s, const void *buf, int num);
// Ends an engine link's TLS session and frees its facts (link close).
void spr_ssl_close(spr_t *s);
void ssl_close(SSL *ssl, ssl_csi_t *scp);
void SSL_smart_shutdown(SSL *ssl);
void ovSSL_free_sct(ssl_csi_t *scp);
// One text of a connection's TLS facts becomes text (taken over; null clears it); the old one goes.
void ssl_csi_set_text(char *&slot, char *text);
// Frees the client's TLS object and facts (connection close).
void cli_ssl_close(cli_s *c);

// --- Client certificates, FakeBasicAuth and the request's TLS variables ---
// Verification errors that level 3 (optional without CA) accepts.
bool ssl_optional_verify_error(int code);
int ovSSLVerifyClientCallback(int ok, X509_STORE_CTX *store);
// The check of a finished server-side handshake: records nVerifyError and the client's subject.
// 1, or -1 (the reason in the task, when there is one) when the section refuses the client.
int ssl_check_client_cert(SSL *ssl, int ssl_ind, ssl_csi_t *scp, wtask_s *task);
// "Basic " and the unpadded Base64 of "subject:password" into out. Its length, or -1 when the
// subject is too long for the header.
int fake_basic_auth_value(const char *subject, char *out, size_t outsize);
// The Authorization header line of a verified client certificate into line (size bytes), when
// the section asks for it and the request has none: 1 a line was made, 0 none applies (a subject
// too long for the header among them). The header parser takes the line (kiv_fake_basic_auth).
int ssl_fake_basic_auth_line(const cli_s *c, char *line, size_t size);
// The connection's TLS facts into the request, for the server types that receive them. 1, or -1.
int ssl_put_request_vars(cli_s *c);

// --- Pass phrases of private keys (start-up only) ---
enum { PPD_BUILTIN = 0, PPD_EXEC = 1, PPD_FILE = 2 };
// One key to read and where its phrase comes from.
struct pphrase_key_t {
  const char *path;        // the key file
  const char *sslname;     // the section's name: its line in a pass-phrase file
  const char *dialog;      // the program or the pass-phrase file
  int dialog_type;         // PPD_*
  const char *host;        // server keys: the host and port the dialog names
  int port;
  const char *proxy_name;  // client keys: the reverse proxy's name; null for server keys
  const char *key_type;    // "RSA", "DSA" or "UNKNOWN"
};
using ssl_key_reader = EVP_PKEY *(*)(const char *path, pem_password_cb *cb, void *userdata);
// Reads the key, asking for its pass phrase as configured. The key, or null after a message.
EVP_PKEY *ssl_read_key_with_phrase(const pphrase_key_t &k, ssl_key_reader read);
// The end of a start-up's key reading: the phrases it gathered are overwritten and dropped.
void ssl_pphrase_run_end();
// Runs argv[0] (no shell) and reads the first line it prints, at most num - 1 bytes within 20
// seconds. The byte count, or -1 when the program could not be started.
int exec_cmd(const char *const argv[], char *buf, int num);
// The encoded phrase of sslname in a pass-phrase file into buf. 0, or -1 when there is none.
int find_ppd_from_file(const char *filename, const char *sslname, char *buf, size_t size);

// --- OCSP stapling ---
// The status callback: 0 a response is stapled, 3 the handshake goes on without one, 2 it fails.
int cert_status_cb(SSL *ssl, void *arg);
// One OCSP request over HTTP (TLS with use_ssl 1), each wait at most timeout seconds (-1 blocks).
// The answer, or null.
OCSP_RESPONSE *process_responder(OCSP_REQUEST *req, const char *host, const char *path, const char *port, int use_ssl,
                                 int timeout);

// --- Diagnostics ---
// One line: the message and the library's queued errors. A message of a helper thread (led by
// "@") is a trace line, any other a warning.
void SSLLogError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void ssl_callback_LogTracingState(const SSL *ssl, int where, int rc);
// Why a server handshake step failed, as "reason=..., server name=...": the library's reason for
// its earliest queued error (an old version, no shared cipher, plain HTTP, the peer's alert) and
// the name the client's hello asked for. The queue is the calling thread's own, so the thread
// that ran the step must call it; it drains the queue. The name's bytes outside printable ASCII
// are shown as '?'.
void tls_handshake_reason(const SSL *ssl, char *out, size_t size);
// The hexadecimal dump of a record as trace lines, and its text (tests).
std::string ssl_io_data_dump_text(const unsigned char *data, int len);
void ssl_io_data_dump(const unsigned char *data, int len);
// Installs the record trace on the connection's socket when the handler logger traces with
// IncludeSslDump.
void ssl_install_io_dump(SSL *ssl);

// --- Handshake bytes read by the loop (kiv_tls_prefetch.cpp) ---
// Before a handshake step goes to a worker the loop reads what the client sent (at most
// TLS_PREFETCH_MAX bytes waiting) into a reader under the TLS object, which the library reads
// first and then the socket: while the worker answers, the socket has nothing to announce. 1
// bytes wait there, 0 none have come (wait for the read event), -1 the client closed or failed
// (the library's next read of the socket finds it), -2 the object reads record by record and no
// bytes were taken, -3 out of memory (the bytes read are lost: the handshake must fail).
enum { TLS_PREFETCH_MAX = 16 * 1024 };
int tls_prefetch_client_bytes(SSL *ssl, int fd);
// The bytes read that the library has not taken yet (tests).
size_t tls_prefetch_waiting(const SSL *ssl);
// Takes the reader out from under a connection whose handshake is over and which holds no bytes
// read ahead, so that each later read goes straight to the socket; else leaves it.
void tls_prefetch_release(SSL *ssl);
// While held, the reader under ssl leaves the socket alone once the client's last flight is all
// that is left and the loop takes that step (tls_last_step_is_light): a worker's step then ends
// with the server's flight written, instead of reading the client's answer, finishing and
// coming back through the completion socket. No effect on an object without the reader.
void tls_prefetch_hold_last_flight(SSL *ssl, bool hold);
// The handshake waits only for the client's last flight of TLS 1.3 and asked for no client
// certificate: a step the loop takes itself even when the handshake's steps go to workers.
bool tls_last_step_is_light(const SSL *ssl);

// --- Worker-thread steps ---
int kiv_tls_worker_accept(wtask_s *task);
// The client handshake step of a back-end connection; clears its ssl on 0 and -1.
int kiv_tls_worker_connect(wtask_s *task);
// The bodies of TLS reads and writes (kinds 0x4000 and 0x8000) as the task table runs them.
void kiv_tls_worker_read(wtask_s *task);
void kiv_tls_worker_write(wtask_s *task);

// --- Worker tasks (kiv_tls_tasks.cpp) ---
// The bodies of the handshake kinds as the task table runs them. Server handshake (0x1000): 1
// done, 0 not yet, -2 peer closed, -1 failed. Client handshake of a back-end connection
// (0x2000): 1 done, 0 must write, 2 waits for the back end, -2 peer closed, -1 failed.
void kiv_tls_accept_body(wtask_s *task);
void kiv_tls_connect_body(wtask_s *task);
// The acceptor thread's work on its accepted socket (0x10000): a receive time-out, then the
// handshake in at most two steps; a handshake that is not done by then, or fails, ends with the
// socket closed.
void kiv_tls_acceptor_body(wtask_s *task);
// The TLS layer's steps those bodies call: the server handshake step (2 done, 1 again, 0 peer
// closed, -1 failed; null fails every handshake), the client handshake step (2 done, 1 must
// write, 5 waits for data, 0 peer closed, -1 failed; null fails every handshake) and the
// acceptor's step (the TLS object on its first call, then one handshake step; null means no TLS
// configuration, KIV-05082). Tests replace them to drive a handshake.
extern int (*wtask_ovssl_accept)(wtask_s *task);
extern int (*wtask_ovssl_connect)(wtask_s *task);
extern int (*wtask_ssl_acceptor)(wtask_s *task);
// Request adapters (1 submitted, -1 not: no task record, KIV-00318, or no TLS object) and
// completions: one server handshake step of a client (object kind 0x10000000) or an engine link
// (256) on a worker; a TLS read into, or write of, an engine link's hand-off buffer.
int sslaccept_request_to_worker(int index, void *object, int object_type);
void sslaccept_complete(wtask_s *task);
int zsv_sslread_request_to_worker(spr_t *s);
int zsv_sslwrite_request_to_worker(spr_t *s);
void zsv_sslread_complete(wtask_s *task);
void zsv_sslwrite_complete(wtask_s *task);
// A socket accepted on a TLS listening point handed to an acceptor thread: taken; refused when no
// task record is free (the caller closes the socket); to_loop when no thread could start (the
// caller serves it).
kiv_tls_handoff sslaccept_request_to_acceptor(int fd, void *listen_point);
void acceptor_complete(wtask_s *task);
// A failed handshake task logged: KIV-00317, and KIV-00500 with the text the step left.
void kiv_tls_task_log_failure(const wtask_s *task);
// A client's handshake the node refused (an old version, no shared cipher, plain HTTP, a
// refused certificate) goes to the error log of the client's virtual host with the client's
// address, as a refused request does: text is the handshake's coded reason, null when the step
// kept none.
void kiv_tls_log_refused_handshake(const cli_s *c, const char *text);
void kiv_tls_log_refused_handshake(int vhosti, const char *client, const char *text);
// The failure of a step that kept no reason of its own.
inline constexpr char KIV_TLS_HANDSHAKE_FAILED[] = "[KIV-00260] SSL. Error: Handshake refused. reason=(none given) ";
