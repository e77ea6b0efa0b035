// The connect of the boot: reset, ready byte, version query.
#pragma once
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_proto.h"

// Opens the port, or gives an open one its line settings again. 0 or kSioErrPortOpen.
int SioOpenOrReinit(SioContext* ctx);
int SioWaitReady(SioContext* ctx, uint32_t time_ms);
int SioIdentify(SioContext* ctx);
int SioConnect(SioContext* ctx);
