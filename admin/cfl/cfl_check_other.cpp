// The validation pass over the section kinds that map requests to content, logs, access rules,
// TLS settings, proxies, gateways and the remaining settings, in the order the pass visits them,
// and the closing notes of the pass.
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
#include "cfl_middle.h"
#include "ovfnmatch.h"
#include "ovlog.h"
#include "ovproc.h"
#include "ovsvrtype.h"

namespace {

constexpr int MATCH_REGEXP = 3;
constexpr int VHOSTS_MAX = 64;
constexpr int RPG_MEMBERS_MAX = 64;

template <size_t N>
void set_text(char (&field)[N], const char *text) {
  std::snprintf(field, N, "%s", text);
}

// The record's name occurs again in a later record of its kind.
template <typename T>
bool dup_later(const std::vector<T *> &recs, size_t i) {
  for (size_t j = i + 1; j < recs.size(); j++)
    if (std::strcmp(recs[j]->name, recs[i]->name) == 0) return true;
  return false;
}

// A regular expression of the configuration compiles; on failure the error position and text.
bool regex_ok(const char *pattern, int *erroffset, char *errtext, size_t errsize) {
  int errcode = 0;
  PCRE2_SIZE off = 0;
  pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &errcode, &off,
                                 nullptr);
  if (re != nullptr) {
    pcre2_code_free(re);
    return true;
  }
  *erroffset = static_cast<int>(off);
  pcre2_get_error_message(errcode, reinterpret_cast<PCRE2_UCHAR *>(errtext), errsize);
  return false;
}

// A leading "!" negates a pattern and is not part of it.
const char *without_bang(const char *pattern) { return pattern[0] == '!' ? pattern + 1 : pattern; }

// VhostName list of a content section into its numbers.
int resolve_vhosts(const char *kind, const char *name, const char *names, int *vhostno, int *vhost_count, int line) {
  if (names[0] == '\0') return 1;
  const int n = update_vhost_ind(names, vhostno, VHOSTS_MAX, line);
  if (n == -2) {
    CFL_F("[CFL-00444] Too many VHOST names for %s (%s). The maximum number allowed is %d. Create another %s if "
          "necessary. line=%d ",
          kind, name, VHOSTS_MAX, kind, line);
    return -1;
  }
  if (n >= 0) *vhost_count = n;  // an unknown name was reported by the resolver
  return 1;
}

// Listen entries of a TCPGW or ADMIN from its ports (the caller checked that ports exist).
void listen_from_port_list(const int *port, ov_sockaddr_t *listen, int *listen_is_port) {
  int used = 0;
  for (int i = 0; i < 100 && port[i] >= 1; i++) {
    ov_sockaddr_t sa;
    std::memset(&sa, 0, sizeof sa);
    if (ov_sockaddr_info_get(&sa, "", 0, port[i]) < 0) continue;
    listen[used++] = sa;
  }
  *listen_is_port = 1;
}

bool ends_with_slash(const char *s) {
  const size_t n = std::strlen(s);
  return n > 0 && s[n - 1] == '/';
}

// A CA file without a CA directory: the file's directory serves as both.
void ca_path_from_file(const char *file, char (&path)[256]) {
  if (file[0] == '\0' || path[0] != '\0') return;
  set_text(path, file);
  char *slash = std::strrchr(path, '/');
  if (slash != nullptr) slash[1] = '\0';
}

void lower_bytes(char *s, size_t size) {
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
}

// Name lists (consecutive NUL-terminated items ended by an empty one) compared item by item.
bool same_name_list(const char *a, const char *b) {
  for (;;) {
    if (std::strcmp(a, b) != 0) return false;
    if (*a == '\0') return true;
    a += std::strlen(a) + 1;
    b += std::strlen(b) + 1;
  }
}

const char *svrtype_name(int svrtype) { return _get_svrtype_name(svrtype); }

// ---------------------------------------------------------------------------------------------

int check_directories(const char *root) {
  auto recs = cfl_records<dir_config_s>(SEC_DIRECTORY);
  for (size_t i = 0; i < recs.size(); i++) {
    dir_config_s *d = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00041] DIRECTORY name (%s) is not unique. line=%d", d->name, d->line);
      return -1;
    }
    if (resolve_vhosts("DIRECTORY", d->name, d->vhostname, d->vhostno, &d->vhost_count, d->line) < 0) return -1;
    cfl_make_abs(root, d->directory);
    if (cfl_resolve(REF_ACCESS, d->access_name, "DIRECTORY", d->line, &d->access_ind) < 0) return -1;
    if (cfl_resolve(REF_AUTHENT, d->authent_name, "DIRECTORY", d->line, &d->authent_ind) < 0) return -1;
    update_errdoc_ind(d->error_document, d->errdoc_ind, d->line);
  }
  return 1;
}

