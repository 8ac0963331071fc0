#pragma once
// The SVRGROUP section, one row per keyword in keyword order. Columns as in the VHOST table
// (ovcfg_vhost_fields.h); the api column fills the administration API's server group record from
// the image record rec. The report forms as in adm_config_xreport.h.
// clang-format off
#define OV_SVRGROUP_FIELDS(X) \
  X(Name,            STRING,  1, 32,   CODE,     NOF,                 nullptr,     nullptr, CT(name, name), RNONE, AS(name, rec.name), nullptr, "Name that SvgName of its servers refers to.") \
  X(NodeName,        STRING,  0, 128,  CODE,     NOF,                 nullptr,     nullptr, CX, RNONE, ANONE, nullptr, "No longer needed: a server group belongs to every node; accepted with a note.") \
  X(VhostName,       STRING,  0, 1024, CODE,     NOF,                 nullptr,     nullptr, CI(vhost_count, vhost_count) CS(vhostno, vhostno), RCUST(vhosts), ANONE, nullptr, "Virtual hosts whose requests the group takes; every host when unset.") \
  X(SvrType,         STRING,  1, 32,   CODE,     NOF,                 nullptr,     nullptr, CI(svrtype, svrtype), RCUST(svrtype), AS(svrtype, _get_svrtype_name(rec.svrtype)), nullptr, "Kind of its servers, such as CGI or PHP.") \
  X(Cousin,          LITERAL, 0, 256,  CODE,     NOF,                 nullptr,     nullptr, CX, RNONE, ANONE, nullptr, "Obsolete; refused.") \
  X(Backup,          LITERAL, 0, 256,  CODE,     NOF,                 nullptr,     nullptr, CX, RNONE, ANONE, nullptr, "Obsolete; refused.") \
  X(Load,            NUMBER,  0, -1,   CODE,     NOF,                 nullptr,     nullptr, CI(load, load), RNONE, ANONE, "(not given)", "Share of the load among cousin groups, 0 (dynamic) to 10000; refused without a Cousin, which is obsolete.") \
  X(AppDir,          LITERAL, 0, 256,  PATH,     F(appdir),           nullptr,     nullptr, CT(appdir, appdir), RTEXT(appdir, "AppDir", "appdir", CR_BOTH | CR_Q | CR_SET), AS(appdir, rec.appdir), nullptr, "Directory of the group's application programs.") \
  X(UsrLogDir,       LITERAL, 0, 256,  PATH,     F(usrlog_dir),       nullptr,     nullptr, CT(usrlog_dir, usrlog_dir), RTEXT(usrlog_dir, "UsrLogDir", "usrlogdir", CR_BOTH | CR_Q | CR_SET), AS(usrlogdir, rec.usrlog_dir), nullptr, "Directory of the logs its programs write.") \
  X(DBName,          STRING,  0, 256,  OBSOLETE, NOF,                 nullptr,     nullptr, CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(OpenInfo,        STRING,  0, 256,  OBSOLETE, NOF,                 nullptr,     nullptr, CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(CloseInfo,       STRING,  0, 256,  OBSOLETE, NOF,                 nullptr,     nullptr, CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(MinTms,          NUMBER,  0, -1,   OBSOLETE, NOF,                 nullptr,     nullptr, CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(MaxTms,          NUMBER,  0, -1,   OBSOLETE, NOF,                 nullptr,     nullptr, CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(TmsName,         STRING,  0, 256,  OBSOLETE, NOF,                 nullptr,     nullptr, CX, RNONE, ANONE, nullptr, "Obsolete; accepted and ignored.") \
  X(EnvFile,         STRING,  0, 256,  TEXT,     F(envfile),          nullptr,     nullptr, CT(envfile, envfile), RTEXT(envfile, "EnvFile", "envfile", CR_BOTH | CR_SET), AS(envfile, rec.envfile), nullptr, "File of environment variables for its servers.") \
  X(AuthentName,     STRING,  0, 32,   TEXT,     F(authent_name),     nullptr,     nullptr, CI(authent_ind, authent_ind), RREF(authent_ind, "AuthentName", "authentname", REF_AUTHENT, CR_BOTH), AS(authentname, ref_name(REF_AUTHENT, rec.authent_ind)), nullptr, "AUTHENT entry whose users are asked for.") \
  X(Logging,         LITERAL, 0, 256,  LIST,     F(logging),          "CFL-00141", nullptr, CS(log_ind, log_ind), RCUST(logging), AS(logging, ref_names(REF_LOG, rec.log_ind, 5, ", ")), nullptr, "LOGGING entries receiving the access log of its requests.") \
  X(Filter,          LITERAL, 0, 256,  LIST,     F(filter),           "CFL-00142", nullptr, CS(filter_ind, filter_ind), RREFS(filter_ind, "Filter", "filter", REF_FILTER, CR_BOTH | CR_SET), ANONE, nullptr, "FILTER entries applied to its responses.") \
  X(Expires,         LITERAL, 0, 256,  LIST,     F(expires),          "CFL-00153", nullptr, CS(expires_ind, expires_ind), RREFS(expires_ind, "Expires", "expires", REF_EXPIRES, CR_BOTH | CR_SET), ANONE, nullptr, "EXPIRES entries giving cache lifetimes of its responses.") \
  X(ScriptLoc,       LITERAL, 0, 256,  LIST,     F(scriptloc),        "CFL-00175", nullptr, CT(scriptloc, scriptloc), RNONE, AS(scriptloc, rec.scriptloc), nullptr, "Interpreter program run for scripts.") \
  X(ScriptArgs,      LITERAL, 0, 256,  TEXT,     F(scriptargs),       nullptr,     nullptr, CT(scriptargs, scriptargs), RNONE, AS(scriptargs, rec.scriptargs), nullptr, "Arguments given to that interpreter.") \
  X(DefaultMimetype, LITERAL, 0, 128,  LOWER,    F(default_mimetype), nullptr,     nullptr, CT(default_mimetype, default_mimetype), RTEXT(default_mimetype, "DefaultMimetype", "defaultmimetype", CR_BOTH | CR_Q | CR_SET), ANONE, nullptr, "Content type of its responses that name none.") \
  X(DefaultCharset,  LITERAL, 0, 32,   CODE,     NOF,                 nullptr,     nullptr, CT(default_charset, default_charset), RCUST(charset), ANONE, nullptr, "Charset added to its text responses, or Off.") \
  X(UseSAPI,         YESNO,   0, -1,   FLAG,     F(use_sapi),         nullptr,     nullptr, CI(use_sapi, use_sapi), RCUST(sapi), ANONE, nullptr, "Y runs PHP through the module of SapiModulePath inside the server; PHP groups only.") \
  X(SapiIniPath,     LITERAL, 0, 256,  TEXT,     F(sapi_ini_path),    nullptr,     nullptr, CT(sapi_ini_path, sapi_ini_path), RNONE, ANONE, nullptr, "Settings file the PHP module reads.") \
  X(SapiModulePath,  LITERAL, 0, 256,  TEXT,     F(sapi_module_path), nullptr,     nullptr, CT(sapi_module_path, sapi_module_path), RNONE, ANONE, nullptr, "File of the PHP module; required with UseSAPI.") \
  X(LBServers,       LITERAL, 0, 256,  LIST,     F(lb_servers),       "CFL-00503", nullptr, CS(lb_servers_ind, lb_servers_ind), RCUST(lb), ANONE, nullptr, "SERVER entries the group spreads its requests over, comma separated; up to 32.") \
  X(LBType,          STRING,  0, 16,   CODE,     NOF,                 nullptr,     nullptr, CI(lb_type, lb_type), RNONE, ANONE, nullptr, "How LBServers share the requests: Dynamic or Static.") \
  X(LBBackup,        LITERAL, 0, 32,   TEXT,     F(lb_backup),        nullptr,     nullptr, CI(lb_backup_ind, lb_backup_ind), RNONE, ANONE, nullptr, "SERVER entry that takes the requests while none of LBServers can.") \
  X(Headers,         LITERAL, 0, 256,  CODE,     NOF,                 nullptr,     nullptr, CS(headers_ind, headers_ind), RCUST(tail), ANONE, nullptr, "HEADERS entries applied to its requests and responses.") \
  X(UserAgentRegExp, LITERAL, 0, 1024, CODE,     NOF,                 nullptr,     nullptr, CT(useragent_regexp, useragent_regexp), RNONE, ANONE, nullptr, "Patterns the User-Agent must match for the group to take a request; a leading ! negates one.") \
  X(PhpFpmAddress,   LITERAL, 0, 256,  CODE,     NOF,                 nullptr,     nullptr, CS(php_fpm_sa, php_fpm_sa), RNONE, ANONE, nullptr, "Address of the php-fpm pool PHP requests go to; keep it on loopback.")
// clang-format on
