// The section table. Kept alone in its file: it is the one place that references the keyword
// tables and hooks of the 33 kinds, so a test can link the reader with a table of its own.
#include "cfl.h"

namespace {

// An entry starts with the defaults its field table documents; the kind's init hook then writes
// what a table row cannot state (indexes, unset markers, values taken from this machine).
template <const param_info_s *rows, int eof, int (*init)(void *)>
int init_from_table(void *rec) {
  kw_apply_defaults(rec, rows, eof);
  return init(rec);
}

}  // namespace

section_s section[SEC_EOF + 1] = {
#define CFL_X_ROW(num, prefix, header, plain, must, size, kw, code)                                      \
  {num,        header, must, 0, 0, size, prefix##_param_info, kw, nullptr, nullptr,                    \
   init_from_table<prefix##_param_info, kw, prefix##_init_param>, prefix##_param_value_update},
    OV_SECTION_KINDS(CFL_X_ROW)
#undef CFL_X_ROW
    {SEC_EOF, "", 0, 0, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

// Records are allocated with the table's sizes and written to the compiled file as they lie in
// memory, so the parsed record types must have exactly those sizes.
#if __has_include("ovcfgrec.h")
#include "ovcfgrec.h"
#define CFL_X_SIZE_CHECK(num, prefix, header, plain, must, size, kw, code) \
  static_assert(sizeof(prefix##_config_s) == size, "record size of " plain);
OV_SECTION_KINDS(CFL_X_SIZE_CHECK)
#undef CFL_X_SIZE_CHECK
#endif
