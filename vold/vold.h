#pragma once
// The SSI server's own declarations: the document states on a slot's stack, the slot record
// that extends each handler connection with the page being built, the page language (scanner,
// directives, expressions) and the loop.
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "ovsrv.h"

// Tag values are read into a buffer of this size (the value is at most one less).
constexpr int SSI_TAGVAL_SIZE = 1024;
// Strings of an expression and their substituted form hold at most this many characters.
constexpr int SSI_STR_MAX = 8191;
// Variable values are produced into buffers of this size; longer ones are cut.
constexpr int SSI_VALUE_SIZE = 16384;
// An included document's path is held to this many characters.
constexpr int SSI_INCLUDE_PATH_MAX = 254;
// Whole-file reads and built pages above this size are refused: a page that large is almost
// certainly a mistake, and the reply is built in memory in one piece.
constexpr int64_t SSI_MAX_PAGE = 64ll * 1024 * 1024;
// The Content-Length placeholder: "Content-Length: %10d\r\n" is 28 bytes.
constexpr int SSI_CLEN_HDRSIZE = 28;
// Server type bits whose resources an include copies itself: a static file, an SSI document.
// Every other server (CGI, FastCGI and SCGI programs, PHP, engines, application servers) runs what
// it serves: an include of it goes to the handler as an internal request, which runs it as the
// client's own request would; copied, a program's text would reach the page.
constexpr int SSI_COPIED_SVRTYPES = 1 | 4;
constexpr bool ssi_runs_through_handler(int svrtype) { return svrtype != 0 && (svrtype & SSI_COPIED_SVRTYPES) == 0; }
// Option bits that together form the option word MSSI (unquoted tag values).
constexpr int SSI_MSSI_BITS = 0x10000004;

// Directive numbers (dirtab order).
enum ssi_directive {
  SSI_ECHO = 1, SSI_INCLUDE, SSI_FSIZE, SSI_FLASTMOD, SSI_EXEC, SSI_CONFIG,
  SSI_IF, SSI_ELSE, SSI_ELIF, SSI_ENDIF, SSI_SET, SSI_PRINTENV,
};
// Key numbers (tagtab).
enum ssi_tagkey {
  SSI_KEY_NONE = -1, SSI_KEY_VAR = 1, SSI_KEY_FILE, SSI_KEY_VIRTUAL, SSI_KEY_CMD, SSI_KEY_CGI,
  SSI_KEY_ERRMSG, SSI_KEY_SIZEFMT, SSI_KEY_TIMEFMT, SSI_KEY_EXPR, SSI_KEY_VALUE,
};

struct ssi_var {
  std::string name, value;
};

// One document being expanded: the requested page at depth 0, included documents above it.
struct ssi_hdr_t {
  int parsed = 0;        // offset in text where scanning resumes
  int directive = 0;     // directive being processed
  int status = 0;        // key/value list: 1 more pairs follow, 2 complete
  int cond_status = -1;  // -1 outside if, 1 branch taken, 0 not taken yet, 2 after the taken branch
  std::string filepath;
  struct stat fstat {};
  size_t startp = 0;     // where the next key/value pair starts
  size_t endp = 0;       // the "-->" of the directive
  std::string cur_timefmt = "%A, %d-%b-%Y %H:%M:%S %Z";
  std::string cur_errmsg = "[Error while processing SSI directive]";
  int cur_sizefmt = 2;   // 1 bytes, 2 abbreviated
  int vari = -1;         // variable named by a set's var still waiting for its value
  std::vector<ssi_var> vars;
  std::string text;      // the document
};

// The SSI state of one handler connection (slot i belongs to kivc_tab[i]).
struct vold_slot_t {
  srv_kivc_t *c = nullptr;  // null in tests that expand text without a connection
  int ssi_depth = 0;        // index of the document being parsed
  std::vector<std::unique_ptr<ssi_hdr_t>> ssi_file;  // the document stack
  int max_depth = 0;        // SSIMaxDepth
  header_t *ohp = nullptr;  // the reply being built
  int hdrlen = 0;
  int clen_offset = -1;
  int clen_hdrsize = 0;
  int cmdfd = -1;
  int cmdtype = -1;  // 4 command
  pid_t cmdpid = -1;
  int moption = 0;   // options of the request's virtual host (or node) masked with the MSSI bits
  int use_compress = 0;
  std::string query;  // the page's query
  // Directory the page's URI was mapped into (document root, alias target or user directory):
  // an include file may climb with "../" inside it but never out of it.
  std::string tree;
};

extern vold_slot_t *vold_tab;
extern int vold_count;

