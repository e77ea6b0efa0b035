/* QornVCI: exported interface of the Ventrosil network slave driver. QORN loads it from beside
   itself for the slave strings "VCI", "Ventrosil", "BrekW" and "BrekT", and for its trace. */
#ifndef QORN_VCI_H
#define QORN_VCI_H

#include <stdarg.h>
#include <stdint.h>

#include "qorn_api.h"

struct slave_io;

/* The slave operations; the slave index is ignored (one multiplexer per process). Boot and
   reboot: 0 ready, 99 the toolkit has a BrekD selected, else a driver code - 10000. */
QORN_API int QORN_CALL SlaveVCIBoot(int slave_index, struct slave_io* descriptor);
/* 0 taken, > 0 not taken (the slave's status byte), < 0 error. */
QORN_API int QORN_CALL SlaveVCIWrite(int slave_index, const uint8_t* data, int length);
/* 0 delivered, > 0 not yet, < 0 error. */
QORN_API int QORN_CALL SlaveVCIRead(int slave_index, uint8_t* buffer, int length);
/* The numbered control operations; -2009 for an unknown code. */
QORN_API int QORN_CALL SlaveVCIIoctl(int slave_index, int code, ...);
/* Trace print: one printf-style line to the driver's debug log and the trace viewer; returns
   the number of characters written. */
QORN_API int QORN_CALL DovelPrintfArg(const char* format, va_list args);
/* Operator prompt (OK and Cancel); the answer is not returned. */
QORN_API void QORN_CALL DovelPromptArg(const char* format, va_list args);
/* Reads qornvci.ini once; 1 when it was found (now or earlier), 0 when none was found. */
QORN_API int QORN_CALL DovelPrintfInit(void);

/* Closes the connection, waits 5 s and boots again. */
QORN_API int QORN_CALL SlaveVCIReboot(int slave_index, struct slave_io* descriptor);

#endif
