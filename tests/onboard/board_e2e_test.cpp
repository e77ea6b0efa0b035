// SIInitialise with a BREKC or BREKA slave string against the board simulator and its module
// model: boot, signals, services, ioctls and the failures, each ending with its code.
#include <algorithm>
#include <cstdarg>
#include <filesystem>
#include <string>

#include "tests/boards/board_fixture.h"
#include "boards/board_slave_ops.h"
#include "core/channel.h"
#include "core/error_text.h"
#include "core/library_init.h"
#include "core/output_hooks.h"
#include "core/slave_system.h"
#include "platform/seams_control.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "qorn/qorn.h"
#include "sim/slave/slave_model.h"
#include "tests/init/init_fixture.h"
#include "tests/signals/signal_e2e_fixture.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

using init_test::ErrorLog;
using Bytes = std::vector<uint8_t>;

// Collects the boot messages in order, so that a test can compare the whole sequence; SetUp
// empties it.
std::vector<std::string> g_boot_lines;
// Stands in for the library's boot message output. A message longer than 299 characters is cut to
// fit the buffer, not overrun.
int boot_hook(const char* format, ...) {
    char line[300];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    g_boot_lines.emplace_back(line);
    return 0;
}

// Closes the list with an empty segment at address 0, so an image given two segments ends up with
// three.
fw::Image segmented(const char* name, std::vector<fw::Segment> segments) {
    fw::Image img;
    img.name = name;
    img.extended = true;
    segments.push_back(fw::Segment{0, {}, 0});
    img.segments = std::move(segments);
    return img;
}

// Gives a repeatable pattern that differs by seed. Values wrap at 256: seed 2 yields 2, 5, 8, and
// index 85 gives 257, stored as 1.
Bytes code_bytes(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 3 * i);
    return b;
}

class BoardEndToEnd : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        BrekSlaveReset();
        seams_clock_virtual(true, 5000);
        seams_clock_yield_step(1);
        ErrorLog::codes.clear();
        ErrorLog::texts.clear();
        SISetErrorOutputFn(&ErrorLog::hook);
        g_boot_lines.clear();
        g_si_output.boot_message = boot_hook;
        SISlaveTableRestart();
        g_si_state = 0;
        sim.keep_log = false;
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = (std::filesystem::temp_directory_path() / ("qorn-board-e2e-" + name + ".cdb")).string();
    }
    void TearDown() override {
        BrekSlaveReset();
        SISetErrorOutputFn(nullptr);
        g_si_output.boot_message = SIBootMessageOutput;
        seams_clock_virtual(false);
        std::filesystem::remove(path_);
        BoardTest::TearDown();
    }
    void WriteCdb(const char* op_name, bool with_firmware = true, uint16_t mux_pin = 0) {
        fw::Container c;
        cdbw::Cdb cdb = cdb_;
        if (mux_pin != 0) {
            cdb.mux_pin = true;
            cdb.mux_pin_value = mux_pin;
            cdb.mux_pin_slave = 0;
        }
        c.prefix = cdbw::BuildFile(cdb);
        if (with_firmware) {
            c.images.push_back(segmented("CS_AC_BOOT_RAM_CODE", {fw::Segment{0x100, code_bytes(300, 1), 0}}));
            c.images.push_back(segmented(op_name, {fw::Segment{0x8000, code_bytes(4096, 2), 0},
                                                   fw::Segment{0x9000, code_bytes(1001, 3), 0}}));
        }
        ASSERT_TRUE(fw::write_file(path_, fw::build(c)));
    }
    // A PCI card with a module in slot 0 served by the model (its DPR mapped into the
    // process), or an ISA board whose DPR is reached through the driver's memory controls.
    ModuleSim* BrekCBoard(bool mapped = true) {
        SimBoard& b = mapped ? sim.pci[0] : sim.isa[0];
        fill(b, {0});
        sim.install({mapped ? "vorkcpci" : "DEVida"});
        return sim.run_module(b, 0, &model_);
    }
    ModuleSim* BrekACard() {
        sim.pc.present = true;
        sim.install({"IMEpc"});
        return sim.run_pc_module(&model_);
    }
    int Init(const char* slave) {
        uint32_t index = 99;
        return SIInitialise(&index, 1, path_.c_str(), slave);
    }
    int Poll() { return SISignal(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0); }
    int Finish(int r, int max_calls = 4000) {
        // A caller that waits yields, and the module steps with its yields.
        for (int i = 0; r > 0 && i < max_calls; ++i) {
            clock_yield();
            r = Poll();
        }
        return r > 0 ? -9999 : r;
    }
    void Answer(const Bytes& answer) {
        Bytes p = sim::req::Result(answer);
        Bytes end = sim::req::End();
        p.insert(p.end(), end.begin(), end.end());
        model_.add_program(p);
    }
    void SignalAnswers(const Bytes& expected) {
        Answer(expected);
        uint8_t buf[16] = {};
        uint16_t len = sizeof buf;
        ASSERT_EQ(Finish(SISignal(0, 1, "MOTOR", "RPM", buf, &len, nullptr, 0)), 0);
        EXPECT_EQ(Bytes(buf, buf + len), expected);
    }

    sim::SlaveModel model_;
    cdbw::Cdb cdb_ = e2e::E2eCdb();
    std::string path_;
};

