// The validation pass over the kinds that map requests to content and describe it: directories,
// URIs, aliases, directory indexes, log formats and logs, access rules, authentication, extensions,
// error documents, filters, expiry rules and header rules.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfl_check.h"
#include "cfl_kw.h"
#include "cfl_middle.h"
#include "ovalog.h"
#include "ovfnmatch.h"
#include "ovlog.h"
#include "ovproc.h"
#include "ovsvrtype.h"

namespace {

// The value of match that marks a pattern as a regular expression. Only records of URI and EXT
// with this value have their pattern test-compiled; in a URI, -1 stands for a Match that was not
// given.
constexpr int MATCH_REGEXP = 3;

// Handed to update_vhost_ind as the limit of the list, so the vhostno array of a record passed to
// resolve_vhosts must have room for this many numbers.
constexpr int VHOSTS_MAX = 64;

// VhostName list of a content section into its numbers.
int resolve_vhosts(const char *kind, const char *name, const char *names, int *vhostno, int *vhost_count, int line) {
  // Without a VhostName list the record's numbers and count stay as they are, and the check
  // passes.
  if (names[0] == '\0') return 1;
  const int n = update_vhost_ind(names, vhostno, VHOSTS_MAX, line);
  // Only -2, too many names, stops the pass. Another negative result leaves vhost_count alone and
  // still returns 1, so the remaining records are checked in the same run.
  if (n == -2) {
    CFL_F("[CFL-00444] Too many VHOST names for %s (%s). The maximum number allowed is %d. Create another %s if "
          "necessary. line=%d ",
          kind, name, VHOSTS_MAX, kind, line);
    return -1;
  }
  if (n >= 0) *vhost_count = n;  // an unknown name was reported by the resolver
  return 1;
}

// The length test comes first because an empty string has no last byte to look at; it counts as
// not ending with a slash.
bool ends_with_slash(const char *s) {
  const size_t n = std::strlen(s);
  return n > 0 && s[n - 1] == '/';
}

// Works on the whole buffer of size bytes and does not stop at a terminator, so callers pass the
// sizeof of the field. The cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF, which bytes above 127 would give where char is signed.
void lower_bytes(char *s, size_t size) {
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
}

const char *svrtype_name(int svrtype) { return _get_svrtype_name(svrtype); }

}  // namespace

// Besides checking, this completes each record in place: the names of virtual hosts, access rules,
// authentication and error documents become numbers, and the path becomes absolute.
int cfl_check_directories(const char *root) {
  auto recs = cfl_records<dir_config_s>(SEC_DIRECTORY);
  for (size_t i = 0; i < recs.size(); i++) {
    dir_config_s *d = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00041] DIRECTORY name (%s) is not unique. line=%d", d->name, d->line);
      return -1;
    }
    if (resolve_vhosts("DIRECTORY", d->name, d->vhostname, d->vhostno, &d->vhost_count, d->line) < 0) return -1;
    if (cfl_make_abs(root, d->directory, "Directory", d->line) < 0) return -1;
    if (cfl_resolve(REF_ACCESS, d->access_name, "DIRECTORY", d->line, &d->access_ind) < 0) return -1;
    if (cfl_resolve(REF_AUTHENT, d->authent_name, "DIRECTORY", d->line, &d->authent_ind) < 0) return -1;
    // No result is looked at here, so this call cannot end the pass, unlike the cfl_resolve calls
    // above it.
    update_errdoc_ind(d->error_document, d->errdoc_ind, d->line);
  }
  return 1;
}

