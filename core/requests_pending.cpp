// Weak stand-ins for the request layer's commands until its sources are merged: each ends at
// once as if the slave had refused. The real definitions replace them at link time.
#include "core/channel.h"
#include "core/master_commands.h"
#include "core/table_download.h"
#include "core/task_engine.h"

namespace {
constexpr int kRefused = -2009;
}

__attribute__((weak)) int SIStartAfCmd() { return SITaskReturn(SI_EVENT_NONE, 0); }
__attribute__((weak)) int SIReserveTablesCmd() { return SITaskReturn(SI_EVENT_VALUE, kRefused); }
__attribute__((weak)) int SIServiceTableTask() { return SITaskReturn(SI_EVENT_VALUE, 0); }
__attribute__((weak)) int SICmdRoundTrip() { return SITaskReturn(SI_EVENT_NONE, 0); }
__attribute__((weak)) int SICmdWithData() { return SITaskReturn(SI_EVENT_NONE, 0); }
__attribute__((weak)) int SIReleaseForEcuChange() { return SITaskReturn(SI_EVENT_NONE, 0); }
__attribute__((weak)) int SISendTableEntry() { return SITaskReturn(SI_EVENT_VALUE, 0); }
__attribute__((weak)) int SISelectMuxPin(uint16_t, uint16_t, uint16_t, int) { return kRefused; }
