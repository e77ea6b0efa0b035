// Choice of the board driver and the scan: which devices are tried in which order, what is
// printed, and how many boards and modules are found.
#include "board_fixture.h"
#include "boards/board_access.h"
#include "boards/board_probe.h"
#include "boards/matrix_ops.h"

namespace {

// The devices in the order the layer first talked to them.
std::vector<std::string> devices_in_order(const BoardSim& sim) {
    std::vector<std::string> v;
    for (const SimControl& c : sim.log)
        if (v.empty() || v.back() != c.device) v.push_back(c.device);
    return v;
}

struct SelectCase {
    const char* name;
    std::vector<std::string> devices;  // registered
    int pci_modules, isa_modules;      // filled slots of board 1
    int result;
    const char* printed;
    const char* driver_name;
    std::vector<std::string> order;  // devices as they are talked to
    uint16_t boards, modules;
};

const SelectCase kSelectCases[] = {
    {"PCI card", {"vorkcpci", "DECIO", "DEVida"}, 3, 2, 0, "USING IMENT DRIVER\n", "Imeta NT", {"vorkcpci"}, 1, 3},
    {"no PCI card, DECIO", {"vorkcpci", "DECIO", "DEVida"}, 0, 2, 0, "USING DECIO DRIVER\n", "DECIO NT",
     {"vorkcpci", "DECIO"}, 1, 2},
    {"no PCI driver, DECIO", {"DECIO", "DEVida"}, 0, 4, 0, "USING DECIO DRIVER\n", "DECIO NT", {"DECIO"}, 1, 4},
    {"neither: DEVida", {"vorkcpci", "DEVida"}, 0, 2, 0, "", "Imeta NT", {"vorkcpci", "DEVida"}, 1, 2},
    {"DEVida without modules", {"DEVida"}, 0, 0, -103, "", "Imeta NT", {"DEVida"}, 0, 0},
    {"no driver at all", {}, 0, 0, -20, "", "Imeta NT", {}, 0, 0},
};

class SelectDriver : public BoardTest, public ::testing::WithParamInterface<int> {};

TEST_P(SelectDriver, TriesPciThenDecioThenDevida) {
    const SelectCase& c = kSelectCases[GetParam()];
    if (c.pci_modules > 0) {
        sim.pci[0].present = true;
        for (int k = 0; k < c.pci_modules; ++k) sim.pci[0].modules[k].present = true;
    }
    sim.isa[0].present = true;
    for (int k = 0; k < c.isa_modules; ++k) sim.isa[0].modules[k].present = true;
    sim.install(c.devices);
    testing::internal::CaptureStdout();
    int rc = BoardSelectDriver();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result) << c.name;
    EXPECT_EQ(printed, c.printed) << c.name;
    ASSERT_NE(g_board.ops.driver_name, nullptr) << c.name;
    EXPECT_STREQ(g_board.ops.driver_name, c.driver_name) << c.name;
    std::vector<std::string> order = devices_in_order(sim);
    if (order.size() > c.order.size()) order.resize(c.order.size());  // the later talk repeats them
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_EQ(g_board.board_count, c.boards) << c.name;
    EXPECT_EQ(BrekCCountModules(), c.modules) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, SelectDriver, ::testing::Range(0, static_cast<int>(std::size(kSelectCases))));

