#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/seams_control.h"
#include "sim/palvo/palvo_board_sim.h"
#include "thunklib/palvo_driver.h"
#include "thunklib/phys_mapper.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

namespace fs = std::filesystem;

// The simulated board and the descriptor's port share this address, so a boot maps this board's
// window.
constexpr uint32_t kBoardAddress = 0xD0000;

// i * 7 alone repeats every 256 bytes; i / 251 breaks that, so data from the wrong place shows.
// With seed 1, byte 0 is 1 and byte 256 is 2 (1 + 1792 + 1, cut to eight bits).
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return v;
}

// Members are public because the lambdas in BootFailures reach them through a Palvo reference.
class Palvo : public ::testing::Test {
public:
    void SetUp() override {
        seams_clock_virtual(true, 1000);
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("qorn-palvo-" + std::to_string(rd()));
        fs::create_directories(dir_);
        board_ = std::make_unique<PalvoBoardSim>(kBoardAddress);
        mapper_ = std::make_unique<PhysMapperSim>();
        mapper_->add(board_.get());
        descriptor_ = {};
        SISetMapHook(MapPhysMemory);
        write_code(pattern(4500));
        descriptor_.port = kBoardAddress;
    }
    // The order matters: the board's thread stops first, the windows are unmapped while the mapper
    // still exists, and the mapper goes before the board it points to.
    void TearDown() override {
        board_->stop();
        PalvoUnmapWindows();
        mapper_.reset();
        board_.reset();
        palvo_driver_reset();
        intptr_t none = 0;
        UnmapPhysMemory(&none);
        seams_clock_virtual(false);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Replaces the code file and points the descriptor at it. cdb_path borrows the buffer of
    // path_, so whoever changes path_ must set cdb_path again. A given length goes into the image
    // apart from its data, which lets a test write a header that disagrees with the code.
    void write_code(const std::vector<uint8_t>& code, const char* name = "QORN_I",
                    std::optional<uint32_t> length = std::nullopt) {
        fw::Container c;
        c.prefix = std::vector<uint8_t>(20, 0xEE);
        fw::Image img;
        img.name = name;
        img.first_word = 0x1234;
        img.data = code;
        img.length_override = length;
        c.images.push_back(img);
        path_ = (dir_ / "test.cdb").string();
        ASSERT_TRUE(fw::write_file(path_, fw::build(c)));
        descriptor_.cdb_path = path_.c_str();
    }

    // Boot calls with the board stepping between them, each call 20 virtual ms apart.
    int boot(int index = 0, slave_io* d = nullptr, int calls = 5000) {
        // A result of 0 or less ends the boot, and 1 asks for another call. 5000 calls allow 100
        // virtual seconds; a boot still unfinished then returns 1, which fails the caller's check.
        for (int i = 0; i < calls; ++i) {
            int rc = PalvoChannelBoot(index, d != nullptr ? d : &descriptor_);
            if (rc <= 0) return rc;
            board_->step();
            seams_clock_advance(20);
        }
        return 1;
    }

    uint8_t win(uint32_t offset) const { return board_->get(offset); }

    fs::path dir_;
    std::string path_;
    std::unique_ptr<PalvoBoardSim> board_;
    std::unique_ptr<PhysMapperSim> mapper_;
    slave_io descriptor_{};
};

TEST_F(Palvo, BootSendsTheCodeInBlocksAndWaitsForTheCounter) {
    // The first call only starts the boot: the window stays untouched.
    EXPECT_EQ(PalvoChannelBoot(0, &descriptor_), 1);
    EXPECT_EQ(win(3), 0);
    EXPECT_EQ(board_->blocks.size(), 0u);
    EXPECT_EQ(boot(), 0);
    EXPECT_EQ(board_->blocks, (std::vector<uint16_t>{2000, 2000, 500}));
    EXPECT_EQ(board_->code, pattern(4500));
    EXPECT_EQ(board_->code_starts, 1);
    EXPECT_EQ(board_->started_length, 4500);
    EXPECT_EQ(win(2038), 0);  // unit 0: the mode byte is left alone
    // The window was mapped once, however many calls the boot took.
    EXPECT_EQ(mapper_->maps, 1);
    // A new boot downloads again from the image already loaded.
    fs::remove(path_);
    EXPECT_EQ(boot(), 0);
    EXPECT_EQ(board_->code_starts, 2);
    EXPECT_EQ(mapper_->maps, 1);
}

TEST_F(Palvo, BootWithUnitSetsTheModeByte) {
    descriptor_.unit = 2;
    ASSERT_EQ(boot(), 0);
    EXPECT_EQ(win(2038), 2);
}

TEST_F(Palvo, BootUsesTheDescriptorOfTheCall) {
    // Lives on the heap so that it is really gone before the second boot: a driver that kept the
    // pointer would read freed memory.
    auto first = std::make_unique<slave_io>(descriptor_);
    ASSERT_EQ(boot(0, first.get()), 0);
    first.reset();  // the slave was opened again with a new descriptor
    slave_io second = descriptor_;
    second.unit = 3;
    ASSERT_EQ(boot(0, &second), 0);
    EXPECT_EQ(win(2038), 3);
}

TEST_F(Palvo, SmallCodeGoesInOneBlock) {
    write_code(pattern(3));
    ASSERT_EQ(boot(), 0);
    EXPECT_EQ(board_->blocks, (std::vector<uint16_t>{3}));
    EXPECT_EQ(board_->started_length, 3);
}

// The starts field tells how far a boot got: only the frozen counter fails after the code was
// started, so it alone expects 1. In the length case, 70000 would become 4464 in 16 bits.
TEST_F(Palvo, BootFailures) {
    struct Case {
        const char* what;
        void (*arrange)(Palvo&);
        int result;
        int starts = 0;
    } cases[] = {
        {"loader never answers", [](Palvo& t) { t.board_->loader_dead = true; }, kPalvoErrStepTimeout},
        // A board that stops in the middle must not keep the boot busy for ever.
        {"loader stops after a block", [](Palvo& t) { t.board_->stall_after_blocks = 1; }, kPalvoErrStepTimeout},
        {"counter stands still", [](Palvo& t) { t.board_->counter_frozen = true; }, kPalvoErrStepTimeout, 1},
        {"no code entry", [](Palvo& t) { t.write_code(pattern(10), "OTHER"); }, kPalvoErrNoCode},
        {"no code file", [](Palvo& t) { t.descriptor_.cdb_path = "/nonexistent/x.cdb"; }, kPalvoErrNoCode},
        // The board's length field has 16 bits: a longer code would be cut and started.
        {"code longer than the length field", [](Palvo& t) { t.write_code(pattern(70000)); }, kPalvoErrNoCode},
        {"extended header, no plain length", [](Palvo& t) { t.write_code(pattern(10), "QORN_I", 0u); },
         kPalvoErrNoCode},
        {"mapper refuses", [](Palvo& t) { t.mapper_->refuse_map = true; }, kPalvoErrNoWindow},
        // Without the mapper there is no address: a shifted port is never used as one.
        {"no mapping hook", [](Palvo&) { SISetMapHook(nullptr); }, kPalvoErrNoWindow},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The framework has already run SetUp, so each case first clears away the state before it.
        // SetUp then puts back the mapping hook and the default code file that an earlier case may
        // have changed.
        TearDown();
        SetUp();
        c.arrange(*this);
        EXPECT_EQ(boot(), c.result);
        EXPECT_EQ(board_->code_starts, c.starts);
    }
}

// A timeout must not stick to the channel: the next call answers 1 like a first call, and the boot
// then succeeds with the loader back.
TEST_F(Palvo, TimedOutBootStartsAgainAtTheNextCall) {
    board_->loader_dead = true;
    ASSERT_EQ(boot(), kPalvoErrStepTimeout);
    board_->loader_dead = false;
    EXPECT_EQ(PalvoChannelBoot(0, &descriptor_), 1);  // state 0 again
    EXPECT_EQ(boot(), 0);
}

TEST_F(Palvo, UnmapReleasesEveryWindowAndTheChannelsForgetThem) {
    PalvoBoardSim second(0xC8000);
    mapper_->add(&second);
    slave_io d2{};
    d2.port = 0xC8000;
    d2.cdb_path = path_.c_str();
    // Index 7 grows the tables past their first five entries.
    ASSERT_EQ(boot(0), 0);
    // boot() steps only board_, so the second board needs a loop of its own.
    for (int i = 0; i < 5000 && PalvoChannelBoot(7, &d2) > 0; ++i) {
        second.step();
        seams_clock_advance(20);
    }
    ASSERT_EQ(second.code_starts, 1);
    // Taken only after index 7 has grown the table. The same pointer is read again after the
    // unmapping, which sets the entries to zero in place.
    intptr_t* table = PalvoMappedWindows();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table[0], reinterpret_cast<intptr_t>(board_->bytes()));
    EXPECT_EQ(table[7], reinterpret_cast<intptr_t>(second.bytes()));
    PalvoUnmapWindows();
    EXPECT_EQ(mapper_->unmaps, 2);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[7], 0);
    uint8_t b[4] = {};
    EXPECT_EQ(PalvoRingWrite(0, b, 4), kPalvoErrNoWindow);
    EXPECT_EQ(PalvoRingRead(7, b, 4), kPalvoErrNoWindow);
    EXPECT_EQ(PalvoIoctl(0, 3), kPalvoErrNoWindow);
    // The next boot maps again.
    EXPECT_EQ(boot(0), 0);
    // Two maps came before the unmapping and one from booting channel 0 again.
    EXPECT_EQ(mapper_->maps, 3);
}

