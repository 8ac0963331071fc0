#pragma once
// The EXPIRES section, one row per keyword in keyword order; columns and report forms as in the
// DIRECTORY table (ovcfg_directory_fields.h).

// clang-format off
#define OV_EXPIRES_FIELDS(X) \
  X(Name,        STRING,  1, 32,  CODE,  NOF,          nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name that Expires of a NODE, VHOST or SVRGROUP refers to.") \
  X(MimeType,    LITERAL, 0, 128, LOWER, F(mimetype),  nullptr, nullptr, CT(mimetype, mimetype), RCUST(lifetime), nullptr, "Content type the rule applies to; unset applies to every type.") \
  X(Url,         LITERAL, 0, 256, CODE,  NOF,          nullptr, nullptr, CT(url, url), RTEXT(url, "Url", "url", CR_BOTH), nullptr, "Path prefix of the requests the rule applies to; unset applies to every path.") \
  X(Directory,   LITERAL, 0, 256, PATH,  F(directory), nullptr, nullptr, CT(directory, directory), RNONE, nullptr, "Accepted and kept in the configuration; rules do not use it.") \
  X(Files,       LITERAL, 0, 256, CODE,  NOF,          nullptr, nullptr, CT(files, files), RNONE, nullptr, "Accepted and kept in the configuration; rules do not use it.") \
  X(ExpiresTime, LITERAL, 1, 256, CODE,  NOF,          nullptr, nullptr, CI(expires_code, expires_code) CI(expires_time, expires_time), RNONE, nullptr, "Lifetime sent in Cache-Control and Expires: A or M and seconds (A3600), or words such as \"access plus 1 month\"; A counts from the request, M from the file's change.")
// clang-format on
