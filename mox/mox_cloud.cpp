// The link to a cloud domain administration server. The server is outside the system: the
// manager connects, registers once every handler has registered and a Java-engine listening
// point is ready, answers PING with PONG, applies WEB_SCALE and WAS_SCALE to the shared DOMAIN
// record and the handlers, and learns a backup server address; any failure resets the link and
// the next attempt comes 60 seconds later, alternating between primary and backup once a backup
// is known.
#include "mox_cloud.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mox.h"
#include "ovconfig.h"
#include "ovsvrtype.h"
#include "ovhash.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm.h"

// Set to 1 by cloud_das_init only when an address is configured and the link block exists. While
// it is 0, cloud_poll_add, cloud_poll_handle and cloud_das_down return at once.
int cloud_das = 0;
// The single link block, allocated by init_cloud_das_msg and freed by cloud_das_end. Its msg_body
// points either to the built-in body buffer or to a separately allocated block, and drop_assembled
// tells the two apart by comparing the pointers.
cloud_das_msg_s *cdmsgp = nullptr;
// Becomes 1 with the first WEB_SCALE notice, which is recorded but not passed on to the handlers.
// A dropped link does not clear it; only cloud_das_init does.
int cloud_webscale_started = 0;

namespace {

// Both bytes open each outgoing frame, and an incoming header without them resets the link, since
// the start of the next frame could no longer be found.
constexpr uint8_t MAGIC0 = 0x07, MAGIC1 = 0x14;
// One budget covers the header and body of a frame together, so the manager sleeps at most 5 x 50
// ms = 250 ms per frame.
constexpr int READ_RETRIES = 5;
constexpr useconds_t READ_PAUSE_US = 50000;
// SET field numbers of the DOMAIN section the handlers take from a scale notice.
constexpr int SET_SECTION_DOMAIN = 0;
constexpr int SET_FIELD_WEB_SERVERS = 12;
constexpr int SET_FIELD_ZSV_SERVERS = 13;

domain_info_t *domain() { return _shmc.domain; }

// A null address becomes an empty text here and port 0 in addr_port, so a failed attempt without
// an address can still be logged.
const char *addr_text(const ov_sockaddr_t *sa) { return sa != nullptr ? sa->addrstr : ""; }
int addr_port(const ov_sockaddr_t *sa) { return sa != nullptr ? sa->port : 0; }

// Frees the body only when it was allocated for a multi-part message, then points msg_body back at
// the built-in buffer. msg_type 0 marks that no assembly is in progress.
void drop_assembled() {
  if (cdmsgp == nullptr) return;
  if (cdmsgp->msg_body != nullptr && cdmsgp->msg_body != cdmsgp->body) OVMEM_FREE(cdmsgp->msg_body);
  cdmsgp->msg_body = cdmsgp->body;
  cdmsgp->msg_len = 0;
  cdmsgp->msg_type = 0;
}

// Reads exactly len bytes from a non-blocking socket, pausing 50 ms when nothing is there, at
// most `retries` times in all (shared by the caller over a whole body). The count read.
int read_with_retries(int fd, char *buf, int len, int &retries) {
  int got = 0;
  while (got < len) {
    const ssize_t n = read(fd, buf + got, (size_t)(len - got));
    if (n > 0) {
      got += (int)n;
      continue;
    }
    // End of stream leaves a short count, which the caller takes as a lost connection. With len 0
    // the loop is not entered and the result 0 equals the length asked for.
    if (n == 0) break;
    // An interrupted read is repeated at once and does not use up a retry.
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    if (retries <= 0) break;
    retries--;
    usleep(READ_PAUSE_US);
  }
  return got;
}

// SET or another notice to every registered handler.
void tell_kivs(int msgtype, int data1, int data2, int data3) {
  for (int k = 0; k < mox_kiv_count; ++k) {
    const int t = mox_kiv[k].tproci;
    // The handler's slot number is checked against the peer table before use, and the slot must
    // still be connected and of handler type, so a handler that left or has not registered is
    // skipped.
    if (t < 0 || t >= tproc_size || tproc[t].fd < 0 || tproc[t].type != TPROC_KIV) continue;
    send_to_tproc_nodata(&tproc[t], msgtype, data1, data2, data3);
  }
}

// Every handler learns that an engine left. Each handler numbers engines its own way, so the
// engine's id goes in the body; the number is the one of the row found.
void tell_kivs_engine_removed(const zsv_stat_t &z) {
  // The id field may fill its array without a terminator, so it is copied into a buffer one byte
  // longer before strlen is applied.
  char id[sizeof z.zengineid + 1];
  std::memcpy(id, z.zengineid, sizeof z.zengineid);
  id[sizeof z.zengineid] = '\0';
  const int len = (int)std::strlen(id);
  for (int k = 0; k < mox_kiv_count; ++k) {
    const int t = mox_kiv[k].tproci;
    if (t < 0 || t >= tproc_size || tproc[t].fd < 0 || tproc[t].type != TPROC_KIV) continue;
    send_to_tproc_data(&tproc[t], ZSV_ENGINE_REMOVED, z.zengineno, 0, 0, len, id);
  }
}

// The statistics row of the Java engine the text names: by engine name, else by engine id (an
// id with "_" is compared as it is, any other id is Base64 of the text); null none.
const zsv_stat_t *find_engine(const char *text) {
  const node_info_t *n = _shmc.node;
  if (n == nullptr || _shmc.svr == nullptr || _shms.zsv == nullptr || text[0] == '\0') return nullptr;
  // The table is walked as zsv_count rows for each of the kiv handlers. An engine may thus appear
  // in several rows; the first match is returned.
  const int rows = n->zsv_count * n->kiv;
  for (int s = 0; s < n->svr_count; ++s) {
    const svr_info_t &svr = _shmc.svr[s];
    if (svr.svrtype != SVRTYPE_ZSV || svr.name[0] == '\0') continue;
    for (int r = 0; r < rows; ++r) {
      const zsv_stat_t &z = _shms.zsv[r];
      // A row counts only if it belongs to the server under test and has a non-negative engine
      // number.
      if (z.svri != s || z.zengineno < 0) continue;
      char nm[sizeof z.zenginenm + 1];
      std::memcpy(nm, z.zenginenm, sizeof z.zenginenm);
      nm[sizeof z.zenginenm] = '\0';
      if (nm[0] != '\0') {
        if (std::strcmp(nm, text) == 0) return &z;
        // An engine that has a name is matched by name alone; its id is not tried when the name
        // differs.
        continue;
      }
      char id[sizeof z.zengineid + 1];
      std::memcpy(id, z.zengineid, sizeof z.zengineid);
      id[sizeof z.zengineid] = '\0';
      if (std::strchr(id, '_') != nullptr) {
        if (std::strcmp(id, text) == 0) return &z;
        continue;
      }
      // Base64 turns 4 characters into 3 bytes, so the size is rounded up to whole groups plus a
      // terminator: an id field of 32 bytes would give (32 + 3) / 4 * 3 + 1 = 25.
      char decoded[(sizeof z.zengineid + 3) / 4 * 3 + 1];
      const int dn = _base64_decode(decoded, id);
      if (dn >= 0 && (size_t)dn < sizeof decoded) {
        decoded[dn] = '\0';
        if (std::strcmp(decoded, text) == 0) return &z;
      }
    }
  }
  return nullptr;
}

// Takes effect at the next reconnect; the running link is left alone. The port starts at -1 so
// that a text yielding no port fails the range check.
void set_backup(const char *text) {
  domain_info_t *d = domain();
  if (d == nullptr) return;
  char addr[96];
  int port = -1;
  const int fam = ov_parse_addr_port(addr, nullptr, &port, text);
  ov_sockaddr_t sa{};
  bool ok = false;
  if (fam >= 0 && port >= 1 && port <= 65535) {
    if (std::strcmp(addr, "*") == 0)
      ok = ov_sockaddr_vars_set(&sa, AF_INET, port) >= 0;
    else if (addr[0] != '\0')
      ok = ov_sockaddr_info_get(&sa, addr, fam == AF_INET6 ? AF_INET6 : (fam == AF_INET ? AF_INET : 0), port) >= 0;
  }
  if (ok) {
    d->cloud_das_backup_sa = sa;
    // The bit is added with OR, so a backup already in use stays in use and only its address
    // changes.
    d->cloud_das_primary_backup_state |= CLOUD_BACKUP_KNOWN;
    ovlog_trace("set_cloud_das_backup_addr: received backup DAS address=[%s:%d]", addr, port);
  } else {
    // Plain assignment drops both the known and the in-use bit. The old backup address stays in
    // the record but is no longer selected.
    d->cloud_das_primary_backup_state = CLOUD_PRIMARY;
    ovlog_trace("set_cloud_das_backup_addr: ignore invalid address. init backup DAS address.");
  }
}

// Counts the handler entries that hold a peer slot and compares them with the configured number.
// Without a node record the number wanted is 0 and the answer is true.
bool all_kivs_registered() {
  const node_info_t *n = _shmc.node;
  const int want = n != nullptr ? n->kiv : 0;
  int got = 0;
  for (int k = 0; k < mox_kiv_count; ++k)
    if (mox_kiv[k].tproci >= 0) got++;
  return got >= want;
}

}  // namespace

