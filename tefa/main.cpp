// The PHP server's program entry; everything else lives in the tefacore library so tests can link it.
int main_tefa(int argc, char **argv);

int main(int argc, char **argv) { return main_tefa(argc, argv); }
