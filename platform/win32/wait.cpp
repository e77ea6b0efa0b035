#include "platform/wait.h"

#include <windows.h>

#include "platform/clock.h"
#include "platform/seams.h"

namespace {

constexpr uint32_t kPlainYields = 4;  // rounds that only yield, then 1 ms sleeps

bool virtual_clock_on() {
    PlatformSeams* s = platform_seams();
    return s != nullptr && s->clock_virtual.load() != 0;
}

}  // namespace

void wait_idle(IdleWait* w) {
    uint32_t round = w->rounds;
    if (w->rounds < 64) w->rounds++;
    if (round < kPlainYields || virtual_clock_on()) {
        clock_yield();
        return;
    }
    // Sleep(1) is the shortest real sleep Windows offers.
    Sleep(1);
}
