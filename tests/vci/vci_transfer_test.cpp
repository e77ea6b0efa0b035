// The transfer and response threads, SIFS slave commands and the flash disk against the
// simulated multiplexer.
#include "tests/vci/vci_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "drivers/ventrosil/vci_ioctl.h"
#include "drivers/ventrosil/vci_ring.h"
#include "platform/clock.h"
#include "platform/prompt.h"
#include "platform/seams_control.h"
#include "platform/thread.h"
#include "platform/wait.h"

using namespace vcitest;

namespace {

// An operator at a terminal: standard input and error are a pseudo-terminal, so a prompt box
// waits until the test answers it, as a box on the screen waits for its button.
class OperatorTerminal {
public:
    OperatorTerminal() {
        unsetenv("QORN_PROMPT");
        seams_prompt_answer(0);
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave < 0) return;
        fcntl(master_, F_SETFL, O_NONBLOCK);
        saved_in_ = dup(STDIN_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        dup2(slave, STDIN_FILENO);
        dup2(slave, STDERR_FILENO);
        close(slave);
    }
    ~OperatorTerminal() {
        if (saved_in_ >= 0) dup2(saved_in_, STDIN_FILENO), close(saved_in_);
        if (saved_err_ >= 0) dup2(saved_err_, STDERR_FILENO), close(saved_err_);
        if (master_ >= 0) close(master_);
    }
    bool ready() const { return saved_err_ >= 0; }
    // Presses OK; what the box showed is read away.
    void answer() {
        char junk[512];
        while (read(master_, junk, sizeof junk) > 0) {
        }
        (void)!write(master_, "o\n", 2);
    }

private:
    int master_ = -1, saved_in_ = -1, saved_err_ = -1;
};

TEST(VciRing, WrapsKeepsOneByteFreeAndDropsExcessIntoLinearBuffers) {
    VciRing r;
    ASSERT_TRUE(RingInit(&r, 8));
    uint8_t in[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(RingPut(&r, in, 10), 7);
    EXPECT_EQ(RingFree(&r), 0);
    uint8_t out[10] = {};
    EXPECT_EQ(RingGet(&r, out, 5, true), 5);
    EXPECT_EQ(RingFill(&r), 7);
    EXPECT_EQ(RingGet(&r, out, 5, false), 5);
    EXPECT_EQ(RingPut(&r, in + 7, 3), 3);  // wraps
    EXPECT_EQ(RingGet(&r, out, 10, false), 5);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{6, 7, 8, 9, 10}));

    LinBuf b;
    ASSERT_TRUE(LinBufInit(&b, 4));
    RingPut(&r, in, 6);
    EXPECT_EQ(RingToLinBuf(&r, &b, 7), 0);  // not all there: nothing taken
    EXPECT_EQ(RingToLinBuf(&r, &b, 6), 6);  // four kept, two dropped
    EXPECT_EQ(RingFill(&r), 0);
    EXPECT_EQ(LinBufReadAll(&b, out, 10, 1), 3);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{2, 3, 4}));
    EXPECT_EQ(LinBufReadAll(&b, out, 10, 0), 0);
    RingRelease(&r);
    LinBufRelease(&b);
}

TEST_F(VciSession, LogonStartsBothThreadsAndCloseStopsThemWithStatistics) {
    knobs->logon_service_result.store(7);
    EXPECT_EQ(logon(), 0);
    EXPECT_EQ(slave->threads->ip_running.load(), 1);
    EXPECT_EQ(slave->threads->response_running.load(), 1);
    VciSimRecord r = vci_sim_record(sim);
    ASSERT_GE(r.codes.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(r.codes.begin(), r.codes.begin() + 3), (std::vector<uint8_t>{2, 13, 3}));
    ASSERT_EQ(r.logon_params.size(), 9u);
    EXPECT_EQ(r.logon_params[4] | (r.logon_params[5] << 8), 2000);
    // The file versions of the name table come from the container.
    EXPECT_EQ(slave->file_versions[2], 305u);
    EXPECT_EQ(slave->file_versions[3], 201u);
    slave->exports_active.store(1);
    VciActivateTransfer(slave);
    uint8_t v = 0x5A;
    EXPECT_EQ(SlaveCommand(slave, 2, SIFS_SET_LINE_BYTE, std::vector<uint8_t>{3, v}.data(), nullptr, 0), 0);
    // The statistics as the close finds them, once the threads have stopped counting.
    SIVCIStopThreads(slave);
    const uint32_t ms = slave->messages_sent.load(), bs = slave->bytes_sent.load();
    const uint32_t mr = slave->messages_received.load(), br = slave->bytes_received.load();
    ASSERT_GT(ms, 0u);
    ASSERT_GT(mr, 0u);
    SIVCIClose(&slave);
    EXPECT_EQ(slave, nullptr);
    std::string text = log();
    EXPECT_NE(text.find("IPThread() terminated\n"), std::string::npos);
    EXPECT_NE(text.find("Response thread terminated\n"), std::string::npos);
    char stats[300];
    std::snprintf(stats, sizeof stats,
                  "TCP/IP Statistics:\nTransmit no=%x, bytes=%x, average bytes/message=%x\n"
                  "Receive  no=%x, bytes=%x, average bytes/message=%x\n----\n",
                  ms, bs, bs / ms, mr, br, br / mr);
    EXPECT_NE(text.find(stats), std::string::npos) << stats;
    EXPECT_EQ(text.find("FORCE"), std::string::npos);
    EXPECT_EQ(count_codes(VCISVRCMD_TERMINATE), 1);
}

// A second logon (a locate retry) closes the first connection instead of leaving it open.
TEST_F(VciSession, SecondLogonReplacesTheFirstConnection) {
    ASSERT_EQ(logon(), 0);
    SIVCIStopThreads(slave);
    ASSERT_EQ(SIVCILogon(&settings, slave), 0);
    EXPECT_EQ(vci_sim_record(sim).connections, 2);
    EXPECT_EQ(SIVCIKeepAlive(slave), 0);
}

TEST_F(VciSession, LogonResultAsksForTheMonitorWhenServiceThreeAnswersZero) {
    knobs->logon_service_result.store(0);
    EXPECT_EQ(logon(), 1);
}

// What the library unload runs: no thread of an open record is left.
TEST_F(VciSession, UnloadStopsTheThreadsOfOpenRecords) {
    ASSERT_EQ(logon(), 0);
    VciStopAllThreads();
    EXPECT_EQ(slave->threads->ip_running.load(), 0);
    EXPECT_EQ(slave->threads->response_running.load(), 0);
}

