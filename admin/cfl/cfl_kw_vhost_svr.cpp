// VHOST, SVRGROUP, SERVER and SERVICE keywords: virtual hosts, server groups, the servers of a
// group and the services they offer.
#include <cstring>

#include "cfl_kw.h"

// clang-format off
const param_info_s vhost_param_info[] = {
    {VHOST_Name,                        "Name",                        VT_STRING,  1,    32},
    {VHOST_NodeName,                    "NodeName",                    VT_STRING,  0,   128},
    {VHOST_User,                        "User",                        VT_STRING,  0,    32},
    {VHOST_Group,                       "Group",                       VT_STRING,  0,    32},
    {VHOST_HostName,                    "HostName",                    VT_LITERAL, 1,   128},
    {VHOST_HostAlias,                   "HostAlias",                   VT_LITERAL, 0,  2048},
    {VHOST_Admin,                       "Admin",                       VT_LITERAL, 0,   128},
    {VHOST_DocRoot,                     "DocRoot",                     VT_LITERAL, 0,   256},
    {VHOST_Method,                      "Method",                      VT_LITERAL, 0,   256},
    {VHOST_Port,                        "Port",                        VT_LITERAL, 0,  1024},
    {VHOST_Listen,                      "Listen",                      VT_LITERAL, 0,  1024},
    {VHOST_SslFlag,                     "SslFlag",                     VT_YESNO,   0,    -1},
    {VHOST_SslName,                     "SslName",                     VT_STRING,  0,    32},
    {VHOST_AppDir,                      "AppDir",                      VT_LITERAL, 0,   256},
    {VHOST_UsrLogDir,                   "UsrLogDir",                   VT_LITERAL, 0,   256},
    {VHOST_IconDir,                     "IconDir",                     VT_LITERAL, 0,   256},
    {VHOST_UserDir,                     "UserDir",                     VT_LITERAL, 0,   256},
    {VHOST_EnvFile,                     "EnvFile",                     VT_STRING,  0,   256},
    {VHOST_IndexName,                   "IndexName",                   VT_LITERAL, 0,   256},
    {VHOST_DirIndex,                    "DirIndex",                    VT_LITERAL, 0,    32},
    {VHOST_ErrorDocument,               "ErrorDocument",               VT_LITERAL, 0,   256},
    {VHOST_Logging,                     "Logging",                     VT_LITERAL, 0,   256},
    {VHOST_Filter,                      "Filter",                      VT_LITERAL, 0,   256},
    {VHOST_Expires,                     "Expires",                     VT_LITERAL, 0,   256},
    {VHOST_ErrorLog,                    "ErrorLog",                    VT_LITERAL, 0,   256},
    {VHOST_Options,                     "Options",                     VT_LITERAL, 0,   256},
    {VHOST_DefaultMimetype,             "DefaultMimetype",             VT_LITERAL, 0,   128},
    {VHOST_ServiceOrder,                "ServiceOrder",                VT_LITERAL, 0,   256},
    {VHOST_KeepAlive,                   "KeepAlive",                   VT_YESNO,   0,    -1},
    {VHOST_KeepAliveTimeout,            "KeepAliveTimeout",            VT_NUMBER,  0,    -1},
    {VHOST_KeepAliveMax,                "KeepAliveMax",                VT_NUMBER,  0,    -1},
    {VHOST_TimeOut,                     "TimeOut",                     VT_NUMBER,  0,    -1},
    {VHOST_DefaultCharset,              "DefaultCharset",              VT_LITERAL, 0,    32},
    {VHOST_URLRewrite,                  "URLRewrite",                  VT_YESNO,   0,    -1},
    {VHOST_URLRewriteConfig,            "URLRewriteConfig",            VT_LITERAL, 0,   256},
    {VHOST_Headers,                     "Headers",                     VT_LITERAL, 0,   256},
    {VHOST_DiskCache,                   "DiskCache",                   VT_LITERAL, 0,   256},
    {VHOST_CheckURL,                    "CheckURL",                    VT_YESNO,   0,    -1},
    {VHOST_CheckURLZsvExcept,           "CheckURLZsvExcept",           VT_YESNO,   0,    -1},
    {VHOST_CheckURLFrom,                "CheckURLFrom",                VT_LITERAL, 0,    32},
    {VHOST_CheckURLTo,                  "CheckURLTo",                  VT_LITERAL, 0,    32},
    {VHOST_WebSocketErrorServiceServer, "WebSocketErrorServiceServer", VT_LITERAL, 0,   256},
    {VHOST_WebSocketErrorServiceName,   "WebSocketErrorServiceName",   VT_LITERAL, 0,    64},
    {VHOST_ProxyProtocolRead,           "ProxyProtocolRead",           VT_YESNO,   0,    -1},
    {VHOST_AllowEncodedSlashes,         "AllowEncodedSlashes",         VT_YESNO,   0,    -1},
    {VHOST_EOF,                         "",                            VT_SPECIAL, 0,    -1},
};

