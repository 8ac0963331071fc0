// Digest nonces under the node secret: made in one process, checked in another; forged, altered and
// expired nonces refused; the secret's segment private to the node's user and removed afterwards.

#include "ovnonce.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ovshm.h"

namespace {

constexpr time_t kT = 1593835520;

// A key of this test run only; the segment is removed whatever happens.
class NodeSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = static_cast<key_t>(0x4f560000 | (getpid() & 0xffff));
    ov_node_secret_remove(key_);
  }
  void TearDown() override {
    ov_node_secret_detach();
    ov_node_secret_remove(key_);
    EXPECT_LT(shmget(key_, 0, 0), 0) << "the test's segment is gone";
  }
  key_t key_{};
};

TEST_F(NodeSecret, SegmentIsPrivateAndReadOnlyForReaders) {
  ASSERT_EQ(ov_node_secret_create(key_), 1);
  int id = shmget(key_, 0, 0);
  ASSERT_GE(id, 0);
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600) << "only the node's user may read the secret";
  EXPECT_EQ(ds.shm_segsz, sizeof(ov_node_secret_t));
  ASSERT_EQ(ov_node_secret_attach(key_), 1);
  const ov_node_secret_t *s = ov_node_secret();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->magic, static_cast<uint32_t>(OV_NODE_SECRET_MAGIC));
  static const uint8_t zero[OV_NODE_SECRET_KEYLEN] = {};
  EXPECT_NE(std::memcmp(s->key, zero, sizeof zero), 0) << "the key is random bytes";

  // A second creation (a restarted node) replaces the secret: old nonces stop verifying.
  char nonce[OV_NONCE_LEN + 1];
  ASSERT_EQ(ov_nonce_make(s, kT, nonce), 1);
  ov_node_secret_detach();
  ASSERT_EQ(ov_node_secret_create(key_), 1);
  ASSERT_EQ(ov_node_secret_attach(key_), 1);
  EXPECT_EQ(ov_nonce_check(ov_node_secret(), nonce, kT, 60), -1);
}

TEST_F(NodeSecret, NonceMadeInOneProcessIsAcceptedInAnother) {
  ASSERT_EQ(ov_node_secret_create(key_), 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The issuing process: attaches the node secret and hands its nonce over.
    char nonce[OV_NONCE_LEN + 1] = "";
    if (ov_node_secret_attach(key_) == 1) ov_nonce_make(ov_node_secret(), kT, nonce);
    ssize_t n = write(fds[1], nonce, sizeof nonce);
    _exit(n == static_cast<ssize_t>(sizeof nonce) ? 0 : 1);
  }
  close(fds[1]);
  char nonce[OV_NONCE_LEN + 1] = "";
  ASSERT_EQ(read(fds[0], nonce, sizeof nonce), static_cast<ssize_t>(sizeof nonce));
  close(fds[0]);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ASSERT_EQ(std::strlen(nonce), static_cast<size_t>(OV_NONCE_LEN));

  ASSERT_EQ(ov_node_secret_attach(key_), 1);
  EXPECT_EQ(ov_nonce_check(ov_node_secret(), nonce, kT + 30, 300), 1) << "issued by a process of the node";
}

TEST_F(NodeSecret, ForgedAlteredAndExpiredNoncesAreRefused) {
  ASSERT_EQ(ov_node_secret_create(key_), 1);
  ASSERT_EQ(ov_node_secret_attach(key_), 1);
  const ov_node_secret_t *s = ov_node_secret();
  char nonce[OV_NONCE_LEN + 1];
  ASSERT_EQ(ov_nonce_make(s, kT, nonce), 1);
  for (int i = 0; i < OV_NONCE_LEN; ++i)
    ASSERT_TRUE((nonce[i] >= '0' && nonce[i] <= '9') || (nonce[i] >= 'a' && nonce[i] <= 'f')) << nonce;

  struct Row {
    const char *what;
    std::string nonce;
    time_t now;
    int max_age;
    int expect;
  } rows[] = {
      {"fresh", nonce, kT, 300, 1},
      {"at the age limit", nonce, kT + 300, 300, 1},
      {"expired", nonce, kT + 301, 300, -1},
      {"issued in the future", nonce, kT - 60, 300, -1},
      {"random 64 hex digits", std::string(64, 'a'), kT, 300, -1},
      {"the old 32-digit form", std::string(nonce).substr(0, 32), kT, 300, -1},
      {"upper-case digits", [&] {
         std::string u(nonce);
         for (char &c : u) c = static_cast<char>(toupper(c));
         return u;
       }(), kT, 300, -1},
      {"empty", "", kT, 300, -1},
  };
  for (const Row &r : rows)
    EXPECT_EQ(ov_nonce_check(s, r.nonce.c_str(), r.now, r.max_age), r.expect) << r.what;

  // Any single changed digit, in the time, the salt or the MAC, breaks the seal.
  for (int i = 0; i < OV_NONCE_LEN; ++i) {
    std::string altered(nonce);
    altered[static_cast<size_t>(i)] = altered[static_cast<size_t>(i)] == '0' ? '1' : '0';
    EXPECT_EQ(ov_nonce_check(s, altered.c_str(), kT, 300), -1) << "digit " << i << " altered";
  }
  // A later issue time written into a valid nonce (to stretch its life) is refused.
  char later[OV_NONCE_LEN + 1];
  ASSERT_EQ(ov_nonce_make(s, kT + 1000, later), 1);
  std::string spliced = std::string(later, 16) + std::string(nonce + 16);
  EXPECT_EQ(ov_nonce_check(s, spliced.c_str(), kT + 1000, 300), -1);
  EXPECT_EQ(ov_nonce_check(s, nullptr, kT, 300), -1);
}