TEST_F(BoardEndToEnd, BrekCBootsAndRunsASignal) {
    WriteCdb("BREKC_OP");
    ModuleSim* module = BrekCBoard();
    ASSERT_EQ(Init("BREKC0"), 0) << (ErrorLog::texts.empty() ? "" : ErrorLog::texts.back());
    EXPECT_EQ(module->boots(), 1u);
    EXPECT_EQ(module->words(), 2048u + 500u);
    // The operating code as the module took it: each segment at its address, words little-endian.
    ModuleDownload got = module->download();
    EXPECT_TRUE(got.refused.empty());
    ASSERT_EQ(got.segments.size(), 2u);
    EXPECT_EQ(got.segments[0].address, 0x8000u);
    EXPECT_EQ(got.segments[1].address, 0x9000u);
    Bytes first = code_bytes(4096, 2), second = code_bytes(1001, 3);
    EXPECT_EQ(got.segments[0].words[1], first[2] | first[3] << 8);
    EXPECT_EQ(got.segments[1].words.back(), second[998] | second[999] << 8);
    EXPECT_EQ(g_boot_lines, (std::vector<std::string>{"Driver type: Imeta NT\n", "1 BrekC slave modules\n",
                                                      "Loading RAM...\n"}));
    EXPECT_EQ(module->byte(0xC66), 0x00);
    EXPECT_EQ(module->byte(0xC67), 0xFF) << "the unit's mark {u, ~u, u, ~u} in the mailbox";
    SignalAnswers({0x11, 0x22, 0x33, 0x44, 0x55});
    SignalAnswers({0x66});
    EXPECT_TRUE(ErrorLog::codes.empty());
    // Unloading closes the board driver, twice is harmless; the next boot finds the board again.
    SINTEnd();
    SINTEnd();
    uint8_t b[4] = {};
    EXPECT_EQ(BrekWrite(0, b, 4), -10103);
    ASSERT_EQ(Init("BREKC0"), 0);
    EXPECT_EQ(module->boots(), 2u);
    SignalAnswers({0x77});
}

TEST_F(BoardEndToEnd, BrekCUnmappedGoesThroughTheDeviceControls) {
    WriteCdb("BREKC_OP");
    ModuleSim* module = BrekCBoard(false);
    ASSERT_EQ(Init("BREKC0"), 0);
    EXPECT_EQ(module->boots(), 1u);
    ASSERT_NE(BrekEntry(0), nullptr);
    // A null DPR pointer proves that the signal below cannot have gone through mapped memory.
    EXPECT_EQ(BrekEntry(0)->module->dpr, nullptr);
    SignalAnswers({0x01, 0x02, 0x03});
}

