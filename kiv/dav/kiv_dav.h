#pragma once
// WebDAV on the static document tree: PUT (and file-gateway uploads), DELETE, MKCOL, COPY, MOVE
// and PROPFIND. The event loop submits one worker task per request (or per upload piece, or per
// PROPFIND batch); the worker changes the file system and builds the reply; the completion on
// the loop sends it. No locks and no stored properties.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "kiv_core_tables.h"

struct wtask_s;

// --- Loop side (kiv_dav_submit.cpp) ---
// A write task: kind 8 for PUT, DELETE and upload POST, 0x10 for MKCOL, 0x20 for COPY and MOVE.
// A COPY or MOVE whose Destination a request could not write is answered here instead. 1, or -1
// after KIV-00318 (the caller answers).
int htmls_dav_cud_request_to_worker(cli_t *c, header_t *rhp);
// A client that leaves while its upload waits for the next body piece: the upload's temporary
// file is removed (the target stays as it was). Nothing for other requests.
void htmls_dav_drop_upload(cli_t *c);
void htmls_dav_cud_complete(wtask_s *task);
// A PROPFIND batch (the client's read_unit entries are done already). 1, or -1 after KIV-00318.
int htmls_dav_propfind_request_to_worker(cli_t *c, header_t *rhp);
void htmls_dav_ext_complete(wtask_s *task);
// The transfer asks for the next PROPFIND batch once the previous one is written. 1 submitted,
// -1 the connection was closed.
int htmls_dav_propfind_next(cli_t *c);
// Releases a PROPFIND selection kept between batches (client reset).
void htmls_dav_release_ctx(void *ctx);
// The temporary file an upload of this client writes before it is renamed into place; a
// connection that leaves mid-upload removes this file, never the target.
std::string dav_upload_temp_path(const cli_t *c);

// --- Worker bodies (kiv_dav_write.cpp, kiv_dav_copy.cpp, kiv_dav_propfind.cpp) ---
// 0 with task result 1 (done) or 0 (more body expected); -1 failed with the client's
// http_status and the task's error text set.
int parse_process_put_method(wtask_s *task);
int parse_process_delete_method(wtask_s *task);
int parse_process_mkcol_method(wtask_s *task);
int parse_process_copymove_method(wtask_s *task);
int parse_process_propfind_method(wtask_s *task);

// The same as the task table runs them (kiv_dav_tasks.cpp): kinds 0x8 (PUT, upload POST or
// DELETE, by the request's method or an upload's open file), 0x10, 0x20 and 0x40.
void htmls_dav_put_body(wtask_s *task);
void htmls_dav_mkcol_body(wtask_s *task);
void htmls_dav_copy_body(wtask_s *task);
void htmls_dav_propfind_body(wtask_s *task);

// --- File tasks on the last worker (kiv_dav_tasks.cpp) ---
// Writes count bytes (an OVMEM_ALLOC block the completion frees; on -1 the caller keeps it) to
// path on the last worker, replacing the file whole. The path must live until the completion.
// 1, or -1 (nothing to write, or KIV-00318).
int filecreate_request_to_worker(char *bytes, int count, const char *path);
// Deletes path (a copy is kept) on the last worker; KIV-00637 when no task record is free.
void filedelete_request_to_worker(const char *path);
void filecreate_complete(wtask_s *task);
void filedelete_complete(wtask_s *task);
// The bodies: 0, or -1 with the task's errno and text set.
int process_filecreate(wtask_s *task);
int process_filedelete(wtask_s *task);
void filecreate_body(wtask_s *task);
void filedelete_body(wtask_s *task);

// The write call uploads and copies use; tests replace it to inject short writes.
extern ssize_t (*dav_write_call)(int fd, const void *buf, size_t count);

// New files and directories: never world-writable, and a file never executable, whatever the
// umask. A file uploaded under the document tree could otherwise run as a script.
enum : int { DAV_FILE_MODE = 0644, DAV_DIR_MODE = 0775 };
// The mode a file replaced by an upload gets from the file it replaces: its read and write bits,
// never an execute, set-id or sticky bit, never world-writable.
constexpr mode_t dav_replaced_file_mode(mode_t old) { return old & 0666 & ~static_cast<mode_t>(S_IWOTH); }

