#include "drivers/ventrosil/vci_control.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "drivers/ventrosil/vci_netlog.h"
#include "drivers/ventrosil/vci_proto.h"
#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"
#include "platform/wait.h"

// Zero-initialised, so a hook that nobody sets is null; the calls here test the pointer first.
VciControlHooks g_vci_hooks = {};

namespace {

// The socket record of the current connection. One whose transfer thread missed its stop is
// retired to that thread's record; the next connection gets a new one.
VciSocketRecord g_first_socket = {kNoSocket, nullptr, 0, kVciDefaultReceiveTimeout};
std::atomic<VciSocketRecord*> g_current_socket{&g_first_socket};
// While nonzero, a socket failure also becomes the global error, after which refusal() turns
// exchanges away. While zero, the TCP functions just return the code.
std::atomic<uint16_t> g_abort_on_tcp_error{0};
VciConnectRules g_connect_rules;

// The debug connection: one socket and the thread of the last connect.
struct DebugPort {
    // close_debug_port swaps in kNoSocket in one step, so the handle is taken out of here once.
    std::atomic<Socket> socket{kNoSocket};
    // Non-null means a thread that close_debug_port still has to stop; it is cleared after the
    // join, also when the join ran out of time.
    PlatformThread* thread = nullptr;
    // Set by IPConnect before the thread starts and cleared by the thread at its exits.
    std::atomic<bool> running{false};
};
DebugPort g_debug;

VciSocketRecord* current_socket() { return g_current_socket.load(std::memory_order_acquire); }

// Longest single socket wait inside a polling pass; the pass then yields.
constexpr uint32_t kPollSliceMs = 10;

// Null when the slave, its toolkit or the settings are missing; the users of this treat that as
// the option being off.
const VciLocateSettings* settings_of(const VciSlaveRecord* slave) {
    return slave != nullptr && slave->toolkit != nullptr ? slave->toolkit->settings : nullptr;
}


// Carries the arguments of socket_wait through the single user pointer of wait_ready. It lives on
// the stack of wait_pass, so it is valid for that one call.
struct SocketWait {
    Socket socket;
    bool for_write;
};
int socket_ready(void* user, int timeout_ms) {
    auto* sw = static_cast<SocketWait*>(user);
    return socket_wait(sw->socket, sw->for_write, static_cast<uint32_t>(timeout_ms));
}

struct PassWait {
    IdleWait w{};
    VciCpuLoadSleep c{};
    void progress() {
        wait_progress(&w);
        c = VciCpuLoadSleep{};
    }
};

// One pass of a polling wait: the CPU-load sleep when that is on, else until the socket is
// ready (at most a slice; a tick of the virtual clock under it).
void wait_pass(const VciSlaveRecord* slave, Socket s, bool for_write, uint32_t remaining, PassWait* p) {
    if (VciCpuLoadReduction(slave)) {
        VciCpuLoadPass(&p->c);
        return;
    }
    SocketWait sw{s, for_write};
    wait_ready(&p->w, socket_ready, &sw, static_cast<int>(std::min(remaining, kPollSliceMs)));
}

uint32_t receive_timeout(const VciSocketRecord* sock) {
    return sock->receive_timeout_ms != 0 ? sock->receive_timeout_ms : kVciDefaultReceiveTimeout;
}

// Returns the code it was given, so that callers can log, set the global error and return in one
// statement.
int tcp_failure(VciSlaveRecord* slave, int code, const char* hint) {
    if (g_abort_on_tcp_error.load() != 0) {
        NetworkErrorLog(slave, code, hint, nullptr);
        SetGlobalError(static_cast<int16_t>(code));
    }
    return code;
}

// One event has two codes: -3 while the abort flag is off, and -317 with it on, which tcp_failure
// also logs and makes the global error.
int tcp_timeout(VciSlaveRecord* slave, const char* what, uint32_t ms, const char* hint) {
    VciTrace("Error: %s() timeout awaiting response (%d ms)\n", what, static_cast<int>(ms));
    if (g_abort_on_tcp_error.load() == 0) return kVciErrTimeout;
    return tcp_failure(slave, kVciErrTcpTimeout, hint);
}

// The order matters: the stop request comes first so that the thread sees it on waking, the
// shutdown then ends a pending receive, and the socket is closed only after the thread has ended.
void close_debug_port() {
    Socket s = g_debug.socket.exchange(kNoSocket);
    if (g_debug.thread != nullptr) {
        thread_request_stop(g_debug.thread);
        socket_shutdown(s);
        bool ended = thread_join(g_debug.thread, kVciDebugJoinTimeout);
        g_debug.thread = nullptr;
        // A thread still inside a receive keeps its socket: closing it could hand the
        // number to a new socket under its feet.
        if (!ended) return;
    }
    socket_close(s);
}

// The socket comes by value in the argument, because close_debug_port empties g_debug.socket while
// the thread may still be running. The thread does not close it; that is left to close_debug_port.
void debug_thread(PlatformThread* self, void* arg) {
    auto s = static_cast<Socket>(reinterpret_cast<intptr_t>(arg));
    uint8_t one = 1;
    // A single byte goes out before the first receive; when it cannot be sent, the thread ends
    // without listening.
    if (socket_send(s, &one, 1) != 1) {
        VciTrace("Error: TCPSend() in DebugThread %d\n", socket_last_error());
        g_debug.running.store(false);
        return;
    }
    VciTrace("Debug thread activated\n");
    char buf[900];
    int n = 0;
    while (!thread_stop_requested(self)) {
        // The 100 ms bound brings the loop back to the stop request about ten times a second, even
        // when the peer is silent.
        int ready = socket_wait(s, false, 100);
        if (ready == 0) continue;
        // A failed wait is turned into kSocketError so that it leaves through the same break as a
        // failed receive or a closed connection (n = 0).
        n = ready < 0 ? kSocketError : socket_recv(s, buf, sizeof buf);
        if (n == kSocketWouldBlock) continue;
        if (n <= 0) break;
        // The received text has no terminating zero, so the precision n limits what is printed.
        VciTrace("%.*s", n, buf);
        clock_sleep_ms(0);
    }
    VciTrace("Error: TCPRecv() in DebugThread %d %d\n", n, socket_last_error());
    g_debug.running.store(false);
}

}  // namespace

