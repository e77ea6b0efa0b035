// Matrix operations against the matrix chip's test-access port: the (instruction, data) pairs
// the chip sees at each update.
#include "board_fixture.h"
#include "boards/board_access.h"
#include "boards/board_probe.h"
#include "boards/matrix_ops.h"

namespace {

// The chip's tables as its data sheet gives them.
const uint8_t kCells[128] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  13,  14,  15,  16,  19,  20,  21,  22,  25,  26,  27,
    28,  31,  32,  33,  34,  35,  36,  37,  38,  39,  42,  43,  44,  45,  46,  48,  49,  50,  51,  52,  54,  55,
    56,  57,  58,  60,  61,  62,  63,  64,  66,  67,  68,  69,  70,  72,  73,  74,  75,  76,  77,  78,  80,  81,
    82,  84,  85,  86,  87,  88,  90,  91,  92,  93,  94,  96,  97,  98,  99,  100, 102, 103, 104, 105, 106, 108,
    109, 110, 111, 112, 114, 115, 116, 117, 120, 121, 122, 125, 126, 127, 128, 131, 132, 133, 134, 137, 138, 139,
    140, 141, 142, 143, 144, 145, 146, 148, 149, 150, 151, 152, 153, 154, 156, 157, 158, 159};

// Maps a cell to its place in the scan order. The four groups of 40 cells interleave, each taking
// one remainder modulo 4, and the last two run backwards: cell 0 gives 2, cell 40 gives 0, cell 80
// gives 159 and cell 120 gives 157. No two cells share a position.
int scan_position(int cell) {
    if (cell < 40) return 4 * cell + 2;
    if (cell < 80) return 4 * (cell - 40);
    if (cell < 120) return 159 - 4 * (cell - 80);
    return 157 - 4 * (cell - 120);
}

// Flips the top bit when the count of ones is odd, so each instruction word leaves with an even
// count. Row 1 gives 0x3005 with four ones and stays; row 9 gives 0x3025 with five and becomes
// 0xB025.
uint16_t even_parity(uint16_t w) { return (__builtin_popcount(w) % 2) != 0 ? static_cast<uint16_t>(w ^ 0x8000) : w; }

// An instruction update carries its own word both as the current instruction and as the bits
// shifted in.
TapUpdate ir(uint16_t word) { return {true, word, tap_word_bits(word)}; }
// A data update also names the instruction in force, so a comparison catches the right bits sent
// under the wrong instruction.
TapUpdate dr(uint16_t current_ir, std::vector<uint8_t> bits) { return {false, current_ir, std::move(bits)}; }

// The chip's own model of the crosspoint image, kept by the test.
struct ChipImage {
    // One bit for each pair of cells, 20 bytes a row, with column 0 in the top bit of byte 0.
    uint8_t rows[160][20] = {};
    // Four bits for each of the 160 cells, the even cell of a pair in the high half of its byte.
    uint8_t config[80] = {};

    // Sets a crosspoint and gives the two updates that load its row.
    std::vector<TapUpdate> cross(int a, int b, bool on) {
        int x = kCells[a], y = kCells[b];
        int row = scan_position(x) <= scan_position(y) ? y : x;
        int column = row == y ? x : y;
        uint8_t mask = static_cast<uint8_t>(0x80 >> (column % 8));
        if (on) rows[row][column / 8] |= mask;
        else rows[row][column / 8] &= static_cast<uint8_t>(~mask);
        uint16_t ins = even_parity(static_cast<uint16_t>(0x3001 | row << 2));
        return {ir(ins), dr(ins, tap_row_bits(rows[row], 160))};
    }

    // Changes one cell's four bits and keeps its neighbour in the same byte. With assign the value
    // replaces the old one; without it the bits are added, so settings already made for that line
    // survive. Nothing is sent until load_config.
    void cell(int line, uint8_t v, bool assign) {
        int c = kCells[line];
        int shift = c % 2 == 0 ? 4 : 0;
        uint8_t old = static_cast<uint8_t>(config[c / 2] >> shift & 0xF);
        uint8_t now = assign ? v : static_cast<uint8_t>(old | v);
        config[c / 2] = static_cast<uint8_t>((config[c / 2] & ~(0xF << shift)) | now << shift);
    }

    std::vector<TapUpdate> load_config() { return {ir(0x8C01), dr(0x8C01, tap_row_bits(config, 640))}; }

