// The library's idle polls over the line, paced, on the virtual clock: counted, never timed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "drivers/brekd/sio_pace.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "shared/idle_pace.h"
#include "platform/seams_control.h"
#include "tests/brekd/sim_fixture.h"

namespace {

// A slave whose reads find bytes and whose writes are taken only when the test says so.
std::atomic<bool> g_has_bytes{false};
std::atomic<bool> g_takes{false};
int take(void*, const uint8_t*, size_t) { return g_takes.load() ? 1 : 0; }
size_t give(void*, size_t wanted, uint8_t* out, size_t cap) {
    if (!g_has_bytes.load()) return 0;
    size_t n = wanted < cap ? wanted : cap;
    std::memset(out, 0x3C, n);
    return n;
}

class Pace : public ::testing::Test {
protected:
    void SetUp() override {
        BrekdSimConfig config;
        config.backend = &backend;
        port.start(config);
        if (HasFatalFailure()) return;
        // Virtual time moves on only where a poll waits for its pace.
        seams_clock_virtual(true, 1000);
        seams_clock_yield_step(0);
    }
    void TearDown() override { port.stop(); }

    // 'r' / 'w': a read or write of the library through the pacing, 'R' / 'W': the same when
    // the slave has bytes / takes them, 'c': a control exchange of the driver's own.
    int step(char op) {
        uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        uint8_t want = sizeof buf;
        g_has_bytes = op == 'R';
        g_takes = op == 'W';
        switch (op) {
            case 'r': case 'R': return SioPacedDialog(port.ctx, kSioRead, &want, 1, buf, sizeof buf, nullptr);
            case 'w': case 'W': return SioPacedDialog(port.ctx, kSioWrite, buf, sizeof buf, nullptr, 0, nullptr);
            default: return SioDialog(port.ctx, kSioVersion, 0, nullptr, 0, buf, 2);
        }
    }