VciSocketRecord* VciSocket() { return current_socket(); }

VciSocketRecord* VciSocketOf(const VciSlaveRecord* slave) {
    if (slave != nullptr && slave->connection != nullptr && slave->connection->socket != nullptr)
        return slave->connection->socket;
    return current_socket();
}

bool VciCpuLoadReduction(const VciSlaveRecord* slave) {
    const VciLocateSettings* s = settings_of(slave);
    return s != nullptr && s->cpu_load_reduction != 0;
}

void VciCpuLoadPass(VciCpuLoadSleep* c) {
    uint32_t now = clock_ms();
    if (!c->noted) {
        c->noted = true;
        c->start = now;
        return;
    }
    uint32_t waited = now - c->start;
    uint32_t ms = waited < kVciCpuLoadHalving ? waited / 2 : kVciCpuLoadLongest;
    if (ms == 0)
        clock_yield();
    else
        clock_sleep_fine_ms(ms);
}

void VciSocketLogonReset(uint32_t receive_timeout_ms) {
    VciSocketRecord* sock = current_socket();
    sock->control = kNoSocket;
    sock->sequence = 0;
    sock->receive_timeout_ms = receive_timeout_ms != 0 ? receive_timeout_ms : kVciDefaultReceiveTimeout;
}

VciSocketRecord* VciRetireSocket(VciSlaveRecord* slave) {
    VciSocketRecord* old = VciSocketOf(slave);
    if (old != current_socket()) return nullptr;  // retired already
    auto* fresh = new (std::nothrow) VciSocketRecord{kNoSocket, nullptr, 0, kVciDefaultReceiveTimeout};
    if (fresh == nullptr) return nullptr;  // no memory: the connection keeps its record
    if (old->control != kNoSocket) socket_shutdown(old->control);
    g_current_socket.store(fresh, std::memory_order_release);
    return old;
}

void VciFreeSocketRecord(VciSocketRecord* sock) {
    if (sock == nullptr) return;
    if (sock->control != kNoSocket) socket_close(sock->control);
    sock->control = kNoSocket;
    if (sock->lock != nullptr) lock_destroy(sock->lock);
    sock->lock = nullptr;
    if (sock != &g_first_socket) delete sock;
}