int check_uris() {
  auto recs = cfl_records<uri_config_s>(SEC_URI);
  for (size_t i = 0; i < recs.size(); i++) {
    uri_config_s *u = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00044] URI name (%s) is not unique. line=%d", u->name, u->line);
      return -1;
    }
    if (u->lbsvgname[0] != '\0' && u->svrname[0] != '\0') {
      CFL_F("[CFL-05070] Cannot use the LBSvgName with the SvrName in URI (%s). line(%d).", u->name, u->line);
      return -1;
    }
    if (cfl_resolve(REF_SERVER, u->svrname, "URI", u->line) < 0) return -1;
    if (resolve_vhosts("URI", u->name, u->vhostname, u->vhostno, &u->vhost_count, u->line) < 0) return -1;
    if (cfl_resolve(REF_ACCESS, u->access_name, "URI", u->line, &u->access_ind) < 0) return -1;
    if (cfl_resolve(REF_AUTHENT, u->authent_name, "URI", u->line, &u->authent_ind) < 0) return -1;
    if (u->redirect[0] != '\0') {
      if (u->redirect_status == 0) u->redirect_status = 302;
      if (u->redirect_status < 300 || u->redirect_status > 399) {
        CFL_F("[CFL-00045] Cannot use Redirect with RedirectStatus (%d) in URI at line %d.", u->redirect_status,
              u->line);
        return -1;
      }
    } else if (u->redirect_status >= 300 && u->redirect_status <= 399) {
      CFL_F("[CFL-00046] RedirectStatus is defined, but there is no Redirect in URI at line %d.", u->line);
      return -1;
    }
    if (u->scgi == 1) {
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
    if (u->match == MATCH_REGEXP) {
      char errtext[256];
      int off = 0;
      if (!regex_ok(u->uri, &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00373] Bad URI regular expression (%s) at character %d. \"%s\" line=%d ", u->uri, off, errtext,
              u->line);
        return -1;
      }
    } else if (u->match == -1 && ov_is_fnmatch(u->uri)) {
      CFL_W("[CFL-00372] URI Match is not set, but the pattern (%s) looks like \"fn\" or \"regexp\". Specify Match if "
            "necessary. line=%d ",
            u->uri, u->line);
    }
    lower_bytes(u->ext, sizeof u->ext);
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

int check_aliases(const char *root) {
  auto recs = cfl_records<alias_config_s>(SEC_ALIAS);
  for (size_t i = 0; i < recs.size(); i++) {
    alias_config_s *a = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00047] ALIAS name (%s) is not unique. line=%d", a->name, a->line);
      return -1;
    }
    if (a->uri[0] != '/') {
      CFL_F("[CFL-00048] URI (%s) must start with a slash (/) in ALIAS at line %d.", a->uri, a->line);
      return -1;
    }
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
    cfl_make_abs(root, a->realpath);
  }
  return 1;
}

int check_dirindexes() {
  auto recs = cfl_records<dirind_config_s>(SEC_DIRINDEX);
  for (size_t i = 0; i < recs.size(); i++) {
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00051] DIRIND name (%s) is not unique. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
  }
  return 1;
}

int check_user_logformats() {
  static const char *const reserved[] = {"default", "common", "combined", "combinedio", "error", "syslog"};
  auto recs = cfl_records<user_logformat_config_s>(SEC_USERLOGFORMAT);
  for (size_t i = 0; i < recs.size(); i++) {
    user_logformat_config_s *f = recs[i];
    for (const char *r : reserved) {
      if (strcasecmp(f->name, r) == 0) {
        CFL_F("[CFL-00579] USERLOGFORMAT name (%s) unavailable.(default, commom, combined, error, syslog) line=%d",
              f->name, f->line);
        return -1;
      }
    }
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00578] USERLOGFORMAT name (%s) is not unique. line=%d", f->name, f->line);
      return -1;
    }
  }
  return 1;
}

int check_logs(const char *root) {
  auto recs = cfl_records<log_config_s>(SEC_LOGGING);
  auto formats = cfl_records<user_logformat_config_s>(SEC_USERLOGFORMAT);
  for (size_t i = 0; i < recs.size(); i++) {
    log_config_s *l = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00052] LOGGING name (%s) is not unique. line=%d", l->name, l->line);
      return -1;
    }
    for (user_logformat_config_s *f : formats) {
      if (strcasecmp(l->format, f->name) == 0) {
        set_text(l->format, f->format);
        break;
      }
    }
    if (l->format[0] != '\0' && strcasecmp(l->format, "error") != 0 && strcasecmp(l->format, "syslog") != 0 &&
        std::strchr(l->format, '%') == nullptr)
      CFL_I("[CFL-00581] LOG (%s) format name (%s) is not normal. line=%d", l->name, l->format, l->line);
    if (l->filename[0] != '\0') {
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
    if (l->rotate_by_seconds > 0 && l->valid_hours > 0) {
      CFL_F("[CFL-00385] Log (%s) cannot have both RotateBySeconds (%d) and ValidHours (%d). Remove one and run gramc "
            "again. line=%d ",
            l->name, l->rotate_by_seconds, l->valid_hours, l->line);
      return -1;
    }
    cfl_make_abs(root, l->filename);
    lower_bytes(l->exclude_by_ext, sizeof l->exclude_by_ext);
    update_loghandler_ind(l->loghandler, l->loghandler_ind, l->line);
  }
  return 1;
}

int check_accesses() {
  auto recs = cfl_records<access_config_s>(SEC_ACCESS);
  for (size_t i = 0; i < recs.size(); i++) {
    access_config_s *a = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00053] ACCESS name (%s) is not unique. line=%d", a->name, a->line);
      return -1;
    }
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
    for (int k = 0; k < a->allowif_count && k < 32; k++) {
      if (!regex_ok(a->allowif[k].expression, &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00390] Bad AllowIf regular expression (%s) at character %d. \"%s\" line=%d ",
              a->allowif[k].expression, off, errtext, a->allowif[k].line);
        return -1;
      }
    }
    for (int k = 0; k < a->denyif_count && k < 32; k++) {
      if (!regex_ok(a->denyif[k].expression, &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00391] Bad DenyIf regular expression (%s) at character %d. \"%s\" line=%d ",
              a->denyif[k].expression, off, errtext, a->denyif[k].line);
        return -1;
      }
    }
  }
  return 1;
}

