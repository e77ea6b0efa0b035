// Calls into the library are serialised: every export holds one process-wide lock for the
// whole call, because the request engine works through process-wide current pointers. The
// lock is recursive, so that a hook the library calls may call in again on the same thread.
#pragma once

struct PlatformLock;

// Held for the life of the object; the lock is made on first use. Never throws: a call that
// finds no memory to make the lock runs without it.
class SICallGuard {
public:
    SICallGuard() noexcept;
    ~SICallGuard();
    SICallGuard(const SICallGuard&) = delete;
    SICallGuard& operator=(const SICallGuard&) = delete;

private:
    PlatformLock* lock_;
};

// At unload: the lock goes back to the heap (no call runs then).
void SIReleaseCallLock();
