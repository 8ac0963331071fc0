#pragma once
// A reply head as a record: the status line, the fields in their order (each kept as the line
// HTTP/1 writes, with where its name ends and its value starts), and how the body is framed and
// where it comes from. Whoever makes a reply builds its head once; each protocol writes it in
// its own form: HTTP/1 the text (ov_reply_head::append_http1, the one writer of that text),
// HTTP/2 the header block encoded from the fields (no text is read back).
//
// A head that comes as text (a script server's output, an upstream's reply) is read into the
// same record by ov_reply_head_parse, the one reader of reply-head text: bounded in every
// length and count, and refusing what a client must never be sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ovmsg.h"

enum class ov_head_form : uint8_t;

class ov_reply_head {
 public:
  // Bounds of a head: its fields, one line, and the whole text (status line and field lines).
  static constexpr int kMaxFields = 256;
  static constexpr size_t kMaxLine = 16384;
  static constexpr size_t kMaxBytes = 65536;
  // Room made at once for fields: most replies have fewer, and a record kept for the next reply
  // of a stream should not hold room for the largest head.
  static constexpr int kCommonFields = 16;

  // How the body is framed: none (a head alone: HEAD, 204, 304), a length, chunked, or to the
  // connection's close.
  enum class body_kind : uint8_t { none, length, chunked, until_close };
  // Where the body comes from: the packet behind the head, a file, a script server, an upstream.
  enum class body_source : uint8_t { none, packet, file, script, upstream };

  ov_reply_head() {
    text_.reserve(512);
    f_.reserve(kCommonFields);
  }
  ov_reply_head(const ov_reply_head &o) { *this = o; }
  // Copies the fields in use only (the record is copied once per reply).
  ov_reply_head &operator=(const ov_reply_head &o);
  // Whether o holds what this record holds, so that assigning it would change nothing: the same
  // text, fields in use, status and body description (the room kept past the fields aside).
  bool same_as(const ov_reply_head &o) const;

  // Empties the record for the next head (its storage is kept).
  void clear();

  // The status line "proto status reason" (reason may be empty: the line then ends after the
  // code's space). false, the record unchanged, for a status outside 0..999 (a status that is
  // no three digits is written as it is; HTTP/2 refuses it), a protocol other than HTTP/1.0 or
  // HTTP/1.1, or a reason with a control byte. A status line replaces the one
  // set before; the fields stay.
  bool set_status(std::string_view proto, int status, std::string_view reason);
  // A status line as a back end wrote it, kept byte for byte, whose status the caller read
  // (a reader that checked the line: "HTTP/1.x", blanks, the digits, a reason). false, the
  // record unchanged, for CR, LF or NUL in it, a status outside 100..599, or no digits after
  // the protocol.
  bool set_status_line(std::string_view line, int status);
  int status() const { return status_; }
  // The digits of the status, or empty before set_status.
  std::string_view status_digits() const;
  std::string_view status_line() const;
  // The HTTP/1 text after the status line: the field lines and the empty line.
  std::string_view http1_fields() const { return http1_text().substr(status_len_ > 0 ? status_len_ + 2 : 0); }

  // A field "name: value". false, the record unchanged, when the name is not a token, the value
  // holds CR, LF or NUL, or a bound would be passed.
  bool add(std::string_view name, std::string_view value);
  // A field taken from a head whose text was checked as it was read (the name a token, the
  // value free of CR, LF and NUL, as add requires): only the bounds are checked, so that a
  // rebuilt upstream head does not scan every byte a second time. A caller with any other text
  // calls add.
  bool add_read(std::string_view name, std::string_view value);
  // A field as its line was written (without CR LF): the name, the colon and what follows as
  // it is. A line without a colon is kept as written for HTTP/1, which has always sent such
  // lines from operator configuration; such a head cannot be encoded for HTTP/2 (raw() tells).
  // false for CR, LF or NUL in it, or a bound passed.
  bool add_line(std::string_view line);
  // Lines "...\r\n" of a block (the operator's added fields), each as add_line. false as there;
  // the fields before the failing line stay.
  bool add_block(const char *text, size_t len);

  int count() const { return n_; }
  std::string_view name(int i) const;
  std::string_view value(int i) const;
  std::string_view line(int i) const;
  // Whether field i is a line without a colon.
  bool raw(int i) const { return f_[i].nlen == 0; }
  // The first field named name (ASCII case ignored) from index from on, or -1.
  int find(std::string_view name, int from = 0) const;
  // Removes field i; the others keep their order.
  void remove(int i);
  // Removes every field named name (ASCII case ignored): how many went.
  int remove_all(std::string_view name);
  // A field "name: value" before all the others, where the reply rules put what they add right
  // after the status line. false, the record unchanged, as for add.
  bool add_first(std::string_view name, std::string_view value);
  // Appends more to the value of field i (a line without a colon takes none). false, the record
  // unchanged, for CR, LF or NUL in more or a bound passed.
  bool extend(int i, std::string_view more);

