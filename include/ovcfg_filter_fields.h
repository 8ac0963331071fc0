#pragma once
// The FILTER section, one row per keyword in keyword order; columns and report forms as in the
// DIRECTORY table (ovcfg_directory_fields.h).

// clang-format off
#define OV_FILTER_FIELDS(X) \
  X(Name,     STRING,  1, 32,  CODE, NOF, nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name that Filter of a NODE, VHOST or SVRGROUP refers to.") \
  X(RealPath, STRING,  1, 256, CODE, NOF, nullptr, nullptr, CT(realpath, realpath), RTEXT(realpath, "RealPath", "realpath", CR_BOTH), nullptr, "Shared object of the request filter module; it must exist.") \
  X(Options,  LITERAL, 0, 256, CODE, NOF, nullptr, nullptr, CI(options, options), RNONE, nullptr, "Accepted for old configurations and ignored.")
// clang-format on
