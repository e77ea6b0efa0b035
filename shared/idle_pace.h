// Pacing of a driver's idle polls. The library asks its slave again at every engine step while
// nothing has come: a read answered "nothing yet", a write the slave did not take. When such a
// poll is followed by another of the same kind with nothing else exchanged between, the second
// would most likely find the same; over a line or a network it costs the caller's thread far
// more than the engine's own wait between steps. Such polls therefore start at most once per
// pace, and the caller's thread sleeps in between. The pace follows what the thread spends from
// one idle poll to the next (a busy machine makes every switch dearer), within bounds that keep
// an answer at most a few milliseconds late.
#pragma once
#include <cstdint>

// Shortest and longest pace (start to start of two idle polls in a row), and the share of a
// core in thousandths that waiting on idle polls may take within those bounds.
constexpr uint32_t kIdlePaceShortestUs = 1000;
constexpr uint32_t kIdlePaceLongestUs = 2500;
constexpr uint32_t kIdlePaceBudgetPermille = 45;

struct IdlePace {
    uint8_t kind;          // kind of the last poll when it found nothing; 0 none
    uint32_t mark;         // the driver's exchange count after it
    uint64_t start_us;     // when it started (platform microseconds)
    uint32_t cost_us;      // processor time from one idle poll to the next, smoothed; 0 none yet
    uint64_t poll_us;      // start of the poll under way: platform clock and
    uint64_t poll_cpu_us;  // the thread's processor time
};

// The pace for idle polls that cost cost_us of processor time each, with the waits between.
uint32_t idle_pace_us(uint32_t cost_us);

// Before a poll of `kind` (not 0): when the last poll was an idle one of the same kind and
// `exchanges` (the driver's count of exchanges started) has not moved since, the platform
// microseconds until which this one waits (the pace since the last one started), else 0. The
// poll counts as started then. A driver on a line waits before the poll's first byte, never
// inside a frame.
uint64_t idle_pace_plan(IdlePace* p, uint8_t kind, uint32_t exchanges);

// idle_pace_plan, then the wait before the poll.
void idle_pace_before(IdlePace* p, uint8_t kind, uint32_t exchanges);

// After the poll: `idle` when it found nothing; `exchanges` the count after it.
void idle_pace_after(IdlePace* p, uint8_t kind, uint32_t exchanges, bool idle);
