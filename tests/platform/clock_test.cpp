#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "platform/common/sleep_span.h"
#include "platform/common/wait_os.h"
#include "platform/seams_control.h"

namespace {

struct VirtualClock : ::testing::Test {
    void SetUp() override { seams_clock_virtual(true, 1000); }
    void TearDown() override {
        seams_clock_virtual(false);
        // The yield step outlives a test, and one test sets it to 0.
        seams_clock_yield_step(1);
    }
};

TEST_F(VirtualClock, SleepsAndYieldsAdvanceVirtualTime) {
    EXPECT_EQ(clock_ms(), 1000u);
    clock_sleep_ms(20000);
    EXPECT_EQ(clock_ms(), 21000u);
    clock_yield();
    EXPECT_EQ(clock_ms(), 21001u);
    seams_clock_yield_step(0);
    clock_yield();
    EXPECT_EQ(clock_ms(), 21001u);
    seams_clock_advance(5);
    EXPECT_EQ(clock_ms64(), 21006u);
}

TEST_F(VirtualClock, TickCountWrapsAt32Bits) {
    seams_clock_virtual(true, 0xFFFFFFF0ull);
    clock_sleep_ms(0x20);
    // 0xFFFFFFF0 plus 0x20 is 0x100000010; the 32-bit count keeps 0x10.
    EXPECT_EQ(clock_ms(), 0x10u);
    EXPECT_EQ(clock_ms64(), 0x100000010ull);
}

TEST_F(VirtualClock, LocalTimeFollowsTheEpoch) {
    seams_clock_epoch(946684799999LL);  // 1999-12-31 23:59:59.999
    // With virtual time at 0 the local time equals the epoch, so one millisecond more crosses the
    // year.
    seams_clock_virtual(true, 0);
    LocalTime t{};
    clock_local_time(&t);
    EXPECT_EQ(t.year, 1999);
    EXPECT_EQ(t.millisecond, 999);
    clock_sleep_ms(1);
    clock_local_time(&t);
    EXPECT_EQ(t.year, 2000);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(t.hour, 0);
    EXPECT_EQ(t.millisecond, 0);
}

// The sleep loop measured on a microsecond clock: a first sleep that ends early is followed by
// one for the rest, rounded up to whole milliseconds (never a sleep of 0 that would spin); a
// sleep that lasts its time is the only one.
TEST(SleepSpan, SleepsAgainForWhatAnEarlyEndLeft) {
    struct Case {
        uint32_t ms;
        uint64_t early_us;  // the first sleep ends this much early
        std::vector<uint32_t> sleeps;
    };
    const Case cases[] = {
        {5, 0, {5}},
        {5, 600, {5, 1}},         // 0.6 ms left: one more millisecond
        {20, 15600, {20, 16}},    // a coarse tick early
        {1, 1000, {1, 1}},        // ended at once
        {0, 0, {0}},              // gives the processor away once
    };
    for (const Case& c : cases) {
        uint64_t now = 1000000;
        std::vector<uint32_t> sleeps;
        sleep_span_ms(c.ms, [&] { return now; }, [&](uint32_t piece) {
            const uint64_t us = uint64_t{piece} * 1000u;
            now += sleeps.empty() ? us - c.early_us : us;
            sleeps.push_back(piece);
            if (sleeps.size() > 50) now += 1000000;  // a loop that never ends stops here
        });
        EXPECT_EQ(sleeps, c.sleeps) << c.ms << " ms, " << c.early_us << " us early";
    }
}

// A sleep lasts its time on the fine clock (the millisecond clock may move in coarse ticks).
TEST(RealClock, SleepWaits) {
    const uint64_t start = wait_os_now_us();
    clock_sleep_ms(20);
    EXPECT_GE(wait_os_now_us() - start, 20000u);
    LocalTime t{};
    clock_local_time(&t);
    EXPECT_GE(t.year, 2024);
}

}  // namespace
