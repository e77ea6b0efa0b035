#include "platform/wait.h"

#include <atomic>

#include "platform/clock.h"
#include "platform/common/wait_os.h"
#include "platform/seams.h"
#include "platform/thread.h"

namespace {

constexpr uint32_t kMaxRounds = 64;  // the count stops here; the sleep has long reached its top

std::atomic<uint64_t> g_idle{0};
std::atomic<uint64_t> g_sleeping{0};
std::atomic<uint64_t> g_ready{0};
std::atomic<uint64_t> g_paced{0};
std::atomic<uint64_t> g_skipped{0};

bool virtual_clock_on() {
    PlatformSeams* s = platform_seams();
    return s != nullptr && s->clock_virtual.load() != 0;
}

bool waits_spin() {
    PlatformSeams* s = platform_seams();
    return s != nullptr && s->wait_spin.load(std::memory_order_relaxed) != 0;
}

}  // namespace

uint32_t wait_next_sleep_us(const IdleWait* w) {
    if (w->rounds < kWaitPlainYields) return 0;
    uint32_t doublings = w->rounds - kWaitPlainYields;
    uint32_t us = kWaitFirstSleepUs << (doublings < 8 ? doublings : 8);
    return us < kWaitLongestSleepUs ? us : kWaitLongestSleepUs;
}

bool wait_round_idled(const IdleWait* w, uint64_t now_us, uint64_t cpu_us, uint32_t sleep_us) {
    if (w->mark_us == 0 || now_us < w->mark_us || cpu_us < w->mark_cpu) return false;
    const uint64_t wall = now_us - w->mark_us;
    const uint64_t busy = cpu_us - w->mark_cpu;
    return wall > busy && wall - busy >= sleep_us;
}

void wait_idle(IdleWait* w) {
    const uint32_t us = wait_next_sleep_us(w);
    if (w->rounds < kMaxRounds) w->rounds++;
    g_idle.fetch_add(1, std::memory_order_relaxed);
    if (us != 0) g_sleeping.fetch_add(1, std::memory_order_relaxed);
    if (us == 0 || virtual_clock_on() || waits_spin()) {
        clock_yield();
        return;
    }
    // The processor time is read once a round: the sleep itself costs little of it.
    const uint64_t cpu = clock_thread_cpu_ns() / 1000u;
    if (wait_round_idled(w, wait_os_now_us(), cpu, us)) {
        g_skipped.fetch_add(1, std::memory_order_relaxed);
    } else {
        wait_os_sleep_us(us);
    }
    w->mark_us = wait_os_now_us();
    w->mark_cpu = cpu;
}

uint64_t wait_now_us() {
    if (virtual_clock_on()) return clock_ms64() * 1000u;
    return wait_os_now_us();
}

void wait_until_us(uint64_t due_us) {
    const uint64_t now = wait_now_us();
    if (now >= due_us || waits_spin()) return;
    g_paced.fetch_add(1, std::memory_order_relaxed);
    if (virtual_clock_on()) {
        clock_sleep_ms(static_cast<uint32_t>((due_us - now + 999u) / 1000u));
        return;
    }
    // Callers pace by a few milliseconds; a due time far off is a mistake, not a reason to hang.
    const uint64_t us = due_us - now;
    wait_os_sleep_us(static_cast<uint32_t>(us < 1000000u ? us : 1000000u));
}

void wait_yield(IdleWait* w) {
    // A round that slept has given the processor away already; a yield on top of it would
    // only cost a switch on a busy machine.
    if (w->rounds > kWaitPlainYields && !virtual_clock_on()) return;
    clock_yield();
}

bool wait_ready(IdleWait* w, WaitReadyFn ready, void* user, int timeout_ms) {
    g_ready.fetch_add(1, std::memory_order_relaxed);
    if (waits_spin()) {
        const bool came = ready(user, 0) > 0;
        if (came) wait_progress(w);
        clock_yield();
        return came;
    }
    const uint64_t t0 = wait_os_now_us();
    const int r = ready(user, timeout_ms);
    if (r > 0) {
        wait_progress(w);
        if (virtual_clock_on()) clock_yield();
        return true;
    }
    // A handle that failed, or that reports neither readiness nor a wait (hung up), must not
    // make the caller spin: then this round backs off like an idle one.
    if (r < 0 || (timeout_ms > 0 && wait_os_now_us() - t0 < static_cast<uint64_t>(timeout_ms) * 500u)) {
        wait_idle(w);
        return false;
    }
    if (w->rounds < kMaxRounds) w->rounds++;
    if (virtual_clock_on()) clock_yield();
    return false;
}

bool wait_event(IdleWait* w, PlatformEvent* e, uint32_t timeout_ms) {
    g_ready.fetch_add(1, std::memory_order_relaxed);
    // The caller looks for what it awaits before each round; an event left set by this only
    // ends a later round early.
    if (virtual_clock_on() || waits_spin()) {
        clock_yield();
        return false;
    }
    const bool set = event_wait(e, timeout_ms);
    if (set) wait_progress(w);
    else if (w->rounds < kMaxRounds) w->rounds++;
    return set;
}

WaitCounts wait_counts() {
    return WaitCounts{g_idle.load(std::memory_order_relaxed), g_sleeping.load(std::memory_order_relaxed),
                      g_ready.load(std::memory_order_relaxed), g_paced.load(std::memory_order_relaxed),
                      g_skipped.load(std::memory_order_relaxed)};
}
