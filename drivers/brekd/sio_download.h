// The segment download through the loader (boot states 10 and above).
#pragma once
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_image.h"

// One download step in state 10 and above: 1 call again, 0 done, or an error.
int SioFastStep(SioContext* ctx);
int SioEchoStep(SioContext* ctx);
