// Preceding commands: the parser of their Options value and the default rows of the image (the
// process kinds and their section names are in the compiled-file library, which the tools share).
#include <cstring>
#include <strings.h>

#include "cfl.h"
#include "ovconfig_log.h"
#include "ovmem.h"

int ovpreceding_get_options(const char *text) {
  static const char word[] = "IgnoreFail";
  int result = 0;
  bool known = cfl_each_item(text, [&](const char *s, const char *e) {
    size_t n = (size_t)(e - s);
    if (n == 0) return true;
    // An abbreviation of the word is accepted; the word itself matches ignoring case.
    if (n > sizeof word - 1 || strncasecmp(s, word, n) != 0) return false;
    result = 1;
    return true;
  });
  return known ? result : -1;
}

const char *ovpreceding_get_options_str(int flag) { return flag == 1 ? "IgmoreFail" : nullptr; }

// One zero-filled row per process kind, in kind order: no command words, no options.
preceding_command_info_t *ovpreceding_make_default_command() {
  auto *rows = static_cast<preceding_command_info_t *>(
      OVMEM_ALLOC(4 * sizeof(preceding_command_info_t), "preceding_command", OVMEM_INIT));
  if (rows == nullptr) return nullptr;
  std::memset(rows, 0, 4 * sizeof(preceding_command_info_t));
  for (int i = 0; i < 4; i++) rows[i].process = i;
  return rows;
}
