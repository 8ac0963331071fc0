// The access-log thread: the buffers collected on the event loop are handed over after every
// turn and appended to the log files the listener opened, and copied to the remote log handlers
// as the chunked body of one long-lived POST per connection.
//
// Ownership of a slot: the loop touches only slots at status 0 or 1, the thread only the slots
// it was handed (status 2), and the thread sets status 0 last, after it is done with the buffer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv.h"
#include "kiv_thread.h"
#include "http_hdr.h"
#include "kiv_thread_int.h"
#include "ovalog.h"
#include "ovconfig.h"
#include "ovlog.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovown.h"
#include "ovproc.h"

ssize_t (*alog_file_write)(int fd, const void *buf, size_t len) = ::write;
int (*alog_file_fsync)(int fd) = ::fsync;

namespace {

constexpr int BATCH_MAX = 1024;             // slot addresses per hand-off and per read
constexpr int HANDLERS_PER_LOG = 5;
constexpr int WAIT_FALLBACK_SECONDS = 3;
constexpr int CONNECT_TIMEOUT_FALLBACK = 3;
constexpr int SEND_TIMEOUT_MAX = 60;
constexpr int FINISH_WAIT_MS = 3000;
constexpr int PROTOCOL_HTTP = 1;
constexpr char LAST_CHUNK[] = "0\r\n\r\n";

std::atomic<bool> thread_running{false};
// Set by the thread after a failed file write: from then on every buffer goes back to the loop.
std::atomic<bool> thread_failed{false};
bool failure_taken = false;  // the loop has switched to the common delivery

// Slots the thread gave back after a failed write; the loop gives them to the common delivery.
std::mutex returned_lock;
std::vector<alog_msg_t *> returned;

// Replaced descriptors a handed-off slot still carries (loop only).
std::vector<int> deferred_close;

int slot_status(const alog_msg_t &s) { return __atomic_load_n(&s.status, __ATOMIC_ACQUIRE); }
void set_slot_status(alog_msg_t &s, int v) { __atomic_store_n(&s.status, v, __ATOMIC_RELEASE); }

bool thread_in_use() { return use_accesslog_thread && thread_running.load() && !thread_failed.load(); }

// Writes everything; a short write is continued, EINTR retried. A file gets whole records or
// none (the common delivery then writes the buffer again, whole). 0, or -1 with errno.
int write_all(int fd, const char *p, size_t len, bool socket) {
  if (!socket) return len == 0 || ov_append_whole(fd, p, len, alog_file_write) >= 0 ? 0 : -1;
  while (len > 0) {
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// --- Event-loop side ---

alog_t *alog_of(int logid) {
  for (int i = 0; alog != nullptr && i < alog_cnt; i++)
    if (alog[i].logid == logid) return &alog[i];
  return nullptr;
}

bool carried_by_thread(int fd) {
  for (int i = 0; i < alog_msg_count; i++) {
    const alog_msg_t &s = alog_msg[i];
    if (slot_status(s) == 2 && (s.filefd == fd || s.close_oldfd == fd)) return true;
  }
  return false;
}

void sweep_deferred_closes() {
  for (size_t i = 0; i < deferred_close.size();) {
    if (carried_by_thread(deferred_close[i])) {
      i++;
      continue;
    }
    close(deferred_close[i]);
    deferred_close.erase(deferred_close.begin() + static_cast<long>(i));
  }
}

// The slot's buffer goes to the common delivery, which takes it; the slot is free at once. An
// empty buffer stays with the slot: there is nothing to deliver.
void deliver_common(alog_msg_t &s) {
  header_t *hp = s.log_hp;
  if (s.close_oldfd > 0) alog_close_when_unused(s.close_oldfd);
  s.filefd = -1;
  s.close_oldfd = -1;
  if (hp != nullptr && hp->svci.len == 0) {
    hp->svci.flags = 0;
  } else {
    s.log_hp = nullptr;
    if (hp != nullptr) _send_htlog_buffered_msg(s.logid, hp);
  }
  set_slot_status(s, 0);
}

void take_back_returned() {
  std::vector<alog_msg_t *> back;
  {
    std::lock_guard<std::mutex> lk(returned_lock);
    back.swap(returned);
  }
  if (thread_failed.load() && !failure_taken) {
    failure_taken = true;
    use_accesslog_thread = 0;
  }
  for (alog_msg_t *s : back) deliver_common(*s);
}

// Writes a batch of slot addresses; the addresses that could not be written in whole go to the
// common delivery, and the thread is not used again.
void send_batch(alog_msg_t **batch, int n) {
  const size_t size = sizeof(alog_msg_t *) * static_cast<size_t>(n);
  const char *p = reinterpret_cast<const char *>(batch);
  size_t done = 0;
  while (done < size) {
    const ssize_t w = write(kiv_accesslog_write_end, p + done, size - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd pf{kiv_accesslog_write_end, POLLOUT, 0};
      if (poll(&pf, 1, 1000) > 0) continue;
    }
    break;
  }
  wtask_row_add_n(0, &kivthread_stat_t::tcount, static_cast<uint32_t>(n));
  if (done == size) return;
  ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00314] Failed to write task(accesslog) to logger thread. size=%d %s",
              static_cast<int>(size), OVLOG_POS);
  thread_failed.store(true);
  // A partly written address is never read by the thread.
  for (size_t k = done / sizeof(alog_msg_t *); k < static_cast<size_t>(n); k++) deliver_common(*batch[k]);
}

// --- Access-log thread side ---

const char *protocol_name(const loghandler_info_t *lh) { return _get_loghandler_protocol_name(lh->protocol); }

// A report to the event loop: errno 0 is an idle close, anything else a failure.
void report(int hi, int err) {
  // The system allocator, as for log lines: the report must not depend on a logging allocator.
  auto *task = static_cast<wtask_s *>(std::calloc(1, sizeof(wtask_s)));
  if (task == nullptr) {
    std::printf("FATAL ERROR: failed to get memory for logger. \n");
    return;
  }
  task->type = WTASK_LOGHANDLER;
  task->wtask_errno = err;
  task->wtask_result = hi;
  task->callback = logger_eresult_cb;
  wtask_post_completion(task);
}

// Reads what the handler answered, so that its buffer never fills, and logs an error status.
// False when the handler closed the connection.
bool read_answers(int hi, aloghandler_t &h) {
  char buf[512];
  for (;;) {
    const ssize_t n = recv(h.fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    int status = 0;
    if (n > 12 && strncmp(buf, "HTTP/1.", 7) == 0 && sscanf(buf + 9, "%3d", &status) == 1 && status >= 400) {
      const char *eol = static_cast<const char *>(memchr(buf, '\r', static_cast<size_t>(n)));
      const int len = eol != nullptr ? static_cast<int>(eol - buf) : static_cast<int>(n);
      char addr[OV_SOCKADDR_STRLEN];
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00538] LOGHANDLER(%d) server(%s://%s%s) answered: %.*s ", hi,
            protocol_name(h.loghandler), ov_sockaddr_to_string(&h.loghandler->server_sa, addr),
            h.loghandler->resource, len, buf);
    }
  }
}

// Ends the bodies of idle connections and returns the wait in seconds (-1: no handlers).
int end_idle_connections() {
  if (aloghandler == nullptr || aloghandler_cnt <= 0) return -1;
  int wait = aloghandler_min_timeout;
  const time_t now = time(nullptr);
  for (int hi = 0; hi < aloghandler_cnt; hi++) {
    aloghandler_t &h = aloghandler[hi];
    if (h.fd < 0 || h.ltime <= 0) continue;
    const int idle = static_cast<int>(now - h.ltime);
    const int timeout = h.loghandler->timeout;
    if (idle < timeout) {
      if (timeout - idle < wait) wait = timeout - idle;
      continue;
    }
    write_all(h.fd, LAST_CHUNK, sizeof(LAST_CHUNK) - 1, true);
    report(hi, 0);
    close(h.fd);
    h.fd = -1;
    h.ltime = -1;
  }
  return wait > 0 ? wait : WAIT_FALLBACK_SECONDS;
}

// One buffer to one handler: up to two attempts; a failing handler is skipped for ReconnectTime.
void send_chunk(int hi, const char *data, int len) {
  aloghandler_t &h = aloghandler[hi];
  const loghandler_info_t *lh = h.loghandler;
  // No TLS client yet: an https or PlexoLoader handler never receives records in the clear.
  if (lh->protocol != PROTOCOL_HTTP) return;
  const time_t now = time(nullptr);
  if (h.fd < 0 && h.ltime > 0 && now < h.ltime + lh->reconnect_time) return;
  if (h.fd >= 0 && !read_answers(hi, h)) {
    close(h.fd);
    h.fd = -1;
    h.ltime = -1;
  }
  char size_line[16];
  const int size_len = snprintf(size_line, sizeof(size_line), "%x\r\n", static_cast<unsigned>(len));
  for (int attempt = 0; attempt < 2; attempt++) {
    if (create_log_rserver_connection(&h) < 0) break;
    if (write_all(h.fd, size_line, static_cast<size_t>(size_len), true) == 0 &&
        write_all(h.fd, data, static_cast<size_t>(len), true) == 0 && write_all(h.fd, "\r\n", 2, true) == 0) {
      h.ltime = time(nullptr);
      return;
    }
    h.so_error = errno;
    loghandler_socket_error(&h);
  }
  report(hi, h.so_error != 0 ? h.so_error : EIO);
}

void send_to_handlers(int logid, const char *data, int len) {
  if (aloghandler == nullptr || _shmc.log == nullptr || _shmc.sysinfo == nullptr || logid < 0 ||
      logid >= _shmc.sysinfo->log_count)
    return;
  const int32_t *ind = _shmc.log[logid].loghandler_ind;
  for (int k = 0; k < HANDLERS_PER_LOG && ind[k] != -1; k++)
    if (ind[k] >= 0 && ind[k] < aloghandler_cnt) send_chunk(ind[k], data, len);
}

void give_back(alog_msg_t &s) {
  std::lock_guard<std::mutex> lk(returned_lock);
  returned.push_back(&s);
}

void process_slot(alog_msg_t &s) {
  header_t *hp = s.log_hp;
  if (s.filefd < 0 || hp == nullptr) return;
  if (thread_failed.load()) {
    give_back(s);
    return;
  }
  // The replaced descriptor: every earlier buffer written to it came before this one.
  if (s.close_oldfd > 0) close(s.close_oldfd);
  s.close_oldfd = -1;
  const int len = hp->svci.len;
  const char *data = reinterpret_cast<const char *>(hp + 1);
  if (len > 0 && write_all(s.filefd, data, static_cast<size_t>(len), false) < 0) {
    fprintf(stderr, "ACCESSLOG: Failed to write to accesslog file. err=%d \n", errno);
    thread_failed.store(true);
    give_back(s);
    return;
  }
  if (hp->svci.flags != 0) alog_file_fsync(s.filefd);
  if (len > 0) send_to_handlers(s.logid, data, len);
  hp->svci.len = 0;
  hp->svci.flags = 0;
  reinterpret_cast<char *>(hp + 1)[0] = '\0';
  s.filefd = -1;
  set_slot_status(s, 0);
}

void log_tls_skips() {
  for (int hi = 0; aloghandler != nullptr && hi < aloghandler_cnt; hi++) {
    const loghandler_info_t *lh = aloghandler[hi].loghandler;
    if (lh->protocol == PROTOCOL_HTTP) continue;
    char addr[OV_SOCKADDR_STRLEN];
    ovlog(OVLOGGER_KIV, OVLOG_WARN,
          "[KIV-00534] LOGHANDLER(%d) server(%s://%s%s) needs a TLS client, which this handler does not have. "
          "No logs are sent to it. ",
          hi, protocol_name(lh), ov_sockaddr_to_string(&lh->server_sa, addr), lh->resource);
  }
}

}  // namespace

