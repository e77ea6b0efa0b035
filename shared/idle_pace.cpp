#include "shared/idle_pace.h"

#include "platform/clock.h"
#include "platform/wait.h"

namespace {

uint64_t thread_cpu_us() { return clock_thread_cpu_ns() / 1000u; }

}  // namespace

uint32_t idle_pace_us(uint32_t cost_us) {
    const uint64_t us = uint64_t(cost_us) * 1000u / kIdlePaceBudgetPermille;
    if (us < kIdlePaceShortestUs) return kIdlePaceShortestUs;
    return us > kIdlePaceLongestUs ? kIdlePaceLongestUs : static_cast<uint32_t>(us);
}

uint64_t idle_pace_plan(IdlePace* p, uint8_t kind, uint32_t exchanges) {
    const bool in_a_row = kind != 0 && p->kind == kind && p->mark == exchanges;
    const uint64_t cpu = thread_cpu_us();
    if (in_a_row && cpu >= p->poll_cpu_us) {
        // What the thread spent from the last idle poll to this one: that poll, its pause and
        // the rounds between. Smoothed, so that one preempted poll does not stretch the next
        // pause to its longest.
        const uint64_t spent = cpu - p->poll_cpu_us;
        const uint32_t cost = spent < 1000000u ? static_cast<uint32_t>(spent) : 1000000u;
        p->cost_us = p->cost_us == 0 ? cost : (p->cost_us * 3u + cost) / 4u;
    }
    const uint64_t now = wait_now_us();
    const uint64_t due = in_a_row ? p->start_us + idle_pace_us(p->cost_us) : 0;
    p->poll_us = due > now ? due : now;
    p->poll_cpu_us = cpu;
    return due > now ? due : 0;
}

void idle_pace_before(IdlePace* p, uint8_t kind, uint32_t exchanges) {
    const uint64_t due = idle_pace_plan(p, kind, exchanges);
    if (due != 0) wait_until_us(due);
}

void idle_pace_after(IdlePace* p, uint8_t kind, uint32_t exchanges, bool idle) {
    p->kind = idle ? kind : 0;
    p->mark = exchanges;
    p->start_us = p->poll_us;
}
