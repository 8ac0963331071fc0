// The access-log thread on the real threads: hand-off of the buffers, writes through the passed
// descriptors, rotation, file sync, a failing file write, the end of the process, and the
// chunked POST to remote log handlers on loopback capture servers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <semaphore.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>

#include "ovalog.h"
#include "ovmem.h"
#include "test_kiv_thread_fixture.h"
#include "test_ovlog_util.h"

namespace {

using kivtest::KivThreadPool;

// Occurrences may overlap, because the search resumes one character after each hit: "aa" in "aaaa"
// counts 3.
size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// A loopback TCP server that records the bytes of every connection it accepts.
class Capture {
 public:
  // With reading set to false the server accepts connections but does not poll them for data, so
  // the sender's bytes pile up in the socket buffers.
  explicit Capture(bool reading = true) : reading_(reading) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The receive buffer is shrunk before listen() so that accepted sockets inherit the small size
    // and a sender soon finds the connection full.
    if (!reading) {
      int small = 4096;
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    }
    bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    // The bind asked for port 0, so the kernel picked a free port; it is read back here for the
    // tests to put into a handler's address.
    socklen_t len = sizeof(sin);
    getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len);
    port = ntohs(sin.sin_port);
    listen(fd_, 8);
    // Started last: the socket already listens, so a client that connects right after construction
    // is queued even if run() has not polled yet.
    thread_ = std::thread([this] { run(); });
  }
  // The descriptor is closed after the join, because run() still polls and accepts on it until
  // then and its number could otherwise be reused under the thread.
  ~Capture() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  // Returns a copy taken under the lock, so a test can inspect it while the server thread goes on
  // appending.
  std::vector<std::string> conns() {
    std::lock_guard<std::mutex> lk(lock_);
    return conns_;
  }
  // Runs parallel to conns(): entry i tells whether the peer of connection i has ended it.
  // Connections closed by run() on its way out are not marked.
  std::vector<bool> closed() {
    std::lock_guard<std::mutex> lk(lock_);
    return closed_;
  }
  int port = 0;

 private:
  // The poll set is rebuilt on each pass: pf[0] is the listening socket and pf[k] belongs to
  // open_fds[k - 1] and index_[k - 1]. Adding or removing a connection breaks that match, so both
  // cases leave the pass at once.
  void run() {
    std::vector<int> open_fds;
    std::vector<pollfd> pf;
    while (!stop_) {
      pf.assign(1, pollfd{fd_, POLLIN, 0});
      // Zero events for a server that does not read: poll still reports a hang-up, but waiting
      // data does not wake the loop.
      for (int c : open_fds) pf.push_back(pollfd{c, static_cast<short>(reading_ ? POLLIN : 0), 0});
      // The 20 ms limit bounds how long a set stop_ can go unnoticed when nothing happens on the
      // sockets.
      if (poll(pf.data(), pf.size(), 20) <= 0) continue;
      if (pf[0].revents & POLLIN) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        std::lock_guard<std::mutex> lk(lock_);
        open_fds.push_back(c);
        conns_.emplace_back();
        closed_.push_back(false);
        index_.push_back(conns_.size() - 1);
        continue;
      }
      for (size_t k = 1; k < pf.size(); k++) {
        if (!(pf[k].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = read(pf[k].fd, buf, sizeof(buf));
        std::lock_guard<std::mutex> lk(lock_);
        if (n > 0) {
          conns_[index_[k - 1]].append(buf, static_cast<size_t>(n));
        } else {
          closed_[index_[k - 1]] = true;
          close(pf[k].fd);
          open_fds.erase(open_fds.begin() + static_cast<long>(k - 1));
          index_.erase(index_.begin() + static_cast<long>(k - 1));
          // After the erase the later pf entries are off by one: with three connections, removing
          // k = 2 moves the third to open_fds[1] while its events are still in pf[3]. Data left
          // unread is reported again by the next poll.
          break;
        }
      }
    }
    for (int c : open_fds) close(c);
  }
  int fd_ = -1;
  bool reading_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> conns_;
  std::vector<bool> closed_;
  // Maps a position in open_fds to the connection's place in conns_ and closed_. Those two never
  // shrink, so a connection keeps its number after others have closed.
  std::vector<size_t> index_;
  std::thread thread_;
};

