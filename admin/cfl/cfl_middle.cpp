// The compiler's middle, in the order the driver runs it: the NODE of this host, the default EXT
// entries, the NODE limit, binding, and the cross-section checks.
#include <strings.h>

#include <cstdio>

#include "cfl_check.h"
#include "cfl_middle.h"

namespace {

// The most NODEs one domain may have.
constexpr int NODES_MAX = 2047;

}  // namespace

int cfl_find_own_node() {
  int i = 0;
  for (list_s *l = section[SEC_NODE].head; l != nullptr; l = l->next, i++) {
    const node_config_s *n = static_cast<const node_config_s *>(l->secp);
    const char *match = n->nodename[0] != '\0' ? n->nodename : n->name;
    if (strcasecmp(match, cfl_short_hostname) == 0) {
      std::snprintf(cfl_own_node, sizeof cfl_own_node, "%s", n->name);
      cfl_own_nodeno = i;
      return i;
    }
  }
  CFL_F("[CFL-00003] There is no NODE for the current host name. host name=%s", cfl_short_hostname);
  return -1;
}

int cfl_middle_run() {
  // 8. The NODE of this host.
  const int nodeno = cfl_find_own_node();
  if (nodeno < 0) return -1;

  // 9. Default extension entries.
  if (add_default_ext_to_config() < 0) return -1;

  // 10. The NODE limit.
  if (section[SEC_NODE].count > NODES_MAX) {
    CFL_F("[CFL-00011] Too many NODE sections are defined. The maximum number of allowed NODEs is %d.", NODES_MAX);
    return -1;
  }

  // 11. Numbering, references and the implicit services.
  if (cfl_bind_sections(nodeno) < 0) return -1;

  // 12. Cross-section checks, only over a configuration bound without errors.
  if (errsw) return -1;
  if (unique_and_valid_check() < 0 || errsw) return -1;
  return nodeno;
}
