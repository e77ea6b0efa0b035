// QornCorvex.so through its exports against the simulated card: the boot (loader into the
// window, firmware through the loader mailbox, alive check, device print, cable type), the
// ioctl table, and the failure paths with their codes.
#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "platform/clock.h"
#include "tests/corvex/corvex_fixture.h"

namespace corvex_test {
namespace {

// Returns a copy taken under the simulator's mutex, so callers can scan it while the card side
// keeps running. The mutex is a plain std::mutex: a test that already holds sim.mu must leave that
// scope before calling this, or it locks itself out.
std::vector<CorvexSimCommand> Commands(CorvexCardSim& sim) {
    std::lock_guard<std::mutex> g(sim.mu);
    return sim.commands;
}

// Gives the command numbers from index from onwards, which tests use to look past the commands of
// the boot. A from at or beyond the end gives an empty list.
std::vector<uint8_t> CommandNumbers(CorvexCardSim& sim, size_t from = 0) {
    std::vector<uint8_t> n;
    auto c = Commands(sim);
    for (size_t i = from; i < c.size(); ++i) n.push_back(c[i].number);
    return n;
}

// Matches a part of a line, so a test can name just the stable piece of a line whose rest varies,
// such as a version or an address. Tests that need an exact number of lines use std::count with
// the whole text, newline included.
bool TraceHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

using CorvexBoot = CorvexFixture;

TEST_F(CorvexBoot, LoadsTheLoaderAndTheFirmwareAndReportsTheDevice) {
    sim.install();
    ASSERT_EQ(Boot(), 0);
    EXPECT_TRUE(sim.firmware_running);
    {
        std::lock_guard<std::mutex> g(sim.mu);
        // The loader's segments stood at their window offsets when the card was released.
        std::vector<Segment> loader = LoaderSegments();
        std::vector<size_t> at = LoaderWindowOffsets();
        for (size_t i = 0; i < at.size(); ++i)
            EXPECT_TRUE(std::equal(loader[i].data.begin(), loader[i].data.end(), sim.loaded_image.begin() + at[i])) << i;
        // The firmware went through the mailbox word by word, with a matching word sum.
        std::vector<Segment> fw = FirmwareSegments();
        ASSERT_EQ(sim.segments.size(), fw.size() - 1);
        for (size_t i = 0; i + 1 < fw.size(); ++i) {
            EXPECT_EQ(sim.segments[i].address, fw[i].address);
            EXPECT_EQ(sim.segments[i].words, Words(fw[i].data)) << i;
        }
        EXPECT_TRUE(sim.sum_matched);
        // Register 0 <- 1 after the mapping, then hold and release around the loader.
        std::vector<std::pair<uint32_t, uint8_t>> want = {{0, 1}, {18, 254}, {18, 255}};
        EXPECT_EQ(sim.reg_writes, want);
        EXPECT_TRUE(sim.refused.empty()) << "only commands the card knows";
    }
    EXPECT_TRUE(PrintedHas("Logon OK.\n"));
    EXPECT_TRUE(PrintedHas("Boot OK.\n"));
    auto lines = TraceLines();
    // File version 1.0.1.0, after the local time.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return std::regex_match(l, std::regex(R"(\d\d\.\d\d\.\d\d-\d\d:\d\d:\d\d\.\d\d\d-SlaveCorvexBoot V1\.00\.01\n)"));
    })) << "the banner's version line";
    EXPECT_TRUE(TraceHas(lines, "Locate Corvex via DPRAM\n"));
    EXPECT_TRUE(TraceHas(lines, ".. using DPRAM at "));
    EXPECT_TRUE(PrintedHas("UserName            : Anna\n"));
    EXPECT_TRUE(PrintedHas("SerialNumber        : a1b2c3\n"));
    EXPECT_TRUE(PrintedHas("HardwareDate        : 24.03.2011\n"));
    // 1000 mV and 2000 mV: levels 1 and 2, no cable recognised.
    EXPECT_TRUE(PrintedHas("  CableType:            7\n"));
    auto cmds = Commands(sim);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().number, 20);
    EXPECT_EQ(cmds.back().params[0], 7);
    EXPECT_EQ(cmds.back().params[1], 0);

    // Close holds the card again and lets the device go.
    EXPECT_EQ(drv.ioctl(0, SIOCLOSEB), 0);
    EXPECT_TRUE(DeviceFree());
    EXPECT_EQ(sim.maps.load(), 0);
    EXPECT_FALSE(sim.firmware_running);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), -31);
    uint8_t b[4];
    EXPECT_EQ(drv.write(0, b, 4), -10031);
    EXPECT_EQ(drv.read(0, b, 4), -10031);
}

