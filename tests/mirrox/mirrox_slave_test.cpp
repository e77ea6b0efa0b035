// The older build's slave keywords, driver binding, host values, reboot rule and link counters,
// with its code linked in and stand-in driver libraries beside the test.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/error_text.h"
#include "core/library_init.h"
#include "core/slave_system.h"
#include "platform/dynlib.h"
#include "qorn/qorn.h"
#include "tests/mirrox/mirrox_fixture.h"
#include "tests/slave/fake_forward.h"
#include "tests/slave/slave_fixture.h"
#include "tests/support/trace_capture.h"
#include "thunklib/mirrox_profile.h"
#include "thunklib/palvo_driver.h"

namespace {

using namespace slavetest;

const Fake kBrekD{"QORNBrekD.DLL"};
const Fake kVci{"QORNVCI.DLL"};


// Puts a descriptor into the slave table: its slave index.
int store(slave_io* d) {
    EXPECT_EQ(SISlaveTableMakeRoom(), 0);
    return SISlaveTableAppend(d);
}

TEST(MirroxSlave, KeywordsBindTheirDriversAsThisBuildDoes) {
    struct Row {
        const char* slave;
        uint32_t type;
        uint32_t port;
        uint16_t unit;
        bool reboot;  // a reboot operation is bound
    };
    const Row rows[] = {
        {"VCI 10.1.2.3:5001", 'V', 5001, 4000, false},
        {"VCI", 'V', 0, 4000, false},
        {"Ventrosil RAM", 'V', 4000, 1, false},
        {"BrekW", 'V', 4000, 0, false},
        {"BREKD 2", 'D', 0xB502, 0, true},
        {"SIO3 RAM", 'S', 0x5503, 1, false},
        {"PV D000 kl15-", 0, 0xD0000, 1, false},
        {"Palvo adr=0xD4000 mux", 0, 0xD4000, 2, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.slave);
        Descriptor d;
        ASSERT_EQ(determine(r.slave, d), 0);
        EXPECT_EQ(v(d.d->type), r.type);
        EXPECT_EQ(v(d.d->port), r.port);
        EXPECT_EQ(v(d.d->unit), r.unit);
        EXPECT_EQ(d.d->reboot != nullptr, r.reboot);
    }
    Descriptor pv;
    ASSERT_EQ(determine("PV D000", pv), 0);
    EXPECT_EQ(v(pv.d->boot), &PalvoChannelBoot);
    for (const char* absent : {"Corvex", "BrekV 1", "PV D000 what"}) {
        Descriptor d;
        EXPECT_EQ(determine(absent, d), SI_ERR_PARSE) << absent;
    }
    // No print hooks go to the BrekD driver.
    EXPECT_EQ(*kBrekD.var<int>("fake_set_dovel_calls"), 0);
}

// An empty slave string takes the CDB's first card: types 0 and 1 are Palvo boards, 2 and 3
// slaveless, any other gets no operations.
TEST(MirroxSlave, EmptySlaveStringTakesTheSlaveOfTheFirstCard) {
    struct Row {
        uint8_t card_type;
        SlaveBootFn boot;  // null: none
        bool slaveless;
    };
    const Row rows[] = {
        {0, PalvoChannelBoot, false}, {1, PalvoChannelBoot, false}, {2, nullptr, true},
        {3, nullptr, true},           {4, nullptr, false},
    };
    mirrox::TempDir tmp;
    for (const Row& r : rows) {
        SCOPED_TRACE(int{r.card_type});
        cdbw::Cdb c = mirrox::older_cdb();
        c.cards[0].type = r.card_type;
        c.cards[0].port = 0xD000;
        const std::string path = tmp.write("card" + std::to_string(r.card_type) + ".cdb", c);
        ASSERT_EQ(SILoadCdb(1, path.c_str()), 0);
        Descriptor d;
        ASSERT_EQ(determine("", d), 0);
        EXPECT_EQ(v(d.d->port), 0xD000u);
        EXPECT_EQ(SIIsSlaveless(d.d), r.slaveless);
        if (r.boot != nullptr) {
            EXPECT_EQ(v(d.d->boot), r.boot);
        } else if (!r.slaveless) {
            EXPECT_EQ(v(d.d->boot), nullptr);
        }
    }
}

// Each Ventrosil open loaded the network library once more, and terminate freed it once: it
// stayed in the process for good.
TEST(MirroxSlave, NetworkLibraryIsHeldOnceAndFreedFirst) {
    TraceCapture viewer;
    Descriptor a, b, c, d;
    ASSERT_EQ(determine("Ventrosil", a), 0);
    ASSERT_EQ(determine("Ventrosil RAM", b), 0);
    ASSERT_EQ(determine("BrekW", c), 0);
    ASSERT_EQ(determine("BREKD 1", d), 0);
    SIFreeSlaveDlls();
    EXPECT_FALSE(kVci.loaded());
    EXPECT_FALSE(kBrekD.loaded());
    std::vector<std::string> want = {"Free QORNVCI.DLL\n", "Free QORNBREKD.DLL\n"};
    EXPECT_EQ(viewer.drain(), want);
}

TEST(MirroxSlave, HostFlagAndValuesReachOnlyLaterDescriptors) {
    SISetSlaveDescriptorArgs('D', 1, 2, 3);
    SISetSlaveDescriptorArgs('V', 4, 5, 6);
    SISetSlaveDescriptorArgs('X', 7, 8, 9);  // no such set
    Descriptor brekd, vci, before;
    ASSERT_EQ(determine("BREKD 1", brekd), 0);
    ASSERT_EQ(determine("Ventrosil", vci), 0);
    ASSERT_EQ(determine("COM1", before), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host_value(brekd.d, i), i + 1);
        EXPECT_EQ(host_value(vci.d, i), i + 4);
    }
    EXPECT_EQ(v(brekd.d->host_flag), 0u);
    EXPECT_EQ(v(before.d->host_flag), 0u);
    SISetDescriptorFlag();
    Descriptor after;
    ASSERT_EQ(determine("COM1", after), 0);
    EXPECT_EQ(v(after.d->host_flag), 1u);
    EXPECT_EQ(v(before.d->host_flag), 0u);
}