void VciSetAbortOnTCPError(uint16_t on) { g_abort_on_tcp_error.store(on); }

// A plain copy without a lock: set the rules before connecting, not while a connect is running.
void VciSetConnectRules(const VciConnectRules& rules) { g_connect_rules = rules; }

const VciConnectRules& VciConnectRulesInForce() { return g_connect_rules; }

bool VciLogoffAllowed(int16_t word) { return word == 0 || word < kVciErrTcpTimeout; }

void VciCloseDebugPort() { close_debug_port(); }

bool VciDebugThreadRunning() { return g_debug.running.load(); }

int SIVCIOpenDebugPort(VciSlaveRecord* slave) {
    close_debug_port();
    Socket s = socket_tcp_create();
    if (s == kNoSocket) {
        VciTrace("Bad Debug-Socket() %d\n", socket_last_error());
        return kVciErrSocket;
    }
    uint32_t addr = slave->connection->server_address;
    for (int attempt = 0; attempt < g_connect_rules.attempts; ++attempt) {
        if (attempt > 0) clock_sleep_ms(kVciConnectPause);
        VciTrace("%s-Call Debug-TCPConnect(%x, %d)\n", TimestampText(), addr, kVciDebugPort);
        int err = socket_connect(s, addr, kVciDebugPort, receive_timeout(current_socket()));
        if (err == 0) {
            VciTrace(".. OK\n");
            VciTrace("Debug IPConnect OK\n");
            g_debug.socket.store(s);
            return 0;
        }
        VciTrace("%s-Bad Debug-TCPConnect() control %d\n", TimestampText(), err);
    }
    VciTrace("Debug LOGON_CONNECT_ATTEMPTS\n");
    socket_close(s);
    return g_connect_rules.debug_error;
}

int IPConnect(VciSlaveRecord* slave, bool create_lock) {
    if (slave == nullptr || slave->connection == nullptr) return kVciErrParameter;
    VciConnection* con = slave->connection;
    VciSocketRecord* sock = current_socket();
    con->socket = sock;
    // A new connection: the multiplexer holds nothing of an earlier reply.
    slave->transfer_stored.store(0);
    if (SIVCIOpenDebugPort(slave) == 0) {
        g_debug.running.store(true);
        g_debug.thread = thread_start(debug_thread, reinterpret_cast<void*>(g_debug.socket.load()));
        if (g_debug.thread == nullptr) g_debug.running.store(false);
    }
    if (create_lock && sock->lock == nullptr) sock->lock = lock_create();
    if (sock->control != kNoSocket) {
        socket_shutdown(sock->control);
        socket_close(sock->control);
        sock->control = kNoSocket;
    }
    Socket s = socket_tcp_create();
    if (s == kNoSocket) {
        VciTrace("Error: TCPSocket() error %d\n", socket_last_error());
        return kVciErrSocket;
    }
    uint16_t port = con->control_port != 0 ? con->control_port : kVciDefaultControlPort;
    bool connected = false;
    for (int attempt = 0; attempt < g_connect_rules.attempts && !connected; ++attempt) {
        if (attempt > 0) clock_sleep_ms(kVciConnectPause);
        VciTrace("%d-Call TCPConnect()\n", static_cast<int>(VciMsCounter()));
        int err = socket_connect(s, con->server_address, port, receive_timeout(sock));
        if (err == 0) {
            VciTrace(".. OK\n");
            connected = true;
        } else {
            VciTrace("%d-Error: TCPConnect() error %d\n", static_cast<int>(VciMsCounter()), err);
        }
    }
    if (!connected) {
        VciTrace("LOGON_CONNECT_ATTEMPTS\n");
        socket_close(s);
        return g_connect_rules.control_error;
    }
    if (int err = socket_set_nonblocking(s, true)) {
        VciTrace("Error: TCPIoCtrlSocket() error %d\n", err);
        socket_close(s);
        return kVciErrNonBlocking;
    }
    if (int err = socket_set_nodelay(s, true)) {
        VciTrace("Error: TCPSetSockOpt() error %d\n", err);
        socket_close(s);
        return kVciErrNoDelay;
    }
    sock->control = s;
    VciTrace("IPConnect OK\n");
    return 0;
}

