// Waiting for something that has not happened yet without burning a core: every poll loop
// that yields between steps goes through here. While nothing progresses the wait backs off
// from a plain yield to sleeps of at most about 1 ms; on progress it drops back at once.
// Under the virtual clock a wait advances virtual time like a yield.
#pragma once
#include <cstdint>

struct IdleWait {
    uint32_t rounds;  // idle rounds in a row
};

// Nothing has happened since the last call: gives the processor away.
void wait_idle(IdleWait* w);

// Something happened: the next wait_idle starts again at a plain yield.
inline void wait_progress(IdleWait* w) { w->rounds = 0; }