TEST_F(BoardTest, TwoIsaBoardsGiveTwoRecords) {
    fill(sim.isa[0], {0, 1, 2, 3, 4, 5});
    fill(sim.isa[1], {0, 3});
    sim.isa[1].window = 0xDA000;
    sim.install({"DEVida"});
    ASSERT_EQ(BoardSelectDriver(), 0);
    EXPECT_EQ(g_board.board_count, 2);
    EXPECT_EQ(BrekCCountModules(), 8);
    const BoardRecord& r2 = g_board.records[1];
    EXPECT_EQ(r2.port, 1);
    EXPECT_EQ(r2.board_index, 1);
    EXPECT_EQ(r2.pci, 0);
    ASSERT_NE(r2.modules[3].module, nullptr);
    EXPECT_EQ(r2.modules[3].module->slot, 3);
    EXPECT_EQ(r2.modules[3].module->board_index, 1);
    // Window 0xDA000 is number 9: slot 3 is selected with field 6, module 4.
    EXPECT_EQ(r2.modules[3].select.value, 0x64);
    EXPECT_EQ(r2.modules[3].module->select, &r2.modules[3].select);
    EXPECT_EQ(r2.modules[3].module->write, ImeMemWrite);
    EXPECT_EQ(g_board.ops.matrix_init, ImeMatrixInit);
}

TEST_F(BoardTest, ModuleWindowProbesOnlyTheSlotsItCanShow) {
    // Window 0xCE000 is number 3: slots 0..3 only.
    fill(sim.isa[0], {0, 1, 2, 3, 4, 5});
    sim.isa[0].window = 0xCE000;
    sim.install({"DEVida"});
    ASSERT_EQ(BoardSelectDriver(), 0);
    EXPECT_EQ(BrekCCountModules(), 4);
}

TEST_F(BoardTest, MatrixFailureEndsTheScanAndClosesTheDriver) {
    fill(sim.isa[0], {0, 1});
    sim.isa[0].tap.id = 0x1111;
    sim.install({"DEVida"});
    EXPECT_EQ(BoardSelectDriver(), -101);
    EXPECT_EQ(g_access.ime, kNoDevice);
    DeviceHandle h = device_open("\\\\.\\DEVida", false);  // exclusive: nobody holds it
    EXPECT_NE(h, kNoDevice);
    device_close(h);
}

TEST_F(BoardTest, SecondBoardAbsentLeavesTheResultToBoardOne) {
    fill(sim.isa[0], {2});
    fill(sim.isa[1], {});
    sim.isa[1].counter_stuck = true;
    sim.install({"DECIO"});
    ASSERT_EQ(BoardSelectDriver(), 0);
    EXPECT_EQ(g_board.board_count, 1);
    EXPECT_EQ(BrekCCountModules(), 1);
}

// Mends.

TEST_F(BoardTest, FailedPciScanLeavesNoPciMatrixForTheIsaBoard) {
    // The PCI card is found but holds no module; the ISA board behind DEVida must be driven by
    // the matrix chip operations, not by the PCI card's switch registers.
    sim.pci[0].present = true;
    fill(sim.isa[0], {0});
    sim.install({"vorkcpci", "DEVida"});
    ASSERT_EQ(BoardSelectDriver(), 0);
    EXPECT_EQ(g_pci_dpr_map[0], 0);  // the card's mapping went with the closed handle
    EXPECT_EQ(g_board.ops.matrix_init, ImeMatrixInit);
    EXPECT_EQ(g_board.ops.select_pin, ImeSelectPin);
    EXPECT_FALSE(sim.isa[0].tap.log.empty());
    EXPECT_EQ(g_ime_link.chip_type, 0xA0);
}

TEST_F(BoardTest, FailedSelectionIsForgottenByTheNextOne) {
    fill(sim.isa[0], {});
    sim.install({"DECIO"});
    EXPECT_EQ(BoardSelectDriver(), -103);
    EXPECT_EQ(g_access.decio, kNoDevice);
    EXPECT_EQ(g_board.mapped_dpr, 0);  // the closed driver's mapping is gone with it
    device_unregister("DECIO");
    sim.isa[0].modules[1].present = true;
    sim.install({"DEVida"});
    ASSERT_EQ(BoardSelectDriver(), 0);
    EXPECT_STREQ(g_board.ops.driver_name, "Imeta NT");
    EXPECT_EQ(g_board.ops.matrix_connect, ImeMatrixConnect);
    EXPECT_EQ(g_board.ops.port_out, ImePortOut);
    EXPECT_EQ(BrekCCountModules(), 1);
    ASSERT_NE(g_board.records[0].modules[1].module, nullptr);
    EXPECT_EQ(g_board.records[0].modules[1].module->dpr, nullptr);
}

