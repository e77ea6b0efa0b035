// The older tester interface as the library loads it (this process calls nothing before).
#include <gtest/gtest.h>

#include "core/legacy_tester.h"

namespace {

TEST(LegacyAtLoad, NoSlotIsConnectedAndSlotsCountFromOne) {
    // A zero last-connected slot would let the first dialog on slot 0 skip its line switch and
    // connection; a zero counter would store the first telegram in slot 0, which means "none".
    EXPECT_EQ(g_ks.last_slot, -1);
    EXPECT_EQ(g_ks.at_counter, 1u);
    EXPECT_EQ(g_ks.er_counter, 1u);
    EXPECT_EQ(g_ks.switched_line, kKsNoLine);
    EXPECT_EQ(ks_tel_hold_get(), nullptr);
    EXPECT_EQ(ks_com_dialog(0, 0, 0, 0, nullptr, 0, 0), KS_ERR_NOT_RUNNING) << "no dialog to continue";
    EXPECT_EQ(ks_com_start_aufrecht(0, 0, 0, 0), KS_ERR_NOT_RUNNING);
}

TEST(LegacyAtLoad, EcuTokensNeedACdb) {
    uint16_t token = 7;
    EXPECT_EQ(cm_sg_token("EMU", &token), -3);
}

}  // namespace