// Checks run from references to keyword combinations, and the first hard conflict ends the pass.
// Two values are changed on the way: redirect_status gets its default and ext is lowercased.
// Keywords that merely have no effect because their switch is off give warnings instead.
int cfl_check_uris() {
  auto recs = cfl_records<uri_config_s>(SEC_URI);
  for (size_t i = 0; i < recs.size(); i++) {
    uri_config_s *u = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00044] URI name (%s) is not unique. line=%d", u->name, u->line);
      return -1;
    }
    // A URI names its target either by LBSvgName or by SvrName, so having both set is refused
    // before the server name is looked up.
    if (u->lbsvgname[0] != '\0' && u->svrname[0] != '\0') {
      CFL_F("[CFL-05070] Cannot use the LBSvgName with the SvrName in URI (%s). line(%d).", u->name, u->line);
      return -1;
    }
    // No index pointer is passed, so this only proves that the named server exists; the record
    // keeps the name. An empty SvrName passes.
    if (cfl_resolve(REF_SERVER, u->svrname, "URI", u->line) < 0) return -1;
    if (resolve_vhosts("URI", u->name, u->vhostname, u->vhostno, &u->vhost_count, u->line) < 0) return -1;
    if (cfl_resolve(REF_ACCESS, u->access_name, "URI", u->line, &u->access_ind) < 0) return -1;
    if (cfl_resolve(REF_AUTHENT, u->authent_name, "URI", u->line, &u->authent_ind) < 0) return -1;
    if (u->redirect[0] != '\0') {
      // The default must be set before the range test, or a Redirect without a status would fail
      // it. So 0 becomes 302 and passes, 301 stays, and 200 is refused.
      if (u->redirect_status == 0) u->redirect_status = 302;
      if (u->redirect_status < 300 || u->redirect_status > 399) {
        CFL_F("[CFL-00045] Cannot use Redirect with RedirectStatus (%d) in URI at line %d.", u->redirect_status,
              u->line);
        return -1;
      }
    } else if (u->redirect_status >= 300 && u->redirect_status <= 399) {
      // The reverse case: a status of 300 to 399 needs a target, so 301 without Redirect fails,
      // while 404 or an unset 0 is accepted.
      CFL_F("[CFL-00046] RedirectStatus is defined, but there is no Redirect in URI at line %d.", u->line);
      return -1;
    }
    if (u->scgi == 1) {
      // A port above 0 is the sign that SCGIServer was given. The switch and the server must come
      // together: SCGI=Y without a port fails here, and a port without SCGI=Y fails in the else
      // branch.
      if (u->scgi_sa.port <= 0) {
        CFL_F("[CFL-00347] URI has SCGI=Y but does not have SCGIServer. line=%d ", u->line);
        return -1;
      }
      if (u->fcgi == 1) {
        CFL_F("[CFL-00402] URI (%s) cannot have both SCGI=Y and FCGI=Y. line=%d ", u->name, u->line);
        return -1;
      }
    } else if (u->scgi_sa.port > 0) {
      CFL_F("[CFL-00348] URI has SCGIServer but SCGI=N. line=%d ", u->line);
      return -1;
    }
    // Compiling the pattern here turns a syntax error into a message with its character position
    // and the record's line, before the configuration is accepted.
    if (u->match == MATCH_REGEXP) {
      char errtext[256];
      int off = 0;
      if (!cfl_regex_ok(u->uri, &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00373] Bad URI regular expression (%s) at character %d. \"%s\" line=%d ", u->uri, off, errtext,
              u->line);
        return -1;
      }
    } else if (u->match == -1 && ov_is_fnmatch(u->uri)) {
      // Only a hint, given when Match was left out and ov_is_fnmatch recognises the pattern; the
      // record is still accepted with match at -1.
      CFL_W("[CFL-00372] URI Match is not set, but the pattern (%s) looks like \"fn\" or \"regexp\". Specify Match if "
            "necessary. line=%d ",
            u->uri, u->line);
    }
    lower_bytes(u->ext, sizeof u->ext);
    // A hidden path needs both a RealPathKey and server type ZSV, and the key is tested first, so
    // a record lacking both gets CFL-05063. A key without the switch is only warned about.
    if (u->use_hidden_path == 1) {
      if (u->realpath_key[0] == '\0') {
        CFL_F("[CFL-05063] Uri (%s) use hidden path but RealPathKey is not set. line=%d ", u->name, u->line);
        return -1;
      }
      if (u->svrtype != SVRTYPE_ZSV) {
        CFL_F("[CFL-05065] Only uri that svrtype is ZSV can use hidden path. svrtype=%s, line=%d ",
              svrtype_name(u->svrtype), u->line);
        return -1;
      }
    } else if (u->realpath_key[0] != '\0') {
      CFL_W("[CFL-05064] Uri (%s) do not use hidden path but RealPathKey is set. line=%d ", u->name, u->line);
    }
    // Same scheme as for the hidden path: the service on a server type other than ZSV is an error,
    // while its processing keys or mainproc without the service only bring a warning.
    if (u->use_posvc == 1) {
      if (u->svrtype != SVRTYPE_ZSV) {
        CFL_F("[CFL-05092] Only uri that svrtype is ZSV can use PO Service. svrtype=%s, line=%d ",
              svrtype_name(u->svrtype), u->line);
        return -1;
      }
    } else if (u->preproc_key[0] != '\0' || u->postproc_key[0] != '\0' || u->errorproc_key[0] != '\0' ||
               u->mainproc == 1) {
      CFL_W("[CFL-05093] Uri (%s) do not use PO Service but Pre/Post/Error/MainProc is set. line=%d ", u->name,
            u->line);
    }
  }
  return 1;
}