const param_info_s svg_param_info[] = {
    {SVG_Name,            "Name",            VT_STRING,  1,    32},
    {SVG_NodeName,        "NodeName",        VT_STRING,  0,   128},
    {SVG_VhostName,       "VhostName",       VT_STRING,  0,  1024},
    {SVG_SvrType,         "SvrType",         VT_STRING,  1,    32},
    {SVG_Cousin,          "Cousin",          VT_LITERAL, 0,   256},
    {SVG_Backup,          "Backup",          VT_LITERAL, 0,   256},
    {SVG_Load,            "Load",            VT_NUMBER,  0,    -1},
    {SVG_AppDir,          "AppDir",          VT_LITERAL, 0,   256},
    {SVG_UsrLogDir,       "UsrLogDir",       VT_LITERAL, 0,   256},
    {SVG_DBName,          "DBName",          VT_STRING,  0,   256},
    {SVG_OpenInfo,        "OpenInfo",        VT_STRING,  0,   256},
    {SVG_CloseInfo,       "CloseInfo",       VT_STRING,  0,   256},
    {SVG_MinTms,          "MinTms",          VT_NUMBER,  0,    -1},
    {SVG_MaxTms,          "MaxTms",          VT_NUMBER,  0,    -1},
    {SVG_TmsName,         "TmsName",         VT_STRING,  0,   256},
    {SVG_EnvFile,         "EnvFile",         VT_STRING,  0,   256},
    {SVG_AuthentName,     "AuthentName",     VT_STRING,  0,    32},
    {SVG_Logging,         "Logging",         VT_LITERAL, 0,   256},
    {SVG_Filter,          "Filter",          VT_LITERAL, 0,   256},
    {SVG_Expires,         "Expires",         VT_LITERAL, 0,   256},
    {SVG_ScriptLoc,       "ScriptLoc",       VT_LITERAL, 0,   256},
    {SVG_ScriptArgs,      "ScriptArgs",      VT_LITERAL, 0,   256},
    {SVG_DefaultMimetype, "DefaultMimetype", VT_LITERAL, 0,   128},
    {SVG_DefaultCharset,  "DefaultCharset",  VT_LITERAL, 0,    32},
    {SVG_UseSAPI,         "UseSAPI",         VT_YESNO,   0,    -1},
    {SVG_SapiIniPath,     "SapiIniPath",     VT_LITERAL, 0,   256},
    {SVG_SapiModulePath,  "SapiModulePath",  VT_LITERAL, 0,   256},
    {SVG_LBServers,       "LBServers",       VT_LITERAL, 0,   256},
    {SVG_LBType,          "LBType",          VT_STRING,  0,    16},
    {SVG_LBBackup,        "LBBackup",        VT_LITERAL, 0,    32},
    {SVG_Headers,         "Headers",         VT_LITERAL, 0,   256},
    {SVG_UserAgentRegExp, "UserAgentRegExp", VT_LITERAL, 0,  1024},
    {SVG_PhpFpmAddress,   "PhpFpmAddress",   VT_LITERAL, 0,   256},
    {SVG_EOF,             "",                VT_SPECIAL, 0,    -1},
};

