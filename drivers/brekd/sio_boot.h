// The RAM boot of the boot state machine: bootstrap probe, loader download, and the fast and
// echoed segment downloads through the loader.
#pragma once
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_image.h"

// The 32-byte program the bootstrap runs to answer 'V'.
extern const uint8_t kSioProbeProgram[32];

int SioBootstrapProbe(SioContext* ctx);
int SioLoadLoader(SioContext* ctx);
// One download step in state 10 and above: 1 call again, 0 done, or an error.
int SioFastStep(SioContext* ctx);
int SioEchoStep(SioContext* ctx);
int SioRunBoot(const SioImage* loader, SioContext* ctx, const SioImage* operating);
