// The rule-file check of URLRewriteConfig and the date-placeholder test of log file names.
// The rule file is read with the handler's own reader, so a file accepted here is one the
// handler can start with; only the messages differ (CFL family, naming the file).
#include <cerrno>
#include <cstring>

#include "cfl_check.h"
#include "ovrewrite.h"

namespace {

// Test-reads a URL rewrite rule file and turns the reader's events into configuration messages; a
// separate helper looks for date placeholders in log file names. cfl_check_url_rewrite_config
// hands cfl_rewrite_report to the reader as a callback, so messages appear while the file is being
// read. The callback returns nothing and cannot stop the reader: the verdict comes only from the
// reader's return code. Of the texts in a report, just file and pos may be null; cmd, args and
// text must be set for the events that print them.
void cfl_rewrite_report(const ovrw_report *r) {
  const char *file = r->file != nullptr ? r->file : "";
  switch (r->event) {
    case OVRW_OPEN_FAILED:
      // The reader hands over the error code in the report, and it is put back into errno for the
      // errno-reporting message.
      errno = r->err;
      CFL_F_ERRNO("[CFL-00409] Cannot open URLRewriteConfig file. file=%s ", file);
      break;
    // Here number carries the length limit itself, not the length of the offending line.
    case OVRW_LINE_TOO_LONG:
      CFL_F("[CFL-00484] URL rewrite. Cannot use more than %d characters in a line. file=%s, line=%d ", r->number,
            file, r->line);
      break;
    case OVRW_ARG_MISSING:
      CFL_F("[CFL-00485] URL rewrite. Argument is missing. cmd=%s, file=%s, line=%d ", r->cmd, file, r->line);
      break;
    case OVRW_UNKNOWN_COMMAND:
      CFL_F("[CFL-00488] URL rewrite. Unknown rewrite command. cmd=%s, args=%s, file=%s, line=%d ", r->cmd, r->args,
            file, r->line);
      break;
    // The events from here to OVRW_NO_MEMORY are logged as warnings and name the file without a
    // line number.
    case OVRW_BAD_FLAG_DELIM:
      CFL_W("[CFL-00410] Error while processing URLRewriteConfig (%s). Bad configuration. RewriteCond: bad flag "
            "delimiters. ",
            file);
      break;
    case OVRW_COND_UNKNOWN_FLAG:
      CFL_W("[CFL-00411] Error while processing URLRewriteConfig (%s). Bad configuration. RewriteCond: unknown "
            "flag=%s ",
            file, r->text);
      break;
    case OVRW_RULE_UNKNOWN_FLAG:
      CFL_W("[CFL-00417] Error while processing URLRewriteConfig (%s). Bad configuration. RewriteRule: unknown flag "
            "'%s' ",
            file, r->text);
      break;
    case OVRW_COND_BAD_ARGS:
      CFL_W("[CFL-00413] Error while processing URLRewriteConfig (%s). Bad configuration. RewriteCond: bad argument "
            "line '%s' ",
            file, r->text);
      break;
    case OVRW_COND_NOCASE:
      CFL_W("[CFL-00414] Error while processing URLRewriteConfig (%s). Bad configuration. RewriteCond: NoCase option "
            "for non-regex pattern '%s' is not supported. ",
            file, r->text);
      break;
    case OVRW_COND_UNSUPPORTED:
      CFL_W("[CFL-00415] Error while processing URLRewriteConfig (%s). Bad configuration. RewriteCond: '%s' is not "
            "supported. ",
            file, r->text);
      break;
    case OVRW_COND_BAD_REGEX:
      CFL_W("[CFL-00416] Error while processing URLRewriteConfig (%s). Bad configuration. RewriteCond: cannot "
            "compile regular expression '%s' ",
            file, r->text);
      break;
    case OVRW_RULE_BAD_ARGS:
      CFL_W("[CFL-00418] Error while processing URLRewriteConfig (%s). Bad configuration. RewriteRule: bad argument "
            "line '%s' ",
            file, r->text);
      break;
    case OVRW_RULE_BAD_REGEX:
      CFL_W("[CFL-00419] Error while processing URLRewriteConfig (%s). Bad configuration. RewriteRule: cannot "
            "compile regular expression '%s' ",
            file, r->text);
      break;
    case OVRW_NO_MEMORY:
      CFL_W("[CFL-00412] Error while processing URLRewriteConfig (%s). Internal error. %s", file,
            r->pos != nullptr ? r->pos : "");
      break;
    case OVRW_INVALID_COND:
      CFL_F("[CFL-00486] URL rewrite. Invalid RewriteCond. args=%s, file=%s, line=%d ", r->args, file, r->line);
      break;
    case OVRW_INVALID_RULE:
      CFL_F("[CFL-00487] URL rewrite. Invalid RewriteRule. args=%s, file=%s, line=%d ", r->args, file, r->line);
      break;
    // An event added to the reader without a case here ends up in this message, with only its
    // number to identify it.
    default:
      CFL_F("[CFL-00007] Internal error. rewrite report=%d %s", r->event, CFL_POS);
      break;
  }
}

}  // namespace

int cfl_check_url_rewrite_config(const char *path) {
  // The empty initializer matters because conf is freed below even when reading fails partway.
  url_rewrite_config conf{};
  const int rc = url_rewrite_read_config(&conf, path, cfl_rewrite_report);
  // Only the syntax matters here: the handler reads the file again when it starts.
  url_rewrite_config_free(&conf);
  // Success is 0 here, not the 1 of the section checks, so callers should test for a negative
  // result.
  return rc < 0 ? -1 : 0;
}

// Returns 1 if the name holds at least one letter of YMDhms between two percent signs.
// "log_%Y%.txt" matches; "log_%Y.txt" and "log_%y%.txt" do not, as the closing sign is required
// and case counts.
int check_log_format_string(const char *filename) {
  // The search resumes one character further on, so a sign that failed to open a placeholder does
  // not hide the next: in "a%%D%" the first sign fails and the second matches.
  for (const char *p = std::strchr(filename, '%'); p != nullptr; p = std::strchr(p + 1, '%')) {
    // The NUL test must come first: strchr also finds the terminator of its string, so a name
    // ending in "%" would pass and p[2] would be read beyond the end.
    if (p[1] != '\0' && std::strchr("YMDhms", p[1]) != nullptr && p[2] == '%') return 1;
  }
  return 0;
}
