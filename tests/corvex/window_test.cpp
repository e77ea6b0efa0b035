// The card window's rules on a plain buffer standing in for the dual-ported RAM: the three
// byte rings, positions and announcements from the card bounded by the window, the loader's
// segment check, cable quantisation, and the controller paths without controller libraries
// (none lie beside this test program).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/corvex/corvex_proto.h"
#include "drivers/corvex/corvex_state.h"
#include "platform/seams_control.h"
#include "shared/firmware_container.h"

using namespace corvex_proto;

// The trailing arguments are variadic, so the calls below pass intptr_t values explicitly instead
// of plain int constants.
extern "C" int SlaveCorvexIoctl(int, int, ...);

namespace {

// Gives each test a zeroed window and a card that points at it, so the ring, loader and ioctl
// functions run on ordinary memory. With all positions 0 the rings start empty.
class CorvexWindow : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(mem, 0, sizeof mem);
        card = CorvexCard{kKindCard, 50, mem, nullptr};
    }
    void TearDown() override {
        // g_corvex and the clock outlive the test, while the card is a member of the fixture: a
        // pointer left behind would dangle in the next test.
        g_corvex.card = nullptr;
        seams_clock_virtual(false);
    }
    // Lays the firmware's structure over the same bytes the tests also fill as raw memory; the
    // alignment of mem makes the cast usable.
    FirmwareWindow* fw() { return reinterpret_cast<FirmwareWindow*>(mem); }

    alignas(8) uint8_t mem[8192];
    CorvexCard card{};
};

TEST_F(CorvexWindow, ReadTakesWholeUnitsAndHandsOutOnlyTheAskedBytes) {
    for (int i = 0; i < 8; ++i) fw()->to_host.data[i] = static_cast<uint8_t>(0x10 + i);
    // Positions count units of 4 bytes. A read of 5 needs two units, so with one there it returns
    // 1 and leaves the read position alone.
    fw()->to_host.write = 1;  // 4 bytes there: too few for a read of 5
    uint8_t out[8] = {};
    EXPECT_EQ(CorvexRingRead(&card, out, 5), 1);
    EXPECT_EQ(fw()->to_host.read, 0);
    fw()->to_host.write = 2;
    EXPECT_EQ(CorvexRingRead(&card, out, 5), 0);
    EXPECT_EQ(fw()->to_host.read, 2);
    // The sixth byte stays 0: 0x15 to 0x17 belong to the second unit and are consumed with it, but
    // are not handed out.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0}));
    // The ring is empty by now, read and write both being 2, yet a read of nothing still succeeds.
    EXPECT_EQ(CorvexRingRead(&card, out, 0), 0);
}

// The data area has 255 units, 1020 bytes. Equal positions mean empty, so one unit must stay free
// and 254 units, 1016 bytes, are the most a write can add. 1017 bytes round up to 255 units and
// are refused whole.
TEST_F(CorvexWindow, WriteLeavesOneUnitFreeAndWrapsAtTheEndOfTheDataArea) {
    std::vector<uint8_t> big(1017, 0xAB);
    EXPECT_EQ(CorvexRingWrite(&card, big.data(), 1017), 1);
    EXPECT_EQ(fw()->to_slave.write, 0);
    EXPECT_EQ(CorvexRingWrite(&card, big.data(), 1016), 0);
    EXPECT_EQ(fw()->to_slave.write, 254);

    std::memset(mem, 0, sizeof mem);
    fw()->to_slave.write = 250;  // byte 1000
    fw()->to_slave.read = 100;
    std::vector<uint8_t> data(37);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(CorvexRingWrite(&card, data.data(), data.size()), 0);
    // 37 bytes round up to 10 units, 40 bytes. From byte 1000 the first 20 reach the end at 1020
    // and the other 20 go to the start, so the write position becomes 20 / 4 = 5.
    EXPECT_EQ(fw()->to_slave.write, (1000 + 40 - 1020) / 4);
    EXPECT_EQ(fw()->to_slave.data[1000], 1);
    EXPECT_EQ(fw()->to_slave.data[1019], 20);
    EXPECT_EQ(fw()->to_slave.data[0], 21);
    EXPECT_EQ(fw()->to_slave.data[16], 37);
    EXPECT_EQ(fw()->to_slave.data[17], 0);  // padding
}