// A caller's negative length or missing buffer is its parameter error: neither "taken" nor
// "no multiplexer open", and nothing reaches the rings.
TEST_F(CorvexBoot, BadLengthsAndBuffersAreParameterErrors) {
    sim.install();
    ASSERT_EQ(Boot(), 0);
    uint8_t b[4] = {1, 2, 3, 4};
    struct Case {
        const char* what;
        uint8_t* data;
        int len;
        int result;
    } cases[] = {
        {"negative length", b, -4, -31},
        {"no buffer", nullptr, 4, -31},
        {"nothing to move", nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(drv.write(0, c.data, c.len), c.result) << c.what;
        EXPECT_EQ(drv.read(0, c.data, c.len), c.result) << c.what;
    }
    EXPECT_EQ(sim.byte(1024), 0) << "the host's write position is unchanged";
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), 1) << "the card stays open";
}

// sim.install() is left out here, so the search through the window fails and the boot goes on to
// the network path.
TEST_F(CorvexBoot, WithoutACardTheNetworkLocateAnswersAndTheBootFailsWithItsCode) {
    EXPECT_EQ(Boot(), -10771);
    auto lines = TraceLines();
    EXPECT_TRUE(TraceHas(lines, ".. fail, locate Corvex via Toolkit\n"));
    // Two connects to the control port, then "no connection".
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("-Call TCPConnect()\n") != std::string::npos; }),
              2);
    EXPECT_TRUE(TraceHas(lines, "LOGON_CONNECT_ATTEMPTS\n"));
    EXPECT_TRUE(PrintedHas("Logon error ("));
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), -31);
}

