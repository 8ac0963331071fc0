// Configuration report: LOGGING, LOGLEVEL, USERLOGFORMAT, ACCESS, HEADERS, PRECEDING_COMMAND and
// the small sections whose settings are plain values (tables of rows).
#include <cstring>
#include <string>

#include "adm_config_sections.h"
#include "adm_config_xreport.h"
#include "ovcfg_apigw_fields.h"
#include "ovcfg_content_fields.h"
#include "ovcfg_loglevel_fields.h"
#include "ovcfg_plugin_fields.h"
#include "ovcfg_precmd.h"
#include "ovcfg_precmd_fields.h"
#include "ovlog.h"
#include "ovproc.h"

namespace {

// For texts that go to both outputs, quoted on the console and left out when empty.
constexpr unsigned QS = CR_BOTH | CR_Q | CR_SET;

// The head line "    LABEL(i): Name = name" and the JSON name, then the rows.
void table_entry(cfg_emit &e, const char *label, int i, const void *rec, const char *name, size_t width,
                 std::span<const cfg_row> rows) {
  // The name may fill its field without a terminator, so it is turned into a proper string before
  // it is printed.
  entry_head(e, label, i, fixed_text(name, width).c_str());
  cfg_rows(e, rec, rows);
}
// Uses e and i of the calling function. rec must be the record itself and not a pointer, and its
// name must be an array, because sizeof supplies the width. With {} as rows it prints just the
// head.
#define TABLE_ENTRY(label, rec, rows) table_entry(e, label, i, &(rec), (rec).name, sizeof (rec).name, rows)

// clang-format off
const cfg_row logging_rows[] = {
    CFG_TEXT(log_info_t,         filename,          "FileName",        "filename",        QS),
    CFG_TEXT(log_info_t,         archive_filename,  "ArchiveFileName", "archivefilename", QS),
    CFG_TEXT(log_info_t,         format,            "Format",          "format",          QS),
};

// Header actions by code; the codes 7 and above 13 have none.
constexpr const char *header_actions[] = {
    nullptr,         "AddRequest",  "AddIfAbsentRequest",  "AppendRequest",  "SetRequest",  "UnsetRequest",
    "EchoRequest",   nullptr,       "AddResponse",         "AddIfAbsentResponse", "AppendResponse", "SetResponse",
    "UnsetResponse", "EchoResponse",
};
// clang-format on

// The head of a section of one record per logger or process kind, named by that kind's word.
void kind_head(cfg_emit &e, const char *label, const char *key, const char *word) {
  // A missing word must become an empty one here, because both the %s and json_object_new_string
  // need a real string.
  if (word == nullptr) word = "";
  e.head("    %s = %s", label, word);
  e.jset(key, json_object_new_string(word));
}

// Leaves out 0 and negative values, which num alone would print.
void positive_num(cfg_emit &e, const char *label, const char *key, int v) {
  if (v > 0) e.num(label, key, v);
}

// AllowIf / DenyIf: one quoted "field expression" line per rule; JSON: array of those texts.
void conditions(cfg_emit &e, const char *label, const char *key, const allowdenyif *rules, int count) {
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  // At most 32 rules are read even if the count is higher. Without rules the console shows
  // nothing, but JSON still gets an empty array.
  for (int k = 0; k < count && k < 32; k++) {
    const std::string one = fixed_text(rules[k].field, sizeof rules[k].field) + " " +
                            fixed_text(rules[k].expression, sizeof rules[k].expression);
    e.text(label, nullptr, one.c_str(), CR_CON | CR_Q);
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(one.c_str()));
  }
  e.jset(key, arr);
}

}  // namespace

