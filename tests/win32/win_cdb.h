// The CDB of the Windows tests: one card, the ECU MOTOR with its signal RPM.
#pragma once
#include "tools/cdb_writer/cdb_writer.h"

inline cdbw::Cdb motor_cdb() {
    constexpr uint32_t kFlags = 16 | 16 << 16;
    cdbw::Cdb c;
    c.series_names = {"S0"};
    c.cards.resize(1);
    c.cards[0].ecu_entries[0] = {2, 0};
    for (int p = 0; p < 4; ++p) c.cards[0].local_sizes.push_back({kFlags, kFlags});
    cdbw::Ecu m;
    m.name = "MOTOR";
    m.size_af = 100;
    cdbw::SignalItem s;
    s.w20 = 1;
    s.w22 = 4;
    s.data.assign(4, uint8_t(0xC1));
    m.signals = {{"RPM", {s}}};
    c.ecus = {m};
    return c;
}

// The same with the flash section a BrekD boot reads before it calls the multiplexer.
inline cdbw::Cdb brekd_cdb() {
    cdbw::Cdb c = motor_cdb();
    cdbw::FlashEntry table;
    table.type = 1;
    table.target = 0x100;
    table.data = {0x00, 0x50, 0x00, 0x00};
    cdbw::FlashEntry file;
    file.type = 0;
    file.target = 0x2000;
    file.data.assign(300, uint8_t(0x5A));
    c.flash = {table, file};
    c.flash_check = 0x1234ABCD;
    return c;
}
