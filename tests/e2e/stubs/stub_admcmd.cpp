// An administration client (or an application server) for the manager's end-to-end tests: it
// registers, sends one command built from its options, prints every answer it gets, can print
// what the command left in segment 1, and leaves with UNREGISTER.
//
// stub_admcmd [-k kind] [-r register-rcode] [-n server-name] [-g group]
//             -m msgtype [-a rcode] [-c svci.cd] [-f svci.flags] [-e etc] [-t txclii] [-N svci.name]
//             [-s name:server:svgno:priority:svctime:flags]...  (CFGADD records; etc = their count)
//             [-S name]...                                      (SVC_REGISTER names; svci.cd = their count)
//             [-B bytes]                                        (NUL bytes after the records or names)
//             [-w answers to wait for (1)] [-W milliseconds to wait at most (3000)] [-q]
// Kind 5 (administration client, the default) registers with rcode 3 unless -r says otherwise;
// kind 4 registers as a process of server -n in group -g. Output, one line each:
//   answer msgtype=%d rcode=%d cd=%d etc=%d flags=%d len=%d
//   si kivi=%d qcount=%d status=%d rscount=%d rbcount=%d      (INFO server records)
//   ci clid=%d status=%d remote=%s pcount=%d idle=%d          (INFO client records)
//   svr%d maxproc=%d flow_control=%d options=%d status=%d     (-q: every server)
//   svc name=%s svri=%d svgno=%d priority=%d flags=%d status=%d (-q: every named service slot)
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ovadmrec.h"
#include "ovcfgrec.h"
#include "ovconfig.h"
#include "ovmsg.h"
#include "ovshm_attach.h"
#include "stub_io.h"

namespace {

using stub::connect_mox;
using stub::read_all;
using stub::write_all;

bool read_msg(int fd, header_t &h, std::vector<char> &body, int timeout_ms) {
  if (!read_all(fd, &h, sizeof h, timeout_ms)) return false;
  body.assign(h.svci.len > 0 ? (size_t)h.svci.len : 0, 0);
  return body.empty() || read_all(fd, body.data(), body.size(), timeout_ms);
}

bool parse_record(const char *spec, svc_config_s &r) {
  std::memset(&r, 0, sizeof r);
  r.no = r.svci = r.line = -1;
  char name[64] = {}, svr[64] = {};
  if (std::sscanf(spec, "%63[^:]:%63[^:]:%d:%d:%d:%d", name, svr, &r.svgno, &r.priority, &r.svctime, &r.flags) != 6)
    return false;
  // Over-long names are cut to the record's fields (the records stay NUL-terminated).
  std::memcpy(r.name, name, std::min(std::strlen(name), sizeof r.name - 1));
  std::memcpy(r.svrname, svr, std::min(std::strlen(svr), sizeof r.svrname - 1));
  return true;
}

void print_answer(const header_t &h, const std::vector<char> &body) {
  std::printf("answer msgtype=%d rcode=%d cd=%d etc=%d flags=%d len=%d\n", h.msgtype, h.rcode, h.svci.cd, h.etc,
              h.svci.flags, h.svci.len);
  if (h.msgtype == ovmsg_reply_ok(INFO) && h.rcode == 4) {
    const auto *r = reinterpret_cast<const siout_s *>(body.data());
    for (size_t k = 0; k < body.size() / sizeof(siout_s); ++k)
      std::printf("si kivi=%d qcount=%d status=%d rscount=%d rbcount=%d\n", r[k].kivi, r[k].qcount, r[k].status,
                  r[k].rscount, r[k].rbcount);
  } else if (h.msgtype == ovmsg_reply_ok(INFO)) {
    const auto *r = reinterpret_cast<const ciout_s *>(body.data());
    for (size_t k = 0; k < body.size() / sizeof(ciout_s); ++k)
      std::printf("ci clid=%d status=%d remote=%.*s pcount=%d idle=%d\n", r[k].clid, r[k].status,
                  (int)sizeof r[k].remote_sa.addrstr, r[k].remote_sa.addrstr, r[k].pcount, r[k].idletime);
  }
}

void print_segment(const header_t &reg) {
  if (_init_shm_sub((key_t)reg.etc, 0, reg.txclii) < 0) {
    std::printf("noshm\n");
    return;
  }
  for (int s = 0; _shmc.svr != nullptr && s < _shmc.node->svr_count; ++s) {
    const svr_info_t &v = _shmc.svr[s];
    std::printf("svr%d maxproc=%d flow_control=%d options=%d status=%d\n", s, v.maxproc, v.flow_control, v.options,
                v.status);
  }
  for (int k = 0; _shmc.svc != nullptr && k < _shmc.sysinfo->svc_alloc_count; ++k) {
    const svc_info_t &v = _shmc.svc[k];
    if (v.name[0] == '\0') continue;
    std::printf("svc name=%.16s svri=%d svgno=%d priority=%d flags=%d status=%d\n", v.name, v.svri, v.svgno, v.priority,
                v.flags, v.status);
  }
  _shm_detach_sub();
}

}  // namespace

