// Rows whose work is built elsewhere: the relay to other nodes (nodeset, nodeunset).
#include "korad.h"

// STUB(relay): nodeset and nodeunset steer the relay to another node's daemon (issue 51); until
// the relay exists no node is ever linked.
int cmd_nodeset(int argc, char **argv, const char *usage) {
  if (adm.lflag) {
    f_printf("Node cannot be set with lflag \n");
    return -1;
  }
  if (adm.rflag) {
    f_printf("Node cannot be set with rflag \n");
    return -1;
  }
  if (argc < 2) {
    f_printf("%s", usage);
    return -1;
  }
  f_printf("Node(%s) is not connected \n", argv[1]);
  return -1;
}

int cmd_nodeunset(int, char **, const char *) {
  f_printf("Node is not set \n");
  return -1;
}