// One way for the boot to fail. The field arrange is a plain function pointer, so its lambdas can
// capture nothing and get the simulator and the fixture as arguments; result is what Boot() must
// return.
struct FailCase {
    const char* name;
    void (*arrange)(CorvexCardSim&, CorvexFixture&);
    int result;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes, so it has to stay in the namespace of FailCase.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class CorvexBootFailure : public CorvexFixture, public ::testing::WithParamInterface<FailCase> {};

// Each failure ends with its code, and the card's device is free again afterwards (an open
// handle left behind would refuse every later exclusive open).
TEST_P(CorvexBootFailure, EndsWithItsCodeAndReleasesTheDevice) {
    VirtualTime();
    // The fault is set before the card is installed and booted, so it holds from the first step. A
    // case may also replace the firmware file or the path in desc, which is why the fixture is
    // handed over too.
    GetParam().arrange(sim, *this);
    sim.install();
    EXPECT_EQ(Boot(), GetParam().result);
    EXPECT_TRUE(DeviceFree());
    EXPECT_EQ(sim.maps.load(), 0);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), -31);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CorvexBootFailure,
    ::testing::Values(
        FailCase{"NoCardAnswers", [](CorvexCardSim& s, CorvexFixture&) { s.present = false; }, -10771},
        FailCase{"WindowNotMapped", [](CorvexCardSim& s, CorvexFixture&) { s.map_fails = true; }, -10771},
        FailCase{"LoaderSilent", [](CorvexCardSim& s, CorvexFixture&) { s.announce = false; }, -10003},
        FailCase{"AnnouncementWithoutComplement", [](CorvexCardSim& s, CorvexFixture&) { s.bad_complement = true; },
                 -10003},
        FailCase{"AnnouncementOutsideTheWindow", [](CorvexCardSim& s, CorvexFixture&) { s.mailbox = 7000; }, -10003},
        FailCase{"LoaderRingNeverRead", [](CorvexCardSim& s, CorvexFixture&) { s.stall_ring = true; }, -10003},
        FailCase{"WordSumMismatch", [](CorvexCardSim& s, CorvexFixture&) { s.wrong_sum = true; }, -10013},
        FailCase{"AliveCounterStandsStill", [](CorvexCardSim& s, CorvexFixture&) { s.alive_stuck = true; }, -72},
        FailCase{"NoFirmwareEntry",
                 [](CorvexCardSim&, CorvexFixture& f) { f.WriteFirmware({{"CORVEX_RAMLOAD", Image(LoaderSegments())}}); },
                 -10091},
        FailCase{"NoFirmwareFile", [](CorvexCardSim&, CorvexFixture& f) { f.desc.cdb_path = "/nonexistent/card.cdb"; },
                 -10090},
        // A file or format error of the container is not a missing entry.
        FailCase{"NoFirmwareTable", [](CorvexCardSim&, CorvexFixture& f) { f.WriteFile(Pattern(200, 3)); }, -10090},
        FailCase{"LoaderImageWithoutItsSegmentHeader",
                 [](CorvexCardSim&, CorvexFixture& f) {
                     f.WriteFirmware({{"CORVEX_RAMLOAD", Bytes{0, 0, 4, 0, 0, 0, 1, 2, 3, 4}},
                                      {"CORVEX_QORN_CODE", Image(FirmwareSegments())}});
                 },
                 -10090},
        FailCase{"FirmwareImageCutShort",
                 [](CorvexCardSim&, CorvexFixture& f) {
                     Bytes code = Image(FirmwareSegments());
                     code[6 + 2 + 2] = 1;  // the extended header claims 64 KiB more than the entry holds
                     f.WriteFirmware({{"CORVEX_RAMLOAD", Image(LoaderSegments())}, {"CORVEX_QORN_CODE", code}});
                 },
                 -10090},
        FailCase{"LoaderSegmentBeyondTheWindow",
                 [](CorvexCardSim&, CorvexFixture& f) {
                     f.WriteFirmware({{"CORVEX_RAMLOAD", Image({{8100, Pattern(100, 1)}, {0, {}}})},
                                      {"CORVEX_QORN_CODE", Image(FirmwareSegments())}});
                 },
                 -10090}),
    [](const auto& info) { return std::string(info.param.name); });

// A wrong sum loads the card again, five loads in all: the fifth may still succeed, a sixth
// is never tried.
TEST_F(CorvexBoot, AWrongSumIsRetriedUpToFiveLoads) {
    sim.install();
    struct Case {
        int bad;  // loads of this boot that answer a wrong sum
        int result;
    } cases[] = {{4, 0}, {5, -10013}, {0, 0}};
    int runs = 0;
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(sim.mu);
            sim.bad_loads = runs + c.bad;
        }
        EXPECT_EQ(Boot(), c.result) << c.bad;
        std::lock_guard<std::mutex> g(sim.mu);
        EXPECT_EQ(sim.loader_runs - runs, c.bad < 5 ? c.bad + 1 : 5) << c.bad;
        runs = sim.loader_runs;
    }
}

// The loader's announcement is waited for until it is valid, not taken as a failure at once.
TEST_F(CorvexBoot, ALateAnnouncementIsWaitedFor) {
    VirtualTime();
    sim.bad_complement_rounds = 600;  // about 600 ms of the card's loop
    sim.install();
    uint64_t start = clock_ms64();
    ASSERT_EQ(Boot(), 0);
    EXPECT_GE(clock_ms64() - start, 600u);
}

// The window answers at its first cells, but does not keep what is written there: no card
// RAM behind it. The open is refused after the read-back, and the network is tried.
TEST_F(CorvexBoot, AWindowThatDoesNotHoldThePresencePatternIsNoCard) {
    if (!TrappedCells()) GTEST_SKIP() << "window cells cannot act as absent RAM here";
    sim.presence_fails = true;
    sim.install();
    EXPECT_EQ(Boot(), -10771);
    {
        std::lock_guard<std::mutex> g(sim.mu);
        std::vector<std::pair<uint32_t, uint8_t>> want = {{0, 1}};
        EXPECT_EQ(sim.reg_writes, want) << "mapped and started, never held for a load";
        EXPECT_EQ(sim.loader_runs, 0);
    }
    EXPECT_TRUE(TraceHas(TraceLines(), ".. fail, locate Corvex via Toolkit\n"));
    EXPECT_TRUE(DeviceFree());
    EXPECT_EQ(sim.maps.load(), 0);
}

