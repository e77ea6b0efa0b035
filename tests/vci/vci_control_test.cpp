#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/ventrosil/vci_control.h"
#include "drivers/ventrosil/vci_netlog.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/seams_control.h"
#include "platform/thread.h"
#include "sim/vci/vci_sim.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// One connection to a simulator of its own, on a loopback address no other test uses.
class VciLink : public ::testing::Test {
protected:
    // The order matters: the simulator must run before its address is known, and the shared error
    // state must be clear before the first exchange, since a global error left by an earlier test
    // would make the driver refuse it.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name and the process id both go into the seed, so tests in parallel processes
        // do not all start from the same one. Process 3 contributes 3 << 7 = 384.
        uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(info->name())) ^ (process_id() << 7);
        sim = vci_sim_start_free(seed, VciSimOptions{});
        ASSERT_NE(sim, nullptr);
        knobs = vci_sim_knobs(sim);
        log_dir = fs::temp_directory_path() / ("qorn-vci-net-" + std::to_string(process_id()));
        fs::create_directories(log_dir);
        log_dir_text = log_dir.string();
        settings.network_log_dir = log_dir_text.c_str();
        settings.receive_timeout_ms = 1000;
        toolkit.settings = &settings;
        con.server_address = vci_sim_address(sim);
        con.control_port = kVciDefaultControlPort;
        con.voltage_on_tcp_error = 16000;
        slave.connection = &con;
        slave.toolkit = &toolkit;
        SetGlobalError(0);
        VciSetAbortOnTCPError(0);
        VciSocketLogonReset(settings.receive_timeout_ms);
        ASSERT_EQ(IPConnect(&slave, true), 0);
    }
    // Closing the port comes first because it ends the debug thread, which the next line checks;
    // only then can the simulator go away. The hooks are cleared because some tests point them at
    // counters on their own stack.
    void TearDown() override {
        SIVCICloseControlPort(&slave, true);
        EXPECT_FALSE(VciDebugThreadRunning());
        vci_sim_stop(sim);
        seams_clock_virtual(false);
        g_vci_hooks = {};
        fs::remove_all(log_dir);
    }
    int dialog(uint8_t code, const std::vector<uint8_t>& tx, uint8_t* rx, int* rx_len, int* status) {
        return SIVCIControlDialog(rx, rx_len, &slave, code, tx.empty() ? nullptr : tx.data(),
                                  static_cast<int>(tx.size()), status, false, "TEST_HINT");
    }
    // n goes in as the capacity of rx and comes back as the length of the reply. The return value
    // tells whether the exchange itself worked, while the status is the engine's own verdict, so a
    // call can return 0 with a status of -900.
    int version(int* status = nullptr, int* length = nullptr) {
        uint8_t rx[kVciShortReply];
        int n = sizeof rx;
        int st = 0;
        int rc = dialog(VCISVRCMD_VERSION, {}, rx, &n, &st);
        if (status != nullptr) *status = st;
        if (length != nullptr) *length = n;
        return rc;
    }
    std::string network_log() { return read_file(log_dir / "network_ostrel.log"); }

public:
    VciSim* sim = nullptr;
    VciSimKnobs* knobs = nullptr;
    fs::path log_dir;
    std::string log_dir_text;
    VciLocateSettings settings{};
    VciToolkitRecord toolkit{};
    VciConnection con{};
    VciSlaveRecord slave{};
};

TEST_F(VciLink, DialogEchoesAndCountsSequence) {
    uint8_t rx[kVciShortReply];
    int n = sizeof rx;
    int status = -1;
    ASSERT_EQ(dialog(VCISVRCMD_VERSION, {}, rx, &n, &status), 0);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(n, 16);
    EXPECT_EQ(rx[0] | (rx[1] << 8), 0x0312);
    EXPECT_EQ(SIVCIKeepAlive(&slave), 0);
    std::vector<uint8_t> service = {11, 1, 0};
    n = sizeof rx;
    ASSERT_EQ(dialog(VCISVRCMD_DEVICE_SERVICE, service, rx, &n, &status), 0);
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::vector<uint8_t>(rx + 2, rx + 5), service);
    VciSimRecord r = vci_sim_record(sim);
    EXPECT_EQ(r.codes, (std::vector<uint8_t>{2, 1, 3}));
    EXPECT_EQ(r.sequences, (std::vector<uint8_t>{0, 1, 2}));
    EXPECT_EQ(VciSocket()->sequence, 3);
    // The debug connection says hello on a thread of its own.
    for (int i = 0; i < 200 && vci_sim_record(sim).debug_hello == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vci_sim_record(sim).debug_hello, 1);
}

