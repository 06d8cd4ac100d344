// Placeholder until the service runtime lands: the executable exists so the
// build, the install rules and the README's commands have something to run.
#include <cstdio>

int main() {
    std::puts("orvelbridge: not built yet");
    return 1;
}
