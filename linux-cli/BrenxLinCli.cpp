// Program entry of the brenx command-line node.
#include <cstdio>

namespace {
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 5;

void PrintUsage() {
    std::fputs("Usage:\n", stdout);
    std::fputs("brenx (run | edit) [conf-file]\n", stdout);
    std::fputs("brenx server serverName password instanceId\n", stdout);
    std::fputs("brenx client clientName serverName password instanceId\n", stdout);
}
}  // namespace

int main() {
    std::printf("Welcome to brenx v%d.%02d\n", kVersionMajor, kVersionMinor);
    // The node itself is not wired up yet: show how it will be called.
    PrintUsage();
    return 0;
}