    void default_board1() {
        std::memset(config, 0, sizeof config);
        config[1] = 0x09;
        config[2] = 0x10;
        const uint8_t cells[6] = {0x60, 0x0C, 0xCC, 0xC0, 0x0C, 0xCC};
        std::memcpy(config + 8, cells, 6);
    }
};

void append(std::vector<TapUpdate>* v, const std::vector<TapUpdate>& more) { v->insert(v->end(), more.begin(), more.end()); }

class MatrixTest : public BoardTest {
protected:
    // One ISA board on DEVida, opened and detected.
    void open_isa(uint32_t chip_id = 0x389F, uint8_t irq = 5) {
        fill(sim.isa[0], {0});
        sim.isa[0].tap.id = chip_id;
        sim.isa[0].irq = irq;
        sim.install({"DEVida"});
        uint16_t m1 = 0, m2 = 0;
        ASSERT_EQ(ImeOpen(&m1, &m2, 0), 0);
        // Drops what opening and detection logged, so index 0 in the tests is the first update
        // after the open.
        sim.isa[0].tap.log.clear();
    }

    std::vector<TapUpdate>& log() { return sim.isa[0].tap.log; }
};

// Builds the updates expected after the identification read and brings the test's chip image to
// the same state, which is why one test calls it and ignores the result. A negative route leaves
// the interrupt crosspoint out. That makes 328 updates without a route and 330 with one.
std::vector<TapUpdate> init_sequence(ChipImage* chip, int interrupt_route) {
    std::vector<TapUpdate> v = {ir(0xFFD1), dr(0xFFD1, tap_word_bits(0x38)), ir(0xB001),
                                dr(0xB001, std::vector<uint8_t>(160, 0))};
    // Row 0 was loaded with zeros above; the other rows get their instruction and a data update
    // that shifts no bits.
    for (int r = 1; r <= 159; ++r) {
        uint16_t ins = even_parity(static_cast<uint16_t>(0x3001 | r << 2));
        v.push_back(ir(ins));
        v.push_back(dr(ins, {}));
    }
    v.push_back(ir(9));
    v.push_back(dr(9, std::vector<uint8_t>(320, 0)));
    chip->default_board1();
    append(&v, chip->load_config());
    if (interrupt_route >= 0) append(&v, chip->cross(14, 15 + interrupt_route, true));
    v.push_back(ir(0xFFD1));
    v.push_back(dr(0xFFD1, tap_word_bits(0x38)));
    return v;
}

TEST_F(MatrixTest, InitReadsTheChipIdAndLoadsTheMatrix) {
    open_isa();
    ChipImage chip;
    ASSERT_EQ(ImeMatrixInit(0, 1), 0);  // the interrupt is the driver's (5)
    EXPECT_EQ(sim.isa[0].tap.chip_resets, 1);
    // The identification read ends in an update of the data register with 32 bits read.
    ASSERT_GE(log().size(), 1u);
    EXPECT_EQ(log()[0], dr(0, std::vector<uint8_t>(32, 0)));
    std::vector<TapUpdate> rest(log().begin() + 1, log().end());
    EXPECT_EQ(rest, init_sequence(&chip, 1));
    EXPECT_EQ(g_ime_link.chip_type, 0xA0);
    EXPECT_TRUE(g_ime_matrix.ready[0]);
}

TEST_F(MatrixTest, InterruptsRoutedOrRefused) {
    struct Case {
        uint8_t irq;
        int result;
        size_t updates;  // after the identification read
    };
    // The driver's interrupt decides, not the 5 passed in: with 0 the matrix is set up without a
    // route, with 15 the route adds one row load of two updates, and 6 and 9 are refused.
    const Case cases[] = {{0, 0, 328}, {15, 0, 330}, {6, -2, 0}, {9, -2, 0}};
    for (const Case& c : cases) {
        board_layer_reset();
        sim.isa[0].tap.log.clear();
        sim.isa[0].irq = c.irq;
        sim.install({"DEVida"});
        fill(sim.isa[0], {0});
        uint16_t m1, m2;
        ASSERT_EQ(ImeOpen(&m1, &m2, 0), 0);
        sim.isa[0].tap.log.clear();
        EXPECT_EQ(static_cast<int8_t>(ImeMatrixInit(5, 1)), c.result) << int(c.irq);
        // A refused interrupt counts as 0 whether the log is empty or holds only the
        // identification read.
        size_t n = log().empty() ? 0 : log().size() - 1;
        EXPECT_EQ(n, c.updates) << int(c.irq);
    }
}

