// The operator's keyword reference (docs/configuration.md), written from the section table and
// the keyword tables the compiler reads with, so it cannot list a keyword the compiler does not
// know or miss one it does. A row's default is its documented one, else the value the kind's init
// hook writes into the row's field; its meaning is the row's own line.
#include "cfl_refdoc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cfl_kw.h"

namespace {

const char *type_text(int vt) {
  switch (vt) {
    case VT_NUMBER: return "number";
    case VT_STRING: return "word or \"text\"";
    case VT_LITERAL: return "\"text\"";
    case VT_YESNO: return "Y or N";
    default: return "";
  }
}

std::string width_text(const param_info_s &r) {
  if (r.tsize <= 1) return "";
  return "at most " + std::to_string(r.tsize - 1) + " characters";
}

// What the compiler accepts, as far as the row itself says; a keyword with code of its own
// checks more, which its meaning names.
std::string allowed_text(const param_info_s &r) {
  switch (r.store) {
    case KS_FLAG: return "Y, YES, N, NO";
    case KS_NONNEG:
    case KS_OWN_NONNEG: return "0 or more";
    case KS_POSITIVE:
    case KS_OWN_POSITIVE: return "1 or more";
    case KS_PORT: return "1 to 65535";
    case KS_OBSOLETE: return "obsolete: accepted with a warning and ignored";
    case KS_PATH: return "directory, " + width_text(r);
    case KS_LIST: return "comma-separated list, " + width_text(r);
    case KS_LOWER: return "case-insensitive, " + width_text(r);
    case KS_CODE64: return "0 or more (64-bit)";
    default: break;
  }
  if (r.type == VT_YESNO) return "Y, YES, N, NO";
  return width_text(r);
}

}  // namespace

std::string cfl_default_text(const param_info_s &r, const void *rec) {
  if (r.field.size == 0 || rec == nullptr) return "";
  const char *at = static_cast<const char *>(rec) + r.field.off;
  if (r.field.text) return std::string(at, strnlen(at, r.field.size));
  int32_t v;
  std::memcpy(&v, at, sizeof v);
  if (v == -1) return "";  // unset: decided after reading, or none
  if (r.type == VT_YESNO || r.store == KS_FLAG) return v != 0 ? "Y" : "N";
  // A default written with a leading 0 (the permission bits) reads back in octal, as written.
  if (r.def != nullptr && r.def[0] == '0' && r.def[1] >= '0' && r.def[1] <= '7') {
    char octal[16];
    std::snprintf(octal, sizeof octal, "0%o", (unsigned)v);
    return octal;
  }
  return std::to_string(v);
}

// clang-format off
const cfl_log_field_doc cfl_log_field_docs[] = {
    {'a', "client address"},
    {'A', "local (server) address"},
    {'b', "response body bytes; `-` for none"},
    {'c', "where the response came from (cache, server); `-` when none"},
    {'C', "value of the cookie `%{name}C`; `-` when absent"},
    {'d', "local time with milliseconds, `[day/Mon/year:hh:mm:ss.mmm +zone]`, or `%{strftime format}d`"},
    {'D', "time taken by the request, in milliseconds (a request served in under one writes 0)"},
    {'e', "value of the node's environment variable `%{NAME}e`; `-` when unset"},
    {'f', "always `-`"},
    {'g', "unique request id (16 hexadecimal digits)"},
    {'h', "client address (as `%a`)"},
    {'H', "protocol, `HTTP/1.1`"},
    {'i', "value of the request header `%{Name}i`; `-` when absent"},
    {'I', "bytes received for the request; `-` for none"},
    {'J', "application-server connection id (`%{ZSVCid}J`) or request sequence (`%{ZSVReqSeq}J`)"},
    {'l', "always `-`"},
    {'m', "request method"},
    {'n', "value of the note `%{name}n`; `-` when none"},
    {'o', "value of the response header `%{Name}o`; `-` when absent"},
    {'O', "bytes sent for the response; `-` for none"},
    {'p', "server port"},
    {'q', "query string with its `?`; nothing without one"},
    {'r', "request line as received"},
    {'R', "request line after rewriting"},
    {'s', "response status"},
    {'S', "scheme, `http` or `https`"},
    {'t', "local time, `[day/Mon/year:hh:mm:ss +zone]`, or `%{strftime format}t`"},
    {'T', "time taken by the request, in whole seconds"},
    {'u', "authenticated user; `-` for none"},
    {'U', "URL path as received"},
    {'v', "the request's Host header; `-` when absent"},
    {'x', "TLS cipher (`%{ssl_cipher}x`) or protocol (`%{ssl_protocol}x`); `-` on plain connections"},
    {'z', "compression, `after//before(saving%)` in bytes; `-` when not compressed"},
    {0,   nullptr},
};
// clang-format on