int init_cloud_das_msg() {
  if (cdmsgp == nullptr) {
    cdmsgp = static_cast<cloud_das_msg_s *>(OVMEM_ALLOC(sizeof(cloud_das_msg_s), "cloud das", OVMEM_INIT));
    if (cdmsgp == nullptr) {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d cloudmsg.c:177", (int)sizeof(cloud_das_msg_s));
      return -1;
    }
    std::memset(cdmsgp, 0, sizeof *cdmsgp);
    // Must come before init_cdmsg_elem: the zeroed block holds fd 0, which that function would
    // take for an open socket and close.
    cdmsgp->fd = -1;
    cdmsgp->msg_body = cdmsgp->body;
  }
  init_cdmsg_elem();
  return 1;
}

// Returns 0 when no address is configured, -1 when the block cannot be allocated and 1 when the
// link is enabled. It does not connect: the reset inside init_cloud_das_msg sets the retry time,
// so the first attempt also waits CLOUD_RETRY_SECONDS.
int cloud_das_init() {
  const domain_info_t *d = domain();
  cloud_das = 0;
  cloud_webscale_started = 0;
  if (d == nullptr) return 0;
  const bool das = d->cloud_das_sa.family != 0 && d->cloud_das_sa.port > 0;
  if (!das && d->cloud_master_sa.port <= 0) return 0;
  if (init_cloud_das_msg() < 0) return -1;
  cloud_das = 1;
  return 1;
}

