/*
 * Builds stoppable threads, self-resetting events and recursive locks on pthreads. Stopping is
 * cooperative: thread_request_stop sets a flag that the body has to poll, and thread_join then
 * waits for a limited time. The thread object is shared by the starter and the running thread
 * through a count of two, so it outlives whichever side finishes first.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

struct PlatformThread {
    pthread_t handle;
    ThreadBody body;
    void* arg;
    std::atomic<bool> stop{false};
    std::atomic<int> refs{2};  // the starter and the thread; the last one frees
};

// The flag is read and changed only under the mutex, so a set that comes before the wait is not
// lost.
struct PlatformEvent {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool set;
};

struct PlatformLock {
    pthread_mutex_t mutex;
};

namespace {

// The acquire-release order makes the other side's last writes visible before the delete.
void release(PlatformThread* t) {
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete t;
}

void* thread_main(void* p) {
    auto* t = static_cast<PlatformThread*>(p);
    t->body(t, t->arg);
    release(t);
    return nullptr;
}

// Carries the nanoseconds over, because a timespec must keep them below one second: 10.7 s plus
// 1500 ms first gives 11 s and 1200000000 ns, then 12.2 s.
timespec deadline_after(clockid_t clock, uint32_t ms) {
    timespec ts{};
    clock_gettime(clock, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

PlatformThread* thread_start(ThreadBody body, void* arg) {
    auto* t = new PlatformThread{};
    t->body = body;
    t->arg = arg;
    // No thread exists on failure, so the object is deleted directly although its count is still
    // two.
    if (pthread_create(&t->handle, nullptr, thread_main, t) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

void thread_request_stop(PlatformThread* t) {
    if (t != nullptr) t->stop.store(true, std::memory_order_release);
}

bool thread_stop_requested(const PlatformThread* t) {
    return t != nullptr && t->stop.load(std::memory_order_acquire);
}

// The caller's pointer is finished after either result. False means that the thread still runs,
// detached, and may go on using its arg, which must therefore stay valid.
bool thread_join(PlatformThread* t, uint32_t timeout_ms) {
    if (t == nullptr) return true;
    timespec ts = deadline_after(CLOCK_REALTIME, timeout_ms);  // the join waits on the wall clock
    if (pthread_timedjoin_np(t->handle, nullptr, &ts) == 0) {
        delete t;  // the thread has released its share already
        return true;
    }
    // Detaching comes first, because release may free the object that holds the handle.
    pthread_detach(t->handle);
    release(t);
    return false;
}

uint32_t process_id() { return static_cast<uint32_t>(getpid()); }

uint32_t thread_current_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

PlatformEvent* event_create() {
    auto* e = new PlatformEvent{};
    pthread_mutex_init(&e->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock event_wait builds its deadline from, or the timeout would be measured
    // against the wrong time.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&e->cond, &attr);
    pthread_condattr_destroy(&attr);
    e->set = false;
    return e;
}

void event_destroy(PlatformEvent* e) {
    if (e == nullptr) return;
    pthread_cond_destroy(&e->cond);
    pthread_mutex_destroy(&e->mutex);
    delete e;
}

void event_set(PlatformEvent* e) {
    pthread_mutex_lock(&e->mutex);
    // Setting twice before a wait still satisfies only one wait.
    e->set = true;
    pthread_cond_signal(&e->cond);
    pthread_mutex_unlock(&e->mutex);
}

bool event_wait(PlatformEvent* e, uint32_t timeout_ms) {
    timespec ts = deadline_after(CLOCK_MONOTONIC, timeout_ms);
    pthread_mutex_lock(&e->mutex);
    // The loop absorbs spurious wake-ups. The flag is then cleared under the same lock, so one set
    // releases one waiter.
    int rc = 0;
    while (!e->set && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&e->cond, &e->mutex, &ts);
    bool was_set = e->set;
    e->set = false;
    pthread_mutex_unlock(&e->mutex);
    return was_set;
}

PlatformLock* lock_create() {
    auto* l = new PlatformLock{};
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The owning thread may enter again without deadlock, and must leave as many times as it
    // entered.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&l->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return l;
}

void lock_destroy(PlatformLock* l) {
    if (l == nullptr) return;
    pthread_mutex_destroy(&l->mutex);
    delete l;
}

void lock_enter(PlatformLock* l) { pthread_mutex_lock(&l->mutex); }

void lock_leave(PlatformLock* l) { pthread_mutex_unlock(&l->mutex); }
