#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/trace_viewer.h"
#include "tests/support/trace_capture.h"

namespace {

TEST(TraceViewer, NoViewerMeansNoWindow) {
    EXPECT_EQ(trace_viewer_find(), 0);
    EXPECT_EQ(trace_viewer_send(0, kTraceWinTag, "x", 1), 0);
}

TEST(TraceViewer, LinesArriveWithTagAndLength) {
    char path[256];
    ASSERT_TRUE(trace_viewer_path(path, sizeof path));
    EXPECT_EQ(std::string(path), test_tracewin_path());
    TraceCapture viewer;
    ASSERT_TRUE(viewer.bound());
    TraceViewer w = trace_viewer_find();
    ASSERT_NE(w, 0);
    EXPECT_EQ(trace_viewer_send(w, kTraceWinTag, "line one\n", 9), 1);
    EXPECT_EQ(trace_viewer_send(w, 0x1234, "", 0), 1);
    auto a = viewer.next();
    auto b = viewer.next();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->tag, kTraceWinTag);
    EXPECT_EQ(a->length, 9);
    EXPECT_EQ(a->text, "line one\n");
    EXPECT_EQ(b->tag, 0x1234u);
    EXPECT_EQ(b->length, 0);
    trace_viewer_release(w);
}

TEST(TraceViewer, AViewerThatWentAwayTakesNoMore) {
    TraceViewer w = 0;
    {
        TraceCapture viewer;
        w = trace_viewer_find();
        ASSERT_NE(w, 0);
    }
    EXPECT_EQ(trace_viewer_send(w, kTraceWinTag, "lost", 4), 0);
    trace_viewer_release(w);
}

// A second viewer must not take the socket over: the first would never get another line.
TEST(TraceViewer, ASecondViewerIsRefusedAndTheFirstKeepsItsLines) {
    TraceCapture first;
    ASSERT_TRUE(first.bound());
    EXPECT_EQ(trace_viewer_bind(), 0);
    TraceViewer w = trace_viewer_find();
    ASSERT_NE(w, 0);
    EXPECT_EQ(trace_viewer_send(w, kTraceWinTag, "still here", 10), 1);
    auto line = first.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "still here");
    trace_viewer_release(w);
}

// A socket file left behind by a viewer that ended is taken over.
TEST(TraceViewer, ASocketNobodyHoldsIsTakenOver) {
    intptr_t gone = trace_viewer_bind();
    ASSERT_NE(gone, 0);
    // Closing without unbinding leaves the socket file, as a killed viewer does.
    TraceViewer probe = trace_viewer_find();
    ASSERT_NE(probe, 0);
    trace_viewer_release(probe);
    trace_viewer_release(static_cast<TraceViewer>(gone));  // closes, leaves the file (same handle form)
    intptr_t again = trace_viewer_bind();
    EXPECT_NE(again, 0);
    trace_viewer_unbind(again);
}

// A viewer that stops reading must not make every trace line wait: the first line that finds its
// queue full waits once, the rest are dropped at once until the viewer reads again.
TEST(TraceViewer, AViewerThatStopsReadingHoldsUpOneLineNotEvery) {
    TraceCapture viewer;
    ASSERT_TRUE(viewer.bound());
    TraceViewer w = trace_viewer_find();
    ASSERT_NE(w, 0);
    std::string line(1000, 'x');
    int taken = 0;
    int dropped = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
        if (trace_viewer_send(w, kTraceWinTag, line.data(), static_cast<uint32_t>(line.size())) == 1)
            ++taken;
        else
            ++dropped;
    }
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GT(taken, 0);
    EXPECT_GT(dropped, 10);
    // One wait is a fifth of a second; a wait per dropped line would be minutes.
    EXPECT_LT(spent, std::chrono::seconds(10));
    ASSERT_TRUE(viewer.next());
    EXPECT_EQ(trace_viewer_send(w, kTraceWinTag, "again", 5), 1);
    trace_viewer_release(w);
}

}  // namespace

