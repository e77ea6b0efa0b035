// Rings, event bytes, mailbox and firmware download of a module, against the module model.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "boards/board_dpr.h"
#include "brek_module_fixture.h"
#include "core/error_text.h"
#include "core/output_hooks.h"
#include "platform/clock.h"
#include "platform/wait.h"

namespace {

using brek_test::make_image;
using brek_test::ModuleBench;
using brek_test::pattern;

// Ring arithmetic on a context whose module does not run: the indices are set by hand.
class Ring : public ::testing::Test {
protected:
    // The table has to be grown before entry 0 is written, and the ASSERT stops the test if that
    // fails, so the assignment does not index a missing entry.
    void SetUp() override {
        BrekSlaveReset();
        ctx.dpr = dpr.data();
        ASSERT_EQ(BrekGrowModuleTable(0), 0);
        g_brek_modules.entries[0] = {&ctx, 'C'};
    }
    // The table entry points at ctx, which dies with the fixture. It is cleared before the reset
    // so that no pointer to the dead context stays in the global table.
    void TearDown() override {
        g_brek_modules.entries[0].module = nullptr;
        BrekSlaveReset();
    }
    // A ring starts with its write index at offset 0 and its read index at offset 2, and its data
    // begins at offset 4. Both indices count units of four bytes, so index 13 stands for data
    // offset 52.
    void Indices(uint16_t ring, uint8_t w, uint8_t r) {
        dpr[ring] = w;
        dpr[ring + 2] = r;
    }
    std::vector<uint8_t> dpr = std::vector<uint8_t>(8192, 0);
    BrekModuleContext ctx{};
};

// One write: the two indices before it, the length in bytes, the expected result (0 taken, 1
// refused) and the write index expected afterwards.
struct WriteCase {
    const char* name;
    uint8_t w, r;
    int length;
    int result;
    uint8_t new_w;
};

// The data area has 1020 bytes, or 255 units, and one unit stays free so that a full ring differs
// from an empty one. With w 10 and r 13 there are 12 - 4 = 8 bytes free, and 5 bytes round up to
// 8, so w becomes 12. With w 253, three units lead to 256, which wraps to 1.
const WriteCase kWrites[] = {
    {"five bytes take two units with exactly 8 free", 10, 13, 5, 0, 12},
    {"four free is not enough for five bytes", 10, 12, 5, 1, 10},
    {"an empty ring holds 1016 bytes", 0, 0, 1016, 0, 254},
    {"but not 1020", 0, 0, 1017, 1, 0},
    {"a write ending at 1020 wraps the index to 0", 250, 100, 20, 0, 0},
    {"a write across the end continues at the start", 253, 100, 12, 0, 1},
    {"nothing for a length of 0", 7, 3, 0, 0, 7},
    {"a negative length is never taken", 7, 3, -4, 1, 7},
};

TEST_F(Ring, SendRingTakesWholeUnitsAndKeepsOneFree) {
    for (const WriteCase& c : kWrites) {
        // Cleared for each case, so that bytes left by an earlier write cannot satisfy the check
        // below.
        std::fill(dpr.begin(), dpr.end(), 0);
        Indices(kDprRing[1], c.w, c.r);
        // The buffer is rounded up to whole units, 5 bytes becoming 8, because the ring advances
        // by units and a copy may take the padding too. Lengths of 0 and below still get a valid
        // four-byte buffer.
        std::vector<uint8_t> data = pattern(c.length > 0 ? (c.length + 3) & ~3 : 4);
        EXPECT_EQ(BrekWrite(0, data.data(), c.length), c.result) << c.name;
        EXPECT_EQ(dpr[kDprRing[1]], c.new_w) << c.name;
        if (c.result == 0 && c.length > 0) {
            // The bytes sit at the old position, wrapping to the data start.
            uint16_t at = c.w * 4u;
            // For w 253 the data offset is 1012: bytes 0 to 7 land at 1012 to 1019, and bytes 8 to
            // 11 continue at 0 to 3. The added 4 steps over the indices.
            for (int i = 0; i < c.length; ++i)
                EXPECT_EQ(dpr[kDprRing[1] + 4 + (at + i) % 1020], data[i]) << c.name << " byte " << i;
        }
    }
}

// The ring takes whole units of 4, but the caller's block holds only its length: the last unit
// is filled up from a copy, never read past the block.
TEST_F(Ring, WriteFillsItsLastUnitFromACopy) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(BrekWrite(0, data, 5), 0);
    EXPECT_EQ(std::vector<uint8_t>(dpr.begin() + kDprRing[1] + 4, dpr.begin() + kDprRing[1] + 12),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
    // A block of exactly its length (a leak or address checker sees any byte read past it).
    auto exact = std::make_unique<uint8_t[]>(5);
    std::memcpy(exact.get(), data, 5);
    EXPECT_EQ(BrekWrite(0, exact.get(), 5), 0);
    EXPECT_EQ(dpr[kDprRing[1]], 4);
}

TEST_F(Ring, ReadAcrossTheEndTakesBothPiecesAndSetsTheIndex) {
    // From 254 to 1 there are two units, the last one of the ring and the first. Unit 254 lies at
    // 4 + 1016 and unit 0 at 4. The literal offsets here rely on this ring starting at offset 0 of
    // the memory.
    Indices(kDprRing[0], 1, 254);
    for (int i = 0; i < 4; ++i) dpr[4 + 1016 + i] = static_cast<uint8_t>(0xA0 + i);
    for (int i = 0; i < 4; ++i) dpr[4 + i] = static_cast<uint8_t>(0xB0 + i);
    uint8_t buf[8] = {};
    ASSERT_EQ(BrekRead(0, buf, 8), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}));
    EXPECT_EQ(dpr[2], 1);
    EXPECT_EQ(BrekRead(0, buf, 1), 1) << "the ring is empty now";
}

