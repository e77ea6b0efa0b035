/* QornVCI: exported interface of the Ventrosil network slave driver. */
#ifndef QORN_VCI_H
#define QORN_VCI_H

#include <stdint.h>

#include "qorn_api.h"

#endif