// The slots of a board record that hold a module.
std::vector<int> slots_of(const BoardRecord& r) {
    std::vector<int> v;
    for (int k = 0; k < kBoardModuleSlots; ++k)
        if (r.modules[k].module != nullptr) v.push_back(k);
    return v;
}

TEST_F(BoardTest, DecioBoardsTakeTheirRecordsByNumberAfterThePciSearch) {
    // The PCI search finds a card without modules and starts a record; the ISA board behind
    // DECIO then takes record 1, not 2. (Board 2 has no mapping of its own: absent.)
    sim.pci[0].present = true;
    fill(sim.isa[0], {0, 2});
    fill(sim.isa[1], {0, 1});
    sim.isa[1].window = 0xDC000;
    sim.install({"vorkcpci", "DECIO"});
    sim.fail("vorkcpci", 0x80002200);  // the card is reached through the memory controls only
    ASSERT_EQ(BoardSelectDriver(), 0);
    EXPECT_EQ(g_board.board_count, 1);
    EXPECT_EQ(g_board.records[0].pci, 0);
    EXPECT_EQ(g_board.records[0].board_index, 0);
    EXPECT_EQ(BrekCCountModules(), 2);
    EXPECT_EQ(slots_of(g_board.records[0]), (std::vector<int>{0, 2}));
    EXPECT_EQ(g_board.records[0].modules[2].module->dpr, reinterpret_cast<uint8_t*>(g_board.mapped_dpr));
    EXPECT_TRUE(slots_of(g_board.records[1]).empty());
}

// DECIO maps one DPR window, board 1's. Board 2's modules, probed through it, would be board
// 1's memory under board 2's select value: counted twice, and written into by board 2's boots.
TEST_F(BoardTest, DecioSecondBoardIsNotProbedThroughTheFirstBoardsWindow) {
    struct Case {
        std::initializer_list<int> board2;
    };
    for (Case c : {Case{{}}, Case{{0, 1}}, Case{{0, 1, 2, 3, 4, 5}}}) {
        board_layer_reset();
        for (SimBoard& b : sim.isa)
            for (SimModule& m : b.modules) m = SimModule{};
        fill(sim.isa[0], {0, 1, 2, 3, 4, 5});
        fill(sim.isa[1], c.board2);
        sim.isa[1].window = 0xCE000;  // slots 0..3: its last probe pattern would be slot 3's
        sim.install({"DECIO"});
        ASSERT_EQ(BoardSelectDriver(), 0);
        EXPECT_EQ(BrekCCountModules(), 6) << c.board2.size();
        EXPECT_EQ(slots_of(g_board.records[0]), (std::vector<int>{0, 1, 2, 3, 4, 5}));
        EXPECT_TRUE(slots_of(g_board.records[1]).empty()) << c.board2.size();
        EXPECT_EQ(g_board.board_count, 1) << c.board2.size();
        // Nothing of board 2's probe reached board 1's modules: each holds its own pattern.
        for (int k = 0; k < 6; ++k) {
            const uint8_t* d = sim.module_dpr(sim.isa[0], k);
            EXPECT_EQ(d[2] | d[3] << 8, 0xF00F + k) << k;
        }
    }
}