// The form of both paths is compared as they were written; only a record that passes gets its
// RealPath made absolute.
int cfl_check_aliases(const char *root) {
  auto recs = cfl_records<alias_config_s>(SEC_ALIAS);
  for (size_t i = 0; i < recs.size(); i++) {
    alias_config_s *a = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00047] ALIAS name (%s) is not unique. line=%d", a->name, a->line);
      return -1;
    }
    // This also refuses an empty URI, whose first byte is the terminator.
    if (a->uri[0] != '/') {
      CFL_F("[CFL-00048] URI (%s) must start with a slash (/) in ALIAS at line %d.", a->uri, a->line);
      return -1;
    }
    // Both sides must be directories or both files. URI "/img/" with RealPath "/data/img/" passes,
    // "/img/" with "/data/img" fails here, and "/logo" with "/data/img/" fails in the next test.
    // An empty RealPath counts as a file, so it fails for a directory URI.
    if (ends_with_slash(a->uri) && !ends_with_slash(a->realpath)) {
      CFL_F("[CFL-00049] URI (%s) is a directory (ends with a slash), but RealPath (%s) is a file (does not end with a "
            "slash). line=%d",
            a->uri, a->realpath, a->line);
      return -1;
    }
    if (!ends_with_slash(a->uri) && ends_with_slash(a->realpath)) {
      CFL_F("[CFL-00050] URI (%s) is a file (does not end with a slash), but RealPath (%s) is a directory (ends with a "
            "slash). line=%d",
            a->uri, a->realpath, a->line);
      return -1;
    }
    if (resolve_vhosts("ALIAS", a->name, a->vhostname, a->vhostno, &a->vhost_count, a->line) < 0) return -1;
    if (cfl_make_abs(root, a->realpath, "RealPath", a->line) < 0) return -1;
  }
  return 1;
}

int cfl_check_dirindexes() {
  auto recs = cfl_records<dirind_config_s>(SEC_DIRINDEX);
  for (size_t i = 0; i < recs.size(); i++) {
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00051] DIRIND name (%s) is not unique. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
  }
  return 1;
}

// These names share one namespace with the words a LOGGING Format may hold, because cfl_check_logs
// replaces a Format that equals one of them by the text of that record. This check therefore has
// to come before that one.
int cfl_check_user_logformats() {
  static const char *const reserved[] = {"default", "common", "combined", "combinedio", "error", "syslog"};
  auto recs = cfl_records<user_logformat_config_s>(SEC_USERLOGFORMAT);
  for (size_t i = 0; i < recs.size(); i++) {
    user_logformat_config_s *f = recs[i];
    for (const char *r : reserved) {
      // Compared without regard to case because cfl_check_logs matches format names the same way;
      // "Error" would otherwise take over the meaning of "error".
      if (strcasecmp(f->name, r) == 0) {
        CFL_F("[CFL-00579] USERLOGFORMAT name (%s) unavailable.(default, commom, combined, error, syslog) line=%d",
              f->name, f->line);
        return -1;
      }
    }
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00578] USERLOGFORMAT name (%s) is not unique. line=%d", f->name, f->line);
      return -1;
    }
  }
  return 1;
}

