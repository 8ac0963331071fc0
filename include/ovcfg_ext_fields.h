#pragma once
// The EXT section, one row per keyword in keyword order; columns and report forms as in the
// DIRECTORY table (ovcfg_directory_fields.h).

#include "ovcfg_scope_fields.h"

// clang-format off
#define OV_EXT_FIELDS(X) \
  X(Name,        STRING,  1, 32,   CODE,  NOF,         nullptr, nullptr, CT(name, name), RCUST(extension), nullptr, "Name of the entry, also the extension it stands for unless Extension is given.") \
  X(MimeType,    LITERAL, 0, 128,  LOWER, F(mimetype), nullptr, nullptr, CT(mimetype, mimetype), RTEXT(mimetype, "Mimetype", "mimetype", CR_BOTH | CR_Q | CR_SET), nullptr, "Content type of files with the extension.") \
  X(SvrType,     STRING,  0, 32,   CODE,  NOF,         nullptr, nullptr, CI(svrtype, svrtype), RROW(RK_SVRTYPE, svrtype, "SvrType", "svrtype", CR_BOTH), nullptr, "Kind of server the requests go to (HTML for files).") \
  X(SvrName,     STRING,  0, 32,   CODE,  NOF,         nullptr, nullptr, CX, RCUST(service), nullptr, "SERVER the requests go to.") \
  X(SvcName,     STRING,  0, 16,   CODE,  NOF,         nullptr, nullptr, CX, RNONE, nullptr, "SERVICE the requests are queued under; one is made from the entry's name when it is not given.") \
  X(Routing,     STRING,  0, 256,  CODE,  NOF,         nullptr, nullptr, CX, RNONE, nullptr, "Not accepted; an entry that sets it is refused.") \
  OV_SCOPE_FIELDS(X) \
  OV_GUARD_FIELDS(X) \
  X(Options,     LITERAL, 0, 256,  CODE,  NOF,         nullptr, nullptr, CI(options, options), RCUST(options), nullptr, "Cache or -Cache, SSLRequireSSL or SSLDenySSL, and UnSet, which keeps the entry from matching.") \
  X(Charset,     LITERAL, 0, 32,   CODE,  NOF,         nullptr, nullptr, CT(charset, charset), RCHARSET(charset, "Charset", "charset"), nullptr, "Charset added to responses of the extension; Off adds none.") \
  X(SCGI,        YESNO,   0, -1,   FLAG,  F(scgi),     nullptr, nullptr, CI(scgi, scgi), RCUST(gateway), "N", "Y sends the requests to the SCGI server at SCGIServer.") \
  X(SCGIServer,  LITERAL, 0, 256,  CODE,  NOF,         nullptr, nullptr, CS(scgi_sa, scgi_sa), RNONE, nullptr, "Address:port of the SCGI server.") \
  X(Match,       LITERAL, 0, 256,  CODE,  NOF,         nullptr, nullptr, CX, RNONE, "exact", "How the extension is matched: prefix, exact or regexp (RegExp).") \
  X(RegExp,      LITERAL, 0, 1024, CODE,  NOF,         nullptr, nullptr, CT(regexp, regexp), RNONE, nullptr, "Regular expression the extension must match when Match is regexp.") \
  X(Priority,    NUMBER,  0, -1,   CODE,  F(priority), nullptr, nullptr, CI(priority, priority), RNONE, "50", "Priority of its requests at the server, 0 (low) to 100.") \
  X(FCGI,        YESNO,   0, -1,   FLAG,  F(fcgi),     nullptr, nullptr, CI(fcgi, fcgi), RNONE, "N", "Y talks FastCGI to a program that stays running.") \
  X(Extension,   LITERAL, 0, 32,   CODE,  NOF,         nullptr, nullptr, CT(extension, extension), RNONE, "(the Name)", "File name extension, without its dot, when it differs from Name.")
// clang-format on
