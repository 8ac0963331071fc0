// COPY and MOVE on worker threads: the Destination, Depth and Overwrite headers checked in a
// fixed order, the destination mapped like a request URI and kept inside the document tree, then
// a rename, a file copy or a walk of the source tree.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "htmls/kiv_htmls.h"
#include "http_hdr.h"
#include "kiv.h"
#include "kiv_dav_int.h"
#include "ovescape.h"
#include "ovhttp_access.h"
#include "ovhttp_map.h"
#include "ovhttp_packet.h"

using dav::client_of;
using dav::fail;

namespace {

constexpr const char *BAD_DESTINATION = "[ERR-05056] A client sent an invalid \"Destination\" header.";
constexpr size_t COPY_PIECE = 65536;

dav_destination_t refused(int status, const char *text) { return {status, text, {}, false}; }

bool has_dotdot_segment(const std::string &path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0 && end - at == 2) return true;
    at = end + 1;
  }
  return false;
}

// Records an error without ending the walk (single files of a copy).
void note(wtask_s *task, int err, const char *text) {
  task->wtask_errno = err;
  task->wtask_result_errstr = text;
}

void set_times(wtask_s *task, const char *path, time_t mtime) {
  struct timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[1] = {mtime, 0};
  if (utimes(path, tv) != 0) note(task, errno, "[ERR-05051] Utimes error for a COPY.");
}

}  // namespace

dav_destination_t dav_parse_destination(const char *value, const char *scheme, const char *host) {
  if (value == nullptr) return refused(400, "[ERR-05054] A client did not send a \"Destination\" header.");
  std::string raw = value;
  if (raw.empty() || raw[0] != '/') {
    const std::string prefix = std::string(scheme != nullptr ? scheme : "") + "://";
    if (raw.size() < prefix.size() || strncasecmp(raw.c_str(), prefix.c_str(), prefix.size()) != 0)
      return refused(400, BAD_DESTINATION);
    const std::string h = host != nullptr ? host : "";
    if (raw.compare(prefix.size(), h.size(), h) != 0)
      return refused(502, "[ERR-05055] \"Destination\" must have the same repository with a source.");
    const size_t slash = raw.find('/', prefix.size() + h.size());
    if (slash == std::string::npos) return refused(400, BAD_DESTINATION);
    // Whatever stands between the host and the path must be a port.
    const size_t after = prefix.size() + h.size();
    if (slash != after && (raw[after] != ':' || raw.find_first_not_of("0123456789", after + 1) != slash))
      return refused(502, "[ERR-05055] \"Destination\" must have the same repository with a source.");
    raw.erase(0, slash);
  }
  dav_destination_t d{0, nullptr, raw, false};
  if (raw.find('?') != std::string::npos) return refused(400, BAD_DESTINATION);
  std::vector<char> buf(raw.begin(), raw.end());
  buf.push_back('\0');
  std::vector<char> decoded = buf;
  if (unescape_url_with_slash(decoded.data(), 1) != 200) return refused(400, BAD_DESTINATION);
  // A ".." anywhere, spelled out or encoded, is refused: the destination names a place, it does
  // not climb.
  const std::string plain = decoded.data();
  if (plain.empty() || plain.find('?') != std::string::npos || has_dotdot_segment(plain))
    return refused(400, BAD_DESTINATION);
  // The destination is judged and written as the resource a request for it reaches, so it takes
  // the request line's canonical form: "//private/x" is "/private/x" and meets its rules.
  if (ov_canonical_path(buf.data(), 1) != 200) return refused(400, BAD_DESTINATION);
  d.path = buf.data();
  // Named as a collection by the path it maps to: an encoded '/' at the end ends it as well.
  d.collection = !d.path.empty() && d.path.back() == '/';
  return d;
}

// --- The tree walk ---

