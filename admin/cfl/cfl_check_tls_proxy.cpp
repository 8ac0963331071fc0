// The validation pass over TLS settings, TCP gateways and reverse proxies with their groups.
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
#include "ovfnmatch.h"
#include "ovlog.h"
#include "ovproc.h"
#include "ovsvrtype.h"

namespace {

// Validates the SSL, PROXY_SSL, TCPGW, REVERSE_PROXY_GROUP and REVERSE_PROXY records and completes
// them in place. cfl_check_other_sections calls the functions in that order, and groups must
// precede proxies because join_rproxy_group copies group settings, including an already tested
// RegExp, into the members. Joining also writes the other way, adding each member's number to its
// group. That list only grows, so running the proxy check twice on the same records would enter
// the members twice. All functions called from outside return 1 on success and -1 on failure.
constexpr int RPG_MEMBERS_MAX = 64;

// A CA file without a CA directory: the file's directory serves as both.
void ca_path_from_file(const char *file, char (&path)[256]) {
  // A CA directory that was configured explicitly is kept; only an empty one is derived.
  if (file[0] == '\0' || path[0] != '\0') return;
  cfl_set_text(path, file);
  char *slash = std::strrchr(path, '/');
  // Cutting after the last slash keeps the slash: "/etc/tls/ca.pem" becomes "/etc/tls/".
  if (slash != nullptr) slash[1] = '\0';
}

// Name lists (consecutive NUL-terminated items ended by an empty one) compared item by item.
bool same_name_list(const char *a, const char *b) {
  // A plain strcmp on the fields would compare just the first names. For "a", "b" against "a", "c"
  // the first round matches, both pointers move on by 2, and the second round differs. Order
  // counts, and both lists need their closing empty item or the walk runs past the field.
  for (;;) {
    if (std::strcmp(a, b) != 0) return false;
    // The items are equal at this point, so an empty one means both lists end together. A list
    // that is only the beginning of the other fails earlier, when its empty item meets a name.
    if (*a == '\0') return true;
    a += std::strlen(a) + 1;
    b += std::strlen(b) + 1;
  }
}

// The match is exact and case-sensitive, and null means that no record has the name.
reverse_proxy_config_s *find_rproxy(const char *name) {
  for (reverse_proxy_config_s *r : cfl_records<reverse_proxy_config_s>(SEC_REVERSE_PROXY))
    if (std::strcmp(r->name, name) == 0) return r;
  return nullptr;
}

// The result is the live record, not a copy: join_rproxy_group adds members through it.
reverse_proxy_group_config_s *find_rproxy_group(const char *name) {
  for (reverse_proxy_group_config_s *g : cfl_records<reverse_proxy_group_config_s>(SEC_REVERSE_PROXY_GROUP))
    if (std::strcmp(g->name, name) == 0) return g;
  return nullptr;
}

// A member proxy takes what it leaves empty from its group and must not contradict the rest.
int join_rproxy_group(reverse_proxy_config_s *r) {
  reverse_proxy_group_config_s *g = find_rproxy_group(r->rpgname);
  if (g == nullptr) {
    CFL_F("[CFL-00534] Cannot find REVERSE_PROXY_GROUP (%s) referenced by %s at line %d.", r->rpgname, r->name,
          r->line);
    return -1;
  }
  // The same rule holds for PathPrefix, ServerPathPrefix, RegExp and VhostName. With "/app" in the
  // group, a member may leave the value empty or repeat "/app", but "/x" is refused. A member
  // value is also refused when the group leaves its own empty, since the two texts then differ.
  if (r->path_prefix[0] == '\0') {
    cfl_set_text(r->path_prefix, g->path_prefix);
  } else if (std::strcmp(r->path_prefix, g->path_prefix) != 0) {
    CFL_F("[CFL-00535] PathPrefix (%s) of REVERSE_PROXY (%s) at line %d is different from PathPrefix (%s) of "
          "REVERSE_PROXY_GROUP (%s) at line %d. Use only PathPrefix of REVERSE_PROXY_GROUP. ",
          r->path_prefix, r->name, r->line, g->path_prefix, g->name, g->line);
    return -1;
  }
  if (r->server_path_prefix[0] == '\0') {
    cfl_set_text(r->server_path_prefix, g->server_path_prefix);
  } else if (std::strcmp(r->server_path_prefix, g->server_path_prefix) != 0) {
    CFL_F("[CFL-00536] ServerPathPrefix (%s) of REVERSE_PROXY (%s) at line %d is different from ServerPathPrefix (%s) "
          "of REVERSE_PROXY_GROUP (%s) at line %d. Use only ServerPathPrefix of REVERSE_PROXY_GROUP. ",
          r->server_path_prefix, r->name, r->line, g->server_path_prefix, g->name, g->line);
    return -1;
  }
  if (r->regexp[0] == '\0') {
    cfl_set_text(r->regexp, g->regexp);
  } else if (std::strcmp(r->regexp, g->regexp) != 0) {
    CFL_F("[CFL-00563] RegExp (%s) of REVERSE_PROXY (%s) at line %d is different from RegExp (%s) of "
          "REVERSE_PROXY_GROUP (%s) at line %d. Use only RegExp of REVERSE_PROXY_GROUP.",
          r->regexp, r->name, r->line, g->regexp, g->name, g->line);
    return -1;
  }
  // Names, numbers and count describe one list and must be taken over together. The names are
  // copied as a whole array, because a text copy would stop at the NUL after the first name.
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
  // From here to the HTML size there is no conflict test: a value set in the member silently wins
  // over the group's.
  if (r->set_host_header[0] == '\0') cfl_set_text(r->set_host_header, g->set_host_header);
  // The entry count tells whether the member has a table of its own. Table and count are copied
  // together so that the count never describes other data.
  if (r->rewrite_redirect_entries == 0) {
    std::memcpy(r->rewrite_redirect, g->rewrite_redirect, sizeof r->rewrite_redirect);
    r->rewrite_redirect_entries = g->rewrite_redirect_entries;
  }
  // Two NUL-separated words each: copied whole, or the replacement would be lost.
  if (r->rewrite_cookie_domain[0] == '\0')
    std::memcpy(r->rewrite_cookie_domain, g->rewrite_cookie_domain, sizeof r->rewrite_cookie_domain);
  if (r->rewrite_cookie_path[0] == '\0')
    std::memcpy(r->rewrite_cookie_path, g->rewrite_cookie_path, sizeof r->rewrite_cookie_path);
  if (r->rewrite_html_url_entries == 0) {
    std::memcpy(r->rewrite_html_url, g->rewrite_html_url, sizeof r->rewrite_html_url);
    r->rewrite_html_url_entries = g->rewrite_html_url_entries;
  }
  if (r->html_url_entries == 0) {
    std::memcpy(r->html_url, g->html_url, sizeof r->html_url);
    r->html_url_entries = g->html_url_entries;
  }
  // A member holding exactly 10240 takes the group's size, even if 10240 was written out in its
  // section. With 65536 in the group, a member with 10240 gets 65536, while one with 20480 keeps
  // its value.
  if (r->rewrite_html_max_size == 10240) r->rewrite_html_max_size = g->rewrite_html_max_size;
  // The test precedes the store, so the last index written is 63 and a 65th member is refused.
  if (g->rproxy_entries >= RPG_MEMBERS_MAX) {
    CFL_F("[CFL-00537] Too many REVERSE_PROXY names in the string at line %d. The maximum number allowed for one "
          "REVERSE_PROXY_GROUP (%s) is %d.",
          r->line, g->name, RPG_MEMBERS_MAX);
    return -1;
  }
  // Members are entered in the order in which cfl_check_rproxies visits the proxies.
  g->rproxy_no[g->rproxy_entries++] = r->no;
  // AccessName and AuthentName are compared but not inherited. An empty name stays empty in the
  // member, and the group keeps its own access_ind and authent_ind, set in
  // cfl_check_rproxy_groups.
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
  if (r->set_ssl_sni[0] == '\0') cfl_set_text(r->set_ssl_sni, g->set_ssl_sni);
  return 1;
}

}  // namespace

