// The lock that serialises the exports, when there is no memory to make it at the first call:
// the call answers as it would with the lock, and the lock is made at a later call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>

#include "core/call_lock.h"
#include "qorn/qorn.h"
#include "qorn/qorn_legacy.h"

namespace {
// Armed: the next allocation of this thread through new fails.
thread_local bool t_fail_next_new = false;

void* allocate(std::size_t n) noexcept {
    if (t_fail_next_new) {
        t_fail_next_new = false;
        return nullptr;
    }
    return std::malloc(n != 0 ? n : 1);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(CallLock, AnExportWithoutMemoryForTheLockAnswersAsWithIt) {
    struct Case {
        const char* name;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"SIInitialise",
         [] {
             uint32_t index = 9;
             return SIInitialise(&index, 1, "/nonexistent/qorn-call-lock.cdb", "COM1");
         }},
        {"SISignal",
         [] {
             uint8_t buf[8];
             uint16_t len = sizeof buf;
             return SISignal(0, 1, "MOTOR", "RPM", buf, &len, nullptr, 0);
         }},
        {"SIService", [] { return SIService(0, 1, 30); }},
        {"CdbCards", [] { return int{CdbCards()}; }},
        {"ks_com_restart", [] { return ks_com_restart(0, 1); }},
        {"SIGetDebugLevel", [] { return SIGetDebugLevel(); }},
    };
    for (const Case& c : cases) {
        const int answer = c.call();  // with the lock
        SIReleaseCallLock();          // as before the first call
        t_fail_next_new = true;
        int rc = 0;
        EXPECT_NO_THROW(rc = c.call()) << c.name;
        EXPECT_FALSE(t_fail_next_new) << c.name << ": the lock was made at that call";
        t_fail_next_new = false;
        EXPECT_EQ(rc, answer) << c.name;
    }
    // The next call makes the lock; once it is there, no call allocates for it again.
    SIReleaseCallLock();
    t_fail_next_new = true;
    const int level = SIGetDebugLevel();
    EXPECT_FALSE(t_fail_next_new);
    EXPECT_EQ(SIGetDebugLevel(), level);
    t_fail_next_new = true;
    EXPECT_EQ(SIGetDebugLevel(), level);
    EXPECT_TRUE(t_fail_next_new) << "the lock was kept";
    t_fail_next_new = false;
}

}  // namespace
