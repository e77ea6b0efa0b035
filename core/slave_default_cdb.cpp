// The slave of the CDB's first card, for an empty slave string.
#include "core/cdb_image.h"
#include "core/error_text.h"
#include "core/slave_system.h"

int SIDefaultSlaveFromCdb(slave_io** descriptor) {
    CdbCardRecord card{};
    if (!CdbGetCard(0, &card)) return 1;
    slave_io* d = SINewSlaveDescriptor();
    if (d == nullptr) return SI_ERR_NO_MEMORY;
    d->port = card.port;
    d->mux_mode = card.mux_mode;
    SIFillCardTypeOps(d, card.type);
    *descriptor = d;
    return SI_OK;
}