TEST_F(MatrixTest, UnknownChipLeavesTheBoardNotReady) {
    open_isa(0x1234);
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixInit(5, 1)), -12);
    EXPECT_FALSE(g_ime_matrix.ready[0]);
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixConnect(1, 1, 1, 1)), -13);
}

TEST_F(MatrixTest, ConnectAndDisconnectLoadTheRowsAndCells) {
    open_isa();
    ChipImage chip;
    ASSERT_EQ(ImeMatrixInit(0, 1), 0);
    init_sequence(&chip, 1);  // the chip's image after the set-up
    log().clear();
    // Pin 3 to line 2 of module 2: P1 60, P2 95, M1 27, M2 45.
    ASSERT_EQ(ImeMatrixConnect(3, 2, 2, 1), 0);
    // Both row loads come first, then a single configuration load covers all four cells: six
    // updates in all.
    std::vector<TapUpdate> expect = chip.cross(60, 27, true);
    append(&expect, chip.cross(95, 45, true));
    chip.cell(95, 0x6, false);
    chip.cell(27, 0x6, false);
    chip.cell(60, 0xC, true);
    chip.cell(45, 0xC, false);
    append(&expect, chip.load_config());
    EXPECT_EQ(log(), expect);
    EXPECT_EQ(g_ime_matrix.pins[0][2], 6);  // line 3 x 2 + 2 - 2
    EXPECT_EQ(g_ime_matrix.lines[0][5], 3);

    log().clear();
    ASSERT_EQ(ImeMatrixDisconnect(3, 2, 2, 1), 0);
    expect = chip.cross(60, 27, false);
    append(&expect, chip.cross(95, 45, false));
    for (int line : {60, 95, 27, 45}) chip.cell(line, 0, true);
    append(&expect, chip.load_config());
    EXPECT_EQ(log(), expect);
    EXPECT_EQ(g_ime_matrix.pins[0][2], 0xFF);
}

TEST_F(MatrixTest, SwitchPinEdgeCases) {
    open_isa();
    ASSERT_EQ(ImeMatrixInit(0, 1), 0);
    log().clear();
    ImeMuxSwitchPin(0, 1, 1, 1);
    ASSERT_EQ(log().size(), 2u);
    EXPECT_EQ(log()[0], ir(0x3005));
    EXPECT_EQ(g_ime_link.image[0][20], 0x80);
    EXPECT_EQ(log()[1], dr(0x3005, tap_row_bits(&g_ime_link.image[0][20], 160)));
    ImeMuxSwitchPin(1, 0, 0, 1);  // either order names the same crosspoint
    EXPECT_EQ(g_ime_link.image[0][20], 0x00);
    g_ime_link.image[0][180] = 0xFF;
    log().clear();
    ImeMuxSwitchPin(6, 9, 0, 1);
    EXPECT_EQ(g_ime_link.image[0][180], 0xFD);
    EXPECT_EQ(log()[0], ir(0xB025));
    // A line the chip does not have changes nothing and sends nothing.
    log().clear();
    // The whole image of one board: 160 rows of 20 bytes.
    uint8_t before[3200];
    std::memcpy(before, g_ime_link.image[0], sizeof before);
    ImeMuxSwitchPin(200, 1, 1, 1);
    ImeMuxSwitchPin(1, 128, 1, 1);
    ImeMuxSwitchPin(1, 2, 1, 3);  // no third board
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(std::memcmp(before, g_ime_link.image[0], sizeof before), 0);
    ImeJtagShiftRow(g_ime_link.image[0], 1, 4);  // mode 4 shifts nothing
    EXPECT_TRUE(log().empty());
}

