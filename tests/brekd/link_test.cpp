// The port layer and the dialog against the simulator, with each fault knob.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"
#include "tests/brekd/sim_fixture.h"

namespace {

// Virtual time one resend round may take past a window's end (a resynchronisation and the
// request again, at 20 ms per yield).
constexpr uint32_t kRoundSlackMs = 1000;

class Link : public ::testing::Test {
protected:
    void SetUp() override { port.start(); }
    void TearDown() override { port.stop(); }

    int write(const std::vector<uint8_t>& data) {
        return SioDialog(port.ctx, kSioWrite, 0, data.data(), data.size(), nullptr, 0);
    }
    // Reads `want` bytes back from the echo backend.
    std::vector<uint8_t> read(uint8_t want, int* result) {
        std::vector<uint8_t> buf(want);
        size_t got = 0;
        *result = SioDialog(port.ctx, kSioRead, 0, &want, 1, buf.data(), buf.size(), &got);
        buf.resize(*result == 0 ? got : 0);
        return buf;
    }

    SimPort port;
};

TEST(SioPort, OpenFailsWithoutDevice) {
    setenv("QORN_COM9", "/nonexistent/tty", 1);
    SioContext* ctx = SioContextNew(9, kSioIdBrekD, 0);
    EXPECT_EQ(SioOpen32(ctx, 'n', 8, 1), kSioErrPortOpen);
    EXPECT_EQ(ctx->port_open, 0);
    // COM1 and COM2 try the UART kernel driver first; it is absent, so COMn is used.
    SioContext* c1 = SioContextNew(9, kSioIdBrekD, 0);
    c1->flags = kSioFlagMayUseDuvovi;
    EXPECT_EQ(SioOpen32(c1, 'n', 8, 1), kSioErrPortOpen);
    EXPECT_EQ(c1->flags & kSioFlagDuvoviInUse, 0);
    SioContextFree(ctx);
    SioContextFree(c1);
}

TEST(SioPort, ResetPulseTakesTheReadyByte) {
    struct Case {
        uint8_t ready;
        uint8_t start_id;
        uint8_t id;
    };
    for (Case c : {Case{0xF5, kSioIdSio, kSioIdBrekD}, Case{0xE5, kSioIdBrekD, kSioIdSio},
                   Case{0xFA, kSioIdBrekD, kSioIdSio}}) {
        SimPort port;
        BrekdSimConfig config;
        config.ready_byte = c.ready;
        port.start(config, c.start_id);
        int r = c.start_id == kSioIdSio ? SioResetSlaveBreak(port.ctx, false) : SioResetSlave(port.ctx, false);
        EXPECT_EQ(r, 0) << std::hex << int(c.ready);
        EXPECT_EQ(port.ctx->slave_id, c.id);
        EXPECT_EQ(port.stats().resets.load(), 1);
        // With DTR on the pulse asks for bootstrap mode and waits for nothing, so the simulator
        // sees the lines a little later.
        EXPECT_EQ(SioResetSlave(port.ctx, true), 0);
        for (int waited = 0; port.stats().bootstrap_resets.load() == 0 && waited < 2000; waited += 5)
            clock_sleep_ms(5);
        EXPECT_EQ(port.stats().bootstrap_resets.load(), 1);
        port.stop();
    }
}

// Each open of the port counts its bytes from 0; the simulator places a later open's line
// changes after every byte written before it, so a reset pulse never overtakes earlier data.
TEST(SioPort, LineChangesOfAReopenedPortStayBehindTheBytesWrittenBefore) {
    BrekdSim* sim = brekd_sim_start(BrekdSimConfig{});
    ASSERT_NE(sim, nullptr);
    brekd_sim_export_env(sim, kSimCom);
    BrekdSimStats& stats = *brekd_sim_stats(sim);
    brekd_sim_knobs(sim)->hold_reads = 1;  // everything waits until both opens are done
    const std::vector<uint8_t> filler(64, 0);
    for (int open = 0; open < 2; ++open) {
        SerialPort p = serial_open(kSimCom);
        ASSERT_NE(p, 0);
        ASSERT_EQ(serial_write(p, filler.data(), filler.size()), static_cast<int>(filler.size()));
        serial_close(p);
    }
    // The third open sends a sync frame, then a bootstrap reset pulse; in bootstrap mode the
    // simulator ignores every byte, so the sync counts only when it came first.
    SerialPort p = serial_open(kSimCom);
    ASSERT_NE(p, 0);
    ASSERT_EQ(serial_write(p, SioSyncFrame(), 3), 3);
    // A pseudo-terminal has no modem lines: the changes travel only by the side channel.
    serial_set_line(p, kSerialDtr, true);
    serial_set_line(p, kSerialRts, true);
    serial_set_line(p, kSerialRts, false);
    brekd_sim_knobs(sim)->hold_reads = 0;
    for (int waited = 0; stats.bootstrap_resets.load() == 0 && waited < 2000; waited += 5) clock_sleep_ms(5);
    EXPECT_EQ(stats.bootstrap_resets.load(), 1);
    EXPECT_EQ(stats.syncs.load(), 1) << "the reset pulse overtook the sync frame";
    EXPECT_EQ(stats.line_bytes_in.load(), 2 * filler.size() + 3);
    serial_close(p);
    brekd_sim_stop(sim);
}

// A pseudo-terminal carries a written byte at once, so dropping the queues (a purge, or the one
// of a new line setting) must not lose bytes already written: the host counted them, and the
// slave would take the next reset pulse that many bytes early. The bytes just written are the
// ones the kernel may still be moving; a reset pulse after each round shows where they landed.
TEST(SioPort, DroppingTheQueuesKeepsTheBytesAlreadyWritten) {
    struct Case {
        const char* name;
        int (*drop)(SerialPort);
    };
    const Case cases[] = {{"purge", [](SerialPort p) { return serial_purge(p); }},
                          {"configure", [](SerialPort p) { return serial_configure(p, 115200, 0, 8, 1); }}};
    constexpr int kRounds = 40;
    constexpr int kBytes = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrekdSim* sim = brekd_sim_start(BrekdSimConfig{});
        ASSERT_NE(sim, nullptr);
        brekd_sim_export_env(sim, kSimCom);
        BrekdSimStats& stats = *brekd_sim_stats(sim);
        SerialPort p = serial_open(kSimCom);
        ASSERT_NE(p, 0);
        const std::vector<uint8_t> filler(kBytes, 0);  // idle filler the slave ignores
        for (int round = 1; round <= kRounds; ++round) {
            ASSERT_EQ(serial_write(p, filler.data(), filler.size()), kBytes);
            ASSERT_EQ(c.drop(p), 0);
            serial_set_line(p, kSerialRts, true);
            serial_set_line(p, kSerialRts, false);
            for (int waited = 0; stats.resets.load() < round && waited < 2000; ++waited) clock_sleep_ms(1);
            ASSERT_EQ(stats.resets.load(), round);
            uint8_t ready[4];
            while (serial_read(p, ready, sizeof ready) > 0) {
            }
        }
        EXPECT_EQ(stats.line_bytes_in.load(), uint64_t{kRounds} * kBytes);
        EXPECT_EQ(stats.lost_line_bytes.load(), 0u);
        serial_close(p);
        brekd_sim_stop(sim);
    }
}

