// Part 1 of the compiled file: the parsed records of the whole domain as the compiler holds them
// (their addresses of the compiler's memory cleared), then the marker and the source text,
// scrambled byte by byte.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfl_backend.h"
#include "ovproc.h"

[[noreturn]] void cfl_write_failed(const char *pos) {
  CFL_F_ERRNO("[CFL-00071] Error while writing to the configuration file. %s", pos);
  std::fflush(stdout);
  std::exit(1);
}

void cfl_put(FILE *out, const void *data, size_t size, const char *pos) {
  if (size > 0 && std::fwrite(data, 1, size, out) != size) cfl_write_failed(pos);
}

namespace {

// Record members that hold an address of the compiler's own memory (the binding pass's link from a
// URI or EXT to its SERVICE). The file carries 0 in their place: an address would differ from one
// run to the next, so the same source would not give the same file, it would tell the heap layout
// to whoever reads the file, and no reader could use it.
struct pointer_member {
  int sec;
  size_t offset;
};
constexpr pointer_member POINTER_MEMBERS[] = {
    {SEC_URI, offsetof(uri_config_s, svc)},
    {SEC_EXT, offsetof(ext_config_s, svc)},
};

// Writes one record of kind s as it lies in memory, its pointer members cleared in a copy so that
// the compiler's own records keep their links for the image.
void put_record(FILE *out, int s, const void *rec, std::vector<unsigned char> *copy) {
  const size_t size = (size_t)section_size[s];
  bool has_pointer = false;
  for (const pointer_member &m : POINTER_MEMBERS) has_pointer = has_pointer || m.sec == s;
  if (!has_pointer) {
    cfl_put(out, rec, size, CFL_POS);
    return;
  }
  copy->assign(static_cast<const unsigned char *>(rec), static_cast<const unsigned char *>(rec) + size);
  for (const pointer_member &m : POINTER_MEMBERS)
    if (m.sec == s) std::memset(copy->data() + m.offset, 0, sizeof(void *));
  cfl_put(out, copy->data(), size, CFL_POS);
}

}  // namespace

int config_write(FILE *out) {
  struct stat st;
  if (stat(cfl_run.source_path.c_str(), &st) != 0) {
    CFL_F_ERRNO("[CFL-00070] Failed to get file information (stat). file path=%s", cfl_run.source_path.c_str());
    std::fflush(stdout);
    std::exit(1);
  }

  int32_t counts[OV_CFG_KINDS];
  int64_t records = 0;
  for (int s = 0; s < OV_CFG_KINDS; s++) {
    counts[s] = section[s].count;
    records += (int64_t)counts[s] * section_size[s];
  }
  const int64_t a = 4 * OV_CFG_KINDS + records;
  const int64_t l = a + (int64_t)st.st_size + 8;
  // Both words are 32-bit in the format; a part 1 beyond that cannot be described.
  if (l > INT32_MAX) {
    errno = EFBIG;
    cfl_write_failed(CFL_POS);
  }
  const int32_t L = (int32_t)l;
  const int32_t A = (int32_t)a;
  cfl_put(out, &L, sizeof L, CFL_POS);
  cfl_put(out, &A, sizeof A, CFL_POS);
  cfl_put(out, counts, sizeof counts, CFL_POS);

  std::vector<unsigned char> copy;
  for (int s = 0; s < OV_CFG_KINDS; s++) {
    int written = 0;
    for (list_s *r = section[s].head; r != nullptr; r = r->next) {
      put_record(out, s, r->secp, &copy);
      written++;
    }
    if (written != counts[s]) {
      CFL_F("[CFL-00007] Internal error. wrong section count: section_count=%d, count=%d", counts[s], written);
      std::fflush(stdout);
      std::exit(1);
    }
  }

  const int32_t marker = OV_CFG_FILE_MARKER;
  cfl_put(out, &marker, sizeof marker, CFL_POS);

  FILE *src = cfl_run.source;
  std::rewind(src);
  unsigned char buf[8192];
  int64_t copied = 0;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, src)) > 0) {
    for (size_t i = 0; i < n; i++) buf[i] ^= OV_CFG_SCRAMBLE;
    cfl_put(out, buf, n, CFL_POS);
    copied += (int64_t)n;
  }
  // L counts the size stat gave; a source that changed under us would leave part 2 misplaced.
  if (std::ferror(src) || copied != (int64_t)st.st_size) {
    if (!std::ferror(src)) errno = EIO;
    cfl_write_failed(CFL_POS);
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// The driver's output steps.

cfl_run_info_s cfl_run;

bool cfl_for_other_node() {
  return cfl_run.node_flag && strcasecmp(cfl_run.node_name.c_str(), cfl_run.own_node.c_str()) != 0;
}

namespace {

// Copies the whole of in (from its start) to out; false on a read or write error.
bool copy_stream(FILE *in, FILE *out) {
  std::rewind(in);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
    if (std::fwrite(buf, 1, n, out) != n) return false;
  return std::ferror(in) == 0 && std::fflush(out) == 0;
}

}  // namespace

namespace {

// Mode of a new compiled file before the umask: it holds the node's settings, so the group of the
// installation may read it and nobody else.
constexpr mode_t OUTPUT_MODE = 0640;
// Links followed before the output is given up as a loop (the kernel's own limit).
constexpr int OUTPUT_LINK_HOPS = 40;

// The file a write to `path` replaces: the path itself, or the end of its chain of symbolic links,
// so that a linked output keeps its link and its target gets the new contents. A missing file is
// its own target (it is created). False with errno set when the chain cannot be followed.
bool output_target(const std::string &path, std::string *target) {
  std::string p = path;
  for (int hop = 0; hop < OUTPUT_LINK_HOPS; hop++) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      *target = p;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      *target = p;
      return true;
    }
    std::string link(PATH_MAX, '\0');
    ssize_t n = readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= link.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    link.resize(static_cast<size_t>(n));
    size_t slash = p.rfind('/');
    p = link[0] == '/' || slash == std::string::npos ? link : p.substr(0, slash + 1) + link;
  }
  errno = ELOOP;
  return false;
}

