// Memory that runs out inside a window procedure: the allocation of one chosen size fails in
// this program (the operator new of the program stands in for the runtime's), and the trace
// viewer's window drops that line instead of letting the exception leave the procedure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/trace_viewer.h"

namespace {
std::atomic<size_t> g_failing_size{0};
}  // namespace

void* operator new(size_t n) {
    if (n != 0 && n == g_failing_size.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

TEST(WinTraceViewer, ALineWithoutMemoryForItIsDroppedAndTheViewerGoesOn) {
    intptr_t viewer = trace_viewer_bind();
    ASSERT_NE(viewer, 0);
    TraceViewer w = trace_viewer_find();
    ASSERT_NE(w, 0);
    static char big[54321];
    g_failing_size.store(sizeof big + 1);  // the text's copy, with its terminator
    EXPECT_EQ(trace_viewer_send(w, kTraceWinTag, big, sizeof big), 0);
    g_failing_size.store(0);
    EXPECT_EQ(trace_viewer_send(w, kTraceWinTag, "next\n", 5), 1);
    char buf[16];
    EXPECT_EQ(trace_viewer_receive(viewer, nullptr, buf, sizeof buf, 2000), 5);
    EXPECT_STREQ(buf, "next\n");
    trace_viewer_unbind(viewer);
}

}  // namespace