TEST_F(VciLink, LongReplyIsReadToItsEndAndReportsItsFullLength) {
    knobs->version_length.store(240);
    uint8_t rx[10];
    std::memset(rx, 0xAA, sizeof rx);
    // The capacity given is 4 although rx has 10 bytes, so the filler at rx[4] shows a write past
    // the limit. The other 236 bytes must still be taken off the connection, or the next reply
    // would begin in their middle.
    int n = 4;
    ASSERT_EQ(dialog(VCISVRCMD_VERSION, {}, rx, &n, nullptr), 0);
    EXPECT_EQ(n, 240);
    EXPECT_EQ(rx[4], 0xAA);  // nothing beyond the capacity
    knobs->version_length.store(16);
    int len = 0;
    EXPECT_EQ(version(nullptr, &len), 0);  // the connection stays in step
    EXPECT_EQ(len, 16);
}

TEST_F(VciLink, StaleRepliesAreSkipped) {
    knobs->stale_before.store(3);
    int len = 0;
    EXPECT_EQ(version(nullptr, &len), 0);
    EXPECT_EQ(len, 16);
    knobs->stale_before.store(0);
    EXPECT_EQ(SIVCIKeepAlive(&slave), 0);
    EXPECT_EQ(slave.permanent_error.load(), 0);
}

// Up to 63 stale replies are skipped; the 64th fails the exchange.
TEST_F(VciLink, EndlessStaleRepliesFailTheExchange) {
    struct Case {
        int stale, rc;
    } cases[] = {{kVciMaxStaleReplies - 1, 0}, {kVciMaxStaleReplies, kVciErrCodeMismatch},
                 {kVciMaxStaleReplies + 5, kVciErrCodeMismatch}};
    static_assert(kVciMaxStaleReplies == 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stale);
        SIVCICloseControlPort(&slave, true);
        slave.permanent_error.store(0);
        VciSocketLogonReset(settings.receive_timeout_ms);
        ASSERT_EQ(IPConnect(&slave, true), 0);
        knobs->stale_before.store(c.stale);
        int len = 0;
        EXPECT_EQ(version(nullptr, &len), c.rc);
        EXPECT_EQ(slave.permanent_error.load(), c.rc == 0 ? 0 : kVciErrResync);
        if (c.rc == 0) {
            EXPECT_EQ(len, 16);
        }
    }
}