void SIVCICloseControlPort(VciSlaveRecord* slave, bool delete_lock) {
    VciSocketRecord* sock = VciSocketOf(slave);
    if (sock->control != kNoSocket) {
        socket_shutdown(sock->control);
        socket_close(sock->control);
        sock->control = kNoSocket;
    }
    if (delete_lock && sock->lock != nullptr) {
        lock_destroy(sock->lock);
        sock->lock = nullptr;
    }
    close_debug_port();
}

int TCPSend(int length, const uint8_t* data, VciSlaveRecord* slave, VciSocketRecord* sock, const char* hint) {
    if (length < 0 || (length > 0 && data == nullptr)) return kVciErrParameter;
    uint32_t start = clock_ms();
    uint32_t limit = receive_timeout(sock);
    int sent = 0;
    PassWait w;
    while (sent < length) {
        int n = socket_send(sock->control, data + sent, static_cast<size_t>(length - sent));
        if (n == kSocketError) {
            VciTrace("Error: TCPSend() %d\n", socket_last_error());
            return tcp_failure(slave, kVciErrSend, hint);
        }
        if (n > 0) {
            sent += n;
            w.progress();
            if (sent < length) wait_idle(&w.w);
            continue;
        }
        uint32_t elapsed = clock_ms() - start;
        // Also without AbortOnTCPError: a peer that takes nothing must not hold the sender.
        if (elapsed >= limit) return tcp_timeout(slave, "TCPSend", elapsed, hint);
        wait_pass(slave, sock->control, true, limit - elapsed, &w);
    }
    return 0;
}

namespace {

// A receive whose stopwatch started at `start`: the whole reply of an exchange shares one
// (stale replies and their discards included), a plain TCPRecv starts its own.
int recv_since(uint32_t start, int length, uint8_t* buffer, VciSlaveRecord* slave, VciSocketRecord* sock,
               const char* hint) {
    if (length < 0 || (length > 0 && buffer == nullptr)) return kVciErrParameter;
    uint32_t limit = receive_timeout(sock);
    bool reached = false;
    int got = 0;
    PassWait w;
    while (got < length) {
        int n = socket_recv(sock->control, buffer + got, static_cast<size_t>(length - got));
        // A closed connection is a receive error at once, not a wait for the time-out.
        if (n == kSocketError || n == 0) {
            char text[48];
            std::snprintf(text, sizeof text, "Error: TCPRecv() %d\n", n == 0 ? 0 : socket_last_error());
            VciTrace("%s", text);
            if (n == kSocketError && g_connect_rules.receive_error != nullptr) g_connect_rules.receive_error(text);
            return tcp_failure(slave, kVciErrRecv, hint);
        }
        if (n > 0) {
            got += n;
            w.progress();
            if (got < length) wait_idle(&w.w);
            continue;
        }
        uint32_t elapsed = clock_ms() - start;
        if (elapsed >= limit) {
            // With AbortOnTCPError one more pass is granted after the time-out.
            if (g_abort_on_tcp_error.load() == 0 || reached) return tcp_timeout(slave, "TCPRecv", elapsed, hint);
            reached = true;
        }
        wait_pass(slave, sock->control, false, elapsed < limit ? limit - elapsed : kPollSliceMs, &w);
    }
    return 0;
}

// Reads unwanted bytes away in chunks of up to 100 against the caller's stopwatch: 250 bytes take
// reads of 100, 100 and 50.
int discard_since(uint32_t start, int length, VciSlaveRecord* slave, VciSocketRecord* sock, const char* hint) {
    uint8_t buf[100];
    while (length > 0) {
        int n = std::min(length, static_cast<int>(sizeof buf));
        if (int rc = recv_since(start, n, buf, slave, sock, hint)) return rc;
        length -= n;
    }
    return 0;
}

}  // namespace

int TCPRecv(int length, uint8_t* buffer, VciSlaveRecord* slave, VciSocketRecord* sock, const char* hint) {
    return recv_since(clock_ms(), length, buffer, slave, sock, hint);
}

