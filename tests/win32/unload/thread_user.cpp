// A library that starts a thread of its own, as the drivers do, and whose unload joins it:
// the tests watch where the unload runs and how long its join takes.
#include <windows.h>

#include "platform/library_entry.h"
#include "platform/thread.h"

namespace {

struct Report {
    volatile LONG unloaded;  // 1 once the unload ran
    volatile LONG joined;    // the join's result
    volatile LONG join_ms;   // what it took
};

PlatformThread* g_thread = nullptr;
HANDLE g_release = nullptr;
Report* g_report = nullptr;

void body(PlatformThread*, void*) { WaitForSingleObject(g_release, 30000); }

void attach() {}

void detach(bool process_exit) {
    if (process_exit || g_thread == nullptr) return;
    const DWORD t0 = GetTickCount();
    const bool joined = thread_join(g_thread, 3000);
    g_thread = nullptr;
    if (g_report != nullptr) {
        g_report->join_ms = static_cast<LONG>(GetTickCount() - t0);
        g_report->joined = joined ? 1 : 0;
        g_report->unloaded = 1;
    }
}

}  // namespace

QORN_LIBRARY_ENTRY(attach, detach)

// Starts the thread; it ends when `release` is set. The unload writes into *report.
extern "C" __declspec(dllexport) int QornThreadUserStart(HANDLE release, void* report) {
    g_release = release;
    g_report = static_cast<Report*>(report);
    g_thread = thread_start(body, nullptr);
    return g_thread != nullptr ? 0 : -1;
}
