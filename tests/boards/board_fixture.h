// A machine with simulated boards and the board layer back at its state at load.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boards/board_select.h"
#include "sim/boards/board_sim.h"

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { board_layer_reset(); }
    void TearDown() override { board_layer_reset(); }

    // An ISA board with the given module slots filled.
    static void fill(SimBoard& b, std::initializer_list<int> slots) {
        b.present = true;
        for (int s : slots) b.modules[s].present = true;
    }

    BoardSim sim;
};

// Offset and count of a register or memory request.
struct IoFields {
    uint32_t offset;
    uint32_t count;
    bool operator==(const IoFields&) const = default;
};

inline IoFields io_fields(const SimControl& c) {
    IoFields f{0, 0};
    if (c.in.size() != 8 + sizeof(intptr_t)) return {0xFFFFFFFF, 0xFFFFFFFF};
    std::memcpy(&f.offset, c.in.data(), 4);
    std::memcpy(&f.count, c.in.data() + 4 + sizeof(intptr_t), 4);
    return f;
}

inline std::vector<uint32_t> words_of(const std::vector<uint8_t>& in) {
    std::vector<uint32_t> w(in.size() / 4);
    std::memcpy(w.data(), in.data(), w.size() * 4);
    return w;
}