TEST_F(VciSession, CloseWithoutRecordOnlyTraces) {
    SIVCIClose(&slave);
    SIVCIClose(nullptr);
    EXPECT_NE(log().find("SIVCIClose()\n"), std::string::npos);
}

// Slave commands through the rings while keepalives run: large frames go piece by piece,
// the multiplexer takes few bytes at a time and answers in small pieces.
TEST_F(VciSession, WritesAndReadsThroughTheRingsWhileKeepalivesRun) {
    ASSERT_EQ(logon(), 0);
    faults([](vcimux::Faults& f) {
        f.accept_limit = 97;
        f.response_limit = 3;
    });
    slave->exports_active.store(1);
    VciActivateTransfer(slave);
    auto start = std::chrono::steady_clock::now();
    int rounds = 0;
    std::vector<uint8_t> big = pattern(15000, 9);
    ASSERT_EQ(SlaveCommand(slave, static_cast<int>(big.size()), SIFS_WRITE_DATA, big.data(), nullptr, 0), 0);
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2600)) {
        // Replies in pieces of 3 bytes, or in pieces larger than the control-response ring.
        faults([&](vcimux::Faults& f) { f.response_limit = rounds % 2 == 0 ? 3 : 300; });
        uint8_t n = static_cast<uint8_t>(rounds % 10);
        uint8_t set[2] = {n, static_cast<uint8_t>(rounds * 3)};
        ASSERT_EQ(SlaveCommand(slave, 2, SIFS_SET_LINE_BYTE, set, nullptr, 0), 0);
        uint8_t got = 0xFF;
        ASSERT_EQ(SlaveCommand(slave, 1, SIFS_GET_LINE_BYTE, &n, &got, 1), 0);
        EXPECT_EQ(got, set[1]);
        // Nothing waiting in the slave: "not yet" (status 1) with no data.
        uint8_t want[2] = {4, 0};
        uint8_t buf[4];
        EXPECT_EQ(SlaveCommand(slave, 2, SIFS_READ_DATA, want, buf, 4), 1);
        // A reply larger than the control-response ring comes in what the ring takes, the
        // rest sent again.
        uint8_t block_request[2] = {13, 240};
        uint8_t block[240];
        EXPECT_EQ(SlaveCommand(slave, 2, SIFS_SLAVE_IOCTL, block_request, block, sizeof block), 0);
        ++rounds;
    }
    EXPECT_GE(count_codes(VCISVRCMD_KEEPALIVE), 1);
    auto writes = from_mux<int>([](vcimux::Mux& m) {
        int n = 0;
        for (uint8_t c : m.commands) n += c == SIFS_WRITE_DATA;
        return m.errors == 0 ? n : -1;
    });
    EXPECT_EQ(writes, 1) << "the multiplexer saw a broken command stream";
    EXPECT_GT(slave->bytes_sent.load(), 15000u);
}

TEST_F(VciSession, DroppedConnectionMidTransferEndsWithTheResyncCode) {
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(1);
    VciActivateTransfer(slave);
    knobs->drop_on_transfer_data.store(1);
    uint8_t n = 1, got = 0;
    EXPECT_EQ(SlaveCommand(slave, 1, SIFS_GET_LINE_BYTE, &n, &got, 1), kVciErrResync);
    for (int i = 0; i < 500 && slave->threads->ip_running.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slave->threads->ip_running.load(), 0);
    // Writers fail at once once the ring would have to wait.
    std::vector<uint8_t> big = pattern(12000, 1);
    EXPECT_EQ(SlaveCommand(slave, static_cast<int>(big.size()), SIFS_WRITE_DATA, big.data(), nullptr, 0), kVciErrResync);
    EXPECT_NE(log().find(".. terminate transfer thread\n"), std::string::npos);
    // A new logon on the same record starts the transfer again.
    ASSERT_EQ(SIVCILogon(&settings, slave), 0);
    EXPECT_EQ(slave->threads->ip_running.load(), 1);
    slave->exports_active.store(1);
    VciActivateTransfer(slave);
    uint8_t set[2] = {1, 0x31};
    EXPECT_EQ(SlaveCommand(slave, 2, SIFS_SET_LINE_BYTE, set, nullptr, 0), 0);
    EXPECT_EQ(SlaveCommand(slave, 1, SIFS_GET_LINE_BYTE, &n, &got, 1), 0);
    EXPECT_EQ(got, 0x31);
}

// Counts of a TRANSFER reply that do not add up are never delivered.
TEST_F(VciSession, TransferReplyWithImpossibleCountsIsNotDelivered) {
    struct Case {
        int accept_excess, count_excess;
    };
    for (Case c : {Case{5, 0}, Case{0, 9}}) {
        SCOPED_TRACE(c.accept_excess);
        SIVCIClose(&slave);
        SetGlobalError(0);
        ASSERT_EQ(logon(), 0);
        slave->exports_active.store(1);
        VciActivateTransfer(slave);
        faults([&](vcimux::Faults& f) {
            f.accept_excess = c.accept_excess;
            f.count_excess = c.count_excess;
        });
        uint8_t n = 1, got = 0xAB;
        EXPECT_EQ(SlaveCommand(slave, 1, SIFS_GET_LINE_BYTE, &n, &got, 1), kVciErrResync);
        EXPECT_EQ(got, 0xAB);
        faults([](vcimux::Faults& f) { f = vcimux::Faults{}; });
    }
}

TEST_F(VciSession, PowerDownStopsTheTransferAndRefusesDialogs) {
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(1);
    VciActivateTransfer(slave);
    faults([](vcimux::Faults& f) { f.power_down = true; });
    for (int i = 0; i < 500 && slave->threads->ip_running.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slave->threads->ip_running.load(), 0);
    EXPECT_EQ(slave->power_down.load(), 1);
    EXPECT_EQ(SIVCIKeepAlive(slave), kVciErrPowerDown);
    uint8_t n = 1, got = 0;
    EXPECT_EQ(SlaveCommand(slave, 1, SIFS_GET_LINE_BYTE, &n, &got, 1), kVciErrPoweredDown);
}

