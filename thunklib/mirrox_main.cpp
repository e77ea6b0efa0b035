// What loading and unloading the older build does, and the start and end of the physical
// mapping of the Palvo board windows.
#include "boards/board_slave_ops.h"
#include "core/call_lock.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "platform/library_entry.h"
#include "qorn/qorn.h"
#include "thunklib/palvo_driver.h"
#include "thunklib/phys_mapper.h"

namespace {

bool g_mapping_hook = false;

void library_attach() {
    TraceWinPrintf("Mirrox: DllMain attach\n");
    SIInstallDefaultHooks();
    // Descriptors get host flag 1 only after service 1289.
    g_si_output.host_flag = 0;
}

// Every window the Palvo channels mapped is released (and the mapper's device closed), then
// the built-in boards are shut down. The mapping hook stays installed.
void end_mapping_and_boards() {
    if (g_mapping_hook && PalvoMappedWindowCount() > 0) PalvoUnmapWindows();
    BrekShutdown();
}

void library_detach() {
    TraceWinPrintf("Mirrox: DllMain detach\n");
    // Not through the export: the unload must never wait for the lock of a call.
    end_mapping_and_boards();
    // The Palvo channels, their tables and the board's code go with the rest of the state.
    palvo_driver_reset();
    SIReleaseLibraryState();
}

}  // namespace

QORN_LIBRARY_ENTRY(library_attach, library_detach)

QORN_API void SINTBegin() {
    const SICallGuard serialised;
    SISetMapHook(MapPhysMemory);
    g_mapping_hook = true;
}

QORN_API void SINTEnd() {
    const SICallGuard serialised;
    end_mapping_and_boards();
}
