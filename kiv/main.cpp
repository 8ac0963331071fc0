// The handler's program entry; everything else lives in the kivcore library so tests can link it.
int main_kiv(int argc, char **argv);
// The hook tables' wiring that needs code (kiv_hooks.cpp): the libraries' hooks, installed before
// the handler does anything else.
void kiv_install_hooks();

int main(int argc, char **argv) {
  kiv_install_hooks();
  return main_kiv(argc, argv);
}
