// The listener's program entry; everything else lives in the pylcore library so tests can link it.
int main_pyl(int argc, char **argv);

int main(int argc, char **argv) { return main_pyl(argc, argv); }
