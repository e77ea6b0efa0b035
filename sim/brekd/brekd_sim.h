// BrekD multiplexer simulator: plays the slave's side of the serial line protocol on a
// pseudo-terminal, with knobs for faults. Written from the slave's side, with its own CRC and
// frame code, so that it cannot share a mistake with the driver.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/brekd/brekd_controller.h"

// The application-level slave behind the write, read and control frames. Calls come from
// the simulator's thread, one at a time.
struct BrekdSimBackend {
    void* user;
    // A write frame's payload: 1 taken (data reply), 0 not taken (empty reply).
    int (*write)(void* user, const uint8_t* data, size_t length);
    // A read frame asking for `wanted` bytes: the number of bytes put into out (at most cap);
    // 0 gives an empty reply.
    size_t (*read)(void* user, size_t wanted, uint8_t* out, size_t cap);
    // A control frame: the reply length put into out, or -1 for an empty reply.
    int (*control)(void* user, uint8_t sub, const uint8_t* args, size_t length, uint8_t* out, size_t cap);
    // The monitor loaded a DSO for this target address into RAM (may be null).
    void (*dso_loaded)(void* user, uint32_t target);
    // A reset of the slave: what it was sending or still receiving is gone (may be null).
    void (*reset)(void* user);
};

// Fault knobs: each counts the next frames (or resets) it spoils, and counts down.
struct BrekdSimKnobs {
    std::atomic<int> drop_handshakes{0};  // request headers left without a handshake byte
    std::atomic<int> corrupt_checks{0};   // reply frames sent with a wrong check byte
    std::atomic<int> wrong_seqs{0};       // reply frames sent with another sequence number
    std::atomic<int> empty_replies{0};    // write and read frames answered empty
    std::atomic<int> no_ready{0};         // ready bytes left out: after a reset, a RAM boot or a start
    std::atomic<int> no_room{0};          // program and load commands refused for lack of room
    std::atomic<int> wrong_checks{0};     // segment check words answered wrong
    std::atomic<int> wrong_closing_checks{0};  // closing segments (length 0) answered wrong
    std::atomic<int> erase_delay_ms{0};   // an erase answers only after this long (each erase)
    std::atomic<int> monitor_delay_ms{0}; // each monitor command answers only after this long
    std::atomic<int> key_length{0};       // key EEPROM bytes the monitor announces (0: 32)
    std::atomic<int> key_status{0};       // status of the key EEPROM answer: 0x80, 0x81 refuse
    std::atomic<int> hold_reads{0};       // while non-zero the line is not read (bytes wait)
    std::atomic<int> foreign_syncs{0};    // syncs answered with a non-reply frame carrying the
                                          // number of the host's last request
    std::atomic<int> frame_timeout_ms{0}; // while non-zero, a request frame silent for longer than
                                          // this inside is dropped; the late byte starts anew
};

struct BrekdSimStats {
    std::atomic<int> frames{0};        // well-checked request frames
    std::atomic<int> bad_checks{0};    // request frames whose check failed
    std::atomic<int> duplicates{0};    // repeated requests answered from the cached reply
    std::atomic<int> syncs{0};
    std::atomic<int> resets{0};
    std::atomic<int> bootstrap_resets{0};  // resets with DTR on (bootstrap mode; not simulated)
    std::atomic<int> echo_mismatches{0};   // echoed reply bytes that differed
    std::atomic<uint64_t> line_bytes_in{0};
    std::atomic<uint64_t> line_bytes_out{0};
    std::atomic<uint64_t> turnarounds{0};  // times the slave began to send after the host had sent
    std::atomic<uint64_t> lost_line_bytes{0};  // bytes the host counted before a line change that never came
    std::atomic<uint64_t> frame_gap_max_us{0};  // longest silence between two bytes of a request frame
    std::atomic<int> dropped_frames{0};         // partial frames dropped by frame_timeout_ms
};

struct BrekdSimConfig {
    uint8_t ready_byte = 0xF5;        // 0xF5 BrekD, 0xE5 or 0xFA older SIO slave
    uint8_t version_minor = 5;
    uint8_t version_major = 2;
    const BrekdSimBackend* backend = nullptr;  // null: the built-in echo backend
    bool start_running = true;        // operating code runs before any reset
    BrekdControllerConfig controller; // flash contents, capacity, key EEPROM
    uint32_t line_baud = 0;           // 0: as fast as the pty; else bytes take their 8N1 line time
};

struct BrekdSim;

// Opens the pseudo-terminal and the line side channel and starts the simulator's thread;
// null on failure.
BrekdSim* brekd_sim_start(const BrekdSimConfig& config);
void brekd_sim_stop(BrekdSim* sim);
const char* brekd_sim_device(const BrekdSim* sim);
const char* brekd_sim_lines_path(const BrekdSim* sim);
BrekdSimKnobs* brekd_sim_knobs(BrekdSim* sim);
BrekdSimStats* brekd_sim_stats(BrekdSim* sim);
// Well-checked request frames as received (head, length, payload, check), oldest first.
std::vector<std::vector<uint8_t>> brekd_sim_requests(BrekdSim* sim);
void brekd_sim_clear_requests(BrekdSim* sim);
// What the controller did and holds, copied under its lock.
struct BrekdSimFlash {
    std::vector<BrekdFlashEntry> entries;
    uint16_t monitor_version = 0;  // in flash
    BrekdCode code = BrekdCode::Off;
    uint16_t running_version = 0;
    int probes = 0, loader_loads = 0, ram_boots = 0, monitor_programs = 0, image_programs = 0, file_programs = 0,
        erases = 0, dso_loads = 0, refusals = 0, starts = 0, bad_records = 0;
    std::vector<uint32_t> dso_targets;
};
BrekdSimFlash brekd_sim_flash(BrekdSim* sim);
// Power-cycles the controller: flash kept, code stopped (as a slave that lost its supply).
void brekd_sim_power_cycle(BrekdSim* sim);

// Points QORN_COM<com> and QORN_COM<com>_LINES at this simulator.
void brekd_sim_export_env(const BrekdSim* sim, int com);

// The control sub-commands the slave knows, and the size of the data reply it gives each.
bool brekd_sim_control_known(uint8_t sub);
size_t brekd_sim_control_reply_size(uint8_t sub, const uint8_t* args, size_t length);

// The built-in echo backend: written bytes come back on read; controls answer the reply
// sizes of the control table with bytes sub, sub+1, ...; the cable query answers `cable`.
struct BrekdSimEcho {
    std::vector<uint8_t> queue;
    size_t capacity = 4096;  // writes that would overflow are not taken
    uint8_t cable = 0;
};
BrekdSimBackend brekd_sim_echo_backend(BrekdSimEcho* echo);