int check_authents(const char *root) {
  auto recs = cfl_records<authent_config_s>(SEC_AUTHENT);
  for (size_t i = 0; i < recs.size(); i++) {
    authent_config_s *a = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00054] AUTHENT name (%s) is not unique. line=%d", a->name, a->line);
      return -1;
    }
    cfl_make_abs(root, a->userfile);
    cfl_make_abs(root, a->groupfile);
    if (cfl_resolve(REF_ACCESS, a->access_name, "AUTHENT", a->line, &a->access_ind) < 0) return -1;
  }
  return 1;
}

int check_exts() {
  auto recs = cfl_records<ext_config_s>(SEC_EXT);
  bool have_html = false;
  for (size_t i = 0; i < recs.size(); i++) {
    ext_config_s *e = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00055] EXT name (%s) is not unique. line=%d", e->name, e->line);
      return -1;
    }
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
    if (e->match == MATCH_REGEXP) {
      char errtext[256];
      int off = 0;
      if (!regex_ok(e->regexp, &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00374] Bad EXT regular expression (%s) at character %d. \"%s\" line=%d ", e->regexp, off, errtext,
              e->line);
        return -1;
      }
    }
    if (e->svrtype == SVRTYPE_HTML && e->svrname[0] == '\0') have_html = true;
  }
  if (!have_html) {
    CFL_F("[CFL-00056] There are no EXTs with SvrType=HTMLS. Define an EXT with SvrType=HTMLS and no SvrName.");
    return -1;
  }
  return 1;
}

int check_ssls(const char *root) {
  auto recs = cfl_records<ssl_config_s>(SEC_SSL);
  for (size_t i = 0; i < recs.size(); i++) {
    ssl_config_s *s = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00057] SSL name (%s) is not unique. line=%d", s->name, s->line);
      return -1;
    }
    for (int k = 0; k < 4; k++) {
      if ((s->ssl_certlist[k].szFilePath[0] == '\0') != (s->ssl_keylist[k].szFilePath[0] == '\0')) {
        CFL_F("[CFL-05050] Certificate and private key pairs do not match.");
        return -1;
      }
      cfl_make_abs(root, s->ssl_certlist[k].szFilePath);
      cfl_make_abs(root, s->ssl_keylist[k].szFilePath);
    }
    cfl_make_abs(root, s->szCACertificatePath);
    cfl_make_abs(root, s->szCACertificateFile);
    cfl_make_abs(root, s->szCertificateChainFile);
    cfl_make_abs(root, s->szDHParameter);
    cfl_make_abs(root, s->sRandomFile.szFile);
    cfl_make_abs(root, s->sRandomFilePC.szFile);
    if (s->nPassPhraseDialogType == 1 || s->nPassPhraseDialogType == 2) cfl_make_abs(root, s->szPassPhraseDialog);
    ca_path_from_file(s->szCACertificateFile, s->szCACertificatePath);
    if (s->nPassPhraseDialogType == -1) s->nPassPhraseDialogType = 0;
    if (s->renegotiation_level == 1)
      CFL_I("[CFL-00489] Configuration allows unsafe legacy renegotiation. This is not recommended for non-advanced "
            "users. See https://nvd.nist.gov/vuln/detail/CVE-2009-3555");
    else if (s->renegotiation_level == 2)
      CFL_I("[CFL-00491] Configuration disables renegotiation completely.");
  }
  return 1;
}

int check_proxy_ssls(const char *root) {
  auto recs = cfl_records<proxy_ssl_config_s>(SEC_PROXY_SSL);
  for (size_t i = 0; i < recs.size(); i++) {
    proxy_ssl_config_s *p = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00553] PROXY_SSL name (%s) is not unique. line=%d", p->name, p->line);
      return -1;
    }
    cfl_make_abs(root, p->szCACertificatePath);
    cfl_make_abs(root, p->szCACertificateFile);
    cfl_make_abs(root, p->szCertificateFile);
    cfl_make_abs(root, p->szKeyFile);
    cfl_make_abs(root, p->szCertificateChainFile);
    if (p->nPassPhraseDialogType == 1 || p->nPassPhraseDialogType == 2) cfl_make_abs(root, p->szPassPhraseDialog);
    if ((p->szCertificateFile[0] == '\0') != (p->szKeyFile[0] == '\0')) {
      CFL_F("[CFL-00575] PROXY_SSL. For client authentication, both CertificateFile and CertificateKeyFile are "
            "required. line=%d",
            p->line);
      return -1;
    }
    if (p->nVerify == 2 && p->szCACertificateFile[0] == '\0' && p->szCACertificatePath[0] == '\0')
      CFL_F("[CFL-00554] PROXY_SSL. Trying to request server authentication (Verify=%d), but there are no CAs for "
            "verification. Try CACertificate. line=%d",
            p->nVerify, p->line);
    ca_path_from_file(p->szCACertificateFile, p->szCACertificatePath);
  }
  return 1;
}

int check_errdocs() {
  auto recs = cfl_records<errdoc_config_s>(SEC_ERRORDOCUMENT);
  for (size_t i = 0; i < recs.size(); i++) {
    errdoc_config_s *d = recs[i];
    if (d->status[0] <= 0) {
      CFL_F("[CFL-00069] Required paramter %s is missing in section %s.", "Status or MultiStatus", "ERRORDOCUMENT");
      return -1;
    }
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00058] ERRORDOCUMENT name (%s) is not unique. line=%d", d->name, d->line);
      return -1;
    }
  }
  return 1;
}

int check_filters(const char *root) {
  auto recs = cfl_records<filter_config_s>(SEC_FILTER);
  for (size_t i = 0; i < recs.size(); i++) {
    filter_config_s *f = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00059] FILTER name (%s) is not unique. line=%d", f->name, f->line);
      return -1;
    }
    if (f->realpath[0] == '\0') continue;
    cfl_make_abs(root, f->realpath);
    if (int err = cfl_path_errno(f->realpath); err != 0) {
      errno = err;
      CFL_F_ERRNO("[CFL-00362] Cannot find FILTER (%s) module. module path=%s, line=%d ", f->name, f->realpath,
                  f->line);
      return -1;
    }
  }
  return 1;
}

