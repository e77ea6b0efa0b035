#include <gtest/gtest.h>

#include <cstring>

#include "core/cdb_image.h"
#include "core/channel.h"
#include "core/error_text.h"
#include "core/slave_system.h"
#include "platform/seams_control.h"
#include "tests/init/init_fixture.h"
#include "tests/support/trace_capture.h"

using namespace init_test;

namespace {

struct Init : ::testing::Test {
    void SetUp() override {
        ErrorLog::codes.clear();
        ErrorLog::texts.clear();
        SISetErrorOutputFn(&ErrorLog::hook);
        // Each test starts with no slave opened, even when they share one process.
        SISlaveTableRestart();
        g_si_state = 0;
        cdb_path = write_cdb(one_card_cdb(), "qorn-init-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cdb");
    }
    void TearDown() override { std::filesystem::remove(cdb_path); }

    // Scripts the boot results of the stand-in driver (the library must be loaded already).
    static void script_boots(const char* library, std::initializer_list<int> results) {
        int* r = fake_variable<int>(library, "fake_boot_results");
        int* count = fake_variable<int>(library, "fake_boot_count");
        ASSERT_TRUE(r && count);
        int i = 0;
        for (int v : results) r[i++] = v;
        for (; i < 4; ++i) r[i] = *(results.end() - 1);
        *count = 0;
    }

    std::string cdb_path;
};

TEST_F(Init, SlavelessComFromACdbFileMakesTheLibraryReady) {
    TraceCapture viewer;
    uint32_t index = 99;
    EXPECT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "com1 mux"), 0);
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(SILibraryReady());
    slave_io* d = SISlaveAt(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(uint32_t{d->port}, 1u);
    EXPECT_EQ(uint16_t{d->mux_pin}, 0u);  // untyped descriptors take no mux pin
    // The CDB path and names went into the descriptor's copy.
    EXPECT_STREQ(d->cdb_path, cdb_path.c_str());
    EXPECT_STREQ(g_si_slave_host.cdb_file_name, std::filesystem::path(cdb_path).filename().c_str());
    // The channel's buffers were sized from the card: pins 0 and 1 with the four halves.
    SIChannel* ch = SIChannelAt(0);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->pin_count, 2u);
    EXPECT_EQ(ch->pins[0]->buffers[0].size(), 0x10u);
    EXPECT_EQ(ch->pins[0]->buffers[1].size(), 0x20u);
    EXPECT_EQ(ch->pins[0]->buffers[2].size(), 0x08u);
    EXPECT_EQ(ch->pins[1]->buffers[3].size(), 0x01u);
    EXPECT_TRUE(ErrorLog::codes.empty());
}

TEST_F(Init, ImageInMemory) {
    cdbw::Bytes file = cdbw::BuildFile(one_card_cdb());
    std::vector<char> block(4 + file.size());
    uint32_t size = static_cast<uint32_t>(file.size());
    std::memcpy(block.data(), &size, 4);
    std::memcpy(block.data() + 4, file.data(), file.size());
    uint32_t index = 0;
    EXPECT_EQ(SIInitialise(&index, 2, block.data(), "COM2"), 0);
    EXPECT_TRUE(SILibraryReady());
    EXPECT_EQ(CdbCards(), 1u);
    // No file behind the image: no path or names (not the bytes of the size word).
    EXPECT_STREQ(g_si_slave_host.cdb_path, "");
    EXPECT_STREQ(g_si_slave_host.cdb_file_name, "");
    EXPECT_STREQ(g_si_slave_host.flash_name, "");
    // A size that cannot hold the image is refused, not read past.
    uint32_t tiny = 40;
    std::memcpy(block.data(), &tiny, 4);
    EXPECT_EQ(SIInitialise(&index, 2, block.data(), "COM2"), SI_ERR_CDB_INCOMPATIBLE);
}

// Every refused load leaves no CDB behind: the caller may free the block it handed over before,
// and nothing may read it then.
TEST_F(Init, RefusedLoadLeavesNoCdbLoaded) {
    cdbw::Bytes file = cdbw::BuildFile(one_card_cdb());
    auto image_block = [&file](uint32_t size, uint32_t header_length) {
        std::vector<char> b(4 + file.size());
        std::memcpy(b.data(), &size, 4);
        std::memcpy(b.data() + 4, file.data(), file.size());
        if (header_length != 0) std::memcpy(b.data() + 4 + 80 + 4, &header_length, 4);
        return b;
    };
    const uint32_t whole = static_cast<uint32_t>(file.size());
    struct Refusal {
        const char* what;
        int mode;
        std::vector<char> block;  // empty: the CDB argument is `file_name`
        const char* file_name;
        int code;
    } refusals[] = {
        {"size word 10", 2, image_block(10, 0), nullptr, SI_ERR_CDB_INCOMPATIBLE},
        {"size word 40", 2, image_block(40, 0), nullptr, SI_ERR_CDB_INCOMPATIBLE},
        {"header length past the block", 2, image_block(whole, 0x7FFFFFFF), nullptr, SI_ERR_CDB_INCOMPATIBLE},
        {"no CDB argument", 2, {}, nullptr, SI_ERR_NOT_READY},
        {"file missing", 1, {}, "/nonexistent/x.cdb", SI_ERR_NOT_READY},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::vector<char> good = image_block(whole, 0);
        uint32_t index = 0;
        ASSERT_EQ(SIInitialise(&index, 2, good.data(), "COM2"), 0);
        ASSERT_EQ(CdbCards(), 1u);
        const char* cdb = r.block.empty() ? r.file_name : r.block.data();
        EXPECT_EQ(SIInitialise(&index, r.mode, cdb, "COM2"), r.code);
        EXPECT_EQ(CdbCards(), 0u);
        uint16_t ecu = 0;
        EXPECT_EQ(CdbSignalToken("MOTOR", nullptr, &ecu, nullptr), 3);  // no CDB
        // The first block goes away now; a refused load must not have left it in use.
        std::fill(good.begin(), good.end(), '\xAA');
        EXPECT_EQ(CdbCards(), 0u);
    }
}

