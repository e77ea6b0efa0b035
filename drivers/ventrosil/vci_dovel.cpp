// The print exports through which QORN hands its own trace lines to this driver's log.
#include "drivers/ventrosil/vci_config.h"
#include "drivers/ventrosil/vci_trace.h"
#include "qorn_vci.h"

int DovelPrintfArg(const char* format, va_list args) { return VciTraceV(format, args); }

int DovelPrintfInit() { return LoadIniSettings(); }