TEST_F(CorvexBoot, ASecondBootClosesTheOpenCardFirst) {
    sim.install();
    ASSERT_EQ(Boot(), 0);
    ASSERT_EQ(Boot(), 0) << "the first boot's handle must not block the second open";
    std::lock_guard<std::mutex> g(sim.mu);
    // Two loader runs show that the second boot really loaded the card again instead of returning
    // early on the open one.
    EXPECT_EQ(sim.loader_runs, 2);
}

TEST_F(CorvexBoot, RebootWaitsFiveSecondsBetweenCloseAndLocate) {
    sim.install();
    ASSERT_EQ(Boot(), 0);
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(0);
    // Read after the switch to the virtual clock, since a value from the real clock could not be
    // compared with the later one.
    uint64_t before = clock_ms64();
    ASSERT_EQ(drv.reboot(0, &desc), 0);
    // Only a lower bound, because the boot inside the reboot may let further time pass.
    EXPECT_GE(clock_ms64() - before, 5000u);
}

// The security controller answers errors a few times, then reads. (The record is kept for
// the life of the process, so each of these tests needs a process of its own, as CTest runs them.)
TEST_F(CorvexBoot, SecurityReadsAfterRetries) {
    ::setenv("QORN_SECPIC_SCRIPT", "fail=2,user=Bo", 1);
    sim.install();
    ASSERT_EQ(Boot(), 0);
    EXPECT_TRUE(PrintedHas("UserName            : Bo\n"));
    auto lines = TraceLines();
    // The script fails twice, so exactly two error lines must appear before the status of 0; a
    // third would mean a needless retry.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("ioSecPic.DLL read_I2Cinfo() returns error 7\n")), 2);
    EXPECT_TRUE(TraceHas(lines, ".. security PIC DLL status=0\n"));
}

// A controller that never reads leaves the library unusable, as a missing one does.
TEST_F(CorvexBoot, SecurityTimeOutMakesTheLibraryUnusable) {
    VirtualTime();
    ::setenv("QORN_SECPIC_SCRIPT", "fail=1000000", 1);
    sim.install();
    ASSERT_EQ(Boot(), 0);
    EXPECT_FALSE(PrintedHas("UserName"));
    EXPECT_TRUE(PrintedHas("  Device record not available ("));
    // The device print may have stopped waiting first; the thread's own end is awaited here.
    ASSERT_TRUE(WaitControllerThread());
    auto lines = TraceLines();
    uint8_t serial[3] = {1, 1, 1};
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_34, serial), -790);
    EXPECT_EQ(serial[0], 0);
    EXPECT_TRUE(TraceHas(lines, ".. timeout on read_I2Cinfo(), error=7\n"));
    EXPECT_TRUE(TraceHas(lines, ".. security PIC DLL status=-790\n"));
}

