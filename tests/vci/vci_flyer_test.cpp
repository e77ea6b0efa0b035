// The progress window: the library beside the driver is loaded on first use, shows the
// firmware transfers and is unloaded at close.
#include "tests/vci/vci_fixture.h"

#include "platform/dynlib.h"

using namespace vcitest;

namespace {

using CallsFn = const char* (*)();

// Copies the library's call log into a string, so the text outlives the unload at close; a failed
// lookup gives a marker text that shows up in the assertion message.
std::string calls() {
    DynLib lib = dynlib_find_loaded_beside("Flyer.DLL", reinterpret_cast<const void*>(&FlyerShow));
    if (lib == nullptr) return "<not loaded>";
    auto fn = reinterpret_cast<CallsFn>(dynlib_symbol(lib, "FlyerStandInCalls"));
    return fn != nullptr ? fn() : "<no log>";
}

TEST_F(VciSession, FlyerShowsFlashProgressAndIsUnloadedAtClose) {
    ASSERT_EQ(logon(), 0);
    VciActivateTransfer(slave);
    ASSERT_EQ(SIVCIProgramFlash("VCI_CS_OPERATING_CODE", container.c_str(), slave, "OstrelGo"), 0);
    ASSERT_TRUE(FlyerLoaded());
    std::string c = calls();
    // Searching back from position 0 can match only at the very start, so no call may be logged
    // before this open.
    EXPECT_EQ(c.rfind("open:VCI Firmware Update|VCI_CS_OPERATING_CODE firmware is being loaded ...;", 0), 0u) << c;
    EXPECT_NE(c.find("progress:41:39;progress:41:79;progress:41:100;close:41;"), std::string::npos) << c;
    FlyerShow("T", "first");
    FlyerShow("T", "second");
    // Window 41 is closed by now, so the first call opens 42 and the second resets that same
    // window instead of opening another.
    EXPECT_NE(calls().find("open:T|first;reset:42:T|second;"), std::string::npos) << calls();
    SIVCIClose(&slave);
    EXPECT_FALSE(FlyerLoaded());
    std::string text = log();
    EXPECT_NE(text.find("Flyer terminate\n"), std::string::npos);
    EXPECT_NE(text.find("Free Flyer lib\n.. OK\n"), std::string::npos);
}

}  // namespace
