/*
 * Program entry point, which passes the arguments to peltra_main and returns its result.
 */
#include "peltra.h"

int main(int argc, char **argv) { return peltra_main(argc, argv); }