    BrekdSimBackend backend{nullptr, take, give, nullptr, nullptr, nullptr};
    SimPort port;
};

// Every poll still goes to the slave; only an idle one right behind an idle one of its kind
// waits, and then at least the shortest pace after the other started.
TEST_F(Pace, OnlyIdlePollsInARowWaitAndNoneIsLeftOut) {
    struct Case {
        const char* ops;
        const char* waits;  // '+' where the poll waits for the pace
    };
    const Case cases[] = {
        {"rrrr", "-+++"}, {"wwww", "-+++"}, {"rRrr", "-+-+"}, {"rwrw", "----"},
        {"rcrr", "---+"}, {"wWww", "-+-+"}, {"Rrrw", "--+-"},
    };
    for (const Case& c : cases) {
        const int frames0 = port.stats().frames.load();
        for (size_t i = 0; c.ops[i] != '\0'; ++i) {
            const uint64_t paced0 = wait_counts().paced;
            const uint64_t t0 = clock_ms64();
            const char op = c.ops[i];
            const int expected = (op == 'R' || op == 'W' || op == 'c') ? kSioOk : kSioEmpty;
            EXPECT_EQ(step(op), expected) << c.ops << " at " << i;
            const bool waited = wait_counts().paced != paced0;
            EXPECT_EQ(waited, c.waits[i] == '+') << c.ops << " at " << i;
            const uint64_t paused_us = (clock_ms64() - t0) * 1000u;
            if (waited) {
                EXPECT_GE(paused_us, kIdlePaceShortestUs) << c.ops << " at " << i;
            } else {
                EXPECT_EQ(paused_us, 0u) << c.ops << " at " << i;
            }
        }
        EXPECT_EQ(port.stats().frames.load() - frames0, static_cast<int>(std::strlen(c.ops))) << c.ops;
        step('c');  // the next case starts afresh
    }
}

// A slave that answers "nothing yet" for a virtual second gets at most one idle read per
// shortest pace, and the bytes it then has are taken by the next read.
TEST_F(Pace, ASilentSecondCostsAtMostOneReadPerPace) {
    const int frames0 = port.stats().frames.load();
    const uint64_t t0 = clock_ms64();
    int reads = 0;
    while (clock_ms64() - t0 < 1000) {
        ASSERT_EQ(step('r'), kSioEmpty);
        ++reads;
    }
    // A pause under the virtual clock takes whole milliseconds.
    constexpr int kShortestMs = (kIdlePaceShortestUs + 999) / 1000;
    constexpr int kLongestMs = (kIdlePaceLongestUs + 999) / 1000;
    EXPECT_LE(reads, 1000 / kShortestMs + 1);
    EXPECT_GE(reads, 1000 / kLongestMs);
    EXPECT_EQ(step('R'), kSioOk);
    EXPECT_EQ(port.stats().frames.load() - frames0, reads + 1);
}

// A paced poll pauses before its first byte: nothing of the frame is on the line during the
// pause, so that a slave never sees silence inside a frame.
TEST_F(Pace, ThePauseFallsBeforeTheFrame) {
    using namespace std::chrono_literals;
    ASSERT_EQ(step('r'), kSioEmpty);
    BrekdSimStats& stats = port.stats();
    // The echo of that reply may still be on its way to the slave.
    for (uint64_t before = ~0ull; before != stats.line_bytes_in.load();) {
        before = stats.line_bytes_in.load();
        std::this_thread::sleep_for(20ms);
    }
    struct Probe {
        BrekdSimStats* stats;
        std::thread::id caller;
        uint64_t paced0;
        uint64_t in0;
        int seen;
    };
    Probe probe{&stats, std::this_thread::get_id(), wait_counts().paced, stats.line_bytes_in.load(), -1};
    seams_clock_yield_hook(
        [](void* context) {
            auto* p = static_cast<Probe*>(context);
            if (p->seen >= 0 || std::this_thread::get_id() != p->caller || wait_counts().paced == p->paced0) return;
            // In the pause: what the slave has of this poll once any bytes in flight are in.
            for (int i = 0; i < 500 && p->stats->line_bytes_in.load() < p->in0 + 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            p->seen = static_cast<int>(p->stats->line_bytes_in.load() - p->in0);
        },
        &probe);
    EXPECT_EQ(step('r'), kSioEmpty);
    seams_clock_yield_hook(nullptr, nullptr);
    EXPECT_EQ(probe.seen, 0);
}

// Paced idle polls on the real clock against a slave that drops a request frame after 1 ms of
// silence inside it: none is dropped, so none needs a resynchronisation. A loaded machine can
// keep the driver's thread off the processor for a millisecond inside a frame now and then,
// while a pause inside the frame drops every paced one: one clean round in three is asked.
TEST(PaceOnTheLine, PausesNeverSplitAFrame) {
    seams_clock_virtual(false);
    BrekdSimBackend backend{nullptr, take, give, nullptr, nullptr, nullptr};
    BrekdSimConfig config;
    config.backend = &backend;
    SimPort port;
    port.start(config);
    if (::testing::Test::HasFatalFailure()) return;
    port.knobs().frame_timeout_ms = 1;
    g_has_bytes = false;
    g_takes = false;
    constexpr int kPolls = 200;
    uint8_t buf[8] = {};
    uint8_t want = sizeof buf;
    bool clean = false;
    std::string rounds;
    for (int round = 0; round < 3 && !clean; ++round) {
        const int dropped0 = port.stats().dropped_frames.load();
        const uint32_t resyncs0 = SioLinkCountersGet()->resyncs;
        const uint64_t paced0 = wait_counts().paced;
        int polls = 0;
        for (; polls < kPolls; ++polls) {
            ASSERT_EQ(SioPacedDialog(port.ctx, kSioRead, &want, 1, buf, sizeof buf, nullptr), kSioEmpty) << polls;
            if (port.stats().dropped_frames.load() != dropped0) break;  // each drop costs a resynchronisation
        }
        const int dropped = port.stats().dropped_frames.load() - dropped0;
        const uint32_t resyncs = SioLinkCountersGet()->resyncs - resyncs0;
        const uint64_t paced = wait_counts().paced - paced0;
        clean = polls == kPolls && dropped == 0 && resyncs == 0 && paced >= uint64_t{kPolls / 2};
        rounds += "round " + std::to_string(round) + ": " + std::to_string(polls) + " polls, " +
                  std::to_string(paced) + " paced, " + std::to_string(dropped) + " dropped, " +
                  std::to_string(resyncs) + " resyncs\n";
    }
    EXPECT_TRUE(clean) << rounds;
    port.stop();
}

}  // namespace