// A reply that is no answer for its command leaves nothing for the next one: one longer than
// the caller's buffer is read away; one that does not echo its command (another command's, such
// as a late one given up on) is refused however well it fits (-14) and flushed.
TEST_F(VciSession, AReplyThatIsNoAnswerLeavesNothingForTheNextCommand) {
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(1);
    VciActivateTransfer(slave);
    uint8_t set[2] = {4, 0x77};
    ASSERT_EQ(SlaveCommand(slave, 2, SIFS_SET_LINE_BYTE, set, nullptr, 0), 0);
    struct Case {
        const char* what;
        uint8_t echo;  // first byte of the multiplexer's replies (0: the command's)
        uint8_t command, arg;
        int capacity;
    } cases[] = {{"longer than the buffer", 0, SIFS_SLAVE_IOCTL, 11, 4},
                 {"another command's", SIFS_READ_DATA, SIFS_GET_LINE_BYTE, 4, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        faults([&](vcimux::Faults& f) { f.slave_echo = c.echo; });
        uint8_t rx[4] = {0xAB, 0xAB, 0xAB, 0xAB};
        EXPECT_EQ(SlaveCommand(slave, 1, c.command, &c.arg, rx, c.capacity), kVciErrResponse);
        EXPECT_EQ(rx[0], 0xAB) << "nothing of it is taken";
        faults([](vcimux::Faults& f) { f.slave_echo = 0; });
        uint8_t n = 4, got = 0;
        EXPECT_EQ(SlaveCommand(slave, 1, SIFS_GET_LINE_BYTE, &n, &got, 1), 0);
        EXPECT_EQ(got, 0x77);
    }
}

// Units of the response stream reach their destinations; an unknown tag stops the routing.
TEST_F(VciSession, ResponseStreamIsRoutedByTag) {
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(0);
    VciActivateTransfer(slave);
    std::vector<uint8_t> units = {
        147, 0x78, 0x56, 0x34, 0x12,            // stored value
        128, 1, 0, 0, 0, 0, 3, 9, 9, 9,         // TL event: dropped with its data
        32,                                      // linear buffer, 42 bytes
    };
    for (int i = 1; i < 42; ++i) units.push_back(static_cast<uint8_t>(i));
    units.insert(units.end(), {131, 7, 2, 1, 2});  // monitor ring 7 does not exist: dropped
    units.insert(units.end(), {131, 1, 3, 5, 6, 7});
    units.insert(units.end(), {145, 2, 2, 0xA, 0xB});
    units.insert(units.end(), {82, 0, 3, 0, 1, 2, 3});  // a control unit with a length word
    vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) { m.Inject(units); });
    uint8_t control[7] = {};
    ASSERT_EQ(SIFSReadControlResponse(slave, 5000, control, 7), 0);
    EXPECT_EQ(std::vector<uint8_t>(control, control + 7), (std::vector<uint8_t>{82, 0, 3, 0, 1, 2, 3}));
    EXPECT_EQ(slave->stored_value.load(), 0x12345678u);
    uint8_t lin[50] = {};
    EXPECT_EQ(LinBufReadAll(&slave->linear, lin, 50, 0), 42);
    EXPECT_EQ(lin[0], 32);
    EXPECT_EQ(RingFill(&slave->monitor_rings[1]), 3);
    EXPECT_EQ(RingFill(&slave->rings[2]), 2);

    vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) { m.Inject({0xEE, 1, 2, 90, 0, 0, 0, 0, 0, 0, 0, 0, 0}); });
    EXPECT_EQ(SIFSReadControlResponse(slave, 600, control, 1), kVciErrTimeout);
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = log().find("## ResponseThread invalid response ee [1 2]") != std::string::npos;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(RingFill(&slave->control_ring), 0);  // nothing behind the unknown tag was routed
}

// Monitor data beyond half a ring brakes the multiplexer once; beyond the whole ring the rest
// is dropped with an overrun; trace entries of a slot that cannot exist end their unit.
TEST_F(VciSession, MonitorRingBrakesThenOverrunsAndTraceSlotsAreChecked) {
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(0);
    VciActivateTransfer(slave);
    std::vector<uint8_t> units;
    for (int i = 0; i < 205; ++i) {
        units.insert(units.end(), {131, 0, 250});
        units.insert(units.end(), 250, static_cast<uint8_t>(i));
    }
    units.insert(units.end(), {148, 16, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0});
    units.insert(units.end(), {33, 2, 7, 8});
    vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) { m.Inject(units); });
    uint8_t lin[8] = {};
    int got = 0;
    for (int i = 0; i < 1000 && got == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        got = LinBufReadAll(&slave->linear, lin, sizeof lin, 0);
    }
    ASSERT_EQ(got, 3);
    EXPECT_EQ(std::vector<uint8_t>(lin, lin + 3), (std::vector<uint8_t>{33, 7, 8}));
    VciRing& ring = slave->monitor_rings[0];
    EXPECT_EQ(ring.overrun.load(), 1);
    EXPECT_EQ(ring.monitoring.load(), 1);
    EXPECT_EQ(RingFill(&ring), kVciMonitorRingSize - 1);
    int brakes = from_mux<int>([](vcimux::Mux& m) {
        int n = 0;
        for (uint8_t c : m.commands) n += c == SIFS_BRAKE_MONITOR;
        return n;
    });
    EXPECT_EQ(brakes, 1);
    std::string text = log();
    EXPECT_NE(text.find("Brake monitoring\n"), std::string::npos);
    EXPECT_NE(text.find("## Monitor buffer overrun\n"), std::string::npos);
    EXPECT_NE(text.find("Help, silly trace channel 5\n"), std::string::npos);

    // A power-down unit in the stream ends the connection's dialogs.
    vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults&) { m.Inject({160, 0}); });
    for (int i = 0; i < 500 && slave->power_down.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(slave->power_down.load(), 1);
    EXPECT_EQ(SIVCIKeepAlive(slave), kVciErrPowerDown);
}

