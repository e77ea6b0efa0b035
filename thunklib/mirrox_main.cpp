// What loading and unloading the older build does, and the start and end of the physical
// mapping of the Palvo board windows.
#include "boards/board_slave_ops.h"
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

void library_detach() {
    TraceWinPrintf("Mirrox: DllMain detach\n");
    SINTEnd();
    // The Palvo channels, their tables and the board's code go with the rest of the state.
    palvo_driver_reset();
    SIReleaseLibraryState();
}

}  // namespace

QORN_LIBRARY_ENTRY(library_attach, library_detach)

QORN_API void SINTBegin() {
    SISetMapHook(MapPhysMemory);
    g_mapping_hook = true;
}

// Every window the Palvo channels mapped is released (and the mapper's device closed), then
// the built-in boards are shut down. The mapping hook stays installed.
QORN_API void SINTEnd() {
    if (g_mapping_hook && PalvoMappedWindowCount() > 0) PalvoUnmapWindows();
    BrekShutdown();
}
