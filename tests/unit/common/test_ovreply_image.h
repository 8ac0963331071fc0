#pragma once
// A small configuration image for the reply tests: one node, two virtual hosts, two server groups,
// two DIRECTORY entries, a few ERRORDOCUMENT, AUTHENT and LOGGING records, with the process view
// _shmc pointed at them, and a fixed clock so that generated Date lines are reproducible.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ovconfig.h"
#include "ovlog.h"

class ReplyImage : public ::testing::Test {
 protected:
  // 1593835520 = Sat, 04 Jul 2020 04:05:20 GMT.
  static constexpr time_t kNow = 1593835520;

  void SetUp() override {
    saved_ = _shmc;
    sys_ = std::make_unique<system_info_t>();
    node_ = std::make_unique<node_info_t>();
    vhost_.assign(2, vhost_info_t{});
    svg_.assign(2, svg_info_t{});
    dir_.assign(2, dir_info_t{});
    errdoc_.assign(8, errdoc_info_t{});
    authent_.assign(3, authent_info_t{});
    log_.assign(2, log_info_t{});
    std::memset(sys_.get(), 0, sizeof *sys_);
    std::memset(node_.get(), 0, sizeof *node_);
    node_->vhost_count = 2;
    node_->svg_count = 2;
    node_->server_tokens = 1;
    node_->errlog_ind = -1;
    sys_->dir_count = 2;
    sys_->errdoc_count = static_cast<int32_t>(errdoc_.size());
    sys_->authent_count = static_cast<int32_t>(authent_.size());
    sys_->log_count = static_cast<int32_t>(log_.size());
    clear_list(node_->errdoc_ind);
    for (auto &v : vhost_) {
      clear_list(v.errdoc_ind);
      v.errlog_ind = -1;
    }
    for (auto &d : dir_) clear_list(d.errdoc_ind);
    _shmc = shm_config_t{};
    _shmc.sysinfo = sys_.get();
    _shmc.node = node_.get();
    _shmc.vhost = vhost_.data();
    _shmc.svg = svg_.data();
    _shmc.dir = dir_.data();
    _shmc.errdoc = errdoc_.data();
    _shmc.authent = authent_.data();
    _shmc.log = log_.data();
    now_ = kNow;
    ovlog_set_time_ptr(&now_);
  }

  void TearDown() override {
    ovlog_set_time_ptr(nullptr);
    _shmc = saved_;
  }

  static void clear_list(int32_t (&list)[64]) {
    for (auto &i : list) i = -1;
  }

  // ERRORDOCUMENT record i for the given codes and url.
  void set_errdoc(int i, std::vector<int> codes, const char *url) {
    errdoc_info_t &ed = errdoc_[static_cast<size_t>(i)];
    std::memset(&ed, 0, sizeof ed);
    for (size_t k = 0; k < codes.size(); ++k) ed.status[k] = codes[k];
    std::snprintf(ed.url, sizeof ed.url, "%s", url);
  }

  std::unique_ptr<system_info_t> sys_;
  std::unique_ptr<node_info_t> node_;
  std::vector<vhost_info_t> vhost_;
  std::vector<svg_info_t> svg_;
  std::vector<dir_info_t> dir_;
  std::vector<errdoc_info_t> errdoc_;
  std::vector<authent_info_t> authent_;
  std::vector<log_info_t> log_;
  shm_config_t saved_{};
  time_t now_ = kNow;
};