// The common reset after a failure: closes the socket, discards a half-assembled message and sets
// the time of the next attempt. trycount is kept, so the logged attempt number goes on rising
// across resets.
void init_cdmsg_elem() {
  if (cdmsgp == nullptr) return;
  if (cdmsgp->fd >= 0) close(cdmsgp->fd);
  cdmsgp->fd = -1;
  cdmsgp->status = CLOUD_DOWN;
  cdmsgp->etime = mox_now + CLOUD_RETRY_SECONDS;
  drop_assembled();
  std::memset(&cdmsgp->msg, 0, sizeof cdmsgp->msg);
  std::memset(cdmsgp->body, 0, sizeof cdmsgp->body);
}

// The backup wins while its in-use bit is set, then the master address if it has a port, then the
// plain DAS address. The pointer leads into the shared DOMAIN record, not to a copy.
const ov_sockaddr_t *cloud_das_addr_in_use() {
  const domain_info_t *d = domain();
  if (d == nullptr) return nullptr;
  if (d->cloud_das_primary_backup_state & CLOUD_BACKUP_IN_USE) return &d->cloud_das_backup_sa;
  if (d->cloud_master_sa.port > 0) return &d->cloud_master_sa;
  return &d->cloud_das_sa;
}

// Returns 1 when connected at once, 0 while the connection is pending and -1 on failure. In the
// pending case cloud_das_connect_check finishes the work from later poll results.
int connect_to_cloud_das() {
  if (cdmsgp == nullptr) return -1;
  const ov_sockaddr_t *sa = cloud_das_addr_in_use();
  cdmsgp->trycount++;
  ovlog(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05001] Try to connect to (Cloud) DAS. addr=%s:%d (try=%d)", addr_text(sa),
        addr_port(sa), cdmsgp->trycount);
  int fd = -1;
  const int r = sa != nullptr ? _ovnetwork_connect_sockaddr_nb(sa, &fd, 0, 0) : -1;
  // A descriptor at or above MOX_FD_SETSIZE is treated as a failed attempt and closed, even if the
  // connection itself succeeded.
  if (r < 0 || fd < 0 || fd >= MOX_FD_SETSIZE) {
    ovlog_errno(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05002] Failed to connect to (Cloud) DAS. addr=%s:%d (try=%d)",
                addr_text(sa), addr_port(sa), cdmsgp->trycount);
    if (fd >= 0) close(fd);
    cdmsgp->fd = -1;
    cdmsgp->status = CLOUD_DOWN;
    cdmsgp->etime = mox_now + CLOUD_RETRY_SECONDS;
    return -1;
  }
  _ovset_fl(fd, O_NONBLOCK);
  _ovset_fd(fd, 1);
  cdmsgp->fd = fd;
  if (r == 1) {
    cdmsgp->status = CLOUD_CONNECTED;
    cdmsgp->etime = mox_now + CLOUD_ALIVE_SECONDS;
    return 1;
  }
  cdmsgp->status = CLOUD_CONNECTING;
  // For a pending connection etime is the deadline for completion; in the down state the same
  // field is the time of the next attempt.
  cdmsgp->etime = mox_now + CLOUD_RETRY_SECONDS;
  return 0;
}