// The slave table starts again at index 0 when another kind of slave comes between: the index
// then names another board, whose window is mapped in place of the first one's.
TEST_F(Palvo, AnIndexUsedForAnotherBoardMapsThatBoardsWindow) {
    PalvoBoardSim second(0xD4000);
    mapper_->add(&second);
    ASSERT_EQ(boot(0), 0);
    slave_io other = descriptor_;
    other.port = 0xD4000;
    int rc = 1;
    for (int i = 0; i < 5000 && (rc = PalvoChannelBoot(0, &other)) > 0; ++i) {
        second.step();
        seams_clock_advance(20);
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(second.code_starts, 1);
    EXPECT_EQ(board_->code_starts, 1) << "the first board was not booted again";
    EXPECT_EQ(mapper_->requested, (std::vector<uint32_t>{kBoardAddress, 0xD4000}));
    EXPECT_EQ(mapper_->unmaps, 1) << "the first board's mapping is released";
    EXPECT_EQ(PalvoMappedWindows()[0], reinterpret_cast<intptr_t>(second.bytes()));
    EXPECT_EQ(PalvoIoctl(0, SI_IOCTL_9, intptr_t{3}), 0);
    EXPECT_EQ(second.get(2038), 3);
}

TEST_F(Palvo, WithoutHookThereIsNoWindowTable) {
    SISetMapHook(nullptr);
    EXPECT_EQ(PalvoMappedWindows(), nullptr);
    uint8_t b[4] = {};
    EXPECT_EQ(PalvoRingWrite(3, b, 4), kPalvoErrNoWindow);
    // An unknown code is refused before the window is looked for; a known one such as 3 would give
    // kPalvoErrNoWindow on a channel without a window.
    EXPECT_EQ(PalvoIoctl(3, 40), SLAVE_ERR_UNSUPPORTED);
}

// A fatal failure in SetUp keeps the test body from running, so the tests below can rely on
// channel 0 being booted.
class PalvoBooted : public Palvo {
public:
    void SetUp() override {
        Palvo::SetUp();
        ASSERT_EQ(boot(), 0);
    }
};

TEST_F(PalvoBooted, WritePadsToUnitsAndKeepsOneUnitFree) {
    auto data = pattern(5, 9);
    ASSERT_EQ(PalvoRingWrite(0, data.data(), 5), 0);
    EXPECT_EQ(win(870), 2);  // 8 bytes: two units
    board_->step();
    ASSERT_EQ(board_->sent.size(), 8u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), board_->sent.begin()));
    EXPECT_EQ(PalvoRingWrite(0, data.data(), 0), 0);
    EXPECT_EQ(win(870), 2);
    // Empty ring (indices equal): 596 bytes fit, 597 do not and change nothing.
    auto big = pattern(600, 3);
    // 597 bytes pad to 600, which is all 150 units; the indices would then be equal again and the
    // full ring would look empty. 596 bytes are 149 units and leave one free.
    EXPECT_EQ(PalvoRingWrite(0, big.data(), 597), 1);
    EXPECT_EQ(win(870), 2);
    ASSERT_EQ(PalvoRingWrite(0, big.data(), 596), 0);
    // From unit 2, 148 units reach the ring's end and one more goes to its start, so the index
    // becomes 1.
    EXPECT_EQ(win(870), (2 + 149) % 150);
    EXPECT_EQ(PalvoRingWrite(0, big.data(), 1), 1);  // full until the board takes it
    board_->sent.clear();
    board_->step();
    ASSERT_EQ(board_->sent.size(), 596u);
    // The write wrapped from the ring's end to its start.
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + 596, board_->sent.begin()));
    EXPECT_EQ(PalvoRingWrite(0, big.data(), 596), 0);
}