int check_expires(const char *root) {
  auto recs = cfl_records<expires_config_s>(SEC_EXPIRES);
  for (size_t i = 0; i < recs.size(); i++) {
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00060] EXPIRES name (%s) is not unique. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
    cfl_make_abs(root, recs[i]->directory);
  }
  return 1;
}

int check_tcpgws() {
  auto recs = cfl_records<tcpgw_config_s>(SEC_TCPGW);
  for (size_t i = 0; i < recs.size(); i++) {
    tcpgw_config_s *g = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00061] TCPGW name (%s) is not unique. line=%d", g->name, g->line);
      return -1;
    }
    if (cfl_resolve(REF_SSL, g->sslname, "TCPGW", g->line, &g->ssl_ind) < 0) return -1;
    if (g->sslflag != 1 && g->sslname[0] != '\0') {
      CFL_F("[CFL-00062] SSL is disabled in TCPGW (%s) at line %d, but it has SslName. SslName is unnecessary.",
            g->name, g->line);
      return -1;
    }
    if (g->listen[0].port <= 0) {
      if (g->port[0] < 1) {
        CFL_F("[CFL-00063] Port or Listen must be defined in TCPGW (%s) at line %d.", g->name, g->line);
        return -1;
      }
      listen_from_port_list(g->port, g->listen, &g->listen_is_port);
    }
    if (cfl_resolve(REF_ACCESS, g->access_name, "TCPGW", g->line, &g->access_ind) < 0) return -1;
  }
  return 1;
}

reverse_proxy_config_s *find_rproxy(const char *name) {
  for (reverse_proxy_config_s *r : cfl_records<reverse_proxy_config_s>(SEC_REVERSE_PROXY))
    if (std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

reverse_proxy_group_config_s *find_rproxy_group(const char *name) {
  for (reverse_proxy_group_config_s *g : cfl_records<reverse_proxy_group_config_s>(SEC_REVERSE_PROXY_GROUP))
    if (std::strcmp(g->name, name) == 0) return g;
  return nullptr;
}

int check_rproxy_groups() {
  auto recs = cfl_records<reverse_proxy_group_config_s>(SEC_REVERSE_PROXY_GROUP);
  for (size_t i = 0; i < recs.size(); i++) {
    reverse_proxy_group_config_s *g = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00546] REVERSE_PROXY_GROUP name (%s) is not unique. line=%d", g->name, g->line);
      return -1;
    }
    if (g->regexp[0] != '\0') {
      char errtext[256];
      int off = 0;
      if (!regex_ok(without_bang(g->regexp), &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00564] Bad REVERSE_PROXY_GROUP regular expression (%s) at character %d. \"%s\" line=%d ",
              g->regexp, off, errtext, g->line);
        return -1;
      }
    }
    if (g->lb_backup[0] != '\0') {
      reverse_proxy_config_s *r = find_rproxy(g->lb_backup);
      if (r == nullptr) {
        CFL_F("[CFL-00574] Cannot find REVERSE_PROXY (%s) referenced by %s at line %d.", g->lb_backup, g->name,
              g->line);
        return -1;
      }
      if (std::strcmp(r->rpgname, g->name) != 0) {
        CFL_F("[CFL-00573] REVERSE_PROXY (%s) is LBBackup of REVERSE_PROXY_GROUP (%s) at line %d. But "
              "ReverseProxyGroupName (%s) of REVERSE_PROXY (%s) is different from Name of REVERSE_PROXY_GROUP (%s).",
              r->name, g->name, g->line, r->rpgname, r->name, g->name);
        return -1;
      }
      g->lb_backup_rproxy_no = r->no;
    }
    if (cfl_resolve(REF_ACCESS, g->access_name, "REVERSE_PROXY_GROUP", g->line, &g->access_ind) < 0) return -1;
    if (cfl_resolve(REF_AUTHENT, g->authent_name, "REVERSE_PROXY_GROUP", g->line, &g->authent_ind) < 0) return -1;
    update_headers_ind(g->headers, g->headers_ind, cfl_headers_line(g->headers_line, g->line));
  }
  return 1;
}