// The exact request head a handler must receive, compared byte for byte. The default resource
// matches the one add_handler() sets.
std::string head_for(int port, const char *resource = "/logs") {
  return std::string("POST ") + resource + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: Orvane LogHandler\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// These four are shared between the test body and the thread that runs the file hooks, hence
// atomic. SetUp() resets them, since they outlive a single test.
std::atomic<int> fsyncs{0};
std::atomic<int> failing_fd{-1};
std::atomic<bool> write_gate_closed{false};
std::atomic<int> gated_fd{-1};

int counting_fsync(int fd) {
  fsyncs++;
  return ::fsync(fd);
}

// Stands in for the file write. The gate is checked before anything is written, so a held call has
// put no byte into the file. A 30-byte buffer takes five calls: four of 7 bytes and one of 2.
ssize_t test_write(int fd, const void *buf, size_t len) {
  while (fd == gated_fd.load() && write_gate_closed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (fd == failing_fd.load()) {
    errno = EIO;
    return -1;
  }
  // Short writes: the thread must complete them.
  return ::write(fd, buf, len > 7 ? 7 : len);
}

// Runs the access-log code on two logs, each with two possible files: one reached through a passed
// descriptor, one by path. Which file holds a record shows which way it was written. A test adds
// its handlers, calls boot(), passes descriptors, then fills slots with put() and drives the loop.
class KivAlog : public KivThreadPool {
 protected:
  static constexpr int kLogs = 2;
  ovtest::TempDir dir;
  std::vector<log_info_t> logs = std::vector<log_info_t>(kLogs);
  // boot() publishes a pointer into this vector, so handlers must be added before it; a later
  // push_back could move the array.
  std::vector<loghandler_info_t> handlers;
  std::vector<logfile_stat> seg3 = std::vector<logfile_stat>(kLogs);

  void SetUp() override {
    KivThreadPool::SetUp();
    for (int i = 0; i < kLogs; i++) {
      memset(&logs[i], 0, sizeof(log_info_t));
      strcpy(logs[i].format, "%r");
      // -1 marks a free entry. The zeros left by memset would name handler 0.
      for (int32_t &k : logs[i].loghandler_ind) k = -1;
      // The common delivery writes by path: its own file, so that a test sees which way a
      // record went.
      memset(&seg3[i], 0, sizeof(logfile_stat));
      sem_init(&seg3[i].lock, 0, 1);
      snprintf(seg3[i].filename, sizeof(seg3[i].filename), "%s", common_path(i).c_str());
      seg3[i].version = 0;
      // The manager creates the file before it publishes the path.
      close(open(common_path(i).c_str(), O_WRONLY | O_CREAT, 0644));
    }
    sys->log_count = kLogs;
    node->accesslog_count = kLogs;
    for (int i = 0; i < 5; i++) node->log_ind[i] = -1;
    _shmc.log = logs.data();
    _shms.logfile = seg3.data();
    fsyncs = 0;
    failing_fd = -1;
    gated_fd = -1;
    write_gate_closed = false;
    // The hooks are in place before boot() starts the threads, so no write or sync of a test goes
    // round them.
    alog_file_fsync = counting_fsync;
    alog_file_write = test_write;
  }

  void TearDown() override {
    // A failed assertion can leave a test with the gate closed; a thread waiting in test_write()
    // would then never return and could not be stopped.
    write_gate_closed = false;
    // Stops the threads before the tables, the semaphores and the hooks they may use are taken
    // away.
    KivThreadPool::TearDown();
    free_accesslog_tables();
    _ovalog_reset();
    for (auto &s : seg3) sem_destroy(&s.lock);
    alog_file_fsync = ::fsync;
    alog_file_write = ::write;
    use_accesslog_thread = 0;
  }

  // The handler's number is its index in the vector, and the log refers to it by that number. The
  // returned reference is good until the next call, which may reallocate the vector.
  loghandler_info_t &add_handler(int port, int log, int protocol = 1, int timeout = 60, int reconnect = 60) {
    loghandler_info_t h;
    memset(&h, 0, sizeof(h));
    h.no = static_cast<int>(handlers.size());
    ov_sockaddr_info_get_numeric(&h.server_sa, "127.0.0.1", AF_INET, port);
    h.connect_timeout = 1;
    h.reconnect_time = reconnect;
    h.timeout = timeout;
    h.protocol = protocol;
    strcpy(h.resource, "/logs");
    handlers.push_back(h);
    int32_t *ind = logs[log].loghandler_ind;
    // Takes the first free of the log's five entries; a sixth handler would be stored but not
    // attached to the log.
    for (int k = 0; k < 5; k++)
      if (ind[k] == -1) {
        ind[k] = h.no;
        break;
      }
    return handlers.back();
  }

  // Builds the tables and starts the threads (with or without the access-log thread).
  void boot(bool thread = true) {
    sys->loghandler_count = static_cast<int>(handlers.size());
    _shmc.loghandler = handlers.empty() ? nullptr : handlers.data();
    ASSERT_EQ(_init_htlog(), 1);
    ASSERT_EQ(init_accesslog(), 1);
    ASSERT_EQ(init_alog_msgbuf(), 1);
    wtask_config_t c = config(1);
    c.accesslog_thread = thread ? 1 : 0;
    start(c);
    // log_end is filled in by start(), so the write end can be set only after it.
    kiv_accesslog_write_end = log_end;
  }

  std::string thread_path(int log, int n = 0) const {
    return dir.path() + "/thread" + std::to_string(log) + "." + std::to_string(n);
  }
  std::string common_path(int log) const { return dir.path() + "/common" + std::to_string(log); }

  // The caller owns the descriptor until it passes it to accesslogfilefd_add().
  int open_log(int log, int n = 0) {
    const int fd = open(thread_path(log, n).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    EXPECT_GE(fd, 0);
    return fd;
  }

  // A record of len bytes (newline included) put into the log's collecting slot.
  static std::string put(int logid, int len, char fill = 'r') {
    // len must be at least 1, as one byte goes to the newline: len 40 gives 39 fill characters and
    // '\n'.
    std::string rec(static_cast<size_t>(len - 1), fill);
    rec += '\n';
    const int slot = get_htlog_buf(logid);
    if (slot < 0) {
      ADD_FAILURE() << "no slot for a record of log " << logid << ": the record is dropped";
      return {};
    }
    // The call gets the address of a local copy of the head pointer, so what it leaves there must
    // be stored back into the slot.
    header_t *hp = alog_msg[slot].log_hp;
    EXPECT_GE(put_htlog_str(&hp, rec.data(), len), 0);
    alog_msg[slot].log_hp = hp;
    return rec;
  }

  // True when each slot has status 0, meaning nothing is being collected, waiting or written.
  static bool slots_idle() {
    for (int i = 0; i < alog_msg_count; i++)
      if (__atomic_load_n(&alog_msg[i].status, __ATOMIC_ACQUIRE) != 0) return false;
    return true;
  }

  // Turns of the loop (hand-off included) until done() holds, for at most ten seconds.
  bool loop_until(const std::function<bool()> &done) {
    // pump() tests its condition before each turn, so the hand-off runs at least once, even when
    // done() already holds.
    return pump([&] {
      kiv_wtask_accesslog();
      return done();
    });
  }

  // Asks the kernel about the number alone: a closed descriptor whose number was taken by a new
  // open would look open. Tests therefore open their files before they check.
  static bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }
};

TEST_F(KivAlog, BuffersReachTheirFileThroughTheThreadOrTheCommonDelivery) {
  struct Case {
    const char *name;
    bool thread;
    bool descriptor;
    bool via_thread;
  };
  const Case cases[] = {
      {"thread on, descriptor passed", true, true, true},
      {"thread on, no descriptor yet", true, false, false},
      {"thread off", false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    boot(c.thread);
    const int fd = open_log(0);
    if (c.descriptor) accesslogfilefd_add(fd, 0);
    // Both records are put before a loop turn, so they share one slot; the count of one hand-over
    // below relies on it.
    std::string want = put(0, 40);
    want += put(0, 60);
    // Idle slots alone would not prove that the expected file was written, so the wait also asks
    // for content in it.
    ASSERT_TRUE(loop_until([&] { return slots_idle() && !ovtest::read_file(c.via_thread ? thread_path(0) : common_path(0)).empty(); }));
    EXPECT_EQ(ovtest::read_file(c.via_thread ? thread_path(0) : common_path(0)), want);
    EXPECT_EQ(ovtest::read_file(c.via_thread ? common_path(0) : thread_path(0)), "");
    if (c.via_thread) {
      EXPECT_EQ(rows[0].tcount, 1u) << "one slot handed over";
      EXPECT_EQ(rows[0].pcount, 1u);
      EXPECT_STREQ(rows[0].kivthread_id, "ACCESSLOG");
    }
    // This descriptor was not passed on, so it still belongs to the test.
    if (!c.descriptor) close(fd);
    // Each case needs fresh tables and threads, so the fixture is taken down and set up by hand.
    // The files go in between, because they are opened without truncation and would carry records
    // into the next case.
    TearDown();
    unlink(thread_path(0).c_str());
    unlink(common_path(0).c_str());
    SetUp();
  }
}

TEST_F(KivAlog, RotationsCloseEachOldDescriptorOnlyAfterItsLastWrite) {
  boot();
  const int a = open_log(0, 0), b = open_log(0, 1), c = open_log(0, 2);
  accesslogfilefd_add(a, 0);
  // The thread is held inside its write to the first file.
  gated_fd = a;
  write_gate_closed = true;
  const std::string to_a = put(0, 30, 'a');
  kiv_wtask_accesslog();
  // Two rotations before the thread is done: the first descriptor must stay open.
  accesslogfilefd_add(b, 0);
  accesslogfilefd_add(c, 0);
  // A turn with nothing new to hand over, to show that it does not close the descriptor in use
  // either.
  kiv_wtask_accesslog();
  EXPECT_TRUE(is_open(a)) << "closed while the thread still writes to it";
  const std::string to_c = put(0, 30, 'c');
  kiv_wtask_accesslog();
  write_gate_closed = false;
  // The closes are part of the wait, since they may come after the slots turn idle. The second
  // file got no record, yet its descriptor must go as well.
  ASSERT_TRUE(loop_until([&] { return slots_idle() && !is_open(a) && !is_open(b); }));
  EXPECT_EQ(ovtest::read_file(thread_path(0, 0)), to_a);
  EXPECT_EQ(ovtest::read_file(thread_path(0, 1)), "");
  EXPECT_EQ(ovtest::read_file(thread_path(0, 2)), to_c);
  EXPECT_TRUE(is_open(c));
}

TEST_F(KivAlog, ReplacedDescriptorIsClosedRightBeforeTheFirstWriteToTheNewOne) {
  boot();
  const int a = open_log(0, 0), b = open_log(0, 1);
  accesslogfilefd_add(a, 0);
  accesslogfilefd_add(b, 0);
  EXPECT_TRUE(is_open(a)) << "kept until the next buffer";
  // The first buffer after the replacement is what triggers the close of the old descriptor.
  put(0, 20);
  ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(ovtest::read_file(thread_path(0, 1)).size(), 20u);
}

// The loop hands a buffer over every turn; a thread that falls behind (here held inside its first
// write) must not leave a log without a slot: the records of the turns meanwhile are kept, in
// order, for both logs, and reach the file once the thread catches up.
TEST_F(KivAlog, RecordsWhileTheThreadIsBehindAreKeptInOrder) {
  boot();
  const int a = open_log(0), b = open_log(1);
  accesslogfilefd_add(a, 0);
  accesslogfilefd_add(b, 1);
  gated_fd = a;
  write_gate_closed = true;
  std::string want[kLogs];
  // Several times as many turns as there are slots, so handing over a new slot each turn would run
  // out of them.
  const int turns = 4 * ALOG_SLOTS_PER_LOG * kLogs;
  for (int t = 0; t < turns; t++) {
    want[0] += put(0, 20, static_cast<char>('a' + t % 26));
    // The second log gets a record every third turn, of another length and in capitals, so a
    // mix-up between logs or a changed order shows in the files. Its own file is not gated; it
    // waits because the thread is held on the first.
    if (t % 3 == 0) want[1] += put(1, 30, static_cast<char>('A' + t % 26));
    kiv_wtask_accesslog();
  }
  write_gate_closed = false;
  ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
  EXPECT_EQ(ovtest::read_file(thread_path(0)), want[0]);
  EXPECT_EQ(ovtest::read_file(thread_path(1)), want[1]);
  EXPECT_EQ(ovtest::read_file(common_path(0)), "") << "a record left the thread's order";
}

// A thread that never catches up: what the loop keeps is bounded, the overflow is written by the
// loop itself, and still no record is lost.
TEST_F(KivAlog, AStuckThreadBoundsWhatTheLoopKeepsAndLosesNoRecord) {
  boot();
  const int a = open_log(0);
  accesslogfilefd_add(a, 0);
  gated_fd = a;
  write_gate_closed = true;
  std::string all;
  const int rec = 1000;
  // About three times what may be kept, so an overflow is certain while the thread is held.
  const int records = 3 * ALOG_KEEP_MAX / rec;
  for (int t = 0; t < records; t++) {
    all += put(0, rec, static_cast<char>('a' + t % 26));
    kiv_wtask_accesslog();
    for (int i = 0; i < alog_msg_count; i++) {
      // Status 1 is a slot that is still collecting or waiting for hand-over; the bound applies to
      // what it holds.
      if (alog_msg[i].status != 1) continue;
      ASSERT_LE(alog_msg[i].log_hp->svci.len, ALOG_KEEP_MAX) << "turn " << t;
    }
  }
  write_gate_closed = false;
  ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
  const std::string file = ovtest::read_file(thread_path(0)), common = ovtest::read_file(common_path(0));
  EXPECT_FALSE(common.empty()) << "the overflow went through the loop";
  EXPECT_EQ(file.size() + common.size(), all.size()) << "every record once";
  // The loop's part is a run of whole records in their order, and the thread has all the rest.
  const size_t at = all.find(common);
  ASSERT_NE(at, std::string::npos) << "the loop's records are not a run of the records in order";
  // Cutting the loop's run out of the full sequence must leave the thread's file: if records a to
  // e were put and the loop wrote "cd", the file has to read "abe".
  EXPECT_EQ(file, all.substr(0, at) + all.substr(at + common.size()));
}

TEST_F(KivAlog, LogsyncMakesTheThreadSyncTheFile) {
  boot();
  accesslogfilefd_add(open_log(0), 0);
  accesslogfilefd_add(open_log(1), 1);
  // Nothing waiting: every log with a descriptor still gets one sync.
  EXPECT_EQ(logsync_request_msg(0, ovmsg_alloc(0, LOGSYNC, 0, "test", OVMEM_ACCESSLOG)), 1);
  // One sync for each of the two logs.
  ASSERT_TRUE(loop_until([&] { return slots_idle() && fsyncs.load() == 2; }));
  // A waiting buffer carries the request itself.
  const std::string rec = put(0, 25);
  EXPECT_EQ(logsync_request_msg(0, ovmsg_alloc(0, LOGSYNC, 0, "test", OVMEM_ACCESSLOG)), 1);
  // Two more, making four: one with the first log's buffer and one for the second log, which has
  // nothing waiting.
  ASSERT_TRUE(loop_until([&] { return slots_idle() && fsyncs.load() == 4; }));
  EXPECT_EQ(ovtest::read_file(thread_path(0)), rec);
  // Without LOGSYNC no sync.
  put(0, 25);
  ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
  EXPECT_EQ(fsyncs.load(), 4);
}

TEST_F(KivAlog, AFailedFileWriteLosesNoRecordAndFreesEverySlot) {
  boot();
  const int fd = open_log(0);
  accesslogfilefd_add(fd, 0);
  failing_fd = fd;
  testing::internal::CaptureStderr();
  std::string want = put(0, 50, 'x');
  // The failed write also turns the thread path off; waiting for that ensures the next two records
  // take the common delivery.
  ASSERT_TRUE(loop_until([&] { return slots_idle() && use_accesslog_thread == 0; }));
  want += put(0, 50, 'y');
  want += put(0, 50, 'z');
  ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ovtest::read_file(common_path(0)), want) << "the failed buffer and the later ones";
  EXPECT_EQ(ovtest::read_file(thread_path(0)), "");
  // The hook sets EIO, which is 5 on Linux. One message is expected although three records were
  // logged.
  EXPECT_EQ(count_of(err, "ACCESSLOG: Failed to write to accesslog file. err=5"), 1u) << err;
}

TEST_F(KivAlog, TheEndHandsOverWhatWaitsAndLetsTheThreadFinish) {
  boot();
  const int fd = open_log(0);
  accesslogfilefd_add(fd, 0);
  gated_fd = fd;
  write_gate_closed = true;
  std::string want = put(0, 30, 'a');
  kiv_wtask_accesslog();
  want += put(0, 30, 'b');  // waits at status 1 behind the slot the thread holds
  // kiv_alog_finish() occupies the test's own thread, so the gate has to be opened from another
  // one while the call is under way.
  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_gate_closed = false;
  });
  kiv_alog_finish();
  opener.join();
  // Checked without another loop turn: the finish call itself must have brought both buffers
  // through.
  EXPECT_TRUE(slots_idle());
  EXPECT_EQ(ovtest::read_file(thread_path(0)), want);
}