// The driver's COM9 on a raw pseudo-terminal whose other end the test plays.
struct RawPty {
    int master = -1, slave = -1;
    SioContext* ctx = nullptr;

    void open(bool nonblocking) {
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios raw{};
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        if (nonblocking) fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        setenv("QORN_COM9", ttyname(slave), 1);
        ctx = SioContextNew(9, kSioIdBrekD, 0);
        ASSERT_EQ(SioOpen32(ctx, 'n', 8, 1), 0);
    }
    ~RawPty() {
        if (ctx != nullptr) {
            ctx->ready_wait_ms = 50;
            SioContextFree(ctx);
        }
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
        unsetenv("QORN_COM9");
    }
};

// A reply frame whose echo cannot go out (the slave stopped reading) is still read whole: the
// check then runs over the frame's own bytes, never over a tail left in the buffer.
TEST(SioPort, AFailedEchoStillReadsTheWholeFrame) {
    RawPty pty;
    pty.open(false);
    if (HasFatalFailure()) return;
    SioContext* ctx = pty.ctx;
    const int master = pty.master;
    ctx->write_timeout_ms = 100;
    // Nobody reads the other end: fill the line until a write is refused.
    std::vector<uint8_t> fill(4096, 0x11);
    SioPiece piece{fill.data(), static_cast<uint16_t>(fill.size())};
    int filled = 0;
    for (int i = 0; i < 4096 && SioWriteBytes(ctx, &piece, 1) == 0; ++i) ++filled;
    ASSERT_LT(filled, 4096) << "the line never filled";
    const uint8_t payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t reply[kSioFrameMax];
    const size_t size = SioFrameEncode(0, kSioDataReply, 0, payload, sizeof payload, reply);
    // The head first, the rest while the echo of the head waits for room.
    ASSERT_EQ(write(master, reply, 2), 2);
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(write(master, reply + 2, size - 2), static_cast<ssize_t>(size - 2));
    });
    uint8_t frame[kSioFrameMax];
    std::memset(frame, 0xEE, sizeof frame);
    size_t got = 0;
    EXPECT_EQ(SioReadFrame(ctx, frame, &got), kSioOk);
    rest.join();
    EXPECT_EQ(got, sizeof payload);
    EXPECT_EQ(std::vector<uint8_t>(frame + 2, frame + 2 + got), std::vector<uint8_t>(payload, payload + 8));
}

