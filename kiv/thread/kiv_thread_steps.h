#pragma once
// The task table: the body a helper thread runs for each task kind. The thread area runs tasks
// and knows nothing of what they do: the area that owns a kind places its body here at start
// (kiv/kiv_hooks.cpp, above every area), as route's dispatch steps are placed. The worker loop
// chooses a body by the task's kind bits in a fixed order (kiv_thread_worker.cpp). A body leaves
// its outcome in wtask_result, wtask_errno and wtask_result_errstr; the loop has set
// wtask_result to 1 before it runs.
//
// A kind whose body is missing fails its task with errno -1 and WTASK_NO_BODY_TEXT: the task's
// completion logs it and answers the request or closes the connection as on any failure of the
// body, so that a task is never lost nor left hanging.

#include "kiv_thread.h"

using wtask_body_t = void (*)(wtask_s *task);

struct wtask_steps_t {
  // Kinds that run alone (their bits are tested in this order).
  wtask_body_t sendfile = nullptr;      // 0x2 static reply by sendfile, on a sendfile thread (htmls)
  wtask_body_t ssl_accept = nullptr;    // 0x1000 one TLS server handshake step (tls); 0 = again
  wtask_body_t ssl_connect = nullptr;   // 0x2000 one TLS client handshake step to a back end (tls)
  wtask_body_t ssl_read = nullptr;      // 0x4000 TLS read (tls)
  wtask_body_t filecreate = nullptr;    // 0x20000 a whole file written (dav)
  wtask_body_t filedelete = nullptr;    // 0x40000 a file deleted (dav)
  wtask_body_t dns = nullptr;           // 0x40000000 a back end's address resolved again (rproxy)
  // Content kinds: the first bit found runs.
  wtask_body_t readfile = nullptr;      // 0x1 a piece of a static file read (htmls)
  wtask_body_t dav_put = nullptr;       // 0x8 PUT, POST upload or DELETE (dav)
  wtask_body_t dav_mkcol = nullptr;     // 0x10 (dav)
  wtask_body_t dav_copy = nullptr;      // 0x20 COPY or MOVE (dav)
  wtask_body_t dav_propfind = nullptr;  // 0x40 (dav)
  wtask_body_t dirindex = nullptr;      // 0x400 a directory listing (htmls)
  wtask_body_t byterange = nullptr;     // 0x100 ranges of a static file (htmls)
  wtask_body_t authent = nullptr;       // 0x4 credentials against a password file (htmls)
  // Run after a content body that gave 1, or alone.
  wtask_body_t gzip = nullptr;          // 0x200 a reply piece compressed (cache: the copy follows)
  wtask_body_t ssl_write = nullptr;     // 0x8000 TLS write (tls)
  // 0x10000: an acceptor thread's whole work on the accepted socket its task owns (tls).
  wtask_body_t acceptor = nullptr;
  // The background thread's walk over one disk-cache tree (cache); null: nothing is walked.
  void (*disk_cache_walk)(const char *cacheroot, const char *docroot) = nullptr;
};

extern wtask_steps_t wtask_steps;

// The text of a task whose kind has no body.
inline constexpr const char *WTASK_NO_BODY_TEXT = "[ERR-00120] Worker error. {not available}";
// Fails a task whose kind has no body: result -1, errno -1, WTASK_NO_BODY_TEXT.
void wtask_fail_no_body(wtask_s *task);

// A TLS server handshake that yields: the loop puts the task back at the tail of its list.
constexpr int WTASK_REQUEUED = 0x7fff0001;
