/*
 * Computes a CRC-16 byte by byte from a table built at compile time. Crc16List threads one running
 * value through several pieces, so split data gives the same check as one contiguous block.
 */
#include "drivers/brekd/crc16.h"

#include <array>
#include <cstdarg>

namespace {

constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x1021 && kTable[255] == 0x1EF0);

}  // namespace

uint16_t Crc16Update(uint16_t crc, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t Crc16List(int count, ...) {
    va_list ap;
    va_start(ap, count);
    uint16_t crc = kCrc16Init;
    for (int i = 0; i < count; ++i) {
        const auto* p = va_arg(ap, const uint8_t*);
        auto n = static_cast<uint16_t>(va_arg(ap, int));
        // A null piece adds nothing, but its length was still read above to keep the following
        // pairs aligned.
        if (p != nullptr) crc = Crc16Update(crc, p, n);
    }
    va_end(ap);
    return crc;
}
