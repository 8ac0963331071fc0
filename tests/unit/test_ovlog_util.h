/*
 * Lets tests check what code prints or writes to disk. Output is caught at descriptor level, so
 * direct writes are caught as well as stdio. The capture and the directory clean up in their
 * destructors, even when a test returns early.
 */
#pragma once
// Helpers shared by unit tests: standard-output capture, temporary directories, file reads.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ovtest {

// Redirects descriptor 1 into a temporary file until take() (or destruction).
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text buffered earlier belongs to the old output and must leave before the switch.
    std::fflush(stdout);
    char path[] = "/tmp/ovlog_stdout_XXXXXX";
    fd_ = mkstemp(path);
    // mkstemp fills in the XXXXXX in place, so the name is copied afterwards.
    path_ = path;
    saved_ = dup(1);
    dup2(fd_, 1);
  }
  ~StdoutCapture() { take(); }
  bool ok() const { return fd_ >= 0; }
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;

  std::string take() {
    // saved_ turns -1 once output is restored, so a second call, or the destructor, just returns
    // the kept text.
    if (saved_ < 0) return text_;
    // Text still buffered by stdio has to reach the file before descriptor 1 is switched back.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
    close(fd_);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    text_ = ss.str();
    std::remove(path_.c_str());
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
  std::string text_;
};

// What descriptor 1 (stdio included) receives while fn runs.
template <typename Fn>
std::string capture_stdout(Fn fn) {
  StdoutCapture cap;
  EXPECT_TRUE(cap.ok()) << "standard output could not be captured";
  fn();
  return cap.take();
}

class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/ovlog_dir_XXXXXX";
    path_ = mkdtemp(path);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which matters inside a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened gives "", the same as an empty one.
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Regular files below dir, as paths relative to it, sorted.
inline std::vector<std::string> files_below(const std::string &dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  // Directory order is unspecified, so sorting makes the list comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ovtest
