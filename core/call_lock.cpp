#include "core/call_lock.h"

#include <atomic>

#include "platform/thread.h"

namespace {

// Plain storage made on first use: no static destructor may run before a host's last call.
std::atomic<PlatformLock*> g_call_lock{nullptr};

PlatformLock* call_lock() {
    PlatformLock* l = g_call_lock.load(std::memory_order_acquire);
    if (l != nullptr) return l;
    PlatformLock* made = lock_create();
    if (g_call_lock.compare_exchange_strong(l, made, std::memory_order_acq_rel)) return made;
    lock_destroy(made);  // another thread made it first
    return l;
}

}  // namespace

SICallGuard::SICallGuard() : lock_(call_lock()) { lock_enter(lock_); }

SICallGuard::~SICallGuard() { lock_leave(lock_); }

void SIReleaseCallLock() { lock_destroy(g_call_lock.exchange(nullptr, std::memory_order_acq_rel)); }
