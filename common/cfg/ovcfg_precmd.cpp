// The process kinds a preceding command can be put in front of, by the Name of their
// PRECEDING_COMMAND section: the compiler stores them, the boot tool picks them up again.
#include <strings.h>

#include "ovcfg_precmd.h"
#include "ovcfg_file.h"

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