TEST_F(MatrixTest, ConnectChecksBeforeTouchingAnything) {
    open_isa();
    ASSERT_EQ(ImeMatrixInit(0, 1), 0);
    ASSERT_EQ(ImeMatrixConnect(5, 1, 1, 1), 0);
    log().clear();
    struct Case {
        uint8_t pin, line, module, board;
        int result;
    };
    const Case cases[] = {
        {0, 1, 1, 1, -3},  {36, 1, 1, 1, -3}, {6, 3, 1, 1, -4}, {6, 1, 0, 1, -5},
        {6, 1, 7, 1, -5},  {6, 1, 1, 3, -7},  {5, 2, 2, 1, -9},  {6, 1, 1, 1, -11}, {5, 2, 2, 2, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int8_t>(ImeMatrixConnect(c.pin, c.line, c.module, c.board)), c.result)
            << int(c.pin) << "/" << int(c.line) << "/" << int(c.module) << "/" << int(c.board);
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixDisconnect(6, 1, 2, 1)), -8);
    EXPECT_TRUE(log().empty());
    // Only lines above 2 are refused: line 0 is the first of a module's three lines.
    EXPECT_EQ(ImeMatrixConnect(6, 0, 2, 1), 0);
    EXPECT_EQ(g_ime_matrix.pins[0][5], 4);  // line number 3 x 2 + 0 - 2
    EXPECT_EQ(g_ime_matrix.lines[0][3], 6);
}

TEST_F(MatrixTest, DisconnectOfAPinFromAnotherLineKeepsTheTables) {
    open_isa();
    ASSERT_EQ(ImeMatrixInit(0, 1), 0);
    ASSERT_EQ(ImeMatrixConnect(5, 1, 1, 1), 0);  // pin 5 - line 1
    ASSERT_EQ(ImeMatrixConnect(6, 2, 1, 1), 0);  // pin 6 - line 2
    log().clear();
    // Pin and line are both in use, but not with each other. Clearing either entry here would
    // leave the other connection half recorded.
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixDisconnect(5, 2, 1, 1)), -10);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(g_ime_matrix.pins[0][4], 2);  // line number 3 x 1 + 1 - 2
    EXPECT_EQ(g_ime_matrix.lines[0][2], 6);
    EXPECT_EQ(ImeMatrixDisconnect(6, 2, 1, 1), 0);
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixConnect(7, 2, 1, 1)), 0);
}

TEST_F(MatrixTest, PinTakenOnOneBoardIsRefusedOnTheOther) {
    fill(sim.isa[0], {0});
    fill(sim.isa[1], {0});
    sim.install({"DEVida"});
    uint16_t m1, m2;
    ASSERT_EQ(ImeOpen(&m1, &m2, 0), 0);
    ASSERT_EQ(ImeMatrixInit(0, 1), 0);
    ASSERT_EQ(ImeMatrixInit(0, 2), 0);
    ASSERT_EQ(ImeMatrixConnect(7, 1, 1, 1), 0);
    // The line is free on board 2, but the two boards share the pins, so the check has to look at
    // both tables. The next two calls show the same the other way round.
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixConnect(7, 1, 1, 2)), -9);
    ASSERT_EQ(ImeMatrixConnect(8, 1, 1, 2), 0);
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixConnect(8, 2, 1, 1)), -9);
    EXPECT_FALSE(sim.isa[1].tap.log.empty());
}

TEST_F(MatrixTest, SmallChipRefusesBoard2AndModule3) {
    open_isa(0x689F, 0);
    ASSERT_EQ(ImeMatrixInit(0, 1), 0);
    EXPECT_EQ(g_ime_link.chip_type, 0x30);
    // Set-up of the small chip: 48-bit rows, 47 row pulses, 96 and 192 bit images.
    ASSERT_EQ(log().size(), 1u + 4 + 2 * 47 + 2 + 2 + 2);
    EXPECT_EQ(log()[2], dr(0xFFD1, tap_word_bits(0x40)));
    EXPECT_EQ(log()[4].bits.size(), 48u);
    EXPECT_EQ(log().back(), dr(0xFFD1, tap_word_bits(0x40)));
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixConnect(1, 1, 3, 1)), -5);
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixConnect(1, 1, 1, 2)), -7);
    EXPECT_EQ(static_cast<int8_t>(ImeMatrixConnect(13, 1, 1, 1)), -3);
    log().clear();
    uint8_t before[3200];
    std::memcpy(before, g_ime_link.image[1], sizeof before);
    ImeMuxSwitchPin(1, 2, 1, 2);
    EXPECT_TRUE(log().empty());
    EXPECT_EQ(std::memcmp(before, g_ime_link.image[1], sizeof before), 0);
    // Pin 18 stands for pin 25, whose second pin line lies beyond the chip: only the first
    // crosspoint is switched.
    ASSERT_EQ(ImeMatrixConnect(18, 1, 1, 1), 0);
    // One row load and one configuration load, two updates each; a pin with both crosspoints takes
    // six.
    ASSERT_EQ(log().size(), 4u);
    EXPECT_EQ(log()[3].bits.size(), 192u);
}

