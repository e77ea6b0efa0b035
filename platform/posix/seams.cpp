/*
 * Looks up the process's optional test seams object by symbol name and remembers the result, null
 * included; an object whose size differs counts as absent.
 */
#include "platform/seams.h"

#include <dlfcn.h>

#include <atomic>

PlatformSeams* platform_seams() {
    static std::atomic<int> looked{0};
    static PlatformSeams* seams = nullptr;
    if (looked.load(std::memory_order_acquire) == 0) {
        auto* found = static_cast<PlatformSeams*>(dlsym(RTLD_DEFAULT, "qorn_platform_seams"));
        if (found != nullptr && found->size != sizeof(PlatformSeams)) found = nullptr;
        seams = found;
        looked.store(1, std::memory_order_release);
    }
    return seams;
}
