// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, MSB first, no final inversion):
// the check of every frame and of firmware segments.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr uint16_t kCrc16Init = 0xFFFF;

// Continues a CRC over one piece.
uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t length);
// Crc16List(count, pointer 1, length 1, ...): each length an unsigned 16-bit count (passed
// as int); no pairs give 0xFFFF.
uint16_t Crc16List(int count, ...);
