#pragma once
// The HEADERS section, one row per keyword in keyword order; columns and report forms as in the
// DIRECTORY table (ovcfg_directory_fields.h). The status code table is built beside the table.

// clang-format off
#define OV_HEADERS_FIELDS(X) \
  X(Name,        STRING,  1, 256,  CODE, NOF, nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name that the Headers lists of other sections refer to.") \
  X(Action,      STRING,  1, 256,  CODE, NOF, nullptr, nullptr, CI(action, action), RCUST(action), nullptr, "Add, AddIfAbsent, Append, Set, Unset or Echo, followed by Request or Response (SetResponse).") \
  X(FieldName,   STRING,  0, 256,  CODE, NOF, nullptr, nullptr, CT(field_name, field_name), RCUST(fieldname), nullptr, "Header field the rule works on.") \
  X(FieldValue,  STRING,  0, 1024, CODE, NOF, nullptr, nullptr, CT(field_value, field_value), RCUST(fieldvalue), nullptr, "Value to add or set; % fields of the access log format are expanded. Unset and Echo take none.") \
  X(StatusCode,  STRING,  0, 256,  CODE, NOF, nullptr, nullptr, CX, RCUST(statuscode), "(every status)", "Statuses of the responses a response rule applies to, comma separated.") \
  X(RegExp,      LITERAL, 0, 1024, CODE, NOF, nullptr, nullptr, CT(regexp, regexp), RTEXT(regexp, "RegExp", "regexp", CR_BOTH | CR_Q), nullptr, "Regular expression the request path must match for the rule to apply; a leading ! inverts it.") \
  X(FieldRegExp, LITERAL, 0, 2048, CODE, NOF, nullptr, nullptr, CT(field_regexp, field_regexp), RNONE, nullptr, "A request header name and a regular expression its value must match (a leading ! inverts); without FieldValue that value is used.")
// clang-format on
