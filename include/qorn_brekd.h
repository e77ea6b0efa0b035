/* QORNBrekD: exported interface of the BrekD serial slave driver. */
#ifndef QORN_BREKD_H
#define QORN_BREKD_H

#include <stdint.h>

#include "qorn_api.h"

#endif
