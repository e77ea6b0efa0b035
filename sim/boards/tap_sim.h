// The switch-matrix chip as its test-access port sees it: an IEEE 1149.1 TAP controller that
// samples TMS and TDI on the rising edge of TCK, with a 32-bit identification register
// selected after reset, and a log of every update.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct TapUpdate {
    bool instruction;           // Update-IR; else Update-DR
    uint16_t ir;                // instruction register after the update
    std::vector<uint8_t> bits;  // the bits shifted in before it, first bit first
    bool operator==(const TapUpdate&) const = default;
};

class TapSim {
public:
    enum State { Reset, Idle, SelectDr, CaptureDr, ShiftDr, Exit1Dr, PauseDr, Exit2Dr, UpdateDr,
                 SelectIr, CaptureIr, ShiftIr, Exit1Ir, PauseIr, Exit2Ir, UpdateIr };

    uint32_t id = 0x389F;  // identification register
    std::vector<TapUpdate> log;
    int chip_resets = 0;   // times the reset line went low

    // One write of the board's control register: bit 0 TDI, 1 TCK, 2 TMS, 3 reset (0 = held).
    void drive(uint8_t lines);
    uint8_t tdo() const;
    State state() const { return state_; }

private:
    void rising(bool tms, bool tdi);
    State state_ = Reset;
    uint8_t last_ = 0x08;
    bool idcode_ = true;
    uint16_t ir_ = 0;
    uint32_t capture_ = 0;
    std::vector<uint8_t> shift_;
};

// The bits a 16-bit word shifts as (least significant first), and a row (most significant bit
// of byte 0 first).
std::vector<uint8_t> tap_word_bits(uint16_t word, int count = 16);
std::vector<uint8_t> tap_row_bits(const uint8_t* row, int count);
