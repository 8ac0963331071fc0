#pragma once
// Keyword numbers of the 33 section kinds: one enumeration per kind, member i is row i of the
// kind's keyword table (`<prefix>_param_info`), the last member is the keyword count. The reader
// checks the row numbers at start, so a keyword is added by adding its row here and in the table
// at the same place. The kinds the run-time SET path names are numbered in ovcfg_keyword.h.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "cfl.h"
#include "ovcfg_keyword.h"  // the kinds the run-time SET path names
#include "ovcfg_admin_fields.h"
#include "ovcfg_apigw_fields.h"
#include "ovcfg_content_fields.h"
#include "ovcfg_disk_cache_fields.h"
#include "ovcfg_kiv_thread_fields.h"
#include "ovcfg_plugin_fields.h"
#include "ovcfgrec.h"
#include "ovcfg_status.h"  // redirect and error-document status codes
#include "ovcfg_loglevel_fields.h"
#include "ovcfg_precmd_fields.h"
#include "ovcfg_proxy_ssl_fields.h"
#include "ovcfg_rproxy_fields.h"
#include "ovcfg_rproxy_group_fields.h"
#include "ovcfg_server_fields.h"
#include "ovcfg_service_fields.h"
#include "ovcfg_ssl_fields.h"
#include "ovcfg_svrgroup_fields.h"
#include "ovcfg_tcpgw_fields.h"
#include "ovcfg_vhost_fields.h"

enum dir_tok_kind {
#define CFL_X_ENUM(kw, ...) DIR_##kw,
  OV_DIRECTORY_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  DIR_EOF  // 11
};
static_assert(DIR_EOF == 11);

enum alias_tok_kind {
#define CFL_X_ENUM(kw, ...) ALIAS_##kw,
  OV_ALIAS_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  ALIAS_EOF  // 6
};
static_assert(ALIAS_EOF == 6);

enum dirind_tok_kind {
#define CFL_X_ENUM(kw, ...) DIRIND_##kw,
  OV_DIRINDEX_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  DIRIND_EOF  // 8
};
static_assert(DIRIND_EOF == 8);

enum userlogformat_tok_kind {
#define CFL_X_ENUM(kw, ...) USERLOGFORMAT_##kw,
  OV_USERLOGFORMAT_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  USERLOGFORMAT_EOF  // 2
};
static_assert(USERLOGFORMAT_EOF == 2);

enum log_tok_kind {
#define CFL_X_ENUM(kw, ...) LOG_##kw,
  OV_LOGGING_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  LOG_EOF  // 10
};
static_assert(LOG_EOF == 10);

enum access_tok_kind {
#define CFL_X_ENUM(kw, ...) ACCESS_##kw,
  OV_ACCESS_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  ACCESS_EOF  // 8
};
static_assert(ACCESS_EOF == 8);

enum authent_tok_kind {
#define CFL_X_ENUM(kw, ...) AUTHENT_##kw,
  OV_AUTHENT_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  AUTHENT_EOF  // 5
};
static_assert(AUTHENT_EOF == 5);

enum ext_tok_kind {
#define CFL_X_ENUM(kw, ...) EXT_##kw,
  OV_EXT_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  EXT_EOF  // 19
};
static_assert(EXT_EOF == 19);

enum ssl_tok_kind {
#define CFL_X_ENUM(kw, ...) SSL_##kw,
  OV_SSL_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  SSL_EOF  // 21
};
static_assert(SSL_EOF == 21);

enum proxy_ssl_tok_kind {
#define CFL_X_ENUM(kw, ...) PROXY_SSL_##kw,
  OV_PROXY_SSL_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  PROXY_SSL_EOF  // 16
};
static_assert(PROXY_SSL_EOF == 16);

enum errdoc_tok_kind {
#define CFL_X_ENUM(kw, ...) ERRDOC_##kw,
  OV_ERRORDOCUMENT_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  ERRDOC_EOF  // 4
};
static_assert(ERRDOC_EOF == 4);

enum filter_tok_kind {
#define CFL_X_ENUM(kw, ...) FILTER_##kw,
  OV_FILTER_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  FILTER_EOF  // 3
};
static_assert(FILTER_EOF == 3);

enum expires_tok_kind {
#define CFL_X_ENUM(kw, ...) EXPIRES_##kw,
  OV_EXPIRES_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  EXPIRES_EOF  // 6
};
static_assert(EXPIRES_EOF == 6);

enum reverse_proxy_group_tok_kind {
#define CFL_X_ENUM(kw, ...) REVERSE_PROXY_GROUP_##kw,
  OV_REVERSE_PROXY_GROUP_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  REVERSE_PROXY_GROUP_EOF  // 22
};
static_assert(REVERSE_PROXY_GROUP_EOF == 22);

enum reverse_proxy_tok_kind {
#define CFL_X_ENUM(kw, ...) REVERSE_PROXY_##kw,
  OV_REVERSE_PROXY_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  REVERSE_PROXY_EOF  // 42
};
static_assert(REVERSE_PROXY_EOF == 42);

