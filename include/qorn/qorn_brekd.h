/* QORNBrekD: exported interface of the BrekD serial slave driver. QORN loads it from beside
   itself for the slave strings "SIO<n> ..." and "BREKD <n> ..."; a program does not call it.
   Slave index: the index QORN handed out; descriptor: QORN's slave descriptor. */
#ifndef QORN_BREKD_H
#define QORN_BREKD_H

#include <stdarg.h>
#include <stdint.h>

#include "qorn_api.h"

struct slave_io;

/* Trace hook: receives every trace line of the driver (format and its argument list). */
typedef int (QORN_CALL *BrekdTraceHookFn)(const char* format, va_list args);
typedef void (QORN_CALL *BrekdPromptHookFn)(const char* format, va_list args);

/* Boot: 0 ready, negative error (slave codes are the slave's code - 10000). */
QORN_API int QORN_CALL SlaveDBoot(int slave_index, struct slave_io* descriptor);
QORN_API int QORN_CALL SlaveDReboot(int slave_index, struct slave_io* descriptor);
QORN_API int QORN_CALL SlaveSioBoot(int slave_index, struct slave_io* descriptor);
/* Write: 0 all bytes taken, else not taken ("call again" with the same bytes). */
QORN_API int QORN_CALL SlaveSioWrite(int slave_index, const uint8_t* data, int length);
/* Read exactly length bytes: 0 delivered, > 0 not there yet ("call again"), < 0 error. */
QORN_API int QORN_CALL SlaveSioRead(int slave_index, uint8_t* buffer, int length);
/* Control operation (QORN_IOCTL_* of qorn.h); each argument after the code is one intptr_t
   word (a value or a pointer); an unknown code gives -2009. */
QORN_API int QORN_CALL SlaveSioIoctl(int slave_index, int code, ...);
/* Installs the trace and prompt hooks (null: none); returns the trace hook given. */
QORN_API BrekdTraceHookFn QORN_CALL SetDovelPrintf(BrekdTraceHookFn trace_hook, BrekdPromptHookFn prompt_hook);

#endif
