#include "platform/clock.h"

#include <windows.h>

#include <ctime>

#include "platform/common/sleep_span.h"
#include "platform/common/wait_os.h"
#include "platform/seams.h"
#include "platform/win32/fine_timer.h"

namespace {

PlatformSeams* virtual_clock() {
    PlatformSeams* s = platform_seams();
    return (s != nullptr && s->clock_virtual.load() != 0) ? s : nullptr;
}

}  // namespace

uint64_t clock_ms64() {
    if (PlatformSeams* s = virtual_clock()) return s->clock_now_ms.load();
    return GetTickCount64();
}

// The 32-bit tick count, wrapping every 49.7 days like GetTickCount.
uint32_t clock_ms() {
    // The cast keeps the low 32 bits, so virtual time wraps at 2^32 milliseconds too.
    if (virtual_clock() != nullptr) return static_cast<uint32_t>(clock_ms64());
    return GetTickCount();
}

// A simulator may run in step with the code that waits for it.
static void run_yield_hook(PlatformSeams* s) {
    if (void (*hook)(void*) = s->clock_yield_hook.load()) hook(s->clock_yield_context.load());
}

void clock_sleep_ms(uint32_t ms) {
    if (PlatformSeams* s = virtual_clock()) {
        s->clock_now_ms.fetch_add(ms);
        run_yield_hook(s);
        Sleep(0);
        return;
    }
    // Sleep may end early: the rest is slept again until ms have passed, measured on the
    // performance counter (the tick count moves in whole system ticks, so a loop on it would
    // stretch a short sleep to a tick). With the finer timer a short sleep is not stretched either.
    FineTimer fine;
    sleep_span_ms(ms, wait_os_now_us, [&fine](uint32_t piece) { fine.sleep_ms(piece); });
}

// Every sleep raises the fine timer while it lasts.
void clock_sleep_fine_ms(uint32_t ms) { clock_sleep_ms(ms); }

void clock_yield() {
    if (PlatformSeams* s = virtual_clock()) {
        s->clock_now_ms.fetch_add(s->clock_yield_step_ms.load());
        run_yield_hook(s);
    }
    Sleep(0);
}

void clock_local_time(LocalTime* out) {
    if (PlatformSeams* s = virtual_clock()) {
        // With an epoch of 0 and a counter of 1234567, the result is 00:20:34.567. No time zone is
        // applied.
        int64_t total = s->clock_epoch_ms.load() + static_cast<int64_t>(s->clock_now_ms.load());
        __time64_t secs = static_cast<__time64_t>(total / 1000);
        tm t{};
        _gmtime64_s(&t, &secs);
        out->year = t.tm_year + 1900;
        out->month = t.tm_mon + 1;
        out->day = t.tm_mday;
        out->hour = t.tm_hour;
        out->minute = t.tm_min;
        out->second = t.tm_sec;
        out->millisecond = static_cast<int>(total % 1000);
        return;
    }
    SYSTEMTIME st{};
    GetLocalTime(&st);
    out->year = st.wYear;
    out->month = st.wMonth;
    out->day = st.wDay;
    out->hour = st.wHour;
    out->minute = st.wMinute;
    out->second = st.wSecond;
    out->millisecond = st.wMilliseconds;
}

uint64_t clock_thread_cpu_ns() {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& f) { return static_cast<uint64_t>(f.dwHighDateTime) << 32 | f.dwLowDateTime; };
    // For example, 10000 ticks give 1000000 ns, one millisecond.
    return (ticks(kernel) + ticks(user)) * 100u;  // 100 ns units
}
