// The older build's library trace: straight to the trace viewer, looked up once per process;
// initialisation and the request engine write no lines, and nothing goes to the network
// driver's log.
#include "core/debug_trace.h"

#include "shared/trace_win.h"

DynLib g_si_vci_module = nullptr;

namespace {

constexpr size_t kTraceBuffer = 500;
TraceWinHandle g_debug_window = {};

}  // namespace

int SIDebugPrintf(const char* format, ...) {
    char buf[kTraceBuffer];
    va_list args;
    va_start(args, format);
    int rc = TraceWinVFormat(&g_debug_window, TraceWinLookup::Once, buf, sizeof buf, format, args);
    va_end(args);
    return rc;
}

int SIEngineTrace(const char*, ...) { return 0; }

DovelPrintfFn SIGetDovelPrintf() { return nullptr; }
DovelPromptFn SIGetDovelPrompt() { return nullptr; }
void SIClearDovelHooks() {}