// -101 of the board is the board's "pin refused", not the library's own -101.
TEST_F(BoardEndToEnd, RefusedBootPinKeepsTheBoardsCodeSpace) {
    WriteCdb("BREKC_OP", true, 200);
    BrekCBoard();
    // The board's codes are shifted by 10000, so its -101 arrives as -10101.
    EXPECT_EQ(Init("BREKC0"), -10101);
}

TEST_F(BoardEndToEnd, RefusedPinSelectKeepsTheBoardsCodeSpace) {
    WriteCdb("BREKC_OP");
    BrekCBoard();
    ASSERT_EQ(Init("BREKC0"), 0);
    // The second byte differs: 13 is turned down by the board, 6 is accepted.
    uint8_t refused[4] = {0x80, 4 + 9, 0, 0}, taken[4] = {0x80, 4 + 2, 0, 0};
    // Starts as all ones so that the 0 expected below must have been written by the call.
    uint32_t reply = 0xFFFFFFFF;
    EXPECT_EQ(BrekCIoctl(0, SLAVE_SET_MUX, reinterpret_cast<intptr_t>(refused), reinterpret_cast<intptr_t>(&reply)),
              -10101);
    EXPECT_EQ(reply, 0u) << "the module is told all the same";
    EXPECT_EQ(BrekCIoctl(0, SLAVE_SET_MUX, reinterpret_cast<intptr_t>(taken), reinterpret_cast<intptr_t>(&reply)), 0);
    EXPECT_EQ(sim.pci[0].regs[20], 0) << "the board pin goes back to 0 after the command";
}

TEST_F(BoardEndToEnd, MasterMuxPinOnBrekCOnly) {
    WriteCdb("BREKC_OP");
    ModuleSim* module = BrekCBoard();
    ASSERT_EQ(Init("BREKC0"), 0);
    // The pin travels as the value itself, here 8, and not as a pointer to a buffer as with
    // SLAVE_SET_MUX.
    EXPECT_EQ(BrekCIoctl(0, SLAVE_SET_MASTER_MUX_PIN, intptr_t{3 + 5}), 0);
    std::vector<uint8_t> c = module->commands();
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), 15);
    // Set only after the successful command, so that -191 can come from nothing but the blocked
    // mailbox.
    module->faults.mailbox_stuck = true;
    EXPECT_EQ(BrekCIoctl(0, SLAVE_SET_MASTER_MUX_PIN, intptr_t{0}), -191);
}

TEST_F(BoardEndToEnd, BrekABootSendsItsMuxPinToTheModule) {
    WriteCdb("BREKA_OP", true, 10);
    ModuleSim* module = BrekACard();
    ASSERT_EQ(Init("BREKA"), 0);
    std::vector<uint8_t> c = module->commands();
    std::vector<std::vector<uint8_t>> data = module->mailbox_data();
    ASSERT_GE(c.size(), 2u);
    EXPECT_EQ(c[0], 17) << "the cable flags first";
    EXPECT_EQ(c[1], 7);
    // Commands and data are read with the same index, so data[1] is the payload of command 7; only
    // its first three bytes are compared.
    EXPECT_EQ(std::vector<uint8_t>(data[1].begin(), data[1].begin() + 3), (std::vector<uint8_t>{5, 6, 0}));
}

TEST_F(BoardEndToEnd, ServicesAndIoctlsReachTheModule) {
    WriteCdb("BREKC_OP");
    ModuleSim* module = BrekCBoard();
    ASSERT_EQ(Init("BREKC0"), 0);
    EXPECT_EQ(SIService(0, 1, QORN_SVC_IGNITION_OFF), 0) << "the module reports ignition on";
    // Service 300 stores 0x42 under 2, and service 301 reads it back from there.
    EXPECT_EQ(SIService(0, 1, 300, intptr_t{2}, intptr_t{0x42}), 0);
    EXPECT_EQ(SIService(0, 1, 301, intptr_t{2}), 0x42);
    EXPECT_EQ(SIService(0, 1, 20, intptr_t{0x1234}), 0);
    module->set_byte(0xC5E, 0);
    IdleWait w{};
    // Idles while the byte still reads non-zero, for at most 10000 rounds, so that the next
    // ignition query sees the change. That query then returns -201 where it returned 0 before.
    for (int i = 0; i < 10000 && module->byte(0xC5E) != 0; ++i) wait_idle(&w);
    EXPECT_EQ(SIService(0, 1, QORN_SVC_IGNITION_OFF), -201);
    std::vector<uint8_t> commands = module->commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), 9), commands.end()) << "service 20 sends command 9";
    module->faults.mailbox_stuck = true;
    EXPECT_EQ(SIService(0, 1, 20, intptr_t{1}), -191);
}

