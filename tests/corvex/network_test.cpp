// QornCorvex.so without a card against the simulated network multiplexer: the logon (server
// program kept or replaced), the flash firmware brought up to date, the network boot, the
// operations on the open connection and the failures that end the boot.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "platform/clock.h"
#include "platform/prompt.h"
#include "platform/seams_control.h"
#include "sim/vci/vci_sim.h"
#include "tests/corvex/corvex_fixture.h"
#include "tests/support/vci_cdb.h"
#include "tools/fw_writer/fw_writer.h"

extern "C" void __lsan_disable() __attribute__((weak));

namespace corvex_test {
namespace {

constexpr uint8_t kCodeVersion = 2, kCodeUpload = 4, kCodeTerminate = 12, kCodeFlashFile = 16;
constexpr uint8_t kMuxBoot = 0x14, kMuxDirectory = 0x52, kMuxSlaveWrite = 3;
constexpr size_t kOperatingSize = 5000, kTlSize = 12000;

fw::Image Entry(const std::string& name, size_t size, uint16_t version) {
    return vci_image(name, size, version, static_cast<uint8_t>(version + 1));
}

bool TraceHas(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// Time runs fast and evenly: the platform clock moves 40 ms on with each real millisecond,
// for every thread alike, so that waits of many seconds pass in a fraction of that and
// which of two waits ends first stays as it would be in real time.
class FastClock {
public:
    void start() {
        seams_clock_virtual(true, 1000);
        seams_clock_yield_step(0);
        stop_ = false;
        thread_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                seams_clock_advance(40);
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        seams_clock_virtual(false);
    }
    ~FastClock() { stop(); }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct FlashVersions {
    uint32_t operating, tl;  // 0: not on the flash disk
};

class CorvexNetwork : public CorvexFixture {
protected:
    void SetUp() override {
        CorvexFixture::SetUp();
        std::random_device rd;
        net = vci_sim_start_free(rd(), VciSimOptions{});
        ASSERT_NE(net, nullptr);
        ::setenv("QORN_CORVEX_ADDRESS", vci_dotted(vci_sim_address(net)).c_str(), 1);
        WriteContainer(true);
        Flash({300, 400});  // the container's versions 3 and 4
    }
    void TearDown() override {
        CorvexFixture::TearDown();
        clock.stop();
        vci_sim_stop(net);
    }
    void WriteContainer(bool with_tl) {
        fw::Container c;
        c.images = {Entry("VCI_CE_MONITOR_CODE", 300, 2), Entry("CORVEX_CS_OPERATING_CODE", kOperatingSize, 3)};
        if (with_tl) c.images.push_back(Entry("CORVEX_TL_OPERATING_CODE", kTlSize, 4));
        path_ = (dir_ / "net.cdb").string();
        ASSERT_TRUE(fw::write_file(path_, fw::build(c)));
        desc.cdb_path = path_.c_str();
    }
    void Flash(FlashVersions v) {
        vci_sim_mux(net, [&](vcimux::Mux& m, vcimux::Faults&) {
            m.flash.clear();
            if (v.operating != 0) m.flash.push_back({"OstrelGo", "", 0, v.operating, 0, {}});
            if (v.tl != 0) m.flash.push_back({"TLSlave", "", 0, v.tl, 0, {}});
        });
    }
    VciSimRecord Record() { return vci_sim_record(net); }
    size_t Requests(uint8_t code) {
        auto codes = Record().codes;
        return static_cast<size_t>(std::count(codes.begin(), codes.end(), code));
    }
    // Data bytes streamed with a code, and the names they went under.
    size_t Streamed(uint8_t code) {
        size_t n = 0;
        for (const VciSimChunk& c : Record().chunks) n += c.code == code ? c.size : 0;
        return n;
    }
    std::vector<uint8_t> MuxCommands() {
        std::vector<uint8_t> c;
        vci_sim_mux(net, [&](vcimux::Mux& m, vcimux::Faults&) { c = m.commands; });
        return c;
    }

    VciSim* net = nullptr;
    FastClock clock;
};

TEST_F(CorvexNetwork, WithoutACardLogsOnChecksTheFirmwareAndBootsIt) {
    ASSERT_EQ(Boot(), 0);
    EXPECT_TRUE(PrintedHas("Logon OK.\n"));
    EXPECT_TRUE(PrintedHas("Boot OK.\n"));
    // The multiplexer's cable comes from its device service.
    EXPECT_TRUE(PrintedHas("  CableType:            1\n"));
    auto lines = TraceLines();
    EXPECT_TRUE(TraceHas(lines, ".. fail, locate Corvex via Toolkit\n"));
    EXPECT_TRUE(TraceHas(lines, "Logon to VCI, adr=" + vci_dotted(vci_sim_address(net)) + "\n"));
    EXPECT_TRUE(TraceHas(lines, "CORVEX_CS_OPERATING_CODE: 300\n")) << "the file version list";
    EXPECT_TRUE(TraceHas(lines, ".. IP port open. Interrogate..\n"));
    EXPECT_TRUE(TraceHas(lines, "Boot CORVEX_QORN_CODE, configuration=0 0\n"));
    auto record = Record();
    EXPECT_EQ(record.connections, 2) << "the server program was replaced in the first round";
    ASSERT_EQ(record.logon_params.size(), 9u);
    EXPECT_EQ(record.logon_params[4], 2000 & 0xFF) << "receive time-out 2000 ms";
    EXPECT_EQ(record.logon_params[5], 2000 >> 8);
    auto mux = MuxCommands();
    EXPECT_EQ(std::count(mux.begin(), mux.end(), kMuxDirectory), 1);
    EXPECT_EQ(std::count(mux.begin(), mux.end(), kMuxBoot), 1);
    EXPECT_EQ(Requests(kCodeFlashFile), 0u) << "the flash was current";
}

// The first logon round uploads the server program whatever version runs, then logs on again;
// the second round never uploads (nothing would be left to log on with). A failed upload ends
// the rounds on the connection there is.
struct ServerCase {
    const char* name;
    uint16_t running;
    uint16_t upload_result;
    size_t data_chunks;
    int connections;
};
void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }
class CorvexNetworkServer : public CorvexNetwork, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(CorvexNetworkServer, IsUploadedInTheFirstRound) {
    vci_sim_knobs(net)->server_version = GetParam().running;
    vci_sim_knobs(net)->stream_result = GetParam().upload_result;
    ASSERT_EQ(Boot(), 0);
    auto record = Record();
    EXPECT_EQ(std::count(record.targets.begin(), record.targets.end(), std::string("newserver.exe")), 1);
    EXPECT_EQ(std::count_if(record.chunks.begin(), record.chunks.end(),
                            [](const VciSimChunk& c) { return c.code == kCodeUpload; }),
              static_cast<long>(GetParam().data_chunks));
    EXPECT_EQ(record.connections, GetParam().connections);
    EXPECT_EQ(std::count(record.codes.begin(), record.codes.end(), kCodeVersion), GetParam().connections);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), 1) << "logged on after the rounds";
}

INSTANTIATE_TEST_SUITE_P(Rounds, CorvexNetworkServer,
                         ::testing::Values(ServerCase{"MatchingVersionIsReplacedToo", 0x0312, 0, 1, 2},
                                           ServerCase{"OtherVersionIsReplacedOnce", 0x0200, 0, 1, 2},
                                           ServerCase{"RefusedUploadKeepsTheConnection", 0x0312, 5, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FlashCase {
    const char* name;
    FlashVersions flash;
    bool tl_in_container;
    std::vector<std::string> written;
    size_t bytes;
};
void PrintTo(const FlashCase& c, std::ostream* os) { *os << c.name; }
class CorvexNetworkFlash : public CorvexNetwork, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(CorvexNetworkFlash, FilesThatDifferFromTheContainerAreWritten) {
    WriteContainer(GetParam().tl_in_container);
    Flash(GetParam().flash);
    ASSERT_EQ(Boot(), 0);
    auto targets = Record().targets;
    EXPECT_EQ(targets, GetParam().written);
    EXPECT_EQ(Streamed(kCodeFlashFile), GetParam().bytes) << "the entries' image data";
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CorvexNetworkFlash,
    ::testing::Values(FlashCase{"Current", {300, 400}, true, {"newserver.exe"}, 0},
                      FlashCase{"OperatingCodeOlder", {200, 400}, true, {"newserver.exe", "OstrelGo"}, kOperatingSize},
                      FlashCase{"EmptyFlash", {0, 0}, true, {"newserver.exe", "OstrelGo", "TLSlave"},
                                kOperatingSize + kTlSize},
                      FlashCase{"NothingToWriteTheTlSlaveFrom", {0, 0}, false, {"newserver.exe", "OstrelGo"},
                                kOperatingSize}),
    [](const auto& info) { return std::string(info.param.name); });

struct NetFailCase {
    const char* name;
    void (*arrange)(VciSim*);
    int result;
    bool fast_clock = false;  // the failure takes one or more reply waits
};
void PrintTo(const NetFailCase& c, std::ostream* os) { *os << c.name; }
class CorvexNetworkFailure : public CorvexNetwork, public ::testing::WithParamInterface<NetFailCase> {};

// Each failure reaches the host minus 10000 and leaves no connection behind: nothing answers
// for a multiplexer afterwards, and the simulator's connection was closed.
TEST_P(CorvexNetworkFailure, EndsTheBootWithItsCodeAndClosesTheConnection) {
    GetParam().arrange(net);
    if (GetParam().fast_clock) clock.start();
    EXPECT_EQ(Boot(), GetParam().result);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), -31);
    uint8_t b[2] = {1, 2};
    EXPECT_EQ(drv.write(0, b, 2), -10031);
    // A new boot logs on afresh once the fault is gone.
    vci_sim_mux(net, [](vcimux::Mux&, vcimux::Faults& f) { f = vcimux::Faults{}; });
    vci_sim_knobs(net)->drop_next = 0;
    vci_sim_knobs(net)->reset_next = 0;
    vci_sim_knobs(net)->silent = false;
    EXPECT_EQ(Boot(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CorvexNetworkFailure,
    ::testing::Values(
        NetFailCase{"BootRefused",
                    [](VciSim* s) { vci_sim_mux(s, [](vcimux::Mux&, vcimux::Faults& f) { f.boot_status = 1; }); },
                    -10016},
        // A reply that answers another command is not the boot's, whatever its status byte.
        NetFailCase{"BootReplyOfAnotherCommand",
                    [](VciSim* s) { vci_sim_mux(s, [](vcimux::Mux&, vcimux::Faults& f) { f.boot_echo = 0x13; }); },
                    -10014},
        NetFailCase{"DirectoryUnreadable",
                    [](VciSim* s) { vci_sim_mux(s, [](vcimux::Mux&, vcimux::Faults& f) { f.directory_status = 2; }); },
                    -10702},
        NetFailCase{"PeerClosesDuringTheLogon", [](VciSim* s) { vci_sim_knobs(s)->drop_next = 1; }, -10306},
        NetFailCase{"PeerResetsDuringTheLogon", [](VciSim* s) { vci_sim_knobs(s)->reset_next = 1; }, -10306},
        // A system whose socket layer would not start this once: the next boot starts it.
        NetFailCase{"SocketLayerWillNotStart", [](VciSim*) { seams_socket_start_failures(1); }, -10300},
        // A multiplexer that takes the request and never answers fails after the reply wait.
        NetFailCase{"SilentMultiplexer", [](VciSim* s) { vci_sim_knobs(s)->silent = true; }, -10003, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The close itself stops and joins every thread the connection started (transfer, response,
// debug): nothing is left for the library's unload to wait for.
TEST_F(CorvexNetwork, TheCloseEndsEveryThreadOfTheConnection) {
    auto threads = [] {
        std::error_code ec;
        auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
        return ec ? -1L : static_cast<long>(std::distance(it, std::filesystem::directory_iterator{}));
    };
    long before = threads();
    if (before < 0) GTEST_SKIP() << "no thread list of this process";
    ASSERT_EQ(Boot(), 0);
    EXPECT_GE(threads(), before + 3);
    ASSERT_EQ(drv.ioctl(0, SIOCLOSEB), 0);
    EXPECT_EQ(threads(), before);
}

// An engine error fetches the engine's debug data, and the refused logon is a failure with a
// code of the error table, not the engine's positive status.
TEST_F(CorvexNetwork, EngineErrorsEndTheLogon) {
    auto* knobs = vci_sim_knobs(net);
    knobs->status = 7;
    knobs->engine_log_length = 40;
    EXPECT_EQ(Boot(), -10014);
    EXPECT_FALSE(TraceHas(TraceLines(), "Logged on\n"));
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), -31);
    EXPECT_GT(Streamed(14), 0u) << "the debug data were fetched";
}

// A multiplexer that never answers costs one reply wait of the response time-out: the failed
// dialog leaves the permanent error -772, under which the close sends no TERMINATE (that
// would wait out a second reply).
TEST_F(CorvexNetwork, ASilentMultiplexerCostsOneReplyWaitAndNoLogoff) {
    vci_sim_knobs(net)->silent = true;
    clock.start();
    uint64_t start = clock_ms64();
    EXPECT_EQ(Boot(), -10003);
    uint64_t took = clock_ms64() - start;
    EXPECT_GE(took, 20000u);
    EXPECT_LT(took, 30000u);
    EXPECT_EQ(Requests(kCodeVersion), 1u);
    EXPECT_EQ(Requests(kCodeTerminate), 0u);
    EXPECT_TRUE(TraceHas(TraceLines(), "set permanent error"));
}

// A multiplexer that answers late, but within the response time-out, is waited for: 20000 ms
// for a reply, 60000 ms for each reply of a stream.
TEST_F(CorvexNetwork, LateRepliesWithinTheResponseTimeOutAreWaitedFor) {
    struct Case {
        uint8_t code;
        uint32_t late_ms;
    } cases[] = {{kCodeVersion, 2500}, {kCodeUpload, 25000}};
    clock.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << int{c.code} << ", " << c.late_ms << " ms");
        vci_sim_knobs(net)->late_code = c.code;
        vci_sim_knobs(net)->late_ms = c.late_ms;
        int connections = Record().connections;
        uint64_t start = clock_ms64();
        ASSERT_EQ(Boot(), 0);
        EXPECT_GE(clock_ms64() - start, c.late_ms);
        EXPECT_EQ(Record().connections - connections, 2) << "the upload went through: a second round";
        ASSERT_EQ(drv.ioctl(0, SIOCLOSEB), 0);
    }
}

// A connection that breaks during a reply (a socket error, not an orderly close) is shown to
// the operator in the prompt box and traced.
TEST_F(CorvexNetwork, ABrokenConnectionIsShownInThePromptBox) {
    seams_prompt_answer(kPromptOk);
    struct Case {
        const char* name;
        std::atomic<int> VciSimKnobs::*knob;
        uint32_t prompts;
    } cases[] = {{"closed", &VciSimKnobs::drop_next, 0}, {"reset", &VciSimKnobs::reset_next, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t before = seams_host()->prompt_count.load();
        ClearTrace();
        (vci_sim_knobs(net)->*c.knob) = 1;
        EXPECT_EQ(Boot(), -10306);
        EXPECT_EQ(seams_host()->prompt_count.load() - before, c.prompts);
        if (c.prompts == 0) continue;
        std::string text = seams_host()->prompt_last;
        EXPECT_EQ(text.rfind("Error: TCPRecv() ", 0), 0u) << text;
        EXPECT_NE(text, "Error: TCPRecv() 0\n");
        EXPECT_TRUE(TraceHas(TraceLines(), "Prompt: " + text));
    }
    seams_prompt_answer(0);
}

class CorvexNetworkOpen : public CorvexNetwork {
protected:
    void SetUp() override {
        CorvexNetwork::SetUp();
        ASSERT_EQ(Boot(), 0);
    }
};

TEST_F(CorvexNetworkOpen, OperationsReachTheMultiplexer) {
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), 1) << "ignition on";
    vci_sim_mux(net, [](vcimux::Mux&, vcimux::Faults& f) { f.ignition = 0; });
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), 0);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(drv.write(0, data, 4), 0);
    auto mux = MuxCommands();
    EXPECT_NE(std::find(mux.begin(), mux.end(), kMuxSlaveWrite), mux.end());
    uint8_t buf[4];
    EXPECT_EQ(drv.read(0, buf, 4), 1) << "nothing from the slave yet";
    // The cable check and the error texts need no transfer; 43 fills its output.
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_30, intptr_t{4}), 0) << "cable 1 is an OBD2 cable";
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_30, intptr_t{3}), -5005);
    const char* text = nullptr;
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_43, intptr_t{-772}, &text), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "09982: Resync connect fails in ControlDialog()");
}

