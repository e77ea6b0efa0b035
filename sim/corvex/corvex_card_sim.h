// Simulated Corvex card behind the kernel-device stand-in "brekv0": its register file (hold
// and release of its processor), the RAM loader with its mailbox, and the firmware with its
// alive counter, three byte rings, line and status bytes and card commands. The shared slave
// model sits behind the rings. Written from the card's side with its own constants.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "sim/slave/slave_model.h"

struct CorvexSimCommand {
    uint8_t number;
    uint8_t params[4];
};

struct CorvexSimSegment {
    uint32_t address;
    std::vector<uint16_t> words;
};

class CorvexCardSim {
public:
    CorvexCardSim();
    ~CorvexCardSim();
    CorvexCardSim(const CorvexCardSim&) = delete;
    CorvexCardSim& operator=(const CorvexCardSim&) = delete;

    void install();    // registers "brekv0"
    void uninstall();

    // Fault knobs (set before the boot).
    bool present = true;            // the card information answers for card 0
    bool map_fails = false;         // the window cannot be mapped
    bool presence_fails = false;    // no RAM at window offsets 0 to 3 while mapped: all ones, writes lost
    std::atomic<bool> announce{true};          // the RAM loader announces its mailbox
    std::atomic<bool> bad_complement{false};   // ... with a complement that does not match
    std::atomic<int> bad_complement_rounds{0}; // ... for this many rounds of the card's loop first
    std::atomic<uint16_t> mailbox{0x0100};     // where the loader puts its mailbox
    std::atomic<bool> stall_ring{false};       // the loader never reads its data ring
    bool wrong_sum = false;                     // the loader answers another word sum (under mu)
    int bad_loads = 0;                          // this many loader runs answer a wrong sum first (under mu)
    std::atomic<bool> alive_stuck{false};      // the firmware's alive counter stands still
    std::set<uint8_t> silent_commands;          // card commands never acknowledged (under mu)
    std::atomic<uint8_t> bad_ring_position{0}; // non-zero: the firmware writes this as its ring position

    // Called on every round of the card's loop: a test on the virtual clock lets time pass
    // only while the card runs, so a wait times out only when the card truly stands still.
    std::atomic<void (*)()> tick{nullptr};

    // The status byte at `offset` changes between the host's reads: each read finds the next
    // value (the last one stays) until plain() or the next script; the card's processor stands
    // still meanwhile. False where the platform cannot trap single accesses.
    bool script_reads(size_t offset, const std::vector<uint8_t>& values);
    void plain();

    // The card's own view.
    uint8_t* window();  // 8192 bytes
    void set_byte(size_t offset, uint8_t v);
    uint8_t byte(size_t offset);
    void third_ring_put(const std::vector<uint8_t>& data);

    std::mutex mu;  // guards everything below and the model
    sim::SlaveModel model;
    std::vector<std::pair<uint32_t, uint8_t>> reg_writes;
    std::vector<CorvexSimCommand> commands;
    std::vector<uint8_t> refused;  // command numbers the card does not know: never acknowledged
    std::vector<CorvexSimSegment> segments;
    std::vector<uint8_t> loaded_image;  // the window as the loader found it at release
    int loader_runs = 0;
    bool sum_matched = false;
    std::atomic<bool> firmware_running{false};
    std::atomic<int> maps{0};

    // Device side.
    bool control(DeviceCall* call, uint32_t code, const uint8_t* in, uint32_t in_length, uint8_t* out,
                 uint32_t out_length, uint32_t* returned);

private:
    enum class Phase { Off, Held, Loader, LoaderDone, Firmware };
    void run();
    void loader_step();
    void firmware_step();
    void start_loader();
    uint16_t get16(size_t at);
    void put16(size_t at, uint16_t v);
    uint32_t get32(size_t at);
    void put32(size_t at, uint32_t v);

    DeviceWindow* memory_ = nullptr;
    std::atomic<int> phase_{0};
    std::atomic<bool> release_pending_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> halt_{false};      // the processor stands still (a scripted status byte)
    std::atomic<bool> halted_{false};    // ... and its loop has seen it
    std::atomic<bool> no_ram_{false};    // presence_fails: the drop rule is set
    std::thread thread_;
    bool installed_ = false;
    // Loader state (card thread only).
    uint32_t sum_ = 0;
    bool in_segment_ = false;
    int announce_rounds_ = 0;
    uint32_t remaining_ = 0;
    CorvexSimSegment current_;
    // Firmware state (card thread only).
    std::vector<uint8_t> to_host_;
    size_t unit_fill_ = 0;
    size_t commands_seen_ = 0;
    uint8_t refusing_ = 0;  // the unknown command standing in the command byte
};