int cloud_das_connect_check(short revents) {
  if (cdmsgp == nullptr || cdmsgp->fd < 0) return -1;
  const ov_sockaddr_t *sa = cloud_das_addr_in_use();
  if (revents != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    // Writability alone does not prove success: a refused non-blocking connection also wakes the
    // poll, and SO_ERROR tells which it was.
    if (getsockopt(cdmsgp->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err == 0 && (revents & POLLOUT) && !(revents & (POLLERR | POLLNVAL))) {
      cdmsgp->status = CLOUD_CONNECTED;
      return 1;
    }
    init_cdmsg_elem();
    // The reset closes the socket and may change errno, so the connection's own error is put back
    // for the log line.
    errno = err;
    ovlog_errno(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05002] Failed to connect to (Cloud) DAS. addr=%s:%d (try=%d)",
                addr_text(sa), addr_port(sa), cdmsgp->trycount);
    return -1;
  }
  // No event yet: the attempt stays pending until its deadline, then the link is reset.
  if (mox_now < cdmsgp->etime) return 0;
  init_cdmsg_elem();
  ovlog(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05008] (Cloud) DAS Connecting timeout has expired. addr=%s:%d ",
        addr_text(sa), addr_port(sa));
  return -1;
}

// Returns 0 while the node is not ready. The status then stays CLOUD_CONNECTED, so
// cloud_poll_handle calls this again on its next pass.
int register_to_cloud_das() {
  if (cdmsgp == nullptr) return -1;
  const node_info_t *n = _shmc.node;
  ovlog_trace("register_to_cloud_das: _current_time=%d, ready_zsvport=%d, ready_kiv=%d/%d", (int)mox_now, ready_zsvport,
              ready_kivs, n != nullptr ? n->kiv : 0);
  if (ready_zsvport < 1 || !all_kivs_registered()) return 0;
  const domain_info_t *d = domain();
  const bool mox = d != nullptr && (d->cloud_cluster_id[0] != '\0' || d->cloud_product_id[0] != '\0');
  // A failed send has already reset the link, so status and etime must not be touched afterwards.
  if (send_to_cloud_das_msg(mox ? CWDP_MOXREG : CWDP_REG) < 0) return -1;
  cdmsgp->status = CLOUD_REGISTERED;
  cdmsgp->etime = mox_now + CLOUD_ALIVE_SECONDS;
  return 1;
}