// A received length byte above 252 reads 252 bytes after the head and length byte, never
// more: the byte after them stays for the next read, and the frame fails its check.
TEST(SioPort, ReceivedLengthIsClampedAndTheNextByteLeft) {
    RawPty pty;
    pty.open(true);
    if (HasFatalFailure()) return;
    SioContext* ctx = pty.ctx;
    const int master = pty.master;
    ctx->byte_timeout_ms = 50;
    struct Case {
        uint8_t length;
        size_t taken;  // bytes the host reads (and echoes) of the frame
    };
    constexpr uint8_t kNext = 0x7E;
    for (Case c : {Case{0xFF, 254}, Case{253, 254}, Case{252, 254}, Case{0, 2}}) {
        SCOPED_TRACE(int(c.length));
        std::vector<uint8_t> peer(c.taken, 0x11);
        peer[0] = 0x50;  // a data reply, sequence 0
        peer[1] = c.length;
        peer.push_back(kNext);
        ASSERT_EQ(write(master, peer.data(), peer.size()), static_cast<ssize_t>(peer.size()));
        uint8_t frame[kSioFrameMax + 8];
        std::memset(frame, 0xEE, sizeof frame);
        size_t got = 0;
        EXPECT_EQ(SioReadFrame(ctx, frame, &got), kSioErrCheck);
        EXPECT_EQ(std::vector<uint8_t>(frame + kSioFrameMax, frame + sizeof frame), std::vector<uint8_t>(8, 0xEE));
        uint8_t next = 0;
        EXPECT_EQ(SioRead(ctx, &next), 0);
        EXPECT_EQ(next, kNext);
        // Exactly the taken bytes went back as echoes.
        std::vector<uint8_t> echoed;
        uint8_t buf[512];
        for (int i = 0; i < 50 && echoed.size() < c.taken; ++i) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) echoed.insert(echoed.end(), buf, buf + n);
            else std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) echoed.insert(echoed.end(), buf, buf + n);
        EXPECT_EQ(echoed, std::vector<uint8_t>(peer.begin(), peer.end() - 1));
    }
}

// After a reset the slave has no reply to repeat: its answer to a sync must not carry the
// host's sequence number, or the host takes the empty frame as the answer to a request the
// slave never got. Each number the host may be at is tried.
TEST(SioPort, SyncWithoutACachedReplyNeverCarriesTheHostsNumber) {
    for (uint8_t seq = 0; seq < 8; ++seq) {
        SCOPED_TRACE(int(seq));
        SimPort port;
        BrekdSimConfig config;
        config.ready_byte = 0xE5;  // the older slave runs its operating code after a reset
        port.start(config);
        ASSERT_EQ(SioResetSlave(port.ctx, false), 0);
        port.ctx->seq = seq;
        port.ctx->byte_timeout_ms = 50;    // the missing handshake is noticed sooner
        port.knobs().drop_handshakes = 1;  // the request never reaches the slave
        const uint8_t data = static_cast<uint8_t>(0x40 + seq);
        EXPECT_EQ(SioDialog(port.ctx, kSioWrite, 0, &data, 1, nullptr, 0), 0) << "taken, not refused";
        uint8_t want = 4, back[4] = {};
        size_t got = 0;
        EXPECT_EQ(SioDialog(port.ctx, kSioRead, 0, &want, 1, back, sizeof back, &got), 0);
        EXPECT_EQ(got, 1u);
        EXPECT_EQ(back[0], data);
        port.stop();
    }
}

