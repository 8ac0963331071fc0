#pragma once
// A small configuration image for tests, built from the image records: the header, the node
// table and one node block, laid out in block order. Tests set the counts, build, and then fill
// the records through the returned view.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ovconfig.h"
#include "ovlog.h"

namespace ovtest {

class TestImage {
 public:
  TestImage() : sys_(new system_info_t()), domain_(new domain_info_t()), node_(new node_info_t()) {
    sys_->magic = OV_CONFIG_MAGIC;
    sys_->shmversion = OV_SHM_VERSION;
    sys_->kernel_version = OV_SHM_KERNEL_VERSION;
    sys_->node_count = 1;
    sys_->loglevel_count = OVLOGGER_COUNT;
    sys_->preceding_command_count = 4;
    node_->kiv = 1;
  }
  system_info_t &sys() { return *sys_; }
  domain_info_t &domain() { return *domain_; }
  node_info_t &node() { return *node_; }

  // Lays the image out in one 8-byte aligned buffer and returns the view of it. Every logger row
  // gets level WARN so that a test sees the library's warnings and no trace lines.
  shm_config_t build() {
    const int64_t table = (int64_t)sizeof(system_info_t) + (int64_t)sys_->node_count * (int64_t)sizeof(node_sysinfo_t);
    size_ = (size_t)(table + ov_config_block_size(*sys_, *node_));
    buf_.assign((size_ + 7) / 8, 0);
    char *base = data();
    std::memcpy(base, sys_.get(), sizeof(system_info_t));
    char *block = base + table;
    std::memcpy(block, domain_.get(), sizeof(domain_info_t));
    std::memcpy(block + sizeof(domain_info_t), node_.get(), sizeof(node_info_t));
    shm_config_t view{};
    ov_config_set_view(view, reinterpret_cast<system_info_t *>(base), block);
    for (int i = 0; i < OVLOGGER_COUNT; ++i) {
      view.loglevel[i].logger = i;
      view.loglevel[i].level = OVLOG_WARN;
    }
    for (int i = 0; i < 4; ++i) view.preceding_command[i].process = i;
    return view;
  }
  char *data() { return reinterpret_cast<char *>(buf_.data()); }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<system_info_t> sys_;
  std::unique_ptr<domain_info_t> domain_;
  std::unique_ptr<node_info_t> node_;
  std::vector<uint64_t> buf_;
  size_t size_ = 0;
};

}  // namespace ovtest
