#include <gtest/gtest.h>

#include <string>

#include "core/debug_trace.h"
#include "platform/dynlib.h"
#include "tests/support/trace_capture.h"

namespace {

TEST(DovelForward, TraceLinesGoToTheNetworkDriverOnceItLoads) {
    TraceCapture viewer;
    EXPECT_EQ(SIDebugPrintf("hello %s %d\n", "dovel", 5), 14);
    ASSERT_NE(g_si_vci_module, nullptr);
    auto* last = static_cast<char*>(dynlib_symbol(g_si_vci_module, "fake_dovel_last"));
    auto* inits = static_cast<int*>(dynlib_symbol(g_si_vci_module, "fake_dovel_inits"));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string(last), "hello dovel 5\n");
    SIDebugPrintf("again\n");
    EXPECT_EQ(*inits, 1);  // initialised at the first line only
    EXPECT_NE(SIGetDovelPrompt(), nullptr);
    EXPECT_TRUE(viewer.drain().empty());

    // After the driver libraries are freed, lines go to the viewer and the library is not
    // looked up again.
    SIClearDovelHooks();
    EXPECT_EQ(SIGetDovelPrintf(), nullptr);
    EXPECT_EQ(SIGetDovelPrompt(), nullptr);
}

}  // namespace
