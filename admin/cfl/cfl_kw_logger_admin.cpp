// Logger, process, plug-in and administration keywords: LOGLEVEL, PRECEDING_COMMAND, KIV_THREAD,
// DISK_CACHE, PLUGIN, APIGW, LOGHANDLER, IPGROUP and ADMIN.
#include <cstring>

#include "ovcfg_precmd.h"
#include "cfl_kw.h"
#include "ovproc.h"
#include "ovstr.h"

// clang-format off
#define F(f) KW_AT(loglevel_config_s, f)
// NOF is an empty kw_field for rows that map to no record field, while F(f) describes a field of
// the record type named in its own definition. Both have to be defined before the table below,
// because the field list is expanded there.
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(LOGLEVEL, __VA_ARGS__)
// The rows come from the OV_LOGLEVEL_FIELDS list, so a parameter is added in that list and not
// here. The closing LOGLEVEL_EOF row has an empty name and ends the table; the same constant is
// passed to kw_store and to the check below, so the three must agree.
constexpr param_info_s loglevel_param_info[] = {
    OV_LOGLEVEL_FIELDS(CFL_X_ROW)
    {LOGLEVEL_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
// The table is constexpr so that it can be checked while compiling: rows that fail kw_rows_sound
// stop the build instead of surfacing when a configuration is read.
static_assert(kw_rows_sound(loglevel_param_info, LOGLEVEL_EOF));

// F is bound to a different record type for each keyword. The #undef lines after each table are
// what allow this, since redefining a macro with a different body while it is still defined is an
// error.
#define F(f) KW_AT(preceding_command_config_s, f)
#define NOF kw_field{}
// The keyword passed here must belong to the same record type as F above and the same field list
// as the table below. When a block is copied for a new keyword, all of these have to change
// together.
#define CFL_X_ROW(...) CFL_FIELD_ROW(PRECEDING_COMMAND, __VA_ARGS__)
constexpr param_info_s preceding_command_param_info[] = {
    OV_PRECEDING_COMMAND_FIELDS(CFL_X_ROW)
    {PRECEDING_COMMAND_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(preceding_command_param_info, PRECEDING_COMMAND_EOF));

#define F(f) KW_AT(kiv_thread_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(KIV_THREAD, __VA_ARGS__)
constexpr param_info_s kiv_thread_param_info[] = {
    OV_KIV_THREAD_FIELDS(CFL_X_ROW)
    {KIV_THREAD_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(kiv_thread_param_info, KIV_THREAD_EOF));

#define F(f) KW_AT(disk_cache_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(DISK_CACHE, __VA_ARGS__)
constexpr param_info_s disk_cache_param_info[] = {
    OV_DISK_CACHE_FIELDS(CFL_X_ROW)
    {DISK_CACHE_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(disk_cache_param_info, DISK_CACHE_EOF));

#define F(f) KW_AT(plugin_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(PLUGIN, __VA_ARGS__)
constexpr param_info_s plugin_param_info[] = {
    OV_PLUGIN_FIELDS(CFL_X_ROW)
    {PLUGIN_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(plugin_param_info, PLUGIN_EOF));

#define F(f) KW_AT(apigw_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(APIGW, __VA_ARGS__)
constexpr param_info_s apigw_param_info[] = {
    OV_APIGW_FIELDS(CFL_X_ROW)
    {APIGW_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(apigw_param_info, APIGW_EOF));

#define F(f) KW_AT(loghandler_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(LOGHANDLER, __VA_ARGS__)
constexpr param_info_s loghandler_param_info[] = {
    OV_LOGHANDLER_FIELDS(CFL_X_ROW)
    {LOGHANDLER_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(loghandler_param_info, LOGHANDLER_EOF));

#define F(f) KW_AT(ipgroup_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(IPGROUP, __VA_ARGS__)
constexpr param_info_s ipgroup_param_info[] = {
    OV_IPGROUP_FIELDS(CFL_X_ROW)
    {IPGROUP_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(ipgroup_param_info, IPGROUP_EOF));

#define F(f) KW_AT(admin_config_s, f)
#define NOF kw_field{}
#define CFL_X_ROW(...) CFL_FIELD_ROW(ADMIN, __VA_ARGS__)
constexpr param_info_s admin_param_info[] = {
    OV_ADMIN_FIELDS(CFL_X_ROW)
    {ADMIN_EOF, "", VT_SPECIAL, 0, -1},
};
#undef CFL_X_ROW
#undef NOF
#undef F
static_assert(kw_rows_sound(admin_param_info, ADMIN_EOF));

// clang-format on

static int text_field(char *field, size_t width, const token_t *tok) { return cfl_store_text(field, width, tok); }

// ---------------------------------------------------------------------------------------------
// LOGLEVEL: names, levels and options are copied before they are tested, so a refused value
// stays in the field (the run fails anyway).

int loglevel_init_param(void *rec) {
  // rec arrives untyped so that every init function can have the same signature. The cast is
  // unchecked, so the caller must pass the record type that belongs to the keyword.
  auto *l = static_cast<loglevel_config_s *>(rec);
  // Only no and line are given a value here. The name, level, options and rotate size keep
  // whatever the record held before the call.
  l->no = -1;
  l->line = -1;
  return 1;
}

// Stores one parsed parameter, chosen by tok->kind. Kinds that need a check of their own have a
// case, and the rest go through the field table in kw_store. A refused value is logged with the
// current line number and returns -1.
int loglevel_param_value_update(void *rec, token_t *tok) {
  auto *l = static_cast<loglevel_config_s *>(rec);
  switch (tok->kind) {
    case LOGLEVEL_Name:
      cfl_store_name(l->name, sizeof l->name, &l->line, tok);
      // The lookup tests the stored copy, not the token, so what is accepted is exactly what the
      // field holds. The message prints the token's text, which shows what was written in the
      // configuration.
      if (ovlog_get_logger(l->name) < 0) {
        CFL_F("[CFL-00214] Invalid LOGLEVEL name (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case LOGLEVEL_Level:
      text_field(l->level, sizeof l->level, tok);
      if (ovlog_get_level(l->level) < 0) {
        CFL_F("[CFL-00213] Invalid LOGLEVEL level (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case LOGLEVEL_Options:
      text_field(l->options, sizeof l->options, tok);
      // Only the sign of the result matters here. The record keeps the options as text, and the
      // value that ovlog_get_options returns is dropped.
      if (ovlog_get_options(l->options) < 0) {
        CFL_F("[CFL-00338] Invalid flags in Options (%s) at line %d.", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case LOGLEVEL_RotateByFileSize:
      // Unlike the cases above, the check comes before the store, so a refused size leaves both
      // halves of the field unchanged. Zero passes and means no limit.
      if (cfl_check_nonneg(tok, "CFL-00210", "RotateByFileSize", "0 = no limit", CFL_CHK_64) < 0) return -1;
      return cfl_store_number64(&l->rotatebyfilesize_high, &l->rotatebyfilesize_low, tok);
    default: return kw_store(rec, loglevel_param_info, LOGLEVEL_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// PRECEDING_COMMAND

int preceding_command_init_param(void *rec) {
  // command_entries and options are not set here, yet the update function counts up from the first
  // and ORs into the second. The record therefore has to arrive with both at 0.
  auto *p = static_cast<preceding_command_config_s *>(rec);
  p->no = -1;
  p->line = -1;
  return 1;
}

int preceding_command_param_value_update(void *rec, token_t *tok) {
  auto *p = static_cast<preceding_command_config_s *>(rec);
  switch (tok->kind) {
    case PRECEDING_COMMAND_Name:
      cfl_store_name(p->name, sizeof p->name, &p->line, tok);
      if (ovpreceding_get_process(p->name) < 0) {
        CFL_F("[CFL-00516] Invalid PRECEDING_COMMAND name (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case PRECEDING_COMMAND_Command:
      // Command may be given several times in one record; each one adds an entry to the command
      // array instead of replacing the last.
      cfl_repeatable(tok);
      // The count is also the next index to write, so it must be tested before the copy. With 99
      // entries the next command goes into command[99] and the count becomes 100; the one after
      // that is refused. A negative count is refused too, as it would index before the array.
      if (p->command_entries < 0 || p->command_entries >= 100) {
        CFL_F("[CFL-00514] Too many command parameters for one PROCEDING_COMMAND. The maximum number allowed is %d. "
              "line=%d",
              100, linenum);
        return -1;
      }
      // The text goes into the slot at the old count, and the count then moves on: the first
      // command fills command[0] and leaves 1. The size passed is that of one slot, not of the
      // whole array.
      kw_copy(p->command[p->command_entries++], sizeof p->command[0], kw_text(tok));
      return 1;
    case PRECEDING_COMMAND_Options: {
      int o = preceding_command_option_check(kw_text(tok));
      // The test has to come before the OR below, because a negative result such as -1 would
      // switch on every bit in options.
      if (o < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      // Flags add up over repeated Options parameters; giving the same flag twice changes nothing,
      // and no later value can clear an earlier one.
      p->options |= o;
      return 1;
    }
    default: return kw_store(rec, preceding_command_param_info, PRECEDING_COMMAND_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// KIV_THREAD

int kiv_thread_init_param(void *rec) {
  auto *k = static_cast<kiv_thread_config_s *>(rec);
  k->no = -1;
  k->html_svgno = -1;  // resolved from html_svgname by the binding pass
  // A record without a Schedule parameter keeps 1.
  k->schedule = 1;
  k->line = -1;
  return 1;
}

int kiv_thread_param_value_update(void *rec, token_t *tok) {
  auto *k = static_cast<kiv_thread_config_s *>(rec);
  switch (tok->kind) {
    case KIV_THREAD_Name: return kw_store_name_max(k->name, sizeof k->name, &k->line, tok, "KIV_THREAD Name");
    case KIV_THREAD_WorkerThreads:
      // Zero is refused here but allowed for SendfileThreads below. Both accept values up to and
      // including 100.
      if (!kw_in_range_unsigned(tok, 1, 100)) {
        CFL_F("[CFL-05001] WorkerThreads (%d) must be at least 1 and at most %d. line=%d", kw_int(tok), 100,
              linenum);
        return -1;
      }
      return cfl_store_number(&k->worker_threads, tok);
    case KIV_THREAD_SendfileThreads:
      if (!kw_in_range_unsigned(tok, 0, 100)) {
        CFL_F("[CFL-05002] SendfileThreads (%d) must be at least 0 and at most %d. line=%d",
              kw_int(tok), 100, linenum);
        return -1;
      }
      return cfl_store_number(&k->sendfile_threads, tok);
    case KIV_THREAD_ReadBufSize:
      // The negative test must stay ahead of the minimum test, since a negative number is also
      // below 65536 and would otherwise get the wrong message. So -1 reports CFL-05003, 65535
      // reports CFL-05044, and 65536 is the smallest value stored.
      if (kw_int(tok) < 0) {
        CFL_F("[CFL-05003] ReadBufSize (%d) must be a non-negative integer. line=%d", kw_int(tok), linenum);
        return -1;
      }
      if (kw_int(tok) < 65536) {
        CFL_F("[CFL-05044] ReadBufSize (%d) must be greater than or equal to 65536. line=%d", kw_int(tok), linenum);
        return -1;
      }
      return cfl_store_number(&k->read_buf_size, tok);
    // Only the name is kept at this point; html_svgno stays at -1 while parameters are being read.
    case KIV_THREAD_HtmlSvgName: return text_field(k->html_svgname, sizeof k->html_svgname, tok);
    case KIV_THREAD_HtmlsCompression:
      // The array is passed with its entry counter, so values collect over several tokens. The
      // first format takes the limit and the line (%d, %d), the second the text and the line (%s,
      // %d); a reworded message must keep its placeholders in that order.
      return kw_compression(k->htmls_compression, &k->compression_entries, tok,
                            "[CFL-05005] Too many HtmlsCompression parameters. The maximum number allowed is %d. "
                            "line=%d",
                            "[CFL-05006] Invalid HtmlsCompression (%s). line=%d");
    case KIV_THREAD_Schedule: return kw_schedule(&k->schedule, tok);
    default: return kw_store(rec, kiv_thread_param_info, KIV_THREAD_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// DISK_CACHE

int disk_cache_init_param(void *rec) {
  auto *d = static_cast<disk_cache_config_s *>(rec);
  d->no = -1;
  // The default limit of 1000000 is split over two fields, so both halves are set. A MaxFileSize
  // parameter replaces both together.
  d->max_file_size_high = 0;
  d->max_file_size_low = 1000000;
  d->line = -1;
  return 1;
}

int disk_cache_param_value_update(void *rec, token_t *tok) {
  auto *d = static_cast<disk_cache_config_s *>(rec);
  switch (tok->kind) {
    case DISK_CACHE_Name: return kw_store_name_max(d->name, sizeof d->name, &d->line, tok, "DISK_CACHE Name");
    case DISK_CACHE_MaxFileSize:
      // The test reads tok->value directly and prints it as long long, so a size too large for an
      // int is judged and shown in full. Zero is refused, so there is no "no limit" setting here
      // as there is for RotateByFileSize.
      if (tok->value < 1) {
        CFL_F("[CFL-05022] MaxFileSize (%lld) must be greater than 0. line=%d", (long long)tok->value, linenum);
        return -1;
      }
      return cfl_store_number64(&d->max_file_size_high, &d->max_file_size_low, tok);
    default: return kw_store(rec, disk_cache_param_info, DISK_CACHE_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// PLUGIN

int plugin_init_param(void *rec) {
  auto *p = static_cast<plugin_config_s *>(rec);
  p->no = -1;
  p->type = 0;
  p->line = -1;
  return 1;
}

int plugin_param_value_update(void *rec, token_t *tok) {
  auto *p = static_cast<plugin_config_s *>(rec);
  switch (tok->kind) {
    case PLUGIN_Name: return kw_store_name_max(p->name, sizeof p->name, &p->line, tok, "PLUGIN Name");
    case PLUGIN_RealPathForMOX: return text_field(p->mox_realpath, sizeof p->mox_realpath, tok);
    case PLUGIN_RealPathForKIV: return text_field(p->kiv_realpath, sizeof p->kiv_realpath, tok);
    case PLUGIN_ConfigPath: return text_field(p->config_path, sizeof p->config_path, tok);
    case PLUGIN_Type:
      // The result is stored before it is tested, so an unknown type leaves a negative number in
      // p->type as well as returning -1. Valid types are zero or above.
      p->type = _get_plugin_type_by_name(kw_text(tok));
      if (p->type < 0) {
        CFL_F("[CFL-05091] Unknown Type (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case PLUGIN_PathPrefix: return text_field(p->path_prefix, sizeof p->path_prefix, tok);
    case PLUGIN_UserKey: return text_field(p->user_key, sizeof p->user_key, tok);
    case PLUGIN_WebSocketSessionTimeout:
      // The number is stored first, and the check's result is what the caller receives. A negative
      // timeout is thus already in the field when it is refused; zero is accepted and means no
      // limit.
      cfl_store_number(&p->websocket_session_timeout, tok);
      return cfl_check_nonneg(tok, "CFL-00567", "WebSocketSessionTimeout", "0 = no limit");
    case PLUGIN_WebSocketErrorServiceServer:
      return kw_store_text_max(p->websocket_error_service_server, sizeof p->websocket_error_service_server, tok,
                               "WebSocketErrorServiceServer");
    case PLUGIN_WebSocketErrorServiceName:
      return text_field(p->websocket_error_service_name, sizeof p->websocket_error_service_name, tok);
    case PLUGIN_WebSocketPreServiceName:
      return text_field(p->websocket_pre_service_name, sizeof p->websocket_pre_service_name, tok);
    default: return kw_store(rec, plugin_param_info, PLUGIN_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// APIGW

int apigw_init_param(void *rec) {
  auto *a = static_cast<apigw_config_s *>(rec);
  a->no = -1;
  // Python is the engine for a record that has no ScriptEngine parameter; the update function
  // overwrites this text when one is given.
  kw_copy(a->script_engine, sizeof a->script_engine, "Python");
  // Zero is an accepted setting for this parameter, so -1 can be told apart from any value that
  // passes the check.
  a->min_api_server_connections = -1;
  a->proxy_ssl_ind = -1;
  a->headers_line = -1;
  // The count is given as a plain number next to the array, so it has to be changed together with
  // the size of headers_ind.
  kw_set_ind(a->headers_ind, 16);
  a->line = -1;
  return 1;
}

int apigw_param_value_update(void *rec, token_t *tok) {
  auto *a = static_cast<apigw_config_s *>(rec);
  switch (tok->kind) {
    case APIGW_Name: return cfl_store_name(a->name, sizeof a->name, &a->line, tok);
    case APIGW_ScriptEngine: return text_field(a->script_engine, sizeof a->script_engine, tok);
    case APIGW_MinApiServerConnections:
      cfl_store_number(&a->min_api_server_connections, tok);
      // The last argument is the note on what zero means. Zero is allowed here but has no special
      // meaning to mention, so none is passed.
      return cfl_check_nonneg(tok, "CFL-05073", "MinApiServerConnections", nullptr);
    case APIGW_ProxySslName: return text_field(a->proxy_sslname, sizeof a->proxy_sslname, tok);
    // Headers have a line field of their own, separate from the record's line, which belongs to
    // the name.
    case APIGW_Headers: return kw_headers(a->headers, sizeof a->headers, &a->headers_line, tok);
    case APIGW_StatisticsUpdateTime:
      cfl_store_number(&a->statistics_update_time, tok);
      return cfl_check_nonneg(tok, "CFL-05077", "StatisticsUpdateTime", "0 = no update");
    default: return kw_store(rec, apigw_param_info, APIGW_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// LOGHANDLER

int loghandler_init_param(void *rec) {
  auto *h = static_cast<loghandler_config_s *>(rec);
  h->no = -1;
  h->line = -1;
  return 1;
}

int loghandler_param_value_update(void *rec, token_t *tok) {
  auto *h = static_cast<loghandler_config_s *>(rec);
  switch (tok->kind) {
    case LOGHANDLER_Name: return cfl_store_name(h->name, sizeof h->name, &h->line, tok);
    case LOGHANDLER_ServerAddress: return kw_server_address(&h->server_sa, tok);
    case LOGHANDLER_Protocol:
      // As with the plug-in type, the lookup result is stored before the test, so a refused
      // protocol leaves a negative value in the field.
      h->protocol = _get_loghandler_protocol_by_name(kw_text(tok));
      if (h->protocol < 0) {
        CFL_F("[CFL-05079] Unknown LOGHANDLER.Protocol (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case LOGHANDLER_Resource: return text_field(h->resource, sizeof h->resource, tok);
    default: return kw_store(rec, loghandler_param_info, LOGHANDLER_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// IPGROUP

int ipgroup_init_param(void *rec) {
  auto *g = static_cast<ipgroup_config_s *>(rec);
  g->no = -1;
  g->line = -1;
  return 1;
}

int ipgroup_param_value_update(void *rec, token_t *tok) {
  auto *g = static_cast<ipgroup_config_s *>(rec);
  switch (tok->kind) {
    case IPGROUP_Name: return cfl_store_name(g->name, sizeof g->name, &g->line, tok);
    case IPGROUP_IP:
      g->line = linenum;
      return text_field(g->ip, sizeof g->ip, tok);
    default: return kw_store(rec, ipgroup_param_info, IPGROUP_EOF, tok);
  }
}

// ---------------------------------------------------------------------------------------------
// ADMIN

int admin_init_param(void *rec) {
  auto *a = static_cast<admin_config_s *>(rec);
  a->no = -1;
  // The 100 is the number of port entries and must be kept in step with the array, as must the
  // separate 100 passed for listen in the update function.
  kw_set_ind(a->port, 100);
  a->ssl_ind = -1;
  a->line = -1;
  return 1;
}

int admin_param_value_update(void *rec, token_t *tok) {
  auto *a = static_cast<admin_config_s *>(rec);
  switch (tok->kind) {
    case ADMIN_Name: return cfl_store_name(a->name, sizeof a->name, &a->line, tok);
    case ADMIN_Port: return kw_ports(a->port, tok);
    case ADMIN_Listen:
      // The text is parsed straight into the listen array, with 100 as the upper bound on entries.
      // A negative result is the only one treated as failure, so any other count is accepted.
      if (config_addr_port_array(a->listen, 100, kw_text(tok)) < 0) {
        CFL_F("[CFL-00146] Invalid Listen (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case ADMIN_WebStatusPath:
      // The path is one URL segment under the listener's root.
      if (ovWithoutSlashCheck(kw_text(tok)) == 0) {
        // This check signals refusal with 0, not with a negative number as the lookups above do. A
        // value such as "admin/status" is refused, while "status" is accepted.
        CFL_F("[CFL-05095] WebStatusPath (%s) must be used without slash (/). line=%d", kw_text(tok), linenum);
        return -1;
      }
      // The path is stored only after the slash check, so a refused value never reaches the field.
      return text_field(a->WebStatusPath, sizeof a->WebStatusPath, tok);
    // The address list is kept as plain text; its content is not checked while the parameter is
    // read.
    case ADMIN_AllowIp: return text_field(a->AllowIp_s, sizeof a->AllowIp_s, tok);
    case ADMIN_SslName: return text_field(a->sslname, sizeof a->sslname, tok);
    // A parameter added to the ADMIN field list needs no case here unless it has a rule of its
    // own, because kw_store finds its field through the table.
    default: return kw_store(rec, admin_param_info, ADMIN_EOF, tok);
  }
}
