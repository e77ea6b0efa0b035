// QORNBrekD.so loaded by path, driven through its exports against the simulator.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/thread.h"
#include "platform/seams_control.h"
#include "qorn/qorn_brekd.h"
#include "shared/slave_io.h"
#include "sim/brekd/brekd_sim.h"
#include "tests/support/trace_capture.h"
#include "tools/fw_writer/fw_writer.h"

namespace {

using BootFn = int (*)(int, slave_io*);
using WriteFn = int (*)(int, const uint8_t*, int);
using ReadFn = int (*)(int, uint8_t*, int);
using IoctlFn = int (*)(int, int, ...);
using SetPrintfFn = BrekdTraceHookFn (*)(BrekdTraceHookFn, BrekdPromptHookFn);

// The driver calls its hooks through plain function pointers with no context argument, so what the
// hooks record has to live at file scope.
std::vector<int> g_exceptions;
std::vector<std::string> g_firmware_asked;
// While this is non-zero, read_firmware returns it before looking up any image. SetUp does not
// reset it, so a test that changes it puts 0 back itself.
int g_firmware_result = 0;
std::string g_printed;
std::string g_traced;

void on_exception(int code) { g_exceptions.push_back(code); }

// Hands out the writer's boot images as the library's reader would load them (mode 1).
int read_firmware(int mode, const char* file, const char* name, void** image) {
    // Recorded before a forced failure can return, so refused requests show up too. An entry reads
    // mode, file and name, as in "1:test.cdb:BREKD_OP"; a null file becomes an empty middle part.
    g_firmware_asked.push_back(std::to_string(mode) + ":" + (file ? file : "") + ":" + name);
    if (g_firmware_result != 0) return g_firmware_result;
    for (const fw::Image& img : fw::brekd_boot_images()) {
        if (img.name != name) continue;
        // These bytes are a local that dies on return, so the caller gets a malloc block of its
        // own. Nothing here frees that block.
        std::vector<uint8_t> bytes = fw::image_bytes(img);
        *image = std::malloc(bytes.size());
        std::memcpy(*image, bytes.data(), bytes.size());
        return 0;
    }
    // No image of that name. MissingFirmwareEntryGivesMinus70 forces the same code, and the boot
    // turns it into -70.
    return -2;
}

// Text beyond 511 characters is cut in g_printed, while the return value is still the full length,
// as with printf.
int print_hook(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    g_printed += buf;
    return n;
}

// Takes a va_list where print_hook takes the arguments themselves: the caller started the list and
// must end it, so there is no va_end here.
int trace_hook(const char* format, va_list args) {
    char buf[512];
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    g_traced += buf;
    return n;
}

// Gives each test a simulator, the driver library loaded by path with its exports resolved, and a
// slave_io filled for COM1. Tests adjust io_ before booting and judge the driver by its return
// codes, by the frames the simulator recorded and by what the hooks collected.
class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        g_traced.clear();
        g_exceptions.clear();  // a case run after another in one process starts clean
        start_sim({});
    }
    // Also runs when SetUp failed half way, hence the null check. The slot is closed while library
    // and simulator still exist. Only index 0 is closed here, so a test that boots another index
    // closes it itself. The clock goes back to real time because the setting would otherwise reach
    // the next test.
    void TearDown() override {
        if (lib_ != nullptr) {
            ioctl(0, SIOCLOSEB);
            dynlib_release(lib_);
        }
        brekd_sim_stop(sim_);
        seams_clock_virtual(false);
    }

    // The port variables are exported before the library is loaded. A failed ASSERT leaves only
    // this function, but gtest then skips the test body because the failure happened during SetUp.
    void start_sim(const BrekdSimConfig& config) {
        sim_ = brekd_sim_start(config);
        ASSERT_NE(sim_, nullptr);
        brekd_sim_export_env(sim_, 1);
        lib_ = dynlib_load_path(bin_path("QORNBrekD.so").c_str());
        ASSERT_NE(lib_, nullptr) << dynlib_last_error();
        dboot = reinterpret_cast<BootFn>(dynlib_symbol(lib_, "SlaveDBoot"));
        sioboot = reinterpret_cast<BootFn>(dynlib_symbol(lib_, "SlaveSioBoot"));
        write = reinterpret_cast<WriteFn>(dynlib_symbol(lib_, "SlaveSioWrite"));
        read = reinterpret_cast<ReadFn>(dynlib_symbol(lib_, "SlaveSioRead"));
        ioctl = reinterpret_cast<IoctlFn>(dynlib_symbol(lib_, "SlaveSioIoctl"));
        set_printf = reinterpret_cast<SetPrintfFn>(dynlib_symbol(lib_, "SetDovelPrintf"));
        ASSERT_TRUE(dboot && sioboot && write && read && ioctl && set_printf);
        io_ = slave_io{};
        // The low byte is the COM number and the next byte the slave id: 1 | 0xB5 << 8 is 0xB501.
        io_.port = 1 | kBrekdId << 8;
        io_.read_firmware_table = read_firmware;
        io_.master_exception = on_exception;
        io_.cdb_path = "test.cdb";
        // The hook table holds integers, so the function pointer is cast. The boot messages that
        // end up in g_printed come through this entry.
        io_.host_hook[0] = reinterpret_cast<intptr_t>(print_hook);
    }

    // Boots index 0 stepwise until it is done.
    int boot_stepwise(int index = 0) {
        // A result of 1 means the boot wants another call; 0 or an error ends it. The limit of 20
        // keeps a boot that never ends from hanging the test, and the 1 returned then fails the
        // caller's comparison with 0.
        for (int i = 0; i < 20; ++i) {
            int r = sioboot(index, &io_);
            if (r != 1) return r;
        }
        return 1;
    }

    // The control payloads (after the sub byte's frame header) the slave received since the mark.
    std::vector<std::vector<uint8_t>> payloads() {
        std::vector<std::vector<uint8_t>> out;
        for (auto& f : brekd_sim_requests(sim_)) {
            // Byte 1 of a frame counts the payload plus its check bytes. Up to 8 payload bytes
            // take one check byte, so 8 gives 9; longer ones take two, so 9 gives 11 and 10 never
            // occurs. Cutting two header bytes and the check leaves the payload: 34 05 08 05 03 00
            // 0A becomes 08 05 03 00.
            size_t checks = f[1] <= 9 ? 1 : 2;
            out.emplace_back(f.begin() + 2, f.end() - static_cast<long>(checks));
        }
        // Clearing makes each call return only what came since the last one, so a bare payloads()
        // call serves as the mark.
        brekd_sim_clear_requests(sim_);
        return out;
    }

    static constexpr uint32_t kBrekdId = 0xB5;
    TraceCapture viewer_;  // bound before the library looks for it (once per process)
    BrekdSim* sim_ = nullptr;
    DynLib lib_ = nullptr;
    slave_io io_{};
    BootFn dboot = nullptr, sioboot = nullptr;
    WriteFn write = nullptr;
    ReadFn read = nullptr;
    IoctlFn ioctl = nullptr;
    SetPrintfFn set_printf = nullptr;
};

