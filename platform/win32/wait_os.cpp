#include "platform/common/wait_os.h"

#include <windows.h>

#include "platform/win32/fine_timer.h"

namespace {
// Windows sleeps in whole milliseconds: shorter sleeps give the processor away once instead.
constexpr uint32_t kShortestSleepUs = 500;
}  // namespace

uint64_t wait_os_now_us() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<uint64_t>(c.QuadPart / f.QuadPart) * 1000000u +
           static_cast<uint64_t>(c.QuadPart % f.QuadPart) * 1000000u / static_cast<uint64_t>(f.QuadPart);
}

void wait_os_sleep_us(uint32_t us) {
    if (us < kShortestSleepUs) {
        Sleep(0);
        return;
    }
    FineTimer fine;
    fine.sleep_ms(1);
}
