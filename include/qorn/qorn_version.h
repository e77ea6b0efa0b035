/* QORNVersion: exported interface of the library version checker, which QORN loads from
   beside itself at every SIInitialise with a non-zero mode. */
#ifndef QORN_VERSION_H
#define QORN_VERSION_H

#include <stdint.h>

#include "qorn_api.h"

/* 1 when every delivered library beside the checker carries its expected file version,
   else 0 (SIInitialise then fails with -192). */
QORN_API int QORN_CALL CheckDLLVersions(void);

#endif
