// How the library applies the result rules of the slave operations.
#pragma once
#include <cstddef>
#include <cstdint>

#include "shared/slave_io.h"

// Offers one chunk (at most kSIWriteChunk bytes) to the current channel's write operation:
// true when taken (result 0). Any other result, of either sign, means "offer it again".
bool SISlaveWriteChunk(const uint8_t* data, int length);
constexpr int kSIWriteChunk = 200;

// Asks the current channel's read operation for exactly `count` bytes into `buffer` of
// `capacity` bytes. 0 delivered; 1 not there yet; a read failure is handed to
// SIMasterExceptionResponse and returned; -81 when the count does not fit the buffer
// (nothing read). Handlers wait (return 1) on anything but 0.
int SISlaveRead(uint8_t* buffer, size_t capacity, int count);
constexpr int kSIErrReadOverrun = -81;

// Control operation on the current channel's slave; every argument is one pointer-sized word.
int SISlaveIoctl(int code, intptr_t a0 = 0, intptr_t a1 = 0);

enum class SIBootOutcome { Ready, Redetermine, Failed };
// 0 ready; 99 determine the slave system again; anything else is returned to the caller.
SIBootOutcome SIBootResult(int result);