TEST_F(BoardTest, SharedWindowIsAConfigurationErrorNotAModule) {
    // Two cards answer with one DPR address: board 2 is not set up, its first module record
    // holds -108, and no module is counted for it.
    struct Case {
        int modules;  // on board 1
        int result;
    };
    for (Case c : {Case{0, -108}, Case{2, 0}}) {
        board_layer_reset();
        for (SimBoard& b : sim.pci) {
            b.present = true;
            b.window = 0xFE000000;
            for (int k = 0; k < 6; ++k) b.modules[k].present = false;
        }
        for (int k = 0; k < c.modules; ++k) sim.pci[0].modules[k].present = true;
        sim.pci[0].order_bit = true;
        sim.install({"vorkcpci"});
        g_board.ops.port_out = ImePortOut;
        g_board.ops.port_in = ImePortIn;
        EXPECT_EQ(BoardScan(1), c.result) << c.modules;
        EXPECT_EQ(g_board.board_count, 2) << c.modules;
        EXPECT_EQ(BrekCCountModules(), c.modules) << c.modules;
        EXPECT_EQ(g_board.records[1].modules[0].status, -108) << c.modules;
        EXPECT_EQ(g_board.records[1].modules[0].module, nullptr) << c.modules;
    }
}

TEST_F(BoardTest, ReversedCardsAddressTheirOwnCard) {
    // Card 1 is board 1 and holds the modules; card 0 holds none. Through the mapped window and
    // through the memory controls alike, board 1's modules are card 1's.
    for (bool mapped : {true, false}) {
        board_layer_reset();
        sim.failing.clear();
        fill(sim.pci[1], {0, 1});
        sim.pci[0].present = true;
        sim.pci[1].order_bit = true;
        sim.pci[0].window = 0xFE000000;
        sim.pci[1].window = 0xFE200000;
        sim.install({"vorkcpci"});
        if (!mapped) sim.fail("vorkcpci", 0x80002220);
        uint16_t m1, m2;
        ASSERT_EQ(ImeOpen(&m1, &m2, 1), 0);
        for (BoardRecord& r : g_board.records) r = BoardRecord{};
        g_board.records[0].pci = 1;
        ImeFillBoardOps(1);
        g_board.ops.port_out = ImePortOut;
        g_board.ops.port_in = ImePortIn;
        g_board.ops.mem_write = ImeMemWrite;
        g_board.ops.mem_read = ImeMemBlock;
        EXPECT_EQ(BrekCProbeModules(g_board.window[0], 0, 0), 2) << mapped;
        EXPECT_NE(g_board.records[0].modules[0].module, nullptr) << mapped;
        EXPECT_NE(g_board.records[0].modules[1].module, nullptr) << mapped;
        EXPECT_EQ(g_board.records[0].modules[5].module, nullptr) << mapped;
        EXPECT_EQ(sim.pci[1].modules[1].dpr[0], 0xAA) << mapped;
        EXPECT_EQ(sim.pci[1].modules[1].dpr[2], 0x10) << mapped;
    }
}

TEST_F(BoardTest, DecioOpenFailureClosesTheDevice) {
    fill(sim.isa[0], {0});
    sim.install({"DECIO"});
    for (uint32_t code : {0x9C402E90u, 0x9C402E88u}) {
        sim.failing.clear();
        sim.fail("DECIO", code);
        EXPECT_EQ(DecioOpen(), -20);
        EXPECT_EQ(g_access.decio, kNoDevice);
        DeviceHandle h = device_open("\\\\.\\DECIO", false);
        EXPECT_NE(h, kNoDevice) << std::hex << code;
        device_close(h);
    }
}

TEST_F(BoardTest, DecioOpenTakesTheDriversWindowsAndClearsPortsAndInterrupt) {
    fill(sim.isa[0], {0});
    sim.isa[0].window = 0xCC000;
    sim.install({"DECIO"});
    g_board.port[0] = 0x300;
    ASSERT_EQ(DecioOpen(), 0);
    EXPECT_EQ(g_board.window[0], 0xCC000u);
    EXPECT_EQ(g_board.window[1], 0u);  // board 2 absent: the driver answers 0
    EXPECT_EQ(g_board.port[0], 0);
    EXPECT_EQ(g_board.interrupt, 0);
    EXPECT_NE(g_board.mapped_dpr, 0);
    EXPECT_STREQ(g_board.ops.driver_name, "DECIO NT");
    EXPECT_EQ(g_board.ops.mem_write, nullptr);
}

}  // namespace
