// gaund: the service-table source generator.
#include "gaund.h"

int main(int argc, char **argv) { return main_gaund(argc, argv); }