namespace {

// The fields of an access-log format as the writers read them: a "%" field whose letter no writer
// knows is written as nothing in every line, and a format ending inside a field fails every
// record; both are only seen in the log, so the compiler says so at once.
void warn_unknown_log_fields(const log_config_s &l) {
  // These two words select a kind of log and are not field text. Other words without a "%" need no
  // such exit, as the loop finds no field in them.
  if (strcasecmp(l.format, "error") == 0 || strcasecmp(l.format, "syslog") == 0) return;
  // The entry for "h" serves as the probe for a table not filled yet. It must be filled before the
  // loop, or each letter would look unknown.
  if (log_directive_table[static_cast<unsigned char>('h')].func == nullptr) init_directive_table();
  const int line = cfl_keyword_line(&l, LOG_Format, l.line);
  for (const char *s = l.format; *s != '\0'; s++) {
    // A backslash takes the next character with it, so "\%h" starts no field. A lone backslash at
    // the end falls through as plain text.
    if (*s == '\\' && s[1] != '\0') {
      s++;
      continue;
    }
    if (*s != '%') continue;
    // "%%" is a literal percent sign. Otherwise s now stands on the first character of the field,
    // which may already be the terminator if "%" came last.
    if (*++s == '%') continue;
    // Status conditions and the {argument} come before the letter.
    while (*s == '!' || *s == ',' || *s == '<' || *s == '>' || std::isdigit(static_cast<unsigned char>(*s)) ||
           *s == '{') {
      if (*s == '{') {
        // The argument is skipped whole, so that its letters are not taken for the field letter:
        // in "%{Referer}i" the scan jumps to the brace and ends on "i", while in "%>s" only ">" is
        // passed over.
        const char *close = std::strchr(s, '}');
        if (close == nullptr) return;  // refused while reading: brackets must balance
        s = close;
        while (*s == '}') s++;
      } else {
        s++;
      }
    }
    // For a format such as "%h %>" the scan stops on the terminator. Returning here is also what
    // keeps the loop's s++ from stepping past the end of the string.
    if (*s == '\0') {
      CFL_W("[CFL-00629] The Format of LOGGING (%s) ends inside a %% field; no record of it is written. line=%d",
            l.name, line);
      return;
    }
    // The index is cast to unsigned char so that a byte above 127 cannot become a negative index.
    // The loop goes on afterwards, so each unknown field gets its own warning.
    if (log_directive_table[static_cast<unsigned char>(*s)].func == nullptr)
      CFL_W("[CFL-00629] The Format of LOGGING (%s) holds the unknown field %%%c; it writes nothing. line=%d", l.name,
            *s, line);
  }
}

}  // namespace

