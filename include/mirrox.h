/* Mirrox: exported interface of the older build of the communication library. */
#ifndef MIRROX_H
#define MIRROX_H

#include <stdint.h>

#include "qorn_api.h"

#endif
