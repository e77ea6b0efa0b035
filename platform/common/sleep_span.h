// The arithmetic of a sleep that must last its time on a fine clock: an OS sleep may end early
// (by the system's coarse tick), and the rest is slept again, rounded up to whole milliseconds.
#pragma once
#include <cstdint>

// Sleeps ms milliseconds as now_us() (microseconds) counts them, through sleep_ms(whole ms).
template <class NowUs, class SleepMs>
void sleep_span_ms(uint32_t ms, NowUs now_us, SleepMs sleep_ms) {
    const uint64_t start = now_us();
    const uint64_t want = uint64_t{ms} * 1000u;
    sleep_ms(ms);
    for (uint64_t done = now_us() - start; done < want; done = now_us() - start)
        sleep_ms(static_cast<uint32_t>((want - done + 999u) / 1000u));
}