// Units of every known tag with arbitrary header bytes (channel, ring and slot numbers out of
// range, lengths of all sizes) are all taken from the stream, none writes outside its target.
TEST(VciResponseRouting, ArbitraryHeadersOfKnownTagsAreConsumedWhole) {
    VciSlaveRecord* s = nullptr;
    ASSERT_EQ(SIVCICreateSlave(&s, 4, nullptr, nullptr), 0);
    ASSERT_EQ(SIVCIStartThreads(s), 0);
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<uint8_t>(seed >> 16);
    };
    // tag, fixed unit length (0: by its header)
    struct Kind {
        uint8_t tag;
        int length;
    };
    const Kind kinds[] = {{1, 5},   {3, 18},  {5, 2},   {21, 2},  {44, 2}, {51, 13}, {58, 4},  {80, 2},  {88, 6},
                          {90, 10}, {96, 2},  {176, 17}, {32, 42}, {34, 7}, {38, 3},  {39, 2},  {43, 3},  {147, 5},
                          {2, 0},   {52, 0},  {82, 0},  {33, 0},  {64, 0}, {128, 0}, {130, 0}, {131, 0}, {146, 0},
                          {132, 0}, {144, 0}, {145, 0}, {148, 0}};
    uint8_t sink[256];
    for (int i = 0; i < 3000; ++i) {
        const Kind& k = kinds[next() % (sizeof kinds / sizeof kinds[0])];
        std::vector<uint8_t> unit = {k.tag};
        uint8_t n = next();
        switch (k.tag) {
        case 2: case 52: case 33: case 64: unit.push_back(n); break;
        case 82: unit.insert(unit.end(), {next(), n, 0}); break;
        case 128: unit.insert(unit.end(), {next(), next(), next(), next(), next(), n}); break;
        case 130: case 131: case 146: case 144: case 145: unit.insert(unit.end(), {next(), n}); break;
        case 132: unit.insert(unit.end(), {next(), next(), next(), next(), next(), n, 0}); break;
        case 148:
            n = static_cast<uint8_t>((next() % 4) * 8);
            unit.push_back(n);
            break;
        default: break;
        }
        size_t total = k.length > 0 ? static_cast<size_t>(k.length)
                                    : unit.size() + n + (k.tag == 2 ? 1 : 0);
        while (unit.size() < total) unit.push_back(next());
        size_t off = 0;
        for (int spin = 0; off < unit.size() && spin < 200000; ++spin) {
            off += static_cast<size_t>(RingPut(&s->response_ring, unit.data() + off, static_cast<int>(unit.size() - off)));
            event_set(s->threads->response_event);
            LockGuard g(s->threads->control_lock);
            RingGet(&s->control_ring, sink, sizeof sink, false);
            LinBufReadAll(&s->linear, sink, sizeof sink, 0);
        }
        ASSERT_EQ(off, unit.size());
    }
    // An unknown tag would stop the routing with bytes left in the ring.
    for (int spin = 0; spin < 20000 && RingFill(&s->response_ring) > 0; ++spin) {
        {
            LockGuard g(s->threads->control_lock);
            RingGet(&s->control_ring, sink, sizeof sink, false);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_EQ(RingFill(&s->response_ring), 0) << "the routing stopped on a known tag";
    EXPECT_EQ(s->threads->response_running.load(), 1);
    EXPECT_NE(s->stored_value.load(), 0u);
    SIVCIClose(&s);
}

// The driver's log as a FIFO in a folder of its own: a trace line waits in the log file's open
// until reading() starts a reader. Whatever the test's path, the log is closed with a reader in
// place, so no trace line is left waiting and no write meets a pipe without a reader.
class UnreadLog {
public:
    UnreadLog() {
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() / ("qorn-vci-slowlog-" + std::to_string(process_id()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        saved_ = fs::current_path();
        fs::current_path(dir_);
        // Without a folder the log is Qorn.log in the current folder.
        made_ = mkfifo("Qorn.log", 0600) == 0;
        VciLogOff();
        if (made_) VciLogOn(nullptr);
    }
    ~UnreadLog() {
        reading();
        VciLogOff();
        stop_.store(true);
        if (reader_.joinable()) reader_.join();
        std::error_code ec;
        std::filesystem::current_path(saved_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    bool made() const { return made_; }
    void reading() {
        if (!made_ || reader_.joinable()) return;
        // Read and write: the open never waits, and the FIFO keeps a reader until the end.
        int fd = open("Qorn.log", O_RDWR | O_NONBLOCK);
        reader_ = std::thread([this, fd] {
            char b[512];
            while (fd >= 0 && !stop_.load()) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10) > 0) (void)!read(fd, b, sizeof b);
            }
            if (fd >= 0) close(fd);
        });
    }

private:
    std::filesystem::path dir_, saved_;
    bool made_ = false;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// A response thread slow on its way in (its first trace line waits for the log file) finds the
// reply that came meanwhile: the start clears the ring before the thread runs, not after.
TEST(VciResponseRouting, AReplyStoredWhileTheThreadStartsIsRouted) {
    VciSlaveRecord* s = nullptr;
    ASSERT_EQ(SIVCICreateSlave(&s, 4, nullptr, nullptr), 0);
    {
        UnreadLog log;
        ASSERT_TRUE(log.made());
        EXPECT_EQ(SIVCIStartThreads(s), 0);
        const uint8_t unit[] = {147, 0x21, 0x43, 0x65, 0x07};
        EXPECT_EQ(RingPut(&s->response_ring, unit, sizeof unit), static_cast<int>(sizeof unit));
        event_set(s->threads->response_event);
        log.reading();
        for (int i = 0; i < 400 && s->stored_value.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(s->stored_value.load(), 0x07654321u);
        SIVCIClose(&s);
    }
}

// Without a transfer thread to drain and fill the rings, writers and readers give up after
// their time-outs (on the virtual clock), and at once when a connection error is set.
TEST(VciRingWaits, WritersAndReadersTimeOutOrEndOnTheConnectionError) {
    VciSlaveRecord* s = nullptr;
    ASSERT_EQ(SIVCICreateSlave(&s, 4, nullptr, nullptr), 0);
    SetGlobalError(0);
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(50);
    std::vector<uint8_t> fill(kVciRingSize - 1, 0);
    VciPiece all{fill.data(), static_cast<int>(fill.size())};
    ASSERT_EQ(SIFSWriteCommand(s, &all, 1), 0);  // exactly fits
    uint8_t one = 3;
    VciPiece p{&one, 1};
    uint64_t start = clock_ms64();
    EXPECT_EQ(SIFSWriteCommand(s, &p, 1), kVciErrTimeout);
    EXPECT_GE(clock_ms64() - start, kVciWriteTimeout);
    uint8_t buf[4];
    start = clock_ms64();
    EXPECT_EQ(SIFSReadControlResponse(s, 0, buf, 4), kVciErrTimeout);
    EXPECT_GE(clock_ms64() - start, kVciControlReplyTimeout);
    EXPECT_EQ(SIFSReadControlResponse(s, 700, buf, 4), kVciErrTimeout);
    s->permanent_error.store(kVciErrResync);
    start = clock_ms64();
    EXPECT_EQ(SIFSWriteCommand(s, &p, 1), kVciErrResync);
    EXPECT_EQ(SIFSReadControlResponse(s, 0, buf, 4), kVciErrResync);
    EXPECT_LT(clock_ms64() - start, 1000u);
    // A positive status from the multiplexer ends them as a failure too, never as a value.
    s->permanent_error.store(5);
    EXPECT_EQ(SIFSWriteCommand(s, &p, 1), kVciErrResponse);
    EXPECT_EQ(SIFSReadControlResponse(s, 0, buf, 4), kVciErrResponse);
    s->permanent_error.store(0);
    SetGlobalError(kVciErrTcpTimeout);
    EXPECT_EQ(SIFSReadControlResponse(s, 0, buf, 4), kVciErrTcpTimeout);
    SetGlobalError(0);
    seams_clock_virtual(false);
    SIVCIClose(&s);
}

// A reader of a control reply sleeps until the transfer side stores the reply and sets its
// event: a few rounds of up to 2 ms each, not a back-off that wakes every fraction of a
// millisecond (real clock; counted, not timed).
TEST(VciRingWaits, AControlReplyReaderWakesWhenTheReplyIsStored) {
    VciSlaveRecord* s = nullptr;
    ASSERT_EQ(SIVCICreateSlave(&s, 4, nullptr, nullptr), 0);
    SetGlobalError(0);
    const uint8_t reply[4] = {9, 8, 7, 6};
    std::atomic<bool> stored{false};
    std::thread transfer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        RingPut(&s->control_ring, reply, sizeof reply);
        event_set(s->threads->control_event);
        stored = true;
    });
    const WaitCounts w0 = wait_counts();
    const uint64_t t0 = clock_ms64();
    uint8_t got[4] = {};
    EXPECT_EQ(SIFSReadControlResponse(s, 5000, got, sizeof got), 0);
    const uint64_t waited_ms = clock_ms64() - t0;
    transfer.join();
    EXPECT_TRUE(stored.load());
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(reply, reply + 4));
    const WaitCounts w = wait_counts();
    EXPECT_EQ(w.idle, w0.idle);  // no back-off round
    EXPECT_LE(w.ready - w0.ready, waited_ms / 2 + 3) << waited_ms << " ms";
    SIVCIClose(&s);
}

// A reply given up on leaves bytes in the control-response ring; they never open the reply
// of the next command.
TEST_F(VciSession, StaleBytesInTheControlRingDoNotReachTheNextCommand) {
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(1);
    VciActivateTransfer(slave);
    uint8_t set[2] = {6, 0x42};
    ASSERT_EQ(SlaveCommand(slave, 2, SIFS_SET_LINE_BYTE, set, nullptr, 0), 0);
    vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults&) { m.Inject({10, 0, 9}); });
    for (int i = 0; i < 500 && RingFill(&slave->control_ring) < 3; ++i) {
        event_set(slave->threads->transfer_event);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(RingFill(&slave->control_ring), 3);
    uint8_t n = 6, got = 0;
    EXPECT_EQ(SlaveCommand(slave, 1, SIFS_GET_LINE_BYTE, &n, &got, 1), 0);
    EXPECT_EQ(got, 0x42);
}

