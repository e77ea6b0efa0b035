#include "drivers/ventrosil/vci_trace.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/prompt.h"
#include "platform/thread.h"
#include "shared/slave_error_text.h"
#include "shared/trace_win.h"

namespace {

// The log file and the viewer handle are shared by every tracing thread: one lock keeps a
// writer from meeting a close, and lines from tearing each other.
struct DebugLog {
    std::atomic<PlatformLock*> lock{nullptr};
    bool logging = false;
    char path[kVciMaxPath + 2] = {};
    bool have_path = false;
    FILE* file = nullptr;
    char file_name[kVciMaxPath + 64] = {};
    TraceWinHandle window = {};
};

DebugLog g_log;
std::atomic<int16_t> g_global_error{0};
std::atomic<long> g_vendor_error{0};

PlatformLock* log_lock() {
    PlatformLock* l = g_log.lock.load(std::memory_order_acquire);
    if (l != nullptr) return l;
    PlatformLock* fresh = lock_create();
    // Two threads may both find no lock and each make one. The exchange lets one win; the loser
    // gets the winner's lock back in l and destroys its own.
    if (g_log.lock.compare_exchange_strong(l, fresh, std::memory_order_acq_rel)) return fresh;
    lock_destroy(fresh);
    return l;
}

void open_log_file() {
    size_t n = std::strlen(g_log.path);
    // VciLogOn cuts the path to 261 characters, so a 300-character folder measures 261 here, fails
    // the limit of 260 and falls through to Qorn.log.
    if (g_log.have_path && n > 0 && n < static_cast<size_t>(kVciMaxPath)) {
        LocalTime t{};
        clock_local_time(&t);
        const char* sep = (g_log.path[n - 1] == '/' || g_log.path[n - 1] == '\\') ? "" : "/";
        std::snprintf(g_log.file_name, sizeof g_log.file_name, "%s%sQORN_%04d-%02d-%02d_%02d-%02d-%02d.log",
                      g_log.path, sep, t.year, t.month, t.day, t.hour, t.minute, t.second);
    } else {
        std::snprintf(g_log.file_name, sizeof g_log.file_name, "Qorn.log");
    }
    // Mode wb empties an existing file of that name. On failure file stays null, so the next trace
    // line tries again while logging is on.
    g_log.file = std::fopen(g_log.file_name, "wb");
    if (g_log.file == nullptr) g_log.file_name[0] = '\0';
}

}  // namespace

int VciTraceV(const char* format, va_list args) {
    if (format == nullptr) return 0;
    LockGuard guard(log_lock());
    if (g_log.logging && g_log.file == nullptr) open_log_file();
    if (!g_log.window.looked) {
        g_log.window.looked = true;
        g_log.window.viewer = trace_viewer_find();
    }
    if (g_log.file == nullptr && g_log.window.viewer == 0) return 0;
    char buf[kVciTraceBuffer];
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    if (n < 0) return 0;
    // vsnprintf returns the length the full text would have had. For 1500 characters buf holds the
    // first 999, so 999 are written, yet the function returns 1500.
    size_t length = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    if (g_log.file != nullptr) {
        std::fwrite(buf, 1, length, g_log.file);
        std::fflush(g_log.file);
    }
    if (g_log.window.viewer != 0) TraceWinSend(&g_log.window, TraceWinLookup::Once, buf, length);
    return n;
}

int VciTrace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = VciTraceV(format, args);
    va_end(args);
    return n;
}

void VciPromptText(const char* text) { prompt_ok_cancel("VORK-Prompt", text != nullptr ? text : "", kPromptWarning); }

int VciTraceAndPrompt(const char* format, ...) {
    char text[kVciTraceBuffer];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return 0;
    VciTrace("%s", text);
    VciPromptText(text);
    return n;
}

// With a file already open, a new folder takes effect only after VciLogOff, because VciTraceV
// opens a file only when none is open.
void VciLogOn(const char* path) {
    LockGuard guard(log_lock());
    g_log.logging = true;
    g_log.have_path = path != nullptr;
    // A path too long to be a folder is kept as too long, so that the log goes to Qorn.log.
    std::snprintf(g_log.path, sizeof g_log.path, "%s", path != nullptr ? path : "");
}

void VciLogOff() {
    LockGuard guard(log_lock());
    g_log.logging = false;
    if (g_log.file != nullptr) std::fclose(g_log.file);
    g_log.file = nullptr;
    g_log.file_name[0] = '\0';
    g_log.have_path = false;
    g_log.path[0] = '\0';
}

