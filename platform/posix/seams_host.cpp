// The seams object of a test process; its symbol is exported from the test executable.
#include "platform/seams_control.h"

extern "C" __attribute__((visibility("default"))) PlatformSeams qorn_platform_seams;
PlatformSeams qorn_platform_seams = {sizeof(PlatformSeams), {0}, {0}, {1}, {0}, {0}, {0}, {0}, nullptr, {nullptr},
                                     {nullptr}, nullptr, {0}, {0}, {0}, {0}};

PlatformSeams* seams_host() { return &qorn_platform_seams; }

void seams_clock_virtual(bool on, uint64_t start_ms) {
    // The time is stored before the switch, so a reader that sees the virtual clock turned on
    // finds its start value in place.
    qorn_platform_seams.clock_now_ms.store(start_ms);
    qorn_platform_seams.clock_virtual.store(on ? 1 : 0);
}

void seams_clock_advance(uint64_t ms) { qorn_platform_seams.clock_now_ms.fetch_add(ms); }

void seams_clock_yield_step(uint32_t ms) { qorn_platform_seams.clock_yield_step_ms.store(ms); }

void seams_clock_epoch(int64_t epoch_ms) { qorn_platform_seams.clock_epoch_ms.store(epoch_ms); }

void seams_wait_spin(bool on) { qorn_platform_seams.wait_spin.store(on ? 1 : 0); }

void seams_prompt_answer(int answer) { qorn_platform_seams.prompt_answer.store(answer); }

void seams_socket_start_failures(uint32_t n) { qorn_platform_seams.socket_start_failures.store(n); }

void seams_process_handle_errno(int error) { qorn_platform_seams.process_handle_errno.store(error); }

void seams_process_poll_interrupts(uint32_t n) { qorn_platform_seams.process_poll_interrupts.store(n); }

void seams_clock_yield_hook(void (*hook)(void*), void* context) {
    // The hook is null while the context changes, so a reader that sees the new hook also finds
    // its context.
    qorn_platform_seams.clock_yield_hook.store(nullptr);
    qorn_platform_seams.clock_yield_context.store(context);
    qorn_platform_seams.clock_yield_hook.store(hook);
}