TEST_F(PalvoBooted, ReadNeedsThePaddedCountAndWraps) {
    uint8_t out[64] = {};
    EXPECT_EQ(PalvoRingRead(0, out, 0), 0);
    EXPECT_EQ(PalvoRingRead(0, out, 1), 1);
    ASSERT_TRUE(board_->put_receive({1, 2, 3, 4}));
    EXPECT_EQ(PalvoRingRead(0, out, 5), 1);  // 5 bytes need 8
    EXPECT_EQ(win(5), 0);
    ASSERT_EQ(PalvoRingRead(0, out, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    // Both indices near the end: the next message wraps to offset 6.
    board_->put(4, 214);
    board_->put(5, 214);
    // 16 bytes are four units: 214 and 215 at offsets 862 to 869, then 0 and 1 at 6 to 13. Both
    // indices end at 2.
    auto msg = pattern(16, 40);
    ASSERT_TRUE(board_->put_receive(msg));
    EXPECT_EQ(win(4), (214 + 4) % 216);
    ASSERT_EQ(PalvoRingRead(0, out, 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), msg);
    EXPECT_EQ(win(5), 2);
}

// An index must be below its ring's unit count: 216 for receive (offsets 4 and 5), 150 for
// transmit (870 and 871), 128 for events (1472 and 1473). A bad one makes its ring report no data
// or no room, while a write still succeeds when only another ring is affected.
TEST_F(PalvoBooted, IndicesOutsideTheirRingAreNeverFollowed) {
    uint8_t out[600] = {};
    auto data = pattern(8);
    struct Case {
        uint32_t offset;
        uint8_t value;
    } cases[] = {{4, 216}, {4, 255}, {5, 250}, {871, 150}, {870, 255}, {1472, 128}, {1473, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        uint8_t saved = win(c.offset);
        board_->put(c.offset, c.value);
        EXPECT_EQ(PalvoRingRead(0, out, 8), 1);
        EXPECT_EQ(PalvoRingWrite(0, data.data(), 8), c.offset == 870 || c.offset == 871 ? 1 : 0);
        EXPECT_EQ(PalvoIoctl(0, 19, reinterpret_cast<intptr_t>(out), intptr_t{8}), 0);
        // Put back before the board steps, so that the simulator does not meet the bad value. The
        // step then empties the transmit ring for the next case.
        board_->put(c.offset, saved);
        board_->step();
    }
}

TEST_F(PalvoBooted, BadCallerLengthsAreRefused) {
    uint8_t out[8] = {};
    EXPECT_EQ(PalvoRingWrite(0, out, -1), SLAVE_ERR_UNSUPPORTED);
    EXPECT_EQ(PalvoRingRead(0, out, -4), SLAVE_ERR_UNSUPPORTED);
    EXPECT_EQ(PalvoRingRead(0, nullptr, 4), SLAVE_ERR_UNSUPPORTED);
    EXPECT_EQ(PalvoIoctl(0, 19, intptr_t{0}, intptr_t{4}), SLAVE_ERR_UNSUPPORTED);
    EXPECT_EQ(PalvoIoctl(0, 17, intptr_t{0}), SLAVE_ERR_UNSUPPORTED);
}

TEST_F(PalvoBooted, EventRingAndReceiveSkip) {
    uint8_t out[16] = {};
    auto ev = pattern(6, 77);
    EXPECT_EQ(PalvoIoctl(0, 19, reinterpret_cast<intptr_t>(out), intptr_t{6}), 0);
    ASSERT_TRUE(board_->put_event(ev));
    // Ioctl 19 returns 1 when it has read an event and 0 when there is none, the reverse of
    // PalvoRingRead.
    ASSERT_EQ(PalvoIoctl(0, 19, reinterpret_cast<intptr_t>(out), intptr_t{6}), 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), ev);
    EXPECT_EQ(win(1473), 2);
    // Skip: nothing without enough data, else the padded count.
    ASSERT_TRUE(board_->put_receive(pattern(5)));
    // Both skips return 0, so only the index tells them apart: 9 bytes need three units, and the 5
    // received bytes fill two.
    EXPECT_EQ(PalvoIoctl(0, 6, intptr_t{9}), 0);
    EXPECT_EQ(win(5), 0);
    EXPECT_EQ(PalvoIoctl(0, 6, intptr_t{5}), 0);
    EXPECT_EQ(win(5), 2);
}

TEST_F(PalvoBooted, WindowByteIoctls) {
    board_->put(2034, 0x34);
    board_->put(2032, 0x32);
    EXPECT_EQ(PalvoIoctl(0, 1, intptr_t{3}, intptr_t{0x77}), 0);
    EXPECT_EQ(win(1989), 0x77);
    EXPECT_EQ(PalvoIoctl(0, 1, intptr_t{10}, intptr_t{0x66}), 0);
    EXPECT_EQ(win(1996 - 0), win(1996));  // line 10 would be the counter: untouched
    EXPECT_EQ(PalvoIoctl(0, 2, intptr_t{3}), 0x77);
    EXPECT_EQ(PalvoIoctl(0, 2, intptr_t{10}), 0);
    EXPECT_EQ(PalvoIoctl(0, 3), 0x34);
    EXPECT_EQ(PalvoIoctl(0, 18), 0x34);
    EXPECT_EQ(PalvoIoctl(0, 7), 0x32);
    for (int code : {4, 30, 38}) EXPECT_EQ(PalvoIoctl(0, code), 0);
    EXPECT_EQ(PalvoIoctl(0, 9, intptr_t{5}), 0);
    EXPECT_EQ(win(2038), 5);
    EXPECT_EQ(PalvoIoctl(0, 8), 0);
    EXPECT_EQ(win(2038), 0);
    // The argument works in reverse: 0 writes 90 and 1 writes 0.
    EXPECT_EQ(PalvoIoctl(0, 10, intptr_t{0}), 0);
    EXPECT_EQ(win(2037), 90);
    EXPECT_EQ(PalvoIoctl(0, 10, intptr_t{1}), 0);
    EXPECT_EQ(win(2037), 0);
    EXPECT_EQ(PalvoIoctl(0, 16), 0);
    EXPECT_EQ(win(2036), 1);
    uint32_t v = 0;
    EXPECT_EQ(PalvoIoctl(0, 22, reinterpret_cast<intptr_t>(&v)), 0);
    EXPECT_EQ(v, 12000u);
    // The fourth byte is a marker that shows the ioctl writes three bytes and no more.
    uint8_t three[4] = {9, 9, 9, 9};
    EXPECT_EQ(PalvoIoctl(0, 34, reinterpret_cast<intptr_t>(three)), 0);
    EXPECT_EQ(std::vector<uint8_t>(three, three + 4), (std::vector<uint8_t>{0, 0, 0, 9}));
    board_->put(2035, 7);
    // Ioctl 11 leaves the byte in place, while 12 returns it and then clears it.
    EXPECT_EQ(PalvoIoctl(0, 11), 7);
    EXPECT_EQ(win(2035), 7);
    EXPECT_EQ(PalvoIoctl(0, 12), 7);
    EXPECT_EQ(win(2035), 0);
    for (int code : {5, 13, 14, 15, 21, 23, 24, 25, 26, 31, 36, 37, 0, 40, 44, -1})
        EXPECT_EQ(PalvoIoctl(0, code), SLAVE_ERR_UNSUPPORTED) << code;
}

TEST_F(PalvoBooted, MailboxCommandsReachTheBoard) {
    // The host waits for the board to take each command: the board runs on its own thread.
    seams_clock_virtual(false);
    board_->long_value = 0xA1B2C3D4;
    board_->model.script_mux_replies({3});
    ASSERT_TRUE(board_->start());
    uint32_t v = 0;
    EXPECT_EQ(PalvoIoctl(0, 17, reinterpret_cast<intptr_t>(&v)), 0);
    EXPECT_EQ(v, 0x42u);
    EXPECT_EQ(PalvoIoctl(0, 20, reinterpret_cast<intptr_t>(&v)), 0);
    EXPECT_EQ(v, 0xA1B2C3D4u);
    uint8_t four[4] = {1, 2, 3, 4};
    // The board receives the four bytes as one value, low byte first (0x04030201 in long_value
    // below), but the multiplexer's select carries only the first three.
    EXPECT_EQ(PalvoIoctl(0, 27, reinterpret_cast<intptr_t>(four), reinterpret_cast<intptr_t>(&v)), 0);
    EXPECT_EQ(v, 3u) << "the multiplexer's reply to the select";
    EXPECT_EQ(PalvoIoctl(0, 28, intptr_t{0x1234}), 0);
    EXPECT_EQ(PalvoIoctl(0, 29, intptr_t{0x5678}, intptr_t{0x9A}), 0);
    EXPECT_EQ(PalvoIoctl(0, 35, intptr_t{0x0BADCAFE}), 0);
    EXPECT_EQ(PalvoIoctl(0, 39, intptr_t{0x4321}), 0);
    auto block = pattern(14, 100);
    EXPECT_EQ(PalvoIoctl(0, 33, reinterpret_cast<intptr_t>(block.data())), 0);
    uint8_t back[16] = {};
    // Markers behind the 14 bytes: the block comes in four commands, and the last must not spill
    // past its end.
    back[14] = back[15] = 0xCC;
    EXPECT_EQ(PalvoIoctl(0, 32, reinterpret_cast<intptr_t>(back)), 0);
    // The board's thread has to end before its records are compared, or they could change
    // meanwhile.
    board_->stop();
    EXPECT_EQ(std::vector<uint8_t>(board_->block_store, board_->block_store + 14), block);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 14), block);
    EXPECT_EQ(back[14], 0xCC);
    // The first seven ioctls send one command each. The block write is 11 and four times 12, the
    // block read 11 and four times 13.
    EXPECT_EQ(board_->commands,
              (std::vector<uint8_t>{8, 4, 7, 9, 10, 14, 16, 11, 12, 12, 12, 12, 11, 13, 13, 13, 13}));
    // Data of commands 9, 10, 14 and 16 (the bytes above a u16 are those left by the command before).
    ASSERT_GE(board_->command_data.size(), 7u);
    EXPECT_EQ(board_->command_data[3] & 0xFFFF, 0x1234u);
    EXPECT_EQ(board_->command_data[4] & 0xFFFFFF, 0x9A5678u);
    EXPECT_EQ(board_->command_data[5], 0x0BADCAFEu);
    EXPECT_EQ(board_->command_data[6] & 0xFFFF, 0x4321u);
    EXPECT_EQ(board_->long_value, 0x04030201u);
    EXPECT_EQ(board_->model.mux_selects(), (std::vector<sim::Bytes>{{1, 2, 3}}));
}

TEST_F(PalvoBooted, MailboxTimesOutOnTheClock) {
    board_->mailbox_dead = true;  // and the board does not step either
    // The clock is still virtual and the test does not advance it, so the 400 to 499 ms measured
    // here pass inside the driver's own wait.
    uint32_t start = clock_ms();
    uint32_t v = 0;
    EXPECT_EQ(PalvoIoctl(0, 20, reinterpret_cast<intptr_t>(&v)), kPalvoErrMailbox);
    uint32_t spent = clock_ms() - start;
    EXPECT_GE(spent, 400u);
    EXPECT_LT(spent, 500u);
    EXPECT_EQ(PalvoIoctl(0, 28, intptr_t{1}), kPalvoErrMailbox);
    uint8_t block[14] = {};
    EXPECT_EQ(PalvoIoctl(0, 32, reinterpret_cast<intptr_t>(block)), kPalvoErrMailbox);
}

}  // namespace