// A member proxy takes what it leaves empty from its group and must not contradict the rest.
int join_rproxy_group(reverse_proxy_config_s *r) {
  reverse_proxy_group_config_s *g = find_rproxy_group(r->rpgname);
  if (g == nullptr) {
    CFL_F("[CFL-00534] Cannot find REVERSE_PROXY_GROUP (%s) referenced by %s at line %d.", r->rpgname, r->name,
          r->line);
    return -1;
  }
  if (r->path_prefix[0] == '\0') {
    set_text(r->path_prefix, g->path_prefix);
  } else if (std::strcmp(r->path_prefix, g->path_prefix) != 0) {
    CFL_F("[CFL-00535] PathPrefix (%s) of REVERSE_PROXY (%s) at line %d is different from PathPrefix (%s) of "
          "REVERSE_PROXY_GROUP (%s) at line %d. Use only PathPrefix of REVERSE_PROXY_GROUP. ",
          r->path_prefix, r->name, r->line, g->path_prefix, g->name, g->line);
    return -1;
  }
  if (r->server_path_prefix[0] == '\0') {
    set_text(r->server_path_prefix, g->server_path_prefix);
  } else if (std::strcmp(r->server_path_prefix, g->server_path_prefix) != 0) {
    CFL_F("[CFL-00536] ServerPathPrefix (%s) of REVERSE_PROXY (%s) at line %d is different from ServerPathPrefix (%s) "
          "of REVERSE_PROXY_GROUP (%s) at line %d. Use only ServerPathPrefix of REVERSE_PROXY_GROUP. ",
          r->server_path_prefix, r->name, r->line, g->server_path_prefix, g->name, g->line);
    return -1;
  }
  if (r->regexp[0] == '\0') {
    set_text(r->regexp, g->regexp);
  } else if (std::strcmp(r->regexp, g->regexp) != 0) {
    CFL_F("[CFL-00563] RegExp (%s) of REVERSE_PROXY (%s) at line %d is different from RegExp (%s) of "
          "REVERSE_PROXY_GROUP (%s) at line %d. Use only RegExp of REVERSE_PROXY_GROUP.",
          r->regexp, r->name, r->line, g->regexp, g->name, g->line);
    return -1;
  }
  if (r->vhostname[0] == '\0') {
    std::memcpy(r->vhostname, g->vhostname, sizeof r->vhostname);
    std::memcpy(r->vhostno, g->vhostno, sizeof r->vhostno);
    r->vhost_count = g->vhost_count;
  } else if (!same_name_list(r->vhostname, g->vhostname)) {
    CFL_F("[CFL-00556] VhostName (%s) of REVERSE_PROXY (%s) at line %d is different from VhostName (%s) of "
          "REVERSE_PROXY_GROUP (%s) at line %d. Use only VhostName of REVERSE_PROXY_GROUP.",
          r->vhostname, r->name, r->line, g->vhostname, g->name, g->line);
    return -1;
  }
  r->rpgno = g->no;
  if (r->set_host_header[0] == '\0') set_text(r->set_host_header, g->set_host_header);
  if (r->rewrite_redirect_entries == 0) {
    std::memcpy(r->rewrite_redirect, g->rewrite_redirect, sizeof r->rewrite_redirect);
    r->rewrite_redirect_entries = g->rewrite_redirect_entries;
  }
  if (r->rewrite_cookie_domain[0] == '\0') set_text(r->rewrite_cookie_domain, g->rewrite_cookie_domain);
  if (r->rewrite_cookie_path[0] == '\0') set_text(r->rewrite_cookie_path, g->rewrite_cookie_path);
  if (r->rewrite_html_url_entries == 0) {
    std::memcpy(r->rewrite_html_url, g->rewrite_html_url, sizeof r->rewrite_html_url);
    r->rewrite_html_url_entries = g->rewrite_html_url_entries;
  }
  if (r->html_url_entries == 0) {
    std::memcpy(r->html_url, g->html_url, sizeof r->html_url);
    r->html_url_entries = g->html_url_entries;
  }
  if (r->rewrite_html_max_size == 10240) r->rewrite_html_max_size = g->rewrite_html_max_size;
  if (g->rproxy_entries >= RPG_MEMBERS_MAX) {
    CFL_F("[CFL-00537] Too many REVERSE_PROXY names in the string at line %d. The maximum number allowed for one "
          "REVERSE_PROXY_GROUP (%s) is %d.",
          r->line, g->name, RPG_MEMBERS_MAX);
    return -1;
  }
  g->rproxy_no[g->rproxy_entries++] = r->no;
  if (r->access_name[0] != '\0' && std::strcmp(r->access_name, g->access_name) != 0) {
    CFL_F("[CFL-00584] AccessName (%s) of REVERSE_PROXY (%s) at line %d is different from AccessName (%s) of "
          "REVERSE_PROXY_GROUP (%s) at line %d. Use only AccessName of REVERSE_PROXY_GROUP.",
          r->access_name, r->name, r->line, g->access_name, g->name, g->line);
    return -1;
  }
  if (r->authent_name[0] != '\0' && std::strcmp(r->authent_name, g->authent_name) != 0) {
    CFL_F("[CFL-00585]AuthentName (%s) of REVERSE_PROXY (%s) at line %d is different from AuthentName (%s) of "
          "REVERSE_PROXY_GROUP (%s) at line %d. Use only AuthentName of REVERSE_PROXY_GROUP.",
          r->authent_name, r->name, r->line, g->authent_name, g->name, g->line);
    return -1;
  }
  if (r->set_ssl_sni[0] == '\0') set_text(r->set_ssl_sni, g->set_ssl_sni);
  return 1;
}