enum headers_tok_kind {
#define CFL_X_ENUM(kw, ...) HEADERS_##kw,
  OV_HEADERS_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  HEADERS_EOF  // 7
};
static_assert(HEADERS_EOF == 7);

enum preceding_command_tok_kind {
#define CFL_X_ENUM(kw, ...) PRECEDING_COMMAND_##kw,
  OV_PRECEDING_COMMAND_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  PRECEDING_COMMAND_EOF  // 3
};
static_assert(PRECEDING_COMMAND_EOF == 3);

enum kiv_thread_tok_kind {
#define CFL_X_ENUM(kw, ...) KIV_THREAD_##kw,
  OV_KIV_THREAD_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  KIV_THREAD_EOF  // 12
};
static_assert(KIV_THREAD_EOF == 12);

enum disk_cache_tok_kind {
#define CFL_X_ENUM(kw, ...) DISK_CACHE_##kw,
  OV_DISK_CACHE_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  DISK_CACHE_EOF  // 7
};
static_assert(DISK_CACHE_EOF == 7);

enum plugin_tok_kind {
#define CFL_X_ENUM(kw, ...) PLUGIN_##kw,
  OV_PLUGIN_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  PLUGIN_EOF  // 11
};
static_assert(PLUGIN_EOF == 11);

enum apigw_tok_kind {
#define CFL_X_ENUM(kw, ...) APIGW_##kw,
  OV_APIGW_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  APIGW_EOF  // 7
};
static_assert(APIGW_EOF == 7);

enum loghandler_tok_kind {
#define CFL_X_ENUM(kw, ...) LOGHANDLER_##kw,
  OV_LOGHANDLER_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  LOGHANDLER_EOF  // 7
};
static_assert(LOGHANDLER_EOF == 7);

enum ipgroup_tok_kind {
#define CFL_X_ENUM(kw, ...) IPGROUP_##kw,
  OV_IPGROUP_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  IPGROUP_EOF  // 2
};
static_assert(IPGROUP_EOF == 2);

enum admin_tok_kind {
#define CFL_X_ENUM(kw, ...) ADMIN_##kw,
  OV_ADMIN_FIELDS(CFL_X_ENUM)
#undef CFL_X_ENUM
  ADMIN_EOF  // 7
};
static_assert(ADMIN_EOF == 7);

// ---------------------------------------------------------------------------------------------
// Keyword rows with a generic store.

// The field `f` of record type `rec` for a row: KW_AT(node_config_s, timeout).
template <typename T>
constexpr kw_field kw_at(size_t off) {
  constexpr bool text = std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>;
  static_assert(text || std::is_same_v<T, int>, "generic stores write an int or a char array");
  return {static_cast<uint32_t>(off), static_cast<uint32_t>(sizeof(T)), text};
}
#define KW_AT(rec, f) kw_at<decltype(rec::f)>(offsetof(rec, f))

