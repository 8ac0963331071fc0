/* brelk: builds a user application server from its objects and the application-server library. */
#include "brelk.h"

int main(int argc, char **argv) { return main_brelk(argc, argv); }
