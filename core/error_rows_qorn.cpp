// Error texts of this library where its builds differ: none of its own beside the common
// table, and slave codes with their full numbered texts.
#include "core/error_text.h"
#include "shared/slave_error_text.h"

const char* SIProfileErrorText(int) { return nullptr; }

const char* SISlaveCodeText(int16_t slave_code) { return SlaveErrorText(slave_code); }
