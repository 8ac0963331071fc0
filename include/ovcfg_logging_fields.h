#pragma once
// The LOGGING section, one row per keyword in keyword order; columns as in the DIRECTORY table
// (ovcfg_directory_fields.h). FileName and ArchiveFileName are copied beside the table, under the
// node's SvrRoot. The report keeps a renderer of its own (adm_config_log.cpp): its lines follow
// an order of their own, not the keywords', so the report column is RNONE throughout.

// clang-format off
#define OV_LOGGING_FIELDS(X) \
  X(Name,            STRING,  1, 32,   CODE,       NOF,                  nullptr,     nullptr, CT(name, name), RNONE, nullptr, "Name that Logging, ErrorLog and SysLog refer to.") \
  X(FileName,        LITERAL, 1, 256,  CODE,       NOF,                  nullptr,     nullptr, CX, RNONE, nullptr, "Log file; takes the file-name fields below (%Y%, %M%, %D%, %h%), so that each new file gets its own name.") \
  X(Format,          LITERAL, 1, 256,  CODE,       NOF,                  nullptr,     nullptr, CT(format, format), RNONE, nullptr, "common, combined, ERROR, SYSLOG or a format of the % fields below.") \
  X(ValidDays,       LITERAL, 0, 256,  CODE,       NOF,                  nullptr,     nullptr, CX, RNONE, nullptr, "Obsolete and refused; put %Y%, %M% and %D% in FileName instead.") \
  X(Option,          LITERAL, 0, 256,  CODE,       NOF,                  nullptr,     nullptr, CI(option, option) CT(env, env), RNONE, nullptr, "Sync, NoDisplay, NoErrorClientAddress, Env=NAME (only requests with that variable) or Env=!NAME (only without it), comma separated.") \
  X(RotateBySeconds, NUMBER,  0, -1,   OWN_NONNEG, F(rotate_by_seconds), nullptr,     "[CFL-00209] RotateBySeconds (%d) must be a positive integer. line=%d", CI(rotate_by_seconds, rotate_by_seconds), RNONE, nullptr, "Open the file again every so many seconds; with a fixed FileName only ArchiveFileName moves the old one away.") \
  X(ExcludeByExt,    LITERAL, 0, 1024, CODE,       NOF,                  nullptr,     nullptr, CS(exclude_by_ext, exclude_by_ext), RNONE, nullptr, "File name extensions whose requests are not logged.") \
  X(ArchiveFileName, LITERAL, 0, 256,  CODE,       NOF,                  nullptr,     nullptr, CX, RNONE, nullptr, "File a rotated log is moved to before the new one opens; takes the file-name fields below, %m% and %s% included.") \
  X(ValidHours,      NUMBER,  0, -1,   CODE,       NOF,                  nullptr,     nullptr, CI(valid_hours, valid_hours), RNONE, nullptr, "Start a new file every so many hours of the day.") \
  X(LogHandler,      LITERAL, 0, 256,  LIST,       F(loghandler),        "CFL-05081", nullptr, CS(loghandler_ind, loghandler_ind), RNONE, nullptr, "LOGHANDLER entries the access log records are also sent to, at most 5, comma separated.")
// clang-format on
