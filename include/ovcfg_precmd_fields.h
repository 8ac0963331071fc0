#pragma once
// The PRECEDING_COMMAND section, one row per keyword in keyword order; columns as in the
// KIV_THREAD table (ovcfg_kiv_thread_fields.h). Copy CX: the process kind is looked up by name
// and the command's words are copied as many as were given. Report form: RCUST.
// clang-format off
#define OV_PRECEDING_COMMAND_FIELDS(X) \
  X(Name,    STRING,  1, 256, CODE, NOF, nullptr, nullptr, CX, RNONE, nullptr, "Process kind the command is put in front of: .mox, .pyl, .kiv or .server.") \
  X(Command, LITERAL, 0, 256, CODE, NOF, nullptr, nullptr, CX, RCUST(command), nullptr, "Next word of the command; repeatable, up to 100 words.") \
  X(Options, LITERAL, 0, 256, CODE, NOF, nullptr, nullptr, CI(options, options), RCUST(options), nullptr, "Options of the preceding command.")
// clang-format on
