// The reply head record, its HTTP/1 writer and the reader of reply-head text (ovreply_head.h).

#include "ovreply_head.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>

#include "ovreply.h"

namespace {

// Holds a reply head as finished HTTP/1 text in one string: an optional status line, the field
// lines, then an empty line. Beside it runs an index giving each field's offset, length, name
// length and value start, and an edit has to change text and index together. Setters check their
// input and the size limits before they touch an existing line, so a refused call leaves the lines
// as they were. The parser clears a head and fills it through the same setters, and the writers
// copy the string out without formatting it again. Names and values are handed out as views into
// that string, so they last only until the next change.
constexpr std::string_view kEnd = "\r\n";

// What a byte is to the reader of a head: a name's (token) byte, a blank, a control byte (CR,
// LF and NUL among them), or any other byte a value may hold.
enum : unsigned char { kOther = 0, kToken = 1, kBlank = 2, kControl = 3 };
// Built at compile time. Bytes from 0x80 up stay kOther, so a value may hold them but a name may
// not.
constexpr auto kByte = [] {
  std::array<unsigned char, 256> t{};
  for (int ch = 0; ch < 256; ++ch) {
    if (ch < 0x20 || ch == 0x7f) t[static_cast<size_t>(ch)] = kControl;
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) t[static_cast<size_t>(ch)] = kToken;
    for (const char *p = "!#$%&'*+-.^_`|~"; *p != '\0'; ++p)
      if (ch == *p) t[static_cast<size_t>(ch)] = kToken;
  }
  t[' '] = kBlank;
  // The loop has already marked HT as a control byte, so this must come after it; otherwise a tab
  // inside a value would be refused.
  t['\t'] = kBlank;
  return t;
}();

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char ch : s)
    if (kByte[ch] != kToken) return false;
  return true;
}

// A byte no line of a head may carry: CR, LF and NUL (anything else was sent as written).
bool breaks_line(std::string_view s) {
  for (unsigned char ch : s)
    if (ch == '\r' || ch == '\n' || ch == '\0') return true;
  return false;
}

// A control byte other than HT: what a value read from a back end may not hold.
bool control_in(std::string_view s) {
  for (unsigned char ch : s)
    if (kByte[ch] == kControl) return true;
  return false;
}

bool ows(char ch) { return ch == ' ' || ch == '\t'; }



// Folds ASCII letters only, so the result does not depend on the locale.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "DDD" or "DDD reason": the status (100..599) and the reason; false otherwise.
bool status_value(std::string_view v, int *status, std::string_view *reason) {
  // "404" and "404 Not Found" pass, while "2000" fails because its fourth byte is no blank. "200 "
  // passes with an empty reason.
  if (v.size() < 3 || (v.size() > 3 && v[3] != ' ')) return false;
  for (int i = 0; i < 3; ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  const int s = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
  if (s < 100 || s > 599) return false;
  *status = s;
  *reason = v.size() > 4 ? v.substr(4) : std::string_view{};
  return true;
}

}  // namespace

ov_reply_head &ov_reply_head::operator=(const ov_reply_head &o) {
  if (this == &o) return *this;
  text_ = o.text_;
  // f_ can hold more entries than are in use, left by clear() or remove(), so only the first n_
  // are copied.
  f_.assign(o.f_.begin(), o.f_.begin() + o.n_);
  n_ = o.n_;
  status_ = o.status_;
  status_len_ = o.status_len_;
  digits_ = o.digits_;
  digits_at_ = o.digits_at_;
  body = o.body;
  source = o.source;
  length = o.length;
  return *this;
}

bool ov_reply_head::same_as(const ov_reply_head &o) const {
  // The memcmp below would also compare padding bytes, whose content is unspecified, so field must
  // have none. Entries past n_ are stale and stay out of the comparison.
  static_assert(sizeof(field) == 12, "fields compare as bytes: no padding");
  return n_ == o.n_ && status_ == o.status_ && status_len_ == o.status_len_ && digits_ == o.digits_ &&
         digits_at_ == o.digits_at_ && body == o.body && source == o.source && length == o.length && text_ == o.text_ &&
         (n_ == 0 || std::memcmp(f_.data(), o.f_.data(), sizeof(field) * static_cast<size_t>(n_)) == 0);
}