// Valid indices are 0 to 254. Index 255 would point just past the data, so both directions answer
// 1, the same result as for an empty or a full ring, instead of using it as an offset.
TEST_F(Ring, IndicesBeyondTheRingReadAsNothingThere) {
    Indices(kDprRing[0], 255, 0);
    uint8_t buf[4];
    EXPECT_EQ(BrekRead(0, buf, 4), 1);
    Indices(kDprRing[1], 0, 255);
    EXPECT_EQ(BrekWrite(0, buf, 4), 1);
}

TEST_F(Ring, IoctlsOnTheEventBytes) {
    dpr[kDprLines + 3] = 0x77;
    dpr[kDprIgnition] = 1;
    dpr[kDprIoctl18] = 9;
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_2, intptr_t{3}), 0x77);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_2, intptr_t{10}), 0);
    // The value is cut to its low byte, so 0x1AB is stored as 0xAB.
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_1, intptr_t{4}, intptr_t{0x1AB}), 0);
    EXPECT_EQ(dpr[kDprLines + 4], 0xAB);
    // The whole memory is compared afterwards, so a stray write for a line out of range shows
    // wherever it lands. Such a line still gives 0, not an error code.
    std::vector<uint8_t> before = dpr;
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_1, intptr_t{10}, intptr_t{5}), 0);
    // A negative line is no line: nothing is written below the line bytes.
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_1, intptr_t{-1}, intptr_t{5}), 0);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_2, intptr_t{-1}), 0);
    EXPECT_EQ(dpr, before);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_7), 1);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_18), 9);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_10, intptr_t{0}), 0);
    EXPECT_EQ(dpr[kDprIgnitionMonitor], 0x5A);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_10, intptr_t{1}), 0);
    EXPECT_EQ(dpr[kDprIgnitionMonitor], 0);
    // Code 11 reads the latch and leaves it, while code 12 returns the same value and clears it.
    // The order matters: after code 12 there would be nothing left to read.
    dpr[kDprStatusLatch] = 3;
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_11), 3);
    EXPECT_EQ(dpr[kDprStatusLatch], 3);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_12), 3);
    EXPECT_EQ(dpr[kDprStatusLatch], 0);
    // Filled with 9 to show that exactly the first three bytes are written; the fourth keeps its
    // value.
    uint8_t info[4] = {9, 9, 9, 9};
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_34, reinterpret_cast<intptr_t>(info)), 0);
    EXPECT_EQ(std::vector<uint8_t>(info, info + 4), (std::vector<uint8_t>{0, 0, 0, 9}));
}

TEST_F(Ring, FlushSkipsOnlyWhatIsThere) {
    // Two units are waiting. A request for 9 bytes rounds up to 12 and skips nothing, while 5
    // rounds up to 8 and moves the read index to 2. Both calls return 0, so the index is what
    // tells them apart.
    Indices(kDprRing[0], 2, 0);
    EXPECT_EQ(BrekCIoctl(0, SLAVE_FLUSH, intptr_t{9}), 0);
    EXPECT_EQ(dpr[2], 0) << "12 bytes asked, 8 there: nothing skipped";
    EXPECT_EQ(BrekCIoctl(0, SLAVE_FLUSH, intptr_t{5}), 0);
    EXPECT_EQ(dpr[2], 2);
}

