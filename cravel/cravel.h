#pragma once
// The CGI server's own declarations: its script slots and its loop.
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ovsrv.h"

// Output buffers of a script: the header-phase read buffer and the collected header lines.
constexpr int CGI_BUF_SIZE = 16384;
// Longest script header line, and room for the passed-on lines (the rest of the 16,384-byte
// reply-header message holds the status line, basic headers and Content-Type).
constexpr int CGI_MAX_LINE = 16383;
constexpr int CGI_MAX_HDR = 16315;
// A chunk size is four hex digits: the piece size stays below 0x10000.
constexpr int CGI_MAX_PIECE = 65500;
constexpr int CGI_CHUNK_HEAD = 6;   // "%04x\r\n" written over reserved bytes
constexpr int CGI_CHUNK_TAIL = 7;   // "\r\n" after the data, or "\r\n0\r\n\r\n" room
constexpr int CGI_ENV_SLACK = 16384;
constexpr int CGI_MAJOR = 1, CGI_MINOR = 1;

// The script state of one connection slot (slot i belongs to connection record i).
struct cgi_t {
  int status;        // 0 free, 1 output registered
  int fd;            // script output descriptor, -1 none
  pid_t pid;         // running script, -1 none (forgotten once reaped)
  pid_t pgid;        // the script's process group (its pid), 0 none; kept after the reaping
  int nph;           // 1: the output is relayed without parsing
  int http_status;
  int64_t clen;      // the script's Content-Length, -1 none
  int64_t clen_offset;
  int protono;
  int ctype;         // 0 none given, 1 given, 2 multipart
  char content_type[256];
  int64_t rlength;
  int64_t rembyte;
  int hdrlen;
  int chunked;
  int keepalive;
  int header_written;
  int64_t transfer_len;
  char location[KIVC_PATH_SIZE];
  char virtualpath[KIVC_PATH_SIZE];
  std::string *cgihdr;  // passed-on header lines while the header is read
  char *rdata;          // header-phase read buffer (CGI_BUF_SIZE)
  int line_start;       // next unparsed byte of rdata; -1 once the header phase is over
  header_t *rhp;        // reply message being filled
  int compress;                 // the reply goes through the gzip compressor
  struct fcgi_proc *fcgi_proc;  // the FastCGI application of the request, or none
  const char *fcgi_data;        // unread part of the STDOUT content being taken
  int fcgi_left;
  int fcgi_eof;                 // the application ended the request
};

extern cgi_t *cgi_tab;
extern int cgi_count;
extern int start_spri_elem;

int main_cravel(int argc, char **argv);

// --- CGI environment ---
enum cgi_env_kind {
  CGIENV_AUTH_TYPE, CGIENV_REMOTE_USER, CGIENV_SERVER_SOFTWARE, CGIENV_SERVER_NAME, CGIENV_GATEWAY_INTERFACE,
  CGIENV_SERVER_PROTOCOL, CGIENV_SERVER_PORT, CGIENV_REQUEST_METHOD, CGIENV_REQUEST_URI, CGIENV_REQUEST_SCHEME,
  CGIENV_REDIRECT_STATUS, CGIENV_REDIRECT_URL, CGIENV_PATH_INFO, CGIENV_PATH_TRANSLATED, CGIENV_SCRIPT_NAME,
  CGIENV_SCRIPT_FILENAME, CGIENV_DOCUMENT_ROOT, CGIENV_CONTENT_TYPE, CGIENV_CONTENT_LENGTH, CGIENV_QUERY_STRING,
  CGIENV_REMOTE_ADDR, CGIENV_REMOTE_HOST, CGIENV_SSL_SESSION_ID, CGIENV_SSL_CIPHER, CGIENV_SSL_CIPHER_USEKEYSIZE,
  CGIENV_SSL_CLIENT_CERT, CGIENV_EOF,
};
struct cgi_env_row {
  int kind;
  const char *name;
  int emit_unset;  // 1: an absent value is written as "NAME="
};
extern const cgi_env_row cgienv[CGIENV_EOF + 1];
// One block: the envp pointer array first, the "NAME=value" strings after it. Growing moves the
// block, and every stored pointer with it.
struct cgi_env_block {
  char *base = nullptr;
  size_t size = 0;
  size_t strings_at = 0;
  size_t offset = 0;
  int count = 0;
  int grow(size_t need);
  // Appends "name=value" (or value alone when name is empty); bytes added, 0, or -1.
  int add(const char *name, const char *value);
};
// The part of this process's environment a program is given ("NAME=value"): PATH, a fixed
// system path unless the configuration sets it, and the variables the node's and the server
// group's environment files name. The shell that booted the node keeps the rest (passwords,
// tokens) to itself. Built once at start by cgi_program_env_init.
void cgi_program_env_init();
const std::vector<std::string> &cgi_program_env();
// "Orvane/1.0.0": the product and release of the build's version.
const char *cgi_server_software();
int put_cgi_env_pair_ex(int kind, const char *value, cgi_env_block *b);
int put_cgi_env_pair(const char *name, const char *value, cgi_env_block *b);
// The HTTP_ variables of the standard headers present (table order), then of the other headers
// (arrival order); credentials only with SecurityHolePassAuthorization, never "Proxy".
void cgi_http_vars(const struct http_hdr *rq, const std::function<void(const char *, const char *)> &put);
// The name-value pairs of a request for a FastCGI application or an SCGI server, in their order.
enum { GW_FCGI, GW_SCGI };
using gw_params = std::vector<std::pair<std::string, std::string>>;
gw_params gateway_params(int kind, int vhosti, header_t *hp, const char *realpath, const char *virtualpath,
                         const char *query);