TEST_F(CorvexWindow, ReadAcrossTheEndAndTheThirdRing) {
    // From unit 254 to unit 1 across the end is two units: bytes 1016 to 1019, then bytes 0 to 3.
    fw()->third.read = 254;  // byte 1016
    fw()->third.write = 1;
    const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(fw()->third.data + 1016, bytes, 4);
    std::memcpy(fw()->third.data, bytes + 4, 4);
    uint8_t out[8] = {};
    EXPECT_TRUE(ThirdRingRead(&card, out, 8));
    EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
    EXPECT_EQ(fw()->third.read, 1);
    // The ring is empty again, so even one byte is refused. This function answers true for
    // success, whereas CorvexRingRead answers 0.
    EXPECT_FALSE(ThirdRingRead(&card, out, 1));
}

// A position byte from the card beyond the last unit would address bytes past the ring's
// data area: it is refused, and nothing moves.
TEST_F(CorvexWindow, PositionsBeyondTheRingAreRefused) {
    // The units run from 0 to 254, so 255 is the first position outside; read, skip and write must
    // each check it.
    fw()->to_host.write = 255;
    uint8_t out[4];
    EXPECT_EQ(CorvexRingRead(&card, out, 4), 1);
    CorvexRingSkip(&card, 4);
    EXPECT_EQ(fw()->to_host.read, 0);
    fw()->to_slave.read = 200;
    fw()->to_slave.write = 255;
    EXPECT_EQ(CorvexRingWrite(&card, out, 4), 1);
    EXPECT_EQ(fw()->to_slave.write, 255);
}

TEST_F(CorvexWindow, SkipDropsRoundedUnitsOnlyWhenThatManyAreThere) {
    fw()->to_host.write = 3;
    // 13 bytes round up to 4 units, but only 3 are there, so nothing is dropped; 5 bytes round up
    // to 2 units, which are.
    CorvexRingSkip(&card, 13);
    EXPECT_EQ(fw()->to_host.read, 0);
    CorvexRingSkip(&card, 5);
    EXPECT_EQ(fw()->to_host.read, 2);
}

// Announcements: the two words must complement each other, and the whole mailbox must lie
// in the window; anything else is waited for until the loader's time-out.
TEST_F(CorvexWindow, LoaderAnnouncementsOutsideTheWindowOrWithoutComplementTimeOut) {
    // On the virtual clock each yield moves time on by itself, so the time-outs pass without a
    // real wait.
    seams_clock_virtual(true, 0);
    seams_clock_yield_step(1);
    // The first case is good and the second lacks the complement. The last two have it but lie
    // outside: 8000 starts inside the window, yet a mailbox with a 1024-word ring is over 2048
    // bytes long and would run past 8192.
    struct Case {
        uint16_t m, n;
        int result;
    } cases[] = {{0x0100, static_cast<uint16_t>(~0x0100), 0},
                 {0x0100, 0x0100, -3},
                 {8000, static_cast<uint16_t>(~8000), -3},
                 {0xFFFE, 0x0001, -3}};
    for (const Case& c : cases) {
        std::memset(mem, 0, sizeof mem);
        std::memcpy(mem, &c.m, 2);
        std::memcpy(mem + 2, &c.n, 2);
        uint16_t m = 0;
        EXPECT_EQ(WaitLoaderMailbox(&card, &m), c.result) << c.m;
        if (c.result == 0) {
            EXPECT_EQ(m, c.m);
        }
    }
}

// A loader index beyond the 1024-word ring would send host writes outside the mailbox.
TEST_F(CorvexWindow, LoaderReadIndexBeyondTheRingEndsTheTransfer) {
    seams_clock_virtual(true, 0);
    seams_clock_yield_step(1);
    uint16_t m = 0x100, n = static_cast<uint16_t>(~0x100), bad = 5000;
    std::memcpy(mem, &m, 2);
    std::memcpy(mem + 2, &n, 2);
    // The mailbox starts at the announced offset 0x100, so the field lies at that offset plus its
    // own; 5000 is well beyond the 1024 words.
    std::memcpy(mem + m + offsetof(LoaderMailbox, read_index), &bad, 2);
    std::vector<uint8_t> seg = {0, 0, 2, 0, 4, 0, 1, 2, 3, 4, 0, 0};  // address 0x20000, 4 bytes
    // Segments are counted from 1: entry 0 is a placeholder, and the count passed on leaves it
    // out.
    const uint8_t* segments[] = {nullptr, seg.data()};
    EXPECT_EQ(LoaderTransfer(&card, segments, 1), -13);
}

