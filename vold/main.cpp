// The SSI server's program entry; everything else lives in the voldcore library so tests can link it.
int main_vold(int argc, char **argv);

int main(int argc, char **argv) { return main_vold(argc, argv); }
