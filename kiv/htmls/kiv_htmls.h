#pragma once
// The static file server: what the request dispatch, the reply relay and the authentication
// completion hand a request to when its server type is HTML, and what the handler calls at
// start-up and at the end of each static reply. Everything here runs on the event-loop thread
// except the range step, which runs on a worker.

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "kiv_core_tables.h"

class ov_reply_head;

struct wtask_s;
struct expires_info_t;

// Serves one request and takes the packet over. 1: answered or handed on (an error reply sent
// by a step that returns 1 included); -1: an error reply was sent or the connection closed, or
// (with no reply) the method is not one the static server answers.
int htmls_request_to_worker(cli_t *c, header_t *rhp);
// The dispatch steps (kiv_htmls_step.cpp): a server group's authentication, and the hand-over
// of a request for the static server.
struct step_result;
step_result htmls_svg_auth_step(cli_t *c);
step_result htmls_static_step(cli_t *c);

// Start-up: the static server's settings. -1 ends start-up.
int init_htmls();

// The end of a static reply: releases the client's transfer state.
void htmls_response_finished(cli_t *c);

// What the file server decided for the static reply in progress. Made by the request's first
// step, freed when the request ends or its slot is released; a connection between static
// requests holds none.
struct htmls_reply_s {
  int header_only;         // 1: the header goes out alone (HEAD, 416)
  int byterange;           // 0 whole file, 1 one range, 2 multipart
  const char *range;       // next range in the request's Range value; null when none is served
  int64_t clength;         // file size while ranges are parsed, then the reply's Content-Length
  char boundary[256];      // multipart boundary, empty when none
  char content_type[128];  // the file's type, lower-cased before any ';'
  char range_type[256];    // the Content-type of multipart parts (type and charset)
  // The file the body comes from (device and inode), as its status was when the reply began: a
  // reply that waited for its client goes on from the cache's mapping only while the cache holds
  // that same file, without asking the kernel again at each refill.
  dev_t file_dev;
  ino_t file_ino;
};
// The record for reading: the request's, or an empty one (whole file, no type) when none was
// made; nothing is allocated.
const htmls_reply_s &htmls_reply_of(const cli_t *c);
// A cleared record for the static request starting; null when memory ran out (logged).
htmls_reply_s *htmls_reply_start(cli_t *c);
// Frees the record (kiv_core_hooks.htmls_release).
void htmls_reply_release(cli_t *c);

// --- Settings (init_htmls) ---
// Piece size of a worker read and data room of a reply buffer.
extern int htmls_read_buf_size;
extern int htmls_sendfile_threshold;
enum : int {
  HTMLS_READ_BUF_DEFAULT = 1048576,
  HTMLS_READ_BUF_MIN = 65536,
  HTMLS_HEADER_ROOM = 2048,    // header text room in front of the data of a reply buffer
  HTMLS_304_SIZE = 2144,       // a Not Modified reply: 96-byte message header + header room
  HTMLS_INDEX_PATH_MAX = 512,  // index files are looked for only in directories named shorter
};

// Client flag: the credentials of this request were checked on a worker; the next entry goes
// straight to the method switch.
enum : int { CLI_HTMLS_AUTH_CHECKED = 0x1000 };

// --- Serving (kiv_htmls_serve.cpp) ---
// File and directory checks after stat: 0 continue (an index file may have replaced the path and
// *st), 1 answered or handed on, -1 error sent.
int htmls_check_file_type_and_path(cli_t *c, header_t *rhp, struct stat *st);
// The response header of a static reply appended to *hpp (HTTP/0.9: nothing). 1, or -1 when the
// buffer could not grow (it is freed and *hpp cleared).
int htmls_make_response_header(cli_t *c, header_t **hpp, const struct stat *st, const char *etag);

// A reply sent whole: the request and a copy of the reply stay for the access log.
void htmls_keep_for_log(cli_t *c, header_t *rhp, const header_t *reply);

