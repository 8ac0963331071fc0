// VHOST, SVRGROUP, SERVER and SERVICE keywords: virtual hosts, server groups, the servers of a
// group and the services they offer.
#include <cstring>

#include "cfl_kw.h"

// clang-format off
#define F(f) KW_AT(vhost_config_s, f)
#define NOF kw_field{}
// The list's rows carry an api column that these tables do not need: the macro takes it as a
// parameter and does not pass it on to CFL_FIELD_ROW. What it adds is the section prefix in front.
// A column added to the list has to be added here too, and in the three macros of the same name
// below.
#define CFL_X_ROW(kw, type, must, width, store, field, code, hint, copy, report, api, def, meaning) \
  CFL_FIELD_ROW(VHOST, kw, type, must, width, store, field, code, hint, copy, report, def, meaning)
// The position of a row matters. get_token returns the index of the row it matched, and that index
// is compared with the VHOST_ constants in the switch below, so the rows must stand in the order
// of the constants. The name row comes first, because get_sectname takes its length limit from row
// 0. The VT_SPECIAL row closes the table at VHOST_EOF.
constexpr param_info_s vhost_param_info[] = {
    OV_VHOST_FIELDS(CFL_X_ROW)
    {VHOST_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
// Stops the build when kw_rows_sound rejects the table; init_section tests the order of the rows
// again at run time.
static_assert(kw_rows_sound(vhost_param_info, VHOST_EOF));

// F is bound to this section's record type for the length of one list and undefined after it, so a
// row cannot pick up the offset of a field in the previous section's record.
#define F(f) KW_AT(svg_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(kw, type, must, width, store, field, code, hint, copy, report, api, def, meaning) \
  CFL_FIELD_ROW(SVG, kw, type, must, width, store, field, code, hint, copy, report, def, meaning)
constexpr param_info_s svg_param_info[] = {
    OV_SVRGROUP_FIELDS(CFL_X_ROW)
    {SVG_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(svg_param_info, SVG_EOF));

#define F(f) KW_AT(svr_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(kw, type, must, width, store, field, code, hint, copy, report, api, def, meaning) \
  CFL_FIELD_ROW(SVR, kw, type, must, width, store, field, code, hint, copy, report, def, meaning)
constexpr param_info_s svr_param_info[] = {
    OV_SERVER_FIELDS(CFL_X_ROW)
    {SVR_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(svr_param_info, SVR_EOF));

#define F(f) KW_AT(svc_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(kw, type, must, width, store, field, code, hint, copy, report, api, def, meaning) \
  CFL_FIELD_ROW(SVC, kw, type, must, width, store, field, code, hint, copy, report, def, meaning)
constexpr param_info_s svc_param_info[] = {
    OV_SERVICE_FIELDS(CFL_X_ROW)
    {SVC_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(svc_param_info, SVC_EOF));

// clang-format on

// ---------------------------------------------------------------------------------------------
// VHOST: -1 in a number or flag means the node's setting applies.

int vhost_init_param(void *rec) {
  // cfl_parse clears the record to zero bytes before calling init_param, so just the defaults need
  // a line here, and a new field whose "not given" state is not zero must be added.
  auto *v = static_cast<vhost_config_s *>(rec);
  v->no = -1;
  v->method = 15;
  // The element count is written by hand here, so a change to the length of the array in
  // vhost_config_s has to be followed in this call.
  kw_set_ind(v->port, 100);
  v->sslflag = -1;
  kw_copy(v->indexname, sizeof v->indexname, "index.html");
  // The starting value has the low 16 bits set. An Options line replaces it as a whole with the
  // result of httpoption_check; it does not add to it.
  v->options = 0xffff;
  v->service_order = 0;
  v->keepalive = -1;
  v->keepalive_timeout = -1;
  v->keepalive_max = -1;
  v->timeout = -1;
  v->ssl_ind = -1;
  v->dirind_ind = -1;
  kw_set_ind(v->errdoc_ind, 64);
  kw_set_ind(v->log_ind, 5);
  v->errlog_ind = -1;
  kw_set_ind(v->filter_ind, 64);
  kw_set_ind(v->expires_ind, 64);
  v->headers_line = -1;
  kw_set_ind(v->headers_ind, 16);
  v->diskcache_ind = -1;
  return 1;
}

// Keywords that need a check or conversion of their own have a case; the others go to kw_store,
// which works from the table row. A refused value gives -1 after its message, and cfl_parse reads
// on regardless, so one run can report several errors.
int vhost_param_value_update(void *rec, token_t *tok) {
  auto *v = static_cast<vhost_config_s *>(rec);
  switch (tok->kind) {
    // The name in column 1 arrives here as well: get_sectname delivers it as a token of kind 0, as
    // if it were the first keyword of the table.
    case VHOST_Name: return cfl_store_name(v->name, sizeof v->name, &v->line, tok);
    case VHOST_NodeName: return cfl_nodename_unnecessary(SEC_VHOST);
    case VHOST_User: return kw_user(v->user, tok);
    case VHOST_Group: return kw_group(v->group, tok);
    case VHOST_HostAlias:
      if (kw_store_list_min1(v->hostalias, sizeof v->hostalias, tok) < 0) {
        CFL_F("[CFL-00166] Invalid HostAlias. line=%d", linenum);
        return -1;
      }
      return 1;
    case VHOST_Admin: return kw_admin(v->admin, sizeof v->admin, tok);
    case VHOST_DocRoot: return kw_docroot(v->docroot, sizeof v->docroot, &v->vhost_options, tok);
    case VHOST_Method: return kw_method(&v->method, tok);
    case VHOST_Port: return kw_ports(v->port, tok);
    case VHOST_Listen:
      // Called before the value is checked, so a further Listen line is accepted even after a
      // refused one. Without the call, cfl_parse would end the run at the second Listen of a
      // virtual host. FcgiInitEnv in SERVER does it the other way round.
      cfl_repeatable(tok);
      if (config_addr_port_array(v->listen, 100, kw_text(tok)) < 0) {
        CFL_F("[CFL-00146] Invalid Listen (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case VHOST_UserDir: return kw_userdir(&v->userdir, tok);
    case VHOST_IndexName: return kw_indexname(v->indexname, sizeof v->indexname, tok);
    case VHOST_Options: {
      int o = httpoption_check(kw_text(tok));
      if (o < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      v->options = o;
      return 1;
    }
    case VHOST_ServiceOrder: return kw_service_order(&v->service_order, tok);
    case VHOST_DefaultCharset: _charset_check(v->default_charset, kw_text(tok)); return 1;
    case VHOST_Headers: return kw_headers(v->headers, sizeof v->headers, &v->headers_line, tok);
    case VHOST_DiskCache: return kw_diskcache(v->diskcache, sizeof v->diskcache, tok);
    case VHOST_WebSocketErrorServiceServer:
      return kw_store_text_max(v->websocket_error_service_server, sizeof v->websocket_error_service_server, tok,
                               "WebSocketErrorServiceServer");
    default: return kw_store(rec, vhost_param_info, VHOST_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// SVRGROUP

int svg_init_param(void *rec) {
  auto *g = static_cast<svg_config_s *>(rec);
  g->no = -1;
  g->svrtype = -1;
  // Zero is a valid Load meaning dynamic, and negative input is refused below, so -9 cannot come
  // from the configuration and still tells "not given" apart from 0.
  g->load = -9;
  g->authent_ind = -1;
  kw_set_ind(g->log_ind, 5);
  kw_set_ind(g->filter_ind, 64);
  kw_set_ind(g->expires_ind, 64);
  g->cgi = -1;
  g->bgi = -1;
  kw_set_ind(g->lb_servers_ind, 32);
  g->lb_type = 0;
  g->lb_backup_ind = -1;
  g->headers_line = -1;
  kw_set_ind(g->headers_ind, 16);
  return 1;
}

int svg_param_value_update(void *rec, token_t *tok) {
  auto *g = static_cast<svg_config_s *>(rec);
  switch (tok->kind) {
    case SVG_Name: return cfl_store_name(g->name, sizeof g->name, &g->line, tok);
    case SVG_NodeName: return cfl_nodename_unnecessary(SEC_SVRGROUP);
    case SVG_VhostName: return kw_vhostname(g->vhostname, sizeof g->vhostname, tok);
    case SVG_SvrType: return kw_svrtype(&g->svrtype, tok);
    // Cousin and Backup keep their tokens so that an old configuration is told to remove the line,
    // instead of getting the general message about an unknown parameter.
    case SVG_Cousin:
      CFL_F("[CFL-00447] SVRGROUP Cousin is obsolete. Remove the line. line=%d ", linenum);
      return -1;
    case SVG_Backup:
      CFL_F("[CFL-00448] SVRGROUP Backup is obsolete. Remove the line. line=%d ", linenum);
      return -1;
    case SVG_Load:
      // Both checks come before the store, so a refused Load leaves the -9 from svg_init_param in
      // place.
      if (cfl_check_nonneg(tok, "CFL-00173", "Load", "0 = dynamic") < 0) return -1;
      if (cfl_check_max(tok, "CFL-00174", "Load", 10000, CFL_MAX_GREATER) < 0) return -1;
      return cfl_store_number(&g->load, tok);
    case SVG_DefaultCharset: _charset_check(g->default_charset, kw_text(tok)); return 1;
    case SVG_LBType: {
      int t = lb_type_check(kw_text(tok));
      if (t < 0) {
        CFL_F("[CFL-00504] Unknown LBType (%s). LBType must be one of the following. Dynamic, Static, Random. "
              "line=%d ",
              kw_text(tok), linenum);
        return -1;
      }
      g->lb_type = t;
      return 1;
    }
    case SVG_Headers: return kw_headers(g->headers, sizeof g->headers, &g->headers_line, tok);
    case SVG_UserAgentRegExp:
      // The list has to be written in quotation marks, because an unquoted value ends at the first
      // comma. read_value removes one level of backslashes from quoted text, so "Bot\\.1" arrives
      // here as Bot\.1. Brackets must also be balanced, or process_env_script refuses the value
      // before it gets here.
      if (cfl_store_list(g->useragent_regexp, sizeof g->useragent_regexp, tok) < 0) {
        CFL_F("[CFL-00625] Invalid UserAgentRegExp (%s). Regular expressions must be comma-separated. line=%d",
              kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case SVG_PhpFpmAddress: return kw_server_address(&g->php_fpm_sa, tok);
    default: return kw_store(rec, svg_param_info, SVG_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// SERVER

int svr_init_param(void *rec) {
  auto *s = static_cast<svr_config_s *>(rec);
  s->no = -1;
  s->svgno = -1;  // resolved from svgname by the binding pass
  s->seqno = -1;
  s->minproc = -1;
  s->maxproc = -1;
  s->svrtype = -1;
  s->svrchktime = -1;
  s->keepalive_timeout = -1;
  s->timeout = -1;
  s->headers_line = -1;
  kw_set_ind(s->headers_ind, 16);
  return 1;
}

int svr_param_value_update(void *rec, token_t *tok) {
  auto *s = static_cast<svr_config_s *>(rec);
  switch (tok->kind) {
    case SVR_Name: return cfl_store_name(s->name, sizeof s->name, &s->line, tok);
    case SVR_FlowControl:
      if (cfl_check_nonneg(tok, "CFL-00182", "FlowControl", "0 = default") < 0) return -1;
      if (kw_int(tok) > 0) s->flow_control = kw_int(tok);  // 0 keeps the default
      return 1;
    case SVR_SvrCPC:
      // Only one connection per handler is supported; any valid count means one.
      if (cfl_check_positive(tok, "CFL-00184", "SvrCPC") < 0) return -1;
      // SvrCPC=8 passes the check and is stored as 1; a refused count leaves the field as it was.
      s->svrcpc = 1;
      return 1;
    case SVR_SvrType:
      // The early return matters: svrtype starts at -1, which has both bits tested below set, so
      // going on after a refused type could give svrcpc_type 1 for a server without a type.
      if (kw_svrtype(&s->svrtype, tok) < 0) return -1;
      // Derived from the type just stored: 0x400 or 0x800 gives 1, while a type of 0x200 alone
      // gives 0. Code that changes svrtype elsewhere has to derive this field again.
      s->svrcpc_type = (s->svrtype & (0x400 | 0x800)) != 0 ? 1 : 0;
      return 1;
    case SVR_Schedule: return kw_schedule(&s->schedule, tok);
    case SVR_Options: {
      int o = svr_option_check(kw_text(tok));
      if (o < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      s->options = o;
      return 1;
    }
    case SVR_TimeOut:
      CFL_F("[CFL-00381] TimeOut in SERVER section is obsolete. Remove it and rerun gramc. line=%d ", linenum);
      return -1;
    case SVR_Compression:
      // The two texts are formats that kw_compression fills in: the first takes the limit and the
      // line number, the second the refused value and the line number. Their placeholders must
      // keep that order.
      return kw_compression(s->compression, &s->compression_entries, tok,
                            "[CFL-00192] Too many Compression parameters for one SERVER. The maximum number allowed "
                            "is %d. line=%d",
                            "[CFL-00193] Invalid Compression (%s). line=%d");
    case SVR_VhostName: return kw_vhostname(s->vhostname, sizeof s->vhostname, tok);
    // The count is also the index of the next free slot, so it is tested before use: with 32
    // entries stored it is 32, and the next line is refused.
    case SVR_FcgiInitEnv: {
      // A refused line keeps the keyword given, so a further FcgiInitEnv in the subsection ends
      // the run: only a stored entry frees it.
      if (s->fcgi_initenv_count < 0 || s->fcgi_initenv_count >= 32) {
        CFL_F("[CFL-00404] Too many FcgiInitEnv's in SVR. The maximum number allowed is %d. line=%d ", 32, linenum);
        return -1;
      }
      // The value is checked into a local buffer first, so a refused line leaves the stored
      // entries and their count untouched.
      char tmp[256] = {};
      if (fcgi_initenv_check(tmp, kw_text(tok)) < 0) {
        CFL_F("[CFL-00405] Invalid FcgiInitEnv (%s). It should contain the environment variable name and its "
              "value, separated by a single equal sign. For example, FcgiInitEnv=\"NAME=value\". line=%d ",
              kw_text(tok), linenum);
        return -1;
      }
      // Copies the full 256 bytes, so a slot of fcgi_initenv must not be made smaller than tmp.
      // The count goes up only here, once the entry is complete.
      std::memcpy(s->fcgi_initenv[s->fcgi_initenv_count++], tmp, sizeof tmp);
      cfl_repeatable(tok);
      return 1;
    }
    case SVR_Headers: return kw_headers(s->headers, sizeof s->headers, &s->headers_line, tok);
    case SVR_MaxQUrlRedirectStatus: {
      int st = _redirect_status_check(kw_text(tok));
      if (st < 0) {
        CFL_F("[CFL-00492] Invalid MaxQUrlRedirectStatus (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      s->maxqurl_redirect_status = st;
      return 1;
    }
    case SVR_LBFactor:
      // Unlike Load in SVRGROUP, 0 has no meaning of its own here and is refused; the upper limit
      // is 1000.
      if (cfl_check_positive(tok, "CFL-00505", "LBFactor") < 0) return -1;
      if (cfl_check_max(tok, "CFL-00506", "LBFactor", 1000, CFL_MAX_GREATER) < 0) return -1;
      return cfl_store_number(&s->lb_factor, tok);
    default: return kw_store(rec, svr_param_info, SVR_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// SERVICE

int svc_init_param(void *rec) {
  auto *c = static_cast<svc_config_s *>(rec);
  // Set to -1 because the zero left by cfl_parse could be taken for a real number or index.
  c->no = -1;
  c->svci = -1;
  c->svgno = -1;
  return 1;
}

int svc_param_value_update(void *rec, token_t *tok) {
  auto *c = static_cast<svc_config_s *>(rec);
  switch (tok->kind) {
    // In this section get_sectname accepts letters, digits and underscores in a name, but not the
    // "-" and "." that the other sections allow.
    case SVC_Name: return cfl_store_name(c->name, sizeof c->name, &c->line, tok);
    case SVC_Priority:
      // 0 and 100 are both allowed. The limits appear once in the test and once in the message, so
      // they have to be changed together.
      if (!kw_in_range_unsigned(tok, 0, 100)) {
        CFL_F("[CFL-00196] Priority (%d) must be at least %d and at most %d. line=%d", kw_int(tok), 0, 100,
              linenum);
        return -1;
      }
      return cfl_store_number(&c->priority, tok);
    default: return kw_store(rec, svc_param_info, SVC_EOF, tok);
  }
}
