// The connect of the boot: reset, ready byte, version query; and the start of the operating
// code in flash.
#pragma once
#include "drivers/brekd/sio_context.h"
#include "drivers/brekd/sio_proto.h"

// Opens the port, or gives an open one its line settings again. 0 or kSioErrPortOpen.
int SioOpenOrReinit(SioContext* ctx);
int SioWaitReady(SioContext* ctx, uint32_t time_ms);
int SioIdentify(SioContext* ctx);
int SioConnect(SioContext* ctx);
// Starts the operating code in flash through the monitor (0x83 "QornGo"), then waits for the
// ready byte with wait_ms. 0 or the first error.
int SioStartOperatingCode(SioContext* ctx, uint32_t wait_ms);
