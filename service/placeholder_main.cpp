// Stands in for the program while the group port is not part of the tree.
#include <cstdio>

int main() {
    std::puts("orvelbridge: built without the group port");
    return 1;
}
