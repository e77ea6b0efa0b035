// What loading and unloading the library does.
#include "boards/board_slave_ops.h"
#include "core/call_lock.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "platform/library_entry.h"

namespace {

void library_attach() {
    TraceWinPrintf("QORN.DLL: DllMain attach\n");
    SIInstallDefaultHooks();
}

void library_detach() {
    TraceWinPrintf("QORN.DLL: DllMain detach\n");
    // Not through the export: the unload must never wait for the lock of a call.
    BrekShutdown();
    SIReleaseLibraryState();
}

}  // namespace

QORN_LIBRARY_ENTRY(library_attach, library_detach)

// Shuts the built-in boards down: the PC-card module, then the board driver. A second call
// finds nothing left to close.
QORN_EXTERN_C void SINTEnd() {
    const SICallGuard serialised;
    BrekShutdown();
}