TEST_F(Driver, UnbootedIndexIsAnErrorAndLengthZeroSendsNothing) {
    uint8_t b[4] = {};
    EXPECT_EQ(write(0, b, 0), 0);
    EXPECT_EQ(read(0, b, 0), 0);
    // With a length of 1 the missing context counts; the zero-length calls above returned 0 on the
    // same unbooted slot.
    EXPECT_EQ(write(0, b, 1), -10019);
    EXPECT_EQ(read(5, b, 1), -10019);
    EXPECT_EQ(ioctl(9, SLAVE_FLUSH, intptr_t{0}), -10019);
    EXPECT_TRUE(g_exceptions.empty());  // no descriptor to tell
    // Closing a slot that has no context is harmless.
    EXPECT_EQ(ioctl(3, SIOCLOSEB), 0);
    EXPECT_EQ(ioctl(300, SIOCLOSEB), 0);
}

TEST_F(Driver, StepwiseBootStartsTheOperatingCodeThenWritesAndReads) {
    ASSERT_EQ(boot_stepwise(7), 0);
    auto p = payloads();
    // Version query, the monitor's start command with the name, its answer, the lone start.
    ASSERT_GE(p.size(), 4u);
    EXPECT_TRUE(p[0].empty());
    // One sub byte and a 20-byte name field. Only the six letters are copied in, so the rest of
    // the field must arrive as zeros.
    std::vector<uint8_t> start(21, 0);
    start[0] = 0x83;
    std::memcpy(&start[1], "QornGo", 6);
    EXPECT_EQ(p[1], start);
    EXPECT_EQ(p.back(), (std::vector<uint8_t>{0x83}));
    EXPECT_EQ(brekd_sim_stats(sim_)->resets.load(), 1);

    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(write(7, data, 8), 0);
    uint8_t back[8] = {};
    EXPECT_EQ(read(7, back, 8), 0);
    EXPECT_EQ(std::memcmp(back, data, 8), 0);
    EXPECT_EQ(read(7, back, 8), 1);  // nothing there yet
    payloads();
    // More than a frame holds is refused before anything is sent.
    uint8_t big[300];
    // The largest payload is 250 bytes, as its two check bytes bring the length byte to 252. A
    // write of 251 is therefore the smallest one refused.
    EXPECT_EQ(read(7, big, 300), -10030);
    EXPECT_EQ(write(7, big, 251), -10030);
    EXPECT_TRUE(payloads().empty());
    // A reply shorter than wanted is not a delivery.
    EXPECT_EQ(write(7, data, 2), 0);
    // The simulator hands back what was written, so only 2 of the 4 wanted bytes are there.
    EXPECT_EQ(read(7, back, 4), -10205);
    // TearDown closes index 0 only, and this test booted index 7.
    ioctl(7, SIOCLOSEB);
}

