// The slave of the CDB's first card, for an empty slave string.
#include "core/error_text.h"
#include "core/slave_system.h"

// The card table is not reachable from here yet: answer as without a loaded CDB.
int SIDefaultSlaveFromCdb(slave_io** /*descriptor*/) { return SI_ERR_NOT_READY; }
