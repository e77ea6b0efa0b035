// Threads with a cooperative stop and a bounded join, auto-reset events with timed waits,
// recursive locks, and the process and thread ids for log entries.
#pragma once
#include <cstdint>

struct PlatformThread;
struct PlatformEvent;
struct PlatformLock;

// The thread body gets its argument and its own thread, for thread_stop_requested().
using ThreadBody = void (*)(PlatformThread* self, void* arg);

// Null when the thread could not be started.
PlatformThread* thread_start(ThreadBody body, void* arg);
void thread_request_stop(PlatformThread* t);
bool thread_stop_requested(const PlatformThread* t);
// Waits up to timeout_ms for the thread to end. True: it ended and the handle is freed. False:
// it is still running; the handle is detached and freed by the thread when it ends.
// Either way the handle must not be used again.
bool thread_join(PlatformThread* t, uint32_t timeout_ms);

uint32_t process_id();
uint32_t thread_current_id();

// Auto-reset event: a wait that succeeds resets it.
PlatformEvent* event_create();
void event_destroy(PlatformEvent* e);
void event_set(PlatformEvent* e);
// True when the event was set within timeout_ms.
bool event_wait(PlatformEvent* e, uint32_t timeout_ms);

// Recursive lock: the owning thread may enter again.
PlatformLock* lock_create();
void lock_destroy(PlatformLock* l);
void lock_enter(PlatformLock* l);
void lock_leave(PlatformLock* l);

// Holds a lock for a scope; a null lock is not taken.
struct LockGuard {
    explicit LockGuard(PlatformLock* l) : lock(l) { if (lock != nullptr) lock_enter(lock); }
    ~LockGuard() { if (lock != nullptr) lock_leave(lock); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    PlatformLock* lock;
};
