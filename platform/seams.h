// Test seams of the platform layer. A host process (the tests) may define the object
// `qorn_platform_seams`; every library of the process then finds the same one at run time,
// so one switch turns the clock virtual, or answers prompts, for QORN and its drivers alike.
// A process that defines none gets the real operating system.
#pragma once
#include <atomic>
#include <cstdint>

struct PlatformSeams {
    uint32_t size;                            // sizeof(PlatformSeams) of the defining process
    std::atomic<uint32_t> clock_virtual;      // 0: real clock, 1: virtual clock
    std::atomic<uint64_t> clock_now_ms;       // virtual milliseconds
    std::atomic<uint32_t> clock_yield_step_ms;// what one yield advances the virtual clock by
    std::atomic<int64_t> clock_epoch_ms;      // local time at virtual 0, ms since 1970 (UTC fields)
    std::atomic<int> prompt_answer;           // 0: no answer installed, else the button pressed
    std::atomic<uint32_t> prompt_count;       // prompts shown so far
    char prompt_last[512];                    // text of the last prompt
    void* device_registry;                    // kernel-device stand-ins registered by simulators
    // Called by every yield and sleep under the virtual clock, so that a simulator can run in
    // step with the code that waits for it; null: none.
    std::atomic<void (*)(void*)> clock_yield_hook;
    std::atomic<void*> clock_yield_context;
    // The 16-bit memory stand-in's selector table: one per process, as the subsystem's is.
    void* mem16_table;
    // 1: every wait only yields and paced polls do not wait, as loops that spin did (for
    // benchmarks that measure what the waits add to an answer's latency); 0: the waits give
    // the processor away.
    std::atomic<uint32_t> wait_spin;
    // The next starts of the system's socket layer that fail, as on a system without one.
    std::atomic<uint32_t> socket_start_failures;
    // POSIX process handles: non-zero, every open of one fails with this errno (as under a
    // filter that refuses the call); the next polls of a handle that are interrupted (EINTR).
    std::atomic<int> process_handle_errno;
    std::atomic<uint32_t> process_poll_interrupts;
};

// The process's seams, or null when it defines none.
PlatformSeams* platform_seams();

// Takes one of the failures a test left in a count of the seams; true when there was one.
inline bool seams_take_failure(std::atomic<uint32_t>& count) {
    for (uint32_t n = count.load(); n > 0;)
        if (count.compare_exchange_weak(n, n - 1)) return true;
    return false;
}
