// URL rewriting at handler start: every rule file named by a virtual host or the node is read
// once with the shared rule-file reader; any error in any file stops the handler, so a node never
// runs with half of its rules.
#include <cerrno>
#include <cstdio>
#include <vector>

#include "ovconfig.h"
#include "ovlog.h"
#include "rewrite/kiv_rewrite.h"
#include "rewrite/kiv_rewrite_proxy.h"

namespace {

// One rule set per virtual host (by index), the node's last. Held through a pointer that is
// never destroyed: the rule sets live until the process ends.
std::vector<url_rewrite_config> &configs = *new std::vector<url_rewrite_config>;
// Built once by url_rewrite_init and handed out by pointer for %{SERVER_SOFTWARE}; static storage
// keeps that pointer valid across evaluations.
char server_software[256];

// Callback that read_one passes to the rule-file reader; it turns each reported event into a log
// line. It only logs: whether the handler start fails depends on the reader's return value, not on
// the level used here.
void kiv_rewrite_report(const ovrw_report *r) {
  // Not every event need carry a file or a text, and a null pointer must not reach a %s.
  const char *file = r->file != nullptr ? r->file : "";
  const char *text = r->text != nullptr ? r->text : "";
  switch (r->event) {
    case OVRW_OPEN_FAILED:
      // The error code travels in the record and is put into errno directly before the logging
      // call, so that nothing in between can overwrite it.
      errno = r->err;
      ovlog_errno(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00149] URL rewrite. Cannot open configuration file. file=%s ", file);
      break;
    case OVRW_LINE_TOO_LONG:
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00384] URL rewrite. Cannot use more than %d characters in a line. file=%s, line=%d ",
            r->number, file, r->line);
      break;
    case OVRW_ARG_MISSING:
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00385] URL rewrite. Argument is missing. cmd=%s, file=%s, line=%d ", r->cmd, file,
            r->line);
      break;
    case OVRW_UNKNOWN_COMMAND:
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00388] URL rewrite. Unknown rewrite command. cmd=%s, args=%s, file=%s, line=%d ",
            r->cmd, r->args, file, r->line);
      break;
    case OVRW_BAD_FLAG_DELIM:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00152] URL rewrite. Bad configuration. RewriteCond: bad flag delimiters. ");
      break;
    case OVRW_COND_UNKNOWN_FLAG:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00153] URL rewrite. Bad configuration. RewriteCond: unknown flag=%s ", text);
      break;
    case OVRW_RULE_UNKNOWN_FLAG:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00159] URL rewrite. Bad configuration. RewriteRule: unknown flag '%s' ", text);
      break;
    case OVRW_COND_BAD_ARGS:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00155] URL rewrite. Bad configuration. RewriteCond: bad argument line '%s' ", text);
      break;
    case OVRW_COND_NOCASE:
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00156] URL rewrite. Bad configuration. RewriteCond: NoCase option for non-regex pattern '%s' is not "
            "supported. ",
            text);
      break;
    case OVRW_COND_UNSUPPORTED:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00157] URL rewrite. Bad configuration. RewriteCond: '%s' is not supported. ", text);
      break;
    case OVRW_COND_BAD_REGEX:
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00158] URL rewrite. Bad configuration. RewriteCond: cannot compile regular expression '%s' ", text);
      break;
    case OVRW_RULE_BAD_ARGS:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00161] URL rewrite. Bad configuration. RewriteRule: bad argument line '%s' ", text);
      break;
    case OVRW_RULE_BAD_REGEX:
      ovlog(OVLOGGER_KIV, OVLOG_WARN,
            "[KIV-00162] URL rewrite. Bad configuration. RewriteRule: cannot compile regular expression '%s' ", text);
      break;
    case OVRW_NO_MEMORY:
      ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00038] malloc failed. size=%d %s", r->number, r->pos != nullptr ? r->pos : "");
      break;
    case OVRW_INVALID_COND:
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00386] URL rewrite. Invalid RewriteCond. args=%s, file=%s, line=%d ", r->args, file,
            r->line);
      break;
    case OVRW_INVALID_RULE:
      ovlog(OVLOGGER_KIV, OVLOG_FATAL, "[KIV-00387] URL rewrite. Invalid RewriteRule. args=%s, file=%s, line=%d ", r->args, file,
            r->line);
      break;
    // Events without a case pass silently, so a new reader event needs its own case to show up in
    // the log.
    default:
      break;
  }
}

