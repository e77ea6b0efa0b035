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

}  // namespace
