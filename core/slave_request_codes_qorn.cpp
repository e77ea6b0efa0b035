// The slave requests this library serves beyond those every build has.
#include "core/slave_requests.h"

bool SIServesMuxPinPair() { return true; }
