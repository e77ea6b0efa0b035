// QornCorvex.so through its exports against the simulated card: the boot (loader into the
// window, firmware through the loader mailbox, alive check, device print, cable type), the
// ioctl table, and the failure paths with their codes.
#include <algorithm>
#include <chrono>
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
        // The lock is held for this block only, because Commands() further down takes the same
        // mutex.
        std::lock_guard<std::mutex> g(sim.mu);
        // The loader's segments stood at their window offsets when the card was released.
        for (const Segment& s : LoaderSegments()) {
            // A segment without data has nothing to compare; the image built by hand in the
            // failure cases also ends with such an empty one.
            if (!s.data.empty()) {
                EXPECT_TRUE(std::equal(s.data.begin(), s.data.end(), sim.loaded_image.begin() + s.address));
            }
        }
        // The firmware went through the mailbox word by word, with a matching word sum.
        std::vector<Segment> fw = FirmwareSegments();
        // The last firmware segment is not expected among those received, so the list is one
        // shorter and the loop stops before it. This must be an ASSERT, since the loop indexes
        // sim.segments by the same count.
        ASSERT_EQ(sim.segments.size(), fw.size() - 1);
        for (size_t i = 0; i + 1 < fw.size(); ++i) {
            EXPECT_EQ(sim.segments[i].address, fw[i].address);
            EXPECT_EQ(sim.segments[i].words, Words(fw[i].data)) << i;
        }
        EXPECT_TRUE(sim.sum_matched);
        // Register 0 <- 1 after the mapping, then hold and release around the loader.
        std::vector<std::pair<uint32_t, uint8_t>> want = {{0, 1}, {18, 254}, {18, 255}};
        // The whole list is compared, so an extra register write or another order fails as well as
        // a wrong value.
        EXPECT_EQ(sim.reg_writes, want);
    }
    EXPECT_TRUE(PrintedHas("Logon OK.\n"));
    EXPECT_TRUE(PrintedHas("Boot OK.\n"));
    auto lines = TraceLines();
    EXPECT_TRUE(TraceHas(lines, "-SlaveCorvexBoot V1.")) << "the banner's version line";
    EXPECT_TRUE(TraceHas(lines, "Locate Corvex via DPRAM\n"));
    EXPECT_TRUE(TraceHas(lines, ".. using DPRAM at "));
    EXPECT_TRUE(PrintedHas("UserName            : Anna\n"));
    EXPECT_TRUE(PrintedHas("SerialNumber        : a1b2c3\n"));
    EXPECT_TRUE(PrintedHas("HardwareDate        : 24.03.2011\n"));
    // 1000 mV and 2000 mV: levels 1 and 2, no cable recognised.
    EXPECT_TRUE(PrintedHas("  CableType:            7\n"));
    auto cmds = Commands(sim);
    ASSERT_FALSE(cmds.empty());
    // The last command of the boot passes the cable type on: its first parameter is the same 7
    // that was printed above.
    EXPECT_EQ(cmds.back().number, 20);
    EXPECT_EQ(cmds.back().params[0], 7);
    EXPECT_EQ(cmds.back().params[1], 0);

    // Close holds the card again and lets the device go.
    EXPECT_EQ(drv.ioctl(0, SIOCLOSEB), 0);
    // Handle and mapping are checked separately, since either could outlive the close without the
    // other.
    EXPECT_TRUE(DeviceFree());
    EXPECT_EQ(sim.maps.load(), 0);
    EXPECT_FALSE(sim.firmware_running);
    // With the card closed, ioctl answers -31, while read and write answer the same 31 with 10000
    // added: -10031.
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), -31);
    uint8_t b[4];
    EXPECT_EQ(drv.write(0, b, 4), -10031);
    EXPECT_EQ(drv.read(0, b, 4), -10031);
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

