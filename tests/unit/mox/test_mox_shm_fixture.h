#pragma once
// A small compiled configuration written into a temporary ORVANEDIR, and the manager globals the
// segment and log code reads, for the manager's unit tests. The manager's segment and log sources
// are compiled into the test itself (the manager's other files, with its main, stay out).

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mox.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovshm.h"


namespace moxtest {

// Counts and settings of one test node.
struct NodeSpec {
  int kiv = 1;
  int vhosts = 1;
  int svgs = 0;
  int svrs = 0;
  int svc_alloc = 64;
  int maxuser = 1000;
  int kiv_threads = 1;
  int workers = 8, sendfiles = 2, acceptors = 1;
  int logs = 0;
  int maxsprs = 0;
  int ipcperm = 0750;
  int logperm = 0640;
  int accesslog_through_mox = 0;
  // Last touches on the image before it is written (records of every kind are reachable).
  std::function<void(shm_config_t &)> edit;
};

inline std::string short_hostname() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  char *dot = std::strchr(host, '.');
  if (dot != nullptr) *dot = '\0';
  return host;
}

// Keys of this test process: four segments and the Digest secret after them.
inline key_t test_key() { return (key_t)(0x3a000000 + (getpid() % 100000) * 8); }

inline bool segment_exists(key_t key) { return shmget(key, 0, 0) >= 0; }

inline void remove_segments(key_t base) {
  for (int k = 0; k <= 4; ++k) {
    int id = shmget(base + k, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
  }
}

// The compiled file: part 1 empty, then the image of one node.
struct Image {
  std::vector<char> bytes;  // system_info_t, node table, block
  shm_config_t view{};

  system_info_t &sys() { return *reinterpret_cast<system_info_t *>(bytes.data()); }
  node_sysinfo_t &entry() { return *reinterpret_cast<node_sysinfo_t *>(bytes.data() + sizeof(system_info_t)); }

  explicit Image(const NodeSpec &spec, key_t key) {
    std::vector<char> sysbuf(sizeof(system_info_t), 0);
    auto &s = *reinterpret_cast<system_info_t *>(sysbuf.data());
    s.magic = OV_CONFIG_MAGIC;
    s.shmversion = OV_SHM_VERSION;
    s.node_count = 1;
    s.vhost_count = spec.vhosts;
    s.svg_count = spec.svgs;
    s.svr_count = spec.svrs;
    s.log_count = spec.logs;
    s.loglevel_count = 11;
    s.svc_alloc_count = spec.svc_alloc;
    s.preceding_command_count = 4;
    s.kiv_thread_count = spec.kiv_threads;
    node_info_t n;
    std::memset(&n, 0, sizeof n);
    n.kiv = spec.kiv;
    n.vhost_count = spec.vhosts;
    n.svg_count = spec.svgs;
    n.svr_count = spec.svrs;
    n.maxuser = spec.maxuser;
    n.maxsprs = spec.maxsprs;
    n.ipcperm = spec.ipcperm;
    n.logperm = spec.logperm;
    n.accesslog_through_mox = spec.accesslog_through_mox;
    n.shmkey = (int32_t)key;
    n.syslog_ind = -1;
    n.errlog_ind = -1;
    for (int &i : n.log_ind) i = -1;
    const int64_t block = ov_config_block_size(s, n);
    const size_t table_end = sizeof(system_info_t) + sizeof(node_sysinfo_t);
    bytes.assign(table_end + (size_t)block, 0);
    std::memcpy(bytes.data(), &s, sizeof s);
    std::memcpy(bytes.data() + table_end + sizeof(domain_info_t), &n, sizeof n);
    node_sysinfo_t &e = entry();
    std::snprintf(e.nodename, sizeof e.nodename, "%s", short_hostname().c_str());
    std::snprintf(e.name, sizeof e.name, "node0");
    e.shmkey = (int32_t)key;
    e.shmsize = (int32_t)(table_end + (size_t)block);
    e.kiv = spec.kiv;
    ov_config_set_view(view, &sys(), bytes.data() + table_end);
    view.node->shmsize = e.shmsize;
    for (int r = 0; r < OVLOGGER_COUNT; ++r) {
      view.loglevel[r].logger = r;
      view.loglevel[r].level = OVLOG_INFO;
      view.loglevel[r].server = -1;
      view.loglevel[r].vhost = -1;
    }
    if (view.kiv_thread != nullptr) {
      view.kiv_thread[0].worker_threads = spec.workers;
      view.kiv_thread[0].sendfile_threads = spec.sendfiles;
      view.kiv_thread[0].acceptor_threads = spec.acceptors;
    }
    for (int v = 0; v < spec.svgs; ++v)
      for (int &i : view.svg[v].log_ind) i = -1;
    for (int v = 0; v < spec.vhosts; ++v) {
      for (int &i : view.vhost[v].log_ind) i = -1;
      view.vhost[v].errlog_ind = -1;
    }
    for (int k = 0; k < spec.svrs; ++k) {
      view.svr[k].no = k;
      view.svr[k].svgno = -1;
      view.svr[k].cpc_starti = -1;
      view.svr[k].cpc_endi = -1;
      std::snprintf(view.svr[k].name, sizeof view.svr[k].name, "svr%d", k);
    }
    for (int k = 0; k < spec.svc_alloc; ++k) {
      view.svc[k].svri = -1;
      view.svc[k].svgno = -1;
    }
    if (spec.edit) spec.edit(view);
  }

  void write(const std::string &path) const {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const int32_t part1 = 0;
    std::fwrite(&part1, sizeof part1, 1, f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
};

// A temporary ORVANEDIR with the compiled file in it; removes the node's segments on the way out
// whatever the test left.
class NodeDir {
 public:
  NodeDir() {
    char tmpl[] = "/tmp/moxtest-XXXXXX";
    char *d = mkdtemp(tmpl);
    dir_ = d != nullptr ? d : "/tmp";
    setenv("ORVANEDIR", dir_.c_str(), 1);
    config_ = dir_ + "/ovconfig.test";
    setenv("ORVANE_CONFIG", config_.c_str(), 1);
    key_ = test_key();
    remove_segments(key_);
    old_umask_ = umask(022);
  }
  ~NodeDir() {
    remove_segments(key_);
    umask(old_umask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
    unsetenv("ORVANE_CONFIG");
    unsetenv("ORVANEDIR");
  }
  NodeDir(const NodeDir &) = delete;
  NodeDir &operator=(const NodeDir &) = delete;

  const std::string &dir() const { return dir_; }
  key_t key() const { return key_; }
  void write(const Image &img) const { img.write(config_); }

 private:
  std::string dir_;
  std::string config_;
  key_t key_;
  mode_t old_umask_;
};

inline int64_t segment_size(int shmid) {
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) < 0) return -1;
  return (int64_t)ds.shm_segsz;
}

inline int segment_mode(int shmid) {
  struct shmid_ds ds;
  if (shmctl(shmid, IPC_STAT, &ds) < 0) return -1;
  return (int)(ds.shm_perm.mode & 0777);
}

}  // namespace moxtest
