// Content, logging and access keywords: DIRECTORY, URI, ALIAS, DIRINDEX, USERLOGFORMAT, LOGGING,
// ACCESS, AUTHENT, EXT, ERRORDOCUMENT, FILTER, EXPIRES and HEADERS.
#include <cstring>
#include <strings.h>

#include "cfl_kw.h"
#include "ovfnmatch.h"

// clang-format off
#define F(f) KW_AT(dir_config_s, f)
// F and NOF are names for the field list to use, and they take effect only where the list is
// expanded. They must therefore be defined before the table and undefined after it, so that the
// next table can bind F to its own record type; redefining F with a different body while the old
// one stands would not compile.
#define NOF kw_field{}
// DIR is the keyword prefix handed to CFL_FIELD_ROW with the columns of each row passed through
// unchanged. It has to be the prefix used by the DIR_ case labels in dir_param_value_update, or a
// keyword and its row would not meet.
#define CFL_X_ROW(...) CFL_FIELD_ROW(DIR, __VA_ARGS__)
// Rows come from the field list, so a new plain keyword is added there and not here. The
// hand-written last row carries DIR_EOF, the same end value that kw_store receives, and must stay
// last.
constexpr param_info_s dir_param_info[] = {
    OV_DIRECTORY_FIELDS(CFL_X_ROW)
    {DIR_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
// The table is constexpr so that this check runs at compile time: a row set that kw_rows_sound
// rejects stops the build instead of misplacing a value at run time.
static_assert(kw_rows_sound(dir_param_info, DIR_EOF));

#define F(f) KW_AT(uri_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(URI, __VA_ARGS__)
// Keywords without a case in uri_param_value_update are stored through this table. A keyword that
// has a case there never reaches its row's store rule by way of kw_store.
constexpr param_info_s uri_param_info[] = {
    OV_URI_FIELDS(CFL_X_ROW)
    {URI_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(uri_param_info, URI_EOF));

#define F(f) KW_AT(alias_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(ALIAS, __VA_ARGS__)
// Offsets in these rows are taken from alias_config_s, so the rec pointer given to kw_store
// together with this table has to point to that type; the void pointer hides a mismatch from the
// compiler.
constexpr param_info_s alias_param_info[] = {
    OV_ALIAS_FIELDS(CFL_X_ROW)
    {ALIAS_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(alias_param_info, ALIAS_EOF));

#define F(f) KW_AT(dirind_config_s, f)
#define NOF kw_field{}
// The prefix is DIRIND while the field list is spelled OV_DIRINDEX_FIELDS; the two spellings
// differ, so copying this block for another section means changing both by hand.
#define CFL_X_ROW(...) CFL_FIELD_ROW(DIRIND, __VA_ARGS__)
constexpr param_info_s dirind_param_info[] = {
    OV_DIRINDEX_FIELDS(CFL_X_ROW)
    {DIRIND_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(dirind_param_info, DIRIND_EOF));

#define F(f) KW_AT(user_logformat_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(USERLOGFORMAT, __VA_ARGS__)
// Name and Format have cases of their own in user_logformat_param_value_update; the table serves
// whatever else the field list declares.
constexpr param_info_s user_logformat_param_info[] = {
    OV_USERLOGFORMAT_FIELDS(CFL_X_ROW)
    {USERLOGFORMAT_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(user_logformat_param_info, USERLOGFORMAT_EOF));

#define F(f) KW_AT(log_config_s, f)
#define NOF kw_field{}
// LOG is the keyword prefix, though the list macro says LOGGING. The case labels and the LOG_EOF
// end row follow the short form.
#define CFL_X_ROW(...) CFL_FIELD_ROW(LOG, __VA_ARGS__)
constexpr param_info_s log_param_info[] = {
    OV_LOGGING_FIELDS(CFL_X_ROW)
    {LOG_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(log_param_info, LOG_EOF));

#define F(f) KW_AT(access_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(ACCESS, __VA_ARGS__)
// Method and MethodExcept are two keywords but share one record field, which is why
// access_param_value_update handles both itself instead of leaving them to the rows.
constexpr param_info_s access_param_info[] = {
    OV_ACCESS_FIELDS(CFL_X_ROW)
    {ACCESS_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(access_param_info, ACCESS_EOF));

#define F(f) KW_AT(authent_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(AUTHENT, __VA_ARGS__)
// The end row must name AUTHENT_EOF, as the static_assert below and the kw_store call in
// authent_param_value_update both pass that same value as the end of the table.
constexpr param_info_s authent_param_info[] = {
    OV_AUTHENT_FIELDS(CFL_X_ROW)
    {AUTHENT_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(authent_param_info, AUTHENT_EOF));

#define F(f) KW_AT(ext_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(EXT, __VA_ARGS__)
// Several EXT keywords need more than a copy, such as lower-casing or a range of accepted words;
// those have cases in ext_param_value_update, and the rest are stored by these rows.
constexpr param_info_s ext_param_info[] = {
    OV_EXT_FIELDS(CFL_X_ROW)
    {EXT_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(ext_param_info, EXT_EOF));

#define F(f) KW_AT(errdoc_config_s, f)
#define NOF kw_field{}
// ERRDOC is the prefix of the keyword constants, whereas the list macro uses the full section word
// ERRORDOCUMENT.
#define CFL_X_ROW(...) CFL_FIELD_ROW(ERRDOC, __VA_ARGS__)
constexpr param_info_s errdoc_param_info[] = {
    OV_ERRORDOCUMENT_FIELDS(CFL_X_ROW)
    {ERRDOC_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(errdoc_param_info, ERRDOC_EOF));

#define F(f) KW_AT(filter_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(FILTER, __VA_ARGS__)
// The row for Options has no effect on storing, because filter_param_value_update answers that
// keyword before kw_store is reached.
constexpr param_info_s filter_param_info[] = {
    OV_FILTER_FIELDS(CFL_X_ROW)
    {FILTER_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(filter_param_info, FILTER_EOF));

#define F(f) KW_AT(expires_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(EXPIRES, __VA_ARGS__)
// ExpiresTime fills two record fields from one text, so it is handled in
// expires_param_value_update and not by a one-field row.
constexpr param_info_s expires_param_info[] = {
    OV_EXPIRES_FIELDS(CFL_X_ROW)
    {EXPIRES_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(expires_param_info, EXPIRES_EOF));

#define F(f) KW_AT(headers_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(HEADERS, __VA_ARGS__)
// Action and StatusCode are checked in headers_param_value_update before or after being stored;
// keywords without such a case go through these rows.
constexpr param_info_s headers_param_info[] = {
    OV_HEADERS_FIELDS(CFL_X_ROW)
    {HEADERS_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(headers_param_info, HEADERS_EOF));

// clang-format on

// Options of DIRECTORY, URI and EXT add to the bits other steps set (the wildcard bit).
static int or_options(int *field, int bits, const token_t *tok) {
  // The sign has to be tested before the OR: a -1 from the option check would otherwise switch on
  // every bit of the field.
  if (bits < 0) {
    CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  *field |= bits;
  // Bits are only added, so earlier ones survive in whatever order the keywords come. With 0x10000
  // already set by a wildcard directory and option bits 0x3, the field becomes 0x10003.
  return 1;
}

// Binds the store call to the shape used by the cases below, which hand its result straight back
// as the result of the keyword.
static int text_field(char *field, size_t width, const token_t *tok) { return cfl_store_text(field, width, tok); }

// ---------------------------------------------------------------------------------------------
// DIRECTORY

int dir_init_param(void *rec) {
  // Sets only the defaults that differ from what the caller prepared; it does not clear the
  // record. The options field is not touched here although later steps OR into it, so it needs a
  // defined value beforehand.
  auto *d = static_cast<dir_config_s *>(rec);
  d->no = -1;
  d->access_ind = -1;
  d->authent_ind = -1;
  // The length is passed by hand, so 64 must agree with the declared size of errdoc_ind; changing
  // the array means changing this count too.
  kw_set_ind(d->errdoc_ind, 64);
  return 1;
}

// Pattern shared by the update functions of this file: tok->kind selects a case for keywords that
// need a check, a conversion or a second field, and all others fall to kw_store with the section's
// table. The result is 1 when the line is accepted and negative when it is refused. The caller
// must pass a rec of the type that the section's init function received.
int dir_param_value_update(void *rec, token_t *tok) {
  auto *d = static_cast<dir_config_s *>(rec);
  switch (tok->kind) {
    case DIR_Name: return cfl_store_name(d->name, sizeof d->name, &d->line, tok);
    case DIR_Directory:
      // The wildcard test reads the stored field and not the token, so the store has to come
      // first. The bit is ORed in, which lets an Options line stand before or after Directory.
      text_field(d->directory, sizeof d->directory, tok);
      if (ov_is_fnmatch(d->directory)) d->options |= 0x10000;
      return 1;
    // Nothing is stored for NodeName; the section constant tells the shared helper which section
    // the line stood in.
    case DIR_NodeName: return cfl_nodename_unnecessary(SEC_DIRECTORY);
    case DIR_VhostName: return kw_vhostname(d->vhostname, sizeof d->vhostname, tok);
    case DIR_AccessName: return text_field(d->access_name, sizeof d->access_name, tok);
    case DIR_AuthentName: return text_field(d->authent_name, sizeof d->authent_name, tok);
    // dir_option_check runs first and its result, good or negative, goes into or_options, which
    // does the reporting and the merging.
    case DIR_Options: return or_options(&d->options, dir_option_check(kw_text(tok)), tok);
    // The check writes the field itself and its result is not used, so a DefaultCharset line is
    // answered with 1 in each case.
    case DIR_DefaultCharset: _charset_check(d->default_charset, kw_text(tok)); return 1;
    default: return kw_store(rec, dir_param_info, DIR_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// URI

int uri_init_param(void *rec) {
  auto *u = static_cast<uri_config_s *>(rec);
  u->no = -1;
  // uri_match_check results below 0 are refused, so -1 can never come from a Match line and marks
  // a record in which the keyword was not given.
  u->match = -1;
  u->svrtype = 0;
  u->redirect_status = 0;
  u->redirect_ind = -1;
  u->access_ind = -1;
  u->authent_ind = -1;
  u->match_method = 0;
  return 1;
}

// Follows the same scheme as DIRECTORY. Values that come from a check function are held in a local
// first, so a refused line leaves the field as it was.
int uri_param_value_update(void *rec, token_t *tok) {
  auto *u = static_cast<uri_config_s *>(rec);
  switch (tok->kind) {
    case URI_Name: return cfl_store_name(u->name, sizeof u->name, &u->line, tok);
    case URI_URI: return text_field(u->uri, sizeof u->uri, tok);
    case URI_SvrType: return kw_svrtype(&u->svrtype, tok);
    case URI_LBSvgName: return text_field(u->lbsvgname, sizeof u->lbsvgname, tok);
    case URI_SvrName: return text_field(u->svrname, sizeof u->svrname, tok);
    case URI_SvcName: return text_field(u->svcname, sizeof u->svcname, tok);
    case URI_Redirect: return text_field(u->redirect, sizeof u->redirect, tok);
    case URI_RedirectStatus: {
      // A negative result means the text was refused; only other results reach redirect_status,
      // which otherwise stays at the 0 set by uri_init_param.
      int st = _redirect_status_check(kw_text(tok));
      if (st < 0) {
        CFL_F("[CFL-00200] Invalid RedirectStatus (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      u->redirect_status = st;
      return 1;
    }
    case URI_NodeName: return cfl_nodename_unnecessary(SEC_URI);
    case URI_VhostName: return kw_vhostname(u->vhostname, sizeof u->vhostname, tok);
    case URI_AccessName: return text_field(u->access_name, sizeof u->access_name, tok);
    case URI_AuthentName: return text_field(u->authent_name, sizeof u->authent_name, tok);
    case URI_Options: return or_options(&u->options, uri_option_check(kw_text(tok)), tok);
    // Parsing and storing of the address are left to kw_server_address, which EXT uses for its own
    // scgi_sa as well.
    case URI_SCGIServer: return kw_server_address(&u->scgi_sa, tok);
    case URI_Match: {
      // Four words are accepted, including "fn"; EXT has a separate check without that word, so
      // the two cannot be merged.
      int m = uri_match_check(kw_text(tok));
      if (m < 0) {
        CFL_F("[CFL-00370] URI Match (%s) contains an invalid string. URI Match must be \"prefix\", \"exact\", "
              "\"regexp\", or \"fn\". line=%d ",
              kw_text(tok), linenum);
        return -1;
      }
      u->match = m;
      return 1;
    }
    // The message code and section name are passed in so that URI and EXT can share one priority
    // check and still report under their own codes.
    case URI_Priority: return kw_map_priority(&u->priority, tok, "CFL-00382", "URI");
    case URI_Ext: {
      // The size limit applies to the combined text of the Ext values, not to one line, as the
      // length message says.
      int r = cfl_store_append_list(u->ext, sizeof u->ext, tok);
      // -2 must be tested before the general negative case. It is below 0 too, so with the order
      // reversed an overlong list would be reported as one with invalid names.
      if (r == -2) {
        CFL_F("[CFL-00455] Ext is too long. All Exts combined must be shorter than %d characters. line=%d ",
              (int)sizeof u->ext, linenum);
        return -1;
      }
      if (r < 0) {
        CFL_F("[CFL-00454] Ext (%s) at line %d contains invalid names. Extensions must be comma-separated. For "
              "example, Ext=\"jpg,png,txt\" ",
              kw_text(tok), linenum);
        return -1;
      }
      return 1;
    }
    case URI_RealPathKey: return text_field(u->realpath_key, sizeof u->realpath_key, tok);
    case URI_PreProcKey: return text_field(u->preproc_key, sizeof u->preproc_key, tok);
    case URI_PostProcKey: return text_field(u->postproc_key, sizeof u->postproc_key, tok);
    case URI_ErrorProcKey: return text_field(u->errorproc_key, sizeof u->errorproc_key, tok);
    case URI_MatchMethod: {
      // The second argument is 0, the value uri_init_param gives match_method; the NODE
      // counterpart kw_method passes 15, the initial value of its own field.
      int m = method_check(kw_text(tok), 0);
      if (m < 0) {
        CFL_F("[CFL-00110] Invalid Method (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      u->match_method = m;
      return 1;
    }
    default: return kw_store(rec, uri_param_info, URI_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// ALIAS

int alias_init_param(void *rec) {
  // realpath and options get no value here, yet RealPath ORs a bit into options, so the caller has
  // to supply the record with options already defined.
  auto *a = static_cast<alias_config_s *>(rec);
  a->no = -1;
  a->svrtype = 0;
  return 1;
}

// NodeName is answered without storing, and RealPath may set an option bit besides its text; the
// remaining cases fill one field each.
int alias_param_value_update(void *rec, token_t *tok) {
  auto *a = static_cast<alias_config_s *>(rec);
  switch (tok->kind) {
    case ALIAS_Name: return cfl_store_name(a->name, sizeof a->name, &a->line, tok);
    case ALIAS_URI: return text_field(a->uri, sizeof a->uri, tok);
    case ALIAS_RealPath: {
      // The result has three meanings: negative refuses the line, 1 also sets option bit 0x1, and
      // other values simply let the path be stored. The check must precede the store so that a
      // refused path never enters the record.
      int v = virtual_alias_check(kw_text(tok));
      if (v < 0) {
        CFL_F("[CFL-00202] Invalid RealPath (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      if (v == 1) a->options |= 0x1;
      return text_field(a->realpath, sizeof a->realpath, tok);
    }
    case ALIAS_SvrType: return kw_svrtype(&a->svrtype, tok);
    case ALIAS_NodeName: return cfl_nodename_unnecessary(SEC_ALIAS);
    case ALIAS_VhostName: return kw_vhostname(a->vhostname, sizeof a->vhostname, tok);
    default: return kw_store(rec, alias_param_info, ALIAS_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// DIRINDEX

int dirind_init_param(void *rec) {
  auto *d = static_cast<dirind_config_s *>(rec);
  d->no = -1;
  // This default holds only until an Options line arrives, since that keyword replaces the value
  // instead of adding to it.
  d->options = 3;
  return 1;
}

// Most keywords here are plain texts; Options is the one that is translated to a number before it
// is stored.
int dirind_param_value_update(void *rec, token_t *tok) {
  auto *d = static_cast<dirind_config_s *>(rec);
  switch (tok->kind) {
    case DIRIND_Name: return cfl_store_name(d->name, sizeof d->name, &d->line, tok);
    case DIRIND_Options: {
      int o = dirind_option_check(kw_text(tok));
      if (o < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      // Assignment, not OR as in or_options: with the default 3 in the field, a check result of 1
      // leaves 1. That is how a source line can turn a default bit off.
      d->options = o;
      return 1;
    }
    case DIRIND_DefaultIcon: return text_field(d->default_icon, sizeof d->default_icon, tok);
    case DIRIND_Description: return text_field(d->description, sizeof d->description, tok);
    case DIRIND_HeaderFile: return text_field(d->header_file, sizeof d->header_file, tok);
    case DIRIND_TailFile: return text_field(d->tail_file, sizeof d->tail_file, tok);
    case DIRIND_IconExt: return text_field(d->icon_ext, sizeof d->icon_ext, tok);
    default: return kw_store(rec, dirind_param_info, DIRIND_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// USERLOGFORMAT

int user_logformat_init_param(void *rec) {
  // The format text gets no default here; a record without a Format line keeps what the caller put
  // in the field.
  static_cast<user_logformat_config_s *>(rec)->no = -1;
  return 1;
}

int user_logformat_param_value_update(void *rec, token_t *tok) {
  auto *f = static_cast<user_logformat_config_s *>(rec);
  switch (tok->kind) {
    case USERLOGFORMAT_Name: return cfl_store_name(f->name, sizeof f->name, &f->line, tok);
    // The text is stored without looking up built-in format names. That translation belongs to the
    // Format keyword of LOGGING, so "common" here stays the literal word.
    case USERLOGFORMAT_Format: return text_field(f->format, sizeof f->format, tok);
    default: return kw_store(rec, user_logformat_param_info, USERLOGFORMAT_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// LOGGING

// Built-in access-log formats that a Format value may name.
static const struct {
  // Compared without regard to case and against the entire value, so Format="Common" selects a row
  // but "common %D" does not.
  const char *name;
  // Copied into the record in place of the name, so code reading the record sees a finished format
  // string and need not know the names. A longer format added here must still fit
  // log_config_s::format.
  const char *format;
} builtin_formats[] = {
    {"default",    "%h %t \"%r\" %s %b %D"},
    {"common",     "%h %l %u %t \"%r\" %s %b"},
    {"combined",   "%h %l %u %t \"%r\" %s %b \"%{Referer}i\" \"%{User-Agent}i\""},
    {"combinedio", "%h %l %u %t \"%r\" %s %b \"%{Referer}i\" \"%{User-Agent}i\" %I %O"},
    {"error",      "%r"},
};

int log_init_param(void *rec) {
  auto *l = static_cast<log_config_s *>(rec);
  l->no = -1;
  // -1 stands apart from 0, so an unset interval can be told from a stored zero.
  l->rotate_by_seconds = -1;
  // 0 means no rotation by ValidHours, as the range message of that keyword states, so the default
  // leaves it off.
  l->valid_hours = 0;
  // The count 5 is tied to the declared length of loghandler_ind.
  kw_set_ind(l->loghandler_ind, 5);
  return 1;
}

int log_param_value_update(void *rec, token_t *tok) {
  auto *l = static_cast<log_config_s *>(rec);
  switch (tok->kind) {
    case LOG_Name: return cfl_store_name(l->name, sizeof l->name, &l->line, tok);
    case LOG_FileName: return text_field(l->filename, sizeof l->filename, tok);
    case LOG_Format:
      // Built-in names are tried before the value is taken as a literal format. Without this order
      // the word "combined" itself would become the log format.
      for (const auto &b : builtin_formats)
        if (strcasecmp(kw_text(tok), b.name) == 0) {
          kw_copy(l->format, sizeof l->format, b.format);
          return 1;
        }
      // Reached when no built-in name matched; the value is then a format string written out by
      // the user.
      return text_field(l->format, sizeof l->format, tok);
    case LOG_ValidDays:
      CFL_F("[CFL-00208] ValidDays is obsolete. Remove the line. To include the date in the log file name, use "
            "format strings. For example, FileName=\"log/access_%%Y%%%%M%%%%D%%.log\". line=%d",
            linenum);
      return -1;
    case LOG_Option: {
      // The check receives the env buffer along with the text, so one Option value can deliver
      // both a text for env and the bits it returns.
      int o = log_option_check(kw_text(tok), l->env, sizeof l->env);
      if (o < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      // Bits accumulate, so those from an earlier step stay set.
      l->option |= o;
      return 1;
    }
    case LOG_ExcludeByExt:
      // The list helper stores and checks in one call; only the message is added here, under this
      // keyword's own code.
      if (kw_store_list_min1(l->exclude_by_ext, sizeof l->exclude_by_ext, tok) < 0) {
        CFL_F("[CFL-00211] Invalid ExcludeByExt (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case LOG_ArchiveFileName: return text_field(l->archive_filename, sizeof l->archive_filename, tok);
    case LOG_ValidHours:
      // The range test is negated because kw_own_message takes the failure condition, prints the
      // given text when it holds, and then returns a negative number. 23 passes and is stored; 24
      // prints the message and ends the line.
      if (kw_own_message(!kw_in_range_unsigned(tok, 0, 23),
                         "[CFL-00384] LOGGING ValidHours (%d) must be greater than or equal to 0 and less than 24.  0 "
                         "means that do not rotate by ValidHours. line=%d ",
                         tok) < 0)
        return -1;
      return cfl_store_number(&l->valid_hours, tok);
    default: return kw_store(rec, log_param_info, LOG_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// ACCESS

static constexpr int ALL_METHODS = 0x18003fff;  // the 16 method bits

int access_init_param(void *rec) {
  auto *a = static_cast<access_config_s *>(rec);
  a->no = -1;
  // A subsection without Method or MethodExcept covers all 16 method bits.
  a->method = ALL_METHODS;
  a->order = 0;
  return 1;
}

// AllowIf and DenyIf: a refused line keeps the keyword given, so a further line of the same
// keyword in the subsection ends the run.
static int access_if(access_allowdenyif_config_s *entries, int *count, const token_t *tok, const char *keyword,
                     const char *too_many_code, const char *invalid_code) {
  // The index must be checked before anything is written: valid slots are 0 to 31, so a count of
  // 32 refuses the next line. The limit is fixed here for both callers, which requires allowif and
  // denyif to have at least 32 entries each.
  if (*count < 0 || *count >= 32) {
    CFL_F("[%s] Too many %s settings. Up to %d are allowed. line=%d ", too_many_code, keyword, 32, linenum);
    return -1;
  }
  // The entry is built in a zeroed temporary and copied only after the check succeeds, so a
  // refused line leaves neither a half-filled entry nor a raised count.
  access_allowdenyif_config_s tmp{};
  // The check splits the value at the space into its two buffers: "User-Agent .*Mozilla.*" gives
  // the field name User-Agent and the expression .*Mozilla.*.
  if (access_allowdenyif_check(kw_text(tok), tmp.field, tmp.expression) < 0) {
    CFL_F("[%s] Invalid %s (%s). %s requires the request header field name and the regular expression separated "
          "by a single space. For example, %s=\"User-Agent .*Mozilla.*\". line=%d ",
          invalid_code, keyword, kw_text(tok), keyword, keyword, linenum);
    return -1;
  }
  // Each entry keeps its own source line, because one subsection may hold many of them and the
  // line of the subsection would not identify the entry.
  tmp.line = linenum;
  // The old count is the slot and the raised count is the new total: with 0 entries the value goes
  // to slot 0 and the count becomes 1.
  entries[(*count)++] = tmp;
  cfl_repeatable(tok);
  return 1;
}

// Method and MethodExcept write the same field, so when both are given the later line decides.
int access_param_value_update(void *rec, token_t *tok) {
  auto *a = static_cast<access_config_s *>(rec);
  switch (tok->kind) {
    case ACCESS_Name: return cfl_store_name(a->name, sizeof a->name, &a->line, tok);
    case ACCESS_Method: {
      int m = access_method_check(kw_text(tok));
      if (m < 0) {
        CFL_F("[CFL-00110] Invalid Method (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      a->method = m;
      return 1;
    }
    case ACCESS_MethodExcept: {
      int m = access_method_check(kw_text(tok));
      if (m < 0) {
        CFL_F("[CFL-00227] Invalid MethodExcept (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      // Stores the complement within the known bits. Excluding bit 0x1 gives 0x18003fff & ~0x1 =
      // 0x18003ffe; without the mask, ~m would also set bits that belong to no method.
      a->method = ALL_METHODS & ~m;
      return 1;
    }
    case ACCESS_Order: {
      int o = access_order_check(kw_text(tok));
      // Three spellings are accepted, and the number returned for them is stored as it is; the
      // default 0 comes from access_init_param.
      if (o < 0) {
        CFL_F("[CFL-00228] Invalid Order (%s). line=%d.  Order must be \"allow,deny\", \"deny,allow\", or "
              "\"mutual-failure\"",
              kw_text(tok), linenum);
        return -1;
      }
      a->order = o;
      return 1;
    }
    // The address lists are kept as text at this point; nothing in this case parses them.
    case ACCESS_Allow: return text_field(a->allow_s, sizeof a->allow_s, tok);
    case ACCESS_Deny: return text_field(a->deny_s, sizeof a->deny_s, tok);
    // AllowIf and DenyIf differ only in array, counter, keyword and message codes, so both pass
    // these to access_if. The array and the counter must belong together.
    case ACCESS_AllowIf: return access_if(a->allowif, &a->allowif_count, tok, "AllowIf", "CFL-00386", "CFL-00387");
    case ACCESS_DenyIf: return access_if(a->denyif, &a->denyif_count, tok, "DenyIf", "CFL-00388", "CFL-00389");
    default: return kw_store(rec, access_param_info, ACCESS_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// AUTHENT

int authent_init_param(void *rec) {
  // access_ind starts at -1 while the AccessName keyword stores only a name, so the two fields are
  // filled separately.
  auto *a = static_cast<authent_config_s *>(rec);
  a->no = -1;
  a->type = 0;
  a->access_ind = -1;
  return 1;
}

int authent_param_value_update(void *rec, token_t *tok) {
  auto *a = static_cast<authent_config_s *>(rec);
  switch (tok->kind) {
    case AUTHENT_Name: return cfl_store_name(a->name, sizeof a->name, &a->line, tok);
    case AUTHENT_Type: {
      // The type is stored only when the check accepts it; a refused word leaves the 0 from
      // authent_init_param or an earlier value.
      int t = authent_type_check(kw_text(tok));
      if (t < 0) {
        CFL_F("[CFL-00234] Invalid AUTHENT type (%s). line=%d. Type must be \"BASIC\" or \"DIGEST\"", kw_text(tok),
              linenum);
        return -1;
      }
      a->type = t;
      return 1;
    }
    case AUTHENT_UserFile: return text_field(a->userfile, sizeof a->userfile, tok);
    case AUTHENT_GroupFile: return text_field(a->groupfile, sizeof a->groupfile, tok);
    case AUTHENT_AccessName: return text_field(a->access_name, sizeof a->access_name, tok);
    default: return kw_store(rec, authent_param_info, AUTHENT_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// EXT

static bool has_dot_or_slash(const char *text) { return std::strpbrk(text, "./") != nullptr; }

// Copies first and then lowers the copy in place, so the source text is not altered. Only the
// ASCII letters A to Z change, independent of the locale: "JPG" becomes "jpg" and other bytes
// stay. The loop depends on kw_copy leaving a terminated string.
static void lower_copy(char *field, size_t width, const char *text) {
  kw_copy(field, width, text);
  for (char *p = field; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
}

int ext_init_param(void *rec) {
  auto *e = static_cast<ext_config_s *>(rec);
  e->no = -1;
  // ext_match_check values below 0 are refused, so -1 remains distinct from any stored Match
  // value.
  e->match = -1;
  e->svrtype = 0;
  e->access_ind = -1;
  e->authent_ind = -1;
  return 1;
}

// Name and Extension both write the extension field, so the later of the two lines decides; an
// Extension meant to differ from the name has to follow Name.
int ext_param_value_update(void *rec, token_t *tok) {
  auto *e = static_cast<ext_config_s *>(rec);
  switch (tok->kind) {
    case EXT_Name:
      // The name also serves as the extension, hence the same character test as for Extension:
      // "tar.gz" or ".jpg" is refused before anything is stored.
      if (has_dot_or_slash(kw_text(tok))) {
        CFL_F("[CFL-00236] Invalid EXT name (%s). line=%d. It contains illegal characters: '.' (dot), '/' (slash)",
              kw_text(tok), linenum);
        return -1;
      }
      cfl_store_name(e->name, sizeof e->name, &e->line, tok);
      // Reads the name just stored, so it must come after cfl_store_name. With Name=JPG the
      // extension becomes "jpg".
      lower_copy(e->extension, sizeof e->extension, e->name);
      return 1;
    case EXT_SvrType: {
      int t = -1;  // an unknown type stores nothing here
      // The local t takes whatever the helper writes; the record changes only after success, so a
      // refused SvrType leaves e->svrtype at its earlier value.
      if (kw_svrtype(&t, tok) < 0) return -1;
      e->svrtype = t;
      return 1;
    }
    case EXT_SvrName: return text_field(e->svrname, sizeof e->svrname, tok);
    case EXT_SvcName: return text_field(e->svcname, sizeof e->svcname, tok);
    case EXT_NodeName: return cfl_nodename_unnecessary(SEC_EXT);
    case EXT_VhostName: return kw_vhostname(e->vhostname, sizeof e->vhostname, tok);
    case EXT_AccessName: return text_field(e->access_name, sizeof e->access_name, tok);
    case EXT_AuthentName: return text_field(e->authent_name, sizeof e->authent_name, tok);
    case EXT_Options: return or_options(&e->options, ext_option_check(kw_text(tok)), tok);
    case EXT_Charset:
      // The check fills the field, and only then can the next line look at its first byte.
      // DIRECTORY and NODE keep that marker byte in their DefaultCharset fields; EXT turns it into
      // an empty text.
      _charset_check(e->charset, kw_text(tok));
      if (e->charset[0] == '\x01') e->charset[0] = '\0';  // "off" means no charset for an extension
      return 1;
    case EXT_SCGIServer: return kw_server_address(&e->scgi_sa, tok);
    case EXT_Match: {
      int m = ext_match_check(kw_text(tok));
      if (m < 0) {
        CFL_F("[CFL-00371] EXT Match (%s) contains an invalid string. EXT Match must be \"prefix\", \"exact\", or "
              "\"regexp\". line=%d ",
              kw_text(tok), linenum);
        return -1;
      }
      e->match = m;
      return 1;
    }
    case EXT_RegExp: return text_field(e->regexp, sizeof e->regexp, tok);
    case EXT_Priority: return kw_map_priority(&e->priority, tok, "CFL-00383", "EXT");
    case EXT_Extension:
      // Tested on the token text, before lower_copy, so a refused value does not replace the
      // extension derived from the name.
      if (has_dot_or_slash(kw_text(tok))) {
        CFL_F("[CFL-00480] Invalid EXT.Extension (%s). line=%d. It contains illegal characters: '.' (dot), '/' "
              "(slash)",
              kw_text(tok), linenum);
        return -1;
      }
      lower_copy(e->extension, sizeof e->extension, kw_text(tok));
      return 1;
    default: return kw_store(rec, ext_param_info, EXT_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// ERRORDOCUMENT

int errdoc_init_param(void *rec) {
  auto *d = static_cast<errdoc_config_s *>(rec);
  d->no = -1;
  // The 64 slots are filled here before either Status or MultiStatus writes the list; the count
  // must match the array.
  kw_set_ind(d->status, 64);
  return 1;
}

int errdoc_param_value_update(void *rec, token_t *tok) {
  auto *d = static_cast<errdoc_config_s *>(rec);
  switch (tok->kind) {
    case ERRDOC_Name: return cfl_store_name(d->name, sizeof d->name, &d->line, tok);
    case ERRDOC_Status:
      // The number is first placed in the status list and the list is then checked, which lets
      // Status and MultiStatus share one check. The || stops at the first failure, so the check
      // runs only on a list that was built.
      if (make_numeric_to_intarr(d->status, kw_int(tok)) < 0 || _errdoc_status_check(d->status) < 0) {
        CFL_F("[CFL-00247] Invalid Status (%d). Status must be a legal HTTP status code. line=%d", kw_int(tok),
              linenum);
        return -1;
      }
      return 1;
    case ERRDOC_MultiStatus: {
      // Results are 0 or more for a built list, -2 for too many codes and other negatives for a
      // malformed text. -2 leaves at once, since a second message would only repeat the first.
      int r = make_literal_to_intarr(d->status, kw_text(tok));
      if (r == -2) return -1;  // more codes than the list holds; the list builder said so
      if (r < 0)
        CFL_F("[CFL-05085] Incorrect ERRODOC multi status code string (%s). Status codes must be comma-separated. "
              "line=%d",
              kw_text(tok), linenum);
      // The check also runs after a malformed text was reported. The r >= 0 test below then keeps
      // the same message from being printed twice for one line.
      if (_errdoc_status_check(d->status) < 0) {
        if (r >= 0)
          CFL_F("[CFL-05085] Incorrect ERRODOC multi status code string (%s). Status codes must be "
                "comma-separated. line=%d",
                kw_text(tok), linenum);
        return -1;
      }
      // A malformed text whose collected codes passed the check still ends here as refused; only a
      // clean parse with accepted codes returns 1.
      return r < 0 ? -1 : 1;
    }
    case ERRDOC_Url: return text_field(d->url, sizeof d->url, tok);
    default: return kw_store(rec, errdoc_param_info, ERRDOC_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// FILTER

int filter_init_param(void *rec) {
  static_cast<filter_config_s *>(rec)->no = -1;
  return 1;
}

int filter_param_value_update(void *rec, token_t *tok) {
  auto *f = static_cast<filter_config_s *>(rec);
  switch (tok->kind) {
    case FILTER_Name: return cfl_store_name(f->name, sizeof f->name, &f->line, tok);
    case FILTER_RealPath: return text_field(f->realpath, sizeof f->realpath, tok);
    // The value is not examined, so any text is accepted and the field ends up 0.
    case FILTER_Options: f->options = 0; return 1;  // accepted for old sources; filters take no options
    default: return kw_store(rec, filter_param_info, FILTER_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// EXPIRES

int expires_init_param(void *rec) {
  static_cast<expires_config_s *>(rec)->no = -1;
  return 1;
}

int expires_param_value_update(void *rec, token_t *tok) {
  auto *x = static_cast<expires_config_s *>(rec);
  switch (tok->kind) {
    case EXPIRES_Name: return cfl_store_name(x->name, sizeof x->name, &x->line, tok);
    case EXPIRES_Url: return text_field(x->url, sizeof x->url, tok);
    case EXPIRES_Files: return text_field(x->files, sizeof x->files, tok);
    case EXPIRES_ExpiresTime: {
      // One text yields two numbers that belong together. Both wait in locals until the check
      // succeeds, so the record never pairs a new code with an old time.
      int code = 0, seconds = 0;
      if (expirestime_check(kw_text(tok), &code, &seconds) < 0) {
        CFL_F("[CFL-00244] Invalid ExpiresTime (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      x->expires_code = code;
      x->expires_time = seconds;
      return 1;
    }
    default: return kw_store(rec, expires_param_info, EXPIRES_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// HEADERS

int headers_init_param(void *rec) {
  auto *h = static_cast<headers_config_s *>(rec);
  h->no = -1;
  // Accepted actions are numbered from 1 up, so -1 shows that no Action line was stored.
  h->action = -1;
  return 1;
}

// Linear search without regard to case over a table built once; "setresponse" returns 11. An
// unknown word returns -1, which the caller turns into a message.
static int headers_action(const char *text) {
  static const struct {
    const char *word;
    // The numbers are stored in the record, so existing ones must not be reassigned. Each response
    // action is its request counterpart plus 7: SetRequest is 4 and SetResponse 11. The value 7
    // itself is not used in this table.
    int action;
  } actions[] = {
      {"AddRequest",     1}, {"AddIfAbsentRequest",   2}, {"AppendRequest",   3}, {"SetRequest",   4},
      {"UnsetRequest",   5}, {"EchoRequest",          6}, {"AddResponse",     8}, {"AddIfAbsentResponse", 9},
      {"AppendResponse", 10}, {"SetResponse",         11}, {"UnsetResponse", 12}, {"EchoResponse", 13},
  };
  for (const auto &a : actions)
    if (strcasecmp(text, a.word) == 0) return a.action;
  return -1;
}

int headers_param_value_update(void *rec, token_t *tok) {
  auto *h = static_cast<headers_config_s *>(rec);
  switch (tok->kind) {
    case HEADERS_Name: return cfl_store_name(h->name, sizeof h->name, &h->line, tok);
    case HEADERS_Action: {
      // The number is tested before it is stored, so a refused word keeps the action that was
      // there.
      int a = headers_action(kw_text(tok));
      if (a < 0) {
        CFL_F("[CFL-00467] Invalid Action (%s) at line %d. ", kw_text(tok), linenum);
        return -1;
      }
      h->action = a;
      return 1;
    }
    case HEADERS_FieldName: return text_field(h->field_name, sizeof h->field_name, tok);
    case HEADERS_FieldValue: return text_field(h->field_value, sizeof h->field_value, tok);
    case HEADERS_StatusCode:
      // The text is kept; the image writer builds the code table from it.
      text_field(h->status_code, sizeof h->status_code, tok);
      // Called with no output array, for its verdict alone. The text is already in the record at
      // this point, but the -1 still reports the line as refused.
      if (parse_headers_status_code(kw_text(tok), nullptr, linenum) < 0) {
        CFL_F("[CFL-00466] Invalid StatusCode (%s) at line %d. It should be a comma-separated string of HTTP status "
              "codes. ",
              kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case HEADERS_RegExp: return text_field(h->regexp, sizeof h->regexp, tok);
    case HEADERS_FieldRegExp: return text_field(h->field_regexp, sizeof h->field_regexp, tok);
    default: return kw_store(rec, headers_param_info, HEADERS_EOF, tok);
  }
}