// The rules of a request's DIRECTORY, URI and EXT entries (indexes, -1 none), judged the same
// for the request URI and for any other URI the request writes to (a COPY or MOVE Destination).
// The TLS and ACCESS rules: 0 pass, else 403 or 405 with the coded refusal text in *text.
int htmls_section_refusal(const header_t *rhp, int diri, int urii, int exti, std::string *text);
// The AUTHENT section the request must pass for these entries (the first that names one), or -1
// when none does or that section's access list admits the client.
int htmls_section_authent(const header_t *rhp, int diri, int urii, int exti);
// Whether the request's credentials were already found good for section authi.
bool htmls_authent_passed(const header_t *rhp, int authi);
// A request that must pass section authi: the challenge when it carries no credentials, else
// the credentials go to a worker check whose completion serves the request again (the packet
// leaves the client). 1 answered or handed on, -1 an error reply was sent.
int htmls_require_authent(cli_t *c, header_t *rhp, int authi);

// --- The response cache's copy of a static reply (kiv_htmls_cache.cpp) ---
// Prepared next to the reply header when the request and the file allow it (1), else 0; -1 out
// of memory. ranged: the reply serves byte ranges, never copied; content_type: the file's
// (lower-cased) type.
int cache_prepare_static_copy(cli_t *c, const header_t *rhp, header_t *reply, const struct stat *st, bool ranged,
                              const char *content_type);
// The end of a static reply: the collected copy is offered to the cache and freed. compressed:
// the copy holds the gzip variant (the compression step replaced its contents).
void cache_offer_static_copy(cli_t *c, const header_t *rhp, int compressed);

// --- Transfer (kiv_htmls_transfer.cpp) ---
// How the body of a static reply moves, kept in whtml.use_sendfile (whose true value stays the
// read step's choice of sendfile).
enum : int {
  HTMLS_BODY_WORKER_READ = 0,    // workers read pieces into the reply buffer, queued as messages
  HTMLS_BODY_SENDFILE = 1,       // the read step chose sendfile: from the loop or a SENDFILE thread
  HTMLS_BODY_LOOP_SENDFILE = 2,  // sendfile from the event loop: the file's pages were in memory
  HTMLS_BODY_LOOP_READ = 3,      // read and written by the event loop through its one buffer
};
// What decides whether the event loop may move a body itself: an HTTP/1 connection, plain or
// over TLS (tls_http1), or an HTTP/2 connection, whose writer frames the body from the file
// (h2_framed), with nothing queued, for a whole file that is neither compressed nor copied to
// the disk cache.
struct htmls_body_facts {
  bool plain_http1, ranged, compressed, disk_cache, queued, h2_framed, tls_http1;
};
bool htmls_body_on_loop(const htmls_body_facts &f);
bool htmls_loop_may_serve(const cli_t *c);
// The loop's way for a body of size bytes: sendfile when SendfileThreshold asks for it on a plain
// connection (the kernel does not encrypt: over TLS the loop always reads), else reads.
int htmls_loop_body_mode(int64_t size, int sendfile_threshold, bool tls);
// Starts the body on the event loop from fd, the file's cached descriptor (a copy is kept when the
// reply must wait for the client). 1 taken (sent, or waiting for writability), 0 not taken: the
// file's first bytes are not in memory and reading them would block, so the workers read it (the
// reply is as it was); -1 the connection was closed.
int htmls_transfer_on_loop(cli_t *c, int fd);
int htmls_transfer_content(cli_t *c);
// A client completion's first half: the task is counted off and reading resumes unless the
// reader paused it.
void htmls_task_done(cli_t *c, wtask_s *task);
// Write-ready callback of a client whose static reply is in progress.
void htmls_response_writable(cli_t *c);
// The write event of a connection whose reply a worker serves: true when c is one
// (kiv_core_hooks.writers[kiv_writer::htmls_worker]).
bool htmls_worker_writable(cli_t *c);
void htmls_readfile_complete(wtask_s *task);
void htmls_sendfile_complete(wtask_s *task);
void htmls_dirindex_complete(wtask_s *task);
// A directory-listing task (built by make_directory_index on a worker). 1, or -1 (KIV-00318).
int htmls_dirindex_request_to_worker(cli_t *c, header_t *rhp);
// A range task filling the reply buffer out.hp. 1, or -1 (KIV-00318).
int htmls_range_request_to_worker(cli_t *c, header_t *rhp);
// A task descriptor for a client task, or null (KIV-00318 logged).
wtask_s *htmls_take_task();
// Binds a client task of the given kind and completion to the client and counts it there.
void htmls_bind_cli_task(wtask_s *task, cli_t *c, int kind, void (*done)(wtask_s *task));