int check_rproxies() {
  auto recs = cfl_records<reverse_proxy_config_s>(SEC_REVERSE_PROXY);
  for (size_t i = 0; i < recs.size(); i++) {
    reverse_proxy_config_s *r = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00064] REVERSE_PROXY name (%s) is not unique. line=%d", r->name, r->line);
      return -1;
    }
    if (r->rpgname[0] == '\0') {
      if (r->path_prefix[0] == '\0') {
        CFL_F("[CFL-00069] Required paramter %s is missing in section %s.", "PathPrefix", "REVERSE_PROXY");
        return -1;
      }
      if (r->server_path_prefix[0] == '\0') {
        CFL_F("[CFL-00069] Required paramter %s is missing in section %s.", "ServerPathPrefix", "REVERSE_PROXY");
        return -1;
      }
    }
    if (r->regexp[0] != '\0') {
      char errtext[256];
      int off = 0;
      if (!regex_ok(without_bang(r->regexp), &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00565] Bad REVERSE_PROXY regular expression (%s) at character %d. \"%s\" line=%d ", r->regexp,
              off, errtext, r->line);
        return -1;
      }
    }
    if (r->max_persistent_server_connections != 0 &&
        r->max_persistent_server_connections < r->min_persistent_server_connections) {
      CFL_F("[CFL-00547] MinPersistentServerConnections (%d) is greater than MaxPersistentServerConnections (%d) for "
            "REVERSE_PROXY at line %d.",
            r->min_persistent_server_connections, r->max_persistent_server_connections, r->line);
      return -1;
    }
    if ((r->min_persistent_server_connections > 0 || r->max_persistent_server_connections > 0) &&
        r->persistent_server_check_time > 0 && r->persistent_server_check_url[0] == '\0') {
      CFL_F("[CFL-00539] REVERSE_PROXY (%s) at line (%d) uses persistent server connections. A non-empty "
            "PersistentServerCheckUrl is required.",
            r->name, r->line);
      return -1;
    }
    if (cfl_resolve(REF_PROXY_SSL, r->proxy_sslname, "REVERSE_PROXY", r->line, &r->proxy_ssl_ind) < 0) return -1;
    if (r->proxy_sslflag != 1 && r->proxy_sslname[0] != '\0') {
      CFL_F("[CFL-00551] ProxySSL is disabled in %s (%s) at line %d, but it has ProxySslName. ProxySslName is "
            "unnecessary.",
            "REVERSE_PROXY", r->name, r->line);
      return -1;
    }
    if (r->proxy_sslflag == 1 && r->proxy_sslname[0] == '\0') {
      CFL_F("[CFL-00552] ProxySSL is enabled for %s (%s) at line %d, but it does not have ProxySslName. Set "
            "ProxySslName to one defined in PROXY_SSL section.",
            "REVERSE_PROXY", r->name, r->line);
      return -1;
    }
    if (r->rpgname[0] != '\0' && join_rproxy_group(r) < 0) return -1;
  }
  for (reverse_proxy_config_s *r : recs) {
    if (cfl_resolve(REF_ACCESS, r->access_name, "REVERSE_PROXY", r->line, &r->access_ind) < 0) return -1;
    if (cfl_resolve(REF_AUTHENT, r->authent_name, "REVERSE_PROXY", r->line, &r->authent_ind) < 0) return -1;
    if (r->use_hidden_path == 1 && r->realpath_key[0] == '\0') {
      CFL_F("[CFL-05066] Reverse proxy (%s) use hidden path but RealPathKey is not set. line=%d ", r->name, r->line);
      return -1;
    }
    if (r->use_hidden_path != 1 && r->realpath_key[0] != '\0')
      CFL_W("[CFL-05067] Reverse proxy (%s) do not use hidden path but RealPathKey is set. line=%d ", r->name, r->line);
    update_headers_ind(r->headers, r->headers_ind, cfl_headers_line(r->headers_line, r->line));
    update_logging_ind(r->logging, r->log_ind, r->line);
    if (cfl_resolve(REF_ERRORLOG, r->errorlog, "REVERSE_PROXY", r->line, &r->errlog_ind) < 0) return -1;
  }
  return 1;
}

int check_loglevels(const node_config_s *own) {
  auto recs = cfl_records<loglevel_config_s>(SEC_LOGLEVEL);
  int64_t total = 2;
  for (size_t i = 0; i < recs.size(); i++) {
    loglevel_config_s *l = recs[i];
    for (size_t j = i + 1; j < recs.size(); j++) {
      if (strcasecmp(recs[j]->name, l->name) == 0) {
        CFL_F("[CFL-00065] LOGLEVEL name (%s) appears more than once. line=%d", l->name, l->line);
        return -1;
      }
    }
    if (l->inmemory != 1) continue;
    const int logger = ovlog_get_logger(l->name);
    int procs = 0;
    if (logger == OVLOGGER_KIV)
      procs = own != nullptr ? own->kiv : 0;
    else if (logger == OVLOGGER_PYL || logger == OVLOGGER_MOX)
      procs = 1;
    for (int p = 0; p < procs; p++) {
      total += static_cast<int64_t>(l->inmemory_count) * 256;
      if (total > INT_MAX) {
        CFL_F("[CFL-05102] Inmemory size is overflowing. ssize=%d", static_cast<int>(total));
        return -1;
      }
    }
  }
  return 1;
}

int check_headers() {
  auto recs = cfl_records<headers_config_s>(SEC_HEADERS);
  for (size_t i = 0; i < recs.size(); i++) {
    headers_config_s *h = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00460] HEADERS name (%s) is not unique. line=%d", h->name, h->line);
      return -1;
    }
    const int a = h->action;
    const bool name_and_value = (a >= 1 && a <= 4) || (a >= 8 && a <= 11);
    const bool name_only = a == 5 || a == 6 || a == 12 || a == 13;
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
      if (!regex_ok(without_bang(h->regexp), &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00566] Bad HEADERS regular expression (%s) at character %d. \"%s\" line=%d ", h->regexp, off,
              errtext, h->line);
        return -1;
      }
    }
  }
  return 1;
}

