/*
 * Simulates a JTAG test-access port from sampled line levels. drive() finds resets and rising
 * clock edges, and rising() walks the state table, collects the shifted bits and logs them at each
 * update, while tdo() reads the captured word. The two free functions expand words and rows into
 * bit lists of the kind the log holds.
 */
#include "sim/boards/tap_sim.h"

namespace {

constexpr uint8_t kTdi = 1, kTck = 2, kTms = 4, kNotReset = 8;

// Next state by TMS 0 / 1 (IEEE 1149.1 figure 6-1).
constexpr TapSim::State kNext[16][2] = {
    {TapSim::Idle, TapSim::Reset},         {TapSim::Idle, TapSim::SelectDr},
    {TapSim::CaptureDr, TapSim::SelectIr}, {TapSim::ShiftDr, TapSim::Exit1Dr},
    {TapSim::ShiftDr, TapSim::Exit1Dr},    {TapSim::PauseDr, TapSim::UpdateDr},
    {TapSim::PauseDr, TapSim::Exit2Dr},    {TapSim::ShiftDr, TapSim::UpdateDr},
    {TapSim::Idle, TapSim::SelectDr},      {TapSim::CaptureIr, TapSim::Reset},
    {TapSim::ShiftIr, TapSim::Exit1Ir},    {TapSim::ShiftIr, TapSim::Exit1Ir},
    {TapSim::PauseIr, TapSim::UpdateIr},   {TapSim::PauseIr, TapSim::Exit2Ir},
    {TapSim::ShiftIr, TapSim::UpdateIr},   {TapSim::Idle, TapSim::SelectDr},
};

}  // namespace

void TapSim::drive(uint8_t lines) {
    // Reset is active low and overrides the clock. Holding it counts once, and last_ is still kept
    // so that a clock already high at release is no edge.
    if ((lines & kNotReset) == 0) {
        if ((last_ & kNotReset) != 0) ++chip_resets;
        state_ = Reset;
        idcode_ = true;
        last_ = lines;
        return;
    }
    if ((last_ & kTck) == 0 && (lines & kTck) != 0) rising((lines & kTms) != 0, (lines & kTdi) != 0);
    last_ = lines;
}

void TapSim::rising(bool tms, bool tdi) {
    // The action belongs to the state before the edge, so the bit clocked in while leaving a shift
    // state still counts.
    switch (state_) {
        case ShiftDr:
        case ShiftIr: shift_.push_back(tdi ? 1 : 0); break;
        case CaptureDr:
            shift_.clear();
            capture_ = idcode_ ? id : 0;
            break;
        case CaptureIr: shift_.clear(); break;
        default: break;
    }
    state_ = kNext[state_][tms ? 1 : 0];
    if (state_ == UpdateIr) {
        uint16_t v = 0;
        // The first bit shifted is the lowest: 1, 0, 1 gives 5. Bits past 16 reach only the log.
        for (size_t i = 0; i < shift_.size() && i < 16; ++i) v = static_cast<uint16_t>(v | shift_[i] << i);
        ir_ = v;
        // After any instruction load, data captures give 0 until the next reset.
        idcode_ = false;
        log.push_back({true, ir_, shift_});
    } else if (state_ == UpdateDr) {
        log.push_back({false, ir_, shift_});
    } else if (state_ == Reset) {
        idcode_ = true;
    }
}

uint8_t TapSim::tdo() const {
    if (state_ != ShiftDr) return 0;
    size_t n = shift_.size();
    // The count of bits already shifted picks the next one: 0x689F comes out as 1, 1, 1, 1, 1, 0,
    // 0, 1 first.
    return n < 32 ? static_cast<uint8_t>(capture_ >> n & 1) : 0;
}

std::vector<uint8_t> tap_word_bits(uint16_t word, int count) {
    std::vector<uint8_t> bits;
    for (int i = 0; i < count; ++i) bits.push_back(static_cast<uint8_t>(word >> i & 1));
    return bits;
}

// Highest bit of each byte first, unlike tap_word_bits; a count of 12 reads two bytes of row.
std::vector<uint8_t> tap_row_bits(const uint8_t* row, int count) {
    std::vector<uint8_t> bits;
    for (int i = 0; i < count; ++i) bits.push_back(static_cast<uint8_t>(row[i / 8] >> (7 - i % 8) & 1));
    return bits;
}
