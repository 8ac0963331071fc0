// The session body's shared pieces: the id text the cookie carries, the record size, and the
// check a receiver makes before reading a body another process sent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ovsession.h"

namespace {

// Checks the id text, the record size and the body check against tables of worked values. For the
// body check, message() lays out a well-formed message, and each row then alters one thing in a
// fresh copy before ov_session_check() judges it.
TEST(OvSession, IdText) {
  struct row {
    // The first number holds the domain from bit 22, the node in the 14 bits below and a final
    // byte. The text is four digits of node, three of that byte and ten of the last field: 0001
    // 002 0000000042.
    session_id_t id;
    int ret;
    const char *text;
  } rows[] = {
      {{(3 << 22) + (1 << 8) + 2, 4, 42}, 1, "00010020000000042"},  // the domain id is not in the text
      {{(7 << 8) + 99, -1, 123456789}, 1, "00070990123456789"},
      {{(9999 << 8) + 255, 0, -1}, 1, "99992554294967295"},        // the field is unsigned
      {{10000 << 8, 0, 1}, -1, ""},                                 // five node digits fit no reader
      {{-1, 0, 1}, -1, ""},
  };
  for (const row &r : rows) {
    char out[SESSION_ID_TEXT_LEN + 1] = "";
    EXPECT_EQ(ov_session_id_text(r.id, out), r.ret) << r.text;
    if (r.ret == 1) {
      EXPECT_STREQ(out, r.text);
    }
  }
}

TEST(OvSession, RecordSize) {
  struct row {
    // Eight bytes for the two lengths plus name and value, rounded up to a multiple of 8: 8 + 5 +
    // 4 = 17 becomes 24.
    int keylen, valuelen, size;
  } rows[] = {{2, 2, 16}, {1, 1, 16}, {4, 4, 16}, {5, 4, 24}, {8, 8, 24}, {2, 3001, 3016}};
  for (const row &r : rows)
    EXPECT_EQ(ov_session_rec_size(r.keylen, r.valuelen), r.size) << r.keylen << "+" << r.valuelen;
}

// A message of header, head and the given records (name, value); the caller edits it further.
std::vector<char> message(const std::vector<std::pair<std::string, std::string>> &recs) {
  std::vector<char> m(OVMSG_HDR_SIZE + SESSION_HEAD_SIZE, 0);
  for (const auto &[k, v] : recs) {
    // Both lengths include the terminating NUL.
    const int kl = static_cast<int>(k.size()) + 1, vl = static_cast<int>(v.size()) + 1;
    std::vector<char> rec(static_cast<size_t>(ov_session_rec_size(kl, vl)), 0);
    const session_elem_t e{kl, vl};
    std::memcpy(rec.data(), &e, sizeof e);
    std::memcpy(rec.data() + 8, k.c_str(), static_cast<size_t>(kl));
    std::memcpy(rec.data() + 8 + kl, v.c_str(), static_cast<size_t>(vl));
    m.insert(m.end(), rec.begin(), rec.end());
  }
  // Taken only after the last insert, which may move the vector's storage.
  auto *hp = reinterpret_cast<header_t *>(m.data());
  // The length covers session head and records but not the message header.
  hp->svci.len = static_cast<int>(m.size()) - OVMSG_HDR_SIZE;
  session_s *s = ov_session_of(hp);
  s->magic = SESSION_MAGIC;
  s->used = hp->svci.len;
  s->elem_count = static_cast<int>(recs.size());
  return m;
}

TEST(OvSession, CheckRefusesWhatCannotBeRead) {
  struct row {
    const char *what;
    void (*edit)(header_t *hp, std::vector<char> &m);
    int ret;
  } rows[] = {
      {"whole body with two records", [](header_t *, std::vector<char> &) {}, 1},
      {"40-byte body", [](header_t *hp, std::vector<char> &) { hp->svci.len = 40; }, -1},
      {"magic 7891", [](header_t *hp, std::vector<char> &) { ov_session_of(hp)->magic = 7891; }, -1},
      {"used below the head", [](header_t *hp, std::vector<char> &) { ov_session_of(hp)->used = 40; }, -1},
      {"used past the body", [](header_t *hp, std::vector<char> &) { ov_session_of(hp)->used += 8; }, -1},
      {"one record more than there are", [](header_t *hp, std::vector<char> &) { ov_session_of(hp)->elem_count = 3; }, -1},
      {"negative record count", [](header_t *hp, std::vector<char> &) { ov_session_of(hp)->elem_count = -1; }, -1},
      {"record length past the body",
       [](header_t *hp, std::vector<char> &) {
         // The name length stays valid, so the value length alone runs past the body.
         session_elem_t e{2, 1 << 20};
         std::memcpy(reinterpret_cast<char *>(hp + 1) + SESSION_HEAD_SIZE, &e, sizeof e);
       }, -1},
      {"name without its NUL",
       [](header_t *hp, std::vector<char> &) { reinterpret_cast<char *>(hp + 1)[SESSION_HEAD_SIZE + 8 + 1] = 'x'; }, -1},
      {"body longer than the buffer holds", [](header_t *hp, std::vector<char> &) { hp->svci.len += 1; }, -1},
      {"head only of a longer session (a touch)",
       [](header_t *hp, std::vector<char> &) { hp->svci.len = SESSION_HEAD_SIZE; }, 1},
  };
  for (const row &r : rows) {
    // The records take 16 and 24 bytes. The first name is "n", so its NUL is the byte at offset 9
    // of the record, the one a row overwrites.
    std::vector<char> m = message({{"n", "7"}, {"name", "value"}});
    // Fixed before the edit, so a row that raises the length by 1 claims one byte more than is
    // held. In the touch row used still gives the full size while only the head arrives, and that
    // is accepted.
    const int avail = static_cast<int>(m.size()) - OVMSG_HDR_SIZE;
    auto *hp = reinterpret_cast<header_t *>(m.data());
    r.edit(hp, m);
    EXPECT_EQ(ov_session_check(hp, avail), r.ret) << r.what;
  }
}

}  // namespace