// Voltages that can't be read never become a cable type or a line voltage, nor does the
// cable of an earlier boot.
TEST_F(CorvexBoot, FailedReadingsAreErrorsNotVoltages) {
    ::setenv("QORN_PMPIC_SCRIPT", "1=1500,8=1000,9=1000", 1);  // levels 1, 1: cable 81
    VirtualTime();
    sim.install();
    ASSERT_EQ(Boot(), 0);
    ASSERT_EQ(Commands(sim).back().params[0], 81);
    ASSERT_EQ(drv.ioctl(0, SIOCLOSEB), 0);
    ::setenv("QORN_PMPIC_SCRIPT", "1=1500,9=2000", 1);  // channel 8 never answers
    Printed().clear();
    ClearTrace();
    ASSERT_EQ(Boot(), 0);
    EXPECT_TRUE(PrintedHas("  CableType could not be read ("));
    ASSERT_TRUE(WaitControllerThread());
    auto cmds = Commands(sim);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().number, 20);
    EXPECT_EQ(cmds.back().params[0], 0) << "the cable type stays unknown";

    // The master pin's line reading fails: taken as a high line, not as 0 mV.
    ::setenv("QORN_PMPIC_SCRIPT", "9=2000", 1);
    size_t before = Commands(sim).size();
    EXPECT_EQ(drv.ioctl(0, SLAVE_SET_MASTER_MUX_PIN, intptr_t{0}, intptr_t{0}), 0);
    cmds = Commands(sim);
    ASSERT_EQ(cmds.size(), before + 1);
    EXPECT_EQ(cmds.back().number, 15);
    EXPECT_EQ(cmds.back().params[0], 0);

    uint32_t v = 0xDEAD;
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_21, &v), -10101);
    EXPECT_EQ(v, 0xDEADu);
    EXPECT_TRUE(DeviceFree()) << "a failed line voltage closes the card";
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), -31);
}

// After a close the power library is released; the next boot must load it again instead of
// calling the function of the released one.
TEST_F(CorvexBoot, ABootAfterACloseReadsThroughAFreshPowerLibrary) {
    sim.install();
    ASSERT_EQ(Boot(), 0);
    ASSERT_EQ(drv.ioctl(0, SIOCLOSEB), 0);
    ASSERT_EQ(Boot(), 0);
    uint32_t v = 0;
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_21, &v), 0);
    EXPECT_EQ(v, 1500u);
    auto lines = TraceLines();
    // One status line per boot: a single line would mean that the second boot did not load the
    // library again.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(".. power PIC DLL status=0\n")), 2);
}

// The controller thread is still reading when the host closes: the close waits for it.
TEST_F(CorvexBoot, TheControllerThreadEndsBeforeTheCloseReturns) {
    ::setenv("QORN_SECPIC_SCRIPT", "delay=1500", 1);
    sim.install();
    VirtualTime();
    ASSERT_EQ(Boot(), 0);  // the device print gives up waiting for the record
    ASSERT_EQ(drv.ioctl(0, SIOCLOSEB), 0);
    auto lines = TraceLines();
    auto done = std::find(lines.begin(), lines.end(), std::string("Corvex DLL thread done\n"));
    // Searched from the end, because earlier steps may have traced the same text and the close is
    // the last one. base() points one past the line found: with the close at index 9 it is 10, so
    // a thread line at 7 passes and one at 10 fails.
    auto closed = std::find(lines.rbegin(), lines.rend(), std::string(".. done\n"));
    ASSERT_NE(done, lines.end());
    ASSERT_NE(closed, lines.rend());
    EXPECT_TRUE(done < closed.base()) << "the thread ended after the close";
}

// Starts each test with a booted card. The index from_ marks where the test's own commands begin
// in the simulator's growing list, so the commands of the boot stay out of the checks.
class CorvexIoctl : public CorvexFixture {
protected:
    // The voltage script has to be set before Boot(), which derives the cable type from it. A
    // failed ASSERT in SetUp keeps the test body from running against a closed card.
    void SetUp() override {
        CorvexFixture::SetUp();
        ::setenv("QORN_PMPIC_SCRIPT", "1=1500,8=3000,9=3000", 1);  // levels 3, 3: cable 5
        sim.install();
        ASSERT_EQ(Boot(), 0);
        from_ = Commands(sim).size();
    }
    // Relies on the command list only growing: if it became shorter than from_, the start iterator
    // would lie beyond the end.
    std::vector<CorvexSimCommand> Since() {
        auto c = Commands(sim);
        return std::vector<CorvexSimCommand>(c.begin() + static_cast<long>(from_), c.end());
    }
    void Mark() { from_ = Commands(sim).size(); }
    size_t from_ = 0;
};

