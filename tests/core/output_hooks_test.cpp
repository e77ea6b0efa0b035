/*
 * Checks the hook table g_si_output and the routines it points to, from setting a hook to the line
 * that comes out. Printed text goes to a trace viewer, whose part a TraceCapture plays, so a
 * capture must be open before the call whose line it is to catch. Hooks, debug level, clock and
 * prompt counter are process-wide: tests that change them put them back or compare with the value
 * read before.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/error_text.h"
#include "core/output_hooks.h"
#include "platform/seams_control.h"
#include "platform/trace_viewer.h"
#include "tests/support/trace_capture.h"

namespace {

TEST(OutputHooks, DefaultsAfterLoad) {
    EXPECT_EQ(g_si_output.error, &SIDefaultErrorOutput);
    EXPECT_EQ(g_si_output.message, &SIDefaultMessageOutput);
    EXPECT_EQ(g_si_output.debug, &TraceWinPrintf);
    EXPECT_EQ(g_si_output.boot_message, &SIBootMessageOutput);
    EXPECT_EQ(g_si_output.host_flag, 1u);
    EXPECT_EQ(SIGetDebugLevel(), 0);
}

TEST(OutputHooks, TraceWinPrintfFindsAViewerThatAppearsLater) {
    EXPECT_EQ(TraceWinPrintf("before %d\n", 1), 0);  // no viewer: dropped, nothing reported
    TraceCapture viewer;
    ASSERT_TRUE(viewer.bound());
    EXPECT_EQ(TraceWinPrintf("after %d\n", 2), 1);
    auto line = viewer.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "after 2\n");
}

TEST(OutputHooks, LineFormat) {
    TraceCapture viewer;
    TraceWinPrintf("abc\n");
    auto line = viewer.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->tag, kTraceWinTag);
    EXPECT_EQ(line->length, 4);  // without the terminating zero
    EXPECT_EQ(line->text, "abc\n");
}

TEST(OutputHooks, LongLinesAreCutToTheRoutinesBuffer) {
    TraceCapture viewer;
    // 600 characters must stay above both buffer sizes, or nothing would be cut. One place in each
    // buffer goes to the terminating zero, hence the "- 1" in the expected lengths.
    const std::string long_text(600, 'x');
    TraceWinPrintf("%s", long_text.c_str());
    auto line = viewer.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->length, kTraceWinPrintfBuffer - 1);
    EXPECT_EQ(line->text, long_text.substr(0, kTraceWinPrintfBuffer - 1));

    SIBootMessageOutput("%s", long_text.c_str());
    line = viewer.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, long_text.substr(0, kBootMessageBuffer - 1));
}

TEST(OutputHooks, DefaultErrorAndMessageOutput) {
    TraceCapture viewer;
    // Code 0 means no error and must give no line: the drain below expects only two lines from
    // these three calls.
    SIDefaultErrorOutput(0, "nothing");
    SIDefaultErrorOutput(-73, SIErrorText(-73));
    SIDefaultMessageOutput(3, "hello from the slave");
    EXPECT_EQ(viewer.drain(),
              (std::vector<std::string>{"Error (-73): CDB file cannot be read or has not been loaded\n",
                                        "Msg: hello from the slave\n"}));
}

int g_seen_code = 1;
std::string g_seen_text;
void record_error(int code, const char* text) {
    g_seen_code = code;
    g_seen_text = text;
}
void record_message(int, const char*) {}
int record_debug(const char*, ...) { return 7; }

TEST(OutputHooks, SettersStoreAndReturnTheHook) {
    EXPECT_EQ(SISetErrorOutputFn(&record_error), &record_error);
    SIReportError(-190, SIErrorText(-190));
    EXPECT_EQ(g_seen_code, -190);
    EXPECT_EQ(g_seen_text, "SISignal() timeout");

    EXPECT_EQ(SISetErrorOutputFn(nullptr), nullptr);
    // Set back to a value that is not reported here, so a call that still reached record_error
    // would show as -73.
    g_seen_code = 1;
    {
        TraceCapture viewer;
        // A null hook silences the report altogether: it reaches neither the earlier hook nor the
        // default trace output.
        SIReportError(-73, "silenced");
        EXPECT_EQ(g_seen_code, 1);
        EXPECT_TRUE(viewer.drain().empty());
    }
    EXPECT_EQ(SISetMessageOutputFn(&record_message), &record_message);
    EXPECT_EQ(g_si_output.message, &record_message);
    EXPECT_EQ(SISetDebugOutputFn(&record_debug), &record_debug);
    EXPECT_EQ(g_si_output.debug(""), 7);
    EXPECT_EQ(SISetDebugLevel(0x41), 0x41);
    EXPECT_EQ(SIGetDebugLevel(), 0x41);
    // Without this reset the recording hooks would stay installed, and DefaultsAfterLoad would
    // fail if it ran later in the same process.
    SIInstallDefaultHooks();
    SISetDebugLevel(0);
}

TEST(OutputHooks, TimeStampUsesTheLocalClock) {
    seams_clock_virtual(true, 0);
    seams_clock_epoch(1772600767089LL);  // 2026-03-04 05:06:07.089 (UTC fields)
    EXPECT_STREQ(SITimeStamp(), "04.03.26-05:06:07.089");
    // One hour and 11 ms: 05:06:07.089 becomes 06:06:07.100.
    seams_clock_advance(3'600'000 + 11);
    EXPECT_STREQ(SITimeStamp(), "04.03.26-06:06:07.100");
    seams_clock_virtual(false);
}

TEST(OutputHooks, PromptShowsAndTracesTheText) {
    TraceCapture viewer;
    seams_prompt_answer(2);
    uint32_t before = seams_host()->prompt_count.load();
    SIPrompt("ks_sg_tab_set %d %p\n", 4, static_cast<void*>(nullptr));
    EXPECT_EQ(seams_host()->prompt_count.load(), before + 1);
    std::string shown = seams_host()->prompt_last;
    // Only the start is compared, since the text %p gives for a null pointer differs between C
    // libraries. The traced line is then held against the whole shown text.
    EXPECT_EQ(shown.rfind("ks_sg_tab_set 4 ", 0), 0u);
    auto line = viewer.next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, shown);
    seams_prompt_answer(0);
}

}  // namespace
