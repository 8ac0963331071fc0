// The validation pass over the remaining kinds, in the order the pass visits them (each family's
// checks live beside it: cfl_check_content.cpp, cfl_check_tls_proxy.cpp, cfl_check_logger_admin.cpp),
// the helpers those files share, and the closing notes of the pass.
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

// A regular expression of the configuration compiles; on failure the error position and text.
bool cfl_regex_ok(const char *pattern, int *erroffset, char *errtext, size_t errsize) {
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
const char *cfl_without_bang(const char *pattern) { return pattern[0] == '!' ? pattern + 1 : pattern; }

// Listen entries of a TCPGW or ADMIN from its ports (the caller checked that ports exist).
void cfl_listen_from_port_list(const int *port, ov_sockaddr_t *listen, int *listen_is_port) {
  int used = 0;
  for (int i = 0; i < 100 && port[i] >= 1; i++) {
    ov_sockaddr_t sa;
    std::memset(&sa, 0, sizeof sa);
    if (ov_sockaddr_info_get(&sa, "", 0, port[i]) < 0) continue;
    listen[used++] = sa;
  }
  *listen_is_port = 1;
}

namespace {

// ---------------------------------------------------------------------------------------------
// Closing notes.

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
  // The first failed check ends the pass, so the order is the order of the messages a user sees.
  const bool ok = cfl_check_directories(root) >= 0 &&
                  cfl_check_uris() >= 0 &&
                  cfl_check_aliases(root) >= 0 &&
                  cfl_check_dirindexes() >= 0 &&
                  cfl_check_user_logformats() >= 0 &&
                  cfl_check_logs(root) >= 0 &&
                  cfl_check_accesses() >= 0 &&
                  cfl_check_authents(root) >= 0 &&
                  cfl_check_exts() >= 0 &&
                  cfl_check_ssls(root) >= 0 &&
                  cfl_check_proxy_ssls(root) >= 0 &&
                  cfl_check_errdocs() >= 0 &&
                  cfl_check_filters(root) >= 0 &&
                  cfl_check_expires(root) >= 0 &&
                  cfl_check_tcpgws() >= 0 &&
                  cfl_check_rproxy_groups() >= 0 &&
                  cfl_check_rproxies() >= 0 &&
                  cfl_check_loglevels(own) >= 0 &&
                  cfl_check_headers() >= 0 &&
                  cfl_check_preceding_commands() >= 0 &&
                  cfl_check_kiv_threads() >= 0 &&
                  cfl_check_disk_caches(own) >= 0 &&
                  cfl_check_plugins(root) >= 0 &&
                  cfl_check_apigws() >= 0 &&
                  cfl_check_loghandlers() >= 0 &&
                  cfl_check_ipgroups() >= 0 &&
                  cfl_check_admins() >= 0;
  return ok ? 1 : -1;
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