int cfl_check_ssls(const char *root) {
  auto recs = cfl_records<ssl_config_s>(SEC_SSL);
  for (size_t i = 0; i < recs.size(); i++) {
    ssl_config_s *s = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00057] SSL name (%s) is not unique. line=%d", s->name, s->line);
      return -1;
    }
    // Certificates and keys are paired by slot. A slot may be empty on both sides, but a
    // certificate in slot 1 with its key in slot 2 fails at slot 1.
    for (int k = 0; k < 4; k++) {
      if ((s->ssl_certlist[k].szFilePath[0] == '\0') != (s->ssl_keylist[k].szFilePath[0] == '\0')) {
        CFL_F("[CFL-05050] Certificate and private key pairs do not match.");
        return -1;
      }
      if (cfl_make_abs(root, s->ssl_certlist[k].szFilePath, "CertificateFile", s->line) < 0) return -1;
      if (cfl_make_abs(root, s->ssl_keylist[k].szFilePath, "CertificateKeyFile", s->line) < 0) return -1;
    }
    if (cfl_make_abs(root, s->szCACertificatePath, "CACertificatePath", s->line) < 0) return -1;
    if (cfl_make_abs(root, s->szCACertificateFile, "CACertificateFile", s->line) < 0) return -1;
    if (cfl_make_abs(root, s->szCertificateChainFile, "CertificateChainFile", s->line) < 0) return -1;
    if (cfl_make_abs(root, s->szDHParameter, "DHParameter", s->line) < 0) return -1;
    if (cfl_make_abs(root, s->sRandomFile.szFile, "RandomFile", s->line) < 0) return -1;
    if (cfl_make_abs(root, s->sRandomFilePC.szFile, "RandomFilePerConnection", s->line) < 0) return -1;
    // The dialog text is treated as a path only for types 1 and 2; for other types it is left as
    // written.
    if ((s->nPassPhraseDialogType == 1 || s->nPassPhraseDialogType == 2) &&
        cfl_make_abs(root, s->szPassPhraseDialog, "PassPhraseDialog", s->line) < 0) return -1;
    // This has to follow the cfl_make_abs calls, so that the derived directory comes from the
    // absolute file path.
    ca_path_from_file(s->szCACertificateFile, s->szCACertificatePath);
    // The type is brought to 0 after the test above, which ignores both values. ssl_may_prompt
    // treats anything up to 0 as having no dialog, so its answer is the same either way.
    if (s->nPassPhraseDialogType == -1) s->nPassPhraseDialogType = 0;
    // Neither level fails the check; they only add a note to the output.
    if (s->renegotiation_level == 1)
      CFL_I("[CFL-00489] Configuration allows unsafe legacy renegotiation. This is not recommended for non-advanced "
            "users. See https://nvd.nist.gov/vuln/detail/CVE-2009-3555");
    else if (s->renegotiation_level == 2)
      CFL_I("[CFL-00491] Configuration disables renegotiation completely.");
  }
  return 1;
}

