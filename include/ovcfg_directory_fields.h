#pragma once
// The DIRECTORY section, one row per keyword in keyword order: the compiler's keyword rows, the
// copy into the image record, the configuration report and the reference are expanded from it.
// Columns as in the KIV_THREAD table (ovcfg_kiv_thread_fields.h); the report forms are those of
// admin/admin/adm_config_xreport.h, RCUST(name) a renderer of the kind's own.

#include "ovcfg_scope_fields.h"

// clang-format off
#define OV_DIRECTORY_FIELDS(X) \
  X(Name,            STRING,  1, 32,   CODE,  NOF,                 nullptr,     nullptr, CT(name, name), RNONE, nullptr, "Name of the directory entry.") \
  X(Directory,       LITERAL, 1, 256,  CODE,  NOF,                 nullptr,     nullptr, CT(directory, directory), RTEXT(directory, "Directory", "directory", CR_BOTH | CR_Q | CR_SET), nullptr, "Directory the entry applies to, with what lies below it.") \
  X(DefaultMimetype, LITERAL, 0, 128,  LOWER, F(default_mimetype), nullptr,     nullptr, CT(default_mimetype, default_mimetype), RTEXT(default_mimetype, "DefaultMimetype", "defaultmimetype", CR_BOTH | CR_SET), nullptr, "Content type of its files whose extension is unknown.") \
  X(ForceMimetype,   LITERAL, 0, 128,  LOWER, F(force_mimetype),   nullptr,     nullptr, CT(force_mimetype, force_mimetype), RTEXT(force_mimetype, "ForceMimetype", "forcemimetype", CR_BOTH | CR_SET), nullptr, "Content type given to every file in it.") \
  OV_SCOPE_FIELDS(X) \
  OV_GUARD_FIELDS(X) \
  X(Options,         LITERAL, 0, 256,  CODE,  NOF,                 nullptr,     nullptr, CI(options, options), RCUST(options), nullptr, "Content kinds and options for the directory, such as SSLRequireSSL.") \
  X(DefaultCharset,  LITERAL, 0, 32,   CODE,  NOF,                 nullptr,     nullptr, CT(default_charset, default_charset), RCHARSET(default_charset, "DefaultCharset", "defaultcharset"), nullptr, "Charset added to its text responses, or Off.") \
  X(ErrorDocument,   LITERAL, 0, 256,  LIST,  F(error_document),   "CFL-00140", nullptr, CS(errdoc_ind, errdoc_ind), RREFS(errdoc_ind, "ErrorDocument", "errorDocument", REF_ERRDOC, CR_BOTH | CR_CSET), nullptr, "ERRORDOCUMENT entries used for its errors.")
// clang-format on