// Unlike discard_since, each chunk goes through TCPRecv and gets a fresh time-out, so 250 bytes
// have three of them.
int TCPDiscard(int length, VciSlaveRecord* slave, VciSocketRecord* sock, const char* hint) {
    uint8_t buf[100];
    while (length > 0) {
        int n = std::min(length, static_cast<int>(sizeof buf));
        if (int rc = TCPRecv(n, buf, slave, sock, hint)) return rc;
        length -= n;
    }
    return 0;
}

namespace {

// State of one request and its reply, passed between the helpers. matched says that the header in
// reply belongs to the request; until then its fields must not be used.
struct Exchange {
    VciSlaveRecord* slave;
    VciSocketRecord* sock;
    const char* hint;
    VCIControlHeader reply;
    bool matched;
    // When the request was sent: the whole reply must arrive within one receive time-out from
    // here, so that a peer dripping pieces (or stale replies) cannot hold the exchange.
    uint32_t reply_start;
};

// Up to kVciSingleSendLimit payload bytes travel in one send together with the header; a longer
// payload is sent straight from the caller's memory after it. The cast to 16 bits loses nothing
// because SIVCIControlDialog has refused lengths above 0xFFFF.
int send_request(Exchange& x, uint8_t code, const uint8_t* tx, int tx_length) {
    VCIControlHeader h{code, x.sock->sequence, 0, 0, static_cast<uint16_t>(tx_length)};
    if (tx_length > kVciSingleSendLimit) {
        if (int rc = TCPSend(sizeof h, reinterpret_cast<const uint8_t*>(&h), x.slave, x.sock, x.hint)) return rc;
        return TCPSend(tx_length, tx, x.slave, x.sock, x.hint);
    }
    uint8_t buf[sizeof h + kVciSingleSendLimit];
    std::memcpy(buf, &h, sizeof h);
    if (tx_length > 0) std::memcpy(buf + sizeof h, tx, static_cast<size_t>(tx_length));
    return TCPSend(static_cast<int>(sizeof h) + tx_length, buf, x.slave, x.sock, x.hint);
}

// The reply header that echoes code and sequence; stale ones are dropped with their payload.
int receive_matching_header(Exchange& x, uint8_t code) {
    for (int stale = 0;; ++stale) {
        int rc = recv_since(x.reply_start, sizeof x.reply, reinterpret_cast<uint8_t*>(&x.reply), x.slave, x.sock,
                            x.hint);
        if (rc != 0) {
            VciTrace("%s-SIVCIControlDialog Rx ERROR A %d\n", TimestampText(), rc);
            return rc;
        }
        // Both must agree: the code alone could also fit a late reply to an earlier request of the
        // same kind.
        if (x.reply.code == code && x.reply.sequence == x.sock->sequence) return 0;
        VciTrace("%s-SIVCIControlDialog Rx code mismatch error, expect %x/%x, got %x/%x\n", TimestampText(), code,
                 x.sock->sequence, x.reply.code, x.reply.sequence);
        // A peer that only ever answers stale replies would hold the exchange for good.
        if (stale + 1 >= kVciMaxStaleReplies) return kVciErrCodeMismatch;
        // The discard runs on the exchange's deadline too; once that has passed, no later
        // header can arrive in time.
        if (int drop = discard_since(x.reply_start, x.reply.length, x.slave, x.sock, x.hint)) {
            VciTrace("%s-SIVCIControlDialog Rx ERROR A %d\n", TimestampText(), drop);
            return drop;
        }
    }
}

// A reading of 5500 mV changes the current value alone, one of 12000 mV the last valid value too.
// SIVCIVBatt falls back on the latter when the connection has failed.
void note_vbatt(VciSlaveRecord* slave, uint16_t vbatt) {
    if (vbatt == kVciNoVBatt) return;
    slave->connection->current_vbatt.store(vbatt);
    if (vbatt > kVciValidVBattMv) slave->connection->last_valid_vbatt.store(vbatt);
}

// A reply of 300 bytes for a capacity of 100 puts 100 into rx and discards 200. The whole payload
// has to leave the socket, or its rest would be read as the next reply header.
int receive_payload(Exchange& x, uint8_t* rx, int capacity) {
    int length = x.reply.length;
    int take = std::min(length, capacity);
    if (take > 0) {
        if (int rc = recv_since(x.reply_start, take, rx, x.slave, x.sock, x.hint)) {
            VciTrace("%s-SIVCIControlDialog Rx ERROR B\n", TimestampText());
            return rc;
        }
    }
    if (length > take) {
        if (int rc = discard_since(x.reply_start, length - take, x.slave, x.sock, x.hint)) {
            VciTrace("%s-SIVCIControlDialog Rx flush error\n", TimestampText());
            return rc;
        }
    }
    return 0;
}

// Sequence on, unlock, then what the reply's status and voltage say.
void finish(Exchange& x, PlatformLock* taken, int* status) {
    // Advanced while the lock is still held, so the next exchange that takes the lock uses a new
    // number and a late reply to this one counts as stale. The hooks below run after the unlock.
    ++x.sock->sequence;
    if (taken != nullptr) lock_leave(taken);
    // Without a match the reply is empty or belongs to another request, so its status and voltage
    // say nothing here.
    if (!x.matched) return;
    if (x.reply.status != 0) {
        *status = static_cast<int16_t>(x.reply.status);
        if (g_vci_hooks.sync_transfer_thread != nullptr) g_vci_hooks.sync_transfer_thread(x.slave);
    }
    const VciLocateSettings* s = settings_of(x.slave);
    if (x.reply.vbatt != kVciNoVBatt && x.reply.vbatt <= kVciLowVBattMv && s != nullptr &&
        s->report_error_on_low_vbatt != 0) {
        // A reading of 1900 mV gives status -316, also in place of a status the reply carried;
        // 2001 mV raises nothing.
        VciTrace("Warning: VBatt too low (%umV)\n", static_cast<unsigned>(x.reply.vbatt));
        *status = kVciErrLowVBatt;
        if (g_vci_hooks.sync_transfer_thread != nullptr) g_vci_hooks.sync_transfer_thread(x.slave);
    }
}

// The global error goes first, then the permanent word, then power-down. Words below -317 pass the
// middle test: -316 refuses, while the -772 of a failed exchange lets the next one be tried. After
// ReportPowerDown the word is -723, which passes, and the power_down flag gives -315.
int refusal(const VciSlaveRecord* slave) {
    if (int16_t g = GlobalError()) return g;
    int16_t word = slave->permanent_error.load();
    if (word != 0 && word >= kVciErrTcpTimeout) return VciWordError(word);
    if (slave->power_down.load() != 0) return kVciErrPowerDown;
    return 0;
}

}  // namespace