int cfl_check_proxy_ssls(const char *root) {
  auto recs = cfl_records<proxy_ssl_config_s>(SEC_PROXY_SSL);
  for (size_t i = 0; i < recs.size(); i++) {
    proxy_ssl_config_s *p = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00553] PROXY_SSL name (%s) is not unique. line=%d", p->name, p->line);
      return -1;
    }
    if (cfl_make_abs(root, p->szCACertificatePath, "CACertificatePath", p->line) < 0) return -1;
    if (cfl_make_abs(root, p->szCACertificateFile, "CACertificateFile", p->line) < 0) return -1;
    if (cfl_make_abs(root, p->szCertificateFile, "CertificateFile", p->line) < 0) return -1;
    if (cfl_make_abs(root, p->szKeyFile, "CertificateKeyFile", p->line) < 0) return -1;
    if (cfl_make_abs(root, p->szCertificateChainFile, "CertificateChainFile", p->line) < 0) return -1;
    // As with SSL records, the dialog text is a path for types 1 and 2 only.
    if ((p->nPassPhraseDialogType == 1 || p->nPassPhraseDialogType == 2) &&
        cfl_make_abs(root, p->szPassPhraseDialog, "PassPhraseDialog", p->line) < 0) return -1;
    // A client certificate is optional, but it needs its key and the key needs its certificate.
    // Leaving both empty passes.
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

