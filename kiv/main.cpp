// The handler's program entry; everything else lives in the kivcore library so tests can link it.
int main_kiv(int argc, char **argv);

int main(int argc, char **argv) { return main_kiv(argc, argv); }
