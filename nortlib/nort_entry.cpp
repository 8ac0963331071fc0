// The program entry the library gives every application server.
#include "nort.h"

int main(int argc, char **argv) { return nort_main(argc, argv); }
