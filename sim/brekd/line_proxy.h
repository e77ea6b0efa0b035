// A corrupting serial line between the driver and a simulator: the driver opens the proxy's
// pseudo-terminal, the proxy opens the simulator's, and every byte passes through one thread
// per direction that flips, drops, inserts and cuts bytes at set rates from a seeded generator.
// The driver's line changes (modem lines, breaks) come to the proxy's own side channel and go
// on to the simulator's at the same place in the byte stream, whatever the corruption did to
// the bytes around them: a wire is not spoiled by noise on another wire.
#pragma once
#include <atomic>
#include <cstdint>

// Rates in bytes per million, for each direction alike.
struct LineProxyRates {
    uint32_t flip = 0;    // one bit of the byte inverted
    uint32_t drop = 0;    // the byte lost
    uint32_t insert = 0;  // a random byte put before it
    uint32_t cut = 0;     // the byte and up to 15 after it lost
};

struct LineProxyStats {
    std::atomic<uint64_t> bytes{0};  // bytes that came in, both directions
    std::atomic<uint64_t> flips{0};
    std::atomic<uint64_t> drops{0};
    std::atomic<uint64_t> inserts{0};
    std::atomic<uint64_t> cuts{0};
    std::atomic<uint64_t> line_changes{0};  // passed on to the simulator
};

struct LineProxy;

// Opens the driver's pseudo-terminal and its side channel, then the simulator's device and
// side channel (through COM `via_com`, whose variables it sets), and starts the threads; null
// on failure. Corruption starts switched off.
LineProxy* line_proxy_start(const char* sim_device, const char* sim_lines, int via_com, uint32_t seed);
void line_proxy_stop(LineProxy* proxy);
// What the driver's QORN_COM<n> and QORN_COM<n>_LINES name.
const char* line_proxy_device(const LineProxy* proxy);
const char* line_proxy_lines_path(const LineProxy* proxy);
// New rates apply from the next byte; all zero passes bytes unchanged.
void line_proxy_set_rates(LineProxy* proxy, const LineProxyRates& rates);
LineProxyStats* line_proxy_stats(LineProxy* proxy);
