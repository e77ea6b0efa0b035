// A board module's processor as its DPR shows it: held in reset it is plain memory; released,
// its boot loader announces a transfer block, takes the operating code word by word (keeping
// each segment's address and words, refusing a header whose complement does not match) and,
// once the host has announced ~sum and stepped the write index, answers the sum; the operating
// code then keeps the alive byte moving, answers mailbox commands and carries the rings between
// the host and a slave model. It runs on a thread of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/slave/slave_model.h"

struct ModuleFaults {
    std::atomic<bool> mailbox_stuck{false};  // the command byte never returns to 0
    std::atomic<bool> alive_frozen{false};
    std::atomic<bool> no_announce{false};    // the boot loader never announces its block
    std::atomic<bool> wrong_sum{false};
    std::atomic<bool> bogus_block{false};    // announces a block that does not fit the DPR
};

// What the boot loader of one release took in, in order, and why it stopped taking more.
struct ModuleDownload {
    struct Segment {
        uint32_t address;
        std::vector<uint16_t> words;
        bool operator==(const Segment&) const = default;
    };
    std::vector<Segment> segments;
    std::vector<std::string> refused;  // empty while the host keeps to the transfer protocol
};

class ModuleSim {
public:
    enum class Mode { Reset, Loader, Operating };

    // `dpr` gives the module's memory while it can be reached (null otherwise), `run` 0 while
    // the module is held, else the number of its releases so far, so that no hold goes unseen;
    // both are asked under `lock`, which every access to the memory holds too.
    ModuleSim(sim::SlaveModel* model, std::mutex* lock, std::function<uint8_t*()> dpr, std::function<uint32_t()> run);
    ~ModuleSim();
    ModuleSim(const ModuleSim&) = delete;
    ModuleSim& operator=(const ModuleSim&) = delete;

    // On its own thread; under the virtual clock instead one step at every yield of the waiting
    // side, so that virtual time and the module keep in step (one model per process then).
    // With `own_thread` under the virtual clock the module keeps its thread, and every yield of
    // the waiting side waits for one more step of it: however late the thread is scheduled,
    // virtual time never runs ahead of the module.
    void start(bool own_thread = false);
    void stop();
    // One step of the module's processor (the thread calls it under the lock).
    void step();

    ModuleFaults faults;
    std::atomic<uint8_t> cable_flags{0};
    std::atomic<uint8_t> mux_reply{0};
    // The module's thread stands still this long (real time) before its next step, once.
    std::atomic<uint32_t> stall_once_ms{0};
    // Sets an event byte of the running module (ignition, status latch, ...).
    void set_byte(uint16_t offset, uint8_t value);
    uint8_t byte(uint16_t offset);

    // Seen so far (read under the lock or after stop()).
    Mode mode() const { return mode_.load(); }
    uint32_t boots() const { return boots_.load(); }
    uint32_t words() const { return words_.load(); }
    ModuleDownload download();                       // of the latest release
    std::vector<uint8_t> commands();                 // mailbox commands in order
    std::vector<std::vector<uint8_t>> mailbox_data();  // the mailbox data each one found

private:
    void loader(uint8_t* d);
    void finish(uint8_t* d, uint16_t wi, uint16_t ri);
    void refuse(const char* why);
    void operating(uint8_t* d);
    void mailbox(uint8_t* d);
    void send_ring(uint8_t* d);
    void receive_ring(uint8_t* d);
    void begin_operating(uint8_t* d);

    sim::SlaveModel* model_;
    std::mutex* lock_;
    std::function<uint8_t*()> dpr_;
    std::function<uint32_t()> run_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> steps_{0};  // steps taken by the thread
    bool stepped_ = false;
    bool paced_ = false;  // the clock yield waits for the thread's steps
    std::atomic<Mode> mode_{Mode::Reset};
    std::atomic<uint32_t> boots_{0}, words_{0};
    uint32_t release_ = 0;  // the release the module runs since
    // Loader state.
    uint16_t block_ = 0;
    uint16_t left_ = 0;  // words of the current segment still to come
    uint32_t sum_ = 0;
    bool header_ = false;  // the open segment's address has been taken
    ModuleDownload download_;
    uint8_t alive_ = 0;
    std::vector<uint8_t> stream_;   // the slave model's output not yet framed
    std::vector<uint8_t> pending_;  // framed answer bytes not yet in the receive ring
    std::vector<uint8_t> commands_;
    std::vector<std::vector<uint8_t>> mailbox_data_;
    std::vector<std::pair<uint16_t, uint8_t>> pokes_;
    std::vector<uint8_t> record_;  // the 14-byte record of commands 12 and 13
    int record_at_ = 0;
};
