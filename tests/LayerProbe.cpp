// Includes the one header named by BRENX_PROBE_HEADER and nothing else. Built only by the
// LayerExports tests (tests/CMakeLists.txt), for a program that does not link the header's
// library: the build has to stop at this include.
#include BRENX_PROBE_HEADER

int main() { return 0; }
