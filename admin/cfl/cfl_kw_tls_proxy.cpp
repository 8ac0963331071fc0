// TLS, reverse-proxy and TCP-gateway keywords: SSL, PROXY_SSL, TCPGW, REVERSE_PROXY_GROUP and
// REVERSE_PROXY.
#include <cstring>
#include <strings.h>

#include "cfl_kw.h"

// clang-format off
#define F(f) KW_AT(ssl_config_s, f)
#define NOF kw_field{}
// The field list is expanded as text, so F, NOF and CFL_X_ROW must hold this section's meaning at
// that moment. They are undefined after the table because the next section defines them again with
// another record type.
#define CFL_X_ROW(...) CFL_FIELD_ROW(SSL, __VA_ARGS__)
// The field list supplies one run of rows, and the row added by hand closes it. SSL_EOF is also
// the limit given to kw_store, which refuses a kind equal to it, so the closing row is never used
// to store a value.
constexpr param_info_s ssl_param_info[] = {
    OV_SSL_FIELDS(CFL_X_ROW)
    {SSL_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
// Stops the build when the table fails the check. kw_store takes tok->kind directly as the row
// index and trusts the offset it finds there, so a mistake in the table would otherwise show only
// as a value written to the wrong place.
static_assert(kw_rows_sound(ssl_param_info, SSL_EOF));

// From here F refers to proxy_ssl_config_s. Offsets are valid for one record type only, so each
// table must be used with records of the type that its F names.
#define F(f) KW_AT(proxy_ssl_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(PROXY_SSL, __VA_ARGS__)
constexpr param_info_s proxy_ssl_param_info[] = {
    OV_PROXY_SSL_FIELDS(CFL_X_ROW)
    {PROXY_SSL_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(proxy_ssl_param_info, PROXY_SSL_EOF));

#define F(f) KW_AT(tcpgw_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(TCPGW, __VA_ARGS__)
// A keyword that has a case in tcpgw_param_value_update is handled there and never gets to the
// store kind in its row; changing only the row of such a keyword does not change how it is stored.
constexpr param_info_s tcpgw_param_info[] = {
    OV_TCPGW_FIELDS(CFL_X_ROW)
    {TCPGW_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(tcpgw_param_info, TCPGW_EOF));

#define F(f) KW_AT(reverse_proxy_group_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(REVERSE_PROXY_GROUP, __VA_ARGS__)
// The group and the single reverse proxy share many keyword names, but their kinds and records
// differ, so each has a table of its own and a token must go to the update function of its
// section.
constexpr param_info_s reverse_proxy_group_param_info[] = {
    OV_REVERSE_PROXY_GROUP_FIELDS(CFL_X_ROW)
    {REVERSE_PROXY_GROUP_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(reverse_proxy_group_param_info, REVERSE_PROXY_GROUP_EOF));

#define F(f) KW_AT(reverse_proxy_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(REVERSE_PROXY, __VA_ARGS__)
// A keyword added to this list without a case in reverse_proxy_param_value_update is stored by
// kw_store according to its row, so the row then needs a field and a store kind that fit each
// other.
constexpr param_info_s reverse_proxy_param_info[] = {
    OV_REVERSE_PROXY_FIELDS(CFL_X_ROW)
    {REVERSE_PROXY_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(reverse_proxy_param_info, REVERSE_PROXY_EOF));

// clang-format on

static int text_field(char *field, size_t width, const token_t *tok) { return cfl_store_text(field, width, tok); }

// Accepts 0 to 3 and writes only after the test. The init functions preset these fields to -1, a
// number that cannot be stored here, so a field still at -1 has not been set by this keyword.
static int verify_mode(int *field, const token_t *tok, const char *code, const char *keyword) {
  if (!kw_in_range_unsigned(tok, 0, 3)) {
    CFL_F("[%s] Invalid %s (%d). line=%d. %s must be one of the following values. %d=none, %d=optional, "
          "%d=require, %d=optional no CA.",
          code, keyword, kw_int(tok), linenum, keyword, 0, 1, 2, 3);
    return -1;
  }
  *field = kw_int(tok);
  return 1;
}

// A negative result from ssl_protocol_check means refusal. Any other result replaces the whole
// field, including the preset from the init function; it is not merged with it.
static int protocols(int *field, const token_t *tok, const char *code, const char *kind) {
  int p = ssl_protocol_check(kw_text(tok));
  if (p < 0) {
    CFL_F("[%s] Invalid %s Protocols (%s). line=%d", code, kind, kw_text(tok), linenum);
    return -1;
  }
  *field = p;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// SSL

int ssl_init_param(void *rec) {
  // Sets the fields whose start value matters and leaves the others as they came in, for instance
  // the certificate and key lists. It has to run before the first keyword of the record, or it
  // would undo values already read.
  auto *s = static_cast<ssl_config_s *>(rec);
  s->no = -1;
  s->nVerifyClient = -1;
  s->bFakeBasicAuth = -1;
  // Stays in force when the section has no Protocols keyword, since that keyword overwrites it as
  // a whole.
  s->protocols = 0x111100;
  kw_copy(s->szReqCiphers, sizeof s->szReqCiphers, "HIGH:!RSA");
  // Differs from 0, which kw_passphrase stores for a literal text, so a missing dialog can be told
  // from a literal one.
  s->nPassPhraseDialogType = -1;
  s->renegotiation_level = 0;
  s->bSSLServerCipherPref = -1;
  return 1;
}

static int crypto_device(char *field, size_t width, const token_t *tok) {
  static const char *const devices[] = {"cswift", "dynamic", "ovssl", "4758cca", "aep",
                                        "atalla", "chil",    "nuron", "sureware", "ubsec"};
  const char *text = kw_text(tok);
  // Matched in any letter case and stored as an empty text, so the word itself never appears in
  // the record.
  if (strcasecmp(text, "builtin") == 0) {
    kw_copy(field, width, "");
    return 1;
  }
  // These names must match exactly: "aep" is stored, "AEP" falls through to the message. A name
  // added here must also be added to the message below, which spells the list out again.
  for (const char *d : devices)
    if (std::strcmp(text, d) == 0) {
      kw_copy(field, width, text);
      return 1;
    }
  CFL_F("[CFL-00249] Invalid CryptoDevice (%s). line=%d. CryptoDevice must be one of the following. built-in, "
        "cswift, dynamic, ovssl, 4758cca, aep, atalla, chil, nuron, sureware, or ubsec.",
        text, linenum);
  return -1;
}

// Keywords that need their own parser, message or target field have a case here; the others go
// through the table in the default branch. The record must be an ssl_config_s, because rec arrives
// untyped and is cast without a check.
int ssl_param_value_update(void *rec, token_t *tok) {
  auto *s = static_cast<ssl_config_s *>(rec);
  switch (tok->kind) {
    case SSL_Name: return cfl_store_name(s->name, sizeof s->name, &s->line, tok);
    case SSL_CertificateFile: {
      // The 4 is the capacity handed to the parser and must agree with the size of ssl_certlist.
      // The parser works on the list in the record itself, without a local copy.
      int r = config_ssl_cert_array(s->ssl_certlist, 4, kw_text(tok));
      // The full list is told apart first, because -2 would also pass the test for r < 0 and be
      // reported as an invalid file.
      if (r == -2) {
        CFL_F("[CFL-05048] Too many certificates have been set. (must be less than %d) line=%d", 4, linenum);
        return -1;
      }
      if (r < 0) {
        CFL_F("[CFL-00259] Invalid CertificateFile (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    }
    case SSL_CertificateKeyFile: {
      // Keys are kept in a list separate from the certificates but handled alike: same capacity,
      // and -2 again means that the list is full.
      int r = config_ssl_key_array(s->ssl_keylist, 4, kw_text(tok));
      if (r == -2) {
        CFL_F("[CFL-05049] Too many private keys have been set. (must be less than %d) line=%d", 4, linenum);
        return -1;
      }
      if (r < 0) {
        CFL_F("[CFL-00258] Invalid CertificateKeyFile (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    }
    case SSL_CACertificateFile: return text_field(s->szCACertificateFile, sizeof s->szCACertificateFile, tok);
    case SSL_CertificateChainFile:
      return text_field(s->szCertificateChainFile, sizeof s->szCertificateChainFile, tok);
    case SSL_DHParameter: return text_field(s->szDHParameter, sizeof s->szDHParameter, tok);
    case SSL_VerifyClient: return verify_mode(&s->nVerifyClient, tok, "CFL-00253", "VerifyClient");
    case SSL_Protocols: return protocols(&s->protocols, tok, "CFL-00558", "SSL");
    case SSL_RequiredCiphers: return text_field(s->szReqCiphers, sizeof s->szReqCiphers, tok);
    case SSL_RequiredCiphersV1_3: return text_field(s->szReqCiphersV1_3, sizeof s->szReqCiphersV1_3, tok);
    case SSL_RandomFile: {
      // The parser fills a zeroed local, and the record takes it over only after success, so a
      // refused text cannot leave a half-filled entry.
      RandomFile tmp{};
      if (update_randomfile(&tmp, kw_text(tok)) < 0) {
        CFL_F("[CFL-00252] Invalid RandomFile (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      s->sRandomFile = tmp;
      return 1;
    }
    case SSL_RandomFilePerConnection: {
      RandomFile tmp{};
      if (update_randomfile(&tmp, kw_text(tok)) < 0) {
        CFL_F("[CFL-00251] Invalid RandomFilePerConnection (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      // Same parser and same value form as RandomFile, but kept in its own field, so the two
      // keywords do not overwrite each other.
      s->sRandomFilePC = tmp;
      return 1;
    }
    case SSL_PassPhraseDialog:
      // Writes two fields together, the text and its type; both are needed to interpret the value
      // later.
      return kw_passphrase(s->szPassPhraseDialog, sizeof s->szPassPhraseDialog, &s->nPassPhraseDialogType, tok);
    case SSL_CryptoDevice: return crypto_device(s->szCryptoDevice, sizeof s->szCryptoDevice, tok);
    case SSL_RenegotiationLevel: {
      static const char *const levels[] = {"secure", "insecure", "disable"};
      for (int i = 0; i < 3; ++i)
        if (strcasecmp(kw_text(tok), levels[i]) == 0) {
          // The position in the list is the stored number: "secure" gives 0, "insecure" 1 and
          // "disable" 2. Reordering the list would change the meaning of the stored level.
          s->renegotiation_level = i;
          return 1;
        }
      // Reported, not refused: the record keeps its level.
      CFL_F("[CFL-00490] Invalid RenegotiationLevel (%s). line=%d. RenegotiationLevel must be one of the following. "
            "%s.",
            kw_text(tok), linenum, "secure, insecure, disable");
      return 1;
    }
    case SSL_Options: {
      int o = ssl_option_check(kw_text(tok));
      if (o < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      // Assigned, not combined: the new value replaces all earlier option bits, while the
      // reverse-proxy kinds add theirs with |=.
      s->options = o;
      return 1;
    }
    default: return kw_store(rec, ssl_param_info, SSL_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// PROXY_SSL

int proxy_ssl_init_param(void *rec) {
  // Uses the same protocol and cipher presets as ssl_init_param. They are written out in both
  // places, so a change meant for both sides has to be made twice.
  auto *p = static_cast<proxy_ssl_config_s *>(rec);
  p->no = -1;
  p->nPassPhraseDialogType = -1;
  // Outside the range 0 to 3 that verify_mode accepts, so it cannot be confused with a configured
  // value.
  p->nVerify = -1;
  p->protocols = 0x111100;
  kw_copy(p->szReqCiphers, sizeof p->szReqCiphers, "HIGH:!RSA");
  return 1;
}

// Works like ssl_param_value_update, except that the certificate and the key are single text
// fields here, not lists of up to four.
int proxy_ssl_param_value_update(void *rec, token_t *tok) {
  auto *p = static_cast<proxy_ssl_config_s *>(rec);
  switch (tok->kind) {
    case PROXY_SSL_Name: return cfl_store_name(p->name, sizeof p->name, &p->line, tok);
    case PROXY_SSL_CACertificateFile: return text_field(p->szCACertificateFile, sizeof p->szCACertificateFile, tok);
    case PROXY_SSL_CertificateFile: return text_field(p->szCertificateFile, sizeof p->szCertificateFile, tok);
    case PROXY_SSL_CertificateChainFile:
      return text_field(p->szCertificateChainFile, sizeof p->szCertificateChainFile, tok);
    case PROXY_SSL_CertificateKeyFile: return text_field(p->szKeyFile, sizeof p->szKeyFile, tok);
    case PROXY_SSL_PassPhraseDialog:
      return kw_passphrase(p->szPassPhraseDialog, sizeof p->szPassPhraseDialog, &p->nPassPhraseDialogType, tok);
    // Shares the value range with VerifyClient; only the message code and the keyword shown in the
    // message differ.
    case PROXY_SSL_Verify: return verify_mode(&p->nVerify, tok, "CFL-00548", "Verify");
    case PROXY_SSL_Protocols: return protocols(&p->protocols, tok, "CFL-00559", "PROXY_SSL");
    case PROXY_SSL_RequiredCiphers: return text_field(p->szReqCiphers, sizeof p->szReqCiphers, tok);
    case PROXY_SSL_RequiredCiphersV1_3: return text_field(p->szReqCiphersV1_3, sizeof p->szReqCiphersV1_3, tok);
    default: return kw_store(rec, proxy_ssl_param_info, PROXY_SSL_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// TCPGW

int tcpgw_init_param(void *rec) {
  auto *g = static_cast<tcpgw_config_s *>(rec);
  g->no = -1;
  kw_set_ind(g->port, 100);
  // The update function stores the names of the SSL and access sections as texts and has no case
  // that sets these indexes. They start at -1 because 0 would look like a reference to a first
  // entry.
  g->ssl_ind = -1;
  g->access_ind = -1;
  return 1;
}

int tcpgw_param_value_update(void *rec, token_t *tok) {
  auto *g = static_cast<tcpgw_config_s *>(rec);
  switch (tok->kind) {
    case TCPGW_Name: return cfl_store_name(g->name, sizeof g->name, &g->line, tok);
    case TCPGW_Port: return kw_ports(g->port, tok);
    case TCPGW_Listen:
      // The address list is parsed straight into the record with room for 100 entries, the same
      // number used for the server addresses below.
      if (config_addr_port_array(g->listen, 100, kw_text(tok)) < 0) {
        CFL_F("[CFL-00146] Invalid Listen (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case TCPGW_SslName: return text_field(g->sslname, sizeof g->sslname, tok);
    case TCPGW_ServerAddress:
      if (config_addr_port_array(g->server_sa, 100, kw_text(tok)) < 0) {
        CFL_F("[CFL-00225] Invalid ServerAddress (%s). line=%d.\nExample: ServerAddress=\"192.168.0.10:8080\"",
              kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case TCPGW_ConnectDirection: {
      const char *text = kw_text(tok);
      // Stored as a number, 0 for CS and 1 for SC. The match is exact, and another word leaves the
      // field unchanged.
      if (std::strcmp(text, "CS") == 0)
        g->connect_direction = 0;
      else if (std::strcmp(text, "SC") == 0)
        g->connect_direction = 1;
      else {
        CFL_F("[CFL-00238] ConnectDirection (%s) must be CS or SC. line=%d", text, linenum);
        return -1;
      }
      return 1;
    }
    // Accepts the words RR and FA, stored as 0 and 1, through the shared helper.
    case TCPGW_Schedule: return kw_schedule(&g->schedule, tok);
    case TCPGW_Options: g->options = 0; return 1;  // accepted for old sources; gateways take no options
    case TCPGW_AccessName: return text_field(g->access_name, sizeof g->access_name, tok);
    default: return kw_store(rec, tcpgw_param_info, TCPGW_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// Number keywords of the reverse-proxy kinds store the value before the test: a refused value
// stays in the field, and the run fails anyway.

static int stored_nonneg(int *field, const token_t *tok, const char *code, const char *keyword, const char *note) {
  cfl_store_number(field, tok);
  // The check looks at the token and not at the field, so storing first does not affect its
  // outcome. The note explains what 0 means and is null where the keyword has nothing to add.
  return cfl_check_nonneg(tok, code, keyword, note);
}

static int rewrite_html_max_size(int *field, const token_t *tok) {
  cfl_store_number(field, tok);
  // 0 is refused as well, so 1 is the smallest size accepted. The format takes the value and the
  // line, as kw_own_message passes them.
  return kw_own_message(kw_int(tok) < 1, "[CFL-00220] RewriteHtmlMaxSize (%d) must be a positive integer. line=%d",
                        tok);
}

// ---------------------------------------------------------------------------------------------
// REVERSE_PROXY_GROUP

int reverse_proxy_group_init_param(void *rec) {
  // The entry counters for redirects and URLs are not set here. They must already be 0 when the
  // record arrives, because the counted-entry helpers use them as the index of the next free slot.
  auto *g = static_cast<reverse_proxy_group_config_s *>(rec);
  g->no = -1;
  // Used when the keyword RewriteHtmlMaxSize is absent; a given value replaces it.
  g->rewrite_html_max_size = 10240;
  g->lb_backup_rproxy_no = -1;  // resolved by the binding pass
  g->access_ind = -1;
  g->authent_ind = -1;
  // Stays -1 until kw_headers has stored a list and records the line it stood on.
  g->headers_line = -1;
  kw_set_ind(g->headers_ind, 16);
  g->line = -1;
  return 1;
}

int reverse_proxy_group_param_value_update(void *rec, token_t *tok) {
  auto *g = static_cast<reverse_proxy_group_config_s *>(rec);
  switch (tok->kind) {
    case REVERSE_PROXY_GROUP_Name: return cfl_store_name(g->name, sizeof g->name, &g->line, tok);
    // Goes to the appending store, so the limit applies to all host names of the record combined
    // and not to the names on one line.
    case REVERSE_PROXY_GROUP_VhostName: return kw_vhostname(g->vhostname, sizeof g->vhostname, tok);
    case REVERSE_PROXY_GROUP_PathPrefix: return text_field(g->path_prefix, sizeof g->path_prefix, tok);
    case REVERSE_PROXY_GROUP_ServerPathPrefix:
      return text_field(g->server_path_prefix, sizeof g->server_path_prefix, tok);
    case REVERSE_PROXY_GROUP_RegExp: return text_field(g->regexp, sizeof g->regexp, tok);
    case REVERSE_PROXY_GROUP_SetHostHeader: return text_field(g->set_host_header, sizeof g->set_host_header, tok);
    case REVERSE_PROXY_GROUP_RewriteRedirect:
      // The helper changes the array and its counter together; the two must always be passed as a
      // pair from the same record.
      return kw_rewrite_redirect(g->rewrite_redirect, &g->rewrite_redirect_entries, tok);
    case REVERSE_PROXY_GROUP_RewriteCookieDomain:
      // The value is written directly to the record and the keyword reports success without
      // looking at a result, so there is no message for it here.
      reverse_proxy_check_rewrite_cookie_domain(g->rewrite_cookie_domain, kw_text(tok));
      return 1;
    case REVERSE_PROXY_GROUP_RewriteCookiePath: return kw_rewrite_cookie_path(g->rewrite_cookie_path, tok);
    case REVERSE_PROXY_GROUP_Options: {
      int o = reverse_proxy_group_option_check(kw_text(tok));
      if (o < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      // Adds bits and never clears any: if options holds 1 and the new value is 4, the result is
      // 5. The sign is tested first, because a negative number would set high bits in the field.
      g->options |= o;
      return 1;
    }
    case REVERSE_PROXY_GROUP_RewriteHtmlMaxSize: return rewrite_html_max_size(&g->rewrite_html_max_size, tok);
    case REVERSE_PROXY_GROUP_RewriteHtmlUrl:
      return kw_rewrite_html_url(g->rewrite_html_url, &g->rewrite_html_url_entries, tok);
    case REVERSE_PROXY_GROUP_HtmlUrl: return kw_html_url(g->html_url, &g->html_url_entries, tok);
    case REVERSE_PROXY_GROUP_SessionIdCookieKey:
      return text_field(g->sessionid_cookie_key, sizeof g->sessionid_cookie_key, tok);
    case REVERSE_PROXY_GROUP_OVRoutingCookieKey:
      return text_field(g->ov_routing_cookie_key, sizeof g->ov_routing_cookie_key, tok);
    // Only the name is kept here; lb_backup_rproxy_no remains -1 until the binding pass resolves
    // it.
    case REVERSE_PROXY_GROUP_LBBackup: return text_field(g->lb_backup, sizeof g->lb_backup, tok);
    case REVERSE_PROXY_GROUP_FailbackCheckTime:
      // 0 passes the check, and the note tells the user that it switches the check off.
      return stored_nonneg(&g->failback_check_time, tok, "CFL-00572", "FailbackCheckTime", "0 = no check");
    case REVERSE_PROXY_GROUP_AccessName: return text_field(g->access_name, sizeof g->access_name, tok);
    case REVERSE_PROXY_GROUP_AuthentName: return text_field(g->authent_name, sizeof g->authent_name, tok);
    case REVERSE_PROXY_GROUP_Headers: return kw_headers(g->headers, sizeof g->headers, &g->headers_line, tok);
    case REVERSE_PROXY_GROUP_SetSslSni: return text_field(g->set_ssl_sni, sizeof g->set_ssl_sni, tok);
    // Receives the kinds without a case above. The table and its limit must belong to the same
    // section as rec.
    default: return kw_store(rec, reverse_proxy_group_param_info, REVERSE_PROXY_GROUP_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// REVERSE_PROXY

int reverse_proxy_init_param(void *rec) {
  // As for the group, fields not named here keep what they held on entry, so the counters for
  // rewrites, URLs and compression must come in as 0.
  auto *r = static_cast<reverse_proxy_config_s *>(rec);
  r->no = -1;
  r->rewrite_html_max_size = 10240;
  r->rpgno = -1;  // resolved from rpgname by the binding pass
  r->proxy_ssl_ind = -1;
  r->access_ind = -1;
  r->authent_ind = -1;
  r->headers_line = -1;
  kw_set_ind(r->headers_ind, 16);
  kw_set_ind(r->log_ind, 5);
  // ErrorLog is stored as a text by the update function, which has no case that sets this index.
  r->errlog_ind = -1;
  r->line = -1;
  return 1;
}

int reverse_proxy_param_value_update(void *rec, token_t *tok) {
  auto *r = static_cast<reverse_proxy_config_s *>(rec);
  switch (tok->kind) {
    case REVERSE_PROXY_Name: return cfl_store_name(r->name, sizeof r->name, &r->line, tok);
    // Nothing is stored for this keyword, and the result of the helper decides whether the line is
    // accepted. It is given the section kind, not the token.
    case REVERSE_PROXY_NodeName: return cfl_nodename_unnecessary(SEC_REVERSE_PROXY);
    case REVERSE_PROXY_VhostName: return kw_vhostname(r->vhostname, sizeof r->vhostname, tok);
    case REVERSE_PROXY_PathPrefix: return text_field(r->path_prefix, sizeof r->path_prefix, tok);
    case REVERSE_PROXY_ServerPathPrefix: return text_field(r->server_path_prefix, sizeof r->server_path_prefix, tok);
    case REVERSE_PROXY_RegExp: return text_field(r->regexp, sizeof r->regexp, tok);
    // The helper parses into a local copy, so server_sa keeps its earlier address when the text is
    // refused.
    case REVERSE_PROXY_ServerAddress: return kw_server_address(&r->server_sa, tok);
    case REVERSE_PROXY_SetHostHeader: return text_field(r->set_host_header, sizeof r->set_host_header, tok);
    case REVERSE_PROXY_RewriteRedirect:
      return kw_rewrite_redirect(r->rewrite_redirect, &r->rewrite_redirect_entries, tok);
    case REVERSE_PROXY_RewriteCookieDomain:
      reverse_proxy_check_rewrite_cookie_domain(r->rewrite_cookie_domain, kw_text(tok));
      return 1;
    case REVERSE_PROXY_RewriteCookiePath: return kw_rewrite_cookie_path(r->rewrite_cookie_path, tok);
    case REVERSE_PROXY_RewriteHtmlUrl:
      return kw_rewrite_html_url(r->rewrite_html_url, &r->rewrite_html_url_entries, tok);
    case REVERSE_PROXY_HtmlUrl: return kw_html_url(r->html_url, &r->html_url_entries, tok);
    case REVERSE_PROXY_Options: {
      // Uses a checker of its own, apart from the group's, so an option accepted in one section is
      // not necessarily accepted in the other.
      int o = reverse_proxy_option_check(kw_text(tok));
      if (o < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      // Combined with the bits already present, as in the group; a later value cannot switch off
      // an earlier option.
      r->options |= o;
      return 1;
    }
    case REVERSE_PROXY_RewriteHtmlMaxSize: return rewrite_html_max_size(&r->rewrite_html_max_size, tok);
    case REVERSE_PROXY_StickySessionRoutingId:
      return text_field(r->sticky_session_routingid, sizeof r->sticky_session_routingid, tok);
    // Stores the group's name only. The number in rpgno is filled in later, when the groups can be
    // looked up by name.
    case REVERSE_PROXY_ReverseProxyGroupName: return text_field(r->rpgname, sizeof r->rpgname, tok);
    case REVERSE_PROXY_MinPersistentServerConnections:
      // No note is passed, so the message does not give 0 a special meaning, although 0 itself is
      // accepted.
      return stored_nonneg(&r->min_persistent_server_connections, tok, "CFL-00544", "MinPersistentServerConnections",
                           nullptr);
    case REVERSE_PROXY_MaxPersistentServerConnections:
      // For this keyword 0 means that there is no upper limit, so code that compares against the
      // field must treat 0 separately.
      return stored_nonneg(&r->max_persistent_server_connections, tok, "CFL-00542", "MaxPersistentServerConnections",
                           "0 = no limit");
    case REVERSE_PROXY_MaxWebSocketConnections:
      return stored_nonneg(&r->max_websocket_connections, tok, "CFL-00562", "MaxWebSocketConnections",
                           "0 = no limit");
    case REVERSE_PROXY_WebSocketSessionTimeout:
      return stored_nonneg(&r->websocket_session_timeout, tok, "CFL-00567", "WebSocketSessionTimeout",
                           "0 = no limit");
    case REVERSE_PROXY_WebSocketCloseTimewait:
      // Here 0 means no waiting at all, unlike the two WebSocket keywords above, where it stands
      // for no limit.
      return stored_nonneg(&r->websocket_close_timewait, tok, "CFL-00570", "WebSocketCloseTimewait", "0 = no wait");
    case REVERSE_PROXY_PersistentServerCheckTime:
      return stored_nonneg(&r->persistent_server_check_time, tok, "CFL-00538", "PersistentServerCheckTime", nullptr);
    case REVERSE_PROXY_PersistentServerTimeout:
      return stored_nonneg(&r->persistent_server_timeout, tok, "CFL-00545", "PersistentServerTimeout", nullptr);
    case REVERSE_PROXY_PersistentServerCheckUrl:
      return text_field(r->persistent_server_check_url, sizeof r->persistent_server_check_url, tok);
    case REVERSE_PROXY_ProxySslName: return text_field(r->proxy_sslname, sizeof r->proxy_sslname, tok);
    case REVERSE_PROXY_AccessName: return text_field(r->access_name, sizeof r->access_name, tok);
    case REVERSE_PROXY_AuthentName: return text_field(r->authent_name, sizeof r->authent_name, tok);
    case REVERSE_PROXY_RealPathKey: return text_field(r->realpath_key, sizeof r->realpath_key, tok);
    case REVERSE_PROXY_Headers: return kw_headers(r->headers, sizeof r->headers, &r->headers_line, tok);
    case REVERSE_PROXY_ErrorLog: return text_field(r->errorlog, sizeof r->errorlog, tok);
    case REVERSE_PROXY_WebSocketErrorServiceServer:
      // The length is tested against the field itself, and an overlong value is refused with a
      // message that names the keyword, instead of being shortened.
      return kw_store_text_max(r->websocket_error_service_server, sizeof r->websocket_error_service_server, tok,
                               "WebSocketErrorServiceServer");
    case REVERSE_PROXY_WebSocketErrorServiceName:
      return text_field(r->websocket_error_service_name, sizeof r->websocket_error_service_name, tok);
    case REVERSE_PROXY_SetSslSni: return text_field(r->set_ssl_sni, sizeof r->set_ssl_sni, tok);
    case REVERSE_PROXY_Compression:
      // The two texts are formats whose arguments are fixed in kw_compression: the first gets the
      // maximum of 32 and the line, the second the refused text and the line. The placeholders
      // must keep that order and those types.
      return kw_compression(r->compression, &r->compression_entries, tok,
                            "[CFL-00623] Too many Compression parameters for one REVERSE_PROXY. The maximum number "
                            "allowed is %d. line=%d",
                            "[CFL-00193] Invalid Compression (%s). line=%d");
    // A kind outside the table ends in cfl_unknown_param, so this switch needs no error branch of
    // its own.
    default: return kw_store(rec, reverse_proxy_param_info, REVERSE_PROXY_EOF, tok);
  }
}