int main(int argc, char **argv) {
  int kind = TPROC_ADM, reg_rcode = 3, group = -1;
  int msgtype = 0, rcode = 0, cd = 0, flags = 0, etc = 0, txclii = 0, answers = 1, wait_ms = 3000, pad = 0;
  bool have_cd = false, have_etc = false, query = false;
  const char *svrname = "";
  std::string name;
  std::vector<svc_config_s> records;
  std::vector<std::string> names;
  int ch;
  while ((ch = getopt(argc, argv, "k:r:n:g:m:a:c:f:e:t:N:s:S:B:w:W:q")) != -1) {
    switch (ch) {
      case 'k': kind = std::atoi(optarg); break;
      case 'r': reg_rcode = std::atoi(optarg); break;
      case 'n': svrname = optarg; break;
      case 'g': group = std::atoi(optarg); break;
      case 'm': msgtype = std::atoi(optarg); break;
      case 'a': rcode = (int)std::strtol(optarg, nullptr, 0); break;
      case 'c': cd = (int)std::strtol(optarg, nullptr, 0); have_cd = true; break;
      case 'f': flags = (int)std::strtol(optarg, nullptr, 0); break;
      case 'e': etc = (int)std::strtol(optarg, nullptr, 0); have_etc = true; break;
      case 't': txclii = (int)std::strtol(optarg, nullptr, 0); break;
      case 'N': name = optarg; break;
      case 's': {
        svc_config_s r;
        if (!parse_record(optarg, r)) {
          std::fprintf(stderr, "stub_admcmd: bad record %s\n", optarg);
          return 2;
        }
        records.push_back(r);
        break;
      }
      case 'S': names.emplace_back(optarg); break;
      case 'B': pad = std::atoi(optarg); break;
      case 'w': answers = std::atoi(optarg); break;
      case 'W': wait_ms = std::atoi(optarg); break;
      case 'q': query = true; break;
      default: return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  if (kind == TPROC_SVR) reg_rcode = group;
  const int fd = connect_mox();
  if (fd < 0) {
    std::printf("noconnect\n");
    return 2;
  }
  header_t reg = stub::make_header(kind, REGISTER, reg_rcode);
  reg.svci.cd = (int)getpid();
  std::strncpy(reg.svci.name, svrname, sizeof reg.svci.name - 1);
  header_t rep;
  std::vector<char> body;
  if (!write_all(fd, &reg, sizeof reg) || !read_msg(fd, rep, body, 5000)) {
    std::printf("noreply\n");
    return 2;
  }
  if (rep.msgtype != ovmsg_reply_ok(REGISTER)) {
    std::printf("refused msgtype=%d rcode=%d\n", rep.msgtype, rep.rcode);
    return 3;
  }

  header_t req = stub::make_header(kind, msgtype, rcode);
  std::string data;
  if (!records.empty()) {
    data.assign(reinterpret_cast<const char *>(records.data()), records.size() * sizeof(svc_config_s));
    if (!have_etc) etc = (int)records.size();
  }
  for (const std::string &n : names) {
    char field[16] = {};
    // A 16-byte name fills the field without a NUL, as the wire field allows.
    std::memcpy(field, n.data(), std::min(n.size(), sizeof field));
    data.append(field, sizeof field);
  }
  if (!names.empty() && !have_cd) cd = (int)names.size();
  if (pad > 0) data.append((size_t)pad, '\0');
  req.svci.cd = cd;
  req.svci.flags = flags;
  req.etc = etc;
  req.txclii = txclii;
  std::strncpy(req.svci.name, name.c_str(), sizeof req.svci.name - 1);
  req.svci.len = (int)data.size();
  req.asize = req.svci.len;
  if (msgtype != 0 &&
      (!write_all(fd, &req, sizeof req) || (!data.empty() && !write_all(fd, data.data(), data.size())))) {
    std::printf("nosend\n");
    return 2;
  }
  header_t h;
  for (int k = 0; k < answers; ++k) {
    if (!read_msg(fd, h, body, wait_ms)) {
      std::printf("noanswer\n");
      break;
    }
    print_answer(h, body);
  }
  std::fflush(stdout);
  if (query) print_segment(rep);

  header_t u = stub::make_header(kind, UNREGISTER, 0);
  if (write_all(fd, &u, sizeof u)) read_msg(fd, h, body, 2000);
  close(fd);
  return 0;
}
