// Slave strings, their descriptors and the binding of the stand-in driver libraries.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/debug_trace.h"
#include "core/error_text.h"
#include "core/output_hooks.h"
#include "core/slave_system.h"
#include "platform/dynlib.h"
#include "tests/slave/slave_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace slavetest;

// Turns slave strings into descriptors and checks the fields, the bound driver functions and the
// slave table. The tests go through determine() with a Descriptor that frees its result, while
// stored() hands descriptors to the table, which then owns them. The fake libraries keep call logs
// and hooks that the tests read by symbol name, so a library must be loaded while they are read.
// Libraries, host settings and the table are global: tests clear logs, restart the table or free
// the libraries where earlier use would blur a result.
const Fake kBrekD{"QORNBrekD.DLL"};
const Fake kVci{"QORNVCI.DLL"};
const Fake kCorvex{"QornCorvex.DLL"};


// Holds one slave string with its expected outcome; the fields after rc count only when rc is 0.
struct Row {
    const char* slave_string;
    int rc;
    uint16_t mux_mode;
    uint32_t port;
    uint16_t unit;
    uint32_t flash_cache;
    uint32_t type;
    bool reboot;
};

// Makes a row that expects a parse error, with zeros that are not compared.
constexpr Row err(const char* s) { return Row{s, SI_ERR_PARSE, 0, 0, 0, 0, 0, false}; }

// Keywords and options are matched without regard to case.
constexpr Row kRows[] = {
    {"com1 mux", 0, 1, 1, 0, 0, 0, false},
    {"COM2 RTS_MUX", 0, 4, 2, 0, 0, 0, false},
    {"COM3.MUX.NO_MUX", 0, 0, 3, 0, 0, 0, false},
    {"COM1 DEBUG=5", 0, 0, 1, 0, 0, 0, false},
    {"COM255", 0, 0, 255, 0, 0, 0, false},
    err("COM 1"),  // the digits must follow the keyword directly
    err("COM"),
    err("COM256"),  // does not fit the COM byte
    err("COM99999999999"),
    err("COM1 MUXX"),
    err("COM1 bogus"),
    err("COM1 DEBUG"),
    err("COM1 DEBUG="),
    err("COM1 DEBUG=x"),
    err("COM1 DEBUG=99999999999"),
    {"SIO2", 0, 1, 0x5502, 0, 0, 'S', false},
    {"sio 2 RAM no_mux", 0, 0, 0x5502, 1, 0, 'S', false},
    {"SIO2 PROM", 0, 1, 0x5502, 2, 0, 'S', false},
    {"SIO2.NONE.MUX", 0, 1, 0x5502, 3, 0, 'S', false},
    err("SIO"),
    err("SIO2 FOO"),
    err("SIO300"),
    {"BREKC adr=0xD000", 0, 0, 0xD0000, 0, 0, 'C', false},
    {"BREKC adr=0xD0000", 0, 0, 0xD0000, 0, 0, 'C', false},
    {"brekc2 d000", 0, 0, 0xD0000, 2, 0, 'C', false},
    {"BREKC DEBUG=0x10 C8000", 0, 0, 0xC8000, 0, 0, 'C', false},
    err("BREKC adr=0xD00"),
    err("BREKC adr=0xD00000"),
    err("BREKC api=0xD000"),
    {"BREKA1 api=0xd000", 0, 0, 0xD0000, 1, 0, 'A', false},
    {"BREKA", 0, 0, 0, 0, 0, 'A', false},
    err("BREKA adr=0xD000"),
    {"BREKD3 NOCACHE", 0, 0, 0xB503, 0, 0, 'D', true},
    {"BREKD 3 RAM", 0, 0, 0xB503, 1, 1, 'D', true},
    {"BREKD3.PROM", 0, 0, 0xB503, 2, 1, 'D', true},
    {"BREKD3 NOPROG DEBUG=0x", 0, 0, 0xB503, 4, 1, 'D', true},
    err("BREKD"),
    err("BREKD RAM"),
    err("BREKD3 RAMBO"),
    {"PV kl15+", 0, 0, 0, 2, 0, 0, false},
    {"Palvo kl15-", 0, 0, 0, 1, 0, 0, false},
    {"Palvo adr=0xC800 mux", 0, 1, 0xC8000, 2, 0, 0, false},
    {"PV mux=mux kl15_on", 0, 1, 0, 0, 0, 0, false},
    {"PV DEAD0", 0, 0, 0xDEAD0, 0, 0, 0, false},
    err("PV kl16"),
    {"Corvex any text at all", 0, 0, 0, 0, 1, 'V', true},
    {"BrekV", 0, 0, 0, 0, 1, 'V', true},
    {"VCI 192.168.1.10:4711", 0, 0, 4711, 0, 1, 'W', true},
    {"VCI 192 168 1 10:4711", 0, 0, 4711, 0, 1, 'W', true},
    {"vci", 0, 0, 4000, 0, 1, 'W', true},
    {"VCI abc", 0, 0, 4000, 0, 1, 'W', true},  // no leading digit: the rest is ignored
    err("VCI 192.168.1:4711"),
    err("VCI 1.2.3.4:"),
    err("VCI 1.2.3.4 :80"),
    err("VCI 1.2.3.4:70000"),
    err("VCI 1.2.3.4:80 RAM"),
    {"Ventrosil RAM", 0, 0, 4000, 1, 1, 'W', true},
    {"Ventrosil junk RAM", 0, 0, 4000, 0, 1, 'W', true},  // other text ends the parsing
    {"BrekW", 0, 0, 4000, 0, 1, 'W', true},
    {"BrekT 3 RAM", 0, 1, 4000, 1, 1, 'W', true},
    err("XYZ"),
    err(" COM1"),
};