TEST_F(VciSession, SyncIdlesTheTransferAndCyclesAdvance) {
    ASSERT_EQ(logon(), 0);
    VciActivateTransfer(slave);
    uint32_t before = slave->cycles.load();
    VciWaitTwoCycles(slave);
    EXPECT_GE(slave->cycles.load() - before, 2u);
    SIVCISyncTransferThread(slave);
    EXPECT_EQ(slave->transfer_flag.load(), 0);
    EXPECT_EQ(slave->threads->ip_running.load(), 1);
}

// Both threads end on their stop flags within their time-outs, also while the transfer
// thread waits for a silent multiplexer and the response thread for the rest of a unit.
TEST_F(VciSession, ThreadsStopCooperativelyWhileWaiting) {
    settings.receive_timeout_ms = 3 * kVciTransferStopTimeout;  // longer than the stop may take
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(0);
    VciActivateTransfer(slave);
    vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults&) { m.Inject({82, 0, 50, 0, 1, 2}); });
    for (int i = 0; i < 500 && RingFill(&slave->response_ring) < 6 && RingFill(&slave->control_ring) < 6; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    knobs->silent.store(true);
    uint8_t n = 1;
    VciPiece p{&n, 1};
    ASSERT_EQ(SIFSWriteCommand(slave, &p, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    SIVCIStopThreads(slave);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kVciTransferStopTimeout));
    EXPECT_EQ(slave->threads->ip_running.load(), 0);
    EXPECT_EQ(slave->threads->response_running.load(), 0);
    SIVCIClose(&slave);
    std::string text = log();
    EXPECT_EQ(text.find("TIMEOUT ON STOPPING"), std::string::npos);
    EXPECT_EQ(text.find("FORCE RESPONSE"), std::string::npos);
    EXPECT_NE(text.find("Response thread terminated"), std::string::npos);
}

// Closes the record while its transfer thread waits for the control port lock, which the test
// holds: on the virtual clock the stop gives up at once, and the thread runs on by itself.
void close_while_the_transfer_waits(VciSlaveRecord*& slave, PlatformLock* port) {
    lock_enter(port);
    slave->exports_active.store(1);
    VciActivateTransfer(slave);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its next exchange waits for the lock
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(2);
    SIVCIClose(&slave);
    seams_clock_virtual(false);
}

