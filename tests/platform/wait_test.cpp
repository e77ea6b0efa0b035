#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/seams_control.h"
#include "platform/wait.h"

namespace {

struct WaitOnVirtualClock : ::testing::Test {
    void SetUp() override {
        seams_clock_virtual(true, 1000);
        seams_clock_yield_step(1);
    }
    void TearDown() override { seams_clock_virtual(false); }
};

// The back-off: plain yields first, then sleeps that grow to their top and stay there; one
// sign of progress starts it again at a plain yield.
TEST(WaitBackOff, YieldsThenGrowingSleepsUpToAboutAMillisecond) {
    static_assert(kWaitLongestSleepUs <= 1000);
    IdleWait w{};
    uint32_t last = 0;
    for (uint32_t round = 0; round < 200; ++round) {
        uint32_t us = wait_next_sleep_us(&w);
        if (round < kWaitPlainYields) EXPECT_EQ(us, 0u) << round;
        else EXPECT_GE(us, last) << round;
        EXPECT_LE(us, kWaitLongestSleepUs) << round;
        last = us;
        w.rounds = w.rounds < 64 ? w.rounds + 1 : 64;  // what wait_idle counts
    }
    EXPECT_EQ(last, kWaitLongestSleepUs);
    wait_progress(&w);
    EXPECT_EQ(wait_next_sleep_us(&w), 0u);
}

// Under the virtual clock a wait never sleeps: it moves virtual time on like a yield, and the
// counts say what it would have done under the real clock.
TEST_F(WaitOnVirtualClock, IdleRoundsAdvanceVirtualTimeAndAreCounted) {
    IdleWait w{};
    const WaitCounts before = wait_counts();
    const uint32_t t0 = clock_ms();
    for (int i = 0; i < 100; ++i) wait_idle(&w);
    EXPECT_EQ(clock_ms() - t0, 100u);
    const WaitCounts after = wait_counts();
    EXPECT_EQ(after.idle - before.idle, 100u);
    EXPECT_EQ(after.sleeping - before.sleeping, 100u - kWaitPlainYields);
    // A second yield of a round neither sleeps nor counts as an idle round.
    wait_yield(&w);
    EXPECT_EQ(wait_counts().idle, after.idle);
    EXPECT_EQ(clock_ms() - t0, 101u);
}

int g_ready_result = 0;
int g_ready_calls = 0;
int fake_ready(void*, int) {
    ++g_ready_calls;
    return g_ready_result;
}

// A readiness wait: the event resets the back-off; a handle that cannot be waited on backs
// off like an idle round instead of letting its caller spin.
TEST_F(WaitOnVirtualClock, ReadinessResetsTheBackOffAndAFailedHandleBacksOff) {
    IdleWait w{20};
    g_ready_result = 1;
    EXPECT_TRUE(wait_ready(&w, fake_ready, nullptr, 1));
    EXPECT_EQ(w.rounds, 0u);
    g_ready_result = -1;
    const WaitCounts before = wait_counts();
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(wait_ready(&w, fake_ready, nullptr, 1));
    const WaitCounts after = wait_counts();
    EXPECT_EQ(after.ready - before.ready, 10u);
    EXPECT_EQ(after.idle - before.idle, 10u);
    EXPECT_EQ(after.sleeping - before.sleeping, 10u - kWaitPlainYields);
    EXPECT_EQ(g_ready_calls, 11);
}

// One sleep per round: a round whose steps were off the processor for the whole sleep already
// (a driver waiting on its line) does not sleep again; one that kept the processor does.
TEST(WaitBackOff, ARoundThatWaitedAlreadyDoesNotSleepAgain) {
    struct Case {
        const char* name;
        uint64_t mark_us, mark_cpu;  // the previous sleeping round
        uint64_t now_us, cpu_us;
        bool idled;
    };
    const uint32_t sleep = kWaitLongestSleepUs;
    const Case cases[] = {
        {"no sleeping round since progress", 0, 0, 5000, 10, false},
        {"waited the whole sleep", 1000, 500, 1000 + sleep + 60, 560, true},
        {"waited a little less", 1000, 500, 1000 + sleep + 59, 560, false},
        {"busy all the time", 1000, 500, 1000 + 3 * sleep, 500 + 3 * sleep, false},
        {"clock went back", 1000, 500, 900, 500, false},
    };
    for (const Case& c : cases) {
        IdleWait w{10, c.mark_us, c.mark_cpu};
        EXPECT_EQ(wait_round_idled(&w, c.now_us, c.cpu_us, sleep), c.idled) << c.name;
    }
    // Progress forgets the mark: the next sleeping round sleeps.
    IdleWait w{10, 1000, 500};
    wait_progress(&w);
    EXPECT_FALSE(wait_round_idled(&w, 1000 + 10 * sleep, 500, sleep));
}

// A pause until a due time moves virtual time on to it in whole milliseconds, and one that is
// due already neither waits nor counts.
TEST_F(WaitOnVirtualClock, PauseUntilADueTimeMovesVirtualTimeOnToIt) {
    struct Case {
        uint64_t ahead_us;
        uint64_t moved_ms;
    };
    for (Case c : {Case{0, 0}, Case{1, 1}, Case{1900, 2}, Case{3000, 3}}) {
        const uint64_t now = wait_now_us();
        EXPECT_EQ(now, clock_ms64() * 1000u);
        const uint64_t paced0 = wait_counts().paced;
        wait_until_us(now + c.ahead_us);
        EXPECT_EQ(wait_now_us() - now, c.moved_ms * 1000u) << c.ahead_us;
        EXPECT_EQ(wait_counts().paced - paced0, c.ahead_us > 0 ? 1u : 0u) << c.ahead_us;
    }
    const uint64_t paced0 = wait_counts().paced;
    wait_until_us(wait_now_us() - 1000);
    EXPECT_EQ(wait_counts().paced, paced0);
}

}  // namespace
