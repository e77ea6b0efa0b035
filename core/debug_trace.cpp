/*
 * Sends the library's trace lines to the print export of the network driver library, or formats
 * them into a stack buffer for the trace window when that export is not there. The exports are
 * looked up on first use and kept in one shared state, whose flags also make a failed lookup
 * final. Both trace functions take the same va_list path.
 */
#include "core/debug_trace.h"

#include "shared/trace_win.h"

DynLib g_si_vci_module = nullptr;

namespace {

struct DovelState {
    bool printf_looked;
    bool prompt_looked;
    DovelPrintfFn print;
    DovelPromptFn prompt;
};

DovelState g_dovel = {};
TraceWinHandle g_debug_window = {};

// Any address of this library: the driver libraries are found beside it.
const void* self_anchor() { return reinterpret_cast<const void*>(&SIDebugPrintf); }

bool load_vci() {
    if (g_si_vci_module == nullptr) g_si_vci_module = dynlib_load_beside("QORNVCI.DLL", self_anchor());
    return g_si_vci_module != nullptr;
}

}  // namespace

DovelPrintfFn SIGetDovelPrintf() {
    if (!g_dovel.printf_looked) {
        // Set before the load, so a library that is not there costs one attempt; later calls, also
        // after SIClearDovelHooks, return the kept pointer, null included.
        g_dovel.printf_looked = true;
        if (load_vci()) {
            using InitFn = int (*)();
            // The init export is optional, and it runs before the print export is looked up.
            if (auto init = reinterpret_cast<InitFn>(dynlib_symbol(g_si_vci_module, "DovelPrintfInit"))) init();
            g_dovel.print = reinterpret_cast<DovelPrintfFn>(dynlib_symbol(g_si_vci_module, "DovelPrintfArg"));
        }
    }
    return g_dovel.print;
}

DovelPromptFn SIGetDovelPrompt() {
    if (!g_dovel.prompt_looked) {
        g_dovel.prompt_looked = true;
        if (load_vci())
            g_dovel.prompt = reinterpret_cast<DovelPromptFn>(dynlib_symbol(g_si_vci_module, "DovelPromptArg"));
    }
    return g_dovel.prompt;
}

void SIClearDovelHooks() {
    g_dovel.print = nullptr;
    g_dovel.prompt = nullptr;
}

namespace {

int debug_vprintf(const char* format, va_list args) {
    if (DovelPrintfFn print = SIGetDovelPrintf()) return print(format, args);
    char buf[kDebugPrintfBuffer];
    return TraceWinVFormat(&g_debug_window, TraceWinLookup::Once, buf, sizeof buf, format, args);
}

}  // namespace

int SIDebugPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = debug_vprintf(format, args);
    va_end(args);
    return rc;
}

int SIEngineTrace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = debug_vprintf(format, args);
    va_end(args);
    return rc;
}
