#pragma once
// What the WebDAV worker bodies share: the client of a task, failure recording, the small HTML
// replies and the escaping of a path for a header line or an XML document.

#include <string>

#include "kiv_dav.h"
#include "thread/kiv_thread.h"

namespace dav {

inline cli_t *client_of(const wtask_s *task) { return static_cast<cli_t *>(wtask_cli(task)); }

// Records a failure: the client's status, the task's errno and coded text. Returns -1.
int fail(wtask_s *task, int status, int err, const char *text);

// Builds the small reply into task->whp (status, an optional Location path, the HTML body or
// none). 0, or -1 with malloc_text recorded.
int make_reply(wtask_s *task, int status, const char *location, const char *body, const char *malloc_text);

// The path %-escaped for a URI reference (a Location line or an href): no CR, LF or space.
std::string escape_uri_path(const char *path);

// The request body carried in the request packet, and its length (0 none).
const char *packet_body(const header_t *rhp, int *len);
// The request's declared body length.
int64_t content_length(const header_t *rhp);

}  // namespace dav
