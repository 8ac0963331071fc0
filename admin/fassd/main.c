/* fassd: stores a private key's pass phrase for PassPhraseDialog file:. */
#include "fassd.h"

int main(int argc, char **argv) { return main_fassd(argc, argv); }