// --- Destination of COPY and MOVE ---
struct dav_destination_t {
  int status;         // 0 accepted, else the refusal's status
  const char *text;   // the refusal's coded text
  std::string path;   // the decoded, normalised URI path
  bool collection;    // path ends in '/' (one sent encoded too)
};
// Checks the Destination header against the request's scheme and host and decodes its path;
// ".." segments (encoded or not) and '?' are refused.
dav_destination_t dav_parse_destination(const char *value, const char *scheme, const char *host);

// --- Copying ---
// Copies one file (size and mtime -1: taken from the source). 0, or -1 with the error text set.
int copy_srcfile_to_dstfile(wtask_s *task, const char *src, const char *dst, int64_t size, time_t mtime);

// The tree walk: depth first; symbolic links are handed to the special handler, never followed.
struct dav_walk_ctx_t {
  int64_t size;
  int64_t fs_size;
  mode_t perm;
  time_t mtime;
  int (*file)(dav_walk_ctx_t *ctx, const char *path);
  int (*pre_tree)(dav_walk_ctx_t *ctx, const char *path);
  int (*post_tree)(dav_walk_ctx_t *ctx, const char *path);
  int (*special)(dav_walk_ctx_t *ctx, const char *path);
  void *data;
  wtask_s *task;  // where errors are recorded
};
// 0, or -1 with the task's error text set.
int dav_walk_tree(dav_walk_ctx_t *ctx, const char *dir);

// --- PROPFIND ---
// Room for the properties asked for that the tree does not have, each kept as the empty element
// the reply names it with; a body asking for more is refused as malformed.
enum : unsigned { DAV_PROPFIND_UNKNOWN_ROOM = 4096 };
struct dav_propfind_ctx_t {
  unsigned nodes;     // nesting while parsing: 1 propfind, 2 prop, 4 propname, 8 allprop
  unsigned props;     // DAV_PROP_* bits asked for
  unsigned propfind;  // 0 none given, 1 prop, 2 propname, 3 allprop
  unsigned depth;                            // element nesting while parsing
  unsigned unknown_len;                      // bytes used in unknown
  bool unknown_full;                         // a name did not fit
  bool foreign_root;                         // the document is not a DAV: propfind
  char unknown[DAV_PROPFIND_UNKNOWN_ROOM];   // "<R:name xmlns:R=\"ns\"/>\n" for each
};
enum : unsigned {
  DAV_PROP_CREATIONDATE = 0x1,
  DAV_PROP_DISPLAYNAME = 0x2,
  DAV_PROP_GETCONTENTLANGUAGE = 0x4,
  DAV_PROP_GETCONTENTLENGTH = 0x8,
  DAV_PROP_GETCONTENTTYPE = 0x10,
  DAV_PROP_GETETAG = 0x20,
  DAV_PROP_GETLASTMODIFIED = 0x40,
  DAV_PROP_LOCKDISCOVERY = 0x80,
  DAV_PROP_RESOURCETYPE = 0x100,
  DAV_PROP_SOURCE = 0x200,
  DAV_PROP_SUPPORTEDLOCK = 0x400,
  DAV_PROP_ALL = 0x7ff,
};
// Parses a PROPFIND body into ctx (namespaces checked: an undeclared prefix is an error; the
// root must be DAV: propfind). 0, or the expat error code.
int dav_propfind_parse(const char *body, int len, dav_propfind_ctx_t *ctx);
// Whether a Depth header value is one a PROPFIND may carry: none, "0", "1" or "infinity".
bool dav_depth_valid(const char *depth);
// Compares an element name after its last ':' with a plain name: 1 equal.
int dav_propfind_xmlcmp(const char *elt, const char *name);
// Appends one <D:response> element for the file path and the (unescaped) href; the properties
// asked for that the tree does not have come back in a second propstat with 404.
void set_propfind_properties(std::string &out, const char *path, const char *href, const dav_propfind_ctx_t &sel,
                             bool http10);