// The keyword row of one row of a section's field table (include/ovcfg_<kind>_fields.h); the
// table's F(member) names a field of the kind's parsed record, NOF none.
#define CFL_FIELD_ROW(kind, kw, type, must, width, store, field, code, hint, copy, report, def, meaning) \
  {kind##_##kw, #kw, VT_##type, must, width, KS_##store, field, code, hint, def, meaning},

// Row i is keyword i, the end row carries the count, and each generic row's field has the shape
// its store kind writes. Checked by a static_assert beside every table.
constexpr bool kw_rows_sound(const param_info_s *rows, int eof) {
  for (int i = 0; i < eof; i++) {
    const param_info_s &r = rows[i];
    if (r.token != i || r.type == VT_SPECIAL) return false;
    switch (r.store) {
      case KS_CODE:
      case KS_OBSOLETE: break;
      case KS_CODE64:
        if (r.type != VT_NUMBER) return false;
        break;
      case KS_TEXT:
      case KS_LOWER:
      case KS_PATH:
        if (!r.field.text) return false;
        break;
      case KS_LIST:
        if (!r.field.text || r.code == nullptr) return false;
        break;
      case KS_FLAG:
      case KS_NUMBER:
        if (r.field.text) return false;
        break;
      case KS_OWN_NONNEG:
      case KS_OWN_POSITIVE:
        if (r.field.text || r.hint == nullptr) return false;
        break;
      default:  // checked numbers
        if (r.field.text || r.code == nullptr) return false;
    }
  }
  return rows[eof].token == eof && rows[eof].type == VT_SPECIAL;
}

// Stores the keyword of `tok` by its row of `rows` (the kind's table, `eof` keywords). A KS_CODE
// row, or a number past the table, is an unknown parameter. 1 stored, -1 refused.
int kw_store(void *rec, const param_info_s *rows, int eof, const token_t *tok);

// ---------------------------------------------------------------------------------------------
// Keyword steps several kinds share (cfl_kw_shared.cpp). Each prints the keyword's message on a
// refusal and returns -1; 1 when the value was stored.

// Text into a field narrower than the keyword admits: a value that does not fit is refused
// (CFL-00620) instead of being cut.
int kw_store_text_max(char *field, size_t width, const token_t *tok, const char *keyword);
// Name (keyword 0) into a field narrower than the keyword admits, refused the same way.
int kw_store_name_max(char *field, size_t width, int *line, const token_t *tok, const char *keyword);
// List that must hold at least one item; the field keeps its old list when refused.
int kw_store_list_min1(char *field, size_t width, const token_t *tok);

// RR 0 (round robin), FA 1 (first available), exact upper case; -1 otherwise.
int kw_schedule_word(const char *text);
// SERVER, TCPGW and KIV_THREAD Schedule: CFL-00189.
int kw_schedule(int *field, const token_t *tok);
// SvrType of SVRGROUP, SERVER, URI and ALIAS: the looked-up type is stored first, so an unknown
// name leaves -1 (CFL-00169).
int kw_svrtype(int *field, const token_t *tok);
// Headers of every kind: List (CFL-00461) and the line for the binding messages.
int kw_headers(char *field, size_t width, int *headers_line, const token_t *tok);
// VhostName: repeatable Append list of width 4,096 (CFL-00442, CFL-00443).
int kw_vhostname(char *field, size_t width, const token_t *tok);
// Logging (CFL-00141), Filter (CFL-00142), Expires (CFL-00153), ErrorDocument (CFL-00140),
// DirIndex (CFL-00138): plain lists with the NODE messages.
int kw_list(char *field, size_t width, const token_t *tok, const char *code, const char *keyword);
// "host:port" into one address; CFL-00225 with its example line.
int kw_server_address(ov_sockaddr_t *addr, const token_t *tok);
// Pass-phrase source of SSL and PROXY_SSL (CFL-00250).
int kw_passphrase(char *field, size_t width, int *type, const token_t *tok);
// Counted compression entry of SERVER, REVERSE_PROXY and KIV_THREAD: repeatable in every case;
// `too_many` and `invalid` are the keyword's two messages (each with %d/%s and line=%d).
int kw_compression(svr_compression_config *entries, int *count, const token_t *tok, const char *too_many,
                   const char *invalid);
// Rewrite entries of REVERSE_PROXY_GROUP and REVERSE_PROXY.
int kw_rewrite_redirect(char (*entries)[256], int *count, const token_t *tok);
int kw_rewrite_html_url(char (*entries)[256], int *count, const token_t *tok);
int kw_html_url(char (*entries)[256], int *count, const token_t *tok);
int kw_rewrite_cookie_path(char *field, const token_t *tok);
// Dotted IPv4 address in network byte order (ProxyIpAddr, Ip); -1 refuses.
int kw_dotted_address(uint32_t *addr, const token_t *tok, const char *code, const char *keyword);
// Permission in 0600-0777 (IpcPerm, LogPerm), printed as written.
int kw_permission(int *field, const token_t *tok, const char *code, const char *keyword);
// Priority of SERVICE is separate; URI and EXT: 0 to 100 (CFL-00382, CFL-00383).
int kw_map_priority(int *field, const token_t *tok, const char *code, const char *kind);

// Value text of a token ("" when the reader gave none).
inline const char *kw_text(const token_t *tok) { return tok->str != nullptr ? tok->str : ""; }
// The value as the int the record stores (low 32 bits).
inline int kw_int(const token_t *tok) { return (int)(uint32_t)(uint64_t)tok->value; }
// Unsigned range test of the stored int: a negative value counts as a very large one.
inline bool kw_in_range_unsigned(const token_t *tok, unsigned lo, unsigned hi) {
  unsigned v = (unsigned)kw_int(tok);
  return v >= lo && v <= hi;
}
// Zero-filled text field: strlcpy of a value known to fit.
void kw_copy(char *field, size_t width, const char *text);

// Steps of NODE keywords that VHOST and other kinds share (cfl_kw_domain_node.cpp).
int kw_user(char *field, const token_t *tok);                                 // CFL-00103
int kw_group(char *field, const token_t *tok);                                // CFL-00105
int kw_admin(char *field, size_t width, const token_t *tok);                  // CFL-00107
int kw_docroot(char *field, size_t width, int *options, const token_t *tok);  // CFL-00108
int kw_method(int *field, const token_t *tok);                                // CFL-00110, start 15
int kw_ports(int *ports, const token_t *tok);                                 // CFL-00116
int kw_userdir(userdir_info_t *ud, const token_t *tok);                       // CFL-00167, repeatable
int kw_indexname(char *field, size_t width, const token_t *tok);              // CFL-00137
int kw_service_order(int *field, const token_t *tok);                         // CFL-00161
int kw_diskcache(char *field, size_t width, const token_t *tok);              // CFL-05041
int kw_nonneg(int *field, const token_t *tok, const char *code, const char *keyword, const char *note);
int kw_positive(int *field, const token_t *tok, const char *code, const char *keyword);
// Refused with the keyword's own message `fmt` (value %d, line %d) when `bad`; else 1.
int kw_own_message(bool bad, const char *fmt, const token_t *tok);
// Every element of an index array to -1 (none).
inline void kw_set_ind(int *arr, int n) {
  for (int i = 0; i < n; ++i) arr[i] = -1;
}