// The line and battery voltages fill the caller's u32 whole, as they do on the card.
TEST_F(CorvexNetworkOpen, VoltagesFillTheCallersWordWhole) {
    vci_sim_knobs(net)->kline_mv = 1234;
    struct Case {
        int code;
        uint32_t mv;
    } cases[] = {{SI_IOCTL_21, 1234}, {SI_IOCTL_22, 12000}};
    for (const Case& c : cases) {
        uint32_t v = 0xFFFFFFFF;
        EXPECT_EQ(drv.ioctl(0, c.code, &v), 0) << c.code;
        EXPECT_EQ(v, c.mv) << c.code;
    }
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), 1) << "still connected";
}

// Codes the multiplexer cannot serve for this driver answer without closing the connection,
// and never write past the caller's buffer.
TEST_F(CorvexNetworkOpen, CodesWithoutAMultiplexerCounterpart) {
    uint8_t serial[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_34, serial), -790) << "no device record";
    EXPECT_EQ(serial[0] | serial[1] | serial[2], 0);
    EXPECT_EQ(serial[3], 0xEE) << "the serial number has three bytes";
    EXPECT_EQ(drv.ioctl(0, SLAVE_DSO_LOAD, intptr_t{0}), -2009);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), 1) << "still connected";
}

// The first write or read after the boot comes while a control unit is still on its way
// through the response thread: the unit is routed to its end before the replies of the exports
// go straight to the control-response ring, so each gets a reply of its own.
TEST_F(CorvexNetworkOpen, TheFirstWriteOrReadTakesTheControlRingOnlyAfterTheUnitInHand) {
    constexpr size_t kUnit = 4 + 1000;
    std::vector<uint8_t> unit = {82, 0, 0xE8, 0x03};
    unit.insert(unit.end(), 1000, 0x55);
    auto pending = [&] {
        size_t n = 0;
        vci_sim_mux(net, [&](vcimux::Mux& m, vcimux::Faults&) { n = m.pending(); });
        return n;
    };
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t buf[4];
    for (bool write_first : {true, false}) {
        SCOPED_TRACE(write_first ? "write first" : "read first");
        if (!write_first) {  // a new boot: the exports have not taken the ring over yet
            ASSERT_EQ(drv.ioctl(0, SIOCLOSEB), 0);
            ASSERT_EQ(Boot(), 0);
        }
        vci_sim_mux(net, [](vcimux::Mux&, vcimux::Faults& f) { f.response_limit = 300; });
        vci_sim_knobs(net)->delay_ms = 50;  // the unit takes four replies, each 50 ms late
        vci_sim_mux(net, [&](vcimux::Mux& m, vcimux::Faults&) { m.Inject(unit); });
        // The driver stored the first reply's bytes; the rest of the unit is still to come.
        for (int i = 0; i < 3000 && pending() == kUnit; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_LT(pending(), kUnit);
        ASSERT_GT(pending(), 0u);
        if (write_first) {
            EXPECT_EQ(drv.write(0, data, 4), 0);
        }
        EXPECT_EQ(drv.read(0, buf, 4), 1) << "nothing from the slave yet";
        if (!write_first) {
            EXPECT_EQ(drv.write(0, data, 4), 0);
        }
        vci_sim_knobs(net)->delay_ms = 0;
        vci_sim_mux(net, [](vcimux::Mux&, vcimux::Faults& f) { f = vcimux::Faults{}; });
        EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), 1) << "still connected";
    }
}