  body_kind body = body_kind::none;
  body_source source = body_source::none;
  int64_t length = -1;  // the body's length when body is body_kind::length

  // The HTTP/1 text: the status line, the field lines, the empty line; a field's line lies in it
  // at line(i).data() - http1_text().data().
  std::string_view http1_text() const { return text_.empty() ? std::string_view("\r\n") : std::string_view(text_); }
  size_t http1_size() const { return http1_text().size(); }
  // Writes the HTTP/1 text at out; its size, or 0 when room is short.
  size_t write_http1(char *out, size_t room) const;
  // Appends the HTTP/1 text to a reply buffer (write_to_obuf). 1, or -1 when it could not grow
  // (the buffer freed and *hpp cleared).
  int append_http1(header_t **hpp) const;
  // The HTTP/1 text without its empty line, for a reply whose other lines are still written as
  // text behind it. 1 or -1 as append_http1.
  int append_http1_open(header_t **hpp) const;
  // Whether text (len bytes) is this head's HTTP/1 text exactly.
  bool is_http1_text(const char *text, size_t len) const;

 private:
  friend int ov_reply_head_parse(const char *text, size_t len, ov_head_form form, ov_reply_head *h, const char **why);
  struct field {
    uint32_t at;     // the line's start in text_
    uint32_t len;    // the line's length, CR LF not counted
    uint16_t nlen;   // the name's length, 0 for a line without a colon
    uint16_t vskip;  // from the line's start to the value's
  };
  bool put_line(std::string_view line, size_t nlen, size_t vskip);
  // Room for len bytes at offset at of the text, the fields from index i on moved past them.
  char *open_at(size_t at, size_t len, int i);
  // Writes "name: value" as field n_, the bounds checked (the bytes checked by the caller).
  bool put_name_value(std::string_view name, std::string_view value);
  // Records field i == n_ (the room grown when needed).
  void put_field(const field &f);
  // Room for a line of len bytes before the empty line that ends the text: where to write it.
  char *open_line(size_t len);
  // Puts the status line (head, then reason; len bytes in all) where the old one (old bytes with
  // its CR LF, 0 none) was.
  void place_status(size_t old, std::string_view head, std::string_view reason, size_t len);

  std::string text_;  // the status line and the field lines, each ended by CR LF
  std::vector<field> f_;  // f_[0, n_) in use; the rest is room kept by clear
  int n_ = 0;
  int status_ = 0;
  uint32_t status_len_ = 0;  // the status line's length without CR LF, 0 none
  uint8_t digits_ = 0;       // the status's digits
  uint16_t digits_at_ = 9;   // where they start in the status line
};

// The forms a reply head's text comes in: an upstream's, with a status line; a script
// server's, fields only, the status given by a Status field (200 without one, 302 when it has
// Location and no Status).
enum class ov_head_form : uint8_t { status_line, script };

// Reads the head at the start of text (len bytes) into *h (cleared first). The bytes the head
// takes up to and including its empty line; 0 when the text ends before the empty line and no
// bound is passed yet (more may come); -1 refused, with *why (if not null) naming the fault.
// Lines end in CR LF or LF; a lone CR, NUL, a control byte in a value, a folded line, a line
// without a colon or with space before it, an empty or non-token name, a second Status, a
// status outside 100..599, more than kMaxFields fields, a line over kMaxLine or a head over
// kMaxBytes are refused. A field keeps its line as written, less the spaces that end it; its value
// is taken without the spaces around it.
int ov_reply_head_parse(const char *text, size_t len, ov_head_form form, ov_reply_head *h, const char **why);

// What a reply head's fields say of its body's coding, as a compressor reads them: a
// Content-Encoding that is already gzip, a Transfer-Encoding that is gzip, chunked or another
// coding, a Content-Length (names and the values' starts compared without case).
struct ov_reply_coding {
  bool content_gzip = false;
  bool transfer_gzip = false;
  bool transfer_chunked = false;
  bool transfer_other = false;
  bool has_length = false;
};
ov_reply_coding ov_reply_head_coding(const ov_reply_head &h);
// The head of a reply whose body is compressed to gzip, into *out: in without its Content-Length
// fields (and without its chunked Transfer-Encoding when drop_chunked), then the fields that say
// the body is gzip. false when a bound of the record is passed.
bool ov_reply_head_gzipped(const ov_reply_head &in, ov_reply_head *out, bool drop_chunked);