TEST_F(Init, CdbFailuresAreReportedAndChangeNothing) {
    uint32_t index = 0;
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "COM1"), 0);
    const int count = g_si_slaves.count;
    ErrorLog::codes.clear();
    EXPECT_EQ(SIInitialise(&index, 1, "/nonexistent/x.cdb", "COM3"), SI_ERR_NOT_READY);
    EXPECT_EQ(SIInitialise(&index, 1, nullptr, "COM3"), SI_ERR_NOT_READY);
    EXPECT_EQ(g_si_slaves.count, count);
    EXPECT_TRUE(SILibraryReady());  // a failed load leaves the state as it was
    EXPECT_EQ(ErrorLog::codes, (std::vector<int>{SI_ERR_NOT_READY, SI_ERR_NOT_READY}));
    EXPECT_EQ(ErrorLog::texts[0], "CDB file cannot be read or has not been loaded");
    EXPECT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "NOSUCH1"), SI_ERR_PARSE);
    EXPECT_EQ(ErrorLog::codes.back(), SI_ERR_PARSE);
    EXPECT_EQ(SIInitialise(nullptr, 1, cdb_path.c_str(), "COM1"), SI_ERR_PARSE);
}

TEST_F(Init, SameSlaveReusesItsIndexAndAnotherUnitGetsANewOne) {
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(SIInitialise(&a, 1, cdb_path.c_str(), "BREKD 2"), 0);
    ASSERT_EQ(SIInitialise(&b, 1, cdb_path.c_str(), "BREKD 2"), 0);
    EXPECT_EQ(a, b);
    ASSERT_EQ(SIInitialise(&c, 1, cdb_path.c_str(), "BREKD 2 RAM"), 0);
    EXPECT_NE(c, a);
    EXPECT_EQ(g_si_slaves.count, 2);
}

TEST_F(Init, AnotherBootOperationRestartsTheTable) {
    uint32_t index = 0;
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "BREKD 2"), 0);
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "BREKD 3"), 0);
    EXPECT_EQ(index, 1u);
    // The board's boot is another operation: the table starts at 0 again.
    int rc = SIInitialise(&index, 1, cdb_path.c_str(), "BREKC adr=0xD000");
    EXPECT_EQ(index, 0u);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(ErrorLog::codes.back(), rc);  // a negative boot result reaches the error hook
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "BREKD 2"), 0);
    EXPECT_EQ(index, 0u);
}

TEST_F(Init, PositiveBootResultIsReturnedAndLeavesTheLibraryNotReady) {
    uint32_t index = 0;
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "BREKD 4"), 0);
    script_boots("QORNBrekD.DLL", {5});
    g_si_state = kSIStateNotReady;
    ErrorLog::codes.clear();
    EXPECT_EQ(SIInitialise(&index, 0, nullptr, nullptr), 5);
    EXPECT_FALSE(SILibraryReady());
    EXPECT_TRUE(ErrorLog::codes.empty());
    script_boots("QORNBrekD.DLL", {0});
    EXPECT_EQ(SIInitialise(&index, 0, nullptr, nullptr), 0);
    EXPECT_TRUE(SILibraryReady());
    uint32_t unknown = 77;
    EXPECT_EQ(SIInitialise(&unknown, 0, nullptr, nullptr), SI_ERR_NOT_READY);
}

TEST_F(Init, BrekTSwitchesToTheBrekDDriverAfter99) {
    uint32_t index = 0;
    // Load the stand-in network driver first so that its boot can be scripted.
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "VCI"), 0);
    script_boots("QORNVCI.DLL", {SI_TOOLKIT_SWITCH_RET, 0});
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "BrekT 4 RAM"), 0);
    slave_io* d = SISlaveAt(static_cast<int>(index));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(uint32_t{d->type}, uint32_t{'D'});
    EXPECT_EQ(uint32_t{d->port} & 0xFFu, 4u);
    EXPECT_NE(SIBrekTTerminateHook(), nullptr);
    EXPECT_TRUE(SILibraryReady());
}

