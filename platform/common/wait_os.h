// What the platform wait needs of each OS: a microsecond clock and a short sleep.
#pragma once
#include <cstdint>

uint64_t wait_os_now_us();
void wait_os_sleep_us(uint32_t us);
