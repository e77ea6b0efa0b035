/* QORNVersion: exported interface of the library version checker. */
#ifndef QORN_VERSION_H
#define QORN_VERSION_H

#include <stdint.h>

#include "qorn_api.h"

/* 1 when every delivered library carries its expected file version, else 0. */
QORN_API int CheckDLLVersions(void);

#endif