// The stepwise call that starts the operating code in flash waits for the monitor's answer
// within its answer time of 5 s, in attempts of 1 s: a late answer inside it is taken, a monitor
// that never answers ends the one call after 5 s, not after the read rule's six attempts of 15 s.
TEST_F(Driver, StepwiseStartWaitsForTheMonitorWithinItsAnswerTime) {
    seams_clock_yield_step(20);
    seams_clock_virtual(true, 1000);
    struct Case {
        int delay_ms;  // of each monitor command
        int result;
        uint64_t at_least_ms, below_ms;
    };
    for (Case c : {Case{100000000, -10003, 5000, 6000}, Case{3500, 0, 3500, 5000}}) {
        brekd_sim_knobs(sim_)->monitor_delay_ms = c.delay_ms;
        const uint64_t t0 = clock_ms64();
        EXPECT_EQ(sioboot(0, &io_), c.result) << c.delay_ms;
        const uint64_t took = clock_ms64() - t0;
        EXPECT_GE(took, c.at_least_ms) << c.delay_ms;
        EXPECT_LT(took, c.below_ms) << c.delay_ms;
    }
    brekd_sim_knobs(sim_)->monitor_delay_ms = 0;
}

TEST_F(Driver, PortFieldCarriesComAndSlaveId) {
    // Swaps in a simulator with another ready byte. The library is already loaded but has not
    // booted, so it picks up the newly exported port; TearDown stops the new simulator through
    // sim_.
    brekd_sim_stop(sim_);
    BrekdSimConfig config;
    config.ready_byte = 0xE5;
    sim_ = brekd_sim_start(config);
    brekd_sim_export_env(sim_, 1);
    io_.port = 1 | 0x55 << 8;  // COM1, older SIO slave
    ASSERT_EQ(boot_stepwise(), 0);
    // The SIO slave needs no start command: only the version query was sent.
    EXPECT_EQ(payloads().size(), 1u);
    EXPECT_EQ(brekd_sim_stats(sim_)->resets.load(), 1);
}

TEST_F(Driver, StepwiseBootAsksForFirmwareByName) {
    io_.unit = 1;  // RAM boot: loader and operating image are needed
    // The first two steps each still report 1, and by then both images have been asked for. The
    // boot_stepwise call further down carries on with this same boot.
    EXPECT_EQ(sioboot(0, &io_), 1);
    EXPECT_EQ(sioboot(0, &io_), 1);
    EXPECT_EQ(g_firmware_asked, (std::vector<std::string>{"1:test.cdb:BREKD_RLD", "1:test.cdb:BREKD_OP"}));
    // The loader and the segments go down, and the operating code starts in RAM.
    EXPECT_EQ(boot_stepwise(), 0);
    BrekdSimFlash f = brekd_sim_flash(sim_);
    EXPECT_EQ(f.loader_loads, 1);
    EXPECT_EQ(f.ram_boots, 1);
    EXPECT_EQ(f.code, BrekdCode::Operating);
    EXPECT_EQ(f.running_version, 312);
    // A second slave on the same images: they are loaded once per process.
    ioctl(0, SIOCLOSEB);
    EXPECT_EQ(boot_stepwise(), 0);
    EXPECT_EQ(g_firmware_asked.size(), 2u);
    EXPECT_EQ(brekd_sim_flash(sim_).ram_boots, 2);

    // The boot succeeds without a reset pulse, so the reset count taken just before must not move.
    io_.unit = 3;  // no boot at all: nothing but the port
    ioctl(0, SIOCLOSEB);
    int resets = brekd_sim_stats(sim_)->resets.load();
    EXPECT_EQ(sioboot(0, &io_), 0);
    EXPECT_EQ(brekd_sim_stats(sim_)->resets.load(), resets);
}

