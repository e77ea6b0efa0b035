// Millisecond clock, sleeping and local time. Under the virtual clock seam, sleeps and yields
// advance virtual time instead of waiting, so time-outs of seconds run in milliseconds.
#pragma once
#include <cstdint>

// Milliseconds since an arbitrary start; wraps like a 32-bit tick count.
uint32_t clock_ms();
// Milliseconds as a 64-bit count that does not wrap.
uint64_t clock_ms64();
void clock_sleep_ms(uint32_t ms);
// A sleep with the system timer at 1-ms resolution while it lasts (where the system's default
// tick is coarser), for short sleeps in polling loops.
void clock_sleep_fine_ms(uint32_t ms);
// Gives up the processor once (a sleep of zero).
void clock_yield();
// Processor time the calling thread has used, in nanoseconds (always the real clock).
uint64_t clock_thread_cpu_ns();

struct LocalTime {
    int year;         // e.g. 2026
    int month;        // 1..12
    int day;          // 1..31
    int hour;
    int minute;
    int second;
    int millisecond;
};
void clock_local_time(LocalTime* out);
