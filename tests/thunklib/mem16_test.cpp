/*
 * Checks the 16-bit memory blocks through their 16:16 addresses, which carry the selector in the
 * upper half and the offset in the lower. Tests allocate through the fixture's alloc, which notes
 * each handle so that TearDown can free it, and convert addresses with mem16_to_flat to see which
 * ones are accepted.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/mem16.h"

namespace {

class Mem16 : public ::testing::Test {
protected:
    void TearDown() override {
        for (uint16_t h : handles_) mem16_free(h);
        mem16_set_subsystem_absent(false);
    }
    uint32_t alloc(uint32_t size, uint32_t flags = kMem16ZeroInit) {
        uint16_t h = 0;
        uint32_t far = mem16_alloc_lock(flags, size, &h);
        if (far != 0) handles_.push_back(h);
        return far;
    }
    std::vector<uint16_t> handles_;
};

TEST_F(Mem16, BlockIsZeroFilledAndReachableThroughItsSelector) {
    uint32_t far = alloc(201);
    ASSERT_NE(far, 0u);
    EXPECT_EQ(far & 0xFFFF, 0u);
    auto* p = static_cast<uint8_t*>(mem16_to_flat(far, 201, true));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 201; ++i) ASSERT_EQ(p[i], 0) << i;
    p[200] = 0x5A;
    // Another offset of the same selector reaches the same bytes.
    auto* q = static_cast<uint8_t*>(mem16_to_flat(far + 200, 1, true));
    ASSERT_EQ(q, p + 200);
    EXPECT_EQ(*q, 0x5A);
}

// Offset and length together must stay within the block: 99 + 1 reaches the limit of 100 and
// converts, 100 + 1 does not. Length 0 at offset 99 is accepted. The last two rows change the
// selector itself, and neither may convert.
TEST_F(Mem16, ConversionChecksTheLimit) {
    uint32_t far = alloc(100);
    ASSERT_NE(far, 0u);
    uint32_t sel = far & 0xFFFF0000u;
    struct Case {
        uint32_t far;
        uint32_t length;
        bool protected_mode;
        bool ok;
    } cases[] = {
        {sel, 100, true, true},        {sel, 101, true, false},      {sel + 99, 1, true, true},
        {sel + 100, 1, true, false},   {sel + 99, 0, true, true},    {sel + 0xFFFF, 0xFFFFFFFFu, true, false},
        {sel, 1, false, false},        {0, 1, true, false},          {sel + (8u << 16), 1, true, false},
        {(sel & ~0x00070000u), 1, true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mem16_to_flat(c.far, c.length, c.protected_mode) != nullptr, c.ok)
            << std::hex << c.far << " " << c.length;
}

TEST_F(Mem16, FailsWithoutTheSubsystemAndOnBadSizes) {
    mem16_set_subsystem_absent(true);
    // Starts at 1 so that the check below proves a failed allocation writes 0.
    uint16_t h = 1;
    EXPECT_EQ(mem16_alloc_lock(kMem16ZeroInit, 16, &h), 0u);
    EXPECT_EQ(h, 0);
    mem16_set_subsystem_absent(false);
    EXPECT_EQ(alloc(0), 0u);
    EXPECT_EQ(alloc(kMem16MaxBlock + 1), 0u);
    EXPECT_NE(alloc(kMem16MaxBlock), 0u);
}

TEST_F(Mem16, FreedSelectorNoLongerConvertsAndTableRunsFull) {
    // Allocated without the fixture, because this handle is freed here and TearDown must not free
    // it again.
    uint16_t h = 0;
    uint32_t far = mem16_alloc_lock(0, 8, &h);
    ASSERT_NE(far, 0u);
    EXPECT_TRUE(mem16_free(h));
    EXPECT_FALSE(mem16_free(h));
    EXPECT_EQ(mem16_to_flat(far, 1, true), nullptr);
    int made = 0;
    while (alloc(4) != 0) ++made;
    EXPECT_GT(made, 0);
    EXPECT_LT(made, 1000);
    // One freed entry is found again.
    ASSERT_TRUE(mem16_free(handles_.back()));
    // Without this, TearDown would free the same handle a second time.
    handles_.pop_back();
    EXPECT_NE(alloc(4), 0u);
}

}  // namespace
