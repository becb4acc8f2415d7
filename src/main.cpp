#include <cstdio>

int main() {
    std::fputs("dorvane: not built yet\n", stderr);
    return 1;
}