// f_ keeps its old entries, and put_field() overwrites them as the head is filled again. That
// makes a reused head cheap, but n_ is the field count, not f_.size().
void ov_reply_head::clear() {
  text_.assign(kEnd);
  n_ = 0;
  status_ = 0;
  status_len_ = 0;
  digits_ = 0;
  digits_at_ = 9;
  body = body_kind::none;
  source = body_source::none;
  length = -1;
}

bool ov_reply_head::set_status(std::string_view proto, int status, std::string_view reason) {
  if (text_.empty()) text_.assign(kEnd);
  // The 13 is the longest part before the reason: 8 bytes of protocol, a blank, 3 digits and a
  // blank.
  if ((proto != "HTTP/1.1" && proto != "HTTP/1.0") || status < 0 || status > 999 || control_in(reason) ||
      reason.size() > kMaxLine - 13)
    return false;
  char line[16];
  std::memcpy(line, proto.data(), 8);
  line[8] = ' ';
  char *const digits = std::to_chars(line + 9, line + 12, status).ptr;
  *digits = ' ';
  // For 200 and "OK", head is 13 and len is 15, and digits_ becomes 3. The number is not padded,
  // so status 7 gives head 11 and one digit. The blank after the digits stays even when the reason
  // is empty.
  const auto head = static_cast<size_t>(digits + 1 - line);
  // The old line counts with its CR LF, or as 0 when there is none yet, so the limit is tested
  // against the size after the replacement.
  const size_t old = status_len_ > 0 ? status_len_ + 2 : 0;
  const size_t len = head + reason.size();
  if (text_.size() - old + len + 2 > kMaxBytes) return false;
  place_status(old, std::string_view(line, head), reason, len);
  status_ = status;
  status_len_ = static_cast<uint32_t>(len);
  digits_ = static_cast<uint8_t>(head - 10);
  digits_at_ = 9;
  return true;
}

// Stores the line as given. The caller's status is what gets recorded; it is not compared with the
// digits in the line.
bool ov_reply_head::set_status_line(std::string_view line, int status) {
  if (text_.empty()) text_.assign(kEnd);
  if (breaks_line(line) || status < 100 || status > 599 || line.size() < 9 || line.size() > kMaxLine) return false;
  // The search for the digits starts behind an 8-byte protocol and skips extra blanks: in
  // "HTTP/1.1  200 OK" at becomes 10 and end 13, so status_digits() still finds "200".
  size_t at = 8;
  while (at < line.size() && ows(line[at])) ++at;
  size_t end = at;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  if (end == at || end - at > 9) return false;
  const size_t old = status_len_ > 0 ? status_len_ + 2 : 0;
  if (text_.size() - old + line.size() + 2 > kMaxBytes) return false;
  place_status(old, line, {}, line.size());
  status_ = status;
  status_len_ = static_cast<uint32_t>(line.size());
  digits_ = static_cast<uint8_t>(end - at);
  digits_at_ = static_cast<uint16_t>(at);
  return true;
}

void ov_reply_head::place_status(size_t old, std::string_view head, std::string_view reason, size_t len) {
  // The new line takes the old one's place in the text, the fields after it moving as one.
  const size_t rest = text_.size() - old;
  // When the line grows, the string must be enlarged before the tail moves up; when it shrinks,
  // the tail must move down before the string is cut, or its last bytes would be lost. The ranges
  // can overlap, hence memmove.
  if (len + 2 > old) {
    text_.resize(len + 2 + rest);
    std::memmove(text_.data() + len + 2, text_.data() + old, rest);
  } else {
    std::memmove(text_.data() + len + 2, text_.data() + old, rest);
    text_.resize(len + 2 + rest);
  }
  char *w = text_.data();
  std::memcpy(w, head.data(), head.size());
  if (!reason.empty()) std::memcpy(w + head.size(), reason.data(), reason.size());
  w[len] = '\r';
  w[len + 1] = '\n';
  // Signed, because the new line may be shorter: replacing "HTTP/1.1 404 Not Found" (22 bytes)
  // with "HTTP/1.1 200 OK" (15) moves each field offset by -7.
  const auto shift = static_cast<int64_t>(len + 2) - static_cast<int64_t>(old);
  for (int i = 0; i < n_; ++i) f_[i].at = static_cast<uint32_t>(f_[i].at + shift);
}