// The block ring gives whole units of 4, but the caller's buffer holds only its count: the
// bytes after it stay as they were, while the ring's index moves over the whole units.
TEST_F(Ring, BlockRingDeliversWholeBlocksIntoTheCallersCount) {
    struct Case {
        int count;
        int result;
        uint8_t new_read;  // the host's index byte afterwards
    };
    const Case cases[] = {
        {12, 0, 0},  // 8 bytes there: not enough, nothing taken
        {5, 1, 2},   {6, 1, 2}, {7, 1, 2}, {8, 1, 2},
        {4, 1, 1},   {1, 1, 1},
    };
    for (const Case& c : cases) {
        Indices(kDprRing[2], 2, 0);
        for (int i = 0; i < 8; ++i) dpr[kDprRing[2] + 4 + i] = static_cast<uint8_t>(i + 1);
        uint8_t buf[16];
        std::memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_19, reinterpret_cast<intptr_t>(buf), intptr_t{c.count}), c.result) << c.count;
        EXPECT_EQ(dpr[kDprRing[2] + 2], c.new_read) << c.count;
        for (int i = 0; i < static_cast<int>(sizeof buf); ++i) {
            const uint8_t want = c.result == 1 && i < c.count ? static_cast<uint8_t>(i + 1) : 0xEE;
            EXPECT_EQ(buf[i], want) << "count " << c.count << " byte " << i;
        }
    }
    // A buffer of exactly the count (an address checker sees any byte stored past it).
    Indices(kDprRing[2], 2, 0);
    auto exact = std::make_unique<uint8_t[]>(5);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_19, reinterpret_cast<intptr_t>(exact.get()), intptr_t{5}), 1);
    EXPECT_EQ(exact[4], 5);
}

struct CableCase {
    uint16_t flags;
    intptr_t series;
    int result;
};

TEST_F(Ring, CableCheckAgainstTheFlags) {
    // The same bit counts differently by series: 0x08 rules out series 1 but not 4, and 0x10 rules
    // out 3 and 4 but not 1. Series 2 is accepted even with both bits set.
    const CableCase cases[] = {{0x00, 1, 0}, {0x10, 1, 0}, {0x08, 1, -5005}, {0x00, 3, 0}, {0x10, 3, -5005},
                               {0x08, 4, 0}, {0x10, 4, -5005}, {0x18, 2, 0}};
    for (const CableCase& c : cases) {
        g_brek_cable_flags = c.flags;
        EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_30, c.series), c.result) << c.flags << " " << c.series;
    }
}

TEST_F(Ring, UnsupportedCodes) {
    for (int code : {5, 8, 9, 13, 14, 15, 21, 23, 24, 25, 26, 31, 36, 42, 43, 44, 0, -1, 99})
        EXPECT_EQ(BrekCIoctl(0, code, intptr_t{0}, intptr_t{0}), SI_ERR_UNSUPPORTED) << code;
    // The entry is turned into the other module type for the BrekAIoctl calls. SetUp writes the
    // entry anew, so the change does not reach the next test.
    g_brek_modules.entries[0].type = 'A';
    EXPECT_EQ(BrekAIoctl(0, SLAVE_SET_MASTER_MUX_PIN, intptr_t{0}), SI_ERR_UNSUPPORTED);
    EXPECT_EQ(BrekAIoctl(0, SI_IOCTL_21), SI_ERR_UNSUPPORTED);
}

// SetUp fills entry 0 alone, so 3 and 7 name no module, and -1 must be caught before it is used as
// an index.
TEST_F(Ring, IndexWithoutABootedModuleIsNoModule) {
    uint8_t buf[4] = {};
    EXPECT_EQ(BrekWrite(3, buf, 4), -10103);
    EXPECT_EQ(BrekRead(-1, buf, 4), -10103);
    EXPECT_EQ(BrekCIoctl(7, SI_IOCTL_7), -10103);
}

TEST_F(Ring, MailboxThatNeverClearsTimesOutAfter800ms) {
    // No module runs here, so nothing takes the command out of the mailbox. On the virtual clock
    // the 800 ms pass without a real wait.
    seams_clock_virtual(true, 5000);
    seams_clock_yield_step(1);
    uint8_t out[4] = {1, 1, 1, 1};
    uint64_t before = clock_ms64();
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_20, reinterpret_cast<intptr_t>(out)), SI_ERR_SERVICE_TIMEOUT);
    uint64_t waited = clock_ms64() - before;
    EXPECT_GE(waited, 800u);
    EXPECT_LT(waited, 900u);
    EXPECT_EQ(out[0], 1) << "no answer is read after a time-out";
    // This fixture's TearDown does not touch the clock, so the test itself must switch it back for
    // those that follow.
    seams_clock_virtual(false);
}

// ---- with the module model running ----