TEST_F(Driver, MissingFirmwareEntryGivesMinus70) {
    io_.unit = 1;
    g_firmware_result = -2;
    // The reader's code decides the boot error: -2 becomes -70, while -3 becomes -75. The failed
    // boot leaves the slot free to be tried again.
    EXPECT_EQ(sioboot(0, &io_), -70);
    g_firmware_result = -3;
    EXPECT_EQ(sioboot(0, &io_), -75);
    g_firmware_result = 0;
}

TEST_F(Driver, DBootOfARunningSlaveInstallsTheLockOrSelectsTheMux) {
    // Installed before the boot so that its trace lines reach g_traced and not the viewer.
    set_printf(trace_hook, nullptr);
    io_.unit = 4;
    ASSERT_EQ(dboot(0, &io_), 0);
    EXPECT_NE(g_printed.find("BrekD slave found on COM 1\n"), std::string::npos);
    EXPECT_NE(g_printed.find("Cable type: PKW 38-pole\n\n"), std::string::npos);
    EXPECT_NE(g_traced.find("\nSlaveDBoot on COM1\n"), std::string::npos);
    EXPECT_NE(g_traced.find("SIDReserveAccessSemaphores\n"), std::string::npos);
    uint8_t d[2] = {5, 6};
    EXPECT_EQ(write(0, d, 2), 0);  // through the access lock
    auto reboot = reinterpret_cast<BootFn>(dynlib_symbol(lib_, "SlaveDReboot"));
    int resets = brekd_sim_stats(sim_)->resets.load();
    EXPECT_EQ(reboot(0, &io_), 0);
    EXPECT_EQ(brekd_sim_stats(sim_)->resets.load(), resets + 1);
    EXPECT_EQ(reboot(4, &io_), -10019);

    // Both records are emptied so that the checks below see the second boot alone.
    g_traced.clear();
    payloads();
    // With a mux pin set, the boot ends by sending the mux selection, in which the 3 is this pin,
    // and no access semaphores are reserved.
    io_.mux_pin = 3;
    ASSERT_EQ(dboot(0, &io_), 0);
    EXPECT_EQ(payloads().back(), (std::vector<uint8_t>{0x08, 5, 3, 0}));
    EXPECT_EQ(g_traced.find("SIDReserveAccessSemaphores"), std::string::npos);
}

// A slave that never sends its ready byte: nothing seems to run after the reset, the monitor
// goes into RAM, and the loader's start brings no ready byte either.
TEST_F(Driver, DBootWithoutReadyByteIsASlaveError) {
    fw::Container c;
    c.images = fw::brekd_boot_images();
    const std::string container = bin_path("brekd-exports-test-" + std::to_string(process_id()) + ".cdb");
    ASSERT_TRUE(fw::write_file(container, fw::build(c)));
    io_.cdb_path = container.c_str();
    brekd_sim_knobs(sim_)->no_ready = 100;
    seams_clock_yield_step(10);
    seams_clock_virtual(true, 1000);
    io_.unit = 4;
    EXPECT_EQ(dboot(0, &io_), -10003);
    seams_clock_virtual(false);
    brekd_sim_knobs(sim_)->no_ready = 0;  // the close's reset pulse is answered
    std::remove(container.c_str());
    BrekdSimFlash f = brekd_sim_flash(sim_);
    EXPECT_EQ(f.loader_loads, 1);
    EXPECT_EQ(f.ram_boots, 1);
    EXPECT_EQ(f.code, BrekdCode::Monitor);
}

