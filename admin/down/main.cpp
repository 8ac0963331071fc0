// halst: stops a node in whole or in part.
#include "halst.h"

int main(int argc, char **argv) { return halst_main(argc, argv); }
