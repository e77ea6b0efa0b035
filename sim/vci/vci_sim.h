// A simulated Ventrosil network multiplexer: the server side of the VCI control protocol on a
// control port and the debug text on the debug port, with knobs for faults.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/vci/vci_mux.h"

struct VciSim;

struct VciSimOptions {
    uint32_t address = 0x7F000001;  // host order
    uint16_t control_port = 4000;
    uint16_t debug_port = 4002;     // 0: no debug port
    std::string debug_text = "sim: debug port up\n";
    uint32_t lifetime_ms = 60000;   // the simulator stops by itself after this
};

struct VciSimKnobs {
    std::atomic<bool> silent{false};            // read requests, answer none
    std::atomic<uint16_t> status{0};            // status word of every reply
    std::atomic<uint16_t> vbatt{12000};         // VBatt word of every reply
    std::atomic<int> drop_next{0};              // close the connection instead of answering (count)
    std::atomic<int> reset_next{0};             // ... with a reset (the peer's receive fails) (count)
    std::atomic<uint32_t> delay_ms{0};          // answer this late
    std::atomic<uint32_t> late_ms{0};           // answer this late on the platform clock (virtual in tests)
    std::atomic<uint8_t> late_code{0};          // ... only requests with this code (0: every one)
    std::atomic<int> stale_before{0};           // replies with a wrong sequence before each answer
    std::atomic<uint16_t> stream_result{0};     // result word of stream replies
    std::atomic<int> stream_fail_at{-1};        // chunk index whose reply carries stream_result
    std::atomic<uint16_t> version_length{16};   // VERSION payload bytes
    std::atomic<uint16_t> engine_log_length{0}; // engine log bytes behind MONITOR_DEBUG results
    std::atomic<uint32_t> drip_piece{0};        // send every reply in pieces of this many bytes (0: whole)
    std::atomic<uint32_t> drip_pause_ms{0};     // platform-clock pause before each piece after the first
    std::atomic<uint16_t> stale_length{3};      // payload bytes of each stale reply
    std::atomic<uint16_t> logon_service_result{1};  // result word of device service 3 (0: load the monitor)
    std::atomic<uint16_t> cable_type{1};        // device service 9
    std::atomic<uint16_t> kline_mv{12000};      // voltage measured by device service 7
    std::atomic<uint16_t> service_result{0};    // result word of the other device services
    std::atomic<int> drop_on_transfer_data{0};  // close instead of answering the n-th TRANSFER with data
    std::atomic<int> service_reply_cut{-1};     // device service replies cut to this many bytes
    std::atomic<uint16_t> server_version{0x0312};  // first word of the VERSION reply
    std::atomic<int> ram_failures{0};           // so many RAM loads fail at their first chunk (result word 0x33)
};

struct VciSimChunk {
    uint8_t code;
    uint8_t flags;
    uint32_t size;  // data bytes behind the flags
};

struct VciSimRecord {
    std::vector<uint8_t> codes;           // code of every request, in order
    std::vector<uint8_t> sequences;       // its sequence number
    std::vector<VciSimChunk> chunks;      // stream chunks
    std::vector<std::string> targets;     // stream target names
    std::vector<uint8_t> logon_params;    // last LOGON_PARAMS payload
    std::vector<uint8_t> last_payload;    // payload of the last request
    int connections = 0;
    int debug_connections = 0;
    int debug_hello = 0;                  // bytes of value 1 received on the debug port
    std::vector<std::vector<uint8_t>> services;  // device service payloads
};

// Null when the ports could not be bound.
VciSim* vci_sim_start(const VciSimOptions& options);
// Binds on the first free loopback address 127.x.y.z derived from seed (other tests run at
// the same time on other addresses); null when none was free.
VciSim* vci_sim_start_free(uint32_t seed, VciSimOptions options);
void vci_sim_stop(VciSim* sim);
uint32_t vci_sim_address(const VciSim* sim);
VciSimKnobs* vci_sim_knobs(VciSim* sim);
VciSimRecord vci_sim_record(VciSim* sim);
// Drops the current control connection at once.
void vci_sim_drop(VciSim* sim);
// The multiplexer behind TRANSFER and its fault settings, under the simulator's lock.
void vci_sim_mux(VciSim* sim, const std::function<void(vcimux::Mux&, vcimux::Faults&)>& fn);