TEST_F(ModuleBench, DownloadStreamsEveryWordAndConfirmsTheSum) {
    // Odd length: its last byte is not sent. 2500 words wrap the word ring twice. An empty
    // segment sends a header and no word; the module sees only the segments with words.
    ASSERT_EQ(Boot({{0x8000, pattern(5001)}, {0x9000, {}}, {0x12345678, pattern(7, 3)}}), 0);
    EXPECT_EQ(module.words(), 2503u);
    EXPECT_EQ(module.boots(), 1u);
    EXPECT_EQ(module.mode(), ModuleSim::Mode::Operating);
    // Each word little-endian at its segment's address, in order; nothing refused.
    ModuleDownload got = module.download();
    EXPECT_TRUE(got.refused.empty()) << got.refused.front();
    EXPECT_EQ(got.segments, SentWords());
}

// The fault is a pointer to a flag inside ModuleFaults, which lets one test body switch on
// whichever flag the table row names.
struct FaultCase {
    const char* name;
    std::atomic<bool> ModuleFaults::*fault;
    int16_t result;
};

class DownloadFault : public ModuleBench, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(DownloadFault, EndsWithItsCode) {
    // Set before Boot, because Boot starts the module and runs the whole download before it
    // returns.
    module.faults.*(GetParam().fault) = true;
    EXPECT_EQ(Boot(), GetParam().result) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadFault,
                         ::testing::Values(FaultCase{"no announcement", &ModuleFaults::no_announce, -3},
                                           FaultCase{"block beyond the DPR", &ModuleFaults::bogus_block, -3},
                                           FaultCase{"wrong sum", &ModuleFaults::wrong_sum, -13}));

TEST_F(ModuleBench, BootCodeSegmentsLandAtTheirOffsetsAndNeverBeyondTheDpr) {
    // 0xEE separates bytes that were cleared from bytes that were left alone: the clearing ends at
    // 8187, and the last four of the 8192 bytes keep the mark.
    std::fill(dpr.begin(), dpr.end(), 0xEE);
    // make_image closes the list with a segment of address 0 and length 0. The empty segment at
    // 0x200 must not be taken for that end, or the one at 0x300 would be lost.
    GpdFirmware image = make_image({{0x100, pattern(10)}, {0x200, {}}, {0x300, {1, 2}}});
    ASSERT_EQ(BrekLoadBootCode(&ctx, image), 0);
    FreeGpdFirmware(&image);
    EXPECT_EQ(dpr[0x100], pattern(10)[0]);
    EXPECT_EQ(dpr[0x300], 1) << "a segment of length 0 is passed over";
    EXPECT_EQ(dpr[8187], 0);
    EXPECT_EQ(dpr[8188], 0xEE) << "the last four bytes are not cleared";
    // 8000 + 600 is 8600, beyond the 8192 bytes. Byte 8188 lies inside that segment, so its
    // surviving mark shows that the data was not copied up to the edge before the refusal.
    std::vector<uint8_t> big(600, 0x11);
    image = make_image({{8000, big}});
    EXPECT_EQ(BrekLoadBootCode(&ctx, image), -5);
    FreeGpdFirmware(&image);
    EXPECT_EQ(dpr[8188], 0xEE);
}

TEST_F(ModuleBench, MailboxCommandsCarryTheirData) {
    ASSERT_EQ(Boot(), 0);
    uint8_t out[16] = {};
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_22, reinterpret_cast<intptr_t>(out)), 0);
    EXPECT_EQ(out[0], 0x34);
    EXPECT_EQ(out[1], 0x12);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_41, reinterpret_cast<intptr_t>(out)), 0);
    EXPECT_EQ(out[3], 6);
    // Preset to all ones, so the comparison also proves that the upper three bytes are written and
    // not left over.
    uint32_t word = 0xFFFFFFFF;
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_17, reinterpret_cast<intptr_t>(&word)), 0);
    EXPECT_EQ(word, 0x5Au);
    // Without an argument nothing is written through one.
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_17, intptr_t{0}), 0);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_29, intptr_t{0x1234}, intptr_t{0x56}), 0);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_35, intptr_t{0x01020304}), 0);
    // Fourteen bytes do not fit the four data bytes of one mailbox command. In the list below,
    // each direction shows as one command 11 followed by four transfers, 12 for sending and 13 for
    // fetching.
    uint8_t record[14], back[14] = {};
    for (int i = 0; i < 14; ++i) record[i] = static_cast<uint8_t>(0x40 + i);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_33, reinterpret_cast<intptr_t>(record)), 0);
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_32, reinterpret_cast<intptr_t>(back)), 0);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 14), std::vector<uint8_t>(record, record + 14));
    // The module is stopped before its logs are read, so they can no longer change under the
    // comparison.
    module.stop();
    std::vector<uint8_t> c = module.commands();
    // Command 8 appears twice because the call with a null argument still sends it and just drops
    // the answer. Entries 4 and 5 of the data belong to commands 10 and 14.
    EXPECT_EQ(c, (std::vector<uint8_t>{1, 19, 8, 8, 10, 14, 11, 12, 12, 12, 12, 11, 13, 13, 13, 13}));
    std::vector<std::vector<uint8_t>> data = module.mailbox_data();
    EXPECT_EQ(data[4][0], 0x34);
    EXPECT_EQ(data[4][1], 0x12);
    EXPECT_EQ(data[4][2], 0x56);
    EXPECT_EQ(data[5], (std::vector<uint8_t>{4, 3, 2, 1}));
}

