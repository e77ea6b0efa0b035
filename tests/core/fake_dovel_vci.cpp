// Stand-in of the network driver library's print exports, for the forwarding test.
#include <cstdarg>
#include <cstdio>

extern "C" {
int fake_dovel_inits = 0;
char fake_dovel_last[2000];

int DovelPrintfInit() { return ++fake_dovel_inits; }

int DovelPrintfArg(const char* format, va_list args) {
    return std::vsnprintf(fake_dovel_last, sizeof fake_dovel_last, format, args);
}

void DovelPromptArg(const char* format, va_list args) {
    std::vsnprintf(fake_dovel_last, sizeof fake_dovel_last, format, args);
}
}
