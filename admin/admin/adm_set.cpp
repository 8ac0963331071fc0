// The section options of the commands and the field table of `set`: names, field numbers sent to
// the manager, and the range each value must keep.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>

#include "korad.h"
#include "ovcfg_keyword.h"
#include "ovsection.h"
#include "ovstr.h"

namespace {

// Turns the words of a `set` command into a section, a field and a checked value by looking them
// up in constant tables. An option word becomes a code in adm_option_code, the code a section in
// adm_set_section, and a name within that section a row in set_field_find. change_to_numeric reads
// the value, and set_field_check judges it by the row and yields the number to send. The help text
// is built from the same tables, so a new row shows up there by itself. Apart from that text,
// which is built once, nothing is kept between calls.
struct section_option {
  int code;
  const char *word;
};

// clang-format off
const section_option section_options[] = {
  {1, "-d"},    {1, "-domain"},   {2, "-n"},    {2, "-node"},     {3, "-g"},      {3, "-svg"},
  {4, "-v"},    {4, "-svr"},      {5, "-p"},    {5, "-spr"},      {6, "-s"},      {6, "-svc"},
  {7, "-c"},    {7, "-cli"},      {8, "-h"},    {8, "-kiv"},      {11, "-b"},     {11, "-backup"},
  {12, "-cs"},  {12, "-cousin"},  {13, "-f"},   {13, "-func"},    {14, "-pr"},    {15, "-vh"},
  {15, "-vhost"}, {16, "-ssl"},   {17, "-tcpgw"}, {18, "-u"},     {18, "-uri"},   {19, "-a"},
  {19, "-alias"}, {20, "-l"},     {20, "-logging"}, {21, "-e"},   {21, "-ext"},   {22, "-dir"},
  {23, "-rpg"}, {23, "-rproxyg"}, {24, "-rp"},  {24, "-rproxy"},  {25, "-ll"},    {26, "-headers"},
  {27, "-access"}, {28, "-pc"},   {28, "-pcommand"}, {29, "-pssl"}, {29, "-proxyssl"}, {30, "-j"},
  {30, "-zsv"}, {31, "-t"},       {31, "-T"},   {31, "-thread"},  {32, "-ulf"},   {32, "-userlogformat"},
  {33, "-dc"},  {33, "-diskcache"}, {34, "-at"}, {34, "-authent"}, {35, "-ed"},   {35, "-errordocument"},
  {36, "-ex"},  {36, "-expires"}, {37, "-di"},  {37, "-dirindex"}, {38, "-filter"}, {39, "-plg"},
  {40, "-apigw"}, {41, "-lh"},    {42, "-ipg"}, {43, "-admin"},
};

// The field a row sets is named by its keyword, which is also the setting's name in the messages.
#define SET_ROW(sec, prefix, kw, sname, lname, check, meaning, max) \
  {sec, sname, lname, prefix##_##kw, check, #kw, meaning, max},
// The meaning column has two uses, chosen by the check. For SET_NONNEG, SET_POW2, SET_MAX and
// SET_LOAD it is the phrase for what 0 stands for; for the other checks it is a whole message
// format, whose conversions must match what set_field_check passes. max is 0 where the check
// doesn't read it. Short names repeat across sections, as "kto" does for node and virtual host, so
// a name means something only together with its section.
const set_field_s set_fields[] = {
  SET_ROW(SEC_DOMAIN,   DOMAIN, BlockTime,                     "bt",    "blocktime",                     SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_DOMAIN,   DOMAIN, TxTime,                        "tt",    "txtime",                        SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_DOMAIN,   DOMAIN, NLiveInq,                      "ni",    "nliveinq",                      SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_DOMAIN,   DOMAIN, NKivChkTime,                   "nct",   "nkivchktime",                   SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_DOMAIN,   DOMAIN, CloudFriendWebServers,         "cfws",  "cloudfriendwebservers",         SET_POSITIVE, "CloudFriendWebServers %d must be a positive integer \n", 0)
  SET_ROW(SEC_DOMAIN,   DOMAIN, CloudFriendZsvServers,         "cfzs",  "cloudfriendzsvservers",         SET_POSITIVE, "CloudFriendZsvServers %d must be a positive integer \n", 0)
  SET_ROW(SEC_DOMAIN,   DOMAIN, CloudConnectionBalance,        "ccb",   "cloudconnectionbalance",        SET_POSITIVE, "CloudConnectionBalance %d must be a positive integer \n", 0)
  SET_ROW(SEC_NODE,     NODE,   KivQTimeout,                   "kqt",   "kivqtimeout",                   SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_NODE,     NODE,   TimeOut,                       "to",    "timeout",                       SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_NODE,     NODE,   InitialConnectionTimeout,      "icto",  "initialconnectiontimeout",      SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_NODE,     NODE,   RequestHeaderTimeOut,          "rhto",  "requestheadertimeout",          SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_NODE,     NODE,   RequestBodyTimeOut,            "rbto",  "requestbodytimeout",            SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_NODE,     NODE,   MaxCacheMemorySize,            "mcms",  "maxcachememorysize",            SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_NODE,     NODE,   CacheEntry,                    "ce",    "cacheentry",                    SET_POW2,     "disable", 0)
  SET_ROW(SEC_NODE,     NODE,   CacheMaxFileSize,              "cmfs",  "cachemaxfilesize",              SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_NODE,     NODE,   CacheMaxCompressSize,          "cmcs",  "cachemaxcompresssize",          SET_NONNEG,   "no compress cache", 0)
  SET_ROW(SEC_NODE,     NODE,   KeepAliveTimeout,              "kto",   "keepalivetimeout",              SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_NODE,     NODE,   KeepAliveMax,                  "km",    "keepalivemax",                  SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_NODE,     NODE,   LimitRequestBody,              "lrb",   "LimitRequestBody",              SET_NONNEG64, "LimitRequestBody %lld must be a non-negative integer (0 = no limit)\n", 0)
  SET_ROW(SEC_NODE,     NODE,   LimitRequestFields,            "lrf",   "LimitRequestFields",            SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_NODE,     NODE,   LimitRequestFieldSize,         "lrs",   "LimitRequestFieldSize",         SET_MAX,      "no limit", 16382)
  SET_ROW(SEC_NODE,     NODE,   LimitRequestLine,              "lrl",   "LimitRequestLine",              SET_MAX,      "no limit", 16382)
  SET_ROW(SEC_NODE,     NODE,   RepeatableReadCountFromServer, "rrcfs", "RepeatableReadCountFromServer", SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_NODE,     NODE,   RepeatableWriteCountToClient,  "rwctc", "RepeatableWriteCountToClient",  SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_VHOST,    VHOST,  KeepAliveTimeout,              "kto",   "keepalivetimeout",              SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_VHOST,    VHOST,  KeepAliveMax,                  "km",    "keepalivemax",                  SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_VHOST,    VHOST,  TimeOut,                       "to",    "timeout",                       SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_SVRGROUP, SVG,    Load,                          "ld",    "load",                          SET_LOAD,     "dynamic", 10000)
  SET_ROW(SEC_SERVER,   SVR,    MaxQCount,                     "mq",    "maxqcount",                     SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_SERVER,   SVR,    ASQCount,                      "aq",    "asqcount",                      SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_SERVER,   SVR,    FlowControl,                   "fc",    "flowcontrol",                   SET_NONNEG,   "default", 0)
  SET_ROW(SEC_SERVER,   SVR,    MaxRestart,                    "mr",    "maxrestart",                    SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_SERVER,   SVR,    HttpOutbufSize,                "obs",   "httpoutbufsize",                SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_SERVER,   SVR,    HttpInbufSize,                 "ibs",   "httpinbufsize",                 SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_SERVER,   SVR,    MaxRequests,                   "mrq",   "maxrequests",                   SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_SERVER,   SVR,    SvrChkTime,                    "sct",   "SvrChkTime",                    SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_SERVER,   SVR,    Schedule,                      "sch",   "Schedule",                      SET_RANGE,    "Schedule %d must be 0 (RR) or 1 (FA)\n", 1)
  SET_ROW(SEC_SERVER,   SVR,    Options,                       "opt",   "Options",                       SET_RANGE,    "Options %d must be 0 (Reset), 1 (Cache), 2 (-Cache), 3 (BlockListen) , 4 (ImageCompress) or 5 (503ResponseOnSuspend)\n", 5)
  SET_ROW(SEC_SERVER,   SVR,    FlexibleStickySessionRouting,  "fssr",  "FlexibleStickySessionRouting",  SET_RANGE,    "FlexibleStickySessionRouting %d must be 0 (N) or 1 (Y)\n", 1)
  SET_ROW(SEC_SERVER,   SVR,    LBFactor,                      "lbf",   "LBFactor",                      SET_LBFACTOR, "LBFactor %d must be 1 ~ %d\n", 1000)
  SET_ROW(SEC_SERVICE,  SVC,    Priority,                      "pr",    "prio",                          SET_PRIO,     "Priority %d must be greater than %d and not exceed the maximum of %d (%d = Low)", 100)
  SET_ROW(SEC_SERVICE,  SVC,    SvcTime,                       "st",    "svctime",                       SET_NONNEG,   "no limit", 0)
  SET_ROW(SEC_TCPGW,    TCPGW,  TimeOut,                       "to",    "timeout",                       SET_NONNEG,   "disable", 0)
  SET_ROW(SEC_TCPGW,    TCPGW,  ConnectTimeOut,                "cto",   "connecttimeout",                SET_NONNEG,   "disable", 0)
};
#undef SET_ROW
// clang-format on

// The sections set changes, by section option, in the order of its usage; -plg (39) sends the
// plug-in's SET with no field.
struct set_section_row {
  int code;
  int section;
};
// The order here is also the order of the sections in the help. Code 39 has no row, so
// adm_set_section(39) returns -1 and a caller has to handle -plg by itself.
const set_section_row set_sections[] = {
  {1, SEC_DOMAIN}, {2, SEC_NODE}, {15, SEC_VHOST}, {3, SEC_SVRGROUP}, {4, SEC_SERVER}, {6, SEC_SERVICE},
  {18, SEC_URI},   {17, SEC_TCPGW},
};

// The fields whose value is a name the manager takes as text.
const set_text_field_s set_text_fields[] = {
  {SEC_URI, "SvrName", 4, "a server of the URI's server type"},
  {SEC_URI, "LBSvgName", 3, "a server group of the URI's server type"},
};

// Keeps just the plain name of each row of OV_SECTION_KINDS. The array is indexed by section
// number, which holds only while those rows stand in the order of the SEC_ constants. A row too
// many fails to compile, while a missing one would leave a null pointer at the end.
#define SEC_NAME_ROW(num, prefix, header, plain, must, size, kw, code) plain,
const char *const section_names[SEC_EOF] = {OV_SECTION_KINDS(SEC_NAME_ROW)};
#undef SEC_NAME_ROW

void nonneg_message(const set_field_s &f, int v) {
  f_printf("%s %d must be a non-negative integer (0 = %s)\n", f.label, v, f.meaning);
}

// The message texts of the table are data: the format is chosen by the row, never by input.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void row_message(const char *fmt, int v, int max) { f_printf(fmt, v, max); }
// The priority format takes four numbers: the value, the lower limit 0, the maximum and the 0 that
// means Low. A value of 120 prints "Priority 120 must be greater than 0 and not exceed the maximum
// of 100 (0 = Low)".
void prio_message(const char *fmt, int v, int max) { f_printf(fmt, v, 0, max, 0); }
// Kept apart from row_message because its format holds %lld, which needs a long long argument and
// not an int.
void wide_message(const char *fmt, long long v) { f_printf(fmt, v); }
#pragma GCC diagnostic pop

}  // namespace

// A number outside the table gives an empty text instead of a null pointer, so the result can go
// straight into a message or a string.
const char *adm_section_name(int section) {
  return section >= 0 && section < SEC_EOF ? section_names[section] : "";
}

// Looks at argv[1] alone. On -1 the reason has already been printed, so callers add at most their
// usage.
int parse_cmdargs(int argc, char **argv) {
  if (argc < 2) {
    f_printf("No option field\n");
    return -1;
  }
  const int code = adm_option_code(argv[1]);
  if (code < 0) f_printf("Illegal option: %s\n", argv[1]);
  return code;
}

// The comparison is exact and minds case. Words that share a code can't be told apart afterwards:
// -t and -T both give 31, so a caller that needs the difference must look at the word itself.
int adm_option_code(const char *word) {
  for (const section_option &o : section_options)
    if (std::strcmp(o.word, word) == 0) return o.code;
  return -1;
}

// Joins the words of one code in table order: code 31 with ", " gives "-t, -T, -thread". A code
// without words gives an empty string.
std::string adm_option_words(int code, const char *between) {
  std::string out;
  for (const section_option &o : section_options) {
    if (o.code != code) continue;
    if (!out.empty()) out += between;
    out += o.word;
  }
  return out;
}

// Returns -1 for a valid option whose section `set` has no row for, as well as for an unknown
// code.
int adm_set_section(int code) {
  for (const set_section_row &r : set_sections)
    if (r.code == code) return r.section;
  return -1;
}

// Case does not matter in the name. The result points into the constant table, so it stays valid
// and must not be freed; null means that the section has no such text field.
const set_text_field_s *set_text_field_find(int section, const char *name) {
  for (const set_text_field_s &f : set_text_fields)
    if (f.section == section && strcasecmp(f.keyword, name) == 0) return &f;
  return nullptr;
}

// The text is put together on the first call and kept in a static string, so the returned pointer
// stays good for later calls.
const char *set_fields_help() {
  static const std::string text = [] {
    constexpr size_t kWidth = 100;
    const std::string indent(12, ' ');
    std::string t = indent + "fldname by section (short name and keyword, either one):\n";
    // Writes one section as wrapped lines. It splits the items at ", ", so no item may contain
    // that pair of characters itself, which includes the descriptions of the text fields.
    auto add_section = [&](int code, int section, const std::string &items) {
      std::string line = indent + adm_option_words(code, ", ") + " " + adm_section_name(section) + ":";
      size_t start = 0;
      while (start < items.size()) {
        // For "bt BlockTime, tt TxTime" the first turn cuts "bt BlockTime" and moves start past
        // the comma and space. The second finds no separator, takes the rest and sets start to the
        // end, which stops the loop.
        size_t end = items.find(", ", start);
        const std::string item = items.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? items.size() : end + 2;
        // The two extra ones count the space before the item and the comma that may follow it. An
        // item wider than the limit is not cut; it gets a line of its own.
        if (line.size() + 1 + item.size() + 1 > kWidth) {
          t += line + "\n";
          line = indent + "    ";
        }
        // start already points at the next item here, so the comma is written only when one
        // follows.
        line += " " + item + (start < items.size() ? "," : "");
      }
      t += line + "\n";
    };
    for (const set_section_row &r : set_sections) {
      std::string items;
      for (const set_field_s &f : set_fields)
        if (f.section == r.section) items += std::string(items.empty() ? "" : ", ") + f.sname + " " + f.label;
      // Text fields come after the numeric ones of the same section, with their description in
      // place of a short name.
      for (const set_text_field_s &f : set_text_fields)
        if (f.section == r.section) items += std::string(items.empty() ? "" : ", ") + f.keyword + " (" + f.what + ")";
      // A section without any field is left out of the help.
      if (!items.empty()) add_section(r.code, r.section, items);
    }
    t += indent + adm_option_words(39, ", ") + " " + adm_section_name(SEC_PLUGIN) +
         ": no field (the handlers read the plug-in's settings again)\n";
    return t;
  }();
  return text.c_str();
}

// Gives the table itself and not a copy, with the number of its rows in *count.
const set_field_s *set_field_rows(int *count) {
  *count = (int)std::size(set_fields);
  return set_fields;
}

// The section is compared first because names repeat between sections. Either name will do, in any
// case, so "KTO" and "KeepAliveTimeout" find the same row.
const set_field_s *set_field_find(int section, const char *name) {
  for (const set_field_s &f : set_fields) {
    if (f.section != section) continue;
    if (strcasecmp(f.sname, name) == 0 || strcasecmp(f.lname, name) == 0) return &f;
  }
  return nullptr;
}

// Judges a value without printing. *send is set to the value before the switch, so it is filled on
// a refusal too and means something only with SET_OK.
int set_field_verdict(const set_field_s &f, int64_t value, int64_t *send) {
  // The 32-bit checks look at the low 32 bits read as a signed number. 2147483648 therefore
  // becomes -2147483648 and is judged SET_LOW.
  const int v = (int)(int32_t)(uint32_t)(uint64_t)value;
  *send = value;
  switch (f.check) {
    case SET_NONNEG: return v < 0 ? SET_LOW : SET_OK;
    // Zero is passed on as it is, because it switches the feature off. For other values get_power2
    // chooses the number, so *send can differ from what was typed.
    case SET_POW2:
      if (v < 0) return SET_LOW;
      *send = v == 0 ? 0 : get_power2(v);
      return SET_OK;
    case SET_POSITIVE: return v > 0 ? SET_OK : SET_LOW;
    // The one check that looks at all 64 bits: 3000000000 is accepted here, while SET_NONNEG would
    // see a negative number.
    case SET_NONNEG64: return value < 0 ? SET_LOW : SET_OK;
    case SET_MAX:
    case SET_LOAD:
    case SET_RANGE:
    // Both ends are allowed. With a maximum of 16382, 0 and 16382 pass, 16383 is SET_HIGH and -1
    // is SET_LOW.
    case SET_PRIO: return v < 0 ? SET_LOW : v > f.max ? SET_HIGH : SET_OK;
    // Differs from the range check above only in its lower end: 0 is too low, 1 and 1000 pass and
    // 1001 is too high.
    case SET_LBFACTOR: return v < 1 ? SET_LOW : v > f.max ? SET_HIGH : SET_OK;
    // A check without a case of its own refuses each value, so a forgotten case shows up at once
    // and nothing unjudged is sent.
    default: return SET_LOW;
  }
}

// Adds the message to set_field_verdict: 1 when *send may be used, -1 after the refusal was
// printed.
int set_field_check(const set_field_s &f, int64_t value, int64_t *send) {
  const int verdict = set_field_verdict(f, value, send);
  if (verdict == SET_OK) return 1;
  // Cut in the same way as in the verdict, so the message shows the number that was judged.
  const int v = (int)(int32_t)(uint32_t)(uint64_t)value;
  switch (f.check) {
    case SET_POSITIVE:
    case SET_RANGE:
    // Both numbers are passed for each of these formats. One with a single %d, such as that of
    // Schedule, ignores the second.
    case SET_LBFACTOR: row_message(f.meaning, v, f.max); break;
    case SET_NONNEG64: wide_message(f.meaning, (long long)value); break;
    case SET_PRIO: prio_message(f.meaning, v, f.max); break;
    case SET_MAX:
    case SET_LOAD:
      // These rows carry only the phrase for 0, so the text for a value that is too high is made
      // here. LimitRequestLine with 20000 gives "LimitRequestLine 20000 must not exceed the
      // maximum of 16382".
      if (verdict == SET_HIGH)
        f_printf("%s %d must not exceed the maximum of %d", f.label, v, f.max);
      else if (f.check == SET_LOAD)
        f_printf("%s %d must be a non-negative integer (0 = %s)", f.label, v, f.meaning);
      else
        nonneg_message(f, v);
      break;
    default: nonneg_message(f, v);
  }
  return -1;
}

// Accepts digits with at most one leading minus; a plus sign, blanks and trailing letters are
// refused. *out is written only when the result is 1.
int change_to_numeric(const char *text, int64_t *out) {
  const char *p = text;
  if (*p == '-') p++;
  // Checked by hand because strtoll stops quietly at the first odd character and would read
  // "12abc" as 12.
  for (const char *q = p; *q != '\0'; q++)
    if (*q < '0' || *q > '9') return -1;
  if (*p == '\0') {
    // "" counts as 0; a lone "-" is no number.
    if (p != text) return -1;
    *out = 0;
    return 1;
  }
  // strtoll leaves errno alone on success, so an old value has to be cleared first. The result
  // can't show an overflow by itself: 9223372036854775807 is a valid number and also what a larger
  // one is clamped to.
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE) return -1;
  *out = v;
  return 1;
}