// Some values are derived from the text: SIO2 gives port 0x5500 + 2, BREKD3 gives 0xB500 + 3, and
// a four-digit address such as D000 is a segment that becomes 0xD0000, while a five-digit one is
// taken as it is.
TEST(SlaveString, KeywordTableGivesTheDescriptorOrTheError) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.slave_string);
        Descriptor d;
        // An assertion that ends the test here keeps the field checks from reading through a null
        // descriptor.
        ASSERT_EQ(determine(r.slave_string, d), r.rc);
        // A failed string must leave the caller's pointer null, so there is nothing to free or
        // compare.
        if (r.rc != 0) {
            EXPECT_EQ(d.d, nullptr);
            continue;
        }
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(v(d.d->mux_mode), r.mux_mode);
        EXPECT_EQ(v(d.d->port), r.port);
        EXPECT_EQ(v(d.d->unit), r.unit);
        EXPECT_EQ(v(d.d->flash_cache), r.flash_cache);
        EXPECT_EQ(v(d.d->type), r.type);
        // Reboot is the one function that may be missing, so its presence is compared per row
        // while the other four are required.
        EXPECT_EQ(d.d->reboot != nullptr, r.reboot);
        EXPECT_TRUE(d.d->boot && d.d->write && d.d->read && d.d->ioctl);
        EXPECT_EQ(v(d.d->mux_pin), 0);
    }
}

// The result is 1 for an option that was taken, 0 for text that is no debug option, and -68 for a
// malformed one. In the last two cases neither the pointer nor the level may move. For "DEBUG=12
// rest" the pointer advances by 8, six characters for "DEBUG=" and two digits, and stops at the
// space.
TEST(SlaveString, DebugOptionSetsTheLevel) {
    struct {
        const char* text;
        int rc;
        int level;
        size_t used;
    } const cases[] = {
        {"DEBUG=12 rest", 1, 12, 8}, {"debug=0x1F", 1, 0x1F, 10}, {"DEBUG=0x", 1, 0, 8},
        {"DEBUGGER", -68, -1, 0},    {"DEBUG=", -68, -1, 0},      {"RAM", 0, -1, 0},
        {"DEBUG=0x123456789", -68, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from -1 tells a level that was left alone from one set to 0, as "DEBUG=0x"
        // does.
        g_si_output.debug_level = -1;
        const char* p = c.text;
        EXPECT_EQ(SIParseDebugOption(&p), c.rc);
        EXPECT_EQ(g_si_output.debug_level, c.level);
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.used);
    }
}

// These four callbacks serve as distinct addresses to compare with what lands in the descriptor.
int test_firmware(int, const char*, const char*, void**) { return 0; }
void test_loaded(int) {}
void test_exception(int) {}
int16_t test_progress(int) { return 1; }

