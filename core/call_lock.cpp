#include "core/call_lock.h"

#include <atomic>

#include "platform/thread.h"

namespace {

// Plain storage made on first use: no static destructor may run before a host's last call.
std::atomic<PlatformLock*> g_call_lock{nullptr};

// The lock, made at the first call; null when there is no memory for it. The guard stands
// before each export's own catch, so nothing may leave here: without the lock that one call
// runs unserialised, and the next call tries again.
PlatformLock* call_lock() noexcept {
    PlatformLock* l = g_call_lock.load(std::memory_order_acquire);
    if (l != nullptr) return l;
    PlatformLock* made = nullptr;
    try {
        made = lock_create();
    } catch (...) {
        return nullptr;
    }
    if (made == nullptr) return nullptr;
    if (g_call_lock.compare_exchange_strong(l, made, std::memory_order_acq_rel)) return made;
    lock_destroy(made);  // another thread made it first
    return l;
}

}  // namespace

SICallGuard::SICallGuard() noexcept : lock_(call_lock()) {
    if (lock_ != nullptr) lock_enter(lock_);
}

SICallGuard::~SICallGuard() {
    if (lock_ != nullptr) lock_leave(lock_);
}

void SIReleaseCallLock() { lock_destroy(g_call_lock.exchange(nullptr, std::memory_order_acq_rel)); }
