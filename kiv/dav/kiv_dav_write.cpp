// PUT (and file-gateway uploads), DELETE and MKCOL on worker threads, and the small HTML replies
// every write method answers with.
//
// An upload never writes into the target itself: the body goes to a temporary file in the same
// directory, renamed over the target only once the whole body is on disk. A failed write or a
// client that leaves mid-upload removes the temporary file, so the old file stays intact.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "http_hdr.h"
#include "kiv.h"
#include "core/kiv_core_transport.h"
#include "kiv_dav_int.h"
#include "ovconfig.h"
#include "ovescape.h"
#include "ovmem.h"
#include "ovown.h"
#include "ovreply.h"
#include "ovreply_head.h"

ssize_t (*dav_write_call)(int fd, const void *buf, size_t count) = ::write;

namespace dav {

int fail(wtask_s *task, int status, int err, const char *text) {
  if (cli_t *c = client_of(task); c != nullptr) c->http_status = status;
  task->wtask_result = -1;
  task->wtask_errno = err;
  task->wtask_result_errstr = text;
  return -1;
}

std::string escape_uri_path(const char *path) {
  std::string out(3 * std::strlen(path) + 3, '\0');
  os_escape_path(path, out.data(), 0);
  out.resize(std::strlen(out.c_str()));
  return out;
}

const char *packet_body(const header_t *rhp, int *len) {
  const auto *rq = reinterpret_cast<const http_hdr *>(rhp + 1);
  *len = rq->content >= 0 && rq->plen > 0 ? rq->plen : 0;
  return *len > 0 ? reinterpret_cast<const char *>(rhp + 1) + rq->content : nullptr;
}

int64_t content_length(const header_t *rhp) { return reinterpret_cast<const http_hdr *>(rhp + 1)->clen; }

namespace {

// Room of a small reply: the message header and a little over 2 KiB of text; it grows when the
// configured header lines need more.
constexpr int REPLY_SIZE = 2144;

}  // namespace

void hand_head(wtask_s *task, const ov_reply_head &h) {
  delete task->head;
  task->head = kiv_cli_transport(client_of(task)).head_from_record ? new (std::nothrow) ov_reply_head(h) : nullptr;
}

std::unique_ptr<ov_reply_head> take_handed_head(wtask_s *task) {
  std::unique_ptr<ov_reply_head> head(task->head);
  task->head = nullptr;
  return head;
}

int make_reply(wtask_s *task, int status, const char *location, const char *body, const char *malloc_text) {
  cli_t *c = client_of(task);
  c->http_status = status;
  auto *hp = static_cast<header_t *>(OVMEM_ALLOC(REPLY_SIZE, "dav reply", OVMEM_HEADER));
  if (hp == nullptr) return fail(task, 500, ENOMEM, malloc_text);
  set_http_hp(hp, REPLY_SIZE);
  const int blen = body != nullptr ? static_cast<int>(std::strlen(body)) : 0;
  int ok = 1;
  if (c->protono >= HTTP_PROTO_10) {
    // Made on a worker thread: the head's text goes into the packet (kiv_reply_head_put is the
    // event loop's).
    thread_local ov_reply_head h;
    h.clear();
    bool made = ov_reply_head_basic(&h, c->vhosti, status, nullptr, c->protono, c->connection);
    if (made && location != nullptr) made = h.add("Location", escape_uri_path(location));
    // A 204 carries no body and so no length line.
    if (made && status != 204) made = h.add("Content-Length", std::to_string(blen));
    if (made) made = h.add("Content-Type", _ov_make_content_type(kivc_paths(c)->realpath, "text/html", c->vhosti, c->svgno, c->diri));
    for (const header_t *block : {c->hdrs_out, c->err_hdrs_out})
      if (made && block != nullptr && block->svci.len > 0)
        made = h.add_block(reinterpret_cast<const char *>(block + 1), static_cast<size_t>(block->svci.len));
    h.body = blen > 0 ? ov_reply_head::body_kind::length : ov_reply_head::body_kind::none;
    h.source = ov_reply_head::body_source::packet;
    h.length = blen;
    ok = made ? h.append_http1(&hp) : -1;
    if (ok > 0) hand_head(task, h);
  }
  if (ok > 0 && blen > 0) ok = write_to_obuf(body, blen, &hp) < 0 ? -1 : 1;
  // Owned once it has stopped growing in place: a writer that failed freed it (hp null).
  ov_owned<header_t> reply = ov_own(hp);
  if (ok < 0 || reply == nullptr) return fail(task, 500, ENOMEM, malloc_text);
  hp->clen = blen;
  hp->txclii = 0;
  task->whp = reply.release();
  task->roffset = hp->svci.len;
  task->woffset = 0;
  return 0;
}

}  // namespace dav