int cfl_check_tcpgws() {
  auto recs = cfl_records<tcpgw_config_s>(SEC_TCPGW);
  for (size_t i = 0; i < recs.size(); i++) {
    tcpgw_config_s *g = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00061] TCPGW name (%s) is not unique. line=%d", g->name, g->line);
      return -1;
    }
    // The name is resolved before the flag is looked at, so an SslName that does not exist is
    // reported ahead of one that is merely unnecessary.
    if (cfl_resolve(REF_SSL, g->sslname, "TCPGW", g->line, &g->ssl_ind) < 0) return -1;
    if (g->sslflag != 1 && g->sslname[0] != '\0') {
      CFL_F("[CFL-00062] SSL is disabled in TCPGW (%s) at line %d, but it has SslName. SslName is unnecessary.",
            g->name, g->line);
      return -1;
    }
    // Port is only a fallback for a missing Listen. cfl_listen_from_port_list expects at least one
    // port, which the inner test ensures.
    if (g->listen[0].port <= 0) {
      if (g->port[0] < 1) {
        CFL_F("[CFL-00063] Port or Listen must be defined in TCPGW (%s) at line %d.", g->name, g->line);
        return -1;
      }
      cfl_listen_from_port_list(g->port, g->listen, &g->listen_is_port);
    }
    if (cfl_resolve(REF_ACCESS, g->access_name, "TCPGW", g->line, &g->access_ind) < 0) return -1;
  }
  return 1;
}

int cfl_check_rproxy_groups() {
  auto recs = cfl_records<reverse_proxy_group_config_s>(SEC_REVERSE_PROXY_GROUP);
  for (size_t i = 0; i < recs.size(); i++) {
    reverse_proxy_group_config_s *g = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00546] REVERSE_PROXY_GROUP name (%s) is not unique. line=%d", g->name, g->line);
      return -1;
    }
    if (g->regexp[0] != '\0') {
      char errtext[256];
      int off = 0;
      // A leading "!" is removed before compiling, so the reported position counts from the
      // character after it. errtext and off are filled only on failure and must not be read
      // otherwise.
      if (!cfl_regex_ok(cfl_without_bang(g->regexp), &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00564] Bad REVERSE_PROXY_GROUP regular expression (%s) at character %d. \"%s\" line=%d ",
              g->regexp, off, errtext, g->line);
        return -1;
      }
    }
    // A backup proxy must itself name this group. The comparison uses the proxy's rpgname as
    // configured, so it works here although the proxies have not been joined to their groups yet.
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
      // The number is stored only after both tests, so it refers to an existing proxy of this
      // group.
      g->lb_backup_rproxy_no = r->no;
    }
    if (cfl_resolve(REF_ACCESS, g->access_name, "REVERSE_PROXY_GROUP", g->line, &g->access_ind) < 0) return -1;
    if (cfl_resolve(REF_AUTHENT, g->authent_name, "REVERSE_PROXY_GROUP", g->line, &g->authent_ind) < 0) return -1;
    update_headers_ind(g->headers, g->headers_ind, cfl_headers_line(g->headers_line, g->line));
  }
  return 1;
}

