/* QornCorvex: exported interface of the Corvex card slave driver. */
#ifndef QORN_CORVEX_H
#define QORN_CORVEX_H

#include <stdint.h>

#include "qorn_api.h"

#endif