// The pointer to member lets one test body switch on whichever fault the table row selects.
struct FailCase {
    const char* name;
    std::atomic<bool> ModuleFaults::*fault;
    int code;
};

class BrekCFailure : public BoardEndToEnd, public ::testing::WithParamInterface<FailCase> {};

TEST_P(BrekCFailure, EndsTheInitialisationWithItsCode) {
    WriteCdb("BREKC_OP");
    ModuleSim* module = BrekCBoard();
    // The fault is set after the module is in place and before the boot, so everything else about
    // the initialisation is in order.
    module->faults.*(GetParam().fault) = true;
    EXPECT_EQ(Init("BREKC0"), GetParam().code) << GetParam().name;
    // No half-booted module is left for the operations.
    uint8_t b[4] = {};
    EXPECT_EQ(BrekWrite(0, b, 4), -10103) << GetParam().name;
}

// The last two rows end with the same code, which is why the checks print the row's name.
INSTANTIATE_TEST_SUITE_P(Table, BrekCFailure,
                         ::testing::Values(FailCase{"alive byte frozen", &ModuleFaults::alive_frozen, -72},
                                           FailCase{"wrong sum", &ModuleFaults::wrong_sum, -10013},
                                           FailCase{"no announcement", &ModuleFaults::no_announce, -10003},
                                           FailCase{"block beyond the DPR", &ModuleFaults::bogus_block, -10003}));

TEST_F(BoardEndToEnd, BrekCWithoutFirmwareOrModuleOrDriver) {
    // This file has the boot code but no BREKC_OP image, so the boot stops at -10005. The second
    // WriteCdb replaces the file at the same path, leaving only the missing unit as a reason to
    // fail.
    WriteCdb("OTHER_OP");
    BrekCBoard();
    EXPECT_EQ(Init("BREKC0"), -10005);
    WriteCdb("BREKC_OP");
    EXPECT_EQ(Init("BREKC3"), -10103) << "no module for unit 3";
    EXPECT_STREQ(SIErrorText(-10103), "09403: no or not enough slave modules");
}

TEST_F(BoardEndToEnd, NoBoardDriverAtAll) {
    WriteCdb("BREKC_OP");
    // No driver has been installed here, and both slave types report that with the same code.
    EXPECT_EQ(Init("BREKC0"), -10020);
    EXPECT_EQ(Init("BREKA"), -10020);
    EXPECT_STREQ(SIErrorText(-10020), "09400: operating system driver error (driver not installed?)");
}

TEST_F(BoardEndToEnd, DriversWithoutABoardOrCard) {
    WriteCdb("BREKC_OP");
    sim.isa[0].present = true;  // a board without modules
    sim.install({"DEVida", "IMEpc"});
    // The two types differ: an ISA board without modules counts as a missing module, a missing
    // card as a driver error.
    EXPECT_EQ(Init("BREKC0"), -10103);
    EXPECT_EQ(Init("BREKA"), -10020) << "no card in the socket";
}

