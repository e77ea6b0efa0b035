// The older build knows no two-byte master mux pin request: it marks the channel for a reboot.
#include "core/slave_requests.h"

bool SIServesMuxPinPair() { return false; }
