#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/mem16.h"
#include "thunklib/far_text.h"

namespace {

class FarText : public ::testing::Test {
protected:
    void TearDown() override {
        if (SIFarTextBlock.far != 0) mem16_free(SIFarTextBlock.handle);
        SIFarTextBlock = {};
        mem16_set_subsystem_absent(false);
    }
    // What the 16-bit side reads at a 16:16 address: the whole block.
    static std::string read_far(uint32_t far, size_t* zeros_after = nullptr) {
        auto* p = static_cast<const char*>(mem16_to_flat(far, kFarTextBlockSize, true));
        if (p == nullptr) return "<unmapped>";
        std::string s(p);
        if (zeros_after != nullptr) {
            *zeros_after = 0;
            for (size_t i = s.size(); i < kFarTextBlockSize && p[i] == '\0'; ++i) ++*zeros_after;
        }
        return s;
    }
};

TEST_F(FarText, TextsReadBackThroughTheSameFarPointer) {
    uint32_t first = SIMakeFarText("V3.06, 13.09.04");
    ASSERT_NE(first, 0u);
    EXPECT_EQ(read_far(first), "V3.06, 13.09.04");
    uint32_t second = SIMakeFarText("09600");
    EXPECT_EQ(second, first);
    size_t zeros = 0;
    // The shorter text leaves nothing of the longer one behind it.
    EXPECT_EQ(read_far(second, &zeros), "09600");
    EXPECT_EQ(zeros, kFarTextBlockSize - 5);
    EXPECT_EQ(read_far(SIMakeFarText("")), "");
    EXPECT_EQ(read_far(SIMakeFarText(nullptr)), "");
}

TEST_F(FarText, LongTextIsCutAtTwoHundredAndTerminated) {
    std::string text(250, 'x');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    uint32_t far = SIMakeFarText(text.c_str());
    ASSERT_NE(far, 0u);
    EXPECT_EQ(read_far(far), text.substr(0, 200));
    EXPECT_EQ(read_far(SIMakeFarText(text.substr(0, 200).c_str())), text.substr(0, 200));
}

TEST_F(FarText, NoSubsystemGivesZeroAndTheNextCallTriesAgain) {
    mem16_set_subsystem_absent(true);
    EXPECT_EQ(SIMakeFarText("abc"), 0u);
    EXPECT_EQ(SIMakeFarText("abc"), 0u);
    mem16_set_subsystem_absent(false);
    uint32_t far = SIMakeFarText("abc");
    ASSERT_NE(far, 0u);
    EXPECT_EQ(read_far(far), "abc");
    // Once made, the block stays even when the subsystem would refuse a new one.
    mem16_set_subsystem_absent(true);
    EXPECT_EQ(SIMakeFarText("def"), far);
    EXPECT_EQ(read_far(far), "def");
}

TEST_F(FarText, BlockWithoutFlatAddressHandsOutNoPointer) {
    ASSERT_NE(SIMakeFarText("first"), 0u);
    // The selector goes away behind the block's back: no copy, no stale pointer.
    mem16_free(SIFarTextBlock.handle);
    SIFarTextBlock.flat = nullptr;
    EXPECT_EQ(SIMakeFarText("second"), 0u);
    SIFarTextBlock = {};
}

}  // namespace
