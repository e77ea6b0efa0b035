/* QornCorvex: exported interface of the Corvex card slave driver. It exports nothing yet. */
#ifndef QORN_CORVEX_H
#define QORN_CORVEX_H

#include <stdint.h>

#include "qorn_api.h"

#endif