int SIVCIControlDialog(uint8_t* rx, int* rx_length, VciSlaveRecord* slave, uint8_t code, const uint8_t* tx,
                       int tx_length, int* status, bool no_lock, const char* hint) {
    int local_status = 0;
    if (status == nullptr) status = &local_status;
    *status = 0;
    if (slave == nullptr || slave->connection == nullptr || tx_length < 0 || tx_length > 0xFFFF ||
        (tx_length > 0 && tx == nullptr))
        return kVciErrParameter;
    if (int rc = refusal(slave)) return rc;
    VciSocketRecord* sock = VciSocketOf(slave);
    PlatformLock* taken = no_lock ? nullptr : sock->lock;
    if (taken != nullptr) lock_enter(taken);
    int capacity = (rx_length != nullptr && rx != nullptr) ? std::max(*rx_length, 0) : 0;
    if (rx_length != nullptr) *rx_length = 0;

    Exchange x{slave, sock, hint, {}, false, 0};
    int rc = send_request(x, code, tx, tx_length);
    x.reply_start = clock_ms();
    if (rc == 0) rc = receive_matching_header(x, code);
    if (rc == 0) {
        x.matched = true;
        note_vbatt(slave, x.reply.vbatt);
        rc = receive_payload(x, rx, capacity);
        if (rc == 0 && rx_length != nullptr) *rx_length = x.reply.length;
    }
    if (rc == 0) {
        finish(x, taken, status);
        return 0;
    }
    if (int16_t g = GlobalError()) {
        if (taken != nullptr) lock_leave(taken);
        return g;
    }
    VciTrace("Warning: Invoke resync\n");
    // The word goes to the resync error in one step: the ring writers and readers read it
    // meanwhile, and a positive word would reach the caller as a result.
    int16_t word = slave->permanent_error.load();
    VciTrace("Error: synchronization procedure failed, set permanent error %d-%d\n", word == 0 ? 1 : word, rc);
    while (word >= 0 && !slave->permanent_error.compare_exchange_weak(word, static_cast<int16_t>(kVciErrResync))) {
    }
    finish(x, taken, status);
    return rc;
}