TEST_F(MatrixTest, SelectPinWritesGroupAndPin) {
    open_isa();
    sim.isa[0].reg_writes.clear();
    EXPECT_EQ(ImeSelectPin(0), 0);
    EXPECT_EQ(ImeSelectPin(35), 0);
    EXPECT_EQ(ImeSelectPin(11), 0);
    EXPECT_EQ(static_cast<int8_t>(ImeSelectPin(36)), -3);
    using W = std::pair<uint16_t, uint8_t>;
    // Each byte is (group + 1) << 3 | place, where the pin is 5 x group + place. Pin 11 is 5 x 2 +
    // 1 and gives 0x19; pin 35 is 5 x 6 + 5 and gives 0x3D. Pin 36 is refused without a write, so
    // four calls leave three entries.
    EXPECT_EQ(sim.isa[0].reg_writes, (std::vector<W>{{4, 0x08}, {4, 0x3D}, {4, 0x19}}));
    board_layer_reset();
    EXPECT_EQ(static_cast<int8_t>(ImeSelectPin(1)), -1);
}

TEST_F(BoardTest, DecioBoardAtTheBuiltInPortZeroConnects) {
    fill(sim.isa[0], {0});
    sim.install({"DECIO"});
    ASSERT_EQ(DecioOpen(), 0);
    // A base of 0 must count as a real port, not as a missing board: set-up, connect and select
    // all work with it, while board 2 gets -1.
    g_board.ops.set_base1(0);
    ASSERT_EQ(DecioMatrixInit(0, 1), 0);  // DECIO takes the interrupt as given
    EXPECT_EQ(g_decio_link.chip_type, 0xA0);
    sim.isa[0].tap.log.clear();
    EXPECT_EQ(DecioMatrixConnect(1, 1, 1, 1), 0);
    EXPECT_EQ(sim.isa[0].tap.log.size(), 6u);
    EXPECT_EQ(DecioSelectPin(6), 0);
    EXPECT_EQ(sim.isa[0].regs[4], 0x11);
    EXPECT_EQ(static_cast<int8_t>(DecioMatrixConnect(1, 1, 1, 2)), -1);  // no base for board 2
}

TEST_F(BoardTest, PciSwitchOnTheBoardsCard) {
    fill(sim.pci[0], {0});
    fill(sim.pci[1], {0});
    sim.pci[1].order_bit = true;  // card 1 is board 1
    sim.install({"vorkcpci"});
    uint16_t m1, m2;
    ASSERT_EQ(ImeOpen(&m1, &m2, 1), 0);
    sim.pci[0].reg_writes.clear();
    sim.pci[1].reg_writes.clear();
    ASSERT_EQ(PciMatrixInit(5, 1), 0);
    using W = std::pair<uint16_t, uint8_t>;
    // Set-up writes 0 to the registers of pins 1 to 7, found at twice the pin number, and then to
    // registers 20 and 24.
    EXPECT_EQ(sim.pci[1].reg_writes,
              (std::vector<W>{{2, 0}, {4, 0}, {6, 0}, {8, 0}, {10, 0}, {12, 0}, {14, 0}, {20, 0}, {24, 0}}));
    sim.pci[1].reg_writes.clear();
    EXPECT_EQ(PciMatrixConnect(7, 2, 3, 1), 0);  // line 2(3-1)+2 = 6 on pin 7
    EXPECT_EQ(static_cast<int8_t>(PciMatrixConnect(8, 1, 1, 1)), -3);
    EXPECT_EQ(static_cast<int8_t>(PciMatrixConnect(1, 2, 3, 1)), -11);
    EXPECT_EQ(static_cast<int8_t>(PciMatrixConnect(7, 1, 1, 1)), -9);
    EXPECT_EQ(static_cast<int8_t>(PciMatrixConnect(1, 3, 1, 1)), -4);
    EXPECT_EQ(static_cast<int8_t>(PciMatrixConnect(1, 1, 7, 1)), -5);
    EXPECT_EQ(PciMatrixDisconnect(7, 2, 3, 1), 0);
    EXPECT_EQ(PciSelectPin(7), 0);
    EXPECT_EQ(static_cast<int8_t>(PciSelectPin(8)), -3);
    EXPECT_EQ(sim.pci[1].reg_writes, (std::vector<W>{{14, 6}, {14, 0}, {20, 7}}));
    EXPECT_TRUE(sim.pci[0].reg_writes.empty());
}