// The table covers the plain texts; the rest needs a condition or a form of its own. The index is
// used unchecked, here and in the other section functions, so the caller must stay within the
// table.
void cfg_logging(cfg_emit &e, int i) {
  const log_info_t &l = _shmc.log[i];
  TABLE_ENTRY("LOGGING", l, logging_rows);
  positive_num(e, "RotateBySeconds", "rotatebyseconds", l.rotate_by_seconds);
  positive_num(e, "ValidHours", "validhours", l.valid_hours);
  packed_list(e, "ExcludeByExt", "excludebyext", l.exclude_by_ext, sizeof l.exclude_by_ext, CR_BOTH | CR_SET);
  // Without option bits there is no Option line. If only bits without a word below are set, the
  // line appears with an empty value.
  if (l.option != 0) {
    const std::string env = fixed_text(l.env, sizeof l.env);
    std::string words;
    auto add = [&words](const std::string &w) { words += words.empty() ? w : ", " + w; };
    if (l.option & 0x1) add("Sync");
    if (l.option & 0x2) add("NoDisplay");
    // Both Env forms use the same env text, and the negated one comes first. Option 0x9 with env
    // "x" gives "Sync, Env!=x".
    if (l.option & 0x8) add("Env!=" + env);
    if (l.option & 0x4) add("Env=" + env);
    if (l.option & 0x10) add("NoErrorClientAddress");
    e.text("Option", "option", words.c_str(), CR_BOTH | CR_Q);
  }
  e.refs("LogHandler", "loghandler", REF_LOGHANDLER, l.loghandler_ind, 5);
}

namespace {

// Renderers of the LOGLEVEL rows whose report is not one plain value; the option flags come
// beside the level.
void report_level(cfg_emit &e, const loglevel_info &l) {
  const char *level = ovlog_get_level_str(l.level);
  e.text("Level", "level", level != nullptr ? level : "");
  std::string words;
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  // Tests bits 0 to 30 one at a time; bit 31 is the sign bit of a 32-bit int and stays out. A set
  // bit without a word is passed over in both outputs.
  for (int b = 0; b < 31; b++) {
    if (!(l.flags & (1 << b))) continue;
    const char *w = ovlog_get_options_str(1 << b);
    if (w == nullptr) continue;
    words += words.empty() ? std::string(w) : std::string(",") + w;
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(w));
  }
  // The console gets the words in one text and JSON gets them as an array, so the two are written
  // separately. Both appear even if no option is set.
  e.text("Options", nullptr, words.c_str(), CR_CON);
  e.jset("options", arr);
}

void report_filesize(cfg_emit &e, const loglevel_info &l) {
  e.num64("RotateByFileSize", "rotatebyfilesize", l.rotatebyfilesize_high, l.rotatebyfilesize_low);
}

// CR_CON restricts both settings to the console, which is why no key is needed.
void report_inmemory(cfg_emit &e, const loglevel_info &l) {
  e.flag("Inmemory", nullptr, l.inmemory, CR_CON);
  e.num("InmemoryCount", nullptr, l.inmemory_count, CR_CON);
}

}  // namespace

// i selects the record and also the logger's word, so the records must be stored in the order of
// the logger numbers. The field list expands inside this function without being given a record, so
// the local names e and rec have to stay as they are.
void cfg_loglevel(cfg_emit &e, int i) {
  const loglevel_info &rec = _shmc.loglevel[i];
  kind_head(e, "LOGLEVEL: Logger", "logger", ovlog_get_logger_str(i));
  OV_LOGLEVEL_FIELDS(ADM_X_REPORT)
}

void cfg_userlogformat(cfg_emit &e, int i) {
  const user_logformat_info_t &rec = _shmc.userlogformat[i];
  // The empty row table limits this call to the head and the name; the field list below adds the
  // settings.
  TABLE_ENTRY("USERLOGFORMAT", rec, {});
  OV_USERLOGFORMAT_FIELDS(ADM_X_REPORT)
}

// The ACCESS rows with forms of their own: the method and order words, the address lists and
// the header rules.
namespace {

// A method value of 0 prints no line. The words come from a static buffer, which is used up here
// before another call can overwrite it.
void report_method(cfg_emit &e, const access_info_t &a) {
  if (a.method != 0) e.text("Method", "method", get_method_names(a.method));
}

// The number is the position in the array, so the array must not be reordered: 0 is "deny,allow",
// 1 is "allow,deny" and 2 is "mutual-failure". Any other number prints nothing.
void report_order(cfg_emit &e, const access_info_t &a) {
  static const char *const orders[] = {"deny,allow", "allow,deny", "mutual-failure"};
  if (a.order >= 0 && a.order <= 2) e.text("Order", "order", orders[a.order]);
}

// 256 is the most that allowdeny will visit, here and for the deny list; it stops sooner at the
// first T_NUL.
void report_allow(cfg_emit &e, const access_info_t &a) { e.allowdeny("Allow", "allow", a.allow, 256); }
void report_deny(cfg_emit &e, const access_info_t &a) { e.allowdeny("Deny", "deny", a.deny, 256); }
void report_allowif(cfg_emit &e, const access_info_t &a) {
  conditions(e, "AllowIf", "allowif", a.allowif, a.allowif_count);
}
void report_denyif(cfg_emit &e, const access_info_t &a) { conditions(e, "DenyIf", "denyif", a.denyif, a.denyif_count); }

}  // namespace