// The names become part of the test names, so they must be unique and consist of letters and
// digits. Several faults share a code: a silent loader, a bad announcement and an unread ring all
// end with -10003, so the code alone does not tell them apart.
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
        FailCase{"LoaderSegmentBeyondTheWindow",
                 [](CorvexCardSim&, CorvexFixture& f) {
                     // The 100 bytes from 8100 end at 8200, past the window. The firmware entry
                     // stays valid, so the loader alone causes the failure, which has the same
                     // code as a missing file.
                     f.WriteFirmware({{"CORVEX_RAMLOAD", Image({{8100, Pattern(100, 1)}, {0, {}}})},
                                      {"CORVEX_QORN_CODE", Image(FirmwareSegments())}});
                 },
                 -10090}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CorvexBoot, AWrongSumIsRetriedUpToFiveLoads) {
    {
        std::lock_guard<std::mutex> g(sim.mu);
        // Loads one to four end with a wrong sum and the fifth matches, hence five loader runs and
        // a boot that still succeeds. The lock must end with this block, as the check after the
        // boot takes it again in the same function.
        sim.bad_loads = 4;
    }
    sim.install();
    ASSERT_EQ(Boot(), 0);
    std::lock_guard<std::mutex> g(sim.mu);
    EXPECT_EQ(sim.loader_runs, 5);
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

// A controller that never reads: not the "cannot load" code of a missing library.
TEST_F(CorvexBoot, SecurityTimeOutHasItsOwnCode) {
    VirtualTime();
    ::setenv("QORN_SECPIC_SCRIPT", "fail=1000000", 1);
    sim.install();
    // A missing device record does not fail the boot; the device print just reports it as not
    // available.
    ASSERT_EQ(Boot(), 0);
    EXPECT_FALSE(PrintedHas("UserName"));
    EXPECT_TRUE(PrintedHas("  Device record not available ("));
    // The device print may have stopped waiting first; the thread's own end is awaited here.
    ASSERT_TRUE(WaitControllerThread());
    // The lines are taken after the thread has ended, or its time-out and status lines might still
    // be missing from them.
    auto lines = TraceLines();
    // Preset to ones so that the zero below proves the failing call cleared the buffer. Its
    // result, -3, is the status the thread traced.
    uint8_t serial[3] = {1, 1, 1};
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_34, serial), -3);
    EXPECT_EQ(serial[0], 0);
    EXPECT_TRUE(TraceHas(lines, ".. timeout on read_I2Cinfo(), error=7\n"));
    EXPECT_TRUE(TraceHas(lines, ".. security PIC DLL status=-3\n"));
}

// Voltages that can't be read never become a cable type or a line voltage.
TEST_F(CorvexBoot, FailedReadingsAreErrorsNotVoltages) {
    ::setenv("QORN_PMPIC_SCRIPT", "1=1500,9=2000", 1);  // channel 8 never answers
    VirtualTime();
    sim.install();
    ASSERT_EQ(Boot(), 0);
    EXPECT_TRUE(PrintedHas("  CableType could not be read ("));
    ASSERT_TRUE(WaitControllerThread());
    auto cmds = Commands(sim);
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back().number, 20);
    // This 0 differs from the 7 that the first test gets for voltages which were read but match no
    // cable.
    EXPECT_EQ(cmds.back().params[0], 0) << "the cable type stays unknown";

    // The master pin's line reading fails: taken as a high line, not as 0 mV.
    ::setenv("QORN_PMPIC_SCRIPT", "9=2000", 1);
    // Counted after the controller thread has ended, so the one additional command can come only
    // from the ioctl below.
    size_t before = Commands(sim).size();
    EXPECT_EQ(drv.ioctl(0, SLAVE_SET_MASTER_MUX_PIN, intptr_t{0}, intptr_t{0}), 0);
    cmds = Commands(sim);
    ASSERT_EQ(cmds.size(), before + 1);
    EXPECT_EQ(cmds.back().number, 15);
    // A high line sends 0. With a readable 1500 mV the same ioctl sends 2, as the parameter table
    // further down expects.
    EXPECT_EQ(cmds.back().params[0], 0);

    // The marker value shows that a failed reading leaves the caller's variable untouched.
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

TEST_F(CorvexIoctl, LineVoltageSwitchesTheMeasurementOnAndOff) {
    uint32_t v = 0;
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_21, &v), 0);
    EXPECT_EQ(v, 1500u);
    auto s = Since();
    ASSERT_EQ(s.size(), 2u);
    // The two commands differ in the last byte alone, 2 to switch on and 8 to switch off.
    EXPECT_EQ(std::vector<uint8_t>(s[0].params, s[0].params + 4), (std::vector<uint8_t>{10, 2, 0, 2}));
    EXPECT_EQ(std::vector<uint8_t>(s[1].params, s[1].params + 4), (std::vector<uint8_t>{10, 2, 0, 8}));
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

TEST_F(CorvexIoctl, CableCheckAgainstTheConnectedCable) {
    // Cable 5 (levels 3, 3) is accepted only by "any".
    for (intptr_t requested : {1, 2, 3, 4}) EXPECT_EQ(drv.ioctl(0, SI_IOCTL_30, requested), -5005) << requested;
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_30, intptr_t{0}), 0);
    // 9 passes like 0, although it is none of the requests refused above.
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_30, intptr_t{9}), 0);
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
    // Closes the card first. Error texts and the cable check for "any" still answer, while a
    // command to the card gives -31.
    ASSERT_EQ(drv.ioctl(0, SI_IOCTL_44), 0);
    const char* text = nullptr;
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_43, intptr_t{-191}, &text), 0);
    // Has to be an ASSERT, because building a std::string from a null pointer is undefined.
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).size(), 0u);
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
