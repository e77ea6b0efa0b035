// Card types 0 and 1 are Palvo boards, 2 and 3 slaveless; any other gets no operations (its
// boot is then refused).
#include "core/slave_system.h"
#include "thunklib/mirrox_profile.h"

void SIFillCardTypeOps(slave_io* d, int type) {
    if (type == 0 || type == 1) MirroxFillPalvoOps(d);
    else if (type == 2 || type == 3) SIFillSlavelessOps(d);
}
