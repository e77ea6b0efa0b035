// The library's own trace lines look for the viewer once per process, unlike TraceWinPrintf.
#include <gtest/gtest.h>

#include "core/debug_trace.h"
#include "core/output_hooks.h"
#include "tests/support/trace_capture.h"

namespace {

TEST(DebugTrace, LooksForTheViewerOnceAndKeepsAMissingOne) {
    // No network driver library beside this program, so lines go to the viewer.
    EXPECT_EQ(SIGetDovelPrintf(), nullptr);
    EXPECT_EQ(SIDebugPrintf("first %d\n", 1), 0);
    TraceCapture viewer;
    EXPECT_EQ(SIDebugPrintf("second %d\n", 2), 0);
    TraceWinPrintf("third\n");
    EXPECT_EQ(viewer.drain(), (std::vector<std::string>{"third\n"}));
}

}  // namespace
