// What the library keeps for its whole life goes back to the heap at unload: an unloaded
// library would leave it to the process for good. This runs after the host's exit handlers.
#include "core/call_lock.h"
#include "core/cdb_image.h"
#include "core/cdb_lookup.h"
#include "core/channel.h"
#include "core/library_init.h"
#include "core/slave_system.h"
#include "shared/firmware_container.h"

void SIReleaseLibraryState() {
    SIReleaseSlaveTable();
    SIReleaseSlaveStrings();
    SIReleaseChannels();
    SIReleaseKeptStrings();
    CdbReleaseLookups();
    CdbUnload();
    FirmwareReleaseBlockList();
    SIReleaseCallLock();
}