TEST(MirroxReboot, OnlySlavesDescribedAsBrekDAreRebootedThroughTheirDriver) {
    Descriptor brekd, vci, sio;
    ASSERT_EQ(determine("BREKD 1", brekd), 0);
    ASSERT_EQ(determine("VCI", vci), 0);
    ASSERT_EQ(determine("SIO1", sio), 0);
    const int b = store(std::exchange(brekd.d, nullptr));
    const int n = store(std::exchange(vci.d, nullptr));
    const int s = store(std::exchange(sio.d, nullptr));
    // A BrekD-described slave whose reboot operation is missing is never called through null.
    slave_io* bare = SINewSlaveDescriptor();
    ASSERT_NE(bare, nullptr);
    bare->type = 'D';
    bare->port = 1;
    const int missing = store(bare);
    ASSERT_GE(missing, 0);

    EXPECT_EQ(std::string(SISlaveDescription(b)), "BrekD-OSTREL on COM1");
    EXPECT_EQ(std::string(SISlaveDescription(n)), "VCI-OSTREL");
    for (int i : {n, s, missing}) EXPECT_EQ(SIRebootBrekD(i), 0) << i;
    EXPECT_EQ(kBrekD.calls().find("SlaveDReboot"), std::string::npos);
    EXPECT_EQ(SIRebootBrekD(b), 0);
    EXPECT_NE(kBrekD.calls().find("SlaveDReboot(" + std::to_string(b) + ")"), std::string::npos) << kBrekD.calls();
}

// The driver's record of link counters holds 16 bytes; service 1286 fills 20.
uint8_t* g_record = nullptr;
int counters_ioctl(int, int code, ...) {
    if (code != SI_IOCTL_31) return SI_ERR_UNSUPPORTED;
    va_list args;
    va_start(args, code);
    auto** out = reinterpret_cast<uint8_t**>(va_arg(args, intptr_t));
    va_end(args);
    *out = g_record;
    return 0;
}
int refusing_ioctl(int, int, ...) { return SI_ERR_UNSUPPORTED; }