std::string_view ov_reply_head::status_digits() const {
  return status_len_ > 0 ? std::string_view(text_).substr(digits_at_, digits_) : std::string_view{};
}

std::string_view ov_reply_head::status_line() const { return std::string_view(text_).substr(0, status_len_); }

inline char *ov_reply_head::open_line(size_t len) {
  // The text always ends with the empty line: the new line goes before it, in one resize.
  if (text_.empty()) text_.assign(kEnd);
  const size_t at = text_.size() - 2;
  // The 4 covers the new line's CR LF and the empty line, whose old 2 bytes are overwritten. The
  // caller must fill the len bytes at the returned pointer before the text is used. The resize may
  // move the string, so earlier views into it can dangle.
  text_.resize(at + len + 4);
  char *w = text_.data() + at;
  std::memcpy(w + len, "\r\n\r\n", 4);
  return w;
}

void ov_reply_head::put_field(const field &f) {
  // A slot left behind by clear() or remove() is used again before the vector grows.
  if (static_cast<size_t>(n_) < f_.size()) f_[n_] = f;
  else f_.push_back(f);
  ++n_;
}

// Keeps the line byte for byte. nlen is the length of the name, 0 for a line without one, and
// vskip is where the value starts within the line.
bool ov_reply_head::put_line(std::string_view line, size_t nlen, size_t vskip) {
  if (n_ == kMaxFields || line.size() > kMaxLine || text_.size() + line.size() + 2 > kMaxBytes) return false;
  char *w = open_line(line.size());
  std::memcpy(w, line.data(), line.size());
  put_field(field{static_cast<uint32_t>(w - text_.data()), static_cast<uint32_t>(line.size()), static_cast<uint16_t>(nlen),
                  static_cast<uint16_t>(vskip)});
  return true;
}

bool ov_reply_head::add(std::string_view name, std::string_view value) {
  if (!token(name) || breaks_line(value)) return false;
  return put_name_value(name, value);
}

bool ov_reply_head::add_read(std::string_view name, std::string_view value) {
  // The assert is gone in NDEBUG builds, so the caller must already have checked the name and the
  // value; add() is the variant that checks for itself.
  assert(token(name) && !breaks_line(value));
  return put_name_value(name, value);
}

bool ov_reply_head::put_name_value(std::string_view name, std::string_view value) {
  const size_t len = name.size() + 2 + value.size();
  if (n_ == kMaxFields || len > kMaxLine || text_.size() + len + 2 > kMaxBytes) return false;
  char *w = open_line(len);
  std::memcpy(w, name.data(), name.size());
  w[name.size()] = ':';
  w[name.size() + 1] = ' ';
  if (!value.empty()) std::memcpy(w + name.size() + 2, value.data(), value.size());
  put_field(field{static_cast<uint32_t>(w - text_.data()), static_cast<uint32_t>(len), static_cast<uint16_t>(name.size()),
                  static_cast<uint16_t>(name.size() + 2)});
  return true;
}

bool ov_reply_head::add_line(std::string_view line) {
  if (breaks_line(line)) return false;
  const size_t colon = line.find(':');
  // A line with no colon, or with nothing before it, is still sent but has no name: find() passes
  // over it and value() gives an empty view.
  if (colon == std::string_view::npos || colon == 0) return put_line(line, 0, 0);
  size_t v = colon + 1;
  while (v < line.size() && ows(line[v])) ++v;
  return put_line(line, colon, v);
}