// --- Expressions ---
// Variable lookup for substitution: 1 found (value in *out), 0 not found.
struct ssi_lookup {
  int (*fn)(void *ctx, const char *name, std::string *out);
  void *ctx;
};
// Copies in into out with variable references replaced, at most SSI_STR_MAX characters: 1, or -1
// when the output was cut or a reference was malformed (out holds what was produced).
int parse_string(const ssi_lookup &vars, const char *in, std::string *out);
// 1 true, 0 false, -1 invalid. Null or empty is false.
int parse_expr(const ssi_lookup &vars, const char *expr);

// --- Documents and the scanner ---
ssi_hdr_t *ssi_top(vold_slot_t *s);
// A fresh document state for text at path.
std::unique_ptr<ssi_hdr_t> init_shp(const std::string &path, std::string text);
// Expands the document on top of the stack: 1 done, 0 a command runs, -1 failed (status set),
// -2 the client closed during an include.
int parse_ssi(vold_slot_t *s);
// Appends bytes to the reply; 1, or -1 (status 500 set) when it cannot grow.
int ssi_out(vold_slot_t *s, const char *data, size_t len);
inline int ssi_out(vold_slot_t *s, const std::string &t) { return ssi_out(s, t.data(), t.size()); }
// A directive failed: a pending error text is dropped, the status goes back to 200 and the
// document's error text replaces the directive.
int ssi_directive_error(vold_slot_t *s, const ssi_hdr_t *d);
// Variable value of the request or the document on top: 1 found, 0 not (value empty).
int get_ssienv(vold_slot_t *s, const char *name, std::string *out);
ssi_lookup ssi_slot_lookup(vold_slot_t *s);
void ssi_set_status(vold_slot_t *s, int status, const char *text);
const char *ssi_request_line(vold_slot_t *s);

// --- Directives reaching outside the document ---
int handle_include(vold_slot_t *s, int tagkey, const char *tagval);
int handle_fsize(vold_slot_t *s, int tagkey, const char *tagval);
int handle_flastmod(vold_slot_t *s, int tagkey, const char *tagval);
int handle_exec_cmd(vold_slot_t *s, int tagkey, const char *tagval);
int handle_exec_cgi(vold_slot_t *s, int tagkey, const char *tagval);
int handle_printenv(vold_slot_t *s, int tagkey, const char *tagval);
// Resolves a file, virtual or cgi value: the real path and the URI path into the outputs; 1, -1.
int get_uri_realpath_from_tagval(vold_slot_t *s, int tagkey, const char *tagval, std::string *uripath,
                                 std::string *realpath);
// 1,234,567 form of a size.
std::string ssi_size_with_commas(int64_t size);
// Body of a collected HTTP response (status line, header, plain or chunked body): 0, or -1.
int ssi_decode_response(const std::string &resp, std::string *body);
// Runs an internal request for uri on the slot's handler connection: 0 with body, 1 the client
// closed, -1 failure. flags are request flags the request carries besides the page's
// (KIVP_RQ_SSI_EXEC_CGI: only a CGI program may answer it).
int make_internal_request(vold_slot_t *s, const char *uri, std::string *body, int flags = 0);
// 1 when the first EXT entry for the path's extension names an SSI server.
int is_ssi_file(int vhosti, const char *path);
// Test seam: the EXT table's answer normally.
extern int (*ssi_file_check)(int vhosti, const char *path);
// The program and the rest of the value; -1 when there is no program.
int split_tagval_into_path_arg(const char *tagval, std::string *path, std::string *args);
// Searches PATH for a program name without '/': the path found, or empty.
std::string ssi_search_path(const char *name, const char *path_env);

// --- Commands ---
int cmd_add(vold_slot_t *s, int fd, int type, pid_t pid);
int cmd_close(vold_slot_t *s);
// The output descriptor of the slot is readable: reads, and completes the page at its end.
void request_from_cmd(int slot);
// One read of command output: 1 more to come, 0 end, -1 failure (status set).
int read_cmdmsg_async(vold_slot_t *s);

// --- Requests and replies ---
int ssi_request(srv_kivc_t *c, header_t *hp);
// The reply header (status line, basic headers, Content-Length placeholder, Content-Type).
int write_ssi_headers_to_obuf(vold_slot_t *s);
// Writes the body length over the placeholder, moving the body down when the line is shorter;
// the new header length.
int ssi_fix_content_length(header_t *hp, int hdrlen, int clen_offset, int clen_hdrsize);
// The page on the stack is expanded: completes and sends the reply (or the error reply).
void ssi_complete(vold_slot_t *s, int result);
int send_ssi_error(srv_kivc_t *c);
int clear_kivc(srv_kivc_t *c);
int client_closed_msg(srv_kivc_t *c, header_t *hp);
void vold_slot_reset(vold_slot_t *s);
int init_vold_slots(int n);

// --- Process ---
int main_vold(int argc, char **argv);
void vold_install();
void vold_loop_once();