// A transfer thread held in its exchange beyond its stop keeps what it reaches: the record,
// the socket record of its connection and the lock it waits for stay until it has ended, and
// the next connection gets a socket record of its own.
TEST_F(VciSession, ATransferThreadThatMissesItsStopKeepsItsRecordAndSocket) {
    ASSERT_EQ(logon(), 0);
    const int live = VciLiveRecords();
    VciSocketRecord* first = VciSocket();
    PlatformLock* port = first->lock;
    ASSERT_NE(port, nullptr);
    close_while_the_transfer_waits(slave, port);
    EXPECT_NE(log().find("TIMEOUT ON STOPPING TRANSFER THREAD"), std::string::npos);
    EXPECT_EQ(VciLiveRecords(), live) << "the record stays with its thread";
    EXPECT_NE(VciSocket(), first) << "the next connection gets a socket record of its own";
    ASSERT_EQ(logon(), 0);
    EXPECT_EQ(SIVCIKeepAlive(slave), 0);
    lock_leave(port);
    for (int i = 0; i < 500 && VciLiveRecords() > live; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(VciLiveRecords(), live) << "the thread ended and its record went with it";
    EXPECT_EQ(SIVCIKeepAlive(slave), 0) << "nothing of the old exchange reached the new connection";
    EXPECT_EQ(VciSocket()->lock, slave->connection->socket->lock);
}

// A closed record is its threads' alone: the unload's stop of the records still open does not
// read it while a thread that missed its stop ends and frees it. (The unload runs on a thread
// of its own, unordered with that end: the thread sanitizer reports such a read.)
TEST_F(VciSession, AnUnloadLeavesARecordItsOwnerClosedToItsThread) {
    ASSERT_EQ(logon(), 0);
    const int live = VciLiveRecords();
    PlatformLock* port = VciSocket()->lock;
    close_while_the_transfer_waits(slave, port);
    ASSERT_EQ(VciLiveRecords(), live) << "the thread missed its stop";
    std::atomic<bool> started{false};
    std::thread unload([&] {
        started = true;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (VciLiveRecords() >= live && std::chrono::steady_clock::now() < until) VciStopAllThreads();
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock_leave(port);
    unload.join();
    EXPECT_EQ(VciLiveRecords(), live - 1) << "the thread ended and its record went with it";
}

// A multiplexer that answers late while the threads are stopped (as in a reboot attempt of the
// locate): the stop waits for the answer, and the connection stays usable.
TEST_F(VciSession, AStopWaitsForALateAnswerAndKeepsTheConnection) {
    ASSERT_EQ(logon(), 0);
    VciActivateTransfer(slave);
    knobs->delay_ms.store(1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in an exchange answered late
    auto start = std::chrono::steady_clock::now();
    SIVCIStopThreads(slave);
    auto took = std::chrono::steady_clock::now() - start;
    knobs->delay_ms.store(0);
    EXPECT_GT(took, std::chrono::milliseconds(1050));
    EXPECT_LT(took, std::chrono::milliseconds(kVciTransferStopTimeout));
    EXPECT_EQ(log().find("TIMEOUT ON STOPPING"), std::string::npos);
    ASSERT_EQ(SIVCIStartThreads(slave), 0);
    EXPECT_EQ(SIVCIKeepAlive(slave), 0);
}

// A control unit still on its way through the response thread when the exports take the
// control-response ring over: the thread routes it to its end first, and the replies of the
// exports are theirs alone.
TEST_F(VciSession, TheExportsTakeTheControlRingOnlyAfterTheUnitInHand) {
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(0);
    VciActivateTransfer(slave);
    faults([](vcimux::Faults& f) { f.response_limit = 300; });
    std::vector<uint8_t> unit = {82, 0, 0xE8, 0x03};  // 1000 data bytes
    unit.insert(unit.end(), 1000, 0x55);
    vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) { m.Inject(unit); });
    for (int i = 0; i < 500 && slave->threads->routing.load() != kVciRoutingUnit; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(slave->threads->routing.load(), kVciRoutingUnit);
    static int last_error = 0;
    VciIoctlTarget target{slave, container.c_str(), &last_error, [] {}, [] {}};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VciIoctlOn(&target, 1, 2, 0x66), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kVciExportsDrainMs));
    EXPECT_EQ(VciIoctlOn(&target, 2, 2, 0), 0x66);
    EXPECT_EQ(slave->exports_active.load(), 1);
}

// The multiplexer sends again only what the last TRANSFER request did not name as stored: a
// pass that idles, or threads started anew on the same connection, keep that count, so the
// last reply is delivered once.
TEST_F(VciSession, TheStoredCountOutlivesIdlePassesAndThreadRestarts) {
    struct Case {
        const char* what;
        bool restart;
    };
    for (Case c : {Case{"idle pass", false}, Case{"threads started again", true}}) {
        SCOPED_TRACE(c.what);
        SIVCIClose(&slave);
        ASSERT_EQ(logon(), 0);
        slave->exports_active.store(0);
        knobs->delay_ms.store(300);
        vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults&) { m.Inject({145, 2, 3, 7, 8, 9}); });
        const int asked = count_codes(VCISVRCMD_TRANSFER);
        VciActivateTransfer(slave);
        event_set(slave->threads->transfer_event);
        for (int i = 0; i < 500 && count_codes(VCISVRCMD_TRANSFER) == asked; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its reply comes late
        SIVCISyncTransferThread(slave);  // the pass after that reply idles
        for (int i = 0; i < 500 && RingFill(&slave->rings[2]) < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(RingFill(&slave->rings[2]), 3);
        if (c.restart) {
            SIVCIStopThreads(slave);
            ASSERT_EQ(SIVCIStartThreads(slave), 0);
        }
        knobs->delay_ms.store(0);
        const size_t before = from_mux<size_t>([](vcimux::Mux& m) { return m.requests.size(); });
        VciActivateTransfer(slave);
        VciWaitTwoCycles(slave);
        VciWaitTwoCycles(slave);
        uint8_t got[8] = {};
        EXPECT_EQ(RingGet(&slave->rings[2], got, sizeof got, false), 3);
        EXPECT_EQ(std::vector<uint8_t>(got, got + 3), (std::vector<uint8_t>{7, 8, 9}));
        auto next = from_mux<vcimux::Mux::TransferRequest>(
            [&](vcimux::Mux& m) { return m.requests.size() > before ? m.requests[before] : vcimux::Mux::TransferRequest{}; });
        EXPECT_EQ(next.flags & kVciTransferStoredMask, 6);
    }
}

// Response bytes that cannot be stored (the routing stopped at an unknown tag, or no one reads
// the control-response ring) wake no transfer pass: the thread waits for its event.
TEST_F(VciSession, ResponseBytesThatFindNoRoomWakeNoPass) {
    for (bool exports : {false, true}) {
        SCOPED_TRACE(exports ? "control-response ring full" : "routing stopped");
        SIVCIClose(&slave);
        ASSERT_EQ(logon(), 0);
        slave->exports_active.store(exports ? 1 : 0);
        VciActivateTransfer(slave);
        std::vector<uint8_t> junk;
        if (!exports) junk.push_back(0xEE);
        junk.insert(junk.end(), exports ? 600 : kVciRingSize + 500, 0x11);
        vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) { m.Inject(junk); });
        VciRing* full = exports ? &slave->control_ring : &slave->response_ring;
        for (int i = 0; i < 500 && RingFree(full) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(RingFree(full), 0);
        const uint32_t t0 = from_mux<uint32_t>([](vcimux::Mux& m) { return m.transfers; });
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const uint32_t t1 = from_mux<uint32_t>([](vcimux::Mux& m) { return m.transfers; });
        EXPECT_LE(t1 - t0, 8u) << "passes come on the 200-ms wait";
    }
}