bool ov_reply_head::add_block(const char *text, size_t len) {
  std::string_view rest(text, len);
  while (!rest.empty()) {
    const size_t eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    // A refused line ends the loop, but the lines added before it stay in the head.
    if (!add_line(line)) return false;
    // The last line need not end in CR LF. If it does, rest is empty and the loop ends without
    // adding an empty line.
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  return true;
}

std::string_view ov_reply_head::line(int i) const { return std::string_view(text_).substr(f_[i].at, f_[i].len); }

std::string_view ov_reply_head::name(int i) const { return line(i).substr(0, f_[i].nlen); }

std::string_view ov_reply_head::value(int i) const { return f_[i].nlen == 0 ? std::string_view{} : line(i).substr(f_[i].vskip); }

int ov_reply_head::find(std::string_view wanted, int from) const {
  for (int i = from < 0 ? 0 : from; i < n_; ++i)
    if (f_[i].nlen != 0 && same_name(name(i), wanted)) return i;
  return -1;
}

void ov_reply_head::remove(int i) {
  if (i < 0 || i >= n_) return;
  // The 2 is the line's CR LF, which goes with it; the offsets of the later fields drop by the
  // same amount.
  const uint32_t gone = f_[i].len + 2;
  text_.erase(f_[i].at, gone);
  for (int j = i + 1; j < n_; ++j) {
    f_[j - 1] = f_[j];
    f_[j - 1].at -= gone;
  }
  --n_;
}

int ov_reply_head::remove_all(std::string_view name) {
  int gone = 0;
  // remove() slides the next field into slot i, so the search resumes at i; starting at i + 1
  // would miss the second of two adjacent matches.
  for (int i = find(name); i >= 0; i = find(name, i)) {
    remove(i);
    ++gone;
  }
  return gone;
}

// Opens a gap of len bytes and moves the offsets of fields i and later. The caller passes the
// first field that lies behind the gap and then fills it.
char *ov_reply_head::open_at(size_t at, size_t len, int i) {
  text_.insert(at, len, ' ');
  for (int j = i; j < n_; ++j) f_[j].at = static_cast<uint32_t>(f_[j].at + len);
  return text_.data() + at;
}

bool ov_reply_head::add_first(std::string_view name, std::string_view value) {
  if (!token(name) || breaks_line(value)) return false;
  const size_t len = name.size() + 2 + value.size();
  if (n_ == kMaxFields || len > kMaxLine || text_.size() + len + 2 > kMaxBytes) return false;
  if (text_.empty()) text_.assign(kEnd);
  const size_t at = status_len_ > 0 ? status_len_ + 2 : 0;
  // The offsets are moved while the index still has its old order and count; the new entry comes
  // afterwards.
  char *w = open_at(at, len + 2, 0);
  std::memcpy(w, name.data(), name.size());
  std::memcpy(w + name.size(), ": ", 2);
  if (!value.empty()) std::memcpy(w + name.size() + 2, value.data(), value.size());
  std::memcpy(w + len, kEnd.data(), 2);
  // The blank entry only makes room. With two fields before, n_ is now 3, entries 0 and 1 move to
  // 1 and 2, and slot 0 is free for the new field.
  put_field(field{});
  std::move_backward(f_.begin(), f_.begin() + n_ - 1, f_.begin() + n_);
  f_[0] = field{static_cast<uint32_t>(at), static_cast<uint32_t>(len), static_cast<uint16_t>(name.size()),
                static_cast<uint16_t>(name.size() + 2)};
  return true;
}

bool ov_reply_head::extend(int i, std::string_view more) {
  if (i < 0 || i >= n_ || f_[i].nlen == 0 || breaks_line(more)) return false;
  if (f_[i].len + more.size() > kMaxLine || text_.size() + more.size() > kMaxBytes) return false;
  if (more.empty()) return true;
  // The gap opens at the end of line i, before its CR LF. Passing i + 1 leaves this field's own
  // offset alone, as only its length grows.
  char *w = open_at(f_[i].at + f_[i].len, more.size(), i + 1);
  std::memcpy(w, more.data(), more.size());
  f_[i].len = static_cast<uint32_t>(f_[i].len + more.size());
  return true;
}

size_t ov_reply_head::write_http1(char *out, size_t room) const {
  const std::string_view t = text_.empty() ? kEnd : std::string_view(text_);
  // 0 means the head did not fit and nothing was written; a written head has at least the 2 bytes
  // of the empty line.
  if (room < t.size()) return 0;
  std::memcpy(out, t.data(), t.size());
  return t.size();
}

int ov_reply_head::append_http1(header_t **hpp) const {
  const std::string_view t = text_.empty() ? kEnd : std::string_view(text_);
  return write_to_obuf(t.data(), static_cast<int>(t.size()), hpp) < 0 ? -1 : 1;
}

int ov_reply_head::append_http1_open(header_t **hpp) const {
  // Leaves out the empty line so that the caller can append further field lines, and the caller
  // then has to end the head. A head holding nothing but the empty line adds nothing and counts as
  // success.
  if (text_.size() <= 2) return 1;
  return write_to_obuf(text_.data(), static_cast<int>(text_.size() - 2), hpp) < 0 ? -1 : 1;
}

bool ov_reply_head::is_http1_text(const char *text, size_t len) const {
  const std::string_view t = text_.empty() ? kEnd : std::string_view(text_);
  return len == t.size() && std::memcmp(text, t.data(), len) == 0;
}

// Returns the bytes used up to and including the empty line, 0 when the text ends before that
// line, or -1 with the fault in *why. Each call clears h and starts over, so after a 0 the caller
// passes the whole text again with more behind it. After 0 or -1, h may be partly filled.
int ov_reply_head_parse(const char *text, size_t len, ov_head_form form, ov_reply_head *h, const char **why) {
  auto refuse = [why](const char *fault) {
    if (why != nullptr) *why = fault;
    return -1;
  };
  h->clear();
  bool have_status = false;
  bool location = false;
  bool first = true;
  size_t at = 0;
  for (;;) {
    // The line's LF is looked for only as far as a line may reach.
    const size_t window = std::min(len - at, ov_reply_head::kMaxLine + 2);
    const auto *lf = static_cast<const char *>(std::memchr(text + at, '\n', window));
    if (lf == nullptr) {
      // kMaxLine + 2 bytes without an LF cannot become a line within the limit even if the last
      // one is a CR, so waiting for more text is pointless.
      if (len - at > ov_reply_head::kMaxLine + 1) return refuse("a line over the length limit");
      if (len >= ov_reply_head::kMaxBytes) return refuse("a head over the size limit");
      return 0;
    }
    const auto end = static_cast<size_t>(lf - text);
    if (end + 1 > ov_reply_head::kMaxBytes) return refuse("a head over the size limit");
    size_t l = end - at;
    // A bare LF also ends a line; put_line() stores the line with CR LF either way.
    if (l > 0 && text[end - 1] == '\r') --l;
    // Still needed after the window check: with a bare LF, a line of kMaxLine + 1 bytes fits the
    // window.
    if (l > ov_reply_head::kMaxLine) return refuse("a line over the length limit");
    const std::string_view line(text + at, l);
    at = end + 1;
    if (first && form == ov_head_form::status_line) {
      first = false;
      // 12 is the length of "HTTP/1.1 200", the shortest status line accepted.
      if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') || line[8] != ' ')
        return refuse("no status line");
      int status = 0;
      std::string_view reason;
      if (!status_value(line.substr(9), &status, &reason) || control_in(reason)) return refuse("a bad status line");
      if (!h->set_status(line.substr(0, 8), status, reason)) return refuse("a bad status line");
      have_status = true;
      continue;
    }
    first = false;
    if (line.empty()) break;
    if (ows(line[0])) return refuse("a folded line");
    // One pass over the line: the name's bytes up to the colon, the value's checked as they come.
    size_t colon = 0;
    while (colon < line.size() && kByte[static_cast<unsigned char>(line[colon])] == kToken) ++colon;
    if (colon == line.size()) return refuse("a line without a colon");
    if (line[colon] != ':') return refuse("a bad field name");
    if (colon == 0) return refuse("a bad field name");
    const std::string_view name = line.substr(0, colon);
    size_t v = colon + 1;
    while (v < line.size() && ows(line[v])) ++v;
    size_t e = v;
    // e ends up behind the last byte that is no blank, so trailing blanks fall away while inner
    // ones stay: "X: a b  " gives v 3, e 6 and the value "a b". A value of blanks alone leaves e
    // at v and is empty.
    for (size_t k = v; k < line.size(); ++k) {
      const unsigned char kind = kByte[static_cast<unsigned char>(line[k])];
      if (kind == kControl) return refuse("a control byte in a value");
      if (kind != kBlank) e = k + 1;
    }
    const std::string_view value = line.substr(v, e - v);
    // In a script's head, Status is no field to pass on: it becomes the status line and is not
    // stored among the fields.
    if (form == ov_head_form::script && same_name(name, "Status")) {
      if (have_status) return refuse("a second Status");
      int status = 0;
      std::string_view reason;
      if (!status_value(value, &status, &reason) || !h->set_status("HTTP/1.1", status, reason)) return refuse("a bad Status");
      have_status = true;
      continue;
    }
    if (same_name(name, "Location")) location = true;
    // Checked here so that a refusal by put_line() below can only mean the size limit, the line
    // length having been tested above.
    if (h->count() == ov_reply_head::kMaxFields) return refuse("too many fields");
    if (!h->put_line(line.substr(0, e), colon, v)) return refuse("a head over the size limit");
  }
  if (!have_status) {
    // Without a status, a Location field makes the reply a redirect with 302; otherwise it is 200.
    // A head in the status_line form has its status by now.
    const bool found = location;
    if (!h->set_status("HTTP/1.1", found ? 302 : 200, found ? "Found" : "OK")) return refuse("a bad Status");
  }
  // at is just past the empty line, so whatever follows the head starts at text + at.
  return static_cast<int>(at);
}

namespace {
// Only the start is compared, ignoring case, so "GZIP, chunked" begins with "gzip".
bool value_begins(std::string_view value, std::string_view prefix) {
  return value.size() >= prefix.size() && same_name(value.substr(0, prefix.size()), prefix);
}
}  // namespace

ov_reply_coding ov_reply_head_coding(const ov_reply_head &h) {
  ov_reply_coding c;
  for (int i = 0; i < h.count(); ++i) {
    const std::string_view name = h.name(i), value = h.value(i);
    if (same_name(name, "Content-Encoding")) {
      if (value_begins(value, "gzip")) c.content_gzip = true;
    } else if (same_name(name, "Transfer-Encoding")) {
      // One flag per field, by its first coding: "gzip, chunked" sets transfer_gzip and not
      // transfer_chunked. Repeated fields add their flags together.
      if (value_begins(value, "gzip")) c.transfer_gzip = true;
      else if (value_begins(value, "chunked")) c.transfer_chunked = true;
      else c.transfer_other = true;
    } else if (same_name(name, "Content-Length")) {
      c.has_length = true;
    }
  }
  return c;
}

bool ov_reply_head_gzipped(const ov_reply_head &in, ov_reply_head *out, bool drop_chunked) {
  *out = in;
  // Runs from the last field to the first, because remove() shifts only later fields, which have
  // been looked at already. Content-Length goes because it counts the body before compression.
  for (int i = out->count() - 1; i >= 0; --i) {
    const std::string_view name = out->name(i);
    if (same_name(name, "Content-Length") ||
        (drop_chunked && same_name(name, "Transfer-Encoding") && value_begins(out->value(i), "chunked")))
      out->remove(i);
  }
  // Vary tells a cache between us and the client that this body is not for every client.
  return out->add("Content-Encoding", "gzip") && out->add("Vary", "Accept-Encoding");
}