TEST_F(KivAlog, EveryHandlerOfTheLogGetsOnePostAndAChunkPerBuffer) {
  std::vector<std::unique_ptr<Capture>> caps;
  for (int i = 0; i < 5; i++) {
    caps.push_back(std::make_unique<Capture>());
    add_handler(caps.back()->port, 0);
  }
  boot();
  accesslogfilefd_add(open_log(0), 0);
  const std::string rec = put(0, 300);
  // Waiting for idle slots between the two records keeps them in separate buffers, and so in
  // separate chunks.
  ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
  const std::string rec2 = put(0, 16);
  ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
  // Chunk sizes are hexadecimal: 300 bytes is 12c (256 + 32 + 12) and 16 bytes is 10.
  const std::string want = head_for(caps[0]->port) + "12c\r\n" + rec + "\r\n" + "10\r\n" + rec2 + "\r\n";
  for (int i = 0; i < 5; i++) {
    SCOPED_TRACE("handler " + std::to_string(i));
    // The expected length was built with the first server's port. Another port may have up to four
    // digits fewer, hence the slack; the exact comparison below uses the handler's own port.
    ASSERT_TRUE(pump([&] { return !caps[i]->conns().empty() && caps[i]->conns()[0].size() >= want.size() - 4; }));
    const auto conns = caps[i]->conns();
    ASSERT_EQ(conns.size(), 1u) << "one connection carries both buffers";
    EXPECT_EQ(conns[0], head_for(caps[i]->port) + "12c\r\n" + rec + "\r\n" + "10\r\n" + rec2 + "\r\n");
  }
  EXPECT_EQ(ovtest::read_file(thread_path(0)), rec + rec2);
}