TEST_F(CorvexNetworkOpen, CloseLogsOffAndEndsTheConnection) {
    for (int code : {SIOCLOSEB, SI_IOCTL_44}) {
        SCOPED_TRACE(code);
        size_t before = Requests(kCodeTerminate);
        EXPECT_EQ(drv.ioctl(0, code), 0);
        EXPECT_EQ(Requests(kCodeTerminate), before + 1);
        EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), -31);
        uint8_t b[2] = {1, 2};
        EXPECT_EQ(drv.write(0, b, 2), -10031);
        EXPECT_EQ(drv.read(0, b, 2), -10031);
        ASSERT_EQ(Boot(), 0);
    }
}

TEST_F(CorvexNetworkOpen, AFailingOperationClosesTheConnection) {
    vci_sim_knobs(net)->drop_next = 1000;
    vci_sim_drop(net);
    int rc = drv.ioctl(0, SI_IOCTL_7);
    EXPECT_LT(rc, -10000);
    EXPECT_EQ(drv.ioctl(0, SI_IOCTL_7), -31) << "closed after the failure";
}

// Unloading the driver with the connection still open (no close before) stops its threads
// first: the child process must end normally, not in code that is gone.
TEST(CorvexNetworkUnload, WithTheConnectionOpenTheProcessEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::random_device rd;
            VciSim* net = vci_sim_start_free(rd(), VciSimOptions{});
            if (net == nullptr) std::exit(2);
            ::setenv("QORN_CORVEX_ADDRESS", vci_dotted(vci_sim_address(net)).c_str(), 1);
            DynLib lib = dynlib_load_path(bin_path("QornCorvex.so").c_str());
            if (lib == nullptr) std::exit(3);
            auto boot = reinterpret_cast<BootFn>(dynlib_symbol(lib, "SlaveCorvexBoot"));
            slave_io desc{};
            desc.cdb_path = "";
            // The connection's record stays behind with the unloaded library on purpose.
            if (__lsan_disable != nullptr) __lsan_disable();
            if (boot == nullptr || boot(0, &desc) != 0) std::exit(4);
            dynlib_release(lib);
            vci_sim_stop(net);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvex_test