// Order matters within a record: the format name is expanded first, then the resulting text is
// examined. Most findings are notes or warnings; a duplicate name, conflicting rotation settings
// or a path that does not fit ends the pass.
int cfl_check_logs(const char *root) {
  auto recs = cfl_records<log_config_s>(SEC_LOGGING);
  auto formats = cfl_records<user_logformat_config_s>(SEC_USERLOGFORMAT);
  for (size_t i = 0; i < recs.size(); i++) {
    log_config_s *l = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00052] LOGGING name (%s) is not unique. line=%d", l->name, l->line);
      return -1;
    }
    // A Format equal to a USERLOGFORMAT name, ignoring case, is replaced by that record's text;
    // the first match in input order wins. The break is needed because l->format no longer holds
    // the name, and going on would compare the expanded text with the remaining names.
    for (user_logformat_config_s *f : formats) {
      if (strcasecmp(l->format, f->name) == 0) {
        cfl_set_text(l->format, f->format);
        break;
      }
    }
    // After the expansion, a text without any "%" is probably a mistyped format name, so it is
    // noted but kept.
    if (l->format[0] != '\0' && strcasecmp(l->format, "error") != 0 && strcasecmp(l->format, "syslog") != 0 &&
        std::strchr(l->format, '%') == nullptr)
      CFL_I("[CFL-00581] LOG (%s) format name (%s) is not normal. line=%d", l->name, l->format, l->line);
    // Called after the expansion so that the fields of a user-defined format are examined too,
    // once for each log that uses it.
    warn_unknown_log_fields(*l);
    if (l->filename[0] != '\0') {
      // When an archive name is given, only that name is tested for date placeholders, since it is
      // the one a rotation would overwrite; FileName is tested only without it. A name like
      // "access_%Y%%M%%D%.log" passes. The messages double each percent sign because they are
      // printf formats.
      if (l->archive_filename[0] != '\0') {
        if (!check_log_format_string(l->archive_filename))
          CFL_W("[CFL-00357] Log ArchiveFileName does not contain format strings. Whenever log rotation occurs, Orvane "
                "will overwrite the single archive file. If overwriting of the single archive file is not desired, "
                "Use format strings. For example, ArchiveFileName=\"log/backup/access_%%Y%%%%M%%%%D%%.log\". Log=%s, "
                "archivefilename=%s, line=%d ",
                l->name, l->archive_filename, l->line);
      } else if (!check_log_format_string(l->filename)) {
        CFL_W("[CFL-00356] Log FileName does not contain format strings. All log messages will be stored in the single "
              "log file. If formatting is desired, use format strings. For example, "
              "FileName=\"log/access_%%Y%%%%M%%%%D%%.log\". Log=%s, filename=%s, line=%d ",
              l->name, l->filename, l->line);
      }
    }
    // The two settings are alternative ways to time a rotation, so only one may be above 0; 3600
    // seconds with 0 hours passes, 3600 with 24 fails.
    if (l->rotate_by_seconds > 0 && l->valid_hours > 0) {
      CFL_F("[CFL-00385] Log (%s) cannot have both RotateBySeconds (%d) and ValidHours (%d). Remove one and run gramc "
            "again. line=%d ",
            l->name, l->rotate_by_seconds, l->valid_hours, l->line);
      return -1;
    }
    if (cfl_make_abs(root, l->filename, "FileName", l->line) < 0) return -1;
    lower_bytes(l->exclude_by_ext, sizeof l->exclude_by_ext);
    update_loghandler_ind(l->loghandler, l->loghandler_ind, l->line);
  }
  return 1;
}

// Allow and Deny lists are checked first, then the conditional expressions, so that one bad entry
// ends the pass with the message of its own keyword.
int cfl_check_accesses() {
  auto recs = cfl_records<access_config_s>(SEC_ACCESS);
  for (size_t i = 0; i < recs.size(); i++) {
    access_config_s *a = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00053] ACCESS name (%s) is not unique. line=%d", a->name, a->line);
      return -1;
    }
    // An empty list is left out of the check and is valid. A given one goes to
    // access_allowdeny_check together with the record's allow field, and a negative result refuses
    // it.
    if (a->allow_s[0] != '\0' && access_allowdeny_check(a->allow_s, a->allow) < 0) {
      CFL_F("[CFL-00229] Invalid Allow (%s). line=%d", a->allow_s, a->line);
      return -1;
    }
    if (a->deny_s[0] != '\0' && access_allowdeny_check(a->deny_s, a->deny) < 0) {
      CFL_F("[CFL-00230] Invalid Deny (%s). line=%d", a->deny_s, a->line);
      return -1;
    }
    char errtext[256];
    int off = 0;
    // The bound of 32 applies even if the count is larger, so the loop looks at no entry past
    // index 31. Each entry carries its own line, which the message uses instead of the line of the
    // ACCESS record.
    for (int k = 0; k < a->allowif_count && k < 32; k++) {
      if (!cfl_regex_ok(a->allowif[k].expression, &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00390] Bad AllowIf regular expression (%s) at character %d. \"%s\" line=%d ",
              a->allowif[k].expression, off, errtext, a->allowif[k].line);
        return -1;
      }
    }
    for (int k = 0; k < a->denyif_count && k < 32; k++) {
      if (!cfl_regex_ok(a->denyif[k].expression, &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00391] Bad DenyIf regular expression (%s) at character %d. \"%s\" line=%d ",
              a->denyif[k].expression, off, errtext, a->denyif[k].line);
        return -1;
      }
    }
  }
  return 1;
}

