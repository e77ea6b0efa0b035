// Control of the platform test seams, for tests only (linked from qorn_test_seams).
#pragma once
#include <cstdint>
#include "platform/seams.h"

PlatformSeams* seams_host();
void seams_clock_virtual(bool on, uint64_t start_ms = 0);
void seams_clock_advance(uint64_t ms);
void seams_clock_yield_step(uint32_t ms);
// Runs hook(context) at every yield and sleep under the virtual clock; null removes it.
void seams_clock_yield_hook(void (*hook)(void*), void* context);
void seams_clock_epoch(int64_t epoch_ms);
// Every wait of the process only yields (on) or gives the processor away (off).
void seams_wait_spin(bool on);
void seams_prompt_answer(int answer);  // 0 removes the installed answer
// The next n starts of the socket layer fail (socket_layer_start).
void seams_socket_start_failures(uint32_t n);
// Every open of a process handle fails with this errno (0: the system's answer); the next n
// polls of a process handle are interrupted.
void seams_process_handle_errno(int error);
void seams_process_poll_interrupts(uint32_t n);
