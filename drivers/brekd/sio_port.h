// Byte-level access to the serial port of one slave.
#pragma once
#include <cstddef>
#include <cstdint>

#include "drivers/brekd/sio_context.h"

struct SioPiece {
    const uint8_t* data;
    uint16_t length;
};

int SioOpen32(SioContext* ctx, char parity, int data_bits, int stop_bits);
void SISClose(SioContext* ctx);
int SioSetupPort(SioPortRecord** slot, int com, int parity_code, int data_bits, int stop_code);
int SioSetDcb(SioPortRecord* rec, int parity_code, int data_bits, int stop_code);
int SioWriteBytes(SioContext* ctx, const SioPiece* pieces, int count);
// SioWriteBytes of one piece.
int SioSend(SioContext* ctx, const uint8_t* data, size_t length);
int SioWaitSent(SioContext* ctx);
int SioRead(SioContext* ctx, uint8_t* byte);
// A frame's bytes, echoed like SioReadBytes: head and length byte, then as many more as the
// length byte says, at most length_max. 0 (or a comm error) / -3 / -206 (an echo failed; the
// bytes were read all the same).
int SioReadFrameBytes(SioContext* ctx, uint8_t* frame, size_t length_max);
int SioReadBytes(SioContext* ctx, uint8_t* buffer, size_t count);
uint32_t SioRxCount(SioContext* ctx);
void SioFlush(SioContext* ctx);
int SioCommErrors(SioContext* ctx);
int SioResetSlave(SioContext* ctx, bool bootstrap);
int SioResetSlaveBreak(SioContext* ctx, bool bootstrap);

// Waits until the clock has moved on by at least one tick.
void SioWaitTick();
// Waits ms milliseconds by polling the clock.
void SioWaitMs(uint32_t ms);
