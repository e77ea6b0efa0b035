// The controller's bootstrap mode: the probe program and the loader download.
#pragma once
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_image.h"

// The 32-byte program the bootstrap runs to answer 'V'.
extern const uint8_t kSioProbeProgram[32];

int SioBootstrapProbe(SioContext* ctx);
int SioLoadLoader(SioContext* ctx);