void wtask_row_add_n(int wid, uint32_t kivthread_stat_t::*counter, uint32_t n) {
  kivthread_stat_t *row = wtask_row(wid);
  if (row != nullptr) ov_relaxed_add(row->*counter, n);
}

void alog_close_when_unused(int fd) {
  if (fd <= 0) return;
  if (!carried_by_thread(fd)) {
    close(fd);
    return;
  }
  deferred_close.push_back(fd);
}

void kiv_wtask_accesslog() {
  take_back_returned();
  if (!deferred_close.empty()) sweep_deferred_closes();
  const bool to_thread = thread_in_use() && kiv_accesslog_write_end >= 0;
  // A record finds no slot once the thread holds every one, and would be lost: a collecting slot
  // goes to the thread only while a free slot stays for each log left without one. Otherwise it
  // goes on collecting until the thread catches up (the records keep their order), within
  // ALOG_KEEP_MAX.
  int free_slots = 0, collecting = 0;
  for (int i = 0; i < alog_msg_count; i++) {
    const int st = slot_status(alog_msg[i]);
    free_slots += st == 0 ? 1 : 0;
    collecting += st == 1 ? 1 : 0;
  }
  int logs_without = std::max(0, alog_cnt - collecting);
  alog_msg_t *batch[BATCH_MAX];
  int n = 0;
  for (int i = 0; i < alog_msg_count; i++) {
    alog_msg_t &s = alog_msg[i];
    if (slot_status(s) != 1) continue;
    if (to_thread) {
      if (n == BATCH_MAX) break;
      if (alog_t *a = alog_of(s.logid); a != nullptr && a->filefd > 0) {
        if (free_slots > logs_without) {
          logs_without++;
          s.filefd = a->filefd;
          if (a->close_oldfd > 0) {
            s.close_oldfd = a->close_oldfd;
            a->close_oldfd = -1;
          }
          s.status = 2;
          batch[n++] = &s;
          continue;
        }
        if (s.log_hp == nullptr || s.log_hp->svci.len < ALOG_KEEP_MAX) continue;
      }
    }
    deliver_common(s);
    free_slots++;
    logs_without++;
  }
  if (n > 0) send_batch(batch, n);
}

