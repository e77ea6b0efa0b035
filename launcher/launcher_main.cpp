// The launcher of the tester program; its behaviour is not part of this build yet.
#include <cstdio>

int main() {
    std::fprintf(stderr, "QornLaunch: the tester launcher is not available in this build\n");
    return 1;
}
