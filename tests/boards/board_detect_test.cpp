// Board and card detection of the Imeta drivers: presence counter, windows, module counts,
// card order.
#include "board_fixture.h"
#include "boards/board_access.h"

namespace {

// Checks what opening the board layer finds on simulated ISA and PCI hardware. The tests shape the
// boards in sim, install a device and call ImeOpen, whose last argument is 0 for DEVida and 1 for
// vorkcpci; the final test uses ImeGetBoardAddresses instead. Results are read from the returned
// module counts and from what the calls leave in g_access and g_board. A return of 0 does not mean
// a board was found, so the counts have to be checked as well.
TEST_F(BoardTest, IsaOpenFindsBothBoardsAndCountsEverySlot) {
    fill(sim.isa[0], {0, 2, 5});  // a gap does not end the count
    fill(sim.isa[1], {1});
    sim.install({"DEVida"});
    uint16_t m1 = 9, m2 = 9;
    ASSERT_EQ(ImeOpen(&m1, &m2, 0), 0);
    EXPECT_EQ(m1, 3);
    EXPECT_EQ(m2, 1);
    EXPECT_EQ(g_access.presence[0], 0xFF);
    EXPECT_EQ(g_access.presence[1], 0xFF);
    EXPECT_EQ(g_board.window[0], 0xD2000u);
    EXPECT_EQ(g_board.window[1], 0xD4000u);
    // Window register: window number 5 (0xD2000), module 1; the probe bit is off again.
    EXPECT_EQ(sim.isa[0].regs[0], 0x51);
    EXPECT_EQ(sim.isa[0].regs[2] & 0x40, 0);
    // Window number 6, one step of 0x2000 above number 5, with module 1 in the low digit.
    EXPECT_EQ(g_access.reg_window[1], 0x61);
    // Window set-up, then each module k shown at window 5 with field 5 - (k - 1), the probe bit
    // on around the count.
    using W = std::pair<uint16_t, uint8_t>;
    std::vector<W> regs;
    for (const W& w : sim.isa[0].reg_writes)
        if (w.first == 0 || w.first == 2) regs.push_back(w);
    // In 0x42 the low digit is module 2 and the high digit is 5 - (2 - 1) = 4; the sixth slot ends
    // the run at 0x06. Module 1 is selected again before the probe bit is cleared.
    EXPECT_EQ(regs, (std::vector<W>{{0, 0x51}, {2, 0x40}, {0, 0x51}, {0, 0x42}, {0, 0x33}, {0, 0x24}, {0, 0x15},
                                    {0, 0x06}, {0, 0x51}, {2, 0x00}}));
}

TEST_F(BoardTest, IsaOpenWithoutDeviceIsOne) {
    uint16_t m1 = 0, m2 = 0;
    // With no device installed both searches return 1, whereas an installed device without usable
    // boards gives 0 and zero counts.
    EXPECT_EQ(ImeOpen(&m1, &m2, 0), 1);
    EXPECT_EQ(ImeOpen(&m1, &m2, 1), 1);
}

TEST_F(BoardTest, PresenceCounterThatDoesNotStepIsNoBoard) {
    fill(sim.isa[0], {0});
    sim.isa[0].counter_stuck = true;
    fill(sim.isa[1], {0, 1});
    sim.install({"DEVida"});
    // Both counts start at 9, so the zeros below must have been written by ImeOpen.
    uint16_t m1 = 9, m2 = 9;
    ASSERT_EQ(ImeOpen(&m1, &m2, 0), 0);
    EXPECT_EQ(g_access.presence[0], 0);
    EXPECT_EQ(g_access.presence[1], 0xFF);  // board 2 is found without board 1
    EXPECT_EQ(m1, 0);
    EXPECT_EQ(m2, 0);  // but only a second board found is set up
}

struct WindowCase {
    const char* name;
    uint32_t window1, window2;
    // Window kept in g_board for each board; 0 means it was refused.
    uint32_t stored1, stored2;
};

class IsaWindows : public BoardTest, public ::testing::WithParamInterface<int> {};

// The accepted windows are multiples of 0x2000; 0xD1000 and 0xD5000 are 0x1000 off. When both
// boards ask for the same window, board 1 keeps it.
const WindowCase kWindowCases[] = {
    {"distinct", 0xD0000, 0xDC000, 0xD0000, 0xDC000},
    {"same window: board 2 not set up", 0xD2000, 0xD2000, 0xD2000, 0},
    {"board 1 misaligned", 0xD1000, 0xD4000, 0, 0xD4000},
    {"board 2 misaligned", 0xD2000, 0xD5000, 0xD2000, 0},
};

TEST_P(IsaWindows, WindowSetUpRefusesMisalignedAndOverlappingWindows) {
    const WindowCase& c = kWindowCases[GetParam()];
    fill(sim.isa[0], {0});
    fill(sim.isa[1], {0});
    sim.isa[0].window = c.window1;
    sim.isa[1].window = c.window2;
    sim.install({"DEVida"});
    uint16_t m1 = 0, m2 = 0;
    ASSERT_EQ(ImeOpen(&m1, &m2, 0), 0);
    EXPECT_EQ(g_board.window[0], c.stored1) << c.name;
    EXPECT_EQ(g_board.window[1], c.stored2) << c.name;
    // Each board has one module, but a refused window leaves it uncounted.
    EXPECT_EQ(m1, c.stored1 != 0 ? 1 : 0) << c.name;
    EXPECT_EQ(m2, c.stored2 != 0 ? 1 : 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, IsaWindows, ::testing::Range(0, static_cast<int>(std::size(kWindowCases))));

struct OrderCase {
    const char* name;
    bool card0, card1;
    bool bit0, bit1;
    PciCardOrder order;
    // Expected presence value of board 1: 0xE000 when it is card 0, 0xE100 when it is card 1, 0
    // for no board.
    uint16_t presence1;
};

class PciOrder : public BoardTest, public ::testing::WithParamInterface<int> {};

// A lone card is board 1 even with its order bit clear. With two cards the one whose bit is set
// comes first, and equal set bits leave the order undecided, so neither is used.
const OrderCase kOrderCases[] = {
    {"one card", true, false, false, false, PciCardOrder::Card0IsBoard1, 0xE000},
    {"card 0 first", true, true, true, false, PciCardOrder::Card0IsBoard1, 0xE000},
    {"card 1 first", true, true, false, true, PciCardOrder::Card1IsBoard1, 0xE100},
    {"same order bits: no board", true, true, true, true, PciCardOrder::None, 0},
    {"no card", false, false, false, false, PciCardOrder::None, 0},
};

TEST_P(PciOrder, CardOrderComesFromRegister26) {
    const OrderCase& c = kOrderCases[GetParam()];
    // Through the mapped window every slot takes the probe byte (the simulated window is plain
    // memory, an empty slot too): full cards, so that the count says something.
    if (c.card0) fill(sim.pci[0], {0, 1, 2, 3, 4, 5});
    if (c.card1) fill(sim.pci[1], {0, 1, 2, 3, 4, 5});
    sim.pci[0].order_bit = c.bit0;
    sim.pci[1].order_bit = c.bit1;
    sim.install({"vorkcpci"});
    uint16_t m1 = 0, m2 = 0;
    ASSERT_EQ(ImeOpen(&m1, &m2, 1), 0);
    EXPECT_EQ(g_access.order, c.order) << c.name;
    EXPECT_EQ(g_access.presence[0], c.presence1) << c.name;
    EXPECT_EQ(m1, c.order != PciCardOrder::None ? 6 : 0) << c.name;
    EXPECT_EQ(m2, c.order != PciCardOrder::None && c.card1 ? 6 : 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, PciOrder, ::testing::Range(0, static_cast<int>(std::size(kOrderCases))));

TEST_F(BoardTest, PciCardInformationOfAnotherIndexIsNoCard) {
    fill(sim.pci[0], {0});
    // The card is there, but its information names a different index, so it must not be counted.
    sim.pci_info_other_index = true;
    sim.install({"vorkcpci"});
    uint16_t m1 = 0, m2 = 0;
    ASSERT_EQ(ImeOpen(&m1, &m2, 1), 0);
    EXPECT_EQ(g_access.pci_cards, 0);
    EXPECT_EQ(m1, 0);
}

TEST_F(BoardTest, PciCountWithoutMappingIsNone) {
    fill(sim.pci[0], {0, 1});
    // Set before ImeOpen, because the open itself maps the DPR to count modules; without the
    // mapping the two filled slots count as none.
    sim.fail("vorkcpci", 0x80002200);
    sim.install({"vorkcpci"});
    uint16_t m1 = 9, m2 = 9;
    ASSERT_EQ(ImeOpen(&m1, &m2, 1), 0);
    EXPECT_EQ(m1, 0);
}

TEST_F(BoardTest, BoardAddressesForThePciSearch) {
    fill(sim.pci[0], {0});
    fill(sim.pci[1], {0});
    sim.pci[0].order_bit = true;
    sim.install({"vorkcpci"});
    uint16_t p1, p2;
    uint32_t w1, w2;
    // Preset to 7 so that the zeros expected for PCI boards show the call wrote them.
    uint8_t i1 = 7, i2 = 7;
    ASSERT_EQ(ImeGetBoardAddresses(&p1, &w1, &i1, &p2, &w2, &i2), 0);
    EXPECT_EQ(p1, 0xE000);
    EXPECT_EQ(w1, 0xFE000000u);
    EXPECT_EQ(p2, 0xE100);
    EXPECT_EQ(w2, 0xFE100000u);
    EXPECT_EQ(i1, 0);
    EXPECT_EQ(i2, 0);
    // Returns the layer to its state at load, so the second search starts fresh. With both cards
    // gone it gives 3 and must not keep the device handle.
    board_layer_reset();
    sim.pci[0].present = sim.pci[1].present = false;
    EXPECT_EQ(ImeGetBoardAddresses(&p1, &w1, &i1, &p2, &w2, &i2), 3);
    EXPECT_EQ(g_access.ime, kNoDevice);
}

}  // namespace
