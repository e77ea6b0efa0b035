#include "platform/seams.h"

#include <windows.h>

#include <atomic>

// A test program exports its seams object; every library of the process finds it in the
// program's own export table.
PlatformSeams* platform_seams() {
    static std::atomic<int> looked{0};
    static PlatformSeams* seams = nullptr;
    if (looked.load(std::memory_order_acquire) == 0) {
        HMODULE exe = GetModuleHandleW(nullptr);
        auto* found = exe != nullptr
                          ? reinterpret_cast<PlatformSeams*>(GetProcAddress(exe, "qorn_platform_seams"))
                          : nullptr;
        if (found != nullptr && found->size != sizeof(PlatformSeams)) found = nullptr;
        seams = found;
        looked.store(1, std::memory_order_release);
    }
    return seams;
}
