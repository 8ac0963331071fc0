// Entry of the layer-check programs: they exist only to be linked (see tests/CMakeLists.txt).
int main() { return 0; }