// The environment block (free with free()), or null.
char **create_cgi_env(int vhosti, header_t *hp, const char *realpath, const char *virtualpath, const char *pathinfo,
                      const char *query);
// Argument text of a query without '=' (pieces split at '+', decoded, shell metacharacters
// escaped, joined by blanks): 1 built, 0 no arguments, -1 too long for room (no arguments).
int change_query_to_cmdarg(const char *query, char *out, size_t room);
// Script name and the query's arguments split at white space.
std::vector<std::string> cgi_build_argv(const char *virtualpath, const char *query);

// --- Execution ---
// Bytes written within limit seconds per wait (0: no limit); short means failure.
int write_with_timeout(int fd, const void *buf, int len, int limit);
// Seconds of the virtual host's (else the node's) TimeOut; 0 none.
int request_timeout(int vhosti);
// The SERVER's HttpInbufSize.
int inbuf_size();
// The client socket passed with the request is finished with: closed, and the handler told
// whether the body arrived whole (0) or not (32).
void client_return(srv_kivc_t *c, int rcode);
// Where a gateway's request body goes: put takes each piece (1 taken, -1 the request fails),
// read_failed logs a failed or timed-out client read (bytes read, bytes wanted, time limit).
struct gw_body_sink {
  std::function<int(const char *, int)> put;
  std::function<void(int, int, int)> read_failed;
};
// Sends the request body: the part inside the message, then for HTTP_REQUEST_FD the rest from the
// client socket in HttpInbufSize pieces. 1, or -1; for HTTP_REQUEST_FD the handler gets
// CLIENT_RETURN 0 after the whole body and 32 on a failure, and client_closed is set when the
// client's end of file cut the body short.
int forward_gateway_body(srv_kivc_t *c, header_t *hp, int vhosti, const gw_body_sink &sink, int *client_closed);
// Starts the program, forwards the body and registers its output with slot c; 1 or -1.
int exec_cgi(srv_kivc_t *c, int vhosti, header_t *hp, const char *realpath, const char *virtualpath,
             const char *pathinfo, const char *query, int *client_closed);

// --- SCGI ---
// The netstring of the request's variables: "<length>:" pairs ",".
std::string scgi_create_request_hdr(srv_kivc_t *c, int vhosti, header_t *hp, const char *realpath,
                                    const char *virtualpath, const char *query);
// A socket connected to the entry's SCGIServer within TimeOut, or -1.
int scgi_connect_to_server(srv_kivc_t *c);
// Header and body under the time limit; 0 or -1.
int scgi_send_request_msg(srv_kivc_t *c, int s, header_t *hp, const std::string &hdr, int *client_closed);
// The whole step: 1 the connection is the slot's script output, -1 failed (status set).
int run_scgi(srv_kivc_t *c, header_t *hp, const char *query, int *client_closed);

// --- ISAPI extensions ---
// Runs the extension at realpath for the slot's request: 1 the reply was sent (the slot is
// cleared), -1 with status 500 and, where there is one, the error text set for the error reply.
int isapi_handler(srv_kivc_t *c, int vhosti, header_t *hp, const char *realpath, const char *virtualpath,
                  const char *pathinfo, const char *query);