// Both files are made absolute but not looked for here; a missing one brings no message from this
// check.
int cfl_check_authents(const char *root) {
  auto recs = cfl_records<authent_config_s>(SEC_AUTHENT);
  for (size_t i = 0; i < recs.size(); i++) {
    authent_config_s *a = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00054] AUTHENT name (%s) is not unique. line=%d", a->name, a->line);
      return -1;
    }
    if (cfl_make_abs(root, a->userfile, "UserFile", a->line) < 0) return -1;
    if (cfl_make_abs(root, a->groupfile, "GroupFile", a->line) < 0) return -1;
    if (cfl_resolve(REF_ACCESS, a->access_name, "AUTHENT", a->line, &a->access_ind) < 0) return -1;
  }
  return 1;
}

// Checks each record and also one rule over the whole section: at least one EXT must serve HTML
// without naming a server. have_html collects the evidence for that during the loop.
int cfl_check_exts() {
  auto recs = cfl_records<ext_config_s>(SEC_EXT);
  bool have_html = false;
  for (size_t i = 0; i < recs.size(); i++) {
    ext_config_s *e = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00055] EXT name (%s) is not unique. line=%d", e->name, e->line);
      return -1;
    }
    // The default must be in place before the HTML test at the end of the loop, so that an EXT
    // without SvrType and SvrName satisfies the rule for the section.
    if (e->svrtype <= 0) e->svrtype = SVRTYPE_HTML;
    if (cfl_resolve(REF_SERVER, e->svrname, "EXT", e->line) < 0) return -1;
    if (resolve_vhosts("EXT", e->name, e->vhostname, e->vhostno, &e->vhost_count, e->line) < 0) return -1;
    if (cfl_resolve(REF_ACCESS, e->access_name, "EXT", e->line, &e->access_ind) < 0) return -1;
    if (cfl_resolve(REF_AUTHENT, e->authent_name, "EXT", e->line, &e->authent_ind) < 0) return -1;
    if (e->scgi == 1) {
      if (e->scgi_sa.port <= 0) {
        CFL_F("[CFL-00349] EXT has SCGI=Y but does not have SCGIServer. line=%d ", e->line);
        return -1;
      }
      if (e->fcgi == 1) {
        CFL_F("[CFL-00403] EXT (%s) cannot have both SCGI=Y and FCGI=Y. line=%d ", e->name, e->line);
        return -1;
      }
    } else if (e->scgi_sa.port > 0) {
      CFL_F("[CFL-00350] EXT has SCGIServer but SCGI=N. line=%d ", e->line);
      return -1;
    }
    // The pattern of an EXT is in its regexp field, not in the name.
    if (e->match == MATCH_REGEXP) {
      char errtext[256];
      int off = 0;
      if (!cfl_regex_ok(e->regexp, &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00374] Bad EXT regular expression (%s) at character %d. \"%s\" line=%d ", e->regexp, off, errtext,
              e->line);
        return -1;
      }
    }
    // An HTML record with a SvrName does not count, because the rule asks for one that is bound to
    // no particular server.
    if (e->svrtype == SVRTYPE_HTML && e->svrname[0] == '\0') have_html = true;
  }
  // Reached only when each record passed. A configuration with no EXT section fails here too, and
  // the message has no line because no single record is at fault.
  if (!have_html) {
    CFL_F("[CFL-00056] There are no EXTs with SvrType=HTMLS. Define an EXT with SvrType=HTMLS and no SvrName.");
    return -1;
  }
  return 1;
}