namespace {

int walk_dir(dav_walk_ctx_t *ctx, std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) {
    fail(ctx->task, 500, errno, "[ERR-05046] Opendir failed.");
    return -1;
  }
  const size_t base = path.size();
  int result = 0;
  for (;;) {
    errno = 0;
    const dirent *e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        fail(ctx->task, 500, errno, "[ERR-05047] Readdir failed.");
        result = -1;
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    path.resize(base);
    path += '/';
    path += e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      note(ctx->task, errno, "[ERR-05048] Stat failed.");
      continue;
    }
    int r;
    if (S_ISREG(st.st_mode)) {
      ctx->size = st.st_size;
      ctx->fs_size = std::max<int64_t>(st.st_size, static_cast<int64_t>(st.st_blocks) * 512);
      ctx->perm = st.st_mode & 07777;
      ctx->mtime = st.st_mtime;
      r = ctx->file(ctx, path.c_str());
    } else if (S_ISDIR(st.st_mode)) {
      ctx->perm = st.st_mode & 07777;
      ctx->mtime = st.st_mtime;
      r = ctx->pre_tree(ctx, path.c_str());
      if (r == 0) r = walk_dir(ctx, path);
      ctx->perm = st.st_mode & 07777;
      ctx->mtime = st.st_mtime;
      if (r == 0) r = ctx->post_tree(ctx, path.c_str());
    } else {
      // Symbolic links and devices: a link is never followed, so a copy stays in the tree.
      r = ctx->special(ctx, path.c_str());
    }
    if (r != 0) {
      result = -1;
      break;
    }
  }
  path.resize(base);
  if (closedir(dir) != 0) note(ctx->task, errno, "[ERR-05049] Closedir failed.");
  return result;
}

struct copy_ctx {
  std::string dst_root;
  size_t src_len;
  std::string dst_of(const char *src) const { return dst_root + (src + src_len); }
};

int copy_file_handler(dav_walk_ctx_t *ctx, const char *path) {
  const auto *cc = static_cast<const copy_ctx *>(ctx->data);
  // A file that fails is recorded; the rest of the tree is still copied.
  copy_srcfile_to_dstfile(ctx->task, path, cc->dst_of(path).c_str(), ctx->size, ctx->mtime);
  return 0;
}

int copy_pre_tree(dav_walk_ctx_t *ctx, const char *path) {
  const auto *cc = static_cast<const copy_ctx *>(ctx->data);
  if (mkdir(cc->dst_of(path).c_str(), DAV_DIR_MODE) != 0) {
    fail(ctx->task, 500, errno, "[ERR-05052] Failed to create a dir.");
    return -1;
  }
  return 0;
}

int copy_post_tree(dav_walk_ctx_t *ctx, const char *path) {
  const auto *cc = static_cast<const copy_ctx *>(ctx->data);
  set_times(ctx->task, cc->dst_of(path).c_str(), ctx->mtime);
  return 0;
}

int copy_special(dav_walk_ctx_t *, const char *) { return 0; }

}  // namespace

int dav_walk_tree(dav_walk_ctx_t *ctx, const char *dir) {
  std::string path = dir;
  return walk_dir(ctx, path);
}

int copy_srcfile_to_dstfile(wtask_s *task, const char *src, const char *dst, int64_t size, time_t mtime) {
  const int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    note(task, errno, "[ERR-05028] File open error for a COPY.");
    return -1;
  }
  struct stat st;
  if (size < 0) {
    if (fstat(in, &st) != 0) {
      note(task, errno, "[ERR-05048] Stat failed.");
      close(in);
      return -1;
    }
    size = st.st_size;
  }
  const int flags = O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  int out = open(dst, flags, DAV_FILE_MODE);
  if (out < 0) {
    unlink(dst);
    out = open(dst, flags, DAV_FILE_MODE);
  }
  if (out < 0) {
    note(task, errno, "[ERR-05028] File open error for a COPY.");
    close(in);
    return -1;
  }
  const size_t room = static_cast<size_t>(std::clamp<int64_t>(size, 1, COPY_PIECE));
  std::unique_ptr<char[]> buf(new (std::nothrow) char[room]);
  int result = 0;
  if (buf == nullptr) {
    note(task, ENOMEM, "[ERR-05038] Malloc failed for a COPY method.");
    result = -1;
  }
  for (int64_t left = size; result == 0 && left > 0;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(room)));
    const ssize_t n = read(in, buf.get(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(want)) {
      note(task, n < 0 ? errno : EIO, "[ERR-05050] File read error for a COPY.");
      result = -1;
      break;
    }
    const ssize_t w = dav_write_call(out, buf.get(), want);
    if (w != static_cast<ssize_t>(want)) {
      note(task, w < 0 ? errno : ENOSPC, "[ERR-05030] File write error for a COPY.");
      result = -1;
      break;
    }
    left -= n;
  }
  close(in);
  if (close(out) != 0 && result == 0) {
    note(task, errno, "[ERR-05030] File write error for a COPY.");
    result = -1;
  }
  if (result == 0 && mtime >= 0) set_times(task, dst, mtime);
  return result;
}