// An existing output must be a regular file: a device, a pipe or a directory would be replaced by
// a regular file while the run reported success.
bool replaceable(const std::string &target) {
  struct stat st;
  return stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace

// The output is written beside its final place and renamed over it, so that a failed write leaves
// the previous compiled file as it was instead of a removed or half-written one.
bool cfl_write_output(FILE *tmp, const std::string &path) {
  std::string target;
  if (!output_target(path, &target)) {
    CFL_F_ERRNO("[CFL-00005] Failed to open file. file name=%s", path.c_str());
    return false;
  }
  if (!replaceable(target)) {
    CFL_F("[CFL-00006] Error while writing to file. It is not a regular file. file name=%s", path.c_str());
    return false;
  }
  std::string temp = target + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    CFL_F_ERRNO("[CFL-00005] Failed to open file. file name=%s", path.c_str());
    return false;
  }
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, OUTPUT_MODE & ~mask);
  FILE *out = fdopen(fd, "wb");
  if (out == nullptr) {
    CFL_F_ERRNO("[CFL-00005] Failed to open file. file name=%s", path.c_str());
    close(fd);
    unlink(temp.c_str());
    return false;
  }
  bool ok = copy_stream(tmp, out) && fsync(fileno(out)) == 0;
  if (std::fclose(out) != 0) ok = false;
  if (ok && rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    CFL_F_ERRNO("[CFL-00006] Error while writing to file. file name=%s", path.c_str());
    unlink(temp.c_str());
  }
  return ok;
}

namespace {

// The backup never changes the outcome of the run.
void write_backup(FILE *tmp, const std::string &path) {
  FILE *out = std::fopen(path.c_str(), "wb");
  if (out == nullptr && errno == ENOENT) {
    const char *dir_part = _orvane_path_prefix(path.c_str());
    if (dir_part == nullptr || _orvane_create_dir(dir_part, 0777) != 0) return;
    out = std::fopen(path.c_str(), "wb");
  }
  if (out == nullptr) {
    CFL_F_ERRNO("[CFL-00005] Failed to open file. file name=%s", path.c_str());
    return;
  }
  bool ok = copy_stream(tmp, out);
  if (std::fclose(out) != 0) ok = false;
  if (!ok) {
    CFL_F_ERRNO("[CFL-00006] Error while writing to file. file name=%s", path.c_str());
    std::remove(path.c_str());
  }
}

}  // namespace

int cfl_backend_run() {
  // 13. The compiled file is built in an anonymous temporary file.
  FILE *tmp = std::tmpfile();
  if (tmp == nullptr) {
    CFL_F_ERRNO("[CFL-00003] Failed to open a temporary file.");
    return CFL_EXIT_ERROR;
  }
  if (shm_write(tmp) < 0 || errsw) {
    std::fclose(tmp);
    if (cfl_run.source != nullptr) std::fclose(cfl_run.source);
    cfl_run.source = nullptr;
    return CFL_EXIT_ERROR;
  }

  // 14.
  if (cfl_run.source != nullptr) std::fclose(cfl_run.source);
  cfl_run.source = nullptr;
  if (std::fflush(tmp) != 0) {
    CFL_F_ERRNO("[CFL-00071] Error while writing to the configuration file. %s", CFL_POS);
    std::fclose(tmp);
    return CFL_EXIT_ERROR;
  }
  std::rewind(tmp);

  // 15 to 17, unless the compile is for another node only.
  if (!cfl_for_other_node()) {
    if (!cfl_write_output(tmp, cfl_run.output_path)) {
      std::fclose(tmp);
      return CFL_EXIT_ERROR;
    }
    if (cfl_run.backup_flag && !cfl_run.backup_path.empty()) write_backup(tmp, cfl_run.backup_path);
    std::fclose(tmp);
    std::printf("Successfully created the configuration file (%s) for node %s.\nThe host name of the running machine "
                "is %s.\n",
                cfl_run.output_path.c_str(), cfl_run.own_node.c_str(), cfl_run.hostname.c_str());
    std::vector<node_config_s *> nodes = cfl_records<node_config_s>(SEC_NODE);
    if (cfl_run.own_nodeno >= 0 && cfl_run.own_nodeno < (int)nodes.size()) {
      const node_config_s &own = *nodes[(size_t)cfl_run.own_nodeno];
      if (own.check_url == 1)
        std::printf("CheckURL is configured: CheckURLFrom = %s, CheckURLTo = %s, CheckURLZsvExcept = %c\n",
                    own.check_url_from, own.check_url_to, own.check_url_zsv_except == 1 ? 'Y' : 'N');
    }
    std::fflush(stdout);
  } else {
    std::fclose(tmp);
  }

  // 18.
  if (section[SEC_NODE].count >= 2 && remote_cfl_check(cfl_run.argc, cfl_run.argv) < 0) return CFL_EXIT_ERROR;
  std::fflush(stdout);
  return CFL_EXIT_DONE;
}