// --- Byte ranges (kiv_htmls_range.cpp) ---
enum byterange_token {
  BYTERANGE_OK = 0,
  BYTERANGE_EMPTY = 1,
  BYTERANGE_BADSYNTAX = 2,
  BYTERANGE_UNSATISFIABLE = 3,
};
// More parts than this, or parts adding up to more than the file size twice over, are not
// served as ranges: the whole file goes out instead, so one request cannot multiply the reply.
enum : int { HTMLS_RANGE_MAX_PARTS = 64 };
// Decides the ranges of the reply: 1 changed (206 or 416), 0 the whole file.
int ov_set_byterange(cli_t *c, header_t *rhp, const char *etag, const struct stat *st);
// The next range at c->range (advanced); start and end absolute, end inclusive, on OK.
int parse_byterange(cli_t *c, int64_t *start, int64_t *end);
// The next satisfiable range (with a part header appended to *hpp for multipart): 1; after the
// last one the closing line (multipart) and 0; -1 when the buffer could not grow.
int ov_each_byterange(cli_t *c, int64_t *offset, int64_t *length, header_t **hpp);
// With a buffer appends the part header (start, end >= 0) or the closing line; without one
// returns that text's length. The part type is the reply's Content-Type value.
int64_t byterange_boundary(cli_t *c, int64_t start, int64_t end, header_t **hpp);
// Body of the worker's range step (task kind 0x100).
void htmls_range_step(wtask_s *task);

// --- Bodies of worker tasks (kiv_htmls_tasks.cpp), placed in the task table at start ---
// The read step: the disk cache is offered the file first; then a piece of fread_size bytes is
// read into whp (1), or a large plain reply is left to sendfile (0, use_sendfile set); -1 failed.
// The range step uses it too.
int wtask_process_readfile(wtask_s *task);
// The sendfile step of a sendfile thread: 1 all sent, 0 the socket would block, -1 failed.
int wtask_process_sendfile(wtask_s *task);
void htmls_readfile_body(wtask_s *task);
void htmls_sendfile_body(wtask_s *task);
void htmls_dirindex_body(wtask_s *task);
// The password check of the request in whtml.request: 1 passed, 0 refused (the challenge).
void htmls_authent_body(wtask_s *task);
// The send time-out of a sendfile in blocking mode, from the client's virtual host or the node.
int wtask_sendfile_timeout(const cli_t *c);
// How many EINTR in a row a sendfile survives; the next one is an error.
constexpr int WTASK_SENDFILE_EINTR_RETRIES = 3;
// The sendfile call the step uses; tests replace it to inject interruptions.
extern ssize_t (*wtask_sendfile_call)(int out_fd, int in_fd, off_t *offset, size_t count);

// --- User directories and internal redirection (kiv_htmls_userdir.cpp) ---
// URI bytes consumed (the caller appends the rest), 0 no user-directory URI, -1 answered with a
// redirection (or, without redirect, the target is a URL).
int translate_userdir(cli_t *c, int vhosti, const char *uri, char *out, int out_size, int redirect);
// 302 to an external location, or the request dispatched again under a local one. 1, or -1.
int redirect_http(cli_t *c, const char *location);

// --- Expires rules (kiv_htmls_expires.cpp) ---
// Appends Cache-Control and Expires when a rule applies. 1, or -1 when the buffer could not grow.
int add_expires(cli_t *c, const char *content_type, header_t **hpp, bool have_file, time_t mtime, time_t rqtime);
// The same lines as fields of reply head h; false when the record refused one.
bool add_expires_to_head(cli_t *c, const char *content_type, ov_reply_head *h, bool have_file, time_t mtime, time_t rqtime);
