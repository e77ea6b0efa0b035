// A stand-in for the progress-window library: it records its calls for the test.
#include <cstdint>
#include <cstdio>
#include <string>

namespace {
// All the functions append here, so the text keeps the order of calls across them; nothing clears
// it.
std::string g_calls;
// Incremented before use: the first window is 41.
int g_next = 40;
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int FlyerOpen(const char* title, const char* text) {
    g_calls += std::string("open:") + title + "|" + text + ";";
    return ++g_next;
}
__attribute__((visibility("default"))) void FlyerReset(int window, const char* title, const char* text) {
    g_calls += "reset:" + std::to_string(window) + ":" + title + "|" + text + ";";
}
__attribute__((visibility("default"))) void FlyerProgress(int window, uint16_t percent) {
    g_calls += "progress:" + std::to_string(window) + ":" + std::to_string(percent) + ";";
}
__attribute__((visibility("default"))) void FlyerClose(int window) { g_calls += "close:" + std::to_string(window) + ";"; }
// The pointer refers to the live string, so a later recorded call may invalidate it; copy the text
// before making more calls.
__attribute__((visibility("default"))) const char* FlyerStandInCalls() { return g_calls.c_str(); }
}