const param_info_s svr_param_info[] = {
    {SVR_Name,                         "Name",                         VT_STRING,  1,    32},
    {SVR_SvgName,                      "SvgName",                      VT_STRING,  1,    32},
    {SVR_Clopt,                        "Clopt",                        VT_LITERAL, 0,   256},
    {SVR_SeqNo,                        "SeqNo",                        VT_NUMBER,  0,    -1},
    {SVR_MinProc,                      "MinProc",                      VT_NUMBER,  0,    -1},
    {SVR_MaxProc,                      "MaxProc",                      VT_NUMBER,  0,    -1},
    {SVR_WSProc,                       "WSProc",                       VT_NUMBER,  0,    -1},
    {SVR_UsrLogDir,                    "UsrLogDir",                    VT_LITERAL, 0,   256},
    {SVR_UriDir,                       "UriDir",                       VT_LITERAL, 0,   256},
    {SVR_Conv,                         "Conv",                         VT_YESNO,   0,    -1},
    {SVR_MaxQCount,                    "MaxQCount",                    VT_NUMBER,  0,    -1},
    {SVR_MaxQUrl,                      "MaxQUrl",                      VT_LITERAL, 0,   256},
    {SVR_ASQCount,                     "ASQCount",                     VT_NUMBER,  0,    -1},
    {SVR_FlowControl,                  "FlowControl",                  VT_NUMBER,  0,    -1},
    {SVR_MaxRestart,                   "MaxRestart",                   VT_NUMBER,  0,    -1},
    {SVR_SvrCPC,                       "SvrCPC",                       VT_NUMBER,  0,    -1},
    {SVR_SvrType,                      "SvrType",                      VT_STRING,  0,    32},
    {SVR_HttpOutbufSize,               "HttpOutbufSize",               VT_NUMBER,  0,    -1},
    {SVR_HttpInbufSize,                "HttpInbufSize",                VT_NUMBER,  0,    -1},
    {SVR_MaxRequests,                  "MaxRequests",                  VT_NUMBER,  0,    -1},
    {SVR_SvrChkTime,                   "SvrChkTime",                   VT_NUMBER,  0,    -1},
    {SVR_Schedule,                     "Schedule",                     VT_STRING,  0,   256},
    {SVR_Options,                      "Options",                      VT_LITERAL, 0,   256},
    {SVR_KeepAliveTimeout,             "KeepAliveTimeout",             VT_NUMBER,  0,    -1},
    {SVR_TimeOut,                      "TimeOut",                      VT_NUMBER,  0,    -1},
    {SVR_SessionIdCookieKey,           "SessionIdCookieKey",           VT_LITERAL, 0,   256},
    {SVR_SessionIdUrlKey,              "SessionIdUrlKey",              VT_LITERAL, 0,   256},
    {SVR_FlexibleStickySessionRouting, "FlexibleStickySessionRouting", VT_YESNO,   0,    -1},
    {SVR_Compression,                  "Compression",                  VT_LITERAL, 0,   256},
    {SVR_VhostName,                    "VhostName",                    VT_STRING,  0,  1024},
    {SVR_FcgiInitEnv,                  "FcgiInitEnv",                  VT_LITERAL, 0,   256},
    {SVR_FcgiKillTimeOut,              "FcgiKillTimeOut",              VT_NUMBER,  0,    -1},
    {SVR_FcgiKillMaxRequest,           "FcgiKillMaxRequest",           VT_NUMBER,  0,    -1},
    {SVR_Headers,                      "Headers",                      VT_LITERAL, 0,   256},
    {SVR_MaxQUrlRedirectStatus,        "MaxQUrlRedirectStatus",        VT_STRING,  0,     8},
    {SVR_LBFactor,                     "LBFactor",                     VT_NUMBER,  0,    -1},
    {SVR_RequestLevelPing,             "RequestLevelPing",             VT_YESNO,   0,    -1},
    {SVR_RequestLevelPingTimeout,      "RequestLevelPingTimeout",      VT_NUMBER,  0,    -1},
    {SVR_RequestLevelPingRetryCount,   "RequestLevelPingRetryCount",   VT_NUMBER,  0,    -1},
    {SVR_MaxZengineCount,              "MaxZengineCount",              VT_NUMBER,  0,    -1},
    {SVR_CompressionMinSize,           "CompressionMinSize",           VT_NUMBER,  0,    -1},
    {SVR_WebTokenCookieKey,            "WebTokenCookieKey",            VT_LITERAL, 0,   256},
    {SVR_EOF,                          "",                             VT_SPECIAL, 0,    -1},
};

