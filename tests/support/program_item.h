// A signal item whose program is four bytes of code, for the CDBs of tests and benchmarks.
#pragma once
#include <cstdint>

#include "tools/cdb_writer/cdb_writer.h"

inline cdbw::SignalItem four_byte_program(uint16_t number) {
    cdbw::SignalItem s;
    s.w20 = number;
    s.w22 = 4;
    s.data.assign(4, uint8_t(0xC0 + number));
    return s;
}