TEST_F(VciLink, PayloadsAroundTheSingleSendLimitArriveWhole) {
    // The sizes surround the single-send limit at 260 and end at 65535, the largest 16-bit length;
    // 65536 is refused below as a parameter error.
    for (int size : {0, 1, 259, 260, 261, 4000, 65535}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> tx(static_cast<size_t>(size));
        // Since 7 is odd, the bytes take all 256 values before they repeat, so a piece out of
        // place is likely to show. Index 37 gives 259, stored as 3.
        for (int i = 0; i < size; ++i) tx[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
        EXPECT_EQ(dialog(VCISVRCMD_TRANSFER, tx, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(vci_sim_record(sim).last_payload, tx);
    }
    std::vector<uint8_t> too_long(65536);
    EXPECT_EQ(dialog(VCISVRCMD_TRANSFER, too_long, nullptr, nullptr, nullptr), kVciErrParameter);
}

TEST_F(VciLink, VBattBookkeeping) {
    // The steps build on each other. A reply of kVciNoVBatt changes nothing. The other replies
    // become the current voltage, but only those above 6000 become the last valid one: 6000 leaves
    // 12000 in place, 6001 replaces it and 2500 leaves 6001.
    struct Step {
        uint16_t reply;
        uint16_t current;
        uint16_t last_valid;
    } steps[] = {{12000, 12000, 12000}, {kVciNoVBatt, 12000, 12000}, {6000, 6000, 12000}, {6001, 6001, 6001},
                 {2500, 2500, 6001}};
    for (const Step& s : steps) {
        knobs->vbatt.store(s.reply);
        ASSERT_EQ(SIVCIKeepAlive(&slave), 0);
        EXPECT_EQ(con.current_vbatt.load(), s.current) << s.reply;
        EXPECT_EQ(con.last_valid_vbatt.load(), s.last_valid) << s.reply;
    }
    uint16_t v = 0;
    EXPECT_EQ(SIVCIVBatt(&slave, &v), 0);
    EXPECT_EQ(v, 2500);
}

TEST_F(VciLink, LowVBattIsReportedOnlyWhenAsked) {
    knobs->vbatt.store(2000);
    int status = 0;
    EXPECT_EQ(version(&status), 0);
    EXPECT_EQ(status, 0);
    settings.report_error_on_low_vbatt = 1;
    std::atomic<int> syncs{0}, fetches{0};
    static std::atomic<int>* s_syncs;
    static std::atomic<int>* s_fetches;
    s_syncs = &syncs;
    s_fetches = &fetches;
    g_vci_hooks.sync_transfer_thread = [](VciSlaveRecord*) { ++*s_syncs; };
    g_vci_hooks.fetch_debug_data = [](VciSlaveRecord*) { ++*s_fetches; };
    EXPECT_EQ(version(&status), 0);
    EXPECT_EQ(status, kVciErrLowVBatt);
    EXPECT_EQ(syncs.load(), 1);
    // The command keeps the status as the connection's error, without fetching debug data.
    EXPECT_EQ(SIVCIKeepAlive(&slave), 0);
    EXPECT_EQ(fetches.load(), 0);
    EXPECT_EQ(slave.permanent_error.load(), kVciErrLowVBatt);
    EXPECT_EQ(SIVCIKeepAlive(&slave), kVciErrLowVBatt);  // refused now
    EXPECT_EQ(vci_sim_record(sim).codes.size(), 3u);
}

TEST_F(VciLink, EngineStatusBecomesThePermanentErrorFirstOneWins) {
    static std::atomic<int> fetches{0};
    g_vci_hooks.fetch_debug_data = [](VciSlaveRecord*) { ++fetches; };
    // The status travels as an unsigned 16-bit word, so -900 is sent as 64636 and must come back
    // as a signed number.
    knobs->status.store(static_cast<uint16_t>(-900));
    int status = 0;
    EXPECT_EQ(version(&status), 0);
    EXPECT_EQ(status, -900);
    EXPECT_EQ(slave.permanent_error.load(), 0);  // a bare dialog leaves the word alone
    EXPECT_EQ(SIVCIKeepAlive(&slave), 0);
    // Unlike the bare dialog above, the keep-alive runs as a command: it fetches the debug data
    // and keeps -900 as the permanent error, yet returns 0 itself.
    EXPECT_EQ(fetches.load(), 1);
    EXPECT_EQ(slave.permanent_error.load(), -900);
    knobs->status.store(static_cast<uint16_t>(-901));
    EXPECT_EQ(SIVCIKeepAlive(&slave), 0);  // -900 is below -317: dialogs still run
    EXPECT_EQ(slave.permanent_error.load(), -900);
}

TEST_F(VciLink, Refusals) {
    // Each case puts the driver in a state in which a dialog must be refused. The loop then checks
    // that nothing was sent: the sequence number and the simulator's count of codes both stay
    // where they were.
    struct Case {
        const char* name;
        std::function<void(VciLink*)> set;
        int rc;
    } cases[] = {
        {"global error", [](VciLink*) { SetGlobalError(-306); }, -306},
        {"word -316", [](VciLink* t) { t->slave.permanent_error.store(-316); }, -316},
        // A positive status is refused as a failure, never returned as a value.
        {"positive word", [](VciLink* t) { t->slave.permanent_error.store(1); }, kVciErrResponse},
        {"positive status", [](VciLink* t) { t->slave.permanent_error.store(5); }, kVciErrResponse},
        {"power down", [](VciLink* t) { ReportPowerDown(&t->slave); }, kVciErrPowerDown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.set(this);
        size_t before = vci_sim_record(sim).codes.size();
        uint8_t seq = VciSocket()->sequence;
        int status = 7;
        EXPECT_EQ(version(&status), c.rc);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(VciSocket()->sequence, seq);
        EXPECT_EQ(vci_sim_record(sim).codes.size(), before);
        SetGlobalError(0);
        slave.permanent_error.store(0);
        slave.power_down.store(0);
    }
    slave.permanent_error.store(kVciErrResync);  // a failed exchange does not stop later ones
    EXPECT_EQ(version(), 0);
    // Powering down overwrites the kVciErrResync already in the word, whereas a later engine
    // status leaves an earlier error standing. The word holds kVciErrPoweredDown, while a refused
    // dialog returns kVciErrPowerDown.
    ReportPowerDown(&slave);
    EXPECT_EQ(slave.permanent_error.load(), kVciErrPoweredDown);
    EXPECT_EQ(slave.transfer_stop.load(), 1);
}

TEST_F(VciLink, SilentServerTimesOutWithoutAbort) {
    settings.receive_timeout_ms = 200;
    // The socket has its own time-out, handed over by VciSocketLogonReset in SetUp, and that is
    // the one a dialog waits by; LongTimeOutOnTheVirtualClock sets nothing else.
    VciSocket()->receive_timeout_ms = 200;
    knobs->silent.store(true);
    uint64_t start = clock_ms64();
    EXPECT_EQ(version(), kVciErrTimeout);
    EXPECT_GE(clock_ms64() - start, 200u);
    EXPECT_EQ(GlobalError(), 0);
    EXPECT_EQ(slave.permanent_error.load(), kVciErrResync);
    EXPECT_EQ(VciSocket()->sequence, 1);  // the failure step counts the exchange
    EXPECT_FALSE(fs::exists(log_dir / "network_ostrel.log"));
}

// With abort on, a time-out concerns the whole process: the global error is set and a line is
// logged, while the connection's own word stays 0. Without abort, in the test above, it is the
// other way round.
TEST_F(VciLink, SilentServerWithAbortSetsGlobalErrorAndLogs) {
    VciSocket()->receive_timeout_ms = 200;
    VciSetAbortOnTCPError(1);
    knobs->silent.store(true);
    EXPECT_EQ(version(), kVciErrTcpTimeout);
    EXPECT_EQ(GlobalError(), kVciErrTcpTimeout);
    EXPECT_EQ(VciSocket()->sequence, 0);  // the abort leaves the counter alone
    EXPECT_EQ(slave.permanent_error.load(), 0);
    EXPECT_NE(network_log().find("TEST_HINT Media=Ethernet  09617: TCP/IP timeout"), std::string::npos);
    uint16_t v = 0;
    // voltage_on_tcp_error chooses what SIVCIVBatt reports once the connection is down.
    // kVciLastKnownGood asks for the last valid reading, here none and then 11000; a plain value
    // such as 16000 is reported as it is.
    con.voltage_on_tcp_error = kVciLastKnownGood;
    EXPECT_EQ(SIVCIVBatt(&slave, &v), kVciErrTcpTimeout);
    EXPECT_EQ(v, kVciNoVBattYet);  // no valid voltage seen yet
    con.last_valid_vbatt.store(11000);
    SIVCIVBatt(&slave, &v);
    EXPECT_EQ(v, 11000);
    con.voltage_on_tcp_error = 16000;
    SIVCIVBatt(&slave, &v);
    EXPECT_EQ(v, 16000);
}

TEST_F(VciLink, LongTimeOutOnTheVirtualClock) {
    VciSocket()->receive_timeout_ms = 5000;
    knobs->silent.store(true);
    // The switch comes after SetUp has connected on the real clock. Time then moves 250 ms per
    // yield, so the 5000 ms pass in about 20 yields instead of five real seconds, and the upper
    // bound of 6000 leaves room for four extra steps.
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(250);
    const uint32_t start = clock_ms();
    EXPECT_EQ(version(), kVciErrTimeout);
    // The whole time-out passes, and not much more (one yield step of slack per wait).
    const uint32_t took = clock_ms() - start;
    EXPECT_GE(took, 5000u);
    EXPECT_LE(took, 5000u + 1000u) << took;
}

TEST_F(VciLink, DroppedConnectionIsAReceiveErrorAtOnce) {
    for (int abort_mode : {0, 1}) {
        SCOPED_TRACE(abort_mode);
        if (abort_mode == 1) {
            // The first round has lost its connection, so the second needs a new one and a clear
            // error word before it can test the abort mode.
            VciSocketLogonReset(1000);
            ASSERT_EQ(IPConnect(&slave, true), 0);
            slave.permanent_error.store(0);
        }
        VciSetAbortOnTCPError(static_cast<uint16_t>(abort_mode));
        knobs->drop_next.store(1);
        uint64_t start = clock_ms64();
        int rc = version();
        EXPECT_LT(clock_ms64() - start, 900u);
        EXPECT_EQ(rc, kVciErrRecv);
        EXPECT_EQ(GlobalError(), abort_mode != 0 ? kVciErrRecv : 0);
    }
    EXPECT_NE(network_log().find("09606: IPStack recv() error"), std::string::npos);
}

// A failed exchange marks the connection broken in one step: the threads that read the word
// meanwhile (writers and readers of the rings) see 0 or the error, never a positive value they
// would hand back as a result.
TEST_F(VciLink, AFailedExchangeNeverShowsAPositivePermanentError) {
    VciLogOn(log_dir_text.c_str());  // the trace line between the old two stores widens the gap
    std::atomic<bool> done{false};
    std::atomic<int> positive{0};
    std::thread watcher([&] {
        while (!done.load())
            if (slave.permanent_error.load() > 0) positive.store(slave.permanent_error.load());
    });
    // The race may not show in a single try, so up to 40 failed exchanges are run, stopping at the
    // first positive value seen. Each one costs the connection, hence the close, reset and connect
    // before the next.
    for (int i = 0; i < 40 && positive.load() == 0; ++i) {
        SIVCICloseControlPort(&slave, true);
        VciSocketLogonReset(1000);
        ASSERT_EQ(IPConnect(&slave, true), 0);
        slave.permanent_error.store(0);
        knobs->drop_next.store(1);
        EXPECT_EQ(version(), kVciErrRecv);
        EXPECT_EQ(slave.permanent_error.load(), kVciErrResync);
    }
    done = true;
    watcher.join();
    VciLogOff();
    EXPECT_EQ(positive.load(), 0);
}

TEST_F(VciLink, SlowAnswer) {
    knobs->delay_ms.store(100);
    EXPECT_EQ(version(), 0);
    VciSocket()->receive_timeout_ms = 150;
    knobs->delay_ms.store(500);
    EXPECT_EQ(version(), kVciErrTimeout);
}

TEST_F(VciLink, LogoffOnlyWithAHealthyConnection) {
    // A clean word lets the logoff through, and so does -723, since errors below -317 do not stop
    // dialogs; -316 and the positive 5 do, and then nothing at all is sent.
    struct Case {
        int16_t word;
        bool sent;
    } cases[] = {{0, true}, {-316, false}, {-723, true}, {5, false}};
    for (const Case& c : cases) {
        slave.permanent_error.store(c.word);
        size_t before = vci_sim_record(sim).codes.size();
        SIVCILogoff(&slave);
        VciSimRecord r = vci_sim_record(sim);
        EXPECT_EQ(r.codes.size() - before, c.sent ? 1u : 0u) << c.word;
        if (c.sent) {
            EXPECT_EQ(r.codes.back(), VCISVRCMD_TERMINATE);
        }
    }
}

TEST_F(VciLink, ConcurrentExchangesStayInStep) {
    std::atomic<int> failures{0};
    std::thread other([&] {
        for (int i = 0; i < 50; ++i)
            if (SIVCIKeepAlive(&slave) != 0) ++failures;
    });
    for (int i = 0; i < 50; ++i)
        if (version() != 0) ++failures;
    other.join();
    EXPECT_EQ(failures.load(), 0);
    VciSimRecord r = vci_sim_record(sim);
    ASSERT_EQ(r.sequences.size(), 100u);
    // The simulator notes the numbers in order of arrival. 0 to 99 without gap or repeat means
    // that no two exchanges shared a number or overtook each other; 100 exchanges stay below 256,
    // so the byte does not wrap.
    for (size_t i = 0; i < r.sequences.size(); ++i) EXPECT_EQ(r.sequences[i], static_cast<uint8_t>(i));
}

TEST_F(VciLink, DebugTextReachesTheLogAndTheThreadStops) {
    // SetUp's connection is closed so that the log can be switched on before the new one opens;
    // otherwise the simulator's greeting on the debug port could pass before anything recorded it.
    SIVCICloseControlPort(&slave, false);
    EXPECT_FALSE(VciDebugThreadRunning());
    VciLogOn(log_dir_text.c_str());
    VciSocketLogonReset(1000);
    ASSERT_EQ(IPConnect(&slave, false), 0);
    char name[512];
    VciLogFileName(name, sizeof name);
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = read_file(name).find("sim: debug port up") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(VciDebugThreadRunning());
    uint64_t start = clock_ms64();
    SIVCICloseControlPort(&slave, false);
    EXPECT_LT(clock_ms64() - start, kVciDebugJoinTimeout);
    EXPECT_FALSE(VciDebugThreadRunning());
    VciLogOff();
}

// A file stream: chunk sizes and flags for lengths around the chunk size.
class VciStream : public VciLink {
protected:
    std::string make_file(size_t size) {
        fs::path p = log_dir / ("src-" + std::to_string(size));
        std::ofstream f(p, std::ios::binary);
        std::string data(size, 'q');
        f.write(data.data(), static_cast<std::streamsize>(size));
        return p.string();
    }
};

TEST_F(VciStream, ChunksAndFlags) {
    // Data goes out in chunks of 10000 bytes. Flag 2 marks the last chunk, and the first carries
    // flag 1 only when there is no target name. So 25000 bytes give 10000 with 1, 10000 with 0 and
    // 5000 with 2; an exact 10000 is one chunk with 3, and an empty file still sends one chunk of
    // 0 bytes.
    struct Case {
        size_t size;
        const char* target;
        std::vector<uint32_t> sizes;
        std::vector<uint8_t> flags;
    } cases[] = {
        {0, nullptr, {0}, {3}},
        {1, nullptr, {1}, {3}},
        {9999, "a.bin", {9999}, {2}},
        {10000, nullptr, {10000}, {3}},
        {10001, nullptr, {10000, 1}, {1, 2}},
        {20000, "b.bin", {10000, 10000}, {0, 2}},
        {25000, nullptr, {10000, 10000, 5000}, {1, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        size_t before = vci_sim_record(sim).chunks.size();
        std::string file = make_file(c.size);
        ASSERT_EQ(SIVCITransferStream(file.c_str(), nullptr, &slave, c.target, VCISVRCMD_LOAD_RAM), 0);
        VciSimRecord r = vci_sim_record(sim);
        std::vector<uint32_t> sizes;
        std::vector<uint8_t> flags;
        for (size_t i = before; i < r.chunks.size(); ++i) {
            sizes.push_back(r.chunks[i].size);
            flags.push_back(r.chunks[i].flags);
            EXPECT_EQ(r.chunks[i].code, VCISVRCMD_LOAD_RAM);
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(flags, c.flags);
        if (c.target != nullptr) {
            EXPECT_EQ(r.targets.back(), c.target);
        }
    }
}

TEST_F(VciStream, FailuresEndTheStream) {
    std::string file = make_file(35000);
    EXPECT_EQ(SIVCITransferStream((log_dir / "none").c_str(), nullptr, &slave, nullptr, 8), kVciErrFile);
    EXPECT_EQ(SIVCITransferStream("fw.gpd", "VCI_QORN_CODE_H86", &slave, nullptr, 8), kVciErrFirmwareEntry);

    knobs->stream_result.store(static_cast<uint16_t>(-71));
    // Chunks are counted from 0, so the second is the one refused. 35000 bytes would make four
    // chunks, and only two on record show that the stream stopped there with the engine's -71.
    knobs->stream_fail_at.store(1);
    EXPECT_EQ(SIVCITransferStream(file.c_str(), nullptr, &slave, nullptr, 8), -71);
    EXPECT_EQ(vci_sim_record(sim).chunks.size(), 2u);

    // An exchange that fails does not let the stream end well.
    knobs->stream_result.store(0);
    knobs->drop_next.store(1);
    EXPECT_NE(SIVCITransferStream(file.c_str(), nullptr, &slave, nullptr, 8), 0);
    EXPECT_EQ(vci_sim_record(sim).chunks.size(), 2u);
}

TEST_F(VciStream, EntryStreamReportsProgressAndEngineLog) {
    static std::vector<int> progress;
    static std::string data(12345, 'e');
    static size_t pos = 0;
    progress.clear();
    pos = 0;
    g_vci_hooks.progress = [](int p) { progress.push_back(p); };
    // Takes the place of a container: it hands the driver a length and a read function. Each read
    // copies the next n bytes and moves pos on, so the source works only if it is read once from
    // front to back and not beyond its 12345 bytes.
    g_vci_hooks.open_entry = [](const char*, const char*, VciStreamSource* out) {
        *out = VciStreamSource{nullptr, static_cast<uint32_t>(data.size()),
                               [](void*, uint8_t* o, uint32_t n) {
                                   std::memcpy(o, data.data() + pos, n);
                                   pos += n;
                                   return 0;
                               },
                               nullptr};
        return 0;
    };
    knobs->engine_log_length.store(100);
    ASSERT_EQ(SIVCITransferStream("fw.gpd", "VCI_CE_MONITOR_CODE", &slave, nullptr, VCISVRCMD_MONITOR_DEBUG), 0);
    // 12345 bytes go as 10000 and 2345. 10000 * 100 / 12345 rounds down to 81, the second chunk
    // brings 100, and the end of the stream reports 100 once more.
    EXPECT_EQ(progress, (std::vector<int>{81, 100, 100}));
    std::string log = network_log();
    size_t at = log.find("QORN OstrelEngine debug log:\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.find("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\r\n"), std::string::npos);
    EXPECT_NE(log.find("40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f\r\n"), std::string::npos);
    EXPECT_EQ(log.find("50 51"), std::string::npos);  // at most 80 bytes
}

TEST(VciConnect, NoServerGivesConnectErrorAfterThreeAttempts) {
    seams_clock_virtual(true, 0);
    VciConnection con{};
    con.server_address = (127u << 24) | (254u << 16) | (253u << 8) | 252u;
    VciSlaveRecord slave{};
    slave.connection = &con;
    VciSocketLogonReset(500);
    EXPECT_EQ(IPConnect(&slave, true), kVciErrConnect);
    EXPECT_FALSE(VciDebugThreadRunning());
    // Every pointer but the slave is null, and there is no connection. The dialog must answer with
    // a send error rather than touch them.
    EXPECT_EQ(SIVCIControlDialog(nullptr, nullptr, &slave, VCISVRCMD_KEEPALIVE, nullptr, 0, nullptr, false, nullptr),
              kVciErrSend);
    SIVCICloseControlPort(&slave, true);
    seams_clock_virtual(false);
}

// The Corvex driver's connection runs on this code but keeps no network error log.
TEST(VciNetworkLog, OnlyTheDriversOwnConnectionWritesIt) {
    fs::path dir = fs::temp_directory_path() / ("qorn-vci-netlog-" + std::to_string(process_id()));
    fs::create_directories(dir);
    std::string dir_text = dir.string();
    for (uint16_t other : {0, 1}) {
        SCOPED_TRACE(other);
        VciLocateSettings settings{};
        settings.network_log_dir = dir_text.c_str();
        settings.no_network_log = other;
        VciToolkitRecord toolkit{};
        toolkit.settings = &settings;
        VciSlaveRecord slave{};
        slave.toolkit = &toolkit;
        fs::remove(dir / "network_ostrel.log");
        NetworkErrorLog(&slave, kVciErrRecv, "TEST_HINT", nullptr);
        EXPECT_EQ(fs::exists(dir / "network_ostrel.log"), other == 0);
    }
    fs::remove_all(dir);
}

}  // namespace
