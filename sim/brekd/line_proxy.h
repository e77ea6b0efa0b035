// A corrupting serial line between the driver and a simulator: the driver opens the proxy's
// pseudo-terminal, the proxy opens the simulator's, and every byte passes through a thread
// that flips, drops, inserts and cuts bytes at set rates from a seeded generator. The line
// side channel (modem lines) goes straight from the driver to the simulator.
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
};

struct LineProxy;

// Opens the driver's pseudo-terminal and the simulator's device (through COM `via_com`, whose
// variable it sets) and starts the thread; null on failure. Corruption starts switched off.
LineProxy* line_proxy_start(const char* sim_device, int via_com, uint32_t seed);
void line_proxy_stop(LineProxy* proxy);
const char* line_proxy_device(const LineProxy* proxy);
// New rates apply from the next byte; all zero passes bytes unchanged.
void line_proxy_set_rates(LineProxy* proxy, const LineProxyRates& rates);
LineProxyStats* line_proxy_stats(LineProxy* proxy);