TEST_F(CorvexWindow, SegmentsThatDoNotFitTheWindowAreNotLoaded) {
    mem[100] = 0x77;
    // {u32 address, u16 length, data...}
    std::vector<uint8_t> fits = {0x00, 0x10, 0, 0, 2, 0, 0xAA, 0xBB, 0, 0};
    std::vector<uint8_t> beyond = {0xF0, 0x1F, 0, 0, 16, 0};  // 8176 + 16 > 8188
    beyond.resize(6 + 16 + 2, 0x55);
    const uint8_t* segments[] = {nullptr, fits.data(), beyond.data()};
    EXPECT_EQ(DprLoadBlocks(&card, segments, 2), -90);
    EXPECT_EQ(mem[100], 0x77) << "nothing was zeroed or loaded";
    EXPECT_EQ(DprLoadBlocks(&card, segments, 1), 0);
    EXPECT_EQ(mem[100], 0);
    EXPECT_EQ(mem[0x1000], 0xAA);

    // The window offset is the low half of a segment's address; the fit check applies to it.
    std::vector<uint8_t> high = {0x00, 0x18, 0x01, 0x00, 2, 0, 0xCC, 0xDD, 0, 0};        // 0x00011800
    std::vector<uint8_t> high_beyond = {0xF0, 0x1F, 0x03, 0x00, 16, 0};                 // 0x00031FF0
    high_beyond.resize(6 + 16 + 2, 0x55);
    const uint8_t* at_low_half[] = {nullptr, high.data()};
    EXPECT_EQ(DprLoadBlocks(&card, at_low_half, 1), 0);
    EXPECT_EQ(mem[0x1800], 0xCC);
    EXPECT_EQ(mem[0x1801], 0xDD);
    const uint8_t* overruns[] = {nullptr, high.data(), high_beyond.data()};
    EXPECT_EQ(DprLoadBlocks(&card, overruns, 2), -90);
}

TEST(CorvexCable, QuantisationAndCableTypes) {
    struct Q {
        uint32_t v;
        int level;
    } q[] = {{0, 0}, {500, 0}, {501, 1}, {1500, 1}, {2500, 2}, {3500, 3}, {3501, 4}, {65535, 4}};
    // The upper bounds 500, 1500, 2500 and 3500 belong to the lower level, as 500 giving 0 and 501
    // giving 1 show; values above 3500 stay at 4.
    for (const Q& c : q) EXPECT_EQ(QuantizeCableVoltage(c.v), c.level) << c.v;
    struct T {
        int a, b, type;
    } t[] = {{1, 1, 81}, {2, 1, 82}, {2, 2, 16}, {2, 3, 6}, {3, 3, 5}, {1, 2, 7}, {0, 4, 0},
             {3, 4, 3}, {4, 4, 4}, {0, 0, 7}, {4, 3, 7}};
    // The order of the two levels matters: 3 and 4 give type 3, while 4 and 3 give 7, as do 1 and
    // 2 or 0 and 0.
    for (const T& c : t) EXPECT_EQ(CableTypeOfLevels(c.a, c.b), c.type) << c.a << " " << c.b;
}

TEST_F(CorvexWindow, LineIndicesOutsideZeroToNineTouchNothing) {
    // The ioctl finds the window through this global, not through an argument.
    g_corvex.card = &card;
    EXPECT_EQ(SlaveCorvexIoctl(0, SI_IOCTL_1, intptr_t{3}, intptr_t{0x5A}), 0);
    EXPECT_EQ(fw()->line[3], 0x5A);
    EXPECT_EQ(SlaveCorvexIoctl(0, SI_IOCTL_2, intptr_t{3}), 0x5A);
    std::vector<uint8_t> before(mem, mem + sizeof mem);
    for (intptr_t n : {intptr_t{10}, intptr_t{-1}, intptr_t{-3072}, intptr_t{1} << 40}) {
        EXPECT_EQ(SlaveCorvexIoctl(0, SI_IOCTL_1, n, intptr_t{0x99}), 0);
        EXPECT_EQ(SlaveCorvexIoctl(0, SI_IOCTL_2, n), 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(mem, mem + sizeof mem), before);
}

TEST_F(CorvexWindow, ControllersWithoutTheirLibraries) {
    // Both states must be pending before the thread starts; set afterwards, they could overwrite
    // the result that WaitPicDll waits for.
    g_corvex.security_status = kPicPending;
    g_corvex.power_status = kPicPending;
    ASSERT_TRUE(CorvexStartDllThread());
    EXPECT_EQ(WaitPicDll(&g_corvex.security_status), -790);
    EXPECT_EQ(WaitPicDll(&g_corvex.power_status), -791);
    CorvexStopDllThread();
    uint32_t v = 0x1234;
    EXPECT_EQ(ReadAnalogValue(&v, 1), -791);
    // A failed read leaves the caller's value as it was.
    EXPECT_EQ(v, 0x1234u);
    // The cable type has a code of its own for this failure, not the -791 of the analogue read.
    EXPECT_EQ(CorvexCableType(&card), -792);
}

}  // namespace
