// The slave of the CDB's first card, for an empty slave string: card types 0 and 1 are Palvo
// boards, 2 and 3 slaveless; any other gets no operations (its boot is then refused).
#include "core/cdb_image.h"
#include "core/error_text.h"
#include "core/slave_system.h"
#include "thunklib/mirrox_profile.h"

int SIDefaultSlaveFromCdb(slave_io** descriptor) {
    CdbCardRecord card{};
    if (!CdbGetCard(0, &card)) return 1;
    slave_io* d = SINewSlaveDescriptor();
    if (d == nullptr) return SI_ERR_NO_MEMORY;
    d->port = card.port;
    d->mux_mode = card.mux_mode;
    if (card.type <= 1) MirroxFillPalvoOps(d);
    else if (card.type <= 3) SIFillSlavelessOps(d);
    *descriptor = d;
    return SI_OK;
}
