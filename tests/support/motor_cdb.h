// The CDB most end-to-end tests drive: one card on COM 1 and the ECU MOTOR with the signals
// named; each test adds what its slave needs (firmware, flash section).
#pragma once
#include <initializer_list>

#include "tools/cdb_writer/cdb_writer.h"

inline cdbw::Cdb motor_cdb_with(std::initializer_list<const char*> signals = {"Rpm"}) {
    cdbw::Cdb c;
    c.series_names = {"W100"};
    cdbw::Card card;
    card.port = 1;
    card.local_sizes = {{4096, 256}};
    c.cards = {card};
    cdbw::Ecu motor;
    motor.name = "MOTOR";
    for (const char* s : signals) motor.signals.push_back(cdbw::Signal{s});
    c.ecus = {motor};
    return c;
}