TEST_F(KivAlog, AnIdleHandlerGetsTheLastChunkAndACloseAndTheNextBufferANewPost) {
  Capture cap;
  // An idle timeout of one second, so the close comes well within the ten seconds of the wait.
  add_handler(cap.port, 0, 1, 1);
  boot();
  accesslogfilefd_add(open_log(0), 0);
  const std::string rec = put(0, 10);
  std::string out = ovtest::capture_stdout([&] {
    ASSERT_TRUE(loop_until([&] { return !cap.closed().empty() && cap.closed()[0]; }));
  });
  ASSERT_EQ(cap.conns().size(), 1u);
  // The 10-byte record is chunk "a"; the zero-length chunk then ends the request body properly
  // before the connection closes.
  EXPECT_EQ(cap.conns()[0], head_for(cap.port) + "a\r\n" + rec + "\r\n0\r\n\r\n");
  EXPECT_NE(out.find("[KIV-00536] Close the LOGHANDLER(0) server(http://127.0.0.1:" + std::to_string(cap.port) +
                     "/logs) connection.(idle=1) Will connect again later for logging. "),
            std::string::npos)
      << out;
  put(0, 10);
  ASSERT_TRUE(loop_until([&] { return cap.conns().size() == 2 && cap.conns()[1].size() >= head_for(cap.port).size(); }));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(cap.conns()[1].rfind(head_for(cap.port), 0), 0u) << "a new POST";
}

