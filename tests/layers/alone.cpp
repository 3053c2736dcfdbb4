// The program each layer is linked into alone (tests/CMakeLists.txt): it
// only has to link.
int main() { return 0; }