int check_preceding_commands() {
  auto recs = cfl_records<preceding_command_config_s>(SEC_PRECEDING_COMMAND);
  for (size_t i = 0; i < recs.size(); i++) {
    if (dup_later(recs, i)) {
      CFL_F("[CFL-00517] PRECEDING_COMMAND name (%s) appears more than once. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
  }
  return 1;
}

int check_kiv_threads() {
  auto recs = cfl_records<kiv_thread_config_s>(SEC_KIV_THREAD);
  if (recs.size() > 1) {
    CFL_F("[CFL-05008] KIV_THREAD appears more than once. line=%d", recs[1]->line);
    return -1;
  }
  for (kiv_thread_config_s *k : recs)
    if (k->sendfile_threshold <= 0) k->sendfile_threads = 0;
  return 1;
}

int check_disk_caches(const node_config_s *own) {
  auto recs = cfl_records<disk_cache_config_s>(SEC_DISK_CACHE);
  for (size_t i = 0; i < recs.size(); i++) {
    disk_cache_config_s *d = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-05025] DISK_CACHE name (%s) appears more than once. line=%d", d->name, d->line);
      return -1;
    }
    if (d->cacheroot[0] == '/') {
      if (cfl_path_errno(d->cacheroot) != 0) {
        // The cache directory may be made at start-up, but only inside an existing one.
        std::string parent = d->cacheroot;
        while (parent.size() > 1 && (parent.back() == '/' || parent.back() == '\\')) parent.pop_back();
        const size_t cut = parent.find_last_of("/\\");
        parent = cut == 0 ? std::string("/") : parent.substr(0, cut);
        if (int err = cfl_path_errno(parent.c_str()); err != 0) {
          errno = err;
          CFL_F_ERRNO("[CFL-05033] Cannot find the CacheRoot(or the parent) directory (%s).  line=%d", d->cacheroot,
                      d->line);
          return -1;
        }
      }
    } else if (d->cacheroot[0] != '\0' && own != nullptr) {
      cfl_make_abs(own->orvane_dir, d->cacheroot);
    }
    const size_t n = std::strlen(d->cacheroot);
    if (n > 0 && d->cacheroot[n - 1] != '/' && n + 1 < sizeof d->cacheroot) {
      d->cacheroot[n] = '/';
      d->cacheroot[n + 1] = '\0';
    }
  }
  for (size_t i = 0; i < recs.size(); i++) {
    for (size_t j = i + 1; j < recs.size(); j++) {
      if (std::strcmp(recs[i]->cacheroot, recs[j]->cacheroot) == 0) {
        CFL_F("[CFL-05026] DISK_CACHE CacheRoot (%s) cannot be same. line=%d", recs[j]->cacheroot, recs[j]->line);
        return -1;
      }
    }
  }
  // One cache keeps files of one document root.
  auto vhosts = cfl_records<vhost_config_s>(SEC_VHOST);
  for (size_t i = 0; i < vhosts.size(); i++) {
    vhost_config_s *v = vhosts[i];
    if (v->diskcache_ind < 0) continue;
    if (own != nullptr && v->diskcache_ind == own->diskcache_ind && std::strcmp(v->docroot, own->docroot) != 0) {
      CFL_F("[CFL-05028] NODE DocRoot is different from VHOST (%s) DocRoot. Their DiskCache must be different from "
            "each other. ",
            v->name);
      return -1;
    }
    for (size_t j = i + 1; j < vhosts.size(); j++) {
      if (vhosts[j]->diskcache_ind == v->diskcache_ind && std::strcmp(vhosts[j]->docroot, v->docroot) != 0) {
        CFL_F("[CFL-05029] VHOST (%s) DocRoot is different from VHOST (%s) DocRoot. Their DiskCache must be different "
              "from each other. ",
              v->name, vhosts[j]->name);
        return -1;
      }
    }
  }
  return 1;
}

int check_plugins(const char *root) {
  auto recs = cfl_records<plugin_config_s>(SEC_PLUGIN);
  for (size_t i = 0; i < recs.size(); i++) {
    plugin_config_s *p = recs[i];
    if (dup_later(recs, i)) {
      CFL_F("[CFL-05061] PLUGIN name (%s) is not unique. line=%d", p->name, p->line);
      return -1;
    }
    for (char *path : {p->mox_realpath, p->kiv_realpath, p->config_path}) {
      if (path[0] == '\0') continue;
      cfl_make_abs(root, path);
      if (int err = cfl_path_errno(path); err != 0) {
        errno = err;
        CFL_F_ERRNO("[CFL-05062] Cannot find PLUGIN (%s) module. module path=%s, line=%d ", p->name, path, p->line);
        return -1;
      }
    }
    if (p->type == 1) {
      if (p->path_prefix[0] == '\0') {
        CFL_F("[CFL-05089] PLUGIN (%s) type is WebSocket. A non-empty PathPrefix is required. line=%d", p->name,
              p->line);
        return -1;
      }
      if (p->user_key[0] == '\0') {
        CFL_F("[CFL-05089] PLUGIN (%s) type is WebSocket. A non-empty UserKey is required. line=%d", p->name, p->line);
        return -1;
      }
    }
  }
  return 1;
}

int check_apigws() {
  auto recs = cfl_records<apigw_config_s>(SEC_APIGW);
  if (recs.size() > 1) {
    CFL_F("[CFL-05075] APIGW appears more than once. line=%d", recs[1]->line);
    return -1;
  }
  for (apigw_config_s *a : recs) {
    if (cfl_resolve(REF_PROXY_SSL, a->proxy_sslname, "APIGW", a->line, &a->proxy_ssl_ind) < 0) return -1;
    update_headers_ind(a->headers, a->headers_ind, cfl_headers_line(a->headers_line, a->line));
  }
  return 1;
}

