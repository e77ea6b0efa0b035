// The Palvo board seen from the board: a 2046-byte dual-ported window with the loader's byte
// handshake, the running code's counter, three rings and a mailbox, and the memory mapper
// device ("QORNMM") that maps such windows into the caller. Constants are the board's own.
// Behind the rings sits the shared slave model: the board cuts the host's padded transfers
// back into records, and puts the model's answers into the receive ring piece by piece.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/device.h"
#include "sim/slave/slave_model.h"

struct PlatformThread;

class PalvoBoardSim {
public:
    explicit PalvoBoardSim(uint32_t physical_address);
    ~PalvoBoardSim();
    PalvoBoardSim(const PalvoBoardSim&) = delete;
    PalvoBoardSim& operator=(const PalvoBoardSim&) = delete;

    uint32_t physical() const { return physical_; }
    DeviceWindow* window() const { return window_; }
    uint8_t* bytes() const;

    // One round of the board: answers the loader handshake, steps the counter, drains the
    // send ring and serves the mailbox.
    void step();
    // Steps on a thread of its own until stop() (for the mailbox, which the host awaits).
    bool start();
    void stop();

    // Board-to-host rings; false when there is no room.
    bool put_receive(const std::vector<uint8_t>& data);
    bool put_event(const std::vector<uint8_t>& data);

    // Board byte accessors (atomic, like the host's).
    uint8_t get(uint32_t offset) const;
    void put(uint32_t offset, uint8_t v);

    // What the board saw.
    std::vector<uint16_t> blocks;      // length of every code block taken
    std::vector<uint8_t> code;         // the code bytes in order
    int code_starts = 0;               // start bytes (0x81) seen
    uint16_t started_length = 0;       // total length given with the last start
    std::vector<uint8_t> sent;         // bytes taken from the send ring (padding included)
    std::vector<uint8_t> commands;     // mailbox commands served
    std::vector<uint32_t> command_data;  // the four data bytes as each command was taken
    uint8_t block_store[14] = {};      // the 14-byte block of commands 11 to 13
    uint32_t long_value = 0;           // command 4 answer, command 7 store

    // The multiplexer behind the rings (touch it only while the board does not step).
    sim::SlaveModel model;

    // Fault knobs.
    int stall_after_blocks = -1;  // the loader stops answering after this many blocks
    bool loader_dead = false;     // the loader never answers
    bool counter_frozen = false;  // the code starts but the counter stands still
    bool mailbox_dead = false;    // mailbox commands are never cleared
    std::atomic<bool> hold_answers{false};  // the model's answers stay on the board

private:
    void loader_round();
    void ring_round();
    void mailbox_round();
    void take_sent(uint8_t b);
    void next_payload();
    void answer_round();
    void plan_after(uint8_t then, const std::vector<uint8_t>& piece);
    bool put_ring(uint32_t base, uint32_t size, uint32_t board_at, uint32_t host_at, const std::vector<uint8_t>& d);
    static void run(PlatformThread* self, void* arg);

    uint32_t physical_;
    DeviceWindow* window_;
    uint8_t last_host_ = 0;
    bool running_ = false;
    int block_cursor_ = 0;
    PlatformThread* thread_ = nullptr;

    // Host-to-board framing: a record is collected whole (padded), then its payloads are fed
    // through, each followed by its padding.
    std::vector<uint8_t> head_;
    uint32_t head_want_ = 4;
    std::deque<uint32_t> payloads_;
    uint32_t feed_ = 0, skip_ = 0;
    // Board-to-host framing: the model's bytes not yet in the ring and the pieces planned.
    struct Piece {
        uint32_t length;
        uint8_t then;  // what the piece tells about the pieces after it
    };
    std::deque<uint8_t> up_;
    std::deque<Piece> plan_;
};

// The mapper device: maps the windows of the boards it was given.
class PhysMapperSim {
public:
    PhysMapperSim();
    ~PhysMapperSim();
    PhysMapperSim(const PhysMapperSim&) = delete;
    PhysMapperSim& operator=(const PhysMapperSim&) = delete;

    void add(PalvoBoardSim* board) { boards_.push_back(board); }

    int maps = 0;                     // mappings made
    int unmaps = 0;                   // releases that found their mapping
    std::vector<uint32_t> requested;  // physical addresses asked for
    bool refuse_map = false;          // fault knob

private:
    static bool control(void* context, DeviceCall* call, uint32_t code, const uint8_t* in, uint32_t in_length,
                        uint8_t* out, uint32_t out_length, uint32_t* returned);
    std::vector<PalvoBoardSim*> boards_;
};
