#pragma once
// The VHOST section, one row per keyword in keyword order. A number or flag left at -1 takes the
// NODE's setting when the configuration is bound.
//
// Columns of X(...) as in the NODE table (ovcfg_node_fields.h) without its web column:
//   keyword, type, must, width, store, field F(member) or NOF, code, hint,
//   copy     CS(...), CT(...) for the fields of a virtual host alone; CX for those the site copy
//            it shares with NODE does
//   report   the report forms as in adm_config_xreport.h
//   api      the administration API's virtual host record: AS(member, text over the image record
//            rec), AN(member, image member), ANONE
//   default  the default as an operator writes it (nullptr: what the kind's init writes)
//   meaning  one line for the reference

// clang-format off
#define OV_VHOST_FIELDS(X) \
  X(Name,                        STRING,  1, 32,   CODE,     NOF,                             nullptr,     nullptr,        CX, RNONE, AS(name, rec.name), nullptr, "Name of the virtual host.") \
  X(NodeName,                    STRING,  0, 128,  CODE,     NOF,                             nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "No longer needed: a virtual host belongs to every node; accepted with a note.") \
  X(User,                        STRING,  0, 32,   CODE,     NOF,                             nullptr,     nullptr,        CX, RTEXT(user, "User", "user", CR_BOTH), AS(user, rec.user), nullptr, "Account named for this host, checked to exist; reported, the processes run as the node's User.") \
  X(Group,                       STRING,  0, 32,   CODE,     NOF,                             nullptr,     nullptr,        CX, RTEXT(group, "Group", "group", CR_BOTH), AS(group, rec.group), nullptr, "Group named for this host, checked to exist; reported, the processes run as the node's Group.") \
  X(HostName,                    LITERAL, 1, 128,  TEXT,     F(hostname),                     nullptr,     nullptr,        CX, RTEXT(hostname, "HostName", "hostname", CR_BOTH | CR_Q), AS(hostname, rec.hostname), nullptr, "Server name the virtual host answers for.") \
  X(HostAlias,                   LITERAL, 0, 2048, CODE,     NOF,                             nullptr,     nullptr,        CS(hostalias, hostalias), RCUST(hostalias), AS(hostalias, packed_join(rec.hostalias, sizeof rec.hostalias, ", ")), nullptr, "Further server names, comma separated.") \
  X(Admin,                       LITERAL, 0, 128,  CODE,     NOF,                             nullptr,     nullptr,        CX, RTEXT(admin, "Admin", "admin", CR_BOTH | CR_Q), AS(admin, rec.admin), nullptr, "Contact address shown on this host's error pages.") \
  X(DocRoot,                     LITERAL, 0, 256,  CODE,     NOF,                             nullptr,     nullptr,        CX, RTEXT(docroot, "Docroot", "docroot", CR_BOTH | CR_Q), AS(docroot, rec.docroot), nullptr, "Directory its documents are served from.") \
  X(Method,                      LITERAL, 0, 256,  CODE,     NOF,                             nullptr,     nullptr,        CX, RCUST(method), AS(method, korad_method_text(rec.method)), nullptr, "Request methods it accepts, comma separated.") \
  X(Port,                        LITERAL, 0, 1024, CODE,     NOF,                             nullptr,     nullptr,        CX, RCUST(listen), AS(listen, listen_text(rec.listen)), nullptr, "Ports it listens on (all addresses).") \
  X(Listen,                      LITERAL, 0, 1024, CODE,     NOF,                             nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "Address:port pairs it listens on; repeatable.") \
  X(SslFlag,                     YESNO,   0, -1,   FLAG,     F(sslflag),                      nullptr,     nullptr,        CX, RCUST(ssl), AN(sslflag, sslflag), nullptr, "Y makes its addresses speak TLS.") \
  X(SslName,                     STRING,  0, 32,   TEXT,     F(sslname),                      nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "SSL entry with its certificate; the first virtual host on a port also answers unknown names.") \
  X(AppDir,                      LITERAL, 0, 256,  PATH,     F(appdir),                       nullptr,     nullptr,        CX, RTEXT(appdir, "AppDir", "appdir", CR_BOTH | CR_Q), AS(appdir, rec.appdir), nullptr, "Directory of this host's application programs.") \
  X(UsrLogDir,                   LITERAL, 0, 256,  PATH,     F(usrlog_dir),                   nullptr,     nullptr,        CX, RTEXT(usrlog_dir, "UserLogDir", "usrlogdir", CR_BOTH | CR_Q), AS(usrlogdir, rec.usrlog_dir), nullptr, "Directory of the logs its applications write.") \
  X(IconDir,                     LITERAL, 0, 256,  PATH,     F(icondir),                      nullptr,     nullptr,        CX, RTEXT(icondir, "IconDir", "icondir", CR_BOTH | CR_Q), AS(icondir, rec.icondir), nullptr, "Directory of the icons of its directory listings.") \
  X(UserDir,                     LITERAL, 0, 256,  CODE,     NOF,                             nullptr,     nullptr,        CX, RCUST(userdir), AS(userdir, rec.userdir.userdir), nullptr, "Per-user document directory (~user) of this host; can name users to enable or disable.") \
  X(EnvFile,                     STRING,  0, 256,  TEXT,     F(envfile),                      nullptr,     nullptr,        CX, RTEXT(envfile, "EnvFile", "envfile", CR_BOTH), AS(envfile, rec.envfile), nullptr, "File of environment variables given to its scripts.") \
  X(IndexName,                   LITERAL, 0, 256,  CODE,     NOF,                             nullptr,     nullptr,        CX, RCUST(indexname), AS(indexname, packed_join(rec.indexname, sizeof rec.indexname, ", ")), nullptr, "Files tried, in order, when a directory is requested.") \
  X(DirIndex,                    LITERAL, 0, 32,   LIST,     F(dirindex),                     "CFL-00138", nullptr,        CX, RCUST(dirindex), AS(dirindex, ref_name(REF_DIRIND, rec.dirind_ind)), nullptr, "DIRINDEX entry that lists its directories without an index file.") \
  X(ErrorDocument,               LITERAL, 0, 256,  LIST,     F(error_document),               "CFL-00140", nullptr,        CX, RREFS(errdoc_ind, "ErrorDocument", "errordocument", REF_ERRDOC, CR_BOTH), AS(errordocument, ref_names(REF_ERRDOC, rec.errdoc_ind, 64, ", ")), nullptr, "ERRORDOCUMENT entries giving its own error pages.") \
  X(Logging,                     LITERAL, 0, 256,  LIST,     F(logging),                      "CFL-00141", nullptr,        CX, RCUST(logging), AS(logging, ref_names(REF_LOG, rec.log_ind, 5, ", ")), nullptr, "LOGGING entries receiving its access log.") \
  X(Filter,                      LITERAL, 0, 256,  LIST,     F(filter),                       "CFL-00142", nullptr,        CX, RCUST(filter), ANONE, nullptr, "FILTER entries applied to its responses.") \
  X(Expires,                     LITERAL, 0, 256,  LIST,     F(expires),                      "CFL-00153", nullptr,        CX, RREFS(expires_ind, "Expires", "expires", REF_EXPIRES, CR_BOTH), ANONE, nullptr, "EXPIRES entries giving cache lifetimes of its responses.") \
  X(ErrorLog,                    LITERAL, 0, 256,  TEXT,     F(errorlog),                     nullptr,     nullptr,        CX, RNONE, AS(errorlog, ref_name(REF_LOG, rec.errlog_ind)), nullptr, "LOGGING entry receiving its error log.") \
  X(Options,                     LITERAL, 0, 256,  CODE,     NOF,                             nullptr,     nullptr,        CX, RNONE, AS(options, korad_options_text(rec.options)), nullptr, "Content kinds it serves (HTML, CGI, SSI, PHP, ...) and request options.") \
  X(DefaultMimetype,             LITERAL, 0, 128,  LOWER,    F(default_mimetype),             nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "Content type of its files whose extension is unknown.") \
  X(ServiceOrder,                LITERAL, 0, 256,  CODE,     NOF,                             nullptr,     nullptr,        CX, RCUST(serviceorder), ANONE, nullptr, "Whether URI or EXT entries are matched first; the node's order when unset.") \
  X(KeepAlive,                   YESNO,   0, -1,   FLAG,     F(keepalive),                    nullptr,     nullptr,        CX, RROW(RK_FLAG, keep_alive, "KeepAlive", "keepalive", CR_BOTH), ANONE, nullptr, "Y keeps its client connections open between requests; the node's when unset.") \
  X(KeepAliveTimeout,            NUMBER,  0, -1,   POSITIVE, F(keepalive_timeout),            "CFL-00125", nullptr,        CX, RROW(RK_NUM, keep_alive_timeout, "KeepAliveTimeout(kto)", "keepalivetimeout", CR_BOTH), ANONE, nullptr, "Seconds an idle kept-alive connection stays open; the node's when unset.") \
  X(KeepAliveMax,                NUMBER,  0, -1,   NONNEG,   F(keepalive_max),                "CFL-00127", "0 = no limit", CX, RROW(RK_NUM, keep_alive_max, "KeepAliveMax(km)", "keepalivemax", CR_BOTH), ANONE, nullptr, "Requests served on one connection before it is closed; 0 is no limit.") \
  X(TimeOut,                     NUMBER,  0, -1,   POSITIVE, F(timeout),                      "CFL-00118", "Timeout",      CX, RROW(RK_NUM, timeout, "Timeout(to)", "timeout", CR_BOTH), ANONE, nullptr, "Seconds of silence after which a client connection is closed; the node's when unset.") \
  X(DefaultCharset,              LITERAL, 0, 32,   CODE,     NOF,                             nullptr,     nullptr,        CX, RCUST(charset), ANONE, nullptr, "Charset added to its text responses, or Off.") \
  X(URLRewrite,                  YESNO,   0, -1,   FLAG,     F(url_rewrite),                  nullptr,     nullptr,        CX, RROW(RK_FLAG, url_rewrite, "URLRewrite", "urlrewrite", CR_BOTH), ANONE, nullptr, "Y applies the rewrite rules of URLRewriteConfig.") \
  X(URLRewriteConfig,            LITERAL, 0, 256,  TEXT,     F(url_rewrite_config),           nullptr,     nullptr,        CX, RTEXT(url_rewrite_config, "URLRewriteConfig", "urlrewriteconfig", CR_BOTH | CR_Q | CR_SET), ANONE, nullptr, "File of URL rewrite rules.") \
  X(Headers,                     LITERAL, 0, 256,  CODE,     NOF,                             nullptr,     nullptr,        CX, RREFS(headers_ind, "Headers", "headers", REF_HEADERS, CR_BOTH | CR_SKIPNEG), ANONE, nullptr, "HEADERS entries applied to its requests and responses.") \
  X(DiskCache,                   LITERAL, 0, 256,  CODE,     NOF,                             nullptr,     nullptr,        CX, RREF(diskcache_ind, "DiskCache", "diskcache", REF_DISK_CACHE, CR_BOTH), ANONE, nullptr, "DISK_CACHE entry of its on-disk response cache, at most 31 characters.") \
  X(CheckURL,                    YESNO,   0, -1,   FLAG,     F(check_url),                    nullptr,     nullptr,        CX, RCUST(checkurl), ANONE, nullptr, "Y converts its request URLs from one charset to another.") \
  X(CheckURLZsvExcept,           YESNO,   0, -1,   FLAG,     F(check_url_zsv_except),         nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "Y leaves URLs for engine servers unconverted.") \
  X(CheckURLFrom,                LITERAL, 0, 32,   LOWER,    F(check_url_from),               nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "Charset its request URLs arrive in.") \
  X(CheckURLTo,                  LITERAL, 0, 32,   LOWER,    F(check_url_to),                 nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "Charset its request URLs are converted to.") \
  X(WebSocketErrorServiceServer, LITERAL, 0, 256,  CODE,     NOF,                             nullptr,     nullptr,        CT(websocket_error_service_server, websocket_error_service_server), RCUST(websocket), ANONE, nullptr, "REVERSE_PROXY entry told when one of its WebSocket sessions fails, at most 31 characters.") \
  X(WebSocketErrorServiceName,   LITERAL, 0, 64,   TEXT,     F(websocket_error_service_name), nullptr,     nullptr,        CT(websocket_error_service_name, websocket_error_service_name), RNONE, ANONE, nullptr, "Service named in the notice of a failed WebSocket session.") \
  X(ProxyProtocolRead,           YESNO,   0, -1,   FLAG,     F(proxy_protocol_read),          nullptr,     nullptr,        CX, RCUST(proxyline), ANONE, nullptr, "Y reads a PROXY protocol line from each new connection.") \
  X(AllowEncodedSlashes,         YESNO,   0, -1,   FLAG,     F(allow_encoded_slashes),        nullptr,     nullptr,        CX, RNONE, ANONE, nullptr, "Y accepts %2F in its request paths.")
// clang-format on
