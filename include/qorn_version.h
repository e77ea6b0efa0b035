/* QORNVersion: exported interface of the library version checker. */
#ifndef QORN_VERSION_H
#define QORN_VERSION_H

#include <stdint.h>

#include "qorn_api.h"

#endif
