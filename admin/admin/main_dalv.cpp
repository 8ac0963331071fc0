// dalv: the monitor console (only the commands of the monitor build run).
#include "korad.h"

int main(int argc, char **argv) { return korad_main(argc, argv, true); }