// The control after a boot follows the host flag copy: a boot takes it from the descriptor, a
// reboot keeps it, and SI_IOCTL_42 clears it, so that the next reboot sends no 0x24.
TEST_F(Driver, HostFlagControlFollowsTheCopyThatIoctl42Clears) {
    auto reboot = reinterpret_cast<BootFn>(dynlib_symbol(lib_, "SlaveDReboot"));
    io_.unit = 4;
    io_.host_flag = 1;
    auto host_flag_controls = [&] {
        int n = 0;
        for (auto& f : brekd_sim_requests(sim_)) n += ((f[0] >> 3) & 0x0F) == 6 && f[1] == 2 && f[2] == 0x24;
        brekd_sim_clear_requests(sim_);
        return n;
    };
    ASSERT_EQ(dboot(0, &io_), 0);
    EXPECT_EQ(host_flag_controls(), 1);
    ASSERT_EQ(reboot(0, &io_), 0);
    EXPECT_EQ(host_flag_controls(), 1);
    EXPECT_EQ(ioctl(0, SI_IOCTL_42, intptr_t{0}), 0);
    EXPECT_EQ(host_flag_controls(), 0);
    ASSERT_EQ(reboot(0, &io_), 0);
    EXPECT_EQ(host_flag_controls(), 0);
}

TEST_F(Driver, LinkFailureOfAWriteIsASlaveError) {
    ASSERT_EQ(boot_stepwise(), 0);
    seams_clock_yield_step(20);
    seams_clock_virtual(true, 1000);
    // 1 << 20 wrong sequence numbers outlast the driver's repeats, so the exchange cannot succeed.
    // The knob is set after the boot because the boot needs working exchanges.
    brekd_sim_knobs(sim_)->wrong_seqs = 1 << 20;
    uint8_t d[1] = {1};
    EXPECT_EQ(write(0, d, 1), -10003);
}

// A failed exchange of a control goes to the library's master-exception hook with the slave
// code, once; a write's failure is only returned (the library's own read path reports reads).
TEST_F(Driver, FailedControlExchangeIsHandedToTheExceptionHook) {
    ASSERT_EQ(boot_stepwise(), 0);
    seams_clock_yield_step(20);
    seams_clock_virtual(true, 1000);
    g_exceptions.clear();
    brekd_sim_knobs(sim_)->wrong_seqs = 1 << 20;
    uint8_t d[1] = {1};
    EXPECT_EQ(write(0, d, 1), -10003);
    EXPECT_TRUE(g_exceptions.empty());
    uint32_t status = 0;
    EXPECT_EQ(ioctl(0, SI_IOCTL_17, reinterpret_cast<intptr_t>(&status)), -10003);
    // Exactly one entry, however many repeats the exchange went through.
    EXPECT_EQ(g_exceptions, std::vector<int>{-10003});
    // Lets the close in TearDown meet a slave that answers properly again.
    brekd_sim_knobs(sim_)->wrong_seqs = 0;
}

