/* Mirrox: exported interface of the older build of the communication library. It exports
   nothing yet; its calls will be those of qorn.h without the legacy calls. */
#ifndef MIRROX_H
#define MIRROX_H

#include <stdint.h>

#include "qorn_api.h"

#endif
