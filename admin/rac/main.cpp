// fenrod: the remote administration daemon.
#include "rac.h"

int main(int argc, char **argv) { return fenrod_main(argc, argv); }
