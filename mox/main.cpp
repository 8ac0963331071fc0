// The manager's program entry; everything else lives in the moxcore library so tests can link it.
int main_mox(int argc, char **argv);

int main(int argc, char **argv) { return main_mox(argc, argv); }