int logsync_request_msg(int, header_t *hp) {
  const ov_msg own(hp);
  std::vector<int> waiting;
  for (int i = 0; i < alog_msg_count; i++) {
    alog_msg_t &s = alog_msg[i];
    if (slot_status(s) != 1 || s.log_hp == nullptr) continue;
    s.log_hp->svci.flags = 1;
    waiting.push_back(s.logid);
  }
  // Buffers are handed over every turn, so usually none waits: a log the thread writes gets an
  // empty buffer that asks only for the sync.
  if (!thread_in_use()) return 1;
  for (int i = 0; alog != nullptr && i < alog_cnt; i++) {
    const alog_t &a = alog[i];
    if (a.filefd <= 0 || a.logid < 0 || std::find(waiting.begin(), waiting.end(), a.logid) != waiting.end()) continue;
    const int slot = get_htlog_buf(a.logid);
    if (slot >= 0) alog_msg[slot].log_hp->svci.flags = 1;
  }
  return 1;
}

void kiv_alog_finish() {
  kiv_wtask_accesslog();
  if (!thread_running.load()) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(FINISH_WAIT_MS);
  for (;;) {
    take_back_returned();
    bool busy = false;
    for (int i = 0; i < alog_msg_count && !busy; i++) busy = slot_status(alog_msg[i]) == 2;
    if (!busy || std::chrono::steady_clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // What came back after a failure is delivered here, the rest stays with the thread.
  kiv_wtask_accesslog();
}

int create_log_rserver_connection(aloghandler_t *h) {
  if (h->fd > 0) return 0;
  const loghandler_info_t *lh = h->loghandler;
  const int sndbuf = _shmc.node != nullptr ? _shmc.node->sendbufsize : 0;
  const int rcvbuf = _shmc.node != nullptr ? _shmc.node->recvbufsize : 0;
  int fd = -1;
  errno = 0;
  const int rc = _ovnetwork_connect_sockaddr_nb(&lh->server_sa, &fd, sndbuf, rcvbuf);
  if (rc < 0) {
    // A refused connect counts as a failure like any other, so the handler is left alone for
    // ReconnectTime rather than tried again with every buffer.
    h->so_error = errno != 0 ? errno : ECONNREFUSED;
    if (fd >= 0) close(fd);
    h->fd = -1;
    h->ltime = time(nullptr);
    return -1;
  }
  h->fd = fd;
  if (rc == 0) {
    pollfd p{fd, POLLOUT, 0};
    const int secs = lh->connect_timeout < 0 ? CONNECT_TIMEOUT_FALLBACK : lh->connect_timeout;
    if (poll(&p, 1, secs == 0 ? -1 : secs * 1000) > 0) {
      int err = 0;
      socklen_t elen = sizeof(err);
      sockaddr_storage peer;
      socklen_t plen = sizeof(peer);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
      if (err == 0 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &plen) != 0) err = errno;
      if (err != 0) {
        h->so_error = err;
        loghandler_socket_error(h);
        return -1;
      }
    }
  }
  _ovclr_fl(fd, O_NONBLOCK);
  // A handler that stops reading must not hold the thread, and with it the log files, for ever.
  const int send_timeout = lh->timeout > 0 && lh->timeout < SEND_TIMEOUT_MAX ? lh->timeout : SEND_TIMEOUT_MAX;
  timeval tv{send_timeout, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (lh->protocol != PROTOCOL_HTTP) return 0;
  char addr[OV_SOCKADDR_STRLEN];
  char head[512];
  const int len = snprintf(head, sizeof(head),
                           "POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Orvane LogHandler\r\n"
                           "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n",
                           lh->resource, ov_sockaddr_to_string(&lh->server_sa, addr));
  if (write_all(fd, head, static_cast<size_t>(len), true) < 0) {
    h->so_error = errno;
    loghandler_socket_error(h);
    return -1;
  }
  return 0;
}

void loghandler_socket_error(aloghandler_t *h) {
  if (h->fd < 0) return;
  close(h->fd);
  h->fd = -1;
  h->ltime = time(nullptr);
}

void logger_eresult_cb(wtask_s *task) {
  const int hi = task->wtask_result;
  if (hi >= 0 && hi < aloghandler_cnt && aloghandler != nullptr) {
    const loghandler_info_t *lh = aloghandler[hi].loghandler;
    char addr[OV_SOCKADDR_STRLEN];
    ov_sockaddr_to_string(&lh->server_sa, addr);
    if (task->wtask_errno != 0)
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00531] LOGHANDLER(%d) server(%s://%s%s) is not ready. Discard some logs. Reconnect after %d "
            "seconds. errno=%d",
            hi, protocol_name(lh), addr, lh->resource, lh->reconnect_time, task->wtask_errno);
    else
      ovlog(OVLOGGER_KIV, OVLOG_INFO,
            "[KIV-00536] Close the LOGHANDLER(%d) server(%s://%s%s) connection.(idle=%d) Will connect again later "
            "for logging. ",
            hi, protocol_name(lh), addr, lh->resource, lh->timeout);
  }
  std::free(task);
}

void wtask_logger_started(bool running) {
  thread_running.store(running);
  thread_failed.store(false);
  failure_taken = false;
}

void *wtask_logger(void *arg) {
  const int id = wtask_thread_setup(arg);
  log_tls_skips();
  unsigned char buf[BATCH_MAX * sizeof(alog_msg_t *)];
  size_t partial = 0;
  for (;;) {
    const int wait = end_idle_connections();
    pollfd p{accesslog_thread_socket, POLLIN, 0};
    const int r = poll(&p, 1, wait < 0 ? -1 : wait * 1000);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r < 0) break;
    memset(buf + partial, 0, sizeof(buf) - partial);
    const ssize_t n = read(accesslog_thread_socket, buf + partial, sizeof(buf) - partial);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;  // the loop's end is gone: the process ends
    wtask_row_state(id, 2, WTASK_LOGHANDLER);
    const size_t total = partial + static_cast<size_t>(n);
    const size_t count = total / sizeof(alog_msg_t *);
    for (size_t k = 0; k < count; k++) {
      alog_msg_t *s;
      memcpy(&s, buf + k * sizeof(s), sizeof(s));
      if (s == nullptr) break;
      process_slot(*s);
      wtask_row_add(id, &kivthread_stat_t::pcount);
    }
    partial = total % sizeof(alog_msg_t *);
    memmove(buf, buf + count * sizeof(alog_msg_t *), partial);
    wtask_row_state(id, 1, -1);
  }
  for (int hi = 0; aloghandler != nullptr && hi < aloghandler_cnt; hi++)
    if (aloghandler[hi].fd >= 0) {
      close(aloghandler[hi].fd);
      aloghandler[hi].fd = -1;
    }
  return nullptr;
}