TEST_F(Link, MissingReadyByteTimesOut) {
    port.knobs().no_ready = 1;
    port.ctx->ready_wait_ms = 50;
    EXPECT_EQ(SioResetSlave(port.ctx, false), kSioErrTimeout);
    EXPECT_EQ(SioResetSlave(port.ctx, false), 0);
}

TEST_F(Link, WriteThenReadBackIsByteExact) {
    uint32_t exchanges = SioLinkCountersGet()->exchanges;
    EXPECT_EQ(write({1, 2, 3, 4, 5, 6, 7, 8}), 0);
    int r = 0;
    EXPECT_EQ(read(8, &r), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(port.ctx->seq, 2);
    EXPECT_EQ(SioLinkCountersGet()->exchanges, exchanges + 2);
    auto frames = brekd_sim_requests(port.sim);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (std::vector<uint8_t>{0x08, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, frames[0][10]}));
    EXPECT_EQ(frames[1], (std::vector<uint8_t>{0x11, 0x02, 0x08, frames[1][3]}));
    EXPECT_EQ(port.stats().echo_mismatches.load(), 0);
    // Nothing there: an empty reply, which still advances the sequence number.
    read(4, &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(port.ctx->seq, 3);
}

TEST_F(Link, LongFramesAndSequenceWrap) {
    std::vector<uint8_t> big(200);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    for (int round = 0; round < 5; ++round) {  // 10 exchanges: the sequence number wraps
        ASSERT_EQ(write(big), 0);
        int r = 0;
        ASSERT_EQ(read(200, &r), big);
    }
    EXPECT_EQ(port.ctx->seq, 10 % 8);
    std::vector<uint8_t> too_big(kSioPayloadMax + 1);
    EXPECT_EQ(write(too_big), kSioErrTooLong);
    EXPECT_EQ(port.stats().duplicates.load(), 0);
}

TEST_F(Link, ReplyLongerThanCapacityCopiesOnlyCapacity) {
    ASSERT_EQ(write({9, 8, 7, 6}), 0);
    uint8_t want = 4;
    uint8_t buf[3] = {0, 0, 0xEE};  // the byte past the capacity of 2 is the guard
    size_t got = 0;
    EXPECT_EQ(SioDialog(port.ctx, kSioRead, 0, &want, 1, buf, 2, &got), 0);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buf[0], 9);
    EXPECT_EQ(buf[1], 8);
    EXPECT_EQ(buf[2], 0xEE);
}

// Each fault ends in the right result, delivers the data once, and is recovered by a
// resynchronisation.
TEST_F(Link, FaultKnobsRecover) {
    struct Case {
        const char* name;
        std::atomic<int> BrekdSimKnobs::*knob;
        int count;
        int duplicates;  // requests the slave answered from its cached reply
    };
    const Case cases[] = {
        {"drop handshake", &BrekdSimKnobs::drop_handshakes, 1, 0},
        {"corrupt check", &BrekdSimKnobs::corrupt_checks, 1, 0},
        {"wrong sequence", &BrekdSimKnobs::wrong_seqs, 1, 0},
        {"corrupt reply and sync answer", &BrekdSimKnobs::corrupt_checks, 2, 1},
    };
    uint8_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t resyncs = SioLinkCountersGet()->resyncs;
        int dup0 = port.stats().duplicates.load();
        (port.knobs().*c.knob) = c.count;
        std::vector<uint8_t> data = {++n, 0x55, 0xAA};
        EXPECT_EQ(write(data), 0);
        int r = 0;
        EXPECT_EQ(read(16, &r), data);  // written once, not twice
        EXPECT_EQ(r, 0);
        EXPECT_GE(SioLinkCountersGet()->resyncs, resyncs + 1);
        EXPECT_EQ(port.stats().duplicates.load() - dup0, c.duplicates);
        EXPECT_GE(port.stats().syncs.load(), 1);
    }
}