TEST_F(NodeSecret, OpaqueIsConstantPerSecret) {
  ASSERT_EQ(ov_node_secret_create(key_), 1);
  ASSERT_EQ(ov_node_secret_attach(key_), 1);
  char a[OV_OPAQUE_LEN + 1], b[OV_OPAQUE_LEN + 1];
  ASSERT_EQ(ov_nonce_opaque(ov_node_secret(), a), 1);
  ASSERT_EQ(ov_nonce_opaque(ov_node_secret(), b), 1);
  EXPECT_STREQ(a, b);
  EXPECT_EQ(std::strlen(a), 32u);
  char nonce[OV_NONCE_LEN + 1];
  ASSERT_EQ(ov_nonce_make(ov_node_secret(), kT, nonce), 1);
  EXPECT_EQ(std::string(nonce).find(a), std::string::npos);
}

TEST(NonceWithoutNodeSecret, ProcessSecretStillSeals) {
  ov_node_secret_detach();
  const ov_node_secret_t *own = ov_node_secret();
  ASSERT_NE(own, nullptr);
  char nonce[OV_NONCE_LEN + 1];
  ASSERT_EQ(ov_nonce_make(own, kT, nonce), 1);
  EXPECT_EQ(ov_nonce_check(own, nonce, kT, 10), 1);
  ov_node_secret_t other{};
  other.magic = OV_NODE_SECRET_MAGIC;
  other.len = OV_NODE_SECRET_KEYLEN;
  EXPECT_EQ(ov_nonce_check(&other, nonce, kT, 10), -1) << "another secret does not verify it";
  EXPECT_EQ(ov_nonce_make(nullptr, kT, nonce), -1);
  EXPECT_EQ(ov_node_secret_attach(static_cast<key_t>(0x4f56ffff)), -1) << "no such segment";
}

// A nonce with the given issue time (the check of the seal is not this table's business).
std::string nonce_at(uint64_t issued, int salt) {
  char text[OV_NONCE_LEN + 1];
  std::snprintf(text, sizeof text, "%016llx%016x%032x", static_cast<unsigned long long>(issued), salt, 0);
  return text;
}

// Each use of a nonce must carry a count above the ones taken before: a captured request played
// again is refused, the client's next request is taken.
TEST(NonceCount, ACountThatDoesNotGrowIsRefused) {
  ov_nonce_count_reset();
  const std::string a = nonce_at(kT, 1), b = nonce_at(kT, 2), c = nonce_at(kT, 3);
  struct Step {
    const std::string *nonce;
    const char *nc;
    int expect;
  };
  const Step steps[] = {
      {&a, "00000001", 1},  {&a, "00000001", -1},  // the same request again
      {&a, "00000002", 1},  {&a, "00000001", -1},  // an older one
      {&a, "0000000A", 1},  {&a, "0000000a", -1},  // hex in either case
      {&b, "00000001", 1},                         // another nonce counts on its own
      {&a, "00000000", -1}, {&a, "1", -1},       {&a, "0000000g", -1}, {&a, "000000010", -1},
      {&c, "", 1},          {&c, "", -1},          // no count (no qop): the nonce serves once
  };
  for (const Step &st : steps)
    EXPECT_EQ(ov_nonce_count_take(st.nonce->c_str(), st.nc, kT + 1), st.expect) << *st.nonce << " nc " << st.nc;
  EXPECT_EQ(ov_nonce_count_take("short", "00000001", kT), -1);
  EXPECT_EQ(ov_nonce_count_take(nullptr, "00000001", kT), -1);
  ov_nonce_count_reset();
}