TEST(MirroxService, LinkCountersCopyNoMoreThanTheRecordHolds) {
    auto record = std::make_unique<uint8_t[]>(16);
    for (int i = 0; i < 16; ++i) record[i] = static_cast<uint8_t>(0x10 + i);
    g_record = record.get();
    slave_io* d = SINewSlaveDescriptor();
    ASSERT_NE(d, nullptr);
    d->ioctl = counters_ioctl;
    const int index = store(d);
    uint8_t buf[20];
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(SIService(index, 1, 1286, buf), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], 0x10 + i) << i;
    for (int i = 16; i < 20; ++i) EXPECT_EQ(buf[i], 0) << i;

    // A driver without the counters: its result, and the buffer as it was.
    slave_io* other = SINewSlaveDescriptor();
    ASSERT_NE(other, nullptr);
    other->ioctl = refusing_ioctl;
    const int refusing = store(other);
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(SIService(refusing, 1, 1286, buf), SI_ERR_UNSUPPORTED);
    for (uint8_t byte : buf) EXPECT_EQ(byte, 0xAA);
}

// The flash-cache name is the CDB's file name for every slave (no opener shortens it), and a
// name longer than its buffer is cut to what the buffer holds.
TEST(MirroxSlave, FlashCacheNameIsTheCdbFileNameWithinItsBuffer) {
    mirrox::TempDir tmp;
    const std::string short_name = "motorcdb_long_name.cdb";
    const std::string long_name = std::string(230, 'n') + ".cdb";
    for (const std::string& name : {short_name, long_name}) {
        const std::string path = tmp.write(name, mirrox::older_cdb());
        for (const char* slave : {"Ventrosil", "BrekT", "VCI", "BREKD 1"}) {
            SCOPED_TRACE(slave);
            uint32_t index = 0;
            SIInitialise(&index, 1, path.c_str(), slave);
            const std::string flash = g_si_slave_host.flash_name;
            EXPECT_EQ(flash, name.substr(0, kCdbNameChars));
        }
    }
}

size_t reboots_in(const std::string& calls) {
    size_t n = 0;
    for (size_t at = calls.find("Reboot("); at != std::string::npos; at = calls.find("Reboot(", at + 1)) ++n;
    return n;
}

int cable_refused(int, int code, va_list) { return code == SI_IOCTL_30 ? -5005 : 0; }
int reboot_ok(int) { return 0; }

// Service 18 with a cable that does not fit marks the channel for a reboot: the next request
// reboots a BrekD slave through its driver and only sets up a VCI channel again.
TEST(MirroxService, CableRefusalMarksTheChannelForARebootOnlyBrekDTakes) {
    struct Row {
        const char* slave;
        const Fake* driver;
        const char* reboot_call;  // null: none may be made
    };
    const Row rows[] = {
        {"BREKD 1", &kBrekD, "SlaveDReboot("},
        {"VCI", &kVci, nullptr},
    };
    mirrox::TempDir tmp;
    const std::string cdb = tmp.write("m.cdb", mirrox::older_cdb());
    FakeForward forward{nullptr, nullptr, nullptr, cable_refused, reboot_ok};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.slave);
        uint32_t index = 0;
        ASSERT_EQ(SIInitialise(&index, 1, cdb.c_str(), r.slave), 0);
        const int i = static_cast<int>(index);
        *r.driver->var<FakeForward*>("fake_forward") = &forward;
        EXPECT_EQ(SIService(i, 1, 18, intptr_t{7}), -5005);
        uint32_t value = 0;
        EXPECT_EQ(SIService(i, 1, 19, &value), 0);
        const std::string calls = r.driver->calls();
        if (r.reboot_call != nullptr) EXPECT_NE(calls.find(r.reboot_call), std::string::npos) << calls;
        else EXPECT_EQ(calls.find("Reboot"), std::string::npos) << calls;
        // Set up again: the next request reboots nothing.
        EXPECT_EQ(SIService(i, 1, 19, &value), 0);
        EXPECT_EQ(reboots_in(r.driver->calls()), reboots_in(calls));
        *r.driver->var<FakeForward*>("fake_forward") = nullptr;
        EXPECT_EQ(SIService(i, 1, 30), 0);
    }
}

}  // namespace
