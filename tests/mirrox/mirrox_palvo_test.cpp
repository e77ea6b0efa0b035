// The older build on the Palvo board simulator: the board window mapped through the mapper
// after SINTBegin, the code booted through SIInitialise, and SINTEnd releasing the windows.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/clock.h"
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
        c.firmware = code_entry();
        cdb_ = tmp_.write("palvo.cdb", c);
        lib_.load();
    }
    void TearDown() override {
        for (auto& b : boards_) b->stop();
        seams_clock_virtual(false);
    }

    static std::vector<std::pair<std::string, cdbw::Bytes>> code_entry() {
        fw::Image code;
        code.name = "QORN_I";
        code.first_word = 0x1234;
        code.data.assign(2500, 0x5A);
        return {{"QORN_I", fw::image_bytes(code)}};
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

// The mapping hook stays installed once SINTBegin ran, and the library stays loaded from test
// to test: a process of its own is one in which SINTBegin never ran.
TEST_F(MirroxPalvo, WithoutSINTBeginNoWindowIsMapped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            uint32_t index = 0;
            int rc = init("PV D000", &index);
            std::exit(rc == -83 && mapper_.maps == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// "PV D000", then a slave of another kind (the slave table starts again at 0), then "PV D400":
// index 0 is the second board now, and its window is the one mapped and booted.
TEST_F(MirroxPalvo, AnIndexTakenOverByAnotherBoardBootsThatBoard) {
    lib_.nt_begin();
    uint32_t index = 9;
    ASSERT_EQ(init("COM1", &index), 0);  // the slave table starts again at 0, whatever ran before
    ASSERT_EQ(init("PV D000", &index), 0);
    ASSERT_EQ(index, 0u);
    ASSERT_EQ(init("COM1", &index), 0);
    ASSERT_EQ(index, 0u);
    ASSERT_EQ(init("PV D400", &index), 0);
    ASSERT_EQ(index, 0u);
    EXPECT_EQ(lib_.text_of(308, 0), "Palvo at 0xd4000");
    EXPECT_EQ(boards_[0]->code_starts, 1);
    EXPECT_EQ(boards_[1]->code_starts, 1);
    EXPECT_EQ(mapper_.requested, (std::vector<uint32_t>{kFirstBoard, kSecondBoard}));
    lib_.nt_end();
}

// The same with the first board's boot left part-way (one code block taken), its window released
// by the change of board, or by SINTEnd before it: the second board's boot starts from the
// beginning, and nothing more goes to the first board.
class MirroxPalvoPartWay : public MirroxPalvo, public ::testing::WithParamInterface<bool> {
protected:
    // The mapper goes with the case: the library lets its windows go first, whatever failed.
    void TearDown() override {
        lib_.nt_end();
        MirroxPalvo::TearDown();
    }
};

TEST_P(MirroxPalvoPartWay, ABootLeftPartWayNeverGoesOnOnTheNextBoardOfItsIndex) {
    const bool nt_again = GetParam();  // SINTEnd and SINTBegin between the two boards
    lib_.nt_begin();
    uint32_t index = 9;
    ASSERT_EQ(init("COM1", &index), 0);  // the slave table starts again at 0, whatever ran before
    int rc = lib_.init(&index, 1, cdb_.c_str(), "PV D000");
    ASSERT_EQ(index, 0u);
    for (int i = 0; rc > 0 && boards_[0]->blocks.empty() && i < 20; ++i) {
        for (auto& b : boards_) b->step();
        seams_clock_advance(20);
        rc = lib_.init(&index, 0, nullptr, nullptr);
    }
    ASSERT_EQ(rc, 1);
    ASSERT_EQ(boards_[0]->blocks, std::vector<uint16_t>{2000});
    if (nt_again) {
        lib_.nt_end();
        lib_.nt_begin();
    }
    ASSERT_EQ(init("COM1", &index), 0);
    ASSERT_EQ(init("PV D400", &index), 0);
    ASSERT_EQ(index, 0u);
    EXPECT_EQ(boards_[0]->blocks, std::vector<uint16_t>{2000}) << "the first board's window was released";
    EXPECT_EQ(boards_[0]->code_starts, 0);
    EXPECT_EQ(boards_[1]->blocks, (std::vector<uint16_t>{2000, 500}));
    EXPECT_EQ(boards_[1]->code_starts, 1);
    EXPECT_EQ(boards_[1]->started_length, 2500);
}

INSTANTIATE_TEST_SUITE_P(ReleasedBy, MirroxPalvoPartWay, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "SINTEnd" : "TheNextBoard"; });

// Unloading the library releases the Palvo channels, their tables and the board's code with
// the rest of its state (a leak checker sees what stays behind when the child ends).
TEST_F(MirroxPalvo, UnloadReleasesTheChannelsAndTheCode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            lib_.nt_begin();
            uint32_t index = 0;
            int rc = init("PV D000", &index);
            lib_.nt_end();
            bool released = dynlib_release(lib_.lib) == 0;
            std::exit(rc == 0 && released ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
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

// Signals through the first board's rings, with the shared slave model behind them. The
// library waits inside its calls for mailbox commands, so the board steps on its own thread on
// the real clock; the model is touched only while that thread stands.
class MirroxPalvoSignal : public MirroxPalvo {
protected:
    PalvoBoardSim& board() { return *boards_[0]; }
    // The library stays loaded from test to test: the windows of these boards go with them.
    void TearDown() override {
        lib_.nt_end();
        MirroxPalvo::TearDown();
    }

    void boot(const char* slave) {
        lib_.nt_begin();
        ASSERT_EQ(init(slave, &index_), 0);
        seams_clock_virtual(false);
    }
    void add_program(std::initializer_list<sim::Bytes> requests) {
        board().model.add_program(sim::req::Program(requests));
    }
    // The signal's first call with the board running; the board stands again on return.
    int start(std::vector<uint8_t>* answer) {
        len_ = sizeof buf_;
        std::memset(buf_, 0, sizeof buf_);
        EXPECT_TRUE(board().start());
        int rc = lib_.signal(static_cast<int>(index_), 1, "MOTOR", "Rpm", buf_, &len_, nullptr, 0);
        board().stop();
        keep(answer);
        return rc;
    }
    // Further calls while the answer is not there, for at most `rounds` calls.
    int poll(std::vector<uint8_t>* answer, int rounds = 20000) {
        EXPECT_TRUE(board().start());
        int rc = 1;
        for (int i = 0; rc > 0 && i < rounds; ++i) {
            rc = lib_.signal(static_cast<int>(index_), 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
            if (rc > 0) clock_sleep_ms(1);
        }
        board().stop();
        keep(answer);
        return rc;
    }
    int run(std::vector<uint8_t>* answer) {
        int rc = start(answer);
        return rc > 0 ? poll(answer) : rc;
    }
    void keep(std::vector<uint8_t>* answer) const {
        answer->assign(buf_, buf_ + std::min<size_t>(len_, sizeof buf_));
    }

    uint32_t index_ = 0;
    uint8_t buf_[400] = {};
    uint16_t len_ = 0;
};

// Answer lengths around the 4-byte padding and the 100-byte result pieces: a framing that
// lost or kept a fill byte would shift every byte after it.
TEST_F(MirroxPalvoSignal, AnswersOfEveryPaddingComeBackWhole) {
    boot("PV D000");
    for (size_t n : {1u, 2u, 4u, 5u, 7u, 100u, 101u, 103u, 250u}) {
        std::vector<uint8_t> want(n);
        for (size_t i = 0; i < n; ++i) want[i] = static_cast<uint8_t>(0xA0 + i * 7);
        add_program({sim::req::Result(want), sim::req::End()});
        std::vector<uint8_t> answer;
        ASSERT_EQ(run(&answer), 0) << n;
        EXPECT_EQ(answer, want) << n;
    }
    EXPECT_EQ(board().model.protocol_errors(), 0);
}

TEST_F(MirroxPalvoSignal, TheDefaultSlaveOfTheCardTypeCarriesASignal) {
    for (uint8_t type : {0, 1}) {
        cdbw::Cdb c = mirrox::older_cdb();
        c.cards[0].type = type;
        c.cards[0].port = kFirstBoard;
        c.firmware = code_entry();
        cdb_ = tmp_.write("palvo-card.cdb", c);
        lib_.nt_begin();
        ASSERT_EQ(init(nullptr, &index_), 0) << int{type};
        seams_clock_virtual(false);
        EXPECT_EQ(lib_.text_of(308, static_cast<int>(index_)), "Palvo at 0xd0000");
        add_program({sim::req::Result({0x12, type, 0x56}), sim::req::End()});
        std::vector<uint8_t> answer;
        ASSERT_EQ(run(&answer), 0);
        EXPECT_EQ(answer, (std::vector<uint8_t>{0x12, type, 0x56}));
        lib_.nt_end();
        seams_clock_virtual(true, 1000);
    }
}

// The host's records come padded, their payloads after them padded on their own: the board
// hands the slave each record with its payload and without the fill. An odd payload length
// (the ECU's reservation data) shifts every record after it when the fill is kept.
TEST_F(MirroxPalvoSignal, RecordsReachTheSlaveWithoutTheirFill) {
    cdbw::Cdb c = mirrox::older_cdb();
    c.firmware = code_entry();
    c.ecus[0].table60 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    cdb_ = tmp_.write("palvo-tables.cdb", c);
    boot("PV D000");
    add_program({sim::req::Result({0x2A}), sim::req::End()});
    std::vector<uint8_t> answer;
    ASSERT_EQ(run(&answer), 0);
    EXPECT_EQ(answer, std::vector<uint8_t>{0x2A});
    const auto& commands = board().model.commands();
    auto reserve = std::find_if(commands.begin(), commands.end(),
                                [](const sim::SlaveModel::Command& k) { return k.code == 3 && !k.data.empty(); });
    ASSERT_NE(reserve, commands.end());
    EXPECT_EQ(reserve->data, c.ecus[0].table60);
    EXPECT_EQ(board().model.command_codes().back(), 10);
    EXPECT_EQ(board().model.protocol_errors(), 0);
}

TEST_F(MirroxPalvoSignal, TheKeywordSlaveCarriesASignal) {
    boot("Palvo adr=0xD000");
    add_program({sim::req::Result({0x12, 0x34, 0x56}), sim::req::End()});
    std::vector<uint8_t> answer;
    ASSERT_EQ(run(&answer), 0);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x12, 0x34, 0x56}));
}

TEST_F(MirroxPalvoSignal, AnAnswerHeldOnTheBoardIsPolledUntilItComes) {
    boot("PV D000");
    add_program({sim::req::Result({0x01}), sim::req::End()});
    std::vector<uint8_t> answer;
    ASSERT_EQ(run(&answer), 0);
    add_program({sim::req::Result({0x0B, 0xB8}), sim::req::End()});
    board().hold_answers = true;
    const size_t before = board().model.commands().size();
    int rc = start(&answer);
    ASSERT_GT(rc, 0);
    EXPECT_GT(poll(&answer, 200), 0) << "nothing came yet";
    ASSERT_GT(board().model.commands().size(), before);
    EXPECT_EQ(board().model.command_codes().back(), 10) << "the start reached the slave";
    board().hold_answers = false;
    ASSERT_EQ(poll(&answer), 0);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x0B, 0xB8}));
}

TEST_F(MirroxPalvoSignal, ASlaveErrorReachesTheCallerWithItsCode) {
    boot("PV D000");
    add_program({sim::req::Status(0x80 | 0x07)});
    std::vector<uint8_t> answer;
    EXPECT_EQ(run(&answer), -120);
    EXPECT_EQ(mirrox::errors(), std::vector<int>{-120});
    // The channel goes on: the next signal is answered.
    add_program({sim::req::Result({0x01}), sim::req::End()});
    ASSERT_EQ(run(&answer), 0);
    EXPECT_EQ(answer, std::vector<uint8_t>{0x01});
}

TEST_F(MirroxPalvoSignal, TerminateAndSINTEndReleaseTheWindow) {
    boot("PV D000");
    add_program({sim::req::Result({0x05}), sim::req::End()});
    std::vector<uint8_t> answer;
    ASSERT_EQ(run(&answer), 0);
    EXPECT_EQ(lib_.service(static_cast<int>(index_), 1, 30), 0);
    EXPECT_LT(start(&answer), 0) << "terminated";
    lib_.nt_end();
    EXPECT_EQ(mapper_.maps, 1);
    EXPECT_EQ(mapper_.unmaps, 1);
}

}  // namespace