namespace {

// The Format and file-name languages of LOGGING, which the keyword rows cannot show.
std::string logging_languages() {
  std::string out = "\n### Format fields\n\n";
  out += "A `Format` is text with `%` fields (`error` and `syslog` name the built-in error and system\n"
         "log forms). `\\n` and `\\t` write a newline and a tab, `%%` a `%`. A field may carry a status\n"
         "condition between `%` and its letter: `%200,304s` writes the status only for 200 or 304 and\n"
         "`-` for the others, `%!200s` for all but 200; `<` and `>` are accepted and change nothing.\n"
         "An argument goes in braces, `%{User-Agent}i`. `gramc` warns of a letter that is not listed\n"
         "here (CFL-00629): it would write nothing.\n\n";
  out += "| Field | Writes |\n|---|---|\n";
  for (const cfl_log_field_doc *f = cfl_log_field_docs; f->letter != 0; f++)
    out += "| `%" + std::string(1, f->letter) + "` | " + f->meaning + " |\n";
  out += "\n### File-name fields\n\n";
  out += "`FileName` and `ArchiveFileName` take these fields of the local time the file is opened\n"
         "(archived files: the time they are moved); any other `%` is kept as written.\n\n";
  out += "| Field | Writes |\n|---|---|\n"
         "| `%Y%` | year, four digits |\n"
         "| `%M%` | month, two digits |\n"
         "| `%D%` | day, two digits |\n"
         "| `%h%` | hour, two digits (down to a multiple of `ValidHours` when that is set) |\n"
         "| `%m%` | minute, two digits |\n"
         "| `%s%` | second, two digits |\n";
  return out;
}

// What NODE's time-outs also bound, which their one-line meanings cannot say.
std::string node_time_outs() {
  return "\n### Time-outs of HTTP/2 streams\n\n"
         "An HTTP/2 connection whose every stream with a reply to send waits on a send window the client\n"
         "keeps shut is ended with GOAWAY (ENHANCE_YOUR_CALM) after the smaller of `TimeOut` and\n"
         "`KeepAliveTimeout`, each the VHOST's when set there, else the NODE's: 60 seconds with the\n"
         "defaults (300 and 60). Any DATA frame that leaves restarts the count.\n";
}

}  // namespace

std::string cfl_reference_markdown() {
  std::string out;
  out += "# Configuration reference\n\n";
  out += "<!-- Written by cfgref from the compiler's keyword tables; do not edit. After changing a table,\n"
         "     run `cmake --build build/debug --target configuration-doc` and commit the result. -->\n\n";
  out += "A configuration source is a list of sections. A section starts with its header (`*NODE`),\n"
         "then one entry per line group: the entry's name, then `Keyword = value` pairs separated by\n"
         "commas. Keywords are matched without regard to case. Numbers are written bare, Y/N values\n"
         "as `Y` or `N`, text in double quotes (a \"word or text\" value may also be a bare word).\n"
         "`gramc -i file` compiles the source found in `$ORVANEDIR/config`; it ends with status 16\n"
         "when it wrote the compiled file, so compile and boot with\n"
         "`gramc -i orvane.m; [ $? -eq 16 ] && stenk` (or `stenk -i`). The operator's guide\n"
         "(`docs/guide.md`) shows the keywords at work, task by task.\n\n";
  out += "Kinds marked *required* must appear in every configuration. A keyword marked\n"
         "*required* must be set in every entry of its kind. An empty default means none.\n\n";
  out += "## Section kinds\n\n";
  for (int k = 0; k < SEC_EOF; k++) {
    const section_s &s = section[k];
    out += "- [" + std::string(s.name) + "](#" + std::string(sec_name_tab[k]) + ")";
    if (s.must) out += " (required)";
    out += "\n";
  }
  for (int k = 0; k < SEC_EOF; k++) {
    const section_s &s = section[k];
    std::vector<char> rec((size_t)s.size, 0);
    // Defaults as the compiler starts every entry of this kind.
    if (s.init != nullptr) s.init(rec.data());
    std::string anchor(sec_name_tab[k]);
    out += "\n<a id=\"" + anchor + "\"></a>\n\n## " + std::string(s.name) + "\n\n";
    if (s.must) out += "Required: one entry at least.\n\n";
    out += "| Keyword | Value | Allowed | Default | Meaning |\n";
    out += "|---|---|---|---|---|\n";
    for (int i = 0; i < s.eof; i++) {
      const param_info_s &r = s.param[i];
      const std::string def = r.def != nullptr ? r.def : cfl_default_text(r, rec.data());
      const std::string meaning = r.meaning != nullptr ? r.meaning : "";
      std::string allowed = allowed_text(r);
      if (r.mode == 1) allowed = allowed.empty() ? "required" : "required; " + allowed;
      out += "| `" + std::string(r.name) + "` | " + type_text(r.type) + " | " + allowed + " | ";
      out += def.empty() ? "" : "`" + def + "`";
      out += " | " + meaning + " |\n";
    }
    if (k == SEC_LOGGING) out += logging_languages();
    if (k == SEC_NODE) out += node_time_outs();
  }
  return out;
}
