// A small CDB made by the test writer: three build series, two cards, five ECU tokens (one
// without an ECU), a gateway with two members in build series 0, signals with variants.
#pragma once
#include <cstdint>
#include <string>

#include "core/cdb_image.h"
#include "core/cdb_lookup.h"
#include "tools/cdb_writer/cdb_writer.h"

namespace cdbtest {

enum : uint16_t { kMotor = 0, kGateway = 1, kDoorL = 2, kNoEcu = 3, kDoorR = 4 };

inline cdbw::Ecu NamedEcu(const std::string& name) {
    cdbw::Ecu e;
    e.name = name;
    return e;
}

inline cdbw::SignalItem Item(uint16_t variant, uint16_t w20) {
    cdbw::SignalItem s;
    s.variant = variant;
    s.w20 = w20;
    return s;
}

inline cdbw::Cdb SampleCdb() {
    cdbw::Cdb c;
    c.series_names = {"S_A", "S_B", "S_C"};  // list positions 0, 1, 2 are series 2, 1, 0
    c.cards.resize(2);
    c.cards[0].type = 2;
    c.cards[1].type = 3;
    c.cards[1].port = 0x300;
    // Card entries of MOTOR (card 1): index token * 3 + series.
    c.cards[1].ecu_entries[kMotor * 3 + 0] = {0x10, 0x11};
    c.cards[1].ecu_entries[kMotor * 3 + 1] = {0x20, 0x21};
    c.cards[1].ecu_entries[kMotor * 3 + 2] = {0x30, 0x31};
    cdbw::Ecu motor;
    motor.name = "MOTOR";
    motor.card = 1;
    motor.flag90 = 0x5A;
    motor.signals = {{"Rpm", {Item(5, 501), Item(0, 500), Item(7, 507)}},
                     {"Temp", {Item(5, 605), Item(7, 607)}},
                     {"@S#hidden", {Item(0, 1)}},
                     {"@s#Lower", {Item(0, 2)}},
                     {"Speed", {Item(0, 800)}}};
    cdbw::SignalItem& v1 = motor.signals[0].variants[1];
    v1.line = 0xA1, v1.line_value = 0xA2, v1.option = 0xA3, v1.mux_type = 0xA4;
    motor.signals[0].variants[1].extra = 4;
    motor.extra_area = {0, 0, 0, 0, 0xEE, 0xEF};
    motor.signals[4].variants[0].data = {1, 2, 3};
    motor.request_names = {"REQ_ZERO", "REQ_ONE"};
    motor.answer_names = {"ANS_ZERO", "ANS_ONE", "ANS_TWO"};
    motor.texts = {"txt0"};
    motor.names_table16 = {0x16, 0x16};
    motor.requests = {{{0, 0, {0xA0}}}, {{3, 0, {0xB3}}, {0, 0, {0xB0}}}};
    motor.public_b = {{{2, 0, {0xC2}}}};
    motor.answers = {{{0, 0, {0xD0}}}};
    cdbw::Ecu gateway;
    gateway.name = "GATEWAY";
    gateway.signals = {{"Ping", {Item(0, 1)}}};
    gateway.names_block = false;
    cdbw::Ecu door_l;
    door_l.name = "DOOR_L";
    cdbw::Ecu none;
    cdbw::Ecu door_r;
    door_r.name = "DOOR_R";
    door_r.request_names = {"DR_REQ"};
    c.ecus = {motor, gateway, door_l, none, door_r};
    c.gateway_table = true;
    c.nets = {{0xFFFF, kGateway, kDoorL, kDoorR}};  // series 0 only
    c.ident_table = true;
    c.ident_groups = {{"ID00", "ID01"}, {}, {"ID20"}};
    c.supplier_table = true;
    c.suppliers = {"SUP0", "", "SUP2"};
    c.public_a = {{kMotor, 1}, {kDoorR, 0}};
    c.public_b = {{kMotor, 0}};
    c.public_c = {{kMotor, 2}};
    c.reservation_pairs = {{1, 2}, {3, 4}};
    c.mux_pin = true;
    c.mux_pin_value = 7;
    c.mux_pin_slave = 1;
    return c;
}

// Keeps an image alive while it is the loaded one.
struct LoadedImage {
    cdbw::Bytes bytes;
    cdbw::Layout layout;
    int load(const cdbw::Cdb& c) {
        layout.clear();
        bytes = cdbw::BuildImage(c, &layout);
        return CdbSetImage(bytes.data(), uint32_t(bytes.size()));
    }
    int reload() { return CdbSetImage(bytes.data(), uint32_t(bytes.size())); }
    void put16(uint32_t at, uint16_t v) { cdbw::Put16(bytes, at, v); }
    void put32(uint32_t at, uint32_t v) { cdbw::Put32(bytes, at, v); }
    void fix() { cdbw::FixChecksum(bytes.data(), bytes.size()); }
    // Writes a field of `width` bytes (2 or 4) and makes the word sum right again.
    void patch(uint32_t at, uint32_t value, int width) {
        if (width == 2)
            put16(at, uint16_t(value));
        else
            put32(at, value);
        fix();
    }
};

// A loaded image that no test leaves behind for the next.
inline void DropCdb() {
    static const uint8_t bad[4] = {};
    CdbSetImage(bad, sizeof bad);
}

}  // namespace cdbtest
