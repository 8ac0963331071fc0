// The keyword reference and the rows it reads: a documented default is the one the compiler
// starts an entry with, and every keyword of every kind is listed under its kind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cfl_kw.h"
#include "cfl_refdoc.h"
#include "ovalog.h"
#include "test_cfl_parse_util.h"

namespace {

// The text of the reference between the heading of kind `sec` and the next heading.
std::string kind_text(const std::string &doc, int sec) {
  const std::string head = "\n## " + std::string(section[sec].name) + "\n";
  const size_t at = doc.find(head);
  if (at == std::string::npos) return "";
  const size_t end = doc.find("\n## ", at + head.size());
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(CflRefdoc, DocumentedDefaultsAreTheOnesTheCompilerStartsWith) {
  // NODE defaults the checks after reading apply (the record holds "unset" until then).
  const std::set<std::string> after_reading = {
      "TimeOutStatus",        "DOSBlockTableSize",      "DOSBlockPageCount",
      "DOSBlockPageInterval", "DOSBlockSiteCount",      "DOSBlockSiteInterval", "DOSBlockPeriod",
  };
  int checked = 0;
  for (int k = 0; k < SEC_EOF; k++) {
    std::vector<char> rec((size_t)section_size[k], 0);
    cur_section = k;
    ASSERT_EQ(section[k].init(rec.data()), 1) << section[k].name;
    for (int i = 0; i < section[k].eof; i++) {
      const param_info_s &r = section[k].param[i];
      if (r.def == nullptr || r.field.size == 0 || r.store == KS_LIST) continue;
      const std::string documented = r.def;
      if (documented.starts_with("(") || (k == SEC_NODE && after_reading.count(r.name))) continue;
      EXPECT_EQ(cfl_default_text(r, rec.data()), documented) << section[k].name << " " << r.name;
      checked++;
    }
  }
  EXPECT_GE(checked, 151) << "the generically stored keywords and the CODE rows that name their field are checked "
                             "here";
}

TEST(CflRefdoc, EveryKeywordOfEveryKindIsListedUnderItsKind) {
  const std::string doc = cfl_reference_markdown();
  for (int k = 0; k < SEC_EOF; k++) {
    const std::string text = kind_text(doc, k);
    ASSERT_FALSE(text.empty()) << "no heading for " << section[k].name;
    for (int i = 0; i < section[k].eof; i++)
      EXPECT_NE(text.find("| `" + std::string(section[k].param[i].name) + "` |"), std::string::npos)
          << section[k].name << " " << section[k].param[i].name;
  }
}

TEST(CflRefdoc, RowsCarryTheirMeaningAndDefault) {
  const std::string doc = cfl_reference_markdown();
  struct row {
    int sec;
    const char *line;
  };
  const row rows[] = {
      {SEC_NODE, "| `ReusePortFlag` | Y or N | Y, YES, N, NO | `N` | Y gives every handler its own listening socket so the "
       "kernel spreads connections. |"},
      {SEC_NODE, "| `ShmKey` | number | required |  | Key of the shared memory segment holding the running configuration, "
       "32768 to 262143. |"},
      {SEC_NODE, "| `KeepAliveTimeout` | number | 1 or more | `60` | Seconds an idle kept-alive connection stays open. |"},
      {SEC_NODE, "| `DocRoot` | \"text\" | at most 255 characters |  | Directory the site's documents are served from. |"},
      {SEC_KIV_THREAD, "| `WorkerThreads` | number | required | `8` | Threads per handler that run request work "
                       "beside its event loop. |"},
      {SEC_KIV_THREAD, "| `AccessLogThread` | Y or N | Y, YES, N, NO | `Y` | Y writes access log lines from a thread "
                       "of their own. |"},
      {SEC_ADMIN, "| `AllowIp` | \"text\" | at most 8959 characters |  | Addresses or subnets allowed to connect; set "
                  "it, and keep the port private. |"},
      {SEC_REVERSE_PROXY_GROUP, "| `FailbackCheckTime` | number |  | `60` | Seconds before a member taken out after "
                                "a failed request is tried again"},
      {SEC_SSL, "| `CertificateChainFile` | \"text\" | at most 255 characters |  | Intermediate certificates sent after "
                "the server's; without it clients get the leaf only. |"},
  };
  for (const row &r : rows) EXPECT_NE(kind_text(doc, r.sec).find(r.line), std::string::npos) << r.line;
}

// An entry that sets nothing must hold what an entry that writes the documented default holds:
// the reference then tells an operator what a running node does without the keyword. Each
// documented default is handed to the keyword's own store on a fresh entry, which must accept it
// and leave the entry byte for byte as the untouched one. Defaults in brackets say what decides
// (the host name, other counts) rather than a value one could write.
TEST(CflRefdoc, WritingTheDocumentedDefaultChangesNothing) {
  cfltest::start_reader();
  // Defaults the entry holds as "unset" and the checks after reading, the image writer or the
  // code that uses the field turn into the documented value.
  const std::set<std::string> applied_later = {
      "*NODE TimeOutStatus",         // 500 where it is used
      "*NODE ServiceOrder",          // uri,ext after reading
      "*NODE DefaultCharset",        // the Off marker after reading
      "*NODE DOSBlockTableSize",     "*NODE DOSBlockPageCount", "*NODE DOSBlockPageInterval",
      "*NODE DOSBlockSiteCount",     "*NODE DOSBlockSiteInterval", "*NODE DOSBlockPeriod",
      "*URI RedirectStatus",         // 302 after reading, for an entry with Redirect
      "*URI Match",                  // prefix in the image
      "*EXT Match",                  // exact in the image
      "*DIRINDEX DefaultIcon",       // unknown.gif where the listing is written
  };
  // Written, the value is stored as the service table size it asks for; the default is that size.
  const std::set<std::string> stored_converted = {"*DOMAIN MaxSvc"};
  int checked = 0;
  for (int k = 0; k < SEC_EOF; k++) {
    const size_t size = (size_t)section_size[k];
    for (int i = 0; i < section[k].eof; i++) {
      const param_info_s &r = section[k].param[i];
      const std::string where = std::string(section[k].name) + " " + r.name;
      if (r.def == nullptr || r.def[0] == '\0' || r.def[0] == '(' || r.store == KS_OBSOLETE) continue;
      if (applied_later.count(where) || stored_converted.count(where)) continue;
      std::vector<char> untouched(size, 0), written(size, 0);
      cur_section = k;
      ASSERT_EQ(init_param(untouched.data(), k), 1) << where;
      ASSERT_EQ(init_param(written.data(), k), 1) << where;
      const std::string text = r.def;
      long long value = 0;
      int type = VT_LITERAL;
      if (r.type == VT_NUMBER) {
        value = std::strtoll(text.c_str(), nullptr, 0);
        type = VT_NUMBER;
      } else if (r.type == VT_YESNO) {
        value = text == "Y" ? 1 : 0;
        type = VT_YESNO;
      }
      token_t tok{i, CFL_STRDUP(text.c_str(), "test token"), type, value};
      int rc = 0;
      const std::string out = ovtest::capture_stdout([&] { rc = param_value_update(written.data(), &tok); });
      cfl_free(tok.str);
      EXPECT_EQ(rc, 1) << where << ": the documented default " << text << " is refused: " << out;
      EXPECT_EQ(std::memcmp(untouched.data(), written.data(), size), 0)
          << where << ": the documented default " << text << " differs from what an entry without it holds";
      checked++;
    }
  }
  EXPECT_GT(checked, 100) << "the defaults of every kind are checked, not only the generically stored ones";
}

// The parsed fields each row copies into the image (the copy column), checked for "unset": a
// number 0 or -1, an empty text. Rows whose copy is done elsewhere (CX) or is a whole structure
// (CS) are not looked at.
using unset_check = bool (*)(const void *);
template <class T>
bool unset_value(const T &v) {
  if constexpr (std::is_integral_v<T>) return v == 0 || v == static_cast<T>(-1);
  else if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) return v[0] == '\0';
  else return true;
}
#define CI(img, parsed) ok = ok && unset_value(c.parsed);
#define CT(img, parsed) ok = ok && unset_value(c.parsed);
#define CS(img, parsed)
#define CX
#define PI(m)
#define PT(m)
#define PL(text, value)
#define UNSET_ROW(kw, type, must, width, store, field, code, hint, copy, ...) \
  +[](const void *p) {                                                     \
    [[maybe_unused]] const REC &c = *static_cast<const REC *>(p);          \
    bool ok = true;                                                        \
    copy return ok;                                                        \
  },
#define UNSET_KIND(sec, prefix, FIELDS)          \
  {sec, [] {                                     \
     using REC = prefix##_config_s;              \
     return std::vector<unset_check>{FIELDS(UNSET_ROW)}; \
   }()},
const std::vector<std::pair<int, std::vector<unset_check>>> &unset_checks() {
  static const std::vector<std::pair<int, std::vector<unset_check>>> kinds = {
      UNSET_KIND(SEC_DOMAIN, domain, OV_DOMAIN_FIELDS)
      UNSET_KIND(SEC_NODE, node, OV_NODE_FIELDS)
      UNSET_KIND(SEC_VHOST, vhost, OV_VHOST_FIELDS)
      UNSET_KIND(SEC_SVRGROUP, svg, OV_SVRGROUP_FIELDS)
      UNSET_KIND(SEC_SERVER, svr, OV_SERVER_FIELDS)
      UNSET_KIND(SEC_SERVICE, svc, OV_SERVICE_FIELDS)
      UNSET_KIND(SEC_DIRECTORY, dir, OV_DIRECTORY_FIELDS)
      UNSET_KIND(SEC_URI, uri, OV_URI_FIELDS)
      UNSET_KIND(SEC_ALIAS, alias, OV_ALIAS_FIELDS)
      UNSET_KIND(SEC_DIRINDEX, dirind, OV_DIRINDEX_FIELDS)
      UNSET_KIND(SEC_USERLOGFORMAT, user_logformat, OV_USERLOGFORMAT_FIELDS)
      UNSET_KIND(SEC_LOGGING, log, OV_LOGGING_FIELDS)
      UNSET_KIND(SEC_ACCESS, access, OV_ACCESS_FIELDS)
      UNSET_KIND(SEC_AUTHENT, authent, OV_AUTHENT_FIELDS)
      UNSET_KIND(SEC_EXT, ext, OV_EXT_FIELDS)
      UNSET_KIND(SEC_SSL, ssl, OV_SSL_FIELDS)
      UNSET_KIND(SEC_PROXY_SSL, proxy_ssl, OV_PROXY_SSL_FIELDS)
      UNSET_KIND(SEC_ERRORDOCUMENT, errdoc, OV_ERRORDOCUMENT_FIELDS)
      UNSET_KIND(SEC_FILTER, filter, OV_FILTER_FIELDS)
      UNSET_KIND(SEC_EXPIRES, expires, OV_EXPIRES_FIELDS)
      UNSET_KIND(SEC_TCPGW, tcpgw, OV_TCPGW_FIELDS)
      UNSET_KIND(SEC_REVERSE_PROXY_GROUP, reverse_proxy_group, OV_REVERSE_PROXY_GROUP_FIELDS)
      UNSET_KIND(SEC_REVERSE_PROXY, reverse_proxy, OV_REVERSE_PROXY_FIELDS)
      UNSET_KIND(SEC_LOGLEVEL, loglevel, OV_LOGLEVEL_FIELDS)
      UNSET_KIND(SEC_HEADERS, headers, OV_HEADERS_FIELDS)
      UNSET_KIND(SEC_PRECEDING_COMMAND, preceding_command, OV_PRECEDING_COMMAND_FIELDS)
      UNSET_KIND(SEC_KIV_THREAD, kiv_thread, OV_KIV_THREAD_FIELDS)
      UNSET_KIND(SEC_DISK_CACHE, disk_cache, OV_DISK_CACHE_FIELDS)
      UNSET_KIND(SEC_PLUGIN, plugin, OV_PLUGIN_FIELDS)
      UNSET_KIND(SEC_APIGW, apigw, OV_APIGW_FIELDS)
      UNSET_KIND(SEC_LOGHANDLER, loghandler, OV_LOGHANDLER_FIELDS)
      UNSET_KIND(SEC_IPGROUP, ipgroup, OV_IPGROUP_FIELDS)
      UNSET_KIND(SEC_ADMIN, admin, OV_ADMIN_FIELDS)
  };
  return kinds;
}
#undef UNSET_KIND
#undef UNSET_ROW
#undef PL
#undef PT
#undef PI
#undef CX
#undef CS
#undef CT
#undef CI

// A row the reference shows no default for says the entry starts unset: the fields it copies into
// the image must then hold no value of their own, or the reference hides what a running node uses.
TEST(CflRefdoc, AnUndocumentedDefaultIsUnset) {
  cfltest::start_reader();
  ASSERT_EQ(unset_checks().size(), (size_t)SEC_EOF) << "every kind is listed";
  int checked = 0;
  for (const auto &[k, checks] : unset_checks()) {
    ASSERT_EQ(checks.size(), (size_t)section[k].eof) << section[k].name;
    std::vector<char> rec((size_t)section_size[k], 0);
    cur_section = k;
    ASSERT_EQ(init_param(rec.data(), k), 1) << section[k].name;
    for (int i = 0; i < section[k].eof; i++) {
      const param_info_s &r = section[k].param[i];
      if (r.def != nullptr && r.def[0] != '\0') continue;
      if (r.def == nullptr && r.field.size != 0) continue;  // the reference shows the field's start value
      EXPECT_TRUE(checks[(size_t)i](rec.data()))
          << section[k].name << " " << r.name << ": an entry without it holds a value the reference does not name";
      checked++;
    }
  }
  EXPECT_GT(checked, 200);
}

}  // namespace

// The Format fields the reference lists are exactly the letters the access-log writers know, so
// the list cannot name a field that writes nothing or miss one that works.
TEST(CflRefdoc, FormatFieldsAreTheWritersLetters) {
  init_directive_table();
  std::set<char> listed;
  for (const cfl_log_field_doc *f = cfl_log_field_docs; f->letter != 0; f++) {
    EXPECT_TRUE(listed.insert(f->letter).second) << "listed twice: %" << f->letter;
    EXPECT_NE(log_directive_table[static_cast<unsigned char>(f->letter)].func, nullptr)
        << "listed but written by no writer: %" << f->letter;
  }
  for (int c = 1; c < 256; c++) {
    if (log_directive_table[c].func == nullptr) continue;
    EXPECT_EQ(listed.count(static_cast<char>(c)), 1u) << "a writer's field is not listed: %" << static_cast<char>(c);
  }
  const std::string logging = kind_text(cfl_reference_markdown(), SEC_LOGGING);
  EXPECT_NE(logging.find("| `%D` | time taken by the request, in milliseconds"), std::string::npos)
      << "the LOGGING part lists the fields with their units";
  EXPECT_NE(logging.find("| `%h%` |"), std::string::npos) << "the LOGGING part lists the file-name fields";
}
