// stenk: boots a node (manager, listener, handlers, server processes) or adds server processes.
#include "stenk.h"

int main(int argc, char **argv) { return stenk_main(argc, argv); }