// A full table forgets its oldest nonce, and from then on refuses that one and every nonce issued
// no later, rather than taking their old counts again; nonces past their lifetime leave room.
TEST(NonceCount, AFullTableRefusesWhatItForgot) {
  ov_nonce_count_reset();
  const time_t now = kT + 1;
  for (int i = 0; i < OV_NONCE_SEEN_MAX; ++i)
    ASSERT_EQ(ov_nonce_count_take(nonce_at(kT, i).c_str(), "00000001", now), 1) << i;
  ASSERT_EQ(ov_nonce_count_take(nonce_at(kT + 1, 99999).c_str(), "00000001", now), 1) << "one more pushes one out";
  EXPECT_EQ(ov_nonce_count_take(nonce_at(kT, 0).c_str(), "00000001", now), -1) << "the forgotten nonce is not taken again";
  EXPECT_EQ(ov_nonce_count_take(nonce_at(kT, 77777).c_str(), "00000005", now), -1) << "nor one issued as early";
  EXPECT_EQ(ov_nonce_count_take(nonce_at(kT, 5).c_str(), "00000002", now), 1) << "a remembered one counts on";
  EXPECT_EQ(ov_nonce_count_take(nonce_at(kT + 1, 99999).c_str(), "00000001", now), -1) << "and still refuses replays";
  ov_nonce_count_reset();
  ASSERT_EQ(ov_nonce_count_take(nonce_at(kT, 1).c_str(), "00000001", kT), 1);
  EXPECT_EQ(ov_nonce_count_take(nonce_at(kT, 1).c_str(), "00000001", kT + OV_NONCE_LIFETIME + 1), 1)
      << "past its lifetime the row is gone (the seal check refuses such a nonce first)";
  ov_nonce_count_reset();
}

// The node's table, shared by every process: a count one process took is refused to another
// (a captured request played on a second handler), and a process that dies holding the table's
// lock does not lock the others out.
class NodeNonceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    void *m = mmap(nullptr, sizeof(ov_nonce_table_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    table_ = static_cast<ov_nonce_table_t *>(m);
    ASSERT_EQ(ov_nonce_table_init(table_), 1);
    _shms_nonce = table_;
  }
  void TearDown() override {
    _shms_nonce = nullptr;
    if (table_ != nullptr) munmap(table_, sizeof(ov_nonce_table_t));
  }
  // The result of fn in a child process (its exit status: 0 for 1, 1 for -1, 2 otherwise).
  template <typename Fn>
  static int in_child(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int r = fn();
      _exit(r == 1 ? 0 : r == -1 ? 1 : 2);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 0;
    return WEXITSTATUS(status) == 0 ? 1 : WEXITSTATUS(status) == 1 ? -1 : 0;
  }
  ov_nonce_table_t *table_ = nullptr;
};

TEST_F(NodeNonceTable, ACountTakenInOneProcessIsRefusedInAnother) {
  const std::string a = nonce_at(kT, 11);
  ASSERT_EQ(in_child([&a] { return ov_nonce_count_take(a.c_str(), "00000001", kT + 1); }), 1)
      << "the first use, in another process";
  EXPECT_EQ(ov_nonce_count_take(a.c_str(), "00000001", kT + 1), -1) << "the same response played here";
  EXPECT_EQ(in_child([&a] { return ov_nonce_count_take(a.c_str(), "00000001", kT + 1); }), -1)
      << "and in a third process";
  EXPECT_EQ(ov_nonce_count_take(a.c_str(), "00000002", kT + 1), 1) << "the client's next count";
  EXPECT_EQ(in_child([&a] { return ov_nonce_count_take(a.c_str(), "00000002", kT + 1); }), -1);
}

TEST_F(NodeNonceTable, AHolderThatDiedLeavesTheTableUsable) {
  const pid_t pid = fork();
  if (pid == 0) {
    pthread_mutex_lock(&table_->lock);
    _exit(0);  // dies holding the lock
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string a = nonce_at(kT, 12);
  EXPECT_EQ(ov_nonce_count_take(a.c_str(), "00000001", kT + 1), 1);
  EXPECT_EQ(ov_nonce_count_take(a.c_str(), "00000001", kT + 1), -1);
}

}  // namespace