// Each mailbox code sends its own command, with its data in the mailbox before the command.
TEST_F(ModuleBench, EachCodeSendsItsCommandWithItsData) {
    ASSERT_EQ(Boot(), 0);
    uint8_t record[4] = {0x00, 0, 7, 9};
    uint32_t reply = 0;
    uint8_t out[4] = {};
    struct Row {
        int code;
        intptr_t a0, a1;
        uint8_t command;
        std::vector<uint8_t> data;  // the first bytes of the mailbox as the command found them
    };
    const Row rows[] = {
        {SI_IOCTL_28, 0x1234, 0, 9, {0x34, 0x12}},
        {SI_IOCTL_39, 0x4321, 0, 16, {0x21, 0x43}},
        {SI_IOCTL_40, 0x0A0B, 0, 18, {0x0B, 0x0A}},
        {SI_IOCTL_29, 0x1234, 0x56, 10, {0x34, 0x12, 0x56}},
        {SI_IOCTL_35, 0x01020304, 0, 14, {4, 3, 2, 1}},
        {SLAVE_SET_MUX, reinterpret_cast<intptr_t>(record), reinterpret_cast<intptr_t>(&reply), 7, {0, 0, 7, 9}},
        {SLAVE_SET_MASTER_MUX_PIN, 0, 0, 15, {}},
        {SI_IOCTL_17, reinterpret_cast<intptr_t>(out), 0, 8, {}},
        {SI_IOCTL_20, reinterpret_cast<intptr_t>(out), 0, 4, {}},
        {SI_IOCTL_22, reinterpret_cast<intptr_t>(out), 0, 1, {}},
        {SI_IOCTL_41, reinterpret_cast<intptr_t>(out), 0, 19, {}},
    };
    for (const Row& r : rows) EXPECT_EQ(BrekCIoctl(0, r.code, r.a0, r.a1), 0) << r.code;
    module.stop();
    std::vector<uint8_t> commands = module.commands();
    std::vector<std::vector<uint8_t>> data = module.mailbox_data();
    ASSERT_EQ(commands.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(commands[i], rows[i].command) << "code " << rows[i].code;
        EXPECT_EQ(std::vector<uint8_t>(data[i].begin(), data[i].begin() + static_cast<long>(rows[i].data.size())),
                  rows[i].data)
            << "code " << rows[i].code;
    }
}

TEST_F(ModuleBench, MailboxStuckAndFrozenAliveByte) {
    ASSERT_EQ(Boot(), 0);
    EXPECT_EQ(BrekAliveCheck(&ctx), 0);
    // The fault is set after a good boot and a passed check, so the failure comes from the frozen
    // byte and not from a module that did not start.
    module.faults.alive_frozen = true;
    EXPECT_EQ(BrekAliveCheck(&ctx), SI_ERR_BOOT_TIMEOUT);
    module.faults.mailbox_stuck = true;
    uint8_t out[4];
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_20, reinterpret_cast<intptr_t>(out)), SI_ERR_SERVICE_TIMEOUT);
}

TEST_F(ModuleBench, RecordsGoToTheSlaveAndItsAnswersComeBack) {
    ASSERT_EQ(Boot(), 0);
    // The answer is queued before the request is written, so the model has it ready when the
    // request arrives.
    model.add_program(sim::req::Result({0x11, 0x22, 0x33, 0x44, 0x55}));
    const uint8_t start[4] = {10, 0, 0, 0};
    ASSERT_EQ(BrekWrite(0, start, 4), 0);
    // The answer: header, count and first byte, the other four bytes; the end request.
    uint8_t header[4] = {}, head2[4] = {}, rest[4] = {}, end[4] = {};
    // BrekRead gives a nonzero result until four bytes are there. The loop idles between tries,
    // and its bound turns a silent module into a failed test instead of a hang.
    auto read = [](uint8_t* b) {
        IdleWait w{};
        for (int i = 0; i < 100000; ++i) {
            if (BrekRead(0, b, 4) == 0) return true;
            wait_idle(&w);
        }
        return false;
    };
    ASSERT_TRUE(read(header));
    EXPECT_EQ(header[0], 10);
    EXPECT_EQ(header[2], 5);
    ASSERT_TRUE(read(head2));
    // The five result bytes are split: the first travels in this unit beside the count 4, and the
    // remaining four fill the next unit.
    EXPECT_EQ(head2[0], 4);
    EXPECT_EQ(head2[2], 0x11);
    ASSERT_TRUE(read(rest));
    EXPECT_EQ(rest[3], 0x55);
    module.stop();
    ASSERT_EQ(model.commands().size(), 1u);
    EXPECT_EQ(model.commands()[0].code, 10);
    (void)end;
}

}  // namespace

