// Preceding commands: the process kinds that can have a command list put in front of them, the
// parser of their Options value and the default rows of the image.
#include <cstring>
#include <strings.h>

#include "cfl.h"
#include "ovconfig_log.h"
#include "ovmem.h"

namespace {
struct precmd_process {
  int kind;
  const char *entry;  // the section's Name
  const char *label;
};
const precmd_process processes[] = {
    {0, ".mox", "MOX"},
    {1, ".pyl", "PYL"},
    {2, ".kiv", "KIV"},
    {3, ".server", "SERVER"},
};
}  // namespace

int ovpreceding_get_process(const char *name) {
  for (const auto &p : processes)
    if (strcasecmp(name, p.entry) == 0) return p.kind;
  return -1;
}

const char *ovpreceding_get_process_str(int kind) {
  for (const auto &p : processes)
    if (p.kind == kind) return p.entry;
  return nullptr;
}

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
