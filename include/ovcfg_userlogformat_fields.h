#pragma once
// The USERLOGFORMAT section, one row per keyword in keyword order; columns and report forms as in
// the DIRECTORY table (ovcfg_directory_fields.h).

// clang-format off
#define OV_USERLOGFORMAT_FIELDS(X) \
  X(Name,   STRING,  1, 32,  CODE, NOF, nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name a LOGGING Format may give instead of a format; the built-in format names are taken.") \
  X(Format, LITERAL, 1, 256, CODE, NOF, nullptr, nullptr, CT(format, format), RTEXT(format, "Format", "format", CR_BOTH | CR_Q | CR_SET), nullptr, "Access log line made of % fields, as a LOGGING Format.")
// clang-format on