void cfg_access(cfg_emit &e, int i) {
  const access_info_t &rec = _shmc.access[i];
  TABLE_ENTRY("ACCESS", rec, {});
  OV_ACCESS_FIELDS(ADM_X_REPORT)
}

void cfg_authent(cfg_emit &e, int i) {
  const authent_info_t &rec = _shmc.authent[i];
  TABLE_ENTRY("AUTHENT", rec, {});
  OV_AUTHENT_FIELDS(ADM_X_REPORT)
}

namespace {

// The codes until the first unused slot: one quoted line joined by ", " (JSON: integers).
void report_status(cfg_emit &e, const errdoc_info_t &d) {
  std::string list;
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  // The bound of 64 covers an array with no unused slot. The slots 404, 500, 0 give "404, 500",
  // and nothing after the 0 is looked at.
  for (int k = 0; k < 64 && d.status[k] > 0; k++) {
    list += (list.empty() ? "" : ", ") + std::to_string(d.status[k]);
    if (arr != nullptr) json_object_array_add(arr, json_object_new_int(d.status[k]));
  }
  e.text("Status", nullptr, list.c_str(), CR_CON | CR_Q);
  e.jset("status", arr);
}

}  // namespace

void cfg_errordocument(cfg_emit &e, int i) {
  const errdoc_info_t &rec = _shmc.errdoc[i];
  TABLE_ENTRY("ERRORDOCUMENT", rec, {});
  OV_ERRORDOCUMENT_FIELDS(ADM_X_REPORT)
}

namespace {

// The report shows the lifetime before the content type it applies to.
void report_lifetime(cfg_emit &e, const expires_info_t &x) {
  // Both lines come from this one function, which fixes their order whatever the order in the
  // field list.
  e.num("ExpiresTime", "expirestime", x.expires_time);
  e.text("Mimetype", "mimetype", fixed_text(x.mimetype, sizeof x.mimetype).c_str());
}

}  // namespace

void cfg_expires(cfg_emit &e, int i) {
  const expires_info_t &rec = _shmc.expires[i];
  TABLE_ENTRY("EXPIRES", rec, {});
  OV_EXPIRES_FIELDS(ADM_X_REPORT)
}
void cfg_dirindex(cfg_emit &e, int i) {
  const dirind_info_t &rec = _shmc.dirind[i];
  TABLE_ENTRY("DIRINDEX", rec, {});
  OV_DIRINDEX_FIELDS(ADM_X_REPORT)
}
void cfg_filter(cfg_emit &e, int i) {
  const filter_info_t &rec = _shmc.filter[i];
  TABLE_ENTRY("FILTER", rec, {});
  OV_FILTER_FIELDS(ADM_X_REPORT)
}
// The renderers of the PLUGIN and LOGHANDLER rows with forms of their own.
namespace {

// A null name from the lookup would come out as an empty value, because text replaces it.
void report_type(cfg_emit &e, const plugin_info_t &p) { e.text("Type", "type", _get_plugin_type_name(p.type)); }

void report_protocol(cfg_emit &e, const loghandler_info_t &l) {
  e.text("Protocol", "protocol", _get_loghandler_protocol_name(l.protocol));
}

void report_resource(cfg_emit &e, const loghandler_info_t &l) {
  e.text("Resource", "resource", fixed_text(l.resource, sizeof l.resource).c_str());
}

}  // namespace

void cfg_ipgroup(cfg_emit &e, int i) {
  const ipgroup_info_t &rec = _shmc.ipgroup[i];
  TABLE_ENTRY("ipgroup", rec, {});
  OV_IPGROUP_FIELDS(ADM_X_REPORT)
}

void cfg_apigw(cfg_emit &e, int i) {
  const apigw_info_t &rec = _shmc.apigw[i];
  TABLE_ENTRY("APIGW", rec, {});
  OV_APIGW_FIELDS(ADM_X_REPORT)
}