int cfl_check_rproxies() {
  auto recs = cfl_records<reverse_proxy_config_s>(SEC_REVERSE_PROXY);
  for (size_t i = 0; i < recs.size(); i++) {
    reverse_proxy_config_s *r = recs[i];
    if (cfl_dup_later(recs, i)) {
      CFL_F("[CFL-00064] REVERSE_PROXY name (%s) is not unique. line=%d", r->name, r->line);
      return -1;
    }
    // Only a proxy without a group must bring both prefixes itself. One with a group may leave
    // them empty, because join_rproxy_group fills them in further down.
    if (r->rpgname[0] == '\0') {
      if (r->path_prefix[0] == '\0') {
        CFL_F("[CFL-00069] Required parameter %s is missing in section %s.", "PathPrefix", "REVERSE_PROXY");
        return -1;
      }
      if (r->server_path_prefix[0] == '\0') {
        CFL_F("[CFL-00069] Required parameter %s is missing in section %s.", "ServerPathPrefix", "REVERSE_PROXY");
        return -1;
      }
    }
    // This sees only the proxy's own pattern. One inherited from the group arrives later in the
    // loop and was already compiled in cfl_check_rproxy_groups.
    if (r->regexp[0] != '\0') {
      char errtext[256];
      int off = 0;
      if (!cfl_regex_ok(cfl_without_bang(r->regexp), &off, errtext, sizeof errtext)) {
        CFL_F("[CFL-00565] Bad REVERSE_PROXY regular expression (%s) at character %d. \"%s\" line=%d ", r->regexp,
              off, errtext, r->line);
        return -1;
      }
    }
    // A maximum of 0 is exempt from the comparison: minimum 5 with maximum 0 passes, while minimum
    // 5 with maximum 3 is refused.
    if (r->max_persistent_server_connections != 0 &&
        r->max_persistent_server_connections < r->min_persistent_server_connections) {
      CFL_F("[CFL-00547] MinPersistentServerConnections (%d) is greater than MaxPersistentServerConnections (%d) for "
            "REVERSE_PROXY at line %d.",
            r->min_persistent_server_connections, r->max_persistent_server_connections, r->line);
      return -1;
    }
    // The URL is required only when persistent connections are in use and a positive check time is
    // set; with a check time of 0 it may stay empty.
    if ((r->min_persistent_server_connections > 0 || r->max_persistent_server_connections > 0) &&
        r->persistent_server_check_time > 0 && r->persistent_server_check_url[0] == '\0') {
      CFL_F("[CFL-00539] REVERSE_PROXY (%s) at line (%d) uses persistent server connections. A non-empty "
            "PersistentServerCheckUrl is required.",
            r->name, r->line);
      return -1;
    }
    if (cfl_resolve(REF_PROXY_SSL, r->proxy_sslname, "REVERSE_PROXY", r->line, &r->proxy_ssl_ind) < 0) return -1;
    // Together with the next test this ties the name to the flag: ProxySslName must be set when
    // ProxySSL is 1 and empty otherwise.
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
    // Joining comes last, so a proxy is added to its group's member list only after passing its
    // own checks.
    if (r->rpgname[0] != '\0' && join_rproxy_group(r) < 0) return -1;
  }
  // The second loop starts only when all proxies have passed the first and joined their groups. A
  // group conflict in the last proxy is therefore reported before an unknown AccessName in the
  // first one.
  for (reverse_proxy_config_s *r : recs) {
    if (cfl_resolve(REF_ACCESS, r->access_name, "REVERSE_PROXY", r->line, &r->access_ind) < 0) return -1;
    if (cfl_resolve(REF_AUTHENT, r->authent_name, "REVERSE_PROXY", r->line, &r->authent_ind) < 0) return -1;
    if (r->use_hidden_path == 1 && r->realpath_key[0] == '\0') {
      CFL_F("[CFL-05066] Reverse proxy (%s) use hidden path but RealPathKey is not set. line=%d ", r->name, r->line);
      return -1;
    }
    // The opposite case is only a warning: a key without the hidden path does not stop the pass,
    // whereas a hidden path without a key does.
    if (r->use_hidden_path != 1 && r->realpath_key[0] != '\0')
      CFL_W("[CFL-05067] Reverse proxy (%s) do not use hidden path but RealPathKey is set. line=%d ", r->name, r->line);
    update_headers_ind(r->headers, r->headers_ind, cfl_headers_line(r->headers_line, r->line));
    update_logging_ind(r->logging, r->log_ind, cfl_keyword_line(r, REVERSE_PROXY_Logging, r->line));
    if (cfl_resolve(REF_ERRORLOG, r->errorlog, "REVERSE_PROXY", r->line, &r->errlog_ind) < 0) return -1;
  }
  return 1;
}