TEST_F(KivAlog, ARefusingHandlerIsReportedOnceAndLeftAloneForReconnectTime) {
  int port;
  {
    // Borrows a port that was just free and lets the server go, so nothing listens there and the
    // connect is refused.
    Capture gone;
    port = gone.port;
  }
  add_handler(port, 0, 1, 60, 60);
  boot();
  accesslogfilefd_add(open_log(0), 0);
  std::string out = ovtest::capture_stdout([&] {
    put(0, 10);
    ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
    // Waits until the failed attempt is recorded, so that the three records after it fall within
    // the 60 seconds of the reconnect time.
    ASSERT_TRUE(pump([&] { return aloghandler[0].ltime > 0; }));
    for (int i = 0; i < 3; i++) {
      put(0, 10);
      ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
    }
    // Further turns give a repeated message the chance to appear before the output is counted.
    for (int i = 0; i < 20; i++) turn();
  });
  // 111 is ECONNREFUSED on Linux.
  EXPECT_EQ(count_of(out, "[KIV-00531] LOGHANDLER(0) server(http://127.0.0.1:" + std::to_string(port) +
                                      "/logs) is not ready. Discard some logs. Reconnect after 60 seconds. errno=111"),
            1u)
      << out;
  EXPECT_EQ(ovtest::read_file(thread_path(0)).size(), 40u) << "the file gets every record";
}