TEST_F(Driver, IoctlsSpeakTheControlTable) {
    ASSERT_EQ(boot_stepwise(), 0);
    payloads();
    using P = std::vector<uint8_t>;
    uint32_t u = 0xFFFFFFFF;
    uint8_t buf[16] = {};

    EXPECT_EQ(ioctl(0, SI_IOCTL_1, intptr_t{3}, intptr_t{7}), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_2, intptr_t{3}), 7);
    // Index 10 is accepted with result 0 but sends nothing: the four calls leave only two
    // payloads, both for index 3.
    EXPECT_EQ(ioctl(0, SI_IOCTL_1, intptr_t{10}, intptr_t{1}), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_2, intptr_t{10}), 0);
    EXPECT_EQ(payloads(), (std::vector<P>{{3, 7}, {3}}));

    // Words go out low byte first, so 0x1234 appears as 34 12 behind the sub byte.
    EXPECT_EQ(ioctl(0, SLAVE_FLUSH, intptr_t{0x1234}), 0);
    // The simulator answers a control with bytes counting up from its sub byte. Sub byte 0x03
    // yields 3, and the two-byte answer to 0x09 is 09 0A, read as 0x0A09. The expected values
    // below follow from this.
    EXPECT_EQ(ioctl(0, SI_IOCTL_7), 0x03);
    // The argument acts in reverse: 0 sends the value 90, and 1 sends 0.
    EXPECT_EQ(ioctl(0, SI_IOCTL_10, intptr_t{0}), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_10, intptr_t{1}), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_11), 0x05);
    EXPECT_EQ(ioctl(0, SI_IOCTL_12), 0x05);
    EXPECT_EQ(ioctl(0, SI_IOCTL_17, reinterpret_cast<intptr_t>(&u)), 0);
    EXPECT_EQ(u, 0x07u);
    EXPECT_EQ(payloads(), (std::vector<P>{{0x02, 0x34, 0x12}, {0x03}, {0x04, 90}, {0x04, 0}, {0x05}, {0x05}, {0x06},
                                          {0x07}}));

    EXPECT_EQ(ioctl(0, SI_IOCTL_20, reinterpret_cast<intptr_t>(buf)), 0);
    EXPECT_EQ(P(buf, buf + 4), (P{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(ioctl(0, SI_IOCTL_22, reinterpret_cast<intptr_t>(&u)), 0);
    EXPECT_EQ(u, 0x0A09u);
    const uint8_t mux[3] = {5, 3, 9};
    EXPECT_EQ(ioctl(0, SLAVE_SET_MUX, reinterpret_cast<intptr_t>(mux), reinterpret_cast<intptr_t>(&u)), 0);
    EXPECT_EQ(u, 0x08u);
    EXPECT_EQ(ioctl(0, SI_IOCTL_28, intptr_t{0x0102}), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_29, intptr_t{0x0304}, intptr_t{0x55}), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_32, reinterpret_cast<intptr_t>(buf)), 0);
    EXPECT_EQ(buf[13], 0x0D + 13);
    uint8_t fourteen[14];
    for (int i = 0; i < 14; ++i) fourteen[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(ioctl(0, SI_IOCTL_33, reinterpret_cast<intptr_t>(fourteen)), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_35, intptr_t{0x11223344}), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_39, intptr_t{0xBEEF}), 0);
    // Only the low byte is sent, so 0x1FF arrives as FF.
    EXPECT_EQ(ioctl(0, SI_IOCTL_40, intptr_t{0x1FF}), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_41, reinterpret_cast<intptr_t>(buf)), 0);
    EXPECT_EQ(P(buf, buf + 4), (P{0x12, 0x13, 0x14, 0x15}));
    P p33 = {0x0C};
    p33.insert(p33.end(), fourteen, fourteen + 14);
    EXPECT_EQ(payloads(), (std::vector<P>{{0x01}, {0x09}, {0x08, 5, 3, 9}, {0x0A, 0x02, 0x01}, {0x0B, 0x04, 0x03, 0x55},
                                          {0x0D}, p33, {0x10, 0x44, 0x33, 0x22, 0x11}, {0x11, 0xEF, 0xBE},
                                          {0x25, 0xFF}, {0x12}}));
    EXPECT_TRUE(g_exceptions.empty());
}

