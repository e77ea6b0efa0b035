// The library's reads and writes as paced idle polls (shared/idle_pace.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "drivers/brekd/sio_context.h"

// One exchange of the library's read or write (frame type kSioRead or kSioWrite), paced:
// SioDialog's result.
int SioPacedDialog(SioContext* ctx, uint8_t type, const uint8_t* payload, size_t length, uint8_t* reply,
                   size_t capacity, size_t* reply_length);