// Each library family has its own array of host values, and the descriptor must receive the right
// one. The arrays start at 10, 20 and 30, so a mix-up shows in the first value.
TEST(SlaveString, SuccessFillsTheLibraryCallbacksAndTheRightHostValues) {
    SISlaveHost& h = g_si_slave_host;
    h.read_firmware_table = test_firmware;
    h.firmware_loaded = test_loaded;
    h.master_exception = test_exception;
    h.host_callback = test_progress;
    for (int i = 0; i < kHostValues; ++i) {
        h.vci_values[i] = 10 + i;
        h.brekd_values[i] = 20 + i;
        h.corvex_values[i] = 30 + i;
    }
    g_si_output.host_flag = 7;
    struct {
        const char* s;
        intptr_t first_host_value;
    } const cases[] = {{"VCI", 10}, {"Ventrosil", 10}, {"BREKD1", 20}, {"Corvex", 30}, {"SIO1", 0}, {"COM1", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        Descriptor d;
        ASSERT_EQ(determine(c.s, d), 0);
        EXPECT_EQ(v(d.d->host_flag), 7u);
        EXPECT_EQ(v(d.d->cdb_path), h.cdb_path);
        EXPECT_EQ(v(d.d->read_firmware_table), test_firmware);
        EXPECT_EQ(v(d.d->firmware_loaded), test_loaded);
        EXPECT_EQ(v(d.d->master_exception), test_exception);
        EXPECT_EQ(v(d.d->host_callback), test_progress);
        EXPECT_EQ(host_value(d.d, 0), c.first_host_value);
        // Checks a later element as well, so that copying just the first value would fail: VCI
        // must hold 12 at index 2. The kinds that expect 0 get no such values, and 0 + 2 would be
        // a wrong expectation for them.
        if (c.first_host_value != 0) {
            EXPECT_EQ(host_value(d.d, 2), c.first_host_value + 2);
        }
    }
}

TEST(SlaveString, EmptyStringWithoutCardsOpensSlavelessCom1) {
    // No CDB in this test, so no card: COM 1 without multiplexer.
    for (const char* s : {"", static_cast<const char*>(nullptr)}) {
        // Declared inside the loop so that each round starts with a null pointer; a descriptor
        // that is already set is treated as a second determination and can be refused.
        Descriptor d;
        ASSERT_EQ(DetermineSlaveSystem(s, &d.d), SI_OK);
        ASSERT_NE(d.d, nullptr);
        EXPECT_EQ(v(d.d->port), 1u);
        EXPECT_EQ(v(d.d->mux_mode), 0u);
        EXPECT_EQ(v(d.d->type), 0u);
        EXPECT_NE(v(d.d->boot), nullptr);
    }
    // Without a place to put the descriptor, even a string that parses is an error.
    EXPECT_EQ(DetermineSlaveSystem("COM1", nullptr), SI_ERR_PARSE);
}

// Calls each function pointer once and compares the log, so a pointer bound to the wrong export
// shows up by name. BREKD1 mixes two families: its boot and reboot are SlaveD exports, while
// write, read and ioctl are the SlaveSio ones.
TEST(SlaveString, OpenersBindTheirDriverExportsInOrder) {
    struct {
        const char* s;
        const Fake* fake;
        const char* calls;
    } const cases[] = {
        {"SIO1", &kBrekD, "SlaveSioBoot(4);SlaveSioWrite(4);SlaveSioRead(4);SlaveSioIoctl(4,7);"},
        {"BREKD1", &kBrekD,
         "SlaveDBoot(4);SlaveSioWrite(4);SlaveSioRead(4);SlaveSioIoctl(4,7);SlaveDReboot(4);"},
        {"VCI", &kVci, "SlaveVCIBoot(4);SlaveVCIWrite(4);SlaveVCIRead(4);SlaveVCIIoctl(4,7);SlaveVCIReboot(4);"},
        {"Corvex", &kCorvex,
         "SlaveCorvexBoot(4);SlaveCorvexWrite(4);SlaveCorvexRead(4);SlaveCorvexIoctl(4,7);SlaveCorvexReboot(4);"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        Descriptor d;
        ASSERT_EQ(determine(c.s, d), 0);
        ASSERT_TRUE(c.fake->loaded());
        // SIO1 and BREKD1 share one library and therefore one log, and opening a slave can itself
        // log an ioctl. Clearing after the binding leaves just the calls made below.
        c.fake->clear_calls();
        uint8_t buf[4] = {};
        d.d->boot(4, d.d);
        d.d->write(4, buf, 4);
        d.d->read(4, buf, 4);
        d.d->ioctl(4, SI_IOCTL_7);
        // SIO1 has no reboot function, which is why its expected log ends with the ioctl.
        if (d.d->reboot) d.d->reboot(4, d.d);
        EXPECT_EQ(c.fake->calls(), c.calls);
    }
}

// Opening the slave must already have sent ioctl 42, addressed to index 0, before any boot. The
// print and prompt hooks handed to the BrekD library are those of the network driver.
TEST(SlaveString, BrekDHandsThePrintHooksAndSendsFlashCacheToSlaveZero) {
    Descriptor d;
    ASSERT_EQ(determine("BREKD2 FLASHCACHE", d), 0);
    EXPECT_EQ(kBrekD.calls(), "SlaveSioIoctl(0,42);");
    EXPECT_EQ(*kBrekD.var<int>("fake_set_dovel_calls"), 1);
    ASSERT_NE(SIGetDovelPrintf(), nullptr);  // the stand-in network driver's print export
    EXPECT_EQ(*kBrekD.var<void*>("fake_print_hook"), reinterpret_cast<void*>(SIGetDovelPrintf()));
    EXPECT_EQ(*kBrekD.var<void*>("fake_prompt_hook"), reinterpret_cast<void*>(SIGetDovelPrompt()));

    // Freeing hands two null hooks over before the library goes.
    DynLib held = dynlib_load_beside("QORNBrekD.DLL", anchor());
    // The extra load taken just above keeps the library in memory through this call. Without it
    // the hook variables could go away together with the library before they are read.
    SIFreeSlaveDlls();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(*static_cast<void**>(dynlib_symbol(held, "fake_print_hook")), nullptr);
    EXPECT_EQ(*static_cast<void**>(dynlib_symbol(held, "fake_prompt_hook")), nullptr);
    // The getter must not keep pointing into a network driver library that has been released.
    EXPECT_EQ(SIGetDovelPrintf(), nullptr);
    // Gives back the extra load, so that later tests can see the library as unloaded.
    dynlib_release(held);
}

// BREKD binds its library before it parses the options, so a bad option fails with the library
// already loaded. SIO does it the other way round.
TEST(SlaveString, BadBrekDOptionAfterBindingLeavesTheLibraryLoaded) {
    Descriptor d;
    EXPECT_EQ(determine("BREKD2 WHAT", d), SI_ERR_PARSE);
    EXPECT_EQ(d.d, nullptr);
    EXPECT_TRUE(kBrekD.loaded());
    // Options of SIO are parsed before anything is loaded.
    SIFreeSlaveDlls();
    // The free just above is needed, since the failed BREKD string left the same library loaded
    // and the last check would find that copy. The descriptor can be used again because the first
    // failure left it null.
    EXPECT_EQ(determine("SIO2 WHAT", d), SI_ERR_PARSE);
    EXPECT_FALSE(kBrekD.loaded());
}

// Four opened slaves use three libraries, so three lines are expected: BREKD2 and SIO3 share one.
TEST(SlaveString, FreeReleasesEachLibraryOnceWithItsTraceLine) {
    TraceCapture viewer;
    Descriptor a, b, c, v;
    ASSERT_EQ(determine("BREKD2", a), 0);
    ASSERT_EQ(determine("SIO3", b), 0);  // the same library again
    ASSERT_EQ(determine("Corvex", c), 0);
    ASSERT_EQ(determine("VCI", v), 0);
    SIFreeSlaveDlls();
    EXPECT_FALSE(kBrekD.loaded());
    EXPECT_FALSE(kVci.loaded());
    EXPECT_FALSE(kCorvex.loaded());
    std::vector<std::string> want = {"Free QORNBREKD.DLL\n", "Free QORNVCI.DLL\n", "Free QornCorvex.DLL\n"};
    // The comparison is exact, so it also fixes the order of release and requires that the four
    // successful openings traced nothing.
    EXPECT_EQ(viewer.drain(), want);
    SIFreeSlaveDlls();  // nothing left: no lines
    EXPECT_TRUE(viewer.drain().empty());
}

// Follows a BrekT slave through its switch: it opens as a VCI slave, its boot returns the switch
// code, and determining the same string again rebinds the same descriptor to BrekD. Callers that
// hold the pointer therefore see the new driver without being told.
TEST(SlaveString, BrekTSwitchesTheSameDescriptorToBrekDAfterBootResult99) {
    Descriptor d;
    ASSERT_EQ(determine("BrekT 4 RAM", d), 0);
    slave_io* first = d.d;
    ASSERT_TRUE(SIMadeByBrekT(first));
    *kVci.var<int>("fake_boot_results") = SI_TOOLKIT_SWITCH_RET;
    // The code was stored in the first boot result only, so this has to be the first boot since
    // the VCI library was loaded.
    EXPECT_EQ(first->boot(0, first), SI_TOOLKIT_SWITCH_RET);
    // Remembered now because the second determination replaces the descriptor's functions.
    SlaveIoctlFn vci_ioctl = first->ioctl;
    EXPECT_EQ(SIBrekTTerminateHook(), nullptr);

    // The descriptor passed in is not null this time, which is what asks for the switch instead of
    // a new slave.
    ASSERT_EQ(determine("BrekT 4 RAM", d), 0);
    EXPECT_EQ(d.d, first);  // reused, not a new one
    EXPECT_EQ(v(d.d->type), static_cast<uint32_t>('D'));
    // The digit and the unit of the original string carry over: "4" gives 0xB500 + 4 and RAM gives
    // unit 1.
    EXPECT_EQ(v(d.d->port), 0xB504u);
    EXPECT_EQ(v(d.d->unit), 1);
    EXPECT_EQ(v(d.d->mux_mode), 0);
    EXPECT_EQ(v(d.d->flash_cache), 1u);
    EXPECT_TRUE(SIMadeByBrekT(d.d));
    // Drops whatever the rebinding logged, so that the boot stands alone in the log.
    kBrekD.clear_calls();
    EXPECT_EQ(d.d->boot(0, d.d), 0);
    EXPECT_EQ(kBrekD.calls(), "SlaveDBoot(0);");
    // The hook is the VCI ioctl from before the switch, so the first driver can still be reached
    // although the descriptor now calls BrekD. The call below must therefore appear in the VCI
    // log.
    ASSERT_EQ(SIBrekTTerminateHook(), vci_ioctl);
    kVci.clear_calls();
    SIBrekTTerminateHook()(0, SI_IOCTL_44);
    EXPECT_EQ(kVci.calls(), "SlaveVCIIoctl(0,44);");

    SIFreeSlaveDlls();
    // The hook points into the VCI library, so it has to be cleared when that library is released.
    EXPECT_EQ(SIBrekTTerminateHook(), nullptr);
}

// A switch that fails (no COM number, a bad BrekD option) leaves the Ventrosil descriptor whole:
// its operations are still the ones its channel holds.
TEST(SlaveString, AFailedBrekTSwitchLeavesTheDescriptorAsItWas) {
    for (const char* s : {"BrekT", "BrekT 4 BOGUS"}) {
        SCOPED_TRACE(s);
        Descriptor d;
        ASSERT_EQ(determine(s, d), 0);
        slave_io* first = d.d;
        const slave_io before = *first;
        EXPECT_EQ(determine(s, d), SI_ERR_PARSE);
        EXPECT_EQ(d.d, first);
        EXPECT_EQ(std::memcmp(&before, first, sizeof before), 0);
        EXPECT_EQ(v(first->type), static_cast<uint32_t>('W'));
    }
    SIFreeSlaveDlls();
}

// Whatever its type letter says, a channel whose operations came from a driver library loses
// them when the libraries go; a channel of built-in operations keeps its own.
TEST(SlaveString, ReleasingTheDriversForgetsEveryChannelTheyServed) {
    SISlaveTableRestart();
    Descriptor vci, com;
    ASSERT_EQ(determine("VCI", vci), 0);
    ASSERT_EQ(determine("COM1", com), 0);
    // Channels set up outside the slave table, as a set-up that failed half-way leaves them.
    ASSERT_EQ(SIAllocChannel(6, vci.d), 0);
    ASSERT_EQ(SIAllocChannel(7, com.d), 0);
    SIFreeSlaveDlls();
    EXPECT_EQ(SIChannelAt(6)->ioctl, nullptr);
    EXPECT_EQ(SIChannelIoAt(6)->read, nullptr);
    EXPECT_EQ(SIChannelAt(6)->slave_gone, 1);
    EXPECT_NE(SIChannelAt(7)->ioctl, nullptr);
    EXPECT_EQ(SIChannelAt(7)->slave_gone, 0);
}

TEST(SlaveString, OnlyABrekTDescriptorIsDeterminedAgain) {
    Descriptor vent, brekt;
    ASSERT_EQ(determine("Ventrosil", vent), 0);
    slave_io* kept = vent.d;
    // A full copy allows a comparison byte by byte, which works because the descriptor is packed
    // and has no padding.
    const slave_io before = *kept;
    // A boot result of 99 from another slave cannot be switched: an error, the descriptor as it was.
    EXPECT_EQ(determine("Ventrosil", vent), SI_ERR_PARSE);
    EXPECT_EQ(determine("", vent), SI_ERR_PARSE);
    EXPECT_EQ(vent.d, kept);
    EXPECT_EQ(std::memcmp(&before, kept, sizeof before), 0);
    EXPECT_FALSE(SIMadeByBrekT(kept));
    // A BrekT descriptor with another slave string: refused as well.
    ASSERT_EQ(determine("BrekT", brekt), 0);
    // A refused string leaves the descriptor with its VCI type, so the switch must not start
    // before the string has been checked.
    EXPECT_EQ(determine("BREKD1", brekt), SI_ERR_PARSE);
    EXPECT_EQ(v(brekt.d->type), static_cast<uint32_t>('W'));
}

// The path and the file name are cut separately. The long path has 8 characters before the name,
// so its cut copy keeps 191 of the n's, while the file name keeps 199 and loses its extension.
// Both kinds of slash end the directory part.
TEST(SlaveString, CdbNamesAreCutTo199CharactersAndTheFlashNameByTheOpener) {
    std::string longname(300, 'n');
    std::string path = "C:\\data\\" + longname + ".cdb";
    SISetCdbNames(path.c_str());
    EXPECT_EQ(std::string(g_si_slave_host.cdb_path), path.substr(0, kCdbNameChars));
    EXPECT_EQ(std::string(g_si_slave_host.cdb_file_name), longname.substr(0, kCdbNameChars));
    EXPECT_EQ(std::strlen(g_si_slave_host.flash_name), kCdbNameChars);

    SISetCdbNames("D:/cdbs/vehicle_types.cdb");
    EXPECT_STREQ(g_si_slave_host.cdb_path, "D:/cdbs/vehicle_types.cdb");
    EXPECT_STREQ(g_si_slave_host.cdb_file_name, "vehicle_types.cdb");
    // Some openers shorten the flash name to 11 characters and others keep it whole. The cases
    // alternate between the two, so a shortened name that carried over to the next opener would be
    // caught.
    struct {
        const char* s;
        const char* flash_name;
    } const cases[] = {{"Ventrosil", "vehicle_typ"}, {"VCI", "vehicle_types.cdb"}, {"Corvex", "vehicle_typ"},
                       {"BREKC D000", "vehicle_types.cdb"}, {"BrekT", "vehicle_typ"}, {"BREKD1", "vehicle_types.cdb"}};
    for (const auto& c : cases) {
        Descriptor d;
        ASSERT_EQ(determine(c.s, d), 0) << c.s;
        EXPECT_STREQ(g_si_slave_host.flash_name, c.flash_name) << c.s;
        EXPECT_STREQ(d.d->cdb_path, "D:/cdbs/vehicle_types.cdb");
    }
    SISetCdbNames(nullptr);
    EXPECT_STREQ(g_si_slave_host.cdb_path, "");
}

// The table owns what it stores; descriptors stored there are never freed.
slave_io* stored(const char* s) {
    // Starts null so that a new descriptor is made. Do not wrap the returned pointer in a
    // Descriptor, whose destructor would free what the table owns.
    slave_io* d = nullptr;
    EXPECT_EQ(DetermineSlaveSystem(s, &d), 0) << s;
    EXPECT_GE(SISlaveTableAppend(d), 0);
    return d;
}

TEST(SlaveTable, DescriptionsByIndex) {
    struct {
        const char* s;
        const char* text;
    } const cases[] = {
        {"PV adr=0xC800", "Palvo at 0xc8000"},
        {"Palvo mux", "Palvo at 0x0, TUQ-Mux"},
        {"COM7", "Slaveless on COM7"},
        {"BREKC D000", "BrekC-OSTREL"},
        {"BREKA", "BrekA-OSTREL"},
        {"SIO3", "SIO on COM3"},
        {"BREKD4", "BrekD-OSTREL on COM4"},
        {"VCI", "Ventrosil"},
        {"BrekW", "Ventrosil"},
        {"BrekV", "Corvex"},
    };
    // An empty table gives the first slave index 0, so table indices match positions in cases.
    SISlaveTableRestart();
    for (const auto& c : cases) stored(c.s);
    // Runs after all of the slaves are stored, so it also shows that later entries leave earlier
    // descriptions intact.
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) EXPECT_STREQ(SISlaveDescription(i), cases[i].text);
}

// Three slaves are stored, so 3 is the first index past the end. The two description functions
// differ on a bad index: one returns an error code, the other a string that can be printed.
TEST(SlaveTable, UnknownOrReleasedIndicesAreErrors) {
    SISlaveTableRestart();
    stored("COM1");
    stored("BREKD2");
    stored("VCI");
    const char* text = nullptr;
    for (int bad : {-1, 3, 1000, INT32_MIN}) {
        EXPECT_EQ(SISlaveDescriptionOf(bad, &text), SI_ERR_NOT_READY) << bad;
        EXPECT_STREQ(SISlaveDescription(bad), "");
        EXPECT_EQ(SISlaveAt(bad), nullptr);
    }
    // After the libraries are released their slaves cannot be reached; the slaveless one can.
    SIFreeSlaveDlls();
    // A released entry stays in the table but is not handed out, because its function pointers
    // lead into a library that is gone.
    EXPECT_EQ(SISlaveAt(1), nullptr);
    EXPECT_EQ(SISlaveAt(2), nullptr);
    EXPECT_EQ(SISlaveDescriptionOf(1, &text), SI_ERR_NOT_READY);
    ASSERT_EQ(SISlaveDescriptionOf(0, &text), 0);
    EXPECT_STREQ(text, "Slaveless on COM1");
    // Opening the same slave again finds the released entry, which keeps its index.
    Descriptor again;
    ASSERT_EQ(determine("BREKD2", again), 0);
    // Determining the slave loads the library again but does not revive the table entry: the match
    // is found at index 1, and the table still reports a released slave of type D.
    EXPECT_EQ(SISlaveTableFindSame(again.d), 1);
    EXPECT_TRUE(SISlaveTableHoldsReleased('D'));
    EXPECT_FALSE(SISlaveTableHoldsReleased(0));
    Descriptor com;
    ASSERT_EQ(determine("COM1", com), 0);
    EXPECT_EQ(SISlaveTableFindSame(com.d), 0);
    // A restart forgets every entry.
    SISlaveTableRestart();
    EXPECT_EQ(SISlaveAt(0), nullptr);
}

// NOCACHE changes the flash cache alone, so "BREKD 2 NOCACHE" matches index 0. RAM changes the
// unit and makes a different slave, BREKD3 differs in its port, and SIO2 has port 0x5502 against
// 0xB502.
TEST(SlaveTable, SameSlaveIsMuxModePortAndUnit) {
    SISlaveTableRestart();
    stored("BREKD2");
    stored("BREKD2 RAM");
    struct {
        const char* s;
        int index;
    } const cases[] = {{"BREKD2", 0}, {"BREKD 2 NOCACHE", 0}, {"BREKD2 RAM", 1}, {"BREKD3", -1}, {"SIO2", -1}};
    for (const auto& c : cases) {
        Descriptor d;
        ASSERT_EQ(determine(c.s, d), 0);
        EXPECT_EQ(SISlaveTableFindSame(d.d), c.index) << c.s;
    }
    // Growth keeps what is stored.
    for (int i = 0; i < 12; ++i) stored("COM9");
    // The 2 slaves from above and 12 more make 14, so appending does not merge equal slaves;
    // finding a match first is up to the caller.
    EXPECT_EQ(g_si_slaves.count, 14);
    EXPECT_EQ(v(SISlaveAt(1)->unit), 1);
}

}  // namespace