TEST_F(KivAlog, AHandlerThatStopsReadingDoesNotStopTheFile) {
  Capture stalled(false);
  add_handler(stalled.port, 0, 1, 1, 60);
  boot();
  accesslogfilefd_add(open_log(0), 0);
  size_t total = 0;
  ovtest::capture_stdout([&] {
    // Thirty records of 100000 bytes make 3 MB, far beyond the small receive buffer. Each round
    // must still reach idle slots within the ten-second wait.
    for (int i = 0; i < 30; i++) {
      total += put(0, 100000).size();
      ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
    }
  });
  EXPECT_EQ(ovtest::read_file(thread_path(0)).size(), total);
}

TEST_F(KivAlog, ATlsHandlerGetsNothingAndTheSkipIsLoggedOnce) {
  Capture cap;
  add_handler(cap.port, 0, 2);
  std::string out = ovtest::capture_stdout([&] {
    // Started inside the capture, so a message printed during the start is counted too.
    boot();
    accesslogfilefd_add(open_log(0), 0);
    for (int i = 0; i < 3; i++) {
      put(0, 10);
      ASSERT_TRUE(loop_until([&] { return slots_idle(); }));
    }
    for (int i = 0; i < 10; i++) turn();
  });
  EXPECT_TRUE(cap.conns().empty()) << "no connection, so no record in the clear";
  // The searched text stops before the port, as the scheme and the handler number are enough to
  // recognise the message.
  EXPECT_EQ(count_of(out, "[KIV-00534] LOGHANDLER(0) server(https://127.0.0.1:"), 1u) << out;
}

}  // namespace
