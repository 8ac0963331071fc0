#pragma once
// Helpers of the command-line tool tests: a writable argv and a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// argv as a tool gets it: writable copies, so that wiping an argument can be checked.
struct ToolArgv {
  explicit ToolArgv(std::vector<std::string> args) : text(std::move(args)) {
    for (std::string &s : text) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(text.size()); }
  std::vector<std::string> text;
  std::vector<char *> ptrs;
};

// A fresh directory with one file name in it (file_), both removed after the test.
class ToolFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tool-ut.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/file";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string get() const {
    std::ifstream f(file_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_, file_;
};
