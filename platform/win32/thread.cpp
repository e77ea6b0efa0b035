#include "platform/thread.h"

#include <windows.h>

#include <atomic>
#include <new>

// A thread holds a reference to the module its code lives in until it has left that code, so
// that an unload while it runs leaves the module mapped; its last reference then ends it with
// the thread (FreeLibraryAndExitThread). The library's unload therefore never finds one of
// its threads still inside it, and never has to wait for one under the loader lock.
struct PlatformThread {
    HANDLE handle;
    HANDLE done;  // set when the body has returned: what a join waits for
    HMODULE module;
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

void free_record(PlatformThread* t) {
    if (t->handle != nullptr) CloseHandle(t->handle);
    if (t->done != nullptr) CloseHandle(t->done);
    delete t;
}

void release(PlatformThread* t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) free_record(t);
}

DWORD WINAPI thread_main(void* p) {
    auto* t = static_cast<PlatformThread*>(p);
    HMODULE module = t->module;
    t->body(t, t->arg);
    SetEvent(t->done);
    release(t);
    FreeLibraryAndExitThread(module, 0);
}

}  // namespace

PlatformThread* thread_start(ThreadBody body, void* arg) {
    auto* t = new (std::nothrow) PlatformThread{};
    if (t == nullptr) return nullptr;
    t->body = body;
    t->arg = arg;
    // The platform layer is linked into every module that starts threads: the module of
    // thread_main is the one the body lives in.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&thread_main),
                            &t->module)) {
        delete t;
        return nullptr;
    }
    t->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Started suspended so that the handle is stored before the thread can free the record.
    t->handle = t->done != nullptr ? CreateThread(nullptr, 0, thread_main, t, CREATE_SUSPENDED, nullptr) : nullptr;
    if (t->handle == nullptr) {
        FreeLibrary(t->module);
        free_record(t);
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

bool thread_join(PlatformThread* t, uint32_t timeout_ms) {
    if (t == nullptr) return true;
    // The body's end, not the thread's: a thread leaving the process waits for the loader
    // lock, which an unload holds; what is left of it runs on its own module reference.
    bool ended = WaitForSingleObject(t->done, timeout_ms) == WAIT_OBJECT_0;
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
