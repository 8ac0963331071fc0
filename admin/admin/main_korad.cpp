// korad: the administration console.
#include "korad.h"

int main(int argc, char **argv) { return korad_main(argc, argv, false); }