// Returns 0 or -1. The extra warning names the virtual host or node whose setting led to the file,
// which the reader's own reports do not include.
int read_one(url_rewrite_config *set, const char *owner, const char *file) {
  if (url_rewrite_read_config(set, file, kiv_rewrite_report) == 0) return 0;
  ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00150] URL rewrite. Failed to process the configuration file. vhost=%s, file=%s ", owner,
        file);
  return -1;
}

}  // namespace

// Returns 0 on success and -1 at the first file that fails. Sets read before a failure stay
// allocated until url_rewrite_fini runs.
int url_rewrite_init() {
  // Makes a repeated call start clean: the old sets are released before assign replaces the
  // vector's contents.
  url_rewrite_fini();
  const uint32_t v = _shmc.sysinfo != nullptr ? static_cast<uint32_t>(_shmc.sysinfo->version) : 0;
  // The top byte is the major version and the next one the minor: 0x07030000 prints as 7.3.
  std::snprintf(server_software, sizeof server_software, "Orvane/%1d.%1d", static_cast<int>(v >> 24),
                static_cast<int>((v >> 16) & 0xff));
  // With no node there is nothing to read; the vector stays empty and url_rewrite_rules_for
  // answers null.
  if (_shmc.node == nullptr) return 0;
  const node_info_t &node = *_shmc.node;
  const int nvhost = _shmc.vhost != nullptr && node.vhost_count > 0 ? node.vhost_count : 0;
  // Sized in full before any file is read, as url_rewrite_rules_for gives out addresses of
  // elements, which a later resize could move. With 3 virtual hosts there are 4 sets: indexes 0 to
  // 2 for them, 3 for the node.
  configs.assign(static_cast<size_t>(nvhost) + 1, url_rewrite_config{});
  for (int i = 0; i < nvhost; i++) {
    const vhost_info_t &vh = _shmc.vhost[i];
    // A virtual host with rewriting off keeps its empty set, so it gets no rules at all; it does
    // not inherit the node's.
    if (vh.url_rewrite == 1 && read_one(&configs[static_cast<size_t>(i)], vh.name, vh.url_rewrite_config) < 0) return -1;
  }
  if (node.url_rewrite == 1 && read_one(&configs.back(), node.name, node.url_rewrite_config) < 0) return -1;
  return 0;
}

// Each set goes through url_rewrite_config_free before the vector drops it. Pointers from
// url_rewrite_rules_for are invalid afterwards. The temporary proxy routes are cleared here too.
void url_rewrite_fini() {
  for (url_rewrite_config &set : configs) url_rewrite_config_free(&set);
  configs.clear();
  rewrite_proxy_fini();
}

// Returns null when no rules apply, so callers can skip the evaluation. The set still belongs to
// this module.
const url_rewrite_config *url_rewrite_rules_for(int vhosti) {
  // Needed before the subtraction: size() - 1 on an empty vector would wrap around, and back()
  // would be undefined.
  if (configs.empty()) return nullptr;
  const size_t nvhost = configs.size() - 1;
  // An index that is negative or past the virtual hosts selects the node's set. With 3 virtual
  // hosts, 2 picks the last of them, while -1 and 3 both pick the node's.
  const url_rewrite_config &set = vhosti >= 0 && static_cast<size_t>(vhosti) < nvhost ? configs[static_cast<size_t>(vhosti)] : configs.back();
  return set.rewriterules_len > 0 ? &set : nullptr;
}

const char *url_rewrite_server_software() { return server_software; }