TEST_F(CorvexIoctl, CommandsCarryTheirParameters) {
    // Values go out with the lowest byte first: 0x1234 becomes 34 12, and code 29 appends the low
    // byte of its second argument, 0x56, after EF BE.
    struct Case {
        int code;
        intptr_t a0, a1;
        uint8_t number;
        std::vector<uint8_t> params;
    } cases[] = {
        {SI_IOCTL_28, 0x1234, 0, 9, {0x34, 0x12}},
        {SI_IOCTL_29, 0xBEEF, 0x56, 10, {0xEF, 0xBE, 0x56}},
        {SI_IOCTL_35, 0x01020304, 0, 14, {4, 3, 2, 1}},
        {SI_IOCTL_39, 0x0A0B, 0, 16, {0x0B, 0x0A}},
        {SI_IOCTL_40, 0x0C0D, 0, 18, {0x0D, 0x0C}},
        {SLAVE_SET_MASTER_MUX_PIN, 0, 0, 15, {2}},  // 1500 mV: a low line
    };
    for (const Case& c : cases) {
        // Moves the mark for each case, so the size check proves that one ioctl sends exactly one
        // command.
        Mark();
        EXPECT_EQ(drv.ioctl(0, c.code, c.a0, c.a1), 0) << c.code;
        auto s = Since();
        ASSERT_EQ(s.size(), 1u) << c.code;
        EXPECT_EQ(s[0].number, c.number) << c.code;
        // Compares as many bytes as the case lists; what follows them in the parameter array is
        // not checked.
        EXPECT_TRUE(std::equal(c.params.begin(), c.params.end(), s[0].params)) << c.code;
    }
    std::lock_guard<std::mutex> g(sim.mu);
    // Code 35's bytes 4, 3, 2, 1 arrive at the card's model as the original 0x01020304.
    EXPECT_EQ(sim.model.er_values(), std::vector<uint32_t>{0x01020304});
}

TEST_F(CorvexIoctl, CommandResultsReachTheCaller) {
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_17), 0x17);
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_20, &v), 0);
    EXPECT_EQ(v, 0x04030201u);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_41, &v), 0);
    EXPECT_EQ(v, 0x44434241u);
    // All bits are set beforehand, so 0x0122 also shows that the upper half is written and not
    // left over.
    v = 0xFFFFFFFF;
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_22, &v), 0);
    EXPECT_EQ(v, 0x0122u);

    Mark();
    uint8_t block[14] = {};
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_32, block), 0);
    EXPECT_EQ(block[0], 0xB0);
    EXPECT_EQ(block[13], 0xB1);
    // Both block transfers send command 11 once and then four transfers, which cover the 14 bytes
    // as 4 + 4 + 4 + 2.
    EXPECT_EQ(CommandNumbers(sim, from_), (std::vector<uint8_t>{11, 13, 13, 13, 13}));
    Mark();
    uint8_t out[14];
    // Each byte differs, so its value tells its place: the last transfer starts at offset 12 and
    // must carry 0x6C and 0x6D.
    for (int i = 0; i < 14; ++i) out[i] = static_cast<uint8_t>(0x60 + i);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_33, out), 0);
    auto s = Since();
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].number, 11);
    EXPECT_EQ(s[1].number, 12);
    EXPECT_EQ(s[1].params[0], 0x60);
    EXPECT_EQ(s[4].params[0], 0x6C);
    EXPECT_EQ(s[4].params[1], 0x6D);

    uint8_t serial[3] = {};
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_34, serial), 0);
    // The bytes come in the reverse order of the printed serial number, a1b2c3.
    EXPECT_EQ(serial[0], 0xC3);
    EXPECT_EQ(serial[1], 0xB2);
    EXPECT_EQ(serial[2], 0xA1);
}

