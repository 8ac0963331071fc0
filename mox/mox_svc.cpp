// The service table while the node runs: finding a free slot, entering services that an
// administration client (CFGADD), another node's manager (NODE_CFGADD) or an application server
// (SVC_REGISTER) adds, marking a server's services ready when its first processes register, and
// passing the additions on to the other nodes of the domain.
#include "mox_svc.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>

#include "mox.h"
#include "mox_admin.h"
#include "mox_node.h"
#include "ovcfgrec.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovcfg_lookup.h"
#include "ovmem.h"
#include "ovshm_attach.h"

namespace {

constexpr int CFGADD_RECORD = (int)sizeof(svc_config_s);
constexpr int SVC_NAME_FIELD = 16;  // one name of an SVC_REGISTER body
// A server runs at most this many processes when its services are marked ready on registration.
constexpr int SVC_READY_MAX_PROC = 2;

int svc_slots() {
  if (_shmc.svc == nullptr || _shmc.sysinfo == nullptr) return 0;
  return _shmc.sysinfo->svc_alloc_count > 0 ? _shmc.sysinfo->svc_alloc_count : 0;
}

int svr_count() { return _shmc.svr != nullptr && _shmc.node != nullptr ? _shmc.node->svr_count : 0; }

int node_count() { return _shmc.sysinfo != nullptr ? _shmc.sysinfo->node_count : 0; }

// A name field of a peer's record, which need not end in a NUL, cut to what a table slot holds.
std::string bounded(const char *field, size_t width, size_t keep) {
  size_t n = strnlen(field, width);
  if (n > keep) n = keep;
  return std::string(field, n);
}

// Writes the name of a slot whose other fields are set. The handlers probe without locks and
// take a slot whose first name byte is NUL for empty, so that byte is written last: no probe can
// match a half-written name.
void publish_name(svc_info_t &slot, const std::string &name) {
  char buf[sizeof slot.name] = {};
  std::memcpy(buf, name.data(), name.size() < sizeof buf - 1 ? name.size() : sizeof buf - 1);
  std::memcpy(slot.name + 1, buf + 1, sizeof buf - 1);
  std::atomic_thread_fence(std::memory_order_release);
  slot.name[0] = buf[0];
}

// Fills a free slot from a parsed SERVICE record (CFGADD and NODE_CFGADD).
void fill_from_record(int svci, const svc_config_s &rec, const std::string &name) {
  svc_info_t &slot = _shmc.svc[svci];
  const std::string svrname = bounded(rec.svrname, sizeof rec.svrname, sizeof rec.svrname - 1);
  slot.priority = rec.priority;
  slot.svctime = rec.svctime;
  slot.flags = rec.flags;
  slot.svri = _get_svri_by_svrname(svrname.c_str());
  slot.svgno = rec.svgno;
  slot.status = 0;
  publish_name(slot, name);
}

void swap_record_fields(svc_config_s &rec, uint32_t (*conv)(uint32_t)) {
  rec.svgno = (int)conv((uint32_t)rec.svgno);
  rec.priority = (int)conv((uint32_t)rec.priority);
  rec.svctime = (int)conv((uint32_t)rec.svctime);
  rec.flags = (int)conv((uint32_t)rec.flags);
}

svc_config_s *records_of(header_t *hp) { return reinterpret_cast<svc_config_s *>(hp + 1); }

// A copy of a message (header and body) for another node.
header_t *copy_message(const header_t *hp, int line) {
  const int len = hp->svci.len > 0 ? hp->svci.len : 0;
  const size_t size = sizeof(header_t) + (size_t)len;
  auto *cp = static_cast<header_t *>(OVMEM_ALLOC(size, "nodemsg", OVMEM_HEADER));
  if (cp == nullptr) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d mox_svc.cpp:%d", (int)size, line);
    return nullptr;
  }
  std::memcpy(cp, hp, size);
  cp->asize = len;
  return cp;
}

// Hands a message to the link of another node: written at once when the link is up, queued to
// start when the link is entered otherwise. Owns hp.
int hand_to_node(int nodeno, header_t *hp) {
  if (mox_node_tab == nullptr || nodeno < 0 || nodeno >= mox_node_tab_size) {
    OVMEM_FREE(hp);
    return -1;
  }
  if (mox_node_tab[nodeno].status == NODE_ST_UP) return ready_for_send_to_node(nodeno, hp);
  if (enqueue_node_q(nodeno, hp) < 0) {
    OVMEM_FREE(hp);
    return -1;
  }
  return 1;
}

}  // namespace

