/*
 * Reads monotonic time in microseconds, unaffected by changes to the wall clock, and sleeps; a
 * signal may end the sleep early.
 */
#include "platform/common/wait_os.h"

#include <time.h>

uint64_t wait_os_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void wait_os_sleep_us(uint32_t us) {
    timespec ts{0, static_cast<long>(us) * 1000L};
    nanosleep(&ts, nullptr);
}
