// Keyed string buffers: layout, ordered repeated keys, updates, file round trips and network order.

#include "skbuf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ovmem.h"
#include "ovshm.h"

namespace {

// Owns one buffer for the length of a test. b stays null when skbcreate refuses the size, hence
// the check before skbfree. Pass it by reference: an implicit copy would share the pointer and
// free it twice.
struct Skb {
  SKBUF *b;
  explicit Skb(int size = 4096) : b(skbcreate(size)) {}
  ~Skb() {
    if (b != nullptr) skbfree(b);
  }
};

// Asks for occurrence 0, 1, 2 and so on until skbgetnth returns null, so an absent key gives an
// empty vector. The lookups move the buffer's recent position, which affects a following skbget on
// the same buffer.
std::vector<std::string> values_of(SKBUF *b, const char *key) {
  std::vector<std::string> out;
  for (int i = 0;; ++i) {
    const char *v = skbgetnth(b, key, i);
    if (v == nullptr) break;
    out.emplace_back(v);
  }
  return out;
}

TEST(Skbuf, CreateLayoutAndCapacityLimits) {
  Skb s(100);
  ASSERT_NE(s.b, nullptr);
  const header_t *hp = skb_header(s.b);
  EXPECT_EQ(hp->magic, OV_MAGIC);
  EXPECT_EQ(hp->type, 7);
  EXPECT_EQ(hp->asize, 4096) << "small capacities are raised to 4,096";
  // An empty buffer already counts its 16-byte head, so used and svci.len both start at 16 and the
  // first record begins at offset 16.
  EXPECT_EQ(hp->svci.len, 16);
  EXPECT_EQ(s.b->magic, 8485);
  EXPECT_EQ(s.b->elem_count, 0);
  EXPECT_EQ(s.b->used, 16);
  EXPECT_EQ(s.b->recent, 0);
  EXPECT_EQ(skbget_asize(s.b), 4096);
  EXPECT_EQ(skbcreate(4194113), nullptr) << "above the largest capacity";
  // One byte less than the refused size, so the two calls pin the limit from both sides.
  SKBUF *big = skbcreate(4194112);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(skbget_asize(big), 4194112);
  skbfree(big);
}

TEST(Skbuf, RecordLayoutAndPadding) {
  Skb s;
  ASSERT_EQ(skbput(s.b, "a", "b"), 1);
  EXPECT_EQ(skbget_used(s.b), 28) << "key a, value b: a 12-byte record";
  EXPECT_EQ(skb_header(s.b)->svci.len, 28) << "svci.len follows used";
  // A record is two 4-byte lengths followed by the key and value texts. The lengths count the
  // terminating NUL, so "a" and "b" both give 2. With the head taking bytes 0 to 15, the lengths
  // sit at 16 and 20 and the text at 24.
  const char *raw = reinterpret_cast<const char *>(s.b);
  int32_t kl, vl;
  std::memcpy(&kl, raw + 16, 4);
  std::memcpy(&vl, raw + 20, 4);
  EXPECT_EQ(kl, 2);
  EXPECT_EQ(vl, 2);
  EXPECT_EQ(std::memcmp(raw + 24, "a\0b\0", 4), 0);

  // Expected sizes are 8 bytes of lengths plus both texts with their NULs, rounded up to 4. For
  // "key" and "value" that is 4 + 6 = 10, rounded to 12, plus 8 = 20. An empty value still stores
  // its NUL: 2 + 1 = 3, rounded to 4, plus 8 = 12.
  struct Row {
    const char *key, *value;
    int len;
  } rows[] = {
      {"ab", "c", 16}, {"key", "value", 20}, {"k", "", 12}, {"kk", "vv", 16},
  };
  for (const Row &r : rows) {
    const int before = skbget_used(s.b);
    ASSERT_EQ(skbput(s.b, r.key, r.value), 1);
    EXPECT_EQ(skbget_used(s.b) - before, r.len) << r.key << "=" << r.value;
    EXPECT_EQ(skbget_used(s.b) % 4, 0) << "records keep 4-byte alignment";
  }
  EXPECT_EQ(skbelemcount(s.b), 5);
}

TEST(Skbuf, FullBufferRefusesARecord) {
  Skb s;
  std::string v(4066, 'v');  // 8 + ((2 + 4067 + 3) & ~3) = 4080 bytes: exactly full
  ASSERT_EQ(skbput(s.b, "k", v.c_str()), 1);
  const int used = skbget_used(s.b);
  EXPECT_EQ(used, 4096);
  EXPECT_EQ(skbput(s.b, "k", "too much"), -1);
  EXPECT_EQ(skbget_used(s.b), used) << "a refused record changes nothing";
}

TEST(Skbuf, PutNthFillsGapsAndInserts) {
  Skb s;
  // Position 2 in an empty buffer first needs occurrences 0 and 1, which are created with empty
  // values.
  ASSERT_EQ(skbputnth(s.b, "k", "x", 2), 1);
  EXPECT_EQ(skbkeyoccur(s.b, "k"), 3);
  EXPECT_EQ(values_of(s.b, "k"), (std::vector<std::string>{"", "", "x"}));

  // The record of another key lies between the two "k" records, so this shows that positions count
  // occurrences of the given key and not records. Inserting at 2 into 0, 1, 2 puts "1.5" before
  // the "2".
  Skb t;
  ASSERT_EQ(skbput(t.b, "k", "1"), 1);
  ASSERT_EQ(skbput(t.b, "other", "o"), 1);
  ASSERT_EQ(skbput(t.b, "k", "2"), 1);
  ASSERT_EQ(skbputnth(t.b, "k", "0", 0), 1);
  EXPECT_EQ(values_of(t.b, "k"), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(skbputnth(t.b, "k", "1.5", 2), 1);
  EXPECT_EQ(values_of(t.b, "k"), (std::vector<std::string>{"0", "1", "1.5", "2"}));
  ASSERT_EQ(skbputnth(t.b, "k", "end", 4), 1) << "n equal to the count appends";
  EXPECT_EQ(values_of(t.b, "k"), (std::vector<std::string>{"0", "1", "1.5", "2", "end"}));
  EXPECT_STREQ(skbgetnth(t.b, "other", 0), "o");
  EXPECT_EQ(skbelemcount(t.b), 6);
  EXPECT_EQ(skbputnth(t.b, "k", "x", -1), -1);
}

TEST(Skbuf, GetWalksOccurrencesThenNull) {
  Skb s;
  skbput(s.b, "k", "one");
  skbput(s.b, "x", "other");
  skbput(s.b, "k", "two");
  skbput(s.b, "k", "three");
  // skbget keeps its place in the buffer itself, through recent, so repeated calls with one key
  // step through its occurrences. Any lookup in between can change what the next call returns.
  EXPECT_STREQ(skbget(s.b, "k"), "one");
  EXPECT_STREQ(skbget(s.b, "k"), "two");
  EXPECT_STREQ(skbget(s.b, "k"), "three");
  EXPECT_EQ(skbget(s.b, "k"), nullptr);
  EXPECT_EQ(skbget(s.b, "k"), nullptr) << "stays null while recent is unchanged";
  EXPECT_STREQ(skbget(s.b, "x"), "other") << "another key starts from the first record";
  EXPECT_STREQ(skbget(s.b, "k"), "one");
  EXPECT_STREQ(skbgetnth(s.b, "k", 1), "two");
  EXPECT_STREQ(skbget(s.b, "k"), "three") << "skbgetnth sets the position skbget continues from";
  EXPECT_EQ(skbget(s.b, "K"), nullptr) << "keys compare case-sensitively";
}

TEST(Skbuf, UpdateShorterLongerAndNoRoom) {
  Skb s;
  skbput(s.b, "a", "first");
  skbput(s.b, "k", "value");
  skbput(s.b, "z", "last");
  const int used = skbget_used(s.b);
  ASSERT_EQ(skbupdate(s.b, "k", "v", 0), 1);
  // The record shrinks from 8 + (2 + 6) = 16 bytes to 8 + (2 + 2) = 12, so used drops by 4 and the
  // "z" record has to move.
  EXPECT_EQ(skbget_used(s.b), used - 4);
  EXPECT_STREQ(skbgetnth(s.b, "z", 0), "last") << "following records moved back";
  ASSERT_EQ(skbupdate(s.b, "k", "a much longer value", 0), 1);
  EXPECT_STREQ(skbgetnth(s.b, "k", 0), "a much longer value");
  EXPECT_STREQ(skbgetnth(s.b, "z", 0), "last") << "following records moved forward";
  EXPECT_STREQ(skbgetnth(s.b, "a", 0), "first");
  EXPECT_EQ(skb_header(s.b)->svci.len, skbget_used(s.b));
  EXPECT_EQ(skbupdate(s.b, "k", "x", 1), -1) << "no second occurrence";

  const int before = skbget_used(s.b);
  std::vector<char> snapshot(reinterpret_cast<char *>(s.b), reinterpret_cast<char *>(s.b) + before);
  std::string huge(5000, 'h');
  EXPECT_EQ(skbupdate(s.b, "k", huge.c_str(), 0), -1);
  EXPECT_EQ(skbget_used(s.b), before);
  // The lookups above may have moved recent, which occupies bytes 12 to 15. It is cleared on both
  // sides so that the comparison covers just the records and the other head fields.
  s.b->recent = 0;
  snapshot[12] = snapshot[13] = snapshot[14] = snapshot[15] = 0;
  EXPECT_EQ(std::memcmp(snapshot.data(), s.b, static_cast<size_t>(before)), 0)
      << "an update that does not fit leaves the buffer unchanged";
}

TEST(Skbuf, DeleteAndDeleteAll) {
  Skb s;
  skbput(s.b, "k", "1");
  skbput(s.b, "x", "keep");
  skbput(s.b, "k", "2");
  skbput(s.b, "k", "3");
  ASSERT_EQ(skbdelete(s.b, "k", 1), 1);
  EXPECT_EQ(values_of(s.b, "k"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(skbdelete(s.b, "k", 5), -1);
  ASSERT_EQ(skbdelall(s.b, "k"), 1);
  EXPECT_EQ(skbkeyoccur(s.b, "k"), 0);
  EXPECT_EQ(skbelemcount(s.b), 1);
  // What remains is the head and the "x" record: lengths 2 and 5 give 8 + 8 = 16 bytes, so used is
  // 32.
  EXPECT_EQ(skbget_used(s.b), 16 + skb_rec_size(2, 5));
  EXPECT_STREQ(skbgetnth(s.b, "x", 0), "keep");
  // Removing every occurrence of a key that has none counts as success, unlike skbdelete, which
  // returns -1 for an occurrence that does not exist.
  EXPECT_EQ(skbdelall(s.b, "absent"), 1);
  EXPECT_EQ(s.b->recent, 0);
}

TEST(Skbuf, BadBuffersAndArguments) {
  Skb s;
  EXPECT_EQ(skbput(nullptr, "k", "v"), -1);
  EXPECT_EQ(skbput(s.b, nullptr, "v"), -1);
  EXPECT_EQ(skbput(s.b, "k", nullptr), -1);
  EXPECT_EQ(skbkeyoccur(nullptr, "k"), -1);
  EXPECT_EQ(skbelemcount(nullptr), -1);
  EXPECT_EQ(skbgetnth(s.b, "k", -1), nullptr);
  EXPECT_EQ(skbprint(nullptr, nullptr), -1);
  EXPECT_EQ(skbprint(s.b, nullptr), 1);

  // Two magics are tested in turn: the one in the buffer's head and the one in the message header
  // before it. Both are restored by the end, because the destructor of s still passes this buffer
  // to skbfree.
  s.b->magic = 1;
  EXPECT_EQ(skbput(s.b, "k", "v"), -1) << "a head with the wrong magic is refused";
  EXPECT_EQ(skbget_used(s.b), -1);
  s.b->magic = SKB_MAGIC;
  skb_header(s.b)->magic = 0;
  EXPECT_EQ(skbput(s.b, "k", "v"), -1) << "changing needs the message header";
  EXPECT_EQ(skbget_asize(s.b), -1);
  EXPECT_EQ(skbget_used(s.b), 16) << "reading needs only the head";
  EXPECT_EQ(is_data_buf_valid(s.b), -1);
  skb_header(s.b)->magic = OV_MAGIC;
  EXPECT_EQ(is_data_buf_valid(s.b), 1);
  EXPECT_EQ(is_data_buf_valid(nullptr), -1);
}

// Gives a test its own temporary directory. path_ is just a name at first, since skbwrite refuses
// a file that already exists.
class SkbufFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so this has to be a modifiable array.
    char tmpl[] = "/tmp/ovskbXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/buf";
  }
  void TearDown() override {
    // The file goes first, because rmdir removes only empty directories.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(SkbufFile, WriteThenReadRestoresEveryRecord) {
  Skb s;
  skbput(s.b, "Content-Type", "text/html");
  skbput(s.b, "note", "1");
  skbput(s.b, "note", "2");
  ASSERT_EQ(skbwrite(s.b, path_.c_str()), 1);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 96 + 4096) << "header and the whole capacity";
  EXPECT_EQ(skbwrite(s.b, path_.c_str()), -1) << "an existing file is not overwritten";

  Skb r(8192);
  // This record must vanish: reading replaces the contents instead of adding to them.
  skbput(r.b, "stale", "x");
  ASSERT_EQ(skbread(r.b, path_.c_str()), 1);
  EXPECT_EQ(values_of(r.b, "note"), (std::vector<std::string>{"1", "2"}));
  EXPECT_STREQ(skbgetnth(r.b, "Content-Type", 0), "text/html");
  EXPECT_EQ(skbkeyoccur(r.b, "stale"), 0);
  EXPECT_EQ(skb_header(r.b)->svci.len, skbget_used(r.b));
  EXPECT_EQ(skbget_used(r.b), skbget_used(s.b));
  EXPECT_EQ(skbget_asize(r.b), 8192) << "the reader keeps its own capacity";
  ASSERT_EQ(skbput(r.b, "more", "y"), 1);

  Skb small;
  // The saved buffer holds no records, yet its 8,192-byte capacity alone is enough for the
  // 4,096-byte reader to refuse it.
  SKBUF *big = skbcreate(8192);
  ASSERT_NE(big, nullptr);
  std::string other = dir_ + "/big";
  ASSERT_EQ(skbwrite(big, other.c_str()), 1);
  EXPECT_EQ(skbread(small.b, other.c_str()), -1) << "a larger saved buffer does not fit";
  skbfree(big);
  // TearDown knows only path_, so this second file has to be removed here or the directory would
  // stay behind.
  unlink(other.c_str());
  EXPECT_EQ(skbread(small.b, (dir_ + "/absent").c_str()), -1);
}

TEST(Skbuf, EntriesLeaveBreadcrumbs) {
  debug_info_t ring{};
  _shms_debug = &ring;
  Skb s;
  skbput(s.b, "k", "v");
  // Recording is switched off before ring goes out of scope, so the global does not keep pointing
  // at a dead local.
  _shms_debug = nullptr;
  int ours = 0;
  for (const auto &slot : ring.stack)
    if (((slot.line >> 8) & 0xff) == 81) ours++;
  EXPECT_GE(ours, 2) << "skbcreate and skbput record where the process was";
}

TEST(SkbufNetwork, RoundTripToNewMessageAndInPlace) {
  Skb s;
  skbput(s.b, "k", "1");
  skbput(s.b, "key2", "value two");
  skbput(s.b, "k", "3");
  // Makes recent nonzero, so that the conversion can be seen to clear it in the converted copy.
  skbgetnth(s.b, "k", 1);
  ASSERT_NE(s.b->recent, 0);
  const int used = skbget_used(s.b);
  std::vector<char> original(reinterpret_cast<char *>(s.b), reinterpret_cast<char *>(s.b) + used);

  int len = 0;
  // With no destination given, the result is a new message whose buffer follows the header. The
  // caller owns it and releases it with OVMEM_FREE.
  header_t *nhp = _hton_data_skb(nullptr, s.b, nullptr, &len);
  ASSERT_NE(nhp, nullptr);
  EXPECT_EQ(len, used);
  auto *net = reinterpret_cast<SKBUF *>(nhp + 1);
  const unsigned char *raw = reinterpret_cast<const unsigned char *>(net);
  EXPECT_EQ(raw[0], 0) << "magic 8485 = 0x2125 big-endian";
  EXPECT_EQ(raw[2], 0x21);
  EXPECT_EQ(raw[3], 0x25);
  EXPECT_EQ(raw[19], 2) << "first record's key length big-endian";
  EXPECT_EQ(net->recent, 0);

  Skb back;
  ASSERT_EQ(_ntoh_data_skb(nullptr, net, back.b), back.b);
  original[12] = original[13] = original[14] = original[15] = 0;  // recent comes back 0
  EXPECT_EQ(std::memcmp(original.data(), back.b, static_cast<size_t>(used)), 0) << "the round trip restores it";
  EXPECT_EQ(values_of(back.b, "k"), (std::vector<std::string>{"1", "3"}));
  OVMEM_FREE(nhp);

  // In place, there and back.
  ASSERT_EQ(_hton_data_skb(nullptr, s.b, s.b, &len), skb_header(s.b));
  // On a little-endian host the swapped magic no longer matches, so calls that check the head
  // refuse the buffer until it is converted back.
  EXPECT_NE(s.b->magic, SKB_MAGIC);
  ASSERT_EQ(_ntoh_data_skb(nullptr, s.b, s.b), s.b);
  EXPECT_EQ(std::memcmp(original.data(), s.b, static_cast<size_t>(used)), 0);
  EXPECT_STREQ(skbgetnth(s.b, "key2", 0), "value two");
}

}  // namespace
