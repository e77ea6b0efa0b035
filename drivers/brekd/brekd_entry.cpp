// Library load and unload.
#include "drivers/brekd/brekd_state.h"
#include "drivers/brekd/sio_context.h"
#include "platform/library_entry.h"

namespace {

void attach() { TraceWinPrintf("BrekDDLL: DllMain attach\n"); }
void detach(bool process_exit) {
    // The host's trace hook lives in another library, which may be gone by now.
    BrekdHostState()->trace_hook = nullptr;
    TraceWinPrintf("BrekDDLL: DllMain detach\n");
    if (process_exit) return;  // the ports close with the process
    BrekdReleaseSlots();
    BrekdFreeImages();
}

}  // namespace

QORN_LIBRARY_ENTRY(attach, detach)
