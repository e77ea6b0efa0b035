/* QornVCI: exported interface of the Ventrosil network slave driver. QORN loads it from beside
   itself for the slave strings "VCI", "Ventrosil", "BrekW" and "BrekT", and for its trace. */
#ifndef QORN_VCI_H
#define QORN_VCI_H

#include <stdarg.h>
#include <stdint.h>

#include "qorn_api.h"

/* Trace print: one printf-style line to the driver's debug log and the trace viewer; returns
   the number of characters written. */
QORN_API int DovelPrintfArg(const char* format, va_list args);
/* Reads qornvci.ini once; 1 when it was found (now or earlier), 0 when none was found. */
QORN_API int DovelPrintfInit(void);

#endif
