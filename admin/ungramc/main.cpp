// ungramc: the configuration de-compiler.
#include "ungramc.h"

int main(int argc, char **argv) { return main_ungramc(argc, argv); }
