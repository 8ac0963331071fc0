#pragma once
// The configuration report: one section of the attached image (_shmc) as console text (the
// `config` command) or as a json-c tree (the same command of the web administration back end).
// Each section is written once, as a list of rows that name the console label and the JSON key
// side by side; an emitter turns the rows into either form.

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ovconfig.h"

// Text of a bit set; each returns its own static buffer, valid until its next call.
const char *get_method_names(int method);
const char *get_ssl_protocols(int protocols);
const char *get_httpoptions(int options);

// The `config` row of the console: 1, or -1 (failed option parse, unknown logger or process).
int cmd_config(int argc, char **argv, const char *usage);

// The JSON document of a config command (argv[0] the command, argv[1] the option word, argv[2]
// an optional entry name): the envelope {"name", "data": {section key: ...}}, or an error object
// {"name", "error": {"code", "message"}}. Null for the options that print nothing. The caller
// releases the tree with json_object_put. *rc gets the command's result (1, or -1).
json_object *cfg_json_build(int argc, char **argv, int *rc);

// Row flags of the emitter.
enum : unsigned {
  CR_CON = 1u,     // shown on the console
  CR_JS = 2u,      // carried in the JSON
  CR_BOTH = 3u,
  CR_Q = 4u,       // console value in double quotes
  CR_CSET = 8u,    // console: only when set (text not empty, index valid)
  CR_JSET = 16u,   // JSON: only when set
  CR_SET = 24u,
  CR_EQ1 = 32u,    // flag: Y (true) only for the value 1
  CR_SKIPNEG = 64u,  // index list: negative slots are skipped, not the end
  CR_EQ1CON = 128u,  // flag: the console shows Y only for 1, the JSON is true for any non-zero value
};

// Sections whose names other records refer to by position.
enum cfg_ref {
  REF_SSL, REF_PROXY_SSL, REF_ACCESS, REF_AUTHENT, REF_LOG, REF_ERRDOC, REF_FILTER, REF_EXPIRES,
  REF_HEADERS, REF_DIRIND, REF_DISK_CACHE, REF_TCPGW, REF_LOGHANDLER, REF_SVR, REF_SVG,
};

// Name of entry i of a section, or null when i lies outside the section (so that a damaged image
// never makes the report read past an array).
const char *cfg_ref_name(cfg_ref ref, int i);

// One entry being written: console text (out) or a JSON object (obj), never both.
class cfg_emit {
 public:
  cfg_emit(std::string *out, json_object *obj) : out_(out), obj_(obj) {}
  bool con() const { return out_ != nullptr; }
  bool js() const { return obj_ != nullptr; }
  // Entries of the section printed before this one (the head line of SERVICE shows it).
  int seq = 0;

  // Console: the head line (no comma before it).
  void head(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Console: one field line "Key = value", the previous line closed by a comma.
  void field(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  // Console: a comment after the last field (",\t" or sep and the text); the next field line
  // then opens without a comma.
  void comment(const char *text, const char *sep = ",\t");
  // Console: a comment line of its own.
  void comment_line(const char *text);
  // JSON: sets key (replacing an earlier value in place).
  void jset(const char *key, json_object *value);

  // Rows. label is the console label, key the JSON key (null: console only).
  void num(const char *label, const char *key, int v, unsigned f = CR_BOTH);
  void num64(const char *label, const char *key, int32_t high, int32_t low, unsigned f = CR_BOTH);
  void text(const char *label, const char *key, const char *v, unsigned f = CR_BOTH);
  void flag(const char *label, const char *key, int v, unsigned f = CR_BOTH);
  // A name through an index; left out (both sides) when the index names no entry.
  void ref(const char *label, const char *key, cfg_ref r, int index, unsigned f = CR_BOTH);
  // A quoted name list through n indexes (ended by the first negative one unless CR_SKIPNEG);
  // CR_CSET / CR_JSET: only when the list has a name.
  void refs(const char *label, const char *key, cfg_ref r, const int32_t *ind, int n, unsigned f = CR_BOTH);
  // "Port" or "Listen" with the addresses while the port is above 0 (at most max).
  void listen(const char *port_label, const char *listen_label, const char *port_key, const char *listen_key,
              bool is_port, const ov_sockaddr_t *sa, int max);
  // A quoted address list while the port is above 0 (at most max); CR_CSET / CR_JSET: only when
  // it has one.
  void addrs(const char *label, const char *key, const ov_sockaddr_t *sa, int max, unsigned f = CR_BOTH);
  // One address, quoted; CR_CSET / CR_JSET: only when its port is above 0.
  void addr(const char *label, const char *key, const ov_sockaddr_t &sa, unsigned f = CR_BOTH);
  // allow/deny entries until the first unused one: " all" or " " and the subnet text, joined by ",".
  void allowdeny(const char *label, const char *key, const allowdeny_s *e, int max);

 private:
  std::string *out_;
  json_object *obj_;
  bool comma_ = false;
};

// A row of a section table: one setting, read at a byte offset of the entry's record. The
// sections whose settings are all plain values are written as such tables and one printer.
enum cfg_row_kind : uint8_t {
  RK_NUM,      // int32_t, %d
  RK_NUM64,    // two int32_t halves (high at off, low at off2), %lld; JSON: double
  RK_TEXT,     // char[n]
  RK_FLAG,     // int32_t, Y/N
  RK_REF,      // int32_t index into the section ref
  RK_REFS,     // int32_t[n] indexes into the section ref
  RK_ADDR,     // ov_sockaddr_t
  RK_SVRTYPE,  // int32_t server type, by name
};
struct cfg_row {
  cfg_row_kind kind;
  const char *label;  // console label (empty: JSON only)
  const char *key;    // JSON key (null: console only)
  unsigned flags;     // CR_*
  size_t off;
  size_t off2;        // RK_NUM64: the low half
  int n;              // RK_TEXT: width; RK_REFS: slots
  cfg_ref ref;
};
#define CFG_ROW(kind, T, m, label, key, flags) \
  cfg_row { kind, label, key, flags, offsetof(T, m), 0, 0, REF_SSL }
#define CFG_TEXT(T, m, label, key, flags) \
  cfg_row { RK_TEXT, label, key, flags, offsetof(T, m), 0, (int)sizeof(T::m), REF_SSL }
#define CFG_REF(T, m, label, key, ref, flags) \
  cfg_row { RK_REF, label, key, flags, offsetof(T, m), 0, 0, ref }
#define CFG_REFS(T, m, label, key, ref, flags) \
  cfg_row { RK_REFS, label, key, flags, offsetof(T, m), 0, (int)(sizeof(T::m) / sizeof(int32_t)), ref }
#define CFG_NUM64(T, high, low, label, key, flags) \
  cfg_row { RK_NUM64, label, key, flags, offsetof(T, high), offsetof(T, low), 0, REF_SSL }

// Writes the rows of one record.
void cfg_rows(cfg_emit &e, const void *rec, std::span<const cfg_row> rows);
