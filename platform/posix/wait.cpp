/*
 * Slows a polling loop down step by step: early rounds only yield, later ones sleep longer, with
 * the round count kept in the caller's IdleWait.
 */
#include "platform/wait.h"

#include <sched.h>
#include <time.h>

#include "platform/clock.h"
#include "platform/seams.h"

namespace {

constexpr uint32_t kPlainYields = 4;      // rounds that only yield
constexpr long kFirstSleepUs = 50;        // then sleeps double from here
constexpr long kLongestSleepUs = 1000;    // up to this

bool virtual_clock_on() {
    PlatformSeams* s = platform_seams();
    return s != nullptr && s->clock_virtual.load() != 0;
}

}  // namespace

void wait_idle(IdleWait* w) {
    uint32_t round = w->rounds;
    // Stops at 64, so the count cannot wrap round to the yielding rounds.
    if (w->rounds < 64) w->rounds++;
    if (round < kPlainYields || virtual_clock_on()) {
        clock_yield();
        return;
    }
    // Round 4 sleeps 50 us, round 5 100 and round 8 800; from round 9 on the shift gives 1600, cut
    // to 1000.
    long us = kFirstSleepUs << (round - kPlainYields < 5 ? round - kPlainYields : 5);
    if (us > kLongestSleepUs) us = kLongestSleepUs;
    timespec ts{0, us * 1000L};
    nanosleep(&ts, nullptr);
}
