// Waiting for something that has not happened yet without burning a core: every poll loop
// that yields between steps goes through here. While nothing progresses the wait backs off
// from a plain yield to sleeps of at most kWaitLongestSleepUs; on progress it drops back at
// once. Where the platform can see the awaited event (input on a port or socket), the loop
// waits on that instead and wakes the moment it comes. Under the virtual clock a wait
// advances virtual time like a yield and never sleeps.
#pragma once
#include <cstdint>

struct IdleWait {
    uint32_t rounds = 0;    // idle rounds in a row
    uint64_t mark_us = 0;   // platform clock when the last sleeping round ended; 0 none since progress
    uint64_t mark_cpu = 0;  // the thread's processor time then, in microseconds
};

// Idle rounds that only yield, and the longest sleep of a later round: with the timer's slack
// a round sleeps at most about a millisecond, so that an answer is never more than that late.
// A loop sleeps once per round: a sleep costs the processor a few tens of microseconds
// whatever its length, so two short ones would cost twice as much as one long one.
constexpr uint32_t kWaitPlainYields = 4;
constexpr uint32_t kWaitFirstSleepUs = 50;
constexpr uint32_t kWaitLongestSleepUs = 700;

// Nothing has happened since the last call: gives the processor away (a yield, later a sleep).
// A round whose steps have been off the processor for at least that sleep since the last one
// (a driver that waited on its line, or paced itself) does not sleep again: one sleep per round.
void wait_idle(IdleWait* w);

// The decision behind it: true when, between the mark and now (platform-clock and processor
// microseconds), the thread was off the processor for at least sleep_us.
bool wait_round_idled(const IdleWait* w, uint64_t now_us, uint64_t cpu_us, uint32_t sleep_us);

// A yield that never sleeps, for a second yield inside a round that waits once already; left
// out (under the real clock) while the round's wait slept.
void wait_yield(IdleWait* w);

// Something happened: the next wait_idle starts again at a plain yield.
inline void wait_progress(IdleWait* w) {
    w->rounds = 0;
    w->mark_us = 0;
}

// What the next wait_idle does under the real clock: 0 a plain yield, else a sleep of that
// many microseconds.
uint32_t wait_next_sleep_us(const IdleWait* w);

// Blocks until the awaited event (1) or until timeout_ms has passed (0); -1 when the handle
// cannot be waited on.
using WaitReadyFn = int (*)(void* user, int timeout_ms);

// One round of a wait whose end the platform can see: blocks on `ready` for up to
// `timeout_ms` (callers pass at most a few milliseconds, so that their own time-outs stay
// exact); under the virtual clock it then also advances virtual time like a yield. True when
// the event came, which resets the back-off.
bool wait_ready(IdleWait* w, WaitReadyFn ready, void* user, int timeout_ms);

// One round of a wait for an event another thread of this process sets when what the caller
// awaits has come: blocks on it for up to timeout_ms (callers pass a few milliseconds, so
// that their own time-outs and error checks stay prompt); under the virtual clock it is a
// yield, which advances virtual time. True when the event was set, which resets the back-off.
struct PlatformEvent;
bool wait_event(IdleWait* w, PlatformEvent* e, uint32_t timeout_ms);

// Microseconds of the platform clock (the virtual milliseconds times 1000 under the virtual
// clock), for waits finer than a millisecond.
uint64_t wait_now_us();

// Gives the processor away until the platform clock reaches due_us: one sleep, none when it
// is due already; under the virtual clock it moves virtual time on to it (whole milliseconds).
void wait_until_us(uint64_t due_us);

// Counts for tests (process-wide, per loaded image): what the waits of this image decided.
struct WaitCounts {
    uint64_t idle = 0;       // wait_idle calls
    uint64_t sleeping = 0;   // of these, rounds past the plain yields (a sleep unless counted in skipped)
    uint64_t ready = 0;      // wait_ready calls
    uint64_t paced = 0;      // wait_until_us calls that waited
    uint64_t skipped = 0;    // sleeping rounds left out because the round had idled already
};
WaitCounts wait_counts();