// Runs the dialog and records a reported status as the permanent error, unless one is already
// there. The status does not change the result: status 5 with rc 0 returns 0 here, and the next
// exchange is refused with -14. A null slave leaves status at 0, so it is not dereferenced below.
int SIVCICommand(VciSlaveRecord* slave, uint8_t code, const uint8_t* tx, int tx_length, uint8_t* rx,
                 int* rx_length, bool no_lock, const char* hint) {
    int status = 0;
    int rc = SIVCIControlDialog(rx, rx_length, slave, code, tx, tx_length, &status, no_lock, hint);
    if (status != 0) {
        if (hint != nullptr)
            VciTrace("Error: TorqueHeart reports error %d, status=%d, hint=%s\n", status, rc, hint);
        else
            VciTrace("Error: TorqueHeart reports error %d, status=%d\n", status, rc);
        if (status != kVciErrLowVBatt && g_vci_hooks.fetch_debug_data != nullptr) g_vci_hooks.fetch_debug_data(slave);
        int16_t expected = 0;
        slave->permanent_error.compare_exchange_strong(expected, static_cast<int16_t>(status));
    }
    return rc;
}

// The measured time includes waiting for the lock, so a long exchange on another thread can cause
// the warning too.
int SIVCIKeepAlive(VciSlaveRecord* slave) {
    uint32_t start = clock_ms();
    int rc = SIVCICommand(slave, VCISVRCMD_KEEPALIVE, nullptr, 0, nullptr, nullptr, false, "KEEPALIVE_HINT");
    uint32_t took = clock_ms() - start;
    if (rc == 0 && took > 2000) VciTrace("Warning: long TCPIP delay (%ums)\n", static_cast<unsigned>(took));
    return rc;
}

void SIVCILogoff(VciSlaveRecord* slave) {
    if (slave == nullptr || VciSocketOf(slave)->control == kNoSocket) return;
    bool (*allowed)(int16_t) = g_connect_rules.logoff_allowed;
    if (!(allowed != nullptr ? allowed : VciLogoffAllowed)(slave->permanent_error.load())) return;
    VciTrace("Issue VCISVRCMD_TERMINATE\n");
    uint8_t reply[kVciShortReply];
    int length = sizeof reply;
    SIVCICommand(slave, VCISVRCMD_TERMINATE, nullptr, 0, reply, &length, false, "IP_LOGOFF_HINT");
}

// With a global error set, *out is filled and the error is returned as well, so the value is
// usable despite the nonzero result. The last known good setting gives the last reading above 6000
// mV, or 12345 when there has been none.
int SIVCIVBatt(VciSlaveRecord* slave, uint16_t* out) {
    if (slave == nullptr || slave->connection == nullptr || out == nullptr) return kVciErrParameter;
    VciConnection* con = slave->connection;
    int16_t g = GlobalError();
    if (g == 0) {
        *out = con->current_vbatt.load();
        return 0;
    }
    uint16_t chosen = con->voltage_on_tcp_error;
    if (chosen == kVciLastKnownGood) {
        uint16_t last = con->last_valid_vbatt.load();
        chosen = last != 0 ? last : kVciNoVBattYet;
    }
    *out = chosen;
    VciTrace("SIVCIVBatt, ctrl=%d, lastvalid=%d, VoltageOnTCPError=%u\n", con->voltage_on_tcp_error,
             con->last_valid_vbatt.load(), static_cast<unsigned>(chosen));
    return g;
}

void ReportPowerDown(VciSlaveRecord* slave) {
    VciTrace("Warning: TorqueHeart reports power down\n");
    // An unconditional store, unlike the compare-exchange in SIVCICommand: power-down replaces an
    // error recorded earlier.
    slave->permanent_error.store(kVciErrPoweredDown);
    slave->power_down.store(1);
    slave->transfer_stop.store(1);
}
