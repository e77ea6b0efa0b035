/*
 * Drives the physical memory mapper against simulated boards, with console output captured where a
 * warning is expected. A test constructs a PhysMapperSim when the driver should be present and
 * leaves it out when the open should fail. The mapper keeps its device handle between calls, so
 * the fixture's teardown has to close it before the next test starts.
 */
#include <gtest/gtest.h>

#include "sim/palvo/palvo_board_sim.h"
#include "thunklib/phys_mapper.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class PhysMapper : public ::testing::Test {
protected:
    void TearDown() override {
        intptr_t none = 0;
        UnmapPhysMemory(&none);  // closes the device for the next test
    }
};

TEST_F(PhysMapper, MissingDriverWarnsAtEveryAttempt) {
    intptr_t address = 7;
    CaptureStdout();
    // No PhysMapperSim exists here, so the open itself fails with -1. A board that cannot be
    // mapped gives -2 instead.
    EXPECT_EQ(MapPhysMemory(&address, 0xD0000, 2046), -1);
    EXPECT_EQ(MapPhysMemory(&address, 0xD0000, 2046), -1);
    EXPECT_EQ(GetCapturedStdout(), "Warning: cannot open QornMM driver.\nWarning: cannot open QornMM driver.\n");
    // A failed call must leave the caller's value alone, so the 7 survives both attempts.
    EXPECT_EQ(address, 7);
}

TEST_F(PhysMapper, MapsThroughOneHandleAndUnmapReleases) {
    PalvoBoardSim a(0xD0000), b(0xC8000);
    PhysMapperSim mapper;
    mapper.add(&a);
    mapper.add(&b);
    intptr_t wa = 0, wb = 0;
    // The device is opened exclusively: a second open for the second map would be refused.
    ASSERT_EQ(MapPhysMemory(&wa, 0xD0000, 2046), 0);
    ASSERT_EQ(MapPhysMemory(&wb, 0xC8000, 2046), 0);
    EXPECT_EQ(wa, reinterpret_cast<intptr_t>(a.bytes()));
    EXPECT_EQ(wb, reinterpret_cast<intptr_t>(b.bytes()));
    EXPECT_EQ(mapper.maps, 2);
    // This one unmap also closes the device, although the second board's address is still held in
    // wb.
    EXPECT_EQ(UnmapPhysMemory(&wa), 0);
    EXPECT_EQ(wa, 0);
    EXPECT_EQ(mapper.unmaps, 1);
    // The device was closed; a later map opens it again.
    intptr_t again = 0;
    EXPECT_EQ(MapPhysMemory(&again, 0xD0000, 2046), 0);
    EXPECT_NE(again, 0);
}

TEST_F(PhysMapper, RefusedMappingWarnsWithTheAddress) {
    PalvoBoardSim a(0xD0000);
    PhysMapperSim mapper;
    mapper.add(&a);
    intptr_t address = 0;
    CaptureStdout();
    EXPECT_EQ(MapPhysMemory(&address, 0xE0000, 2046), -2);  // no board there
    mapper.refuse_map = true;
    EXPECT_EQ(MapPhysMemory(&address, 0xD0000, 2046), -2);
    EXPECT_EQ(GetCapturedStdout(),
              "Warning: QornMM cannot map memory at e0000\nWarning: QornMM cannot map memory at d0000\n");
    EXPECT_EQ(address, 0);
}

TEST_F(PhysMapper, TableUnmapReleasesEveryEntry) {
    PalvoBoardSim a(0xD0000), b(0xC8000);
    PhysMapperSim mapper;
    mapper.add(&a);
    mapper.add(&b);
    intptr_t table[4] = {};
    ASSERT_EQ(MapPhysMemory(&table[0], 0xD0000, 2046), 0);
    ASSERT_EQ(MapPhysMemory(&table[2], 0xC8000, 2046), 0);
    UnmapPhysMemoryTable(table, 4);
    // Entries 1 and 3 are still zero and cause no unmap, so four entries give two unmaps.
    EXPECT_EQ(mapper.unmaps, 2);
    for (intptr_t t : table) EXPECT_EQ(t, 0);
    EXPECT_EQ(MapPhysMemory(&table[1], 0xD0000, 2046), 0);
}

}  // namespace
