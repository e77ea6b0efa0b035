/*
 * Appends timestamped text entries about network failures to one log file, whose path comes from
 * the connection's settings or a built-in default. An entry first passes the settings' off switch,
 * then needs a path that fits its buffer, and is written under a process-wide lock made on first
 * use. The file is opened and closed for each entry, so no handle outlives a call.
 */
#include "drivers/ventrosil/vci_netlog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "drivers/ventrosil/vci_trace.h"
#include "platform/clock.h"

namespace {

// Entries of different threads must not interleave within the file.
std::atomic<PlatformLock*> g_lock{nullptr};

// Two threads may both find no lock and create one. The exchange lets one pointer in; the loser
// destroys its own and returns the winner's, which the failed exchange left in l.
PlatformLock* netlog_lock() {
    PlatformLock* l = g_lock.load(std::memory_order_acquire);
    if (l != nullptr) return l;
    PlatformLock* fresh = lock_create();
    if (g_lock.compare_exchange_strong(l, fresh, std::memory_order_acq_rel)) return fresh;
    lock_destroy(fresh);
    return l;
}

// Null means no configuration: callers then use the default path and leave logging on.
const VciLocateSettings* settings_of(const VciSlaveRecord* slave) {
    return slave != nullptr && slave->toolkit != nullptr ? slave->toolkit->settings : nullptr;
}

}  // namespace

void VciNetworkLogRelease() {
    if (PlatformLock* l = g_lock.exchange(nullptr, std::memory_order_acq_rel)) lock_destroy(l);
}

bool VciNetworkLogName(const VciSlaveRecord* slave, char* out, size_t cap) {
    const VciLocateSettings* s = settings_of(slave);
    const char* dir = s != nullptr ? s->network_log_dir : nullptr;
    int n = 0;
    if (dir != nullptr && dir[0] != '\0') {
        size_t len = std::strlen(dir);
        // Both "/logs" and "/logs/" lead to "/logs/network_ostrel.log".
        bool sep = dir[len - 1] == '/' || dir[len - 1] == '\\';
        n = std::snprintf(out, cap, sep ? "%snetwork_ostrel.log" : "%s/network_ostrel.log", dir);
    } else {
        n = std::snprintf(out, cap, "%s", kVciDefaultNetworkLog);
    }
    // A cut name would write somewhere else.
    return n > 0 && static_cast<size_t>(n) < cap;
}

void NetworkErrorLog(const VciSlaveRecord* slave, int code, const char* hint, const char* extra) {
    if (const VciLocateSettings* s = settings_of(slave); s != nullptr && s->no_network_log != 0) return;
    char name[kVciMaxPath];
    if (!VciNetworkLogName(slave, name, sizeof name)) return;
    const char* medium = "?";
    if (slave != nullptr && slave->toolkit != nullptr)
        medium = slave->toolkit->access_medium == kVciWlan ? "WLAN" : "Ethernet";
    LockGuard guard(netlog_lock());
    // Opening with "ab" creates the file, so its existence is checked first, under the lock, and
    // the heading is written once.
    FILE* probe = std::fopen(name, "rb");
    bool existed = probe != nullptr;
    if (probe != nullptr) std::fclose(probe);
    FILE* f = std::fopen(name, "ab");
    if (f == nullptr) return;
    if (!existed) {
        std::fputs("Logfile for Slave Interface Network Errors\r\n", f);
        std::fputs("Timestamp           [ProcessID/ThreadID] Hint+Error\r\n", f);
    }
    LocalTime t{};
    clock_local_time(&t);
    std::fputs("\r\n", f);
    // Engine text brings its own line ends and has no error code to translate.
    if (code == kVciEngineLogCode) {
        std::fprintf(f, "%04d.%02d.%02d %02d.%02d.%02d QORN %s", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     hint != nullptr ? hint : "");
    } else {
        std::fprintf(f, "%04d.%02d.%02d %02d.%02d.%02d [%d/%d] QORN %s Media=%s %s %s\r\n", t.year, t.month, t.day,
                     t.hour, t.minute, t.second, static_cast<int>(process_id()),
                     static_cast<int>(thread_current_id()), hint != nullptr ? hint : "", medium,
                     extra != nullptr ? extra : "", vci::SlaveErrorText(code));
    }
    std::fclose(f);
}