TEST_F(Driver, IoctlBlockReadAndLocalCodes) {
    ASSERT_EQ(boot_stepwise(), 0);
    payloads();
    std::vector<uint8_t> big(500, 0);
    // A block read is split into requests of at most 240 bytes: 500 is 240 + 240 + 20. Success is
    // reported as 1 here, not 0.
    EXPECT_EQ(ioctl(0, SI_IOCTL_19, reinterpret_cast<intptr_t>(big.data()), intptr_t{500}), 1);
    auto p = payloads();
    EXPECT_EQ(p, (std::vector<std::vector<uint8_t>>{{0x0F, 240}, {0x0F, 240}, {0x0F, 20}}));
    EXPECT_EQ(big[0], 0x0F);
    EXPECT_EQ(big[239], static_cast<uint8_t>(0x0F + 239));
    // Each answer starts counting afresh. The third block begins at offset 480, so byte 499 is its
    // number 19 and holds 0x0F + 19.
    EXPECT_EQ(big[499], static_cast<uint8_t>(0x0F + 19));

    // Cable code 0 from the boot.
    struct CableCase {
        intptr_t kind;
        int result;
    };
    for (CableCase c : {CableCase{1, 0}, CableCase{2, -5005}, CableCase{3, -5005}, CableCase{4, -5005},
                        CableCase{7, 0}})
        EXPECT_EQ(ioctl(0, SI_IOCTL_30, c.kind), c.result) << c.kind;

    // Has to match the layout the library uses, because SI_IOCTL_31 hands back a pointer to the
    // counters instead of filling a buffer.
    struct Counters { uint32_t exchanges, resyncs, repeated, failed; };
    Counters* counters = nullptr;
    EXPECT_EQ(ioctl(0, SI_IOCTL_31, reinterpret_cast<intptr_t>(&counters)), 0);
    ASSERT_NE(counters, nullptr);
    EXPECT_GE(counters->exchanges, 5u);
    // Preset to ones so that a call that wrote nothing would fail the check for zeros.
    uint8_t serial[3] = {1, 1, 1};
    EXPECT_EQ(ioctl(0, SI_IOCTL_34, reinterpret_cast<intptr_t>(serial)), 0);
    EXPECT_EQ(serial[0] | serial[1] | serial[2], 0);
    for (int code : {3, 4, 16, 18, 42}) EXPECT_EQ(ioctl(0, code, intptr_t{0}), 0) << code;
    for (int code : {0, 5, 8, 9, 13, 14, 15, 21, 23, 24, 25, 26, 37, 43, 44, 45, -1})
        EXPECT_EQ(ioctl(0, code, intptr_t{0}), SLAVE_ERR_UNSUPPORTED) << code;
    // The block-read frames were already taken above, so this shows that none of the codes since
    // then used the line.
    EXPECT_TRUE(payloads().empty());

    // After the close, the slot has no context; a second close is harmless.
    EXPECT_EQ(ioctl(0, SIOCLOSEB), 0);
    EXPECT_EQ(ioctl(0, SIOCLOSEB), 0);
    EXPECT_EQ(ioctl(0, SI_IOCTL_7), -10019);
}

// A caller's null pointer is a parameter error: nothing goes to the line and the library's
// exception hook (which would mark the slave for a reboot) hears nothing of it.
TEST_F(Driver, NullPointersAreParameterErrorsWithoutTheExceptionHook) {
    ASSERT_EQ(boot_stepwise(), 0);
    payloads();
    g_exceptions.clear();
    struct NullCase {
        int code;
        intptr_t second;
    };
    // For SI_IOCTL_19 the second argument is a length; 8 leaves the null buffer as the only thing
    // wrong with the call.
    for (NullCase c : {NullCase{SI_IOCTL_17, 0}, NullCase{SI_IOCTL_19, 8}, NullCase{SI_IOCTL_20, 0},
                       NullCase{SI_IOCTL_22, 0}, NullCase{SLAVE_SET_MUX, 0}, NullCase{SI_IOCTL_32, 0},
                       NullCase{SI_IOCTL_33, 0}, NullCase{SI_IOCTL_41, 0}}) {
        EXPECT_EQ(ioctl(0, c.code, intptr_t{0}, c.second), -10031) << c.code;
    }
    // Here the selection itself is given and only the pointer for the result is null, which must
    // be refused before the selection is sent.
    uint8_t sel[3] = {0x80, 1, 0};
    EXPECT_EQ(ioctl(0, SLAVE_SET_MUX, reinterpret_cast<intptr_t>(sel), intptr_t{0}), -10031) << "null result word";
    EXPECT_TRUE(g_exceptions.empty());
    EXPECT_TRUE(payloads().empty());
    // The slave still serves.
    uint32_t status = 0;
    EXPECT_GE(ioctl(0, SI_IOCTL_17, reinterpret_cast<intptr_t>(&status)), 0);
}

TEST_F(Driver, TraceLinesGoToTheHookOrTheViewer) {
    // The return value is the hook now in force, not the one replaced: the later call with null
    // returns null although trace_hook was installed.
    EXPECT_EQ(set_printf(trace_hook, nullptr), trace_hook);
    ioctl(0, SLAVE_DSO_LOAD, intptr_t{1});
    EXPECT_EQ(g_traced, "SLAVE_DSO_LOAD\n");
    EXPECT_EQ(set_printf(nullptr, nullptr), nullptr);
    ioctl(0, SLAVE_DSO_LOAD, intptr_t{1});
    EXPECT_TRUE(viewer_.wait_for("SLAVE_DSO_LOAD\n"));
    // Unchanged since the first call, so the second line went to the viewer alone.
    EXPECT_EQ(g_traced, "SLAVE_DSO_LOAD\n");
}

}  // namespace
