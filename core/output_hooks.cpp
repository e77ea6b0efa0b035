#include "core/output_hooks.h"

#include <cstdarg>
#include <cstdio>

#include "core/call_lock.h"
#include "platform/clock.h"
#include "platform/prompt.h"
#include "shared/trace_win.h"

SIOutputState g_si_output = {};

namespace {

TraceWinHandle g_trace_window = {};
char g_time_stamp[32];

}  // namespace

int TraceWinPrintf(const char* format, ...) {
    char buf[kTraceWinPrintfBuffer];
    va_list args;
    va_start(args, format);
    int rc = TraceWinVFormat(&g_trace_window, TraceWinLookup::UntilFound, buf, sizeof buf, format, args);
    va_end(args);
    return rc;
}

void SIDefaultErrorOutput(int code, const char* text) {
    if (code == 0) return;
    TraceWinPrintf("Error (%d): %s\n", code, text != nullptr ? text : "");
}

void SIDefaultMessageOutput(int /*slave_index*/, const char* text) {
    TraceWinPrintf("Msg: %s\n", text != nullptr ? text : "");
}

// The text is finished here first and passed on as the argument of "%s", so a percent sign that
// came in with the data is not read as a second format.
int SIBootMessageOutput(const char* format, ...) {
    char buf[kBootMessageBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return TraceWinPrintf("%s", buf);
}

void SIInstallDefaultHooks() {
    g_si_output.boot_message = SIBootMessageOutput;
    g_si_output.error = SIDefaultErrorOutput;
    g_si_output.message = SIDefaultMessageOutput;
    g_si_output.debug = TraceWinPrintf;
    g_si_output.host_flag = 1;
}

void SIReportError(int code, const char* text) {
    if (g_si_output.error != nullptr) g_si_output.error(code, text);
}

// Each call overwrites the same buffer, so a caller that needs two stamps must copy the first. The
// year keeps two digits: 2031 prints as 31.
const char* SITimeStamp() {
    LocalTime t{};
    clock_local_time(&t);
    std::snprintf(g_time_stamp, sizeof g_time_stamp, "%02d.%02d.%02d-%02d:%02d:%02d.%03d", t.day, t.month,
                  t.year % 100, t.hour, t.minute, t.second, t.millisecond);
    return g_time_stamp;
}

int SIPrompt(const char* format, ...) {
    char buf[kPromptBuffer];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    prompt_ok_cancel("QORN-Prompt", buf);  // the button pressed is not used
    TraceWinPrintf("%s", buf);
    return 0;
}

QORN_EXTERN_C SIErrorOutputFn SISetErrorOutputFn(SIErrorOutputFn fn) {
    const SICallGuard serialised;
    g_si_output.error = fn;
    return fn;
}

QORN_EXTERN_C SIMessageOutputFn SISetMessageOutputFn(SIMessageOutputFn fn) {
    const SICallGuard serialised;
    g_si_output.message = fn;
    return fn;
}

QORN_EXTERN_C SIDebugOutputFn SISetDebugOutputFn(SIDebugOutputFn fn) {
    const SICallGuard serialised;
    g_si_output.debug = fn;
    return fn;
}

QORN_EXTERN_C int SISetDebugLevel(int level) {
    const SICallGuard serialised;
    g_si_output.debug_level = level;
    return level;
}

QORN_EXTERN_C int SIGetDebugLevel() {
    const SICallGuard serialised;
    return g_si_output.debug_level;
}