int init_svc_runtime() {
  // The lookups hash with this mask; the manager makes segment 1 instead of attaching it, so the
  // library's attach code never set it here.
  const int slots = svc_slots();
  _svc_hash_mask = slots > 0 ? (unsigned int)(slots - 1) : 0;
  return 1;
}

int get_free_svci(const char *svcname) {
  const int slots = svc_slots();
  if (slots <= 0 || svcname == nullptr) return -1;
  int i = _svc_hash(svcname) % slots;
  for (int step = 0; step < slots; ++step) {
    if (_shmc.svc[i].name[0] == '\0') return i;
    i = i + 1 < slots ? i + 1 : 0;
  }
  return -1;
}

int insert_svc_to_svc_table(const char *svcname, int svri, int svgno) {
  const int svci = get_free_svci(svcname);
  if (svci < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00172] Cannot add SVC (%s) to the service table. No free slot. ",
          svcname != nullptr ? svcname : "");
    return -1;
  }
  svc_info_t &slot = _shmc.svc[svci];
  slot.svri = svri;
  slot.svgno = svgno;
  slot.status = svri >= 0 ? 1 : 0;
  slot.flags |= SVC_FLAG_RUNTIME;
  publish_name(slot, bounded(svcname, sizeof slot.name, sizeof slot.name - 1));
  ovlog_trace("insert_svc_to_svc_table: svc=%s, svci=%d, svri=%d, svgno=%d", svcname, svci, svri, svgno);
  return svci;
}

int make_svc_ready(int svri) {
  const int count = svr_count();
  if (svri < 0 || svri >= count) return -1;
  const svr_info_t &svr = _shmc.svr[svri];
  if (svr.curproc > SVC_READY_MAX_PROC) return 0;
  const int slots = svc_slots();
  int ready = 0;
  for (int v = 0; v < slots; ++v) {
    svc_info_t &slot = _shmc.svc[v];
    if (slot.name[0] == '\0' || slot.svri < 0 || slot.svri >= count) continue;
    if (std::strncmp(_shmc.svr[slot.svri].name, svr.name, sizeof svr.name) != 0) continue;
    slot.status = 1;
    ready++;
  }
  return ready;
}

int cfgadd_record_count(const header_t *hp) {
  const int n = hp->etc;
  const int len = hp->svci.len;
  // The body is the records and nothing else: whatever is accepted is copied to every other node,
  // and a body far beyond its records would break the links there (they refuse oversized bodies).
  if (n < 0 || len < 0 || len % CFGADD_RECORD != 0 || n != len / CFGADD_RECORD) return -1;
  return n;
}

int hton_cfgadd(header_t *hp) {
  const int n = cfgadd_record_count(hp);
  if (n < 0) return -1;
  svc_config_s *rec = records_of(hp);
  for (int k = 0; k < n; ++k) swap_record_fields(rec[k], htonl);
  return 1;
}

int cfgadd_request_msg(int i, header_t *hp) {
  const int n = cfgadd_record_count(hp);
  if (n < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00171] Internal error. Invalid record count in CFGADD. count=%d, len=%d ", hp->etc, hp->svci.len);
    return mox_answer(i, ovmsg_reply_err(CFGADD), 0, 0);
  }
  const svc_config_s *rec = records_of(hp);
  for (int k = 0; k < n; ++k) {
    const std::string name = bounded(rec[k].name, sizeof rec[k].name, sizeof rec[k].name - 1);
    if (name.empty()) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00173] Internal error. CFGADD record without a service name. record=%d ", k);
      return mox_answer(i, ovmsg_reply_err(CFGADD), 0, 0);
    }
    if (_find_svci_by_svc(name.c_str()) >= 0) return mox_answer(i, ovmsg_reply_err(CFGADD), OVRC_SVC_EXISTS, 0);
    const int svci = get_free_svci(name.c_str());
    if (svci < 0) return mox_answer(i, ovmsg_reply_err(CFGADD), OVRC_NO_FREE_SLOT, 0);
    fill_from_record(svci, rec[k], name);
    ovlog_trace("cfgadd_request_msg: svc=%s, svci=%d, svri=%d, svgno=%d", name.c_str(), svci, _shmc.svc[svci].svri,
                _shmc.svc[svci].svgno);
  }

  const int nodes = node_count();
  if (nodes > 1) {
    for (int nodeno = 0; nodeno < nodes; ++nodeno) {
      if (nodeno == my_nodeno) continue;
      header_t *cp = copy_message(hp, __LINE__);
      if (cp == nullptr) return -1;
      hton_cfgadd(cp);
      cp->msgtype = NODE_CFGADD;
      cp->type = my_nodeno;
      hand_to_node(nodeno, cp);
    }
  }
  return mox_answer(i, ovmsg_reply_ok(CFGADD), 0, 0);
}

