// The print exports through which QORN hands its own trace lines to this driver's log.
#include "drivers/ventrosil/vci_config.h"
#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_exports.h"
#include "drivers/ventrosil/vci_netlog.h"
#include "drivers/ventrosil/vci_threads.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/library_entry.h"
#include "qorn/qorn_vci.h"

int DovelPrintfArg(const char* format, va_list args) { return VciTraceV(format, args); }

int DovelPrintfInit() { return LoadIniSettings(); }

namespace {

void vci_attach() {}
// The log locks and the log file would outlive the library. The threads have ended by now:
// each keeps the library loaded while it runs.
void vci_detach(bool process_exit) {
    if (process_exit) return;
    VciExportsDetach();
    VciStopAllThreads();
    VciCloseDebugPort();
    VciNetworkLogRelease();
    VciTraceRelease();
}

}  // namespace

QORN_LIBRARY_ENTRY(vci_attach, vci_detach)
