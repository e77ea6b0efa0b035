// A process held by its identity rather than by its number (POSIX): once it has ended, a new
// process the system gives the same number is never reached through it. Where the kernel has
// no process handles the number is all there is.
#pragma once
#include <cstdint>

struct ProcessRef {
    int pid;
    int fd;  // the process handle; -1 without one
};

// False when no process has that number. Where the system gives no handle (none on this
// kernel, or refused), the number is all the hold has.
bool process_ref_open(int pid, ProcessRef* ref);
// Ends the process at once. False when it has ended already or is not ours to end.
bool process_ref_kill(const ProcessRef* ref);
// True once the process no longer runs (ended, whether or not its parent has collected it).
bool process_ref_ended(const ProcessRef* ref);
void process_ref_close(ProcessRef* ref);