// Sends an 8-byte header and, for the two registration types, a body; other types go out with an
// empty body. REG with port 8080 and group "g1" has 4 + 1 + 2 = 7 body bytes, 15 in all. Any
// failure resets the link.
int send_to_cloud_das_msg(int type) {
  if (cdmsgp == nullptr || cdmsgp->fd < 0) return -1;
  unsigned char frame[8 + 255];
  int len = 0;
  unsigned char *body = frame + 8;
  if (type == CWDP_REG || type == CWDP_MOXREG) {
    const node_info_t *n = _shmc.node;
    const domain_info_t *d = domain();
    const uint32_t port = htonl((uint32_t)(n != nullptr && n->zsv_listen[0].port > 0 ? n->zsv_listen[0].port : 0));
    std::memcpy(body, &port, 4);
    len = 4;
    // Each text is one length byte followed by its characters without a terminator. A null or
    // empty text still writes the length byte 0, which keeps the later fields in place.
    auto put_text = [&](const char *text, size_t width) {
      const size_t tl = text != nullptr ? strnlen(text, width) : 0;
      body[len++] = (unsigned char)tl;
      if (tl > 0) std::memcpy(body + len, text, tl);
      len += (int)tl;
    };
    put_text(d != nullptr ? d->cloud_service_group_id : nullptr, sizeof d->cloud_service_group_id - 1);
    if (type == CWDP_MOXREG) {
      put_text(d != nullptr ? d->cloud_cluster_id : nullptr, sizeof d->cloud_cluster_id - 1);
      put_text(d != nullptr ? d->cloud_product_id : nullptr, sizeof d->cloud_product_id - 1);
    }
  }
  cwdp_s &h = cdmsgp->msg;
  std::memset(&h, 0, sizeof h);
  h.magic[0] = MAGIC0;
  h.magic[1] = MAGIC1;
  h.type = (uint8_t)type;
  h.data = 0;
  h.reserved[0] = (uint8_t)len;
  std::memcpy(frame, &h, sizeof h);
  const int total = 8 + len;
  const ssize_t w = write(cdmsgp->fd, frame, (size_t)total);
  ovlog_trace("send_to_cloud_das_msg: type=%d(1:REG/11:UNREG/12:PONG/21:MOXREG), write()=%d", type, (int)w);
  ovlog_trace_dump_data(frame, 0, total);
  // A partial write counts as failure too. The remainder is not kept for later, and a further
  // frame sent after half of one would be misread, so the connection is given up.
  if (w != total) {
    ovlog_errno(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05003] Failed to send data to (Cloud) DAS. ");
    init_cdmsg_elem();
    return -1;
  }
  return 1;
}

// Reads one frame. Returns 0 when more parts are to follow, -1 after a reset, otherwise the result
// of cloud_das_handle. The assembly state stays in cdmsgp between calls, so the parts of one
// message may arrive in separate poll rounds.
int request_from_cloud_das() {
  if (cdmsgp == nullptr || cdmsgp->fd < 0) return -1;
  // Any readable event renews the deadline, whatever the frame's type, so scale notices keep the
  // link alive as well as PING does.
  cdmsgp->etime = mox_now + CLOUD_ALIVE_SECONDS;
  int retries = READ_RETRIES;
  cwdp_s h;
  const int n = read_with_retries(cdmsgp->fd, reinterpret_cast<char *>(&h), (int)sizeof h, retries);
  if (n != (int)sizeof h) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05004] Close the (Cloud) DAS connection. n=%d ", n);
    init_cdmsg_elem();
    return -1;
  }
  if (h.magic[0] != MAGIC0 || h.magic[1] != MAGIC1) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG,
          "[MOX-05005] Close the (Cloud) DAS connection. Invalid magic number in the (Cloud) DAS message. magic=0x%2x%2x ",
          h.magic[0], h.magic[1]);
    init_cdmsg_elem();
    return -1;
  }
  // Type 0 is no frame type, and msg_type 0 means "nothing being assembled": a part of type 0
  // would start an assembly that the next part could not see, and its block would be lost.
  if (h.type == 0 || (cdmsgp->msg_type != 0 && h.type != cdmsgp->msg_type)) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG,
          "[MOX-05012] Close the (Cloud) DAS connection. Invalid msgtype in the (Cloud) DAS message. msgtype=%d/%d ", h.type,
          cdmsgp->msg_type);
    init_cdmsg_elem();
    return -1;
  }
  cdmsgp->msg = h;
  const int len = h.reserved[0];
  const bool more = h.reserved[1] != 0;
  char part[256];
  const int got = read_with_retries(cdmsgp->fd, part, len, retries);
  if (got != len) {
    ovlog(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05004] Close the (Cloud) DAS connection. n=%d ", got);
    init_cdmsg_elem();
    return -1;
  }
  // The last part carries no continuation mark, so a running assembly must also lead here. Parts
  // of 200 and 100 bytes allocate 201, then 301 bytes, and end with msg_len 300.
  if (more || cdmsgp->msg_type != 0) {
    if (cdmsgp->msg_len + len > CLOUD_MSG_MAX) {
      // A message no server sends: the stream is not followed further.
      ovlog(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05004] Close the (Cloud) DAS connection. n=%d ", cdmsgp->msg_len + len);
      init_cdmsg_elem();
      return -1;
    }
    if (cdmsgp->msg_type == 0) {
      char *b = static_cast<char *>(OVMEM_ALLOC((size_t)len + 1, "cloud msg", OVMEM_GENERAL));
      if (b == nullptr) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00009] malloc failed. size=%d cloudmsg.c:627", len + 1);
        init_cdmsg_elem();
        return -1;
      }
      std::memcpy(b, part, (size_t)len);
      cdmsgp->msg_body = b;
      cdmsgp->msg_len = len;
      cdmsgp->msg_type = h.type;
    } else {
      char *b = static_cast<char *>(
          OVMEM_REALLOC(cdmsgp->msg_body, (size_t)(cdmsgp->msg_len + len + 1), "cloud msg", OVMEM_GENERAL));
      // msg_body still holds the old block at this point, so the reset can release it; it is
      // replaced only after the check.
      if (b == nullptr) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[MOX-00031] realloc failed. size=%d cloudmsg.c:638", cdmsgp->msg_len + len + 1);
        init_cdmsg_elem();
        return -1;
      }
      std::memcpy(b + cdmsgp->msg_len, part, (size_t)len);
      cdmsgp->msg_body = b;
      cdmsgp->msg_len += len;
    }
    cdmsgp->msg_body[cdmsgp->msg_len] = '\0';
  } else {
    std::memcpy(cdmsgp->body, part, (size_t)len);
    cdmsgp->body[len] = '\0';
    cdmsgp->msg_body = cdmsgp->body;
    cdmsgp->msg_len = len;
  }
  if (more) return 0;
  const int type = h.type;
  const int mlen = cdmsgp->msg_len;
  // Handled from a copy of the pointer: the handler may reset the link (a failed PONG).
  char *mbody = cdmsgp->msg_body;
  // Detaching the body first means a reset inside the handler cannot free the block that is still
  // being handled and is freed here afterwards. Clearing msg_type lets the next frame start a new
  // message.
  cdmsgp->msg_body = cdmsgp->body;
  cdmsgp->msg_type = 0;
  cdmsgp->msg_len = 0;
  const int r = cloud_das_handle(type, h.data, mbody, mlen);
  if (mbody != cdmsgp->body) OVMEM_FREE(mbody);
  return r;
}

