#pragma once
// What the WebDAV worker bodies share: the client of a task, failure recording, the small HTML
// replies and the escaping of a path for a header line or an XML document.

#include <memory>
#include <string>

#include "kiv_dav.h"
#include "ovreply_head.h"
#include "thread/kiv_thread.h"

namespace dav {

inline cli_t *client_of(const wtask_s *task) { return static_cast<cli_t *>(wtask_cli(task)); }

// Records a failure: the client's status, the task's errno and coded text. Returns -1.
int fail(wtask_s *task, int status, int err, const char *text);

// Builds the small reply into task->whp (status, an optional Location path, the HTML body or
// none). 0, or -1 with malloc_text recorded.
int make_reply(wtask_s *task, int status, const char *location, const char *body, const char *malloc_text);
// On the worker: a copy of head h, just written into task->whp, goes with the result when the
// client's carriage encodes heads from their record (without memory for it, none goes).
void hand_head(wtask_s *task, const ov_reply_head &h);
// On the loop: the head a worker handed with task's result (null: none), taken from the task.
std::unique_ptr<ov_reply_head> take_handed_head(wtask_s *task);

// The path %-escaped for a URI reference (a Location line or an href): no CR, LF or space.
std::string escape_uri_path(const char *path);

// The request body carried in the request packet, and its length (0 none).
const char *packet_body(const header_t *rhp, int *len);
// The request's declared body length.
int64_t content_length(const header_t *rhp);

// --- Where a write may land ---
// Maps uri like a request URI: Alias, user directories (no redirection), the document root.
// *path: the file path without a trailing '/'; *root: the directory the mapping put it under.
// false when nothing maps it or it does not fit.
bool map_uri(cli_t *c, header_t *rhp, const std::string &uri, std::string *path, std::string *root);
// Whether path stays inside root, whatever symbolic links its parent directories are: the
// nearest existing ancestor (the path itself is never followed) must resolve inside root.
bool inside_tree(const std::string &path, const std::string &root);
// The request's own file (realpath) checked against the tree its URI was mapped into. 0, or -1
// with the task failed (403).
int confine_request(wtask_s *task);
// Whether path, ending in '/' and so naming a collection, stands for something that is no
// directory: what it names without the '/' exists and is a file (a symbolic link counts as what
// it points to, a dangling one as a file). Such a name is nothing the writers may act on: they
// refuse it rather than take the file for it.
bool slash_names_file(const std::string &path);
// Whether the file system can hold a file of this path: 0, or -1 with the task failed with
// text, 403 for a name longer than NAME_MAX (no such file can exist, as for a name the file
// system refuses) and 414 for a whole path of PATH_MAX bytes or more.
int name_fits(wtask_s *task, const std::string &path, const char *text);
// Removes a file, a symbolic link (never its target) or a whole directory tree. 0, or -1 with the
// task failed (500).
int remove_tree(wtask_s *task, const std::string &path);

}  // namespace dav
