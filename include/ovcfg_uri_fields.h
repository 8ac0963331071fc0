#pragma once
// The URI section, one row per keyword in keyword order; columns and report forms as in the
// DIRECTORY table (ovcfg_directory_fields.h).

#include "ovcfg_scope_fields.h"

// clang-format off
#define OV_URI_FIELDS(X) \
  X(Name,           STRING,  1, 32,   CODE, NOF,                nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name of the URI entry.") \
  X(URI,            LITERAL, 1, 256,  CODE, NOF,                nullptr, nullptr, CT(uri, uri), RTEXT(uri, "URI", "uri", CR_BOTH | CR_Q | CR_SET), nullptr, "Request path the entry matches.") \
  X(SvrType,        STRING,  1, 32,   CODE, NOF,                nullptr, nullptr, CI(svrtype, svrtype), RROW(RK_SVRTYPE, svrtype, "SvrType", "svrtype", CR_BOTH), nullptr, "Kind of server the requests go to (HTML for files).") \
  X(LBSvgName,      STRING,  0, 32,   CODE, NOF,                nullptr, nullptr, CX, RCUST(service), nullptr, "SVRGROUP whose LBServers share the requests; instead of SvrName.") \
  X(SvrName,        STRING,  0, 32,   CODE, NOF,                nullptr, nullptr, CX, RNONE, nullptr, "SERVER the requests go to.") \
  X(SvcName,        STRING,  0, 16,   CODE, NOF,                nullptr, nullptr, CX, RNONE, nullptr, "SERVICE the requests are queued under; one is made from the entry's name when it is not given.") \
  X(Routing,        STRING,  0, 256,  CODE, NOF,                nullptr, nullptr, CX, RNONE, nullptr, "Not accepted; an entry that sets it is refused.") \
  X(Redirect,       LITERAL, 0, 256,  CODE, NOF,                nullptr, nullptr, CI(redirect_ind, redirect_ind), RCUST(redirect), nullptr, "Address the matching requests are redirected to.") \
  X(RedirectStatus, STRING,  0, 32,   CODE, NOF,                nullptr, nullptr, CX, RNONE, "302", "Status of the redirect, 300 to 399.") \
  OV_SCOPE_FIELDS(X) \
  OV_GUARD_FIELDS(X) \
  X(Options,        LITERAL, 0, 256,  CODE, NOF,                nullptr, nullptr, CI(options, options) PL("options = 0x%x \n", (unsigned)r.options), RCUST(options), nullptr, "Cache or -Cache for the response cache, SSLRequireSSL or SSLDenySSL, comma separated.") \
  X(SCGI,           YESNO,   0, -1,   FLAG, F(scgi),            nullptr, nullptr, CI(scgi, scgi), RCUST(gateway), "N", "Y sends the requests to the SCGI server at SCGIServer.") \
  X(SCGIServer,     LITERAL, 0, 256,  CODE, NOF,                nullptr, nullptr, CS(scgi_sa, scgi_sa), RNONE, nullptr, "Address:port of the SCGI server.") \
  X(Match,          LITERAL, 0, 256,  CODE, NOF,                nullptr, nullptr, CX, RNONE, "prefix", "How URI is matched: prefix, exact, regexp or fn (a file name pattern).") \
  X(Priority,       NUMBER,  0, -1,   CODE, F(priority),        nullptr, nullptr, CI(priority, priority), RNONE, "50", "Priority of its requests at the server, 0 (low) to 100.") \
  X(FCGI,           YESNO,   0, -1,   FLAG, F(fcgi),            nullptr, nullptr, CI(fcgi, fcgi), RNONE, "N", "Y talks FastCGI to a program that stays running.") \
  X(RedirectNoSub,  YESNO,   0, -1,   FLAG, F(redirect_nosub),  nullptr, nullptr, CI(redirect_nosub, redirect_nosub), RNONE, "N", "Y redirects to Redirect alone, without the rest of the request path.") \
  X(Ext,            STRING,  0, 256,  CODE, NOF,                nullptr, nullptr, CS(ext, ext), RPACKED(ext, "Ext", "ext", CR_BOTH), nullptr, "File name extensions the entry is limited to, comma separated; repeatable.") \
  X(GotoEXT,        YESNO,   0, -1,   FLAG, F(goto_ext),        nullptr, nullptr, CI(goto_ext, goto_ext), RNONE, "N", "Y hands a request with an extension to its EXT entry.") \
  X(StopIfNoEXT,    YESNO,   0, -1,   FLAG, F(stop_if_noext),   nullptr, nullptr, CI(stop_if_noext, stop_if_noext), RNONE, "Y", "With GotoEXT: Y keeps a request no EXT entry takes here, N goes on to the next URI entry.") \
  X(UseHiddenPath,  YESNO,   0, -1,   FLAG, F(use_hidden_path), nullptr, nullptr, CI(use_hidden_path, use_hidden_path), RROW(RK_FLAG, use_hidden_path, "UseHiddenPath", "usehiddenpath", CR_BOTH | CR_EQ1CON), "N", "Y serves the file whose path the engine server's reply names under RealPathKey (ZSV only).") \
  X(RealPathKey,    STRING,  0, 32,   CODE, NOF,                nullptr, nullptr, CT(realpath_key, realpath_key), RTEXT(realpath_key, "RealPathKey", "realpathkey", CR_BOTH | CR_Q | CR_SET), nullptr, "Member of the engine server's reply that holds that path.") \
  X(UsePOSvc,       YESNO,   0, -1,   FLAG, F(use_posvc),       nullptr, nullptr, CI(use_posvc, use_posvc), RROW(RK_FLAG, use_posvc, "UsePOSvc", nullptr, CR_CON | CR_EQ1), "N", "Y passes the requests through the file gateway's processing steps (ZSV only).") \
  X(PreProcKey,     STRING,  0, 32,   CODE, NOF,                nullptr, nullptr, CT(preproc_key, preproc_key), RTEXT(preproc_key, "PreProcKey", nullptr, CR_CON | CR_Q | CR_CSET), nullptr, "Service of the step run before the request.") \
  X(PostProcKey,    STRING,  0, 32,   CODE, NOF,                nullptr, nullptr, CT(postproc_key, postproc_key), RTEXT(postproc_key, "PostProcKey=", nullptr, CR_CON | CR_Q | CR_CSET), nullptr, "Service of the step run after the request.") \
  X(ErrorProcKey,   STRING,  0, 32,   CODE, NOF,                nullptr, nullptr, CT(errorproc_key, errorproc_key), RTEXT(errorproc_key, "ErrorProcKey", nullptr, CR_CON | CR_Q | CR_CSET), nullptr, "Service of the step run when the request fails.") \
  X(MainProc,       YESNO,   0, -1,   FLAG, F(mainproc),        nullptr, nullptr, CI(mainproc, mainproc), RNONE, "N", "Y runs the main step of the file gateway.") \
  X(MatchMethod,    LITERAL, 0, 256,  CODE, NOF,                nullptr, nullptr, CI(match_method, match_method), RCUST(matchmethod), nullptr, "Request methods the entry matches, comma separated; unset matches every method.")
// clang-format on