int cloud_das_handle(int type, int data, const char *body, int len) {
  domain_info_t *d = domain();
  // The first body byte is not used; the text starts at the second.
  const char *text = (body != nullptr && len > 1) ? body + 1 : "";
  switch (type) {
    case CWDP_PING:
      return send_to_cloud_das_msg(CWDP_PONG);
    case CWDP_WEB_SCALE: {
      if (d == nullptr) return -1;
      const int old = d->cloud_friend_web_servers;
      d->cloud_friend_web_servers = data;
      ovlog(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05010] WEB scaled. (%d->%d) ", old, data);
      // Only growth after the first notice is passed on. Starting from 0, notices of 3, 5 and 4
      // are all stored, but just the 5 reaches the handlers.
      if (data > old && cloud_webscale_started) tell_kivs(SET, SET_SECTION_DOMAIN, SET_FIELD_WEB_SERVERS, data);
      cloud_webscale_started = 1;
      return 1;
    }
    case CWDP_WAS_SCALE: {
      if (d == nullptr) return -1;
      const int old = d->cloud_friend_zsv_servers;
      d->cloud_friend_zsv_servers = data;
      ovlog(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05011] WAS scaled. (%d->%d)%s ", old, data, text);
      // Unlike the web count, the first growth is announced too. A decrease sends no SET; it is
      // reported as a removed engine, and only if the notice names one that has a statistics row.
      if (data > old) {
        tell_kivs(SET, SET_SECTION_DOMAIN, SET_FIELD_ZSV_SERVERS, data);
      } else if (data < old && text[0] != '\0') {
        if (const zsv_stat_t *z = find_engine(text)) tell_kivs_engine_removed(*z);
      }
      return 1;
    }
    case CWDP_BACKUP_DAS:
      set_backup(text);
      return 1;
    default:
      ovlog(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05006] Unexpected message type from (Cloud) DAS. type=%d ", type);
      return 0;
  }
}

// Closes the link once etime has passed without a readable event. The second equal to etime still
// counts as alive.
int check_if_cloud_das_alive() {
  if (cdmsgp == nullptr) return -1;
  if (mox_now <= cdmsgp->etime) return 1;
  ovlog(_orvane_my_logger, OVLOG_DEBUG, "[MOX-05007] Closing (Cloud) DAS connection because DAS timeout has expired.");
  init_cdmsg_elem();
  return 0;
}