// --- Where a write may land ---

namespace {

std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string resolved(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

bool inside(const std::string &path, const std::string &root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

constexpr const char *OUT_OF_TREE = "[ERR-05070] A path leads out of the document tree.";

// Removal handlers of the tree walk: members first, then their directory.
int remove_file(dav_walk_ctx_t *ctx, const char *path) {
  if (unlink(path) == 0) return 0;
  fail(ctx->task, 500, errno, "[ERR-05034] File delete error.");
  return -1;
}
int remove_none(dav_walk_ctx_t *, const char *) { return 0; }
int remove_dir(dav_walk_ctx_t *ctx, const char *path) {
  if (rmdir(path) == 0) return 0;
  fail(ctx->task, 500, errno, "[ERR-05034] File delete error.");
  return -1;
}

}  // namespace

namespace dav {

bool map_uri(cli_t *c, header_t *rhp, const std::string &uri, std::string *path, std::string *root) {
  auto *rq = reinterpret_cast<http_hdr *>(rhp + 1);
  std::vector<char> buf(KIVC_PATH_SIZE, '\0');
  int n = get_realpath_from_alias(rq, uri.c_str(), buf.data(), KIVC_PATH_SIZE);
  if (n < 0) n = translate_userdir(c, c->vhosti, uri.c_str(), buf.data(), KIVC_PATH_SIZE, 0);
  if (n < 0) return false;
  if (n > 0) {
    *root = buf.data();
    *path = std::string(buf.data()) + uri.substr(std::min(uri.size(), static_cast<size_t>(n)));
  } else {
    if (_ov_docroot_translate(rq, buf.data(), KIVC_PATH_SIZE, "/") < 0) return false;
    *root = buf.data();
    if (_ov_docroot_translate(rq, buf.data(), KIVC_PATH_SIZE, uri.c_str()) < 0) return false;
    *path = buf.data();
  }
  *path = without_trailing_slash(*path);
  return path->size() < KIVC_PATH_SIZE;
}

bool slash_names_file(const std::string &path) {
  if (path.size() < 2 || path.back() != '/') return false;
  const std::string bare = without_trailing_slash(path);
  struct stat st;
  if (lstat(bare.c_str(), &st) != 0) return false;
  return stat(bare.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

bool inside_tree(const std::string &path, const std::string &root) {
  const std::string rroot = resolved(root);
  // The nearest existing ancestor decides: a missing parent is answered later with 409.
  std::string up = without_trailing_slash(path);
  std::string parent;
  while (parent.empty() && up.size() > 1) {
    up.erase(up.rfind('/') > 0 ? up.rfind('/') : 1);
    parent = resolved(up);
  }
  return !rroot.empty() && !parent.empty() && inside(parent, rroot);
}

int name_fits(wtask_s *task, const std::string &path, const char *text) {
  if (path.size() >= PATH_MAX) return fail(task, 414, ENAMETOOLONG, text);
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end - at > NAME_MAX) return fail(task, 403, ENAMETOOLONG, text);
    at = end + 1;
  }
  return 0;
}

int confine_request(wtask_s *task) {
  cli_t *c = client_of(task);
  std::string path, root;
  if (!map_uri(c, task->whtml.request, kivc_paths(c)->virtualpath, &path, &root) || !inside_tree(kivc_paths(c)->realpath, root))
    return fail(task, 403, -1, OUT_OF_TREE);
  return 0;
}

int remove_tree(wtask_s *task, const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return fail(task, 404, errno, "[ERR-05031] The file does not exist.");
  if (S_ISDIR(st.st_mode)) {
    dav_walk_ctx_t walk{};
    walk.file = remove_file;
    walk.pre_tree = remove_none;
    walk.post_tree = remove_dir;
    walk.special = remove_file;
    walk.task = task;
    if (dav_walk_tree(&walk, path.c_str()) != 0) return -1;
    if (rmdir(path.c_str()) != 0) return fail(task, 500, errno, "[ERR-05034] File delete error.");
    return 0;
  }
  if (unlink(path.c_str()) != 0) return fail(task, 500, errno, "[ERR-05034] File delete error.");
  return 0;
}

}  // namespace dav

// --- COPY and MOVE ---

namespace {

struct copymove_args {
  bool move;
  bool overwrite;
  bool depth0;
  dav_destination_t dest;
};

// Steps 1 to 5: the headers. 0, or -1 with the task failed.
int check_headers(wtask_s *task, cli_t *c, header_t *rhp, copymove_args &a) {
  if (dav::content_length(rhp) > 0) return fail(task, 415, -1, "[ERR-05053] A COPY(MOVE) with a body is unsupported.");
  const char *scheme = kivp_str_at(rhp, reinterpret_cast<http_hdr *>(rhp + 1)->uri[KIVP_URI_SCHEME]);
  const char *host = kivp_str_at(rhp, reinterpret_cast<http_hdr *>(rhp + 1)->uri[KIVP_URI_HOST]);
  a.dest = dav_parse_destination(get_http_dhdrin(rhp, "Destination"), scheme, host);
  if (a.dest.status != 0) return fail(task, a.dest.status, -1, a.dest.text);
  const std::string src = kivc_paths(c)->virtualpath;
  if (strcasecmp(src.c_str(), a.dest.path.c_str()) == 0)
    return fail(task, 409, -1, "[ERR-05058] The source and destination URI are the same.");
  const char *depth = get_http_dhdrin(rhp, "Depth");
  a.depth0 = depth != nullptr && std::strcmp(depth, "0") == 0 && !a.move;
  if (depth != nullptr && strcasecmp(depth, "infinity") != 0 && !a.depth0)
    return fail(task, 400, -1,
                a.move ? "[ERR-05060] \"Depth\" header must be infinity for a MOVE method."
                       : "[ERR-05059] \"Depth\" header must have a value of 0 or infinity for a COPY method.");
  const char *ow = get_http_dhdrin(rhp, "Overwrite");
  a.overwrite = true;
  if (ow != nullptr) {
    if (std::strlen(ow) != 1) return fail(task, 400, -1, "[ERR-05061] A client sent an invalid \"Overwrite\" header.");
    a.overwrite = ow[0] != 'F' && ow[0] != 'f';
  }
  return 0;
}

// An overwritten destination goes first, a collection with all its members: what the source
// copies or moves in replaces it, nothing of the old tree stays mixed in.
int remove_existing(wtask_s *task, const std::string &dst) {
  struct stat st;
  if (lstat(dst.c_str(), &st) != 0) return 0;
  if (dav::remove_tree(task, dst) == 0) return 0;
  return fail(task, 500, task->wtask_errno, "[ERR-05067] The destination could not be overwritten.");
}

}  // namespace

int parse_process_copymove_method(wtask_s *task) {
  cli_t *c = client_of(task);
  header_t *rhp = task->whtml.request;
  copymove_args a{};
  a.move = reinterpret_cast<const http_hdr *>(rhp + 1)->method == OV_METHOD_MOVE;
  if (check_headers(task, c, rhp, a) < 0) return -1;
  // A source named as a collection that is a file names nothing (as a GET of it finds nothing).
  if (dav::slash_names_file(kivc_paths(c)->realpath))
    return fail(task, 404, ENOTDIR, "[ERR-05065] A request URI does not exist.");

  const size_t vlen = std::strlen(kivc_paths(c)->virtualpath);
  const bool src_collection = vlen > 0 && kivc_paths(c)->virtualpath[vlen - 1] == '/';
  std::string dst, root;
  if (!dav::map_uri(c, rhp, a.dest.path, &dst, &root) || !dav::inside_tree(dst, root))
    return fail(task, 400, -1, BAD_DESTINATION);
  if (dav::name_fits(task, dst, "[ERR-05064] \"Destination\" could not be created.") < 0) return -1;
  // A Destination named as a collection where a file is: the file is not what the client named,
  // so it is neither overwritten nor taken for the collection.
  if (a.dest.collection && dav::slash_names_file(dst + '/'))
    return fail(task, 409, ENOTDIR,
                "[ERR-05057] The source and destination should be either a collection or a non-collection.");
  // A MOVE takes the source away: like a DELETE it may not reach out of the tree.
  if (a.move && dav::confine_request(task) < 0) return -1;

  struct stat dst_st;
  const bool existed = lstat(dst.c_str(), &dst_st) == 0;
  if (!existed) {
    // A file is not named as a collection. A collection is what the source says it is, whether
    // or not the client ended the Destination with '/'; its Location names it with the '/'.
    if (src_collection && !a.dest.collection) a.dest.path += '/';
    else if (src_collection != a.dest.collection)
      return fail(task, 409, -1,
                  "[ERR-05057] The source and destination should be either a collection or a non-collection.");
    struct stat pst;
    if (stat(dst.substr(0, dst.rfind('/') + 1).c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode))
      return fail(task, 409, ENOENT, "[ERR-05062] No such ancestor (parent) exists.");
  } else if (!a.overwrite) {
    // With Overwrite T an existing destination of either kind is replaced by the source.
    return fail(task, 412, -1, "[ERR-05064] \"Destination\" could not be created.");
  }

  const std::string src = without_trailing_slash(kivc_paths(c)->realpath);
  struct stat src_st;
  if (stat(src.c_str(), &src_st) != 0) return fail(task, 404, errno, "[ERR-05065] A request URI does not exist.");
  // A collection copied or moved into itself would never end (or would vanish).
  const std::string rsrc = resolved(src);
  const std::string rdst = resolved(dst.substr(0, dst.rfind('/') + 1)) + dst.substr(dst.rfind('/'));
  if (S_ISDIR(src_st.st_mode) && inside(rdst, rsrc))
    return fail(task, 409, -1, "[ERR-05058] The source and destination URI are the same. {destination inside the source}");
  // Overwriting a collection that holds the source would remove the source with it.
  if (existed && S_ISDIR(dst_st.st_mode) && inside(rsrc, rdst))
    return fail(task, 409, -1, "[ERR-05058] The source and destination URI are the same. {source inside the destination}");

  if (S_ISDIR(src_st.st_mode)) {
    if (!src_collection)
      return fail(task, 400, -1, "[ERR-05066] A request URI is a non collection, but the realpath is a collection.");
    if (existed && remove_existing(task, dst) < 0) return -1;
    if (a.move) {
      if (rename(src.c_str(), dst.c_str()) != 0)
        return fail(task, 500, errno, "[ERR-05068] Failed to rename(collection) for a MOVE.");
    } else {
      if (mkdir(dst.c_str(), DAV_DIR_MODE) != 0) return fail(task, 500, errno, "[ERR-05069] Failed to create a collection.");
      if (!a.depth0) {
        copy_ctx cc{dst, src.size()};
        dav_walk_ctx_t walk{};
        walk.file = copy_file_handler;
        walk.pre_tree = copy_pre_tree;
        walk.post_tree = copy_post_tree;
        walk.special = copy_special;
        walk.data = &cc;
        walk.task = task;
        if (dav_walk_tree(&walk, src.c_str()) != 0) return fail(task, 500, task->wtask_errno, task->wtask_result_errstr);
      }
      set_times(task, dst.c_str(), src_st.st_mtime);
    }
  } else if (existed && S_ISDIR(dst_st.st_mode) && remove_existing(task, dst) < 0) {
    return -1;
  } else if (a.move) {
    if (rename(src.c_str(), dst.c_str()) != 0)
      return fail(task, 500, errno, "[ERR-05071] Failed to rename (non collection) for a MOVE.");
  } else if (copy_srcfile_to_dstfile(task, src.c_str(), dst.c_str(), src_st.st_size, src_st.st_mtime) != 0) {
    return fail(task, 500, task->wtask_errno, task->wtask_result_errstr);
  }
  task->wtask_result = 1;
  if (existed) return dav::make_reply(task, 204, nullptr, nullptr, "[ERR-05039] Malloc failed for a COPY/MOVE method.");
  return dav::make_reply(task, 201, a.dest.path.c_str(), "<h1>The file was created.</h1>\r\n",
                         "[ERR-05039] Malloc failed for a COPY/MOVE method.");
}