// A resynchronisation that finds the host's number: the first such frame counts as the reply,
// the second is a repeated reply, the third ends the exchange as a failed repeat. The knob makes
// the slave answer syncs with a frame of no reply type carrying the host's number.
TEST_F(Link, RepeatedRepliesAreCountedAndTheThirdGivesUp) {
    struct Case {
        int foreign;  // syncs answered with the foreign frame
        int result;
        uint32_t repeated, failed;
    } const cases[] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, kSioErrTimeout, 1, 1}};
    uint8_t n = 0x30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.foreign);
        const SioLinkCounters before = *SioLinkCountersGet();
        port.knobs().corrupt_checks = 1;  // the reply is damaged: the host resynchronises
        port.knobs().foreign_syncs = c.foreign;
        EXPECT_EQ(write({++n}), c.result);
        const SioLinkCounters& now = *SioLinkCountersGet();
        EXPECT_EQ(now.repeated_replies - before.repeated_replies, c.repeated);
        EXPECT_EQ(now.failed_repeats - before.failed_repeats, c.failed);
        EXPECT_EQ(now.resyncs - before.resyncs, static_cast<uint32_t>(c.foreign + 1));
        // The slave took the write once (after a give-up the host's number stays, so the last
        // case is not read back: the slave would take the read for the write again).
        if (c.result == 0) {
            int r = 0;
            EXPECT_EQ(read(8, &r), (std::vector<uint8_t>{n}));
        }
    }
}

TEST_F(Link, EmptyReplyMeansNotTaken) {
    port.knobs().empty_replies = 1;
    EXPECT_EQ(write({1}), 1);
    EXPECT_EQ(write({2}), 0);
    int r = 0;
    EXPECT_EQ(read(4, &r), (std::vector<uint8_t>{2}));
}

TEST_F(Link, SlaveStuckOnAnotherSequenceGivesUp) {
    seams_clock_yield_step(20);
    seams_clock_virtual(true, 1000);
    port.knobs().wrong_seqs = 1 << 20;
    uint32_t resyncs = SioLinkCountersGet()->resyncs;
    const uint32_t start = clock_ms();
    EXPECT_EQ(write({1, 2}), kSioErrTimeout);
    const uint32_t took = clock_ms() - start;
    EXPECT_GT(SioLinkCountersGet()->resyncs, resyncs + 1);
    EXPECT_GT(port.stats().duplicates.load(), 0);
    // It resends for 9999 ms from the start of the exchange, then gives up with the next round.
    EXPECT_GE(took, 9999u);
    EXPECT_LT(took, 9999u + kRoundSlackMs) << took;
}

TEST_F(Link, SilentSlaveGivesUp) {
    seams_clock_yield_step(20);
    seams_clock_virtual(true, 1000);
    ASSERT_EQ(SioResetSlave(port.ctx, true), 0);  // bootstrap mode: the slave ignores frames
    uint32_t resyncs = SioLinkCountersGet()->resyncs;
    EXPECT_EQ(write({1}), kSioErrTimeout);
    EXPECT_EQ(SioLinkCountersGet()->resyncs, resyncs + 1);
}

int refuse_hook(SioContext*, int operation) { return operation == 0 ? -11 : 99; }

TEST_F(Link, AccessHookRefusalEndsTheExchange) {
    port.ctx->access_hook = refuse_hook;
    EXPECT_EQ(write({1}), -11);
    port.ctx->access_hook = nullptr;
    EXPECT_EQ(port.stats().frames.load(), 0);
}

}  // namespace

namespace {

TEST(SioSlots, GrowByIndexPlusFiveAndReadThePortField) {
    slave_io io{};
    io.port = 3 | 0x55 << 8;  // COM3, older SIO slave
    io.unit = 2;
    SioContext* ctx = nullptr;
    ASSERT_EQ(SioGetSlot(7, &io, false, &ctx), 0);
    EXPECT_EQ(SioSlotCapacity(), 12u);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->com, 3);
    EXPECT_EQ(ctx->slave_id, kSioIdSio);
    EXPECT_EQ(ctx->boot_mode_req, 2);
    EXPECT_EQ(ctx->seq, 0);
    EXPECT_EQ(ctx->reply_timeout_ms, kSioReplyTimeoutMs);
    for (int i = 0; i < 12; ++i) {
        if (i == 7) continue;
        EXPECT_EQ(SioSlotFind(i)->ctx, nullptr) << i;
    }
    // A lower index uses the table; the descriptor-only form creates no context.
    ASSERT_EQ(SioGetSlot(3, &io, true, &ctx), 0);
    EXPECT_EQ(SioSlotCapacity(), 12u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(SioSlotFind(3)->io, &io);
    EXPECT_EQ(SioSlotFind(12), nullptr);
    EXPECT_EQ(SioGetSlot(-1, &io, false, &ctx), kSioErrNoMemory);
    SioContextFree(SioSlotFind(7)->ctx);
    SioSlotFind(7)->ctx = nullptr;
}

}  // namespace