TEST_F(CorvexIoctl, WindowBytes) {
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_1, intptr_t{4}, intptr_t{0x3C}), 0);
    // The argument is an offset into an area of the window: 3072 + 4 = 3076.
    EXPECT_EQ(sim.byte(3076), 0x3C);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_2, intptr_t{4}), 0x3C);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_2, intptr_t{10}), 0);
    sim.set_byte(3166, 0x21);
    sim.set_byte(3168, 0x22);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), 0x21);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_18), 0x22);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_10, intptr_t{0}), 0);
    // The argument works inversely: 0 stores 90 and 1 stores 0.
    EXPECT_EQ(sim.byte(3171), 90);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_10, intptr_t{1}), 0);
    EXPECT_EQ(sim.byte(3171), 0);
    sim.set_byte(3169, 5);
    // Code 11 leaves the byte as it is, while code 12 returns it and sets it to zero, so the
    // second call of 12 gives 0.
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_11), 5);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_12), 5);
    EXPECT_EQ(sim.byte(3169), 0);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_12), 0);
    for (int code : {3, 4, 16}) EXPECT_EQ(drv.ioctl(0, code), 0);
    for (int code : {5, 8, 9, 13, 14, 15, 23, 24, 25, 26, 31, 36, 42, 0, 45, -1})
        EXPECT_EQ(drv.ioctl(0, code), -2009) << code;
}

TEST_F(CorvexIoctl, ThirdRingAndFlush) {
    uint8_t buf[8] = {};
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_19, buf, intptr_t{5}), 0);
    sim.third_ring_put({1, 2, 3, 4, 5});
    // The result is a flag and not a length: five bytes are delivered and 1 is returned. The next
    // call finds the ring empty again.
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_19, buf, intptr_t{5}), 1);
    EXPECT_EQ(buf[4], 5);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_19, buf, intptr_t{1}), 0);
}

// The line voltage is the power controller's reading, zero-extended into the caller's word;
// the card is sent no command for it (its table has none).
TEST_F(CorvexIoctl, LineVoltageIsThePowerControllersReading) {
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_21, &v), 0);
    EXPECT_EQ(v, 1500u);
    EXPECT_TRUE(Since().empty());
    std::lock_guard<std::mutex> g(sim.mu);
    EXPECT_TRUE(sim.refused.empty());
}

// A status byte that changes between reads: five equal reads in a row settle it, and a byte
// that never settles gives its value at the eleventh read.
TEST_F(CorvexIoctl, StatusByteIsReadUntilItSettles) {
    if (!TrappedCells()) GTEST_SKIP() << "window cells cannot change between reads here";
    struct Case {
        std::vector<uint8_t> reads;
        int result;
    } cases[] = {
        {{3, 3, 5, 5, 5, 5, 5, 9}, 5},
        {{1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 4, 9}, 4},
        {{6, 6, 6, 6, 6, 9}, 6},
        {{3, 5, 5, 5, 5, 7, 7, 7, 7, 7, 9}, 7},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(sim.script_reads(3169, c.reads));
        int rc = drv.ioctl(0, SI_IOCTL_11);
        sim.plain();
        EXPECT_EQ(rc, c.result) << c.reads.size();
    }
}

TEST_F(CorvexIoctl, MuxSwitchingWithALowLineSendsTheParametersTwice) {
    uint8_t rec[3] = {0x81, 0x05, 0x33};
    int status = -1;
    EXPECT_EQ(drv.ioctl(0, SLAVE_SET_MUX, rec, &status), 0);
    EXPECT_EQ(status, 2);
    auto s = Since();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(s[0].params, s[0].params + 4), (std::vector<uint8_t>{0x81, 5, 0x33, 0}));
    // The second sending has the top bit of the first byte cleared: 0x81 becomes 0x01, and the
    // rest stays the same.
    EXPECT_EQ(std::vector<uint8_t>(s[1].params, s[1].params + 4), (std::vector<uint8_t>{0x01, 5, 0x33, 0}));
    auto lines = TraceLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(".. VKLine 1500\n")), 5) << "a low line is read five times";

    ::setenv("QORN_PMPIC_SCRIPT", "1=4000", 1);
    // The new script works without another boot, as the line is read afresh for each call. At 4000
    // mV the status is 0 instead of 2, and the two calls below send three commands together.
    Mark();
    EXPECT_EQ(drv.ioctl(0, SLAVE_SET_MUX, rec, &status), 0);
    EXPECT_EQ(status, 0);
    uint8_t plain[3] = {0x02, 0x07, 0x01};
    EXPECT_EQ(drv.ioctl(0, SLAVE_SET_MUX, plain, &status), 0);
    EXPECT_EQ(Since().size(), 3u);
}

