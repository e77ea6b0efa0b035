// The older build starts a slave without a start-up trace and without a version check.
#include "core/library_init.h"

int SIInitialiseChecks(const char*, const char*) { return 0; }
