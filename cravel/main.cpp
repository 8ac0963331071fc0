// The CGI server's program entry; everything else lives in the cravelcore library so tests can link it.
int main_cravel(int argc, char **argv);

int main(int argc, char **argv) { return main_cravel(argc, argv); }