// A mode-0 boot of a BrekT slave that answers 99 again: the same descriptor is made a BrekD one
// anew from the kept slave string, its channel set up again, and booted again.
TEST_F(Init, ModeZeroBootOfABrekTSlaveAnswering99SwitchesAgain) {
    uint32_t index = 0;
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "VCI"), 0);
    script_boots("QORNVCI.DLL", {SI_TOOLKIT_SWITCH_RET, 0});
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "BrekT 4 RAM"), 0);
    slave_io* d = SISlaveAt(static_cast<int>(index));
    ASSERT_NE(d, nullptr);
    SIChannelAt(static_cast<int>(index))->truncation = 0;  // set-up puts it back to 1
    script_boots("QORNBrekD.DLL", {SI_TOOLKIT_SWITCH_RET, 0});
    g_si_state = kSIStateNotReady;
    uint32_t again = index;
    EXPECT_EQ(SIInitialise(&again, 0, nullptr, nullptr), 0);
    EXPECT_EQ(again, index);
    EXPECT_TRUE(SILibraryReady());
    EXPECT_EQ(SISlaveAt(static_cast<int>(index)), d) << "the same descriptor";
    EXPECT_EQ(uint32_t{d->type}, uint32_t{'D'});
    EXPECT_EQ(uint32_t{d->port} & 0xFFu, 4u);
    EXPECT_EQ(SIChannelAt(static_cast<int>(index))->truncation, 1);
    EXPECT_EQ(*fake_variable<int>("QORNBrekD.DLL", "fake_boot_count"), 2);
    // A second 99 in a row is an error like any other boot result.
    script_boots("QORNBrekD.DLL", {SI_TOOLKIT_SWITCH_RET});
    g_si_state = kSIStateNotReady;
    EXPECT_EQ(SIInitialise(&again, 0, nullptr, nullptr), SI_TOOLKIT_SWITCH_RET);
    EXPECT_FALSE(SILibraryReady());
}

TEST_F(Init, SwitchRequestFromAnotherDriverIsAnError) {
    uint32_t index = 0;
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "VCI"), 0);
    script_boots("QORNVCI.DLL", {SI_TOOLKIT_SWITCH_RET});
    g_si_state = kSIStateNotReady;
    EXPECT_EQ(SIInitialise(&index, 0, nullptr, nullptr), SI_ERR_PARSE);
    EXPECT_FALSE(SILibraryReady());
    EXPECT_NE(SISlaveAt(static_cast<int>(index)), nullptr);  // the descriptor stays in the table
}

TEST_F(Init, MuxPinFromTheCdbForATypedSlaveOfThatIndex) {
    cdbw::Cdb cdb = one_card_cdb();
    cdb.mux_pin = true;
    cdb.mux_pin_value = 7;
    cdb.mux_pin_slave = 0;
    std::string path = write_cdb(cdb, "qorn-init-muxpin.cdb");
    uint32_t index = 0;
    ASSERT_EQ(SIInitialise(&index, 1, path.c_str(), "BREKD 5"), 0);
    ASSERT_EQ(index, 0u);
    EXPECT_EQ(uint16_t{SISlaveAt(0)->mux_pin}, 7u);
    std::filesystem::remove(path);
}

TEST_F(Init, EmptySlaveStringTakesTheFirstCard) {
    uint32_t index = 0;
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), ""), 0);
    slave_io* d = SISlaveAt(static_cast<int>(index));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(uint32_t{d->port}, 3u);
    EXPECT_EQ(uint16_t{d->mux_mode}, 1u);
    // A card of a type without operations cannot boot.
    std::string path = write_cdb(one_card_cdb(7), "qorn-init-type7.cdb");
    EXPECT_EQ(SIInitialise(&index, 1, path.c_str(), ""), SI_ERR_DLL);
    std::filesystem::remove(path);
}

TEST_F(Init, MillisecondsCountFromTheClockStart) {
    seams_clock_virtual(true, 123456);
    uint32_t index = 0;
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "COM1"), 0);
    EXPECT_EQ(SIMilliseconds(), 0u);
    seams_clock_advance(2500);
    EXPECT_EQ(g_si_milliseconds(), 2500u);
    seams_clock_virtual(false);
}

TEST_F(Init, TraceLinesGoToTheNetworkDriversPrintExport) {
    uint32_t index = 0;
    ASSERT_EQ(SIInitialise(&index, 1, cdb_path.c_str(), "COM1"), 0);
    const char* lines = fake_variable<char>("QORNVCI.DLL", "fake_dovel_lines");
    ASSERT_NE(lines, nullptr);
    std::string text = lines;
    EXPECT_NE(text.find("\nSIInitialise(" + cdb_path + " COM1), cwd="), std::string::npos);
    EXPECT_NE(text.find("DetermineSlaveSystem(COM1)\n"), std::string::npos);
}

}  // namespace
