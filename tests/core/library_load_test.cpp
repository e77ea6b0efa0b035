// QORN loaded by file name, as a diagnosis program loads it.
#include <gtest/gtest.h>

#include <string>

#include "platform/dynlib.h"
#include "qorn/qorn.h"
#include "tests/support/trace_capture.h"

namespace {

TEST(LibraryLoad, AttachAndDetachTraceAndHooksWork) {
    // The capture has to exist before the load: the attach line is sent while the library is being
    // loaded, and without a viewer it would be dropped.
    TraceCapture viewer;
    DynLib qorn = dynlib_load_path(bin_path("QORN.so").c_str());
    ASSERT_NE(qorn, nullptr) << dynlib_last_error();
    EXPECT_TRUE(viewer.wait_for("QORN.DLL: DllMain attach\n"));

    auto set_level = reinterpret_cast<int (*)(int)>(dynlib_symbol(qorn, "SISetDebugLevel"));
    auto get_level = reinterpret_cast<int (*)()>(dynlib_symbol(qorn, "SIGetDebugLevel"));
    auto set_error = reinterpret_cast<SIErrorOutputFn (*)(SIErrorOutputFn)>(dynlib_symbol(qorn, "SISetErrorOutputFn"));
    auto soft_text = reinterpret_cast<const char* (*)(const SlaveSoftError*)>(dynlib_symbol(qorn, "SISlaveSoftErrorText"));
    ASSERT_TRUE(set_level && get_level && set_error && soft_text);
    EXPECT_EQ(get_level(), 0);
    EXPECT_EQ(set_level(5), 5);
    EXPECT_EQ(get_level(), 5);
    // The setter returns the hook it has just stored, not the previous one, so passing null gives
    // null back.
    EXPECT_EQ(set_error(nullptr), nullptr);
    SlaveSoftError e{16, 0, 0};
    EXPECT_STREQ(soft_text(&e), "Divide-by-zero");
    // Internal routines are not exported.
    EXPECT_EQ(dynlib_symbol(qorn, "SIErrorText"), nullptr);
    EXPECT_EQ(dynlib_symbol(qorn, "TraceWinPrintf"), nullptr);

    EXPECT_EQ(dynlib_release(qorn), 0);
    // The detach line is sent during the release, so the viewer must outlive the library handle.
    EXPECT_TRUE(viewer.wait_for("QORN.DLL: DllMain detach\n"));
}

}  // namespace