int node_cfgadd_msg(int, header_t *hp) {
  const int n = cfgadd_record_count(hp);
  if (n < 0) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00171] Internal error. Invalid record count in CFGADD. count=%d, len=%d ", hp->etc, hp->svci.len);
    return -1;
  }
  svc_config_s *rec = records_of(hp);
  for (int k = 0; k < n; ++k) swap_record_fields(rec[k], ntohl);
  for (int k = 0; k < n; ++k) {
    const std::string name = bounded(rec[k].name, sizeof rec[k].name, sizeof rec[k].name - 1);
    if (name.empty()) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00173] Internal error. CFGADD record without a service name. record=%d ", k);
      return -1;
    }
    if (_find_svci_by_svc(name.c_str()) >= 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00140] cfgadd failed because SVC (%s) already exists. ", name.c_str());
      return -1;
    }
    const int svci = get_free_svci(name.c_str());
    if (svci < 0) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00141] cfgadd failed because there are no free slots. ");
      return -1;
    }
    fill_from_record(svci, rec[k], name);
  }
  return 1;
}

int svc_reg_msg(int i, header_t *hp) {
  const bool server = i >= 0 && i < tproc_size && tproc[i].fd >= 0 && tproc[i].type == TPROC_SVR;
  const int svri = server ? tpx[i].svri : -1;
  if (svri < 0 || svri >= svr_count()) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00174] Internal error. Received SVC_REGISTER from a process that is not a server process. tproc=%s ",
          mox_tproc_name(i));
    return mox_answer(i, ovmsg_reply_err(SVC_REGISTER), 0, 0);
  }
  svr_info_t &svr = _shmc.svr[svri];
  if (hp->svci.flags == 0 && svr.status == 1) return mox_answer(i, ovmsg_reply_ok(SVC_REGISTER), 0, 0);

  const int n = hp->svci.cd;
  // Exactly the names and no more names than the table holds: the body goes to every other node
  // as it is, and those refuse (and drop the link on) bodies beyond any real service list.
  if (n < 0 || n > svc_slots() || hp->svci.len != (long long)n * SVC_NAME_FIELD) {
    ovlog(_orvane_my_logger, OVLOG_WARN,
          "[MOX-00175] Internal error. Invalid name count in SVC_REGISTER. count=%d, len=%d ", n, hp->svci.len);
    return mox_answer(i, ovmsg_reply_err(SVC_REGISTER), 0, 0);
  }
  const char *names = reinterpret_cast<const char *>(hp + 1);
  for (int k = 0; k < n; ++k) {
    const std::string name = bounded(names + k * SVC_NAME_FIELD, SVC_NAME_FIELD, SVC_NAME_FIELD - 1);
    if (name.empty() || _find_svci_by_svc(name.c_str()) >= 0) continue;
    if (insert_svc_to_svc_table(name.c_str(), svri, svr.svgno) < 0)
      return mox_answer(i, ovmsg_reply_err(SVC_REGISTER), 0, 0);
  }
  svr.status = 1;
  mox_answer(i, ovmsg_reply_ok(SVC_REGISTER), 0, 0);

  const int nodes = node_count();
  if (nodes > 1 && n > 0) {
    for (int nodeno = 0; nodeno < nodes; ++nodeno) {
      if (nodeno == my_nodeno) continue;
      header_t *cp = copy_message(hp, __LINE__);
      if (cp == nullptr) break;
      cp->msgtype = NODE_SVC_ENTRY;
      cp->type = my_nodeno;
      cp->etc = svr.svgno;
      hand_to_node(nodeno, cp);
    }
    dynamic_svcreg_sw = 1;
  }
  return 1;
}
