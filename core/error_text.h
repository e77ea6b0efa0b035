// Error codes of the library and their texts.
#pragma once
#include <cstdint>

#include "qorn/qorn.h"

// Codes the library returns itself.
enum SIErrorCodes : int {
    SI_OK = 0,
    SI_ERR_BOOT_TIMEOUT = -72,
    SI_ERR_BOOT_FIRMWARE = -70,
    SI_ERR_PARSE = -68,
    SI_ERR_ONE_CDB = -69,
    SI_ERR_NOT_READY = -73,
    SI_ERR_CDB_INCOMPATIBLE = -74,
    SI_ERR_NO_MEMORY = -75,
    SI_ERR_TASK_FIRST = -76,  // -76 .. -81: internal task-stack errors
    SI_ERR_TASK_LAST = -81,
    SI_ERR_OS_DRIVER = -83,
    SI_ERR_SIGNAL_TIMEOUT = -190,
    SI_ERR_SERVICE_TIMEOUT = -191,
    SI_ERR_DLL = -192,
    SI_ERR_IGNITION_OFF = -201,
    SI_ERR_HARD_ERROR = -2006,
    SI_ERR_TRUNCATED = -2007,
    SI_ERR_UNSUPPORTED = -2009,
    SI_ERR_USER_EXCEPTION = -3050,  // -3050 .. -3126
    SI_ERR_USER_EXCEPTION_LAST = -3126,
    SI_ERR_ECU_NOT_IN_CDB = -5000,
    SI_ERR_SIGNAL_NOT_IN_CDB = -5001,
    SI_SLAVE_ERROR_BASE = -10000,  // slave code = result - SI_SLAVE_ERROR_BASE
};

// The text of any library result; valid until the next text is produced.
const char* SIErrorText(int code);
// What each build profile words in its own way: the text of a library code that differs from
// the common table (null: the table's), and the text of a slave code (result - -10000).
const char* SIProfileErrorText(int code);
const char* SISlaveCodeText(int16_t slave_code);
// printf step of the text functions, into the library's one text buffer.
const char* SIErrorTextFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
