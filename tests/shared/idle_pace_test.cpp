// Pacing of idle polls on the virtual clock: which poll waits, and how long it waits.
#include <gtest/gtest.h>

#include <vector>

#include "platform/clock.h"
#include "platform/seams_control.h"
#include "platform/wait.h"
#include "shared/idle_pace.h"

namespace {

constexpr uint8_t kRead = 2;
constexpr uint8_t kWrite = 1;

// The pace follows what waiting on idle polls costs the processor, within its bounds.
TEST(IdlePace, PaceFollowsTheCostWithinItsBounds) {
    struct Case {
        uint32_t cost_us;
        uint32_t pace_us;
    };
    const uint32_t at_budget = kIdlePaceShortestUs * kIdlePaceBudgetPermille / 1000u + 10u;
    for (Case c : {Case{0, kIdlePaceShortestUs}, Case{1, kIdlePaceShortestUs},
                   Case{at_budget, at_budget * 1000u / kIdlePaceBudgetPermille}, Case{1000, kIdlePaceLongestUs},
                   Case{0xFFFFFFFFu, kIdlePaceLongestUs}}) {
        EXPECT_EQ(idle_pace_us(c.cost_us), c.pace_us) << c.cost_us;
    }
    static_assert(kIdlePaceShortestUs <= kIdlePaceLongestUs);
}

struct Poll {
    uint8_t kind;    // 0: an exchange of the driver's own (a control, say), not paced
    bool exchanged;  // the driver's exchange count moves (the poll went out)
    bool idle;       // it found nothing
    bool waits;      // expected: it waited for the pace first
};

struct IdlePaceOnVirtualClock : ::testing::Test {
    void SetUp() override {
        seams_clock_virtual(true, 1000);
        seams_clock_yield_step(0);
    }
    void TearDown() override { seams_clock_virtual(false); }

    // Runs the polls one after another: for each, whether it waited and how much virtual time
    // passed before it started.
    void run(const std::vector<Poll>& polls, const char* name) {
        IdlePace pace{};
        uint32_t exchanges = 0;
        for (size_t i = 0; i < polls.size(); ++i) {
            const Poll& p = polls[i];
            if (p.kind == 0) {
                ++exchanges;
                continue;
            }
            const uint64_t paced0 = wait_counts().paced;
            const uint64_t t0 = clock_ms64();
            idle_pace_before(&pace, p.kind, exchanges);
            const bool waited = wait_counts().paced != paced0;
            EXPECT_EQ(waited, p.waits) << name << " poll " << i;
            // Under the virtual clock a pause takes whole milliseconds, at least the pace.
            const uint64_t paused_us = (clock_ms64() - t0) * 1000u;
            if (p.waits) {
                EXPECT_GE(paused_us, idle_pace_us(pace.cost_us)) << name << " poll " << i;
            } else {
                EXPECT_EQ(paused_us, 0u) << name << " poll " << i;
            }
            if (p.exchanged) ++exchanges;
            idle_pace_after(&pace, p.kind, exchanges, p.idle);
        }
    }
};

TEST_F(IdlePaceOnVirtualClock, OnlyAnIdlePollOfTheSameKindRightBehindAnotherWaits) {
    struct Case {
        const char* name;
        std::vector<Poll> polls;
    };
    const std::vector<Case> cases = {
        {"reads that find nothing", {{kRead, true, true, false}, {kRead, true, true, true}, {kRead, true, true, true}}},
        {"writes not taken", {{kWrite, true, true, false}, {kWrite, true, true, true}}},
        {"a read that found bytes", {{kRead, true, false, false}, {kRead, true, true, false}, {kRead, true, true, true}}},
        {"read and write take turns",
         {{kRead, true, true, false}, {kWrite, true, true, false}, {kRead, true, true, false}}},
        {"another exchange between",
         {{kRead, true, true, false}, {0, true, false, false}, {kRead, true, true, false}}},
    };
    for (const Case& c : cases) run(c.polls, c.name);
}

// Once the pace has passed by other means (the engine's own steps) a poll starts at once.
TEST_F(IdlePaceOnVirtualClock, APollDueAlreadyDoesNotWait) {
    IdlePace pace{};
    idle_pace_before(&pace, kRead, 7);
    idle_pace_after(&pace, kRead, 8, true);
    seams_clock_advance(kIdlePaceLongestUs / 1000u + 1u);
    const uint64_t paced0 = wait_counts().paced;
    idle_pace_before(&pace, kRead, 8);
    EXPECT_EQ(wait_counts().paced, paced0);
}

}  // namespace
