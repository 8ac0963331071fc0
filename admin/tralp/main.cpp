// tralp: the password-file tool.
#include "tralp.h"

int main(int argc, char **argv) { return main_tralp(argc, argv); }