// Each cable the contact voltages give, against each requested kind (1 C_38, 2 C_14, 3 C_4,
// 4 C_OBD2; any other number takes any cable).
TEST_F(CorvexBoot, CableCheckAgainstEachConnectedCable) {
    struct Case {
        int a_mv, b_mv;  // contact voltages A (channel 8) and B (channel 9)
        int cable;
        bool c38, c14, c4, obd2;
    } cases[] = {
        {300, 4000, 0, true, false, false, false},   {1000, 4000, 1, false, false, false, true},
        {2000, 4000, 2, false, true, false, false},  {3000, 4000, 3, true, true, false, true},
        {4000, 4000, 4, true, true, true, true},     {3000, 3000, 5, false, false, false, false},
        {2000, 3000, 6, false, false, false, false}, {1000, 2000, 7, false, false, false, false},
        {2000, 2000, 16, false, false, false, true}, {1000, 1000, 81, false, false, false, true},
        {2000, 1000, 82, false, false, false, true},
    };
    sim.install();
    for (const Case& c : cases) {
        std::string script = "1=1500,8=" + std::to_string(c.a_mv) + ",9=" + std::to_string(c.b_mv);
        ::setenv("QORN_PMPIC_SCRIPT", script.c_str(), 1);
        Printed().clear();
        ASSERT_EQ(Boot(), 0) << script;
        ASSERT_TRUE(PrintedHas("  CableType:            " + std::to_string(c.cable) + "\n")) << script;
        const bool accepted[] = {c.c38, c.c14, c.c4, c.obd2};
        for (int kind = 1; kind <= 4; ++kind)
            EXPECT_EQ(drv.ioctl(0, SI_IOCTL_30, intptr_t{kind}), accepted[kind - 1] ? 0 : -5005)
                << "cable " << c.cable << ", kind " << kind;
        for (intptr_t any : {0, 5, 9}) EXPECT_EQ(drv.ioctl(0, SI_IOCTL_30, any), 0) << "cable " << c.cable;
        ASSERT_EQ(drv.ioctl(0, SIOCLOSEB), 0);
    }
}

TEST_F(CorvexIoctl, UnacknowledgedCommandsGive191AndKeepTheCardOpen) {
    VirtualTime();
    {
        std::lock_guard<std::mutex> g(sim.mu);
        // Code 28 sends command 9, as the parameter table shows, and code 17 sends 8. Both calls
        // return -191 without the 10000 that boot failures carry.
        sim.silent_commands = {9, 8};
    }
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_28, intptr_t{1}), -191);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_17), -191);
    {
        std::lock_guard<std::mutex> g(sim.mu);
        sim.silent_commands.clear();
    }
    // Window byte 3173 is zeroed before the next command. No boot follows, so the 0 below shows
    // that the card stayed open.
    sim.set_byte(3173, 0);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_28, intptr_t{1}), 0);
}

TEST_F(CorvexIoctl, CodesThatNeedNoCard) {
    ASSERT_EQ(drv.ioctl(0, SI_IOCTL_44), 0);
    struct Text {
        intptr_t code;
        const char* text;
    } texts[] = {{-772, "09982: Resync connect fails in ControlDialog()"},
                 {-103, "09403: no or not enough slave modules"},
                 {0, "no error"}};
    for (const Text& t : texts) {
        const char* text = nullptr;
        EXPECT_EQ(drv.ioctl(0, SI_IOCTL_43, t.code, &text), 0);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, t.text);
    }
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_30, intptr_t{0}), 0);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_28, intptr_t{1}), -31);
}

TEST_F(CorvexIoctl, ARingPositionBeyondTheRingIsNeverFollowed) {
    sim.bad_ring_position = 255;
    // A real pause, giving the simulated card time to put the bad position into the window before
    // the read. The read must then answer 1 and not copy from beyond the ring.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint8_t buf[16];
    EXPECT_EQ(drv.read(0, buf, 16), 1);
    // A length of zero gives 0 for both directions, even with the bad position in place.
    EXPECT_EQ(drv.read(0, buf, 0), 0);
    EXPECT_EQ(drv.write(0, buf, 0), 0);
}

}  // namespace
}  // namespace corvex_test
