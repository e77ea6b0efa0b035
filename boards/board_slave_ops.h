// Slave operations of the built-in boards (BrekC board, BrekA PC-card module).
#pragma once
#include <cstdint>

#include "shared/slave_io.h"

int BrekCBoot(int slave_index, slave_io* descriptor);
int BrekABoot(int slave_index, slave_io* descriptor);
int BrekWrite(int slave_index, const uint8_t* data, int length);
int BrekRead(int slave_index, uint8_t* buffer, int length);
int BrekCIoctl(int slave_index, int code, ...);
int BrekAIoctl(int slave_index, int code, ...);
