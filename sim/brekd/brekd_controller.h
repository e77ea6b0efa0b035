// The BrekD controller as the simulator plays it below the frame protocol: the bootstrap ROM
// (probe program, first-stage loader), the RAM loader (fast and echoed downloads), the monitor
// with its flash store, and the start of the operating code. Written from the slave's side:
// its own constants, its own CRC, and the image tags that the firmware writer's images carry.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Fault knobs and settings of the controller (the simulator's config holds them).
struct BrekdControllerConfig {
    uint16_t monitor_version = 205;        // monitor in flash; 0: empty flash, a reset stays silent
    uint32_t flash_operating_version = 312;  // version field of a "QornGo" entry in flash; 0: none
    uint32_t flash_capacity = 1u << 20;    // bytes for the stored entries
    uint32_t flash_value = 0x1000000;      // answered by the flash information command
    uint8_t serial[3] = {0x12, 0x34, 0x56};
};

// One stored flash entry: the 36-byte directory record and what it stored.
struct BrekdFlashEntry {
    std::array<uint8_t, 36> record{};
    std::string name() const;
    uint8_t type() const { return record[22]; }
    uint32_t length() const;
    uint32_t version() const;
    uint32_t check() const;
};

enum class BrekdCode { Off, Bootstrap, Loader, Monitor, Operating };

struct BrekdController {
    // Set by the simulator before use.
    BrekdControllerConfig config;
    uint8_t ready_byte = 0xF5;
    // Knobs, counted down by the simulator's thread (set from tests through the atomics of
    // BrekdSimKnobs, copied in at each use).
    std::atomic<int>* no_room = nullptr;       // program commands refused for lack of room
    std::atomic<int>* wrong_checks = nullptr;  // segment check words answered wrong
    std::atomic<int>* wrong_closing_checks = nullptr;  // the same for closing segments (length 0)
    std::atomic<int>* erase_delay_ms = nullptr;
    std::atomic<int>* command_delay_ms = nullptr;  // every command answers only after this long
    std::atomic<int>* key_length = nullptr;    // key EEPROM bytes announced (0: 32)
    std::atomic<int>* key_status = nullptr;    // status byte of the key EEPROM answer (0: read)
    std::atomic<int>* no_ready = nullptr;      // ready bytes left out (after a reset or a RAM boot)

    BrekdCode code = BrekdCode::Off;
    uint16_t running_version = 0;  // what a version query answers
    std::vector<BrekdFlashEntry> flash;
    uint16_t flash_monitor = 0;

    // Raw bytes to send on the line (bootstrap and loader talk without frames).
    std::vector<uint8_t> line_out;
    // Monitor stream.
    std::deque<uint8_t> mon_in;
    std::vector<uint8_t> mon_out;
    uint32_t mon_out_ready_at = 0;  // an erase answers only from this time on
    bool start_now = false;         // the operating code starts after the current reply

    // Counters for tests.
    int probes = 0, loader_loads = 0, ram_boots = 0, monitor_programs = 0, image_programs = 0,
        file_programs = 0, erases = 0, dso_loads = 0, refusals = 0, starts = 0;
    int bad_records = 0;  // erase records and image entries whose checks did not hold
    uint32_t last_dso_target = 0;
    std::vector<uint32_t> dso_targets;

    void power_on(bool running, uint16_t running_version_now);
    // A reset pulse: bootstrap mode, or the code in flash starts (true when a ready byte goes out).
    void reset(bool bootstrap);
    // The older slave's BREAK reset: its code starts, but a first 0x00 asks for the bootstrap.
    void break_reset();
    // A byte below the frame protocol (code Off, Bootstrap, Loader, or just after a BREAK);
    // false when it belongs to a frame after all.
    bool raw_byte(uint8_t b);
    bool takes_raw() const;
    // Monitor stream in (write frames) and out (read frames).
    void monitor_write(const uint8_t* p, size_t n, uint32_t now_ms);
    size_t monitor_read(size_t wanted, uint8_t* out, uint32_t now_ms);

private:
    enum class Boot { WaitZero, Program, LoaderBody };
    enum class Load { Head, Data, CheckEcho };
    Boot boot = Boot::WaitZero;
    std::vector<uint8_t> boot_buf;
    bool echoed_loader = false;
    Load load = Load::Head;
    std::vector<uint8_t> seg;  // head, then data
    uint32_t seg_len = 0;
    uint8_t check_high = 0;
    std::vector<uint8_t> loaded_first;  // the first segment's data of a RAM download
    bool break_pending = false;

    // Monitor parser state.
    int mon_phase = 0;
    bool start_armed = false;
    uint8_t mon_cmd = 0;
    BrekdFlashEntry pending;  // entry being programmed
    uint32_t files_left = 0, file_left = 0, file_target = 0;
    std::vector<uint8_t> seg_first;  // first segment of a monitor or image download
    std::vector<uint8_t> seg_checks; // the check words of a download's segments, as received
    uint32_t seg_bytes = 0;          // and their data bytes
    bool seg_is_first = true;

    void start_loaded();
    void send_ready();
    void run_code(const std::vector<uint8_t>& first_segment);
    void mon_step(uint32_t now_ms);
    uint16_t segment_answer(const uint8_t* data, size_t n);
    uint32_t used_bytes(const std::string& except) const;
    BrekdFlashEntry* find(const std::string& name);
    void store(const BrekdFlashEntry& e);
    void put16(uint16_t v);
    void put32(uint32_t v);
    bool take_knob(std::atomic<int>* k);
    // Segment download inside the monitor (programming code, monitor, image): returns 1 when
    // the closing segment went through, 0 when more is needed.
    int mon_segments();

    friend struct BrekdControllerPeek;
};