int check_loghandlers() {
  auto recs = cfl_records<loghandler_config_s>(SEC_LOGHANDLER);
  for (size_t i = 0; i < recs.size(); i++) {
    if (dup_later(recs, i)) {
      CFL_F("[CFL-05082] LOGHANDLER name (%s) appears more than once. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
  }
  return 1;
}

int check_ipgroups() {
  auto recs = cfl_records<ipgroup_config_s>(SEC_IPGROUP);
  for (size_t i = 0; i < recs.size(); i++) {
    if (dup_later(recs, i)) {
      CFL_F("[CFL-05086] IPGROUP name (%s) appears more than once. line=%d", recs[i]->name, recs[i]->line);
      return -1;
    }
  }
  return 1;
}

int check_admins() {
  auto recs = cfl_records<admin_config_s>(SEC_ADMIN);
  if (recs.size() > 1) {
    CFL_F("[CFL-05097] ADMIN appears more than once. line=%d", recs[1]->line);
    return -1;
  }
  for (admin_config_s *a : recs) {
    if (a->listen[0].port <= 0) {
      if (a->port[0] < 1) {
        CFL_F("[CFL-05099] Port or Listen must be defined in ADMIN (%s) at line %d.", a->name, a->line);
        return -1;
      }
      listen_from_port_list(a->port, a->listen, &a->listen_is_port);
    }
    if (a->AllowIp_s[0] != '\0' && access_allowdeny_check(a->AllowIp_s, a->AllowIp) < 0) {
      CFL_F("[CFL-05096] Invalid Allow (%s). line=%d", a->AllowIp_s, a->line);
      return -1;
    }
    if (cfl_resolve(REF_SSL, a->sslname, "ADMIN", a->line, &a->ssl_ind) < 0) return -1;
    if (a->sslflag != 1 && a->sslname[0] != '\0') {
      CFL_F("[CFL-00032] SSL is disabled in %s (%s) at line %d, but it has SslName. SslName is unnecessary.", "ADMIN",
            a->name, a->line);
      return -1;
    }
  }
  return 1;
}

// ---------------------------------------------------------------------------------------------
// Summary notes.

// SSL entry used by an enabled section: true when it has a key file but no pass-phrase dialog.
bool ssl_may_prompt(const char *sslname) {
  for (ssl_config_s *s : cfl_records<ssl_config_s>(SEC_SSL)) {
    if (std::strcmp(s->name, sslname) != 0) continue;
    bool key = false;
    for (const KeyList &k : s->ssl_keylist)
      if (k.szFilePath[0] != '\0') key = true;
    return key && s->nPassPhraseDialogType <= 0;
  }
  return false;
}

bool proxy_ssl_may_prompt(const char *name) {
  for (proxy_ssl_config_s *p : cfl_records<proxy_ssl_config_s>(SEC_PROXY_SSL))
    if (std::strcmp(p->name, name) == 0) return p->szKeyFile[0] != '\0' && p->nPassPhraseDialogType <= 0;
  return false;
}

bool privileged(const ov_sockaddr_t *listen, int n) {
  for (int i = 0; i < n && listen[i].port > 0; i++)
    if (listen[i].port < 1024) return true;
  return false;
}

}  // namespace

int cfl_check_other_sections() {
  const char *root = cfl_check_orvanedir();
  node_config_s *own = cfl_check_own_node();
  if (check_directories(root) < 0 || check_uris() < 0 || check_aliases(root) < 0 || check_dirindexes() < 0 ||
      check_user_logformats() < 0 || check_logs(root) < 0 || check_accesses() < 0 || check_authents(root) < 0 ||
      check_exts() < 0 || check_ssls(root) < 0 || check_proxy_ssls(root) < 0 || check_errdocs() < 0 ||
      check_filters(root) < 0 || check_expires(root) < 0 || check_tcpgws() < 0 || check_rproxy_groups() < 0 ||
      check_rproxies() < 0 || check_loglevels(own) < 0 || check_headers() < 0 || check_preceding_commands() < 0 ||
      check_kiv_threads() < 0 || check_disk_caches(own) < 0 || check_plugins(root) < 0 || check_apigws() < 0 ||
      check_loghandlers() < 0 || check_ipgroups() < 0 || check_admins() < 0)
    return -1;
  return 1;
}

void cfl_check_summary() {
  bool ssl_on = false;
  bool prompt = false;
  bool low_port = false;
  for (node_config_s *n : cfl_records<node_config_s>(SEC_NODE)) {
    if (n->sslflag == 1) {
      ssl_on = true;
      prompt = prompt || ssl_may_prompt(n->sslname);
    }
    low_port = low_port || privileged(n->listen, 100) || privileged(n->zsv_listen, 10) ||
               privileged(n->zsv_ssl_listen, 10);
  }
  for (vhost_config_s *v : cfl_records<vhost_config_s>(SEC_VHOST)) {
    if (v->sslflag == 1) {
      ssl_on = true;
      prompt = prompt || ssl_may_prompt(v->sslname);
    }
    low_port = low_port || privileged(v->listen, 100);
  }
  for (tcpgw_config_s *g : cfl_records<tcpgw_config_s>(SEC_TCPGW)) {
    if (g->sslflag == 1) {
      ssl_on = true;
      prompt = prompt || ssl_may_prompt(g->sslname);
    }
    low_port = low_port || privileged(g->listen, 100);
  }
  for (admin_config_s *a : cfl_records<admin_config_s>(SEC_ADMIN)) {
    if (a->sslflag == 1) {
      ssl_on = true;
      prompt = prompt || ssl_may_prompt(a->sslname);
    }
    low_port = low_port || privileged(a->listen, 100);
  }
  for (reverse_proxy_config_s *r : cfl_records<reverse_proxy_config_s>(SEC_REVERSE_PROXY)) {
    if (r->proxy_sslflag == 1) {
      ssl_on = true;
      prompt = prompt || proxy_ssl_may_prompt(r->proxy_sslname);
    }
  }
  if (prompt)
    CFL_I("[CFL-00367] Configuration uses SSL/TLS. When booting Orvane, the user may need to type in password if "
          "certificates and/or private keys are encrypted. PassPhraseDialog may be used to avoid manually typing "
          "password.");
  else if (ssl_on)
    CFL_I("[CFL-00560] Configuration uses SSL/TLS.");
  if (low_port)
    CFL_I("[CFL-00368] Configuration uses privileged listen ports (those below 1024). These ports generally require "
          "root privilege. The user may run Orvane as a superuser, or change the owner of pyl to root and enable the "
          "setuid (sticky) bit on pyl.");
}