namespace {

// The model on a thread of its own beside the host: the rings and the mailbox are shared
// between two threads. Virtual time follows the module's steps, so a thread scheduled late
// never runs into the driver's time-outs.
TEST_F(ModuleBench, OnItsOwnThreadBesideTheHost) {
    // Must be set before Boot, which reads it to replace the direct memory pointer with the locked
    // access hooks and to choose how the module starts.
    own_thread = true;
    ASSERT_EQ(Boot(5001), 0);
    EXPECT_EQ(module.words(), 2500u);
    EXPECT_EQ(BrekAliveCheck(&ctx), 0);
    uint8_t out[4] = {};
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_20, reinterpret_cast<intptr_t>(out)), 0);
    EXPECT_EQ(out[3], 4);
    {
        std::lock_guard<std::mutex> g(lock);  // the model runs on its own thread
        model.add_program(sim::req::End());
    }
    const uint8_t start[4] = {10, 0, 0, 0};
    ASSERT_EQ(BrekWrite(0, start, 4), 0);
    uint8_t end[4] = {};
    IdleWait w{};
    bool read = false;
    for (int i = 0; i < 1000000 && !read; ++i) {
        read = BrekRead(0, end, 4) == 0;
        if (!read) wait_idle(&w);
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(end[0], 10);
}

// Many small downloads with the module on its own thread, host and module on the same mapped
// memory: every cell of the transfer block is one word to both, so no download ever sees an
// index half written.
TEST_F(ModuleBench, ManyDownloadsBesideTheModuleThread) {
    own_thread = true;
    std::mt19937 rng(35);
    for (int i = 0; i < 150; ++i) {
        size_t bytes = 64 + rng() % 2400;  // up to 1232 words: the indices cross the ring's end
        ASSERT_EQ(Boot(bytes, static_cast<uint8_t>(i)), 0) << "download " << i << " of " << bytes << " bytes";
        ModuleDownload got = module.download();
        ASSERT_TRUE(got.refused.empty()) << got.refused.front();
        ASSERT_EQ(got.segments, SentWords()) << "download " << i;
    }
    EXPECT_EQ(module.boots(), 150u);
}

// A word cell of the mapped DPR is written and read in one access: a reader beside a writer
// that flips every byte of the cell never sees half of one value and half of the other.
TEST(DprCells, WordCellsAreNeverSeenHalfWritten) {
    std::vector<uint8_t> memory(8192, 0);
    BrekModuleContext host{}, peer{};
    host.dpr = peer.dpr = memory.data();
    struct Cell {
        uint16_t at;
        uint32_t a, b;
        bool wide;
    };
    for (Cell c : {Cell{0x100E, 0x00FF, 0x0100, false}, Cell{0x1010, 0x0000FFFFu, 0xFFFF0000u, true}}) {
        SCOPED_TRACE(c.at);
        auto put = [&](BrekModuleContext* m, uint32_t v) {
            if (c.wide) DprPut32(m, c.at, v);
            else DprPut16(m, c.at, static_cast<uint16_t>(v));
        };
        auto get = [&](BrekModuleContext* m) -> uint32_t { return c.wide ? DprGet32(m, c.at) : DprGet16(m, c.at); };
        put(&host, c.a);
        std::atomic<bool> done{false};
        std::atomic<int> changes{0}, torn{0};
        // The host reads beside the peer's writes, then the peer reads beside the host's.
        for (int round = 0; round < 2; ++round) {
            BrekModuleContext* writer = round == 0 ? &peer : &host;
            BrekModuleContext* reader = round == 0 ? &host : &peer;
            done = false;
            changes = 0;
            std::thread t([&] {
                uint32_t last = get(reader);
                while (!done.load()) {
                    uint32_t v = get(reader);
                    if (v != c.a && v != c.b) torn++;
                    if (v != last) changes++, last = v;
                }
            });
            // Enough flips that a half-written value would be seen, within a bound of effort.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            auto more = [&](int i) { return (i & 0xFFFF) != 0 || std::chrono::steady_clock::now() < until; };
            for (int i = 0; changes.load() < 300000 && more(i); ++i) put(writer, (i & 1) != 0 ? c.b : c.a);
            done = true;
            t.join();
        }
        EXPECT_EQ(torn.load(), 0);
    }
}

