// Card types 0..3 are slaveless; any other gets no operations (its boot is then refused).
#include "core/slave_system.h"

void SIFillCardTypeOps(slave_io* d, int type) {
    if (type >= 0 && type <= 3) SIFillSlavelessOps(d);
}
