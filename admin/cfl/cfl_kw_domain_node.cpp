// DOMAIN and NODE keywords: the domain-wide settings and one record per host of the domain.
#include <cstring>
#include <strings.h>

#include "cfl_kw.h"
#include "cfl_middle.h"
#include "ovstr.h"

// clang-format off
#define F(f) KW_AT(domain_config_s, f)
// An empty field description, defined anew for this table because the block's closing #undef lines
// remove both helper names again.
#define NOF kw_field{}
// The DOMAIN list has an extra api column that CFL_FIELD_ROW does not take, so the columns are
// named here and api is dropped. A variadic pass-through would shift def and meaning by one place.
#define CFL_X_ROW(kw, type, must, width, store, field, code, hint, copy, report, api, def, meaning) \
  CFL_FIELD_ROW(DOMAIN, kw, type, must, width, store, field, code, hint, copy, report, def, meaning)
// Besides storing, these rows carry the numeric defaults of DOMAIN, which is why domain_init_param
// has nothing to set.
constexpr param_info_s domain_param_info[] = {
    OV_DOMAIN_FIELDS(CFL_X_ROW)
    {DOMAIN_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
// Checks the finished table during compilation, so an edit to the field list that breaks it is
// caught before the program can run.
static_assert(kw_rows_sound(domain_param_info, DOMAIN_EOF));

// The keyword rows of the NODE field table.
#define F(f) KW_AT(node_config_s, f)
#define NOF kw_field{}
// Builds the row directly instead of going through CFL_FIELD_ROW. The columns copy, report, web
// and api are accepted, since the list supplies them, but are not used in the row. For the keyword
// Port the macro yields NODE_Port and the text "Port", so the constant and the spelling cannot
// drift apart.
#define CFL_X_NODE_ROW(kw, type, must, width, store, field, code, hint, copy, report, web, api, def, meaning) \
  {NODE_##kw, #kw, VT_##type, must, width, KS_##store, field, code, hint, def, meaning},
// The order of values in a row follows the members of param_info_s; the end row gives only the
// first five and leaves the others at their defaults.
constexpr param_info_s node_param_info[] = {
    OV_NODE_FIELDS(CFL_X_NODE_ROW)
    {NODE_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_NODE_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(node_param_info, NODE_EOF));
// clang-format on

// ---------------------------------------------------------------------------------------------
// DOMAIN

// Every DOMAIN default is a number its table row states.
int domain_init_param(void *) { return 1; }

// Parses into a zeroed temporary and assigns it at the end, so a malformed address cannot damage
// one already stored. Code and keyword are parameters because two DOMAIN keywords share the
// function.
static int cloud_address(ov_sockaddr_t *field, const token_t *tok, const char *code, const char *keyword) {
  ov_sockaddr_t tmp{};
  if (config_addr_port(&tmp, kw_text(tok)) < 0) {
    CFL_F("[%s] Invalid %s (%s). line=%d.\nExample: %s=\"192.168.0.10:9736\"", code, keyword, kw_text(tok),
          linenum, keyword);
    return -1;
  }
  *field = tmp;
  return 1;
}

// Keywords with limits or conversions have cases; the rest go to kw_store with the DOMAIN table. A
// case returns as soon as one check fails, so a number is stored only after passing each check
// before it.
int domain_param_value_update(void *rec, token_t *tok) {
  auto *d = static_cast<domain_config_s *>(rec);
  switch (tok->kind) {
    case DOMAIN_Name:
      return cfl_store_name(d->name, sizeof d->name, &d->line, tok);
    case DOMAIN_MaxUser:
      // The keyword is still recognized so that the user gets this message, but the line is
      // refused and nothing is stored.
      CFL_F("[CFL-00090] MaxUser is unnecessary. line=%d", linenum);
      return -1;
    case DOMAIN_DomainID:
      // Lower and upper limit are separate calls because each has its own message code.
      if (cfl_check_nonneg(tok, "CFL-00094", "DomainID", nullptr) < 0) return -1;
      if (cfl_check_max(tok, "CFL-00095", "DomainID", 255) < 0) return -1;
      return cfl_store_number(&d->domain_id, tok);
    case DOMAIN_MaxSvc:
      if (cfl_check_positive(tok, "CFL-00096", "MaxSvc") < 0) return -1;
      if (cfl_check_max(tok, "CFL-00097", "MaxSvc", 65535) < 0) return -1;
      // The limits above apply to the number typed, while the field receives what
      // compute_hash_count makes of it; code reading maxsvc must not take it for the user's
      // figure.
      d->maxsvc = compute_hash_count(kw_int(tok));  // the service table size
      return 1;
    case DOMAIN_NodeCPC:
      if (cfl_check_positive(tok, "CFL-00098", "NodeCPC") < 0) return -1;
      if (cfl_check_max(tok, "CFL-00099", "NodeCPC", 128) < 0) return -1;
      return cfl_store_number(&d->nodecpc, tok);
    case DOMAIN_CloudConnectionBalance:
      if (cfl_check_positive(tok, "CFL-05036", "CloudConnectionBalance") < 0) return -1;
      // Only two values are ever stored here: 1 to 50 become 50 and anything greater becomes 100.
      // So 30 is kept as 50 and 75 as 100, and no upper check is needed.
      d->cloud_connection_balance = kw_int(tok) <= 50 ? 50 : 100;
      return 1;
    case DOMAIN_CloudDasAddress:
      return cloud_address(&d->cloud_das_sa, tok, "CFL-05037", "CloudDasAddress");
    case DOMAIN_CloudMasterAddress:
      return cloud_address(&d->cloud_master_sa, tok, "CFL-05071", "CloudMasterAddress");
    default: return kw_store(rec, domain_param_info, DOMAIN_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// NODE

int node_init_param(void *rec) {
  // Gives the record the defaults that apply when a NODE omits the keyword. It must run before the
  // update function, which would otherwise have its stored values overwritten.
  auto *n = static_cast<node_config_s *>(rec);
  n->no = -1;
  // The host name of this machine is the default; a name that does not fit the field is refused
  // rather than cut, since a cut name would silently match another host.
  if (std::strlen(cfl_hostname) > sizeof n->hostname - 1)
    CFL_F("[CFL-00621] Host name of this machine (%s) is too long for NODE HostName. The maximum number of "
          "characters is %d. Set HostName in NODE.",
          cfl_hostname, (int)sizeof n->hostname - 1);
  else
    kw_copy(n->hostname, sizeof n->hostname, cfl_hostname);
  // Equal to the value kw_method passes to method_check; keep the two in step.
  n->method = 15;
  // Outside the accepted ShmKey range of 32768 to 262143, so an omitted key can be recognized.
  n->shmkey = -1;
  // The counts given to kw_set_ind in this function repeat the array lengths by hand: 100 ports,
  // 64 error documents, 1024 gateways and so on. Each must change with its array.
  kw_set_ind(n->port, 100);
  n->zsvport = -1;
  n->zsvsslport = -1;
  // 0 is the number that node_cache_key stores for "host_uri", which makes that the default key.
  n->cache_key = 0;
  n->maxuser = -1;
  kw_copy(n->indexname, sizeof n->indexname, "index.html");  // one-item name list
  // The low 16 bits all start set, and node_options_check later works on this same field, so an
  // Options line begins from this value and not from 0.
  n->options = 0xffff;
  n->nodetype = 1;
  // As an int, -1 has all bits set, the same pattern as the 0xffffffff assigned to ip below.
  n->proxy_ipaddr = -1;
  n->proxy_port = -1;
  n->proxy_option = 0;
  n->ip = 0xffffffffu;
  kw_copy(n->mimetypes_conf, sizeof n->mimetypes_conf, "config/mime.types");
  n->timeout_status = -1;
  n->ssl_ind = -1;
  n->zsv_ssl_ind = -1;
  n->dirind_ind = -1;
  kw_set_ind(n->errdoc_ind, 64);
  kw_set_ind(n->log_ind, 5);
  n->errlog_ind = -1;
  n->syslog_ind = -1;
  kw_set_ind(n->filter_ind, 64);
  kw_set_ind(n->expires_ind, 64);
  kw_set_ind(n->tcpgw_ind, 1024);
  n->zsv_access_ind = -1;
  n->headers_line = -1;
  kw_set_ind(n->headers_ind, 16);
  n->dos_block_page_count = -1;
  n->dos_block_site_count = -1;
  n->dos_block_period = -1;
  n->bind_ipv6_only = -1;
  n->diskcache_ind = -1;
  n->check_ping_timeout_status = -1;
  return 1;
}

// Takes the field, its width and an option word instead of a node record, so it is not bound to
// node_config_s.
int kw_docroot(char *field, size_t width, int *options, const token_t *tok) {
  int v = virtual_alias_check(kw_text(tok));
  if (v < 0) {
    CFL_F("[CFL-00108] Invalid DocRoot (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  // The bit is set last, so a path that cfl_store_path refuses leaves the options unchanged. Only
  // a check result of 1 sets it; other non-negative results store the path alone.
  if (cfl_store_path(field, width, tok, "DocRoot") < 0) return -1;
  if (v == 1) *options |= 0x1;
  return 1;
}

// The result goes to the field only when it is not negative, so after a refused line the previous
// method bits remain.
int kw_method(int *field, const token_t *tok) {
  int v = method_check(kw_text(tok), 15);
  if (v < 0) {
    CFL_F("[CFL-00110] Invalid Method (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  *field = v;
  return 1;
}

// The array is filled by listen_portno_check, and no length is passed along. The caller's array
// must therefore be as long as that function expects; NODE prepares 100 entries.
int kw_ports(int *ports, const token_t *tok) {
  if (listen_portno_check(ports, kw_text(tok)) < 0) {
    CFL_F("[CFL-00116] Invalid Port (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

// user_check both checks the name and fills the field. The width is not passed, so the field must
// have the size user_check assumes; kw_group works the same way.
int kw_user(char *field, const token_t *tok) {
  if (user_check(field, kw_text(tok)) < 0) {
    CFL_F("[CFL-00103] Invalid User. Confirm the user (%s) exists. line=%d", kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

int kw_group(char *field, const token_t *tok) {
  if (group_check(field, kw_text(tok)) < 0) {
    CFL_F("[CFL-00105] Invalid Group. Confirm the group (%s) exists. line=%d", kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

// Unlike the user and group helpers, this one passes the width on, so fields of different sizes
// can be used.
int kw_admin(char *field, size_t width, const token_t *tok) {
  if (admin_check(field, width, kw_text(tok)) < 0) {
    CFL_F("[CFL-00107] Invalid Admin (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

int kw_userdir(userdir_info_t *ud, const token_t *tok) {
  // Called before the check, so a further UserDir line is allowed even when this one is refused;
  // access_if in the content keywords does it only after success.
  cfl_repeatable(tok);
  if (userdir_check(ud, kw_text(tok)) < 0) {
    CFL_F("[CFL-00167] Invalid UserDir (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

int kw_indexname(char *field, size_t width, const token_t *tok) {
  // The value is a list of names, so the list helper is used and not a plain text store.
  if (kw_store_list_min1(field, width, tok) < 0) {
    CFL_F("[CFL-00137] Invalid IndexName (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  return 1;
}

int kw_service_order(int *field, const token_t *tok) {
  // The words are turned into one number, and the field changes only if all of them were
  // recognized.
  int v = service_order_check(kw_text(tok));
  if (v < 0) {
    CFL_F("[CFL-00161] Unrecognized keywords in ServiceOrder (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  *field = v;
  return 1;
}

int kw_diskcache(char *field, size_t width, const token_t *tok) {
  // One byte is kept for the terminator, and an overlong name is refused instead of being cut. The
  // 31 in the message is fixed text and fits a 32-byte field; a different width would need a
  // different message.
  if (std::strlen(kw_text(tok)) > width - 1) {
    CFL_F("[CFL-05041] DiskCache(%s) is too long. The maximum number of characters is 31. line=%d", kw_text(tok),
          linenum);
    return -1;
  }
  return cfl_store_text(field, width, tok);
}

// Returns 1 for an unknown word too, so the caller goes on after the message. Accepted words
// compare without regard to case and store 0 or 1.
static int node_cache_key(int *field, const token_t *tok) {
  const char *text = kw_text(tok);
  if (strcasecmp(text, "host_uri") == 0)
    *field = 0;
  else if (strcasecmp(text, "real_path") == 0)
    *field = 1;
  else  // reported, not refused: the record keeps its key
    CFL_F("[CFL-00496] Invalid CacheKey (%s). line=%d. CacheKey must be one of the following. %s.", text, linenum,
          "host_uri, real_path");
  return 1;
}

// The check works on a writable copy, which keeps the token text intact for the message. The copy
// is limited to 256 bytes including the terminator.
static int node_server_tokens(node_config_s *n, const token_t *tok) {
  char buf[256];
  kw_copy(buf, sizeof buf, kw_text(tok));
  int v = server_tokens_check(buf);
  if (v < 0) {
    CFL_F("[CFL-00160] Unrecognized keywords in ServerTokens (%s). line=%d", kw_text(tok), linenum);
    return -1;
  }
  n->server_tokens = v;
  // The custom text is taken from buf after the check has run, not from the token, so it is the
  // form the check left behind. For other results custom_server is not touched.
  if (v == SvrTk_CUSTOM) kw_copy(n->custom_server, sizeof n->custom_server, buf);
  return 1;
}

static int node_cache_entry(int *field, const token_t *tok) {
  if (cfl_check_nonneg(tok, "CFL-00121", "CacheEntry", "0 = disable") < 0) return -1;
  // The field holds a power of two, not the number typed: 1000 is kept as 1024. The largest that
  // fits a 32-bit int is 1 << 30, that is 1073741824, which the message gives as the limit.
  int p = get_power2(kw_int(tok));
  if (p < 0) {  // the next power of two would not fit the field
    CFL_F("[CFL-00626] CacheEntry (%d) must not exceed the maximum allowed value %d. line=%d", kw_int(tok),
          1 << 30, linenum);
    return -1;
  }
  *field = p;
  return 1;
}

// Cases cover keywords that need a check, a conversion or an accumulating list, and the table
// handles the others. Obsolete keywords keep a case so that users are told what to do; some refuse
// the line and SysLogDir merely reports it.
int node_param_value_update(void *rec, token_t *tok) {
  auto *n = static_cast<node_config_s *>(rec);
  switch (tok->kind) {
    case NODE_Name:
      cfl_store_name(n->name, sizeof n->name, &n->line, tok);
      // Name supplies the node name only while none is set. A NodeName line given earlier is kept,
      // and one given later replaces this copy, so the order of the two does not matter.
      if (n->nodename[0] == '\0') kw_copy(n->nodename, sizeof n->nodename, n->name);
      return 1;
    case NODE_NodeName: {
      const char *expanded = process_env_script(kw_text(tok));
      // The null test must come first, as strlen cannot take a null pointer. The length is
      // measured after expansion, because a short variable reference may stand for a long name.
      if (expanded == nullptr || std::strlen(expanded) > sizeof n->nodename - 1) {
        CFL_F("[CFL-00101] Invalid NodeName. line=%d", linenum);
        return -1;
      }
      kw_copy(n->nodename, sizeof n->nodename, expanded);
      return 1;
    }
    case NODE_User: return kw_user(n->user, tok);
    case NODE_Group: return kw_group(n->group, tok);
    case NODE_Admin: return kw_admin(n->admin, sizeof n->admin, tok);
    // The option bit goes to node_options, not to the options field that starts at 0xffff.
    case NODE_DocRoot: return kw_docroot(n->docroot, sizeof n->docroot, &n->node_options, tok);
    case NODE_Method: return kw_method(&n->method, tok);
    case NODE_ShmKey:
      // Both ends are allowed: 32768 and 262143 pass, 32767 and 262144 are refused.
      if (!kw_in_range_unsigned(tok, 32768, 262143)) {
        CFL_F("[CFL-00111] ShmKey (%d) must be at least %d and at most %d. line=%d", kw_int(tok), 32768,
              262143, linenum);
        return -1;
      }
      return cfl_store_number(&n->shmkey, tok);
    case NODE_Kiv:
      if (cfl_check_positive(tok, "CFL-00112", "Kiv") < 0) return -1;
      if (cfl_check_max(tok, "CFL-00113", "Kiv", 100) < 0) return -1;
      return cfl_store_number(&n->kiv, tok);
    case NODE_Port: return kw_ports(n->port, tok);
    case NODE_HttpZoltPort:
      CFL_F("[CFL-00456] HttpZolt is obsolete. Remove the line. line=%d ", linenum);
      return -1;
    case NODE_CacheKey: return node_cache_key(&n->cache_key, tok);
    case NODE_CacheEntry: return node_cache_entry(&n->cache_entry, tok);
    case NODE_RequestRingBufSize:
      if (cfl_check_min(tok, "CFL-00501", "RequestRingBufSize", 16384) < 0) return -1;
      return cfl_store_number(&n->request_ring_buf_size, tok);
    case NODE_SysLogDir:
      // Nothing is stored: system logs are LOGGING entries now.
      CFL_F("[CFL-00132] SysLogDir is obsolete. Remove the line.\nDefine a syslog entry in LOGGING and set SysLog "
            "in NODE to be that entry's name. line=%d",
            linenum);
      return 1;
    case NODE_UserDir: return kw_userdir(&n->userdir, tok);
    case NODE_IndexName: return kw_indexname(n->indexname, sizeof n->indexname, tok);
    case NODE_Options:
      // One Options text can change two fields, so both are passed for the check to edit in place.
      if (node_options_check(&n->options, &n->node_options, kw_text(tok)) < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case NODE_NodeType: {
      int v = nodetype_check(kw_text(tok));
      if (v < 0) {
        CFL_F("[CFL-00143] Invalid NodeType (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      n->nodetype = v;
      return 1;
    }
    case NODE_ProxyIpAddr: {
      uint32_t a;
      if (kw_dotted_address(&a, tok, "CFL-00144", "ProxyIpAddr") < 0) return -1;
      // The record keeps the address as an int with the bits unchanged, so an address with its top
      // bit set reads as a negative number and must not be judged by its sign.
      n->proxy_ipaddr = (int)a;
      return 1;
    }
    case NODE_ProxyOption: {
      int v = httpoption_check(kw_text(tok));
      if (v < 0) {
        CFL_F("[CFL-00145] Invalid ProxyOption (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      n->proxy_option = v;
      return 1;
    }
    case NODE_Listen: {
      cfl_repeatable(tok);
      // Listen lines may repeat and share one array of 100 entries. A result of -2 means the array
      // is full and is tested first, because the general negative test would catch it as well.
      int r = config_addr_port_array(n->listen, 100, kw_text(tok));
      if (r == -2) {
        CFL_F("[CFL-05043] Too many Listen have been set. (must be less than 100) line=%d", linenum);
        return -1;
      }
      if (r < 0) {
        CFL_F("[CFL-00146] Invalid Listen (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    }
    case NODE_Ip: return kw_dotted_address(&n->ip, tok, "CFL-00147", "IP");
    case NODE_IpcPerm: return kw_permission(&n->ipcperm, tok, "CFL-00148", "IpcPerm");
    case NODE_MimetypesConfigMagic:
      if (!kw_in_range_unsigned(tok, 1, 511)) {
        CFL_F("[CFL-00439] MimetypesConfig: invalid MimetypesConfigMagic (%d), valid range = 1-%d ", kw_int(tok),
              511);
        return -1;
      }
      return cfl_store_number(&n->mimetypes_conf_magic, tok);
    case NODE_RPAFHeader:
      if (kw_store_list_min1(n->rpaf_header, sizeof n->rpaf_header, tok) < 0) {
        CFL_F("[CFL-00577] Invalid RPAFHeader (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case NODE_LimitRequestBody:
      // The 64-bit flag is needed because the limit may exceed an int. The value is stored in two
      // parts: with 32-bit halves, 5368709120 is high 1 and low 1073741824.
      if (cfl_check_nonneg(tok, "CFL-00154", "LimitRequestBody", "0 = no limit", CFL_CHK_64) < 0) return -1;
      return cfl_store_number64(&n->limit_reqbody_high, &n->limit_reqbody_low, tok);
    case NODE_LimitRequestFieldSize:
      if (cfl_check_nonneg(tok, "CFL-00156", "LimitRequestFieldSize", nullptr) < 0) return -1;
      if (cfl_check_max(tok, "CFL-00157", "LimitRequestFieldSize", 16382, CFL_MAX_GREATER) < 0) return -1;
      return cfl_store_number(&n->limit_reqfieldsize, tok);
    case NODE_LimitRequestLine:
      if (cfl_check_nonneg(tok, "CFL-00158", "LimitRequestLine", nullptr) < 0) return -1;
      if (cfl_check_max(tok, "CFL-00159", "LimitRequestLine", 16382, CFL_MAX_GREATER) < 0) return -1;
      return cfl_store_number(&n->limit_reqline, tok);
    case NODE_ServerTokens: return node_server_tokens(n, tok);
    case NODE_ServiceOrder: return kw_service_order(&n->service_order, tok);
    case NODE_IPCBasePort:
      if (cfl_check_nonneg(tok, "CFL-00162", "IPCBasePort", "0 = disable") < 0) return -1;
      if (kw_int(tok) > 65535) {
        CFL_F("[CFL-05042] Invalid IPCBasePort (%d). (must be less than 65535) line=%d", kw_int(tok), linenum);
        return -1;
      }
      return cfl_store_number(&n->ipc_base_port, tok);
    case NODE_TcpGW: {
      // Names from several values gather in one text field, so -2 reports the combined size and
      // other negatives report this value.
      int r = cfl_store_append_list(n->tcpgw, sizeof n->tcpgw, tok);
      if (r == -2) {
        CFL_F("[CFL-00511] Too many TcpGW names. Maximum number allowed is %d. line=%d", 65535, linenum);
        return -1;
      }
      if (r < 0) {
        CFL_F("[CFL-00163] Invalid TcpGW (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    }
    case NODE_DefaultCharset: _charset_check(n->default_charset, kw_text(tok)); return 1;
    case NODE_LogPerm: return kw_permission(&n->logperm, tok, "CFL-00149", "LogPerm");
    case NODE_KeepAliveErrorStatusCode:
      cfl_store_text(n->keepalive_error_status_code, sizeof n->keepalive_error_status_code, tok);
      if (parse_keepalive_error_status_code(kw_text(tok), nullptr) < 0)  // reported; the text stays
        CFL_F("[CFL-00339] Invalid KeepAliveErrorStatusCode (%s). It should be a comma-separated (no spaces) "
              "string of HTTP status codes.  line=%d.",
              kw_text(tok), linenum);
      return 1;
    case NODE_HandleUnsolicitedReplyFromServer:
      // The first argument is the failure condition, so the range test is negated; only 0 and 1
      // get past it to be stored.
      if (kw_own_message(!kw_in_range_unsigned(tok, 0, 1),
                      "[CFL-00440] Invalid HandleUnsolicitedReplyFromServer (%d). Set it to 0 (drop the reply but do "
                      "not close the connection) or 1 (drop the reply and close the connection). line=%d ",
                      tok) < 0)
        return -1;
      return cfl_store_number(&n->handle_unsolicited_reply_from_server, tok);
    // The address of headers_line goes along with the list; node_init_param set it to -1, which
    // marks a node without a Headers line.
    case NODE_Headers: return kw_headers(n->headers, sizeof n->headers, &n->headers_line, tok);
    case NODE_DOSBlockWhiteList: {
      cfl_repeatable(tok);
      // Adds to the list already in the record, up to 256 entries over all lines of the keyword.
      int r = update_ipsubnet(n->dos_block_white_list, 256, kw_text(tok));
      if (r == -2) {
        CFL_F("[CFL-00476] Too many addresses in DOSBlockWhiteList at line %d. The maximum number allowed is %d.",
              linenum, 256);
        return -1;
      }
      if (r < 0) {
        CFL_F("[CFL-00477] Invalid address (%s) in DOSBlockWhiteList at line %d.", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    }
    case NODE_ZsvListen:
      cfl_repeatable(tok);
      // The array has 10 entries, shared by repeated lines. One message covers each negative
      // result, with no separate text for -2 as in Listen.
      if (config_addr_port_array(n->zsv_listen, 10, kw_text(tok)) < 0) {
        CFL_F("[CFL-00494] Invalid ZsvListen (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case NODE_ZsvSslListen:
      cfl_repeatable(tok);
      if (config_addr_port_array(n->zsv_ssl_listen, 10, kw_text(tok)) < 0) {
        CFL_F("[CFL-00523] Invalid ZsvSslListen (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case NODE_DiskCache: return kw_diskcache(n->diskcache, sizeof n->diskcache, tok);
    // Reached by keywords without a case, whose check and storage are described by their row in
    // node_param_info.
    default: return kw_store(rec, node_param_info, NODE_EOF, tok);
  }
}