const param_info_s svc_param_info[] = {
    {SVC_Name,     "Name",     VT_STRING,  1,    16},
    {SVC_SvrName,  "SvrName",  VT_STRING,  1,    32},
    {SVC_Priority, "Priority", VT_NUMBER,  0,    -1},
    {SVC_SvcTime,  "SvcTime",  VT_NUMBER,  0,    -1},
    {SVC_Routing,  "Routing",  VT_STRING,  0,   256},
    {SVC_AutoTran, "AutoTran", VT_YESNO,   0,    -1},
    {SVC_EOF,      "",         VT_SPECIAL, 0,    -1},
};

// clang-format on

// ---------------------------------------------------------------------------------------------
// VHOST: -1 in a number or flag means the node's setting applies.

int vhost_init_param(void *rec) {
  auto *v = static_cast<vhost_config_s *>(rec);
  v->no = -1;
  v->method = 15;
  kw_set_ind(v->port, 100);
  v->sslflag = -1;
  kw_copy(v->indexname, sizeof v->indexname, "index.html");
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

int vhost_param_value_update(void *rec, token_t *tok) {
  auto *v = static_cast<vhost_config_s *>(rec);
  switch (tok->kind) {
    case VHOST_Name: return cfl_store_name(v->name, sizeof v->name, &v->line, tok);
    case VHOST_NodeName: return cfl_nodename_unnecessary(SEC_VHOST);
    case VHOST_User: return kw_user(v->user, tok);
    case VHOST_Group: return kw_group(v->group, tok);
    case VHOST_HostName: return cfl_store_text(v->hostname, sizeof v->hostname, tok);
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
      cfl_repeatable(tok);
      if (config_addr_port_array(v->listen, 100, kw_text(tok)) < 0) {
        CFL_F("[CFL-00146] Invalid Listen (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case VHOST_SslFlag: return cfl_store_flag(&v->sslflag, tok);
    case VHOST_SslName: return cfl_store_text(v->sslname, sizeof v->sslname, tok);
    case VHOST_AppDir: return cfl_store_path(v->appdir, sizeof v->appdir, tok, "AppDir");
    case VHOST_UsrLogDir: return cfl_store_path(v->usrlog_dir, sizeof v->usrlog_dir, tok, "UsrLogDir");
    case VHOST_IconDir: return cfl_store_path(v->icondir, sizeof v->icondir, tok, "IconDir");
    case VHOST_UserDir: return kw_userdir(&v->userdir, tok);
    case VHOST_EnvFile: return cfl_store_text(v->envfile, sizeof v->envfile, tok);
    case VHOST_IndexName: return kw_indexname(v->indexname, sizeof v->indexname, tok);
    case VHOST_DirIndex: return kw_list(v->dirindex, sizeof v->dirindex, tok, "CFL-00138", "DirIndex");
    case VHOST_ErrorDocument:
      return kw_list(v->error_document, sizeof v->error_document, tok, "CFL-00140", "ErrorDocument");
    case VHOST_Logging: return kw_list(v->logging, sizeof v->logging, tok, "CFL-00141", "Logging");
    case VHOST_Filter: return kw_list(v->filter, sizeof v->filter, tok, "CFL-00142", "Filter");
    case VHOST_Expires: return kw_list(v->expires, sizeof v->expires, tok, "CFL-00153", "Expires");
    case VHOST_ErrorLog: return cfl_store_text(v->errorlog, sizeof v->errorlog, tok);
    case VHOST_Options: {
      int o = httpoption_check(kw_text(tok));
      if (o < 0) {
        CFL_F("[CFL-00139] Invalid Options (%s). line=%d", kw_text(tok), linenum);
        return -1;
      }
      v->options = o;
      return 1;
    }
    case VHOST_DefaultMimetype: return cfl_store_lower(v->default_mimetype, sizeof v->default_mimetype, tok);
    case VHOST_ServiceOrder: return kw_service_order(&v->service_order, tok);
    case VHOST_KeepAlive: return cfl_store_flag(&v->keepalive, tok);
    case VHOST_KeepAliveTimeout: return kw_positive(&v->keepalive_timeout, tok, "CFL-00125", "KeepAliveTimeout");
    case VHOST_KeepAliveMax: return kw_nonneg(&v->keepalive_max, tok, "CFL-00127", "KeepAliveMax", "0 = no limit");
    case VHOST_TimeOut: return kw_timeout(&v->timeout, tok);
    case VHOST_DefaultCharset: _charset_check(v->default_charset, kw_text(tok)); return 1;
    case VHOST_URLRewrite: return cfl_store_flag(&v->url_rewrite, tok);
    case VHOST_URLRewriteConfig: return cfl_store_text(v->url_rewrite_config, sizeof v->url_rewrite_config, tok);
    case VHOST_Headers: return kw_headers(v->headers, sizeof v->headers, &v->headers_line, tok);
    case VHOST_DiskCache: return kw_diskcache(v->diskcache, sizeof v->diskcache, tok);
    case VHOST_CheckURL: return cfl_store_flag(&v->check_url, tok);
    case VHOST_CheckURLZsvExcept: return cfl_store_flag(&v->check_url_zsv_except, tok);
    case VHOST_CheckURLFrom: return cfl_store_lower(v->check_url_from, sizeof v->check_url_from, tok);
    case VHOST_CheckURLTo: return cfl_store_lower(v->check_url_to, sizeof v->check_url_to, tok);
    case VHOST_WebSocketErrorServiceServer:
      return kw_store_text_max(v->websocket_error_service_server, sizeof v->websocket_error_service_server, tok,
                               "WebSocketErrorServiceServer");
    case VHOST_WebSocketErrorServiceName:
      return cfl_store_text(v->websocket_error_service_name, sizeof v->websocket_error_service_name, tok);
    case VHOST_ProxyProtocolRead: return cfl_store_flag(&v->proxy_protocol_read, tok);
    case VHOST_AllowEncodedSlashes: return cfl_store_flag(&v->allow_encoded_slashes, tok);
    default: return cfl_unknown_param(tok);
  }
}

// ---------------------------------------------------------------------------------------------
// SVRGROUP

int svg_init_param(void *rec) {
  auto *g = static_cast<svg_config_s *>(rec);
  g->no = -1;
  g->svrtype = -1;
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
    case SVG_Cousin:
      CFL_F("[CFL-00447] SVRGROUP Cousin is obsolete. Remove the line. line=%d ", linenum);
      return -1;
    case SVG_Backup:
      CFL_F("[CFL-00448] SVRGROUP Backup is obsolete. Remove the line. line=%d ", linenum);
      return -1;
    case SVG_Load:
      if (cfl_check_nonneg(tok, "CFL-00173", "Load", "0 = dynamic") < 0) return -1;
      if (cfl_check_max(tok, "CFL-00174", "Load", 10000, CFL_MAX_GREATER) < 0) return -1;
      return cfl_store_number(&g->load, tok);
    case SVG_AppDir: return cfl_store_path(g->appdir, sizeof g->appdir, tok, "AppDir");
    case SVG_UsrLogDir: return cfl_store_path(g->usrlog_dir, sizeof g->usrlog_dir, tok, "UsrLogDir");
    case SVG_DBName:
    case SVG_OpenInfo:
    case SVG_CloseInfo:
    case SVG_MinTms:
    case SVG_MaxTms:
    case SVG_TmsName:
      return cfl_obsolete(tok, svg_param_info[tok->kind].name);
    case SVG_EnvFile: return cfl_store_text(g->envfile, sizeof g->envfile, tok);
    case SVG_AuthentName: return cfl_store_text(g->authent_name, sizeof g->authent_name, tok);
    case SVG_Logging: return kw_list(g->logging, sizeof g->logging, tok, "CFL-00141", "Logging");
    case SVG_Filter: return kw_list(g->filter, sizeof g->filter, tok, "CFL-00142", "Filter");
    case SVG_Expires: return kw_list(g->expires, sizeof g->expires, tok, "CFL-00153", "Expires");
    case SVG_ScriptLoc: return kw_list(g->scriptloc, sizeof g->scriptloc, tok, "CFL-00175", "ScriptLoc");
    case SVG_ScriptArgs: return cfl_store_text(g->scriptargs, sizeof g->scriptargs, tok);
    case SVG_DefaultMimetype: return cfl_store_lower(g->default_mimetype, sizeof g->default_mimetype, tok);
    case SVG_DefaultCharset: _charset_check(g->default_charset, kw_text(tok)); return 1;
    case SVG_UseSAPI: return cfl_store_flag(&g->use_sapi, tok);
    case SVG_SapiIniPath: return cfl_store_text(g->sapi_ini_path, sizeof g->sapi_ini_path, tok);
    case SVG_SapiModulePath: return cfl_store_text(g->sapi_module_path, sizeof g->sapi_module_path, tok);
    case SVG_LBServers: return kw_list(g->lb_servers, sizeof g->lb_servers, tok, "CFL-00503", "LBServers");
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
    case SVG_LBBackup: return cfl_store_text(g->lb_backup, sizeof g->lb_backup, tok);
    case SVG_Headers: return kw_headers(g->headers, sizeof g->headers, &g->headers_line, tok);
    case SVG_UserAgentRegExp:
      if (cfl_store_list(g->useragent_regexp, sizeof g->useragent_regexp, tok) < 0) {
        CFL_F("[CFL-00625] Invalid UserAgentRegExp (%s). Regular expressions must be comma-separated. line=%d",
              kw_text(tok), linenum);
        return -1;
      }
      return 1;
    case SVG_PhpFpmAddress: return kw_server_address(&g->php_fpm_sa, tok);
    default: return cfl_unknown_param(tok);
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
  s->wsproc = 0;
  s->flow_control = 50;
  s->maxrestart = 20;
  s->svrcpc = 1;
  s->svrtype = -1;
  s->http_outbuf_size = 8192;
  s->http_inbuf_size = 8192;
  s->svrchktime = -1;
  s->keepalive_timeout = -1;
  s->timeout = -1;
  s->compression_minsize = 1;
  s->headers_line = -1;
  kw_set_ind(s->headers_ind, 16);
  s->request_level_ping_timeout = 3;
  s->max_zengine_count = 64;
  return 1;
}

int svr_param_value_update(void *rec, token_t *tok) {
  auto *s = static_cast<svr_config_s *>(rec);
  switch (tok->kind) {
    case SVR_Name: return cfl_store_name(s->name, sizeof s->name, &s->line, tok);
    case SVR_SvgName: return cfl_store_text(s->svgname, sizeof s->svgname, tok);
    case SVR_Clopt: return cfl_store_text(s->clopt, sizeof s->clopt, tok);
    case SVR_SeqNo: return kw_nonneg(&s->seqno, tok, "CFL-00177", "SeqNo", nullptr);
    case SVR_MinProc: return kw_positive(&s->minproc, tok, "CFL-00178", "MinProc");
    case SVR_MaxProc: return kw_positive(&s->maxproc, tok, "CFL-00179", "MaxProc");
    case SVR_WSProc: return kw_positive(&s->wsproc, tok, "CFL-05046", "WSProc");
    case SVR_UsrLogDir: return cfl_store_path(s->usrlog_dir, sizeof s->usrlog_dir, tok, "UsrLogDir");
    case SVR_UriDir: return cfl_store_path(s->uridir, sizeof s->uridir, tok, "UriDir");
    case SVR_Conv: return cfl_obsolete(tok, "Conv");
    case SVR_MaxQCount: return kw_nonneg(&s->maxqcount, tok, "CFL-00180", "MaxQCount", "0 = disable");
    case SVR_MaxQUrl: return cfl_store_text(s->maxqurl, sizeof s->maxqurl, tok);
    case SVR_ASQCount: return kw_nonneg(&s->asqcount, tok, "CFL-00181", "ASQCount", "0 = disable");
    case SVR_FlowControl:
      if (cfl_check_nonneg(tok, "CFL-00182", "FlowControl", "0 = default") < 0) return -1;
      if (kw_int(tok) > 0) s->flow_control = kw_int(tok);  // 0 keeps the default
      return 1;
    case SVR_MaxRestart: return kw_nonneg(&s->maxrestart, tok, "CFL-00183", "MaxRestart", "0 = no limit");
    case SVR_SvrCPC:
      // Only one connection per handler is supported; any valid count means one.
      if (cfl_check_positive(tok, "CFL-00184", "SvrCPC") < 0) return -1;
      s->svrcpc = 1;
      return 1;
    case SVR_SvrType:
      if (kw_svrtype(&s->svrtype, tok) < 0) return -1;
      s->svrcpc_type = (s->svrtype & (0x400 | 0x800)) != 0 ? 1 : 0;
      return 1;
    case SVR_HttpOutbufSize:
      if (kw_own_message(kw_int(tok) < 0,
                         "[CFL-00185] HttpOutbufSize (%d) must be a non-negative integer. (0 = use Orvane internal "
                         "maximum value). line=%d",
                         tok) < 0)
        return -1;
      return cfl_store_number(&s->http_outbuf_size, tok);
    case SVR_HttpInbufSize:
      if (kw_own_message(kw_int(tok) < 0,
                         "[CFL-00186] HttpInbufSize (%d) must be a non-negative integer. (0 = no limit). line=%d",
                         tok) < 0)
        return -1;
      return cfl_store_number(&s->http_inbuf_size, tok);
    case SVR_MaxRequests: return kw_nonneg(&s->maxrequests, tok, "CFL-00187", "MaxRequests", "0 = disable");
    case SVR_SvrChkTime: return kw_nonneg(&s->svrchktime, tok, "CFL-00188", "SvrChkTime", "0 = disable");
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
    case SVR_KeepAliveTimeout:
      if (kw_own_message(kw_int(tok) < 0,
                         "[CFL-00190] SERVER KeepAliveTimeout (%d) must be a non-negative integer (0 = disable). "
                         "line=%d",
                         tok) < 0)
        return -1;
      return cfl_store_number(&s->keepalive_timeout, tok);
    case SVR_TimeOut:
      CFL_F("[CFL-00381] TimeOut in SERVER section is obsolete. Remove it and rerun gramc. line=%d ", linenum);
      return -1;
    case SVR_SessionIdCookieKey:
      return cfl_store_text(s->sessionid_cookie_key, sizeof s->sessionid_cookie_key, tok);
    case SVR_SessionIdUrlKey: return cfl_store_text(s->sessionid_url_key, sizeof s->sessionid_url_key, tok);
    case SVR_FlexibleStickySessionRouting: return cfl_store_flag(&s->flexible_sticky_session_routing, tok);
    case SVR_Compression:
      return kw_compression(s->compression, &s->compression_entries, tok,
                            "[CFL-00192] Too many Compression parameters for one SERVER. The maximum number allowed "
                            "is %d. line=%d",
                            "[CFL-00193] Invalid Compression (%s). line=%d");
    case SVR_VhostName: return kw_vhostname(s->vhostname, sizeof s->vhostname, tok);
    case SVR_FcgiInitEnv: {
      // A refused line keeps the keyword given, so a further FcgiInitEnv in the subsection ends
      // the run: only a stored entry frees it.
      if (s->fcgi_initenv_count < 0 || s->fcgi_initenv_count >= 32) {
        CFL_F("[CFL-00404] Too many FcgiInitEnv's in SVR. The maximum number allowed is %d. line=%d ", 32, linenum);
        return -1;
      }
      char tmp[256] = {};
      if (fcgi_initenv_check(tmp, kw_text(tok)) < 0) {
        CFL_F("[CFL-00405] Invalid FcgiInitEnv (%s). It should contain the environment variable name and its "
              "value, separated by a single equal sign. For example, FcgiInitEnv=\"NAME=value\". line=%d ",
              kw_text(tok), linenum);
        return -1;
      }
      std::memcpy(s->fcgi_initenv[s->fcgi_initenv_count++], tmp, sizeof tmp);
      cfl_repeatable(tok);
      return 1;
    }
    case SVR_FcgiKillTimeOut:
      if (kw_own_message(kw_int(tok) < 0,
                         "[CFL-00406] Invalid FcgiKillTimeOut (%d). FcgiKillTimeOut must be greater than or equal "
                         "to 0. 0 means no timeout. line=%d ",
                         tok) < 0)
        return -1;
      return cfl_store_number(&s->fcgi_kill_timeout, tok);
    case SVR_FcgiKillMaxRequest:
      if (kw_own_message(kw_int(tok) < 0,
                         "[CFL-00407] Invalid FcgiKillMaxRequest (%d). FcgiKillMaxRequest must be greater than or "
                         "equal to 0. 0 means infinite. line=%d ",
                         tok) < 0)
        return -1;
      return cfl_store_number(&s->fcgi_kill_max_request, tok);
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
      if (cfl_check_positive(tok, "CFL-00505", "LBFactor") < 0) return -1;
      if (cfl_check_max(tok, "CFL-00506", "LBFactor", 1000, CFL_MAX_GREATER) < 0) return -1;
      return cfl_store_number(&s->lb_factor, tok);
    case SVR_RequestLevelPing: return cfl_store_flag(&s->request_level_ping, tok);
    case SVR_RequestLevelPingTimeout:
      return kw_nonneg(&s->request_level_ping_timeout, tok, "CFL-00568", "RequestLevelPingTimeout", "0 = no limit");
    case SVR_RequestLevelPingRetryCount:
      return kw_nonneg(&s->request_level_ping_retry_count, tok, "CFL-00569", "RequestLevelPingRetryCount",
                       "0 = no retry");
    case SVR_MaxZengineCount:
      return kw_nonneg(&s->max_zengine_count, tok, "CFL-00571", "MaxZengineCount", "0 = no zengine");
    case SVR_CompressionMinSize:
      if (kw_own_message(kw_int(tok) < 1, "[CFL-00576] CompressionMinSize (%d) must be greater than 0. line=%d",
                         tok) < 0)
        return -1;
      return cfl_store_number(&s->compression_minsize, tok);
    case SVR_WebTokenCookieKey: return cfl_store_text(s->webtoken_cookie_key, sizeof s->webtoken_cookie_key, tok);
    default: return cfl_unknown_param(tok);
  }
}

// ---------------------------------------------------------------------------------------------
// SERVICE

int svc_init_param(void *rec) {
  auto *c = static_cast<svc_config_s *>(rec);
  c->no = -1;
  c->svci = -1;
  c->svgno = -1;
  c->priority = 50;
  c->svctime = 0;
  return 1;
}

int svc_param_value_update(void *rec, token_t *tok) {
  auto *c = static_cast<svc_config_s *>(rec);
  switch (tok->kind) {
    case SVC_Name: return cfl_store_name(c->name, sizeof c->name, &c->line, tok);
    case SVC_SvrName: return cfl_store_text(c->svrname, sizeof c->svrname, tok);
    case SVC_Priority:
      if (!kw_in_range_unsigned(tok, 0, 100)) {
        CFL_F("[CFL-00196] Priority (%d) must be greater than %d and less than %d. line=%d", kw_int(tok), 0, 100,
              linenum);
        return -1;
      }
      return cfl_store_number(&c->priority, tok);
    case SVC_SvcTime: return kw_nonneg(&c->svctime, tok, "CFL-00197", "SvcTime", "0 = no limit");
    default: return cfl_unknown_param(tok);  // Routing and AutoTran are no longer stored
  }
}