using dav::client_of;
using dav::fail;

std::string dav_upload_temp_path(const cli_t *c) {
  // Same directory as the target, so that the rename is atomic; the pid and slot make it this
  // upload's own.
  std::string path = kivc_paths(c)->realpath;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string tail = "." + std::to_string(getpid()) + "." + std::to_string(c->no) + ".upload";
  // The name must fit where the target's name fits: the target's own name is cut, the pid and
  // slot alone keep the name this upload's.
  const size_t room = NAME_MAX - 2 - tail.size();
  return dir + ".~" + base.substr(0, room) + tail;
}

namespace {

// Creates the missing directories above path.
void make_parents(const char *path) {
  std::string dir = path;
  for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
    dir[at] = '\0';
    mkdir(dir.c_str(), DAV_DIR_MODE);
    dir[at] = '/';
  }
}

// Opens the upload's temporary file (a stale one of an earlier crash is replaced); missing
// parents of the target are made. The descriptor, or -1 with the task failed.
int open_upload(wtask_s *task, const std::string &tmp, mode_t mode) {
  const int flags = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(tmp.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    unlink(tmp.c_str());
    fd = open(tmp.c_str(), flags, mode);
  }
  if (fd < 0 && errno == ENOENT) {
    make_parents(tmp.c_str());
    fd = open(tmp.c_str(), flags, mode);
  }
  if (fd < 0) return fail(task, 500, errno, "[ERR-05027] File open error.");
  fchmod(fd, mode);
  return fd;
}

// Writes the whole piece; a short or failed write is a failure (a regular file only writes
// short when the disk is full or a limit is reached).
bool write_piece(int fd, const char *data, int len) {
  while (len > 0) {
    const ssize_t n = dav_write_call(fd, data, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n != len) {
      if (n >= 0) errno = ENOSPC;
      return false;
    }
    data += n;
    len -= static_cast<int>(n);
  }
  return true;
}