// The TRANSFER request says whether it carries every waiting command byte (DeferCEResponse on)
// and how many response bytes of the reply before were stored.
TEST_F(VciSession, TransferRequestsNameTheWholeCommandAndTheStoredBytes) {
    struct Case {
        const char* what;
        uint16_t defer;
        int command;  // command bytes written at once
    };
    for (Case c : {Case{"short command", 1, 20}, Case{"longer than one request", 1, 600}, Case{"no defer", 0, 20}}) {
        SCOPED_TRACE(c.what);
        SIVCIClose(&slave);
        settings.defer_ce_response = c.defer;
        ASSERT_EQ(logon(), 0);
        slave->exports_active.store(0);
        VciActivateTransfer(slave);
        VciWaitTwoCycles(slave);
        const size_t before = from_mux<size_t>([](vcimux::Mux& m) { return m.requests.size(); });
        std::vector<uint8_t> cmd(static_cast<size_t>(c.command), 0);
        cmd[0] = SIFS_BRAKE_MONITOR;  // frames of 3 bytes the multiplexer takes and does not answer
        for (size_t i = 3; i < cmd.size(); i += 3) cmd[i] = SIFS_BRAKE_MONITOR;
        VciPiece p{cmd.data(), static_cast<int>(cmd.size() / 3 * 3)};
        ASSERT_EQ(SIFSWriteCommand(slave, &p, 1), 0);
        vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults&) { m.Inject({145, 3, 2, 1, 2}); });
        for (int i = 0; i < 500 && RingFill(&slave->rings[3]) < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        VciWaitTwoCycles(slave);
        auto requests = from_mux<std::vector<vcimux::Mux::TransferRequest>>([](vcimux::Mux& m) { return m.requests; });
        int carried = 0;
        bool first = true;
        for (size_t i = before; i < requests.size(); ++i) {
            const auto& r = requests[i];
            if (r.count == 0) continue;
            carried += r.count;
            bool whole = carried == p.length;
            EXPECT_EQ((r.flags & kVciTransferAllIncluded) != 0, c.defer != 0 && whole) << i;
            if (first && c.command > kVciTransferMaxCommand) {
                EXPECT_EQ(r.count, kVciTransferMaxCommand);
            }
            first = false;
        }
        EXPECT_EQ(carried, p.length);
        // Each request names what was stored of the reply before it.
        for (size_t i = before + 1; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].flags & kVciTransferStoredMask, requests[i - 1].sent) << i;
    }
    settings.defer_ce_response = 1;
}

// A second response thread on a record whose own still runs tells the operator and leaves the
// stream alone.
TEST(VciResponseRouting, ASecondResponseThreadPromptsAndLeavesTheStreamAlone) {
    VciSlaveRecord* s = nullptr;
    ASSERT_EQ(SIVCICreateSlave(&s, 4, nullptr, nullptr), 0);
    ASSERT_EQ(SIVCIStartThreads(s), 0);
    seams_prompt_answer(kPromptOk);
    const uint32_t prompts = seams_host()->prompt_count.load();
    PlatformThread* second = thread_start(ResponseThread, s);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(thread_join(second, 5000));
    EXPECT_EQ(seams_host()->prompt_count.load(), prompts + 1);
    EXPECT_STREQ(seams_host()->prompt_last, "Response thread reentered\n");
    EXPECT_EQ(s->threads->response_running.load(), 1) << "the record's own thread runs on";
    const uint8_t unit[] = {5, 9};
    RingPut(&s->response_ring, unit, sizeof unit);
    event_set(s->threads->response_event);
    uint8_t got[2] = {};
    EXPECT_EQ(SIFSReadControlResponse(s, 5000, got, 2), 0);
    EXPECT_EQ(got[1], 9);
    seams_prompt_answer(0);
    SIVCIClose(&s);
}

// A channel ring that overruns is shown to the operator; the other rings only trace theirs.
TEST_F(VciSession, AChannelRingOverrunPromptsTheOperator) {
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(0);
    VciActivateTransfer(slave);
    seams_prompt_answer(kPromptOk);
    const uint32_t prompts = seams_host()->prompt_count.load();
    std::vector<uint8_t> units;
    for (int i = 0; i < 41; ++i) {  // 41 x 250 bytes: more than a ring of 10000 holds
        units.insert(units.end(), {145, 2, 250});
        units.insert(units.end(), 250, static_cast<uint8_t>(i));
    }
    vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) { m.Inject(units); });
    for (int i = 0; i < 500 && slave->rings[2].overrun.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slave->rings[2].overrun.load(), 1);
    for (int i = 0; i < 500 && seams_host()->prompt_count.load() == prompts; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seams_host()->prompt_count.load(), prompts + 1);
    EXPECT_STREQ(seams_host()->prompt_last, "## Channel response overrun\n");
    EXPECT_NE(log().find("## Channel response overrun\n"), std::string::npos);
    seams_prompt_answer(0);
}

