#include "platform/clock.h"

#include <sched.h>
#include <sys/time.h>
#include <time.h>

#include "platform/seams.h"

namespace {

PlatformSeams* virtual_clock() {
    PlatformSeams* s = platform_seams();
    return (s != nullptr && s->clock_virtual.load() != 0) ? s : nullptr;
}

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

uint64_t clock_ms64() {
    if (PlatformSeams* s = virtual_clock()) return s->clock_now_ms.load();
    return monotonic_ms();
}

// Keeps the low 32 bits, so the value wraps after about 49.7 days; unsigned subtraction of two
// readings still gives the right distance across one wrap.
uint32_t clock_ms() { return static_cast<uint32_t>(clock_ms64()); }

static void run_yield_hook(PlatformSeams* s) {
    if (void (*hook)(void*) = s->clock_yield_hook.load()) hook(s->clock_yield_context.load());
}

void clock_sleep_ms(uint32_t ms) {
    if (PlatformSeams* s = virtual_clock()) {
        s->clock_now_ms.fetch_add(ms);
        run_yield_hook(s);
        sched_yield();
        return;
    }
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // An interrupted nanosleep writes the time left back into ts, so the loop sleeps just the
    // rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// The timer here sleeps to the millisecond already.
void clock_sleep_fine_ms(uint32_t ms) { clock_sleep_ms(ms); }

void clock_yield() {
    if (PlatformSeams* s = virtual_clock()) {
        // The step lets a loop that merely yields reach a virtual deadline.
        s->clock_now_ms.fetch_add(s->clock_yield_step_ms.load());
        run_yield_hook(s);
    }
    sched_yield();
}

uint64_t clock_thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void clock_local_time(LocalTime* out) {
    tm t{};
    int ms = 0;
    if (PlatformSeams* s = virtual_clock()) {
        // With an epoch of 1000000 and a counter of 2345 the total is 1002345, giving second 1002
        // and millisecond 345. gmtime_r keeps the result independent of the machine's time zone.
        int64_t total = s->clock_epoch_ms.load() + static_cast<int64_t>(s->clock_now_ms.load());
        time_t secs = static_cast<time_t>(total / 1000);
        ms = static_cast<int>(total % 1000);
        gmtime_r(&secs, &t);
    } else {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        time_t secs = tv.tv_sec;
        ms = static_cast<int>(tv.tv_usec / 1000);
        localtime_r(&secs, &t);
    }
    out->year = t.tm_year + 1900;
    out->month = t.tm_mon + 1;
    out->day = t.tm_mday;
    out->hour = t.tm_hour;
    out->minute = t.tm_min;
    out->second = t.tm_sec;
    out->millisecond = ms;
}
