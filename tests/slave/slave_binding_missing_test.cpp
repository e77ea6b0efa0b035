// Binding against driver libraries that lack exports, or are not there at all.
#include <gtest/gtest.h>

#include "core/error_text.h"
#include "core/slave_system.h"
#include "platform/dynlib.h"
#include "tests/support/trace_capture.h"

#include <string>

namespace {

const void* anchor() { return reinterpret_cast<const void*>(&anchor); }
bool loaded(const char* file) { return dynlib_find_loaded_beside(file, anchor()) != nullptr; }

struct Descriptor {
    slave_io* d = nullptr;
    ~Descriptor() { SIFreeSlaveDescriptor(d); }
};

TEST(SlaveBinding, MissingLibraryOrExportIs192AndTheLibraryIsReleased) {
    struct {
        const char* s;
        const char* file;
    } const cases[] = {
        {"BREKD1", "QORNBrekD.DLL"},  // no SlaveDReboot
        {"VCI", "QORNVCI.DLL"},       // no SlaveVCIIoctl
        {"Ventrosil RAM", "QORNVCI.DLL"},
        {"BrekT 1", "QORNVCI.DLL"},
        {"Corvex", "QornCorvex.DLL"},  // no library
        {"BrekV", "QornCorvex.DLL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        Descriptor d;
        EXPECT_EQ(DetermineSlaveSystem(c.s, &d.d), SI_ERR_DLL);
        EXPECT_EQ(d.d, nullptr);
        EXPECT_FALSE(loaded(c.file));
    }
}

TEST(SlaveBinding, AFailedBindingKeepsALibraryOtherSlavesStillCall) {
    Descriptor sio, brekd;
    ASSERT_EQ(DetermineSlaveSystem("SIO1", &sio.d), 0);  // needs no reboot export
    EXPECT_EQ(DetermineSlaveSystem("BREKD1", &brekd.d), SI_ERR_DLL);
    ASSERT_TRUE(loaded("QORNBrekD.DLL"));
    uint8_t buf[4] = {};
    EXPECT_EQ(sio.d->write(0, buf, 4), 0);  // still callable
    SIFreeSlaveDlls();
    EXPECT_FALSE(loaded("QORNBrekD.DLL"));
}

// -192 alone does not say which file was missing: a trace line names it.
TEST(SlaveBinding, AMissingLibraryOrExportIsNamedInTheTrace) {
    TraceCapture viewer;
    ASSERT_TRUE(viewer.bound());
    Descriptor corvex, brekd;
    EXPECT_EQ(DetermineSlaveSystem("Corvex", &corvex.d), SI_ERR_DLL);
    EXPECT_TRUE(viewer.wait_for("Cannot load QornCorvex.DLL: no QornCorvex.so in /"));
    EXPECT_EQ(DetermineSlaveSystem("BREKD1", &brekd.d), SI_ERR_DLL);
    EXPECT_TRUE(viewer.wait_for("Cannot find SlaveDReboot() in QORNBrekD.DLL\n"));
}

}  // namespace
