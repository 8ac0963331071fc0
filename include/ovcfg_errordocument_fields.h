#pragma once
// The ERRORDOCUMENT section, one row per keyword in keyword order; columns and report forms as
// in the DIRECTORY table (ovcfg_directory_fields.h). The status codes are copied beside the
// table, up to the first unused slot.

// clang-format off
#define OV_ERRORDOCUMENT_FIELDS(X) \
  X(Name,        STRING,  1, 32,  CODE, NOF, nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name that ErrorDocument of a NODE, VHOST or DIRECTORY refers to.") \
  X(Status,      NUMBER,  0, -1,  CODE, NOF, nullptr, nullptr, CX, RCUST(status), nullptr, "HTTP status code the page is sent for.") \
  X(MultiStatus, LITERAL, 0, 256, CODE, NOF, nullptr, nullptr, CX, RNONE, nullptr, "Several status codes, comma separated, instead of Status.") \
  X(Url,         LITERAL, 1, 256, CODE, NOF, nullptr, nullptr, CT(url, url), RTEXT(url, "Url", "url", CR_BOTH), nullptr, "Page sent in place of the built-in reply for those statuses.")
// clang-format on
