#pragma once
// The ACCESS section, one row per keyword in keyword order; columns and report forms as in the
// DIRECTORY table (ovcfg_directory_fields.h). The AllowIf and DenyIf rules are copied beside the
// table, entry by entry.

// clang-format off
#define OV_ACCESS_FIELDS(X) \
  X(Name,         STRING,  1, 32,   CODE, NOF, nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name that AccessName and ZsvAccessName refer to.") \
  X(Method,       LITERAL, 0, 256,  CODE, NOF, nullptr, nullptr, CI(method, method), RCUST(method), "(every method)", "Request methods the entry governs, comma separated.") \
  X(MethodExcept, LITERAL, 0, 256,  CODE, NOF, nullptr, nullptr, CX, RNONE, nullptr, "Instead of Method: every method but these.") \
  X(Order,        LITERAL, 0, 256,  CODE, NOF, nullptr, nullptr, CI(order, order), RCUST(order), "deny,allow", "deny,allow admits unless denied and not allowed; allow,deny admits only the allowed and not denied; mutual-failure admits only clients the allow side lists and the deny side does not.") \
  X(Allow,        LITERAL, 0, 8960, CODE, NOF, nullptr, nullptr, CS(allow, allow), RCUST(allow), nullptr, "Client addresses or subnets admitted, comma separated, or all.") \
  X(Deny,         LITERAL, 0, 8960, CODE, NOF, nullptr, nullptr, CS(deny, deny), RCUST(deny), nullptr, "Client addresses or subnets refused, comma separated, or all.") \
  X(AllowIf,      LITERAL, 0, 256,  CODE, NOF, nullptr, nullptr, CI(allowif_count, allowif_count), RCUST(allowif), nullptr, "A request header name and a regular expression; a request whose header matches is admitted. Repeatable, up to 32.") \
  X(DenyIf,       LITERAL, 0, 256,  CODE, NOF, nullptr, nullptr, CI(denyif_count, denyif_count), RCUST(denyif), nullptr, "A request header name and a regular expression; a request whose header matches is refused. Repeatable, up to 32.")
// clang-format on