// --- Output ---
// Piece size of the SERVER (HttpOutbufSize, capped at CGI_MAX_PIECE; 0 or less: none).
int cgi_piece_size();
// 1 when the reply of slot s is to be gzip-compressed by this process.
int cravel_compress_necessary(srv_kivc_t *c, const cgi_t *s, header_t *request);
// One step of a slot's output: 1 more to come, 3 final message in rhp, 0 early end, -1/-2 error.
int read_cgimsg_async(cgi_t *s);
// Acts on the output of slot i being readable.
void cgi_output_ready(int slot);
int cgi_close(int slot);
// One script header line "name: value" into s (Status, Content-Type, Content-Length, Location
// taken; Date, Server, Transfer-Encoding dropped; others passed on, Connection too, for
// cgi_end_to_end_lines to read): 1, -1 no ':', -2 too big.
// Lines that start with a blank (folding), hold a control byte other than a tab, have anything
// but token characters before the colon, a second Content-Length of another value, or a 1xx
// Status are refused (-1, status 500).
int parse_cgi_header(cgi_t *s, char *line);
// The reply of slot s carries no body: a HEAD request, or status 204 or 304; whatever the script
// writes after its header is read and dropped.
bool cgi_reply_bodiless(const cgi_t *s);
// A piece of a compressed reply; the compressor writes what it makes and the piece stays the
// caller's. 1, or -1 when this reply failed. A compressor that cannot be trusted ends the process
// and has compression switched off for the SERVER.
int cgi_compress_piece(cgi_t *s, header_t *hp, bool first, bool last);
// The passed-on header lines ("name: value" CRLF each) without those of one connection only:
// Connection, Keep-Alive and every field a Connection line names (any case, any order).
std::string cgi_end_to_end_lines(const std::string &block);
// The reply header of slot s (basic headers, filter blocks, the passed-on lines, Content-Type,
// chunking) as a HTTP_REPLY_PART message, or null (status 500 set).
header_t *cgi_reply_header(cgi_t *s);
int notify_cgi_error(srv_kivc_t *c);
// Test seam: the piece size and flow choice normally come from the image.
extern int cgi_piece_override;
int init_cgi(int n);
void init_cgi_elem(cgi_t *s);
int cgi_add(int slot, int fd);
// Ends the running script of a slot and closes its output (the connection of the slot is gone).
void cgi_end_slot(int slot);
// SIGKILL to the whole process group of the slot's script: while the script is unreaped its pid
// holds the group id; after that only while a member still holds the output pipe open (the
// group then exists, so its id cannot have been given to another process). Forgets the group.
void cgi_kill_group(cgi_t *s);
// At the server's end: every script group and every FastCGI application is ended.
void cravel_shutdown();
// Forgets a reaped child.
void cgi_child_reaped(int pid, int status);
// The request dispatch: 1 handed to a gateway or answered, -1 after an error reply.
int cgi_request_msg(srv_kivc_t *c, header_t *hp);
// What the shared steps of the dispatch found for the gateway choice.
struct cgi_request_plan {
  header_t *hp = nullptr;  // the request message to serve (filters may have replaced the one given)
  int scgi = 0, fcgi = 0;  // gateway flags of the EXT entry, else of the URI entry
  bool via_userdir = false;  // the file was found through a user directory
  const char *query = nullptr;
  char pathinfo[KIVC_PATH_SIZE];
};
// The dispatch up to the gateway choice (entries, per-request fields, restart counter, filters,
// mapping, split, checks): 1 go on to a gateway with plan->hp, 0 answered (redirect, filter),
// -1 after an error reply.
int cgi_prepare_request(srv_kivc_t *c, header_t *hp, cgi_request_plan *plan);
// A gateway failed: the error reply (500 unless a worse status is set; the kept copy of the
// request when the client closed meanwhile); -1.
int cgi_request_failed(srv_kivc_t *c, int client_closed);
// The FastCGI gateway: 0 under way, -1 failed (status set: 503 when unreachable). Where the
// application comes from and how it is reached are replaceable: the CGI server starts its own.
struct fcgi_proc;
// A PATH_INFO is passed only when given (the PHP server's pages read it).
int run_fcgi(srv_kivc_t *c, header_t *hp, const char *query, int *client_closed, const char *pathinfo = nullptr);
extern fcgi_proc *(*fcgi_spawn_fn)(srv_kivc_t *c, int *nph);
extern int (*fcgi_connect_fn)(srv_kivc_t *c, fcgi_proc *p);
// The program a CGI request runs: null runs the script itself with the query's argument words;
// otherwise it fills the program path and its whole argument vector (1), or fails (-1).
extern int (*cgi_program_fn)(std::string *program, std::vector<std::string> *argv);
// With 1, a slot may end without a script descriptor (the PHP server's engine module).
extern int cgi_slot_fd_optional;
// Error reply of the slot's status and text, then the request state cleared; 1.
int send_cgi_error(srv_kivc_t *c);
// A request has ended (its reply is queued): the MaxRequests restart it reached starts now.
void cravel_restart_if_due();
// CLIENT_CLOSED: a running script gets a 500 reply and is ended; 1.
int client_closed_msg(srv_kivc_t *c, header_t *hp);
// One pass of the loop; the loop runs it for ever.
void cravel_loop_once();
// Installs the program's hooks and handlers into the framework.
void cravel_install();
// Start-up shared with the PHP server: common start-up under procname, the slot table, the
// FastCGI tables and the start-up signal to the boot tool. 1, or -1 (the program ends with 1).
int cravel_start(int argc, char **argv, const char *procname, int logger);
// Enters the loop; never returns.
[[noreturn]] void cravel_run();
