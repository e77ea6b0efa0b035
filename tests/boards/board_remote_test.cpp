// The board layer against the board simulator in another process: controls through the
// devices' sockets, the DPR windows shared between the two processes. The boards carry the
// small matrix chip: its set-up is a few thousand port writes, each a round trip. Each module
// runs the module model in the simulator's process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "boards/board_access.h"
#include "boards/board_boot.h"
#include "boards/board_probe.h"
#include "boards/board_select.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "brek_module_fixture.h"

namespace {

namespace fs = std::filesystem;

class RemoteBoards : public ::testing::Test {
protected:
    void SetUp() override {
        board_layer_reset();
        dir = fs::temp_directory_path() / ("qorn-boards-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir);
        std::ofstream(dir / "run") << "run\n";
        setenv("QORN_DEVICE_DIR", dir.c_str(), 1);
    }

    void TearDown() override {
        board_layer_reset();
        std::error_code ec;
        fs::remove(dir / "run", ec);  // the simulator ends when it sees this gone
        uint64_t start = clock_ms64();
        IdleWait w{};
        while (fs::exists(dir / "devida", ec) && clock_ms64() - start < 5000) wait_idle(&w);
        unsetenv("QORN_DEVICE_DIR");
        fs::remove_all(dir, ec);
    }

    // Starts the simulator with these options; true once its sockets are there.
    bool start(const std::string& options, const char* last_socket) {
        std::string cmd = "'" + std::string(QORN_BIN_DIR) + "/qorn_boardsim' " + options + " --until-gone '" +
                          (dir / "run").string() + "' >/dev/null 2>&1 &";
        if (std::system(cmd.c_str()) != 0) return false;
        uint64_t begin = clock_ms64();
        IdleWait w{};
        std::error_code ec;
        while (!fs::exists(dir / last_socket, ec)) {
            if (clock_ms64() - begin > 10000) return false;
            wait_idle(&w);
        }
        return true;
    }

    fs::path dir;
};

TEST_F(RemoteBoards, DecioBoardFoundThroughTheSockets) {
    ASSERT_TRUE(start("--isa 02 --chip48", "decio"));
    testing::internal::CaptureStdout();
    int rc = BoardSelectDriver();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "USING DECIO DRIVER\n");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(BrekCCountModules(), 2);
    EXPECT_NE(g_board.mapped_dpr, 0);
    // The module context reaches its DPR through the window both processes map.
    BrekModuleContext* m = g_board.records[0].modules[2].module;
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->dpr, nullptr);
    EXPECT_EQ(g_board.ops.matrix_connect(3, 1, 2, 1), 0);
}

TEST_F(RemoteBoards, IsaBoardThroughDevidaMemoryControls) {
    // Without DECIO the board is reached through DEVida, whose memory controls move the bytes.
    ASSERT_TRUE(start("--isa 1 --chip48", "decio"));
    fs::remove(dir / "decio");
    ASSERT_EQ(BoardSelectDriver(), 0);
    EXPECT_STREQ(g_board.ops.driver_name, "Imeta NT");
    EXPECT_EQ(BrekCCountModules(), 1);
    BrekModuleContext* m = g_board.records[0].modules[1].module;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->dpr, nullptr);
    if (m->select != nullptr) m->port_out(m->select->port, static_cast<uint8_t>(m->select->value));
    const uint8_t data[4] = {0x11, 0x22, 0x33, 0x44};
    m->write(m, data, 0x400, 4);
    uint8_t back[4] = {};
    m->read(m, back, 0x400, 4);
    EXPECT_EQ(std::memcmp(back, data, 4), 0);
}

TEST_F(RemoteBoards, PcCardOpenedThroughTheSocket) {
    ASSERT_TRUE(start("--pccard", "imepc"));
    intptr_t dpr = 0;
    ASSERT_EQ(ImePcOpen(&dpr), 0);
    ASSERT_NE(dpr, 0);
    reinterpret_cast<uint8_t*>(dpr)[0xC65] = 7;
    uint8_t back = 0;
    ImePcDprRead(nullptr, &back, 0xC65, 1);
    EXPECT_EQ(back, 7);
}

}  // namespace

namespace {

// The module model runs in the simulator's process: the download, the alive byte and the
// mailbox go through the DPR window both processes map. The PC card's socket comes last, so
// the card's is served by then.
TEST_F(RemoteBoards, ModuleBootsAcrossTheProcesses) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the instrumented simulator misses the module's real-time handshake limits";
#endif
    ASSERT_TRUE(start("--pci 0 --pccard", "imepc"));
    ASSERT_EQ(BoardSelectDriver(), 0);
    BrekModuleContext* m = g_board.records[0].modules[0].module;
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->dpr, nullptr);
    GpdFirmware boot = brek_test::make_image({{0x100, brek_test::pattern(64)}});
    GpdFirmware op = brek_test::make_image({{0x8000, brek_test::pattern(3000)}});
    EXPECT_EQ(BrekLoadBootCode(m, boot), 0);
    EXPECT_EQ(BrekLoadOperatingCode(m, op), 0);
    FreeGpdFirmware(&boot);
    FreeGpdFirmware(&op);
    EXPECT_EQ(BrekAliveCheck(m), 0);
    ASSERT_EQ(BrekGrowModuleTable(0), 0);
    g_brek_modules.entries[0] = {m, 'C'};
    uint8_t out[4] = {};
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_20, reinterpret_cast<intptr_t>(out)), 0);
    EXPECT_EQ(out[3], 4);
    g_brek_modules.entries[0] = {nullptr, 0};
}

}  // namespace