// A module thread that stands still for longer than the alive check's second is waited for:
// the time-outs count the module's steps, not the host's scheduling.
TEST_F(ModuleBench, AModuleThreadScheduledLateIsNoTimeOut) {
    own_thread = true;
    ASSERT_EQ(Boot(), 0);
    // Armed after Boot so that the stall falls into the alive check and not the download. It is
    // armed again below for the mailbox, with 1000 ms against that limit of 800.
    module.stall_once_ms = 1500;
    uint64_t before = clock_ms64();
    EXPECT_EQ(BrekAliveCheck(&ctx), 0);
    EXPECT_LT(clock_ms64() - before, 1000u) << "virtual time ran ahead of the module";
    uint8_t out[4] = {};
    module.stall_once_ms = 1000;
    EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_20, reinterpret_cast<intptr_t>(out)), 0) << "mailbox limit 800 ms";
    EXPECT_EQ(out[3], 4);
}

}  // namespace

namespace {

using brek_test::DprAccess;
using brek_test::LoggedBench;
using Steps = std::vector<std::pair<char, uint16_t>>;

constexpr uint16_t kBlock = 0x1000;  // where the module's boot loader puts its transfer block
constexpr uint16_t kSendData = 0x404, kSendWrite = 0x400, kReceiveData = 0x004, kReceiveRead = 0x002;
constexpr uint16_t kBlockData = 0x804, kBlockRead = 0x802, kCommand = 0xC65, kMailbox = 0xC66;

// What the module is told is published only after it is there: ring data before the ring's
// index, mailbox data before the command, answers read only after the command is done.
TEST_F(LoggedBench, TheHostWritesWhatItPublishesFirst) {
    ASSERT_EQ(Boot(), 0);
    uint8_t record[4] = {0x00, 0, 7, 9}, block[8] = {}, out[16] = {};
    uint32_t reply = 0;
    auto ioctl = [](int code, intptr_t a0 = 0, intptr_t a1 = 0) { return BrekCIoctl(0, code, a0, a1); };
    auto p = [](void* x) { return reinterpret_cast<intptr_t>(x); };
    struct Row {
        const char* name;
        std::function<int()> act;
        Steps steps;
    };
    const Row rows[] = {
        {"send ring", [&] { return BrekWrite(0, out, 5); }, {{'W', kSendData}, {'W', kSendWrite}}},
        {"receive ring",
         [&] {
             dpr[0] = 2;  // the module has put two units there
             return BrekRead(0, out, 8);
         },
         {{'R', kReceiveData}, {'W', kReceiveRead}}},
        {"block ring",
         [&] {
             dpr[0x800] = 2;
             return ioctl(SI_IOCTL_19, p(block), 8) == 1 ? 0 : 1;
         },
         {{'R', kBlockData}, {'W', kBlockRead}}},
        {"code 28", [&] { return ioctl(SI_IOCTL_28, 0x1234); }, {{'W', kMailbox}, {'W', kCommand}}},
        {"code 39", [&] { return ioctl(SI_IOCTL_39, 0x1234); }, {{'W', kMailbox}, {'W', kCommand}}},
        {"code 40", [&] { return ioctl(SI_IOCTL_40, 0x1234); }, {{'W', kMailbox}, {'W', kCommand}}},
        {"code 29", [&] { return ioctl(SI_IOCTL_29, 0x1234, 0x56); }, {{'W', kMailbox + 2}, {'W', kCommand}}},
        {"code 35", [&] { return ioctl(SI_IOCTL_35, 0x01020304); }, {{'W', kMailbox + 3}, {'W', kCommand}}},
        {"code 27", [&] { return ioctl(SLAVE_SET_MUX, p(record), p(&reply)); },
         {{'W', kMailbox + 3}, {'W', kCommand}, {'R', kMailbox}}},
        {"code 33", [&] { return ioctl(SI_IOCTL_33, p(out)); },
         {{'W', kCommand}, {'W', kMailbox}, {'W', kCommand}, {'W', kMailbox}, {'W', kCommand}}},
        {"code 17", [&] { return ioctl(SI_IOCTL_17, p(out)); }, {{'W', kCommand}, {'R', kCommand}, {'R', kMailbox}}},
        {"code 20", [&] { return ioctl(SI_IOCTL_20, p(out)); }, {{'W', kCommand}, {'R', kCommand}, {'R', kMailbox}}},
        {"code 32", [&] { return ioctl(SI_IOCTL_32, p(out)); },
         {{'W', kCommand}, {'W', kCommand}, {'R', kCommand}, {'R', kMailbox}}},
    };
    for (const Row& r : rows) {
        log.clear();
        ASSERT_EQ(r.act(), 0) << r.name;
        EXPECT_TRUE(InOrder(r.steps)) << r.name;
        EXPECT_TRUE(FirstBefore(r.steps[0], r.steps[1])) << r.name;
    }
}

// The end of the download: ~sum, then one step of the write index, then (the sum answered) the
// index back where it was. Every cell of the block goes as one access of its width.
TEST_F(LoggedBench, DownloadEndsWithTheSumThenTheIndexStep) {
    ASSERT_EQ(Boot(2 * 1030), 0);  // 1030 words: the write index wraps to 6
    const uint16_t sum_at = kBlock + 10, write_at = kBlock + 14;
    EXPECT_TRUE(InOrder({{'W', kBlock}, {'W', kBlock + 2}, {'W', kBlock + 6}, {'W', kBlock + 20}, {'W', write_at}}));
    // The last writes of the block: ~sum, the index stepped to 7, back to 6.
    std::vector<const DprAccess*> tail;
    for (const DprAccess& a : log)
        if (a.op == 'W' && (a.covers(sum_at) || a.covers(write_at))) tail.push_back(&a);
    ASSERT_GE(tail.size(), 3u);
    const DprAccess& sum = *tail[tail.size() - 3];
    const DprAccess& step = *tail[tail.size() - 2];
    const DprAccess& back = *tail[tail.size() - 1];
    uint32_t words_sum = 0;
    for (const ModuleDownload::Segment& seg : SentWords())
        for (uint16_t w : seg.words) words_sum += w;
    EXPECT_EQ(sum.offset, sum_at);
    EXPECT_EQ(sum.bytes, (std::vector<uint8_t>{static_cast<uint8_t>(~words_sum), static_cast<uint8_t>(~words_sum >> 8),
                                               static_cast<uint8_t>(~words_sum >> 16),
                                               static_cast<uint8_t>(~words_sum >> 24)}));
    EXPECT_EQ(step.offset, write_at);
    EXPECT_EQ(step.bytes, (std::vector<uint8_t>{7, 0}));
    EXPECT_EQ(back.offset, write_at);
    EXPECT_EQ(back.bytes, (std::vector<uint8_t>{6, 0}));
    EXPECT_TRUE(module.download().refused.empty());
    for (const DprAccess& a : log) {
        if (a.offset < kBlock || a.offset >= kBlock + 20 + 2048) continue;
        uint16_t at = a.offset - kBlock;
        uint16_t width = at == 2 || at == 6 || at == 10 ? 4 : 2;
        EXPECT_EQ(a.count, width) << a.op << " at X + " << at;
    }
}

// Code 11 reads the latch until five reads in a row agree, at most ten reads after the first.
TEST_F(LoggedBench, StatusLatchIsReadUntilFiveReadsAgree) {
    struct Case {
        std::vector<uint8_t> reads;
        int result;
        size_t left;  // reads not made
    };
    const Case cases[] = {
        {{1, 2, 2, 2, 2, 2, 2, 9}, 2, 1},
        {{4, 4, 4, 4, 4, 4, 9}, 4, 1},
        {{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 3, 9}, 3, 1},  // keeps changing: the eleventh read
    };
    for (const Case& c : cases) {
        latch_reads = c.reads;
        EXPECT_EQ(BrekCIoctl(0, SI_IOCTL_11), c.result);
        EXPECT_EQ(latch_reads.size(), c.left);
    }
}

// Collects what the hook receives. It is global because the hook is a plain function pointer and
// cannot carry state.
std::string g_cable_text;
// Appends the format string as it is and ignores further arguments, so the expected texts match
// pieces that are passed as the format itself.
int cable_hook(const char* format, ...) {
    g_cable_text += format;
    return 0;
}

TEST(CableType, NamesTheCableAndItsAdapter) {
    const std::pair<uint16_t, const char*> cases[] = {
        {0x0F, "Cable type: BrekB1, BrekE1 (OBDII)\n"}, {0x03, "Cable type: \n"},
        {0x00, "Cable type: BrekB4\n"},                 {0x11, "Cable type: BrekB2, BrekE2 (38-pole)\n"},
        {0x1A, "Cable type: BrekB5\n"},                 {0x05, "Cable type: BrekB3\n"},
    };
    // The hook table is shared by the whole program, so the old hook is kept and put back. The
    // checks in between are EXPECTs, which let the test run on to the restoring lines even after a
    // mismatch.
    SIBootMessageFn saved = g_si_output.boot_message;
    g_si_output.boot_message = cable_hook;
    for (const auto& [flags, text] : cases) {
        // The hook appends, so the text of the previous case has to go first.
        g_cable_text.clear();
        g_brek_cable_flags = flags;
        BrekCableType();
        EXPECT_EQ(g_cable_text, text) << flags;
    }
    g_si_output.boot_message = nullptr;
    BrekCableType();  // no hook: nothing printed, no crash
    g_si_output.boot_message = saved;
    g_brek_cable_flags = 0;
}

}  // namespace
