/* QORN: the communication library's exported interface. */
#ifndef QORN_H
#define QORN_H

#include <stdarg.h>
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

/* Opens (mode 1: CDB file; other non-zero modes: caller-held CDB image) or re-boots (mode 0)
   a slave; 0 when the library is ready. */
QORN_API int SIInitialise(uint32_t* slave_index, int mode, const char* cdb, const char* slave_string);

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

/* Signal requests. Modes: 0 continue, 1 start by names, 2 by names without clear-down,
   3 by token words, 4 by token words in legacy emulation. Result > 0 running (call again
   with mode 0), 0 done, < 0 error. *result_len: capacity in, answer length out. */
QORN_API int SISignal(int slave_index, int mode, const void* ecu, const void* signal, uint8_t* result,
                      uint16_t* result_len, const uint8_t* param, uint16_t param_len);

/* Numbered services; each further argument is one pointer-sized word (intptr_t). */
QORN_API int SIService(int slave_index, int mode, int code, ...);
QORN_API int SIServiceVaList(int slave_index, int mode, int code, va_list args);

/* CDB queries. Texts point into the loaded CDB and stay valid until the next load. */
QORN_API uint16_t CdbCards(void);
QORN_API int16_t CdbSignalToken(const char* ecu, const char* signal, uint16_t* ecu_token, uint16_t* signal_token);
QORN_API uint16_t CdbSgCard(const char* ecu);
QORN_API void CdbSgFindInitialise(void);
QORN_API const char* CdbSgFind(void);
QORN_API const char* CdbSgGateFind(void);
QORN_API void CdbSgNetFindInitialise(const char* gateway);
QORN_API const char* CdbSgNetFind(void);
QORN_API void CdbSignalFindInitialise(const char* ecu);
QORN_API const char* CdbSignalFind(void);
QORN_API const char* CdbGetSgIdent(uint8_t group, uint8_t index);
QORN_API const char* CdbGetLieferantIdent(uint8_t index);
QORN_API const char* CdbTelName(uint16_t ecu_token, uint16_t kind, uint32_t number, uint32_t by_public_token);

#endif
