#pragma once
// The keyword reference for operators, written from the compiler's own tables.

#include <string>

#include "cfl.h"

// The whole reference as Markdown (the content of docs/configuration.md).
std::string cfl_reference_markdown();
// A generic row's value in a record just initialised, as an operator writes it: "" when the
// row stores no field or the value is the "unset" -1.
std::string cfl_default_text(const param_info_s &row, const void *rec);

// One field of the access-log Format language, as the reference lists it.
struct cfl_log_field_doc {
  char letter;
  const char *meaning;
};
// Every field the writers know, in the order the reference lists them; the terminating row has
// letter 0.
extern const cfl_log_field_doc cfl_log_field_docs[];
