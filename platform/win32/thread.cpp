/*
 * Provides threads, auto-reset events and locks on Win32 objects. A thread's record is shared by
 * its starter and the thread itself, and each gives up one reference, the starter through
 * thread_join. Stopping is cooperative: the body has to poll thread_stop_requested.
 */
#include "platform/thread.h"

#include <windows.h>

#include <atomic>

struct PlatformThread {
    HANDLE handle;
    ThreadBody body;
    void* arg;
    std::atomic<bool> stop{false};
    std::atomic<int> refs{2};  // the starter and the thread; the last one frees
};

struct PlatformEvent {
    HANDLE handle;
};

struct PlatformLock {
    CRITICAL_SECTION section;
};

namespace {

void release(PlatformThread* t) {
    // fetch_sub returns the old count, so 1 marks the last holder. The acquire-release order lets
    // it see the other side's writes before deleting.
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        CloseHandle(t->handle);
        delete t;
    }
}

DWORD WINAPI thread_main(void* p) {
    auto* t = static_cast<PlatformThread*>(p);
    t->body(t, t->arg);
    release(t);
    return 0;
}

}  // namespace

PlatformThread* thread_start(ThreadBody body, void* arg) {
    auto* t = new PlatformThread{};
    t->body = body;
    t->arg = arg;
    // Started suspended so that the handle is stored before the thread can free the record.
    t->handle = CreateThread(nullptr, 0, thread_main, t, CREATE_SUSPENDED, nullptr);
    // No thread exists to drop its reference, so the record is deleted directly.
    if (t->handle == nullptr) {
        delete t;
        return nullptr;
    }
    ResumeThread(t->handle);
    return t;
}

void thread_request_stop(PlatformThread* t) {
    if (t != nullptr) t->stop.store(true, std::memory_order_release);
}

bool thread_stop_requested(const PlatformThread* t) {
    return t != nullptr && t->stop.load(std::memory_order_acquire);
}

// Uses up the starter's reference even on a time-out, so t must not be used afterwards; a thread
// still running frees the record when it ends.
bool thread_join(PlatformThread* t, uint32_t timeout_ms) {
    if (t == nullptr) return true;
    bool ended = WaitForSingleObject(t->handle, timeout_ms) == WAIT_OBJECT_0;
    release(t);
    return ended;
}

uint32_t process_id() { return GetCurrentProcessId(); }
uint32_t thread_current_id() { return GetCurrentThreadId(); }

PlatformEvent* event_create() {
    // Auto-reset: a set wakes one waiter, or is kept for the next one; repeated sets before a wait
    // count once.
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (h == nullptr) return nullptr;
    return new PlatformEvent{h};
}

void event_destroy(PlatformEvent* e) {
    if (e == nullptr) return;
    CloseHandle(e->handle);
    delete e;
}

void event_set(PlatformEvent* e) { SetEvent(e->handle); }

bool event_wait(PlatformEvent* e, uint32_t timeout_ms) {
    return WaitForSingleObject(e->handle, timeout_ms) == WAIT_OBJECT_0;
}

PlatformLock* lock_create() {
    auto* l = new PlatformLock{};
    InitializeCriticalSection(&l->section);
    return l;
}

void lock_destroy(PlatformLock* l) {
    if (l == nullptr) return;
    DeleteCriticalSection(&l->section);
    delete l;
}

// The owning thread may enter again, but must leave once for each enter.
void lock_enter(PlatformLock* l) { EnterCriticalSection(&l->section); }
void lock_leave(PlatformLock* l) { LeaveCriticalSection(&l->section); }
