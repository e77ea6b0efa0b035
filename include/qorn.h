/* QORN: the communication library's exported interface. */
#ifndef QORN_H
#define QORN_H

#include <stdint.h>

#include "qorn_api.h"

/* 0 success; negative library errors; -3050..-3126 user exceptions; below -9999 slave errors
   (slave code = code + 10000). */
typedef int SIErrorCode;

/* Output hooks. */
typedef void (*SIErrorOutputFn)(int code, const char* text);
typedef void (*SIMessageOutputFn)(int slave_index, const char* text);
typedef int (*SIDebugOutputFn)(const char* format, ...);

/* A soft error of the slave's program interpreter, as the slave reported it. */
typedef struct SlaveSoftError {
    uint32_t code;
    uint16_t a;
    uint16_t b;
} SlaveSoftError;

QORN_API SIErrorOutputFn SISetErrorOutputFn(SIErrorOutputFn fn);
QORN_API SIMessageOutputFn SISetMessageOutputFn(SIMessageOutputFn fn);
QORN_API SIDebugOutputFn SISetDebugOutputFn(SIDebugOutputFn fn);
QORN_API int SISetDebugLevel(int level);
QORN_API int SIGetDebugLevel(void);
QORN_API void SINTEnd(void);
QORN_API const char* SISlaveSoftErrorText(const SlaveSoftError* e);

/* The do-nothing slave operation of slaveless descriptors: any arguments, result 0. */
#ifdef __cplusplus
QORN_API int ks_com_sample_status(...);
#else
QORN_API int ks_com_sample_status();
#endif

#endif