// A disconnect names pin and line: a pin that is not on that line frees nothing, as on the ISA
// board, or the line would be free while another pin still drives it.
TEST_F(BoardTest, PciDisconnectOfAPinFromAnotherLineKeepsBoth) {
    fill(sim.pci[0], {0});
    sim.install({"vorkcpci"});
    uint16_t m1, m2;
    ASSERT_EQ(ImeOpen(&m1, &m2, 1), 0);
    ASSERT_EQ(PciMatrixInit(5, 1), 0);
    ASSERT_EQ(PciMatrixConnect(1, 1, 1, 1), 0);  // pin 1 - line 1
    ASSERT_EQ(PciMatrixConnect(2, 2, 1, 1), 0);  // pin 2 - line 2
    sim.pci[0].reg_writes.clear();
    EXPECT_EQ(static_cast<int8_t>(PciMatrixDisconnect(1, 2, 1, 1)), -10);
    EXPECT_EQ(static_cast<int8_t>(PciMatrixDisconnect(3, 2, 1, 1)), -8);
    EXPECT_TRUE(sim.pci[0].reg_writes.empty());
    EXPECT_EQ(static_cast<int8_t>(PciMatrixConnect(3, 2, 1, 1)), -11) << "line 2 still has pin 2";
    EXPECT_EQ(PciMatrixDisconnect(2, 2, 1, 1), 0);
    EXPECT_EQ(PciMatrixConnect(3, 2, 1, 1), 0);
    using W = std::pair<uint16_t, uint8_t>;
    EXPECT_EQ(sim.pci[0].reg_writes, (std::vector<W>{{4, 0}, {6, 2}}));
}

TEST_F(BoardTest, PciSwitchWithoutCardOrder) {
    fill(sim.pci[0], {0});
    sim.install({"vorkcpci"});
    // Until ImeOpen has settled which card is which board, even board 1 is refused with -7.
    // Afterwards a board without a card gives -1.
    EXPECT_EQ(static_cast<int8_t>(PciMatrixInit(5, 1)), -7);
    EXPECT_EQ(static_cast<int8_t>(PciMatrixConnect(1, 1, 1, 1)), -7);
    uint16_t m1, m2;
    ASSERT_EQ(ImeOpen(&m1, &m2, 1), 0);
    EXPECT_EQ(static_cast<int8_t>(PciMatrixInit(5, 2)), -1);  // one card only
    EXPECT_EQ(static_cast<int8_t>(PciMatrixConnect(1, 1, 1, 2)), -1);
}

TEST_F(MatrixTest, MuxSlotKeepsOnlyAcceptedPins) {
    open_isa();
    // With the ISA functions in the operation table, the slot calls below act on the simulated
    // chip and its tables.
    g_board.ops.matrix_connect = ImeMatrixConnect;
    g_board.ops.matrix_disconnect = ImeMatrixDisconnect;
    ASSERT_EQ(ImeMatrixInit(0, 1), 0);
    BrekModuleContext m{};
    EXPECT_EQ(BrekCMuxSlot(&m, 2, 10), 0);
    EXPECT_EQ(m.line_pins[1], 10);
    EXPECT_EQ(m.line_pins[0], 0);
    // A refused pin: the old one was disconnected, the line holds none.
    EXPECT_EQ(BrekCMuxSlot(&m, 2, 40), -101);
    EXPECT_EQ(m.line_pins[1], 0);
    // Pin 10 is free in the matrix table too, so the disconnect went through before pin 40, above
    // the limit of 35, was refused.
    EXPECT_EQ(g_ime_matrix.pins[0][9], 0xFF);
    // Lines other than 1 and 2 do not exist.
    EXPECT_EQ(BrekCMuxSlot(&m, 0, 10), -101);
    EXPECT_EQ(BrekCMuxSlot(&m, 3, 10), -101);
    EXPECT_EQ(m.line_pins[0], 0);
    EXPECT_EQ(m.line_pins[1], 0);
}

}  // namespace