void cfg_plugin(cfg_emit &e, int i) {
  const plugin_info_t &rec = _shmc.plugin[i];
  TABLE_ENTRY("PLUGIN", rec, {});
  OV_PLUGIN_FIELDS(ADM_X_REPORT)
}

void cfg_loghandler(cfg_emit &e, int i) {
  const loghandler_info_t &rec = _shmc.loghandler[i];
  TABLE_ENTRY("LOGHANDLER", rec, {});
  OV_LOGHANDLER_FIELDS(ADM_X_REPORT)
}

namespace {

void report_action(cfg_emit &e, const headers_info &h) {
  // The range test has to come before the array access, as header_actions ends at 13. Code 7
  // passes that test but has a null entry, so it is caught by the last condition.
  const bool known = h.action >= 1 && h.action <= 13 && header_actions[h.action] != nullptr;
  // A code without an action still gives an empty quoted line on the console, while the JSON key
  // is left out altogether. Code 9 reports "AddIfAbsentResponse" in both.
  e.text("Action", nullptr, known ? header_actions[h.action] : "", CR_CON | CR_Q);
  if (known) e.text("", "action", header_actions[h.action], CR_JS);
}

// The JSON carries FieldRegExp right after the field name; the console does not show it.
void report_fieldname(cfg_emit &e, const headers_info &h) {
  e.text("FieldName", "fieldname", fixed_text(h.field_name, sizeof h.field_name).c_str(), CR_BOTH | CR_Q);
  e.text("", "fieldregexp", fixed_text(h.field_regexp, sizeof h.field_regexp).c_str(), CR_JS);
}

// Unset and Echo take no value.
void report_fieldvalue(cfg_emit &e, const headers_info &h) {
  // 5 and 6 are the request forms and 12 and 13 the response forms in header_actions, so a change
  // to that table has to be repeated here. Codes without an action do print their value.
  if (h.action != 5 && h.action != 6 && h.action != 12 && h.action != 13)
    e.text("FieldValue", "fieldvalue", fixed_text(h.field_value, sizeof h.field_value).c_str(), CR_BOTH | CR_Q);
}

void report_statuscode(cfg_emit &e, const headers_info &h) {
  // status_codes reads 500 bytes, so status_code must be at least that long. The last argument
  // lets a full table be reported as "all".
  status_codes(e, "StatusCode", "statuscode", reinterpret_cast<const uint8_t *>(h.status_code), true);
}

}  // namespace

// The head carries no index, unlike the one from entry_head, so the head and the JSON name are
// written directly.
void cfg_headers(cfg_emit &e, int i) {
  const headers_info &rec = _shmc.headers[i];
  const std::string name = fixed_text(rec.name, sizeof rec.name);
  e.head("    HEADERS: Name = %s", name.c_str());
  e.jset("name", json_object_new_string(name.c_str()));
  OV_HEADERS_FIELDS(ADM_X_REPORT)
}

namespace {

// Renderers of the PRECEDING_COMMAND rows.
void report_command(cfg_emit &e, const preceding_command_info_t &p) {
  json_object *arr = e.js() ? json_object_new_array() : nullptr;
  // Reads at most 100 words even if the count is higher. The console numbers them from 0, one per
  // line; JSON keeps the same order in an array, which is empty when there are no words.
  for (int k = 0; k < p.command_entries && k < 100; k++) {
    const std::string word = fixed_text(p.command[k], sizeof p.command[k]);
    if (e.con()) e.field("Command(%d) = \"%s\"", k, word.c_str());
    if (arr != nullptr) json_object_array_add(arr, json_object_new_string(word.c_str()));
  }
  e.jset("command", arr);
}

void report_options(cfg_emit &e, const preceding_command_info_t &p) {
  // Reported on the console only. With no options there is no line; options without the bit 0x1
  // give a line with an empty value.
  if (p.options != 0) e.text("Options", nullptr, (p.options & 0x1) ? "IgnoreFail" : "", CR_CON | CR_Q);
}

}  // namespace

// As with the log levels, i picks both the record and the word for the head, so the records must
// follow the numbering used by ovpreceding_get_process_str.
void cfg_preceding_command(cfg_emit &e, int i) {
  const preceding_command_info_t &rec = _shmc.preceding_command[i];
  kind_head(e, "PRECEDING_COMMAND: Process", "process", ovpreceding_get_process_str(i));
  OV_PRECEDING_COMMAND_FIELDS(ADM_X_REPORT)
}