// Other threads must have stopped tracing by now, since one still waiting on the lock would be
// left with a destroyed object.
void VciTraceRelease() {
    PlatformLock* l = g_log.lock.exchange(nullptr, std::memory_order_acq_rel);
    if (l != nullptr) lock_enter(l);
    if (g_log.file != nullptr) std::fclose(g_log.file);
    g_log.file = nullptr;
    g_log.file_name[0] = '\0';
    if (l == nullptr) return;
    lock_leave(l);
    lock_destroy(l);
}

void VciLogFileName(char* out, int cap) {
    if (out == nullptr || cap <= 0) return;
    LockGuard guard(log_lock());
    std::snprintf(out, static_cast<size_t>(cap), "%s", g_log.file != nullptr ? g_log.file_name : "");
}

const char* TimestampText() {
    thread_local char buf[32];
    LocalTime t{};
    clock_local_time(&t);
    std::snprintf(buf, sizeof buf, "%02d.%02d.%02d-%02d:%02d:%02d.%03d", t.day % 100, t.month % 100,
                  t.year % 100, t.hour % 100, t.minute % 100, t.second % 100, t.millisecond % 1000);
    // Called only for its side effect: it starts the counter if nothing else has.
    VciMsCounter();
    return buf;
}

// start holds the first reading plus one, so a clock at 0 still counts as started. A first call at
// 5000 stores 5001 and returns 0; one at 5250 returns 250. The result wraps after 2^32 ms, about
// 49.7 days.
uint32_t VciMsCounter() {
    static std::atomic<uint64_t> start{0};  // 0: not started; else start + 1
    uint64_t now = clock_ms64();
    uint64_t s = start.load(std::memory_order_acquire);
    if (s == 0) {
        uint64_t mine = now + 1;
        if (!start.compare_exchange_strong(s, mine)) return static_cast<uint32_t>(now - (s - 1));
        return 0;
    }
    return static_cast<uint32_t>(now - (s - 1));
}

void SetGlobalError(int16_t code) {
    if (code == 0) {
        g_global_error.store(0);
    } else {
        int16_t expected = 0;
        // With -751 in place, a later -764 leaves here without a trace, until a call with 0 clears
        // the first.
        if (!g_global_error.compare_exchange_strong(expected, code)) return;
    }
    VciTrace("#############################\n");
    VciTrace("%d-Set global error %d\n", static_cast<int>(VciMsCounter()), code);
    VciTrace("#############################\n");
}

int16_t GlobalError() { return g_global_error.load(std::memory_order_acquire); }

namespace vci {

namespace {

struct OwnRow {
    int16_t code;
    const char* text;  // null: this driver has no row
};

constexpr OwnRow kOwnRows[] = {
    {0, "unknown error"},
    {-32, nullptr},
    {-33, "09339: error compressing data"},
    {-34, "09340: cannot load DLL"},
    {-242, "09752: USB device interface reports error (driver installed?)"},
    {-317, "09617: TCP/IP timeout awaiting response from TorqueHeart"},
    {-318, "09618: TCP/IP timeout awaiting welcome message from TorqueHeart"},
    {-764, "09915: Misconfiguration detected: Two Ventrosil devices have the same IP address"},
    {-765, "09914: Misconfiguration detected: Two Ventrosil devices have the same logical name"},
    {-766, "09916: No selected Toolkit Device available"},
    {-767, "09917: VORKToolkitGetVentrosilVORKPresentFlag reports TCP/IP error"},
};

}  // namespace

void SetVendorErrorCode(long code) { g_vendor_error.store(code); }

const char* SlaveErrorText(int code) {
    auto c = static_cast<int16_t>(code);
    if (c == -751) {
        // The vendor code changes between calls; each thread formats into its own buffer.
        thread_local char buf[200];
        std::snprintf(buf, sizeof buf,
                      "09901: Connecting to Ventrosil-VORK failed (Vendor ErrorCode: %ld, consult the Toolkit "
                      "help for VentrosilVORKErrorCodes)",
                      g_vendor_error.load());
        return buf;
    }
    // A row with null text still ends the search, so -32 gives "unknown error" and does not reach
    // the shared table.
    for (const OwnRow& row : kOwnRows)
        if (row.code == c) return row.text != nullptr ? row.text : "unknown error";
    // The leading :: picks the shared function; without it this one would call itself.
    return ::SlaveErrorText(c);
}

}  // namespace vci