// A WebDAV PUT never creates collections on the way: a missing parent is the client's mistake
// (409). A file-gateway upload still gets the directories its storage path names.
int check_parent(wtask_s *task, const cli_t *c, const header_t *rhp) {
  if ((rhp->svci.flags & KIVP_RQ_POSVC_SECTION) != 0) return 0;
  const std::string path = kivc_paths(c)->realpath;
  struct stat st;
  if (stat(path.substr(0, path.rfind('/') + 1).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return fail(task, 409, ENOENT, "[ERR-05062] No such ancestor (parent) exists.");
}

bool posvc_without_reply(const header_t *rhp) {
  constexpr int POSTPROC = KIVP_RQ_POSVC_SECTION | KIVP_RQ_POSVC_POSTPROC;
  return (rhp->svci.flags & POSTPROC) == POSTPROC;
}

}  // namespace

int parse_process_put_method(wtask_s *task) {
  cli_t *c = client_of(task);
  whtml_s &w = task->whtml;
  header_t *rhp = w.request;
  const std::string tmp = dav_upload_temp_path(c);
  const char *data;
  int len;
  if (w.file_fd == -1) {
    if (dav::name_fits(task, kivc_paths(c)->realpath, "[ERR-05027] File open error.") < 0 ||
        dav::confine_request(task) < 0 || check_parent(task, c, rhp) < 0)
      return -1;
    struct stat st;
    mode_t mode = DAV_FILE_MODE;
    if (stat(kivc_paths(c)->realpath, &st) != 0) {
      c->http_status = 201;
    } else if (S_ISREG(st.st_mode) && access(kivc_paths(c)->realpath, W_OK) == 0) {
      c->http_status = 200;
      mode = dav_replaced_file_mode(st.st_mode);
    } else {
      // A directory is refused like any other non-file: no write could ever succeed on it.
      return fail(task, 403, EACCES, "[ERR-05033] File mode error.");
    }
    w.file_fd = open_upload(task, tmp, mode);
    if (w.file_fd < 0) {
      w.file_fd = -1;
      return -1;
    }
    w.total_write = 0;
    // A continuation piece carries no request record: the expected length travels with the task.
    w.rem_fsize = dav::content_length(rhp);
    data = dav::packet_body(rhp, &len);
  } else {
    // A later piece: the whole continuation message is body.
    data = reinterpret_cast<const char *>(rhp + 1);
    len = rhp->svci.len;
  }
  if (!write_piece(w.file_fd, data, len)) {
    const int err = errno;
    close(w.file_fd);
    w.file_fd = -1;
    unlink(tmp.c_str());
    return fail(task, 500, err, "[ERR-05029] File write error.");
  }
  w.total_write += len;
  w.rem_fsize -= len;
  // The request itself (301) or the last piece (305) ends the body; a chunked body's length is
  // known only then, so the message type, not the count, says whether more is to come.
  if (rhp->msgtype == HTTP_REQUEST_STREAM || rhp->msgtype == HTTP_BODY_CONT) {
    task->wtask_result = 0;
    return 0;
  }
  const int fd = w.file_fd;
  w.file_fd = -1;
  if (close(fd) != 0 || rename(tmp.c_str(), kivc_paths(c)->realpath) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return fail(task, 500, err, "[ERR-05029] File write error.");
  }
  task->wtask_result = 1;
  if (posvc_without_reply(rhp)) return 0;
  const char *loc = c->http_status == 201 ? kivc_paths(c)->virtualpath : nullptr;
  const char *body = c->http_status == 201 ? "<h1>The file was created.</h1>\r\n" : "<h1>The file was modified.</h1>\r\n";
  return dav::make_reply(task, c->http_status, loc, body, "[ERR-05035] Malloc failed for a PUT method.");
}

int parse_process_delete_method(wtask_s *task) {
  cli_t *c = client_of(task);
  std::string path = kivc_paths(c)->realpath;
  // "f/" for a file f names no resource: f is never removed for it.
  if (dav::slash_names_file(path)) return fail(task, 404, ENOTDIR, "[ERR-05031] The file does not exist.");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  // lstat: a symbolic link is removed itself, its target is never touched.
  if (lstat(path.c_str(), &st) != 0) return fail(task, 404, errno, "[ERR-05031] The file does not exist.");
  if (dav::confine_request(task) < 0) return -1;
  if (S_ISDIR(st.st_mode)) {
    // A collection goes with all its members.
    if (dav::remove_tree(task, path) < 0) return -1;
    task->wtask_result = 1;
    return dav::make_reply(task, 204, nullptr, nullptr, "[ERR-05036] Malloc failed for a DELETE method.");
  }
  if ((S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && unlink(path.c_str()) != 0)
    return fail(task, 500, errno, "[ERR-05034] File delete error.");
  task->wtask_result = 1;
  return dav::make_reply(task, 200, nullptr, "<h1>URL deleted.</h1>\r\n", "[ERR-05036] Malloc failed for a DELETE method.");
}

int parse_process_mkcol_method(wtask_s *task) {
  cli_t *c = client_of(task);
  if (dav::content_length(task->whtml.request) > 0)
    return fail(task, 415, -1, "[ERR-05041] A MKCOL with a body is unsupported.");
  // A symbolic link among the parents must not carry the new collection out of the tree.
  if (dav::confine_request(task) < 0) return -1;
  std::string path = kivc_paths(c)->realpath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (dav::name_fits(task, path, "[ERR-05045] Failed to process a MKCOL method.") < 0) return -1;
  const std::string parent = path.substr(0, path.rfind('/') + 1);
  struct stat st;
  if (parent.empty() || stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(task, 409, ENOENT, "[ERR-05042] No such ancestor(parent) exists.");
  if (mkdir(path.c_str(), DAV_DIR_MODE) != 0) {
    const int err = errno;
    if (err == EEXIST) return fail(task, 405, err, "[ERR-05043] A collection already exists.");
    if (err == ENOMEM || err == ENOSPC || err == EDQUOT) return fail(task, 507, err, "[ERR-05044] Insufficient storage.");
    return fail(task, 500, err, "[ERR-05045] Failed to process a MKCOL method.");
  }
  task->wtask_result = 1;
  return dav::make_reply(task, 201, kivc_paths(c)->virtualpath, "<h1>The collection was created.</h1>\r\n",
                         "[ERR-05037] Malloc failed for DAV.");
}