// The response thread held in the overrun box of channel ring 2 (filled one byte past its
// end, nothing behind the unit in hand), the exports not active yet, and the operator at a
// terminal to answer the box.
class VciOverrunBox : public VciSession {
protected:
    void SetUp() override {
        VciSession::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(op.ready());
        ASSERT_EQ(logon(), 0);
        slave->exports_active.store(0);
        VciActivateTransfer(slave);
        const uint32_t prompts = seams_host()->prompt_count.load();
        std::vector<uint8_t> units;
        for (int i = 0; i < 40; ++i) {  // 40 x 250 bytes: one more than a ring of 10000 holds
            units.insert(units.end(), {145, 2, 250});
            units.insert(units.end(), 250, static_cast<uint8_t>(i));
        }
        vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) { m.Inject(units); });
        for (int i = 0; i < 500 && seams_host()->prompt_count.load() == prompts; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(seams_host()->prompt_count.load(), prompts + 1);
        ASSERT_EQ(slave->threads->routing.load(), kVciRoutingUnit) << "the box holds the unit";
        ASSERT_EQ(RingFill(&slave->response_ring), 0);
    }
    void TearDown() override {
        op.answer();  // a box a failed test left open would hold the close
        if (exports.joinable()) exports.join();
        seams_clock_virtual(false);
        VciSession::TearDown();
    }
    // The exports take the stream over on a thread of their own while the platform clock stands
    // still but for the test's steps: each far shorter than an exchange's time-out, so that the
    // jumps cut none of the transfer thread's exchanges.
    void start_exports() {
        seams_clock_virtual(true, 1000);
        seams_clock_yield_step(0);
        exports = std::thread([this] { VciActivateExports(slave); });
    }
    void advance_until(const std::function<bool()>& done) {
        for (int i = 0; i < 60 && !done(); ++i) {
            seams_clock_advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void join_exports() {
        exports.join();
        seams_clock_virtual(false);
    }
    OperatorTerminal op;
    std::thread exports;
};

// The exports gave up on a unit the response thread could not drop: the operator had the
// overrun box open. When the box is answered the unit ends; the drop asked for it is not left
// for the next unit through the thread (a flash command's reply, as ioctl 36 sends one).
TEST_F(VciOverrunBox, ADropAskedWhileItIsOpenDoesNotCutALaterReply) {
    start_exports();
    advance_until([&] { return slave->exports_active.load() != 0; });  // they wait their time and take over
    join_exports();
    EXPECT_EQ(slave->exports_active.load(), 1);
    op.answer();
    for (int i = 0; i < 500 && slave->threads->routing.load() != kVciRoutingIdle; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(slave->threads->routing.load(), kVciRoutingIdle);
    EXPECT_FALSE(slave->threads->routing_abandon.load());
    uint32_t first = 0, free_bytes = 0;
    EXPECT_EQ(VciFlashInfo(slave, &first, &free_bytes), 0);
}

// The box is answered while the exports still wait (they asked for the drop already): the
// unit in hand ends, and the channel unit behind it, which comes in pieces, reaches its ring
// whole before the exports take over.
TEST_F(VciOverrunBox, AUnitThatEndsAfterItsDropWasAskedLeavesTheNextOneWhole) {
    start_exports();
    advance_until([&] { return slave->threads->routing_abandon.load(); });
    EXPECT_TRUE(slave->threads->routing_abandon.load()) << "the drop is asked";
    std::vector<uint8_t> unit = {145, 3, 250};
    const std::vector<uint8_t> data = pattern(250, 9);
    unit.insert(unit.end(), data.begin(), data.end());
    faults([](vcimux::Faults& f) { f.response_limit = 150; });
    knobs->delay_ms.store(200);
    vci_sim_mux(sim, [&](vcimux::Mux& m, vcimux::Faults&) { m.Inject(unit); });
    for (int i = 0; i < 1000 && RingFill(&slave->response_ring) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_LT(RingFill(&slave->response_ring), static_cast<int>(unit.size())) << "its first piece only";
    op.answer();
    for (int i = 0; i < 300 && RingFill(&slave->rings[3]) < 250; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    join_exports();
    knobs->delay_ms.store(0);
    uint8_t got[256] = {};
    ASSERT_EQ(RingGet(&slave->rings[3], got, sizeof got, false), 250);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 250), data);
    EXPECT_EQ(slave->exports_active.load(), 1);
    EXPECT_FALSE(slave->threads->routing_abandon.load());
}

// The switch to the exports and the transfer thread's store of a reply exclude each other:
// neither goes on while the other holds the lock they share, so a reply never has its first
// part routed through the response thread and its rest handed to the exports.
TEST_F(VciSession, TheSwitchToTheExportsAndTheStoreOfAReplyTakeTurns) {
    ASSERT_EQ(logon(), 0);
    slave->exports_active.store(0);
    VciActivateTransfer(slave);
    PlatformLock* turn = slave->threads->route_lock;
    ASSERT_NE(turn, nullptr);

    lock_enter(turn);
    std::atomic<bool> switched{false};
    std::thread exports([&] {
        VciActivateExports(slave);
        switched = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(switched.load()) << "the switch waits while a reply is being stored";
    EXPECT_EQ(slave->exports_active.load(), 0);
    lock_leave(turn);
    exports.join();
    EXPECT_EQ(slave->exports_active.load(), 1);

    slave->exports_active.store(0);
    lock_enter(turn);
    vci_sim_mux(sim, [](vcimux::Mux& m, vcimux::Faults&) { m.Inject({145, 4, 2, 5, 6}); });
    for (int i = 0; i < 500 && from_mux<size_t>([](vcimux::Mux& m) { return m.pending(); }) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(RingFill(&slave->response_ring) + RingFill(&slave->rings[4]), 0)
        << "the reply is stored only once the switch is done";
    lock_leave(turn);
    for (int i = 0; i < 500 && RingFill(&slave->rings[4]) < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(RingFill(&slave->rings[4]), 2);
}

// The CPU-load sleep: the first pass only notes the time; then half the time waited so far
// while that is below 12 ms, then 5 ms. With CPULoadReduction on, a control-reply reader
// waits with it instead of the event (virtual clock).
TEST(VciCpuLoad, HalfTheWaitThenFiveMillisecondsAndTheReaderUsesIt) {
    seams_clock_virtual(true, 1000);
    seams_clock_yield_step(1);
    VciCpuLoadSleep c{};
    uint64_t t = clock_ms64();
    VciCpuLoadPass(&c);
    EXPECT_EQ(clock_ms64(), t) << "the first pass only notes the time";
    seams_clock_advance(4);
    std::vector<uint64_t> slept;
    for (int i = 0; i < 5; ++i) {
        t = clock_ms64();
        VciCpuLoadPass(&c);
        slept.push_back(clock_ms64() - t);
    }
    EXPECT_EQ(slept, (std::vector<uint64_t>{2, 3, 4, 5, 5}));

    VciSlaveRecord* s = nullptr;
    ASSERT_EQ(SIVCICreateSlave(&s, 4, nullptr, nullptr), 0);
    VciLocateSettings settings{};
    settings.cpu_load_reduction = 1;
    VciToolkitRecord toolkit{};
    toolkit.settings = &settings;
    s->toolkit = &toolkit;
    SetGlobalError(0);
    const WaitCounts w0 = wait_counts();
    t = clock_ms64();
    uint8_t buf[4];
    EXPECT_EQ(SIFSReadControlResponse(s, 100, buf, sizeof buf), kVciErrTimeout);
    EXPECT_GE(clock_ms64() - t, 100u);
    EXPECT_EQ(wait_counts().ready, w0.ready) << "no event wait";
    settings.cpu_load_reduction = 0;
    EXPECT_EQ(SIFSReadControlResponse(s, 100, buf, sizeof buf), kVciErrTimeout);
    EXPECT_GT(wait_counts().ready, w0.ready);
    seams_clock_virtual(false);
    SIVCIClose(&s);
}

}  // namespace
