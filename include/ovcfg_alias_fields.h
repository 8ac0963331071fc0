#pragma once
// The ALIAS section, one row per keyword in keyword order; columns and report forms as in the
// DIRECTORY table (ovcfg_directory_fields.h).

#include "ovcfg_scope_fields.h"

// clang-format off
#define OV_ALIAS_FIELDS(X) \
  X(Name,      STRING,  1, 32,   CODE, NOF, nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name of the alias entry.") \
  X(URI,       LITERAL, 1, 256,  CODE, NOF, nullptr, nullptr, CT(uri, uri), RTEXT(uri, "URI", "uri", CR_BOTH | CR_Q | CR_SET), nullptr, "Request path prefix the alias replaces; the first entry whose prefix begins the path wins.") \
  X(RealPath,  LITERAL, 1, 256,  CODE, NOF, nullptr, nullptr, CT(realpath, realpath) CI(options, options), RTEXT(realpath, "RealPath", "realpath", CR_BOTH | CR_Q | CR_SET), nullptr, "Directory the prefix stands for; relative to SvrRoot unless it starts with /, and it may take parts of the host name (%1, %2+ and the like).") \
  X(SvrType,   STRING,  0, 32,   CODE, NOF, nullptr, nullptr, CI(svrtype, svrtype), RCUST(svrtype), nullptr, "Kind of server the files under the alias go to, such as CGI.") \
  OV_SCOPE_FIELDS(X)
// clang-format on
