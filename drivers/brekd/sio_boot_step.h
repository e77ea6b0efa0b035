// The boot state machine and its runners.
#pragma once
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_image.h"

// The fourth failed step of a boot gives up.
constexpr int kSioFailedStepLimit = 4;

int SioBootStep(SioContext* ctx);
int SioRunBoot(const SioImage* loader, SioContext* ctx, const SioImage* operating);
int SioProbeRunning(SioContext* ctx);
