#include <cstring>

#include "core/cdb_lookup.h"
#include "tests/signals/signal_e2e_fixture.h"

namespace {

using e2e::Bytes;
using e2e::EndToEnd;
using e2e::ErrorLog;

TEST_F(EndToEnd, SignalByNameAndByTokenReturnsItsAnswer) {
    Init();
    Answer({0x11, 0x22, 0x33, 0x44, 0x55});
    uint8_t buf[16] = {};
    uint16_t len = sizeof buf;
    ASSERT_EQ(Signal("MOTOR", "RPM", buf, &len), 0);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_TRUE(ErrorLog::codes.empty());

    uint16_t ecu = 0, sig = 0;
    ASSERT_EQ(CdbSignalToken("MOTOR", "TEMP", &ecu, &sig), 0);
    Answer({0x66, 0x77});
    uint32_t ecu_word = ecu, sig_word = sig;
    len = sizeof buf;
    EXPECT_EQ(Finish(SISignal(0, 3, &ecu_word, &sig_word, buf, &len, nullptr, 0)), 0);
    EXPECT_EQ(Bytes(buf, buf + len), (Bytes{0x66, 0x77}));
}

}  // namespace
