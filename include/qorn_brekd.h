/* QORNBrekD: exported interface of the BrekD serial slave driver. */
#ifndef QORN_BREKD_H
#define QORN_BREKD_H

#include <stdarg.h>
#include <stdint.h>

#include "qorn_api.h"

struct slave_io;

/* Trace hook: receives every trace line of the driver (format and its argument list). */
typedef int (*BrekdTraceHookFn)(const char* format, va_list args);
typedef void (*BrekdPromptHookFn)(const char* format, va_list args);

QORN_API int SlaveDBoot(int slave_index, struct slave_io* descriptor);
QORN_API int SlaveDReboot(int slave_index, struct slave_io* descriptor);
QORN_API int SlaveSioBoot(int slave_index, struct slave_io* descriptor);
QORN_API int SlaveSioWrite(int slave_index, const uint8_t* data, int length);
QORN_API int SlaveSioRead(int slave_index, uint8_t* buffer, int length);
/* Each argument after the code is one intptr_t word (a value or a pointer). */
QORN_API int SlaveSioIoctl(int slave_index, int code, ...);
QORN_API BrekdTraceHookFn SetDovelPrintf(BrekdTraceHookFn trace_hook, BrekdPromptHookFn prompt_hook);

#endif