// Does nothing until etime is reached. The address is switched before the lookup below, so each
// attempt resolves and connects to the newly chosen server.
int reconnect_to_cloud_das() {
  if (cdmsgp == nullptr || mox_now < cdmsgp->etime) return 0;
  domain_info_t *d = domain();
  if (d == nullptr) return -1;
  int32_t &st = d->cloud_das_primary_backup_state;
  // With a backup known the state alternates: primary, backup in use, primary again. The known bit
  // is left set by both changes. With no backup known neither branch applies and the primary is
  // tried again.
  if (st == (CLOUD_PRIMARY | CLOUD_BACKUP_KNOWN))
    st = (st & ~CLOUD_PRIMARY) | CLOUD_BACKUP_IN_USE;
  else if (st & CLOUD_BACKUP_IN_USE)
    st = (st & ~CLOUD_BACKUP_IN_USE) | CLOUD_PRIMARY;
  // The const is cast away because a successful lookup is written back into the shared record. If
  // the lookup fails, the previous address is kept and used.
  ov_sockaddr_t *sa = const_cast<ov_sockaddr_t *>(cloud_das_addr_in_use());
  if (sa != nullptr && sa->addrstr[0] != '\0') {
    ov_sockaddr_t again{};
    char host[sizeof sa->addrstr];
    std::memcpy(host, sa->addrstr, sizeof host);
    host[sizeof host - 1] = '\0';
    if (ov_sockaddr_info_get(&again, host, sa->family, sa->port) >= 0) {
      *sa = again;
      ovlog(_orvane_my_logger, OVLOG_DEBUG,
            "[MOX-05009](Cloud) CloudDASAddress(Domain: %s) may be changed. Retry DNS resolution. n=%d", d->name,
            cdmsgp->trycount);
    }
  }
  return connect_to_cloud_das();
}

// Adds at most one entry. A connected but unregistered link is not polled, since it waits on the
// node's own readiness rather than on the socket.
void cloud_poll_add(std::vector<pollfd> &fds) {
  if (!cloud_das || cdmsgp == nullptr || cdmsgp->fd < 0) return;
  if (cdmsgp->status == CLOUD_CONNECTING)
    fds.push_back({cdmsgp->fd, POLLOUT, 0});
  else if (cdmsgp->status == CLOUD_REGISTERED)
    fds.push_back({cdmsgp->fd, POLLIN, 0});
}

// Must run even without events, because timeouts, registration and reconnecting depend on it. The
// link's entry is expected first in fds; if it is not there, revents stays 0 and only the
// time-driven work is done.
void cloud_poll_handle(const pollfd *fds, size_t n) {
  if (!cloud_das || cdmsgp == nullptr) return;
  short revents = 0;
  if (n > 0 && fds[0].fd == cdmsgp->fd) revents = fds[0].revents;
  switch (cdmsgp->status) {
    case CLOUD_CONNECTING: cloud_das_connect_check(revents); break;
    case CLOUD_CONNECTED: register_to_cloud_das(); break;
    case CLOUD_REGISTERED:
      // Hang-up and error also go to the reader, which gets a short count and resets the link,
      // instead of waiting for the alive deadline.
      if (revents & (POLLIN | POLLHUP | POLLERR))
        request_from_cloud_das();
      else
        check_if_cloud_das_alive();
      break;
    default: reconnect_to_cloud_das(); break;
  }
}

// Says goodbye with UNREG if the connection is established, ignoring the result because the link
// is reset anyway. Without whole_node, cloud_das stays set and later poll rounds connect again
// after the retry wait.
void cloud_das_down(int whole_node) {
  if (!cloud_das || cdmsgp == nullptr) return;
  if (cdmsgp->fd >= 0 && (cdmsgp->status == CLOUD_REGISTERED || cdmsgp->status == CLOUD_CONNECTED))
    send_to_cloud_das_msg(CWDP_UNREG);
  init_cdmsg_elem();
  if (whole_node) cloud_das_end();
}

void cloud_das_end() {
  if (cdmsgp != nullptr) {
    if (cdmsgp->fd >= 0) close(cdmsgp->fd);
    cdmsgp->fd = -1;
    // An assembled body is a block of its own and must be released before the structure that
    // points to it.
    drop_assembled();
    OVMEM_FREE(cdmsgp);
  }
  cdmsgp = nullptr;
  cloud_das = 0;
}