int cfl_check_errdocs() {
  auto recs = cfl_records<errdoc_config_s>(SEC_ERRORDOCUMENT);
  for (size_t i = 0; i < recs.size(); i++) {
    errdoc_config_s *d = recs[i];
    // The first slot of the status list shows whether a status was given at all: 0 or less means
    // none. This comes before the name check, so a record with both faults reports the missing
    // status.
    if (d->status[0] <= 0) {
      CFL_F("[CFL-00069] Required parameter %s is missing in section %s.", "Status or MultiStatus", "ERRORDOCUMENT");
      return -1;
    }
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00058] ERRORDOCUMENT name (%s) is not unique. line=%d", d->name, d->line);
      return -1;
    }
  }
  return 1;
}

int cfl_check_filters(const char *root) {
  auto recs = cfl_records<filter_config_s>(SEC_FILTER);
  for (size_t i = 0; i < recs.size(); i++) {
    filter_config_s *f = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00059] FILTER name (%s) is not unique. line=%d", f->name, f->line);
      return -1;
    }
    // A FILTER without RealPath has no module file to look for; only its name is checked.
    if (f->realpath[0] == '\0') continue;
    if (cfl_make_abs(root, f->realpath, "RealPath", f->line) < 0) return -1;
    // The path is tested after it was made absolute, so the result does not depend on the
    // directory the compiler was started in.
    if (int err = cfl_path_errno(f->realpath); err != 0) {
      // The error came back as a return value, so it is put into errno for the message writer,
      // which adds its text.
      errno = err;
      CFL_F_ERRNO("[CFL-00362] Cannot find FILTER (%s) module. module path=%s, line=%d ", f->name, f->realpath,
                  f->line);
      return -1;
    }
  }
  return 1;
}

// Directory is only made absolute; whether it exists is not tested here.
int cfl_check_expires(const char *root) {
  auto recs = cfl_records<expires_config_s>(SEC_EXPIRES);
  for (size_t i = 0; i < recs.size(); i++) {
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00060] EXPIRES name (%s) is not unique. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
    if (cfl_make_abs(root, recs[i]->directory, "Directory", recs[i]->line) < 0) return -1;
  }
  return 1;
}

// Which fields a record must have depends on its action number, and for some actions also on
// whether a FieldRegexp is given.
int cfl_check_headers() {
  auto recs = cfl_records<headers_config_s>(SEC_HEADERS);
  for (size_t i = 0; i < recs.size(); i++) {
    headers_config_s *h = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00460] HEADERS name (%s) is not unique. line=%d", h->name, h->line);
      return -1;
    }
    const int a = h->action;
    // Actions 1 to 4 and 8 to 11 work with a name and a value; 5, 6, 12 and 13 need a name alone.
    // Any other number, such as 7, falls in neither group and no field is demanded.
    const bool name_and_value = (a >= 1 && a <= 4) || (a >= 8 && a <= 11);
    const bool name_only = a == 5 || a == 6 || a == 12 || a == 13;
    // With action 2, a name and an empty value fail here, but pass once field_regexp is set. The
    // regular expression lifts the demand for a value, not the one for a name, which the next test
    // still makes.
    if (name_and_value && h->field_regexp[0] == '\0' && (h->field_name[0] == '\0' || h->field_value[0] == '\0')) {
      CFL_F("[CFL-00468] HEADERS (%s) at line %d. Non-empty FieldName and FieldValue are required. ", h->name,
            h->line);
      return -1;
    }
    if ((name_only || (name_and_value && h->field_regexp[0] != '\0')) && h->field_name[0] == '\0') {
      CFL_F("[CFL-00469] HEADERS (%s) at line %d. Non-empty FieldName is required. ", h->name, h->line);
      return -1;
    }
    if (h->regexp[0] != '\0') {
      char errtext[256];
      int off = 0;
      // The "!" is cut off for compiling only. The message prints the pattern as written, so for a
      // negated one the position counts from the character after the "!".
      if (!cfl_regex_ok(cfl_without_bang(h->regexp), &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00566] Bad HEADERS regular expression (%s) at character %d. \"%s\" line=%d ", h->regexp, off,
              errtext, h->line);
        return -1;
      }
    }
  }
  return 1;
}