// The unit names a slot: it must hold a module, even when the unit is below the module count.
TEST_F(BoardEndToEnd, UnitAddressesItsSlot) {
    WriteCdb("BREKC_OP");
    // Slots 0 and 2 are filled, a count of two. Unit 1 is below the count but its slot is empty;
    // unit 2 has a module but is not below the count. Only unit 0 meets both conditions.
    fill(sim.pci[0], {0, 2});
    sim.install({"vorkcpci"});
    sim.run_module(sim.pci[0], 0, &model_);
    EXPECT_EQ(Init("BREKC1"), -10103);
    EXPECT_EQ(Init("BREKC2"), -10103) << "not below the count of two modules";
    EXPECT_EQ(Init("BREKC0"), 0);
}

TEST_F(BoardEndToEnd, BrekABootsReadsTheCableAndRunsASignal) {
    WriteCdb("BREKA_OP");
    ModuleSim* module = BrekACard();
    module->cable_flags = 0x0F;
    ASSERT_EQ(Init("BREKA"), 0) << (ErrorLog::texts.empty() ? "" : ErrorLog::texts.back());
    EXPECT_EQ(module->boots(), 1u);
    EXPECT_EQ(g_boot_lines, (std::vector<std::string>{"BrekA slave detected\n", "Loading RAM...\n",
                                                      "Cable type: BrekB1, BrekE1 (OBDII)\n"}));
    EXPECT_EQ(g_brek_cable_flags, 0x0F);
    // The run line: held (0) by the board boot and by the boot-code load while the boot code is
    // written, released (0xFF) by both after it.
    using W = std::pair<uint16_t, uint8_t>;
    ASSERT_GE(sim.pc.reg_writes.size(), 4u);
    EXPECT_EQ(std::vector<W>(sim.pc.reg_writes.begin(), sim.pc.reg_writes.begin() + 4),
              (std::vector<W>{{0, 0x00}, {0, 0x00}, {0, 0xFF}, {0, 0xFF}}));
    SignalAnswers({0x21, 0x22});
    // A second initialisation reuses the opened module and boots it again.
    ASSERT_EQ(Init("BREKA"), 0);
    EXPECT_EQ(module->boots(), 2u);
    SINTEnd();
    SINTEnd();
    uint8_t b[4] = {};
    EXPECT_EQ(BrekWrite(0, b, 4), -10103) << "the closed module is not reached again";
}

// An ECU whose set-up program never ends keeps its connection being set up (state 1) for the
// whole time-out: the caller's polls give the processor away meanwhile.
TEST_F(BoardEndToEnd, AnEcuWhoseSetUpNeverEndsIsAwaitedWithoutSpinning) {
    cdb_.ecus[e2e::kMotor].signals.push_back({"SETUP", {e2e::Program(3)}});
    cdb_.ecus[e2e::kMotor].setup_program = e2e::TokenIn(cdb_, "MOTOR", "SETUP");
    WriteCdb("BREKC_OP");
    BrekCBoard();
    ASSERT_EQ(Init("BREKC0"), 0);
    model_.add_program(sim::req::Result({1}));  // the set-up program: an answer, never its end
    int r = SISignal(0, 1, "MOTOR", "RPM", nullptr, nullptr, nullptr, 0);
    for (int i = 0; r > 0 && i < 20 && SIChannelAt(0)->connection != 1; ++i) r = Poll();
    ASSERT_EQ(SIChannelAt(0)->connection, 1);
    const WaitCounts before = wait_counts();
    for (int i = 0; r > 0 && i < 20; ++i) r = Poll();
    const WaitCounts after = wait_counts();
    EXPECT_EQ(r, 3) << "still setting the connection up";
    EXPECT_GE(after.idle - before.idle, 20u * 100);
    EXPECT_GE(after.sleeping - before.sleeping, after.idle - before.idle - 20 * (kWaitPlainYields + 1));
    EXPECT_EQ(Finish(r, 400), -190);
}

TEST_F(BoardEndToEnd, BrekAMailboxTimeoutEndsTheBoot) {
    WriteCdb("BREKA_OP");
    ModuleSim* module = BrekACard();
    // Stuck from the start, so the timeout comes out of the initialisation itself and not out of a
    // later command.
    module->faults.mailbox_stuck = true;
    EXPECT_EQ(Init("BREKA"), -191);
}

}  // namespace
