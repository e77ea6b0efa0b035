// What loading and unloading the library does.
#include "core/output_hooks.h"
#include "core/slave_system.h"
#include "platform/library_entry.h"

namespace {

void library_attach() {
    TraceWinPrintf("QORN.DLL: DllMain attach\n");
    SIInstallDefaultHooks();
}

void library_detach() {
    TraceWinPrintf("QORN.DLL: DllMain detach\n");
    SINTEnd();
    SIReleaseSlaveTable();
}

}  // namespace

QORN_LIBRARY_ENTRY(library_attach, library_detach)

// Shuts the built-in boards down; no board module is open in this build yet.
QORN_EXTERN_C void SINTEnd() {}
