// The older build on the Palvo board simulator: the board window mapped through the mapper
// after SINTBegin, the code booted through SIInitialise, and SINTEnd releasing the windows.
#include <memory>

#include "platform/seams_control.h"
#include "sim/palvo/palvo_board_sim.h"
#include "tests/mirrox/mirrox_fixture.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

constexpr uint32_t kFirstBoard = 0xD0000;
constexpr uint32_t kSecondBoard = 0xD4000;

class MirroxPalvo : public ::testing::Test {
protected:
    void SetUp() override {
        seams_clock_virtual(true, 1000);
        mirrox::errors().clear();
        for (uint32_t a : {kFirstBoard, kSecondBoard}) {
            boards_.push_back(std::make_unique<PalvoBoardSim>(a));
            mapper_.add(boards_.back().get());
        }
        cdbw::Cdb c = mirrox::older_cdb();
        fw::Image code;
        code.name = "QORN_I";
        code.first_word = 0x1234;
        code.data.assign(2500, 0x5A);
        c.firmware = {{"QORN_I", fw::image_bytes(code)}};
        cdb_ = tmp_.write("palvo.cdb", c);
        lib_.load();
    }
    void TearDown() override {
        for (auto& b : boards_) b->stop();
        seams_clock_virtual(false);
    }

    // SIInitialise, continued with mode 0 while the boards step between the calls.
    int init(const char* slave, uint32_t* index) {
        int rc = lib_.init(index, 1, cdb_.c_str(), slave);
        for (int i = 0; rc > 0 && i < 5000; ++i) {
            for (auto& b : boards_) b->step();
            seams_clock_advance(20);
            rc = lib_.init(index, 0, nullptr, nullptr);
        }
        return rc;
    }

    mirrox::TempDir tmp_;
    std::string cdb_;
    std::vector<std::unique_ptr<PalvoBoardSim>> boards_;
    PhysMapperSim mapper_;
    mirrox::Library lib_;
};

TEST_F(MirroxPalvo, WithoutSINTBeginNoWindowIsMapped) {
    uint32_t index = 0;
    EXPECT_EQ(init("PV D000", &index), -83);
    EXPECT_EQ(mapper_.maps, 0);
}

TEST_F(MirroxPalvo, BoardsBootThroughTheMapperAndSINTEndReleasesEveryWindow) {
    lib_.nt_begin();
    uint32_t first = 0, second = 0;
    ASSERT_EQ(init("PV D000", &first), 0);
    ASSERT_EQ(init("Palvo adr=0xD400 mux", &second), 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(lib_.text_of(308, static_cast<int>(first)), "Palvo at 0xd0000");
    EXPECT_EQ(lib_.text_of(308, static_cast<int>(second)), "Palvo at 0xd4000, TUQ-Mux");
    for (auto& b : boards_) {
        EXPECT_EQ(b->code_starts, 1);
        EXPECT_EQ(b->started_length, 2500);
    }
    EXPECT_EQ(mapper_.requested, (std::vector<uint32_t>{kFirstBoard, kSecondBoard}));
    lib_.nt_end();
    EXPECT_EQ(mapper_.unmaps, 2);
    lib_.nt_end();  // nothing left to release
    EXPECT_EQ(mapper_.unmaps, 2);
}

}  // namespace
